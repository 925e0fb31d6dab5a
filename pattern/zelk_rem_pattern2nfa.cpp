// REM text to NFA: the anchors become a wrapping of the text (so that the automaton always
// starts at the beginning of the data), and the parser's NFA evaluator builds the Thompson
// automaton of the wrapped text.
#include <cstring>
#include <string>

#include "foundation/zelk_alloc.h"
#include "foundation/zelk_debug.h"
#include "pattern/zelk_nfa_internal.h"
#include "pattern/zelk_rem_parser.h"
#include "zelk_rem.h"

namespace {

// Turns one REM pattern into a finalized NFA environment by splitting off its anchors, parsing
// what is left and concatenating automata for what may stand before and after it.
// zelk_rem_pattern2nfa_init must run first, because it fills the class table and lexer that a
// parse uses. During a parse the evaluator callbacks combine operand tokens whose payload is an
// automaton, and each automaton has one owner at a time: a token, a builder or the calling
// function. The anchor rules are shared by the text wrapping and the line flags, so both read a
// pattern the same way.
#define REM_TOPIC "Z_REM"

// Filled once by zelk_rem_pattern2nfa_init and then handed to the parser of each later call.
zelk_rem_token_class g_classes[ZELK_REM_CLASS_COUNT];

// The cast holds only for parsers created with the NFA environment as their context, as
// zelk_rem_pattern2nfa does.
zelk_nfa_env *env_of(zelk_rem_parser *p) {
    return static_cast<zelk_nfa_env *>(p->context);
}

// Moves the automaton out of an operand token. Once the token is marked, its destruction leaves
// the payload alone, so the caller must pass the handle to a builder or destroy it on every path.
zelk_nfa *nfa_of(zelk_rem_token *t) {
    zelk_rem_token_dont_free_extra_data(t);
    return reinterpret_cast<zelk_nfa *>(t->data1);
}

// Wraps a builder's result in an OPERAND token; the handle goes when the token cannot.
zelk_rem_token *zelk_rem_pattern2nfa_create_operand(zelk_rem_parser *p, zelk_nfa *h) {
    if (!h) {
        // Detail code 1 goes with running out of memory in this code, while the brace error below
        // uses 0. Callbacks whose own steps failed pass a NULL handle here to get this record and
        // a NULL result in one call.
        zelk_pm_error_set_details(p->error, 1, zelk_rem_no_memory);
        return nullptr;
    }
    zelk_rem_token *t =
        zelk_rem_token_create(p, ZELK_REM_CLASS_OPERAND, reinterpret_cast<uintptr_t>(h));
    if (!t)
        zelk_nfa_destroy(h);
    return t;
}

zelk_rem_token *zelk_rem_pattern2nfa_eval_alternate(zelk_rem_token *, zelk_rem_parser *p,
                                                    zelk_rem_token *l, zelk_rem_token *r) {
    // Both payloads leave their tokens before the builder runs, because it consumes both; a token
    // still owning one would destroy it a second time.
    zelk_nfa *a = nfa_of(l), *b = nfa_of(r);
    return zelk_rem_pattern2nfa_create_operand(p, zelk_nfa_build_alternate(a, b));
}

zelk_rem_token *zelk_rem_pattern2nfa_eval_concat(zelk_rem_token *, zelk_rem_parser *p,
                                                 zelk_rem_token *l, zelk_rem_token *r) {
    // The order matters here: the left automaton has to match before the right one.
    zelk_nfa *a = nfa_of(l), *b = nfa_of(r);
    return zelk_rem_pattern2nfa_create_operand(p, zelk_nfa_build_concat(a, b));
}

zelk_rem_token *zelk_rem_pattern2nfa_eval_kleene(zelk_rem_token *, zelk_rem_parser *p,
                                                 zelk_rem_token *l, zelk_rem_token *) {
    return zelk_rem_pattern2nfa_create_operand(p, zelk_nfa_build_kleene(nfa_of(l)));
}

zelk_rem_token *zelk_rem_pattern2nfa_eval_quantify_unary(zelk_rem_token *op, zelk_rem_parser *p,
                                                         zelk_rem_token *l, zelk_rem_token *) {
    return zelk_rem_pattern2nfa_create_operand(
        p, zelk_nfa_build_quantify(nfa_of(l), static_cast<uint32_t>(op->data1)));
}

// {n,m}: n copies, then m - n optional ones; the copy is taken before a is consumed.
zelk_rem_token *zelk_rem_pattern2nfa_eval_quantify_binary(zelk_rem_token *op, zelk_rem_parser *p,
                                                          zelk_rem_token *l, zelk_rem_token *) {
    const uint32_t n = static_cast<uint32_t>(op->data1), m = static_cast<uint32_t>(op->data2);
    zelk_nfa *a = nfa_of(l);
    // Without this check m - n would wrap as unsigned: {5,2} would ask for 4294967293 optional
    // copies. The return skips zelk_rem_pattern2nfa_create_operand, which would replace this
    // message with the out-of-memory one.
    if (m < n) {
        zelk_pm_error_set_details(p->error, 0,
                                  "Illegal parameters inside braces: {min,max} min > max");
        zelk_nfa_destroy(a);
        return nullptr;
    }
    zelk_nfa *c = zelk_nfa_dup(a);
    zelk_nfa *e = c ? zelk_nfa_build_empty_nfa(env_of(p)) : nullptr;
    // Covers both failures, since e is not attempted when the copy failed. No builder has taken a
    // yet, so it is still this function's to destroy.
    if (!e) {
        zelk_nfa_destroy(c);
        zelk_nfa_destroy(a);
        return zelk_rem_pattern2nfa_create_operand(p, nullptr);
    }
    // Each optional copy is "operand or empty". For {2,5} this part is (c|) three times and head
    // is a twice, so two to five repetitions match. For {0,1} head is zero copies and one optional
    // copy remains.
    zelk_nfa *optional = zelk_nfa_build_quantify(zelk_nfa_build_alternate(c, e), m - n);
    zelk_nfa *head = zelk_nfa_build_quantify(a, n);
    // From here a, c and e belong to the builders, even if one of them failed, so only the two
    // results are destroyed.
    if (!optional || !head) {
        zelk_nfa_destroy(optional);
        zelk_nfa_destroy(head);
        return zelk_rem_pattern2nfa_create_operand(p, nullptr);
    }
    return zelk_rem_pattern2nfa_create_operand(p, zelk_nfa_build_concat(head, optional));
}

// {n,}: the copy first, so that quantify(a, n) may consume a.
zelk_rem_token *zelk_rem_pattern2nfa_eval_quantify_min(zelk_rem_token *op, zelk_rem_parser *p,
                                                       zelk_rem_token *l, zelk_rem_token *) {
    zelk_nfa *a = nfa_of(l);
    zelk_nfa *c = zelk_nfa_dup(a);
    if (!c) {
        zelk_nfa_destroy(a);
        return zelk_rem_pattern2nfa_create_operand(p, nullptr);
    }
    // {3,} becomes three copies of a followed by a loop over c, which may run zero times. Two
    // separate automata are needed because each builder consumes the one it gets.
    zelk_nfa *head = zelk_nfa_build_quantify(a, static_cast<uint32_t>(op->data1));
    zelk_nfa *loop = zelk_nfa_build_kleene(c);
    if (!head || !loop) {
        zelk_nfa_destroy(head);
        zelk_nfa_destroy(loop);
        return zelk_rem_pattern2nfa_create_operand(p, nullptr);
    }
    return zelk_rem_pattern2nfa_create_operand(p, zelk_nfa_build_concat(head, loop));
}

zelk_rem_token *zelk_rem_pattern2nfa_create_empty_token(zelk_rem_parser *p) {
    return zelk_rem_pattern2nfa_create_operand(p, zelk_nfa_build_empty_nfa(env_of(p)));
}

zelk_rem_token *zelk_rem_create_nfa_token_by_range(zelk_rem_token *range_token,
                                                   zelk_rem_parser *p) {
    // The range is read through the token, so the automaton has to be built before the token is
    // destroyed. The token is consumed whether or not the build succeeded.
    zelk_nfa *h =
        zelk_nfa_build_range(env_of(p), reinterpret_cast<zelk_pmglob_range *>(range_token->data1));
    zelk_rem_token_destroy(range_token, __func__);
    return zelk_rem_pattern2nfa_create_operand(p, h);
}

// Fits zelk_nfa_destroy to the parser's callback type. It is meant for operands still owned by
// their token, those that nfa_of has not marked.
void destroy_operand(void *data1) {
    zelk_nfa_destroy(static_cast<zelk_nfa *>(data1));
}

// The entries are positional and must follow the field order of zelk_rem_evaluator. Several
// callbacks have the same type, so swapping alternate and concat would still compile and quietly
// change what patterns mean.
const zelk_rem_evaluator kEvaluator = {
    "nfa",
    destroy_operand,
    zelk_rem_pattern2nfa_eval_alternate,
    zelk_rem_pattern2nfa_eval_concat,
    zelk_rem_pattern2nfa_eval_kleene,
    zelk_rem_pattern2nfa_eval_quantify_unary,
    zelk_rem_pattern2nfa_eval_quantify_binary,
    zelk_rem_pattern2nfa_eval_quantify_min,
    zelk_rem_pattern2nfa_create_empty_token,
    zelk_rem_create_nfa_token_by_range,
};

// Prefix before a leading '^' and suffix after a final '$', by newline form.
struct newline_forms {
    const char *prefix;
    const char *suffix;
};
// When several newline flags are set, ANY wins over CRLF and CRLF over CR; with none, a line ends
// at "\n". wrapper and zelk_rem_line_flags test in the same order and must stay in step. The empty
// alternative in each form lets an anchor also hold at the very start or end of the data.
newline_forms multiline_forms(uint32_t flags) {
    if (flags & ZELK_PM_COMP_NEWLINE_ANY)
        return {"(.*\r|.*\n|)", "(\r.*|\n.*|)"};
    if (flags & ZELK_PM_COMP_NEWLINE_CRLF)
        return {"(.*\r\n|)", "(\r\n.*|)"};
    if (flags & ZELK_PM_COMP_NEWLINE_CR)
        return {"(.*\r|)", "(\r.*|)"};
    return {"(.*\n|)", "(\n.*|)"};
}

// The text goes out with an explicit length because neither the pattern nor the wrapped buffer is
// NUL-terminated here.
void trace_text(const char *head, const char *text, uint32_t length, const char *tail) {
    ZELK_DPRINT_INFO(REM_TOPIC, "%s", head);
    ZELK_DPRINT_INFO(REM_TOPIC, "%.*s", (int)length, text);
    ZELK_DPRINT_INFO(REM_TOPIC, "%s", tail);
}

// What stands before or after the caller's text: nothing, any bytes (".*"), or the
// multiline form: nothing, or any bytes up to (prefix) or from (suffix) a newline.
enum wrap_form { kNone, kAnyBytes, kLines };

// A loop over the full byte range 0 to 255, newlines included. Building from the range does not
// take it over, so it is destroyed here on success and failure alike.
zelk_nfa *any_bytes(zelk_nfa_env *env) {
    zelk_pmglob_range *all = zelk_pmglob_range_create(0);
    if (!all)
        return nullptr;
    zelk_nfa *h = nullptr;
    if (zelk_pmglob_range_add_range(all, 0, 255, 1, nullptr) == 0)
        h = zelk_nfa_build_kleene(zelk_nfa_build_range(env, all));
    zelk_pmglob_range_destroy(all);
    return h;
}

// Builds one line alternative: any bytes and then the newline for a prefix, the newline and then
// any bytes for a suffix. Each call makes its own loop, since the concatenation consumes it.
zelk_nfa *newline_then_any(zelk_nfa_env *env, const char *nl, bool prefix) {
    zelk_nfa *any = any_bytes(env);
    zelk_nfa *line =
        any ? zelk_nfa_build_chars(env, (const uint8_t *)nl, (uint32_t)strlen(nl)) : nullptr;
    if (!line) {
        zelk_nfa_destroy(any);
        return nullptr;
    }
    return prefix ? zelk_nfa_build_concat(any, line) : zelk_nfa_build_concat(line, any);
}

// NULL for kNone or on failure.
zelk_nfa *wrapper(zelk_nfa_env *env, wrap_form form, uint32_t flags, bool prefix) {
    if (form == kNone)
        return nullptr;
    if (form == kAnyBytes)
        return any_bytes(env);
    zelk_nfa *alts;
    if (flags & ZELK_PM_COMP_NEWLINE_ANY) {
        zelk_nfa *cr = newline_then_any(env, "\r", prefix);
        zelk_nfa *lf = cr ? newline_then_any(env, "\n", prefix) : nullptr;
        if (!lf) {
            zelk_nfa_destroy(cr);
            return nullptr;
        }
        alts = zelk_nfa_build_alternate(cr, lf);
    } else {
        const char *nl = (flags & ZELK_PM_COMP_NEWLINE_CRLF) ? "\r\n"
                         : (flags & ZELK_PM_COMP_NEWLINE_CR) ? "\r"
                                                             : "\n";
        alts = newline_then_any(env, nl, prefix);
    }
    zelk_nfa *empty = alts ? zelk_nfa_build_empty_nfa(env) : nullptr;
    // Also reached when alts itself could not be built, as empty is then not attempted.
    if (!empty) {
        zelk_nfa_destroy(alts);
        return nullptr;
    }
    return zelk_nfa_build_alternate(alts, empty);
}

// A leading '^', and a final '$' that no backslash escapes (looked for after the '^').
struct rem_anchors {
    bool caret;
    bool dollar;
};
rem_anchors anchors_of(const zelk_pmglob_string *pattern) {
    const char *p = pattern->pattern;
    uint32_t len = pattern->size;
    rem_anchors a{len > 0 && p[0] == '^', false};
    if (a.caret) {
        p++;
        len--;
    }
    // The length test comes first because a lone "$" has no byte before it to inspect. "a$" and
    // "^$" are anchored at the end, "a\$" is not, and "^" alone leaves no text and so no dollar.
    a.dollar = len > 0 && p[len - 1] == '$' && (len == 1 || p[len - 2] != '\\');
    return a;
}

} // namespace

// Returns 0 unless the pattern is multiline and has at least one anchor. "\n" has no flag of its
// own: a result with line bits but no newline bit means that form.
uint32_t zelk_rem_line_flags(const zelk_pmglob_string *pattern, uint32_t comp_flags) {
    if (!pattern || !pattern->pattern || !(comp_flags & ZELK_PM_COMP_MULTILINE))
        return 0;
    const rem_anchors a = anchors_of(pattern);
    if (!a.caret && !a.dollar)
        return 0;
    uint32_t f =
        (a.caret ? ZELK_DFA_FLAG_LINE_START : 0u) | (a.dollar ? ZELK_DFA_FLAG_LINE_END : 0u);
    if (comp_flags & ZELK_PM_COMP_NEWLINE_ANY)
        return f | ZELK_DFA_FLAG_NEWLINE_ANY;
    if (comp_flags & ZELK_PM_COMP_NEWLINE_CRLF)
        return f | ZELK_DFA_FLAG_NEWLINE_CRLF;
    return f | ((comp_flags & ZELK_PM_COMP_NEWLINE_CR) ? ZELK_DFA_FLAG_NEWLINE_CR : 0u);
}

int zelk_rem_pattern2nfa_init(void) {
    zelk_rem_parser_init();
    // The classes are built after the parser is initialised, and a failure undoes that
    // initialisation, so a failed call leaves nothing for the caller to shut down.
    if (zelk_rem_evaluator_build_classes(&kEvaluator, g_classes) != 0) {
        zelk_rem_parser_fini();
        return -1;
    }
    return 0;
}

// Returns a buffer the caller must free, holding prefix, "(", text, ")" and suffix without a
// terminating NUL. "ab" gives ".*(ab).*" with length 8 and offset 3; "^ab$" without multiline
// gives "(ab)" with offset 1 and both anchor outputs set. The outputs are written only on success,
// and an empty pattern gives NULL just as a failed allocation does.
char *zelk_rem_get_anchored_buf(const zelk_pmglob_string *pattern, uint32_t *length_out,
                                uint32_t flags, int *dollar_out, int *start_anchored_out,
                                uint32_t *pattern_offset_out) {
    if (!pattern || !pattern->pattern || pattern->size == 0)
        return nullptr;
    const char *p = pattern->pattern;
    uint32_t len = pattern->size;
    const bool multiline = flags & ZELK_PM_COMP_MULTILINE;
    const newline_forms forms = multiline_forms(flags);
    if (zelk_debug_printable(ZELK_DEBUG_SEVERITY_INFO, REM_TOPIC)) {
        std::string tail = std::string(" (MULTILINE is ") + (multiline ? "ON" : "OFF") + ")\n";
        std::string head = std::string(__func__) + ": original buffer: ";
        trace_text(head.c_str(), p, len, tail.c_str());
    }
    const char *prefix = ".*";
    int start_anchored = 0, dollar = 0;
    const rem_anchors anchors = anchors_of(pattern);
    if (anchors.caret) {
        // A multiline '^' may hold after any newline, so the automaton still has to skip earlier
        // lines and start_anchored stays 0. Otherwise the match can begin only at the first byte
        // and no prefix is needed.
        if (multiline) {
            prefix = forms.prefix;
        } else {
            prefix = "";
            start_anchored = 1;
        }
        p++;
        len--;
    }
    const char *suffix = ".*";
    if (anchors.dollar) {
        // Under multiline the automaton's anchored finals accept before a line break too
        // (ZELK_DFA_FLAG_LINE_END): each match ends at its own line's end.
        dollar = 1;
        suffix = "";
        len--;
    } else if (pattern->flags & ZELK_PM_PATT_BOUND) {
        suffix = multiline ? forms.suffix : "";
    }
    const uint32_t plen = (uint32_t)strlen(prefix), slen = (uint32_t)strlen(suffix);
    const uint32_t total = plen + len + 2 + slen;
    auto *buf = static_cast<char *>(PM_KMALLOC(total, "zelk_rem_get_anchored_buf"));
    if (!buf)
        return nullptr;
    memcpy(buf, prefix, plen);
    buf[plen] = '(';
    memcpy(buf + plen + 1, p, len);
    buf[plen + 1 + len] = ')';
    memcpy(buf + plen + 2 + len, suffix, slen);
    if (zelk_debug_printable(ZELK_DEBUG_SEVERITY_INFO, REM_TOPIC)) {
        std::string tail =
            std::string(" (dollar anchored: ") + (dollar ? "TRUE" : "FALSE") + ") \n";
        std::string head = std::string(__func__) + ": after anchor handling: ";
        trace_text(head.c_str(), buf, total, tail.c_str());
    }
    *length_out = total;
    *dollar_out = dollar;
    *start_anchored_out = start_anchored;
    *pattern_offset_out = plen + 1;
    return buf;
}

// Returns an environment the caller owns, or NULL. A multiline "^ab$" with the default newline
// becomes (.*\n|) followed by ab, with no suffix and dollar passed to the finalizing step; a plain
// "ab" gets any bytes on both sides.
zelk_nfa_env *zelk_rem_pattern2nfa(const zelk_pmglob_string *pattern, uint32_t flags,
                                   zelk_pm_error *error) {
    uint32_t length = 0, offset = 0;
    int dollar = 0, start_anchored = 0;
    flags &= ~ZELK_REM_FLAG_UTF8; // UTF-8 expressions arrive rewritten into bytes
    char *buf =
        zelk_rem_get_anchored_buf(pattern, &length, flags, &dollar, &start_anchored, &offset);
    if (!buf) {
        ZELK_DPRINT_ERR(REM_TOPIC, "%s: zelk_rem_get_anchored_buf returned NULL\n", __func__);
        // An empty pattern is refused too, but it is not a memory failure, so no error details are
        // set for it.
        if (pattern && pattern->size)
            zelk_pm_error_set_details(error, 1, zelk_rem_no_memory);
        return nullptr;
    }
    // The guard owns buf from here on, so none of the returns below frees it.
    zk::pm_unique<char> buf_guard(buf, {length, "zelk_rem_get_anchored_buf"});
    // Not the same as start_anchored, which stays 0 for a multiline '^'. Reading the first byte is
    // fine because a NULL buffer has already ruled out an empty pattern.
    const bool caret = pattern->pattern[0] == '^';
    // The anchors are not part of the parsed text: "^ab$" leaves 4 - 1 - 1 = 2 bytes.
    const uint32_t text_len = pattern->size - (caret ? 1u : 0u) - (dollar ? 1u : 0u);
    const bool multiline = flags & ZELK_PM_COMP_MULTILINE;
    // These choices must match the prefix and suffix strings of zelk_rem_get_anchored_buf. Those
    // strings are never parsed; wrapper builds the automata that stand for them.
    const wrap_form prefix_form = !caret ? kAnyBytes : multiline ? kLines : kNone;
    const wrap_form suffix_form = dollar ? kNone
                                  : (pattern->flags & ZELK_PM_PATT_BOUND)
                                      ? (multiline ? kLines : kNone)
                                      : kAnyBytes;
    if (dollar || (pattern->flags & ZELK_PM_PATT_BOUND))
        flags |= ZELK_NFA_FLAG_NO_SINK;
    zelk_nfa_env *env =
        zelk_nfa_env_create(flags | (start_anchored ? ZELK_NFA_FLAG_START_ANCHORED : 0), error);
    if (!env) {
        ZELK_DPRINT_ERR(REM_TOPIC, "%s: zelk_nfa_env_create failed\n", __func__);
        return nullptr;
    }
    // The caller's text alone goes through the parser: a ')' of it cannot close the
    // wrapper's group ("x)|(" is an error, not ".*(x)|()"), and its '.' follows DOTALL.
    zelk_nfa *body = nullptr;
    // "^", "$" and "^$" have no text left, so the parser is skipped and the body matches the empty
    // string.
    if (text_len == 0) {
        body = zelk_nfa_build_empty_nfa(env);
        if (!body)
            zelk_pm_error_set_details(error, 1, zelk_rem_no_memory);
    } else {
        zelk_rem_parser *parser = zelk_rem_parser_create(
            zelk_rem_default_lexer_array(), g_classes, env, flags & ~ZELK_NFA_FLAG_START_ANCHORED,
            kEvaluator.create_empty, kEvaluator.range_to_operand);
        if (!parser) {
            zelk_pm_error_set_details(error, 1, zelk_rem_no_memory);
            zelk_nfa_env_destroy(env);
            return nullptr;
        }
        body =
            static_cast<zelk_nfa *>(zelk_rem_parse(parser, buf + offset, (int32_t)text_len, error));
        zelk_rem_parser_destroy(parser);
        if (error) {
            // The parser counts from the text after '^', so the index moves by one to point into
            // the caller's pattern: 1 within "^a)" becomes 2. It is then capped at the pattern's
            // size.
            int32_t index = error->index + (caret ? 1 : 0);
            error->index = index > (int32_t)pattern->size ? (int32_t)pattern->size : index;
        }
    }
    if (!body) {
        ZELK_DPRINT_ERR(REM_TOPIC, "%s: zelk_rem_parse returned NULL\n", __func__);
        zelk_nfa_env_destroy(env);
        return nullptr;
    }
    // The wrapping matches any byte, whatever DOTALL says of the caller's '.': the text may
    // start after a newline, and a multiline anchor may follow any number of lines.
    zelk_nfa *nfa = body;
    zelk_nfa *head = wrapper(env, prefix_form, flags, true);
    zelk_nfa *tail = wrapper(env, suffix_form, flags, false);
    // NULL counts as a failure only where a wrapping was asked for. Nothing has been joined yet,
    // so head, tail and body are each destroyed, before the environment they were built in.
    if ((prefix_form != kNone && !head) || (suffix_form != kNone && !tail)) {
        zelk_nfa_destroy(head);
        zelk_nfa_destroy(tail);
        zelk_nfa_destroy(body);
        zelk_pm_error_set_details(error, 1, zelk_rem_no_memory);
        zelk_nfa_env_destroy(env);
        return nullptr;
    }
    // Concatenation consumes both sides. If joining head fails, body is gone as well but tail is
    // not yet owned by anything, which is why the later branch destroys it.
    if (head)
        nfa = zelk_nfa_build_concat(head, nfa);
    if (nfa && tail)
        nfa = zelk_nfa_build_concat(nfa, tail);
    else if (tail)
        zelk_nfa_destroy(tail);
    if (!nfa) {
        zelk_pm_error_set_details(error, 1, zelk_rem_no_memory);
        zelk_nfa_env_destroy(env);
        return nullptr;
    }
    // When this fails nfa still belongs to this function; on success it stays with env, the only
    // thing returned.
    if (zelk_nfa_env_finalize(env, nfa, dollar) != 0) {
        zelk_pm_error_set_details(error, 1, zelk_rem_no_memory);
        zelk_nfa_destroy(nfa);
        zelk_nfa_env_destroy(env);
        return nullptr;
    }
    ZELK_DPRINT_INFO(REM_TOPIC, "%s: succesfully finished\n", __func__);
    return env;
}
