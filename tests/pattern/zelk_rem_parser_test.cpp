// The REM parser through a test evaluator that prints each parse as an S-expression:
// shapes, escapes and classes, error messages and positions, the fenced span, and memory.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "pattern/zelk_pmglob_range.h"
#include "pattern/zelk_rem_parser.h"
#include "support/alloc_failures.h"
#include "zelk_pm_glue.h"
#include "support/library_exports.h"

namespace {

// An operand token built by operand() keeps a std::string pointer in data1. Quantifier tokens keep
// a number in the same field, so this cast holds only for operands.
std::string *str(zelk_rem_token *t) {
    return reinterpret_cast<std::string *>(t->data1);
}

// Set by a test: the concatenation fails with this message of its own.
const char *g_concat_refusal = nullptr;

// The parser frees operand data through a void pointer, so the type deleted here must match the
// string that operand() allocates.
void destroy_text(void *s) {
    delete static_cast<std::string *>(s);
}

// Wraps a text as the parser's operand token. The string lives on the heap with its address in
// data1, and the token class's destroy hook, destroy_text, is the counterpart of this new.
zelk_rem_token *operand(zelk_rem_parser *p, std::string text) {
    auto *s = new std::string(std::move(text));
    zelk_rem_token *t = zelk_rem_token_create(p, ZELK_REM_CLASS_OPERAND, uintptr_t(s));
    // With no token to carry it, the string still belongs to this function, and the
    // allocation-failure test would see it leak.
    if (!t)
        delete s;
    return t;
}

// ASCII: a letter or digit member alone as itself, else the members as "{lo-hi,...}" ("^"
// for a negated class, "!" for an escaped letter or digit). UTF-8: the rendered text.
std::string render(const zelk_pmglob_range *range) {
    // The UTF-8 body has a different layout from zelk_pmascii_range, so this branch must return
    // before the cast below.
    if (range->kind == ZELK_PMGLOB_RANGE_UTF8) {
        uint32_t length = 0, alt = 0;
        const char *text =
            zelk_pmutf8_range_get_text(const_cast<zelk_pmglob_range *>(range), &length, &alt);
        // A std::string cannot be built from a null pointer, so a missing text gets a visible
        // marker instead.
        return text ? std::string(text, length) : std::string("<null>");
    }
    auto *a = static_cast<const zelk_pmascii_range *>(range->body);
    std::string members;
    int count = 0, only = -1;
    // Collapses runs of neighbouring members. For \s, b stops at 9 and e runs on to 10, giving
    // "9-10"; b then jumps to 10, and the scan goes on at 11 to find 12-13 and 32.
    for (int b = 0; b < 256; b++) {
        if (!a->member[b])
            continue;
        only = b;
        int e = b;
        // The bound on e keeps the lookahead at e + 1 inside the 256 entries when a run reaches
        // byte 255.
        while (e < 255 && a->member[e + 1])
            e++;
        count += e - b + 1;
        if (!members.empty())
            members += ',';
        members += std::to_string(b);
        if (e > b)
            members += "-" + std::to_string(e);
        b = e;
    }
    // Negation is printed as a flag over the members as stored, so [^\n] reads "^{10}", whereas
    // \S, whose table already holds the complement, reads as a long list without "^".
    std::string out = a->negate ? "^" : "";
    // The count is tested first, so isalnum never sees the initial -1, and with a count of one the
    // start of the last run is the sole member. An empty negated class falls through to "^{}".
    if (count == 1 && std::isalnum(only) && !a->negate)
        out += char(only);
    else
        out += "{" + members + "}";
    if (range->escaped_alnum)
        out += "!";
    return out;
}

// Turns a finished character range into a printable operand. The text is rendered before the token
// is destroyed, because the range is reached only through that token's data1.
zelk_rem_token *by_range(zelk_rem_token *t, zelk_rem_parser *p) {
    std::string text = render(reinterpret_cast<zelk_pmglob_range *>(t->data1));
    zelk_rem_token_destroy(t, "test");
    return operand(p, text);
}

// Stands for an operand the parser has to supply itself, as in "()" or before the star in "a|*".
zelk_rem_token *empty(zelk_rem_parser *p) {
    return operand(p, "E");
}

// Builds a new operand from copies of both texts, and neither destroys nor changes l and r. Trees
// therefore grow from the inside out: "ab|c" first yields "(. a b)", which then becomes the left
// side of "(| (. a b) c)".
zelk_rem_token *binary(const char *sym, zelk_rem_parser *p, zelk_rem_token *l, zelk_rem_token *r) {
    return operand(p, std::string("(") + sym + " " + *str(l) + " " + *str(r) + ")");
}

zelk_rem_token *ev_alt(zelk_rem_token *, zelk_rem_parser *p, zelk_rem_token *l, zelk_rem_token *r) {
    return binary("|", p, l, r);
}
// The one evaluator that a test can make fail. It records its message in the parser's error before
// returning null, so the parser finds an explanation already in place.
zelk_rem_token *ev_concat(zelk_rem_token *, zelk_rem_parser *p, zelk_rem_token *l,
                          zelk_rem_token *r) {
    if (g_concat_refusal) {
        zelk_pm_error_set_details(p->error, 0, g_concat_refusal);
        return nullptr;
    }
    return binary(".", p, l, r);
}
zelk_rem_token *ev_star(zelk_rem_token *, zelk_rem_parser *p, zelk_rem_token *a, zelk_rem_token *) {
    return operand(p, "(* " + *str(a) + ")");
}
// Prints the class id, then the repetition numbers that the lexer left in the operator token, then
// the operand. For a{3,5} the operator holds 3 and 5, which gives "(q11 3 5 a)".
zelk_rem_token *quant(zelk_rem_token *op, zelk_rem_parser *p, zelk_rem_token *a, bool two) {
    std::string s = "(q" + std::to_string(op->token_class->id) + " " + std::to_string(op->data1);
    if (two)
        s += " " + std::to_string(op->data2);
    return operand(p, s + " " + *str(a) + ")");
}
zelk_rem_token *ev_unary(zelk_rem_token *op, zelk_rem_parser *p, zelk_rem_token *a,
                         zelk_rem_token *) {
    return quant(op, p, a, false);
}
zelk_rem_token *ev_binary(zelk_rem_token *op, zelk_rem_parser *p, zelk_rem_token *a,
                          zelk_rem_token *) {
    return quant(op, p, a, true);
}
// Prints the same shape as ev_unary, so only the class id tells the two apart: a{3} gives "(q10 3
// a)" and a{3,} gives "(q12 3 a)".
zelk_rem_token *ev_min(zelk_rem_token *op, zelk_rem_parser *p, zelk_rem_token *a,
                       zelk_rem_token *) {
    return quant(op, p, a, false);
}

// The fields are filled by position. Several of these functions share one signature, so swapping
// two of them would still compile and would show only as wrong trees.
const zelk_rem_evaluator kPrinter = {"printer", destroy_text, ev_alt, ev_concat, ev_star,
                                     ev_unary,  ev_binary,    ev_min, empty,     by_range};

// The class table is built once for the suite and then shared by the tests, while the parse()
// helper makes a fresh parser on every call, so no parse state passes from one helper call to the
// next.
class RemParser : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        zelk_rem_parser_init();
        ASSERT_EQ(zelk_rem_evaluator_build_classes(&kPrinter, classes_), 0);
    }
    static void TearDownTestSuite() { zelk_rem_parser_fini(); }
    // The refusal is a global, so it is cleared after every test, including one that stops early;
    // otherwise later concatenations would fail too.
    void TearDown() override { g_concat_refusal = nullptr; }

    // The error is kept on success as well, since its index then tells how far the text was read.
    // A failure may come with a null message.
    struct Result {
        bool ok;
        std::string text;
        zelk_pm_error error;
    };
    // Runs one parse from creation to destruction. The fence has to be set before parsing, and its
    // default start of -1 with length 0 leaves the text unfenced. The returned string belongs to
    // the caller, so it is copied into the result and deleted.
    static Result parse(const std::string &text, uint32_t flags = 0, int32_t fence_start = -1,
                        int32_t fence_length = 0) {
        Result r{false, {}, {}};
        zelk_pm_error_init(&r.error);
        zelk_rem_parser *p =
            zelk_rem_parser_create(nullptr, classes_, nullptr, flags, empty, by_range);
        // Reached when the parser itself cannot be created; the result then carries only the
        // freshly initialised error, which is why callers test the message before reading it.
        if (!p)
            return r;
        zelk_rem_parser_set_fence(p, fence_start, fence_length);
        auto *s = static_cast<std::string *>(
            zelk_rem_parse(p, const_cast<char *>(text.data()), int32_t(text.size()), &r.error));
        zelk_rem_parser_destroy(p);
        if (s) {
            r.ok = true;
            r.text = *s;
            delete s;
        }
        return r;
    }
    static zelk_rem_token_class classes_[ZELK_REM_CLASS_COUNT];
};
zelk_rem_token_class RemParser::classes_[ZELK_REM_CLASS_COUNT];

// Quantifiers bind tighter than concatenation, and concatenation tighter than alternation;
// neighbours are joined from left to right. A '^' or '$' inside the text is an ordinary character,
// printed as its code 94 or 36. Equal bounds such as {3,3} give the same tree as {3}, and
// 4294967295 is the largest count that fits in 32 bits.
TEST_F(RemParser, ShapesFollowPrecedenceAndImplicitTokens) {
    struct Case {
        const char *text, *tree;
    } cases[] = {
        {"ab|c", "(| (. a b) c)"},
        {"ab*", "(. a (* b))"},
        {"a|b*c", "(| a (. (* b) c))"},
        {"(a|b)c", "(. (| a b) c)"},
        {"()", "E"},
        {"a()b", "(. (. a E) b)"},
        {"(|a)", "(| E a)"},
        {"(a|)", "(| a E)"},
        {"a|*", "(| a (* E))"},
        {"a{3}", "(q10 3 a)"},
        {"a{3,3}", "(q10 3 a)"},
        {"a{3,}", "(q12 3 a)"},
        {"a{3,5}", "(q11 3 5 a)"},
        {"a+", "(q12 1 a)"},
        {"a?", "(q11 0 1 a)"},
        {"a^b$c", "(. (. (. (. a {94}) b) {36}) c)"},
        {"(a)(b)", "(. a b)"},
        {"a*{2}", "(q10 2 (* a))"},
        {"a{4294967295}", "(q10 4294967295 a)"},
    };
    for (const auto &c : cases) {
        Result r = parse(c.text);
        EXPECT_TRUE(r.ok) << c.text << ": " << (r.error.message ? r.error.message : "no message");
        EXPECT_EQ(r.text, c.tree) << c.text;
        // On success the index equals the text's length, which shows that the parser consumed
        // everything and did not stop at a valid prefix.
        EXPECT_EQ(r.error.index, int32_t(std::strlen(c.text))) << c.text;
    }
}

// The index counts the bytes read when parsing stopped. In byte mode \x{100} stops after its third
// digit, at 6, because 0x100 exceeds 255. In UTF-8 mode \x{100000041} gets as far as its seventh
// digit, at 10, since 0x100000 is still below the limit of 0x10FFFF. A bare "|a" is refused,
// although "(|a)" parses with an empty operand.
TEST_F(RemParser, MalformedTextGivesTheMessageAndWhereParsingStopped) {
    const uint32_t utf8 = ZELK_REM_FLAG_UTF8;
    struct Case {
        const char *text;
        uint32_t flags;
        const char *message; // NULL: fails without a message
        int32_t index;       // -1: not checked
    } cases[] = {
        {"a{5,3}", 0, "illegal parameters in {min,max}: min > max", 6},
        {"a{x}", 0, "Illegal sequence beginning with '{': '{' must be followed by a digit", 2},
        {"a{3x}", 0, "unexpected character", 3},
        {"a{", 0, "Unexpected end of pattern", 2},
        {"\\400", 0, "illegal char: octal number larger than ALPHABET limit", 4},
        {"\\x{100}", 0, "hexa number larger than ALPHABET limit", 6},
        {"\\x{41", 0, "Unexpected end of pattern", 5},
        {"[]", 0, "Empty sequence inside brackets", 2},
        {"[a-]", 0, "Illegal use of '-' inside brackets", 4},
        {"[\\d-z]", 0, "Illegal use of '-' inside brackets", 5},
        {"[-a]", 0, "Illegal sequence inside brackets", 2},
        {"[a-c-e]", 0, "Illegal sequence inside brackets", 5},
        {"[z-a]", 0, "Illegal range inside brackets", -1},
        {"a)", 0, "Correlating '(' for ')' is missing", 2},
        {"(a", 0, "Missing a closing ')'", 2},
        {"|a", 0, "Not enough operands for the operator", -1},
        {"a|", 0, "Not enough operands for the operator", -1},
        {"a||b", 0, "Not enough operands for the operator", -1},
        {"*a", 0, "Not enough operands for the operator", -1},
        {"[abc", 0, "Could not find closing bracket ']'", 4},
        {"[a-", 0, "Could not find closing bracket ']'", 3},
        // Too big for 32 bits: refused, never wrapped to a{1} or to 'A'.
        {"a{4294967297}", 0, "repetition number does not fit in 32 bits", 12},
        {"a{2,99999999999}", 0, "repetition number does not fit in 32 bits", -1},
        {"\\x{100000041}", 0, "hexa number larger than ALPHABET limit", 6},
        {"\\x{100000041}", utf8, "hexa number larger than ALPHABET limit", 10},
        {"\\x{110000}", utf8, "hexa number larger than ALPHABET limit", 9},
        {"", 0, nullptr, 0},
        {"\\", 0, "Unexpected end of pattern", 1},
    };
    for (const auto &c : cases) {
        Result r = parse(c.text, c.flags);
        EXPECT_FALSE(r.ok) << c.text << " gave " << r.text;
        if (c.message) {
            EXPECT_STREQ(r.error.message, c.message) << c.text;
            // Type 0 marks an error in the pattern; running out of memory is reported as type 1,
            // which the allocation test checks.
            EXPECT_EQ(r.error.type, 0) << c.text;
        } else {
            EXPECT_EQ(r.error.message, nullptr) << c.text;
        }
        if (c.index >= 0) {
            EXPECT_EQ(r.error.index, c.index) << c.text;
        }
    }
    // The same escape is refused in byte mode above, so the limit depends on the flag and not on
    // the syntax.
    EXPECT_TRUE(parse("\\x{100}", utf8).ok);
}

// The parser must not replace a message that an evaluator has already set with one of its own. The
// index is 2 because the concatenation is evaluated only once both characters have been read.
TEST_F(RemParser, AnEvaluatorsOwnMessageStays) {
    g_concat_refusal = "the evaluator's reason";
    Result r = parse("ab");
    EXPECT_FALSE(r.ok);
    EXPECT_STREQ(r.error.message, "the evaluator's reason");
    EXPECT_EQ(r.error.index, 2);
}

// Numeric escapes take a bounded number of digits: \1011 is octal 101, which is 65 or 'A',
// followed by a literal 1. \x without a hex digit gives byte 0 and leaves the next character
// alone. Control escapes ignore case and flip bit 64, so 'A' (65) gives 1 and '?' (63) gives 127.
// What '.' leaves out follows the newline flags: LF, CR, both of them, or nothing with dotall.
TEST_F(RemParser, EscapesAndClassesGiveTheirMembers) {
    const uint32_t cr = ZELK_PM_COMP_NEWLINE_CR, crlf = ZELK_PM_COMP_NEWLINE_CRLF,
                   any = ZELK_PM_COMP_NEWLINE_ANY, dotall = ZELK_PM_COMP_DOTALL;
    struct Case {
        const char *text;
        uint32_t flags;
        const char *tree;
    } cases[] = {
        {"\\x41", 0, "A"},
        {"\\x{41}", 0, "A"},
        {"\\x4", 0, "{4}"},
        {"\\xg", 0, "(. {0} g)"},
        {"\\x{}", 0, "{0}"},
        {"\\101", 0, "A"},
        {"\\1011", 0, "(. A 1)"},
        {"\\cA", 0, "{1}"},
        {"\\ca", 0, "{1}"},
        {"\\c?", 0, "{127}"},
        {"\\n\\t\\e", 0, "(. (. {10} {9}) {27})"},
        {"\\s", 0, "{9-10,12-13,32}"},
        {"\\S", 0, "{0-8,11,14-31,33-255}"},
        {"\\d", 0, "{48-57}"},
        {"\\W", 0, "{0-47,58-64,91-94,96,123-255}"},
        {"\\q\\8", 0, "(. q! 8!)"},
        {"\\.", 0, "{46}"},
        {".", 0, "{0-9,11-255}"},
        {".", cr, "{0-12,14-255}"},
        {".", crlf, "{0-9,11-12,14-255}"},
        {".", any, "{0-9,11-12,14-255}"},
        {".", dotall, "{0-255}"},
        {"[a-c\\d_]", 0, "{48-57,95,97-99}"},
        {"[^\\n]", 0, "^{10}"},
        {"[\\]]", 0, "{93}"},
        {"[\\-a]", 0, "{45,97}"},
        {"[\\x41-\\x43]", 0, "{65-67}"},
        {"[([^|*]", 0, "{40,42,91,94,124}"},
        {"[^]", 0, "^{}"},
    };
    for (const auto &c : cases) {
        Result r = parse(c.text, c.flags);
        EXPECT_TRUE(r.ok) << c.text << ": " << (r.error.message ? r.error.message : "no message");
        EXPECT_EQ(r.text, c.tree) << c.text;
    }
}

TEST_F(RemParser, Utf8ModeReadsWholeCharactersAndRefusesMalformedOnes) {
    const uint32_t utf8 = ZELK_REM_FLAG_UTF8;
    // The samples cover an overlong form (C0 80), a lone continuation byte, a value just past the
    // limit (F4 90 80 80 is 0x110000), sequences cut short, and a byte that UTF-8 does not use.
    // Some follow a plain letter, an escape or an opening bracket, so that those reading paths
    // check the bytes too.
    const char *malformed[] = {"\xC0\x80",  "\x80",        "\xF4\x90\x80\x80", "\xE2\x98",
                               "a\xE2\x98", "\\c\xC3\xA9", "[\xFF]",           "\\\xED"};
    for (const char *text : malformed) {
        Result r = parse(text, utf8);
        EXPECT_FALSE(r.ok) << pm_str_printable(text, uint32_t(std::strlen(text)));
        EXPECT_EQ(r.error.message, nullptr) << pm_str_printable(text, uint32_t(std::strlen(text)));
    }
    // In this mode parentheses are plain characters, so "(a)" becomes a concatenation of three
    // operands and not a group. The star applies to the whole two-byte character before it. An
    // escaped code point is rendered as \x bytes, while a raw one keeps its own bytes; F4 8F BF BF
    // is 0x10FFFF, the highest accepted.
    struct Case {
        const char *text, *tree;
    } cases[] = {
        {"(a)", "(. (. ( a) ))"},
        {"\xC3\xA9*", "(* \xC3\xA9)"},
        {"\\x{263A}", "\\xe2\\x98\\xba"},
        {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
    };
    for (const auto &c : cases) {
        Result r = parse(c.text, utf8);
        EXPECT_TRUE(r.ok) << c.text;
        EXPECT_EQ(r.text, c.tree) << c.text;
    }
    // The closing of "[^]" fails in the range without a message of the parser's.
    Result r = parse("[^]", utf8);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error.message, nullptr);
}

// The fence marks the part of the text that came from inside the caller's parentheses, and groups
// must balance within it. Wrapped, "x)|(" becomes ".*(x)|().*", which is balanced as a whole but
// no longer keeps the inner text in one group.
TEST_F(RemParser, AFencedSpanCannotCloseTheCallersGroup) {
    struct Case {
        const char *inner;
        const char *message; // NULL: parses
    } cases[] = {
        {"x)|(", "Correlating '(' for ')' is missing"},
        {"a)(b", "Correlating '(' for ')' is missing"},
        {"(a)", nullptr},
        {"a|b", nullptr},
        {"a(b", "Missing a closing ')'"},
    };
    for (const auto &c : cases) {
        std::string text = std::string(".*(") + c.inner + ").*";
        // The span starts at 3 because the prefix ".*(" is three bytes long, and it ends just
        // before the caller's own closing parenthesis. Changing the prefix means changing this
        // number.
        Result r = parse(text, 0, 3, int32_t(std::strlen(c.inner)));
        EXPECT_EQ(r.ok, c.message == nullptr) << c.inner;
        if (c.message) {
            EXPECT_STREQ(r.error.message, c.message) << c.inner;
        }
        // Without the fence the same text is accepted or refused as REM reads it.
        if (std::strcmp(c.inner, "x)|(") == 0) {
            EXPECT_TRUE(parse(text).ok);
        }
    }
}

TEST_F(RemParser, FailedAllocationsLeakNothing) {
    // The first text passes through groups, alternation, repetition, classes and escapes; the
    // second fails with operands still pending, so cleanup after a syntax error is exercised as
    // well.
    const char *texts[] = {"(ab|c)*d{2,3}[a-c\\d]\\x41.", "a(b", "[^\\S]+?"};
    for (const char *text : texts) {
        with_alloc_failures([&] {
            Result r = parse(text);
            // "a(b" is left out because it fails with a syntax message even when memory suffices.
            // A null message is accepted, as when the parser could not be created.
            if (!r.ok && r.error.message && std::strcmp(text, "a(b") != 0) {
                EXPECT_EQ(r.error.type, 1) << r.error.message;
                EXPECT_STREQ(r.error.message, "REM parser failed to allocate memory");
            }
        });
        // The outcome is ignored here; this run only takes the UTF-8 paths through the same
        // failures.
        with_alloc_failures([&] { parse(text, ZELK_REM_FLAG_UTF8); });
    }
}

// Each operator row states how many operands it takes, and a row that disagrees with its class is
// refused. Concatenation needs two, so the table fails with 1 and passes once that is corrected.
// The local array keeps the fixture's shared classes untouched.
TEST_F(RemParser, BuildingClassesChecksTheOperatorRows) {
    zelk_rem_token_class classes[ZELK_REM_CLASS_COUNT];
    zelk_rem_operator_conf wrong[6] = {
        {ZELK_REM_CLASS_ALTERNATE, ev_alt, 2},
        {ZELK_REM_CLASS_CONCAT, ev_concat, 1},
        {ZELK_REM_CLASS_KLEENE, ev_star, 1},
        {ZELK_REM_CLASS_UNARY_QUANTIFIER, ev_unary, 1},
        {ZELK_REM_CLASS_BINARY_QUANTIFIER, ev_binary, 1},
        {ZELK_REM_CLASS_MIN_QUANTIFIER, ev_min, 1},
    };
    EXPECT_EQ(zelk_rem_build_token_array(nullptr, wrong, destroy_text, classes), -1);
    wrong[1].operands = 2;
    ASSERT_EQ(zelk_rem_build_token_array(nullptr, wrong, destroy_text, classes), 0);
    EXPECT_EQ(classes[ZELK_REM_CLASS_CONCAT].eval, ev_concat);
    // The operand class has no row in the table, so its destroy function can come only from the
    // separate argument.
    EXPECT_EQ(classes[ZELK_REM_CLASS_OPERAND].destroy, destroy_text);
    EXPECT_STREQ(classes[ZELK_REM_CLASS_KLEENE].name, "KLEENE (*)");
    EXPECT_EQ(classes[ZELK_REM_CLASS_MIN_QUANTIFIER].precedence, 300);
}

} // namespace

namespace {

// name -> address of what the shared library exports.
std::map<std::string, std::string> exported() {
    return library_exports(ZELK_SO_PATH);
}

// The exported names are an interface that other programs link against, so they are compared
// letter by letter; odd spellings such as zelk_pm_lss_trim_patttern have to stay. Both directions
// are checked, because a helper that becomes visible is as much a change as an interface that
// disappears.
TEST(RemFrontEndExports, InterfacesAreExportedAndHelpersAreNot) {
    const auto names = exported();
    ASSERT_FALSE(names.empty());
    const char *expected[] = {
        "zelk_rem_parser_init",
        "zelk_rem_parser_fini",
        "zelk_rem_build_token_array",
        "zelk_rem_parser_create",
        "zelk_rem_parse",
        "zelk_rem_parser_destroy",
        "zelk_rem_parser_set_lexer_array",
        "zelk_rem_token_create",
        "zelk_rem_token_create_2_extra_datas",
        "zelk_rem_token_destroy",
        "zelk_rem_token_destroy_in_stack",
        "zelk_rem_token_dont_free_extra_data",
        "zelk_pm_lss_finder_init",
        "zelk_pm_lss_finder_fini",
        "zelk_pm_lss_find",
        "zelk_pm_lss_trim_patttern",
        "zelk_pm_lss_get_anchor_flags",
        "zelk_pm_lss_create_str",
        "zelk_pm_lss_create",
        "zelk_pm_lss_destroy",
        "zelk_pm_lss_add_candidate",
        "zelk_pm_lss_remove_candidate",
        "zelk_pm_lss_migrate_candidates",
        "zelk_pm_lss_cans_num",
        "zelk_pm_lss_get_candidates_list",
        "zelk_pm_lss_can_be_used_instead_of_RE",
        "zelk_pm_lss_set_used_instead_of_RE",
        "zelk_pm_lss_digitless_is_need_second_tier",
        "zelk_pm_lss_digitless_set_need_second_tier",
        "zelk_pm_lss_candidate_create",
        "zelk_pm_lss_candidate_create_simple",
        "zelk_pm_lss_candidate_destroy",
        "zelk_pm_lss_candidate_destructor",
        "zelk_pm_lss_candidate_get_str",
        "zelk_pm_lss_candidate_get_len",
        "zelk_pm_lss_candidate_set_string",
        "zelk_pm_lss_candidate_is_digit_in_range",
        "zelk_pm_lss_candidate_truncate",
        "zelk_pm_special_chars_init",
        "zelk_pm_special_chars_fini",
        "zelk_pm_special_chars_create_normalized_lss",
        "zelk_pm_utf8_init",
        "zelk_pm_utf8_RE_to_simple_RE",
    };
    for (const char *name : expected)
        EXPECT_TRUE(names.count(name)) << name << " is not exported";
    // The tests above call some of these directly, so this program cannot be getting them from the
    // shared library's exports.
    const char *hidden[] = {
        "zelk_rem_parse_with",
        "zelk_rem_evaluator_build_classes",
        "zelk_rem_parser_set_fence",
        "zelk_rem_default_lexer_array",
        "zelk_pm_lss_find_single_candidates",
        "zelk_pm_uft8_create_utf8_s",
        "zelk_pm_utf8_destroy_utf8_s",
    };
    for (const char *name : hidden)
        EXPECT_FALSE(names.count(name)) << name << " is exported";
    // Searches for the fragment anywhere in a name, so a prefix or suffix does not hide such an
    // export.
    for (const auto &[name, address] : names)
        EXPECT_EQ(name.find("pcre_to_rem"), std::string::npos) << name;
    // The finis of the parser's users are one body.
    EXPECT_EQ(names.at("zelk_pm_special_chars_fini"), names.at("zelk_pm_lss_finder_fini"));
}

} // namespace

namespace {

// Operands and the open group left by the failed parse must be gone before the next one, or they
// would show up in the second tree. The exact result "(. c d)" proves that nothing was carried
// over.
TEST_F(RemParser, AParserServesAnotherParseAfterAFailure) {
    zelk_rem_parser *p = zelk_rem_parser_create(nullptr, classes_, nullptr, 0, empty, by_range);
    ASSERT_NE(p, nullptr);
    zelk_pm_error err;
    zelk_pm_error_init(&err);
    char bad[] = "(a|b";
    EXPECT_EQ(zelk_rem_parse(p, bad, 4, &err), nullptr);
    // The error is initialised again so that the second parse does not start with the first one's
    // message and index.
    zelk_pm_error_init(&err);
    char good[] = "cd";
    auto *s = static_cast<std::string *>(zelk_rem_parse(p, good, 2, &err));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(*s, "(. c d)");
    delete s;
    zelk_rem_parser_destroy(p);
}

} // namespace
