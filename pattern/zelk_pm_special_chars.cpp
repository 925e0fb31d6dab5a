// User LSS normalisation: a user's LSS is REM text, so that special characters can be
// escaped; parsed with an evaluator that accepts only alternatives of plain strings, it
// becomes plain literal candidates.
#include <cstring>

#include "foundation/zelk_alloc.h"
#include "foundation/zelk_debug.h"
#include "pattern/zelk_pm_lss_finder.h"
#include "pattern/zelk_rem_parser.h"
#include "zelk_queue.h"

namespace {

const char kTopic[] = "Z_PM";
const char kTag[] = "zelk_pm_special_chars";

// Token classes built from kEvaluator by zelk_pm_special_chars_init(). The parse below passes them
// along with the evaluator, so init has to succeed before a non-literal LSS is normalised.
zelk_rem_token_class g_classes[ZELK_REM_CLASS_COUNT];

// An OPERAND token keeps its candidate list as an integer in data1. Range tokens use the same
// field for a zelk_pmglob_range, so this cast is valid for operands alone.
zelk_queue *list_of(zelk_rem_token *t) {
    return reinterpret_cast<zelk_queue *>(t->data1);
}

void list_destroy_payload(void *list) {
    zelk_queue_cleanup(static_cast<zelk_queue *>(list));
}

// A list holding the one candidate (consumed), as an OPERAND token; NULL on failure.
zelk_rem_token *create_string_operand(zelk_rem_parser *p, zelk_pm_lss_candidate *c) {
    if (!c)
        return nullptr;
    zelk_queue *list = zelk_queue_create_destr(zelk_pm_lss_candidate_destructor);
    // Until the enqueue succeeds the list does not own the candidate, so this path destroys both
    // separately.
    if (!list || zelk_enqueue(list, c) != 0) {
        zelk_pm_lss_candidate_destroy(c);
        zelk_queue_cleanup(list);
        return nullptr;
    }
    zelk_rem_token *t = zelk_rem_token_create(p, ZELK_REM_CLASS_OPERAND, uintptr_t(list));
    if (!t)
        zelk_queue_cleanup(list);
    return t;
}

// Turns a range token into an operand with a single candidate. This is where plain characters
// enter the evaluation, and where a range that cannot be given as one string makes the pattern
// fail.
zelk_rem_token *create_string_token_by_range(zelk_rem_token *range_token, zelk_rem_parser *p) {
    auto *range = reinterpret_cast<const zelk_pmglob_range *>(range_token->data1);
    uint32_t size = 0;
    char *bytes = zelk_pmglob_range_return_one_char_string(range, &size);
    // The token is given up on success and on failure alike. The returned bytes are a separate
    // buffer, freed below, but range must not be used after this line.
    zelk_rem_token_destroy(range_token, __func__);
    if (!bytes) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: should not contain ranges\n", __func__);
        return nullptr;
    }
    zelk_pm_lss_candidate *c = zelk_pm_lss_candidate_create(bytes, size, 0);
    PM_KFREE(bytes, size, "zelk_pmglob_range_return_one_char_string");
    return create_string_operand(p, c);
}

// Joins two operands into a new one-candidate list. Both sides must hold exactly one candidate, so
// "ab|cd" can be evaluated, but "(a|b)c" is refused because its left side has two. left and right
// are only read here, and a new token is returned.
zelk_rem_token *eval_concat(zelk_rem_token *op, zelk_rem_parser *p, zelk_rem_token *left,
                            zelk_rem_token *right) {
    zelk_queue *l = list_of(left), *r = list_of(right);
    if (zelk_queue_size(l) != 1 || zelk_queue_size(r) != 1) {
        ZELK_DPRINT_NOTICE(kTopic,
                           "%s: one of the candidates list does not contain only a single "
                           "candidate (%d, %d)\n",
                           __func__, zelk_queue_size(l), zelk_queue_size(r));
        return nullptr;
    }
    auto *a = static_cast<zelk_pm_lss_candidate *>(lst_data(lst_first(l)));
    auto *b = static_cast<zelk_pm_lss_candidate *>(lst_data(lst_first(r)));
    // The sum is taken in 64 bits, because two 32-bit lengths could wrap and yield a buffer too
    // small for the copies below.
    uint64_t length = uint64_t(a->length) + b->length;
    if (length > 0xFFFFFFFFu)
        return nullptr;
    // The candidate is created from the left string only to obtain a valid object. Its string is
    // replaced further down by the joined one.
    zelk_pm_lss_candidate *c = zelk_pm_lss_candidate_create(a->string, a->length, 0);
    if (!c)
        return nullptr;
    // Two empty strings need no buffer, so joined is null and both copies are skipped.
    char *joined = length ? static_cast<char *>(PM_KMALLOC(length, kTag)) : nullptr;
    if (length && !joined) {
        zelk_pm_lss_candidate_destroy(c);
        return nullptr;
    }
    if (a->length)
        std::memcpy(joined, a->string, a->length);
    if (b->length)
        std::memcpy(joined + a->length, b->string, b->length);
    // The old string is freed with its old length, so this must happen before the new string and
    // length are set.
    if (c->string)
        PM_KFREE(c->string, c->length, kTag);
    zelk_pm_lss_candidate_set_string(c, joined, uint32_t(length));
    return create_string_operand(p, c);
}

// Merges both lists into one operand: "ab|cd" gives a list of "ab" and "cd". Equal candidates are
// not filtered out here.
zelk_rem_token *eval_alternate(zelk_rem_token *op, zelk_rem_parser *p, zelk_rem_token *left,
                               zelk_rem_token *right) {
    zelk_queue *l = list_of(left), *r = list_of(right);
    if (zelk_queue_size(l) == 0 || zelk_queue_size(r) == 0) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: one of the candidates list is empty (%d, %d)\n", __func__,
                           zelk_queue_size(l), zelk_queue_size(r));
        return nullptr;
    }
    // The left list becomes the result and takes the right's candidates.
    zelk_rem_token *t = zelk_rem_token_create(p, ZELK_REM_CLASS_OPERAND, uintptr_t(l));
    // Nothing has been moved yet, so on failure left still holds its list and no ownership has to
    // be undone.
    if (!t)
        return nullptr;
    // The list now belongs to the new token too. Without this call, destroying left would also
    // destroy the list that the result refers to.
    zelk_rem_token_dont_free_extra_data(left);
    lst_concat(l, r);
    return t;
}

// Common answer of the quantifier handlers: log the operator and return no token. A repeated
// element has no single plain string, so such an LSS cannot become a literal candidate.
zelk_rem_token *refuse(const char *what) {
    ZELK_DPRINT_NOTICE(kTopic, "%s: should not contain '%s' operator\n",
                       "zelk_pm_special_chars_eval", what);
    return nullptr;
}

zelk_rem_token *eval_kleene(zelk_rem_token *, zelk_rem_parser *, zelk_rem_token *,
                            zelk_rem_token *) {
    ZELK_DPRINT_NOTICE(kTopic, "%s: lss pattern should not contain 'kleene' operator\n", __func__);
    return nullptr;
}
zelk_rem_token *eval_quantify_unary(zelk_rem_token *, zelk_rem_parser *, zelk_rem_token *,
                                    zelk_rem_token *) {
    return refuse("quantify_unary");
}
zelk_rem_token *eval_quantify_binary(zelk_rem_token *, zelk_rem_parser *, zelk_rem_token *,
                                     zelk_rem_token *) {
    return refuse("quantify_binary");
}
zelk_rem_token *eval_quantify_min(zelk_rem_token *, zelk_rem_parser *, zelk_rem_token *,
                                  zelk_rem_token *) {
    return refuse("quantify_min");
}

// An empty operand would give a candidate without bytes, so it is refused just like the operators
// above.
zelk_rem_token *create_empty_token(zelk_rem_parser *) {
    ZELK_DPRINT_NOTICE(kTopic, "%s: should not get an empty char\n", __func__);
    return nullptr;
}

// The initialiser is positional. The evaluation handlers share one signature, so swapping two of
// them would still compile and silently change what an operator does.
const zelk_rem_evaluator kEvaluator = {
    "special chars",    list_destroy_payload,         eval_alternate,       eval_concat,
    eval_kleene,        eval_quantify_unary,          eval_quantify_binary, eval_quantify_min,
    create_empty_token, create_string_token_by_range,
};

} // namespace

int zelk_pm_special_chars_init(void) {
    zelk_rem_parser_init();
    if (zelk_rem_evaluator_build_classes(&kEvaluator, g_classes) != 0) {
        // Undoes the parser initialisation made just above, so a failed call leaves no
        // half-finished setup behind.
        zelk_rem_parser_fini();
        return -1;
    }
    return 0;
}

// Builds the candidate list for a user's LSS, either from the raw bytes (literal) or by parsing
// REM text. The caller owns the returned object. Null means bad parameters, no memory or text that
// is not a set of plain strings, and once the parameters have been accepted *anchors_out is 0 in
// those cases.
zelk_pm_lss *zelk_pm_special_chars_create_normalized_lss(const zelk_pmglob_string *user_lss,
                                                         int literal, int digitless,
                                                         uint32_t *anchors_out) {
    if (!user_lss || !anchors_out) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: invalid params\n", __func__);
        return nullptr;
    }
    *anchors_out = 0;
    zelk_pm_lss *lss = zelk_pm_lss_create(kTag);
    if (!lss)
        return nullptr;
    // Literal text bypasses both trimming and parsing, so '^', '|' or a backslash stays an
    // ordinary byte and the reported anchors remain 0.
    if (literal) {
        zelk_pm_lss_candidate *c =
            zelk_pm_lss_candidate_create(user_lss->pattern, user_lss->size, 0);
        // The digit test has to come before the add, which receives the address of c and may take
        // the candidate over.
        bool digit = c && digitless && zelk_pm_lss_candidate_is_digit_in_range(c);
        if (!c || zelk_pm_lss_add_candidate(lss, &c) != 0) {
            zelk_pm_lss_destroy(lss);
            return nullptr;
        }
        if (digit)
            zelk_pm_lss_digitless_set_need_second_tier(lss);
        return lss;
    }
    // Trimming moves these local copies of the pointer and the length, so the caller's string
    // descriptor keeps its values.
    char *text = user_lss->pattern;
    uint32_t length = user_lss->size, anchors = 0;
    if (zelk_pm_lss_trim_patttern(&text, &length, &anchors, 0) != 0) {
        zelk_pm_lss_destroy(lss);
        return nullptr;
    }
    // Parse errors are collected in this local object and not passed on. The caller learns of a
    // failure only through the null result.
    zelk_pm_error own;
    zelk_pm_error_init(&own);
    int status;
    auto *list = static_cast<zelk_queue *>(
        zelk_rem_parse_with(&kEvaluator, g_classes, nullptr, user_lss->flags & ZELK_PM_PATT_UTF8,
                            text, int32_t(length), &own, &status));
    if (!list) {
        ZELK_DPRINT_NOTICE(kTopic,
                           status == -2 ? "%s: zelk_rem_parser_create returned NULL\n"
                                        : "%s: zelk_rem_parse returned NULL\n",
                           __func__);
        zelk_pm_lss_destroy(lss);
        return nullptr;
    }
    void *e;
    bool ok = true;
    // ok is tested before the dequeue, so after a failed add no further candidate is taken out.
    // Those still queued are released with the list.
    while (ok && (e = zelk_dequeue(list))) {
        auto *c = static_cast<zelk_pm_lss_candidate *>(e);
        if (digitless && zelk_pm_lss_candidate_is_digit_in_range(c))
            zelk_pm_lss_digitless_set_need_second_tier(lss);
        ok = zelk_pm_lss_add_candidate(lss, &c) == 0;
    }
    zelk_queue_cleanup(list);
    if (!ok) {
        zelk_pm_lss_destroy(lss);
        return nullptr;
    }
    *anchors_out = anchors;
    return lss;
}
