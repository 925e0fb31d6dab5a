// Compilation: a caller's pattern list becomes a matcher. Each pattern gets an internal id
// and a record, its LSS goes to a part's first-tier list, a second tier is compiled where the
// LSS alone cannot decide a match, and each part's list is compiled by the first tier.
#include "pm/zelk_pm_compile.h"

#include <cstring>
#include <new>

#include "foundation/zelk_alloc.h"
#include "foundation/zelk_debug.h"
#include "foundation/zelk_hash.h"
#include "foundation/zelk_tunables.h"
#include "platform/plat_list.h"
#include "pm/zelk_pm_exported.h"
#include "pm/zelk_pm_patterns.h"
#include "ruledb/zelk_pm_set.h"
#include "zt_kmem.h"

namespace {

const char *const kErr = "Z_ERROR Z_PM";

using LssPtr = zk::owner<zelk_pm_lss, zelk_pm_lss_destroy>;
using StringPtr = zk::owner<zelk_pmglob_string, zelk_pmglob_string_destroy>;
using EntryPtr = zk::owner<zelk_pm_one_pattern, zelk_pm_patterns_one_pattern_destroy>;

// The text a caller reads in the error record: the expression, else the string.
char *entry_text(const zelk_pm_one_pattern *e) {
    // The expression wins over the string because an entry may hold both, an expression with the
    // user's own LSS for it. An entry with neither gives a null text.
    if (e->re)
        return e->re->pattern;
    return e->lss ? e->lss->pattern : nullptr;
}

// Takes the caller's entry and not the copy made by pre_process, so the error record shows the
// pattern as the caller wrote it, before any UTF-8 or bounding rewrite.
void name_pattern(zelk_pm_error *err, const zelk_pm_one_pattern *caller_entry) {
    zelk_pm_error_set_pattern_id(err, static_cast<int>(caller_entry->user_id));
    zelk_pm_error_set_pattern_buf(err, entry_text(caller_entry));
}

// What one compile carries from pattern to pattern.
struct CompileState {
    // The matcher being built. The destructor below leaves it alone: the scope guard in
    // zelk_pm_compile_ex destroys it on failure, and setting this to null hands it to the caller.
    zelk_pm_h *pm = nullptr;
    // Borrowed, and null for a first compile. It is read for second tiers that can be copied
    // instead of compiled again.
    zelk_pm_h *old = nullptr;
    zelk_pm_set *set = nullptr;
    // Owned lists of first-tier strings, one per part. A slot is null before create_part_lists
    // fills it and again after compile_parts has freed it.
    zelk_pmglob_patterns *parts[ZELK_PM_MAX_PARTS] = {};
    // Owned map from part name to part index. It stays null when the mappings carry no part map.
    zelk_hash *dict = nullptr;
    const zelk_pm_mappings *mappings = nullptr;
    uint32_t flags = 0;       // the caller's compile flags
    uint32_t tier2_flags = 0; // with DOTALL unless NOT_DOTALL
    // Taken from the whole list before the first pattern is compiled. It both turns on case
    // folding in the first tier and makes need_tier2 ask for a second tier for case-sensitive
    // patterns, so the two uses must see the same value.
    bool caseless_or_rule = false;
    zelk_pm_error *err = nullptr;
    // Second tiers that were compiled and not copied from old; finish prints the number for a
    // recompile.
    uint32_t recompiled = 0;

    // Runs on success and on failure alike. After a full compile the slots are already null,
    // because compile_parts clears each one it frees; without that, the lists would be destroyed
    // twice.
    ~CompileState() {
        for (zelk_pmglob_patterns *&l : parts) {
            zelk_pmglob_patterns_destroy(l);
            l = nullptr;
        }
        zelk_hash_destroy(dict);
    }
};

// One pattern's LSS as the compile made it.
struct LssResult {
    // Null for a rule without a user LSS until create_lss_string_from_kw fills it from the
    // keywords, and still null afterwards when the keywords named an empty one.
    LssPtr lss;
    uint32_t lss_flags = 0; // anchors, HAS_TIER2
    // Decides in add_array_handle whether an engine is chosen and compiled for the pattern at all.
    bool need_tier2 = false;
    // True when a hit of the LSS, with its anchors, means the same as a match of the pattern, so
    // that no expression has to confirm it.
    bool stands_for_re = false;
    StringPtr lss_string; // all candidates' text, id = internal id
    // Length of the sole candidate. It is 0 when there are several candidates, since a hit then
    // has no single length, and 0 when the length does not fit 16 bits.
    uint16_t tier1_len = 0;
    bool literal_tier2 = false; // a string whose second tier checks only the hit's bytes
};

// ---- part dictionary ----

zelk_hash *build_part_dictionary(const zelk_pm_part_map_entry *map, uint32_t len) {
    const char *f = "zelk_pm_build_part_dictionary_with_indices";
    // make_part_dictionary calls this just for a map with entries, so from there it is the upper
    // bound that can fail.
    if (len < 1 || len > ZELK_PM_PARTS_COUNT) {
        ZELK_DPRINT_ERR(kErr,
                        "%s: _part_map_len %u  is out of range [1 ,ZELK_PM_PARTS_COUNT(%d)] \n", f,
                        len, ZELK_PM_PARTS_COUNT);
        return nullptr;
    }
    zelk_hash *dict = zelk_hash_create(len, zelk_hash_strvalue, zelk_hash_strcmp, 0);
    if (!dict)
        return nullptr;
    for (uint32_t i = 0; i < len; ++i) {
        // The table hashes and compares its keys as strings, so a null name cannot be a key. One
        // bad entry fails the whole map, and the partly filled table is freed here because the
        // caller gets no pointer to it.
        if (!map[i].name) {
            ZELK_DPRINT_ERR(kErr, "%s: failed. On iteration %u : part_index %d \n", f, i,
                            (int)map[i].index);
            zelk_hash_destroy(dict);
            return nullptr;
        }
        if (!zelk_hash_insert(dict, reinterpret_cast<uintptr_t>(map[i].name), map[i].index)) {
            ZELK_DPRINT_ERR(kErr, "%s: zelk_hash_insert() failed\n", f);
            zelk_hash_destroy(dict);
            return nullptr;
        }
        ZELK_DPRINT_INFO("Z_PM", "%s: part '%s' index is %u\n", f, map[i].name, map[i].index);
    }
    return dict;
}

// ---- LSS ----

// Adds each candidate to a part's list, as strings of the internal id.
int add_lss_to_list(zelk_pmglob_patterns *list, const zelk_pm_lss *lss, int32_t internal_id,
                    uint32_t user_id, uint32_t string_flags, uint32_t *entry_flags,
                    zelk_pm_error *err) {
    const char *f = "zelk_pm_compile_add_lss_to_sm";
    // Written back through entry_flags so that the strings made below, the LSS string made later
    // and, for a pattern's own LSS, the record's flags all carry the mark. This has to happen
    // before the loop, which copies the flags into each string.
    if (zelk_pm_lss_cans_num(lss) > 1)
        *entry_flags |= ZELK_PM_PATT_MULTI_LSS;
    zelk_queue *cands = zelk_pm_lss_get_candidates_list(lss);
    void *e = nullptr;
    for (lst_pos p = cands ? lst_iterate(cands, nullptr, &e) : nullptr; p;
         p = lst_iterate(cands, p, &e)) {
        auto *c = static_cast<zelk_pm_lss_candidate *>(e);
        uint32_t len = zelk_pm_lss_candidate_get_len(c);
        // The minimum holds for each candidate, not for their sum, unless the pattern is marked as
        // allowed a short LSS. With a minimum of 3, the candidates "abcd" and "xy" fail on "xy"
        // although "abcd" is already in the list; the list is dropped with the failed compile. The
        // length is widened to a signed type so the comparison is not made in unsigned 32 bits.
        if (!(*entry_flags & ZELK_PM_PATT_SHORTLSS) &&
            static_cast<int64_t>(len) < zelk_pm_min_lss_size) {
            ZELK_DPRINT_ERR(kErr,
                            "%s: lss of pattern ID %d is shorter than the miminum length (%d)\n", f,
                            (int)user_id, zelk_pm_min_lss_size);
            zelk_pm_error_set_details(err, 0, "The pattern's LSS is too short");
            return -1;
        }
        // All candidates of a pattern share its internal id, so a hit on any of them leads to the
        // same record. StringPtr lets go of the string at the end of each round, whether or not
        // the add succeeded.
        StringPtr s(zelk_pmglob_string_create(zelk_pm_lss_candidate_get_str(c), len, internal_id,
                                              string_flags | *entry_flags));
        if (!s || zelk_pmglob_patterns_add(list, s.get()) != 0) {
            zelk_pm_error_set_details(err, 1, "Memory allocation failed");
            return -1;
        }
    }
    return 0;
}

// The record's LSS string: every candidate's text, with the anchors.
StringPtr make_lss_string(const zelk_pm_lss *lss, int32_t internal_id, uint32_t flags,
                          uint16_t *tier1_len) {
    // Summed in 64 bits so that several long candidates cannot wrap the total before it is checked
    // against the 32-bit limit below.
    uint64_t total = 0;
    int n = zelk_pm_lss_cans_num(lss);
    zelk_queue *cands = zelk_pm_lss_get_candidates_list(lss);
    void *e = nullptr;
    for (lst_pos p = cands ? lst_iterate(cands, nullptr, &e) : nullptr; p;
         p = lst_iterate(cands, p, &e))
        total += zelk_pm_lss_candidate_get_len(static_cast<zelk_pm_lss_candidate *>(e));
    *tier1_len = (n == 1 && total <= 0xFFFF) ? static_cast<uint16_t>(total) : 0;
    if (total > 0xFFFFFFFFu)
        return nullptr;
    // The total counts candidate bytes alone, while len receives the length of the text as
    // written. The buffer must be given back with that len, not with the total.
    uint32_t len = 0;
    char *text = zelk_pm_lss_create_str(lss, flags, static_cast<uint32_t>(total), &len);
    if (!text)
        return nullptr;
    StringPtr s(zelk_pmglob_string_create(text, len, internal_id, flags));
    PM_KFREE(text, len, "zelk_pm_lss_create_str");
    return s;
}

// Fills out.lss, the anchor flags and stands_for_re in one of two ways: a user's LSS is normalized
// as given, otherwise the finder searches the expression. A user's LSS takes precedence, so the
// expression is not searched when both are present. On -1 the error record is set and the whole
// compile stops.
int find_lss(const zelk_pm_one_pattern *entry, uint32_t entry_flags, uint32_t comp_flags,
             LssResult &out, zelk_pm_error *err) {
    const char *f = "zelk_pm_compile_get_lss_from_pattern";
    const uint32_t digitless = comp_flags & ZELK_PM_COMP_DIGITLESS;
    uint32_t anchors = 0;
    if (entry->lss) {
        out.lss.reset(zelk_pm_special_chars_create_normalized_lss(
            entry->lss, (entry_flags & ZELK_PM_PATT_LITERAL) ? 1 : 0, digitless ? 1 : 0, &anchors));
        if (!out.lss) {
            ZELK_DPRINT_ERR(kErr,
                            "%s: lss given by user is illegal, cannot compile (user pattern id: "
                            "%d)\n",
                            f, (int)entry->user_id);
            zelk_pm_error_set_details(err, 0, "LSS given by user is illegal");
            return -1;
        }
        // A string is its own LSS; an expression with a user LSS keeps its second tier.
        out.stands_for_re = entry->re == nullptr;
        // Anchors found while normalizing belong to the first-tier string, so they travel in
        // lss_flags and not in the pattern's own flags.
        out.lss_flags = anchors;
        return 0;
    }
    // Neither a string nor an expression leaves nothing to search for. A rule without an LSS does
    // not come here, because compile_entry sends it straight to its second tier.
    if (!entry->re) {
        zelk_pm_error_set_details(err, 0,
                                  "Error while trying to find LSS for pattern. Verify that "
                                  "pattern contains LSS");
        return -1;
    }
    ZELK_DPRINT_INFO("Z_PM", "%s: No LSS passed, trying to find one in pattern\n", f);
    // The finder gets pattern flags and compile flags in a single word, and of the compile flags
    // just these three are let through. The second search below must use the same word plus the
    // anchor flag, or its result could not be compared with the first.
    const uint32_t finder_flags =
        entry_flags |
        (comp_flags & (ZELK_PM_COMP_DIGITLESS | ZELK_PM_COMP_MULTILINE | ZELK_PM_COMP_EXTENDED));
    out.lss.reset(
        zelk_pm_lss_find(entry->re->pattern, entry->re->size, finder_flags, err, &anchors));
    if (!out.lss) {
        ZELK_DPRINT_ERR(kErr,
                        "%s: Error while trying to find LSS for pattern %d (problem in the RE)\n",
                        f, (int)entry->user_id);
        zelk_pm_error_set_details(err, 0,
                                  "Error while trying to find LSS for pattern. Verify that "
                                  "pattern contains LSS");
        return -1;
    }
    // When the LSS says all that the expression says, the anchors seen by the finder can go to the
    // first tier unchanged and the expression need not be run to confirm a hit.
    if (zelk_pm_lss_can_be_used_instead_of_RE(out.lss.get())) {
        out.stands_for_re = true;
        out.lss_flags = anchors;
    } else if (anchors) {
        // The expression says more than its LSS, so an anchor in it need not touch the LSS itself.
        // A second search keeps the anchors in its result, and comparing it with the first tells
        // which ones hold for the LSS. The anchors this search reports on its own are not used.
        uint32_t again = 0;
        LssPtr with(zelk_pm_lss_find(entry->re->pattern, entry->re->size,
                                     finder_flags | ZELK_PM_LSS_WITH_ANCHORS, err, &again));
        uint32_t flags = 0;
        if (!with || zelk_pm_lss_get_anchor_flags(with.get(), out.lss.get(), &flags) != 0) {
            ZELK_DPRINT_ERR(kErr,
                            "%s: Error while trying to find LSS with anchors for pattern %d "
                            "(problem in the RE)\n",
                            f, (int)entry->user_id);
            zelk_pm_error_set_details(err, 0,
                                      "Error while trying to find LSS with anchors for pattern.  "
                                      "Verify that pattern contains LSS");
            return -1;
        }
        // The mask lets just the two anchor bits through, so nothing else from the comparison can
        // reach the first-tier strings.
        out.lss_flags = flags & (ZELK_PM_PATT_START_ANCHORED | ZELK_PM_PATT_END_ANCHORED);
    }
    return 0;
}

// True when a first-tier hit is not yet proof of a match. The case rule depends on the whole list:
// with "abc" caseless and "Xyz" case-sensitive, the shared first tier folds case for both, so
// "Xyz" needs a second tier to reject "xyz" while "abc" does not need one for its case.
bool need_tier2(const zelk_pm_one_pattern *entry, uint32_t entry_flags, const LssResult &r,
                bool caseless_or_rule) {
    if (entry->re && !r.stands_for_re)
        return true;
    if (caseless_or_rule && !(entry_flags & ZELK_PM_PATT_CASELESS))
        return true;
    if (zelk_pm_lss_digitless_is_need_second_tier(r.lss.get()))
        return true;
    return entry->type == ZELK_PM_TYPE_DOMAIN;
}

// The order of steps matters. The end anchor is settled first because it can clear stands_for_re,
// which need_tier2 reads; HAS_TIER2 is set before the strings are made because they carry it; and
// the list is filled before the LSS string is built because filling it may add MULTI_LSS to
// entry_flags.
int create_lss_string_from_pattern(CompileState &st, const zelk_pm_one_pattern *entry,
                                   int32_t internal_id, uint32_t *entry_flags, LssResult &out) {
    if (find_lss(entry, *entry_flags, st.flags, out, st.err) != 0)
        return -1;
    // PCRE's '$' also matches before a final line break: the first tier cannot hold such a
    // hit to the buffer's end, and the engine has to confirm it.
    if (entry->re && entry->type == ZELK_PM_TYPE_RE && !(*entry_flags & ZELK_PM_PATT_USE_REM) &&
        !(st.flags & ZELK_PM_COMP_DOLLAR_ENDONLY) && (out.lss_flags & ZELK_PM_PATT_END_ANCHORED)) {
        // For the expression "abc$" PCRE accepts the buffer "abc" followed by a line break, where
        // the string does not sit at the very end. Dropping the anchor lets the first tier report
        // that hit, and clearing stands_for_re makes need_tier2 return true so that the expression
        // decides.
        out.lss_flags &= ~ZELK_PM_PATT_END_ANCHORED;
        out.stands_for_re = false;
    }
    out.need_tier2 = need_tier2(entry, *entry_flags, out, st.caseless_or_rule);
    if (out.need_tier2)
        out.lss_flags |= ZELK_PM_PATT_HAS_TIER2;
    // A string needs a second tier only for its case or digits, which the first tier folds.
    out.literal_tier2 = out.need_tier2 && entry->type == ZELK_PM_TYPE_RE && !entry->re &&
                        zelk_pm_lss_cans_num(out.lss.get()) == 1;
    // A pattern's own LSS goes to part 0, and so does a user LSS on a rule. Other parts are
    // reached through the LSS a rule's keywords name.
    if (add_lss_to_list(st.parts[0], out.lss.get(), internal_id, entry->user_id, out.lss_flags,
                        entry_flags, st.err) != 0)
        return -1;
    out.lss_string =
        make_lss_string(out.lss.get(), internal_id, out.lss_flags | *entry_flags, &out.tier1_len);
    if (!out.lss_string) {
        zelk_pm_error_set_details(st.err, 1, "Memory allocation failed");
        return -1;
    }
    return 0;
}

// ---- second-tier text of a plain string ----

// PCRE 8 has no literal mode, so a string's candidates are written with the same meaning:
// ASCII punctuation and controls as \xHH, other bytes as they are, a bare '|' between
// candidates and bare anchors.
StringPtr literal_tier2_text(const zelk_pm_lss *lss, uint32_t lss_flags, uint32_t flags) {
    // Works in two passes, one to measure and one to write, and both must count bytes alike or the
    // buffer is overrun. The start-anchored string "a.b" measures 1 for the anchor, 1 + 4 + 1 for
    // the bytes, 7 in all, and is written as ^a\x2eb.
    uint64_t size = 0;
    zelk_queue *cands = zelk_pm_lss_get_candidates_list(lss);
    void *e = nullptr;
    // Plain ranges are tested rather than the C library's character classes, so the result does
    // not depend on a locale. Escaping everything else in ASCII also keeps blanks and '#'
    // meaningful when the expression is compiled in extended mode.
    auto is_plain = [](uint8_t b) {
        return (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') ||
               b >= 0x80;
    };
    bool first = true;
    for (lst_pos p = cands ? lst_iterate(cands, nullptr, &e) : nullptr; p;
         p = lst_iterate(cands, p, &e)) {
        auto *c = static_cast<zelk_pm_lss_candidate *>(e);
        const auto *b = reinterpret_cast<const uint8_t *>(zelk_pm_lss_candidate_get_str(c));
        for (uint32_t i = 0; i < zelk_pm_lss_candidate_get_len(c); ++i)
            size += is_plain(b[i]) ? 1 : 4;
        size += first ? 0 : 1;
        first = false;
    }
    size += (lss_flags & ZELK_PM_PATT_START_ANCHORED) ? 1 : 0;
    size += (lss_flags & ZELK_PM_PATT_END_ANCHORED) ? 1 : 0;
    // The size is later narrowed to 32 bits and one byte is added for the buffer, so anything
    // close to the 32-bit limit is refused here.
    if (size > 0xFFFFFFF0u)
        return nullptr;
    // The deleter needs the same size and tag as the allocation, so a change to one must be made
    // in both places.
    zk::pm_unique<char> text(static_cast<char *>(PM_KMALLOC(size + 1, "zelk_pm_literal_text")),
                             zk::pm_sized_free{size + 1, "zelk_pm_literal_text"});
    if (!text)
        return nullptr;
    static const char hex[] = "0123456789abcdef";
    char *w = text.get();
    if (lss_flags & ZELK_PM_PATT_START_ANCHORED)
        *w++ = '^';
    first = true;
    for (lst_pos p = cands ? lst_iterate(cands, nullptr, &e) : nullptr; p;
         p = lst_iterate(cands, p, &e)) {
        auto *c = static_cast<zelk_pm_lss_candidate *>(e);
        const auto *b = reinterpret_cast<const uint8_t *>(zelk_pm_lss_candidate_get_str(c));
        if (!first)
            *w++ = '|';
        first = false;
        // An escape is written with exactly two hex digits, which is the most PCRE reads after \x.
        // That keeps a following letter such as 'b' in \x2eb from being taken as part of the
        // number.
        for (uint32_t i = 0; i < zelk_pm_lss_candidate_get_len(c); ++i) {
            if (is_plain(b[i])) {
                *w++ = static_cast<char>(b[i]);
            } else {
                *w++ = '\\';
                *w++ = 'x';
                *w++ = hex[b[i] >> 4];
                *w++ = hex[b[i] & 15];
            }
        }
    }
    if (lss_flags & ZELK_PM_PATT_END_ANCHORED)
        *w++ = '$';
    // The text is passed by length, as no terminating NUL is written. The id is -1 because this
    // string is compiled by an engine and does not stand for a first-tier entry.
    return StringPtr(zelk_pmglob_string_create(text.get(), static_cast<uint32_t>(size), -1, flags));
}

// ---- records ----

bool same_text(const zelk_ex_tier2 &r, const zelk_pmglob_string *s) {
    // A record without second-tier text has a null pointer and matches nothing. Lengths are
    // compared first, so memcmp stays inside both buffers.
    return r.re && r.re_len == s->size && std::memcmp(r.re, s->pattern, s->size) == 0;
}

// A copy of an unchanged second tier of the old matcher, or NULL when it must be compiled.
void *reuse_tier2(CompileState &st, const zelk_tier2_ops *row, const zelk_tier2_s &t2,
                  const zelk_pmglob_string *text, uint32_t type, uint32_t flags, int internal_id,
                  bool *failed) {
    *failed = false;
    const char *f = "zelk_pm_need_to_compile_tier2";
    zelk_pm_h *old = st.old;
    // Reuse needs an engine that supports it and a previous matcher compiled with exactly the same
    // flags. One differing compile flag turns reuse off for the whole list, since the flags are
    // part of what each second tier was compiled from.
    if (!(row->caps & ZELK_TIER2_CAP_REUSE) || !old || old->compile_flags != st.flags)
        return nullptr;
    // Finds the old record by content and not by id, so a pattern that moved in the list or got a
    // new user id still reuses its tier. Engine, pattern type, flags and text must all agree, and
    // the first record that fits is taken. The scan is linear, so a recompile may compare every
    // new pattern with every old one.
    for (uint32_t i = 0; i < old->count; ++i) {
        const zelk_ex_tier2 &r = old->elements[i];
        if (r.tier2.handle && r.tier2.type == t2.type && r.type == type && r.flags == flags &&
            same_text(r, text)) {
            ZELK_DPRINT_INFO("Z_PM",
                             "%s: Pattern %d needs a second tier handle, getting from old pm\n", f,
                             internal_id);
            // The copy is made for this compile's set and does not take anything from the old
            // matcher, which keeps its own handle. A failed copy is reported through failed, so
            // that the caller can tell it from "nothing to reuse", which also returns null.
            void *h = row->duplicate(st.set, r.tier2.handle, old->shmem);
            *failed = h == nullptr;
            return h;
        }
    }
    ZELK_DPRINT_INFO("Z_PM", "%s: need to compile second tier for pattern %d\n", f, internal_id);
    return nullptr;
}

// The text a second tier compiles: the expression (the caller's, for an engine that
// pre-processes it itself), else the string's candidates written as an expression.
StringPtr tier2_text(const zelk_tier2_ops *row, const zelk_pm_one_pattern *entry,
                     const zelk_pm_one_pattern *caller_entry, const LssResult &lr,
                     uint32_t entry_flags) {
    // Chooses between the caller's entry and the pre-processed one. They are the same object
    // unless pre_process made a copy, so the choice matters just for UTF-8 and bounded patterns.
    const zelk_pm_one_pattern *src = (row->caps & ZELK_TIER2_CAP_USER_TEXT) ? caller_entry : entry;
    if (src->re)
        return StringPtr(zelk_pmglob_string_dup(src->re));
    // The normalized candidates are used instead of the user's raw string, so the second tier
    // checks the same bytes and anchors that the first tier searches for.
    if (lr.lss)
        return literal_tier2_text(lr.lss.get(), lr.lss_flags, entry_flags);
    if (entry->lss)
        return StringPtr(zelk_pmglob_string_dup(entry->lss));
    return nullptr;
}

// The LSS a second-tier compile named (a rule's keywords name their own), with its part.
struct NamedLss {
    // Null and empty mean different things here: null says that no keyword named an LSS, which is
    // an error for a rule without a user LSS, while a text of length 0 says that the rule is to
    // run without one.
    zk::pm_unique<char> text;
    uint32_t len = 0;
    // Index into the part lists as the keywords gave it. It must go through kw_lss_part before it
    // is used.
    uint32_t part = 0;
};

// Copies the unchanged second tier of the old matcher into t2, or compiles text. 0 or -1.
int make_tier2(CompileState &st, zelk_tier2_s &t2, zelk_pmglob_string *text,
               const zelk_pm_one_pattern *entry, uint32_t entry_flags, int32_t internal_id,
               NamedLss &named) {
    const char *f = "zelk_pm_compile_add_array_handle";
    // The row is looked up from t2's type, so zelk_tier2_set_type must have run before this
    // function is called.
    const zelk_tier2_ops *row = zelk_tier2_row(&t2);
    bool failed = false;
    t2.handle = reuse_tier2(st, row, t2, text, entry->type, entry_flags, internal_id, &failed);
    if (failed) {
        zelk_pm_error_set_details(st.err, 1, "Failed to copy the second tier");
        return -1;
    }
    // The length is passed to the engine by address and so goes in holding the size of the user's
    // LSS, or 0 without one. When a copied handle ends the work below, named.text stays null,
    // which create_lss_string_from_kw rejects for a rule that has no LSS of its own.
    named.len = entry->lss ? entry->lss->size : 0;
    if (t2.handle)
        return 0;
    // Counted before the engine runs, so the statistic holds attempts, including one that then
    // fails.
    st.pm->stats[ZELK_PM_STAT_COMPILED].fetch_add(1, std::memory_order_relaxed);
    ++st.recompiled;
    // The expression's copy may still carry an id from the caller's entry; -1 puts it on the same
    // footing as the text made by literal_tier2_text.
    zelk_pmglob_string_set_id(text, -1);
    ZELK_DPRINT_INFO("Z_PM", "%s: Pattern %d needs a second tier handle, compiling it\n", f,
                     internal_id);
    const int before = zelk_pmglob_memory_get_alloc_total();
    const int64_t t0 = zelk_pm_now_us();
    char *lss = nullptr;
    int rc = zelk_tier2_compile(st.set, &t2, text, st.tier2_flags, entry_flags, &lss, &named.len,
                                &named.part, entry->lss ? 1 : 0, st.dict,
                                st.mappings ? st.mappings->global_params : nullptr, entry->extra,
                                entry->user_id, st.err);
    // Ownership is taken before the result is checked, so a text handed out by a failing compile
    // is freed too. The size given to the deleter is the length plus 1, for the byte after the
    // text.
    named.text = zk::pm_unique<char>(lss, zk::pm_sized_free{named.len + 1u, "zelk_tier2_compile"});
    if (rc != 0) {
        ZELK_DPRINT_ERR(kErr, "%s: zelk_tier2_compile failed\n", f);
        zelk_pm_error_set_details(st.err, 1, "Second tier compilation failed");
        return -1;
    }
    const int after = zelk_pmglob_memory_get_alloc_total();
    // The memory figure is the difference of two allocator readings. It is held at 0 when the
    // second is lower: 1000 then 1400 gives 400, while 1000 then 900 gives 0 and not a negative
    // number.
    zelk_pm_stats_common_update_compile(zelk_tier2_get_common_stats(&t2),
                                        after > before ? after - before : 0, zelk_pm_us_since(t0),
                                        2);
    return 0;
}

// The part a rule's named LSS joins: the one its keywords chose, part 0 when that part has
// no LSS. -1 when the part does not exist.
int kw_lss_part(const CompileState &st, const zelk_pm_one_pattern *entry, const NamedLss &named,
                uint32_t *part) {
    const char *fk = "create_lss_string_from_kw";
    // Only nine parts exist; a larger part would index past the part lists.
    if (named.part >= ZELK_PM_MAX_PARTS) {
        ZELK_DPRINT_ERR(kErr, "%s: LSS part %u of pattern ID %d is out of range\n", fk, named.part,
                        (int)entry->user_id);
        zelk_pm_error_set_details2(st.err, 0, "LSS part is out of range", (int)entry->user_id);
        return -1;
    }
    *part = named.part;
    const auto *map =
        st.mappings ? static_cast<const zelk_pm_part_map_entry *>(st.mappings->part_map) : nullptr;
    // The map is indexed by part number, and parts beyond its end are left as they are. With part
    // 3 chosen, a map of five entries whose entry 3 has no_lss set moves the LSS to part 0; a map
    // of two entries leaves it in part 3.
    if (map && *part < st.mappings->part_map_len && map[*part].no_lss)
        *part = 0;
    ZELK_DPRINT_INFO("Z_PM", "%s: lss_part = %u\n", fk, *part);
    return 0;
}

// A rule's LSS: the user's, else the one its keywords named. 0 or -1.
int create_lss_string_from_kw(CompileState &st, const zelk_pm_one_pattern *entry,
                              uint32_t entry_flags, int32_t internal_id, const NamedLss &named,
                              LssResult &lr) {
    const char *f = "zelk_pm_compile_add_array_handle";
    const char *fk = "create_lss_string_from_kw";
    // A rule may have one source for its LSS. Taking both would put strings from two origins under
    // one internal id.
    if (entry->lss && named.text) {
        ZELK_DPRINT_ERR(
            kErr, "%s: error - too many LSS strings - got LSS from user, and LSS from kw\n", f);
        zelk_pm_error_set_details(st.err, 0, "Too many LSS strings");
        return -1;
    }
    // Nothing is left to do: create_lss_string_from_pattern has already put the user's LSS in part
    // 0 and made the LSS string.
    if (entry->lss)
        return 0;
    if (!named.text) {
        ZELK_DPRINT_ERR(kErr, "%s: error - expecting to find LSS in kw, but didn't get one\n", f);
        zelk_pm_error_set_details(st.err, 0, "expecting to find LSS in kw");
        return -1;
    }
    ZELK_DPRINT_INFO("Z_PM", "%s: getting LSS from kw (%.*s)\n", fk, (int)named.len,
                     named.text.get());
    uint32_t part = 0;
    if (kw_lss_part(st, entry, named, &part) != 0)
        return -1;
    // The mark is set without a test, because the named LSS is just one element of the rule and a
    // hit on it has to be confirmed by the rule's second tier.
    const uint32_t kw_flags = entry_flags | ZELK_PM_PATT_HAS_TIER2;
    // An empty LSS gives the first tier nothing to search for, so the internal id goes to the
    // matcher's no-LSS list instead of a part list. The empty LSS string is still created because
    // store_record refuses a record without one.
    if (named.len == 0) {
        if (zelk_pm_no_lss_add(st.pm, static_cast<uint32_t>(internal_id)) != 0) {
            zelk_pm_error_set_details(st.err, 1, "Memory allocation failed");
            return -1;
        }
        lr.lss_string.reset(zelk_pmglob_string_create("", 0, internal_id, kw_flags));
        lr.tier1_len = 0;
    } else {
        StringPtr kw_lss(
            zelk_pmglob_string_create(named.text.get(), named.len, internal_id, kw_flags));
        // The keyword's text is normalized as a literal, so the argument after it is 1 whatever
        // the pattern's flags say. Anchors reported here are not used; the strings are added with
        // no extra flags.
        uint32_t anchors = 0;
        if (kw_lss)
            lr.lss.reset(zelk_pm_special_chars_create_normalized_lss(
                kw_lss.get(), 1, (st.flags & ZELK_PM_COMP_DIGITLESS) ? 1 : 0, &anchors));
        if (!kw_lss || !lr.lss) {
            zelk_pm_error_set_details(st.err, 1, "Memory allocation failed");
            return -1;
        }
        // add_lss_to_list may add MULTI_LSS. The copy lets that reach the LSS string while the
        // entry_flags that the caller stores in the record stay unchanged.
        uint32_t flags_copy = kw_flags;
        if (add_lss_to_list(st.parts[part], lr.lss.get(), internal_id, entry->user_id, 0,
                            &flags_copy, st.err) != 0)
            return -1;
        lr.lss_string = make_lss_string(lr.lss.get(), internal_id, flags_copy, &lr.tier1_len);
    }
    if (!lr.lss_string) {
        zelk_pm_error_set_details(st.err, 1, "Memory allocation failed");
        return -1;
    }
    return 0;
}

void dump_record(const zelk_pm_one_pattern *entry, int32_t internal_id, const LssResult &lr,
                 const zelk_tier2_s &t2) {
    // Checked first so that a normal compile does no dump work for its patterns.
    if (!zelk_debug_printable(ZELK_DEBUG_SEVERITY_INFO, "Z_PMDUMP"))
        return;
    zelk_us_adaptor_kdprintf("Pattern id: %d, internal id: %d\n", (int)entry->user_id, internal_id);
    zelk_pmglob_string_dump(lr.lss_string.get());
    if (entry->re)
        zelk_pmglob_string_dump(entry->re);
    else
        zelk_us_adaptor_kdprintf("N/A\n");
    if (t2.handle) {
        zelk_us_adaptor_kdprintf("\n%s dumped as jff:\n", zelk_tier2_row(&t2)->name);
        zelk_tier2_row(&t2)->dump(t2.handle, 0);
    } else {
        zelk_us_adaptor_kdprintf("\n No second tier handle (not needed)\n");
    }
}

// Fills the pattern's record with copies of its LSS and second-tier text; the record takes
// t2 (left empty). 0, or -1 with the record untouched.
int store_record(CompileState &st, zelk_ex_tier2 &rec, const zelk_pm_one_pattern *entry,
                 uint32_t entry_flags, const LssResult &lr, zelk_tier2_s &t2,
                 const zelk_pmglob_string *tier2_text) {
    const char *f = "zelk_pm_compile_add_array_handle";
    if (!lr.lss_string) {
        ZELK_DPRINT_ERR(kErr, "%s: pattern %d does not contain an LSS where it should have\n", f,
                        (int)entry->user_id);
        zelk_pm_error_set_details(st.err, 1, "Pattern does not contain an LSS");
        return -1;
    }
    // The record keeps the length in 16 bits, so 65535 bytes is the longest LSS text it can hold
    // and 65536 is refused. The limit is on the joined text of all candidates, not on a single
    // one.
    const uint32_t lss_size = lr.lss_string->size;
    if (lss_size > 0xFFFF) {
        ZELK_DPRINT_ERR(kErr,
                        "%s: cast from u_int to u_short of lss_length failed, u_int was: %u "
                        "u_short was: %hu \n",
                        f, lss_size, static_cast<unsigned short>(lss_size));
        zelk_pm_error_set_details(st.err, 0, "The pattern's LSS is too long");
        return -1;
    }
    char *lss_copy = nullptr, *re_copy = nullptr;
    uint32_t lss_copy_len = 0, re_copy_len = 0;
    // An empty LSS string, as a rule without an LSS has, is not saved. The record then holds a
    // null pointer and length 0, and the null is not mistaken for a failed allocation below.
    if (lss_size)
        zelk_pmglob_string_save(lr.lss_string.get(), &lss_copy, &lss_copy_len);
    // Held by an owner until both copies exist, so that failing to copy the second text frees this
    // one.
    zk::pm_unique<char> lss_owner(lss_copy,
                                  zk::pm_sized_free{lss_copy_len, "zelk_pmglob_string_save"});
    if (lss_size && !lss_copy) {
        zelk_pm_error_set_details(st.err, 1, "Memory allocation failed");
        return -1;
    }
    // The text is kept just when there is a second tier. It is what a later compile compares in
    // same_text to decide whether this tier can be copied.
    if (t2.handle && tier2_text && tier2_text->size) {
        zelk_pmglob_string_save(tier2_text, &re_copy, &re_copy_len);
        if (!re_copy) {
            zelk_pm_error_set_details(st.err, 1, "Memory allocation failed");
            return -1;
        }
    }
    // From here on nothing can fail. All allocations come first, which is how a -1 leaves the
    // record untouched.
    rec.user_id = entry->user_id;
    rec.type = entry->type;
    rec.fixed_len = entry->fixed_len;
    rec.flags = entry_flags;
    rec.ctx_flags = entry->ctx_flags;
    rec.tier1_hits.store(0, std::memory_order_relaxed);
    rec.reported.store(0, std::memory_order_relaxed);
    rec.lss = reinterpret_cast<uint8_t *>(lss_owner.release());
    rec.lss_len = static_cast<uint16_t>(lss_copy_len);
    rec.re = reinterpret_cast<uint8_t *>(re_copy);
    rec.re_len = re_copy_len;
    rec.tier1_len = lr.tier1_len;
    rec.literal_tier2 = lr.literal_tier2;
    rec.tier2 = t2;
    t2 = {ZELK_TIER2_NONE, nullptr}; // the record owns it now
    return 0;
}

// The pattern's record: its second tier where it needs one (and a rule's own LSS), then
// the record itself. 0 or -1.
int add_array_handle(CompileState &st, int32_t internal_id, const zelk_pm_one_pattern *entry,
                     const zelk_pm_one_pattern *caller_entry, uint32_t entry_flags, LssResult &lr) {
    // Until store_record succeeds, t2 belongs to this function. store_record empties it when the
    // record takes over, and the guard then finds no handle to destroy.
    const char *f = "zelk_pm_compile_add_array_handle";
    zelk_tier2_s t2{ZELK_TIER2_NONE, nullptr};
    StringPtr text; // what the second tier was made from
    // Frees a second tier that never reached the record.
    zk::scope_guard guard([&t2] {
        if (t2.handle)
            zelk_tier2_row(&t2)->destroy(t2.handle, nullptr);
    });
    if (!lr.need_tier2) {
        ZELK_DPRINT_INFO("Z_PM", "%s: Pattern %d doesn't need a second tier handle\n", f,
                         internal_id);
    } else {
        // The engine follows from the pattern's type and flags. This must come first because the
        // text, the reuse test and the compile all depend on the engine's row.
        if (zelk_tier2_set_type(&t2, entry->type, entry_flags) != 0) {
            zelk_pm_error_set_details(st.err, 1, "Unknown pattern type");
            return -1;
        }
        text = tier2_text(zelk_tier2_row(&t2), entry, caller_entry, lr, entry_flags);
        if (!text) {
            zelk_pm_error_set_details(st.err, 1, "Memory allocation failed");
            return -1;
        }
        NamedLss named;
        if (make_tier2(st, t2, text.get(), entry, entry_flags, internal_id, named) != 0)
            return -1;
        // Comes after the second tier because a rule's keywords are read by that compile, so the
        // LSS they name is not known earlier. It also runs for a rule with a user LSS, to refuse
        // two sources.
        if (entry->type == ZELK_PM_TYPE_KW &&
            create_lss_string_from_kw(st, entry, entry_flags, internal_id, named, lr) != 0)
            return -1;
    }
    // The dump must come before the record is stored, since storing empties t2 and the dump would
    // then report no second tier.
    dump_record(entry, internal_id, lr, t2);
    // The internal id is the index of the record, which is how a hit reported with that id finds
    // its pattern.
    return store_record(st, st.pm->elements[internal_id], entry, entry_flags, lr, t2, text.get());
}

int compile_part(CompileState &st, uint32_t part, uint32_t t1type, uint32_t t1flags) {
    const char *f = "zelk_pm_compile_tier1_compile";
    zelk_pm_h *pm = st.pm;
    zelk_tier1_s &p = pm->parts[part];
    // The row is looked up by type, so the type is set before the handle exists. Both failure
    // paths set it back to none, so the part does not claim an engine without a handle.
    p.type = t1type;
    const zelk_tier1_ops *row = zelk_tier1_row(&p);
    if (!row || !row->compile) {
        p.type = ZELK_TIER1_NONE;
        return -1;
    }
    const int before = zelk_pmglob_memory_get_alloc_total();
    const int64_t t0 = zelk_pm_now_us();
    p.handle = row->compile(st.parts[part], t1flags, st.err);
    if (!p.handle) {
        p.type = ZELK_TIER1_NONE;
        return -1;
    }
    // The clock is read right after the compile, before the statistics and the dump, so their cost
    // is not counted as compile time.
    const uint32_t us = zelk_pm_us_since(t0);
    const int after = zelk_pmglob_memory_get_alloc_total();
    zelk_pm_stats_common_update_compile(row->get_common_stats(p.handle),
                                        after > before ? after - before : 0, us, 2);
    ZELK_DPRINT_NOTICE("Z_SM | Z_PM",
                       "%s: first tier compilation time for PM %s: %u micro seconds\n", f, pm->name,
                       us);
    if (zelk_debug_printable(ZELK_DEBUG_SEVERITY_INFO, "Z_PMDUMP")) {
        zelk_us_adaptor_kdprintf("%s dumped as jff\n", row->name);
        row->dump(p.handle, 0);
    }
    return 0;
}

// Rewrites a private copy, as the caller's list is not to be changed. Without the UTF-8 or bounded
// flag no copy is made: copy ends up null with result 0, and the caller's entry is compiled
// directly.
int pre_process(const zelk_pm_one_pattern *entry, uint32_t comp_flags, EntryPtr &copy,
                zelk_pm_error *err) {
    const char *f = "zelk_pm_compile_pre_process_pattern";
    zelk_pm_one_pattern *c = nullptr;
    if (entry->flags & (ZELK_PM_PATT_UTF8 | ZELK_PM_PATT_BOUND)) {
        if (zelk_pm_copy_users_curr_patt(entry, &c) != 0) {
            zelk_pm_error_set_details(err, 1, "Memory allocation failed");
            return -1;
        }
    }
    // Owned before the steps that can fail, so their early returns free the copy.
    copy.reset(c);
    if (!c)
        return 0;
    // The UTF-8 rewrite comes before the bounding, which therefore works on the simplified
    // expression. An entry flagged as UTF-8 that has just a string skips the rewrite.
    if ((c->flags & ZELK_PM_PATT_UTF8) && c->re) {
        if (zelk_pm_utf8_RE_to_simple_RE(c, err, comp_flags) != 0) {
            ZELK_DPRINT_ERR(kErr, "%s: Error while trying to simplify UTF-8 pattern %d\n", f,
                            (int)entry->user_id);
            zelk_pm_error_set_details(err, 0, "Error while trying to simplify UTF-8 pattern.");
            return -1;
        }
    }
    if (c->flags & ZELK_PM_PATT_BOUND) {
        if (zelk_pm_create_bounded_patt(c) != 0) {
            ZELK_DPRINT_ERR(kErr, "%s: Error while trying to process a bounded pattern %d\n", f,
                            (int)entry->user_id);
            zelk_pm_error_set_details(err, 0, "Error while trying to process a bounded pattern.");
            return -1;
        }
    }
    return 0;
}

} // namespace

// ---- PM set, no-LSS list ----

int zelk_pm_join_set(zelk_pm_h *pm, zelk_pm_set *set, const char *f) {
    // The matcher takes its own reference and the caller keeps its own. pm_set is written after
    // the count has been raised, so a matcher that failed here does not point to a set it holds no
    // reference to.
    zelk_pmglob_uuid *uuid = nullptr;
    if (zelk_pm_set_get_uuid(set, &uuid) != 0) {
        ZELK_DPRINT_ERR(kErr, "%s: zelk_pm_set_get_uuid() failed\n", f);
        return -1;
    }
    if (zelk_pm_set_increase_refcount(set) != 0) {
        ZELK_DPRINT_ERR(kErr, "%s: zelk_pm_set_increase_refcount() failed\n", f);
        return -1;
    }
    pm->pm_set = set;
    zelk_pmglob_uuid_cpy(&pm->set_uuid, uuid);
    const uint32_t *m = pm->uuid.words, *p = uuid->words;
    ZELK_DPRINT_INFO("Z_PM", "%s: pm_set %p\n", f, static_cast<void *>(set));
    ZELK_DPRINT_INFO("Z_PM",
                     "%s: compiling pm uid <%u, %u, %u, %u>, with pm set <%u, %u, %u, %u>\n", f,
                     m[0], m[1], m[2], m[3], p[0], p[1], p[2], p[3]);
    return 0;
}

// Grows the array by one id per call: with two ids stored, 8 bytes become 12. The pointer and the
// count change only after the allocation has succeeded, so a failure leaves the matcher's list as
// it was. Ids are not checked for duplicates.
int zelk_pm_no_lss_add(zelk_pm_h *pm, uint32_t internal_id) {
    const char *f = "zelk_pm_no_lss_add";
    const size_t old_size = sizeof(uint32_t) * pm->no_lss_count;
    void *grown =
        pm->no_lss_ids ? PM_KREALLOC(pm->no_lss_ids, old_size, old_size + 4, f) : PM_KMALLOC(4, f);
    if (!grown) {
        ZELK_DPRINT_ERR(kErr, "%s: failed to add id %d\n", f, (int)internal_id);
        return -1;
    }
    pm->no_lss_ids = static_cast<uint32_t *>(grown);
    pm->no_lss_ids[pm->no_lss_count++] = internal_id;
    ZELK_DPRINT_INFO("Z_PM", "%s: added id %d\n", f, (int)internal_id);
    return 0;
}

// ---- the worker ----

namespace {

bool compile_args_ok(const zelk_pm_h *old, const zelk_pm_patterns *list, uint32_t t1type,
                     const char *f) {
    if (!list) {
        ZELK_DPRINT_ERR(kErr, ZELK_INVALID_ARGS, f);
        return false;
    }
    // A recompile must keep the first tier of the old matcher; switching between words and
    // patterns needs a fresh compile with no old matcher.
    if (old && old->tier1_type != t1type) {
        ZELK_DPRINT_ERR(kErr, "%s: the tier1_type is different from the old pm tier1_type\n", f);
        return false;
    }
    if (t1type != ZELK_TIER1_WM && t1type != ZELK_TIER1_THIN_NFA) {
        ZELK_DPRINT_ERR(kErr, ZELK_INVALID_ARGS, f);
        return false;
    }
    return true;
}

struct ListCounts {
    uint32_t entries = 0;
    // Entries of the word type. They get no record, so they are taken off the record count.
    uint32_t words = 0;
    bool caseless_or_rule = false; // a caseless pattern or a rule: the first tier folds case
};

// Runs over the complete list before anything is compiled, because a caseless pattern at the end
// already changes what the first pattern needs: its need_tier2 result depends on the flag found
// here.
ListCounts count_entries(zelk_pm_patterns *list) {
    ListCounts c;
    void *e = nullptr;
    for (lst_pos p = lst_iterate(list, nullptr, &e); p; p = lst_iterate(list, p, &e)) {
        const auto *x = static_cast<const zelk_pm_one_pattern *>(e);
        ++c.entries;
        if (x->type == ZELK_PM_TYPE_WORD)
            ++c.words;
        if ((x->flags & ZELK_PM_PATT_CASELESS) || x->type == ZELK_PM_TYPE_KW)
            c.caseless_or_rule = true;
    }
    return c;
}

// A word joins part 0's list under its user id.
int add_word(CompileState &st, const zelk_pm_one_pattern *entry) {
    // A word uses its user id as the string id because a word matcher has no records to look an
    // internal id up in. A word without a string gives a null StringPtr and fails below.
    const zelk_pmglob_string *w = entry->lss;
    StringPtr s(w ? zelk_pmglob_string_create(w->pattern, w->size,
                                              static_cast<int32_t>(entry->user_id), w->flags)
                  : nullptr);
    if (!s || zelk_pmglob_patterns_add(st.parts[0], s.get()) != 0) {
        zelk_pm_error_set_details(st.err, 1, "Memory allocation failed");
        return -1;
    }
    return 0;
}

// One entry of the caller's list: pre-processed, then its LSS and record (thin NFA, which
// takes the next internal id) or its word (WM). 0, or -1 with err naming the pattern.
int compile_entry(CompileState &st, const zelk_pm_one_pattern *caller_entry, uint32_t t1type,
                  int32_t *internal_id) {
    const char *f = "zelk_pm_compile_ex";
    const int64_t tp = zelk_pm_now_us();
    EntryPtr copy;
    if (pre_process(caller_entry, st.flags, copy, st.err) != 0)
        return -1;
    const zelk_pm_one_pattern *entry = copy ? copy.get() : caller_entry;
    const bool is_word = entry->type == ZELK_PM_TYPE_WORD;
    // Words and the word matcher go together. A word in a thin NFA compile and a pattern in a WM
    // compile are both refused, so one matcher does not mix the two kinds.
    if (is_word != (t1type == ZELK_TIER1_WM)) {
        ZELK_DPRINT_ERR(kErr, "%s: pattern %d pattern type is different from the pm tier1_type\n",
                        f, (int)caller_entry->user_id);
        zelk_pm_error_set_details(st.err, 0, "pattern type is different from the pm tier1_type");
        return -1;
    }
    // Starts the pattern with an empty error record, so nothing noted during pre-processing
    // remains once that step has succeeded.
    zelk_pm_error_init(st.err);
    ZELK_DPRINT_INFO("Z_PM", "%s: Compiling pattern id: %d (internal id: %d)\n", f,
                     (int)entry->user_id, *internal_id);
    if (t1type == ZELK_TIER1_THIN_NFA) {
        // A local copy, because add_lss_to_list may add MULTI_LSS. The record gets the changed
        // flags and the caller's entry stays as it was.
        uint32_t entry_flags = entry->flags;
        LssResult lr;
        if (entry->lss || entry->type != ZELK_PM_TYPE_KW) {
            if (create_lss_string_from_pattern(st, entry, *internal_id, &entry_flags, lr) != 0) {
                ZELK_DPRINT_ERR(kErr, "%s: create_lss_string_from_pattern failed\n", f);
                return -1;
            }
        } else {
            lr.need_tier2 = true; // a rule without an LSS: its keywords name one
        }
        if (add_array_handle(st, *internal_id, entry, caller_entry, entry_flags, lr) != 0)
            return -1;
        // Advanced after the record is stored, so the ids run without gaps in list order, 0, 1, 2
        // for three patterns, and stay within the records that zelk_pm_compile_ex counted.
        ++*internal_id;
    } else if (add_word(st, entry) != 0) {
        return -1;
    }
    ZELK_DPRINT_NOTICE("Z_PM",
                       "%s: compilation time for pattern id %d (internal id: %d): %u micro "
                       "seconds\n",
                       f, (int)entry->user_id, *internal_id, zelk_pm_us_since(tp));
    return 0;
}

// Each part's list goes to the first tier (and to the export, when asked) and is freed.
int compile_parts(CompileState &st, uint32_t t1type) {
    const char *f = "zelk_pm_compile_ex";
    // Folding is switched on for all parts together, even if the caseless pattern or the rule sits
    // in one of them. It must follow the same flag that need_tier2 used, or a case-sensitive
    // pattern would be reported without its case being checked.
    const uint32_t t1flags = st.flags | (st.caseless_or_rule ? ZELK_PM_COMP_CASELESS_TIER1 : 0u);
    for (uint32_t part = 0; part < ZELK_PM_MAX_PARTS; ++part) {
        const int count = lst_nelements(st.parts[part]);
        // A part without strings gets no handle, and zelk_pm_validate passes over such parts. That
        // is how a matcher whose rules have no LSS still compiles.
        if (count > 0) {
            if (compile_part(st, part, t1type, t1flags) != 0) {
                zelk_pm_error_set_details(st.err, 1, "First tier compilation failed");
                return -1;
            }
            // The export reads the part's strings, so it has to run before the list is destroyed
            // below.
            if ((st.flags & ZELK_PM_COMP_EXPORT_PATTERNS) &&
                zelk_pm_handle_accel_pm_context(st.pm, st.parts[part], part) != 0) {
                zelk_pm_error_set_details(st.err, 1, "Memory allocation failed");
                return -1;
            }
        }
        zelk_pmglob_patterns_destroy(st.parts[part]);
        st.parts[part] = nullptr;
        ZELK_DPRINT_INFO("Z_PM", "%s: pm handle of part %d has %d patterns\n", f, (int)part, count);
    }
    return 0;
}

// The compiled matcher checked and put in the list. 0 or -1.
int finish(CompileState &st, uint32_t entries) {
    // Validation comes before the insertion, so a matcher that fails it is destroyed by the guard
    // in zelk_pm_compile_ex without having been listed. Once it is listed, nothing later in the
    // compile may fail, because the guard would then destroy a matcher that others can find.
    const char *f = "zelk_pm_compile_ex";
    zelk_pm_h *pm = st.pm;
    if (st.flags & ZELK_PM_COMP_EXPORT_PATTERNS)
        zelk_pm_set_exported_data_compilation_flags(pm, st.flags);
    if (!zelk_pm_validate(pm)) {
        zelk_pm_error_set_details(st.err, 1, "Matcher validation failed");
        return -1;
    }
    if (st.old)
        ZELK_DPRINT_NOTICE("Z_PM", "%s: recompiled %u out of %u patterns\n", f, st.recompiled,
                           entries);
    // The value returned by the take is handed to the release, so the two calls must stay paired
    // around the insertion.
    bool taken = zelk_pm_list_take(f);
    zelk_pm_insert_to_pm_list(pm);
    zelk_pm_list_release(taken);
    ZELK_DPRINT_INFO("Z_PM", "%s: PM that was compiled is %s, PM id is %d\n", f, pm->name,
                     (int)pm->pm_id);
    return 0;
}

// The compile's part dictionary, when the mappings name parts. 0 or -1.
int make_part_dictionary(CompileState &st, const char *f) {
    const zelk_pm_mappings *mappings = st.mappings;
    // A missing or empty map is not an error. The dictionary then stays null and is passed to the
    // engines that way.
    if (mappings && mappings->part_map && mappings->part_map_len) {
        st.dict =
            build_part_dictionary(static_cast<const zelk_pm_part_map_entry *>(mappings->part_map),
                                  mappings->part_map_len);
        if (!st.dict) {
            ZELK_DPRINT_ERR(kErr, "%s: zelk_pm_build_part_dictionary_with_indices() failed\n", f);
            return -1;
        }
    }
    return 0;
}

// Lists are made for all parts at once, since the part a rule chooses is known only after its
// second tier is compiled. If one cannot be created, those already made are freed by the
// CompileState destructor.
int create_part_lists(CompileState &st, const char *f) {
    for (zelk_pmglob_patterns *&l : st.parts) {
        l = zelk_pmglob_patterns_create();
        if (!l) {
            ZELK_DPRINT_ERR(kErr, "%s: Cannot create patterns\n", f);
            zelk_pm_error_set_details(st.err, 1, "Memory allocation failed");
            return -1;
        }
    }
    return 0;
}

} // namespace

// Checks the arguments, scans the list, creates the matcher, compiles the entries in list order,
// then the parts, and finally validates and lists the result. The parts wait for the last entry
// because a first tier is compiled from its complete string list. Any failure returns null and
// frees what was built; a failure inside an entry also names that entry in err.
zelk_pm_h *zelk_pm_compile_ex(zelk_pm_h *old, zelk_pm_set *set, zelk_pm_patterns *list,
                              uint32_t t1type, zelk_pm_match_cb match_cb, uint32_t flags,
                              zelk_pm_mappings *mappings, zelk_pm_error *err, const char *name) {
    const char *f = __func__;
    const int64_t t0 = zelk_pm_now_us();
    const int bytes0 = zelk_pmglob_memory_get_alloc_total();
    zelk_pm_error_init(err);
    if (!compile_args_ok(old, list, t1type, f))
        return nullptr;
    CompileState st;
    st.old = old;
    st.set = set;
    st.mappings = mappings;
    st.flags = flags;
    // For the second tier '.' also matches a line break unless the caller asks otherwise. The
    // addition is kept apart from st.flags, which must stay as the caller gave them because reuse
    // compares them with the old matcher's flags.
    st.tier2_flags = (flags & ZELK_PM_COMP_NOT_DOTALL) ? flags : (flags | ZELK_PM_COMP_DOTALL);
    st.err = err;
    if (make_part_dictionary(st, f) != 0)
        return nullptr;
    const ListCounts counts = count_entries(list);
    if (counts.entries == 0) {
        ZELK_DPRINT_ERR(kErr, "%s: Illegal number of patterns and words\n", f);
        zelk_pm_error_set_details(err, 0, "Illegal number of patterns and words");
        return nullptr;
    }
    st.caseless_or_rule = counts.caseless_or_rule;
    // A mixed list fails on its first entry of the other kind; the records are counted for
    // the entries that get one.
    const uint32_t records = t1type == ZELK_TIER1_WM ? 0 : counts.entries - counts.words;
    // The record array is sized once, here. A word matcher gets none, and a list of ten entries
    // with two words gets eight, although such a list fails at its first word.
    st.pm = zelk_pm_create_handle(records, match_cb, flags, name);
    if (!st.pm) {
        zelk_pm_error_set_details(err, 1, "Memory allocation failed");
        return nullptr;
    }
    // Declared after st, so it runs before st is destroyed: the matcher goes first, then the part
    // lists and the dictionary. It reads st.pm when it runs, which is why clearing that field
    // disarms it.
    zk::scope_guard handle_guard([&st] {
        if (st.pm)
            zelk_pm_destroy(st.pm);
    });
    if (set && zelk_pm_join_set(st.pm, set, f) != 0)
        return nullptr;
    st.pm->stats[ZELK_PM_STAT_PATTERNS].fetch_add(counts.entries, std::memory_order_relaxed);
    if (create_part_lists(st, f) != 0)
        return nullptr;
    // Kept in the matcher so that a later recompile with this one as old can be held to the same
    // first tier.
    st.pm->tier1_type = t1type;
    int32_t internal_id = 0;
    void *e = nullptr;
    // The list order fixes the internal ids, and the first entry that fails ends the compile.
    for (lst_pos p = lst_iterate(list, nullptr, &e); p; p = lst_iterate(list, p, &e)) {
        const auto *caller_entry = static_cast<const zelk_pm_one_pattern *>(e);
        if (compile_entry(st, caller_entry, t1type, &internal_id) != 0) {
            name_pattern(err, caller_entry);
            return nullptr;
        }
    }
    if (compile_parts(st, t1type) != 0 || finish(st, counts.entries) != 0)
        return nullptr;
    zelk_pm_h *pm = st.pm;
    const int bytes1 = zelk_pmglob_memory_get_alloc_total();
    // The same clamp as for a single tier: a lower second reading is stored as 0, as the field is
    // unsigned and a negative difference would turn into a huge number.
    pm->stats[ZELK_PM_STAT_MEMORY].store(
        bytes1 > bytes0 ? static_cast<uint32_t>(bytes1 - bytes0) : 0, std::memory_order_relaxed);
    pm->stats[ZELK_PM_STAT_COMPILE_US].store(zelk_pm_us_since(t0), std::memory_order_relaxed);
    st.pm = nullptr; // handed to the caller
    return pm;
}

// ---- the variants ----

namespace {
// Logs the entry point's name and its arguments. It is also used when the mappings are the missing
// argument, and a null caller name is printed as an empty string.
void report_null_list(const char *f, zelk_pm_patterns *list, zelk_pm_match_cb cb, const char *name,
                      const zelk_pm_mappings *mappings, bool with_mappings) {
    if (with_mappings)
        ZELK_DPRINT_ERR(kErr,
                        "%s: Invalid arguments; patterns: %p, match_cb %p, pm_mappings %p, caller "
                        "%s\n",
                        f, static_cast<void *>(list), reinterpret_cast<void *>(cb),
                        static_cast<const void *>(mappings), name ? name : "");
    else
        ZELK_DPRINT_ERR(kErr, "%s: Invalid arguments; patterns: %p, match_cb %p, caller %s\n", f,
                        static_cast<void *>(list), reinterpret_cast<void *>(cb), name ? name : "");
}
} // namespace

zelk_pm_h *zelk_pm_compile(zelk_pm_patterns *list, zelk_pm_match_cb match_cb, uint32_t flags,
                           zelk_pm_error *err, const char *name) {
    // zelk_pm_compile_ex would refuse a null list as well. Checking here lets the log name the
    // function the caller used, and err is initialised first so that it can be read after this
    // early return.
    if (!list) {
        zelk_pm_error_init(err);
        report_null_list(__func__, list, match_cb, name, nullptr, false);
        return nullptr;
    }
    return zelk_pm_compile_ex(nullptr, nullptr, list, ZELK_TIER1_THIN_NFA, match_cb, flags, nullptr,
                              err, name);
}

zelk_pm_h *zelk_pm_compile_with_mappings(zelk_pm_patterns *list, zelk_pm_mappings *mappings,
                                         zelk_pm_match_cb match_cb, uint32_t flags,
                                         zelk_pm_error *err, const char *name) {
    // Mappings are required here; a caller without any uses zelk_pm_compile, which passes null on.
    if (!list || !mappings) {
        zelk_pm_error_init(err);
        report_null_list(__func__, list, match_cb, name, mappings, true);
        return nullptr;
    }
    return zelk_pm_compile_ex(nullptr, nullptr, list, ZELK_TIER1_THIN_NFA, match_cb, flags,
                              mappings, err, name);
}

zelk_pm_h *zelk_pm_compile_with_part_indices(zelk_pm_patterns *list, zelk_pm_match_cb match_cb,
                                             uint32_t flags, const zelk_pm_part_map_entry *part_map,
                                             uint32_t part_map_len, zelk_pm_error *err,
                                             const char *name) {
    if (!list) {
        zelk_pm_error_init(err);
        report_null_list(__func__, list, match_cb, name, nullptr, false);
        return nullptr;
    }
    zelk_pm_set *set = nullptr;
    // The compile gets a set of its own. When the set cannot be made, err is initialised but
    // carries no details, and the reason is in the log.
    if (zelk_pm_set_new(&set, nullptr) != 0) {
        zelk_pm_error_init(err);
        ZELK_DPRINT_ERR(kErr, "%s: zelk_pm_set_new failed", __func__);
        return nullptr;
    }
    // Lives on this stack frame and wraps the caller's map, with no global parameters. The matcher
    // therefore must not keep its address beyond the compile.
    zelk_pm_mappings mappings{part_map, part_map_len, nullptr};
    zelk_pm_h *pm = zelk_pm_compile_ex(nullptr, set, list, ZELK_TIER1_THIN_NFA, match_cb,
                                       flags | ZELK_PM_COMP_PART_INDICES, &mappings, err, name);
    zelk_pm_set_destroy(set); // the matcher keeps its own reference
    return pm;
}

zelk_pm_h *zelk_pm_compile_with_set(zelk_pm_set *set, zelk_pm_patterns *list,
                                    zelk_pm_match_cb match_cb, uint32_t flags, zelk_pm_error *err,
                                    const char *name) {
    if (!list) {
        zelk_pm_error_init(err);
        report_null_list(__func__, list, match_cb, name, nullptr, false);
        return nullptr;
    }
    // The set is optional in zelk_pm_compile_ex: with a null set the matcher simply joins none.
    // With one, the matcher takes its own reference and the caller's stays the caller's to drop.
    return zelk_pm_compile_ex(nullptr, set, list, ZELK_TIER1_THIN_NFA, match_cb, flags, nullptr,
                              err, name);
}

zelk_pm_h *zelk_pm_compile_with_wm(zelk_pm_patterns *list, zelk_pm_match_cb match_cb,
                                   uint32_t flags, zelk_pm_error *err, const char *name) {
    if (!list) {
        zelk_pm_error_init(err);
        report_null_list(__func__, list, match_cb, name, nullptr, false);
        return nullptr;
    }
    // The list may hold words alone, since compile_entry refuses any other type for this first
    // tier.
    return zelk_pm_compile_ex(nullptr, nullptr, list, ZELK_TIER1_WM, match_cb, flags, nullptr, err,
                              name);
}

// ---- validation and duplication ----

int zelk_pm_validate(zelk_pm_h *pm) {
    const char *f = __func__;
    // Unlike most functions here this one returns 1 for valid and 0 for not valid, so a null or no
    // longer live matcher gives 0 and not -1.
    if (!pm || pm->magic != ZELK_PM_MAGIC_ALIVE) {
        ZELK_DPRINT_ERR(kErr, ZELK_INVALID_ARGS, f);
        return 0;
    }
    ZELK_DPRINT_INFO("Z_PM", "%s: Validating first and second tiers\n", f);
    int valid = 1;
    // Goes on after an invalid handle, so one call logs all that fail. Parts without a handle are
    // passed over and do not make the matcher invalid.
    for (zelk_tier1_s &part : pm->parts) {
        const zelk_tier1_ops *row = zelk_tier1_row(&part);
        if (!row || !part.handle)
            continue;
        if (!row->is_valid(part.handle)) {
            ZELK_DPRINT_ERR(kErr, "%s: %s handle is NOT valid\n", f,
                            zelk_tier1_type_name(part.type));
            valid = 0;
        }
    }
    for (uint32_t i = 0; i < pm->count; ++i) {
        zelk_ex_tier2 &r = pm->elements[i];
        const zelk_tier2_ops *row = zelk_tier2_row(&r.tier2);
        // Records whose pattern is settled by the first tier have no handle and count as valid.
        if (!row || !r.tier2.handle)
            continue;
        if (!row->is_valid(r.tier2.handle)) {
            ZELK_DPRINT_ERR(kErr, "%s: tier2_h for pattern id %d (internal id %d) is NOT valid\n",
                            f, (int)r.user_id, (int)i);
            valid = 0;
        }
    }
    return valid;
}

int zelk_pm_array_duplicate(zelk_pm_h *pm, const zelk_pm_h *src) {
    const char *f = __func__;
    // Records are copied index by index, so both matchers must have been created with the same
    // count. The fields of pm are overwritten without being freed, which requires records that
    // hold nothing yet.
    if (!pm || !src || pm->count != src->count)
        return -1;
    for (uint32_t i = 0; i < src->count; ++i) {
        const zelk_ex_tier2 &s = src->elements[i];
        zelk_ex_tier2 &d = pm->elements[i];
        if (s.tier2.handle) {
            const zelk_tier2_ops *row = zelk_tier2_row(&s.tier2);
            d.tier2.type = s.tier2.type;
            // The copy is made for pm's own set, so pm must have joined its set before this call.
            d.tier2.handle = row ? row->duplicate(pm->pm_set, s.tier2.handle, src->shmem) : nullptr;
            if (!d.tier2.handle) {
                // Leaves the record without an engine type as well as without a handle. A failure
                // in the middle keeps the records already copied, which belong to pm and go with
                // it.
                d.tier2 = {ZELK_TIER2_NONE, nullptr};
                return -1;
            }
        }
        d.ctx_flags = s.ctx_flags;
        d.type = s.type;
        d.fixed_len = s.fixed_len;
        d.flags = s.flags;
        d.user_id = s.user_id;
        d.tier1_len = s.tier1_len;
        d.literal_tier2 = s.literal_tier2;
        // Counters start afresh, because hits counted by the source matcher are not hits of the
        // copy.
        d.tier1_hits.store(0, std::memory_order_relaxed);
        d.reported.store(0, std::memory_order_relaxed);
        if (s.re && s.re_len) {
            d.re = static_cast<uint8_t *>(PM_KMALLOC(s.re_len, "pm_strdup"));
            if (!d.re)
                return -1;
            std::memcpy(d.re, s.re, s.re_len);
            // The length is set after the bytes are in place, so a record whose allocation failed
            // does not claim text it lacks. The LSS below is handled the same way, and empty texts
            // are not allocated at all.
            d.re_len = s.re_len;
        }
        if (s.lss && s.lss_len) {
            d.lss = static_cast<uint8_t *>(PM_KMALLOC(s.lss_len, "pm_strdup"));
            if (!d.lss)
                return -1;
            std::memcpy(d.lss, s.lss, s.lss_len);
            d.lss_len = s.lss_len;
        }
    }
    ZELK_DPRINT_INFO("Z_PM", "%s: copied %u records\n", f, src->count);
    return 0;
}
