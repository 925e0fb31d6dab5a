// Pattern lists: the add functions with their metadata blocks, entries, the dump, the
// pre-processing copy and the bounded-word rewrite, and the exported-record reader.
#include "pm/zelk_pm_patterns.h"

#include <cstring>

#include "foundation/zelk_alloc.h"
#include "foundation/zelk_debug.h"
#include "foundation/zelk_tunables.h"
#include "platform/plat_list.h"
#include "pm/zelk_pm_engines.h"
#include "zelk_pm_glue.h"

namespace {

// The parser's messages print under this flag topic.
const char *const kMetaTopic = "zelk_debug_multi_flag_define_debug_flag(0x00000200, 0)";
const char *const kMetaFunc = "zelk_pm_patterns_parse_metadata";
// All add functions report, and insert into the list, under this one name, so a message that
// carries it does not tell which of them was called.
const char *const kAddFunc = "zelk_pm_patterns_add_pattern_with_LSS_with_attribs";
const char *const kExportTopic = "Z_ERROR | Z_PM | Z2_ACCEL_PM";

// One word of a metadata block: when it is found, its bits are set in the flags if set is true and
// cleared if it is false. Two words may share a bit, and then the later one in the block wins:
// "{caseless;case}:abc" ends with the caseless bit clear.
struct MetaWord {
    const char *text;
    uint32_t len;
    uint32_t bits;
    bool set;
};
// In the order the words are tried: "caseless" must come before its prefix "case".
constexpr MetaWord kMetaWords[] = {
    {"caseless", 8, ZELK_PM_PATT_CASELESS, true}, {"case", 4, ZELK_PM_PATT_CASELESS, false},
    {"literal", 7, ZELK_PM_PATT_LITERAL, true},   {"shortlss", 8, ZELK_PM_PATT_SHORTLSS, true},
    {"bound", 5, ZELK_PM_PATT_BOUND, true},
};

// Returns -1 so that the record reader can report and fail in one statement.
int refuse_record(const char *func) {
    ZELK_DPRINT_ERR(kExportTopic, "%s: Insufficient space for pattern deserialization\n", func);
    return -1;
}

// Gives the entry destructor the void * signature the list calls for its elements.
void destroy_entry_element(void *element) {
    zelk_pm_patterns_one_pattern_destroy(static_cast<zelk_pm_one_pattern *>(element));
}

// Only reports: the entry is still created from the text. The search runs over len bytes, not up
// to a terminator, because a pattern may hold a zero byte anywhere.
void report_nul(const char *what, const char *text, uint32_t len) {
    if (zelk_pm_allow_null_in_pattern || !std::memchr(text, 0, len))
        return;
    ZELK_DPRINT_NOTICE("Z_PM",
                       "%s: NULL character is not supported in %s - please use \\x00 instead. "
                       "problematic %s: %s\n",
                       "zelk_pm_patterns_one_pattern_create", what, what,
                       pm_str_printable(text, len));
}

// Every add function ends here.
int add_entry(zelk_pm_patterns *list, const char *lss, uint32_t lss_len, const char *re,
              uint32_t re_len, uint32_t user_id, uint32_t fixed_len, uint32_t flags, uint32_t type,
              uint16_t ctx_flags, uint32_t extra) {
    ZELK_DPRINT_INFO("Z_PM",
                     "%s: Entered with: pattern: %p, LSS_len: %u, LSS: %p, RE_len: %u, "
                     "RE: %p\n",
                     kAddFunc, static_cast<void *>(list), lss_len, static_cast<const void *>(lss),
                     re_len, static_cast<const void *>(re));
    // A pointer without a length, or a length without a pointer, counts as absent and is passed on
    // as NULL and 0. One of the two strings is enough: plain strings, words and domains come with
    // an LSS alone, expressions often with an RE alone.
    bool has_lss = lss && lss_len > 0, has_re = re && re_len > 0;
    if (!list || (!has_lss && !has_re)) {
        ZELK_DPRINT_ERR("Z_ERROR Z_PM",
                        "%s: Invalid arguments: pattern: %p, LSS_len: %u, LSS: %p, RE_len: %u, "
                        "RE: %p\n",
                        kAddFunc, static_cast<void *>(list), lss_len,
                        static_cast<const void *>(lss), re_len, static_cast<const void *>(re));
        return -1;
    }
    zelk_pm_one_pattern *entry = zelk_pm_patterns_one_pattern_create(
        has_lss ? lss_len : 0, has_lss ? lss : nullptr, has_re ? re_len : 0, has_re ? re : nullptr,
        user_id, fixed_len, flags, type, ctx_flags, extra);
    if (!entry) {
        ZELK_DPRINT_ERR("Z_ERROR Z_PM", "%s: Error creating one_pattern\n", kAddFunc);
        return -1;
    }
    // The list owns the entry only once the insert succeeds. Until then it belongs to this
    // function, which must free it or it would leak.
    if (!lst_insert(list, entry, kAddFunc)) {
        zelk_pm_patterns_one_pattern_destroy(entry);
        return -1;
    }
    return 0;
}

// Strings and domains: the text after an optional block of words.
int add_literal(zelk_pm_patterns *list, const char *text, uint32_t len, uint32_t user_id,
                uint32_t flags, uint32_t type) {
    // The parser moves text and len past the block and changes the local flags, so the entry sees
    // only what follows. "{caseless}:abc" with length 14 becomes "abc" with length 3 and the
    // caseless bit set. LSS(...) is not read here, since the whole text serves as the LSS. A NULL
    // text fails in the parser.
    if (zelk_pm_patterns_parse_metadata(nullptr, nullptr, &text, &len, &flags, 0) != 0)
        return -1;
    // The string matches only itself, so its length after the block is also the fixed match
    // length.
    return add_entry(list, text, len, nullptr, 0, user_id, len, flags, type, 0, 0);
}

// Shared by the keyword-rule functions. The rule must be NUL-terminated, as its length is taken
// with strlen. A NULL rule counts as empty, and then the entry is accepted only if an LSS is
// given. Rules get no fixed length and no metadata parsing, so a leading '{' has no special
// meaning here.
int add_kw(zelk_pm_patterns *list, const char *lss, uint32_t lss_len, const char *rule,
           uint32_t user_id, uint32_t flags, uint16_t ctx_flags, uint32_t extra) {
    uint32_t rule_len = rule ? static_cast<uint32_t>(std::strlen(rule)) : 0;
    return add_entry(list, lss, lss_len, rule, rule_len, user_id, 0, flags, ZELK_PM_TYPE_KW,
                     ctx_flags, extra);
}

} // namespace

// ---- lists ----

zelk_pm_patterns *zelk_pm_patterns_create(void) {
    // The destructor is handed over at creation, so entries must come from
    // zelk_pm_patterns_one_pattern_create or be allocated in the same way.
    zelk_pm_patterns *list = lst_create_destr(destroy_entry_element, __func__);
    if (!list)
        ZELK_DPRINT_ERR("Z_ERROR Z_PM", "%s: Creating patterns list returned NULL\n", __func__);
    return list;
}

void zelk_pm_patterns_destroy(zelk_pm_patterns *list) {
    lst_destroy(list);
}

// Prints to the debug output whatever the debug flags are. A NULL list prints a count of 0 and no
// entries. The return value is 0 in both cases.
int zelk_pm_patterns_dump(zelk_pm_patterns *list) {
    const char *const dashes = "--------------------------------------------\n";
    zelk_us_adaptor_kdprintf("\n----- DUMPING PM_PATTERNS at %p -----\n",
                             static_cast<void *>(list));
    zelk_us_adaptor_kdprintf("Number of patterns in this pm_patterns is: %d\n",
                             list ? lst_nelements(list) : 0);
    unsigned num = 0;
    void *element = nullptr;
    // Each call takes the previous position and yields the next one, with the element stored
    // through the last argument. A NULL position ends the walk.
    for (lst_pos p = list ? lst_iterate(list, nullptr, &element) : nullptr; p;
         p = lst_iterate(list, p, &element)) {
        auto *e = static_cast<zelk_pm_one_pattern *>(element);
        zelk_us_adaptor_kdprintf("%s", dashes);
        zelk_us_adaptor_kdprintf("     Pattern num: %u\n", ++num);
        zelk_us_adaptor_kdprintf("     LSS: %s\n",
                                 e->lss ? zelk_pmglob_string_to_debug_charp(e->lss)
                                        : "NULL (we'll try to find it during PM compilation)");
        zelk_us_adaptor_kdprintf("     RE: %s\n",
                                 e->re ? zelk_pmglob_string_to_debug_charp(e->re) : "NULL");
        zelk_us_adaptor_kdprintf("     Pattern id: %d, flags: 0x%.8x\n", (int)e->user_id, e->flags);
    }
    zelk_us_adaptor_kdprintf("%s", dashes);
    return 0;
}

// Stored with the expression type but with no RE: the string goes in as the LSS with a fixed
// length. That is how later code can tell a plain string from an expression of the same type.
int zelk_pm_patterns_add_simple_pattern(zelk_pm_patterns *list, const char *text, uint32_t length,
                                        uint32_t user_id, uint32_t flags) {
    return add_literal(list, text, length, user_id, flags, ZELK_PM_TYPE_RE);
}

int zelk_pm_patterns_add_domain_pattern(zelk_pm_patterns *list, const char *domain, uint32_t length,
                                        uint32_t user_id, uint32_t flags) {
    return add_literal(list, domain, length, user_id, flags, ZELK_PM_TYPE_DOMAIN);
}

// Adds an expression with an optional LSS. A metadata block at the start of the expression may
// change the flags and name an LSS of its own, which then replaces the one given as an argument.
// With the argument "xyz" and the expression "{LSS(abc)}:abc.*", the entry gets the LSS "abc" and
// the RE "abc.*". An invalid block refuses the whole pattern.
int zelk_pm_patterns_add_pattern_with_LSS(zelk_pm_patterns *list, const char *lss,
                                          uint32_t lss_length, const char *expression,
                                          uint32_t length, uint32_t user_id, uint32_t flags) {
    const char *meta_lss = nullptr;
    uint32_t meta_lss_len = 0;
    if (zelk_pm_patterns_parse_metadata(&meta_lss, &meta_lss_len, &expression, &length, &flags,
                                        1) != 0)
        return -1;
    // An empty LSS(...) counts as none.
    if (meta_lss_len > 0) {
        lss = meta_lss;
        lss_length = meta_lss_len;
    }
    return add_entry(list, lss, lss_length, expression, length, user_id, 0, flags, ZELK_PM_TYPE_RE,
                     0, 0);
}

// With no LSS argument, the entry has one only if the metadata names it. Otherwise it stays NULL
// and is left for the compile to find.
int zelk_pm_patterns_add_pattern(zelk_pm_patterns *list, const char *expression, uint32_t length,
                                 uint32_t user_id, uint32_t flags) {
    return zelk_pm_patterns_add_pattern_with_LSS(list, nullptr, 0, expression, length, user_id,
                                                 flags);
}

// Unlike strings and domains, a word is not searched for metadata: "{case}:a" is stored as those
// eight characters.
int zelk_pm_patterns_add_word(zelk_pm_patterns *list, const char *word, uint32_t length,
                              uint32_t user_id, uint32_t flags) {
    return add_entry(list, word, length, nullptr, 0, user_id, length, flags, ZELK_PM_TYPE_WORD, 0,
                     0);
}

int zelk_pm_patterns_add_pattern_kw(zelk_pm_patterns *list, const char *lss, uint32_t lss_length,
                                    const char *rule, uint32_t user_id, uint32_t extra) {
    return add_kw(list, lss, lss_length, rule, user_id, 0, 0, extra);
}

int zelk_pm_patterns_add_pattern_kw_with_attribs(zelk_pm_patterns *list, const char *lss,
                                                 uint32_t lss_length, const char *rule,
                                                 uint32_t user_id, uint16_t ctx_flags,
                                                 uint32_t extra) {
    return add_kw(list, lss, lss_length, rule, user_id, 0, ctx_flags, extra);
}

// The flag is the only difference from the variant with attributes. It also makes the entry's
// fixed length 0, whatever length is passed on creation.
int zelk_pm_patterns_add_pattern_kw_nohistory(zelk_pm_patterns *list, const char *lss,
                                              uint32_t lss_length, const char *rule,
                                              uint32_t user_id, uint16_t ctx_flags,
                                              uint32_t extra) {
    return add_kw(list, lss, lss_length, rule, user_id, ZELK_PM_PATT_NO_HISTORY, ctx_flags, extra);
}

// ---- entries ----

zelk_pm_one_pattern *zelk_pm_patterns_one_pattern_create(uint32_t lss_length, const char *lss,
                                                         uint32_t re_length, const char *re,
                                                         uint32_t user_id, uint32_t fixed_len,
                                                         uint32_t flags, uint32_t type,
                                                         uint16_t ctx_flags, uint32_t extra) {
    // Both strings are copied into new objects of the entry, so the caller's buffers need not
    // outlive the call. A NULL pointer means the string is absent. The caller owns the result
    // until a list takes it.
    void *mem = PM_KMALLOC(sizeof(zelk_pm_one_pattern), __func__);
    if (!mem)
        return nullptr;
    // The empty braces zero every field. The failure path below relies on it: it destroys the
    // entry while one or both strings may still be NULL.
    auto *e = new (mem) zelk_pm_one_pattern{};
    if (lss) {
        report_nul("LSS", lss, lss_length);
        // The LSS carries the id -1, while the RE below carries the user id. Zero bytes are
        // replaced only in the RE.
        e->lss = zelk_pmglob_string_create(lss, lss_length, -1, flags);
    }
    if (re) {
        report_nul("RE", re, re_length);
        e->re = zelk_pmglob_string_create_replace_nulls(re, re_length, (int32_t)user_id, flags);
    }
    // A string that was asked for but could not be made fails the entry. Keeping it would make it
    // look like a pattern given without that string.
    if ((lss && !e->lss) || (re && !e->re)) {
        zelk_pm_patterns_one_pattern_destroy(e);
        return nullptr;
    }
    e->user_id = user_id;
    // A fixed length given together with the no-history flag is dropped, so the entry counts as
    // having no known match length.
    e->fixed_len = (flags & ZELK_PM_PATT_NO_HISTORY) ? 0 : fixed_len;
    e->flags = flags;
    e->ctx_flags = ctx_flags;
    e->type = type;
    e->extra = extra;
    return e;
}

// Also frees the copies made by zelk_pm_copy_users_curr_patt. Those are allocated with the same
// size, which the sized free below depends on. Either string may be NULL.
void zelk_pm_patterns_one_pattern_destroy(zelk_pm_one_pattern *entry) {
    if (!entry)
        return;
    zelk_pmglob_string_destroy(entry->lss);
    zelk_pmglob_string_destroy(entry->re);
    PM_KFREE(entry, sizeof(zelk_pm_one_pattern), "zelk_pm_patterns_one_pattern_destroy");
}

namespace {
// Common to the four getters. A NULL entry raises an assert message, while an entry without the
// wanted string gives NULL silently. The getters turn both cases into NULL or 0.
const zelk_pmglob_string *entry_string(const zelk_pm_one_pattern *entry, bool lss,
                                       const char *func) {
    if (!entry) {
        ZELK_ASSERT_MSG("%s: Ilegal arguments\n", func);
        return nullptr;
    }
    return lss ? entry->lss : entry->re;
}
} // namespace

const char *zelk_pm_one_pattern_get_lss_str(const zelk_pm_one_pattern *entry) {
    const zelk_pmglob_string *s = entry_string(entry, true, __func__);
    return s ? s->pattern : nullptr;
}
uint32_t zelk_pm_one_pattern_get_lss_size(const zelk_pm_one_pattern *entry) {
    const zelk_pmglob_string *s = entry_string(entry, true, __func__);
    return s ? s->size : 0;
}
// The text still belongs to the entry. It is gone once the entry is destroyed, or once
// zelk_pm_create_bounded_patt replaces the RE.
const char *zelk_pm_one_pattern_get_re_str(const zelk_pm_one_pattern *entry) {
    const zelk_pmglob_string *s = entry_string(entry, false, __func__);
    return s ? s->pattern : nullptr;
}
uint32_t zelk_pm_one_pattern_get_re_size(const zelk_pm_one_pattern *entry) {
    const zelk_pmglob_string *s = entry_string(entry, false, __func__);
    return s ? s->size : 0;
}

// ---- metadata ----

int zelk_pm_patterns_parse_metadata(const char **lss, uint32_t *lss_len, const char **text,
                                    uint32_t *text_len, uint32_t *flags, int allow_lss) {
    // lss and lss_len are not checked here because they may be NULL, which simply turns off the
    // reading of LSS(...).
    if (!text || !*text || !text_len || !flags) {
        ZELK_DPRINT_NOTICE(kMetaTopic, "%s: invalid arguments given", kMetaFunc);
        return -1;
    }
    const char *t = *text;
    const uint32_t len = *text_len;
    // No leading '{' means no metadata, and the text is left as it is. A text that does start with
    // '{' must hold a complete block: "{a}b" fails instead of being taken literally.
    if (len == 0 || t[0] != '{')
        return 0;
    const bool lss_wanted = allow_lss && lss && lss_len;
    bool lss_read = false;
    uint32_t pos = 0; // the '{' or ';' before the rest
    // Each turn reads one word, starting after the separator at pos, and leaves pos on the
    // character that follows the word. In "{caseless;LSS(abc)}:x.*" pos goes 0, 9, 18: the ';' at
    // 9 starts another turn, the '}' at 18 ends the loop, and the text becomes "x.*" with length
    // 3. A continue goes to the loop condition, so that test runs after every kind of word.
    do {
        const char *rest = t + pos + 1;
        const uint32_t rest_len = len - pos - 1;
        if (lss_wanted && !lss_read && rest_len > 4 && std::memcmp(rest, "LSS(", 4) == 0) {
            // The LSS ends at the first ')', so it may contain ';' or '}' but not ')'. The result
            // points into the caller's text and is not a copy.
            const char *close = static_cast<const char *>(std::memchr(rest + 4, ')', rest_len - 4));
            if (!close) {
                ZELK_DPRINT_NOTICE(kMetaTopic, "%s: no closing braces for LSS flag\n", kMetaFunc);
                return -1;
            }
            *lss = rest + 4;
            *lss_len = static_cast<uint32_t>(close - (rest + 4));
            // Only the first LSS(...) is read. A later one, or one where none is wanted, is
            // handled as an unknown word and skipped.
            lss_read = true;
            pos = static_cast<uint32_t>(close + 1 - t);
            continue;
        }
        const MetaWord *word = nullptr;
        for (const MetaWord &w : kMetaWords) {
            // A prefix test, and only on a rest longer than the word.
            if (w.len < rest_len && std::memcmp(rest, w.text, w.len) == 0) {
                word = &w;
                break;
            }
        }
        // Nothing checks here that the word is complete. In "{cases}:x" the word "case" matches
        // and pos stops on the 's', which is neither ';' nor '}', so the test after the loop fails
        // the block.
        if (word) {
            *flags = word->set ? (*flags | word->bits) : (*flags & ~word->bits);
            pos = static_cast<uint32_t>(rest + word->len - t);
            continue;
        }
        // An unknown word is skipped up to the next separator and is not an error, so
        // "{foo;caseless}:a" still sets the caseless bit. Reaching the end of the text without a
        // separator is an error.
        const char *stop = rest;
        while (stop < t + len && *stop != ';' && *stop != '}')
            ++stop;
        if (stop == t + len) {
            ZELK_DPRINT_NOTICE(kMetaTopic, "%s: invalid metadata\n", kMetaFunc);
            return -1;
        }
        ZELK_DPRINT_NOTICE(kMetaTopic, "%s: ignoring metadata flag\n", kMetaFunc);
        pos = static_cast<uint32_t>(stop - t);
    } while (pos < len && t[pos] == ';');
    // The block must close with "}:". The length test comes first so that t[pos + 1] is not read
    // past the end: "{case}" has length 6 and stops at pos 5, and so fails. On failure the text
    // and its length are unchanged, but the flags and the LSS may already hold values from words
    // read earlier. "{case}:" succeeds and leaves an empty text.
    if (pos + 1 >= len || t[pos] != '}' || t[pos + 1] != ':') {
        ZELK_DPRINT_NOTICE(kMetaTopic, "%s: metadata ending was not found\n", kMetaFunc);
        return -1;
    }
    *text = t + pos + 2;
    *text_len = len - pos - 2;
    return 0;
}

// Answers by parsing rather than by looking for a '{'. The result is 1 only if the block set a
// flag or named a non-empty LSS, so "{case}:a", which only clears a bit, gives 0, as does a text
// without a block. *has is written only on success.
int zelk_pm_pattern_has_metadata(const char *text, uint32_t length, int *has) {
    const char *const func = "zelk_pm_patterns_has_metadata";
    if (!text || length == 0 || !has) {
        ZELK_DPRINT_ERR("Z_ERROR Z_PM", "%s: invalid arguments given", func);
        return -1;
    }
    // The parser's results point into this copy, so they must not be used after the function
    // returns. The deleter carries the length because the free needs the size.
    zk::pm_unique<char> copy(static_cast<char *>(PM_KMALLOC(length, func)),
                             zk::pm_sized_free{length, func});
    if (!copy) {
        ZELK_DPRINT_ERR("Z_ERROR Z_PM", "%s: failed to duplicate RE\n", func);
        return -1;
    }
    std::memcpy(copy.get(), text, length);
    const char *t = copy.get(), *lss = nullptr;
    uint32_t len = length, lss_len = 0, flags = 0;
    if (zelk_pm_patterns_parse_metadata(&lss, &lss_len, &t, &len, &flags, 1) != 0) {
        ZELK_DPRINT_ERR("Z_ERROR Z_PM", "%s: failed to parse metadata\n", func);
        return -1;
    }
    *has = (flags != 0 || lss_len > 0) ? 1 : 0;
    return 0;
}

// ---- compile pre-processing ----

int zelk_pm_copy_users_curr_patt(const zelk_pm_one_pattern *entry, zelk_pm_one_pattern **copy) {
    // Makes a private copy for the entries whose flags call for a rewrite before the compile, so
    // that the caller's list keeps its own text. Returning 0 with *copy NULL means that no copy
    // was needed, not that it failed.
    if (!entry || !copy || (!entry->lss && !entry->re)) {
        ZELK_DPRINT_ERR("Z_ERROR Z_PM", "%s: Invalid params", __func__);
        return -1;
    }
    *copy = nullptr;
    if (!(entry->flags & (ZELK_PM_PATT_UTF8 | ZELK_PM_PATT_BOUND)))
        return 0;
    void *mem = PM_KMALLOC(sizeof(zelk_pm_one_pattern), __func__);
    if (!mem)
        return -1;
    // The copied record first shares both string pointers with the original. Both are replaced
    // below before anything can fail, because destroying the copy earlier would free the strings
    // of the caller's entry.
    auto *c = new (mem) zelk_pm_one_pattern(*entry);
    c->lss = entry->lss ? zelk_pmglob_string_dup(entry->lss) : nullptr;
    c->re = entry->re ? zelk_pmglob_string_dup(entry->re) : nullptr;
    if ((entry->lss && !c->lss) || (entry->re && !c->re)) {
        zelk_pm_patterns_one_pattern_destroy(c);
        return -1;
    }
    *copy = c;
    return 0;
}

namespace {
// Indexed by (leading '^' ? 1 : 0) + (trailing '$' ? 2 : 0); '%' stands for the core.
constexpr const char *kBoundTemplates[4] = {"^(%)|.*\\W(%)", "^(%)", "^(%)|.*\\W(%)$", "^(%)$"};
} // namespace

// Rewrites the RE in place so that a match can start only at the beginning or after a non-word
// character. The anchors are cut off, the core is put into the matching template, and the string
// is replaced. "foo" has index 0 and becomes "^(foo)|.*\W(foo)", while "^foo$" has index 3 and
// becomes "^(foo)$".
int zelk_pm_create_bounded_patt(zelk_pm_one_pattern *entry) {
    if (!entry || !entry->re) {
        ZELK_DPRINT_ERR("Z_ERROR Z_PM", "%s: bounded patterns supported only when given RE\n",
                        __func__);
        return -1;
    }
    const char *re = entry->re->pattern;
    uint32_t begin = 0, end = entry->re->size;
    const bool leading = end > 0 && re[0] == '^';
    if (leading)
        begin = 1;
    // Comparing with begin rather than 0 keeps one character from serving as both anchors and the
    // core length from going below zero.
    const bool trailing = end > begin && re[end - 1] == '$';
    if (trailing)
        --end;
    const uint32_t core_len = end - begin;
    const int index = (leading ? 1 : 0) + (trailing ? 2 : 0);
    const char *tmpl = kBoundTemplates[index];
    uint32_t result_len = 0;
    // Measures the result before allocating: each '%' counts as the core and every other character
    // as one. For "foo" that is 10 template characters plus 2 times 3, which makes 16. The copy
    // loop below must follow the same rule, or it would write past the buffer.
    for (const char *c = tmpl; *c; ++c)
        result_len += (*c == '%') ? core_len : 1;

    zk::pm_unique<char> result(static_cast<char *>(PM_KMALLOC(result_len + 1, __func__)),
                               zk::pm_sized_free{result_len + 1, __func__});
    if (!result)
        return -1;
    char *out = result.get();
    for (const char *c = tmpl; *c; ++c) {
        // Only the template is scanned for '%', so a '%' inside the core is copied as it is.
        if (*c == '%') {
            std::memcpy(out, re + begin, core_len);
            out += core_len;
        } else {
            *out++ = *c;
        }
    }
    *out = '\0';
    // The new string is made before the old one is destroyed, since it takes its id and flags from
    // the old one. A failure up to this point leaves the entry unchanged.
    zelk_pmglob_string *s =
        zelk_pmglob_string_create(result.get(), result_len, entry->re->id, entry->re->flags);
    if (!s)
        return -1;
    // Marks the results that come from the two-branch templates, whose second branch consumes
    // characters before the word.
    if (!leading)
        entry->flags |= ZELK_PM_PATT_BOUNDED_NO_CARET;
    zelk_pmglob_string_destroy(entry->re);
    entry->re = s;
    if (zelk_debug_printable(ZELK_DEBUG_SEVERITY_NOTICE, "Z_PM_INT")) {
        zelk_us_adaptor_kdprintf("%s: Result of bounded word pattern manipulation:", __func__);
        zelk_pmglob_string_dump(s);
    }
    return 0;
}

// ---- exported-pattern records ----

int zelk_pm_read_pattern_data_from_buffer(uint8_t **cursor, uint32_t *left, zelk_vbuf *vbuf,
                                          zelk_vbuf_iter *vbuf_pos, uint8_t **dst, uint32_t room) {
    // Copies one exported record from the image to *dst: a 12-byte header, then its data. The
    // source is the vbuf if one is given, else the memory at *cursor, which is why a NULL *cursor
    // is refused only without a vbuf.
    if (!cursor || !left || !dst || !*dst || (!vbuf && !*cursor)) {
        ZELK_DPRINT_ERR(kExportTopic, ZELK_INVALID_ARGS, __func__);
        return -1;
    }
    zelk_deserialize_reader r{cursor, left, vbuf, vbuf_pos, nullptr};
    uint8_t header[12];
    if (zelk_deserialize_read(&r, header, sizeof(header)) != 0)
        return refuse_record(__func__);
    // The last four header bytes hold the data length, low byte first: 05 01 00 00 gives 261.
    // Putting it together byte by byte makes the result independent of the host's byte order and
    // alignment.
    const uint32_t len = uint32_t(header[8]) | uint32_t(header[9]) << 8 |
                         uint32_t(header[10]) << 16 | uint32_t(header[11]) << 24;
    // The image must hold the data and the destination the whole record.
    if (*left < len || room < sizeof(header) || room - sizeof(header) < len)
        return refuse_record(__func__);
    if (zelk_deserialize_read(&r, *dst + sizeof(header), len) != 0)
        return refuse_record(__func__);
    // The header is stored last and *dst moves only on success, so after a failure it still points
    // to the start of this record. With 5 data bytes it moves by 17, ready for the next call.
    std::memcpy(*dst, header, sizeof(header));
    *dst += sizeof(header) + len;
    return 0;
}
