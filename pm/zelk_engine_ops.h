// The engine interface: what an engine of the matcher core is written against.
//
// Plugging in. An engine includes this header and nothing else of the matcher core (besides
// it, only the foundation: allocation, debug output, the image cursor; and its own
// subsystem). It writes its record once, as a namespace-scope constexpr k_<engine>_ops with
// designated initialisers, just above its init, and its init copies that record into its
// row with zelk_tier1_register or zelk_tier2_register. The core never calls an engine by
// name: it reaches every slot through the tables, and calls directly only the init and
// fini of the built-in engines, declared at the end of this header. zelk_pm_init runs the
// inits in the fixed row order; a failing init answers non-zero and leaves nothing behind
// (the rows already filled are finalised again); a fini releases what its init set up.
// The two-way edge between pattern/ and pm/ that remains is this plug-in shape: REM and
// PCRE register with the core, the core calls their init, and REM's statistics slots are
// the SM engine's exported functions (zelk_sm.h), since both engines' handles are DFAs.
//
// Slots. Every slot is set (tier 2: all but decompile and decompile_size, which may be
// NULL); the core calls them without a NULL check. Slots an engine has nothing to do for
// take the shared zelk_engine_* functions below. Each slot's contract is beside it in the
// records.
//
// Ownership. A handle is the engine's own opaque pointer. What compile, duplicate and
// deserialize return belongs to the core from then on, and goes back only through destroy;
// NULL is a failure, reported by the engine (through err where the slot has one), with
// nothing leaked. Every other argument is borrowed for the call: the pattern, the lists,
// the buffers, the execution context, the reader. One exception flows the other way: an LSS
// a second tier names in the compile request (lss, lss_len + 1 bytes, matcher allocator)
// is freed by the core, on failure too.
//
// What an engine may assume. A handle passed back is one the engine made (or read back)
// and has not destroyed; only the core's own executions share it, possibly across threads,
// so exec changes nothing in a handle but relaxed atomic counters (PCRE, whose compiled
// code is written during a match, is the known exception). Buffers hold the lengths given. A second
// tier whose caps ask for it gets history and buffer 0 as one flat buffer (vbuf NULL), compiles the
// caller's text before the core's pre-processing, or has an unchanged pattern's handle duplicated
// instead of compiled.
//
// What an engine must do. Report hits as its tier does: a first tier queues a
// zelk_pmglob_match_data into *matches (created on the first hit) with the pattern's
// internal id, the end offset and the string's length as start hint, or calls
// ctx->on_match with the id (WM), and drops hits whose id is clear in any given mask
// (zelk_pm_mask_allows). A second tier queues its matches with id -1 (REM) or calls
// ctx->on_match(ctx, end, 16 bytes of match information, -1); it stops when on_match
// answers non-zero ("%s: user match callback returned ZELK_ERROR\n", with its function's
// name, and -1) or when ctx->cont has been cleared. serialize writes exactly the bytes
// get_serialize_size counted. deserialize treats the image as outside input: it reads
// under the reader rule (zk::image_reader, or zelk_deserialize_read_* below), checks every
// length, count and offset against what remains before using it, and refuses a bad image
// with "%s: Invalid <engine> image: %s\n" (zk::image_refuse) unless its own message says so.
#pragma once

#include <cstdint>

#include "zelk_pm.h"
#include "zelk_pmglob.h"
#include "zelk_queue.h"
#include "zelk_rem.h" // zelk_rem_init and _fini (exported)
#include "zelk_vbuf.h"
#include "zelk_wm.h" // zelk_wm_init (exported)

// Defined by the modules that own them; the slots only pass pointers through.
struct zelk_hash;
struct zelk_pm_set;
struct zelk_kw_states_set;
struct zelk_pm_exec_opq;

// ---- masks, as the first-tier exec slot receives them ----

struct zelk_pm_mask {
    zelk_pm_h *pm_h;    // NULL for a mask made from mask info
    uint32_t mask_size; // in 32-bit words
    uint32_t bits[];    // bit i of word i / 32 stands for internal id i
};

// Whether a hit of internal id passes the mask; an id beyond the mask has no bit to pass by.
inline bool zelk_pm_mask_allows(const zelk_pm_mask *mask, uint32_t id) {
    uint32_t word = id / 32;
    return word < mask->mask_size && ((mask->bits[word] >> (id % 32)) & 1u);
}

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

// Whether a pre-scan result covers length bytes at data: data within [start, end] and the
// bytes up to end at least length. The comparisons take no pointer sum, which could wrap.
inline bool zelk_pm_prescan_covers(const zelk_pm_prescan_result *result, const uint8_t *data,
                                   uint32_t length) {
    if (!result)
        return false;
    const uintptr_t at = reinterpret_cast<uintptr_t>(data);
    const uintptr_t start = reinterpret_cast<uintptr_t>(result->start);
    const uintptr_t end = reinterpret_cast<uintptr_t>(result->end);
    return at >= start && at <= end && length <= end - at;
}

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

// An execution flag with no public name: a second tier stops at its first match (the DFA
// stops its scan there; PCRE stops unless ZELK_PM_EXEC_ALL_MATCHES is given).
enum : uint32_t { ZELK_PM_EXEC_STOP_AT_FIRST = 0x10000000u };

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

// Slots for what an engine has nothing to do for, shared by every record that needs them.
// is_start_anchored: no match has to begin at the start of the data.
inline int zelk_engine_not_anchored(void *) {
    return 0;
}
// find_match_start: the start is unknown (-2).
inline int zelk_engine_no_match_start(void *, const uint8_t *, uint32_t, zelk_vbuf *, uint32_t,
                                      zelk_pmglob_match_data *, uint32_t, uint32_t) {
    return -2;
}
// is_valid: a handle with nothing inside that could be inconsistent.
inline int zelk_engine_always_valid(void *) {
    return 1;
}

// An engine's init copies its static record into its row through these. A NULL name or
// slot (tier 2: but 15 and 16) is refused with -1 and leaves the row unchanged.
int zelk_tier1_register(int row, const zelk_tier1_ops *ops);
int zelk_tier2_register(int row, const zelk_tier2_ops *ops);

// ---- the built-in engines' init and fini: the only direct calls the core makes ----
// Each init registers its row (and may set up process-wide state); each fini releases that
// state. zelk_rem_init/_fini and zelk_wm_init are exported (zelk_rem.h, zelk_wm.h).
void zelk_wm_fini(void);
int zelk_thin_nfa_init(void);
void zelk_thin_nfa_fini(void);
// Row 1's init when the build's engine selector picks SM over the thin NFA: registers the
// "SM" record; zelk_sm_fini (zelk_sm.h) is its fini. zelk_sm_init copies the record into any
// row without the slot checks.
int zelk_sm_register(void);
int zelk_pcre_init(void);
void zelk_pcre_fini(void);
int zelk_domain_init(void);
void zelk_domain_fini(void);
int zelk_kw_mgr_init(void);
void zelk_kw_mgr_fini(void);
