// Debug topics and levels, the printability rule, the debug printer, and what start-up reads
// from the environment (one process per environment).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/zelk_debug.h"
#include "foundation/zelk_tunables.h"
#include "platform/plat_os.h"
#include "support/debug_topics.h"
#include "support/output_capture.h"
#include "zelk_us_adaptor.h"

namespace {

// Each test starts from an empty registry and leaves one behind.
class DebugTopics : public ::testing::Test {
  protected:
    void SetUp() override { plat_td_reset(); }
    void TearDown() override { plat_td_reset(); }
};

TEST_F(DebugTopics, LevelWordsPrefixesAndTokens) {
    // One call to the flag setter and the registry it should leave. Names in absent must report
    // level -1, the answer for a topic that is not registered.
    struct Case {
        const char *topics, *level, *prefix;
        std::map<std::string, int> expect; // topic -> registered level
        std::vector<std::string> absent;
    };
    // The limit of 255 characters counts the prefix: "Z_" takes 2, which leaves 253 of the 300
    // letters. The names one letter longer and one shorter are checked as absent.
    const std::string long_token(300, 'q');
    // The level words run from NONE at 0 to INFO at 4 in any letter case, and a null, empty or
    // unknown word gives 3. Tabs, spaces, commas and line ends all separate tokens, empty tokens
    // register nothing, and token letters are turned to upper case.
    const Case cases[] = {
        {"pm", nullptr, "Z_", {{"Z_PM", 3}}, {"Z2_PM", "PM"}},
        {"pm", "NONE", "Z_", {{"Z_PM", 0}}, {}},
        {"pm", "err", "Z_", {{"Z_PM", 1}}, {}},
        {"pm", "Wrn", "Z_", {{"Z_PM", 2}}, {}},
        {"pm", "notice", "Z_", {{"Z_PM", 3}}, {}},
        {"pm", "INFO", "Z_", {{"Z_PM", 4}}, {}},
        {"pm", "loud", "Z_", {{"Z_PM", 3}}, {}},
        {"pm", "", "Z_", {{"Z_PM", 3}}, {}},
        {"\tpm,,dfa\r\nKw ",
         "info",
         "Z2_",
         {{"Z2_PM", 4}, {"Z2_DFA", 4}, {"Z2_KW", 4}},
         {"Z2_", "Z2_PM,,DFA"}},
        {"mixed_Case", nullptr, "FL_", {{"FL_MIXED_CASE", 3}}, {"FL_mixed_Case"}},
        {"pm", nullptr, nullptr, {{"PM", 3}}, {}},
        {long_token.c_str(),
         nullptr,
         "Z_",
         {{"Z_" + std::string(253, 'Q'), 3}},
         {"Z_" + std::string(254, 'Q'), "Z_" + std::string(252, 'Q')}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.topics).substr(0, 20) + " / " + (c.level ? c.level : "NULL"));
        // Most rows register the same name, so without this reset a topic left by the row before
        // could satisfy the next one.
        plat_td_reset();
        zelk_us_adaptor_set_debug_flags(c.topics, c.level, c.prefix);
        for (const auto &[name, level] : c.expect)
            EXPECT_EQ(registered_topic_level(name.c_str()), level) << name.substr(0, 20);
        for (const std::string &name : c.absent)
            EXPECT_EQ(registered_topic_level(name.c_str()), -1) << name.substr(0, 20);
    }
    plat_td_reset();
    zelk_us_adaptor_set_debug_flags(nullptr, "INFO", "Z_"); // nothing to register
    EXPECT_EQ(plat_td_max_level(), -1);
}

TEST_F(DebugTopics, PrintabilityRule) {
    const char flag_topic[] = "zelk_debug_multi_flag_define_debug_flag(0x00000200, 0)";
    const char two_flags[] = "zelk_debug_multi_flag_define_debug_flag(0x00000008, 0) | "
                             "zelk_debug_multi_flag_define_debug_flag(0x00000010, 0)";
    // Every token a flag text splits into, as the environment would register it.
    zelk_us_adaptor_set_debug_flags("pm dfa zelk_debug_multi_flag_define_debug_flag(0x00000200 0)",
                                    "WRN", "Z_");
    // A second call adds to the registry instead of replacing it: from here Z_PM and Z_DFA stand
    // at 2 while Z_KW stands at 4.
    zelk_us_adaptor_set_debug_flags("kw", "INFO", "Z_");

    struct Case {
        int level;
        const char *topic;
        bool printable;
    };
    // A topic text is split at bars and spaces, and one registered name at or above the message
    // level is enough. Level 4 with "Z_DFA Z_KW" prints because Z_KW is at 4, although Z_DFA is
    // only at 2. An unregistered name is refused even at level 0, a longer name such as Z_PMX does
    // not match Z_PM, and flag topics are refused although their tokens were registered above.
    const Case registered[] = {
        {2, "Z_PM", true},
        {3, "Z_PM", false},
        {4, "Z_KW", true},
        {1, "Z_PM", true},
        {2, "Z_HTAB|Z_DFA", true},
        {2, "Z_HTAB | Z_DFA", true},
        {3, "Z_HTAB | Z_DFA", false},
        {4, "Z_DFA Z_KW", true},
        {4, " | Z_KW | ", true},
        {0, "Z_HTAB", false},
        {2, "", false},
        {2, "Z_PMX", false},
        {2, flag_topic, false},
        {0, two_flags, false},
    };
    for (const Case &c : registered)
        EXPECT_EQ(zelk_debug_printable(c.level, c.topic), c.printable) << c.level << " " << c.topic;

    // "Z_ALL" makes every topic, flag topics included, printable at its level.
    zelk_us_adaptor_set_debug_flags("all", "NOTICE", "Z_");
    // Z_ALL is at 3, so level 3 prints for any text, even an empty one, and level 4 for Z_HTAB
    // does not. Z_KW still prints at 4 through its own entry.
    const Case with_all[] = {
        {3, "Z_HTAB", true},  {4, "Z_HTAB", false}, {3, flag_topic, true},
        {3, two_flags, true}, {4, "Z_KW", true},    {3, "", true},
    };
    for (const Case &c : with_all)
        EXPECT_EQ(zelk_debug_printable(c.level, c.topic), c.printable) << c.level << " " << c.topic;

    // All topics printable at a level, without Z_ALL.
    plat_td_reset();
    // With nothing registered even level 0 is refused, which shows that the reset removed Z_ALL
    // too.
    EXPECT_FALSE(zelk_debug_printable(0, flag_topic));
    // This switch needs no registered name: levels up to 2 print for any topic and level 3 does
    // not.
    plat_td_set_all_printable(2);
    EXPECT_TRUE(zelk_debug_printable(2, flag_topic));
    EXPECT_TRUE(zelk_debug_printable(1, "Z_ANYTHING"));
    EXPECT_FALSE(zelk_debug_printable(3, "Z_ANYTHING"));
}

TEST_F(DebugTopics, PrinterPassesTextThroughOnlyWhenPrintable) {
    zelk_us_adaptor_set_debug_flags("pm", "NOTICE", "Z_");
    OutputCapture out;
    int formatted = 0;
    // Used as an argument of the two messages that must not print. The macros have to test
    // printability before they evaluate their arguments, otherwise formatted would end at 2.
    auto count = [&] { return ++formatted; };
    ZELK_DPRINT_NOTICE("Z_PM", "a %d %s\n", 7, "b");
    ZELK_DPRINT_INFO("Z_PM", "not shown %d\n", count());
    ZELK_DPRINT_ERR("Z_DFA", "not shown %d\n", count());
    // These two calls take no topic or level and print whatever is registered. Their text follows
    // the earlier message directly, with nothing put in front.
    zelk_us_adaptor_kdprintf("x=%u ", 3u);
    zelk_us_adaptor_kdprintf_no_prefix("continued\n");
    EXPECT_EQ(out.debug(), "a 7 b\nx=3 continued\n");
    EXPECT_EQ(out.errors(), "");
    EXPECT_EQ(formatted, 0) << "arguments of a message that does not print were evaluated";
}

// Runs the probe with exactly this environment; returns its standard output.
std::string run_probe(const std::vector<std::string> &env, const std::vector<std::string> &args) {
    // The adaptor reads its environment at start-up, so a fresh process is the way to test each
    // setting without touching the environment of this one.
    std::string path = std::string(ZELK_PROBE_DIR) + "/adaptor_env_probe";
    std::vector<char *> argv{path.data()};
    // The argument vector wants writable char pointers, so the strings are copied first. The
    // pointers lead into args_copy, which must neither change nor go away before the spawn.
    std::vector<std::string> args_copy = args;
    for (std::string &a : args_copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // Same arrangement as for the arguments. With an empty env the child gets a list holding only
    // the closing null, so it inherits no variables from the test run.
    std::vector<std::string> env_copy = env;
    std::vector<char *> envp;
    for (std::string &e : env_copy)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    int fds[2];
    if (pipe(fds) != 0) {
        ADD_FAILURE() << "pipe: " << errno;
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in the child in the order they are added: the write end has to become
    // standard output before the original descriptors are closed.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    pid_t pid;
    // posix_spawn returns its error number instead of setting errno, which is why the failure
    // message below prints rc.
    int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its own copy of the write end before reading. While it stays open,
    // read never reports the end of the output and the loop below would hang.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        ADD_FAILURE() << "cannot start " << path << ": " << rc;
        return {};
    }
    std::string out;
    char buf[4096];
    ssize_t n;
    // Reads to the end before waiting for the child: a child blocked on a full pipe could not
    // exit, and waiting first would then never return. An interrupted read is tried again, while
    // any other error ends the loop.
    while ((n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A crash or a non-zero exit is recorded as a failure, but the output collected so far is
    // still returned for the caller to compare.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "probe status " << status;
    return out;
}

// A vector and not a map, because the order counts: the expected text is built by walking this
// list and must match the order in which the probe prints.
const std::vector<std::pair<std::string, int>> kTunableDefaults = {
    {"zelk_dfa_state_limit", 10000},
    {"zelk_dfa_should_limit_states", 1},
    {"zelk_pm_min_lss_size", 1},
    {"zelk_pm_utf8_range_buffer_size", 4096},
    {"zelk_pm_default_back_offset_to_search_match_start", 200},
    {"zelk_thin_nfa_full_tiers_num", 7},
    {"zelk_thin_nfa_max_partial_trans", 15},
    {"zelk_thin_nfa_optimize_contig_chars", 1},
    {"zelk_pm_allow_null_in_pattern", 0},
    {"zelk_pm_pcre_use_dfa_exec", 1},
    {"zelk_pm_stats_take_exec_time", 0},
};

TEST(AdaptorEnvironment, OneProcessPerCase) {
    struct Case {
        const char *what;
        std::vector<std::string> env;
        std::vector<std::string> extra_topics; // names the probe checks beside its own list
        std::vector<std::pair<std::string, int>> topics; // in the probe's order
        int max_level;
        std::map<std::string, int> tunables; // the ones off their defaults
        std::string printed;
    };
    // These four topics are at 3 in every case, whatever the environment says. This is why the
    // highest level stays 3 when ZELK_DEBUG_LEVEL asks for err.
    const std::vector<std::pair<std::string, int>> base = {
        {"Z_ERROR", 3}, {"Z_WARNING", 3}, {"Z2_ERROR", 3}, {"Z2_WARNING", 3}};
    // The topics of a case follow the four base ones, first those with Z_ and then those with Z2_,
    // as the probe prints them.
    auto with = [&](std::vector<std::pair<std::string, int>> more) {
        auto all = base;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    const std::string x300(300, 'x');
    // Each ZELK_DEBUG token is expected under both Z_ and Z2_, a ZELK_DEBUG_FLOW token under FL_
    // alone. In the long-token case the probe is asked about four extra names and must print two:
    // 2 + 253 and 3 + 252 characters both make 255. The messages about tunables appear only when
    // the misc topic is on, and follow the table's order although the environment lists them
    // differently.
    const Case cases[] = {
        {"nothing set", {}, {}, base, 3, {}, ""},
        {"empty tokens skipped",
         {"ZELK_DEBUG= pm, ,kw"},
         {},
         with({{"Z_PM", 3}, {"Z_KW", 3}, {"Z2_PM", 3}, {"Z2_KW", 3}}),
         3,
         {},
         ""},
        {"level word any case",
         {"ZELK_DEBUG=pm", "ZELK_DEBUG_LEVEL=Err"},
         {},
         with({{"Z_PM", 1}, {"Z2_PM", 1}}),
         3,
         {},
         ""},
        {"unknown level word",
         {"ZELK_DEBUG=pm", "ZELK_DEBUG_LEVEL=loud"},
         {},
         with({{"Z_PM", 3}, {"Z2_PM", 3}}),
         3,
         {},
         ""},
        {"two topics at info",
         {"ZELK_DEBUG=pm,dfa", "ZELK_DEBUG_LEVEL=info"},
         {},
         with({{"Z_PM", 4}, {"Z_DFA", 4}, {"Z2_PM", 4}, {"Z2_DFA", 4}}),
         4,
         {},
         ""},
        {"level alone registers nothing", {"ZELK_DEBUG_LEVEL=info"}, {}, base, 3, {}, ""},
        {"flow topics at info whatever the level",
         {"ZELK_DEBUG_FLOW=dfa", "ZELK_DEBUG_LEVEL=err"},
         {},
         with({{"FL_DFA", 4}}),
         4,
         {},
         ""},
        {"300-character token cut to 255",
         {"ZELK_DEBUG=" + x300},
         {"Z_" + std::string(253, 'X'), "Z_" + std::string(254, 'X'), "Z2_" + std::string(252, 'X'),
          "Z2_" + std::string(253, 'X')},
         with({{"Z_" + std::string(253, 'X'), 3}, {"Z2_" + std::string(252, 'X'), 3}}),
         3,
         {},
         ""},
        {"tunables in table order, letters read as 0",
         {"ZELK_DEBUG=misc", "zelk_pm_pcre_use_dfa_exec=0", "zelk_pm_min_lss_size=abc",
          "zelk_pm_utf8_range_buffer_size=8192"},
         {},
         with({{"Z_MISC", 3}, {"Z2_MISC", 3}}),
         3,
         {{"zelk_pm_min_lss_size", 0},
          {"zelk_pm_utf8_range_buffer_size", 8192},
          {"zelk_pm_pcre_use_dfa_exec", 0}},
         "Setting global parameter zelk_pm_min_lss_size to 0\n"
         "Setting global parameter zelk_pm_utf8_range_buffer_size to 8192\n"
         "Setting global parameter zelk_pm_pcre_use_dfa_exec to 0\n"},
        {"tunable set silently without Z_MISC",
         {"zelk_thin_nfa_max_partial_trans=3"},
         {},
         base,
         3,
         {{"zelk_thin_nfa_max_partial_trans", 3}},
         ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The whole output is built as one string and compared at once, so an extra, absent or
        // misplaced line fails the case as well as a wrong value.
        std::string expect = "init 0\n";
        for (const auto &[name, level] : c.topics)
            expect += "topic " + name + " " + std::to_string(level) + "\n";
        expect += "max " + std::to_string(c.max_level) + "\n";
        // Walks all the defaults, not just the changed ones, so a setting that also disturbed
        // another tunable would show.
        for (const auto &[name, value] : kTunableDefaults) {
            auto it = c.tunables.find(name);
            expect += "tunable " + name + " " +
                      std::to_string(it != c.tunables.end() ? it->second : value) + "\n";
        }
        expect += "printed:\n" + c.printed;
        EXPECT_EQ(run_probe(c.env, c.extra_topics), expect);
    }
}

TEST(Tunables, ResetPutsDefaultsBack) {
    // The tunables are plain globals. Both values differ from the defaults of 1 and 10000, and the
    // reset also keeps them from reaching later tests in this process.
    zelk_pm_min_lss_size = 9;
    zelk_dfa_state_limit = 1;
    zelk_tunables_reset_defaults();
    EXPECT_EQ(zelk_pm_min_lss_size, 1);
    EXPECT_EQ(zelk_dfa_state_limit, 10000);
}

} // namespace
