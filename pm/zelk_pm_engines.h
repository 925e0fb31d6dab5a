// The matcher core's side of the engine tables: the tables themselves, their start-up in the
// fixed engine order, the dispatchers the core reaches engines through, the filling of the
// execution context, and the test seams. Engines include pm/zelk_engine_ops.h only.
#pragma once

#include <cstdint>

#include "pm/zelk_engine_ops.h"

// Zero until zelk_pm_init; written only during start-up, read without locks after it.
extern zelk_tier1_ops zelk_tier1_table[ZELK_TIER1_ROWS];
extern zelk_tier2_ops zelk_tier2_table[ZELK_TIER2_ROWS];

// Fills every field but odp_cache (kept): cb_time 0, cont 1, match_start -2, the five
// keyword callbacks from cbs (NULL cbs: NULL callbacks). A NULL ctx does nothing.
void zelk_pm_set_exec_opq(zelk_pm_exec_opq *ctx, zelk_pm_on_match_fn on_match, void *user_data,
                          zelk_pm_h *pm_h, int user_id, const uint8_t **bufs, uint32_t *lens,
                          uint16_t count, int window_shift, zelk_vbuf *vbuf,
                          zelk_kw_states_set **stream_data, uint32_t tier1_offset,
                          uint16_t start_hint, const zelk_pm_cbs *cbs, int internal_id,
                          const void *prescan_result);

// Start-up and shut-down of the rows, in the fixed engine order (zelk_pm_init/_fini).
int zelk_pm_tier1_init(void);
void zelk_pm_tier1_fini(void);
int zelk_pm_tier2_init(void);
void zelk_pm_tier2_fini(void);

// ---- a matcher's use of the tables ----

// A part of a matcher (zelk_tier1_s, public in zelk_pm.h): type ZELK_TIER1_* (2: no engine)
// and the engine handle.
static_assert(sizeof(zelk_tier1_s) == 16, "a part record is {u32 type, handle}");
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
