// What the UTF-8 rewriting means, against PCRE as the reference: PCRE in UTF-8 mode on the
// original expression matches a subject exactly when byte-mode PCRE on the rewritten text
// does. This program links the system's shared libpcre and not the library; the rewritten
// texts come from zelk_pm_utf8_probe.
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <pcre.h>

#include "utf8_encode.h"

namespace {

std::string hex(const std::string &s) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string unhex(const std::string &h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out += char(std::stoul(h.substr(i, 2), nullptr, 16));
    return out;
}

// The rewritten texts of exprs, "" for a failed rewrite.
std::vector<std::string> rewrite(const char *flavour, const std::vector<std::string> &exprs) {
    std::string cmd = std::string(ZELK_PROBE_DIR) + "/zelk_pm_utf8_probe " + flavour;
    for (const auto &e : exprs)
        cmd += " " + hex(e);
    std::vector<std::string> out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char line[1 << 16];
    while (std::fgets(line, sizeof line, p)) {
        std::string l(line);
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r'))
            l.pop_back();
        out.push_back(l == "-" ? std::string() : unhex(l));
    }
    EXPECT_EQ(pclose(p), 0) << cmd;
    return out;
}

// Seeded subjects of valid UTF-8 without 0x0B, weighted towards the characters the
// expressions name and their neighbours.
std::vector<std::string> subjects() {
    std::mt19937 rng(42);
    const uint32_t favourites[] = {'a',    'b',    'x',     '.',     '$',      '0',   '7',
                                   '_',    ' ',    '\n',    '\t',    '\r',     0xE9,  0xE8,
                                   0xFC,   0xFD,   0x20AC,  0xFF,    0x100,    0x7FF, 0x800,
                                   0xFFFF, 0x263A, 0x10000, 0x1F600, 0x10FFFF, 0x80,  0x7F};
    std::vector<std::string> out;
    for (int i = 0; i < 500; i++) {
        std::string s;
        int length = int(rng() % 7);
        for (int k = 0; k < length; k++) {
            uint32_t cp;
            switch (rng() % 4) {
            case 0:
            case 1:
                cp = favourites[rng() % (sizeof favourites / sizeof favourites[0])];
                break;
            case 2:
                cp = rng() % 0x80;
                break;
            default:
                cp = rng() % 0x110000;
                if (cp >= 0xD800 && cp <= 0xDFFF)
                    cp = 0x41;
            }
            if (cp == 0x0B)
                cp = 'a';
            put_utf8(s, cp);
        }
        out.push_back(s);
    }
    // And a few that the expressions are written to match.
    for (const char *s : {"a$", "axb",
                          "a\xC3\xA9"
                          "b",
                          ".", "\xC3\xA9\xE2\x82\xAC", "\xC3\xBC\xC3\xA9", "!x", "\xC3\xA9x",
                          "\xC3\xA9", "x\xF0\x9F\x98\x80y", "xy", "1a", "\xC4\x80"})
        out.push_back(s);
    return out;
}

pcre *compile(const std::string &text, int options) {
    const char *message;
    int offset;
    pcre *re = pcre_compile(text.c_str(), options, &message, &offset, nullptr);
    EXPECT_NE(re, nullptr) << hex(text) << ": " << (re ? "" : message);
    return re;
}

bool matches(pcre *re, const std::string &subject) {
    int ovector[30];
    int rc = pcre_exec(re, nullptr, subject.data(), int(subject.size()), 0, 0, ovector, 30);
    EXPECT_TRUE(rc >= 0 || rc == PCRE_ERROR_NOMATCH) << rc;
    return rc >= 0;
}

TEST(Utf8RewritingOracle, TheByteTextMatchesWhatTheUtf8ExpressionMatches) {
    const std::vector<std::string> exprs = {
        "a.b",
        "[.]",
        "a[$]",
        "[^\\w]x",
        "\\D",
        "[\xC3\xA9-\xC3\xBC]+",
        "(\xC3\xA9|\xE2\x82\xAC){2}",
        "\\\xC3\xA9",
        "[^\\x{100}-\\x{10FFFF}]",
        "[^\\s]",
        "[^\\S\\d]",
        "\\W\xC3\xA9*",
        "x[\xE2\x82\xAC\\x{1F600}]?y",
    };
    const std::vector<std::string> subject_list = subjects();
    for (const char *flavour : {"rem", "pcre"}) {
        std::vector<std::string> rewritten = rewrite(flavour, exprs);
        ASSERT_EQ(rewritten.size(), exprs.size()) << flavour;
        for (size_t i = 0; i < exprs.size(); i++) {
            SCOPED_TRACE(std::string(flavour) + " " + exprs[i] + " -> " + rewritten[i]);
            ASSERT_FALSE(rewritten[i].empty());
            pcre *utf8 = compile(exprs[i], PCRE_UTF8);
            pcre *bytes = compile(rewritten[i], 0);
            ASSERT_TRUE(utf8 && bytes);
            int agreeing = 0;
            for (const std::string &s : subject_list) {
                bool expected = matches(utf8, s);
                EXPECT_EQ(matches(bytes, s), expected) << "subject " << hex(s);
                agreeing += expected;
            }
            // Each expression matches some subjects and misses others, or the check is idle.
            EXPECT_GT(agreeing, 0);
            EXPECT_LT(agreeing, int(subject_list.size()));
            pcre_free(utf8);
            pcre_free(bytes);
        }
    }
}

} // namespace
