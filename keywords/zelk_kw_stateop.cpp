// The keywords stateop and flowbits: their parsers, the six operations on the stream's states
// set with the filtering across policy versions, the image body and the writing back as
// rule text.
#include "keywords/zelk_kw_stateop.h"

#include <cstdio>
#include <cstring>
#include <iterator>

#include "foundation/zelk_alloc.h"
#include "foundation/zelk_debug.h"
#include "foundation/zelk_image_cursor.h"
#include "ruledb/zelk_pm_set.h"

namespace {

constexpr const char *kTopic = "Z_KW";
constexpr const char *kImage = "stateop";
// The body is state 2, zero 2, op 4, group 2, zero 2, value flags 4 and value 4 bytes, 20 in all.
// It must change together with write_body and the reads in zelk_kw_stateop_deserialize.
constexpr uint32_t kBodySize = 20;

// The cast relies on abs being the first member of zelk_kw_stateop, so both pointers hold the same
// address.
zelk_kw_stateop *as_stateop(zelk_kw_abs *kw) {
    return reinterpret_cast<zelk_kw_stateop *>(kw);
}
const zelk_kw_stateop *as_stateop(const zelk_kw_abs *kw) {
    return reinterpret_cast<const zelk_kw_stateop *>(kw);
}

// Whitespace, then one comma.
char *past_comma(char *p) {
    // Only one comma is taken and the space behind it stays: from " , x" the result points at the
    // space before x, and from ",,x" at the second comma. Without a comma the result is the first
    // character that is not whitespace.
    p = zelk_kw_skip_space(p);
    return *p == ',' ? p + 1 : p;
}

// Gives zk::owner a destroy function of the record's own type, so each early return in create and
// deserialize frees a half-built keyword.
void destroy_record(zelk_kw_stateop *kw) {
    zelk_kw_stateop_destroy(&kw->abs, nullptr);
}

} // namespace

// *out is written only on success; on -1 the caller's pointer keeps its old value.
int zelk_kw_stateop_states_data_of(zelk_pm_set *set, zelk_kw_states_data **out) {
    zelk_kw_states_data *data = nullptr;
    if (!set || zelk_pm_set_get_states_data(set, &data) != 0 || !data)
        return -1;
    *out = data;
    return 0;
}

// ---- the operation table ----

constexpr zelk_kw_stateop_op_row zelk_kw_stateop_op[ZELK_KW_STATEOP_OPS] = {
    {"none", nullptr},
    {"set", zelk_kw_stateop_op_set},
    {"unset", zelk_kw_stateop_op_unset},
    {"toggle", zelk_kw_stateop_op_toggle},
    {"isset", zelk_kw_stateop_op_isset},
    {"isnotset", zelk_kw_stateop_op_isnotset},
    {"reset", zelk_kw_stateop_op_reset},
    {"noalert", nullptr},
};

// A row number is also the operation code, so the table's order must follow the ZELK_KW_STATEOP_*
// values. Abbreviations are accepted and the first fitting row wins: "is" gives isset (4), "isn"
// gives isnotset (5), "no" gives none (0) and is therefore refused, "noa" gives noalert (7).
uint32_t zelk_kw_stateop_op_by_prefix(const char *value, uint32_t n) {
    for (uint32_t row = 0; row < ZELK_KW_STATEOP_OPS; ++row) {
        const char *name = zelk_kw_stateop_op[row].name;
        // The length test rules out a word longer than the name, such as "sets" against "set".
        // value is not NUL-terminated at n, so only n characters may be compared.
        if (std::strlen(name) >= n && std::strncmp(name, value, n) == 0)
            return row;
    }
    return ZELK_KW_STATEOP_NONE;
}

// ---- the operations ----

int zelk_kw_stateop_op_set(const zelk_kw_stateop *kw, zelk_kw_states_set **slot,
                           const int32_t *extractions, int *is_match) {
    const char *f = "zelk_kw_stateop_op_set";
    *is_match = 1;
    // slot is the place in the stream where the set pointer lives. Without it there is nowhere to
    // keep a new set, which counts as a failure, while an empty slot is normal.
    if (!slot) {
        ZELK_KW_EXEC_PRINT("%s: _curr_states is NULL\n", f);
        return 0;
    }
    // A stream gets its set at the first state it sets. The set is stamped with the database's
    // current version, so follow_policy finds the two equal until the policy changes.
    if (!*slot) {
        uint32_t version = 0;
        if (!zelk_kw_states_data_get_version(kw->states_data, &version)) {
            ZELK_KW_EXEC_PRINT("%s: zelk_kw_states_data_get_version() failed\n", f);
            return 0;
        }
        if (!zelk_kw_states_set_new(slot, 1, version)) {
            ZELK_KW_EXEC_PRINT("%s: zelk_kw_states_set_new() failed\n", f);
            return 0;
        }
    }
    zelk_kw_states_set *set = *slot;
    if (!zelk_kw_states_set_set(set, kw->state)) {
        ZELK_KW_EXEC_PRINT("%s: zelk_kw_states_set_set() failed\n", f);
        return 0;
    }
    // States of one group exclude each other: setting one clears the rest. With members 3, 5 and 7
    // and a keyword for state 5, the loop unsets 3 and 7 and skips 5, which was set just above.
    // Group 0 means no group, so nothing else is cleared.
    if (kw->group) {
        const zelk_state_group_s *group = nullptr;
        if (!zelk_kw_states_data_get_group(kw->states_data, kw->group, &group)) {
            ZELK_KW_EXEC_PRINT("%s: zelk_kw_states_set_set() failed\n", f);
            return 0;
        }
        uint32_t n = 0;
        // The count is copied out by its byte offset, so the read asks nothing of the record's
        // alignment.
        std::memcpy(&n, reinterpret_cast<const uint8_t *>(group) + offsetof(zelk_state_group_s, n),
                    sizeof n);
        for (uint32_t i = 0; i < n; ++i) {
            const uint16_t other = zelk_state_group_state_at(group, i);
            if (other != kw->state && !zelk_kw_states_set_unset(set, other)) {
                ZELK_KW_EXEC_PRINT("%s: zelk_kw_states_set_unset() failed\n", f);
                return 0;
            }
        }
    }
    // The value is stored after the state itself has been set. Flags of 0 mean the rule gave no
    // value, and then no value is stored here; an extracted variable is looked up in extractions
    // at this moment, not at compile time.
    if (kw->value.flags != 0 &&
        !zelk_kw_states_set_value(set, kw->state, zelk_kw_int_get_value(&kw->value, extractions))) {
        ZELK_KW_EXEC_PRINT("%s: zelk_kw_states_set_value() failed\n", f);
        return 0;
    }
    return 1;
}

int zelk_kw_stateop_op_unset(const zelk_kw_stateop *kw, zelk_kw_states_set **slot, const int32_t *,
                             int *is_match) {
    *is_match = 1;
    // A stream without a set has no state to clear, so that case succeeds too. Unsetting counts as
    // a match whether or not the state was set before.
    if (slot && *slot && !zelk_kw_states_set_unset(*slot, kw->state)) {
        ZELK_KW_EXEC_PRINT("%s: zelk_kw_states_set_unset() failed\n", "zelk_kw_stateop_op_unset");
        return 0;
    }
    return 1;
}

int zelk_kw_stateop_op_isset(const zelk_kw_stateop *kw, zelk_kw_states_set **slot, const int32_t *,
                             int *is_match) {
    *is_match = 0;
    // No set yet means no state was ever stored for the stream: the answer is "not set" with
    // success, and no set is created just to ask.
    if (!slot || !*slot)
        return 1;
    int isset = 0;
    if (!zelk_kw_states_set_isset(*slot, kw->state, &isset)) {
        ZELK_KW_EXEC_PRINT("%s: zelk_kw_states_set_reset() failed\n", "zelk_kw_stateop_op_isset");
        return 0;
    }
    *is_match = isset;
    return 1;
}

int zelk_kw_stateop_op_isnotset(const zelk_kw_stateop *kw, zelk_kw_states_set **slot,
                                const int32_t *extractions, int *is_match) {
    // The answer goes into a local first, so *is_match stays untouched when the test fails. For a
    // stream without a set, isset gives 0 and this operation therefore matches.
    int isset = 0;
    if (!zelk_kw_stateop_op_isset(kw, slot, extractions, &isset))
        return 0;
    *is_match = !isset;
    return 1;
}

// Acts on the whole set and ignores the keyword's state and group, which is why the first
// parameter has no name. The set itself stays in the slot.
int zelk_kw_stateop_op_reset(const zelk_kw_stateop *, zelk_kw_states_set **slot, const int32_t *,
                             int *is_match) {
    *is_match = 1;
    if (slot && *slot && !zelk_kw_states_set_reset(*slot)) {
        ZELK_KW_EXEC_PRINT("%s: zelk_kw_states_set_reset() failed\n", "zelk_kw_stateop_op_reset");
        return 0;
    }
    return 1;
}

// A set state is unset; an unset one is set as set sets it, clearing its group.
int zelk_kw_stateop_op_toggle(const zelk_kw_stateop *kw, zelk_kw_states_set **slot,
                              const int32_t *extractions, int *is_match) {
    // The current state is read into a local because is_match reports something else here: a
    // toggle matches in both directions, so the answer of the test must not reach the caller.
    int isset = 0;
    if (!zelk_kw_stateop_op_isset(kw, slot, extractions, &isset)) {
        ZELK_KW_EXEC_PRINT("%s: zelk_kw_stateop_op_isset() failed\n", "zelk_kw_stateop_op_toggle");
        return 0;
    }
    // Going through the set operation also creates a missing set and clears the other members of
    // the group; going through unset leaves the group alone.
    const int ok = isset ? zelk_kw_stateop_op_unset(kw, slot, extractions, is_match)
                         : zelk_kw_stateop_op_set(kw, slot, extractions, is_match);
    *is_match = 1;
    return ok;
}

// Called for the states of a stream's set from follow_policy, with ctx the states database of the
// executing keyword, that is of the new policy and not of the one that set the state.
int zelk_kw_stateop_reset_unrelevant_cb(uint16_t id, void *ctx) {
    const char *f = "zelk_kw_stateop_reset_unrelevant_cb";
    int exists = 0;
    if (!zelk_kw_states_data_is_state_exists(static_cast<const zelk_kw_states_data *>(ctx), id,
                                             &exists)) {
        ZELK_KW_EXEC_PRINT("%s: zelk_kw_states_data_is_state_exists() failed\n", f);
        return ZELK_KW_STATES_ITER_FAIL;
    }
    if (exists)
        return ZELK_KW_STATES_ITER_KEEP;
    ZELK_KW_EXEC_PRINT("%s: clearing state %d\n", f, id);
    return ZELK_KW_STATES_ITER_CLEAR;
}

// ---- parsers ----

int zelk_kw_states_parse_and_add_state(char **cursor, zelk_kw_states_data *states_data,
                                       uint16_t *id, zelk_kw_creation_data *cd) {
    const char *f = "zelk_kw_states_parse_and_add_state";
    ZELK_DPRINT_NOTICE(kTopic, "%s rule=%s\n", f, *cursor);
    // Parsing works on a copy of the cursor, so a failure leaves *cursor at the start of the name.
    // After zelk_kw_abs_get_value p stands on the first character of the name and n is its length.
    char *p = *cursor;
    uint32_t n = 0;
    if (!states_data || !id || !zelk_kw_abs_get_value(&p, &n)) {
        ZELK_DPRINT_NOTICE(kTopic, "%s zelk_kw_abs_get_value() failed\n", f);
        return -1;
    }
    ZELK_DPRINT_NOTICE(kTopic, "%s val=%.*s\n", f, (int)n, p);
    // The database takes a NUL-terminated name but the rule text runs on behind it, hence the
    // temporary copy. It lives only during the lambda.
    const int rc = zelk_kw_with_name_copy(
        p, n, cd, f, "Failed to allocate memory for parsing state content in keyword",
        [&](const char *name) {
            if (!zelk_kw_states_data_add_state(states_data, name, id)) {
                ZELK_DPRINT_NOTICE(kTopic, "%s zelk_kw_states_data_add_state() failed\n", f);
                return -1;
            }
            return 0;
        });
    if (rc == 0)
        *cursor = p + n;
    return rc;
}

int zelk_kw_stateop_state_parse_do(zelk_kw_states_data *states_data, char **cursor,
                                   zelk_kw_creation_data *cd, uint16_t *state) {
    const char *f = "zelk_kw_stateop_state_parse_do";
    // The id comes back through state before the comma is skipped. On failure the cursor has not
    // moved and the comma is left alone.
    if (zelk_kw_states_parse_and_add_state(cursor, states_data, state, cd) != 0) {
        ZELK_DPRINT_NOTICE(kTopic, "%s zelk_kw_states_parse_and_add_state() failed\n", f);
        return -1;
    }
    ZELK_DPRINT_NOTICE(kTopic, "%s: Added state %d <%s>\n", f, *state,
                       zelk_kw_states_data_get_state_name(states_data, *state));
    *cursor = past_comma(*cursor);
    return 0;
}

// Membership is recorded while the rule compiles: the database links state to the named group, and
// zelk_kw_stateop_op_set later walks that list. state must therefore already hold the id of the
// parsed state name.
int zelk_kw_stateop_group_parse_do(zelk_kw_states_data *states_data, char **cursor,
                                   zelk_kw_creation_data *cd, uint16_t state, uint16_t *group) {
    const char *f = "zelk_kw_stateop_group_parse_do";
    char *p = *cursor;
    uint32_t n = 0;
    if (!zelk_kw_abs_get_value(&p, &n)) {
        ZELK_DPRINT_NOTICE(kTopic, "%s zelk_kw_abs_get_value() failed\n", f);
        return -1;
    }
    const int rc = zelk_kw_with_name_copy(
        p, n, cd, f, "Failed to allocate memory for parsing content in data keyword",
        [&](const char *name) {
            if (!zelk_kw_states_data_add_group(states_data, name, state, group)) {
                ZELK_DPRINT_NOTICE(kTopic, "%s zelk_kw_states_data_add_group() failed\n", f);
                return -1;
            }
            ZELK_DPRINT_NOTICE(kTopic, "%s: Added group %d <%s>\n", f, *group, name);
            return 0;
        });
    // The cursor moves only once the group has been added; p + n is the first character behind the
    // name.
    if (rc == 0)
        *cursor = past_comma(p + n);
    return rc;
}

int zelk_kw_stateop_value_parse_do(char **cursor, zelk_kw_creation_data *cd, uint32_t op,
                                   zelk_kw_int *value) {
    const char *f = "zelk_kw_stateop_value_parse_do";
    // Only the set operation stores a value, so a value on another operation is refused while the
    // rule compiles instead of being dropped at run time.
    if (op != ZELK_KW_STATEOP_SET) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: adding a value supported only in [set] stateop operation\n",
                           f);
        return -1;
    }
    // Without creation data there is no table of extracted variables to resolve a name against, so
    // NULL is passed for it.
    if (zelk_kw_abs_get_next_value_ex(cursor, 0, cd ? cd->extractions : nullptr, value) != 0) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: failed to get value of value attribute\n", f);
        return zelk_kw_fail(cd, 0,
                            "Failed to retrieve the value of the value attribute in the stateop "
                            "keyword");
    }
    ZELK_DPRINT_NOTICE(kTopic, "%s: Added value [%s] to the state\n", f, zelk_kw_int_format(value));
    return 0;
}

namespace {

// The operation word at *cursor: its row, the cursor behind it; false when it has no value.
bool op_word(char **cursor, const char *caller, uint32_t *op, uint32_t *n, char **value) {
    ZELK_DPRINT_NOTICE(kTopic, "%s rule=%s\n", caller, *cursor);
    char *p = *cursor;
    // An unknown word is not a failure here: the caller gets op 0 and a cursor behind the word,
    // and must check op itself. value and n come back for the trace messages, and value is not
    // NUL-terminated.
    if (!zelk_kw_abs_get_value(&p, n)) {
        ZELK_DPRINT_NOTICE(kTopic, "%s zelk_kw_abs_get_value() failed\n", caller);
        return false;
    }
    ZELK_DPRINT_NOTICE(kTopic, "%s val=%.*s\n", caller, (int)*n, p);
    *op = zelk_kw_stateop_op_by_prefix(p, *n);
    *value = p;
    *cursor = p + *n;
    return true;
}

} // namespace

int zelk_kw_stateop_stateop_parse(zelk_kw_abs *abs, char **cursor, zelk_kw_creation_data *) {
    const char *f = "zelk_kw_stateop_stateop_parse";
    uint32_t op = 0, n = 0;
    char *value = nullptr;
    if (!op_word(cursor, f, &op, &n, &value))
        return -1;
    // Row 0 stands for an unknown word, an empty one and the word "none" alike, so this one check
    // refuses all three.
    if (op == ZELK_KW_STATEOP_NONE) {
        ZELK_DPRINT_NOTICE(kTopic, "%s unknown op %.*s\n", f, (int)n, value);
        return -1;
    }
    // noalert is accepted only under the name flowbits; zelk_kw_stateop_flowbits_parse takes it.
    if (op == ZELK_KW_STATEOP_NOALERT) {
        ZELK_DPRINT_NOTICE(kTopic, "%s unsupported op %.*s\n", f, (int)n, value);
        return -1;
    }
    as_stateop(abs)->op = op;
    *cursor = past_comma(*cursor);
    return 0;
}

// Reads the positional form, where stateop spreads the same parts over named attributes. For
// "flowbits:set,logged,web;" the word "set" becomes op 1, "logged" is registered as the state and
// "web" as its group; each part depends on the cursor left by the one before.
int zelk_kw_stateop_flowbits_parse(zelk_kw_abs *abs, char **cursor, zelk_kw_creation_data *cd) {
    const char *f = "zelk_kw_stateop_flowbits_parse";
    zelk_kw_stateop *kw = as_stateop(abs);
    uint32_t op = 0, n = 0;
    char *value = nullptr;
    if (!op_word(cursor, f, &op, &n, &value))
        return -1;
    if (op == ZELK_KW_STATEOP_NONE) {
        ZELK_DPRINT_NOTICE(kTopic, "%s unknown op %.*s\n", f, (int)n, value);
        return -1;
    }
    kw->op = op;
    // Takes any run of whitespace and commas, unlike past_comma, which stops after one comma. So
    // "set , , logged" still reaches the name.
    auto skip_separators = [](char *p) {
        while (zelk_kw_is_space(*p) || *p == ',')
            ++p;
        return p;
    };
    char *p = skip_separators(*cursor);
    *cursor = p;
    // noalert needs no state, so parsing ends here with state left unset; zelk_kw_stateop_create
    // allows that for this operation alone.
    if (op == ZELK_KW_STATEOP_NOALERT) {
        ZELK_DPRINT_NOTICE(kTopic, "%s successfully parsed flowbits kw (with noalert)\n", f);
        return 0;
    }
    if (*p == '\0') {
        ZELK_DPRINT_NOTICE(kTopic, "%s got to end of rule before parsing state\n", f);
        return -1;
    }
    if (zelk_kw_stateop_state_parse_do(kw->states_data, cursor, cd, &kw->state) != 0) {
        ZELK_DPRINT_NOTICE(kTopic, "%s zelk_kw_stateop_state_parse failed\n", f);
        return -1;
    }
    *cursor = skip_separators(*cursor);
    // The group is optional: the end of the text or of the keyword closes the short form
    // "set,logged". Anything else at this point is read as a group name.
    if (**cursor == '\0' || **cursor == ';') {
        ZELK_DPRINT_NOTICE(kTopic, "%s successfully parsed flowbits kw\n", f);
        return 0;
    }
    if (zelk_kw_stateop_group_parse_do(kw->states_data, cursor, cd, kw->state, &kw->group) != 0) {
        ZELK_DPRINT_NOTICE(kTopic, "%s zelk_kw_stateop_group_parse failed\n", f);
        return -1;
    }
    ZELK_DPRINT_NOTICE(kTopic, "%s successfully parsed flowbits kw (with group)\n", f);
    return 0;
}

namespace {
// The state fields of either state kind, by their shared offsets.
uint16_t *state_field(zelk_kw_abs *kw) {
    // Going by offset makes the helper fit a stateop_global record as well as a stateop one. The
    // static_assert in the header pins the offset (36); moving the field in one record only would
    // make the shared parser write into the wrong place.
    return reinterpret_cast<uint16_t *>(reinterpret_cast<char *>(kw) +
                                        offsetof(zelk_kw_stateop, state));
}
zelk_kw_states_data *states_data_field(zelk_kw_abs *kw) {
    zelk_kw_states_data *data = nullptr;
    // The pointer is copied out as bytes because kw may be a record of the other kind, which
    // should not be read as a zelk_kw_stateop.
    std::memcpy(&data, reinterpret_cast<char *>(kw) + offsetof(zelk_kw_stateop, states_data),
                sizeof data);
    return data;
}
} // namespace

// Uses the two offset helpers and not as_stateop, since the keyword can also be a stateop_global.
int zelk_kw_stateop_state_parse(zelk_kw_abs *kw, char **cursor, zelk_kw_creation_data *cd) {
    return zelk_kw_stateop_state_parse_do(states_data_field(kw), cursor, cd, state_field(kw));
}

// Passes the state id as it stands now, so "state:" has to come before "group:" in the rule for
// the group to get the right member.
int zelk_kw_stateop_group_parse(zelk_kw_abs *abs, char **cursor, zelk_kw_creation_data *cd) {
    zelk_kw_stateop *kw = as_stateop(abs);
    return zelk_kw_stateop_group_parse_do(kw->states_data, cursor, cd, kw->state, &kw->group);
}

// The check for set looks at the op parsed so far, so the operation word has to come before
// "value:" in the rule.
int zelk_kw_stateop_value_parse(zelk_kw_abs *abs, char **cursor, zelk_kw_creation_data *cd) {
    zelk_kw_stateop *kw = as_stateop(abs);
    return zelk_kw_stateop_value_parse_do(cursor, cd, kw->op, &kw->value);
}

// ---- names ----

int zelk_kw_stateop_get_op_name(const zelk_kw_abs *abs, const char **name) {
    const uint32_t op = as_stateop(abs)->op;
    // op is used as an index into the table, so it is bounded first. On -1 *name is not written.
    if (op >= ZELK_KW_STATEOP_OPS) {
        ZELK_DPRINT_NOTICE(kTopic, "%s Invalid op number (%d)\n", "zelk_kw_stateop_get_op_name",
                           (int)op);
        return -1;
    }
    *name = zelk_kw_stateop_op[op].name;
    return 0;
}

// The return is 0 in every case. A caller that needs to know whether there is a name must look at
// the string, as zelk_kw_construct_kw_stateop does with its test for an empty one.
int zelk_kw_stateop_get_state_name(const zelk_kw_abs *abs, const char **name) {
    const zelk_kw_stateop *kw = as_stateop(abs);
    *name = zelk_kw_states_data_get_state_name(kw->states_data, kw->state);
    ZELK_DPRINT_NOTICE(kTopic, "%s: state id %d, state name <%s>\n",
                       "zelk_kw_stateop_get_state_name", kw->state, *name);
    return 0;
}

int zelk_kw_stateop_get_group_name(const zelk_kw_abs *abs, const char **name) {
    const zelk_kw_stateop *kw = as_stateop(abs);
    if (kw->group == 0) {
        ZELK_DPRINT_NOTICE(kTopic,
                           "%s failed getting group name - stateop kw does not have a group\n",
                           "zelk_kw_stateop_get_group_name");
        return -1;
    }
    *name = zelk_kw_states_data_get_group_name(kw->states_data, kw->group);
    return 0;
}

// ---- create ----

namespace {

// The stateop form uses the separate rows, as in "stateop: set, state: logged, group: web, value:
// 5;", while the flowbits row reads operation, state and group in one go. Both names share the
// table and fill the same fields.
constexpr zelk_kw_attr kStateopTable[] = {
    {"stateop:", zelk_kw_stateop_stateop_parse}, {"flowbits:", zelk_kw_stateop_flowbits_parse},
    {"state:", zelk_kw_stateop_state_parse},     {"group:", zelk_kw_stateop_group_parse},
    {"value:", zelk_kw_stateop_value_parse},
};

void trace_fields(const char *f, const zelk_kw_stateop *kw) {
    if (!zelk_kw_printable())
        return;
    // Creation traces the fields before it validates them, so op is bounded here and shown as "?"
    // when it has no row.
    const char *op = kw->op < ZELK_KW_STATEOP_OPS ? zelk_kw_stateop_op[kw->op].name : "?";
    zelk_us_adaptor_kdprintf("==>%s state=%s, id %d\n", f,
                             zelk_kw_states_data_get_state_name(kw->states_data, kw->state),
                             kw->state);
    zelk_us_adaptor_kdprintf("==>%s op=%s\n", f, op);
    zelk_us_adaptor_kdprintf("==>%s group=%s, id %d\n", f,
                             zelk_kw_states_data_get_group_name(kw->states_data, kw->group),
                             kw->group);
}

} // namespace

// Builds in a fixed order: the record, its owner, the states database, the attributes, then the
// check of what they left behind. A nullptr return at any step after the owner exists frees the
// record.
zelk_kw_abs *zelk_kw_stateop_create(zelk_kw_creation_data *cd) {
    const char *f = "zelk_kw_stateop_create";
    auto *kw = static_cast<zelk_kw_stateop *>(
        zelk_kw_create_record(cd, sizeof(zelk_kw_stateop), f, ZELK_DEBUG_SEVERITY_ERR,
                              "failed to allocate the length keyword"));
    if (!kw)
        return nullptr;
    zk::owner<zelk_kw_stateop, destroy_record> record(kw);
    zelk_kw_abs_init(&kw->abs, cd->type, ZELK_KW_PROP_ABSOLUTE | ZELK_KW_PROP_ANCHORED);
    // Must come before the attributes are parsed, because the handlers for flowbits, state and
    // group register names in this database.
    if (zelk_kw_stateop_states_data_of(cd->pm_set, &kw->states_data) != 0) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: zelk_pm_set_get_states_data() failed\n", f);
        return nullptr;
    }
    // One flag for each row of kStateopTable, all zero at the start; both sizes come from the
    // table, so a new row needs no other change here.
    int set_flags[std::size(kStateopTable)] = {};
    if (zelk_kw_abs_addattrs(&kw->abs, cd->kw_text, kStateopTable, set_flags,
                             std::size(kStateopTable), cd) != 0) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: zelk_kw_abs_addattrs failed\n", f);
        return nullptr;
    }
    trace_fields(f, kw);
    // A handler sees only its own attribute, so missing ones can be found only after all are
    // parsed. "stateop: set;" leaves state 0 and is refused, as is a rule with a state but no
    // operation; only noalert may go without a state.
    const bool valid = (kw->state != 0 || kw->op == ZELK_KW_STATEOP_NOALERT) &&
                       kw->op >= ZELK_KW_STATEOP_SET && kw->op <= ZELK_KW_STATEOP_NOALERT;
    if (!valid) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: invalid attributes: state_id %d, op %d\n", f, kw->state,
                           (int)kw->op);
        zelk_kw_fail(
            cd, 0, "None of attributes (exact, set, isset, state name) was set in stateop keyword");
        return nullptr;
    }
    // release hands the record to the caller; otherwise the owner would free it on the way out.
    return &record.release()->abs;
}

// ---- execute ----

namespace {

// A stream set last touched under another policy: a policy that follows directly keeps the
// states whose names it still has (their ids are the same); any other change forgets all.
// Then the set carries the executing version. 0 or -1.
int follow_policy(const zelk_kw_stateop *kw, zelk_kw_states_set *set) {
    const char *f = "zelk_kw_stateop_execute";
    uint32_t mine = 0, ours = 0;
    if (!zelk_kw_states_set_get_version(set, &mine) ||
        !zelk_kw_states_data_get_version(kw->states_data, &ours))
        return -1;
    if (mine == ours)
        return 0;
    ZELK_KW_EXEC_PRINT("%s: stream_data_ver %d, pm_version %d\n", f, (int)mine, (int)ours);
    // With a set at version 7 and a database at 8 the states are filtered one by one. With the set
    // at 6, or at 9, the ids cannot be carried over and the whole set is cleared. The sum is
    // unsigned, so 0xffffffff is followed directly by 0.
    if (ours == mine + 1) {
        // The walk hands its context on as a plain void pointer, so const is cast away here; the
        // callback casts it back and only reads the database.
        if (!zelk_kw_states_set_iter(set, zelk_kw_stateop_reset_unrelevant_cb,
                                     const_cast<zelk_kw_states_data *>(kw->states_data))) {
            ZELK_KW_EXEC_PRINT("%s: zelk_kw_states_set_iter() failed\n", f);
            return -1;
        }
    } else {
        ZELK_KW_EXEC_PRINT("%s: reseting stream states\n", f);
        if (!zelk_kw_states_set_reset(set)) {
            ZELK_KW_EXEC_PRINT("%s: zelk_kw_states_set_reset() failed\n", f);
            return -1;
        }
    }
    // The stamp comes last on purpose: if filtering or clearing fails, the set keeps its old
    // version and the next run does not take it for up to date.
    if (!zelk_kw_states_set_set_version(set, ours)) {
        ZELK_KW_EXEC_PRINT("%s: zelk_kw_states_set_set_version() failed\n", f);
        return -1;
    }
    return 0;
}

} // namespace

int zelk_kw_stateop_execute(zelk_kw_abs *abs, const uint8_t *, uint32_t, zelk_vbuf *, uint32_t,
                            uint32_t, int, uint32_t *, uint32_t *, int *is_match,
                            zelk_pm_exec_opq *ctx, int32_t *extractions) {
    const char *f = "zelk_kw_stateop_execute";
    const zelk_kw_stateop *kw = as_stateop(abs);
    *is_match = 0;
    if (zelk_kw_printable()) {
        const char *op = kw->op < ZELK_KW_STATEOP_OPS ? zelk_kw_stateop_op[kw->op].name : "?";
        zelk_us_adaptor_kdprintf(
            "%s: state %s (id %d), op %s, group %s  (id %d)\n", f,
            zelk_kw_states_data_get_state_name(kw->states_data, kw->state), kw->state, op,
            zelk_kw_states_data_get_group_name(kw->states_data, kw->group), kw->group);
    }
    // stream_data is the stream's slot for its set. A slot holding NULL is fine and handled by the
    // operations, but without the slot the keyword has no states to work on and fails.
    if (!ctx || !ctx->stream_data) {
        ZELK_KW_EXEC_PRINT("%s: no stream_data on exec_opq. cannot execute stateop keyword\n", f);
        return -1;
    }
    zelk_kw_states_set **slot = ctx->stream_data;
    // Runs before any operation, since an id from an older policy could otherwise be tested
    // against the wrong name. An empty slot needs no filtering, because the set operation creates
    // its set with the current version.
    if (*slot && follow_policy(kw, *slot) != 0)
        return -1;
    // Returns success with *is_match still 0, so noalert runs as no match. The set has already
    // been brought to the current policy by then.
    if (kw->op == ZELK_KW_STATEOP_NOALERT)
        return 0;
    // Images are checked for their op, but a record made by hand is not.
    if (kw->op >= ZELK_KW_STATEOP_OPS || !zelk_kw_stateop_op[kw->op].op) {
        ZELK_KW_EXEC_PRINT("%s Invalid op number (%d)\n", f, (int)kw->op);
        return -1;
    }
    // The operations answer 1 for success and 0 for failure, while the execute slot answers 0 and
    // -1, so the result is translated here.
    if (!zelk_kw_stateop_op[kw->op].op(kw, slot, extractions, is_match)) {
        ZELK_KW_EXEC_PRINT("%s: op_cb() failed\n", f);
        return -1;
    }
    ZELK_KW_EXEC_PRINT("%s: _is_match %d\n", f, *is_match);
    return 0;
}

// ---- image ----

namespace {
// Field order and widths must mirror the reads in zelk_kw_stateop_deserialize. The two zero
// half-words put op at body offset 4 and flags at 12, with group at 8 and value at 16. The
// database pointer is left out because it means nothing in another process or load.
void write_body(const zelk_kw_stateop *kw, zk::image_writer &w) {
    zelk_kw_abs_write(&kw->abs, w);
    w.u16(kw->state);
    w.u16(0);
    w.u32(kw->op);
    w.u16(kw->group);
    w.u16(0);
    w.u32(kw->value.flags);
    w.i32(kw->value.value);
}
} // namespace

// The size does not depend on the keyword: a missing group or value is still written, as zero.
uint32_t zelk_kw_stateop_get_serialized_size(const zelk_kw_abs *) {
    return ZELK_KW_ABS_IMAGE_SIZE + kBodySize;
}

int zelk_kw_stateop_serialize(const zelk_kw_abs *abs, uint8_t **cursor, uint32_t *remaining) {
    return zelk_kw_image_write(
        abs, ZELK_KW_ABS_IMAGE_SIZE + kBodySize, cursor, remaining,
        [](const zelk_kw_abs *kw, zk::image_writer &w) { write_body(as_stateop(kw), w); });
}

zelk_kw_abs *zelk_kw_stateop_deserialize(zelk_pm_set *set, zelk_deserialize_reader *r) {
    const char *f = "zelk_kw_stateop_deserialize";
    ZELK_DPRINT_NOTICE(kTopic, "==>%s\n", f);
    zelk_kw_states_data *states = nullptr;
    // Looked up before anything is allocated or read, since a keyword cannot run without a
    // database.
    if (zelk_kw_stateop_states_data_of(set, &states) != 0) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: _pm_set is NULL\n", f);
        return nullptr;
    }
    // The common part is read together with the allocation; the body fields below continue at the
    // reader's position behind it.
    auto *kw = as_stateop(zelk_kw_image_read_record(r, sizeof(zelk_kw_stateop), f));
    if (!kw)
        return nullptr;
    zk::owner<zelk_kw_stateop, destroy_record> record(kw);
    // Taken from the PM set being loaded, as the image does not carry it. The ids read below refer
    // to this database.
    kw->states_data = states;
    zk::image_reader rd(r->cursor, r->left, r->vbuf, r->vbuf_pos);
    uint16_t reserved = 0;
    // Reads stop at the first field that does not fit, and the owner then frees the record. The
    // reserved half-words are read only to step over them; their content is ignored.
    if (!rd.u16(kw->state) || !rd.u16(reserved) || !rd.u32(kw->op) || !rd.u16(kw->group) ||
        !rd.u16(reserved) || !rd.u32(kw->value.flags) || !rd.i32(kw->value.value))
        return zk::image_refused(f, kImage, "short image");
    // Both names use this body layout, so either type number is accepted and any other is refused.
    if (kw->abs.type != ZELK_KW_TYPE_STATEOP && kw->abs.type != ZELK_KW_TYPE_FLOWBITS)
        return zk::image_refused(f, kImage, "not a stateop keyword");
    // The op indexes the operation table; every op but noalert needs a state.
    if (kw->op < ZELK_KW_STATEOP_SET || kw->op > ZELK_KW_STATEOP_NOALERT)
        return zk::image_refused(f, kImage, "op outside 1..7");
    // The same condition as in zelk_kw_stateop_create, so an image cannot bring in a keyword that
    // a rule could not.
    if (kw->state == 0 && kw->op != ZELK_KW_STATEOP_NOALERT)
        return zk::image_refused(f, kImage, "an op without a state");
    trace_fields(f, kw);
    return &record.release()->abs;
}

// Frees the record only. The states database belongs to the PM set and outlives the keyword, and a
// NULL keyword is ignored.
void zelk_kw_stateop_destroy(zelk_kw_abs *kw, void *) {
    if (kw)
        PM_KFREE(kw, sizeof(zelk_kw_stateop), "zelk_kw_stateop_destroy");
}

uint32_t zelk_kw_stateop_cells(const zelk_kw_abs *kw, const zelk_kw_int **out) {
    // Points into the keyword itself, so it is valid only as long as the keyword is. The value is
    // reported even when its flags are 0, and out needs room for one entry.
    out[0] = &as_stateop(kw)->value;
    return 1;
}

// ---- writing back as rule text ----

int zelk_kw_construct_kw_stateop(const zelk_kw_abs *abs, char *dst, int32_t *remaining,
                                 int32_t *total, const char *kw_name, const char *part_name) {
    const char *f = "zelk_kw_construct_kw_stateop";
    if (zelk_kw_validate_string_construction_params(abs, dst, remaining, total, f) != 0)
        return -1;
    const zelk_kw_stateop *kw = as_stateop(abs);
    // Each piece goes through this helper, which turns the append's 0 into true. A failure part of
    // the way leaves the earlier pieces in dst, so the text is usable only when the function
    // returns 0.
    auto put = [&](const char *text) {
        return zelk_kw_construct_append_str(dst, remaining, total, text, f) == 0;
    };
    // "stateop:" refuses noalert, so writing the word back could give a rule that does not
    // compile. The keyword no_match has the same effect at run time and needs neither state nor
    // part.
    if (kw->op == ZELK_KW_STATEOP_NOALERT) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: Got moalert flowbit, translating to \"no_match\" kw\n", f);
        return put(" no_match;") ? 0 : -1;
    }
    if (zelk_kw_construct_kw_name(abs, dst, remaining, total, kw_name) != 0) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: zelk_kw_construct_kw_name failed", f);
        return -1;
    }
    const char *name = nullptr;
    if (zelk_kw_stateop_get_op_name(abs, &name) != 0) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: zelk_kw_stateop_get_op_name failed", f);
        return -1;
    }
    if (!put(name))
        return -1;
    zelk_kw_stateop_get_state_name(abs, &name);
    ZELK_DPRINT_NOTICE(kTopic, "%s: state is %s\n", f, name);
    // A state without a name cannot be written, so the text ends right after the operation.
    if (*name == '\0')
        return put(";") ? 0 : -1;
    if (!put(", state: ") || !put(name))
        return -1;
    // The parts follow the order the parsers need, with the state before its group. A set of
    // "logged" in group "web" with value 5 is written behind the keyword's name as "set, state:
    // logged, group: web, value: 5;".
    if (kw->group) {
        if (zelk_kw_stateop_get_group_name(abs, &name) != 0) {
            ZELK_DPRINT_NOTICE(kTopic, "%s: zelk_kw_stateop_get_group_name failed", f);
            return -1;
        }
        ZELK_DPRINT_NOTICE(kTopic, "%s: group is %s\n", f, name);
        if (*name == '\0')
            return put(";") ? 0 : -1;
        if (!put(", group: ") || !put(name))
            return -1;
    }
    // The value a set stores goes with it: without it the rule would set the state bare.
    if (kw->value.flags != 0) {
        // An extracted value is known only at run time, so there is no number to print and the
        // writing back fails.
        if (zelk_kw_int_is_extracted(&kw->value)) {
            ZELK_DPRINT_NOTICE(kTopic, "%s: cannot use extractions\n", f);
            return -1;
        }
        // The longest text is "-2147483648", 11 characters and the NUL, so 16 bytes hold any
        // 32-bit value.
        char number[16];
        std::snprintf(number, sizeof number, "%d", (int)kw->value.value);
        if (!put(", value: ") || !put(number))
            return -1;
    }
    if (part_name && (!put(", part: ") || !put(part_name)))
        return -1;
    return put(";") ? 0 : -1;
}

// The same slots can serve both keyword names: create copies the type from the creation data, and
// deserialize accepts either type number.
constexpr zelk_kw_vtable zelk_kw_stateop_vtable = {
    .create = zelk_kw_stateop_create,
    .execute = zelk_kw_stateop_execute,
    .get_serialized_size = zelk_kw_stateop_get_serialized_size,
    .serialize = zelk_kw_stateop_serialize,
    .deserialize = zelk_kw_stateop_deserialize,
    .destroy = zelk_kw_stateop_destroy,
    .construct = zelk_kw_construct_kw_stateop,
};
