// Seeded expressions of the subset that REM and PCRE read alike, for the matcher-level
// differential: each case is one expression in one dialect under one set of compile flags,
// with seeded subjects. The probe (which links the library) runs whole matchers over them;
// the PCRE oracle (which links the system's libpcre) works out what each one must report.
// Shared by both, so it depends on neither.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace pm_differential {

// The compile flags the cases run under (values of ZELK_PM_COMP_NOT_DOTALL and _MULTILINE).
constexpr uint32_t kNotDotall = 0x2, kMultiline = 0x40;
constexpr uint32_t kCompileFlags[] = {0, kNotDotall, kMultiline, kMultiline | kNotDotall};
// The execution flags every subject runs under (ZELK_PM_EXEC_MATCH_START, and with
// ZELK_PM_EXEC_ALL_MATCHES).
constexpr uint32_t kExecFlags[] = {0x08000000, 0x08000000 | 0x20000000};
constexpr int kCases = 320;
constexpr int kSubjects = 8;
constexpr uint32_t kFirstSeed = 17000;

struct Case {
    uint32_t seed;
    std::string body; // the expression without anchors and metadata
    bool caret, dollar, caseless, rem;
    uint32_t comp;
    std::vector<std::string> subjects;

    // The text handed to zelk_pm_patterns_add_pattern.
    std::string text() const {
        std::string t = caret ? "^(" + body + ")" : body;
        if (dollar)
            t = (caret ? t : "(" + t + ")") + "$";
        return (caseless ? "{caseless}:" : "") + t;
    }
};

class Generator {
  public:
    explicit Generator(uint32_t seed) : rng_(seed) {}
    std::string alternation(int depth) {
        std::string s = sequence(depth);
        if (pick(4) == 0)
            s += "|" + sequence(depth);
        return s;
    }
    std::string subject() {
        static const char letters[] = "aabbcabxAB\n";
        std::string s;
        for (uint32_t n = pick(25); n > 0; n--)
            s += letters[pick(sizeof letters - 1)];
        return s;
    }
    uint32_t pick(uint32_t n) { return rng_() % n; }

  private:
    std::string sequence(int depth) {
        // A plain letter first, so that the expression has a literal for the first tier.
        std::string s(1, "abc"[pick(3)]);
        for (uint32_t n = pick(3); n > 0; n--)
            s += piece(depth);
        return pick(2) ? s : piece(depth) + s;
    }
    std::string piece(int depth) {
        static const char *quantifiers[] = {"", "", "", "?", "*", "+", "{1,2}", "{2}"};
        return atom(depth) + quantifiers[pick(8)];
    }
    std::string atom(int depth) {
        switch (pick(depth < 2 ? 10 : 8)) {
        case 0:
        case 1:
        case 2:
            return std::string(1, "abcx"[pick(4)]);
        case 3:
            return ".";
        case 4:
            return "[ab]";
        case 5:
            return "[^a]";
        case 6:
            return "\\n";
        case 7:
            return "[a-c]";
        default:
            return "(" + alternation(depth + 1) + ")";
        }
    }
    std::mt19937 rng_;
};

inline Case make_case(int i) {
    Case c;
    c.seed = kFirstSeed + uint32_t(i);
    Generator g(c.seed);
    c.body = g.alternation(0);
    c.caret = g.pick(4) == 0;
    c.dollar = g.pick(4) == 0;
    c.caseless = g.pick(4) == 0;
    c.rem = g.pick(2) == 0;
    c.comp = kCompileFlags[g.pick(4)];
    for (int k = 0; k < kSubjects; k++)
        c.subjects.push_back(g.subject());
    return c;
}

} // namespace pm_differential
