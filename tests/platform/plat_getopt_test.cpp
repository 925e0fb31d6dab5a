// vqgetopt: POSIX option strings over the caller's state words.
#include "platform/plat_getopt.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/plat_os.h"
#include "support/output_capture.h"

namespace {

// A parse written out: each option as its letter, "=arg" when it has one, blank-separated,
// then "|" and the index of the first word left.
struct Parser {
    std::vector<std::string> words;
    std::vector<char *> argv;
    char *optarg = nullptr;
    int optind = 1;

    explicit Parser(std::vector<std::string> w) : words(std::move(w)) {
        words.insert(words.begin(), "prog");
        for (auto &s : words)
            argv.push_back(s.data());
        argv.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(words.size()); }
    // One step: the letter and its argument as text, or "" at the end.
    std::string step(const char *options, const char *takes_arg) {
        int c = vqgetopt(argc(), argv.data(), options, 1, &optarg, &optind);
        if (c == -1)
            return "";
        std::string s(1, static_cast<char>(c));
        if (strchr(takes_arg, c) != nullptr && c != '?' && c != ':')
            s += "=" + std::string(optarg != nullptr ? optarg : "(null)");
        return s;
    }
    std::string run(const char *options, const char *takes_arg) {
        std::string trace;
        for (std::string s; !(s = step(options, takes_arg)).empty();)
            trace += s + " ";
        return trace + "|" + std::to_string(optind);
    }
};

TEST(PlatGetopt, ParsesPosixOptionStringsWithoutPermuting) {
    const char *opts = "hxum:t:f:v:ke:i:s:d:p:z";
    const char *with_arg = "mtfveisdp";
    struct Case {
        std::vector<std::string> words;
        const char *want;
    };
    const Case cases[] = {
        {{}, "|1"},
        {{"-k"}, "k |2"},
        {{"-kxz"}, "k x z |2"},                 // a cluster
        {{"-mzt", "a"}, "m=zt |2"},             // attached argument
        {{"-m", "zt", "a", "-k"}, "m=zt |3"},   // separate; stops at the first word
        {{"-km", "zt", "+", "a"}, "k m=zt |3"}, // a cluster ending in an argument letter
        {{"-kmzt"}, "k m=zt |2"},               // ... with the argument attached
        {{"-m", "-k"}, "m=-k |3"},              // an argument may start with '-'
        {{"-q", "-k"}, "? k |3"},               // unknown letter
        {{"-kqx"}, "k ? x |2"},                 // unknown letter inside a cluster
        {{"-k", "-m"}, "k ? |3"},               // missing argument
        {{"-k", "--", "-x"}, "k |3"},           // "--" ends the options and is skipped
        {{"-k", "-", "-x"}, "k |2"},            // "-" alone is a word
        {{"0", "-k"}, "|1"},                    // no permutation
        {{"-t", "WRN", "-f", "COMMON"}, "t=WRN f=COMMON |5"},
        {{"-s", ""}, "s= |3"}, // an empty argument is an argument
        {{"-:"}, "? |2"},      // ':' is never a letter
    };
    for (const Case &c : cases) {
        OutputCapture quiet;
        Parser p(c.words);
        EXPECT_EQ(p.run(opts, with_arg), c.want) << testing::PrintToString(c.words);
    }
}

TEST(PlatGetopt, AWordRepeatedInTwoSlotsIsParsedTwice) {
    // The same text in two slots: an attached argument never reads as a cluster's place.
    char word[] = "-mzt";
    char prog[] = "prog";
    char *argv[] = {prog, word, word, nullptr};
    char *optarg = nullptr;
    int optind = 1;
    EXPECT_EQ(vqgetopt(3, argv, "m:k", 1, &optarg, &optind), 'm');
    EXPECT_STREQ(optarg, "zt");
    EXPECT_EQ(vqgetopt(3, argv, "m:k", 1, &optarg, &optind), 'm');
    EXPECT_STREQ(optarg, "zt");
    EXPECT_EQ(vqgetopt(3, argv, "m:k", 1, &optarg, &optind), -1);
    EXPECT_EQ(optind, 3);
}

TEST(PlatGetopt, ReportsOnTheUsageChannelUnlessTheStringStartsWithAColon) {
    {
        OutputCapture out;
        Parser p({"-q", "-m"});
        EXPECT_EQ(p.run("m:", "m"), "? ? |3");
        EXPECT_EQ(out.text(), "");
        plat_print_flush();
        EXPECT_EQ(out.usage(),
                  "prog: illegal option -- q\nprog: option requires an argument -- m\n");
    }
    {
        OutputCapture out;
        Parser p({"-q", "-m"});
        EXPECT_EQ(p.run(":m:", "m"), "? : |3");
        plat_print_flush();
        EXPECT_EQ(out.text(), "");
    }
    {
        OutputCapture out;
        Parser p({"-q"});
        EXPECT_EQ(vqgetopt(p.argc(), p.argv.data(), "m:", 0, &p.optarg, &p.optind), '?');
        plat_print_flush();
        EXPECT_EQ(out.text(), "");
    }
}

TEST(PlatGetopt, TwoParsersInterleavedKeepTheirOwnPlaces) {
    Parser a({"-kx", "-m", "zt", "w"});
    Parser b({"-zm", "ruk", "-k"});
    const char *opts = "xkzm:";
    std::string ta, tb;
    for (bool more_a = true, more_b = true; more_a || more_b;) {
        if (more_a) {
            std::string s = a.step(opts, "m");
            more_a = !s.empty();
            ta += s + " ";
        }
        if (more_b) {
            std::string s = b.step(opts, "m");
            more_b = !s.empty();
            tb += s + " ";
        }
    }
    EXPECT_EQ(ta, "k x m=zt  ");
    EXPECT_EQ(a.optind, 4);
    EXPECT_EQ(tb, "z m=ruk k  ");
    EXPECT_EQ(b.optind, 4);
}

TEST(PlatGetopt, RefusesMissingStateWords) {
    char prog[] = "prog", k[] = "-k";
    char *argv[] = {prog, k, nullptr};
    int optind = 1;
    char *optarg = nullptr;
    EXPECT_EQ(vqgetopt(2, argv, "k", 1, nullptr, &optind), -1);
    EXPECT_EQ(vqgetopt(2, argv, "k", 1, &optarg, nullptr), -1);
    EXPECT_EQ(vqgetopt(2, nullptr, "k", 1, &optarg, &optind), -1);
    EXPECT_EQ(vqgetopt(2, argv, "k", 1, &optarg, &optind), 'k');
}

} // namespace
