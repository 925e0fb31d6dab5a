// The keyword stateop_global: its parsers with the key rewriting of the "_from" attributes,
// the hand-over to the host's callbacks, the image body and the writing back as rule text.
#include "keywords/zelk_kw_stateop_global.h"

#include <cstdio>
#include <cstring>
#include <iterator>

#include "foundation/zelk_alloc.h"
#include "foundation/zelk_debug.h"
#include "foundation/zelk_image_cursor.h"

namespace {

// Compiles a rule keyword that changes or tests a state kept by the host, and runs it through the
// host's callbacks. Creation attaches the set's states database first, lets the handlers in
// kGlobalTable fill the record with ids for the state, group and key names, and then checks that
// the attributes fit together. At execution the state and group ids are turned back into names,
// and the type picks one of two callbacks in the execution context. The image carries ids and no
// names, so a record that is read back gets the database of its set attached again.
constexpr const char *kTopic = "Z_KW";
constexpr const char *kImage = "stateop_global";
// Bytes that write_body puts behind the common header: state 2, group 2, type 4, method 4, key 2,
// filler 2 and tout 4 make 20. A field added there must be counted here, because both the reported
// size and the size given to zelk_kw_image_write build on this number.
constexpr uint32_t kBodySize = 20;

// The cast relies on abs being the first member of the record. It checks no type, so the caller
// must pass a keyword of this kind.
zelk_kw_stateop_global *as_global(zelk_kw_abs *kw) {
    return reinterpret_cast<zelk_kw_stateop_global *>(kw);
}
const zelk_kw_stateop_global *as_global(const zelk_kw_abs *kw) {
    return reinterpret_cast<const zelk_kw_stateop_global *>(kw);
}

// The comma is optional, so the last attribute may end without one. From " , key:" the result
// points at " key:"; where no comma follows, just the spaces are skipped.
char *past_comma(char *p) {
    p = zelk_kw_skip_space(p);
    return *p == ',' ? p + 1 : p;
}

// What each row of the operation names sets; rows 0 (none) and 7 (noalert) are refused.
struct OpMeaning {
    // When false, the parser refuses the operation before it reads the other two fields.
    bool known;
    int32_t type;
    // Counted separately for each type: 1 is unset for a change but isnotset for a test, so a
    // method means nothing without its type.
    uint32_t method;
};
// Indexed by the row that zelk_kw_stateop_op_by_prefix returns, so the order must follow that
// numbering. Methods are not row numbers: toggle is row 3 with method 3, while reset is row 6 with
// method 2.
constexpr OpMeaning kMeaning[ZELK_KW_STATEOP_OPS] = {
    {false, 0, 0},
    {true, ZELK_KW_STATEOP_GLOBAL_OP, 0},    // set
    {true, ZELK_KW_STATEOP_GLOBAL_OP, 1},    // unset
    {true, ZELK_KW_STATEOP_GLOBAL_OP, 3},    // toggle
    {true, ZELK_KW_STATEOP_GLOBAL_MATCH, 0}, // isset
    {true, ZELK_KW_STATEOP_GLOBAL_MATCH, 1}, // isnotset
    {true, ZELK_KW_STATEOP_GLOBAL_OP, 2},    // reset
    {false, 0, 0},
};

// Methods of each type: below this.
uint32_t methods_of(int32_t type) {
    // Any other type yields 0, and since no unsigned method is below 0, the range check in
    // deserialize then refuses every method.
    return type == ZELK_KW_STATEOP_GLOBAL_OP ? 4 : type == ZELK_KW_STATEOP_GLOBAL_MATCH ? 2 : 0;
}

// Gives zk::owner a deleter with one argument. The null stands for the second parameter of
// destroy, which this keyword does not use.
void destroy_record(zelk_kw_stateop_global *kw) {
    zelk_kw_stateop_global_destroy(&kw->abs, nullptr);
}

// A key id for the name of n characters at p. 0 or -1.
int add_key(zelk_kw_states_data *states_data, const char *p, uint32_t n, uint16_t *key,
            zelk_kw_creation_data *cd, const char *caller) {
    // The name is n characters inside the rule text with no terminator of its own, while
    // zelk_kw_states_data_add_key takes a plain string. The work is therefore done in the lambda,
    // on the copy it receives.
    return zelk_kw_with_name_copy(
        p, n, cd, caller, "Failed to allocate memory for parsing content in data keyword",
        [&](const char *name) {
            // The database call reports success as true, the handlers as 0, so the result is
            // turned round here.
            if (!zelk_kw_states_data_add_key(states_data, name, key)) {
                ZELK_DPRINT_NOTICE(kTopic, "%s zelk_kw_states_data_add_key() failed\n", caller);
                return -1;
            }
            return 0;
        });
}

} // namespace

// ---- parsers ----

int zelk_kw_stateop_stateop_global_parse(zelk_kw_abs *abs, char **cursor, zelk_kw_creation_data *) {
    const char *f = "zelk_kw_stateop_stateop_global_parse";
    ZELK_DPRINT_NOTICE(kTopic, "%s rule=%s\n", f, *cursor);
    char *p = *cursor;
    uint32_t n = 0;
    // Works on a local pointer. *cursor is moved only after the operation has been accepted, so a
    // refused one leaves it where it was.
    if (!zelk_kw_abs_get_value(&p, &n)) {
        ZELK_DPRINT_NOTICE(kTopic, "%s zelk_kw_abs_get_value() failed\n", f);
        return -1;
    }
    ZELK_DPRINT_NOTICE(kTopic, "%s val=%.*s\n", f, (int)n, p);
    // The row is looked up from the n characters of the value and then used directly as an index
    // into kMeaning.
    const uint32_t row = zelk_kw_stateop_op_by_prefix(p, n);
    if (!kMeaning[row].known) {
        ZELK_DPRINT_NOTICE(kTopic, "%s unknown op %d\n", f, (int)row);
        return -1;
    }
    zelk_kw_stateop_global *kw = as_global(abs);
    // Type and method come from the same row, so a parsed pair stays inside the range that
    // methods_of gives for its type.
    kw->type = kMeaning[row].type;
    kw->method = kMeaning[row].method;
    *cursor = past_comma(p + n);
    return 0;
}

int zelk_kw_stateop_global_group_parse(zelk_kw_abs *abs, char **cursor, zelk_kw_creation_data *cd) {
    zelk_kw_stateop_global *kw = as_global(abs);
    // The state id is passed as it stands at this moment, so a "state:" that is read after
    // "group:" has no influence on this call.
    return zelk_kw_stateop_group_parse_do(kw->states_data, cursor, cd, kw->state, &kw->group);
}

int zelk_kw_stateop_global_key_parse(zelk_kw_abs *abs, char **cursor, zelk_kw_creation_data *cd) {
    const char *f = "zelk_kw_stateop_global_key_parse";
    zelk_kw_stateop_global *kw = as_global(abs);
    char *p = *cursor;
    uint32_t n = 0;
    if (!zelk_kw_abs_get_value(&p, &n)) {
        ZELK_DPRINT_NOTICE(kTopic, "%s zelk_kw_abs_get_value() failed\n", f);
        return -1;
    }
    // Stores the id of the name as written. A "_from" attribute read later looks this name up
    // again and replaces the id by that of a longer name.
    if (add_key(kw->states_data, p, n, &kw->key, cd, f) != 0)
        return -1;
    ZELK_DPRINT_NOTICE(kTopic, "%s: Added key %d <%.*s>\n", f, kw->key, (int)n, p);
    *cursor = past_comma(p + n);
    return 0;
}

int zelk_kw_stateop_global_tout_parse(zelk_kw_abs *abs, char **cursor, zelk_kw_creation_data *) {
    uint32_t tout = 0;
    // Zero is refused as well as a malformed number. That keeps 0 free to mean "not given", which
    // the check in create and the writing back both depend on.
    if (zelk_kw_abs_get_next_value_numeric(cursor, 0, &tout) != 0 || tout == 0) {
        ZELK_DPRINT_NOTICE(kTopic, "%s zelk_kw_abs_get_next_value_numeric() failed\n",
                           "zelk_kw_stateop_global_tout_parse");
        return -1;
    }
    as_global(abs)->tout = static_cast<int32_t>(tout);
    return 0;
}

// Builds the new name in three pieces: the old name up to the end of field, then text, then the
// rest. dst must not overlap key_name, because key_name is still read after dst has been written.
int zelk_kw_stateop_global_set_extraction_key_name(char *dst, const char *key_name,
                                                   const char *text, const char *field) {
    const char *f = "zelk_kw_stateop_global_set_extraction_key_name";
    // Finds the first occurrence anywhere in the name, not just whole words. When there is none,
    // dst is left untouched.
    const char *at = std::strstr(key_name, field);
    if (!at) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: failed to find key [%s] in the state keys [%s]\n", f, field,
                           key_name);
        return -1;
    }
    // Counts the characters up to and including the field. For key_name "src_dst", field "src" and
    // text "&2" it is 0 + 3 = 3, so "src" is copied, "&2" follows, and "_dst" is appended to give
    // "src&2_dst".
    const size_t before = static_cast<size_t>(at - key_name) + std::strlen(field);
    std::memcpy(dst, key_name, before);
    // strcpy also writes the terminator that strcat needs to find the end; the memcpy before it
    // leaves none.
    std::strcpy(dst + before, text);
    std::strcat(dst, key_name + before);
    return 0;
}

// Renames the key in place of storing the value in the record, so the host learns about the value
// through the key alone. Each call starts from the name the previous one left: "src_dst" with
// position 1 for src becomes "src&1_dst", and a constant 5 for dst then makes it "src&1_dst$5".
int zelk_kw_stateop_global_value_from_parse(zelk_kw_states_data *states_data, char **cursor,
                                            zelk_kw_creation_data *cd, uint16_t *key,
                                            const char *field) {
    const char *f = "zelk_kw_stateop_global_value_from_parse";
    ZELK_DPRINT_NOTICE(kTopic, "%s rule=%s\n", f, *cursor);
    zelk_kw_int cell{};
    // A null cd is tolerated here; the parser then gets no table of extracted variables.
    if (zelk_kw_abs_get_next_value_ex(cursor, ZELK_KW_PARSE_UNSIGNED,
                                      cd ? cd->extractions : nullptr, &cell) != 0) {
        ZELK_DPRINT_NOTICE(
            kTopic, "%s: failed to get the value_from value in the %s_from keyword\n", f, field);
        zelk_pm_error_set_details(zelk_kw_error_of(cd), 0, field);
        return -1;
    }
    // Looks up the name behind the current id, so *key must already have been set by "key:" or by
    // an earlier "_from" attribute.
    const char *old = zelk_kw_states_data_get_key_name(states_data, *key);
    // Large enough for each 32-bit number: the mark, at most 11 characters as in -2147483648, and
    // the terminator make 13.
    char text[16];
    // The mark keeps the two kinds apart: "&3" is the extracted variable at position 3, "$3" the
    // constant 3. Without it both would lead to the same key name.
    std::snprintf(text, sizeof text, zelk_kw_int_is_extracted(&cell) ? "&%d" : "$%d",
                  (int)cell.value);
    // Text is only inserted, never removed, so the lengths add up: "src_dst" and "&2" need 7 + 2 +
    // 1 = 10 bytes.
    const size_t room = std::strlen(old) + std::strlen(text) + 1;
    auto *name = static_cast<char *>(PM_KMALLOC(room, f));
    if (!name) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: Failed to allocate %u bytes  for parsing content\n", f,
                           (unsigned)room);
        zelk_pm_error_set_details(zelk_kw_error_of(cd), 1,
                                  "Failed to allocate memory for parsing content in statep_global "
                                  "keyword");
        return -1;
    }
    // Frees the buffer on every return below, the successful one included. The deleter carries
    // room because the free needs the size of the allocation.
    zk::pm_unique<char> owner(name, zk::pm_sized_free{room, f});
    if (zelk_kw_stateop_global_set_extraction_key_name(name, old, text, field) != 0) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: zelk_kw_stateop_global_set_extraction_key_name() failed\n",
                           f);
        return -1;
    }
    // The new id goes into a local first, so *key keeps the old id when the registration fails.
    // The old name is not removed from the database here.
    uint16_t renamed = 0;
    if (!zelk_kw_states_data_add_key(states_data, name, &renamed)) {
        ZELK_DPRINT_NOTICE(kTopic, "%s zelk_kw_states_data_add_key() failed\n", f);
        return -1;
    }
    ZELK_DPRINT_NOTICE(kTopic, "%s: Added key %d <%s> instead of old key <%s> \n", f, renamed, name,
                       old);
    *key = renamed;
    return 0;
}

namespace {

// The handler signature in the table has no place for a field name, so the name is a template
// argument and each field gets a function of its own.
template <const char *Field>
int from_parse(zelk_kw_abs *abs, char **cursor, zelk_kw_creation_data *cd) {
    zelk_kw_stateop_global *kw = as_global(abs);
    return zelk_kw_stateop_global_value_from_parse(kw->states_data, cursor, cd, &kw->key, Field);
}
// Named arrays are needed because a string literal cannot be used as a template argument for a
// pointer.
constexpr char kSrc[] = "src", kDst[] = "dst", kSport[] = "sport", kDport[] = "dport";

// Links each attribute name to its handler; create sizes its flags from this table. The "state:"
// handler belongs to the stateop keyword and writes into this record through the shared layout, so
// the position of state must not change on one side only.
constexpr zelk_kw_attr kGlobalTable[] = {
    {"stateop_global:", zelk_kw_stateop_stateop_global_parse},
    {"state:", zelk_kw_stateop_state_parse},
    {"group:", zelk_kw_stateop_global_group_parse},
    {"key:", zelk_kw_stateop_global_key_parse},
    {"tout:", zelk_kw_stateop_global_tout_parse},
    {"src_from:", from_parse<kSrc>},
    {"dst_from:", from_parse<kDst>},
    {"sport_from:", from_parse<kSport>},
    {"dport_from:", from_parse<kDport>},
};

// Returns before the name lookups when nothing would be printed. Create calls it ahead of its own
// checks, so the fields may still be incomplete; states_data must be set, though.
void trace_fields(const char *f, const zelk_kw_stateop_global *kw) {
    if (!zelk_kw_printable())
        return;
    zelk_us_adaptor_kdprintf("==>%s state=%s, id %d\n", f,
                             zelk_kw_states_data_get_state_name(kw->states_data, kw->state),
                             kw->state);
    zelk_us_adaptor_kdprintf("==>%s type=%d\n", f, (int)kw->type);
    zelk_us_adaptor_kdprintf("==>%s group=%s, id %d\n", f,
                             zelk_kw_states_data_get_group_name(kw->states_data, kw->group),
                             kw->group);
    zelk_us_adaptor_kdprintf("==>%s method=%d\n", f, (int)kw->method);
    zelk_us_adaptor_kdprintf("==>%s key=%d\n", f, kw->key);
    zelk_us_adaptor_kdprintf("==>%s tout=%d\n", f, (int)kw->tout);
}

} // namespace

// ---- names ----

int zelk_kw_stateop_global_get_op_name(const zelk_kw_abs *abs, const char **name) {
    const char *f = "zelk_kw_stateop_global_get_op_name";
    // Ordered by method, not by the rows of kMeaning: reset is 2 and toggle 3. A new method needs
    // its name here, its row in kMeaning and a higher limit in methods_of.
    static constexpr const char *kOps[] = {"set", "unset", "reset", "toggle"};
    static constexpr const char *kMatches[] = {"isset", "isnotset"};
    const zelk_kw_stateop_global *kw = as_global(abs);
    if (kw->type == ZELK_KW_STATEOP_GLOBAL_OP) {
        // The method is used as an index below, so one outside the array has to be refused first.
        if (kw->method >= std::size(kOps)) {
            ZELK_DPRINT_NOTICE(kTopic, "%s: unknown op %d\n", f, (int)kw->method);
            return -1;
        }
        *name = kOps[kw->method];
        return 0;
    }
    if (kw->type == ZELK_KW_STATEOP_GLOBAL_MATCH) {
        if (kw->method >= std::size(kMatches)) {
            ZELK_DPRINT_NOTICE(kTopic, "%s: unknown match %d\n", f, (int)kw->method);
            return -1;
        }
        *name = kMatches[kw->method];
        return 0;
    }
    ZELK_DPRINT_NOTICE(kTopic, "%s: unknown type %d\n", f, (int)kw->type);
    return -1;
}

// ---- create ----

zelk_kw_abs *zelk_kw_stateop_global_create(zelk_kw_creation_data *cd) {
    const char *f = "zelk_kw_stateop_global_create";
    auto *kw = static_cast<zelk_kw_stateop_global *>(
        zelk_kw_create_record(cd, sizeof(zelk_kw_stateop_global), f, ZELK_DEBUG_SEVERITY_ERR,
                              "failed to allocate the stateop_global keyword"));
    if (!kw)
        return nullptr;
    // From here on each early return frees the record, until release() at the end hands it to the
    // caller.
    zk::owner<zelk_kw_stateop_global, destroy_record> record(kw);
    zelk_kw_abs_init(&kw->abs, cd->type, ZELK_KW_PROP_ABSOLUTE | ZELK_KW_PROP_ANCHORED);
    // NONE is -1 because 0 is already the type of a test. A record left at 0 would look like isset
    // even if no operation had been given.
    kw->type = ZELK_KW_STATEOP_GLOBAL_NONE;
    kw->key = 0;
    // Must come before the attributes are parsed: the handlers for group, key and the "_from"
    // fields register or look up names through kw->states_data.
    if (zelk_kw_stateop_states_data_of(cd->pm_set, &kw->states_data) != 0) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: zelk_pm_set_get_states_data() failed\n", f);
        return nullptr;
    }
    // One flag for each row of kGlobalTable, so its length follows the table.
    int set_flags[std::size(kGlobalTable)] = {};
    if (zelk_kw_abs_addattrs(&kw->abs, cd->kw_text, kGlobalTable, set_flags,
                             std::size(kGlobalTable), cd) != 0) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: zelk_kw_abs_addattrs failed\n", f);
        return nullptr;
    }
    trace_fields(f, kw);
    // Only set (0) and toggle (3) must have a tout. An unset, a reset or a test passes without
    // one.
    const bool needs_tout =
        kw->type == ZELK_KW_STATEOP_GLOBAL_OP && (kw->method == 0 || kw->method == 3);
    // Checked after the whole text has been read, since the attributes can be given or missing
    // independently. An id of 0 counts as "not given" for state and key; the group is optional and
    // therefore not checked.
    if (kw->state == 0 || kw->type == ZELK_KW_STATEOP_GLOBAL_NONE || kw->key == 0 ||
        (needs_tout && kw->tout == 0)) {
        ZELK_DPRINT_NOTICE(kTopic,
                           "%s: invalid attributes: state_id %d, op %d, method %d, key %d, tout "
                           "%d\n",
                           f, kw->state, (int)kw->type, (int)kw->method, kw->key, (int)kw->tout);
        zelk_pm_error_set_details(cd->error, 0,
                                  "None of attributes (exact, set, isset, state name) was set in "
                                  "stateop_global keyword");
        return nullptr;
    }
    // Ownership leaves the guard here; the caller now has to end the record through the destroy
    // slot.
    return &record.release()->abs;
}

// ---- execute ----

int zelk_kw_stateop_global_execute(zelk_kw_abs *abs, const uint8_t *, uint32_t, zelk_vbuf *,
                                   uint32_t, uint32_t, int, uint32_t *, uint32_t *, int *is_match,
                                   zelk_pm_exec_opq *ctx, int32_t *extractions) {
    const char *f = "zelk_kw_stateop_global_execute";
    const zelk_kw_stateop_global *kw = as_global(abs);
    const char *state_name = zelk_kw_states_data_get_state_name(kw->states_data, kw->state);
    const char *group_name = zelk_kw_states_data_get_group_name(kw->states_data, kw->group);
    ZELK_KW_EXEC_PRINT("%s: state %s (id %d), type %d, method %d, group %s (id %d)\n", f,
                       state_name, kw->state, (int)kw->type, (int)kw->method, group_name,
                       kw->group);
    *is_match = 0;
    // Stays null for a keyword without a group, and the callback is then called with that null. A
    // group id that cannot be resolved is an error, not a missing group.
    const zelk_state_group_s *group = nullptr;
    if (kw->group && !zelk_kw_states_data_get_group(kw->states_data, kw->group, &group)) {
        ZELK_KW_EXEC_PRINT("%s: zelk_kw_states_data_get_group() failed\n", f);
        return -1;
    }
    if (kw->type == ZELK_KW_STATEOP_GLOBAL_OP) {
        // The context is checked along with the callback because user_data is read from it in the
        // call.
        if (!ctx || !ctx->stateop_global_op_cb) {
            ZELK_KW_EXEC_PRINT("%s: stateop_global_op_cb is NULL\n", f);
            return -1;
        }
        // A change that succeeds counts as a match, so the rule goes on; if the host reports
        // failure, the execution ends with -1 and no match.
        if (ctx->stateop_global_op_cb(kw->method, kw->state, state_name, group, group_name,
                                      kw->tout, kw->key, ctx->user_data, extractions) != 0) {
            ZELK_KW_EXEC_PRINT("%s: stateop_global_op_cb() failed\n", f);
            return -1;
        }
        *is_match = 1;
    } else if (kw->type == ZELK_KW_STATEOP_GLOBAL_MATCH) {
        // Unlike a change, a test leaves the verdict to the host, which writes is_match itself.
        // The method says whether isset or isnotset is asked, and tout is not passed.
        if (!ctx || !ctx->stateop_global_match_cb) {
            ZELK_KW_EXEC_PRINT("%s: stateop_global_match_cb is NULL\n", f);
            return -1;
        }
        if (ctx->stateop_global_match_cb(kw->method, kw->state, state_name, group, group_name,
                                         kw->key, ctx->user_data, is_match, extractions) != 0) {
            ZELK_KW_EXEC_PRINT("%s: stateop_global_match_cb() failed\n", f);
            return -1;
        }
    } else {
        ZELK_KW_EXEC_PRINT("%s: invalid type %d\n", f, (int)kw->type);
        return -1;
    }
    ZELK_KW_EXEC_PRINT("%s: _is_match %d\n", f, *is_match);
    return 0;
}

// ---- image ----

namespace {
// The order and widths here are the format that deserialize reads, so both must change together.
// states_data is a pointer into the running set and is left out.
void write_body(const zelk_kw_stateop_global *kw, zk::image_writer &w) {
    zelk_kw_abs_write(&kw->abs, w);
    w.u16(kw->state);
    w.u16(kw->group);
    w.i32(kw->type);
    w.u32(kw->method);
    w.u16(kw->key);
    // Filler that brings the body to 16 bytes before tout, which keeps the 32-bit field on a
    // multiple of four. The reader consumes it as reserved.
    w.u16(0);
    w.i32(kw->tout);
}
} // namespace

uint32_t zelk_kw_stateop_global_get_serialized_size(const zelk_kw_abs *) {
    ZELK_DPRINT_NOTICE(kTopic, "==>%s\n", "zelk_kw_stateop_global_get_serialized_size");
    return ZELK_KW_ABS_IMAGE_SIZE + kBodySize;
}

int zelk_kw_stateop_global_serialize(const zelk_kw_abs *abs, uint8_t **cursor,
                                     uint32_t *remaining) {
    // The size given here must equal what write_body produces, the header included.
    return zelk_kw_image_write(
        abs, ZELK_KW_ABS_IMAGE_SIZE + kBodySize, cursor, remaining,
        [](const zelk_kw_abs *kw, zk::image_writer &w) { write_body(as_global(kw), w); });
}

zelk_kw_abs *zelk_kw_stateop_global_deserialize(zelk_pm_set *set, zelk_deserialize_reader *r) {
    const char *f = "zelk_kw_stateop_global_deserialize";
    ZELK_DPRINT_NOTICE(kTopic, "==>%s\n", f);
    zelk_kw_states_data *states = nullptr;
    // Fetched before the record is allocated, so a set without a database needs no cleanup.
    if (zelk_kw_stateop_states_data_of(set, &states) != 0) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: _pm_set is NULL\n", f);
        return nullptr;
    }
    // Reads the common header into a new record; the code below goes on with the body.
    auto *kw = as_global(zelk_kw_image_read_record(r, sizeof(zelk_kw_stateop_global), f));
    if (!kw)
        return nullptr;
    zk::owner<zelk_kw_stateop_global, destroy_record> record(kw);
    // Not in the image, so it is taken from the set that loads the keyword. It has to be set
    // before trace_fields, which looks names up through it.
    kw->states_data = states;
    zk::image_reader rd(r->cursor, r->left, r->vbuf, r->vbuf_pos);
    uint16_t reserved = 0;
    // Same order as write_body. The chain stops at the first field that cannot be read, and the
    // guard then frees the half-filled record.
    if (!rd.u16(kw->state) || !rd.u16(kw->group) || !rd.i32(kw->type) || !rd.u32(kw->method) ||
        !rd.u16(kw->key) || !rd.u16(reserved) || !rd.i32(kw->tout))
        return zk::image_refused(f, kImage, "short image");
    if (kw->abs.type != ZELK_KW_TYPE_STATEOP_GLOBAL)
        return zk::image_refused(f, kImage, "not a stateop_global keyword");
    if (kw->type != ZELK_KW_STATEOP_GLOBAL_MATCH && kw->type != ZELK_KW_STATEOP_GLOBAL_OP)
        return zk::image_refused(f, kImage, "type other than 0 and 1");
    // Type 0 with method 2 is refused, while type 1 with method 2 is reset. After this check
    // zelk_kw_stateop_global_get_op_name finds a name for each loaded record.
    if (kw->method >= methods_of(kw->type))
        return zk::image_refused(f, kImage, "method outside its type's range");
    // The same two ids that create insists on.
    if (kw->state == 0 || kw->key == 0)
        return zk::image_refused(f, kImage, "no state or no key");
    trace_fields(f, kw);
    return &record.release()->abs;
}

// Accepts null. The states database is not freed, because it belongs to the set and not to the
// keyword.
void zelk_kw_stateop_global_destroy(zelk_kw_abs *kw, void *) {
    if (kw)
        PM_KFREE(kw, sizeof(zelk_kw_stateop_global), "zelk_kw_stateop_global_destroy");
}

// ---- writing back as rule text ----

int zelk_kw_construct_global_kw_stateop(const zelk_kw_abs *abs, char *dst, int32_t *remaining,
                                        int32_t *total, const char *kw_name,
                                        const char *part_name) {
    const char *f = "zelk_kw_construct_global_kw_stateop";
    if (zelk_kw_validate_string_construction_params(abs, dst, remaining, total, f) != 0)
        return -1;
    const zelk_kw_stateop_global *kw = as_global(abs);
    // Turns the 0 of the append function into true, so that the pieces can be chained and writing
    // stops at the first one that fails.
    auto put = [&](const char *text) {
        return zelk_kw_construct_append_str(dst, remaining, total, text, f) == 0;
    };
    if (zelk_kw_construct_kw_name(abs, dst, remaining, total, kw_name) != 0) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: zelk_kw_construct_kw_name failed", f);
        return -1;
    }
    const char *name = nullptr;
    if (zelk_kw_stateop_global_get_op_name(abs, &name) != 0) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: zelk_kw_stateop_get_op_name failed", f);
        return -1;
    }
    // The operation comes first, directly behind the keyword's name, as in "set, state: a, group:
    // b, key: src, tout: 30;".
    if (!put(name))
        return -1;
    name = zelk_kw_states_data_get_state_name(kw->states_data, kw->state);
    ZELK_DPRINT_NOTICE(kTopic, "%s: state is %s\n", f, name);
    // An empty state name is refused, since the text would then hold a "state:" without a value.
    if (*name == '\0' || !put(", state: ") || !put(name))
        return -1;
    if (kw->group) {
        name = zelk_kw_states_data_get_group_name(kw->states_data, kw->group);
        ZELK_DPRINT_NOTICE(kTopic, "%s: group is %s\n", f, name);
        if (*name == '\0' || !put(", group: ") || !put(name))
            return -1;
    }
    // This is the name after any rewriting, such as "src&1_dst". The "_from" attributes are
    // therefore not written separately; their effect is already part of the key.
    name = zelk_kw_states_data_get_key_name(kw->states_data, kw->key);
    ZELK_DPRINT_NOTICE(kTopic, "%s: key_name is %s\n", f, name);
    if (!put(", key: ") || !put(name))
        return -1;
    // Left out when 0, because the handler for "tout:" refuses a written 0.
    if (kw->tout != 0) {
        char number[16];
        std::snprintf(number, sizeof number, "%d", (int)kw->tout);
        if (!put(", tout: ") || !put(number))
            return -1;
    }
    if (part_name && (!put(", part: ") || !put(part_name)))
        return -1;
    return put(";") ? 0 : -1;
}

// Designated initializers must keep the order in which zelk_kw_vtable declares its slots.
constexpr zelk_kw_vtable zelk_kw_stateop_global_vtable = {
    .create = zelk_kw_stateop_global_create,
    .execute = zelk_kw_stateop_global_execute,
    .get_serialized_size = zelk_kw_stateop_global_get_serialized_size,
    .serialize = zelk_kw_stateop_global_serialize,
    .deserialize = zelk_kw_stateop_global_deserialize,
    .destroy = zelk_kw_stateop_global_destroy,
    .construct = zelk_kw_construct_global_kw_stateop,
};
