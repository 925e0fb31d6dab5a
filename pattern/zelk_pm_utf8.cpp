// UTF-8 rewriting: the automata, the LSS finder and the first tier work on bytes, so a UTF-8
// expression is parsed in the parser's UTF-8 mode into the text of an equivalent byte
// expression. Character sets become byte-level alternations and every quantified operand is
// parenthesised so that the quantifier covers a whole UTF-8 sequence.
#include <cstdio>
#include <cstring>

#include "foundation/zelk_alloc.h"
#include "foundation/zelk_debug.h"
#include "pattern/zelk_pm_pcre_syntax.h"
#include "pattern/zelk_pmglob_range.h"
#include "pattern/zelk_rem_parser.h"
#include "pm/zelk_pm_one_pattern.h"
#include "zelk_pm_glue.h"

namespace {

const char kTopic[] = "Z_PM_INT";
const char kTag[] = "zelk_pm_utf8";

// An operand: a text without a terminating NUL.
struct zelk_pm_utf8_s {
    // Stays null when size is 0, so an empty operand has no buffer at all and code that copies
    // from it has to test the length first.
    char *buf;
    // Bytes written so far. The text may contain any byte value, so this count, not a NUL, marks
    // its end.
    uint32_t length;
    // Bytes allocated for buf. The destroy function hands this number back to PM_KFREE, so it must
    // not change after the allocation.
    uint32_t size;
};

// Filled once by zelk_pm_utf8_init from kEvaluator and passed together with it to each parse, so
// init has to succeed before an expression is rewritten.
zelk_rem_token_class g_classes[ZELK_REM_CLASS_COUNT];

// Returns a record with room for size bytes and a length of 0; append then fills it. If the buffer
// can't be allocated the record is released too, so the caller gets either both or null.
zelk_pm_utf8_s *zelk_pm_uft8_create_utf8_s(uint32_t size) {
    auto *s = static_cast<zelk_pm_utf8_s *>(PM_KMALLOC(sizeof(zelk_pm_utf8_s), kTag));
    if (!s) {
        ZELK_DPRINT_NOTICE(kTopic, "%s couldn't allocate memory\n", __func__);
        return nullptr;
    }
    s->buf = nullptr;
    s->length = 0;
    s->size = size;
    if (size) {
        s->buf = static_cast<char *>(PM_KMALLOC(size, kTag));
        if (!s->buf) {
            ZELK_DPRINT_NOTICE(kTopic, "%s couldn't allocate memory\n", __func__);
            PM_KFREE(s, sizeof(*s), kTag);
            return nullptr;
        }
    }
    return s;
}

// Takes void * because it is also the destroy callback in kEvaluator. Null is accepted.
void zelk_pm_utf8_destroy_utf8_s(void *text) {
    auto *s = static_cast<zelk_pm_utf8_s *>(text);
    if (!s)
        return;
    if (s->buf)
        PM_KFREE(s->buf, s->size, kTag);
    PM_KFREE(s, sizeof(*s), kTag);
}

// Valid only for operand tokens made by zelk_pm_utf8_create_operand, which stores the record's
// address in data1.
zelk_pm_utf8_s *text_of(zelk_rem_token *t) {
    return reinterpret_cast<zelk_pm_utf8_s *>(t->data1);
}

// Does no bounds check: each caller adds up the exact total before it allocates. The test on n
// keeps memcpy away from the null buf of an empty operand.
void append(zelk_pm_utf8_s *s, const char *bytes, uint32_t n) {
    if (n)
        std::memcpy(s->buf + s->length, bytes, n);
    s->length += n;
}

// Takes over s: if the token can't be created, s is destroyed here. A null s gives null back, so
// callers can pass the result of an allocation straight in without testing it.
zelk_rem_token *zelk_pm_utf8_create_operand(zelk_rem_parser *p, zelk_pm_utf8_s *s) {
    if (!s) {
        ZELK_DPRINT_NOTICE(kTopic, "%s invalid parameter", __func__);
        return nullptr;
    }
    zelk_rem_token *t = zelk_rem_token_create(p, ZELK_REM_CLASS_OPERAND, uintptr_t(s));
    if (!t)
        zelk_pm_utf8_destroy_utf8_s(s);
    return t;
}

// before + text + after, or NULL.
zelk_pm_utf8_s *wrapped(const char *before, const zelk_pm_utf8_s *text, const char *after) {
    // The sum is made in 64 bits so that it can't wrap. A text of 0xFFFFFFFF bytes between "(" and
    // ")" gives 0x100000001, which is refused, where 32 bits would have allocated 1 byte.
    uint64_t size = uint64_t(std::strlen(before)) + text->length + std::strlen(after);
    if (size > 0xFFFFFFFFu)
        return nullptr;
    zelk_pm_utf8_s *s = zelk_pm_uft8_create_utf8_s(uint32_t(size));
    if (!s)
        return nullptr;
    append(s, before, uint32_t(std::strlen(before)));
    append(s, text->buf, text->length);
    append(s, after, uint32_t(std::strlen(after)));
    return s;
}

// Turns a parsed character set into an operand and uses up range_token on success and failure
// alike. An alternation is put in parentheses, because "a|b" followed by "c" would otherwise read
// as "a" or "bc".
zelk_rem_token *create_token_by_range(zelk_rem_token *range_token, zelk_rem_parser *p) {
    auto *range = reinterpret_cast<zelk_pmglob_range *>(range_token->data1);
    uint32_t length = 0, has_alternation = 0;
    const char *text = zelk_pmutf8_range_get_text(range, &length, &has_alternation);
    zelk_pm_utf8_s *s = nullptr;
    if (text) {
        // A view on the stack that borrows the range's text, only to serve as input for wrapped.
        // It must never reach the destroy function, which would free memory it doesn't own.
        zelk_pm_utf8_s plain{const_cast<char *>(text), length, length};
        s = has_alternation ? wrapped("(", &plain, ")") : wrapped("", &plain, "");
    } else {
        zelk_pm_error_set_details(p->error, 1, "REM parser failed to allocate memory");
    }
    // Comes after the copy, since text was obtained from the range this token refers to.
    zelk_rem_token_destroy(range_token, __func__);
    return s ? zelk_pm_utf8_create_operand(p, s) : nullptr;
}

zelk_rem_token *create_empty_token(zelk_rem_parser *p) {
    return zelk_pm_utf8_create_operand(p, zelk_pm_uft8_create_utf8_s(0));
}

// Builds a new operand and leaves both inputs untouched; neither is freed here. "ab" and "c" give
// a 3-byte "abc", and an empty side adds nothing.
zelk_rem_token *eval_concat(zelk_rem_token *, zelk_rem_parser *p, zelk_rem_token *left,
                            zelk_rem_token *right) {
    zelk_pm_utf8_s *l = text_of(left), *r = text_of(right);
    uint64_t size = uint64_t(l->length) + r->length;
    zelk_pm_utf8_s *s = size <= 0xFFFFFFFFu ? zelk_pm_uft8_create_utf8_s(uint32_t(size)) : nullptr;
    if (!s)
        return nullptr;
    append(s, l->buf, l->length);
    append(s, r->buf, r->length);
    return zelk_pm_utf8_create_operand(p, s);
}

zelk_rem_token *eval_alternate(zelk_rem_token *, zelk_rem_parser *p, zelk_rem_token *left,
                               zelk_rem_token *right) {
    zelk_pm_utf8_s *l = text_of(left), *r = text_of(right);
    // The extra 1 is for the "|" between the branches: lengths 3 and 4 need 8 bytes.
    uint64_t size = uint64_t(l->length) + 1 + r->length;
    zelk_pm_utf8_s *s = size <= 0xFFFFFFFFu ? zelk_pm_uft8_create_utf8_s(uint32_t(size)) : nullptr;
    if (!s)
        return nullptr;
    append(s, l->buf, l->length);
    append(s, "|", 1);
    append(s, r->buf, r->length);
    return zelk_pm_utf8_create_operand(p, s);
}

// "ab" becomes "(ab)*". A failed wrapped needs no test here, as create_operand turns null into
// null.
zelk_rem_token *eval_kleene(zelk_rem_token *, zelk_rem_parser *p, zelk_rem_token *operand,
                            zelk_rem_token *) {
    return zelk_pm_utf8_create_operand(p, wrapped("(", text_of(operand), ")*"));
}

// "(" text ")" and the quantifier's braces.
zelk_rem_token *quantified(zelk_rem_parser *p, zelk_rem_token *operand, const char *format,
                           uint32_t n, uint32_t m) {
    // The longest result is "{4294967295,4294967295}", 23 characters and a NUL, so 32 bytes are
    // enough for the three formats used below.
    char braces[32];
    // Both numbers are passed whatever the format; printf ignores arguments that the format
    // doesn't consume, which is why the one-number forms pass 0 for m.
    int len = std::snprintf(braces, sizeof(braces), format, n, m);
    if (len < 0 || size_t(len) >= sizeof(braces)) {
        ZELK_DPRINT_NOTICE(kTopic, "%s couldn't print to buf\n", __func__);
        return nullptr;
    }
    // Works in two steps: "ab" with 2 and 5 first becomes "(ab)", then "(ab){2,5}". The
    // intermediate text is freed before the second result is looked at, so it doesn't leak when
    // that allocation fails.
    zelk_pm_utf8_s *s = wrapped("(", text_of(operand), ")");
    if (!s)
        return nullptr;
    zelk_pm_utf8_s *full = wrapped("", s, braces);
    zelk_pm_utf8_destroy_utf8_s(s);
    return zelk_pm_utf8_create_operand(p, full);
}

// The count travels in data1 of the operator token, not of the operand, whose data1 is the text: a
// count of 3 on "ab" gives "(ab){3}".
zelk_rem_token *eval_quantify_unary(zelk_rem_token *op, zelk_rem_parser *p, zelk_rem_token *operand,
                                    zelk_rem_token *) {
    return quantified(p, operand, "{%u}", uint32_t(op->data1), 0);
}

// Here data1 is the first number and data2 the second.
zelk_rem_token *eval_quantify_binary(zelk_rem_token *op, zelk_rem_parser *p,
                                     zelk_rem_token *operand, zelk_rem_token *) {
    return quantified(p, operand, "{%u,%u}", uint32_t(op->data1), uint32_t(op->data2));
}

// An open upper end: a data1 of 2 on "ab" gives "(ab){2,}".
zelk_rem_token *eval_quantify_min(zelk_rem_token *op, zelk_rem_parser *p, zelk_rem_token *operand,
                                  zelk_rem_token *) {
    return quantified(p, operand, "{%u,}", uint32_t(op->data1), 0);
}

// The entries are positional, so their order has to follow the fields of zelk_rem_evaluator.
// Several callbacks share one signature, and swapping two of them would still compile.
const zelk_rem_evaluator kEvaluator = {
    "utf-8",
    zelk_pm_utf8_destroy_utf8_s,
    eval_alternate,
    eval_concat,
    eval_kleene,
    eval_quantify_unary,
    eval_quantify_binary,
    eval_quantify_min,
    create_empty_token,
    create_token_by_range,
};

} // namespace

int zelk_pm_utf8_init(void) {
    if (zelk_rem_parser_init() != 0) {
        ZELK_DPRINT_NOTICE(kTopic, "%s zelk_rem_parser_init failed\n", __func__);
        return -1;
    }
    if (zelk_rem_evaluator_build_classes(&kEvaluator, g_classes) != 0) {
        ZELK_DPRINT_NOTICE(kTopic, "%s zelk_rem_build_token_array failed\n", __func__);
        // Undoes the first step, so a failed init doesn't leave the parser initialised.
        zelk_rem_parser_fini();
        return -1;
    }
    return 0;
}

// Replaces one_pattern->re by its byte-level form and returns 0, or returns -1 and leaves the old
// string in place. The steps are: convert a PCRE expression to REM, parse with kEvaluator, copy
// the resulting text into a new pattern string, then swap.
int zelk_pm_utf8_RE_to_simple_RE(zelk_pm_one_pattern *one_pattern, zelk_pm_error *error,
                                 uint32_t compile_flags) {
    if (!one_pattern || !one_pattern->re) {
        ZELK_DPRINT_NOTICE(kTopic, ZELK_INVALID_ARGS, __func__);
        return -1;
    }
    zelk_pmglob_string *old = one_pattern->re;
    const char *text = old->pattern;
    uint32_t length = old->size;
    ZELK_DPRINT_NOTICE(kTopic, "%s: Handling: %s\n", __func__, pm_str_printable(text, length));
    zelk_pm_string rem_text;
    if (!(one_pattern->flags & ZELK_PM_PATT_USE_REM)) {
        // A PCRE expression: in UTF-8 mode '(' is a literal, so its groups, classes and
        // escapes are put in REM terms first.
        if (zelk_pm_pcre_to_rem(text, length, compile_flags, true, true, &rem_text) != 0) {
            zelk_pm_error_set_details(error, 1, "REM parser failed to allocate memory");
            return -1;
        }
        // From here text points into rem_text, which therefore is declared outside the block and
        // lives until the parse is over.
        text = rem_text.data();
        length = uint32_t(rem_text.size());
    }
    uint32_t flags =
        (one_pattern->flags & ZELK_PM_PATT_CASELESS) | ZELK_REM_FLAG_UTF8 | compile_flags;
    int status;
    auto *result = static_cast<zelk_pm_utf8_s *>(zelk_rem_parse_with(
        &kEvaluator, g_classes, nullptr, flags, text, int32_t(length), error, &status));
    if (!result) {
        if (status == -2) {
            ZELK_DPRINT_NOTICE(kTopic, "%s: failed to create UTF-8 parser\n", __func__);
        } else {
            ZELK_DPRINT_NOTICE(kTopic, "%s: zelk_rem_parse returned NULL\n", __func__);
            if (zelk_debug_printable(ZELK_DEBUG_SEVERITY_NOTICE, kTopic))
                zelk_pm_error_dump(error);
        }
        return -1;
    }
    // The new string keeps the old id and flags, so matches are still reported under the same
    // pattern. An empty result has a null buf, hence the "" in its place.
    zelk_pmglob_string *replacement = zelk_pmglob_string_create(
        result->buf ? result->buf : "", result->length, old->id, old->flags);
    // The replacement holds its own copy of the bytes, so the parse result can go whether or not
    // the creation succeeded.
    zelk_pm_utf8_destroy_utf8_s(result);
    if (!replacement) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: failed to allocate pattern\n", __func__);
        zelk_pm_error_set_details(error, 1, "REM parser failed to allocate memory");
        return -1;
    }
    // The old string is destroyed only after the swap, so re never points to freed memory. It
    // can't go earlier either, as text may point into it during the parse.
    one_pattern->re = replacement;
    zelk_pmglob_string_destroy(old);
    ZELK_DPRINT_NOTICE(kTopic, "%s: After utf-8 parser: %s\n", __func__,
                       pm_str_printable(replacement->pattern, replacement->size));
    return 0;
}
