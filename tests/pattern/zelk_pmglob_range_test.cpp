// Character ranges: ASCII byte maps, UTF-8 renderings and what they mean, growth of the text.
#include <cctype>
#include <cstring>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/zelk_tunables.h"
#include "pattern/zelk_pmglob_range.h"
#include "platform/plat_os.h"
#include "zelk_us_adaptor.h"
#include "support/alloc_failures.h"
#include "support/output_capture.h"
#include "utf8_class_cases.h"
#include "zelk_pm.h"
#include "zelk_pmglob.h"

namespace {

// The highest code point. It is the inclusive end of a full range and of the scan over members, so
// tables indexed by code point need kMax + 1 entries.
constexpr uint32_t kMax = 0x10FFFF;

// Each test starts with a cleared err and must hand back what it allocates from the matcher:
// TearDown compares the allocation total with the one taken in SetUp. A range or one-character
// string left undestroyed therefore fails the test, even if its own checks passed.
class RangeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        plat_td_reset();
        // Several tests compare the captured trace text in full, so both topics are set to the
        // same level before each test.
        tdAddTopic("Z_ERROR", ZELK_DEBUG_SEVERITY_NOTICE, 5);
        tdAddTopic("Z_PM", ZELK_DEBUG_SEVERITY_NOTICE, 5);
        zelk_pm_error_init(&err);
        // A baseline, not zero: matcher memory held from before the test must not count as its
        // leak.
        start_ = zelk_pmglob_memory_get_alloc_total();
    }
    void TearDown() override {
        // Some tests shrink zelk_pm_utf8_range_buffer_size or set it to 0. Without this reset the
        // value would carry over into the next test.
        zelk_tunables_reset_defaults();
        plat_td_reset();
        EXPECT_EQ(zelk_pmglob_memory_get_alloc_total(), start_) << "matcher bytes leaked";
    }
    zelk_pm_error err;
    int start_ = 0;
};

zelk_pmglob_range *utf8_range() {
    return zelk_pmglob_range_create(ZELK_PM_PATT_UTF8);
}

// Valid only for a range made with ZELK_PM_PATT_UTF8. The body of a range created with kind 0 is a
// zelk_pmascii_range, and this cast does not check.
zelk_pmutf8_range *body(zelk_pmglob_range *r) {
    return static_cast<zelk_pmutf8_range *>(r->body);
}

// Copies by length and not up to a NUL, because a raw rendering may hold any byte. A null text
// becomes "(none)", so that a comparison fails with a readable value instead of crashing.
std::string text_of(zelk_pmglob_range *r) {
    uint32_t length = 0, alt = 0;
    const char *t = zelk_pmutf8_range_get_text(r, &length, &alt);
    return t ? std::string(t, length) : std::string("(none)");
}

// ---- building a class the way the REM parser does ----

uint32_t next_char(const char *&p) {
    // Reads one UTF-8 character from the pattern and moves p past it. The input is not validated:
    // patterns must be well formed, or p can run past the end.
    auto b = static_cast<uint8_t>(*p++);
    if (b < 0x80)
        return b;
    int more = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : 1;
    // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for one, two or three
    // bytes to follow. E2 82 AC has two to follow, so 0xE2 gives 2, then 2 << 6 | 0x02 = 0x82,
    // then 0x82 << 6 | 0x2C = 0x20AC.
    uint32_t v = b & (0x3F >> more);
    while (more--)
        v = v << 6 | (static_cast<uint8_t>(*p++) & 0x3F);
    return v;
}

// Adds one of \d \w \s or its capital form to r. The sets are ASCII only, and the space set leaves
// out 11, the vertical tab.
void add_generic(zelk_pmglob_range *r, char kind, zelk_pm_error *err) {
    static const std::vector<std::pair<uint32_t, uint32_t>> digit = {{'0', '9'}},
                                                            word = {{'a', 'z'},
                                                                    {'A', 'Z'},
                                                                    {'0', '9'},
                                                                    {'_', '_'}},
                                                            space = {{9, 10}, {12, 13}, {32, 32}};
    // Setting bit 0x20 turns a capital into its small letter ('D' 0x44 becomes 'd' 0x64), so a
    // difference from kind means the negated form.
    const char lower = static_cast<char>(kind | 0x20);
    const auto &set = lower == 'd' ? digit : lower == 'w' ? word : space;
    const bool negated = kind != lower;
    // A negated escape is built by subtraction: \D puts in 0 to 0x10FFFF first, then takes out
    // 0x30 to 0x39 with polarity 0.
    if (negated) {
        EXPECT_EQ(zelk_pmglob_range_add_range(r, 0, kMax, 1, err), 0);
    }
    for (auto [a, b] : set)
        EXPECT_EQ(zelk_pmglob_range_add_range(r, a, b, negated ? 0 : 1, err), 0);
}

// One token: an escape or a character in a fresh range.
zelk_pmglob_range *token(const char *&p, bool top_level, zelk_pm_error *err) {
    // The token gets a range of its own, so that a bracket can look at it first, as a possible end
    // of a pair, before merging it. The caller destroys it.
    zelk_pmglob_range *r = utf8_range();
    if (r == nullptr)
        return nullptr;
    // The dot stands for everything but newline only outside brackets. Within a bracket, top_level
    // is false and it falls through to the plain character branch.
    if (top_level && *p == '.') {
        p++;
        EXPECT_EQ(zelk_pmglob_range_add_range(r, 0, kMax, 1, err), 0);
        EXPECT_EQ(zelk_pmglob_range_add_range(r, '\n', '\n', 0, err), 0);
    } else if (*p != '\\') {
        uint32_t c = next_char(p);
        EXPECT_EQ(zelk_pmglob_range_add_range(r, c, c, 1, err), 0);
    } else if (std::strchr("sSdDwW", p[1]) != nullptr) {
        add_generic(r, p[1], err);
        p += 2;
    } else if (p[1] == 'x') {
        p += 2;
        // With braces the digits run on to the closing brace; without them at most two are taken,
        // so \x412 is 0x41 followed by a plain '2'. Adding the bool steps over one brace, or over
        // nothing.
        const bool braced = *p == '{';
        p += braced;
        uint32_t v = 0;
        for (int n = 0; std::isxdigit(static_cast<unsigned char>(*p)) && (braced || n < 2); n++)
            v = v * 16 + std::stoul(std::string(1, *p++), nullptr, 16);
        p += braced;
        // Added through the hex call, so the text shows \xHH atoms, where the plain character add
        // writes raw bytes.
        EXPECT_EQ(zelk_pmglob_range_add_hexa_range(r, v, v, 1, err), 0);
    } else {
        p++;
        uint32_t c = next_char(p);
        EXPECT_EQ(zelk_pmglob_range_add_simple_backslash(r, c, c, err), 0);
    }
    return r;
}

// A bracket expression: members merge into the class, pairs go in as code values, members of
// a negated class with negative polarity; ']' closes the class.
zelk_pmglob_range *bracket(const char *&p, zelk_pm_error *err) {
    zelk_pmglob_range *cls = utf8_range();
    p++;
    // The class must be negated before its first member is read, because the loop takes the
    // polarity of each member from the class.
    if (*p == '^') {
        zelk_pmglob_range_negate(cls);
        p++;
    }
    // A ']' ends the class even in first place, so "[^]" is an empty negated class here and not
    // one that holds ']'.
    while (*p != ']') {
        zelk_pmglob_range *a = token(p, false, err);
        const int positive = !zelk_pmglob_range_is_negate(cls);
        // A '-' right before the closing bracket is a literal. In "[a-]" the 'a' is merged alone
        // and the next turn of the loop reads '-' as its own token.
        if (*p == '-' && p[1] != ']') {
            p++;
            zelk_pmglob_range *b = token(p, false, err);
            // Only the first code point of each end is used below, so an end such as \d would
            // silently lose the rest of its members.
            EXPECT_TRUE(zelk_pmglob_range_is_single(a) && zelk_pmglob_range_is_single(b));
            EXPECT_EQ(zelk_pmglob_range_add_hexa_range(cls, zelk_pmglob_range_get_first(a),
                                                       zelk_pmglob_range_get_first(b), positive,
                                                       err),
                      0);
            zelk_pmglob_range_destroy(b);
        } else {
            // The source comes first and the target second. A merge leaves the source with the
            // caller, which is why a is destroyed afterwards on both paths.
            EXPECT_EQ(zelk_pmglob_range_merge(a, cls, positive), 0);
        }
        zelk_pmglob_range_destroy(a);
    }
    p++;
    // Closing must come last: the exclusions gathered from a negated class become text at this
    // step.
    EXPECT_EQ(zelk_pmglob_range_handle_logical_range(cls, err), 0);
    return cls;
}

zelk_pmglob_range *build(const char *pattern, zelk_pm_error *err) {
    const char *p = pattern;
    zelk_pmglob_range *r = *p == '[' ? bracket(p, err) : token(p, true, err);
    // Leftover pattern text would mean that the rendering was compared with a case it only half
    // covers.
    EXPECT_EQ(*p, '\0') << "the case is one atom";
    return r;
}

// ---- reading a rendering back: the byte expression as the REM engine reads it in ASCII mode
// (atoms \xHH, \ + byte, [x-y], raw bytes; alternatives joined by '|') ----

struct Interval {
    // The inclusive bounds of the byte at one position of a sequence; a plain byte has lo equal to
    // hi.
    uint8_t lo, hi;
};

// Reads one literal byte in any of its three spellings. On success i stands behind the atom; on
// failure i has not moved and why holds the reason.
bool read_byte(const std::string &t, size_t &i, bool in_class, uint8_t &out, std::string &why) {
    if (i >= t.size()) {
        why = "text ends inside an atom";
        return false;
    }
    if (t[i] == '\\') {
        if (i + 1 >= t.size()) {
            why = "lone backslash";
            return false;
        }
        char c = t[i + 1];
        if (c == 'x') {
            if (i + 3 >= t.size() || !std::isxdigit((unsigned char)t[i + 2]) ||
                !std::isxdigit((unsigned char)t[i + 3])) {
                why = "short hex escape";
                return false;
            }
            out = static_cast<uint8_t>(std::stoul(t.substr(i + 2, 2), nullptr, 16));
            i += 4;
            return true;
        }
        // These characters after a backslash are refused, since the pair would be read as a class,
        // a control character or a reference instead of the character itself.
        if (std::strchr("01234567aefnrtdDwWsSc", c) != nullptr) {
            why = std::string("escape \\") + c + " is not a literal";
            return false;
        }
        out = static_cast<uint8_t>(c);
        i += 2;
        return true;
    }
    // A class in a rendering is just one low-high pair, so only its two delimiters matter inside
    // it. Outside, an unescaped operator would change what the expression means.
    const char *specials = in_class ? "]-" : "()*+?{.[|";
    if (std::strchr(specials, t[i]) != nullptr) {
        why = std::string("raw operator '") + t[i] + "' at " + std::to_string(i);
        return false;
    }
    out = static_cast<uint8_t>(t[i++]);
    return true;
}

// Splits a rendering into alternatives, each a list of byte intervals. "[\x41-\x43]|\xc3\xa9"
// gives two: {41-43}, and {c3-c3}, {a9-a9}. Anything outside this small grammar is an error, even
// if a regular expression engine would accept it.
bool parse_rendering(const std::string &t, std::vector<std::vector<Interval>> &alts,
                     std::string &why) {
    // The REM engine takes a leading '^' and a final unescaped '$' as anchors.
    if (!t.empty() &&
        (t.front() == '^' || (t.back() == '$' && (t.size() < 2 || t[t.size() - 2] != '\\')))) {
        why = "raw anchor";
        return false;
    }
    // One alternative is open from the start, so the loop can append to alts.back() without a
    // check.
    alts.assign(1, {});
    for (size_t i = 0; i < t.size();) {
        if (t[i] == '|') {
            if (alts.back().empty()) {
                why = "empty alternative";
                return false;
            }
            alts.emplace_back();
            i++;
            continue;
        }
        Interval v{};
        if (t[i] == '[') {
            i++;
            if (i < t.size() && t[i] == '^') {
                why = "negated class";
                return false;
            }
            if (!read_byte(t, i, true, v.lo, why))
                return false;
            if (i >= t.size() || t[i] != '-') {
                why = "class without a range";
                return false;
            }
            i++;
            if (!read_byte(t, i, true, v.hi, why))
                return false;
            if (i >= t.size() || t[i] != ']' || v.lo > v.hi) {
                why = "bad class";
                return false;
            }
            i++;
        } else {
            if (!read_byte(t, i, false, v.lo, why))
                return false;
            // A single byte is stored as an interval of one value, so members_of needs no separate
            // case for it.
            v.hi = v.lo;
        }
        alts.back().push_back(v);
    }
    // The check inside the loop runs only at a '|'. This one catches an empty text and a '|' at
    // the very end.
    if (alts.back().empty()) {
        why = "empty alternative";
        return false;
    }
    return true;
}

// Decodes a well-formed sequence (surrogates allowed); false for anything else.
bool decode(const uint8_t *b, size_t n, uint32_t &cp) {
    // The smallest code point each length may carry, indexed by length. It rejects overlong forms:
    // C0 80 decodes to 0, which is below 0x80 and so not valid in two bytes.
    static const uint32_t min_of[5] = {0, 0, 0x80, 0x800, 0x10000};
    // The result 0 covers continuation bytes and leads from 0xF8 up. Reading b[0] requires n to be
    // at least 1, which holds because parse_rendering refuses empty alternatives.
    int need = b[0] < 0x80             ? 1
               : (b[0] & 0xE0) == 0xC0 ? 2
               : (b[0] & 0xF0) == 0xE0 ? 3
               : (b[0] & 0xF8) == 0xF0 ? 4
                                       : 0;
    if (need == 0 || size_t(need) != n)
        return false;
    // For longer forms the shift leaves the payload of the lead byte: 0x7F >> 2 = 0x1F, >> 3 =
    // 0x0F, >> 4 = 0x07.
    cp = need == 1 ? b[0] : b[0] & (0x7F >> need);
    for (int i = 1; i < need; i++) {
        if ((b[i] & 0xC0) != 0x80)
            return false;
        cp = cp << 6 | (b[i] & 0x3F);
    }
    return cp >= min_of[need] && cp <= kMax;
}

// The code points the rendering matches; any malformed sequence it matches is a fault.
bool members_of(const std::string &text, std::vector<bool> &members, std::string &why) {
    // Walks through every byte sequence the text can match instead of sampling, so one malformed
    // sequence is enough to fail. If parsing fails, members stays as the caller passed it.
    std::vector<std::vector<Interval>> alts;
    if (!parse_rendering(text, alts, why))
        return false;
    members.assign(kMax + 1, false);
    for (const auto &alt : alts) {
        // Also guards seq, which has room for four bytes.
        if (alt.size() > 4) {
            why = "alternative longer than a character";
            return false;
        }
        uint8_t seq[4];
        for (size_t i = 0; i < alt.size(); i++)
            seq[i] = alt[i].lo;
        // Counts like an odometer with the last byte fastest. For \xc3[\xa9-\xaa] it visits C3 A9
        // (0xE9) and C3 AA (0xEA); then both bytes stand at their upper bound, k reaches 0 and the
        // walk ends.
        while (true) {
            uint32_t cp = 0;
            if (!decode(seq, alt.size(), cp)) {
                why = "matches a malformed sequence";
                return false;
            }
            // Overlapping alternatives set the same entry again, so this check does not notice a
            // code point that is rendered twice.
            members[cp] = true;
            size_t k = alt.size();
            while (k > 0 && seq[k - 1] == alt[k - 1].hi) {
                seq[k - 1] = alt[k - 1].lo;
                k--;
            }
            if (k == 0)
                break;
            seq[k - 1]++;
        }
    }
    return true;
}

// ---- class meaning ----

TEST_F(RangeTest, ClassesMeanTheirMembers) {
    for (const utf8_class_cases::Case &c : utf8_class_cases::cases) {
        SCOPED_TRACE(c.pattern);
        zelk_pmglob_range *r = build(c.pattern, &err);
        ASSERT_NE(r, nullptr);
        const std::string text = text_of(r);
        std::vector<bool> members;
        std::string why;
        EXPECT_TRUE(members_of(text, members, why)) << why << " in " << text;
        // Empty when the text could not be parsed. Comparing then would index into an empty
        // vector, and the failure has already been reported.
        if (!members.empty()) {
            int wrong = 0;
            std::string first;
            for (uint32_t cp = 0; cp <= kMax; cp++) {
                // Surrogates are left out of the comparison: the block
                // [\xe1-\xef][\x80-\xbf][\x80-\xbf] takes them in with its neighbours, and decode
                // lets them through.
                if (cp >= 0xD800 && cp <= 0xDFFF)
                    continue;
                // The counter moves only on a mismatch, so first keeps the lowest wrong code point
                // while wrong counts them all.
                if (members[cp] != c.member(cp) && wrong++ == 0)
                    first = std::to_string(cp);
            }
            EXPECT_EQ(wrong, 0) << "first wrong code point " << first << " in " << text;
        }
        EXPECT_EQ(err.message, nullptr);
        zelk_pmglob_range_destroy(r);
    }
}

// A negated class to which nothing was added has no exclusion list to close. The call fails with a
// trace line but leaves err without a message, so callers must look at the return value.
TEST_F(RangeTest, EmptyNegatedClassCannotClose) {
    zelk_pmglob_range *r = utf8_range();
    ASSERT_NE(r, nullptr);
    zelk_pmglob_range_negate(r);
    OutputCapture out;
    EXPECT_EQ(zelk_pmglob_range_handle_logical_range(r, &err), -1);
    EXPECT_EQ(out.debug(), "zelk_pmutf8_range_handle_logical_range: head of list shouldn't be "
                           "NULL\n");
    EXPECT_EQ(err.message, nullptr);
    zelk_pmglob_range_destroy(r);
}

// ---- rendering ----

const char *const kFourByteBlocks = "\\xf0[\\x90-\\xbf][\\x80-\\xbf][\\x80-\\xbf]|"
                                    "[\\xf1-\\xf3][\\x80-\\xbf][\\x80-\\xbf][\\x80-\\xbf]|"
                                    "\\xf4[\\x80-\\x8f][\\x80-\\xbf][\\x80-\\xbf]";
// The lead bytes split where the range of the second byte changes: E0 needs A0 or more to avoid
// overlong forms, F0 needs 90 or more, and F4 stops at 8F, which is 0x10FFFF. A class that reaches
// past ASCII without exclusions there ends in exactly this text.
const std::string kAboveAscii = std::string("[\\xc2-\\xdf][\\x80-\\xbf]|"
                                            "\\xe0[\\xa0-\\xbf][\\x80-\\xbf]|"
                                            "[\\xe1-\\xef][\\x80-\\xbf][\\x80-\\xbf]|") +
                                kFourByteBlocks;

// Fixes the exact text, where ClassesMeanTheirMembers checks only its meaning. A change that
// renders an equal set in another way passes there and fails here.
TEST_F(RangeTest, RenderingGoldens) {
    struct Add {
        uint32_t first, last;
        int positive;
    };
    struct Case {
        const char *name;
        std::vector<Add> adds; // all with hex rendering
        bool close;
        std::string text;
        // 1 exactly when the expected text contains a '|'.
        uint32_t has_alternation;
    };
    // Blocks split where the byte length changes: 0x7F to 0x80 becomes \x7f and \xc2\x80.
    // Exclusions render as the gaps between them: without 0 to 0x1F and 'a' (0x61), ASCII leaves
    // 0x20 to 0x60 and 0x62 to 0x7F, whichever was added first.
    const Case cases[] = {
        {"one block", {{0x41, 0x43, 1}}, false, "[\\x41-\\x43]", 0},
        {"then a character",
         {{0x41, 0x43, 1}, {0xE9, 0xE9, 1}},
         false,
         "[\\x41-\\x43]|\\xc3\\xa9",
         1},
        {"a block per byte length", {{0x7F, 0x80, 1}}, false, "\\x7f|\\xc2\\x80", 1},
        {"four-byte sequences", {{0x10000, kMax, 1}}, false, kFourByteBlocks, 1},
        {"exclusions in order",
         {{0, 0x1F, 0}, {'a', 'a', 0}},
         true,
         "[\\x20-\\x60]|[\\x62-\\x7f]|" + kAboveAscii,
         1},
        {"exclusions reversed",
         {{'a', 'a', 0}, {0, 0x1F, 0}},
         true,
         "[\\x20-\\x60]|[\\x62-\\x7f]|" + kAboveAscii,
         1},
        {"exclusion to the end", {{0x80, kMax, 0}}, true, "[\\x00-\\x7f]", 0},
        {"positive content before an exclusion goes",
         {{'x', 'x', 1}, {0x80, kMax, 0}},
         true,
         "[\\x00-\\x7f]",
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        zelk_pmglob_range *r = utf8_range();
        ASSERT_NE(r, nullptr);
        for (const Add &a : c.adds)
            EXPECT_EQ(zelk_pmglob_range_add_hexa_range(r, a.first, a.last, a.positive, &err), 0);
        if (c.close) {
            EXPECT_EQ(zelk_pmglob_range_handle_logical_range(r, &err), 0);
        }
        zelk_pmutf8_range *u = body(r);
        EXPECT_EQ(std::string(u->text, u->length), c.text);
        EXPECT_EQ(u->has_alternation, c.has_alternation);
        zelk_pmglob_range_destroy(r);
    }

    // The empty negated class: every code point, in seven blocks.
    zelk_pmglob_range *empty = utf8_range(), *cls = utf8_range();
    ASSERT_TRUE(empty && cls);
    zelk_pmglob_range_negate(cls);
    // Merging even an empty range with polarity 0 is enough for the close to succeed. With no
    // merge at all it fails, as EmptyNegatedClassCannotClose shows.
    EXPECT_EQ(zelk_pmglob_range_merge(empty, cls, 0), 0);
    EXPECT_EQ(zelk_pmglob_range_handle_logical_range(cls, &err), 0);
    EXPECT_EQ(text_of(cls), "[\\x00-\\x7f]|" + kAboveAscii);
    zelk_pmglob_range_destroy(empty);
    zelk_pmglob_range_destroy(cls);

    // Raw rendering (the character add) writes the bytes themselves.
    zelk_pmglob_range *raw = utf8_range();
    ASSERT_NE(raw, nullptr);
    // Both characters start with C3, so that byte is written once and only the last byte becomes a
    // class.
    EXPECT_EQ(zelk_pmglob_range_add_range(raw, 0xE9, 0xEA, 1, &err), 0);
    EXPECT_EQ(text_of(raw), "\xc3[\xa9-\xaa]");
    zelk_pmglob_range_destroy(raw);
}

// Exclusions are kept sorted, disjoint and joined where they touch: 0x30-0x39 and 0x3A-0x40 share
// no code point but become 0x30-0x40. 0x50-0x60 arrives after 0x100-0x200 and still ends up before
// it.
TEST_F(RangeTest, ExclusionsMergeIntoOneElement) {
    zelk_pmglob_range *r = utf8_range();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(zelk_pmglob_range_add_hexa_range(r, 0x30, 0x39, 0, &err), 0);
    EXPECT_EQ(zelk_pmglob_range_add_hexa_range(r, 0x3A, 0x40, 0, &err), 0);
    EXPECT_EQ(zelk_pmglob_range_add_hexa_range(r, 0x100, 0x200, 0, &err), 0);
    EXPECT_EQ(zelk_pmglob_range_add_hexa_range(r, 0x50, 0x60, 0, &err), 0);
    EXPECT_EQ(zelk_pmglob_range_add_hexa_range(r, 0, 0, 0, &err), 0);
    std::vector<std::pair<uint32_t, uint32_t>> got;
    // The head is a list anchor and holds no exclusion; the elements start at head->next.
    zelk_pm_logical_range_list_elm *head = body(r)->logical_list;
    ASSERT_NE(head, nullptr);
    for (auto *e = head->next; e != nullptr; e = e->next) {
        got.emplace_back(e->first, e->last);
        // Inserting and joining must keep the back links right as well as the forward ones.
        EXPECT_EQ(e->prev->next, e);
    }
    EXPECT_EQ(got, (std::vector<std::pair<uint32_t, uint32_t>>{
                       {0, 0}, {0x30, 0x40}, {0x50, 0x60}, {0x100, 0x200}}));
    // One exclusion bridging them all.
    EXPECT_EQ(zelk_pmglob_range_add_hexa_range(r, 1, 0x100, 0, &err), 0);
    // 1 touches the element {0, 0} and 0x100 lies on the start of the last one, so the four
    // elements collapse into 0 to 0x200. The joined elements must be unlinked, hence the check for
    // a null next.
    ASSERT_NE(head->next, nullptr);
    EXPECT_EQ(std::make_pair(head->next->first, head->next->last), std::make_pair(0u, 0x200u));
    EXPECT_EQ(head->next->next, nullptr);
    zelk_pmglob_range_destroy(r);
}

TEST_F(RangeTest, AsciiRangesAreByteMaps) {
    zelk_pmglob_range *r = zelk_pmglob_range_create(0);
    ASSERT_NE(r, nullptr);
    auto *a = static_cast<zelk_pmascii_range *>(r->body);
    // An empty map is marked by min above max.
    EXPECT_GT(a->min, a->max);
    EXPECT_EQ(zelk_pmglob_range_add_range(r, 'a', 'c', 1, &err), 0);
    EXPECT_EQ(zelk_pmglob_range_add_hexa_range(r, 'b', 'b', 0, &err), 0);
    // Polarity 0 clears the byte in the map at once, with no list to close later. Taking out 'b'
    // leaves min and max at 'a' and 'c', so a byte between the bounds is not necessarily a member.
    EXPECT_EQ(std::make_tuple(a->member['a'], a->member['b'], a->member['c'], a->min, a->max),
              std::make_tuple(1, 0, 1, 'a', 'c'));
    EXPECT_EQ(zelk_pmglob_range_handle_logical_range(r, &err), 0);
    EXPECT_FALSE(zelk_pmglob_range_is_single(r));

    zelk_pmglob_range *x = zelk_pmglob_range_create(0);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(zelk_pmglob_range_add_simple_backslash(x, 'Z', 'Z', &err), 0);
    EXPECT_EQ(x->escaped_alnum, 1u);
    EXPECT_TRUE(zelk_pmglob_range_is_single(x));
    uint32_t size = 0;
    char *one = zelk_pmglob_range_return_one_char_string(x, &size);
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(std::string(one, size), "Z");
    // The string belongs to the caller and goes back to the matcher's allocator with the size the
    // call returned; otherwise the total checked in TearDown would be off.
    zelk_pmglob_memory_kfree_ex_(one, size, "test", __FILE__, __LINE__);
    EXPECT_EQ(zelk_pmglob_range_merge(x, r, 1), 0);
    // 'Z' (0x5A) lies below 'a' (0x61), so the merge lowers min and leaves max alone.
    EXPECT_EQ(std::make_tuple(a->member['Z'], a->min, a->max), std::make_tuple(1, 'Z', 'c'));
    {
        OutputCapture out;
        EXPECT_EQ(zelk_pmglob_range_return_one_char_string(r, &size), nullptr);
        EXPECT_EQ(out.debug(), "zelk_pmascii_range_return_one_char_string: should not contain "
                               "ranges\n");
    }
    zelk_pmglob_range_negate(r);
    EXPECT_TRUE(zelk_pmglob_range_is_negate(r));
    zelk_pmglob_range_destroy(x);
    zelk_pmglob_range_destroy(r);
}

// The escape mark is set for an ASCII letter or digit only, judged on the whole code point. The
// text keeps the backslash form for ASCII and uses hex bytes above it, while the one-character
// string holds the plain UTF-8 bytes.
TEST_F(RangeTest, OneCharacterStringsAndEscapeMarks) {
    struct Case {
        uint32_t cp;
        const char *bytes;
        uint32_t escaped_alnum;
        const char *text; // the escape's rendering
    } cases[] = {
        {'7', "7", 1, "\\7"},
        {'.', ".", 0, "\\."},
        {0xE9, "\xc3\xa9", 0, "\\xc3\\xa9"},
        {0x141, "\xc5\x81", 0, "\\xc5\\x81"}, // low byte 'A', still no letter
        {0x1F600, "\xf0\x9f\x98\x80", 0, "\\xf0\\x9f\\x98\\x80"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bytes);
        zelk_pmglob_range *r = utf8_range();
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(zelk_pmglob_range_add_simple_backslash(r, c.cp, c.cp, &err), 0);
        EXPECT_EQ(r->escaped_alnum, c.escaped_alnum);
        EXPECT_EQ(text_of(r), c.text);
        EXPECT_EQ(zelk_pmglob_range_get_first(r), c.cp);
        uint32_t size = 0;
        char *one = zelk_pmglob_range_return_one_char_string(r, &size);
        ASSERT_NE(one, nullptr);
        EXPECT_EQ(std::string(one, size), c.bytes);
        zelk_pmglob_memory_kfree_ex_(one, size, "test", __FILE__, __LINE__);
        zelk_pmglob_range_destroy(r);
    }
}

TEST_F(RangeTest, BadInputFailsAndLeavesTheRangeDestroyable) {
    struct Case {
        uint32_t kind, first, last;
    } cases[] = {
        {ZELK_PM_PATT_UTF8, 'z', 'a'},
        {ZELK_PM_PATT_UTF8, 0x41, 0x110000},
        {0, 'z', 'a'},
    };
    for (const Case &c : cases) {
        zelk_pmglob_range *r = zelk_pmglob_range_create(c.kind);
        ASSERT_NE(r, nullptr);
        zelk_pm_error e;
        // A fresh error for each case, so a message left by the case before cannot satisfy the
        // check.
        zelk_pm_error_init(&e);
        OutputCapture quiet;
        EXPECT_EQ(zelk_pmglob_range_add_hexa_range(r, c.first, c.last, 1, &e), -1);
        // A bad range in the pattern gives type 0, while the null range below and the size limit
        // in TextPastFourMebibytesFails give type 1.
        EXPECT_EQ(e.type, 0);
        EXPECT_STREQ(e.message, "Illegal range inside brackets");
        zelk_pmglob_range_destroy(r);
    }

    zelk_pmglob_range *a = zelk_pmglob_range_create(0), *u = utf8_range();
    ASSERT_TRUE(a && u);
    {
        OutputCapture out;
        // Byte maps and UTF-8 ranges do not mix: the merge is refused before either side is of use
        // to the other, and both must still be destroyed by the caller.
        EXPECT_EQ(zelk_pmglob_range_merge(a, u, 1), -1);
        EXPECT_EQ(zelk_pmglob_range_merge(nullptr, u, 1), -1);
        EXPECT_EQ(out.debug(), "zelk_pmglob_range_merge: Illegal input\n"
                               "zelk_pmglob_range_merge: Illegal input\n");
    }
    zelk_pmglob_range_destroy(a);
    zelk_pmglob_range_destroy(u);

    OutputCapture out;
    EXPECT_EQ(zelk_pmglob_range_add_range(nullptr, 1, 2, 1, &err), -1);
    EXPECT_STREQ(err.message, "zelk_pmglob_range_add_range failed");
    EXPECT_EQ(err.type, 1);
    // Reset between the calls so that each message checked comes from the call just before it.
    zelk_pm_error_init(&err);
    EXPECT_EQ(zelk_pmglob_range_add_simple_backslash(nullptr, 1, 1, &err), -1);
    EXPECT_STREQ(err.message, "zelk_pmglob_range_add_simple_backslash failed");
    zelk_pm_error_init(&err);
    EXPECT_EQ(zelk_pmglob_range_handle_logical_range(nullptr, &err), -1);
    EXPECT_STREQ(err.message, "zelk_pmglob_range_handle_logical_range failed");
    EXPECT_EQ(zelk_pmglob_range_get_first(nullptr), 0u);
    // Neither negate nor is_negate leaves a trace line for a null range, which is why the expected
    // text below has five lines for seven calls.
    zelk_pmglob_range_negate(nullptr);
    EXPECT_EQ(zelk_pmglob_range_is_negate(nullptr), 0);
    zelk_pmglob_range_destroy(nullptr);
    EXPECT_EQ(out.debug(), "zelk_pmglob_range_add_range: Illegal input\n"
                           "zelk_pmglob_range_add_simple_backslash: Illegal input\n"
                           "zelk_pmglob_range_handle_logical_range: Illegal input\n"
                           "zelk_pmglob_range_get_first: Illegal input\n"
                           "zelk_pmglob_range_destroy: pmglob (nil) was already freed\n");
}

// ---- growth of the text ----

TEST_F(RangeTest, SmallBufferDoublesAndRendersRight) {
    // Set before the range is created, because the starting capacity is taken from it at that
    // point.
    zelk_pm_utf8_range_buffer_size = 8;
    zelk_pmglob_range *r = utf8_range();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(body(r)->capacity, 8u);
    EXPECT_EQ(zelk_pmglob_range_add_hexa_range(r, 0x10000, kMax, 1, &err), 0);
    EXPECT_EQ(text_of(r), kFourByteBlocks);
    // The text is 120 bytes long, so 8 doubles through 16, 32 and 64 to 128.
    EXPECT_EQ(body(r)->capacity, 128u);
    zelk_pmglob_range_destroy(r);

    // A size of 0 would never double: the range starts at 4096.
    zelk_pm_utf8_range_buffer_size = 0;
    r = utf8_range();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(body(r)->capacity, 4096u);
    EXPECT_EQ(zelk_pmglob_range_add_hexa_range(r, 0x10000, kMax, 1, &err), 0);
    EXPECT_EQ(text_of(r), kFourByteBlocks);
    zelk_pmglob_range_destroy(r);
}

TEST_F(RangeTest, TextPastFourMebibytesFails) {
    zelk_pmglob_range *r = utf8_range();
    ASSERT_NE(r, nullptr);
    OutputCapture out;
    uint32_t cp = 0x10000;
    int rc = 0;
    // Steps of two keep the characters apart, so each adds its own alternative: four \xHH atoms
    // and a '|', 17 bytes, with no '|' before the first. 246723 of them make 4194290 bytes, and
    // one more would pass 0x400000 (4194304).
    for (; cp <= kMax && rc == 0; cp += 2)
        rc = zelk_pmglob_range_add_hexa_range(r, cp, cp, 1, &err);
    EXPECT_EQ(rc, -1);
    EXPECT_LE(cp, kMax) << "every other code point fits in 4 MiB";
    EXPECT_LE(body(r)->length, 0x400000u);
    // Together with the upper limit this shows that the text filled up to within one alternative
    // of the limit and that the failed add did not push it over.
    EXPECT_GT(body(r)->length, 0x400000u - 17);
    EXPECT_EQ(out.debug(), "zelk_pmutf8_range_make_sure_we_have_enough_space: need too much "
                           "memory. \n");
    EXPECT_EQ(err.type, 1);
    EXPECT_NE(err.message, nullptr);
    zelk_pmglob_range_destroy(r);
}

// ---- allocation failures ----

TEST_F(RangeTest, AllocationFailuresAreClean) {
    zelk_pm_utf8_range_buffer_size = 8; // growth on the way
    OutputCapture quiet;
    // Creates and destroys everything itself, so it can be run again and again with failures in
    // different places.
    auto op = [] {
        zelk_pm_error e;
        zelk_pm_error_init(&e);
        zelk_pmglob_range *cls = utf8_range();
        zelk_pmglob_range *dot = utf8_range();
        zelk_pmglob_range *one = utf8_range();
        // Any of the three may be null after a failed creation. The steps need all of them, while
        // the loop at the end destroys whichever exist.
        if (cls && dot && one) {
            zelk_pmglob_range_negate(cls);
            // Each step may fail; whatever failed, everything stays destroyable.
            const std::function<int()> steps[] = {
                [&] { return zelk_pmglob_range_add_hexa_range(cls, 'a', 'c', 0, &e); },
                [&] { return zelk_pmglob_range_add_range(dot, 0, kMax, 1, &e); },
                [&] { return zelk_pmglob_range_add_range(dot, '\n', '\n', 0, &e); },
                [&] { return zelk_pmglob_range_add_range(one, 0x20AC, 0x20AC, 1, &e); },
                [&] { return zelk_pmglob_range_merge(one, cls, 0); },
                [&] { return zelk_pmglob_range_merge(dot, one, 1); },
                [&] { return zelk_pmglob_range_handle_logical_range(cls, &e); },
                [&] { return zelk_pmglob_range_add_simple_backslash(one, 0xE9, 0xE9, &e); },
            };
            // Stops at the first failing step, as a caller would, and goes on to the cleanup with
            // ranges that may be half changed.
            for (const auto &step : steps)
                if (step() != 0)
                    break;
        }
        zelk_pmglob_range *ascii = zelk_pmglob_range_create(0);
        if (ascii)
            zelk_pmglob_range_destroy(ascii);
        for (zelk_pmglob_range *r : {cls, dot, one})
            if (r)
                zelk_pmglob_range_destroy(r);
    };
    // The lower bound guards against an empty pass in which hardly any allocation failed. The leak
    // check in TearDown then covers the failed runs too.
    EXPECT_GT(with_alloc_failures(op), 5);
    // Both messages must have turned up over the runs, which proves that failures reached the
    // growth of the text as well as the creation of an exclusion list. They are matched letter for
    // letter.
    for (const char *m :
         {"zelk_pmutf8_range_make_sure_we_have_enough_space: memory allocation failed. \n",
          "zelk_pmutf8_range_logical_range_create: memory allcoation failed. \n"})
        EXPECT_NE(quiet.debug().find(m), std::string::npos) << m;
}

} // namespace
