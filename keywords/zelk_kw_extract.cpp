// The keyword extract: the variable names of a rule, the three sources of the number, the
// scaling with its rounding modes and overflow checks, and the image body.
#include "keywords/zelk_kw_extract.h"

#include <iterator>

#include "foundation/zelk_alloc.h"
#include "foundation/zelk_debug.h"
#include "foundation/zelk_image_cursor.h"
#include "foundation/zelk_shmem.h"
#include "keywords/zelk_kw_stateop.h"

namespace {

constexpr const char *kTopic = "Z_KW";
constexpr const char *kImage = "extract";
// Twelve four-byte fields as write_body puts them out: the source, flags and value for each of
// four cells (8), then divide mode, variable index and retrieval id, so 12 * 4 = 48. A field added
// to the body has to change this number, write_body and deserialize together.
constexpr uint32_t kBodySize = 48;

zelk_kw_extract *as_extract(zelk_kw_abs *kw) {
    return reinterpret_cast<zelk_kw_extract *>(kw);
}
const zelk_kw_extract *as_extract(const zelk_kw_abs *kw) {
    return reinterpret_cast<const zelk_kw_extract *>(kw);
}

bool word_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Gives zk::owner a deleter with one argument. The null shared-memory context works only for a
// private record, which is why deserialize puts shared back to 0 before its owner can run.
void destroy_record(zelk_kw_extract *kw) {
    zelk_kw_extract_destroy(&kw->abs, nullptr);
}

// A value up to its comma: *name and *n, the cursor behind the comma. false when there is none.
bool comma_value(char **cursor, const char **name, uint32_t *n) {
    // Works on a copy of the cursor, so on failure the caller's position and both outputs stay as
    // they were. The name is not cut off with a NUL; n alone tells where it ends.
    char *p = *cursor, *end = nullptr;
    if (zelk_kw_abs_get_next_value(&p, &end) != 0)
        return false;
    *name = p;
    *n = static_cast<uint32_t>(end - p);
    *cursor = end + 1;
    return true;
}

} // namespace

// ---- variable names ----

int zelk_kw_extract_var_name_verification(const char *name, uint32_t n, zelk_pm_error *err) {
    // Accepts 1 to ZELK_KW_MAX_VAR_NAME characters. The length is tested first, so the loop below
    // never runs over an overlong name.
    if (n > ZELK_KW_MAX_VAR_NAME) {
        zelk_pm_error_set_details(err, 0,
                                  "Extract variable name is longer than maximum length allowed");
        return -1;
    }
    // The test for zero comes first, so name[0] is read only when there is a character; an empty
    // name is refused with the same message as a leading digit.
    if (n == 0 || (name[0] >= '0' && name[0] <= '9')) {
        zelk_pm_error_set_details(err, 0,
                                  "Invalid extract variable_name given - starts with a digit");
        return -1;
    }
    for (uint32_t i = 0; i < n; ++i)
        if (!word_character(name[i])) {
            zelk_pm_error_set_details(err, 0, "Extract variable_name holds non_word characters");
            return -1;
        }
    return 0;
}

// The result is -1 when the name is present and 0 when it is not, so callers compare with 0. A
// null dictionary or name counts as not present. The name must be a key in the form that
// zelk_pm_mgr_create_extraction_key makes.
int zelk_kw_extract_does_variable_exist(hash_t *dictionary, const char *name) {
    return dictionary && name && hash_findaddr(dictionary, reinterpret_cast<uintptr_t>(name)) ? -1
                                                                                              : 0;
}

// Registers a name under the index of the keyword being built. The dictionary maps the name to
// cd->kw_index, and that index is also the entry of the extractions array which execute writes.
int zelk_kw_extract_add_variable(zelk_kw_creation_data *cd, const char *name, uint32_t n) {
    const char *f = "zelk_kw_extract_add_variable";
    if (!cd || !cd->extractions || !name || n == 0) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: invalid parameters given\n", f);
        return -1;
    }
    if (zelk_kw_extract_var_name_verification(name, n, cd->error) != 0)
        return -1;
    // The key belongs to this function until hash_insert succeeds; each failure after this point
    // must destroy it, and after success the dictionary refers to it, so it must not be freed
    // here.
    char *key = zelk_pm_mgr_create_extraction_key(name, n);
    if (!key)
        return zelk_kw_fail(cd, 1, "Could not create extraction key");
    // Looked up before inserting, so a second keyword using the same name is refused and the first
    // one's index stays in place.
    if (zelk_kw_extract_does_variable_exist(cd->extractions, key) != 0) {
        zelk_pm_mgr_destroy_extraction_key(key);
        return zelk_kw_fail(cd, 0, "Different extractions with the same name");
    }
    if (!hash_insert(cd->extractions, reinterpret_cast<uintptr_t>(key), cd->kw_index, f)) {
        zelk_pm_mgr_destroy_extraction_key(key);
        return zelk_kw_fail(cd, 1, "Could not insert key to extractions hash");
    }
    return 0;
}

// Checks that the finished keyword has a variable by looking for its own index among the
// dictionary's values. A dictionary filled only by other keywords does not pass: with entries for
// 0 and 2, keyword 3 is refused.
int zelk_kw_extract_verify(const zelk_kw_abs *, zelk_kw_creation_data *cd) {
    const char *f = "zelk_kw_extract_verify";
    if (!cd || !cd->extractions || hash_nelements(cd->extractions) == 0) {
        ZELK_DPRINT_NOTICE("Z_PM", "%s: extractions hash is empty!\n", f);
        return -1;
    }
    bool found = false;
    // If no iterator can be had, found stays false and the keyword is refused. The loop stops at
    // the first hit, but the iterator is destroyed either way.
    if (hash_iter_t *it = hash_iterator_create(cd->extractions, f)) {
        while (!found && hash_iterator_next_ent(it))
            found = hash_iterator_get_val(it) == cd->kw_index;
        hash_iterator_destroy(it);
    }
    if (!found) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: no variable name (var) received in extract KW. aborting\n",
                           f);
        return -1;
    }
    return 0;
}

// ---- division ----

int32_t zelk_kw_extract_get_numerator_add_val(int32_t a, int32_t b, uint32_t mode) {
    // C++ division cuts towards zero, so the numerator is shifted beforehand to get the wanted
    // rounding. Floor matters only for a negative quotient: -7/2 adds 1 - 2 = -1, and -8/2 = -4.
    // Ceil matters only for a positive one: 7/2 adds 1, and 8/2 = 4. Round moves by half the
    // divisor away from zero: 7/2 gives 4 and -7/2 gives -4. Mod and none add nothing.
    const bool same_signs = (a < 0) == (b < 0);
    switch (mode) {
    case ZELK_KW_EXTRACT_DIVIDE_FLOOR:
        return same_signs ? 0 : b > 0 ? 1 - b : -1 - b;
    case ZELK_KW_EXTRACT_DIVIDE_CEIL:
        return same_signs ? (b > 0 ? b - 1 : b + 1) : 0;
    case ZELK_KW_EXTRACT_DIVIDE_ROUND:
        return same_signs ? b / 2 : -(b / 2);
    default:
        return 0;
    }
}

// Divides with the rounding of mode and reports trouble through *overflow instead of a return
// code. Without a divide mode the value passes through and b is not looked at.
int32_t zelk_kw_extract_safe_divide(int32_t a, int32_t b, uint32_t mode, int *overflow) {
    if (mode == ZELK_KW_EXTRACT_DIVIDE_NONE)
        return a;
    a = zelk_kw_abs_add_overflow(a, zelk_kw_extract_get_numerator_add_val(a, b, mode), overflow);
    // Both cases are undefined in C++, for % as well as for /. The parser refuses only a constant
    // 0, but a divisor taken from another keyword's variable can still be 0 when the rule runs;
    // execute then turns the flag into a no-match.
    if (b == 0 || (a == INT32_MIN && b == -1)) {
        ZELK_KW_EXEC_PRINT("%s: tried invalid division %d/%d\n", "zelk_kw_extract_safe_divide",
                           (int)a, (int)b);
        *overflow = 1;
        return a;
    }
    // The remainder takes the sign of the numerator, so -7 mod 2 is -1 and not 1.
    return mode == ZELK_KW_EXTRACT_DIVIDE_MOD ? a % b : a / b;
}

// ---- handlers ----

int zelk_kw_extract_parse(zelk_kw_abs *abs, char **, zelk_kw_creation_data *) {
    // The source starts as the data, and the fromglobal and fromstate handlers accept a keyword
    // only while it still says so. Running this after one of them would undo its choice.
    as_extract(abs)->source = ZELK_KW_EXTRACT_FROM_DATA;
    zelk_kw_abs_set_numeric(abs);
    abs->offset.value = -1;
    return 0;
}

// Moves the caller's cursor only after the name is registered, and keeps the keyword's index as
// the place where execute stores the result.
int zelk_kw_extract_var_name_parse(zelk_kw_abs *abs, char **cursor, zelk_kw_creation_data *cd) {
    const char *name = nullptr;
    uint32_t n = 0;
    char *p = *cursor;
    if (!comma_value(&p, &name, &n))
        return zelk_kw_fail(cd, 0, "Failed to retrieve variable name");
    if (zelk_kw_extract_add_variable(cd, name, n) != 0)
        return zelk_kw_fail(cd, 0, "Couldn't add variable name extractions hash");
    as_extract(abs)->var_index = cd->kw_index;
    *cursor = p;
    return 0;
}

int zelk_kw_extract_multiplier_parse(zelk_kw_abs *abs, char **cursor, zelk_kw_creation_data *cd) {
    return zelk_kw_cell_parse(&as_extract(abs)->multiplier, cursor, ZELK_KW_PARSE_BASE10, cd,
                              "Failed to retrieve the multiplier in extract keyword");
}

int zelk_kw_extract_add_parse(zelk_kw_abs *abs, char **cursor, zelk_kw_creation_data *cd) {
    return zelk_kw_cell_parse(&as_extract(abs)->add, cursor, ZELK_KW_PARSE_BASE10, cd,
                              "Failed to retrieve the 'add' in extract keyword");
}

int zelk_kw_extract_subtract_parse(zelk_kw_abs *abs, char **cursor, zelk_kw_creation_data *cd) {
    return zelk_kw_cell_parse(&as_extract(abs)->subtract, cursor, ZELK_KW_PARSE_BASE10, cd,
                              "Failed to retrieve the 'subtract' in extract keyword");
}

int zelk_kw_extract_divide_parse(zelk_kw_abs *abs, char **cursor, zelk_kw_creation_data *cd) {
    zelk_kw_extract *kw = as_extract(abs);
    if (zelk_kw_cell_parse(&kw->divide, cursor, ZELK_KW_PARSE_BASE10, cd,
                           "Failed to retrieve the 'divide' in extract keyword") != 0)
        return -1;
    // Only a constant can be judged here. For a cell that refers to a variable, value is an index,
    // and index 0 is a valid reference to the first keyword.
    if (!zelk_kw_int_is_extracted(&kw->divide) && kw->divide.value == 0)
        return zelk_kw_fail(cd, 0, "Extraction division value cannot be 0");
    // A plain divide rounds down. This overwrites whatever mode was there, so a handler for ceil,
    // round or mod takes effect only when it runs after this one.
    kw->divide_mode = ZELK_KW_EXTRACT_DIVIDE_FLOOR;
    return 0;
}

namespace {
int set_mode(zelk_kw_abs *abs, uint32_t mode) {
    as_extract(abs)->divide_mode = mode;
    return 0;
}
} // namespace

int zelk_kw_extract_divide_floor_parse(zelk_kw_abs *abs, char **, zelk_kw_creation_data *) {
    return set_mode(abs, ZELK_KW_EXTRACT_DIVIDE_FLOOR);
}
int zelk_kw_extract_divide_ceil_parse(zelk_kw_abs *abs, char **, zelk_kw_creation_data *) {
    return set_mode(abs, ZELK_KW_EXTRACT_DIVIDE_CEIL);
}
int zelk_kw_extract_divide_round_parse(zelk_kw_abs *abs, char **, zelk_kw_creation_data *) {
    return set_mode(abs, ZELK_KW_EXTRACT_DIVIDE_ROUND);
}
int zelk_kw_extract_divide_mod_parse(zelk_kw_abs *abs, char **, zelk_kw_creation_data *) {
    return set_mode(abs, ZELK_KW_EXTRACT_DIVIDE_MOD);
}

namespace {
// A number taken from elsewhere than the data: no numeric reading, offset a constant 0.
void retrieve_from(zelk_kw_extract *kw, uint32_t source, uint32_t id) {
    // Changes the record only; both callers have finished their lookups by then, so a failed
    // lookup leaves the keyword reading from the data.
    kw->retrieval_id = id;
    kw->source = source;
    zelk_kw_abs_unset_numeric(&kw->abs);
    kw->abs.offset = {ZELK_KW_INT_SIGNED, 0};
}
} // namespace

int zelk_kw_extract_from_global_parse(zelk_kw_abs *abs, char **cursor, zelk_kw_creation_data *cd) {
    zelk_kw_extract *kw = as_extract(abs);
    if (!cd || !cd->global_params)
        return zelk_kw_fail(cd, 1, "invalid global_params hash");
    // A global parameter's id may be 0: the source says whether a retrieval is set.
    if (kw->source != ZELK_KW_EXTRACT_FROM_DATA)
        return zelk_kw_fail(
            cd, 0, "extracted variable already has retrieval(fromstate / fromglobal) value");
    const char *name = nullptr;
    uint32_t n = 0;
    char *p = *cursor;
    if (!comma_value(&p, &name, &n))
        return zelk_kw_fail(cd, 0, "Failed to retrieve global parameter name");
    uint32_t id = 0;
    if (zelk_kw_abs_get_hash_value(name, n, cd->global_params, &id,
                                   "zelk_kw_extract_from_global_parse") != 0)
        return zelk_kw_fail(cd, 0, "Failed to find value in global_params hash");
    // The id is resolved while the rule is compiled; execute hands this number to config_cb and
    // needs no name.
    retrieve_from(kw, ZELK_KW_EXTRACT_FROM_GLOBAL, id);
    *cursor = p;
    return 0;
}

int zelk_kw_extract_from_state_parse(zelk_kw_abs *abs, char **cursor, zelk_kw_creation_data *cd) {
    zelk_kw_extract *kw = as_extract(abs);
    if (!cd || !cd->pm_set)
        return zelk_kw_fail(cd, 1, "Invalid states parameters");
    // Tested before the state is parsed, so a keyword that already has another source does not add
    // a state to the set.
    if (kw->source != ZELK_KW_EXTRACT_FROM_DATA)
        return zelk_kw_fail(
            cd, 0, "extracted variable already has retrieval(fromstate / fromglobal) value");
    zelk_kw_states_data *states = nullptr;
    if (zelk_kw_stateop_states_data_of(cd->pm_set, &states) != 0)
        return zelk_kw_fail(cd, 1, "zelk_pm_set_get_states_data() failed");
    uint16_t id = 0;
    // Takes the caller's own cursor, unlike the handlers that work on a copy, so the position may
    // have moved even when a later step fails.
    if (zelk_kw_states_parse_and_add_state(cursor, states, &id, cd) != 0)
        return zelk_kw_fail(cd, 1, "zelk_kw_states_parse_and_add_state() failed");
    retrieve_from(kw, ZELK_KW_EXTRACT_FROM_STATE, id);
    // The comma is optional here: "fromstate" may be the last attribute, while values read through
    // comma_value must have one behind them.
    char *p = zelk_kw_skip_space(*cursor);
    *cursor = *p == ',' ? p + 1 : p;
    return 0;
}

// ---- create ----

namespace {

// Ties each word of the rule text to its handler. The floor, ceil, round and mod handlers leave
// the cursor alone, so the comma of those words is part of the key. The position of a row is also
// the position of its entry in set_flags.
constexpr zelk_kw_attr kExtractTable[] = {
    {"extract:", zelk_kw_extract_parse},
    {"len", zelk_kw_abs_depth_parse},
    {"offset", zelk_kw_abs_offset_parse},
    {"var", zelk_kw_extract_var_name_parse},
    {"relative,", zelk_kw_abs_relative_parse},
    {"big,", zelk_kw_abs_big_parse},
    {"little,", zelk_kw_abs_little_parse},
    {"hex,", zelk_kw_abs_hex_parse},
    {"dec,", zelk_kw_abs_dec_parse},
    {"oct,", zelk_kw_abs_oct_parse},
    {"string,", zelk_kw_abs_string_parse},
    {"multiplier", zelk_kw_extract_multiplier_parse},
    {"add", zelk_kw_extract_add_parse},
    {"subtract", zelk_kw_extract_subtract_parse},
    {"divide", zelk_kw_extract_divide_parse},
    {"floor,", zelk_kw_extract_divide_floor_parse},
    {"ceil,", zelk_kw_extract_divide_ceil_parse},
    {"round,", zelk_kw_extract_divide_round_parse},
    {"mod,", zelk_kw_extract_divide_mod_parse},
    {"signed,", zelk_kw_abs_signed_parse},
    {"unsigned,", zelk_kw_abs_unsigned_parse},
    {"part:", zelk_kw_abs_part_parse},
    {"fromglobal:", zelk_kw_extract_from_global_parse},
    {"fromstate:", zelk_kw_extract_from_state_parse},
};
static_assert(std::size(kExtractTable) == 24);

// A cell naming the keyword's own variable would be read before the keyword writes it.
bool names_itself(const zelk_kw_abs *kw, uint32_t position) {
    // The value of an extracted cell is the index of the keyword that fills it, and only lower
    // indexes are filled by then. For position 3, a cell naming 1 is fine, while 3 or 5 makes the
    // keyword fail.
    const zelk_kw_int *cells[ZELK_KW_MAX_CELLS];
    const uint32_t n = zelk_kw_cells(kw, cells);
    for (uint32_t i = 0; i < n; ++i)
        if (zelk_kw_int_is_extracted(cells[i]) &&
            static_cast<uint32_t>(cells[i]->value) >= position)
            return true;
    return false;
}

} // namespace

// Builds the record in a fixed order: defaults first, then the attributes that overwrite them,
// then the checks that need the finished cells. NULL means the rule was refused.
zelk_kw_abs *zelk_kw_extract_create(zelk_kw_creation_data *cd) {
    const char *f = "zelk_kw_extract_create";
    auto *kw = static_cast<zelk_kw_extract *>(zelk_kw_create_record(
        cd, sizeof(zelk_kw_extract), f, ZELK_DEBUG_SEVERITY_NOTICE, "Error in allocating the kw"));
    if (!kw)
        return nullptr;
    // From here each early return frees the record; only release() at the end hands it to the
    // caller.
    zk::owner<zelk_kw_extract, destroy_record> record(kw);
    zelk_kw_abs_init(&kw->abs, cd->type, ZELK_KW_PROP_ABSOLUTE | ZELK_KW_PROP_ANCHORED);
    // With a factor of 1 and no divide mode the scaling leaves the number as it was read, so a
    // rule without these attributes stores the plain value.
    kw->multiplier.value = 1;
    kw->divide.value = 1;
    kw->divide_mode = ZELK_KW_EXTRACT_DIVIDE_NONE;
    // One flag per table row; the array is sized from the table, so the two cannot drift apart
    // when a row is added.
    int set_flags[std::size(kExtractTable)] = {};
    if (zelk_kw_abs_addattrs(&kw->abs, cd->kw_text, kExtractTable, set_flags,
                             std::size(kExtractTable), cd) != 0)
        return nullptr;
    if (zelk_kw_extract_verify(&kw->abs, cd) != 0)
        return nullptr;
    if (names_itself(&kw->abs, cd->kw_index)) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: keyword %d reads its own variable\n", f, (int)cd->kw_index);
        return nullptr;
    }
    return &record.release()->abs;
}

// ---- execute ----

namespace {

// NoMatch means the rule is sound but there is no number this time, and execute returns 0 for it.
// Fail means the number could not be asked for, and execute returns -1.
enum class Got { Number, NoMatch, Fail };

// Fetches the unscaled number from the source chosen at compile time. *number is meaningful only
// together with Got::Number.
Got number_of(const zelk_kw_extract *kw, const uint8_t *buf, uint32_t start, uint32_t size,
              const zelk_pm_exec_opq *ctx, const int32_t *extractions, int32_t *number) {
    const char *f = "zelk_kw_extract_execute";
    switch (kw->source) {
    case ZELK_KW_EXTRACT_FROM_GLOBAL: {
        const auto id = static_cast<int32_t>(kw->retrieval_id);
        // The callback writes the number itself, and any result but 0 counts as failure. A missing
        // context or callback fails too, since there is no default value to use.
        if (!ctx || !ctx->config_cb ||
            ctx->config_cb(id, ctx->user_id, ctx->user_data, number) != 0) {
            ZELK_KW_EXEC_PRINT("%s: config_cb (%p) failed for global_param_id %d\n", f,
                               ctx ? reinterpret_cast<void *>(ctx->config_cb) : nullptr, (int)id);
            return Got::Fail;
        }
        return Got::Number;
    }
    case ZELK_KW_EXTRACT_FROM_STATE: {
        if (!ctx || !ctx->stream_data) {
            ZELK_KW_EXEC_PRINT("%s: zelk_kw_states_set_isset() failed or no stream_data\n", f);
            return Got::Fail;
        }
        // A stream without a set has no states: nothing to read.
        const zelk_kw_states_set *set = *ctx->stream_data;
        const auto state = static_cast<uint16_t>(kw->retrieval_id);
        int isset = 0, found = 0;
        // The state functions return 0 for failure, the reverse of the other helpers here. Without
        // a set the call is skipped and isset stays 0, so the next test ends in NoMatch before
        // get_value could be handed a null set.
        if (set && !zelk_kw_states_set_isset(set, state, &isset)) {
            ZELK_KW_EXEC_PRINT("%s: zelk_kw_states_set_isset() failed or no stream_data\n", f);
            return Got::Fail;
        }
        if (!isset) {
            ZELK_KW_EXEC_PRINT("%s: state is not set. Setting NO_MATCH\n", f);
            return Got::NoMatch;
        }
        // A state can be set without carrying a number, so being set is not enough: found tells
        // whether there is a value to read.
        if (!zelk_kw_states_get_value(set, state, number, &found))
            return Got::Fail;
        if (!found) {
            ZELK_KW_EXEC_PRINT("%s: state %d does not contain a value. Setting NO_MATCH\n", f,
                               state);
            return Got::NoMatch;
        }
        return Got::Number;
    }
    default: {
        int not_found = 0;
        uint32_t value = 0;
        // The return code and not_found are separate answers: the first is an error, the second
        // only says that the window held no number. The value comes back unsigned and keeps its
        // bits, so 0xFFFFFFFF continues as -1 in the signed arithmetic.
        if (zelk_kw_abs_extract(&kw->abs, buf, start, size, &not_found, &value, extractions) != 0) {
            ZELK_KW_EXEC_PRINT("%s: value extraction failed\n", f);
            return Got::Fail;
        }
        *number = static_cast<int32_t>(value);
        return not_found ? Got::NoMatch : Got::Number;
    }
    }
}

} // namespace

// Stores (number * multiplier / divide) + add - subtract for later keywords. For 10 with
// multiplier 3, divide 4, add 5 and subtract 2, floor gives 30/4 = 7 and stores 10; ceil gives 8
// and stores 11. *is_match becomes 1 only after the value is stored.
int zelk_kw_extract_execute(zelk_kw_abs *abs, const uint8_t *buf, uint32_t, zelk_vbuf *,
                            uint32_t start, uint32_t size, int, uint32_t *, uint32_t *,
                            int *is_match, zelk_pm_exec_opq *ctx, int32_t *extractions) {
    const char *f = "zelk_kw_extract_execute";
    const zelk_kw_extract *kw = as_extract(abs);
    *is_match = 0;
    // Must come before the cells are read, because a cell that names a variable is looked up in
    // this array.
    if (!extractions) {
        ZELK_KW_EXEC_PRINT("%s: invalid extractions parameter\n", f);
        return -1;
    }
    const int32_t multiplier = zelk_kw_int_get_value(&kw->multiplier, extractions);
    const int32_t add = zelk_kw_int_get_value(&kw->add, extractions);
    const int32_t subtract = zelk_kw_int_get_value(&kw->subtract, extractions);
    const int32_t divide = zelk_kw_int_get_value(&kw->divide, extractions);
    int32_t v = 0;
    switch (number_of(kw, buf, start, size, ctx, extractions, &v)) {
    case Got::Fail:
        return -1;
    case Got::NoMatch:
        return 0;
    case Got::Number:
        break;
    }
    int overflow = 0;
    // Multiplying before dividing keeps the fraction: 10 * 3 / 4 is 7, while dividing first would
    // give 2 * 3 = 6. The price is that the product may overflow even when the final result would
    // fit.
    v = zelk_kw_abs_mul_overflow(v, multiplier, &overflow);
    v = zelk_kw_extract_safe_divide(v, divide, kw->divide_mode, &overflow);
    v = zelk_kw_abs_add_overflow(v, add, &overflow);
    v = zelk_kw_abs_sub_overflow(v, subtract, &overflow);
    // One flag serves all four steps and is read once. Later steps may compute with a useless
    // value, but it is dropped here and the variable keeps its earlier content.
    if (overflow) {
        ZELK_KW_EXEC_PRINT("%s: calculation overflowed. Setting NO_MATCH\n", f);
        return 0;
    }
    // Guards the write below, since var_index is used directly as an array index.
    if (kw->var_index >= ZELK_KW_MAX_KEYWORDS) {
        ZELK_KW_EXEC_PRINT("%s: kw_id (%d) does not represent a valid extractions index. Setting "
                           "NO_MATCH\n",
                           f, (int)kw->var_index);
        return 0;
    }
    extractions[kw->var_index] = v;
    *is_match = 1;
    return 0;
}

// ---- image ----

namespace {
// Field order is the image format: deserialize reads the same sequence. shared is left out because
// it describes where a record lives in memory, not what the rule says.
void write_body(const zelk_kw_extract *kw, zk::image_writer &w) {
    zelk_kw_abs_write(&kw->abs, w);
    w.u32(kw->source);
    for (const zelk_kw_int *cell : {&kw->multiplier, &kw->add, &kw->subtract, &kw->divide}) {
        w.u32(cell->flags);
        w.i32(cell->value);
    }
    w.u32(kw->divide_mode);
    w.u32(kw->var_index);
    w.u32(kw->retrieval_id);
}

// Lists the modes one by one instead of testing a range, so a new mode has to be added here before
// images that use it can be loaded.
bool known_divide_mode(uint32_t mode) {
    switch (mode) {
    case ZELK_KW_EXTRACT_DIVIDE_NONE:
    case ZELK_KW_EXTRACT_DIVIDE_FLOOR:
    case ZELK_KW_EXTRACT_DIVIDE_CEIL:
    case ZELK_KW_EXTRACT_DIVIDE_MOD:
    case ZELK_KW_EXTRACT_DIVIDE_ROUND:
        return true;
    default:
        return false;
    }
}
} // namespace

// The size is the same for each extract keyword, as the body has no part of variable length;
// serialize relies on the same sum.
uint32_t zelk_kw_extract_get_serialized_size(const zelk_kw_abs *) {
    return ZELK_KW_ABS_IMAGE_SIZE + kBodySize;
}

int zelk_kw_extract_serialize(const zelk_kw_abs *abs, uint8_t **cursor, uint32_t *remaining) {
    return zelk_kw_image_write(
        abs, ZELK_KW_ABS_IMAGE_SIZE + kBodySize, cursor, remaining,
        [](const zelk_kw_abs *kw, zk::image_writer &w) { write_body(as_extract(kw), w); });
}

zelk_kw_abs *zelk_kw_extract_deserialize(zelk_pm_set *, zelk_deserialize_reader *r) {
    const char *f = "zelk_kw_extract_deserialize";
    // The shared helper makes the record and reads the common part; the body reader below carries
    // on at the reader's cursor.
    auto *kw = as_extract(zelk_kw_image_read_record(r, sizeof(zelk_kw_extract), f));
    if (!kw)
        return nullptr;
    zk::owner<zelk_kw_extract, destroy_record> record(kw);
    zk::image_reader rd(r->cursor, r->left, r->vbuf, r->vbuf_pos);
    // The chain stops at the first failed read, so nothing more is read once the image has run
    // out. The owner then frees the half-filled record.
    bool ok = rd.u32(kw->source);
    for (zelk_kw_int *cell : {&kw->multiplier, &kw->add, &kw->subtract, &kw->divide})
        ok = ok && rd.u32(cell->flags) && rd.i32(cell->value);
    if (!ok || !rd.u32(kw->divide_mode) || !rd.u32(kw->var_index) || !rd.u32(kw->retrieval_id))
        return zk::image_refused(f, kImage, "short image");
    if (kw->abs.type != ZELK_KW_TYPE_EXTRACT)
        return zk::image_refused(f, kImage, "not an extract keyword");
    // What create cannot make: a source without a reader, data read without a number's form,
    // a rounding that does not exist, an entry outside the extractions.
    if (kw->source >= ZELK_KW_EXTRACT_SOURCES)
        return zk::image_refused(f, kImage, "source outside 0..2");
    if (kw->source == ZELK_KW_EXTRACT_FROM_DATA && !(kw->abs.attributes & ZELK_KW_ATTR_NUMERIC))
        return zk::image_refused(f, kImage, "data source without a number");
    if (!known_divide_mode(kw->divide_mode))
        return zk::image_refused(f, kImage, "divide mode");
    // The same limit as in execute, applied while loading, so a bad index is refused before the
    // rule ever runs.
    if (kw->var_index >= ZELK_KW_MAX_KEYWORDS)
        return zk::image_refused(f, kImage, "variable outside the rule");
    if (r->shmem) {
        // The copy in shared memory is marked as such; the record itself is freed as usual.
        kw->shared = 1;
        // The flag has to be set before the copy, since the copy takes it along and destroy uses
        // it to pick the allocator. It is cleared straight after, before the failure test, so the
        // private record goes back to the heap on both paths.
        void *shared = zelk_shmem_dup(r->shmem, kw, sizeof *kw, f);
        kw->shared = 0;
        if (!shared) {
            ZELK_DPRINT_NOTICE(kTopic, "%s: Error in allocating the shmem data\n", f);
            return nullptr;
        }
        // No release() here: the owner frees the private record on return, and the caller gets
        // only the shared copy.
        return &static_cast<zelk_kw_extract *>(shared)->abs;
    }
    return &record.release()->abs;
}

void zelk_kw_extract_destroy(zelk_kw_abs *abs, void *shmem) {
    if (!abs)
        return;
    // The record itself tells where it came from. shmem is used only for a shared record, so a
    // private one can be destroyed with a null context.
    if (as_extract(abs)->shared)
        zelk_shmem_free(shmem, abs, "zelk_kw_extract_destroy");
    else
        PM_KFREE(abs, sizeof(zelk_kw_extract), "zelk_kw_extract_destroy");
}

int zelk_kw_construct_kw_extract(const zelk_kw_abs *, char *, int32_t *, int32_t *, const char *,
                                 const char *) {
    // Fails before touching the buffer or the counters, so the text written so far stays intact.
    ZELK_DPRINT_NOTICE(kTopic, "%s: extract keyword cannot be written back\n",
                       "zelk_kw_construct_kw_extract");
    return -1;
}

// out needs room for four entries. The pointers lead into the record and are valid only as long as
// it lives.
uint32_t zelk_kw_extract_cells(const zelk_kw_abs *abs, const zelk_kw_int **out) {
    const zelk_kw_extract *kw = as_extract(abs);
    out[0] = &kw->multiplier;
    out[1] = &kw->add;
    out[2] = &kw->subtract;
    out[3] = &kw->divide;
    return 4;
}

// At creation var_index is the keyword's own index, so a loaded keyword that names another
// position would overwrite a different keyword's variable.
bool zelk_kw_extract_fits_position(const zelk_kw_abs *kw, uint32_t position) {
    return as_extract(kw)->var_index == position;
}

constexpr zelk_kw_vtable zelk_kw_extract_vtable = {
    .create = zelk_kw_extract_create,
    .execute = zelk_kw_extract_execute,
    .get_serialized_size = zelk_kw_extract_get_serialized_size,
    .serialize = zelk_kw_extract_serialize,
    .deserialize = zelk_kw_extract_deserialize,
    .destroy = zelk_kw_extract_destroy,
    .construct = zelk_kw_construct_kw_extract,
};
