// The keywords pcre and re: the expression's syntax and flags, its compile into a second tier
// of its own, the run in a private context that stops at the first match, the image (the
// engine's behind the header) and the writing back with slashes.
#include "keywords/zelk_kw_pcre.h"

#include <cstring>
#include <iterator>

#include "foundation/zelk_alloc.h"
#include "foundation/zelk_debug.h"
#include "foundation/zelk_image_cursor.h"

namespace {

// Parses a quoted regular expression with its flags, compiles it into an engine owned by the
// keyword, and then runs, stores, reloads, rewrites and frees that engine. Create drives an
// attribute table whose handlers fill the header and the expression's text; the header's flags
// then become compile options, so parsing has to finish before the compile. Execution searches the
// window at the start offset and reports the match in the caller's offsets. The engine type kept
// beside the handle selects the functions that serialize, reload and free it. The two keywords
// differ in the attribute table and the engine that create picks.
constexpr const char *kTopic = "Z_KW";
constexpr const char *kImage = "pcre";

// Valid only while the common header sits at the very start of the record.
zelk_kw_pcre *as_pcre(zelk_kw_abs *kw) {
    return reinterpret_cast<zelk_kw_pcre *>(kw);
}
const zelk_kw_pcre *as_pcre(const zelk_kw_abs *kw) {
    return reinterpret_cast<const zelk_kw_pcre *>(kw);
}

void destroy_record(zelk_kw_pcre *kw) {
    zelk_kw_pcre_re_destroy(&kw->abs, nullptr);
}

bool regex_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
bool letter_or_digit(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The flags behind the last delimiter, up to the closing quote. false for an unknown one.
bool read_flags(zelk_kw_abs *kw, const char *p, const char *end) {
    // An empty range passes, so flags are optional. The letters set properties in the header, not
    // engine options; create translates those later.
    for (; p < end; ++p) {
        switch (*p) {
        case 'i':
            zelk_kw_abs_set_nocase(kw);
            break;
        case 'm':
            zelk_kw_abs_set_multiline(kw);
            break;
        case 's':
            zelk_kw_abs_set_dotall(kw);
            break;
        case 'x':
            zelk_kw_abs_set_extended(kw);
            break;
        case 'E':
            zelk_kw_abs_set_dollar_endonly(kw);
            break;
        // The one flag that create does not turn into a compile option; the writing back derives
        // it from the keyword not being absolute.
        case 'R':
            zelk_kw_abs_set_relative(kw);
            break;
        default:
            ZELK_DPRINT_NOTICE("Z_ERROR", "%s: unknown pcre flag %c \n", "zelk_kw_pcre_re_parse",
                               *p);
            return false;
        }
    }
    return true;
}

// The expression within [value, end): its text into the keyword. -1 with the message.
int parse_value(zelk_kw_pcre *kw, char *value, char *end, zelk_kw_creation_data *cd) {
    const char *quotes = "Regexp needs to be enclosed in quotation marks (\") in pcre keyword";
    char *p = zelk_kw_skip_space(value);
    // The negation stands before the opening quote, with spaces allowed on both sides of it, as in
    // ! "/ab/".
    if (*p == '!') {
        zelk_kw_abs_set_negated(&kw->abs);
        p = zelk_kw_skip_space(p + 1);
    }
    // The search runs backwards from the end, so quotes inside the expression remain part of it.
    char *last_quote = end;
    while (last_quote > p && last_quote[-1] != '"')
        --last_quote;
    // The closing quote must lie behind the opening one; a lone quote, or none at all, is refused
    // here.
    if (*p != '"' || last_quote - 1 <= p)
        return zelk_kw_fail(cd, 0, quotes);
    const char *close = last_quote - 1; // the closing quote
    const char *form = p + 1;
    char delimiter = '/';
    const char *first = form; // the opening delimiter
    // With m the next character becomes the delimiter: in "m#a/b#" first points at the '#', and
    // the slash is ordinary text.
    if (*form == 'm') {
        first = form + 1;
        if (first >= close)
            return zelk_kw_fail(cd, 0, "No delimiter in pcre keyword");
        delimiter = *first;
        if (regex_space(delimiter) || letter_or_digit(delimiter))
            return zelk_kw_fail(
                cd, 0, "Space/letter/digit cannot be used as ending delimiter in pcre keyword");
    } else if (*form != '/') {
        return zelk_kw_fail(cd, 0, "Regexp needs to be enclosed in delimiter / in pcre keyword");
    }
    // Searching back from the closing quote finds the last delimiter, so earlier ones belong to
    // the expression. In "/ab/i", counted from the opening quote, first is 1, close is 6 and last
    // stops at 4; the text starts at 2 with length 2, and the flags are the single character at 5.
    const char *last = close;
    while (last > first && *last != delimiter)
        --last;
    // A distance of 0 means that only one delimiter was found, 1 that nothing stands between the
    // two.
    if (last - first < 2)
        return zelk_kw_fail(cd, 0, "Empty regexp or missing delimiter in pcre keyword");
    if (!read_flags(&kw->abs, last + 1, close))
        return -1;
    const char *text = first + 1;
    const auto length = static_cast<uint32_t>(last - text);
    // Reading one character is fine here, as the distance check leaves at least one in the
    // expression.
    if (*text == '^')
        zelk_kw_abs_set_caret(&kw->abs);
    // The length is passed along because the expression is followed by its delimiter, not by a
    // terminator.
    kw->regex = zelk_pmglob_string_create(text, length, -1, 0);
    if (!kw->regex)
        return zelk_kw_fail(cd, 1, "Failed to allocate the pcre keyword's string");
    return 0;
}

} // namespace

// ---- the handler ----

int zelk_kw_pcre_re_parse(zelk_kw_abs *abs, char **cursor, zelk_kw_creation_data *cd) {
    char *value = *cursor, *comma = nullptr;
    if (zelk_kw_abs_get_next_value(&value, &comma) != 0)
        return zelk_kw_fail(cd, 0, "Failed to retrieve the first attribute in pcre keyword");
    // The value ends at its comma while it is read.
    *comma = '\0';
    // The result is held until the comma is back, so the rule text is whole again after a failure
    // too. The cursor moves only on success.
    const int rc = parse_value(as_pcre(abs), value, comma, cd);
    *comma = ',';
    if (rc != 0)
        return -1;
    *cursor = comma + 1;
    return 0;
}

// ---- create ----

namespace {

constexpr zelk_kw_attr kPcreTable[] = {
    {"pcre:", zelk_kw_pcre_re_parse},
    {"nocase,", zelk_kw_abs_nocase_parse},
    {"relative,", zelk_kw_abs_relative_parse},
    {"nmon,", zelk_kw_abs_nmon_parse},
    {"keep_offset,", zelk_kw_abs_keep_offset_parse},
    {"depth", zelk_kw_abs_depth_parse},
    {"offset", zelk_kw_abs_offset_parse},
    {"part:", zelk_kw_abs_part_parse},
};
// Has no keep_offset row, unlike the table for pcre; the writing back respects this and emits that
// attribute for pcre alone.
constexpr zelk_kw_attr kReTable[] = {
    {"re:", zelk_kw_pcre_re_parse},
    {"nocase,", zelk_kw_abs_nocase_parse},
    {"relative,", zelk_kw_abs_relative_parse},
    {"nmon,", zelk_kw_abs_nmon_parse},
    {"depth", zelk_kw_abs_depth_parse},
    {"offset", zelk_kw_abs_offset_parse},
    {"part:", zelk_kw_abs_part_parse},
};

const char *engine_name(uint32_t type) {
    return type == ZELK_TIER2_REM ? "REM" : "PCRE";
}

} // namespace

// The set_flags array needs one entry for each table row. The incoming patt_flags are the caller's
// fixed options, to which those from the rule text are added.
zelk_kw_abs *zelk_kw_pcre_re_create(zelk_kw_creation_data *cd, const zelk_kw_attr *table,
                                    int *set_flags, uint32_t rows, uint32_t patt_flags) {
    const char *f = "zelk_kw_pcre_re_create";
    if (!cd || !cd->kw_text || !table || !set_flags) {
        ZELK_DPRINT_NOTICE(kTopic, ZELK_ILLEGAL_ARGS, f);
        return nullptr;
    }
    auto *kw = static_cast<zelk_kw_pcre *>(PM_KMALLOC(sizeof(zelk_kw_pcre), f));
    if (!kw) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: failed to allocate the pcre keyword\n", f);
        return nullptr;
    }
    std::memset(kw, 0, sizeof *kw);
    // The owner below may destroy the record before it has an expression or an engine, so the
    // pointers must be null and the type NONE before it takes over.
    kw->tier2.type = ZELK_TIER2_NONE;
    zk::owner<zelk_kw_pcre, destroy_record> record(kw);
    zelk_kw_abs_init(&kw->abs, cd->type,
                     ZELK_KW_PROP_ABSOLUTE | ZELK_KW_PROP_MONOTONOUS | ZELK_KW_PROP_CHANGES_OFFSET);
    if (zelk_kw_abs_addattrs(&kw->abs, cd->kw_text, table, set_flags, rows, cd) != 0)
        return nullptr;
    // These properties are complete only after the attributes have been parsed, which is why the
    // translation waits until here.
    const zelk_kw_abs *h = &kw->abs;
    if (zelk_kw_abs_is_nocase(h))
        patt_flags |= ZELK_PM_PATT_CASELESS;
    if (zelk_kw_abs_is_multiline(h))
        patt_flags |= ZELK_PM_COMP_MULTILINE;
    if (zelk_kw_abs_is_dotall(h))
        patt_flags |= ZELK_PM_COMP_DOTALL;
    if (zelk_kw_abs_is_extended(h))
        patt_flags |= ZELK_PM_COMP_EXTENDED;
    if (zelk_kw_abs_is_dollar_endonly(h))
        patt_flags |= ZELK_PM_COMP_DOLLAR_ENDONLY;
    const uint32_t type = (patt_flags & ZELK_PM_PATT_USE_REM) ? ZELK_TIER2_REM : ZELK_TIER2_PCRE;
    zelk_tier2_s tier2{type, nullptr};
    // No LSS is wanted of the engine; one it names anyway is the caller's to free.
    char *lss = nullptr;
    uint32_t lss_len = 0, lss_part = 0;
    const int rc = zelk_tier2_compile(cd->pm_set, &tier2, kw->regex, 0, patt_flags, &lss, &lss_len,
                                      &lss_part, 1, cd->part_dictionary, cd->global_params,
                                      cd->pattern_extra, cd->user_id, cd->error);
    // Freed before rc is looked at, so a failed compile does not leave it behind either.
    if (lss)
        PM_KFREE(lss, size_t(lss_len) + 1, f);
    if (rc != 0) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: failed to compile %s regex. Error: %s\n", f,
                           engine_name(type),
                           cd->error && cd->error->message ? cd->error->message : "");
        return nullptr;
    }
    // The engine enters the record only after a successful compile. Until then the handle there is
    // null, and destroying the record leaves engines alone.
    kw->tier2 = tier2;
    return &record.release()->abs;
}

zelk_kw_abs *zelk_kw_pcre_create(zelk_kw_creation_data *cd) {
    int set_flags[std::size(kPcreTable)] = {};
    return zelk_kw_pcre_re_create(cd, kPcreTable, set_flags, std::size(kPcreTable), 0);
}

// The fixed option makes the shared create choose the REM engine; pcre passes 0 and gets PCRE.
zelk_kw_abs *zelk_kw_re_create(zelk_kw_creation_data *cd) {
    int set_flags[std::size(kReTable)] = {};
    return zelk_kw_pcre_re_create(cd, kReTable, set_flags, std::size(kReTable),
                                  ZELK_PM_PATT_USE_REM);
}

// ---- execute ----

namespace {

// Carries the callback's answer back to execute. The separate found field is needed because 0 is
// also a possible end offset.
struct first_match {
    uint32_t end;
    uint32_t found;
};

} // namespace

// The end offset counts from the start of the window, since the engine is given buf + start;
// execute adds start back. Clearing cont marks the run as finished.
int zelk_kw_pcre_re_match_cb(zelk_pm_exec_opq *ctx, uint32_t end_offset, uint8_t *, int) {
    auto *result = static_cast<first_match *>(ctx->user_data);
    result->end = end_offset;
    result->found = 1;
    ctx->cont = 0;
    return 0;
}

int zelk_kw_pcre_re_execute(zelk_kw_abs *abs, const uint8_t *buf, uint32_t, zelk_vbuf *,
                            uint32_t start, uint32_t size, int came_back, uint32_t *state,
                            uint32_t *next_offset, int *is_match, zelk_pm_exec_opq *ctx,
                            int32_t *) {
    const char *f = "zelk_kw_pcre_re_execute";
    auto *kw = as_pcre(abs);
    *next_offset = start;
    *is_match = 0;
    // The state holds the last start plus one, so that 0 can mean no run yet. After a run from 5
    // it is 6; a monotonous keyword then asked to start at 8 meets 8 >= 5 and returns without a
    // match. A call with came_back set skips both the check and the update, as the check would
    // otherwise end its search from a later start.
    if (!came_back) {
        // A monotonous expression that already ran from an earlier start over a window that
        // covers this one finds nothing new.
        if (*state != 0 && start >= *state - 1 && zelk_kw_abs_is_monotonous(abs)) {
            ZELK_KW_EXEC_PRINT("%s: monotonous keyword and prev_offset %u <= start offset %u - "
                               "no match \n",
                               f, *state - 1, start);
            return 0;
        }
        *state = start + 1;
    }
    // An empty window is a plain non-match, not an error, and the state above has already recorded
    // this start.
    if (size == 0)
        return 0;
    first_match result{0, 0};
    // The engine reports into this context, so the caller's callback and cont stay untouched; the
    // caller's context receives nothing but a match start.
    zelk_pm_exec_opq mine{};
    mine.on_match = zelk_kw_pcre_re_match_cb;
    mine.user_data = &result;
    mine.cont = 1;
    // Starts out negative so that a start the engine does not fill in cannot be mistaken for
    // offset 0.
    mine.match_start = -2;
    const uint8_t *bufs[1] = {buf + start};
    uint32_t lens[1] = {size};
    zelk_queue *queue = nullptr;
    const int rc = zelk_tier2_exec(&kw->tier2, bufs, lens, 1, nullptr, 0, &queue,
                                   ZELK_PM_EXEC_STOP_AT_FIRST | ZELK_PM_EXEC_MATCH_START, &mine);
    // The next offset lies one past the reported end: with start 10 and end 4 it becomes 15.
    if (rc == 0 && result.found) {
        *is_match = 1;
        *next_offset = start + result.end + 1;
        // An unknown start (negative) leaves the execution's as it is.
        if (ctx && mine.match_start >= 0)
            ctx->match_start = static_cast<int>(start) + mine.match_start;
    } else if (rc == 0 && queue) {
        // Without a callback hit, a match may still wait in the queue. One entry is enough to
        // decide the result; its offset is converted in the same way, but no match start is passed
        // on.
        if (auto *m = static_cast<zelk_pmglob_match_data *>(zelk_dequeue(queue))) {
            *is_match = 1;
            *next_offset = start + m->offset + 1;
            zelk_pmglob_match_data_free(m);
        }
    }
    // Done before rc is checked, so a failed run releases its queue as well.
    if (queue)
        zelk_queue_cleanup(queue);
    if (rc != 0) {
        ZELK_KW_EXEC_PRINT("%s failed to execute pcre/re\n", f);
        return -1;
    }
    return 0;
}

// ---- image ----

uint32_t zelk_kw_pcre_re_get_serialized_size(const zelk_kw_abs *abs) {
    const zelk_kw_pcre *kw = as_pcre(abs);
    const zelk_tier2_ops *row = zelk_tier2_row(&kw->tier2);
    const int n = row ? row->get_serialize_size(kw->tier2.handle) : -4;
    if (n < 0) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: zelk_kw_data_get_serialized_size failed\n",
                           "zelk_kw_pcre_re_get_serialized_size");
        // Zero is the failure value; serialize tests for it and refuses to write.
        return 0;
    }
    // The header, four bytes for the engine type, then the engine's own n bytes.
    return ZELK_KW_ABS_IMAGE_SIZE + 4 + static_cast<uint32_t>(n);
}

int zelk_kw_pcre_re_serialize(const zelk_kw_abs *abs, uint8_t **cursor, uint32_t *remaining) {
    const char *f = "zelk_kw_pcre_re_serialize";
    const zelk_kw_pcre *kw = as_pcre(abs);
    const uint32_t needed = zelk_kw_pcre_re_get_serialized_size(abs);
    // The full size is checked before the first byte goes out, so a buffer that is too small is
    // refused with the cursor unmoved.
    if (!cursor || !*cursor || !remaining || needed == 0 || needed > *remaining) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: needed_size (%d) > *buf_size (%d)\n", f, (int)needed,
                           remaining ? (int)*remaining : 0);
        return -1;
    }
    // The type has to come before the engine's bytes, because deserialize picks the engine by it.
    // The regex field itself is not written.
    if (zk::image_write(cursor, remaining, [kw](zk::image_writer &w) {
            zelk_kw_abs_write(&kw->abs, w);
            w.u32(kw->tier2.type);
        }) != 0) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: failed to serialize abs kw\n", f);
        return -1;
    }
    // The row cannot be null here: without one the size would have been 0 and the function would
    // have returned.
    const zelk_tier2_ops *row = zelk_tier2_row(&kw->tier2);
    if (row->serialize(kw->tier2.handle, cursor, remaining) != 0) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: failed to serialize tier2\n", f);
        return -1;
    }
    return 0;
}

zelk_kw_abs *zelk_kw_pcre_re_deserialize(zelk_pm_set *set, zelk_deserialize_reader *r) {
    const char *f = "zelk_kw_pcre_re_deserialize";
    auto *kw = as_pcre(zelk_kw_image_read_record(r, sizeof(zelk_kw_pcre), f));
    if (!kw)
        return nullptr;
    // Set before the guard below exists, so that a refusal on the way does not free an engine that
    // was never loaded.
    kw->tier2.type = ZELK_TIER2_NONE;
    // The record goes with the reader's context: a handle read into shared memory is freed
    // there.
    zk::scope_guard undo([&] { zelk_kw_pcre_re_destroy(&kw->abs, r->shmem); });
    if (kw->abs.type != ZELK_KW_TYPE_PCRE && kw->abs.type != ZELK_KW_TYPE_RE)
        return zk::image_refused(f, kImage, "not a pcre keyword");
    zk::image_reader rd(r->cursor, r->left, r->vbuf, r->vbuf_pos);
    uint32_t type = ZELK_TIER2_NONE;
    if (!rd.u32(type))
        return zk::image_refused(f, kImage, "short image");
    // Only the two expression engines: a rule engine inside would nest managers without end,
    // and the domain engine expects a context of its own.
    if (type != ZELK_TIER2_PCRE && type != ZELK_TIER2_REM)
        return zk::image_refused(f, kImage, "engine type");
    zelk_tier2_s tier2{type, nullptr};
    // The type check above leaves only engines that have a row. The engine reads on from where the
    // type ended.
    tier2.handle = zelk_tier2_row(&tier2)->deserialize(set, r);
    if (!tier2.handle) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: failed to deserialize tier2\n", f);
        return nullptr;
    }
    kw->tier2 = tier2;
    // Only now, with the handle in the record, does the caller become its owner.
    undo.dismiss();
    return &kw->abs;
}

// Also takes half-built records, as the engine is freed only when both a row and a handle are
// present. The shmem argument must be the memory the handle was read into; records made by create
// pass null.
void zelk_kw_pcre_re_destroy(zelk_kw_abs *abs, void *shmem) {
    if (!abs)
        return;
    zelk_kw_pcre *kw = as_pcre(abs);
    zelk_pmglob_string_destroy(kw->regex);
    if (const zelk_tier2_ops *row = zelk_tier2_row(&kw->tier2); row && kw->tier2.handle)
        row->destroy(kw->tier2.handle, shmem);
    PM_KFREE(kw, sizeof(zelk_kw_pcre), "zelk_kw_pcre_re_destroy");
}

// ---- writing back as rule text ----

int zelk_kw_construct_kw_pcre(const zelk_kw_abs *abs, char *dst, int32_t *remaining, int32_t *total,
                              const char *kw_name, const char *part_name) {
    const char *f = "zelk_kw_construct_kw_pcre";
    if (zelk_kw_validate_string_construction_params(abs, dst, remaining, total, f) != 0)
        return -1;
    const zelk_kw_pcre *kw = as_pcre(abs);
    // The text is taken from the regex field, which the parse fills and the image does not carry;
    // a keyword without it cannot be written back.
    if (!kw->regex || !kw->regex->pattern) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: invalid regex buffer\n", f);
        return -1;
    }
    auto put = [&](const char *text) {
        return zelk_kw_construct_append_str(dst, remaining, total, text, f) == 0;
    };
    // At most six flags are added, and the zeroed array of eight supplies the terminator. A
    // keyword with nocase and dotall gives "is".
    char flags[8] = "";
    size_t n = 0;
    for (const auto &[on, flag] :
         {std::pair{zelk_kw_abs_is_nocase(abs), 'i'}, std::pair{zelk_kw_abs_is_multiline(abs), 'm'},
          std::pair{zelk_kw_abs_is_dotall(abs), 's'}, std::pair{zelk_kw_abs_is_extended(abs), 'x'},
          std::pair{zelk_kw_abs_is_dollar_endonly(abs), 'E'},
          std::pair{!zelk_kw_abs_is_absolute(abs), 'R'}})
        if (on)
            flags[n++] = flag;
    const bool negated = zelk_kw_abs_is_negated(abs);
    const char *name = kw_name ? kw_name : zelk_kw_types[abs->type].name;
    // Whatever delimiter the rule used, slashes are written. An expression a/b becomes "/a/b/",
    // which parses back correctly because the parser looks for the last slash. The chain stops at
    // the first append that fails, leaving the text written so far in dst.
    if (zelk_kw_construct_kw_name(abs, dst, remaining, total, name) != 0 ||
        (negated && !put("!")) || !put("\"/") ||
        zelk_kw_construct_append(dst, remaining, total, kw->regex->pattern, kw->regex->size,
                                 kw->regex->size, f) != 0 ||
        !put("/") || !put(flags) || !put("\"") ||
        zelk_kw_construct_genral_attributes(abs, dst, remaining, total,
                                            ZELK_KW_GEN_OFFSET | ZELK_KW_GEN_DEPTH) != 0)
        return -1;
    // What the flags do not say: without these the text would compile into another keyword.
    if (!zelk_kw_abs_is_monotonous(abs) && !put(",nmon"))
        return -1;
    // Limited to pcre because the table for re has no row that would accept this attribute.
    if (abs->type == ZELK_KW_TYPE_PCRE && !negated && !zelk_kw_abs_changes_offset(abs) &&
        !put(",keep_offset"))
        return -1;
    if (part_name && (!put(", part: ") || !put(part_name)))
        return -1;
    return put(";") ? 0 : -1;
}

// ---- the records: re differs in create ----

constexpr zelk_kw_vtable zelk_kw_pcre_vtable = {
    .create = zelk_kw_pcre_create,
    .execute = zelk_kw_pcre_re_execute,
    .get_serialized_size = zelk_kw_pcre_re_get_serialized_size,
    .serialize = zelk_kw_pcre_re_serialize,
    .deserialize = zelk_kw_pcre_re_deserialize,
    .destroy = zelk_kw_pcre_re_destroy,
    .construct = zelk_kw_construct_kw_pcre,
};

// Copies the whole pcre table and replaces one entry, so a change to another entry there applies
// to re as well.
constexpr zelk_kw_vtable zelk_kw_re_vtable = [] {
    zelk_kw_vtable ops = zelk_kw_pcre_vtable;
    ops.create = zelk_kw_re_create;
    return ops;
}();
