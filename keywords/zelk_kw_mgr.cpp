// The keyword manager's compile side and its row: the rule text, the split into keywords, the
// properties the execution relies on, the choice of the rule's LSS, and the manager record.
#include "keywords/zelk_kw_mgr.h"

#include <cstring>
#include <utility>

#include "foundation/zelk_alloc.h"
#include "foundation/zelk_debug.h"

namespace {

// Compiles the text of a keyword rule into a manager record. The compile slot has the text
// normalised and cut at unquoted semicolons, and each piece is turned into a keyword through its
// type's vtable. Meanwhile one literal is kept as the rule's LSS candidate, and rule-wide flags
// carry facts from one keyword to the next, so the keywords must be handled in text order. The
// finished array is copied into the manager, which from then on owns the keywords and destroys
// them. The table at the end offers all this to the engine once it is registered.
constexpr const char *kTopic = "Z_KW";

// The hash hands its keys over as integers, so the key is cast back to the string it was before it
// is freed.
void destroy_key(uintptr_t key) {
    zelk_pm_mgr_destroy_extraction_key(reinterpret_cast<char *>(key));
}

// Each kind frees its own record through its vtable; a keyword for which zelk_kw_ops gives no
// table is left alone.
void destroy_keyword(zelk_kw_abs *kw, void *shmem) {
    if (const zelk_kw_vtable *ops = zelk_kw_ops(kw))
        ops->destroy(kw, shmem);
}

// The one-argument form for zk::owner, for keywords that are not in shared memory.
void destroy_ordinary_keyword(zelk_kw_abs *kw) {
    destroy_keyword(kw, nullptr);
}

// The row whose name the text at p begins with, or ZELK_KW_TYPES.
uint32_t find_type(const char *p) {
    // The first row that fits wins. If one name were the beginning of another, the longer one
    // would have to stand earlier in the table.
    for (uint32_t row = 0; row < zelk_kw_types_count; ++row)
        if (std::strncmp(p, zelk_kw_types[row].name, std::strlen(zelk_kw_types[row].name)) == 0)
            return row;
    return ZELK_KW_TYPES;
}

// Whether the quote at q (after the opening one) closes the quotes: an odd number of
// backslashes right before it escapes it.
bool closes_quotes(const char *q, const char *begin) {
    // One backslash before the quote gives 1, so the quote is escaped; two give 2, an escaped
    // backslash, so the quote closes. begin keeps the scan from running off the front of the text.
    uint32_t backslashes = 0;
    while (q > begin && q[-1] == '\\') {
        --q;
        ++backslashes;
    }
    return backslashes % 2 == 0;
}

// The LSS candidate of the rule while its keywords are added: one literal at a time.
struct Candidate {
    // Owned, and allocated as len + 1 bytes.
    char *text = nullptr;
    uint32_t len = 0;
    uint32_t part = 0;
    ~Candidate() { drop(); }
    void drop() {
        // The free needs the allocated size, so text and len must always move together, as the
        // swaps in zelk_kw_mgr_add_kw do.
        if (text)
            PM_KFREE(text, size_t(len) + 1, "zelk_kw_data_create_ex");
        text = nullptr;
        len = 0;
    }
    // Moves the literal out of cd and clears it there, so that it has one owner. If the keyword
    // offered none, the candidate simply stays empty.
    void take(zelk_kw_creation_data &cd, uint32_t kw_part) {
        drop();
        text = cd.lss;
        len = cd.lss_len;
        part = kw_part;
        cd.lss = nullptr;
    }
};

// The properties the execution relies on, and the rule-wide flags they feed.
struct RuleFlags {
    // Only ever cleared, so one keyword that breaks the order affects every later one in the rule.
    bool in_order = true;   // every keyword so far preserves the order of offsets
    bool marking = true;    // floating keywords still get marker possible
    int last_floating = -1; // part of the last floating keyword, -1 for none
};

// The order of the steps matters: the depth and offset checks come before the give-up test because
// they change what it reads, and the order-preserving check comes after it.
void adjust_properties(zelk_kw_abs *kw, uint32_t index, RuleFlags &rule) {
    const char *f = "zelk_kw_mgr_add_kw";
    const bool depth_extracted = zelk_kw_int_is_extracted(&kw->depth);
    const bool offset_extracted = zelk_kw_int_is_extracted(&kw->offset);
    // An extracted depth counts as defined even if its value cell holds 0.
    if (depth_extracted || kw->depth.value != 0) {
        ZELK_DPRINT_NOTICE(kTopic,
                           "%s: keyword %d has depth defined. unsetting monotonous property\n", f,
                           (int)index);
        zelk_kw_abs_unset_monotonous(kw);
    }
    if (offset_extracted) {
        ZELK_DPRINT_NOTICE(kTopic,
                           "%s: keyword %d has offset extracted. disabling order preservation "
                           "for rule\n",
                           f, (int)index);
        // Cleared before the test below, so the monotonous route is closed to this keyword as well
        // as to the later ones.
        rule.in_order = false;
    }
    // There are two ways to the property. An absolute keyword needs a window without extracted
    // values, so a constant depth of 20 is no obstacle; a monotonous one needs every keyword so
    // far to have kept the order.
    if ((zelk_kw_abs_is_absolute(kw) && !depth_extracted && !offset_extracted) ||
        (rule.in_order && zelk_kw_abs_is_monotonous(kw))) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: keyword %d - setting GIVE_UP_NO_MATCH\n", f, (int)index);
        kw->properties |= ZELK_KW_PROP_GIVE_UP_NO_MATCH;
    }
    // Comes last, so a keyword that does not preserve the order restricts only those behind it.
    if (!(kw->properties & ZELK_KW_PROP_ORDER_PRESERVING))
        rule.in_order = false;
}

// Marker possible: a floating keyword behind another of the same part, until the first
// floating keyword of another part.
void mark(zelk_kw_abs *kw, RuleFlags &rule) {
    if (!zelk_kw_abs_is_floating(kw) || !rule.marking)
        return;
    // For floating keywords in parts 1, 1, 2, 2 the second is marked, the third ends the marking,
    // and the fourth gets nothing although its part matches. Keywords that do not float are passed
    // over and leave last_floating as it was.
    if (rule.last_floating >= 0) {
        if (static_cast<uint32_t>(rule.last_floating) == kw->part)
            kw->properties |= ZELK_KW_PROP_MARKER_POSSIBLE;
        else
            rule.marking = false;
    }
    rule.last_floating = static_cast<int>(kw->part);
}

} // namespace

// ---- the text ----

int zelk_kw_mgr_copy_rule(const char *text, uint32_t size, char *dst) {
    // Copies the rule with an optional "delim=" prefix removed, the delimiter turned into a plain
    // quote, and whitespace before commas and semicolons dropped. At most one character is written
    // for each one read, so dst needs size + 1 bytes. Returns -1 only for a prefix without its
    // semicolon.
    const char *f = "zelk_kw_mgr_copy_rule";
    const char *p = text, *end = text + size;
    while (p < end && zelk_kw_is_space(*p))
        ++p;
    bool has_delim = false;
    char delim = 0;
    // The last test makes sure that p[6], the delimiter itself, lies inside the text.
    if (end - p >= 6 && std::strncmp(p, "delim=", 6) == 0 && end - p > 6) {
        delim = p[6];
        has_delim = true;
        ZELK_DPRINT_NOTICE(kTopic, "%s: delim=%c\n", f, delim);
        // Steps over the six characters of the prefix and the delimiter.
        p += 7;
        while (p < end && zelk_kw_is_space(*p))
            ++p;
        if (p == end || *p != ';') {
            ZELK_DPRINT_NOTICE(kTopic, "%s: missing ';' after delimiter\n", f);
            return -1;
        }
        ++p;
    }
    // A run is whitespace outside quotes whose fate is open until the next character that is not
    // whitespace. It is copied at once, and run_start remembers where it began in the output.
    bool quoted = false, run = false;
    char *o = dst, *run_start = dst;
    for (; p < end; ++p) {
        const char c = *p;
        // Going back to run_start overwrites the run: "a  ;" becomes "a;", while "a  b" keeps both
        // spaces.
        if (run && !zelk_kw_is_space(c)) {
            if (c == ',' || c == ';')
                o = run_start;
            run = false;
        }
        // From here on only '"' marks quotes, so the later steps need not know the delimiter.
        const char out = (has_delim && c == delim) ? '"' : c;
        if (out == '"') {
            // The look back is in the output, where the quote has not been written yet, so o[-1]
            // is the character before it.
            if (!quoted)
                quoted = true;
            else if (closes_quotes(o, dst))
                quoted = false;
        } else if (!quoted && !run && zelk_kw_is_space(c)) {
            run = true;
            run_start = o;
        }
        *o++ = out;
    }
    *o = '\0';
    // Quotes left open are not refused here. zelk_kw_mgr_next_kw then finds no semicolon outside
    // quotes and fails.
    return 0;
}

int zelk_kw_mgr_next_kw(char *text, uint32_t index, char **end) {
    // In the text "a;b"; with its quotes, the first semicolon is skipped and *end gets the last
    // one. The text is not changed, and index serves only the message.
    bool quoted = false;
    for (char *q = text; *q; ++q) {
        if (*q == '"') {
            if (!quoted)
                quoted = true;
            else if (closes_quotes(q, text))
                quoted = false;
        } else if (*q == ';' && !quoted) {
            *end = q;
            return 0;
        }
    }
    ZELK_DPRINT_NOTICE(kTopic, "%s: missing ';' for keyword %d\n", "zelk_kw_mgr_next_kw",
                       (int)index);
    return -1;
}

// ---- the extraction dictionary ----

hash_t *zelk_pm_mgr_build_extractions_dictionary(void) {
    const char *f = "zelk_pm_mgr_build_extractions_dictionary";
    hash_t *h = hash_create(100, hash_strvalue, hash_strcmp, 0, f);
    if (!h) {
        ZELK_DPRINT_NOTICE("Z_PM", "%s: hash_strcreate() failed\n", f);
        return nullptr;
    }
    // The keys are strings that the table frees itself through destroy_key; no other destructor is
    // given.
    hash_set_destr(h, nullptr, destroy_key);
    hash_dodestr(h);
    return h;
}

void zelk_pm_mgr_destory_extractions_dictionary(hash_t *extractions) {
    const char *f = "zelk_pm_mgr_destory_extractions_dictionary";
    if (!extractions) {
        ZELK_DPRINT_NOTICE("Z_PM", "%s: invalid extrations parameter\n", f);
        return;
    }
    hash_destroy(extractions);
    ZELK_DPRINT_NOTICE("Z_PM", "%s: extractions dictionary destroyed\n", f);
}

// ---- adding the keywords ----

int zelk_kw_mgr_add_kw(zelk_pm_set *pm_set, zelk_kw_abs **keywords, uint32_t *count,
                       const char *text, char **lss, uint32_t *lss_len, uint32_t *lss_part,
                       int user_lss_given, zelk_hash *part_dictionary, void *global_params,
                       int keep_lss_only, uint32_t pattern_extra, uint32_t user_id,
                       zelk_pm_error *err) {
    // *count is the room in keywords on entry and the number added on success. On success the
    // caller owns the keywords and the literal in *lss, a buffer of *lss_len + 1 bytes; on failure
    // both are freed here.
    const char *f = "zelk_kw_mgr_add_kw";
    if (!keywords || !count || !text) {
        ZELK_DPRINT_ERR(kTopic, ZELK_ILLEGAL_ARGS, f);
        return -1;
    }
    hash_t *extractions = zelk_pm_mgr_build_extractions_dictionary();
    if (!extractions) {
        ZELK_DPRINT_ERR(kTopic, "%s: couldn't create extractions hash\n", f);
        return -1;
    }
    // The dictionary lives only for this call and reaches the keywords through cd.extractions.
    zk::owner<hash_t, zelk_pm_mgr_destory_extractions_dictionary> dictionary(extractions);
    if (!lss || !lss_len || !lss_part) {
        ZELK_DPRINT_ERR(kTopic, "%s: invalid argument _lss %p _lss_length %p _lss_part %p\n", f,
                        (void *)lss, (void *)lss_len, (void *)lss_part);
        return -1;
    }
    const uint32_t room = *count < ZELK_KW_MAX_KEYWORDS ? *count : ZELK_KW_MAX_KEYWORDS;
    // Clears the caller's whole array, not only the part that room allows to be filled.
    std::memset(keywords, 0, sizeof(*keywords) * *count);
    // The guard below reads n when it fires, so n must always equal the number of filled entries.
    uint32_t n = 0;
    // Whatever the rule made goes again unless it succeeds.
    zk::scope_guard undo([&] { zelk_kw_mgr_destroy_keywords(keywords, n, nullptr); });
    const size_t size = std::strlen(text);
    // The loop writes terminators into the text while it runs, so it needs a copy of its own.
    auto *copy = static_cast<char *>(PM_KMALLOC(size + 1, f));
    if (!copy) {
        ZELK_DPRINT_ERR(kTopic, "%s: failed to allocate rule\n", f);
        return -1;
    }
    zk::pm_unique<char> copy_owner(copy, zk::pm_sized_free{size + 1, f});
    if (zelk_kw_mgr_copy_rule(text, static_cast<uint32_t>(size), copy) != 0) {
        ZELK_DPRINT_ERR(kTopic, "%s: failed to copy the rule\n", f);
        return -1;
    }
    char *cursor = zelk_kw_skip_space(copy);
    // Also catches a rule that holds nothing but whitespace or a delimiter prefix.
    if (*cursor == '\0') {
        ZELK_DPRINT_ERR(kTopic, "%s: an empty rule\n", f);
        return -1;
    }
    RuleFlags rule;
    // Frees its literal on every early return from here on.
    Candidate candidate;
    bool have_candidate = false;
    int designated = 0;
    zelk_kw_creation_data cd{};
    cd.pm_set = pm_set;
    cd.part_dictionary = part_dictionary;
    cd.global_params = static_cast<hash_t *>(global_params);
    cd.extractions = extractions;
    cd.user_id = user_id;
    cd.pattern_extra = pattern_extra;
    cd.error = err;
    while (*cursor != '\0') {
        // cd is reused for each keyword, so a flag left over from the last one would be taken as
        // this one's.
        cd.lss = nullptr;
        cd.lss_len = 0;
        cd.lss_designated = 0;
        cd.lss_only = 0;
        // Checked before anything is created, so a full array refuses even a keyword that would
        // only have served the LSS.
        if (n == room) {
            ZELK_DPRINT_ERR(kTopic, "%s: can't add keyword, max keywords reached (%d)\n", f,
                            (int)room);
            zelk_pm_error_set_details(err, 2, "Rule contains too many keywords");
            return -1;
        }
        const uint32_t type = find_type(cursor);
        if (type == ZELK_KW_TYPES) {
            ZELK_DPRINT_ERR(kTopic, "%s: keyword %s is not supported\n", f, cursor);
            zelk_pm_error_set_details(err, 0, "Rule contains illegal keyword name");
            return -1;
        }
        char *semicolon = nullptr;
        if (zelk_kw_mgr_next_kw(cursor, n, &semicolon) != 0) {
            ZELK_DPRINT_ERR(kTopic, "%s: failed to insert keyword %d\n", f, (int)n);
            return -1;
        }
        // The keyword's text ends with a comma for the create, and only for it.
        const char behind = semicolon[1];
        *semicolon = ',';
        // Cuts the text so that create sees this keyword alone. semicolon[1] is at worst the
        // copy's own terminator, so the write stays inside the buffer.
        semicolon[1] = '\0';
        ZELK_DPRINT_NOTICE(kTopic, "\n%s: Adding keyword %d: \"%.*s;\"\n", f, (int)n,
                           (int)(semicolon - cursor), cursor);
        cd.type = type;
        cd.kw_text = cursor;
        cd.kw_index = n;
        zelk_kw_abs *kw = zelk_kw_types[type].ops->create(&cd);
        *semicolon = ';';
        // Put back before any check can return. Without it the cursor would meet the terminator
        // and the loop would end after one keyword.
        semicolon[1] = behind;
        if (!kw) {
            ZELK_DPRINT_ERR(kTopic, "%s: failed to create keyword %d (%s)\n", f, (int)n,
                            zelk_kw_types[type].name);
            return -1;
        }
        // Holds the keyword until it enters the array, so every return below and the case where it
        // is not added free it.
        zk::owner<zelk_kw_abs, destroy_ordinary_keyword> refused(kw);
        Candidate literal; // what this keyword offers, freed unless it becomes the candidate
        literal.take(cd, kw->part);
        // A designated keyword beyond the part limit fails the rule, whereas an ordinary one is
        // just not considered as a candidate.
        if (cd.lss_designated && kw->part >= ZELK_PM_MAX_PARTS) {
            ZELK_DPRINT_ERR(kTopic,
                            "%s: Failed compiling keyword '%s'. Keyword is using odp on LSS\n", f,
                            zelk_kw_types[type].name);
            return -1;
        }
        // Runs before it is known whether the keyword is kept, so one that is dropped still feeds
        // the rule's flags. mark, in contrast, runs for kept keywords only.
        adjust_properties(kw, n, rule);
        bool added = true;
        if (cd.lss_designated) {
            if (zelk_kw_abs_is_negated(kw)) {
                ZELK_DPRINT_ERR(kTopic,
                                "%s: Found negated kw which is designated to be lss kw - this is "
                                "illegal\n",
                                f);
                return -1;
            }
            // The first designated keyword sees 0 and passes; a second sees 1 and fails the rule.
            if (designated++ > 0) {
                ZELK_DPRINT_ERR(
                    kTopic, "%s: more than one kw designated to be lss kw - this is illegal\n", f);
                return -1;
            }
            // A designated literal replaces one chosen earlier. The swap puts the old one into
            // literal, which frees it at the end of this pass.
            std::swap(candidate.text, literal.text);
            std::swap(candidate.len, literal.len);
            candidate.part = kw->part;
            // Also stops later keywords from being chosen by the automatic branch below.
            have_candidate = true;
            // The keyword is dropped only if it serves the LSS alone and the caller did not ask to
            // keep such keywords.
            added = !(cd.lss_only && !keep_lss_only);
        } else if (literal.text && !have_candidate && !user_lss_given &&
                   !zelk_kw_abs_is_negated(kw) && kw->part < ZELK_PM_MAX_PARTS) {
            // Without a designation the first suitable literal wins. If keywords 0, 1 and 2 all
            // offer one, keyword 0 is used unless a later one is designated.
            std::swap(candidate.text, literal.text);
            std::swap(candidate.len, literal.len);
            candidate.part = kw->part;
            have_candidate = true;
        }
        if (added) {
            mark(kw, rule);
            // Storing, counting and releasing happen together, which moves the keyword from
            // refused to the guard's care.
            keywords[n++] = refused.release();
        } else {
            ZELK_DPRINT_NOTICE(kTopic,
                               "%s: kw %d is only for first tier - it will not be added to kw "
                               "list\n",
                               f, (int)n);
        }
        cursor = zelk_kw_skip_space(semicolon + 1);
    }
    // A rule needs a literal from somewhere: either the user gave one or a keyword offered it.
    if (!user_lss_given && !have_candidate) {
        if (designated == 0)
            ZELK_DPRINT_ERR(kTopic,
                            "%s: No rule has a valid lss - function need to get at least one "
                            "LSS\n",
                            f);
        ZELK_DPRINT_ERR(kTopic, "%s: Invalid lss\n", f);
        return -1;
    }
    ZELK_DPRINT_NOTICE(kTopic, "%s: returning lss (needed only designated = %d): (%.*s)\n", f,
                       designated, candidate.text ? (int)candidate.len : 4,
                       candidate.text ? candidate.text : "NULL");
    *lss = candidate.text;
    *lss_len = candidate.text ? candidate.len : 0;
    *lss_part = candidate.text ? candidate.part : 0;
    // The literal now belongs to the caller, so the destructor must not find it.
    candidate.text = nullptr;
    *count = n;
    // Nothing after this point can fail, so the keywords stay with the caller.
    undo.dismiss();
    return 0;
}

// ---- the manager ----

int zelk_kw_mgr_stats_alloc_and_init(zelk_pm_stats_common *stats) {
    if (zelk_pm_stats_common_init(stats, 0) != 0) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: failed to allocate the common stats\n",
                           "zelk_kw_mgr_stats_alloc_and_init");
        return -1;
    }
    return 0;
}

zelk_kw_mgr *zelk_kw_mgr_create(zelk_kw_abs **keywords, uint32_t count) {
    const char *f = "zelk_kw_mgr_create";
    if (count == 0 || count > ZELK_KW_MAX_KEYWORDS) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: invalid keywords num %d\n", f, (int)count);
        return nullptr;
    }
    // The keyword slots are part of the same allocation. The destroy computes the size again from
    // count, so count must not change afterwards.
    const size_t size = zelk_kw_mgr_size(count);
    auto *mgr = static_cast<zelk_kw_mgr *>(PM_KMALLOC(size, f));
    if (!mgr) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: failed to allocate the mgr\n", f);
        return nullptr;
    }
    // The slots must start as null and the part counts at zero, since the loop below only
    // increments them.
    std::memset(mgr, 0, size);
    mgr->count = count;
    if (zelk_kw_mgr_stats_alloc_and_init(&mgr->stats) != 0) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: failed to allocate mgr stats\n", f);
        zelk_pm_stats_common_free(&mgr->stats);
        PM_KFREE(mgr, size, f);
        return nullptr;
    }
    // Without an array the manager is returned with count set and its slots still null.
    if (!keywords)
        return mgr;
    for (uint32_t i = 0; i < count; ++i) {
        // A null entry is given the first invalid part number, so the one range check refuses it
        // too.
        const uint32_t part = keywords[i] ? keywords[i]->part : ZELK_KW_MAX_PARTS;
        if (part >= ZELK_KW_MAX_PARTS) {
            ZELK_DPRINT_NOTICE(kTopic, "%s: keywords part id (%u) is out of range(%d)\n", f, part,
                               (int)ZELK_KW_MAX_PARTS);
            // Frees the record directly rather than through zelk_kw_mgr_destroy, which would also
            // destroy the keywords copied so far. On failure they still belong to the caller.
            zelk_pm_stats_common_free(&mgr->stats);
            PM_KFREE(mgr, size, f);
            return nullptr;
        }
        mgr->keywords[i] = keywords[i];
        ++mgr->part_counts[part];
    }
    return mgr;
}

void zelk_kw_mgr_destroy_keywords(zelk_kw_abs **keywords, uint32_t count, void *shmem) {
    if (!keywords)
        return;
    for (uint32_t i = 0; i < count; ++i) {
        if (keywords[i])
            destroy_keyword(keywords[i], shmem);
        // Cleared so that a second pass over the same array finds nothing to free.
        keywords[i] = nullptr;
    }
}

void zelk_kw_mgr_destroy(void *h, void *shmem) {
    auto *mgr = static_cast<zelk_kw_mgr *>(h);
    if (!mgr)
        return;
    // The keywords and statistics go first because they are reached through the record, whose
    // count also gives the size to free.
    zelk_kw_mgr_destroy_keywords(mgr->keywords, mgr->count, shmem);
    zelk_pm_stats_common_free(&mgr->stats);
    PM_KFREE(mgr, zelk_kw_mgr_size(mgr->count), "zelk_kw_mgr_create");
}

// ---- the compile slot ----

void *zelk_pm_compile_keywords(zelk_tier2_compile_params *p) {
    const char *f = "zelk_pm_compile_keywords";
    if (!p || !p->pattern || !p->pattern->pattern) {
        ZELK_DPRINT_ERR(kTopic, "%s: No keywords rule.\n", f);
        return nullptr;
    }
    // Only a temporary list; zelk_kw_mgr_create copies the pointers into the record.
    zelk_kw_abs *keywords[ZELK_KW_MAX_KEYWORDS];
    uint32_t count = ZELK_KW_MAX_KEYWORDS;
    char *lss = nullptr;
    uint32_t lss_len = 0, lss_part = 0;
    // ZELK_PM_COMP_REDUCE_SIZE keeps keywords in the program that would otherwise serve the LSS
    // only.
    if (zelk_kw_mgr_add_kw(p->pm_set, keywords, &count, p->pattern->pattern, &lss, &lss_len,
                           &lss_part, p->has_user_lss ? 1 : 0, p->part_dict, p->global_params,
                           (p->comp_flags & ZELK_PM_COMP_REDUCE_SIZE) ? 1 : 0, p->patt_extra,
                           p->user_id, p->err) != 0) {
        ZELK_DPRINT_ERR(kTopic, "%s: failed to add keywords\n", f);
        zelk_pm_error_set_details(p->err, 1, "Keyword rule given by the user is illegal");
        return nullptr;
    }
    // A rule whose every keyword served the first tier has no program to make.
    zelk_kw_mgr *mgr = zelk_kw_mgr_create(keywords, count);
    if (!mgr) {
        ZELK_DPRINT_ERR(kTopic, "%s: failed to create the mgr\n", f);
        zelk_pm_error_set_details(p->err, 1, "Failed to allocate memory for rule");
        // The keywords and the literal were handed over by the successful call above and were not
        // taken by the manager, so they have to be freed here.
        zelk_kw_mgr_destroy_keywords(keywords, count, nullptr);
        if (lss)
            PM_KFREE(lss, size_t(lss_len) + 1, "zelk_kw_data_create_ex");
        return nullptr;
    }
    // Set only on success; the literal's ownership passes to p.
    p->lss = lss;
    p->lss_len = lss_len;
    p->lss_part = lss_part;
    return mgr;
}

// ---- the row ----

void zelk_kw_mgr_stats_print(void *mgr) {
    if (mgr)
        zelk_pm_stats_common_print(&static_cast<zelk_kw_mgr *>(mgr)->stats, 2, 0, 0);
}

zelk_pm_stats_common *zelk_kw_mgr_get_common_stats(void *mgr) {
    // Points into the manager, so it is valid only while the manager exists.
    return mgr ? &static_cast<zelk_kw_mgr *>(mgr)->stats : nullptr;
}

int zelk_kw_mgr_dump(void *, int) {
    zelk_us_adaptor_kdprintf("dump is not supported for keywords\n");
    return 0;
}

namespace {
// The execution's side is in zelk_kw_mgr_exec.cpp, the image and the rule text in
// zelk_kw_mgr_image.cpp.
constexpr zelk_tier2_ops k_kw_ops = {
    .name = "KW",
    .caps = ZELK_TIER2_CAP_FLAT_BUFFER,
    .compile = zelk_pm_compile_keywords,
    .exec = zelk_kw_mgr_tier2_exec,
    .is_start_anchored = zelk_engine_not_anchored,
    .find_match_start = zelk_engine_no_match_start,
    .duplicate = zelk_kw_mgr_duplicate,
    .get_serialize_size = zelk_kw_mgr_serialize_get_size,
    .serialize = zelk_kw_mgr_serialize,
    .deserialize = zelk_kw_mgr_deserialize,
    .is_valid = zelk_engine_always_valid,
    .destroy = zelk_kw_mgr_destroy,
    .stats_print = zelk_kw_mgr_stats_print,
    .get_common_stats = zelk_kw_mgr_get_common_stats,
    .dump = zelk_kw_mgr_dump,
    .decompile = zelk_kw_mgr_decompile_keywords,
    .decompile_size = zelk_kw_mgr_decompile_keywords_size,
};
} // namespace

int zelk_kw_mgr_init(void) {
    // The table is a constant with static storage, so the registered pointer stays valid for the
    // life of the program.
    return zelk_tier2_register(ZELK_TIER2_KW, &k_kw_ops);
}

void zelk_kw_mgr_fini(void) {}
