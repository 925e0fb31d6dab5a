// The keywords stateop and flowbits: one kind under two names that sets, clears and tests
// named states of the stream in its per-stream states set, the state names registered in the
// PM set's states database while the rule compiles. Also the state-name parser that extract
// shares, and the "state:" and "group:" pieces that stateop_global shares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "foundation/zelk_debug.h"
#include "keywords/zelk_kw.h"
#include "ruledb/zelk_kw_states_data.h"
#include "ruledb/zelk_kw_states_set.h"

// Operation codes: rows of zelk_kw_stateop_op.
enum : uint32_t {
    ZELK_KW_STATEOP_NONE = 0, // refused by the parsers
    ZELK_KW_STATEOP_SET = 1,
    ZELK_KW_STATEOP_UNSET = 2,
    ZELK_KW_STATEOP_TOGGLE = 3,
    ZELK_KW_STATEOP_ISSET = 4,
    ZELK_KW_STATEOP_ISNOTSET = 5,
    ZELK_KW_STATEOP_RESET = 6,
    ZELK_KW_STATEOP_NOALERT = 7, // no operation: runs as no match
    ZELK_KW_STATEOP_OPS = 8,
};

struct zelk_kw_stateop {
    zelk_kw_abs abs;                  // properties 0x03
    uint16_t state;                   // 0 when none (noalert only)
    uint32_t op;                      // ZELK_KW_STATEOP_*
    uint16_t group;                   // 0 when none
    zelk_kw_int value;                // stored with a set; flags 0 when none
    zelk_kw_states_data *states_data; // the PM set's; not in the image
};
static_assert(offsetof(zelk_kw_stateop, state) == 36 && offsetof(zelk_kw_stateop, value) == 48 &&
                  offsetof(zelk_kw_stateop, states_data) == 56,
              "the state fields sit where the global kind has them");

// An operation on the stream's set slot (*slot may be NULL: no states yet). 1, or 0 on failure.
typedef int (*zelk_kw_stateop_fn)(const zelk_kw_stateop *kw, zelk_kw_states_set **slot,
                                  const int32_t *extractions, int *is_match);
struct zelk_kw_stateop_op_row {
    const char *name;
    zelk_kw_stateop_fn op; // NULL for none and noalert
};
extern const zelk_kw_stateop_op_row zelk_kw_stateop_op[ZELK_KW_STATEOP_OPS];

int zelk_kw_stateop_op_set(const zelk_kw_stateop *kw, zelk_kw_states_set **slot,
                           const int32_t *extractions, int *is_match);
int zelk_kw_stateop_op_unset(const zelk_kw_stateop *kw, zelk_kw_states_set **slot,
                             const int32_t *extractions, int *is_match);
int zelk_kw_stateop_op_toggle(const zelk_kw_stateop *kw, zelk_kw_states_set **slot,
                              const int32_t *extractions, int *is_match);
int zelk_kw_stateop_op_isset(const zelk_kw_stateop *kw, zelk_kw_states_set **slot,
                             const int32_t *extractions, int *is_match);
int zelk_kw_stateop_op_isnotset(const zelk_kw_stateop *kw, zelk_kw_states_set **slot,
                                const int32_t *extractions, int *is_match);
int zelk_kw_stateop_op_reset(const zelk_kw_stateop *kw, zelk_kw_states_set **slot,
                             const int32_t *extractions, int *is_match);

// The row whose name begins with the n characters at value, from row 0 on; 0 when none does
// (an empty value names row 0 too).
uint32_t zelk_kw_stateop_op_by_prefix(const char *value, uint32_t n);

// ---- parsers (0 or -1) ----

// use(name) with a NUL-terminated copy of the n characters at p (matcher allocator), for the
// name adds of the states database; when the copy cannot be made, message (type 1) goes into
// cd's error record. use's answer, or -1.
template <class Use>
int zelk_kw_with_name_copy(const char *p, uint32_t n, zelk_kw_creation_data *cd, const char *caller,
                           const char *message, Use use) {
    auto *copy = static_cast<char *>(
        zelk_pmglob_memory_kmalloc_ex_(size_t(n) + 1, caller, 0, __FILE__, __LINE__));
    if (!copy) {
        ZELK_DPRINT_NOTICE("Z_KW", "%s: Failed to allocate %u bytes  for parsing content\n", caller,
                           n + 1);
        return zelk_kw_fail(cd, 1, message);
    }
    std::memcpy(copy, p, n);
    copy[n] = '\0';
    const int rc = use(static_cast<const char *>(copy));
    zelk_pmglob_memory_kfree_ex_(copy, size_t(n) + 1, caller, __FILE__, __LINE__);
    return rc;
}

// A state name at *cursor into states_data; *id its id. The cursor moves behind the name, not
// past its comma.
int zelk_kw_states_parse_and_add_state(char **cursor, zelk_kw_states_data *states_data,
                                       uint16_t *id, zelk_kw_creation_data *cd);
// The same, then whitespace and one comma.
int zelk_kw_stateop_state_parse_do(zelk_kw_states_data *states_data, char **cursor,
                                   zelk_kw_creation_data *cd, uint16_t *state);
// A group name for state (parsed before it), whitespace and one comma.
int zelk_kw_stateop_group_parse_do(zelk_kw_states_data *states_data, char **cursor,
                                   zelk_kw_creation_data *cd, uint16_t state, uint16_t *group);
// The value of a set (any other op is refused): a signed constant or an extracted variable.
int zelk_kw_stateop_value_parse_do(char **cursor, zelk_kw_creation_data *cd, uint32_t op,
                                   zelk_kw_int *value);

// The handlers. "state:" serves stateop_global too (its record keeps state and states_data at
// the same offsets).
int zelk_kw_stateop_stateop_parse(zelk_kw_abs *kw, char **cursor, zelk_kw_creation_data *cd);
int zelk_kw_stateop_flowbits_parse(zelk_kw_abs *kw, char **cursor, zelk_kw_creation_data *cd);
int zelk_kw_stateop_state_parse(zelk_kw_abs *kw, char **cursor, zelk_kw_creation_data *cd);
int zelk_kw_stateop_group_parse(zelk_kw_abs *kw, char **cursor, zelk_kw_creation_data *cd);
int zelk_kw_stateop_value_parse(zelk_kw_abs *kw, char **cursor, zelk_kw_creation_data *cd);

// ---- names (0, or -1) ----

int zelk_kw_stateop_get_op_name(const zelk_kw_abs *kw, const char **name);
int zelk_kw_stateop_get_state_name(const zelk_kw_abs *kw, const char **name);
// -1 for a keyword without a group.
int zelk_kw_stateop_get_group_name(const zelk_kw_abs *kw, const char **name);

// The stream-set walk of a policy that follows directly: keeps (1) the ids the database
// (ctx) names, clears (0) the others, fails (3) when the database cannot say.
int zelk_kw_stateop_reset_unrelevant_cb(uint16_t id, void *ctx);

// ---- slots ----

zelk_kw_abs *zelk_kw_stateop_create(zelk_kw_creation_data *cd);
int zelk_kw_stateop_execute(zelk_kw_abs *kw, const uint8_t *buf, uint32_t len, zelk_vbuf *vbuf,
                            uint32_t start, uint32_t size, int came_back, uint32_t *state,
                            uint32_t *next_offset, int *is_match, zelk_pm_exec_opq *ctx,
                            int32_t *extractions);
// 40 + 20.
uint32_t zelk_kw_stateop_get_serialized_size(const zelk_kw_abs *kw);
int zelk_kw_stateop_serialize(const zelk_kw_abs *kw, uint8_t **cursor, uint32_t *remaining);
zelk_kw_abs *zelk_kw_stateop_deserialize(zelk_pm_set *set, zelk_deserialize_reader *r);
void zelk_kw_stateop_destroy(zelk_kw_abs *kw, void *shmem);
int zelk_kw_construct_kw_stateop(const zelk_kw_abs *kw, char *dst, int32_t *remaining,
                                 int32_t *total, const char *kw_name, const char *part_name);

// The kind's own cells (the value) for zelk_kw_cells: the count written to out.
uint32_t zelk_kw_stateop_cells(const zelk_kw_abs *kw, const zelk_kw_int **out);

// The states database of a PM set: 0, or -1 when there is no set or it has none.
int zelk_kw_stateop_states_data_of(zelk_pm_set *set, zelk_kw_states_data **out);
