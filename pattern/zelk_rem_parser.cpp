// The REM parser: 256-entry lexer tables turn the text into tokens, and an operator-precedence
// loop over two stacks hands each operator to the evaluator of whoever is parsing.
#include "pattern/zelk_rem_parser.h"

#include <atomic>
#include <cstring>
#include <iterator>
#include <mutex>

#include "foundation/zelk_alloc.h"
#include "foundation/zelk_debug.h"
#include "platform/plat_text.h"
#include "zelk_pm_glue.h"

namespace {

// Turns a regular-expression text into one result built by the caller's evaluator callbacks.
// zelk_rem_parse empties the stacks and runs parse_loop, which reads a token through p->lexer,
// converts character sets with range_to_operand, inserts an unwritten concatenation or empty
// operand, and runs the syntax hook of the token's class. The hooks fill the operand and operator
// stacks and evaluate by precedence; the last operand's payload is the result. A token owns its
// payload unless ZELK_REM_TOKEN_KEEP_DATA is set. The lexer arrays are shared between parsers, and
// zelk_rem_parser_init must have filled them before they are used.
const char kTopic[] = "Z_REM";
const char kNoMemory[] = "REM parser failed to allocate memory";
const char kUnexpectedEnd[] = "Unexpected end of pattern";
const char kUnexpectedChar[] = "unexpected character";
const char kNoClosingBracket[] = "Could not find closing bracket ']'";
const char kNoOpeningParen[] = "Correlating '(' for ')' is missing";

// Highest Unicode code point. It bounds decoded characters, \x{...} values and the upper end of
// '.' and of the negated classes in UTF-8 mode.
const uint32_t kUtf8Max = 0x10FFFF;

// Counts init calls not yet matched by fini. It does not control the arrays: g_arrays_built alone
// decides whether they get built, and fini leaves them in place.
std::atomic<int> g_init_count{0};
std::once_flag g_arrays_built;
// Each array holds one tokenizer per byte value. build_arrays writes them once; afterwards the
// code here just reads them, which is why several parsers can share them without a lock.
zelk_rem_lexer_array g_default_array;
zelk_rem_lexer_array g_bracket_array;
zelk_rem_lexer_array g_backslash_array;

bool utf8_mode(const zelk_rem_parser *p) {
    return (p->flags & ZELK_REM_FLAG_UTF8) != 0;
}
// Largest value a character may have in the current mode, inclusive: 0x10FFFF with UTF-8,
// otherwise 255.
uint32_t alphabet_max(const zelk_rem_parser *p) {
    return utf8_mode(p) ? kUtf8Max : 255;
}

// Callers here pass type 0 for errors in the pattern and type 1 for failed allocations or range
// building.
void set_error(zelk_rem_parser *p, int type, const char *message) {
    zelk_pm_error_set_details(p->error, type, message);
}

// Moves cursor and remaining together, because consumed() derives the text offset from remaining.
// There is no bounds check: the caller has to know that n bytes are left.
void advance(zelk_rem_parser *p, int n) {
    p->cursor += n;
    p->remaining -= n;
}

// Offset of the cursor from the start of the text. Parenthesis tokens record it and zelk_rem_parse
// reports it as the error index.
int32_t consumed(const zelk_rem_parser *p) {
    return p->length - p->remaining;
}

// A well-formed, shortest UTF-8 sequence of at most avail bytes: its length, else -1.
int utf8_decode_strict(const uint8_t *s, int32_t avail, uint32_t *code) {
    // Indexed by sequence length: the smallest value that needs that many bytes. A smaller decoded
    // value means an overlong form.
    static const uint32_t min_value[5] = {0, 0, 0x80, 0x800, 0x10000};
    // Reads a byte before avail is looked at, so avail must be at least 1; verify_char returns
    // early on an empty remainder.
    uint8_t lead = s[0];
    int n = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (n == 1) {
        // 0x80 to 0xBF are continuation bytes and cannot start a character.
        if (lead >= 0x80)
            return -1;
        *code = lead;
        return 1;
    }
    // The length was guessed from the lead byte alone, so 0xF8 to 0xFF also arrive here as n == 4;
    // the mask test lets just 0xF0 to 0xF7 through.
    if (avail < n || (n == 4 && (lead & 0xF8) != 0xF0))
        return -1;
    // The shift keeps the payload bits of the lead byte: mask 0x1F for two bytes, 0x0F for three,
    // 0x07 for four. For C3 A9 that is 3, then 3 << 6 | 0x29 = 0xE9.
    uint32_t value = lead & (0x7F >> n);
    for (int i = 1; i < n; i++) {
        if ((s[i] & 0xC0) != 0x80)
            return -1;
        value = value << 6 | (s[i] & 0x3F);
    }
    // C0 80 decodes to 0, which is below 0x80 and so refused as overlong. F4 90 80 80 decodes to
    // 0x110000 and fails the upper bound.
    if (value < min_value[n] || value > kUtf8Max)
        return -1;
    *code = value;
    return n;
}

// The character at the cursor, without moving: its length and value. 0 when the text has
// ended ("Unexpected end of pattern"), -1 for malformed UTF-8 (no message of its own), -2
// when allowed is given and does not hold its first byte ("unexpected character").
int verify_char(zelk_rem_parser *p, const char *allowed, const char *caller, int error_type,
                uint32_t *code) {
    if (p->remaining <= 0) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: Unexpected end of pattern in %s()\n", __func__, caller);
        zelk_pm_error_set_details(p->error, error_type, kUnexpectedEnd);
        return 0;
    }
    const uint8_t *c = reinterpret_cast<const uint8_t *>(p->cursor);
    // In byte mode this is already the answer: one byte, one character.
    uint32_t value = *c;
    int n = 1;
    if (utf8_mode(p)) {
        n = utf8_decode_strict(c, p->remaining, &value);
        if (n < 0) {
            ZELK_DPRINT_NOTICE(kTopic, "%s: illegal character\n", caller);
            ZELK_DPRINT_NOTICE(kTopic, "%s: illegal utf-8 character\n", __func__);
            return -1;
        }
    }
    // strchr also matches the terminating NUL of the set, so without the test for 0 a NUL byte in
    // the pattern would count as allowed.
    if (allowed && (*c == 0 || !std::strchr(allowed, *c))) {
        ZELK_DPRINT_NOTICE(kTopic,
                           "%s: unexpected char in %s() - %u(%c) instead of one of the "
                           "following:%s\n",
                           __func__, caller, *c, *c, allowed);
        zelk_pm_error_set_details(p->error, error_type, kUnexpectedChar);
        return -2;
    }
    // Callers that only want to know whether a character is there pass NULL. On failure the output
    // is left untouched.
    if (code)
        *code = value;
    return n;
}

// Consumes the tokenizer's own dispatching character.
bool take_char(zelk_rem_parser *p, const char *caller, uint32_t *code = nullptr) {
    // Folds both failure results of verify_char, 0 and negative, into false and leaves the cursor
    // where it was. On success the cursor moves by the whole character, up to four bytes in UTF-8
    // mode.
    uint32_t value = 0;
    int n = verify_char(p, nullptr, caller, 0, &value);
    if (n <= 0)
        return false;
    advance(p, n);
    if (code)
        *code = value;
    return true;
}

// Shorthand for the exported constructor. What d1 and d2 hold depends on the class: a range
// pointer, a text offset or repetition bounds.
zelk_rem_token *new_token(zelk_rem_parser *p, uint32_t cls, uintptr_t d1 = 0, uintptr_t d2 = 0) {
    return zelk_rem_token_create_2_extra_datas(p, cls, d1, d2);
}

// A RANGE OPERAND token holding a new empty range of the parser's kind.
zelk_rem_token *new_range_token(zelk_rem_parser *p, zelk_pmglob_range **range) {
    *range = zelk_pmglob_range_create(p->flags & ZELK_PM_PATT_UTF8);
    if (!*range) {
        set_error(p, 1, kNoMemory);
        return nullptr;
    }
    // From here on the token owns the range: the destroy hook of its class frees it. If no token
    // could be made, nobody owns the range and it has to be freed by hand.
    zelk_rem_token *t = new_token(p, ZELK_REM_CLASS_RANGE_OPERAND, uintptr_t(*range));
    if (!t)
        zelk_pmglob_range_destroy(*range);
    return t;
}

// Selects the range call that adds the characters. Plain literals and escapes such as \n use
// character, numeric escapes (octal, \x, \c) use code_value, and an escaped character without a
// tokenizer of its own uses backslash.
enum class Add { character, code_value, backslash };

// A range token of first..last, or NULL.
zelk_rem_token *range_token_of(zelk_rem_parser *p, uint32_t first, uint32_t last, Add how) {
    zelk_pmglob_range *range;
    zelk_rem_token *t = new_range_token(p, &range);
    if (!t)
        return nullptr;
    int rc = how == Add::character ? zelk_pmglob_range_add_range(range, first, last, 1, p->error)
             : how == Add::code_value
                 ? zelk_pmglob_range_add_hexa_range(range, first, last, 1, p->error)
                 : zelk_pmglob_range_add_simple_backslash(range, first, last, p->error);
    // The range call was handed p->error, so no message is set here. Destroying the token frees
    // the range along with it.
    if (rc != 0) {
        zelk_rem_token_destroy(t, __func__);
        return nullptr;
    }
    return t;
}

// Reads one token with whichever array p->lexer points to, which is how the same call serves both
// the pattern and the inside of brackets. Returns NULL on failure; a tokenizer may already have
// moved the cursor by then.
zelk_rem_token *get_next_token(zelk_rem_parser *p) {
    if (p->remaining <= 0) {
        set_error(p, 0, kUnexpectedEnd);
        return nullptr;
    }
    // The cast matters where char is signed: a byte of 0x80 or more would otherwise become a
    // negative index.
    uint8_t first = uint8_t(*p->cursor);
    const char *start = p->cursor;
    zelk_rem_token *t = p->lexer->entries[first](p);
    if (t)
        ZELK_DPRINT_INFO(kTopic, "*** %s: tokenized: \"%s\" (%u chars) to %s\n", __func__,
                         pm_str_printable(start, uint32_t(p->cursor - start)),
                         unsigned(p->cursor - start), t->token_class->name);
    return t;
}

// ---- Tokenizers of the default context ----

zelk_rem_token *tok_literal(zelk_rem_parser *p) {
    // Default for bytes without an entry. It is reached through the first byte only, but take_char
    // then consumes the full UTF-8 sequence, so the range holds the character and not its lead
    // byte.
    uint32_t code;
    if (!take_char(p, __func__, &code))
        return nullptr;
    return range_token_of(p, code, code, Add::character);
}

zelk_rem_token *tok_open_paren(zelk_rem_parser *p) {
    if (utf8_mode(p))
        return tok_literal(p);
    // The offset must be taken before advance() so that it names the parenthesis itself;
    // syntax_close_paren compares it with the fence.
    int32_t at = consumed(p);
    advance(p, 1);
    return new_token(p, ZELK_REM_CLASS_OPEN_PAREN, uintptr_t(at));
}

zelk_rem_token *tok_close_paren(zelk_rem_parser *p) {
    if (utf8_mode(p))
        return tok_literal(p);
    int32_t at = consumed(p);
    advance(p, 1);
    return new_token(p, ZELK_REM_CLASS_CLOSE_PAREN, uintptr_t(at));
}

zelk_rem_token *tok_alternate(zelk_rem_parser *p) {
    advance(p, 1);
    return new_token(p, ZELK_REM_CLASS_ALTERNATE);
}

zelk_rem_token *tok_kleene(zelk_rem_parser *p) {
    advance(p, 1);
    return new_token(p, ZELK_REM_CLASS_KLEENE);
}

// '?' yields the same token as {0,1}: minimum in data1, maximum in data2.
zelk_rem_token *tok_question_mark(zelk_rem_parser *p) {
    advance(p, 1);
    return new_token(p, ZELK_REM_CLASS_BINARY_QUANTIFIER, 0, 1);
}

// '+' yields the same token as {1,}. '*' has a class of its own instead of being written as {0,}.
zelk_rem_token *tok_plus(zelk_rem_parser *p) {
    advance(p, 1);
    return new_token(p, ZELK_REM_CLASS_MIN_QUANTIFIER, 1);
}

zelk_rem_token *tok_dot(zelk_rem_parser *p) {
    advance(p, 1);
    zelk_pmglob_range *range;
    zelk_rem_token *t = new_range_token(p, &range);
    if (!t)
        return nullptr;
    // Starts from the full alphabet and then takes the newline characters out again; the fourth
    // argument is 1 to add and 0 to remove.
    bool ok = zelk_pmglob_range_add_hexa_range(range, 0, alphabet_max(p), 1, p->error) == 0;
    // Without DOTALL, each character of p->newline is removed separately. With "\r\n" the dot
    // therefore matches neither a lone CR nor a lone LF.
    if (!(p->flags & ZELK_PM_COMP_DOTALL))
        for (const char *nl = p->newline; ok && *nl; nl++)
            ok = zelk_pmglob_range_add_range(range, uint8_t(*nl), uint8_t(*nl), 0, p->error) == 0;
    if (!ok) {
        set_error(p, 1, kNoMemory);
        zelk_rem_token_destroy(t, __func__);
        return nullptr;
    }
    return t;
}

bool is_dec(char c) {
    return c >= '0' && c <= '9';
}

// Decimal digits at the cursor into 32 bits; a number past 4294967295 is refused while its
// digits are read rather than wrapped into a small count.
bool read_number(zelk_rem_parser *p, uint32_t *out) {
    // 64 bits leave room for the step that goes over the limit: at most 4294967295 * 10 + 9 before
    // the check below. With no digit at the cursor the result is 0 and the call succeeds, so
    // callers check for a digit first.
    uint64_t value = 0;
    while (p->remaining > 0 && is_dec(*p->cursor)) {
        value = value * 10 + uint64_t(*p->cursor - '0');
        advance(p, 1);
        if (value > 0xFFFFFFFFu) {
            ZELK_DPRINT_NOTICE(kTopic, "%s: syntax error: repetition number too large\n", __func__);
            set_error(p, 0, "repetition number does not fit in 32 bits");
            return false;
        }
    }
    *out = uint32_t(value);
    return true;
}

// Maps the written forms to three classes: {3} is UNARY with 3, {3,} is MIN with 3, {3,5} is
// BINARY with 3 and 5. The lower bound is mandatory, so {,5} is an error, and so is a '{' without
// a digit after it.
zelk_rem_token *tok_braces(zelk_rem_parser *p) {
    advance(p, 1);
    if (verify_char(p, nullptr, __func__, 0, nullptr) <= 0)
        return nullptr;
    if (!is_dec(*p->cursor)) {
        ZELK_DPRINT_NOTICE(kTopic,
                           "%s: syntax error: Illegal sequence beginning with '{' - expected "
                           "'}'\n",
                           __func__);
        set_error(p, 0, "Illegal sequence beginning with '{': '{' must be followed by a digit");
        return nullptr;
    }
    uint32_t n, m;
    if (!read_number(p, &n) || verify_char(p, "},", __func__, 0, nullptr) <= 0)
        return nullptr;
    // verify_char has just limited this character to '}' or ','; after a comma the code goes on to
    // the upper bound.
    char c = *p->cursor;
    advance(p, 1);
    if (c == '}')
        return new_token(p, ZELK_REM_CLASS_UNARY_QUANTIFIER, n);
    // Accepting digits as well as '}' guarantees that read_number below finds at least one digit.
    if (verify_char(p, "}0123456789", __func__, 0, nullptr) <= 0) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: syntax error: illegal sequence beginning with {number,\n",
                           __func__);
        return nullptr;
    }
    if (*p->cursor == '}') {
        advance(p, 1);
        return new_token(p, ZELK_REM_CLASS_MIN_QUANTIFIER, n);
    }
    if (!read_number(p, &m))
        return nullptr;
    if (verify_char(p, "}", __func__, 0, nullptr) <= 0) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: syntax error: could not locate '}'\n", __func__);
        return nullptr;
    }
    advance(p, 1);
    // The cursor is already past '}', so the reported index points behind the whole quantifier.
    // Equal bounds are fine and are handled next.
    if (m < n) {
        ZELK_DPRINT_NOTICE(kTopic,
                           "%s: syntax error: illegal parameters: min_quant(%u) > max_quant(%u)\n",
                           __func__, n, m);
        set_error(p, 0, "illegal parameters in {min,max}: min > max");
        return nullptr;
    }
    // {3,3} becomes the same token as {3}, so the binary evaluator does not get equal bounds from
    // a braces pattern.
    if (m == n)
        return new_token(p, ZELK_REM_CLASS_UNARY_QUANTIFIER, n);
    return new_token(p, ZELK_REM_CLASS_BINARY_QUANTIFIER, n, m);
}

// Used both outside and inside brackets. The character after the backslash stays at the cursor,
// because the tokenizers of the backslash array expect to see it there.
zelk_rem_token *tok_backslash(zelk_rem_parser *p) {
    advance(p, 1);
    if (verify_char(p, nullptr, __func__, 0, nullptr) <= 0)
        return nullptr;
    // Dispatches on one byte. A multibyte character goes through its lead byte to
    // tok_escaped_literal, which then decodes all of it.
    return g_backslash_array.entries[uint8_t(*p->cursor)](p);
}

// Runs with the bracket array active and collects the members into one range. It keeps one token
// of look-ahead, because a member can be added alone only once it is known that no '-' follows.
// The closing bracket is consumed; on success the caller owns the returned token.
zelk_rem_token *tok_brackets_body(zelk_rem_parser *p) {
    advance(p, 1);
    zelk_pmglob_range *cls;
    zelk_rem_token *class_token = new_range_token(p, &cls);
    if (!class_token)
        return nullptr;
    zelk_rem_token *tok = nullptr;
    // Inside a lambda __func__ names the lambda's own call operator, so the outer name is saved
    // for the message.
    const char *fn = __func__;
    // tok is captured by reference, so at every call it must be either NULL or a live token. A
    // NULL message means that the failing call has had its chance to report, and its message is
    // kept.
    auto fail = [&](const char *message, const char *debug) -> zelk_rem_token * {
        if (message) {
            ZELK_DPRINT_NOTICE(kTopic, "%s: syntax error: %s\n", fn, debug);
            set_error(p, 0, message);
        }
        zelk_rem_token_destroy(tok, __func__);
        zelk_rem_token_destroy(class_token, __func__);
        return nullptr;
    };
    if (verify_char(p, nullptr, __func__, 0, nullptr) <= 0)
        return fail(nullptr, nullptr);
    bool negated = false;
    // '^' has no entry in the bracket array. It negates here, directly after '[', and anywhere
    // later it is an ordinary literal.
    if (*p->cursor == '^') {
        zelk_pmglob_range_negate(cls);
        negated = true;
        advance(p, 1);
    }
    // Members of a negated UTF-8 class go in as exclusions; an ASCII class keeps its members
    // and its negation flag.
    int positive = negated && utf8_mode(p) ? 0 : 1;
    // The first token is read outside the loop so that [] can be told apart from [^]: the former
    // is an error, the latter passes as a negated class without members.
    tok = get_next_token(p);
    if (!tok)
        return fail(nullptr, nullptr);
    if (!negated && tok->token_class->id == ZELK_REM_CLASS_CLOSE_BRACKET)
        return fail("Empty sequence inside brackets", "Empty sequence inside brackets");
    const char *no_close = "Could not find closing bracket ']'";
    while (tok->token_class->id != ZELK_REM_CLASS_CLOSE_BRACKET) {
        // A hyphen in member position, as in [-a], ends up here because its class is not RANGE
        // OPERAND.
        if (tok->token_class->id != ZELK_REM_CLASS_RANGE_OPERAND)
            return fail("Illegal sequence inside brackets", "Illegal sequence inside brackets");
        // Tested before get_next_token, which would report the general end-of-pattern message
        // instead of the missing bracket.
        if (p->remaining <= 0)
            return fail(kNoClosingBracket, no_close);
        zelk_rem_token *look = get_next_token(p);
        if (!look)
            return fail(nullptr, nullptr);
        auto *member = reinterpret_cast<zelk_pmglob_range *>(tok->data1);
        // The hyphen token carries no data and can go at once; what counts is the token after it.
        if (look->token_class->id == ZELK_REM_CLASS_HYPHEN) {
            zelk_rem_token_destroy(look, __func__);
            if (p->remaining <= 0)
                return fail(kNoClosingBracket, no_close);
            zelk_rem_token *second = get_next_token(p);
            if (!second)
                return fail(nullptr, nullptr);
            // In [a-] the token after '-' is the closing bracket, which has no range; end stays
            // NULL and the use of '-' is refused instead of being read as a literal.
            auto *end = second->token_class->id == ZELK_REM_CLASS_RANGE_OPERAND
                            ? reinterpret_cast<zelk_pmglob_range *>(second->data1)
                            : nullptr;
            if (!end || !zelk_pmglob_range_is_single(member) || !zelk_pmglob_range_is_single(end)) {
                zelk_rem_token_destroy(second, __func__);
                return fail("Illegal use of '-' inside brackets",
                            "Illgegal use of '-' inside brackets");
            }
            // For [a-f] the first value of each end gives the bounds, here 'a' and 'f'. Both ends
            // are still needed for this call, so their tokens are destroyed after it.
            int rc = zelk_pmglob_range_add_hexa_range(cls, zelk_pmglob_range_get_first(member),
                                                      zelk_pmglob_range_get_first(end), positive,
                                                      p->error);
            zelk_rem_token_destroy(second, __func__);
            if (rc != 0)
                return fail(nullptr, nullptr);
            zelk_rem_token_destroy(tok, __func__);
            // Needed because fail() destroys tok: without the reset, a pattern ending right after
            // the range would free the token a second time.
            tok = nullptr;
            if (p->remaining <= 0)
                return fail(kNoClosingBracket, no_close);
            tok = get_next_token(p);
            if (!tok)
                return fail(nullptr, nullptr);
            continue;
        }
        int rc = zelk_pmglob_range_merge(member, cls, positive);
        zelk_rem_token_destroy(tok, __func__);
        // The look-ahead becomes the current token, so no token is read twice. This happens before
        // rc is tested so that fail() frees look and not the token destroyed above.
        tok = look;
        if (rc != 0) {
            set_error(p, 1, kNoMemory);
            return fail(nullptr, nullptr);
        }
    }
    // This is the closing bracket. The class token is the one thing left to hand over or, if the
    // next call fails, to free.
    zelk_rem_token_destroy(tok, __func__);
    tok = nullptr;
    if (zelk_pmglob_range_handle_logical_range(cls, p->error) != 0)
        return fail(nullptr, nullptr);
    return class_token;
}

zelk_rem_token *tok_brackets(zelk_rem_parser *p) {
    // The previous array is saved rather than assumed to be the default one, since
    // zelk_rem_parser_set_lexer_array can install another. The body has many exits, so restoring
    // here covers them all; otherwise text after a failed or finished class would be read by
    // bracket rules.
    zelk_rem_lexer_array *saved = p->lexer;
    p->lexer = &g_bracket_array;
    zelk_rem_token *t = tok_brackets_body(p);
    p->lexer = saved;
    if (!t)
        ZELK_DPRINT_NOTICE(kTopic, "%s: failed\n", __func__);
    return t;
}

// ---- Tokenizers inside brackets ----

zelk_rem_token *tok_close_bracket(zelk_rem_parser *p) {
    advance(p, 1);
    return new_token(p, ZELK_REM_CLASS_CLOSE_BRACKET);
}

zelk_rem_token *tok_hyphen(zelk_rem_parser *p) {
    advance(p, 1);
    return new_token(p, ZELK_REM_CLASS_HYPHEN);
}

// ---- Tokenizers after a backslash (the cursor is on the character after it) ----

zelk_rem_token *tok_escaped_literal(zelk_rem_parser *p) {
    // Reached for characters with no entry in the backslash array, such as \. or \*. The range
    // call receives the character and decides what it stands for.
    uint32_t code;
    if (!take_char(p, __func__, &code))
        return nullptr;
    return range_token_of(p, code, code, Add::backslash);
}

zelk_rem_token *tok_octal(zelk_rem_parser *p) {
    uint32_t value = 0;
    // The first digit is still at the cursor, so it counts towards the three. \101 gives 65, and
    // \18 stops before the 8 and gives 1. A digit after a backslash is thus a character code, not
    // a reference to a group.
    for (int i = 0; i < 3 && p->remaining > 0 && *p->cursor >= '0' && *p->cursor <= '7'; i++) {
        value = value * 8 + uint32_t(*p->cursor - '0');
        advance(p, 1);
    }
    // Three octal digits reach 511, so \400 (256) and above are refused. The limit is 255 in UTF-8
    // mode too.
    if (value > 255) {
        ZELK_DPRINT_NOTICE(kTopic,
                           "%s: syntax error: illegal char: octal number: %o (decimal %u), is "
                           "larger than ALPHABET limit (decimal %u). not supported\n",
                           __func__, value, value, 255u);
        set_error(p, 0, "illegal char: octal number larger than ALPHABET limit");
        return nullptr;
    }
    return range_token_of(p, value, value, Add::code_value);
}

zelk_rem_token *tok_hexadecimal(zelk_rem_parser *p) {
    // Skips the 'x', unlike the octal case where the dispatching character is itself a digit.
    advance(p, 1);
    bool braced = p->remaining > 0 && *p->cursor == '{';
    if (braced)
        advance(p, 1);
    // \x41 gives 65, and \x412 is 65 followed by the literal 2. The braced form also stops reading
    // at 255 digits, and whatever comes next has to be '}'. Without any hex digit the value is 0,
    // for \x as well as for \x{}.
    int max_digits = braced ? 255 : 2;
    uint64_t value = 0;
    for (int i = 0; i < max_digits && p->remaining > 0 && plat_hex_value(*p->cursor) >= 0; i++) {
        value = value * 16 + uint64_t(plat_hex_value(*p->cursor));
        // The check below follows each digit, so value is at most 0x10FFFF * 16 + 15 when tested
        // and cannot overflow. \x{100} passes in UTF-8 mode and is refused in byte mode.
        advance(p, 1);
        // Stop at once past the alphabet: a long braced number must not wrap into range.
        if (value > alphabet_max(p)) {
            ZELK_DPRINT_NOTICE(kTopic,
                               "%s: syntax error: hexa number: %llx(decimal %llu),  is larger "
                               "than ALPHABET limit (decimal %u). not supported\n",
                               __func__, (unsigned long long)value, (unsigned long long)value,
                               alphabet_max(p));
            set_error(p, 0, "hexa number larger than ALPHABET limit");
            return nullptr;
        }
    }
    if (braced) {
        if (verify_char(p, "}", __func__, 0, nullptr) <= 0)
            return nullptr;
        advance(p, 1);
    }
    return range_token_of(p, uint32_t(value), uint32_t(value), Add::code_value);
}

// Turns the letter at the cursor into its control code. The switch has to match the entries that
// point here in kBackslashEntries: a letter added there without a case lands in the default
// branch, which fails without setting an error message.
zelk_rem_token *tok_unprintable(zelk_rem_parser *p) {
    uint32_t value;
    switch (*p->cursor) {
    case 'a':
        value = 7;
        break;
    case 'e':
        value = 27;
        break;
    case 'f':
        value = 12;
        break;
    case 'n':
        value = 10;
        break;
    case 'r':
        value = 13;
        break;
    case 't':
        value = 9;
        break;
    default:
        ZELK_DPRINT_NOTICE("Z_ERROR", "%s: Illegal unprintable character: %u (%c)\n", __func__,
                           uint8_t(*p->cursor), *p->cursor);
        return nullptr;
    }
    advance(p, 1);
    return range_token_of(p, value, value, Add::character);
}

// Builds the sets for \d, \w, \s and their upper-case negations as explicit ASCII spans; the spans
// stay the same in UTF-8 mode.
zelk_rem_token *tok_generic_type(zelk_rem_parser *p) {
    struct Span {
        uint32_t first, last;
    };
    static const Span digits[] = {{'0', '9'}};
    static const Span word[] = {{'a', 'z'}, {'A', 'Z'}, {'0', '9'}, {'_', '_'}};
    // Tab and LF, form feed and CR, and the space. Code 11, vertical tab, lies between the spans
    // and is not part of \s.
    static const Span space[] = {{9, 10}, {12, 13}, {' ', ' '}};
    char kind = *p->cursor;
    const Span *spans;
    size_t count;
    switch (kind) {
    case 'd':
    case 'D':
        spans = digits;
        count = 1;
        break;
    case 'w':
    case 'W':
        spans = word;
        count = 4;
        break;
    case 's':
    case 'S':
        spans = space;
        count = 3;
        break;
    default:
        ZELK_DPRINT_NOTICE("Z_ERROR", "%s: Unknown character generic type:%u(%c)\n", __func__,
                           uint8_t(kind), kind);
        return nullptr;
    }
    advance(p, 1);
    zelk_pmglob_range *range;
    zelk_rem_token *t = new_range_token(p, &range);
    if (!t)
        return nullptr;
    // The negations are every character with the class's members taken out.
    bool negated = kind >= 'A' && kind <= 'Z';
    // For \D in byte mode, 0 to 255 goes in first and then '0' to '9' is taken out. The order
    // matters: removing digits from a still empty range would leave them in after the fill.
    bool ok =
        !negated || zelk_pmglob_range_add_hexa_range(range, 0, alphabet_max(p), 1, p->error) == 0;
    for (size_t i = 0; ok && i < count; i++)
        ok = zelk_pmglob_range_add_hexa_range(range, spans[i].first, spans[i].last, !negated,
                                              p->error) == 0;
    if (!ok) {
        set_error(p, 1, kNoMemory);
        zelk_rem_token_destroy(t, __func__);
        return nullptr;
    }
    return t;
}

zelk_rem_token *tok_control(zelk_rem_parser *p) {
    advance(p, 1);
    int n = verify_char(p, nullptr, __func__, 0, nullptr);
    if (n <= 0)
        return nullptr;
    uint8_t c = uint8_t(*p->cursor);
    // The XOR below works on a single byte, so a multibyte character has no control equivalent.
    // This exit sets no error message.
    if (n > 1) {
        ZELK_DPRINT_NOTICE(kTopic,
                           "%s: Control character followed by a UTF-8 character that is longer "
                           "then 1 byte is not supported: %u (%c)\n",
                           __func__, c, c);
        return nullptr;
    }
    advance(p, 1);
    // Letters are folded to upper case so that \ca and \cA agree: 'A' is 0x41, and 0x41 ^ 0x40 is
    // 1. Other characters are flipped as they stand, so \c[ gives 0x1B.
    if (c >= 'a' && c <= 'z')
        c = uint8_t(c - 'a' + 'A');
    uint32_t value = uint32_t(c ^ 0x40);
    return range_token_of(p, value, value, Add::code_value);
}

// ---- Syntax actions ----

int push_or_fail(zelk_rem_parser *p, zelk_stack *stack, zelk_rem_token *t, const char *what) {
    // Ownership passes to the stack on success only. After a failure the token still belongs to
    // the caller, and the callers here destroy it.
    if (zelk_stack_push(stack, t) != 0) {
        set_error(p, 1, kNoMemory);
        return -1;
    }
    ZELK_DPRINT_INFO(kTopic, "%s: pushing into %s stack\n", __func__, what);
    return 0;
}

int syntax_operand(zelk_rem_parser *p, zelk_rem_token *t) {
    return push_or_fail(p, p->operands, t, "operands");
}

int syntax_push_operator(zelk_rem_parser *p, zelk_rem_token *t) {
    return push_or_fail(p, p->operators, t, "operator");
}

// Syntax hook for classes that must not reach the stacks. RANGE OPERAND has it because parse_loop
// converts such tokens first; a range still carrying that class afterwards stops the parse here.
int syntax_never(zelk_rem_parser *p, zelk_rem_token *t) {
    ZELK_DPRINT_NOTICE(kTopic, "%s: unexpected %s token\n", __func__, t->token_class->name);
    return -1;
}

// Pops the operands of op, evaluates it and pushes the result. Always consumes op.
int operator_eval(zelk_rem_parser *p, zelk_rem_token *op) {
    uint32_t n = op->token_class->operands;
    // The eval hook has room for a left and a right operand, so a class asking for more cannot be
    // served.
    if (n > 2) {
        ZELK_ASSERT_MSG("%s: %s takes %u operands\n", __func__, op->token_class->name, n);
        zelk_rem_token_destroy(op, __func__);
        return -1;
    }
    int have = zelk_stack_size(p->operands);
    // Catches operators with nothing to work on, for example a pattern that starts with '*'. The
    // check comes before any pop, so the operands stay on the stack for the later cleanup.
    if (have < int(n)) {
        ZELK_DPRINT_NOTICE(kTopic,
                           "%s: syntax error - %s requires %u operands, and there are only %u "
                           "operands in the stack\n",
                           __func__, op->token_class->name, n, unsigned(have));
        set_error(p, 0, "Not enough operands for the operator");
        zelk_rem_token_destroy(op, __func__);
        return -1;
    }
    if (!op->token_class->eval) {
        zelk_rem_token_destroy(op, __func__);
        return 0;
    }
    // The right operand was pushed last and comes off first. A one-operand operator gets its
    // operand as left, with right NULL.
    zelk_rem_token *right =
        n == 2 ? static_cast<zelk_rem_token *>(zelk_stack_pop(p->operands)) : nullptr;
    zelk_rem_token *left =
        n >= 1 ? static_cast<zelk_rem_token *>(zelk_stack_pop(p->operands)) : nullptr;
    zelk_rem_token *result = op->token_class->eval(op, p, left, right);
    ZELK_DPRINT_INFO(kTopic, "%s: Got %s token\n", __func__,
                     result ? result->token_class->name : "NULL");
    // Operands and operator are destroyed even after a successful evaluation. An evaluator that
    // carries a payload over into its result has to mark the operand with
    // zelk_rem_token_dont_free_extra_data, and its result has to be a token other than these
    // three.
    zelk_rem_token_destroy(left, __func__);
    zelk_rem_token_destroy(right, __func__);
    zelk_rem_token_destroy(op, __func__);
    if (!result)
        return -1;
    if (syntax_operand(p, result) != 0) {
        // Clears the keep flag first, so the payload is freed with the token; no one else holds
        // this result.
        zelk_rem_token_destroy_in_stack(result);
        return -1;
    }
    return 0;
}

// Evaluates stacked operators down to the innermost '(' (left in place) or the bottom.
int eval_to_open_paren(zelk_rem_parser *p) {
    for (;;) {
        // The top is inspected before it is popped, because a '(' has to stay: syntax_close_paren
        // still needs its offset, and parse_loop uses it to detect a missing ')'.
        auto *top = static_cast<zelk_rem_token *>(zelk_stack_top(p->operators));
        if (!top || top->token_class->id == ZELK_REM_CLASS_OPEN_PAREN)
            return 0;
        zelk_stack_pop(p->operators);
        if (operator_eval(p, top) != 0)
            return -1;
    }
}

// Evaluates stacked operators that bind at least as tightly as t, then stacks t. For ab|c, '|'
// (100) makes the waiting CONCAT (200) run first; for a|bc, CONCAT is stacked above '|' and runs
// before it. On failure t is left to the caller.
int syntax_operator(zelk_rem_parser *p, zelk_rem_token *t) {
    int32_t n = t->token_class->precedence;
    for (;;) {
        auto *top = static_cast<zelk_rem_token *>(zelk_stack_top(p->operators));
        if (!top)
            break;
        int32_t above = top->token_class->precedence;
        // -1 marks classes that have no place in the precedence order, so comparing them would
        // give a meaningless result.
        if (above == -1 || n == -1) {
            ZELK_DPRINT_NOTICE(kTopic, "%s: cannot compare %s with %s\n", __func__,
                               top->token_class->name, t->token_class->name);
            return -1;
        }
        // Strictly lower stops the loop, so equal precedence is evaluated first and operators
        // group to the left: abc becomes (ab)c. A '(' has precedence 0, lower than the operators
        // of kTemplate, and so shields what lies below it.
        if (above < n)
            break;
        zelk_stack_pop(p->operators);
        if (operator_eval(p, top) != 0)
            return -1;
    }
    return syntax_push_operator(p, t);
}

// Reduces the group to its operand, which stays on the operand stack, and removes the matching
// '('. The two parentheses are destroyed on success only; otherwise t is still the caller's and
// the '(' stays stacked.
int syntax_close_paren(zelk_rem_parser *p, zelk_rem_token *t) {
    if (eval_to_open_paren(p) != 0)
        return -1;
    auto *open = static_cast<zelk_rem_token *>(zelk_stack_top(p->operators));
    bool fenced = false;
    if (open && p->fence_start >= 0) {
        // A ')' of the caller's span may only close a '(' of that span.
        int64_t at = int64_t(t->data1), start = p->fence_start;
        // With a fence at 5 of length 3, a ')' at offset 6 may close a '(' at 5 but not one at 2.
        // The sums are done in 64 bits so that start + length cannot overflow.
        fenced = at >= start && at < start + p->fence_length && int64_t(open->data1) < start;
    }
    if (!open || fenced) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: syntax error. Correlating '(' for ')' is missing \n",
                           __func__);
        set_error(p, 0, kNoOpeningParen);
        return -1;
    }
    zelk_stack_pop(p->operators);
    zelk_rem_token_destroy(open, __func__);
    zelk_rem_token_destroy(t, __func__);
    return 0;
}

zelk_rem_token *dummy_eval(zelk_rem_token *op, zelk_rem_parser *p, zelk_rem_token *left,
                           zelk_rem_token *right) {
    ZELK_DPRINT_NOTICE(kTopic, "using dummy eval\n");
    return left;
}

void range_payload_destroy(void *range) {
    zelk_pmglob_range_destroy(static_cast<zelk_pmglob_range *>(range));
}

// Columns are id, name, precedence, position, syntax hook, eval hook, operand count and payload
// destructor. Quantifiers count as CLOSER because, like ')', they leave a finished operand behind,
// which decides where need_implicit_token inserts something. Classes whose data1 is a number must
// keep a null destructor, or the number would be freed as a pointer.
const zelk_rem_token_class kTemplate[ZELK_REM_CLASS_COUNT] = {
    {0, "OPERAND", -1, ZELK_REM_POS_OPERAND, syntax_operand, nullptr, 0, nullptr},
    {1, "CHAR OPERAND", -1, ZELK_REM_POS_OPERAND, syntax_never, nullptr, 0, nullptr},
    {2, "RANGE OPERAND", -1, ZELK_REM_POS_OPERAND, syntax_never, nullptr, 0, range_payload_destroy},
    {3, "OPEN_PAREN", 0, ZELK_REM_POS_OPENER, syntax_push_operator, nullptr, 0, nullptr},
    {4, "CLOSE_PAREN", -1, ZELK_REM_POS_CLOSER, syntax_close_paren, nullptr, 0, nullptr},
    {5, "ALTERNATE", 100, ZELK_REM_POS_INFIX, syntax_operator, dummy_eval, 2, nullptr},
    {6, "CONCAT", 200, ZELK_REM_POS_INFIX, syntax_operator, dummy_eval, 2, nullptr},
    {7, "KLEENE (*)", 300, ZELK_REM_POS_CLOSER, syntax_operator, dummy_eval, 1, nullptr},
    {8, "HYPHEN (range in [])", -1, ZELK_REM_POS_INFIX, syntax_operator, nullptr, 0, nullptr},
    {9, "CLOSE_BRACKET", 0, ZELK_REM_POS_CLOSER, syntax_push_operator, nullptr, 0, nullptr},
    {10, "UNARY QUANTIFIER", 300, ZELK_REM_POS_CLOSER, syntax_operator, dummy_eval, 1, nullptr},
    {11, "BINARY QUANTIFIER", 300, ZELK_REM_POS_CLOSER, syntax_operator, dummy_eval, 1, nullptr},
    {12, "MIN QUANTIFIER", 300, ZELK_REM_POS_CLOSER, syntax_operator, dummy_eval, 1, nullptr},
};

struct LexerEntry {
    uint32_t character;
    zelk_rem_tokenizer_fn tokenizer;
};
struct LexerDescriptor {
    const char *name;
    zelk_rem_tokenizer_fn default_tokenizer;
    uint32_t count;
    const LexerEntry *entries;
};

// Special characters outside brackets. ']' and '}' are absent, so on their own they are literals.
const LexerEntry kDefaultEntries[] = {
    {'(', tok_open_paren},    {')', tok_close_paren}, {'|', tok_alternate}, {'*', tok_kleene},
    {'.', tok_dot},           {'\\', tok_backslash},  {'[', tok_brackets},  {'{', tok_braces},
    {'?', tok_question_mark}, {'+', tok_plus},
};
// Inside brackets just these three are special; '(', '*', '.' and even '[' fall to the literal
// tokenizer.
const LexerEntry kBracketEntries[] = {
    {']', tok_close_bracket}, {'-', tok_hyphen}, {'\\', tok_backslash}};
// Escapes with a meaning of their own. Anything else, including the digits 8 and 9, goes to
// tok_escaped_literal.
const LexerEntry kBackslashEntries[] = {
    {'0', tok_octal},        {'1', tok_octal},        {'2', tok_octal},
    {'3', tok_octal},        {'4', tok_octal},        {'5', tok_octal},
    {'6', tok_octal},        {'7', tok_octal},        {'x', tok_hexadecimal},
    {'a', tok_unprintable},  {'f', tok_unprintable},  {'e', tok_unprintable},
    {'n', tok_unprintable},  {'r', tok_unprintable},  {'t', tok_unprintable},
    {'d', tok_generic_type}, {'D', tok_generic_type}, {'w', tok_generic_type},
    {'W', tok_generic_type}, {'s', tok_generic_type}, {'S', tok_generic_type},
    {'c', tok_control},
};
const LexerDescriptor kDefaultLexer = {"default_lexer_array", tok_literal,
                                       std::size(kDefaultEntries), kDefaultEntries};
const LexerDescriptor kBracketLexer = {"bracket_lexer_array", tok_literal,
                                       std::size(kBracketEntries), kBracketEntries};
// The backslash array's descriptor carries the bracket array's name as well.
const LexerDescriptor kBackslashLexer = {"bracket_lexer_array", tok_escaped_literal,
                                         std::size(kBackslashEntries), kBackslashEntries};

// The default is written to every slot first and the special characters after it; the other way
// round it would wipe them out. A character in the table is used as an index and has to stay below
// 256.
void build_array(const LexerDescriptor &d, zelk_rem_lexer_array *array) {
    for (auto &entry : array->entries)
        entry = d.default_tokenizer;
    for (uint32_t i = 0; i < d.count; i++)
        array->entries[d.entries[i].character] = d.entries[i].tokenizer;
}

void build_arrays() {
    build_array(kDefaultLexer, &g_default_array);
    build_array(kBracketLexer, &g_bracket_array);
    build_array(kBackslashLexer, &g_backslash_array);
}

// Supplies what the notation leaves out, judging by the positions of the previous and the current
// class. In ab a CONCAT goes between the two; in (|a), () and (a|) an empty operand fills the gap.
// It must run before t reaches its syntax hook, since the inserted token has to be stacked first.
int need_implicit_token(zelk_rem_parser *p, zelk_rem_token *t) {
    // No previous class means that t is the first token. Nothing is inserted there, so a leading
    // '|' does not get an empty left operand.
    if (!p->last_class)
        return 0;
    uint32_t before = p->last_class->position, now = t->token_class->position;
    zelk_rem_token *implicit = nullptr;
    if ((before == ZELK_REM_POS_OPERAND || before == ZELK_REM_POS_CLOSER) &&
        (now == ZELK_REM_POS_OPERAND || now == ZELK_REM_POS_OPENER)) {
        ZELK_DPRINT_INFO(kTopic, "%s: need for implicit operator \n", __func__);
        implicit = new_token(p, ZELK_REM_CLASS_CONCAT);
    } else if ((before == ZELK_REM_POS_OPENER &&
                (now == ZELK_REM_POS_INFIX || now == ZELK_REM_POS_CLOSER)) ||
               (before == ZELK_REM_POS_INFIX && now == ZELK_REM_POS_CLOSER)) {
        ZELK_DPRINT_INFO(kTopic, "%s: need for implicit operand \n", __func__);
        implicit = p->create_empty(p);
    } else {
        return 0;
    }
    if (!implicit)
        return -1;
    // Goes through the syntax hook like a token from the text, so an inserted CONCAT first
    // evaluates waiting operators of equal or higher precedence.
    if (implicit->token_class->syntax(p, implicit) != 0) {
        zelk_rem_token_destroy_in_stack(implicit);
        return -1;
    }
    return 0;
}

void *parse_loop(zelk_rem_parser *p) {
    while (p->remaining > 0) {
        zelk_rem_token *t = get_next_token(p);
        if (!t) {
            ZELK_DPRINT_NOTICE(kTopic, "%s: zelk_rem_lexer() returned NULL\n", __func__);
            return nullptr;
        }
        if (t->token_class->id == ZELK_REM_CLASS_RANGE_OPERAND) {
            // The callback takes over the range token: the loop drops its pointer here whether an
            // operand or NULL comes back.
            t = p->range_to_operand(t, p);
            if (!t)
                return nullptr;
        }
        if (need_implicit_token(p, t) != 0) {
            zelk_rem_token_destroy_in_stack(t);
            return nullptr;
        }
        // Stored before the syntax hook runs, because a successful ')' destroys t. The pointer
        // goes to the class table, which outlives the token.
        p->last_class = t->token_class;
        if (t->token_class->syntax(p, t) != 0) {
            zelk_rem_token_destroy_in_stack(t);
            return nullptr;
        }
    }
    // Evaluates what is still waiting at the end of the text. It stops at an unclosed '(', so an
    // operator left over afterwards means that a ')' is missing.
    if (eval_to_open_paren(p) != 0)
        return nullptr;
    if (zelk_stack_size(p->operators) > 0) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: syntax error: Missing a closing ')'\n", __func__);
        set_error(p, 0, "Missing a closing ')'");
        return nullptr;
    }
    int count = zelk_stack_size(p->operands);
    // An empty pattern ends here with no operands at all and yields NULL without a message.
    if (count != 1) {
        ZELK_DPRINT_NOTICE(kTopic,
                           "%s: operand stack size is %u instead of 1... Something is wrong...\n",
                           __func__, unsigned(count));
        return nullptr;
    }
    auto *last = static_cast<zelk_rem_token *>(zelk_stack_pop(p->operands));
    // The payload leaves with the caller, so the keep flag must be set before the token is
    // destroyed or the returned pointer would dangle. A null payload looks the same as a failed
    // parse.
    void *payload = reinterpret_cast<void *>(last->data1);
    last->flags |= ZELK_REM_TOKEN_KEEP_DATA;
    zelk_rem_token_destroy(last, __func__);
    return payload;
}

} // namespace

// ---- Exported ----

int zelk_rem_parser_init(void) {
    // Concurrent first callers wait until the arrays are complete, so parsing may start as soon as
    // this returns.
    std::call_once(g_arrays_built, build_arrays);
    g_init_count.fetch_add(1);
    return 0;
}

void zelk_rem_parser_fini(void) {
    // Lowers the count but not below zero, so a surplus call does no harm. A failed exchange
    // reloads count, and the loop condition then tests the fresh value.
    int count = g_init_count.load();
    while (count > 0 && !g_init_count.compare_exchange_weak(count, count - 1)) {
    }
}

// Fills out_classes so that the index equals the class id, which token creation relies on. The
// template may list its rows in any order, and NULL selects kTemplate. operator_conf must point to
// six rows. After a failure the output can be partly written.
int zelk_rem_build_token_array(const zelk_rem_token_class *template_classes,
                               const zelk_rem_operator_conf *operator_conf,
                               zelk_rem_destroy_fn operand_destructor,
                               zelk_rem_token_class *out_classes) {
    if (!out_classes || !operator_conf)
        return -1;
    if (!template_classes)
        template_classes = kTemplate;
    for (int32_t id = 0; id < ZELK_REM_CLASS_COUNT; id++) {
        const zelk_rem_token_class *row = nullptr;
        for (int i = 0; i < ZELK_REM_CLASS_COUNT && !row; i++)
            if (template_classes[i].id == id)
                row = &template_classes[i];
        if (!row) {
            ZELK_DPRINT_NOTICE(kTopic, "%s: didn't find class %u\n", __func__, unsigned(id));
            return -1;
        }
        out_classes[id] = *row;
        // Classes without operands are copied unchanged and need no evaluator.
        if (row->operands == 0)
            continue;
        const zelk_rem_operator_conf *conf = nullptr;
        for (int i = 0; i < 6 && !conf; i++)
            if (operator_conf[i].class_id == uint32_t(id))
                conf = &operator_conf[i];
        if (!conf) {
            ZELK_DPRINT_NOTICE(kTopic, "%s: didn't find class %u\n", __func__, unsigned(id));
            return -1;
        }
        ZELK_DPRINT_NOTICE(kTopic, "%s: initializing %s\n", __func__, row->name);
        // The evaluator was written for a fixed number of operands; a mismatch would hand it a
        // missing or an unused operand, so the whole table is refused.
        if (conf->operands != row->operands) {
            ZELK_DPRINT_NOTICE(kTopic,
                               "%s: ERROR in initializing: %s - %u operators instead of %u\n",
                               __func__, row->name, conf->operands, row->operands);
            return -1;
        }
        out_classes[id].eval = conf->eval;
    }
    // Frees the caller's own payloads when an operand token dies without the keep flag, which
    // includes operands cleared from the stack after a failed parse.
    out_classes[ZELK_REM_CLASS_OPERAND].destroy = operand_destructor;
    return 0;
}

zelk_rem_parser *zelk_rem_parser_create(zelk_rem_lexer_array *lexer, zelk_rem_token_class *classes,
                                        void *context, uint32_t flags,
                                        zelk_rem_create_empty_fn create_empty,
                                        zelk_rem_range_to_operand_fn range_to_operand) {
    if (!classes || !create_empty || !range_to_operand) {
        ZELK_DPRINT_NOTICE(kTopic, ZELK_ILLEGAL_ARGS, __func__);
        return nullptr;
    }
    auto *p = static_cast<zelk_rem_parser *>(PM_KMALLOC(sizeof(zelk_rem_parser), __func__));
    if (!p)
        return nullptr;
    // Zeroing makes both stack pointers NULL, so zelk_rem_parser_destroy can be called below with
    // one of them missing.
    std::memset(p, 0, sizeof(*p));
    p->operands = zelk_stack_create(zelk_rem_token_destroy_in_stack);
    p->operators = zelk_stack_create(zelk_rem_token_destroy_in_stack);
    if (!p->operands || !p->operators) {
        zelk_rem_parser_destroy(p);
        return nullptr;
    }
    p->flags = flags;
    p->context = context;
    // The parser keeps pointers to the array, the class table and the context without copying
    // them, so they have to live as long as the parser does.
    p->lexer = lexer ? lexer : &g_default_array;
    p->classes = classes;
    // Lists the characters '.' leaves out. CRLF and ANY are tested first and win over CR if
    // several flags are set; with none of them it is LF.
    p->newline = flags & (ZELK_PM_COMP_NEWLINE_CRLF | ZELK_PM_COMP_NEWLINE_ANY) ? "\r\n"
                 : flags & ZELK_PM_COMP_NEWLINE_CR                              ? "\r"
                                                                                : "\n";
    p->create_empty = create_empty;
    p->range_to_operand = range_to_operand;
    // 0 is a valid fence start, so the value left by zeroing would not mean "no fence".
    p->fence_start = -1;
    return p;
}

void *zelk_rem_parse(zelk_rem_parser *parser, char *text, int32_t length, zelk_pm_error *error) {
    if (!parser)
        return nullptr;
    // A missing text or a negative length is treated as an empty pattern, which parse_loop answers
    // with NULL.
    if (!text || length < 0)
        length = 0;
    // A parser used again after a failed parse starts from empty stacks.
    for (zelk_stack *stack : {parser->operands, parser->operators})
        while (void *left = zelk_stack_pop(stack))
            zelk_rem_token_destroy_in_stack(left);
    parser->text = parser->cursor = text;
    parser->length = parser->remaining = length;
    parser->error = error;
    // Without this, the first token of a new text would be joined to the last one of the previous
    // text. The fence and the lexer array are not reset and carry over to the next parse.
    parser->last_class = nullptr;
    void *result = parse_loop(parser);
    // Set on success and on failure alike. It is where reading stopped, so for an error it lies at
    // or behind the offending characters.
    if (error)
        error->index = consumed(parser);
    return result;
}

void zelk_rem_parser_destroy(zelk_rem_parser *parser) {
    if (!parser)
        return;
    if (parser->operands)
        zelk_stack_cleanup(parser->operands);
    if (parser->operators)
        zelk_stack_cleanup(parser->operators);
    // Size and name repeat what PM_KMALLOC was given in zelk_rem_parser_create; keep the two calls
    // in step when either changes.
    PM_KFREE(parser, sizeof(*parser), "zelk_rem_parser_create");
}

void zelk_rem_parser_set_lexer_array(zelk_rem_parser *parser, zelk_rem_lexer_array *lexer) {
    if (parser && lexer)
        parser->lexer = lexer;
}

zelk_rem_token *zelk_rem_token_create(zelk_rem_parser *parser, uint32_t class_id, uintptr_t data1) {
    return zelk_rem_token_create_2_extra_datas(parser, class_id, data1, 0);
}

zelk_rem_token *zelk_rem_token_create_2_extra_datas(zelk_rem_parser *parser, uint32_t class_id,
                                                    uintptr_t data1, uintptr_t data2) {
    // The id is used directly as an index into parser->classes, hence the upper bound.
    if (!parser || class_id >= ZELK_REM_CLASS_COUNT)
        return nullptr;
    auto *t = static_cast<zelk_rem_token *>(PM_KMALLOC(sizeof(zelk_rem_token), __func__));
    if (!t) {
        set_error(parser, 1, kNoMemory);
        return nullptr;
    }
    t->flags = 0;
    t->token_class = &parser->classes[class_id];
    t->data1 = data1;
    t->data2 = data2;
    return t;
}

void zelk_rem_token_destroy(zelk_rem_token *token, const char *caller_name) {
    if (!token)
        return;
    // data1 is treated as an owned pointer only if the class has a destroy hook. Offsets and
    // repetition counts in data1 belong to classes without one.
    if (!(token->flags & ZELK_REM_TOKEN_KEEP_DATA) && token->token_class->destroy && token->data1)
        token->token_class->destroy(reinterpret_cast<void *>(token->data1));
    PM_KFREE(token, sizeof(*token), "zelk_rem_token_create_2_extra_datas");
}

void zelk_rem_token_destroy_in_stack(void *token) {
    auto *t = static_cast<zelk_rem_token *>(token);
    if (!t)
        return;
    // A token dropped from a stack has no one left to take its payload, so an earlier keep mark is
    // undone and the payload is freed too. It takes void * because it also serves as the stacks'
    // element destructor.
    t->flags &= ~ZELK_REM_TOKEN_KEEP_DATA;
    zelk_rem_token_destroy(t, __func__);
}

// For evaluators that move an operand's payload into their result: operator_eval destroys the
// operands afterwards and would otherwise free the payload still in use.
void zelk_rem_token_dont_free_extra_data(zelk_rem_token *token) {
    if (token)
        token->flags |= ZELK_REM_TOKEN_KEEP_DATA;
}

// ---- Internal ----

int zelk_rem_evaluator_build_classes(const zelk_rem_evaluator *ev,
                                     zelk_rem_token_class *out_classes) {
    // One row for each class of kTemplate that takes operands. The count of six is repeated as a
    // loop bound in zelk_rem_build_token_array, and the operand counts have to agree with the
    // template.
    const zelk_rem_operator_conf conf[6] = {
        {ZELK_REM_CLASS_ALTERNATE, ev->alternate, 2},
        {ZELK_REM_CLASS_CONCAT, ev->concat, 2},
        {ZELK_REM_CLASS_KLEENE, ev->kleene, 1},
        {ZELK_REM_CLASS_UNARY_QUANTIFIER, ev->quantify_unary, 1},
        {ZELK_REM_CLASS_BINARY_QUANTIFIER, ev->quantify_binary, 1},
        {ZELK_REM_CLASS_MIN_QUANTIFIER, ev->quantify_min, 1},
    };
    return zelk_rem_build_token_array(nullptr, conf, ev->operand_destroy, out_classes);
}

void *zelk_rem_parse_with(const zelk_rem_evaluator *ev, zelk_rem_token_class *classes,
                          void *context, uint32_t flags, const char *text, int32_t length,
                          zelk_pm_error *error, int *status) {
    // One-shot parse: a parser is created, used and destroyed within the call, so no fence can be
    // set this way. status must not be NULL; it becomes 0 on success, -1 when the parse gives no
    // result and -2 when no parser could be created.
    zelk_rem_parser *p = zelk_rem_parser_create(&g_default_array, classes, context, flags,
                                                ev->create_empty, ev->range_to_operand);
    if (!p) {
        zelk_pm_error_set_details(error, 1, kNoMemory);
        *status = -2;
        return nullptr;
    }
    void *result = zelk_rem_parse(p, const_cast<char *>(text), length, error);
    // The result survives this, because parse_loop has already detached it from its token.
    zelk_rem_parser_destroy(p);
    *status = result ? 0 : -1;
    return result;
}

void zelk_rem_parser_set_fence(zelk_rem_parser *parser, int32_t start, int32_t length) {
    if (!parser)
        return;
    // A negative start switches the fence off. The offsets count bytes from the start of the text,
    // and the call has to come before zelk_rem_parse to have an effect.
    parser->fence_start = start < 0 ? -1 : start;
    parser->fence_length = length < 0 ? 0 : length;
}

zelk_rem_lexer_array *zelk_rem_default_lexer_array(void) {
    return &g_default_array;
}
