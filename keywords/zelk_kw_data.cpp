// The keywords data and content: the pattern syntax with its escapes and hex blocks, the LSS
// request, both attribute tables, the search with its narrowing on re-runs, the image body and
// the writing back as rule text.
#include "keywords/zelk_kw_data.h"

#include <cstdio>
#include <cstring>
#include <iterator>

#include "foundation/zelk_alloc.h"
#include "foundation/zelk_debug.h"
#include "foundation/zelk_image_cursor.h"
#include "foundation/zelk_shmem.h"
#include "keywords/zelk_bm.h"

namespace {

// Turns the quoted literal of a data or content keyword into a record that can be searched, stored
// in an image and printed again. Attribute handlers fill the record through one of two tables;
// zelk_kw_data_create_ex then copies the LSS literal to cd, lower-cases a nocase pattern and
// builds the search tables, in that order. Execution reads the record and keeps its memory between
// runs in the caller's state word. Loading an image rebuilds both tables from the pattern and may
// move everything into one shared block. From then on the record's shared flag decides how destroy
// releases the memory.
constexpr const char *kTopic = "Z_KW";
constexpr const char *kImage = "data";

// The cast holds only while abs sits at the very start of zelk_kw_data, so no member may be placed
// in front of it.
zelk_kw_data *as_data(zelk_kw_abs *kw) {
    return reinterpret_cast<zelk_kw_data *>(kw);
}
const zelk_kw_data *as_data(const zelk_kw_abs *kw) {
    return reinterpret_cast<const zelk_kw_data *>(kw);
}

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Decodes the n characters between the quotes into out (room for n bytes): escapes of \ " : ;,
// and |..| blocks of hex byte values. 0, or -1 with the reason in cd's error record.
int zelk_kw_data_parse_content(const char *from, size_t n, uint8_t *out, uint32_t *m,
                               zelk_kw_creation_data *cd) {
    // At most one of escape and hex is set, since a backslash inside a hex block is refused.
    // pending counts the digits of the current byte, and digits keeps its third element zero so
    // that the pair is a terminated string for the conversion. Each output byte uses up at least
    // one input character, so o cannot pass n.
    bool escape = false, hex = false;
    char digits[3] = {};
    int pending = 0;
    uint32_t o = 0;
    for (size_t i = 0; i < n; ++i) {
        const char c = from[i];
        // Must be tested before the quote, backslash and bar cases, or the character behind a
        // backslash would be taken for syntax again.
        if (escape) {
            out[o++] = static_cast<uint8_t>(c);
            escape = false;
        } else if (c == '"') {
            return zelk_kw_fail(cd, 0, "Non-escaped '\"' character in data keyword");
        } else if (c == '\\') {
            if (hex)
                return zelk_kw_fail(cd, 0, "Backslash in hex in data keyword");
            // For content ending in a backslash this reads the closing quote, which passes as an
            // escapable character. The loop then ends with escape still set and the check behind
            // it refuses the text.
            const char next = from[i + 1]; // at most the closing quote
            if (next != '\\' && next != '"' && next != ':' && next != ';')
                return zelk_kw_fail(cd, 0, "Bad escape sequence in data keyword");
            escape = true;
        } else if (c == '|') {
            // A bar may close a block only between whole bytes: |41 42| gives the two bytes 0x41
            // and 0x42, while |4| is refused. An empty block || is accepted and adds nothing.
            if (hex && pending == 1)
                return zelk_kw_fail(cd, 0, "incomplete hex data in data keyword");
            hex = !hex;
        } else if (!hex) {
            out[o++] = static_cast<uint8_t>(c);
        } else if (is_hex_digit(c)) {
            digits[pending++] = c;
            if (pending == 2) {
                uint32_t v = 0;
                char *end = nullptr;
                if (zelk_kw_abs_strtol(digits, &end, 16, &v) != 0 || end != digits + 2)
                    return zelk_kw_fail(cd, 0,
                                        "Failed to convert hex string to numeric in data keyword");
                out[o++] = static_cast<uint8_t>(v);
                pending = 0;
            }
        } else if (c == ' ') {
            // Spaces may separate bytes but not split one: |41 42| passes, |4 1| does not.
            if (pending == 1)
                return zelk_kw_fail(cd, 0, "Space within hex number in data keyword");
        } else {
            return zelk_kw_fail(cd, 0, "Invalid hex values in data keyword");
        }
    }
    // Also catches a lone hex digit at the end of the text, because the block around it is still
    // open.
    if (escape || hex)
        return zelk_kw_fail(cd, 0, "Backslash escape or hexmode is not completed in data keyword");
    *m = o;
    return 0;
}

// Moves the cursor over one character unless the text has ended.
char *step(char *p, size_t n) {
    // n is an upper bound: the walk stops early at the terminator, so a keyword that ends right
    // behind its value leaves the cursor on the terminator and not past it.
    while (n-- && *p)
        ++p;
    return p;
}

} // namespace

// ---- the handlers ----

int zelk_kw_data_parse(zelk_kw_abs *abs, char **cursor, zelk_kw_creation_data *cd) {
    const char *f = "zelk_kw_data_parse";
    zelk_kw_data *kw = as_data(abs);
    char *p = zelk_kw_skip_space(*cursor);
    if (*p == '!') {
        zelk_kw_abs_set_negated(abs);
        p = zelk_kw_skip_space(p + 1);
    }
    // The closing quote is the last one in all the remaining text, not the next one. Quotes in
    // between therefore land in the content, where the decoder accepts them only when escaped. A
    // single quote gives last == p and is refused, while "" gives n = 0, an empty pattern.
    char *last = std::strrchr(p, '"');
    if (*p != '"' || last == p)
        return zelk_kw_fail(cd, 0,
                            "Content needs to be enclosed in quotation marks (\") in data keyword");
    const size_t n = static_cast<size_t>(last - (p + 1));
    // Decoding goes to a scratch buffer because the decoded length is known only afterwards, and
    // the final pattern must be allocated with exactly that length plus one: destroy passes
    // pattern_len + 1 as the size to free.
    auto *scratch = static_cast<uint8_t *>(PM_KMALLOC(n ? n : 1, f));
    if (!scratch)
        return zelk_kw_fail(cd, 1, "Failed to allocate memory for parsing content in data keyword");
    zk::pm_unique<uint8_t> scratch_owner(scratch, zk::pm_sized_free{n ? n : 1, f});
    uint32_t m = 0;
    if (zelk_kw_data_parse_content(p + 1, n, scratch, &m, cd) != 0)
        return -1;
    auto *pattern = static_cast<uint8_t *>(PM_KMALLOC(size_t(m) + 1, f));
    if (!pattern)
        return zelk_kw_fail(cd, 1, "Failed to allocate the pattern in data keyword");
    if (m)
        std::memcpy(pattern, scratch, m);
    pattern[m] = '\0';
    // Pattern and length are set together and only after everything has succeeded, so a failed
    // parse leaves the record without a pattern, which zelk_kw_data_create_ex treats as an error.
    kw->pattern = pattern;
    kw->pattern_len = m;
    *cursor = step(last, 2); // the quote and the comma behind it
    return 0;
}

// Reads the optional value behind the attribute name: nothing, "only", or an offset and a length.
// It only records the request; whether a slice fits the pattern is checked in make_lss, once all
// attributes have been read.
int zelk_kw_data_lss_parse(zelk_kw_abs *abs, char **cursor, zelk_kw_creation_data *cd) {
    zelk_kw_data_lss *request = as_data(abs)->lss;
    // The request block is allocated before the attributes are parsed and is later dropped for
    // data keywords, so this handler can work only during creation.
    if (!request)
        return -1;
    char *p = *cursor;
    if (*p != ':') {
        request->type = ZELK_KW_LSS_WHOLE;
        *cursor = step(p, 1);
        return 0;
    }
    p = zelk_kw_skip_space(p + 1);
    if (std::strncmp(p, "only", 4) == 0) {
        request->type = ZELK_KW_LSS_ONLY;
        *cursor = step(p, 5);
        return 0;
    }
    uint32_t offset = 0, length = 0;
    // Both numbers must fit a non-negative int32_t, so 2147483648 is refused. p moves on from the
    // first number to the second, which fixes the order as offset, then length.
    if (zelk_kw_abs_get_next_value_numeric(&p, 10, &offset) != 0 ||
        static_cast<int32_t>(offset) < 0 ||
        zelk_kw_abs_get_next_value_numeric(&p, 10, &length) != 0 ||
        static_cast<int32_t>(length) < 0) {
        request->type = ZELK_KW_LSS_NONE;
        return zelk_kw_fail(cd, 0, "Failed to get lss attribute from keyword");
    }
    request->type = ZELK_KW_LSS_SLICE;
    request->offset = offset;
    request->length = length;
    *cursor = p;
    return 0;
}

namespace {

// The attribute is accepted without effect. The cursor can stay where it is because the row's name
// already includes the comma.
int rawbytes_parse(zelk_kw_abs *, char **, zelk_kw_creation_data *) {
    ZELK_DPRINT_NOTICE(kTopic, "zelk_kw_content_rawbytes_parse: ignoring rawbytes attribute\n");
    return 0;
}

// A distance is stored as an ordinary offset with the relative flag set; within_parse does the
// same with depth. Execution and printing thus need no separate case for either.
int distance_parse(zelk_kw_abs *kw, char **cursor, zelk_kw_creation_data *cd) {
    zelk_kw_abs_set_relative(kw);
    return zelk_kw_abs_offset_parse(kw, cursor, cd);
}

int within_parse(zelk_kw_abs *kw, char **cursor, zelk_kw_creation_data *cd) {
    zelk_kw_abs_set_relative(kw);
    return zelk_kw_abs_depth_parse(kw, cursor, cd);
}

// The part names of content's http rows, in the order of the rows.
constexpr const char *kHttpParts[] = {
    "http_client_body", "http_cookie", "http_raw_cookie", "http_header",    "http_raw_header",
    "http_method",      "http_uri",    "http_raw_uri",    "http_stat_code", "http_stat_msg",
};

// A handler is not told which row selected it, so the part is bound at compile time: one instance
// for each entry of kHttpParts. The number in a table row must be the index of the name that row
// stands for.
template <int Part>
int http_part_parse(zelk_kw_abs *kw, char **, zelk_kw_creation_data *cd) {
    if (zelk_kw_abs_add_part_by_name(kw, kHttpParts[Part], cd) != 0) {
        ZELK_DPRINT_NOTICE(kTopic, "%s zelk_kw_abs_add_part_by_name() failed for key %s\n",
                           "zelk_kw_content_http_parse", kHttpParts[Part]);
        return -1;
    }
    return 0;
}

// Names ending in a comma are plain switches, while "data:" and "part:" demand a value. "lss" ends
// in neither, as its handler looks at the next character itself to tell the bare form from the one
// with a value.
constexpr zelk_kw_attr kDataTable[] = {
    {"data:", zelk_kw_data_parse},
    {"nocase,", zelk_kw_abs_nocase_parse},
    {"relative,", zelk_kw_abs_relative_parse},
    {"keep_offset,", zelk_kw_abs_keep_offset_parse},
    {"depth", zelk_kw_abs_depth_parse},
    {"offset", zelk_kw_abs_offset_parse},
    {"caret,", zelk_kw_abs_caret_parse},
    {"lss", zelk_kw_data_lss_parse},
    {"part:", zelk_kw_abs_part_parse},
};

constexpr zelk_kw_attr kContentTable[] = {
    {"content:", zelk_kw_data_parse},
    {"nocase,", zelk_kw_abs_nocase_parse},
    {"rawbytes,", rawbytes_parse},
    {"depth", zelk_kw_abs_depth_parse},
    {"offset", zelk_kw_abs_offset_parse},
    {"distance", distance_parse},
    {"within", within_parse},
    {"http_client_body,", http_part_parse<0>},
    {"http_cookie,", http_part_parse<1>},
    {"http_raw_cookie,", http_part_parse<2>},
    {"http_header,", http_part_parse<3>},
    {"http_raw_header,", http_part_parse<4>},
    {"http_method,", http_part_parse<5>},
    {"http_uri,", http_part_parse<6>},
    {"http_raw_uri,", http_part_parse<7>},
    {"http_stat_code,", http_part_parse<8>},
    {"http_stat_msg,", http_part_parse<9>},
    {"fast_pattern", zelk_kw_data_lss_parse},
    {"caret,", zelk_kw_abs_caret_parse},
};
// Stops the build when a row or part is added or lost, as a reminder to check the indices given to
// http_part_parse. It checks counts only and does not notice swapped rows.
static_assert(std::size(kHttpParts) == 10 && std::size(kContentTable) == 19);

// Frees with lss_len + 1, the size make_lss allocated, so lss and lss_len must always be changed
// together.
void clear_lss(zelk_kw_creation_data *cd) {
    if (cd->lss)
        PM_KFREE(cd->lss, size_t(cd->lss_len) + 1, "zelk_kw_data_create_ex");
    cd->lss = nullptr;
    cd->lss_len = 0;
    cd->lss_designated = 0;
    cd->lss_only = 0;
}

// Hands the literal the rule's LSS may be made of to cd (copied before any lower-casing).
int make_lss(const zelk_kw_data *kw, zelk_kw_creation_data *cd) {
    const char *f = "zelk_kw_data_create_ex";
    const uint32_t m = kw->pattern_len;
    const zelk_kw_data_lss &request = *kw->lss;
    // Without a slice the whole pattern is handed over, whether or not the rule asked for it;
    // lss_designated tells the two cases apart.
    uint32_t from = 0, n = m;
    if (request.type == ZELK_KW_LSS_SLICE) {
        // This test comes first so that m - offset below cannot wrap. With m = 5 and offset 2,
        // three bytes remain: length 3 takes bytes 2 to 4, length 4 is refused. Offset 5 with
        // length 0 passes both tests and is caught by the check for an empty literal.
        if (request.offset > m) {
            ZELK_DPRINT_NOTICE(kTopic,
                               "%s: failed creating lss from offset %d, it is after the pattern "
                               "end (pattern length %d)\n",
                               f, (int)request.offset, (int)m);
            return -1;
        }
        if (request.length > m - request.offset) {
            ZELK_DPRINT_NOTICE(kTopic,
                               "%s: failed creating lss from offset %d in length %d - it "
                               "overflows the pattern buffer, since pattern length is only %d\n",
                               f, (int)request.offset, (int)request.length, (int)m);
            return -1;
        }
        from = request.offset;
        n = request.length;
    }
    auto *copy = static_cast<char *>(PM_KMALLOC(size_t(n) + 1, f));
    if (!copy)
        return zelk_kw_fail(cd, 1, "Failed to allocated the data keyword");
    if (n)
        std::memcpy(copy, kw->pattern + from, n);
    copy[n] = '\0';
    // cd takes the copy before the empty check, so a failure there still has it released by the
    // guard in zelk_kw_data_create_ex.
    cd->lss = copy;
    cd->lss_len = n;
    cd->lss_designated = request.type != ZELK_KW_LSS_NONE;
    cd->lss_only = request.type == ZELK_KW_LSS_ONLY;
    if (n == 0) {
        // lss:only on an empty pattern: the rule has no LSS (the core lists it as such).
        if (request.type != ZELK_KW_LSS_ONLY)
            return zelk_kw_fail(cd, 0, "Empty data keyword");
        ZELK_DPRINT_NOTICE(kTopic, "%s: found 'no lss' keyword\n", f);
    }
    return 0;
}

// Expects the pattern in its final form. The shift table call is given no nocase flag and works on
// the bytes as stored, so a nocase pattern has to be lower-cased beforehand. On failure the tables
// already built stay in the record and go with it.
int make_tables(zelk_kw_data *kw, zelk_kw_creation_data *cd) {
    kw->skip_table =
        zelk_bm_create_skiptable(kw->pattern, kw->pattern_len, zelk_kw_abs_is_nocase(&kw->abs));
    if (!kw->skip_table)
        return zelk_kw_fail(cd, 1, "Failed to allocate the data keyword's skip table");
    kw->shift_table = zelk_bm_create_shifttable(kw->pattern, kw->pattern_len, &kw->max_len_skip);
    if (!kw->shift_table)
        return zelk_kw_fail(cd, 1, "Failed to allocate the data keyword's shift table");
    return 0;
}

// Deleter for records still under construction. It passes no shared memory handle, so it must
// never meet a record whose shared flag is set; that is why moving to shared memory is the last
// step of loading that can fail.
void destroy_record(zelk_kw_data *kw) {
    zelk_kw_data_destroy(&kw->abs, nullptr);
}

} // namespace

// ---- create ----

zelk_kw_abs *zelk_kw_data_create_ex(zelk_kw_creation_data *cd, const zelk_kw_attr *table,
                                    uint32_t rows, int keep_lss) {
    const char *f = "zelk_kw_data_create_ex";
    if (!cd || !table || !cd->kw_text) {
        ZELK_DPRINT_NOTICE(kTopic, ZELK_ILLEGAL_ARGS, f);
        return nullptr;
    }
    const size_t flags_size = sizeof(int) * rows;
    auto *set_flags = static_cast<int *>(PM_KMALLOC(flags_size, f));
    if (!set_flags) {
        zelk_kw_fail(cd, 1, "Failed to allocate the length set_attrs");
        return nullptr;
    }
    zk::pm_unique<int> flags_owner(set_flags, zk::pm_sized_free{flags_size, f});
    // One flag for each table row, all starting at zero, so rows must be the true length of the
    // table.
    std::memset(set_flags, 0, flags_size);
    auto *kw = static_cast<zelk_kw_data *>(PM_KMALLOC(sizeof(zelk_kw_data), f));
    if (!kw) {
        zelk_kw_fail(cd, 1, "Failed to allocated the data keyword");
        return nullptr;
    }
    // Zeroing comes before the owner takes over: destroy looks at shared, lss, pattern and the
    // tables, and must find them empty if creation stops early.
    std::memset(kw, 0, sizeof *kw);
    zk::owner<zelk_kw_data, destroy_record> record(kw);
    kw->lss = static_cast<zelk_kw_data_lss *>(PM_KMALLOC(sizeof(zelk_kw_data_lss), f));
    if (!kw->lss) {
        zelk_kw_fail(cd, 1, "Failed to allocated the data keyword");
        return nullptr;
    }
    *kw->lss = {};
    zelk_kw_abs_init(&kw->abs, cd->type,
                     ZELK_KW_PROP_ABSOLUTE | ZELK_KW_PROP_MONOTONOUS | ZELK_KW_PROP_CHANGES_OFFSET |
                         ZELK_KW_PROP_ORDER_PRESERVING);
    // From here on any early return also clears the LSS fields in cd. The guard is dismissed only
    // once nothing can fail, and the literal then stays with cd.
    zk::scope_guard drop_lss([cd] { clear_lss(cd); });
    // The order matters: make_lss reads both the pattern and the request, so it runs after all
    // attributes and only if a pattern was given. An empty pattern is still a non-null pointer and
    // gets as far as make_lss, which accepts it only with lss:only.
    if (zelk_kw_abs_addattrs(&kw->abs, cd->kw_text, table, set_flags, rows, cd) != 0 ||
        !kw->pattern || make_lss(kw, cd) != 0)
        return nullptr;
    if (zelk_kw_abs_is_caret(&kw->abs)) {
        // The window holds exactly the pattern.
        if (!zelk_kw_int_is_extracted(&kw->abs.depth) && kw->abs.depth.value != 0) {
            zelk_kw_fail(cd, 0,
                         "Depth attribute cannot be defined with caret attribute in data keyword");
            return nullptr;
        }
        // For a 5-byte pattern the depth becomes 5, which leaves room for a match at the start of
        // the window only.
        kw->abs.depth = {ZELK_KW_INT_UNSIGNED, static_cast<int32_t>(kw->pattern_len)};
    }
    // Only the ASCII letters A to Z are folded, in place. The literal in cd is a separate copy and
    // keeps the case of the rule text.
    if (zelk_kw_abs_is_nocase(&kw->abs))
        for (uint32_t i = 0; i < kw->pattern_len; ++i)
            if (kw->pattern[i] >= 'A' && kw->pattern[i] <= 'Z')
                kw->pattern[i] = static_cast<uint8_t>(kw->pattern[i] + ('a' - 'A'));
    if (make_tables(kw, cd) != 0)
        return nullptr;
    // A content keyword keeps the request so that it can be written back as text; a data keyword
    // has no use for it after make_lss, and zelk_kw_content_lss then reports nothing.
    if (!keep_lss) {
        PM_KFREE(kw->lss, sizeof(zelk_kw_data_lss), f);
        kw->lss = nullptr;
    }
    drop_lss.dismiss();
    return &record.release()->abs;
}

zelk_kw_abs *zelk_kw_data_create(zelk_kw_creation_data *cd) {
    return zelk_kw_data_create_ex(cd, kDataTable, std::size(kDataTable), 0);
}

zelk_kw_abs *zelk_kw_content_create(zelk_kw_creation_data *cd) {
    return zelk_kw_data_create_ex(cd, kContentTable, std::size(kContentTable), 1);
}

// ---- execute ----

int zelk_kw_data_execute(zelk_kw_abs *abs, const uint8_t *buf, uint32_t len, zelk_vbuf *vbuf,
                         uint32_t start, uint32_t size, int came_back, uint32_t *state,
                         uint32_t *next_offset, int *is_match, zelk_pm_exec_opq *ctx, int32_t *) {
    const char *f = "zelk_kw_data_execute";
    const zelk_kw_data *kw = as_data(abs);
    const uint32_t m = kw->pattern_len;
    *next_offset = start;
    *is_match = 0;
    // A vbuf's total size replaces the len passed in; len is used below to cap the end of the
    // earlier window.
    if (vbuf)
        len = zelk_vbuf_size(vbuf);
    // A fresh run searches the window as given, apart from the narrowing. The result is reported
    // through is_match and next_offset, and a missing match is not an error: the return value is 0
    // either way. Negation is not applied here, so is_match says only whether the pattern was
    // found.
    if (!came_back) {
        if (size < m) {
            ZELK_KW_EXEC_PRINT("%s: pattern length %u is greater than size_to_scan %u\n", f, m,
                               size);
            return 0;
        }
        // An earlier fresh run of this execution (with its resumed runs) covered every start
        // up to the end of its window minus m: a later start does not search them again.
        // That holds only where what follows depends on the match alone: a keyword that
        // keeps its offset (negated ones too) leads on from the offset it found, so it does
        // not narrow. The empty pattern matches at the window's start and needs no memory.
        if (m != 0 && zelk_kw_abs_changes_offset(abs) && !zelk_kw_int_is_extracted(&abs->depth)) {
            const uint32_t fresh = start;
            // The state word holds the earlier start plus one, so that 0 can mean no earlier run
            // even when that run began at offset 0.
            if (*state != 0) {
                const uint32_t prev = *state - 1;
                const uint32_t depth = static_cast<uint32_t>(abs->depth.value);
                // The end of the earlier window, capped at len. The sum is formed in 64 bits
                // because prev + depth can pass the 32-bit range.
                const uint64_t e = depth == 0                     ? len
                                   : uint64_t(prev) + depth < len ? uint64_t(prev) + depth
                                                                  : len;
                // An earlier start than prev would have positions nobody searched, and a window
                // end below start + m means that no start from here on was covered. The second
                // test also keeps cut at 1 or more.
                if (start >= prev && e >= uint64_t(start) + m) {
                    // With m = 3, prev = 0 and depth 10, e is 10 and the starts 0 to 7 were
                    // covered. A run at 4 with size 10 gets cut = 10 - 3 + 1 - 4 = 4, so it
                    // searches from 8 with size 6 and still ends at 14.
                    const uint32_t cut = static_cast<uint32_t>(e - m + 1 - start);
                    ZELK_KW_EXEC_PRINT("%s: overlapping previous scan. narrowing down the search: "
                                       "start_offset %u, size_to_scan %u\n",
                                       f, start + cut, size > cut ? size - cut : 0);
                    // Tested before the subtraction so that size cannot wrap. On this return the
                    // state keeps the earlier start, whose window reaches at least as far as the
                    // present one.
                    if (size < uint64_t(cut) + m) {
                        ZELK_KW_EXEC_PRINT("%s: Already scanned %d-%d, skipping scan %d-%d\n", f,
                                           (int)prev, (int)e, (int)start, (int)(start + size));
                        return 0;
                    }
                    start += cut;
                    size -= cut;
                }
            }
            *state = fresh + 1;
        }
    } else {
        // Resumed behind its previous match: no occurrence starts within a period of it.
        if (m == 0 || start < m) {
            ZELK_KW_EXEC_PRINT("%s: coming from backtrack, pattern length %u is greater than "
                               "start_offset %u\n",
                               f, m, start);
            return 0;
        }
        // Steps back so that overlapping matches are found. With m = 4 and max_len_skip = 2, a
        // match at 10 resumes with start 14 and goes on from 12. Adding the same amount to size
        // keeps the end of the window where it was.
        start -= m - kw->max_len_skip;
        size += m - kw->max_len_skip;
    }
    int found = 0;
    // The position returned counts from buf + start, so start is added back below to give offsets
    // in the whole buffer.
    const uint32_t p = zelk_kw_abs_is_nocase(abs)
                           ? zelk_bm_search_nocase(buf + start, size, kw->pattern, m,
                                                   kw->skip_table, kw->shift_table, 0, &found)
                           : zelk_bm_search(buf + start, size, kw->pattern, m, kw->skip_table,
                                            kw->shift_table, 0, &found);
    if (found) {
        *next_offset = start + p + m;
        *is_match = 1;
        if (ctx)
            ctx->match_start = static_cast<int>(start + p);
    }
    return 0;
}

// ---- image ----

namespace {
// The order here is the format that zelk_kw_data_deserialize reads, so both must change together.
// The skip table is left out because it can be rebuilt from the pattern and the nocase flag.
void write_body(const zelk_kw_data *kw, zk::image_writer &w) {
    zelk_kw_abs_write(&kw->abs, w);
    w.u32(kw->pattern_len);
    w.u32(kw->max_len_skip);
    w.bytes(kw->pattern, kw->pattern_len);
    w.bytes(kw->shift_table, kw->pattern_len);
}
} // namespace

uint32_t zelk_kw_data_get_serialized_size(const zelk_kw_abs *abs) {
    if (!abs)
        return 0;
    // Runs the same write_body that later produces the image, so the size and the content cannot
    // drift apart. 0 stands for failure, and zelk_kw_data_serialize turns it into -1.
    const int64_t n = zk::image_size([abs](zk::image_writer &w) { write_body(as_data(abs), w); });
    return n < 0 ? 0 : static_cast<uint32_t>(n);
}

int zelk_kw_data_serialize(const zelk_kw_abs *abs, uint8_t **cursor, uint32_t *remaining) {
    const uint32_t size = zelk_kw_data_get_serialized_size(abs);
    if (!size)
        return -1;
    return zelk_kw_image_write(
        abs, size, cursor, remaining,
        [](const zelk_kw_abs *kw, zk::image_writer &w) { write_body(as_data(kw), w); });
}

namespace {

// Pattern, shift table and skip table as one shared block: the pattern in (m + 4) rounded
// down to 4 bytes, the shift table in m rounded up to 4, then the 256-byte skip table.
int move_to_shared(zelk_kw_data *kw, void *shmem) {
    const char *f = "zelk_kw_data_deserialize";
    const uint32_t m = kw->pattern_len;
    // Adding 4 before rounding always leaves room for the terminator. For m = 5 the pattern gets 8
    // bytes and the shift table 8, so the tables start at 8 and 16 and the total is 272. For m = 4
    // the pattern still gets 8.
    const uint64_t pattern_room = (uint64_t(m) + 4) & ~uint64_t(3);
    const uint64_t shift_room = (uint64_t(m) + 3) & ~uint64_t(3);
    const uint64_t total = pattern_room + shift_room + 256;
    if (total + ZELK_SHMEM_HEADER > UINT32_MAX)
        return -1;
    auto *unified = static_cast<uint8_t *>(PM_KMALLOC(total, f));
    if (!unified) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: failed to allocate unified buf for size %u\n", f,
                           (unsigned)total);
        return -1;
    }
    zk::pm_unique<uint8_t> unified_owner(unified, zk::pm_sized_free{size_t(total), f});
    std::memset(unified, 0, total);
    std::memcpy(unified, kw->pattern, size_t(m) + 1);
    std::memcpy(unified + pattern_room, kw->shift_table, m);
    std::memcpy(unified + pattern_room + shift_room, kw->skip_table, 256);
    auto *shared = static_cast<uint8_t *>(
        zelk_shmem_dup(shmem, unified, static_cast<uint32_t>(total), "zelk_kw_data_deserialize"));
    if (!shared) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: Error in allocating the shmem data\n", f);
        return -1;
    }
    // The private buffers go only after the shared copy exists, so a failure above leaves the
    // record intact. shared must still be 0 at this point, or they would not be freed.
    zelk_kw_data_destroy_not_shared_internals(kw);
    kw->lss = nullptr;
    kw->pattern = shared;
    kw->shift_table = shared + pattern_room;
    kw->skip_table = shared + pattern_room + shift_room;
    kw->shared = 1;
    return 0;
}

} // namespace

zelk_kw_abs *zelk_kw_data_deserialize(zelk_pm_set *, zelk_deserialize_reader *r) {
    const char *f = "zelk_kw_data_deserialize";
    auto *kw = as_data(zelk_kw_image_read_record(r, sizeof(zelk_kw_data), f));
    if (!kw)
        return nullptr;
    zk::owner<zelk_kw_data, destroy_record> record(kw);
    zk::image_reader rd(r->cursor, r->left, r->vbuf, r->vbuf_pos);
    uint32_t m = 0, stored_skip = 0;
    if (!rd.u32(m) || !rd.u32(stored_skip))
        return zk::image_refused(f, kImage, "short image");
    if (kw->abs.type != ZELK_KW_TYPE_DATA && kw->abs.type != ZELK_KW_TYPE_CONTENT)
        return zk::image_refused(f, kImage, "not a data keyword");
    // Pattern and shift table take m bytes each. Checking before allocating keeps a damaged length
    // from asking for a huge buffer, and the 64-bit product cannot wrap.
    if (2 * uint64_t(m) > rd.left())
        return zk::image_refused(f, kImage, "pattern length passes the image");
    kw->pattern = static_cast<uint8_t *>(PM_KMALLOC(size_t(m) + 1, f));
    if (!kw->pattern) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: failed to allocate the pattern\n", f);
        return nullptr;
    }
    kw->pattern_len = m;
    kw->pattern[m] = '\0';
    // The stored table is read only to be compared with the one rebuilt from the pattern; the
    // search never uses it.
    auto *stored_shift = static_cast<uint8_t *>(PM_KMALLOC(m, f));
    if (!stored_shift) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: failed to allocate the shift table\n", f);
        return nullptr;
    }
    zk::pm_unique<uint8_t> stored_owner(stored_shift, zk::pm_sized_free{m, f});
    if (!rd.bytes(kw->pattern, m) || !rd.bytes(stored_shift, m) || rd.left() == 0)
        return zk::image_refused(f, kImage, "short image");
    // The tables steer the search: they must be the pattern's own.
    kw->shift_table = zelk_bm_create_shifttable(kw->pattern, m, &kw->max_len_skip);
    if (!kw->shift_table) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: failed to allocate the shift table\n", f);
        return nullptr;
    }
    if (kw->max_len_skip != stored_skip || (m && std::memcmp(kw->shift_table, stored_shift, m)))
        return zk::image_refused(f, kImage, "shift tables that are not the pattern's");
    kw->skip_table = zelk_bm_create_skiptable(kw->pattern, m, zelk_kw_abs_is_nocase(&kw->abs));
    if (!kw->skip_table) {
        ZELK_DPRINT_NOTICE(kTopic, "%s:  failed to create the skip table\n", f);
        return nullptr;
    }
    // Nothing that can fail may follow this step, because the owner's deleter cannot release a
    // shared block.
    if (r->shmem && move_to_shared(kw, r->shmem) != 0)
        return nullptr;
    return &record.release()->abs;
}

// ---- destroy ----

void zelk_kw_data_destroy_not_shared_internals(zelk_kw_data *kw) {
    const char *f = "zelk_kw_data_destroy";
    if (!kw)
        return;
    if (!kw->shared) {
        zelk_bm_destroy(&kw->skip_table, &kw->shift_table, kw->pattern_len);
        if (kw->pattern)
            PM_KFREE(kw->pattern, size_t(kw->pattern_len) + 1, f);
        kw->pattern = nullptr;
    }
    if (kw->lss)
        PM_KFREE(kw->lss, sizeof(zelk_kw_data_lss), f);
    kw->lss = nullptr;
}

void zelk_kw_data_destroy(zelk_kw_abs *abs, void *shmem) {
    if (!abs)
        return;
    zelk_kw_data *kw = as_data(abs);
    // The pattern pointer is the start of the shared block, so one call frees the tables too. All
    // three pointers are cleared along with the flag; otherwise the private path below would free
    // parts of that block a second time. shmem must be the zone the record was loaded into.
    if (kw->shared) {
        zelk_shmem_free(shmem, kw->pattern, "zelk_kw_data_destroy");
        kw->pattern = kw->shift_table = kw->skip_table = nullptr;
        kw->shared = 0;
    }
    zelk_kw_data_destroy_not_shared_internals(kw);
    PM_KFREE(kw, sizeof *kw, "zelk_kw_data_destroy");
}

// ---- writing back as rule text ----

namespace {
// The quote, the backslash and the bar fall outside these ranges and are written as hex, so the
// text never needs a backslash escape when it is parsed again.
bool written_plain(uint8_t c) {
    return (c >= 0x2f && c <= 0x39) || (c >= 0x3b && c <= 0x3e) || (c >= 0x40 && c <= 0x5a) ||
           (c >= 0x5f && c <= 0x7a) || c == 0x20 || c == 0x21 || c == 0x23 || c == 0x25 ||
           c == 0x2c || c == 0x2d || c == 0x7e;
}
} // namespace

int zelk_kw_data_construct_data_pattern(const uint8_t *bytes, uint32_t len, char **out,
                                        uint32_t *out_size) {
    const char *f = "zelk_kw_data_construct_data_pattern";
    if ((!bytes && len) || !out || !out_size) {
        ZELK_DPRINT_NOTICE(kTopic, ZELK_ILLEGAL_ARGS, f);
        return -1;
    }
    // Counts first so that the buffer is allocated once at its exact size. The bytes a"b become
    // a|22|b: 1 + 4 + 1 = 6 characters, and out_size is 7 with the terminator. The caller frees
    // the text with that size.
    uint64_t chars = 0;
    for (uint32_t i = 0; i < len; ++i)
        chars += written_plain(bytes[i]) ? 1 : 4;
    if (chars + 1 > UINT32_MAX)
        return -1;
    auto *text = static_cast<char *>(PM_KMALLOC(chars + 1, f));
    if (!text) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: failed to allocate %u bytes\n", f, (unsigned)(chars + 1));
        return -1;
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    char *o = text;
    for (uint32_t i = 0; i < len; ++i) {
        const uint8_t c = bytes[i];
        if (written_plain(c)) {
            *o++ = static_cast<char>(c);
        } else {
            *o++ = '|';
            *o++ = kHex[c >> 4];
            *o++ = kHex[c & 0xF];
            *o++ = '|';
        }
    }
    *o = '\0';
    *out = text;
    *out_size = static_cast<uint32_t>(chars + 1);
    return 0;
}

// out must have room for 32 bytes. The longest form the parser allows, lss:2147483647,2147483647,
// takes 25 characters. With no request it returns 0 with an empty string and a length of 0, so
// callers can test the length alone.
int zelk_kw_content_lss(const zelk_kw_abs *abs, char *out, int32_t *len) {
    if (!abs || !out || !len)
        return -1;
    const zelk_kw_data_lss *request = as_data(abs)->lss;
    out[0] = '\0';
    *len = 0;
    if (!request || request->type == ZELK_KW_LSS_NONE)
        return 0;
    switch (request->type) {
    case ZELK_KW_LSS_WHOLE:
        *len = std::snprintf(out, 32, "lss");
        return 0;
    case ZELK_KW_LSS_ONLY:
        *len = std::snprintf(out, 32, "lss:only");
        return 0;
    case ZELK_KW_LSS_SLICE:
        *len = std::snprintf(out, 32, "lss:%d,%d", (int)request->offset, (int)request->length);
        return 0;
    default:
        ZELK_DPRINT_NOTICE(kTopic, "%s: Invalid lss type (%d)\n", "zelk_kw_content_lss",
                           (int)request->type);
        return -1;
    }
}

int zelk_kw_construct_kw_data(const zelk_kw_abs *abs, char *dst, int32_t *remaining, int32_t *total,
                              const char *kw_name, const char *part_name) {
    const char *f = "zelk_kw_construct_kw_data";
    if (zelk_kw_validate_string_construction_params(abs, dst, remaining, total, f) != 0)
        return -1;
    const zelk_kw_data *kw = as_data(abs);
    const int written = zelk_kw_get_type_index_by_dictionary(abs->type, zelk_kw_type_dictionary,
                                                             zelk_kw_types_count);
    if (!kw_name)
        kw_name = written >= 0 ? zelk_kw_types[written].name : nullptr;
    // Turns the helper's 0 for success into true, so that the pieces can be chained with || and
    // stop at the first failure.
    auto put = [&](const char *text) {
        return zelk_kw_construct_append_str(dst, remaining, total, text, f) == 0;
    };
    if (zelk_kw_construct_kw_name(abs, dst, remaining, total, kw_name) != 0)
        return -1;
    if (zelk_kw_abs_is_negated(abs) && !put("!"))
        return -1;
    char *text = nullptr;
    uint32_t text_size = 0;
    if (zelk_kw_data_construct_data_pattern(kw->pattern, kw->pattern_len, &text, &text_size) != 0)
        return -1;
    // The pattern text counts with its terminator.
    const int rc = put("\"") ? zelk_kw_construct_append(dst, remaining, total, text, text_size - 1,
                                                        text_size, f)
                             : -1;
    // Freed before rc is looked at, so a destination that is too small does not leak the text.
    // text_size already includes the terminator, as the allocation did.
    PM_KFREE(text, text_size, "zelk_kw_data_construct_data_pattern");
    if (rc != 0 || !put("\""))
        return -1;
    char request[32];
    int32_t request_len = 0;
    if (zelk_kw_content_lss(abs, request, &request_len) != 0)
        return -1;
    if (request_len > 0 && (!put(", ") || !put(request)))
        return -1;
    // A caret's depth is the pattern's length: written out it would be refused with the caret.
    const uint32_t groups = ZELK_KW_GEN_NOCASE | ZELK_KW_GEN_OFFSET | ZELK_KW_GEN_CARET |
                            ZELK_KW_GEN_RELATIVE |
                            (zelk_kw_abs_is_caret(abs) ? 0u : uint32_t(ZELK_KW_GEN_DEPTH));
    if (zelk_kw_construct_genral_attributes(abs, dst, remaining, total, groups) != 0)
        return -1;
    if (part_name && (!put(", part: ") || !put(part_name)))
        return -1;
    return put(";") ? 0 : -1;
}

// ---- the records ----

constexpr zelk_kw_vtable zelk_kw_data_vtable = {
    .create = zelk_kw_data_create,
    .execute = zelk_kw_data_execute,
    .get_serialized_size = zelk_kw_data_get_serialized_size,
    .serialize = zelk_kw_data_serialize,
    .deserialize = zelk_kw_data_deserialize,
    .destroy = zelk_kw_data_destroy,
    .construct = zelk_kw_construct_kw_data,
};

namespace {
// ops is a copy, so replacing create leaves the data table untouched, and a handler added there
// reaches content as well.
constexpr zelk_kw_vtable with_create(zelk_kw_vtable ops,
                                     zelk_kw_abs *(*create)(zelk_kw_creation_data *)) {
    ops.create = create;
    return ops;
}
} // namespace

// content differs in its create only.
constexpr zelk_kw_vtable zelk_kw_content_vtable =
    with_create(zelk_kw_data_vtable, zelk_kw_content_create);
