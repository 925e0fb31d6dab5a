// Compile side of the PCRE engine: the pattern's anchors and word bounds, the flag mapping,
// the restricted syntax, pcre_compile and pcre_study, and the refusal of what the chosen
// matcher cannot run.
#include <cctype>
#include <cstring>

#include "foundation/zelk_alloc.h"
#include "foundation/zelk_debug.h"
#include "foundation/zelk_tunables.h"
#include "pattern/zelk_pcre.h"
#include "pattern/zelk_pcre_opcodes.h"
#include "zelk_pm.h"

namespace {

// Turns one pattern into a handle the PCRE engine can run. The text is first rewritten so that
// anchors and word bounds surround a group, then optionally checked against a restricted syntax,
// compiled and studied, and finally the compiled code is scanned for constructs the selected
// matcher cannot run. The order matters: syntax positions refer to the rewritten text, and the
// scan needs both the compiled block and its extra record. Local owners hold the text and the
// handle, so a failing step returns NULL and releases what was built so far.
constexpr const char *kTopic = "Z_PM | Z_PCRE";
constexpr const char *kRecursiveOps =
    "Recursive operations are not supported in PM for pcre_dfa_exec";

// PM_KFREE wants the allocated size. Pre-processing built the text from strlen-measured pieces, so
// its only NUL is the last byte and strlen + 1 gives that size back.
void free_text(char *text) {
    if (text)
        PM_KFREE(text, std::strlen(text) + 1, "zelk_pcre_compile_pre_process_pattern");
}

void destroy_handle(zelk_pcre_handle *h) {
    zelk_pcre_destroy(h, nullptr);
}

using text_ptr = zk::owner<char, free_text>;
using handle_ptr = zk::owner<zelk_pcre_handle, destroy_handle>;

// A final '$' is an anchor unless a backslash escapes it: an even run of them does not.
bool ends_with_anchor(const char *p, size_t len) {
    if (len == 0 || p[len - 1] != '$')
        return false;
    // Counts the backslashes just before the '$'. In a\$ the run is 1, so the dollar is a literal;
    // in a\\$ it is 2, an escaped backslash, so the dollar is an anchor. The bound run + 1 < len
    // keeps the index from going below 0 when the text is "$" alone.
    size_t run = 0;
    while (run + 1 < len && p[len - 2 - run] == '\\')
        ++run;
    return run % 2 == 0;
}

// Callers must pass a letter: strchr also finds the terminating NUL, so a zero character would
// count as allowed.
bool allowed_escape(char c) {
    return std::strchr("DSWacdefnrstwx", c) != nullptr;
}

// The index counts in the pre-processed text, not in the caller's pattern. For "^a]" the text is
// "^(a])", so the bracket is reported at 3, not 2. Type 0 marks errors caused by the pattern or
// its flags; memory and PCRE failures in this file use type 1.
int violation(zelk_pm_error *err, const char *message, size_t index) {
    zelk_pm_error_set_details3(err, 0, message, -1, static_cast<int>(index));
    return -1;
}

// Bit 0, or a refusal, for what only pcre_exec runs; then the back-reference rule of the
// restricted syntax.
int verify_after_compilation(zelk_pcre_handle *h, uint32_t patt_flags, const char *text,
                             zelk_pm_error *err) {
    unsigned long options = 0;
    if (pcre_fullinfo(h->re, h->extra, PCRE_INFO_OPTIONS, &options) != 0) {
        zelk_pm_error_set_details(err, 1, "pcre_fullinfo failed");
        return -1;
    }
    int found = zelk_pcre_find_recursion_ops(h->re, options);
    // A negative answer means the walk did not finish, so nothing is known about the constructs
    // and the pattern is refused.
    if (found < 0) {
        zelk_pm_error_set_details(err, 1, "compiled code cannot be scanned");
        return -1;
    }
    if (found) {
        // The tunable is read at compile time: under the DFA setting the pattern fails here,
        // otherwise the handle is marked so that the need for pcre_exec stays with it.
        if (zelk_pm_pcre_use_dfa_exec) {
            zelk_pm_error_set_details(err, 0, kRecursiveOps);
            return -1;
        }
        h->flags |= ZELK_PCRE_FLAG_BACKTRACK_ONLY;
    }
    if (!(patt_flags & ZELK_PM_PATT_VERIFY_SYNTAX))
        return 0;
    int backrefs = 0;
    // A failed query is treated like a back reference, so the rule cannot be passed by default.
    // Under the DFA setting the scan above has already refused reference opcodes; this check
    // matters when pcre_exec is in use.
    if (pcre_fullinfo(h->re, h->extra, PCRE_INFO_BACKREFMAX, &backrefs) != 0 || backrefs > 0) {
        ZELK_DPRINT_ERR(kTopic, "%s: pattern has back reference, failing compilation. pattern:\n",
                        __func__);
        ZELK_DPRINT_ERR(kTopic, "%s\n", text);
        zelk_pm_error_set_details(err, 0, "Pattern has back reference");
        return -1;
    }
    return 0;
}

zelk_pcre_handle *handle_create() {
    auto *h =
        static_cast<zelk_pcre_handle *>(PM_KMALLOC(sizeof(zelk_pcre_handle), "zelk_pcre_handle"));
    if (!h) {
        ZELK_DPRINT_ERR(kTopic, "%s: failed to allocate the new pcre handle\n", __func__);
        return nullptr;
    }
    // Leaves re and extra NULL and the flags clear, so a handle dropped halfway through a compile
    // has no stray pointers.
    std::memset(h, 0, sizeof *h);
    if (zelk_pm_stats_common_init(&h->stats, 0) != 0) {
        ZELK_DPRINT_ERR(kTopic, "%s: Error in allocating the stats\n", __func__);
        PM_KFREE(h, sizeof *h, "zelk_pcre_handle");
        return nullptr;
    }
    return h;
}

} // namespace

zelk_pcre_handle *zelk_pcre_handle_create(void) {
    return handle_create();
}

// The group keeps anchors and bounds applied to the whole pattern: "^ab|cd$" becomes "^(ab|cd)$",
// where the bare form would tie '^' to the first alternative and '$' to the last. With the bound
// flag "^ab$" becomes "^\b(ab)\b$". A literal pattern keeps '^' and '$' in its body, and without
// anchors or bounds the text is copied unchanged.
char *zelk_pcre_compile_pre_process_pattern(const char *pattern, uint32_t patt_flags) {
    if (!pattern)
        return nullptr;
    size_t len = std::strlen(pattern);
    bool literal = patt_flags & ZELK_PM_PATT_LITERAL;
    bool lead = !literal && len > 0 && pattern[0] == '^';
    bool trail = !literal && ends_with_anchor(pattern, len) && len > (lead ? 1u : 0u);
    bool bound = patt_flags & ZELK_PM_PATT_BOUND;
    const char *open = bound ? "\\b(" : (lead || trail) ? "(" : "";
    const char *close = bound ? ")\\b" : (lead || trail) ? ")" : "";
    size_t body = len - lead - trail;
    // For "^ab|cd$" the body is 7 - 1 - 1 = 5 and the total 1 + 1 + 5 + 1 + 1 = 9; the terminator
    // is added at the allocation.
    size_t out_len = lead + std::strlen(open) + body + std::strlen(close) + trail;
    auto *out =
        static_cast<char *>(PM_KMALLOC(out_len + 1, "zelk_pcre_compile_pre_process_pattern"));
    if (!out) {
        ZELK_DPRINT_ERR(kTopic, "%s: failed to allocate %zu bytes\n", __func__, out_len + 1);
        return nullptr;
    }
    char *w = out;
    if (lead)
        *w++ = '^';
    // The NUL that strcpy writes is overwritten by the next piece, so each copy must continue
    // exactly at w.
    w = std::strcpy(w, open) + std::strlen(open);
    std::memcpy(w, pattern + lead, body);
    w += body;
    w = std::strcpy(w, close) + std::strlen(close);
    if (trail)
        *w++ = '$';
    *w = '\0';
    return out;
}

int zelk_pm_flags_to_pcre_flags(uint32_t flags, int *options) {
    if (!options) {
        ZELK_DPRINT_ERR(kTopic, ZELK_ILLEGAL_ARGS, __func__);
        return -1;
    }
    // Without auto-capture the added parentheses take no capture number. Ungreedy makes plain
    // quantifiers prefer the shortest match.
    int o = PCRE_NO_AUTO_CAPTURE | PCRE_UNGREEDY;
    if (flags & ZELK_PM_PATT_UTF8)
        o |= PCRE_UTF8;
    if ((flags & ZELK_PM_COMP_DOTALL) && (flags & ZELK_PM_COMP_NOT_DOTALL)) {
        ZELK_DPRINT_ERR(
            kTopic, "%s: both ZELK_PM_COMP_NOT_DOTALL and ZELK_PM_COMP_DOTALL are set\n", __func__);
        return -1;
    }
    // Dot matches newlines unless the caller opts out, so the DOTALL flag itself only serves the
    // conflict check.
    if (!(flags & ZELK_PM_COMP_NOT_DOTALL))
        o |= PCRE_DOTALL;
    if (flags & ZELK_PM_PATT_CASELESS)
        o |= PCRE_CASELESS;
    if (flags & ZELK_PM_COMP_MULTILINE)
        o |= PCRE_MULTILINE;
    // Exactly one form is chosen, in this order. PCRE's newline values share bits, and CR combined
    // with LF would read as CRLF. With no flag set, PCRE's built-in default applies.
    if (flags & ZELK_PM_COMP_NEWLINE_LF)
        o |= PCRE_NEWLINE_LF;
    else if (flags & ZELK_PM_COMP_NEWLINE_CR)
        o |= PCRE_NEWLINE_CR;
    else if (flags & ZELK_PM_COMP_NEWLINE_CRLF)
        o |= PCRE_NEWLINE_CRLF;
    else if (flags & ZELK_PM_COMP_NEWLINE_ANY)
        o |= PCRE_NEWLINE_ANY;
    if (flags & ZELK_PM_COMP_EXTENDED)
        o |= PCRE_EXTENDED;
    if (flags & ZELK_PM_COMP_DOLLAR_ENDONLY)
        o |= PCRE_DOLLAR_ENDONLY;
    *options = o;
    return 0;
}

// A single pass with one state, inside or outside a character class. Reading text[i + 1] is fine
// at the last character, where it yields the NUL.
int zelk_pcre_verify_syntax(const char *text, zelk_pm_error *err) {
    bool in_class = false, caret_used = false;
    size_t class_first = 0;
    size_t len = std::strlen(text);
    for (size_t i = 0; i < len; ++i) {
        char c = text[i], next = text[i + 1];
        if (c == '\\') {
            if (std::isalpha(static_cast<unsigned char>(next)) && !allowed_escape(next))
                return violation(err, "Invalid letter after backslash", i);
            // Skipping it keeps an escaped bracket from opening or closing a class and an escaped
            // quantifier from being judged.
            ++i; // the escaped character is taken as it is
            continue;
        }
        if (!in_class) {
            switch (c) {
            case '$':
                if (i != len - 1)
                    return violation(err, "Dollar '$' in the middle of a pattern is not supported",
                                     i);
                break;
            case '(':
                // Shuts out the whole family that starts this way: look-arounds, inline options
                // and named groups; the next test does the same for verbs.
                if (next == '?')
                    return violation(err, "'(?' is not supported", i);
                if (next == '*')
                    return violation(err, "'(*' is not supported", i);
                break;
            case '*':
            case '+':
            case '?':
            case '}':
                // A second '+' would make the quantifier possessive, and a '?' would flip its
                // greediness. The position given is that of the second character.
                if (next == '+')
                    return violation(err,
                                     "Plus '+' after one of the quantifiers '+', '*', '?' or '}' "
                                     "is not supported",
                                     i + 1);
                if (next == '?')
                    return violation(err,
                                     "Question mark '?' after one of the quantifiers '+', '*', "
                                     "'?' or '}' is not supported",
                                     i + 1);
                break;
            case ']':
                return violation(
                    err,
                    "Closing bracket ']' that is not closing a character class is not supported",
                    i);
            case '^':
                if (i != 0)
                    return violation(
                        err, "Circumflex '^' in the middle of a pattern is not supported", i);
                break;
            case '[':
                in_class = true;
                caret_used = false;
                class_first = i + 1;
                break;
            default:
                break;
            }
            continue;
        }
        switch (c) {
        case '^':
            if (i != class_first || caret_used)
                return violation(
                    err, "Circumflex '^' in the middle of a character class is not supported", i);
            caret_used = true;
            // Moves the start past the caret, so the hyphen in "[^-a]" still counts as leading. In
            // "[^^]" the second caret sits at the new start, and caret_used is what refuses it.
            class_first = i + 1;
            break;
        case '-':
            if (i == class_first || next == ']')
                return violation(
                    err, "Hyphen '-' in the beginning or end of a character class is not supported",
                    i);
            break;
        case '[':
            return violation(err, "Opening bracket '[' inside a character class is not supported",
                             i);
        case ']':
            in_class = false;
            break;
        default:
            break;
        }
    }
    // A class left open is not reported here; pcre_compile rejects it.
    return 0;
}

void *zelk_pcre_compile(zelk_tier2_compile_params *params) {
    if (!params || !params->pattern || !params->pattern->pattern) {
        ZELK_DPRINT_ERR(kTopic, ZELK_ILLEGAL_ARGS, __func__);
        return nullptr;
    }
    zelk_pm_error *err = params->err;
    uint32_t patt_flags = params->patt_flags;
    text_ptr text(zelk_pcre_compile_pre_process_pattern(params->pattern->pattern, patt_flags));
    if (!text) {
        zelk_pm_error_set_details(err, 1, "out of memory");
        return nullptr;
    }
    if ((patt_flags & ZELK_PM_PATT_VERIFY_SYNTAX) &&
        zelk_pcre_verify_syntax(text.get(), err) != 0) {
        ZELK_DPRINT_ERR(kTopic, "%s: PCRE verification failed for '%s' regex. Error: %s\n",
                        __func__, text.get(), err && err->message ? err->message : "");
        return nullptr;
    }
    int options = 0;
    // Both flag words are merged because the mapping tests pattern and compile bits together.
    if (zelk_pm_flags_to_pcre_flags(params->comp_flags | patt_flags, &options) != 0) {
        zelk_pm_error_set_details(err, 0, "invalid flags");
        return nullptr;
    }
    handle_ptr h(handle_create());
    if (!h) {
        zelk_pm_error_set_details(err, 1, "out of memory");
        return nullptr;
    }
    const char *message = nullptr;
    int offset = 0;
    h->re = pcre_compile(text.get(), options, &message, &offset, nullptr);
    if (!h->re) {
        zelk_pm_error_set_details(err, 0, message ? message : "pcre did not return message");
        ZELK_DPRINT_INFO(kTopic,
                         "%s: pcre compile failed at offset %d with error message: %s. pattern:\n",
                         __func__, offset, message ? message : "");
        ZELK_DPRINT_INFO(kTopic, "%s\n", text.get());
        return nullptr;
    }
    // Cleared because pcre_study reports failure through the message alone; a NULL result without
    // one just means it found nothing useful.
    message = nullptr;
    h->extra = pcre_study(h->re, 0, &message);
    if (message) {
        ZELK_DPRINT_ERR(kTopic, "%s: pcre study failed: %s\n", __func__, message);
        zelk_pm_error_set_details(err, 1, message);
        return nullptr;
    }
    if (!h->extra) {
        ZELK_DPRINT_INFO(kTopic,
                         "%s:  pcre_study is redundant for PCRE. We allocate it for our internal "
                         "use.\n",
                         __func__);
        // The hook zeroes the block, so its flags word says no field is set and PCRE treats the
        // pattern as unstudied.
        h->extra = static_cast<pcre_extra *>(pcre_malloc_do(sizeof(pcre_extra)));
        if (!h->extra) {
            ZELK_DPRINT_ERR(kTopic, "%s: failed to allocate study_re\n", __func__);
            zelk_pm_error_set_details(err, 1, "out of memory");
            return nullptr;
        }
    }
    if (verify_after_compilation(h.get(), patt_flags, text.get(), err) != 0)
        return nullptr;
    // Both start at 0 because the query results are not checked; a failed query then adds nothing
    // to the statistics.
    size_t size = 0, study = 0;
    pcre_fullinfo(h->re, h->extra, PCRE_INFO_SIZE, &size);
    pcre_fullinfo(h->re, h->extra, PCRE_INFO_STUDYSIZE, &study);
    zelk_pm_stats_common_update_compile(&h->stats, static_cast<uint32_t>(size + study), 0, 0);
    // Ownership passes to the caller here, after the last step that can fail.
    return h.release();
}
