// The services every keyword kind shares: the table of kinds, the header, the attribute
// engine with its shared handlers, the value parsers, number cells, reading numbers from
// data, validation, overflow-checked arithmetic, the "KZRS" header image and the helpers
// that write a keyword back as rule text.
#include "keywords/zelk_kw.h"

#include <arpa/inet.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "foundation/zelk_alloc.h"
#include "foundation/zelk_debug.h"
#include "foundation/zelk_hash.h"
#include "foundation/zelk_image_cursor.h"
#include "foundation/zelk_shmem.h"
#include "platform/plat_text.h"

namespace {

constexpr const char *kTopic = "Z_KW";

// Guards the trace output that does not go through the ZELK_DPRINT macros, so the text for it is
// built when the topic is printable and skipped otherwise.
bool printable() {
    return zelk_kw_printable();
}

// A null creation data yields a null table. zelk_kw_abs_get_hash_value refuses a null table, so
// numbers still parse without creation data while variable names do not.
hash_t *extractions_of(zelk_kw_creation_data *cd) {
    return cd ? cd->extractions : nullptr;
}

} // namespace

// Bit 0 holds the answer and the bits above it hold the generation the answer belongs to. Keeping
// both in one atomic word means a reader cannot pair a new generation with an old answer.
std::atomic<uint64_t> zelk_kw_printable_word{0};

// Asks the debug layer again and caches the reply under the generation the caller passed in. The
// fresh answer is returned directly, so the caller need not read the word back.
bool zelk_kw_printable_refresh(uint32_t generation) {
    // The answer is at least as new as the generation read before it: a change meanwhile
    // moves the word on again, and the next question takes a fresh answer.
    const bool answer = zelk_debug_printable(ZELK_DEBUG_SEVERITY_NOTICE, kTopic);
    // Generation 7 with a printable topic is stored as 7 * 2 + 1 = 15, and with a silent one as
    // 14. The generation is widened before the shift so its top bit is kept. Relaxed order is
    // enough because no other data is published with the word.
    zelk_kw_printable_word.store(uint64_t(generation) << 1 | (answer ? 1 : 0),
                                 std::memory_order_relaxed);
    return answer;
}

// ---- the table of kinds ----

// stateop_global stands before stateop: names match as prefixes, the first row winning.
// clang-format off
constexpr zelk_kw_type_row zelk_kw_types[ZELK_KW_TYPES] = {
    {"data", &zelk_kw_data_vtable},
    {"content", &zelk_kw_content_vtable},
    {"length", &zelk_kw_length_vtable},
    {"test", &zelk_kw_test_vtable},
    {"re", &zelk_kw_re_vtable},
    {"jump", &zelk_kw_jump_vtable},
    {"pcre", &zelk_kw_pcre_vtable},
    {"flowbits", &zelk_kw_stateop_vtable},
    {"byte_test", &zelk_kw_test_vtable},
    {"byte_jump", &zelk_kw_jump_vtable},
    {"isdataat", &zelk_kw_isdataat_vtable},
    {"stateop_global", &zelk_kw_stateop_global_vtable},
    {"stateop", &zelk_kw_stateop_vtable},
    {"no_match", &zelk_kw_no_match_vtable},
    {"inspect", &zelk_kw_inspect_vtable},
    {"vqcode", &zelk_kw_vqcode_vtable},
    {"extract", &zelk_kw_extract_vtable},
};
// clang-format on
constexpr uint32_t zelk_kw_types_count = ZELK_KW_TYPES;

// Runs parallel to the rows of zelk_kw_types: the index is a row and the value is the kind that
// row counts as. Several spellings fold together, so "content" counts as data, "byte_test" as
// test, "isdataat" as length and "flowbits" as stateop. A row added or moved in one table needs
// the same change here.
constexpr int zelk_kw_type_dictionary[ZELK_KW_TYPES] = {
    ZELK_KW_TYPE_DATA,    ZELK_KW_TYPE_DATA,     ZELK_KW_TYPE_LENGTH,  ZELK_KW_TYPE_TEST,
    ZELK_KW_TYPE_RE,      ZELK_KW_TYPE_JUMP,     ZELK_KW_TYPE_PCRE,    ZELK_KW_TYPE_STATEOP,
    ZELK_KW_TYPE_TEST,    ZELK_KW_TYPE_JUMP,     ZELK_KW_TYPE_LENGTH,  ZELK_KW_TYPE_STATEOP_GLOBAL,
    ZELK_KW_TYPE_STATEOP, ZELK_KW_TYPE_NO_MATCH, ZELK_KW_TYPE_INSPECT, ZELK_KW_TYPE_VQCODE,
    ZELK_KW_TYPE_EXTRACT,
};

// The caller supplies both the dictionary and its length, so the bound is only as good as that
// count. A null dictionary or a type at or past the count gives -1.
int zelk_kw_get_type_index_by_dictionary(uint32_t type, const int *dictionary, uint32_t count) {
    if (!dictionary || type >= count)
        return -1;
    return dictionary[type];
}

// The keyword's type is used directly as a row number in zelk_kw_types. A null keyword, or a type
// outside the table such as one taken from an image, gives null instead of an index past the end,
// so callers have to test the result.
const zelk_kw_vtable *zelk_kw_ops(const zelk_kw_abs *kw) {
    return kw && kw->type < ZELK_KW_TYPES ? zelk_kw_types[kw->type].ops : nullptr;
}

// ---- the header ----

void zelk_kw_abs_init(zelk_kw_abs *kw, uint32_t type, uint32_t properties) {
    // Clears the common header alone, not the fields a kind adds behind it. The offset cell is
    // left with flags 0, which zelk_kw_int_format prints as "uninitialized", while the depth cell
    // is marked unsigned below.
    std::memset(kw, 0, sizeof *kw);
    kw->type = type;
    kw->properties = properties;
    kw->depth.flags = ZELK_KW_INT_UNSIGNED;
}

// A caret ties the match to one position, so the keyword becomes anchored and stops being
// monotonous. The three changes belong together, which is why handlers go through this setter and
// do not set the attribute bit alone.
void zelk_kw_abs_set_caret(zelk_kw_abs *kw) {
    kw->attributes |= ZELK_KW_ATTR_CARET;
    kw->properties |= ZELK_KW_PROP_ANCHORED;
    kw->properties &= ~ZELK_KW_PROP_MONOTONOUS;
}
void zelk_kw_abs_set_nocase(zelk_kw_abs *kw) {
    kw->attributes |= ZELK_KW_ATTR_NOCASE;
}
void zelk_kw_abs_set_multiline(zelk_kw_abs *kw) {
    kw->attributes |= ZELK_KW_ATTR_MULTILINE;
}
void zelk_kw_abs_set_extended(zelk_kw_abs *kw) {
    kw->attributes |= ZELK_KW_ATTR_EXTENDED;
}
void zelk_kw_abs_set_dollar_endonly(zelk_kw_abs *kw) {
    kw->attributes |= ZELK_KW_ATTR_DOLLAR_ENDONLY;
}
void zelk_kw_abs_set_dotall(zelk_kw_abs *kw) {
    kw->attributes |= ZELK_KW_ATTR_DOTALL;
}
// A negated keyword succeeds by not matching, so there is no match end to move the offset to and
// CHANGES_OFFSET is dropped. ANCHORED has to be set in the same step: zelk_kw_abs_read refuses a
// header that has neither of those two properties.
void zelk_kw_abs_set_negated(zelk_kw_abs *kw) {
    kw->attributes |= ZELK_KW_ATTR_NEGATED;
    kw->properties |= ZELK_KW_PROP_ANCHORED;
    kw->properties &= ~(ZELK_KW_PROP_MONOTONOUS | ZELK_KW_PROP_CHANGES_OFFSET);
}
// Relative is stored as the absence of ABSOLUTE. Clearing the bit also lifts the ban on negative
// offsets in zelk_kw_validate_offset.
void zelk_kw_abs_set_relative(zelk_kw_abs *kw) {
    kw->properties &= ~ZELK_KW_PROP_ABSOLUTE;
}
void zelk_kw_abs_set_monotonous(zelk_kw_abs *kw) {
    kw->properties |= ZELK_KW_PROP_MONOTONOUS;
}
void zelk_kw_abs_unset_monotonous(zelk_kw_abs *kw) {
    kw->properties &= ~ZELK_KW_PROP_MONOTONOUS;
}
// Switches on the number defaults of apply_defaults and the number checks of zelk_kw_abs_validate.
// It has to be set before zelk_kw_abs_addattrs reaches the end of the text, as both run there and
// skip a keyword that is not numeric.
void zelk_kw_abs_set_numeric(zelk_kw_abs *kw) {
    kw->attributes |= ZELK_KW_ATTR_NUMERIC;
}
void zelk_kw_abs_unset_numeric(zelk_kw_abs *kw) {
    kw->attributes &= ~ZELK_KW_ATTR_NUMERIC;
}

namespace {
const char *base_name(uint32_t base) {
    switch (base) {
    case 0:
        return "Any";
    case 8:
        return "Oct";
    case 10:
        return "Dec";
    case 16:
        return "Hex";
    default:
        return "Unknown";
    }
}
} // namespace

void zelk_kw_abs_print_attributes(const zelk_kw_abs *kw) {
    if (!kw || !printable())
        return;
    const uint32_t a = kw->attributes;
    char number[64] = "";
    if (a & ZELK_KW_ATTR_NUMERIC) {
        if (a & ZELK_KW_ATTR_STRING)
            std::snprintf(number, sizeof number, ", string format (base %s)", base_name(kw->base));
        else
            std::snprintf(number, sizeof number, ", binary format (%s endian)",
                          (a & ZELK_KW_ATTR_LITTLE) ? "little" : "big");
    }
    // Two zelk_kw_int_format results are live in this one call. That works because the function
    // hands out a different buffer on successive calls.
    zelk_us_adaptor_kdprintf(
        "Flags: user_offset:%s, depth:%s%s%s%s %ssigned\n", zelk_kw_int_format(&kw->offset),
        zelk_kw_int_format(&kw->depth), (a & ZELK_KW_ATTR_NEGATED) ? ", negated" : "",
        (a & ZELK_KW_ATTR_CARET) ? ", caret" : "", number, (a & ZELK_KW_ATTR_SIGNED) ? "" : "un");
}

void zelk_kw_abs_print_properties(const zelk_kw_abs *kw) {
    if (!kw || !printable())
        return;
    const uint32_t p = kw->properties;
    zelk_us_adaptor_kdprintf(
        "Properties: %s, %s, %s, %s, %s, %s, %s\n",
        (p & ZELK_KW_PROP_ABSOLUTE) ? "absolute" : "relative",
        (p & ZELK_KW_PROP_ANCHORED) ? "anchored" : "floating",
        (p & ZELK_KW_PROP_MONOTONOUS) ? "monotonous" : "non-monotonous",
        (p & ZELK_KW_PROP_CHANGES_OFFSET) ? "changes offset" : "doesn't change offset",
        (p & ZELK_KW_PROP_ORDER_PRESERVING) ? "order-preserving" : "not order-preserving",
        (p & ZELK_KW_PROP_GIVE_UP_NO_MATCH) ? "give up no match" : "backtrack no match",
        (p & ZELK_KW_PROP_MARKER_POSSIBLE) ? "marker possible" : "not marker possible");
}

// ---- the attribute engine ----

namespace {

// Numeric keywords without an explicit form read strings in hex and binary numbers as big
// endian; a keyword that keeps its offset preserves the order of the rule.
void apply_defaults(zelk_kw_abs *kw) {
    // Binary numbers get a byte order and strings get a base, not both. Adding BIG to a string, or
    // a base to a binary number, would make zelk_kw_abs_validate refuse the keyword.
    if (kw->attributes & ZELK_KW_ATTR_NUMERIC) {
        if (kw->attributes & ZELK_KW_ATTR_STRING) {
            if (kw->base == 0)
                kw->base = 16;
        } else if (!(kw->attributes & (ZELK_KW_ATTR_BIG | ZELK_KW_ATTR_LITTLE))) {
            kw->attributes |= ZELK_KW_ATTR_BIG;
        }
    }
    if (!(kw->properties & ZELK_KW_PROP_CHANGES_OFFSET))
        kw->properties |= ZELK_KW_PROP_ORDER_PRESERVING;
}

} // namespace

// Reads the attribute text word by word, handing each to the handler of its table row, then fills
// in defaults and validates the whole. set_flags needs one int per row, zeroed by the caller, and
// afterwards tells which attributes were given. Returns 0 or -1; after a failure the record keeps
// whatever the earlier handlers set, so it should be dropped.
int zelk_kw_abs_addattrs(zelk_kw_abs *kw, char *text, const zelk_kw_attr *table, int *set_flags,
                         uint32_t rows, zelk_kw_creation_data *cd) {
    const char *f = "zelk_kw_abs_addattrs";
    if (!kw || !text || !table || !set_flags) {
        ZELK_DPRINT_NOTICE(kTopic, ZELK_ILLEGAL_ARGS, f);
        return -1;
    }
    char *p = zelk_kw_skip_space(text);
    if (*p == '\0') {
        ZELK_DPRINT_ERR(kTopic, "%s: failed to load an empty attribute\n", f);
        zelk_pm_error_set_details(zelk_kw_error_of(cd), 0, "Keyword's attribute is empty");
        return -1;
    }
    while (*p != '\0') {
        uint32_t row = 0;
        // Rows match as prefixes and the first hit wins, so a word that begins another word must
        // stand after the longer one in the table.
        while (row < rows && std::strncmp(p, table[row].word, std::strlen(table[row].word)) != 0)
            ++row;
        if (row == rows) {
            ZELK_DPRINT_NOTICE(kTopic, "%s: attribute %s is not supported\n", f, p);
            zelk_pm_error_set_details(zelk_kw_error_of(cd), 0,
                                      "Keyword's attribute is not supported");
            return -1;
        }
        p += std::strlen(table[row].word);
        // Catches the same row used twice. Different rows that exclude each other, such as hex
        // with dec or big with little, pass here and are refused by set_base or
        // zelk_kw_abs_validate.
        if (set_flags[row]) {
            zelk_pm_error_set_details(zelk_kw_error_of(cd), 0,
                                      "Keyword's attribute cannot be set twice for the same "
                                      "keyword");
            return -1;
        }
        set_flags[row] = 1;
        // The handler gets the cursor just behind the word. One that takes a value must move it
        // past the value and its comma; a plain switch leaves it alone.
        if (table[row].handler(kw, &p, cd) != 0) {
            ZELK_DPRINT_NOTICE(kTopic, "%s: failed to parse attribute %s\n", f, table[row].word);
            return -1;
        }
        p = zelk_kw_skip_space(p);
    }
    // Defaults and validation wait until all words are read because the limits depend on the
    // combination. A depth of 8 is legal with the string attribute and illegal for a binary
    // number, and the two words may come in either order.
    apply_defaults(kw);
    if (!zelk_kw_abs_validate(kw, zelk_kw_error_of(cd)))
        return -1;
    zelk_kw_abs_print_attributes(kw);
    return 0;
}

// Records the message and returns -1, so a parser can report and leave in a single return
// statement.
int zelk_kw_fail(zelk_kw_creation_data *cd, int type, const char *message) {
    zelk_pm_error_set_details(zelk_kw_error_of(cd), type, message);
    return -1;
}

// Reads one value into a cell and replaces the parser's plain failure with the caller's own
// message for the rule writer.
int zelk_kw_cell_parse(zelk_kw_int *cell, char **cursor, uint32_t flags, zelk_kw_creation_data *cd,
                       const char *message) {
    if (zelk_kw_abs_get_next_value_ex(cursor, flags, extractions_of(cd), cell) != 0)
        return zelk_kw_fail(cd, 0, message);
    return 0;
}

// ---- the shared handlers ----

int zelk_kw_abs_nocase_parse(zelk_kw_abs *kw, char **, zelk_kw_creation_data *) {
    zelk_kw_abs_set_nocase(kw);
    return 0;
}

int zelk_kw_abs_relative_parse(zelk_kw_abs *kw, char **, zelk_kw_creation_data *) {
    zelk_kw_abs_set_relative(kw);
    return 0;
}

// Both changes are needed together. A floating keyword that keeps its offset is a combination
// zelk_kw_abs_read rejects, so a keyword that stops moving the offset has to become anchored.
int zelk_kw_abs_keep_offset_parse(zelk_kw_abs *kw, char **, zelk_kw_creation_data *) {
    kw->properties &= ~ZELK_KW_PROP_CHANGES_OFFSET;
    kw->properties |= ZELK_KW_PROP_ANCHORED;
    return 0;
}

int zelk_kw_abs_nmon_parse(zelk_kw_abs *kw, char **, zelk_kw_creation_data *) {
    zelk_kw_abs_unset_monotonous(kw);
    return 0;
}

int zelk_kw_abs_caret_parse(zelk_kw_abs *kw, char **, zelk_kw_creation_data *) {
    zelk_kw_abs_set_caret(kw);
    return 0;
}

// The unsigned flag marks the cell but does not reject a minus sign: "-3" parses here and is
// refused later by zelk_kw_validate_depth_new. A variable name is accepted too, and its value is
// then checked when the rule runs.
int zelk_kw_abs_depth_parse(zelk_kw_abs *kw, char **cursor, zelk_kw_creation_data *cd) {
    if (zelk_kw_abs_get_next_value_ex(cursor, ZELK_KW_PARSE_UNSIGNED, extractions_of(cd),
                                      &kw->depth) != 0) {
        zelk_pm_error_set_details(zelk_kw_error_of(cd), 0,
                                  "Failed to get depth attribute from keyword");
        return -1;
    }
    // An explicit depth ends monotonous behaviour. zelk_kw_construct_genral_attributes relies on
    // this, since it leaves the depth out for a monotonous keyword.
    zelk_kw_abs_unset_monotonous(kw);
    return 0;
}

// Parse flags 0 mean a signed value, a base detected from its prefix, and variable names allowed.
// A negative offset is accepted here whatever the keyword is, because "relative" may still follow;
// validation decides once the text is done.
int zelk_kw_abs_offset_parse(zelk_kw_abs *kw, char **cursor, zelk_kw_creation_data *cd) {
    if (zelk_kw_abs_get_next_value_ex(cursor, 0, extractions_of(cd), &kw->offset) != 0) {
        zelk_pm_error_set_details(zelk_kw_error_of(cd), 0,
                                  "Failed to get offset attribute from keyword");
        return -1;
    }
    return 0;
}

int zelk_kw_abs_big_parse(zelk_kw_abs *kw, char **, zelk_kw_creation_data *) {
    kw->attributes |= ZELK_KW_ATTR_BIG;
    return 0;
}

int zelk_kw_abs_little_parse(zelk_kw_abs *kw, char **, zelk_kw_creation_data *) {
    kw->attributes |= ZELK_KW_ATTR_LITTLE;
    return 0;
}

int zelk_kw_abs_string_parse(zelk_kw_abs *kw, char **, zelk_kw_creation_data *) {
    kw->attributes |= ZELK_KW_ATTR_STRING | ZELK_KW_ATTR_SIGNED;
    return 0;
}

int zelk_kw_abs_signed_parse(zelk_kw_abs *kw, char **, zelk_kw_creation_data *) {
    kw->attributes |= ZELK_KW_ATTR_SIGNED;
    return 0;
}

int zelk_kw_abs_unsigned_parse(zelk_kw_abs *kw, char **, zelk_kw_creation_data *) {
    kw->attributes |= ZELK_KW_ATTR_UNSIGNED;
    return 0;
}

namespace {
// Base 0 stands for "not chosen yet", so a second choice is seen whichever word made the first.
// The set_flags check in zelk_kw_abs_addattrs cannot do this, as hex, dec and oct are separate
// rows.
int set_base(zelk_kw_abs *kw, uint32_t base, zelk_kw_creation_data *cd) {
    if (kw->base != 0) {
        zelk_pm_error_set_details(zelk_kw_error_of(cd), 0,
                                  "Only one number type attribute (dec, hex and oct) is allowed "
                                  "in keyword");
        return -1;
    }
    kw->base = base;
    return 0;
}
} // namespace

int zelk_kw_abs_hex_parse(zelk_kw_abs *kw, char **, zelk_kw_creation_data *cd) {
    return set_base(kw, 16, cd);
}

int zelk_kw_abs_dec_parse(zelk_kw_abs *kw, char **, zelk_kw_creation_data *cd) {
    return set_base(kw, 10, cd);
}

int zelk_kw_abs_oct_parse(zelk_kw_abs *kw, char **, zelk_kw_creation_data *cd) {
    return set_base(kw, 8, cd);
}

// Fails whenever it is called, so a table that lists this word rejects the rule with a notice of
// its own instead of the general unsupported-attribute one.
int zelk_kw_abs_dce_parse(zelk_kw_abs *, char **, zelk_kw_creation_data *) {
    ZELK_DPRINT_NOTICE(kTopic, "%s: dce attribute is not supported\n", "zelk_kw_abs_dce_parse");
    return -1;
}

// Cuts the name out of the text, resolves it to a part number and moves the cursor behind it. The
// cursor is stored only after the look-up succeeds, so on failure it may have skipped leading
// space but still stands at the name.
int zelk_kw_abs_part_parse(zelk_kw_abs *kw, char **cursor, zelk_kw_creation_data *cd) {
    const char *f = "zelk_kw_abs_part_parse";
    uint32_t length = 0;
    // zelk_kw_abs_get_value returns 1 for success, the reverse of the 0 or -1 used by most parsers
    // here. On success it also moves the cursor to the first character of the name.
    if (!zelk_kw_abs_get_value(cursor, &length))
        return -1;
    // The look-up wants a NUL-terminated name; part names are short.
    char name[512];
    if (length >= sizeof name) {
        ZELK_DPRINT_NOTICE(kTopic, "%s len %d too big\n", f, (int)length);
        return -1;
    }
    std::memcpy(name, *cursor, length);
    name[length] = '\0';
    if (zelk_kw_abs_add_part_by_name(kw, name, cd) != 0)
        return -1;
    // A comma is consumed, while a semicolon, which can end the name too, is left for the caller.
    char *p = zelk_kw_skip_space(*cursor + length);
    if (*p == ',')
        ++p;
    *cursor = p;
    return 0;
}

int zelk_kw_abs_add_part_by_name(zelk_kw_abs *kw, const char *name, zelk_kw_creation_data *cd) {
    const char *f = "zelk_kw_abs_add_part_by_name";
    zelk_hash *dict = cd ? cd->part_dictionary : nullptr;
    if (!dict) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: part_dictionary is NULL\n", f);
        return -1;
    }
    // The dictionary keys are strings passed as integers, so the pointer itself is cast. The
    // result points at a link that can itself be null, hence the double test below.
    zelk_hash_entry **link = zelk_hash_find_hashent(dict, reinterpret_cast<uintptr_t>(name));
    if (!link || !*link) {
        ZELK_DPRINT_NOTICE(kTopic, "%s zelk_hash_find_hashent() failed, key %s\n", f, name);
        return -1;
    }
    // The index is compared at full pointer width before it is narrowed. Narrowing first could
    // turn a large value into a small one that looks valid.
    const uintptr_t index = (*link)->value;
    if (index >= ZELK_KW_MAX_PARTS) {
        ZELK_DPRINT_NOTICE(kTopic, "%s invalid index %u\n", f, (unsigned)index);
        return -1;
    }
    kw->part = static_cast<uint32_t>(index);
    return 0;
}

// ---- values in rule text ----

int zelk_kw_abs_get_next_value(char **cursor, char **end) {
    const char *f = "zelk_kw_abs_get_next_value";
    char *p = zelk_kw_skip_space(*cursor);
    if (*p == ',') {
        ZELK_DPRINT_NOTICE(kTopic, "%s: empty value\n", f);
        return -1;
    }
    bool quoted = false, escaped = false;
    for (char *q = p; *q; ++q) {
        const char c = *q;
        // Backslashes toggle the state, so a pair cancels out. Inside quotes, \" keeps the quotes
        // open while \\" closes them.
        if (c == '\\') {
            escaped = !escaped;
            continue;
        }
        if (c == '"') {
            // An escaped quote does not close the quotes; the quote leaves the escape as it is.
            if (!quoted)
                quoted = true;
            else if (!escaped)
                quoted = false;
            continue;
        }
        escaped = false;
        // A comma inside quotes is part of the value. Spaces before the closing comma also stay in
        // the span, so callers that compare against end treat them as part of the value.
        if (c == ',' && !quoted) {
            *cursor = p;
            *end = q;
            return 0;
        }
    }
    ZELK_DPRINT_NOTICE(kTopic, "%s: No ending comma (,)\n", f);
    return -1;
}

// Like zelk_kw_abs_get_next_value but also stops at a semicolon and reports a length instead of an
// end pointer. Returns 1 when a value was found and 0 when the text ran out. An empty value is
// accepted and has length 0.
int zelk_kw_abs_get_value(char **cursor, uint32_t *length) {
    char *p = zelk_kw_skip_space(*cursor);
    bool quoted = false;
    for (char *q = p; *q; ++q) {
        const char c = *q;
        if (c == '"') {
            if (!quoted) {
                quoted = true;
            } else {
                // Counts the backslashes directly before this quote, going back no further than
                // the start of the value. An even count, zero included, means they escape one
                // another and the quote closes; an odd count leaves it escaped. An escape earlier
                // in the value has no influence, unlike the running flag in
                // zelk_kw_abs_get_next_value.
                uint32_t backslashes = 0;
                for (char *b = q; b > p && b[-1] == '\\'; --b)
                    ++backslashes;
                if (backslashes % 2 == 0)
                    quoted = false;
            }
        } else if ((c == ',' || c == ';') && !quoted) {
            *cursor = p;
            *length = static_cast<uint32_t>(q - p);
            return 1;
        }
    }
    return 0;
}

// Turns one value into a cell, trying a number first, then an address if the flags ask for it,
// then a variable name unless only constants are allowed. The caller's cursor moves past the comma
// on success and stays put on failure. The cell is reset before parsing, so a failure leaves it
// holding 0 and not its former value.
int zelk_kw_abs_get_next_value_ex(char **cursor, uint32_t parse_flags, hash_t *extractions,
                                  zelk_kw_int *cell) {
    const char *f = "zelk_kw_abs_get_next_value_ex";
    uint32_t base = 0;
    zelk_kw_int_init(cell, parse_flags, &base);
    char *value = *cursor, *comma = nullptr;
    if (zelk_kw_abs_get_next_value(&value, &comma) != 0) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: failed to retrieve the value\n", f);
        return -1;
    }
    const uint32_t length = static_cast<uint32_t>(comma - value);
    char *end = value;
    uint32_t number = 0, ip = 0, position = 0;
    // The number has to reach exactly to the comma. For "12ab," the conversion stops at the a, so
    // the text goes on to be tried as a variable name instead of being taken as 12. A number too
    // large for 32 bits still counts as a number, clamped by zelk_kw_abs_strtol.
    if (zelk_kw_abs_strtol(value, &end, base, &number) == 0 && end == comma) {
        zelk_kw_int_set_const(cell, static_cast<int32_t>(number));
    } else if ((parse_flags & ZELK_KW_PARSE_IP) &&
               zelk_kw_abs_get_next_value_ip(value, length, &ip) == 0) {
        zelk_kw_int_set_const(cell, static_cast<int32_t>(ip));
    } else if (!(parse_flags & ZELK_KW_PARSE_CONST_ONLY) &&
               zelk_kw_abs_get_hash_value(value, length, extractions, &position, f) == 0) {
        // From here the value is a position in the array of extracted numbers, not a number
        // itself. Code that needs the number must go through zelk_kw_int_get_value, which tells
        // the two apart by this flag.
        cell->flags |= ZELK_KW_INT_EXTRACTED;
        cell->value = static_cast<int32_t>(position);
    } else {
        ZELK_DPRINT_NOTICE(kTopic, "%s: illegal value\n", f);
        return -1;
    }
    *cursor = comma + 1;
    return 0;
}

// For places where a plain number is required: no cell, no address, no variable. The output may
// already be written when trailing text makes the call fail, so use it only after a return of 0.
int zelk_kw_abs_get_next_value_numeric(char **cursor, uint32_t base, uint32_t *out) {
    const char *f = "zelk_kw_abs_get_next_value_numeric";
    char *value = *cursor, *comma = nullptr;
    if (zelk_kw_abs_get_next_value(&value, &comma) != 0) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: failed to retrieve the value\n", f);
        return -1;
    }
    char *end = value;
    if (zelk_kw_abs_strtol(value, &end, base, out) != 0) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: failed to convert the value to numeric\n", f);
        return -1;
    }
    if (end != comma) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: illegal value\n", f);
        return -1;
    }
    *cursor = comma + 1;
    return 0;
}

int zelk_kw_abs_get_next_value_ip(const char *text, uint32_t length, uint32_t *out) {
    const char *f = "zelk_kw_abs_get_next_value_ip";
    // One buffer per call: two compiles may parse addresses at once.
    char address[16];
    // A dotted address has at most four groups of three digits and three dots, 15 characters,
    // which with the terminator fills the 16 bytes. Longer text cannot be one and is refused
    // before the copy.
    if (!text || length >= sizeof address)
        return -1;
    std::memcpy(address, text, length);
    address[length] = '\0';
    if (!VQ_IsIpAddr(address)) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: '%s' is not an I.P address.\n", f, address);
        return -1;
    }
    *out = ntohl(VQ_IpStringToIpAddr(address));
    ZELK_DPRINT_NOTICE(kTopic, "%s: IP is %08x\n", f, *out);
    return 0;
}

namespace {
// Gives 0 to 35 for digits and letters of either case, and 99 for other characters. As 99 is above
// every base in use, a single comparison with the base ends the digit loop for bad digits and
// foreign characters alike.
int digit_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'z')
        c = static_cast<char>(c - 'a' + 'A');
    if (c >= 'A' && c <= 'Z')
        return c - 'A' + 10;
    return 99;
}
} // namespace

// Works like the C strtol with an optional end pointer, but limits the result to 32 bits and
// reports trouble differently. The return is -1 only for an unsupported base; no digits and
// overflow both return 0, so callers that care must look at where end stopped.
int zelk_kw_abs_strtol(const char *text, char **end, uint32_t base, uint32_t *out) {
    const char *f = "zelk_kw_abs_strtol";
    if (base != 0 && base != 8 && base != 10 && base != 16) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: illegal base %d\n", f, (int)base);
        return -1;
    }
    const char *p = text;
    while (zelk_kw_is_space(*p))
        ++p;
    // Blank text yields 0 and leaves end untouched. Callers that test end therefore set it to the
    // start of the value beforehand.
    if (*p == '\0') {
        *out = 0;
        return 0;
    }
    bool negative = false;
    if (*p == '-' || *p == '+')
        negative = *p++ == '-';
    const char *x = nullptr; // the x of a skipped 0x prefix
    if ((base == 0 || base == 16) && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        x = p + 1;
        p += 2;
        base = 16;
    } else if (base == 0) {
        // With no base given, a leading zero means octal: "010" is 8, "10" is 10, and "0x10" was
        // already taken as 16 above. "08" stops at the 8, which is no octal digit.
        base = p[0] == '0' ? 8 : 10;
    }
    uint32_t magnitude = 0;
    bool overflow = false;
    const char *digits = p;
    for (int d; (d = digit_value(*p)) < static_cast<int>(base); ++p) {
        // Computed in 64 bits, where a 32-bit magnitude times 16 plus 15 always fits. After an
        // overflow the loop keeps consuming digits, so end still lands behind the whole number.
        const uint64_t next = uint64_t(magnitude) * base + uint64_t(d);
        if (next > UINT32_MAX)
            overflow = true;
        else
            magnitude = static_cast<uint32_t>(next);
    }
    // A prefix without digits, as in "0xg", counts as the number 0 with end at the x. With no
    // prefix, as in a lone "-", end goes back to the start of the text to show that nothing was
    // converted.
    if (p == digits) {
        if (end)
            *end = const_cast<char *>(x ? x : text);
        *out = 0;
        return 0;
    }
    if (end)
        *end = const_cast<char *>(p);
    // The negative side reaches one further, so "-2147483648" is kept exactly. Anything beyond the
    // range is clamped to a magnitude of 2147483647: "4294967295" becomes 2147483647, and
    // "-3000000000" becomes -2147483647.
    if (overflow || magnitude > (negative ? 0x80000000u : 0x7FFFFFFFu)) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: overflow, return %cMAX_INT\n", f, negative ? '-' : ' ');
        magnitude = 0x7FFFFFFFu;
    }
    *out = negative ? 0u - magnitude : magnitude;
    return 0;
}

// Resolves a variable name to the position stored for it. The name lies inside the rule text
// without a terminator, so a temporary key is made for the look-up and released whether or not the
// name is found.
int zelk_kw_abs_get_hash_value(const char *name, uint32_t length, hash_t *extractions,
                               uint32_t *out, const char *caller) {
    const char *f = caller ? caller : "zelk_kw_abs_get_hash_value";
    // No variable name is longer, so a longer one names none (a shortened copy might).
    if (!name || !extractions || length > ZELK_KW_MAX_VAR_NAME) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: could not find key %.*s in hash\n", f, (int)length,
                           name ? name : "");
        return -1;
    }
    char *key = zelk_pm_mgr_create_extraction_key(name, length);
    if (!key)
        return -1;
    // The look-up gives the address of the stored value, so a variable at position 0 is not
    // mistaken for a missing one.
    const uintptr_t *stored = hash_findaddr(extractions, reinterpret_cast<uintptr_t>(key));
    if (!stored)
        ZELK_DPRINT_NOTICE(kTopic, "%s: could not find key %s in hash\n", f, key);
    else
        *out = static_cast<uint32_t>(*stored);
    zelk_pm_mgr_destroy_extraction_key(key);
    return stored ? 0 : -1;
}

char *zelk_pm_mgr_create_extraction_key(const char *name, uint32_t length) {
    const char *f = "zelk_pm_mgr_create_extraction_key";
    // Stops at a NUL inside the given length. The key therefore holds no inner NUL, and
    // strlen(key) + 1 is exactly the allocated size, which zelk_pm_mgr_destroy_extraction_key
    // needs in order to free it. A null name makes an empty key.
    const size_t n = name ? strnlen(name, length) : 0;
    auto *key = static_cast<char *>(PM_KMALLOC(n + 1, f));
    if (!key) {
        ZELK_DPRINT_NOTICE("Z_PM", "%s: variable name allocation failed\n", f);
        return nullptr;
    }
    if (n)
        std::memcpy(key, name, n);
    key[n] = '\0';
    return key;
}

// Releases a key made by zelk_pm_mgr_create_extraction_key. The size is worked out from the
// string, so the key must not be shortened or altered in between.
void zelk_pm_mgr_destroy_extraction_key(char *key) {
    if (!key)
        return;
    const char *f = "zelk_pm_mgr_destroy_extraction_key";
    ZELK_DPRINT_NOTICE("Z_PM", "%s: freeing var_name '%s'\n", f, key);
    PM_KFREE(key, std::strlen(key) + 1, f);
}

// ---- number cells ----

void zelk_kw_int_init(zelk_kw_int *cell, uint32_t parse_flags, uint32_t *base) {
    if (cell) {
        cell->flags =
            (parse_flags & ZELK_KW_PARSE_UNSIGNED) ? ZELK_KW_INT_UNSIGNED : ZELK_KW_INT_SIGNED;
        cell->value = 0;
    }
    if (base)
        *base = (parse_flags & ZELK_KW_PARSE_BASE8)    ? 8
                : (parse_flags & ZELK_KW_PARSE_BASE10) ? 10
                : (parse_flags & ZELK_KW_PARSE_BASE16) ? 16
                                                       : 0;
}

// Changes the value only. An extracted flag already on the cell would stay and make the number be
// read as a position, so the cell should come from zelk_kw_int_init.
void zelk_kw_int_set_const(zelk_kw_int *cell, int32_t value) {
    if (cell)
        cell->value = value;
}

// A constant cell gives its own value and needs no array. An extracted cell gives the array entry
// at its position, and a missing array or a position out of range gives 0 after an assertion
// message.
int32_t zelk_kw_int_get_value(const zelk_kw_int *cell, const int32_t *extractions) {
    if (!cell)
        return 0;
    if (!(cell->flags & ZELK_KW_INT_EXTRACTED))
        return cell->value;
    if (!extractions || cell->value < 0 || cell->value >= ZELK_KW_INT_EXTRACTIONS) {
        ZELK_ASSERT_MSG("%s: extracted cell %d read without its value\n", "zelk_kw_int_get_value",
                        (int)cell->value);
        return 0;
    }
    return extractions[cell->value];
}

int zelk_kw_int_is_extracted(const zelk_kw_int *cell) {
    return cell && (cell->flags & ZELK_KW_INT_EXTRACTED) ? 1 : 0;
}

const char *zelk_kw_int_format(const zelk_kw_int *cell) {
    // Eight buffers per thread are used in turn, so up to eight results can appear in one print
    // call. A pointer kept longer is overwritten by the eighth call after it.
    thread_local char texts[8][256];
    thread_local unsigned next = 0;
    char *t = texts[next++ % 8];
    if (!cell || cell->flags == 0)
        std::snprintf(t, 256, "uninitialized");
    else if (cell->flags & ZELK_KW_INT_EXTRACTED)
        std::snprintf(t, 256, "(ext_id=%d)", (int)cell->value);
    else
        std::snprintf(t, 256, "%d", (int)cell->value);
    return t;
}

// ---- numbers in data ----

int zelk_kw_abs_extract(const zelk_kw_abs *kw, const uint8_t *buf, uint32_t offset, uint32_t len,
                        int *not_found, uint32_t *value, const int32_t *extractions) {
    const char *f = "zelk_kw_abs_extract";
    const int32_t want = zelk_kw_int_get_value(&kw->depth, extractions);
    *value = 0;
    *not_found = 0;
    const bool string = kw->attributes & ZELK_KW_ATTR_STRING;
    // A binary number is at most 4 bytes (the header's validation sees to it).
    if (len == 0 || (!string && (static_cast<int64_t>(len) != want || len > 4))) {
        *not_found = 1;
        return 0;
    }
    const uint8_t *p = buf + offset;
    if (!string) {
        uint32_t v = 0;
        const bool little = kw->attributes & ZELK_KW_ATTR_LITTLE;
        // For the bytes 12 34 (hex) in big endian, the first is shifted by 8 and the second by 0,
        // giving 0x1234; little endian reverses the shifts and gives 0x3412. Building the value by
        // shifts makes it independent of the host's byte order and of alignment.
        for (uint32_t i = 0; i < len; ++i)
            v |= uint32_t(p[i]) << (8 * (little ? i : len - 1 - i));
        // Extends the sign of a short number: the single byte 0xFE has bit 7 set, so the upper 24
        // bits are filled and the result is 0xFFFFFFFE, or -2. Four bytes need no filling, and the
        // length test also keeps the shift below 32.
        if ((kw->attributes & ZELK_KW_ATTR_SIGNED) && len < 4 && (v >> (8 * len - 1)) & 1)
            v |= ~0u << (8 * len);
        *value = v;
        return 0;
    }
    char text[12];
    // Eleven characters hold the longest decimal value, "-2147483648", and leave one byte for the
    // terminator. The copy is needed because packet data is not NUL-terminated, and longer input
    // is cut to its first 11 bytes.
    const uint32_t n = len < 11 ? len : 11;
    std::memcpy(text, p, n);
    text[n] = '\0';
    if (printable())
        zelk_us_adaptor_kdprintf("%s: string to parse -> %s base is %s\n", f, text,
                                 base_name(kw->base));
    return zelk_kw_abs_strtol(text, nullptr, kw->base, value) == 0 ? 0 : -1;
}

// ---- validation ----

namespace {
void invalid(zelk_pm_error *err, const char *message) {
    if (err)
        zelk_pm_error_set_details(err, 0, message);
}
// The cell's value when its kind is the one this check looks at, else nothing to check.
bool value_to_check(const zelk_kw_int &cell, int compile_time, const int32_t *extractions,
                    int32_t *v) {
    const bool extracted = cell.flags & ZELK_KW_INT_EXTRACTED;
    // At compile time the constants are checked, and at run time the extracted cells, whose
    // numbers are not known earlier. Between them the two passes look at each cell once.
    if (compile_time ? extracted : !extracted)
        return false;
    *v = zelk_kw_int_get_value(&cell, extractions);
    return true;
}
} // namespace

// Returns 1 for acceptable and 0 for refused, the opposite sense of the parsers. An absolute
// keyword counts from the start of the data, so a negative offset would point before it; a
// relative one may step back.
int zelk_kw_validate_offset(const zelk_kw_abs *kw, int compile_time, const int32_t *extractions,
                            zelk_pm_error *err) {
    int32_t v = 0;
    if (!value_to_check(kw->offset, compile_time, extractions, &v))
        return 1;
    if ((kw->properties & ZELK_KW_PROP_ABSOLUTE) && v < 0) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: Illegal keyword negative offset %d for absolute keyword\n",
                           "zelk_kw_validate_offset", (int)v);
        invalid(err, "Illegal offset for absolute keyword");
        return 0;
    }
    return 1;
}

// Returns 1 or 0 like the offset check. The limits mirror zelk_kw_abs_extract: 11 characters fill
// its text buffer and 4 bytes fill its 32-bit result. Keywords that are not numeric only need a
// depth that is not negative.
int zelk_kw_validate_depth_new(const zelk_kw_abs *kw, int compile_time, const int32_t *extractions,
                               zelk_pm_error *err) {
    const char *f = "zelk_kw_validate_depth_new";
    int32_t v = 0;
    if (!value_to_check(kw->depth, compile_time, extractions, &v))
        return 1;
    if (v < 0) {
        invalid(err, "The length of the numeric value is illegal");
        return 0;
    }
    if (!(kw->attributes & ZELK_KW_ATTR_NUMERIC))
        return 1;
    if (kw->attributes & ZELK_KW_ATTR_STRING) {
        if (v > 11) {
            ZELK_DPRINT_NOTICE(kTopic,
                               "%s: illegal extract len %d for string number (should be up to "
                               "%d bytes)\n",
                               f, (int)v, 11);
            invalid(err, "Illegal extract length for string number");
            return 0;
        }
    } else if (v > 4) {
        ZELK_DPRINT_NOTICE(kTopic,
                           "%s: illegal extract len %d for binary format (should be up to %d "
                           "bytes)\n",
                           f, (int)v, 4);
        invalid(err, "Illegal extract length for binary format");
        return 0;
    }
    return 1;
}

// Checks the finished combination of attributes and returns 1 or 0. It also writes to the keyword:
// a number without a stated sign leaves with one, so later code can rely on the sign attributes.
// Extracted cells are passed over, as their values do not exist yet.
int zelk_kw_abs_validate(zelk_kw_abs *kw, zelk_pm_error *err) {
    if (!zelk_kw_validate_offset(kw, 1, nullptr, err) ||
        !zelk_kw_validate_depth_new(kw, 1, nullptr, err))
        return 0;
    uint32_t &a = kw->attributes;
    if (!(a & ZELK_KW_ATTR_NUMERIC))
        return 1;
    if ((a & ZELK_KW_ATTR_SIGNED) && (a & ZELK_KW_ATTR_UNSIGNED)) {
        invalid(err, "Both signed and unsigned attributes within keyword");
        return 0;
    }
    if (!(a & ZELK_KW_ATTR_STRING)) {
        // apply_defaults leaves the base at 0 for binary numbers, so any other value here was
        // chosen by a hex, dec or oct attribute.
        if (kw->base != 0) {
            invalid(err, "The number types attributes (hex, oct and dec) can only be used with "
                         "string attribute in keyword");
            return 0;
        }
        if ((a & ZELK_KW_ATTR_BIG) && (a & ZELK_KW_ATTR_LITTLE)) {
            invalid(err, "Big and little attributes cannot be used together in keyword");
            return 0;
        }
        if (!(a & ZELK_KW_ATTR_SIGNED))
            a |= ZELK_KW_ATTR_UNSIGNED;
        return 1;
    }
    if (a & (ZELK_KW_ATTR_BIG | ZELK_KW_ATTR_LITTLE)) {
        invalid(err, "Can't set endianity with string attribute in keyword");
        return 0;
    }
    if (!(a & ZELK_KW_ATTR_UNSIGNED))
        a |= ZELK_KW_ATTR_SIGNED;
    return 1;
}

// ---- arithmetic ----

namespace {
// Sets the overflow flag but does not clear it. The caller zeroes it once and can then test it
// after a whole chain of operations. The result wraps to the low 32 bits: 2147483647 + 1 is
// 2147483648 in 64 bits, which returns -2147483648 with the flag set.
int32_t low_word(int64_t exact, int *overflow) {
    if (exact < INT32_MIN || exact > INT32_MAX)
        *overflow = 1;
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(exact)));
}
} // namespace

int32_t zelk_kw_abs_add_overflow(int32_t a, int32_t b, int *overflow) {
    return low_word(int64_t(a) + b, overflow);
}

// The largest product of two 32-bit values is 2 to the power 62, so the 64-bit result is exact and
// the range test in low_word can be trusted.
int32_t zelk_kw_abs_mul_overflow(int32_t a, int32_t b, int *overflow) {
    return low_word(int64_t(a) * b, overflow);
}

int32_t zelk_kw_abs_sub_overflow(int32_t a, int32_t b, int *overflow) {
    return low_word(int64_t(a) - b, overflow);
}

// ---- the "KZRS" image ----

uint32_t zelk_kw_abs_get_serialized_size(const zelk_kw_abs *) {
    return ZELK_KW_ABS_IMAGE_SIZE;
}

// Writes ten 32-bit words, the magic and then nine fields, in the order zelk_kw_abs_read takes
// them. A field added here has to be added there in the same place and counted in
// ZELK_KW_ABS_IMAGE_SIZE.
void zelk_kw_abs_write(const zelk_kw_abs *kw, zk::image_writer &w) {
    w.u32(ZELK_KW_ABS_MAGIC);
    w.u32(kw->type);
    w.u32(kw->properties);
    w.u32(kw->attributes);
    w.u32(kw->offset.flags);
    w.i32(kw->offset.value);
    w.u32(kw->base);
    w.u32(kw->depth.flags);
    w.i32(kw->depth.value);
    w.u32(kw->part);
}

int zelk_kw_abs_serialize(const zelk_kw_abs *kw, uint8_t **cursor, uint32_t *remaining) {
    if (!kw)
        return -1;
    return zk::image_write(cursor, remaining,
                           [kw](zk::image_writer &w) { zelk_kw_abs_write(kw, w); });
}

// Reads the header into a local copy, checks it and only then stores it, so a refused image leaves
// the record unchanged. Only the common header is assigned; fields that a kind keeps behind it are
// not touched.
int zelk_kw_abs_read(zelk_kw_abs *kw, zk::image_reader &r) {
    const char *f = "zelk_kw_abs_deserialize";
    uint32_t magic = 0;
    if (!r.u32(magic))
        return zk::image_refuse(f, "keyword", "short image");
    if (magic != ZELK_KW_ABS_MAGIC)
        return zk::image_refuse(f, "keyword", "bad magic");
    // The header is read whole or not at all: a short one leaves the record as it was.
    uint8_t raw[ZELK_KW_ABS_IMAGE_SIZE - 4];
    // A header cut off after the magic is not reported through the return value. The caller learns
    // of it from reader.ok(), as zelk_kw_image_read_record does.
    if (!r.bytes(raw, sizeof raw))
        return 0;
    zk::image_reader fields(raw, sizeof raw);
    zelk_kw_abs h{};
    fields.u32(h.type);
    fields.u32(h.properties);
    fields.u32(h.attributes);
    fields.u32(h.offset.flags);
    fields.i32(h.offset.value);
    fields.u32(h.base);
    fields.u32(h.depth.flags);
    fields.i32(h.depth.value);
    fields.u32(h.part);
    // The properties a compile gives: known bits, and a floating keyword (one that leaves a
    // back-track point) moves its part's offset when it matches; one that kept it would be
    // resumed at the same point for ever.
    constexpr uint32_t kKnownProperties =
        ZELK_KW_PROP_ABSOLUTE | ZELK_KW_PROP_ANCHORED | ZELK_KW_PROP_MONOTONOUS |
        ZELK_KW_PROP_CHANGES_OFFSET | ZELK_KW_PROP_ORDER_PRESERVING |
        ZELK_KW_PROP_GIVE_UP_NO_MATCH | ZELK_KW_PROP_MARKER_POSSIBLE;
    if (h.properties & ~kKnownProperties)
        return zk::image_refuse(f, "keyword", "unknown properties");
    if (!(h.properties & (ZELK_KW_PROP_ANCHORED | ZELK_KW_PROP_CHANGES_OFFSET)))
        return zk::image_refuse(f, "keyword", "floating keyword that keeps its offset");
    // The position of an extracted cell later indexes an array, so it is bounded here. Plain
    // constants pass, as for them the value is just a number.
    for (const zelk_kw_int *cell : {&h.offset, &h.depth})
        if ((cell->flags & ZELK_KW_INT_EXTRACTED) &&
            (cell->value < 0 || cell->value >= static_cast<int32_t>(ZELK_KW_MAX_KEYWORDS)))
            return zk::image_refuse(f, "keyword", "extracted cell outside the rule");
    *kw = h;
    return 0;
}

// Writes a whole keyword by running the kind's walk function over a writer. The size is compared
// with the space left before anything is written, so a buffer that is too small is refused without
// a partial image. It should be the same size the kind reports for itself.
int zelk_kw_image_write(const zelk_kw_abs *kw, uint32_t size, uint8_t **cursor, uint32_t *remaining,
                        void (*walk)(const zelk_kw_abs *kw, zk::image_writer &w)) {
    if (!kw || !cursor || !*cursor || !remaining)
        return -1;
    if (size > *remaining) {
        ZELK_DPRINT_NOTICE(kTopic, "buffer_size (%d) > *buf_size (%d)\n", (int)size,
                           (int)*remaining);
        return -1;
    }
    return zk::image_write(cursor, remaining, [kw, walk](zk::image_writer &w) { walk(kw, w); });
}

// Gives a zeroed record of the kind's full size, so fields that the parser does not reach read as
// 0 or null. The caller owns it and must pass the same size when freeing it.
void *zelk_kw_create_record(const zelk_kw_creation_data *cd, size_t size, const char *caller,
                            int severity, const char *alloc_failed) {
    if (!cd || !cd->kw_text) {
        ZELK_DPRINT_NOTICE(kTopic, ZELK_ILLEGAL_ARGS, caller);
        return nullptr;
    }
    void *kw = PM_KMALLOC(size, caller);
    if (!kw) {
        ZELK_DPRINT(severity, kTopic, "%s: %s\n", caller, alloc_failed);
        return nullptr;
    }
    std::memset(kw, 0, size);
    return kw;
}

// Allocates a record of the kind's full size and fills in its common header, leaving the rest zero
// for the kind to read next. Any failure frees the record and returns null, so the caller has
// nothing to clean up.
zelk_kw_abs *zelk_kw_image_read_record(zelk_deserialize_reader *r, size_t size,
                                       const char *caller) {
    if (!r || !r->left || (!r->vbuf && (!r->cursor || !*r->cursor))) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: buf and vbuf are NULL\n", caller);
        return nullptr;
    }
    auto *kw = static_cast<zelk_kw_abs *>(PM_KMALLOC(size, caller));
    if (!kw) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: Error in allocating the kw\n", caller);
        return nullptr;
    }
    std::memset(kw, 0, size);
    zk::image_reader reader(r->cursor, r->left, r->vbuf, r->vbuf_pos);
    // A header cut short reads as nothing at all: the body cannot follow it.
    if (zelk_kw_abs_read(kw, reader) != 0 || !reader.ok()) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: failed to deserialize abs kw\n", caller);
        PM_KFREE(kw, size, caller);
        return nullptr;
    }
    return kw;
}

// Moves a finished record to shared memory when the reader has some, and otherwise returns it as
// it is. It takes ownership of kw, so only the returned pointer may be used afterwards. *shared is
// written only for the shared case and needs to start at 0.
zelk_kw_abs *zelk_kw_image_place(zelk_deserialize_reader *r, zelk_kw_abs *kw, size_t size,
                                 uint32_t *shared, const char *caller) {
    if (!r->shmem)
        return kw;
    *shared = 1;
    // The heap record is freed whether or not the copy worked. On failure the caller gets null
    // with *shared set to 1, which zelk_kw_record_free accepts because it returns early on null.
    void *copy = zelk_shmem_dup(r->shmem, kw, static_cast<uint32_t>(size), caller);
    PM_KFREE(kw, size, caller);
    if (!copy)
        ZELK_DPRINT_NOTICE(kTopic, "%s: Error in allocating the kw from shmem\n", caller);
    return static_cast<zelk_kw_abs *>(copy);
}

// The shared flag picks the allocator and must be the one set by zelk_kw_image_place, as the two
// kinds of memory are not interchangeable. The size matters only for heap records, where it has to
// equal the allocated size.
void zelk_kw_record_free(zelk_kw_abs *kw, size_t size, uint32_t shared, void *shmem,
                         const char *caller) {
    if (!kw)
        return;
    if (shared)
        zelk_shmem_free(shmem, kw, caller);
    else
        PM_KFREE(kw, size, caller);
}

// Reads the common header into a record the caller already owns, without allocating or freeing
// anything. Input comes either from the reader's vbuf or from its flat cursor, so one of the two
// must be present.
int zelk_kw_abs_deserialize(zelk_kw_abs *kw, zelk_deserialize_reader *r) {
    if (!kw || !r || !r->left || (!r->vbuf && (!r->cursor || !*r->cursor))) {
        ZELK_DPRINT_NOTICE(kTopic, ZELK_INVALID_ARGS, "zelk_kw_abs_deserialize");
        return -1;
    }
    zk::image_reader reader(r->cursor, r->left, r->vbuf, r->vbuf_pos);
    return zelk_kw_abs_read(kw, reader);
}

// ---- writing back as rule text ----

int zelk_kw_construct_append(char *dst, int32_t *remaining, int32_t *total, const char *text,
                             uint32_t len, uint32_t counted, const char *caller) {
    if (dst && remaining) {
        // One byte is kept for the terminator: with 10 remaining, at most 9 characters are copied.
        // A text of 12 would then leave remaining at -2 and return -1, with dst cut but still
        // terminated.
        const int64_t bound = *remaining < 2 ? 0 : int64_t(*remaining) - 1;
        const size_t at = std::strlen(dst);
        const size_t n = len < bound ? len : static_cast<size_t>(bound);
        std::memcpy(dst + at, text, n);
        dst[at + n] = '\0';
        // Computed in 64 bits and clamped, because counted is unsigned and could push a 32-bit
        // difference below its minimum.
        const int64_t left = int64_t(*remaining) - counted;
        *remaining = left < INT32_MIN ? INT32_MIN : static_cast<int32_t>(left);
        if (*remaining < 0) {
            ZELK_DPRINT_NOTICE(kTopic, "%s: out of string size\n",
                               caller ? caller : "zelk_kw_construct_append");
            return -1;
        }
        return 0;
    }
    if (total)
        *total += static_cast<int32_t>(counted);
    return 0;
}

int zelk_kw_construct_append_str(char *dst, int32_t *remaining, int32_t *total, const char *text,
                                 const char *caller) {
    const uint32_t len = static_cast<uint32_t>(std::strlen(text));
    return zelk_kw_construct_append(dst, remaining, total, text, len, len, caller);
}

// Meant for short pieces: up to 63 characters fit, and longer output is refused instead of being
// appended in part.
int zelk_kw_construct_append_format(char *dst, int32_t *remaining, int32_t *total,
                                    const char *caller, const char *format, ...) {
    char text[64];
    va_list ap;
    va_start(ap, format);
    const int n = std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    if (n < 0 || static_cast<size_t>(n) >= sizeof text)
        return -1;
    return zelk_kw_construct_append(dst, remaining, total, text, static_cast<uint32_t>(n),
                                    static_cast<uint32_t>(n), caller);
}

// Checked once before a keyword is written back as text. The caller needs either a buffer with its
// size or a total to count into. A size of 0 or less is tolerated only when a total is also given.
int zelk_kw_validate_string_construction_params(const zelk_kw_abs *kw, const char *dst,
                                                const int32_t *remaining, const int32_t *total,
                                                const char *caller) {
    const char *who = caller ? caller : "zelk_kw_validate_string_construction_params";
    const char *problem = nullptr;
    if (!caller)
        problem = "_caller is NULL";
    else if (!kw)
        problem = "_kw is NULL";
    else if (zelk_kw_int_is_extracted(&kw->depth) || zelk_kw_int_is_extracted(&kw->offset))
        problem = "cannot use extractions";
    else if (!dst && !total)
        problem = "_string is NULL, as well as _constructed_length";
    else if (dst && !remaining && !total)
        problem = "_size is NULL, as well as _constructed_length";
    if (problem) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: %s\n", who, problem);
        return -1;
    }
    if (dst && remaining && *remaining <= 0 && !total) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: invalid _size (%d), as well as _constructed_length\n", who,
                           (int)*remaining);
        return -1;
    }
    return 0;
}

// Writes the opening of a keyword, such as "length: ". The keyword itself is not consulted, as the
// caller passes the name.
int zelk_kw_construct_kw_name(const zelk_kw_abs *, char *dst, int32_t *remaining, int32_t *total,
                              const char *name) {
    const char *f = "zelk_kw_construct_kw_name";
    if (!name)
        return -1;
    if (zelk_kw_construct_append_str(dst, remaining, total, name, f) != 0)
        return -1;
    return zelk_kw_construct_append_str(dst, remaining, total, ": ", f);
}

// Appends the attributes selected by which, each with its own leading comma, as in ",nocase,offset
// 4,relative". Defaults filled in while parsing are written out explicitly, so a binary number
// given without a byte order comes back with ",big". A failure returns -1 and leaves the pieces
// already appended in dst.
int zelk_kw_construct_genral_attributes(const zelk_kw_abs *kw, char *dst, int32_t *remaining,
                                        int32_t *total, uint32_t which) {
    const char *f = "zelk_kw_construct_genral_attributes";
    const uint32_t a = kw->attributes;
    auto put = [&](const char *text) {
        return zelk_kw_construct_append_str(dst, remaining, total, text, f) == 0;
    };
    auto put_number = [&](const char *word, int32_t v) {
        char number[16];
        std::snprintf(number, sizeof number, "%d", (int)v);
        return put(word) && put(number);
    };
    if ((which & ZELK_KW_GEN_NOCASE) && (a & ZELK_KW_ATTR_NOCASE) && !put(",nocase"))
        return -1;
    // An offset or depth of 0 is what zelk_kw_abs_init sets, so leaving it out of the text loses
    // nothing.
    if ((which & ZELK_KW_GEN_OFFSET) && kw->offset.value != 0 &&
        !put_number(",offset ", kw->offset.value))
        return -1;
    if ((which & ZELK_KW_GEN_DEPTH) && kw->depth.value != 0 && !zelk_kw_abs_is_monotonous(kw) &&
        !put_number(",depth ", kw->depth.value))
        return -1;
    if ((which & ZELK_KW_GEN_CARET) && (a & ZELK_KW_ATTR_CARET) && !put(",caret"))
        return -1;
    if ((which & ZELK_KW_GEN_RELATIVE) && !zelk_kw_abs_is_absolute(kw) && !put(",relative"))
        return -1;
    if (which & ZELK_KW_GEN_ENDIAN) {
        // Parsed numeric keywords cannot get here with both orders, since zelk_kw_abs_validate
        // refuses them, but a header read from an image has not been through that check.
        if ((a & ZELK_KW_ATTR_BIG) && (a & ZELK_KW_ATTR_LITTLE)) {
            ZELK_DPRINT_NOTICE(kTopic, "%s: both big and little endian are on - this is ilegal", f);
            return -1;
        }
        if (((a & ZELK_KW_ATTR_BIG) && !put(",big")) ||
            ((a & ZELK_KW_ATTR_LITTLE) && !put(",little")))
            return -1;
    }
    if (which & ZELK_KW_GEN_SIGN) {
        if ((a & ZELK_KW_ATTR_SIGNED) && (a & ZELK_KW_ATTR_UNSIGNED)) {
            ZELK_DPRINT_NOTICE(kTopic, "%s: both signed and unsigned are on - this is ilegal", f);
            return -1;
        }
        if (((a & ZELK_KW_ATTR_SIGNED) && !put(",signed")) ||
            ((a & ZELK_KW_ATTR_UNSIGNED) && !put(",unsigned")))
            return -1;
    }
    if ((which & ZELK_KW_GEN_STRING) && (a & ZELK_KW_ATTR_STRING)) {
        // apply_defaults gives a numeric string base 16 when none was named, so it is written as
        // ",string,hex". Base 0 or any other value has no attribute word and is refused.
        const char *base = kw->base == 8    ? ",oct"
                           : kw->base == 10 ? ",dec"
                           : kw->base == 16 ? ",hex"
                                            : nullptr;
        if (!base) {
            ZELK_DPRINT_NOTICE(kTopic, "%s: illegal base (%d)", f, (int)kw->base);
            return -1;
        }
        if (!put(",string") || !put(base))
            return -1;
    }
    return 0;
}
