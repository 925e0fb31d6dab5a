// The engine records of the matcher core: the first- and second-tier tables, their
// registration at start-up, the dispatchers that index them, and the three records that
// travel through the slots (compile request, execution context, image reader).
#pragma once

#include <cstdint>

#include "zelk_pm.h"
#include "zelk_pmglob.h"
#include "zelk_queue.h"
#include "zelk_vbuf.h"

// Defined by the modules that own them; the slots only pass pointers through.
struct zelk_hash;
struct zelk_pm_mask;
struct zelk_pm_set;
struct zelk_kw_states_set;
struct zelk_pm_exec_opq;

// ---- the records that travel through the slots ----

// The second-tier compile request, in the order of its fourteen words.
struct zelk_tier2_compile_params {
    zelk_pm_set *pm_set;         // the matcher's PM set, may be NULL
    zelk_pmglob_string *pattern; // the text to compile (borrowed)
    uint32_t comp_flags;         // ZELK_PM_COMP_* as the core hands them to second tiers
    uint32_t patt_flags;         // ZELK_PM_PATT_*
    uint32_t has_user_lss;       // 1 when the caller gave the pattern an LSS of its own
    zelk_hash *part_dict;        // part name -> part index, or NULL
    void *global_params;         // the keyword engine's hash of parameter names, or NULL
    uint32_t patt_extra;         // the list entry's extra word
    uint32_t user_id;            // the caller's pattern id
    char *lss;                   // out: LSS named by the engine, length + 1 bytes (matcher
                                 // allocator); the core frees it
    uint32_t lss_len;            // in: length of the user's LSS; out: length of lss
    uint32_t lss_part;           // out: the part index of lss
    uint32_t reserved;           // 0
    zelk_pm_error *err;          // the engine's messages go here
};

// Takes a confirmed match to the caller. match_info points at 16 bytes; internal_id is -1
// for a second-tier match. Non-zero stops the engine (the caller's callback failed).
typedef int (*zelk_pm_on_match_fn)(zelk_pm_exec_opq *ctx, uint32_t end_offset, uint8_t *match_info,
                                   int internal_id);

// The execution context, filled by zelk_pm_set_exec_opq, given to every exec slot and
// keyword. Lives on the stack of one execution.
struct zelk_pm_exec_opq {
    zelk_pm_on_match_fn on_match;
    void *user_data;                  // the caller's data of the execution
    zelk_pm_h *pm_h;                  // the matcher
    int user_id;                      // pattern being confirmed; -1 in the first-tier context
    zelk_kw_states_set **stream_data; // the stream's state-set pointer (may hold NULL)
    uint32_t tier1_offset;            // end offset of the first-tier hit being confirmed
    zelk_vbuf *vbuf;                  // scatter buffer given to the second tier, or NULL
    const uint8_t **bufs;             // the execution's buffers
    uint32_t *lens;                   // their lengths
    uint16_t num_bufs;                // 1 to 9
    uint16_t cb_time;                 // microseconds in the caller's callbacks (wraps)
    uint16_t start_hint;              // start hint of the first-tier hit
    int cont;                         // 1 at the start; a callback clears it to stop the scan
    int window_shift;                 // bytes cut from buffer 0 by a reduced window
    zelk_pm_stateop_global_match_cb stateop_global_match_cb; // zelk_pm_cbs slot 1
    zelk_pm_stateop_global_op_cb stateop_global_op_cb;       // slot 0
    zelk_pm_inspect_cb inspect_cb;                           // slot 3
    zelk_pm_config_cb config_cb;                             // slot 4
    zelk_pm_get_on_demand_part_cb get_on_demand_part_cb;     // slot 6
    int internal_id;            // pattern being confirmed; -1 in the first-tier context
    int match_start;            // -2 until an engine sets it
    void *odp_cache;            // on-demand part cache a keyword creates; core frees it
    const void *prescan_result; // the caller's pre-scan result, may be NULL
};

// Fills every field but odp_cache (kept): cb_time 0, cont 1, match_start -2, the five
// keyword callbacks from cbs (NULL cbs: NULL callbacks). A NULL ctx does nothing.
void zelk_pm_set_exec_opq(zelk_pm_exec_opq *ctx, zelk_pm_on_match_fn on_match, void *user_data,
                          zelk_pm_h *pm_h, int user_id, const uint8_t **bufs, uint32_t *lens,
                          uint16_t count, int window_shift, zelk_vbuf *vbuf,
                          zelk_kw_states_set **stream_data, uint32_t tier1_offset,
                          uint16_t start_hint, const zelk_pm_cbs *cbs, int internal_id,
                          const void *prescan_result);

// What a deserialiser reads from: a flat image (vbuf NULL, cursor advances) or a scatter
// buffer (read from vbuf_pos on). left is the image's remaining length.
struct zelk_deserialize_reader {
    uint8_t **cursor;
    uint32_t *left;
    zelk_vbuf *vbuf;
    zelk_vbuf_iter *vbuf_pos;
    void *shmem; // shared-memory context, NULL outside shared memory
};

// The reader rule, once: reads n bytes into dst (NULL skips them). 0 when read; -1 when
// the image is short: *left is then 0 and dst holds nothing of this read.
int zelk_deserialize_read(zelk_deserialize_reader *r, void *dst, uint32_t n);
// Little-endian words; *out is written only when the read succeeds.
int zelk_deserialize_read_u8(zelk_deserialize_reader *r, uint8_t *out);
int zelk_deserialize_read_u16(zelk_deserialize_reader *r, uint16_t *out);
int zelk_deserialize_read_u32(zelk_deserialize_reader *r, uint32_t *out);
// A remaining length of 0 after a read marks a short image.
inline bool zelk_deserialize_is_short(const zelk_deserialize_reader *r) {
    return *r->left == 0;
}

// ---- the engine records ----

// Capability bits of zelk_tier2_ops::caps.
enum : uint32_t {
    ZELK_TIER2_CAP_FLAT_BUFFER = 1, // wants history and buffer 0 as one flat buffer
    ZELK_TIER2_CAP_USER_TEXT = 2,   // compiles the caller's text, before pre-processing
    ZELK_TIER2_CAP_REUSE = 4,       // an unchanged pattern's handle may be copied on recompile
};

// First-tier engine. Handles are the engine's own; the core owns them once returned.
struct zelk_tier1_ops {
    // 0: "WM", "Thin NFA" or "SM"; static text.
    const char *name;
    // 1: compiles a list of LSS strings (borrowed); new handle, NULL on failure (err says why).
    void *(*compile)(zelk_pmglob_patterns *lss_list, uint32_t comp_flags, zelk_pm_error *err);
    // 2: scans buf (and vbuf history when given; offset always 0); hits are queued into
    // *matches (created on the first hit) or sent to ctx->on_match (WM). 0, else failure.
    int (*exec)(void *h, const uint8_t *buf, uint32_t len, zelk_vbuf *vbuf, uint32_t vbuf_offset,
                zelk_queue **matches, uint32_t exec_flags, zelk_pm_mask **masks,
                zelk_pm_exec_opq *ctx);
    // 3: deep copy; new handle or NULL.
    void *(*duplicate)(void *h);
    // 4: bytes serialize will write; -4 on failure.
    int (*get_serialize_size)(void *h);
    // 5: writes the image at *cursor, advancing it and lowering *left; 0, else failure.
    int (*serialize)(void *h, uint8_t **cursor, uint32_t *left);
    // 6: reads an image under the reader rule (vbuf NULL: flat); new handle or NULL.
    void *(*deserialize)(uint8_t **cursor, uint32_t *left, zelk_vbuf *vbuf,
                         zelk_vbuf_iter *vbuf_pos);
    // 7: non-zero when the handle is consistent.
    int (*is_valid)(void *h);
    // 8: frees the handle and all it owns.
    void (*destroy)(void *h);
    // 9: prints engine statistics; nothing in the library calls it.
    void (*stats_print)(void *h);
    // 10: the handle's embedded statistics (borrowed), or NULL.
    zelk_pm_stats_common *(*get_common_stats)(void *h);
    // 11: prints the handle; format 0 XML, 1 CSV, 2 wiki table. 0 or -1.
    int (*dump)(void *h, int format);
};

// Second-tier engine. Slots 15 and 16 may be NULL; every other slot is set.
struct zelk_tier2_ops {
    // 0: "REM", "PCRE", "KW" or "DOMAIN"; static text.
    const char *name;
    // 1: ZELK_TIER2_CAP_* bits (a word, not a function).
    uint32_t caps;
    // 2: compiles p->pattern (borrowed); new handle or NULL. May fill p's out words.
    void *(*compile)(zelk_tier2_compile_params *p);
    // 3: confirms from start on; matches are queued into *matches (REM, id -1) or sent to
    // ctx->on_match (stopping on its non-zero result or a cleared ctx->cont). 0, else failure.
    int (*exec)(void *h, const uint8_t **bufs, uint32_t *lens, uint32_t count, zelk_vbuf *vbuf,
                uint32_t start, zelk_queue **matches, uint32_t exec_flags, zelk_pm_exec_opq *ctx);
    // 4: non-zero when every match must begin at the start of the data.
    int (*is_start_anchored)(void *h);
    // 5: start offset of the match m ends (searching back_offset bytes back); -2 unknown.
    int (*find_match_start)(void *h, const uint8_t *buf, uint32_t len, zelk_vbuf *vbuf,
                            uint32_t exec_flags, zelk_pmglob_match_data *m, uint32_t back_offset,
                            uint32_t patt_flags);
    // 6: copy for the matcher of set (shmem: the source's shared-memory context); or NULL.
    void *(*duplicate)(zelk_pm_set *set, void *h, void *shmem);
    // 7: bytes serialize will write; -4 on failure.
    int (*get_serialize_size)(void *h);
    // 8: writes the image at *cursor, advancing it and lowering *left; 0, else failure.
    int (*serialize)(void *h, uint8_t **cursor, uint32_t *left);
    // 9: reads an image through r (borrowed); new handle or NULL.
    void *(*deserialize)(zelk_pm_set *set, zelk_deserialize_reader *r);
    // 10: non-zero when the handle is consistent.
    int (*is_valid)(void *h);
    // 11: frees the handle (from shared memory when shmem is given).
    void (*destroy)(void *h, void *shmem);
    // 12: prints engine statistics; nothing in the library calls it.
    void (*stats_print)(void *h);
    // 13: the handle's statistics (borrowed), or NULL.
    zelk_pm_stats_common *(*get_common_stats)(void *h);
    // 14: prints the handle in a format as tier 1's dump. 0 or -1.
    int (*dump)(void *h, int format);
    // 15 (may be NULL): writes the pattern back as text into buf of size bytes. 0 or -1.
    int (*decompile)(void *h, char *buf, uint32_t size, char **part_names, uint32_t part_count);
    // 16 (may be NULL): the length decompile needs, into *size. 0 or -1.
    int (*decompile_size)(void *h, int *size, char **part_names, uint32_t part_count);
};

// Rows of the tables.
enum { ZELK_TIER1_WM = 0, ZELK_TIER1_THIN_NFA = 1, ZELK_TIER1_NONE = 2, ZELK_TIER1_ROWS = 2 };
enum {
    ZELK_TIER2_REM = 0,
    ZELK_TIER2_PCRE = 1,
    ZELK_TIER2_KW = 2,
    ZELK_TIER2_DOMAIN = 3,
    ZELK_TIER2_NONE = 4,
    ZELK_TIER2_ROWS = 4
};

// Zero until zelk_pm_init; written only during start-up, read without locks after it.
extern zelk_tier1_ops zelk_tier1_table[ZELK_TIER1_ROWS];
extern zelk_tier2_ops zelk_tier2_table[ZELK_TIER2_ROWS];

// An engine's init copies its static record into its row through these. A NULL name or
// slot (tier 2: but 15 and 16) is refused with -1 and leaves the row unchanged.
int zelk_tier1_register(int row, const zelk_tier1_ops *ops);
int zelk_tier2_register(int row, const zelk_tier2_ops *ops);

// Start-up and shut-down of the rows, in the fixed engine order (zelk_pm_init/_fini).
int zelk_pm_tier1_init(void);
void zelk_pm_tier1_fini(void);
int zelk_pm_tier2_init(void);
void zelk_pm_tier2_fini(void);

// ---- a matcher's use of the tables ----

// A part of a matcher: type ZELK_TIER1_* (2: no engine) and the engine handle.
struct zelk_tier1_s {
    uint32_t type;
    void *handle;
};
// A pattern's second tier: type ZELK_TIER2_* (4: none) and the engine handle.
struct zelk_tier2_s {
    uint32_t type;
    void *handle;
};

// The row of a part or pattern, or NULL when its type names none.
const zelk_tier1_ops *zelk_tier1_row(const zelk_tier1_s *t1);
const zelk_tier2_ops *zelk_tier2_row(const zelk_tier2_s *t2);
// Text for messages: the row's name, "INVALID" for a part without an engine.
const char *zelk_tier1_type_name(uint32_t type);

// Slot 2 of the part's row; timed into the handle's statistics when
// zelk_pm_stats_take_exec_time is set. -1 for a part without an engine.
int zelk_tier1_exec(zelk_tier1_s *t1, const uint8_t *buf, uint32_t len, zelk_vbuf *vbuf,
                    uint32_t vbuf_offset, zelk_queue **matches, uint32_t exec_flags,
                    zelk_pm_mask **masks, zelk_pm_exec_opq *ctx);
// Reads the u32 engine type (must be 0 or 1) and the engine's image. 0 or -1.
int zelk_tier1_deserialize(zelk_tier1_s *out, uint8_t **cursor, uint32_t *left, zelk_vbuf *vbuf,
                           zelk_vbuf_iter *vbuf_pos);
// Builds the request, calls slot 2 of t2's row and stores the handle; *lss, *lss_len and
// *lss_part receive the request's out words. 0 when a handle came back, else -1.
int zelk_tier2_compile(zelk_pm_set *set, zelk_tier2_s *t2, zelk_pmglob_string *pattern,
                       uint32_t comp_flags, uint32_t patt_flags, char **lss, uint32_t *lss_len,
                       uint32_t *lss_part, uint32_t has_user_lss, zelk_hash *part_dict,
                       void *global_params, uint32_t patt_extra, uint32_t user_id,
                       zelk_pm_error *err);
// Slot 3, timed like zelk_tier1_exec with ctx->cb_time as the callback time.
int zelk_tier2_exec(zelk_tier2_s *t2, const uint8_t **bufs, uint32_t *lens, uint32_t count,
                    zelk_vbuf *vbuf, uint32_t start, zelk_queue **matches, uint32_t exec_flags,
                    zelk_pm_exec_opq *ctx);
// Reads the u32 engine type (0 to 3) and, through a reader, the engine's image. 0 or -1.
int zelk_tier2_deserialize(zelk_pm_set *set, zelk_tier2_s *out, uint8_t **cursor, uint32_t *left,
                           zelk_vbuf *vbuf, zelk_vbuf_iter *vbuf_pos, void *shmem);
// Slot 13, or NULL for a pattern without a second tier.
zelk_pm_stats_common *zelk_tier2_get_common_stats(zelk_tier2_s *t2);
// Slots 15 and 16; an empty slot (or no row) is reported and gives -1.
int zelk_tier2_decompile(zelk_tier2_s *t2, uintptr_t ignored, char *buf, uint32_t size,
                         char **part_names, uint32_t part_count);
int zelk_tier2_decompile_size(zelk_tier2_s *t2, int *size, char **part_names, uint32_t part_count);
// Chooses the engine of a pattern type (0 expression, 1 rule, 3 domain). 0 or -1.
int zelk_tier2_set_type(zelk_tier2_s *t2, uint32_t patt_type, uint32_t patt_flags);

// ---- seams for tests (hidden) ----
// The {init, fini} pair of a row; tests swap in fakes and put the build's pairs back.
struct zelk_pm_engine_pair {
    int (*init)(void);
    void (*fini)(void);
};
void zelk_pm_engines_test_set_pair(int tier, int row, zelk_pm_engine_pair pair);
void zelk_pm_engines_test_reset_pairs(void);
