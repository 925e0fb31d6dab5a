// REM expressions of the subset REM and PCRE read alike, and the seeded subjects both sides
// of the differential run over. Shared by the REM probe (which links the library), the PCRE
// oracle (which links the system's libpcre and not the library) and the threads test; so it
// depends on neither.
#pragma once

#include <cctype>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace rem_differential {

struct Case {
    const char *expr;  // REM text; a leading '^' and a final '$' are anchors
    const char *extra; // bytes the classes and escapes stand for, added to the subjects
};

inline const Case cases[] = {
    {"abc", ""},
    {"hello world", ""},
    {"a.c", "xz"},
    {"[a-c]x", "d"},
    {"[^a-c]x", "d"},
    {"x[a-cq-t]{2,4}y", "rs"},
    {"\\d+z", "0795"},
    {"\\w\\s\\w", "q9_ \t\r"},
    {"[\\d_]z", "38"},
    {"a\\D\\W", "1 ."},
    {"\\x41b", "A"},
    {"\\101b", "A"},
    {"ab*c", ""},
    {"ab+c", ""},
    {"ab?c", ""},
    {"ba{3}", ""},
    {"ba{2,}c", ""},
    {"ba{1,3}c", ""},
    {"x(ab){0,}y", ""},
    {"x(ab){2,}y", ""},
    {"(a|bc){1,3}d", ""},
    {"abc|abd", ""},
    {"foo|foobar|fob", ""},
    {"^ab", ""},
    {"^a.c", "q"},
    {"^(a|b)+c", ""},
    {"ab$", ""},
    {"a[bc]*$", ""},
    {"^a.b$", "q"},
    {"(ab|a)c", ""},
    {"a(b|c)*d", ""},
    {"(a*)*b", ""},
    {"\\.\\*", ".*"},
    {"[a-z]+@[a-z]+", "mq"},
    {"(GET|POST) /", ""},
    {"^x(ab){2,}y$", ""},
};

inline constexpr int kSubjects = 2000;
inline constexpr int kMaxLength = 48;

// Flag sets: none, caseless, dotall.
enum { kPlain = 0, kCaseless = 1, kDotall = 2, kFlagSets = 3 };

// The expression's own bytes, the extra ones, their other letter case, '\n' and two more;
// never 0x0B, which PCRE's \s holds and REM's does not.
inline std::string alphabet(const Case &c) {
    std::string a = std::string(c.expr) + c.extra + "\n#\xE9";
    std::string out;
    for (unsigned char ch : a) {
        for (unsigned char v :
             {ch, (unsigned char)std::toupper(ch), (unsigned char)std::tolower(ch)})
            if (v != 0x0B && out.find((char)v) == std::string::npos)
                out += (char)v;
    }
    return out;
}

inline std::vector<std::string> subjects(int case_index) {
    const std::string a = alphabet(cases[case_index]);
    std::mt19937 rng(1000u + (uint32_t)case_index);
    std::vector<std::string> out;
    for (int i = 0; i < kSubjects; i++) {
        size_t len = 1 + rng() % kMaxLength;
        std::string s;
        for (size_t k = 0; k < len; k++)
            s += a[rng() % a.size()];
        out.push_back(s);
    }
    return out;
}

} // namespace rem_differential
