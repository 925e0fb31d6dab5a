// REM against PCRE as the reference, over the expressions of the common subset: PCRE compiles
// the body as (?:body), with \A for a leading '^' and \z for a final '$', under the same
// options. Without '$' the row's first queued offset is the least e for which PCRE matches
// within the first e + 1 bytes; with '$' the row reports length - 1 exactly when PCRE matches
// the subject. This program links the system's shared libpcre and not the library; the REM
// results come from zelk_rem_probe.
#include <algorithm>
#include <cstdio>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <pcre.h>

#include "pm_differential_cases.h"
#include "rem_differential_cases.h"
#include "utf8_class_cases.h"
#include "utf8_encode.h"

namespace {

using namespace rem_differential;

constexpr int kCaseCount = (int)(sizeof cases / sizeof cases[0]);

std::vector<std::string> probe_lines(const char *args = "") {
    std::vector<std::string> out;
    std::string cmd = std::string(ZELK_PROBE_DIR) + "/zelk_rem_probe " + args + " 2>/dev/null";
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

// ---- whole matchers ----

using Report = std::pair<int, int>; // end, start
using Reports = std::vector<Report>;

std::string shown(const std::string &s) {
    std::string out;
    for (char ch : s)
        out += ch == '\n' ? std::string("\\n") : std::string(1, ch);
    return out;
}

std::string shown(const Reports &r) {
    std::string out;
    for (auto [end, start] : r)
        out += " " + std::to_string(end) + "," + std::to_string(start);
    return out.empty() ? " (none)" : out;
}

Reports parse_reports(const std::string &field) {
    Reports r;
    std::istringstream in(field);
    std::string item;
    while (in >> item) {
        const size_t comma = item.find(',');
        r.push_back({std::stoi(item.substr(0, comma)), std::stoi(item.substr(comma + 1))});
    }
    return r;
}

// Every match (start, end) of the expression in the subject, ends inclusive and matches
// non-empty: all that PCRE's DFA matcher finds anchored at each start.
std::vector<std::pair<int, int>> every_match(pcre *re, const std::string &s) {
    std::vector<std::pair<int, int>> all;
    std::vector<int> ws(20000), ov(2 * 64);
    for (int start = 0; start < (int)s.size(); start++) {
        int rc = pcre_dfa_exec(re, nullptr, s.data(), (int)s.size(), start, PCRE_ANCHORED,
                               ov.data(), (int)ov.size(), ws.data(), (int)ws.size());
        for (int k = 0; k < rc; k++)
            if (ov[2 * k + 1] > start)
                all.push_back({start, ov[2 * k + 1] - 1});
    }
    return all;
}

// The chain of earliest ends: from the data's start, the earliest end of a match, then the
// earliest end of a match that starts after it, and so on; with the latest start of each.
Reports earliest_ends(const std::vector<std::pair<int, int>> &matches, bool all) {
    Reports chain;
    for (int from = 0;;) {
        int end = -1, start = -1;
        for (auto [ms, me] : matches)
            if (ms >= from && (end < 0 || me < end))
                end = me;
        if (end < 0)
            break;
        for (auto [ms, me] : matches)
            if (ms >= from && me == end)
                start = std::max(start, ms);
        chain.push_back({end, start});
        if (!all)
            break;
        from = end + 1;
    }
    return chain;
}

// PCRE's shortest leftmost matches, one after another from where the last one ended.
Reports shortest_leftmost(pcre *re, const std::string &s, bool all) {
    Reports found;
    std::vector<int> ws(128000);
    for (int from = 0;;) {
        int ov[3];
        int rc = pcre_dfa_exec(re, nullptr, s.data(), (int)s.size(), from, PCRE_DFA_SHORTEST, ov, 3,
                               ws.data(), (int)ws.size());
        if (rc < 0 || ov[1] <= from)
            break;
        found.push_back({ov[1] - 1, ov[0]});
        if (!all)
            break;
        from = ov[1];
    }
    return found;
}

// Whether one run's reports are what the engine that confirms the pattern gives: REM the
// chain of earliest ends (with the latest start of each), PCRE its shortest leftmost
// matches. A first tier alone reports where its strings end: the earliest end first, with
// all matches every end of that chain and maybe more, each the end of a match that starts
// at the reported start.
bool as_expected(const std::string &kind, pcre *re, const std::string &s, bool all,
                 const Reports &got, Reports *want) {
    if (kind == "pcre") {
        *want = shortest_leftmost(re, s, all);
        return got == *want;
    }
    const auto matches = every_match(re, s);
    *want = earliest_ends(matches, all);
    if (kind == "rem")
        return got == *want;
    if (got.empty() || want->empty() || !all)
        return got.size() == want->size() &&
               (got.empty() || (got[0].first == (*want)[0].first &&
                                std::count(matches.begin(), matches.end(),
                                           std::make_pair(got[0].second, got[0].first))));
    size_t k = 0;
    for (size_t i = 0; i < got.size(); i++) {
        if (i > 0 && got[i].first <= got[i - 1].first)
            return false;
        if (!std::count(matches.begin(), matches.end(),
                        std::make_pair(got[i].second, got[i].first)))
            return false;
        if (k < want->size() && got[i].first == (*want)[k].first)
            k++;
    }
    return k == want->size();
}

TEST(RemOracle, MatchersReportWhatPcreFinds) {
    namespace pd = pm_differential;
    using pd::kCases, pd::kExecFlags, pd::kMultiline, pd::kNotDotall;
    const std::vector<std::string> lines = probe_lines("pm");
    ASSERT_EQ(lines.size(), (size_t)kCases);
    int compiled = 0, runs = 0, with_matches = 0, mismatches = 0;
    for (int i = 0; i < kCases; i++) {
        const pd::Case c = pd::make_case(i);
        if (lines[i] == "fail")
            continue;
        compiled++;
        std::vector<std::string> fields;
        std::istringstream in(lines[i]);
        for (std::string f; std::getline(in, f, ';');)
            fields.push_back(f);
        while (fields.size() < 1 + pd::kSubjects * std::size(kExecFlags))
            fields.push_back("");
        const std::string kind = fields[0];
        // REM reads a leading '^' and a final '$' as anchors of the whole text; a '$' ends
        // the data unless multiline.
        const bool ml = c.comp & kMultiline;
        const std::string body = "(?:" + c.body + ")";
        const std::string pattern = c.rem ? std::string(c.caret ? (ml ? "^" : "\\A") : "") + body +
                                                (c.dollar ? (ml ? "$" : "\\z") : "")
                                          : c.text().substr(c.caseless ? 11 : 0);
        int options = (c.comp & kNotDotall) ? 0 : PCRE_DOTALL;
        options |= (ml ? PCRE_MULTILINE : 0) | (c.caseless ? PCRE_CASELESS : 0);
        if (!c.rem)
            options |= PCRE_NO_AUTO_CAPTURE | PCRE_UNGREEDY;
        // Every match, for the REM and first-tier rows: auto-possessification would hide the
        // shorter ones (the PCRE row keeps the engine's own options).
        if (kind != "pcre")
            options |= PCRE_NO_AUTO_POSSESS;
        const char *msg = nullptr;
        int at = 0;
        pcre *re = pcre_compile(pattern.c_str(), options, &msg, &at, nullptr);
        ASSERT_NE(re, nullptr) << pattern << ": " << msg;
        size_t field = 1;
        for (const std::string &s : c.subjects) {
            for (uint32_t flags : kExecFlags) {
                const bool all = flags & 0x20000000;
                const Reports got = parse_reports(fields[field++]);
                Reports want;
                const bool same = as_expected(kind, re, s, all, got, &want);
                runs++;
                with_matches += !want.empty();
                if (!same && mismatches++ < 10)
                    ADD_FAILURE() << "seed " << c.seed << " " << (c.rem ? "REM" : "PCRE") << " "
                                  << c.text() << " comp 0x" << std::hex << c.comp << std::dec
                                  << " (" << kind << ") over \"" << shown(s) << "\""
                                  << (all ? " all" : "") << ": got" << shown(got) << ", want"
                                  << shown(want);
            }
        }
        pcre_free(re);
    }
    EXPECT_EQ(mismatches, 0);
    // A differential that compares nothing proves nothing.
    EXPECT_GE(compiled, kCases * 3 / 4);
    EXPECT_GE(with_matches, runs / 5);
}

} // namespace
