// REM against PCRE as the reference, over the expressions of the common subset: PCRE compiles
// the body as (?:body), with \A for a leading '^' and \z for a final '$', under the same
// options. Without '$' the row's first queued offset is the least e for which PCRE matches
// within the first e + 1 bytes; with '$' the row reports length - 1 exactly when PCRE matches
// the subject. This program links the system's shared libpcre and not the library; the REM
// results come from zelk_rem_probe.
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <pcre.h>

#include "rem_differential_cases.h"
#include "utf8_class_cases.h"
#include "utf8_encode.h"

namespace {

using namespace rem_differential;

constexpr int kCaseCount = (int)(sizeof cases / sizeof cases[0]);

std::vector<std::string> probe_lines(const char *args = "") {
    std::vector<std::string> out;
    std::string cmd = std::string(ZELK_PROBE_DIR) + "/zelk_rem_probe " + args;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    std::string line;
    int c;
    while ((c = fgetc(p)) != EOF) {
        if (c == '\n') {
            out.push_back(line);
            line.clear();
        } else {
            line += (char)c;
        }
    }
    EXPECT_EQ(pclose(p), 0) << cmd;
    return out;
}

bool matches(pcre *re, const std::string &s, size_t len) {
    int ov[30];
    return pcre_exec(re, nullptr, s.data(), (int)len, 0, 0, ov, 30) >= 0;
}

// What the row should report for one subject.
int expected(pcre *re, const std::string &s, bool dollar) {
    if (dollar)
        return matches(re, s, s.size()) ? (int)s.size() - 1 : -1;
    // A match within a prefix stays one within every longer prefix: search the least.
    if (!matches(re, s, s.size()))
        return -1;
    size_t lo = 1, hi = s.size();
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        if (matches(re, s, mid))
            hi = mid;
        else
            lo = mid + 1;
    }
    return (int)lo - 1;
}

TEST(RemOracle, TheRowAgreesWithPcre) {
    const std::vector<std::string> lines = probe_lines();
    ASSERT_EQ(lines.size(), (size_t)kCaseCount * kFlagSets);
    int compared = 0;
    for (int i = 0; i < kCaseCount; i++) {
        std::string body = cases[i].expr;
        const bool caret = !body.empty() && body[0] == '^';
        if (caret)
            body.erase(0, 1);
        const bool dollar = !body.empty() && body.back() == '$';
        if (dollar)
            body.pop_back();
        const std::string pattern =
            std::string(caret ? "\\A" : "") + "(?:" + body + ")" + (dollar ? "\\z" : "");
        const std::vector<std::string> subjects = rem_differential::subjects(i);
        for (int f = 0; f < kFlagSets; f++) {
            SCOPED_TRACE(std::string(cases[i].expr) + " flag set " + std::to_string(f));
            const int options = f == kCaseless ? PCRE_CASELESS : f == kDotall ? PCRE_DOTALL : 0;
            const char *msg = nullptr;
            int at = 0;
            pcre *re = pcre_compile(pattern.c_str(), options, &msg, &at, nullptr);
            ASSERT_NE(re, nullptr) << pattern << ": " << msg;
            const std::string &line = lines[(size_t)i * kFlagSets + f];
            ASSERT_NE(line, "fail");
            std::istringstream got(line);
            int mismatches = 0;
            for (const std::string &s : subjects) {
                int rem = -2;
                got >> rem;
                int want = expected(re, s, dollar);
                if (rem != want && mismatches++ < 3)
                    ADD_FAILURE() << "subject \"" << s << "\": REM " << rem << ", PCRE " << want;
                compared++;
            }
            EXPECT_EQ(mismatches, 0);
            pcre_free(re);
        }
    }
    EXPECT_EQ(compared, kCaseCount * kFlagSets * kSubjects);
}

// REM's \s is [\t\n\f\r ]; PCRE 8.39's holds VT as well.
std::string pcre_text(std::string p) {
    const std::pair<std::string, std::string> swaps[] = {{"[^\\s]", "[^\\t\\n\\f\\r ]"},
                                                         {"[^\\S]", "[\\t\\n\\f\\r ]"}};
    for (const auto &sw : swaps)
        for (size_t at; (at = p.find(sw.first)) != std::string::npos;)
            p.replace(at, sw.first.size(), sw.second);
    return p;
}

// The classes of the pattern model in UTF-8 mode: rewritten into bytes and compiled by REM,
// against PCRE_UTF8 over every code point but the surrogates.
TEST(RemOracle, Utf8ClassesAgreeWithPcreOverEveryCodePoint) {
    const std::vector<std::string> lines = probe_lines("utf8");
    const size_t n = sizeof utf8_class_cases::cases / sizeof utf8_class_cases::cases[0];
    ASSERT_EQ(lines.size(), n);
    for (size_t i = 0; i < n; i++) {
        const char *pattern = utf8_class_cases::cases[i].pattern;
        SCOPED_TRACE(pattern);
        ASSERT_NE(lines[i], "fail");
        ASSERT_EQ(lines[i].size(), 0x110000u / 4);
        const std::string text = "^(?:" + pcre_text(pattern) + ")$";
        const char *msg = nullptr;
        int at = 0;
        pcre *re = pcre_compile(text.c_str(), PCRE_UTF8, &msg, &at, nullptr);
        ASSERT_NE(re, nullptr) << text << ": " << msg;
        int mismatches = 0;
        for (uint32_t cp = 0; cp < 0x110000; cp++) {
            if (cp >= 0xD800 && cp <= 0xDFFF)
                continue;
            const char h = lines[i][cp / 4];
            const int digit = h <= '9' ? h - '0' : h - 'a' + 10;
            const bool rem = (digit >> (cp % 4)) & 1;
            const std::string s = utf8(cp);
            int ov[30];
            const bool want = pcre_exec(re, nullptr, s.data(), (int)s.size(), 0, 0, ov, 30) >= 0;
            if (rem != want && mismatches++ < 3)
                ADD_FAILURE() << "U+" << std::hex << cp << ": REM " << rem << ", PCRE " << want;
        }
        EXPECT_EQ(mismatches, 0);
        pcre_free(re);
    }
}

} // namespace
