// The LSS finder: the REM parser run with evaluators whose operands are sets of literal
// candidates. The multi pass succeeds only for alternatives of plain strings and then stands
// for the whole expression; the single pass keeps what every match must contain.
#include "pattern/zelk_pm_lss_finder.h"

#include <cstring>

#include "foundation/zelk_alloc.h"
#include "foundation/zelk_debug.h"
#include "pattern/zelk_pm_pcre_syntax.h"
#include "pattern/zelk_pmglob_range.h"
#include "pattern/zelk_rem_parser.h"
#include "zelk_pm_glue.h"

namespace {

const char kTopic[] = "Z_PM";
const char kTag[] = "zelk_pm_lss_finder";

// Status bits of the multi pass (its parser context).
enum : uint32_t { kNotSimpleStrings = 1, kNoCandidates = 2 };

// The class tables are filled by zelk_pm_lss_finder_init and read by each parse here, so init has
// to succeed before a search. There is one table per evaluator because each is built from its own
// evaluator.
zelk_rem_token_class g_single_classes[ZELK_REM_CLASS_COUNT];
zelk_rem_token_class g_multi_classes[ZELK_REM_CLASS_COUNT];

// Valid for OPERAND tokens, whose data1 create_operand fills with an lss. A range token keeps a
// zelk_pmglob_range there, and the quantifier tokens keep their counts.
zelk_pm_lss *lss_of(zelk_rem_token *t) {
    return reinterpret_cast<zelk_pm_lss *>(t->data1);
}
// find_multi passes the address of its status word as context and the single pass passes NULL, so
// the pointer itself tells the shared evaluators which pass is running.
bool multi_pass(const zelk_rem_parser *p) {
    return p->context != nullptr;
}
// Dereferences the context, so call it under multi_pass(). The bit is what lets find_multi tell
// "not a set of plain strings" from a parse that really failed.
void set_status(zelk_rem_parser *p, uint32_t bit) {
    *static_cast<uint32_t *>(p->context) |= bit;
}

void lss_destroy_payload(void *lss) {
    zelk_pm_lss_destroy(static_cast<zelk_pm_lss *>(lss));
}

// The candidate of n copies of bytes, or NULL (also when the size does not fit 32 bits).
zelk_pm_lss_candidate *candidate_of(const char *a, uint32_t a_len, const char *b, uint32_t b_len,
                                    uint32_t flags) {
    // The sum is taken in 64 bits because two 32-bit lengths can wrap: 0xFFFFFFFF + 1 would become
    // 0 and the copies below would run past the buffer.
    uint64_t length = uint64_t(a_len) + b_len;
    if (length > 0xFFFFFFFFu)
        return nullptr;
    auto *c = static_cast<zelk_pm_lss_candidate *>(PM_KMALLOC(sizeof(zelk_pm_lss_candidate), kTag));
    if (!c)
        return nullptr;
    c->string = nullptr;
    c->length = uint32_t(length);
    c->flags = flags;
    // An empty candidate keeps string NULL. Otherwise the buffer is exactly length bytes, which
    // matters because zelk_pm_lss_candidate_destroy hands that same length back to PM_KFREE.
    if (length) {
        c->string = static_cast<char *>(PM_KMALLOC(length, kTag));
        if (!c->string) {
            PM_KFREE(c, sizeof(*c), kTag);
            return nullptr;
        }
        if (a_len)
            std::memcpy(c->string, a, a_len);
        if (b_len)
            std::memcpy(c->string + a_len, b, b_len);
    }
    return c;
}

// Wraps an lss in an OPERAND token; the multi pass refuses one without candidates. The lss
// is consumed either way.
zelk_rem_token *create_operand(zelk_rem_parser *p, zelk_pm_lss *lss) {
    if (!lss)
        return nullptr;
    // An lss without candidates means "unknown text here". The single pass can carry that along as
    // a gap between literals, but the multi pass must account for the complete expression, so it
    // stops with a status bit and a NULL token.
    if (multi_pass(p) && zelk_pm_lss_cans_num(lss) == 0) {
        set_status(p, kNoCandidates);
        ZELK_DPRINT_INFO(kTopic, "%s: This pattern cannot be represented by multi-LSS\n", __func__);
        zelk_pm_lss_destroy(lss);
        return nullptr;
    }
    zelk_rem_token *t = zelk_rem_token_create(p, ZELK_REM_CLASS_OPERAND, uintptr_t(lss));
    if (!t)
        zelk_pm_lss_destroy(lss);
    return t;
}

// The operand for a part that guarantees no literal. With prefix and suffix both NULL, eval_concat
// cannot join its neighbours across it: ab, gap, cd stays as "ab" and "cd" and does not become
// "abcd". carry_from passes on just the second-tier mark, not the candidates.
zelk_rem_token *empty_operand(zelk_rem_parser *p, const zelk_pm_lss *carry_from = nullptr) {
    zelk_pm_lss *lss = zelk_pm_lss_create(kTag);
    if (lss && carry_from)
        lss->flags |= carry_from->flags & ZELK_PM_LSS_NEED_TIER2;
    return create_operand(p, lss);
}

// Gives the operand's payload to the result.
zelk_rem_token *keep_operand(zelk_rem_parser *p, zelk_rem_token *operand) {
    // The payload is detached first because create_operand takes it over and destroys it on
    // failure; left attached, it would have two owners.
    zelk_rem_token_dont_free_extra_data(operand);
    return create_operand(p, lss_of(operand));
}

// For an empty set lowest stays 256 and highest stays -1, so callers must look at the count before
// using the bounds.
int member_count(const zelk_pmascii_range *r, int *lowest, int *highest) {
    int count = 0;
    *lowest = 256;
    *highest = -1;
    for (int b = 0; b < 256; b++)
        if (r->member[b]) {
            count++;
            if (*lowest > b)
                *lowest = b;
            *highest = b;
        }
    return count;
}

// The one-byte candidate of a character set, if the set is one character; marks lss when a
// digit class is folded under DIGITLESS.
zelk_pm_lss_candidate *range2candidate(const zelk_pmglob_range *range, uint32_t flags,
                                       zelk_pm_lss *lss) {
    // The kind test must come before the cast of body below, since the body is a
    // zelk_pmascii_range just for that kind. NULL from this function is no error to the caller:
    // the lss simply stays empty.
    if (range->kind != ZELK_PMGLOB_RANGE_ASCII || range->escaped_alnum ||
        zelk_pmglob_range_is_negate(range))
        return nullptr;
    auto *ascii = static_cast<const zelk_pmascii_range *>(range->body);
    int lowest, highest;
    int count = member_count(ascii, &lowest, &highest);
    // This has to precede the digit test: the bounds of an empty set, 256 and -1, satisfy lowest
    // >= '0' and highest <= '9' and would yield a "0".
    if (count == 0)
        return nullptr;
    // A set made of digits alone becomes "0". The full 0-9 loses nothing by this, but [3-5] has
    // count 3, and "0" then also stands for digits outside the set, so the lss is marked for a
    // second tier.
    if ((flags & ZELK_PM_COMP_DIGITLESS) && lowest >= '0' && highest <= '9') {
        if (count != 10)
            lss->flags |= ZELK_PM_LSS_NEED_TIER2;
        return candidate_of("0", 1, nullptr, 0, ZELK_PM_LSS_CAND_START | ZELK_PM_LSS_CAND_END);
    }
    if (count != 1)
        return nullptr;
    // With count 1 lowest and highest are the same byte. Under CASELESS it is stored in lower
    // case, so the set holding just K gives "k". A set such as [ab] has count 2 and has already
    // returned NULL.
    char byte = char(lowest);
    if (flags & ZELK_PM_PATT_CASELESS)
        byte = char(to_lower(uint8_t(byte)));
    return candidate_of(&byte, 1, nullptr, 0, ZELK_PM_LSS_CAND_START | ZELK_PM_LSS_CAND_END);
}

// Turns a range token into an operand. A set of more than one character gives an empty lss: a gap
// in the single pass, a refusal by create_operand in the multi pass.
zelk_rem_token *create_token_by_range(zelk_rem_token *range_token, zelk_rem_parser *p) {
    auto *range = reinterpret_cast<const zelk_pmglob_range *>(range_token->data1);
    zelk_pm_lss *lss = zelk_pm_lss_create(kTag);
    bool ok = lss != nullptr;
    if (ok) {
        zelk_pm_lss_candidate *c = range2candidate(range, p->flags, lss);
        ok = !c || zelk_pm_lss_add_candidate(lss, &c) == 0;
    }
    // The token is released on success and on failure alike, and not before range2candidate has
    // read the range that its data1 points to.
    zelk_rem_token_destroy(range_token, __func__);
    if (!ok) {
        zelk_pm_lss_destroy(lss);
        return nullptr;
    }
    return create_operand(p, lss);
}

// The empty string is a real candidate of length 0 touching both ends, unlike the candidate-free
// lss of empty_operand. It is neutral in eval_concat: joined with "ab" it gives "ab", still with
// both flags.
zelk_rem_token *create_empty_token(zelk_rem_parser *p) {
    zelk_pm_lss *lss = zelk_pm_lss_create(kTag);
    zelk_pm_lss_candidate *c =
        lss ? candidate_of(nullptr, 0, nullptr, 0, ZELK_PM_LSS_CAND_START | ZELK_PM_LSS_CAND_END)
            : nullptr;
    if (!c || zelk_pm_lss_add_candidate(lss, &c) != 0) {
        zelk_pm_lss_destroy(lss);
        return nullptr;
    }
    return create_operand(p, lss);
}

// Joins the literal at the end of left to the one at the start of right and keeps the rest as
// separate pieces. For a.b followed by c, left holds "a" (START) and "b" (END), right holds "c";
// the result is "bc" (END) and "a" (START). The operands are emptied but stay attached to their
// tokens.
zelk_rem_token *eval_concat(zelk_rem_token *op, zelk_rem_parser *p, zelk_rem_token *left,
                            zelk_rem_token *right) {
    zelk_pm_lss *l = lss_of(left), *r = lss_of(right);
    zelk_pm_lss *out = zelk_pm_lss_create(kTag);
    if (!out)
        return nullptr;
    if (l->suffix && r->prefix) {
        // The joined text touches the start just when the left piece spans all of left, and the
        // end just when the right piece spans all of right. Hence START is taken from the suffix's
        // flags and END from the prefix's.
        zelk_pm_lss_candidate *joined =
            candidate_of(l->suffix->string, l->suffix->length, r->prefix->string, r->prefix->length,
                         (l->suffix->flags & ZELK_PM_LSS_CAND_START) |
                             (r->prefix->flags & ZELK_PM_LSS_CAND_END));
        // zelk_pm_lss_add_candidate sets joined to NULL, so the log line below needs its own
        // pointer.
        zelk_pm_lss_candidate *shown = joined;
        if (!joined || zelk_pm_lss_add_candidate(out, &joined) != 0) {
            zelk_pm_lss_destroy(out);
            return nullptr;
        }
        ZELK_DPRINT_INFO(kTopic, "%s: created new candidate:\n%s\n", __func__,
                         pm_str_printable(shown->string, shown->length));
        // The two halves are taken out after their bytes were copied and before the migration,
        // which would otherwise move them into the result beside the joined text.
        zelk_pm_lss_remove_candidate(l, l->suffix);
        zelk_pm_lss_remove_candidate(r, r->prefix);
    } else if (multi_pass(p)) {
        // Both sides have candidates here, as create_operand guarantees in this pass, but one does
        // not touch the seam. In (ab|cd)e the alternation has cleared the flags, so there is no
        // suffix to extend.
        set_status(p, kNotSimpleStrings);
        ZELK_DPRINT_INFO(kTopic, "%s: This is not a bunch of simple strings!\n", __func__);
        zelk_pm_lss_destroy(out);
        return nullptr;
    }
    // Of the left pieces just START still holds, and of the right ones just END, because the seam
    // is now inside the expression. A stale flag would let a later join glue text onto the middle.
    if (zelk_pm_lss_migrate_candidates(l, out, ZELK_PM_LSS_CAND_START) != 0 ||
        zelk_pm_lss_migrate_candidates(r, out, ZELK_PM_LSS_CAND_END) != 0) {
        zelk_pm_lss_destroy(out);
        return nullptr;
    }
    return create_operand(p, out);
}

// Tells whether some candidate with at least the given flags contains these n bytes at some
// offset. find_common uses it to drop substrings already covered: once "abc" is held without
// flags, "ab" without flags adds nothing.
bool holds(const zelk_pm_lss *lss, const char *bytes, uint32_t n, uint32_t flags) {
    lst_pos pos = nullptr;
    void *e;
    while ((pos = lst_iterate(lss->candidates, pos, &e))) {
        auto *c = static_cast<zelk_pm_lss_candidate *>(e);
        if ((c->flags & flags) != flags || c->length < n)
            continue;
        if (n == 0)
            return true;
        for (uint32_t at = 0; at + n <= c->length; at++)
            if (std::memcmp(c->string + at, bytes, n) == 0)
                return true;
    }
    return false;
}

// The common substrings of two candidates, longest first, each at most once per flag set.
int find_common(const zelk_pm_lss_candidate *c1, const zelk_pm_lss_candidate *c2,
                zelk_pm_lss *out) {
    // q is the shorter one, so a substring of q also fits into r and the comparisons at r's start
    // and end stay within its buffer.
    const zelk_pm_lss_candidate *q = c1->length <= c2->length ? c1 : c2;
    const zelk_pm_lss_candidate *r = q == c1 ? c2 : c1;
    const uint32_t mask = c1->flags & c2->flags;
    if (q->length == 0)
        return 0;
    // Going from long to short makes holds() effective. For "xabc" and "abcy", "abc" is added at n
    // = 3, and then "bc", "ab" and the single letters are skipped as parts of it.
    for (uint32_t n = q->length; n >= 1; n--) {
        // The decrement sits in the condition so that the unsigned s can reach 0 and stop: with q
        // of 4 bytes and n = 3, s takes the values 1 and 0.
        for (uint32_t s = q->length - n + 1; s-- > 0;) {
            const char *sub = q->string + s;
            // The flags an occurrence can get: when a candidate already holds these bytes
            // with all of them, the scan below would skip every occurrence.
            uint32_t possible = 0;
            if (s == 0 && std::memcmp(r->string, sub, n) == 0)
                possible |= ZELK_PM_LSS_CAND_START;
            if (s + n == q->length && std::memcmp(r->string + r->length - n, sub, n) == 0)
                possible |= ZELK_PM_LSS_CAND_END;
            if (holds(out, sub, n, possible & mask))
                continue;
            // Occurrences are tested one by one since their flags can differ. For "a" and "aba"
            // the match at 0 gives "a" with START and the match at 2 gives "a" with END: two
            // candidates, so whole_string() does not take "a" for the complete match.
            for (uint32_t at = 0; at + n <= r->length; at++) {
                if (std::memcmp(r->string + at, sub, n) != 0)
                    continue;
                uint32_t j = 0;
                if (at == 0 && s == 0)
                    j |= ZELK_PM_LSS_CAND_START;
                if (at + n == r->length && s + n == q->length)
                    j |= ZELK_PM_LSS_CAND_END;
                // A piece touches an end of the alternation only if both source candidates touch
                // that end of their own branch; position inside the candidates is not enough.
                j &= c1->flags & c2->flags;
                if (holds(out, sub, n, j))
                    continue;
                zelk_pm_lss_candidate *c = candidate_of(sub, n, nullptr, 0, j);
                if (!c || zelk_pm_lss_add_candidate(out, &c) != 0)
                    return -1;
            }
        }
    }
    return 0;
}

// Keeps what both branches must contain by intersecting each left candidate with each right one.
// For foobar|bar this gives "bar" with END, so a following x still extends it to "barx". If a
// branch has no candidates, the loops add nothing and the result is a gap.
zelk_rem_token *eval_alternate(zelk_rem_token *op, zelk_rem_parser *p, zelk_rem_token *left,
                               zelk_rem_token *right) {
    zelk_pm_lss *l = lss_of(left), *r = lss_of(right);
    zelk_pm_lss *out = zelk_pm_lss_create(kTag);
    if (!out)
        return nullptr;
    out->flags |= (l->flags | r->flags) & ZELK_PM_LSS_NEED_TIER2;
    lst_pos a = nullptr, b;
    void *e1, *e2;
    while ((a = lst_iterate(l->candidates, a, &e1))) {
        b = nullptr;
        while ((b = lst_iterate(r->candidates, b, &e2))) {
            if (find_common(static_cast<zelk_pm_lss_candidate *>(e1),
                            static_cast<zelk_pm_lss_candidate *>(e2), out) != 0) {
                zelk_pm_lss_destroy(out);
                return nullptr;
            }
        }
    }
    return create_operand(p, out);
}

// The multi pass collects the alternatives instead of intersecting them: ab|cd becomes the two
// candidates "ab" and "cd".
zelk_rem_token *eval_multi_alternate(zelk_rem_token *op, zelk_rem_parser *p, zelk_rem_token *left,
                                     zelk_rem_token *right) {
    zelk_pm_lss *l = lss_of(left), *r = lss_of(right);
    zelk_pm_lss *out = zelk_pm_lss_create(kTag);
    if (!out)
        return nullptr;
    if (zelk_pm_lss_cans_num(l) == 0 || zelk_pm_lss_cans_num(r) == 0) {
        ZELK_DPRINT_INFO(kTopic, "%s: One of the lss's has no candidates\n", __func__);
        // out is still empty here, so in the multi pass create_operand sets kNoCandidates,
        // destroys it and returns NULL.
        return create_operand(p, out);
    }
    // No candidate touches anything afterwards: no later join may extend an alternative.
    if (zelk_pm_lss_migrate_candidates(l, out, 0) != 0 ||
        zelk_pm_lss_migrate_candidates(r, out, 0) != 0) {
        zelk_pm_lss_destroy(out);
        return nullptr;
    }
    return create_operand(p, out);
}

// Zero repetitions are allowed, so the operand's literals are not guaranteed. The single pass gets
// a gap and the multi pass gives up through create_operand.
zelk_rem_token *eval_kleene(zelk_rem_token *op, zelk_rem_parser *p, zelk_rem_token *operand,
                            zelk_rem_token *) {
    return empty_operand(p);
}

// A candidate gets both flags only when it spans the complete subexpression, so one candidate
// serving as prefix and suffix is the literal text of that subexpression. Repetition may multiply
// the bytes only in that case.
bool whole_string(const zelk_pm_lss *lss) {
    return lss->prefix && lss->prefix == lss->suffix;
}

// Replaces the bytes of c by n copies; refuses a size that does not fit 32 bits before
// allocating.
bool repeat(zelk_pm_lss *lss, zelk_pm_lss_candidate *c, uint32_t n) {
    uint64_t length = uint64_t(c->length) * n;
    if (length > 0xFFFFFFFFu) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: %u copies of %u bytes do not fit\n", __func__, n,
                           c->length);
        return false;
    }
    char *bytes = nullptr;
    if (length) {
        bytes = static_cast<char *>(PM_KMALLOC(length, kTag));
        if (!bytes)
            return false;
        for (uint32_t i = 0; i < n; i++)
            std::memcpy(bytes + uint64_t(i) * c->length, c->string, c->length);
    }
    // The old buffer is released with the old length, so this must run before the fields change.
    // Up to here a failure leaves c as it was.
    if (c->string)
        PM_KFREE(c->string, c->length, kTag);
    c->string = bytes;
    c->length = uint32_t(length);
    // c has grown in place, without zelk_pm_lss_add_candidate, so longest is brought up to date by
    // hand.
    if (!lss->longest || lss->longest->length < c->length)
        lss->longest = c;
    return true;
}

// Exactly n copies: (ab){3} becomes "ababab" and keeps both flags, so neighbours can still join it
// on either side.
zelk_rem_token *quantify_exact(zelk_rem_parser *p, zelk_rem_token *operand, uint32_t n) {
    zelk_pm_lss *a = lss_of(operand);
    if (n == 0)
        return empty_operand(p, a);
    if (n == 1)
        return keep_operand(p, operand);
    if (whole_string(a)) {
        if (!repeat(a, a->prefix, n))
            return nullptr;
        return keep_operand(p, operand);
    }
    if (multi_pass(p)) {
        // n copies of a set of alternatives are no longer that set.
        set_status(p, kNotSimpleStrings);
        return nullptr;
    }
    // In the single pass a subexpression with gaps is kept as it is. For (a.b){2} the "a" still
    // starts the first copy and the "b" still ends the last one, so the flags remain true.
    return keep_operand(p, operand);
}

// At least n copies: they sit at the start and at the end of the repetition.
zelk_rem_token *quantify_variable(zelk_rem_parser *p, zelk_rem_token *operand, uint32_t n) {
    zelk_pm_lss *a = lss_of(operand);
    if (!whole_string(a))
        return keep_operand(p, operand);
    zelk_pm_lss_candidate *c = a->prefix;
    if (!repeat(a, c, n))
        return nullptr;
    zelk_pm_lss_candidate *end =
        candidate_of(c->string, c->length, nullptr, 0, ZELK_PM_LSS_CAND_END);
    if (!end)
        return nullptr;
    // The first candidate gives up END and suffix is cleared before the copy is added, so prefix
    // and suffix become two distinct candidates and whole_string() no longer holds.
    c->flags = ZELK_PM_LSS_CAND_START;
    a->suffix = nullptr;
    if (zelk_pm_lss_add_candidate(a, &end) != 0)
        return nullptr;
    return keep_operand(p, operand);
}

zelk_rem_token *eval_quantify_unary(zelk_rem_token *op, zelk_rem_parser *p, zelk_rem_token *operand,
                                    zelk_rem_token *) {
    return quantify_exact(p, operand, uint32_t(op->data1));
}

zelk_rem_token *eval_quantify_binary(zelk_rem_token *op, zelk_rem_parser *p,
                                     zelk_rem_token *operand, zelk_rem_token *) {
    uint32_t n = uint32_t(op->data1), m = uint32_t(op->data2);
    // With n = 0 no copy is guaranteed. In the multi pass a real range such as a{2,3} is refused
    // too: the empty operand makes create_operand set kNoCandidates, and the search goes on with
    // the single pass.
    if (n == 0 || (multi_pass(p) && m != n))
        return empty_operand(p, lss_of(operand));
    if (n == m)
        return quantify_exact(p, operand, n);
    return quantify_variable(p, operand, n);
}

zelk_rem_token *eval_quantify_min(zelk_rem_token *op, zelk_rem_parser *p, zelk_rem_token *operand,
                                  zelk_rem_token *) {
    uint32_t n = uint32_t(op->data1);
    if (n == 0 || multi_pass(p))
        return empty_operand(p, lss_of(operand));
    return quantify_variable(p, operand, n);
}

// The two tables differ in their label and in the alternation slot. The shared functions adapt to
// the pass through p->context, so a table must be run with the matching context.
const zelk_rem_evaluator kSingleEvaluator = {
    "lss single",       lss_destroy_payload,   eval_alternate,       eval_concat,
    eval_kleene,        eval_quantify_unary,   eval_quantify_binary, eval_quantify_min,
    create_empty_token, create_token_by_range,
};
const zelk_rem_evaluator kMultiEvaluator = {
    "lss multi",        lss_destroy_payload,   eval_multi_alternate, eval_concat,
    eval_kleene,        eval_quantify_unary,   eval_quantify_binary, eval_quantify_min,
    create_empty_token, create_token_by_range,
};

// Tells whether the byte at i is escaped. The PCRE rule counts the backslashes before it: after
// two of them a $ is free, because they escape each other. The other rule looks at one preceding
// byte and calls that same $ escaped.
bool escaped_at(const char *t, uint32_t i, bool pcre_rule) {
    if (!pcre_rule)
        return i > 0 && t[i - 1] == '\\';
    uint32_t run = 0;
    while (run < i && t[i - 1 - run] == '\\')
        run++;
    return run % 2 == 1;
}

// The trim, with PCRE's reading of a final "$" after backslashes when pcre_rule is set.
int trim(char **pattern, uint32_t *length, uint32_t *anchors, uint32_t flags, bool pcre_rule) {
    if (!pattern || !*pattern || !length || *length == 0 || !anchors)
        return -1;
    char *t = *pattern;
    uint32_t n = *length;
    ZELK_DPRINT_INFO(kTopic, "%s: Handling: %s\n", __func__, pm_str_printable(t, n));
    bool keep = (flags & ZELK_PM_LSS_WITH_ANCHORS) != 0;
    if (!keep && t[0] == '^') {
        if (n == 1) {
            ZELK_DPRINT_NOTICE(kTopic, "%s: Illegal RE\n", __func__);
            return -1;
        }
        *anchors |= ZELK_PM_PATT_START_ANCHORED;
        t++;
        n--;
    } else if (n >= 2 && t[0] == '.' && t[1] == '*') {
        t += 2;
        n -= 2;
    }
    // A text trimmed to nothing stops here: nothing before it may be read.
    if (n > 0) {
        // The n == 1 test covers a lone $, with no byte of the trimmed text before it. The n == 2
        // test in the next branch does the same for the look at t[n - 3].
        if (!keep && t[n - 1] == '$' && (n == 1 || !escaped_at(t, n - 1, pcre_rule))) {
            *anchors |= ZELK_PM_PATT_END_ANCHORED;
            n--;
        } else if (n >= 2 && t[n - 2] == '.' && t[n - 1] == '*' && (n == 2 || t[n - 3] != '\\')) {
            n -= 2;
        }
    }
    ZELK_DPRINT_INFO(kTopic, "%s: After trimming: %s\n", __func__, pm_str_printable(t, n));
    *pattern = t;
    *length = n;
    return 0;
}

// Returns the candidates, or NULL with *real_error telling why: false means the expression is no
// set of plain strings and the single pass should follow, true means the parse failed.
zelk_pm_lss *find_multi(const char *text, uint32_t length, uint32_t flags, zelk_pm_error *error,
                        bool *real_error) {
    uint32_t status = 0;
    // Parse errors go to a local record first, because a refusal by the evaluators is no error and
    // must leave the caller's record alone. It is copied out below when the failure is real.
    zelk_pm_error own;
    zelk_pm_error_init(&own);
    int rc;
    auto *lss = static_cast<zelk_pm_lss *>(zelk_rem_parse_with(
        &kMultiEvaluator, g_multi_classes, &status, flags, text, int32_t(length), &own, &rc));
    *real_error = false;
    if (lss) {
        ZELK_DPRINT_INFO(kTopic, "%s: Found multi LSS\n", __func__);
        return lss;
    }
    if (status != 0) {
        ZELK_DPRINT_INFO(kTopic, "%s: pattern cannot be represented by multi-LSS (not an error)\n",
                         __func__);
        return nullptr;
    }
    ZELK_DPRINT_NOTICE(kTopic, "%s: zelk_rem_parse returned NULL\n", __func__);
    *real_error = true;
    if (zelk_debug_printable(ZELK_DEBUG_SEVERITY_NOTICE, kTopic))
        zelk_pm_error_dump(&own);
    if (error) {
        if (own.message)
            zelk_pm_error_set_details(error, own.type, own.message);
        error->index = own.index;
    }
    return nullptr;
}

} // namespace

// The NULL context selects single-pass behaviour in the shared evaluators. The caller owns the
// result, which may hold several candidates or none.
zelk_pm_lss *zelk_pm_lss_find_single_candidates(const char *text, uint32_t length, uint32_t flags,
                                                zelk_pm_error *error) {
    int rc;
    return static_cast<zelk_pm_lss *>(zelk_rem_parse_with(
        &kSingleEvaluator, g_single_classes, nullptr, flags, text, int32_t(length), error, &rc));
}

// ---- Exported ----

int zelk_pm_lss_finder_init(void) {
    zelk_rem_parser_init();
    if (zelk_rem_evaluator_build_classes(&kSingleEvaluator, g_single_classes) != 0 ||
        zelk_rem_evaluator_build_classes(&kMultiEvaluator, g_multi_classes) != 0) {
        // Undoes zelk_rem_parser_init, so a failed init needs no call to fini.
        zelk_rem_parser_fini();
        return -1;
    }
    return 0;
}

// Every user of the parser ends the same way; the other names of this body are aliases.
void zelk_pm_lss_finder_fini(void) {
    zelk_rem_parser_fini();
}
// An alias needs its target defined in this same translation unit under exactly this symbol name;
// renaming the function or changing its linkage breaks the build here.
extern "C" ZELK_API void zelk_pm_special_chars_fini(void)
    __attribute__((alias("zelk_pm_lss_finder_fini")));

// Trims, rewrites PCRE text to REM, tries the multi pass and falls back to the single pass. ab|cd
// returns both strings, marked as usable instead of the expression; ab.*cde returns just "cde",
// unmarked. NULL also covers the case where no literal was found, so it does not by itself mean an
// error.
zelk_pm_lss *zelk_pm_lss_find(const char *pattern, uint32_t length, uint32_t flags,
                              zelk_pm_error *error, uint32_t *anchors_out) {
    if (anchors_out)
        *anchors_out = 0;
    bool pcre = !(flags & ZELK_PM_PATT_USE_REM);
    bool utf8 = (flags & ZELK_PM_PATT_UTF8) != 0;
    uint32_t parse_flags = flags & ~ZELK_PM_PATT_UTF8;
    char *text = const_cast<char *>(pattern);
    uint32_t n = length, anchors = 0;
    if (trim(&text, &n, &anchors, flags, pcre) != 0)
        return nullptr;
    // Under MULTILINE a trimmed '^' or '$' may stand at any line break: no anchor, and the
    // candidates cannot stand for the expression.
    bool inexact = false;
    // For ^ab under MULTILINE the multi pass still finds "ab", but an "ab" in mid-line is no
    // match. The candidate is therefore returned without the mark that it replaces the expression.
    if ((flags & ZELK_PM_COMP_MULTILINE) && anchors) {
        anchors = 0;
        inexact = true;
    }
    // text points into this buffer after the rewrite, so it has to live until both passes are
    // done.
    zelk_pm_string rewritten;
    if (pcre && !utf8) {
        // UTF-8 expressions were rewritten (and read as PCRE there) before they come here.
        if (zelk_pm_pcre_to_rem(text, n, flags, (flags & ZELK_PM_LSS_WITH_ANCHORS) != 0, false,
                                &rewritten) != 0) {
            zelk_pm_error_set_details(error, 1, "REM parser failed to allocate memory");
            return nullptr;
        }
        text = rewritten.data();
        n = uint32_t(rewritten.size());
    }
    if (anchors_out)
        *anchors_out = anchors;
    bool real_error;
    zelk_pm_lss *lss = find_multi(text, n, parse_flags, error, &real_error);
    if (lss) {
        if (!inexact)
            zelk_pm_lss_set_used_instead_of_RE(lss);
        return lss;
    }
    if (real_error)
        return nullptr;
    lss = zelk_pm_lss_find_single_candidates(text, n, parse_flags, error);
    if (!lss)
        return nullptr;
    zelk_pm_lss *result = nullptr;
    if (lss->longest) {
        // The longest candidate is copied into a fresh lss because the original bytes are freed
        // with lss below. Its flags are 0: with the other pieces gone, nothing is left to join.
        result = zelk_pm_lss_create(kTag);
        zelk_pm_lss_candidate *c =
            result ? candidate_of(lss->longest->string, lss->longest->length, nullptr, 0, 0)
                   : nullptr;
        if (!c || zelk_pm_lss_add_candidate(result, &c) != 0) {
            zelk_pm_lss_destroy(result);
            result = nullptr;
            zelk_pm_error_set_details(error, 1, "REM parser failed to allocate memory");
        } else {
            ZELK_DPRINT_INFO(kTopic, "%s: Found regular LSS\n", __func__);
        }
    } else {
        ZELK_DPRINT_INFO(kTopic, "%s: No LSS was found!\n", __func__);
    }
    zelk_pm_lss_destroy(lss);
    return result;
}

int zelk_pm_lss_trim_patttern(char **pattern, uint32_t *length, uint32_t *anchors, uint32_t flags) {
    return trim(pattern, length, anchors, flags, false);
}

// Compares the longest literal found with anchors kept against the one found without. "^abc$"
// against "abc" is two bytes longer with both marks outside, giving both flags; "^abc" gives the
// start flag. A mark that the second literal has at the same end counts as text. On -1 *out is not
// written.
int zelk_pm_lss_get_anchor_flags(const zelk_pm_lss *with_anchors,
                                 const zelk_pm_lss *without_anchors, uint32_t *out) {
    if (!with_anchors || !without_anchors || !out || !with_anchors->longest ||
        !without_anchors->longest)
        return -1;
    const zelk_pm_lss_candidate *d = with_anchors->longest, *b = without_anchors->longest;
    if (d->length == 0 || b->length == 0)
        return -1;
    *out = 0;
    auto starts_with = [&](uint32_t from) {
        return d->length >= from + b->length &&
               std::memcmp(d->string + from, b->string, b->length) == 0;
    };
    // The plain literal has to sit at offset 0, or at 1 behind a caret. Otherwise the two passes
    // picked unrelated literals, and the answer is success with no anchors.
    if (!starts_with(0) && !starts_with(1))
        return 0;
    bool caret = d->string[0] == '^' && b->string[0] != '^';
    bool dollar = d->string[d->length - 1] == '$' && b->string[b->length - 1] != '$';
    if (d->length == b->length + 1)
        *out = caret ? ZELK_PM_PATT_START_ANCHORED : dollar ? ZELK_PM_PATT_END_ANCHORED : 0;
    else if (d->length == b->length + 2 && caret && dollar)
        *out = ZELK_PM_PATT_START_ANCHORED | ZELK_PM_PATT_END_ANCHORED;
    return 0;
}

// Builds one alternation from the candidates. The caller owns the buffer, which has no terminating
// zero; its size is *length_out, and that is 0 on failure.
char *zelk_pm_lss_create_str(const zelk_pm_lss *lss, uint32_t flags, uint32_t total,
                             uint32_t *length_out) {
    if (length_out)
        *length_out = 0;
    if (!lss || !length_out)
        return nullptr;
    int count = zelk_pm_lss_cans_num(lss);
    uint64_t sum = 0;
    lst_pos pos = nullptr;
    void *e;
    while ((pos = lst_iterate(lss->candidates, pos, &e)))
        sum += static_cast<zelk_pm_lss_candidate *>(e)->length;
    // The buffer is sized from the candidates themselves; a total that disagrees is a
    // caller's mistake, refused rather than written past.
    if (count == 0 || sum != total) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: %d candidates of %llu bytes, total given %u\n", __func__,
                           count, (unsigned long long)sum, total);
        return nullptr;
    }
    bool caret = flags & ZELK_PM_PATT_START_ANCHORED, dollar = flags & ZELK_PM_PATT_END_ANCHORED;
    // One separator fewer than there are candidates, plus a byte per anchor: "ab" and "cde" with
    // both anchors take 5 + 1 + 2 = 8 bytes, as ^ab|cde$. The subtraction relies on count == 0
    // having been refused above.
    uint64_t size = sum + uint64_t(count - 1) + caret + dollar;
    if (size == 0 || size > 0xFFFFFFFFu)
        return nullptr;
    auto *buf = static_cast<char *>(PM_KMALLOC(size, __func__));
    if (!buf)
        return nullptr;
    char *w = buf;
    if (caret)
        *w++ = '^';
    pos = nullptr;
    bool first = true;
    while ((pos = lst_iterate(lss->candidates, pos, &e))) {
        auto *c = static_cast<zelk_pm_lss_candidate *>(e);
        if (!first)
            *w++ = '|';
        first = false;
        if (c->length)
            std::memcpy(w, c->string, c->length);
        w += c->length;
    }
    if (dollar)
        *w++ = '$';
    *length_out = uint32_t(size);
    return buf;
}

zelk_pm_lss *zelk_pm_lss_create(const char *tag) {
    if (!tag)
        tag = kTag;
    auto *lss = static_cast<zelk_pm_lss *>(PM_KMALLOC(sizeof(zelk_pm_lss), tag));
    if (!lss)
        return nullptr;
    std::memset(lss, 0, sizeof(*lss));
    // The list is given the candidate destructor, so zelk_pm_lss_destroy leaves the candidates to
    // lst_destroy.
    lss->candidates = lst_create_destr(zelk_pm_lss_candidate_destructor, tag);
    if (!lss->candidates) {
        PM_KFREE(lss, sizeof(*lss), tag);
        return nullptr;
    }
    return lss;
}

void zelk_pm_lss_destroy(zelk_pm_lss *lss) {
    if (!lss)
        return;
    lst_destroy(lss->candidates);
    PM_KFREE(lss, sizeof(*lss), kTag);
}

// Takes ownership in both outcomes once the arguments are valid: the caller's pointer becomes
// NULL, and if the insertion fails the candidate is destroyed. Callers need no cleanup of their
// own for it.
int zelk_pm_lss_add_candidate(zelk_pm_lss *lss, zelk_pm_lss_candidate **candidate) {
    if (!lss || !candidate || !*candidate) {
        ZELK_DPRINT_NOTICE(kTopic,
                           "%s: Ilegal parameters: new_candidate: %p, *new_candidate: %p, lss: "
                           "%p\n",
                           __func__, (void *)candidate, candidate ? (void *)*candidate : nullptr,
                           (void *)lss);
        ZELK_ASSERT_MSG("Ilegal parameters\n");
        return -1;
    }
    zelk_pm_lss_candidate *c = *candidate;
    *candidate = nullptr;
    if (!lst_insert(lss->candidates, c, kTag)) {
        zelk_pm_lss_candidate_destroy(c);
        return -1;
    }
    if (c->flags & ZELK_PM_LSS_CAND_START)
        lss->prefix = c;
    if (c->flags & ZELK_PM_LSS_CAND_END)
        lss->suffix = c;
    // The strict comparison keeps the earlier candidate on a tie, so the literal chosen from
    // equally long ones depends on the order of addition.
    if (!lss->longest || c->length > lss->longest->length)
        lss->longest = c;
    return 0;
}

// The candidate must be treated as gone after either result. longest is cleared and not
// recomputed; eval_concat can live with that because the migration that follows resets the three
// pointers anyway.
int zelk_pm_lss_remove_candidate(zelk_pm_lss *lss, zelk_pm_lss_candidate *candidate) {
    if (!lss || !candidate)
        return -1;
    if (lss->prefix == candidate)
        lss->prefix = nullptr;
    if (lss->suffix == candidate)
        lss->suffix = nullptr;
    if (lss->longest == candidate)
        lss->longest = nullptr;
    if (lst_delete_val_one(lss->candidates, candidate) < 0) {
        ZELK_ASSERT_MSG("candidate not found in lss->can_list\n");
        zelk_pm_lss_candidate_destroy(candidate);
        return -1;
    }
    return 0;
}

// Moves the candidates over, keeping just the flags in mask, and lets zelk_pm_lss_add_candidate
// rebuild the pointers of the target. If it fails midway, some candidates are in to and the rest
// still in from, so both remain to be destroyed by their owners.
int zelk_pm_lss_migrate_candidates(zelk_pm_lss *from, zelk_pm_lss *to, uint32_t mask) {
    if (!from || !to)
        return -1;
    to->flags |= from->flags & ZELK_PM_LSS_NEED_TIER2;
    from->prefix = from->suffix = from->longest = nullptr;
    void *e;
    while ((e = lst_dequeue(from->candidates))) {
        auto *c = static_cast<zelk_pm_lss_candidate *>(e);
        c->flags &= mask;
        if (zelk_pm_lss_add_candidate(to, &c) != 0)
            return -1;
    }
    return 0;
}

int zelk_pm_lss_cans_num(const zelk_pm_lss *lss) {
    return lss ? lst_nelements(lss->candidates) : 0;
}

// The list still belongs to the lss and goes away with it.
zelk_queue *zelk_pm_lss_get_candidates_list(const zelk_pm_lss *lss) {
    return lss ? lss->candidates : nullptr;
}

int zelk_pm_lss_can_be_used_instead_of_RE(const zelk_pm_lss *lss) {
    return lss && (lss->flags & ZELK_PM_LSS_USED_INSTEAD_OF_RE) ? 1 : 0;
}

void zelk_pm_lss_set_used_instead_of_RE(zelk_pm_lss *lss) {
    if (lss)
        lss->flags |= ZELK_PM_LSS_USED_INSTEAD_OF_RE;
}

int zelk_pm_lss_digitless_is_need_second_tier(const zelk_pm_lss *lss) {
    return lss && (lss->flags & ZELK_PM_LSS_NEED_TIER2) ? 1 : 0;
}

void zelk_pm_lss_digitless_set_need_second_tier(zelk_pm_lss *lss) {
    if (lss)
        lss->flags |= ZELK_PM_LSS_NEED_TIER2;
}

zelk_pm_lss_candidate *zelk_pm_lss_candidate_create(const char *bytes, uint32_t length,
                                                    uint32_t flags) {
    // candidate_of would copy from bytes whenever length is nonzero, so NULL is accepted for the
    // empty string alone.
    if (!bytes && length)
        return nullptr;
    return candidate_of(bytes, length, nullptr, 0, flags);
}

zelk_pm_lss_candidate *zelk_pm_lss_candidate_create_simple(const char *bytes, uint32_t length) {
    return zelk_pm_lss_candidate_create(bytes, length, 0);
}

void zelk_pm_lss_candidate_destroy(zelk_pm_lss_candidate *candidate) {
    if (!candidate)
        return;
    if (candidate->string)
        PM_KFREE(candidate->string, candidate->length, kTag);
    PM_KFREE(candidate, sizeof(*candidate), kTag);
}

void zelk_pm_lss_candidate_destructor(void *candidate) {
    zelk_pm_lss_candidate_destroy(static_cast<zelk_pm_lss_candidate *>(candidate));
}

// Lends the bytes without a terminating zero; read them together with
// zelk_pm_lss_candidate_get_len. NULL may also stand for an empty candidate.
char *zelk_pm_lss_candidate_get_str(const zelk_pm_lss_candidate *candidate) {
    return candidate ? candidate->string : nullptr;
}

uint32_t zelk_pm_lss_candidate_get_len(const zelk_pm_lss_candidate *candidate) {
    return candidate ? candidate->length : 0;
}

// The candidate takes over bytes, which must be a matcher allocation of exactly length bytes
// because destroy frees it with that size. The previous buffer is not freed here, so it stays the
// caller's concern.
void zelk_pm_lss_candidate_set_string(zelk_pm_lss_candidate *candidate, char *bytes,
                                      uint32_t length) {
    if (!candidate)
        return;
    candidate->string = bytes;
    candidate->length = length;
}

int zelk_pm_lss_candidate_is_digit_in_range(const zelk_pm_lss_candidate *candidate) {
    if (!candidate)
        return 0;
    for (uint32_t i = 0; i < candidate->length; i++)
        if (is_digit(uint8_t(candidate->string[i])))
            return 1;
    return 0;
}

// Cuts the candidate down to its first size bytes. It works on the candidate alone: the longest
// pointer of an lss that holds it is not re-evaluated.
int zelk_pm_lss_candidate_truncate(zelk_pm_lss_candidate *candidate, uint32_t size) {
    if (!candidate)
        return -1;
    if (size > candidate->length) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: Can't increase size from %d to %d\n", __func__,
                           int(candidate->length), int(size));
        return -1;
    }
    // A new buffer is made because the allocation size must keep matching length for PM_KFREE. If
    // it cannot be had, the candidate is unchanged.
    char *bytes = nullptr;
    if (size) {
        bytes = static_cast<char *>(PM_KMALLOC(size, kTag));
        if (!bytes)
            return -1;
        std::memcpy(bytes, candidate->string, size);
    }
    if (candidate->string)
        PM_KFREE(candidate->string, candidate->length, kTag);
    candidate->string = bytes;
    candidate->length = size;
    // The tail may be gone, so the text no longer counts as touching the end. START stays, since
    // the first bytes are kept.
    candidate->flags &= ~ZELK_PM_LSS_CAND_END;
    return 0;
}
