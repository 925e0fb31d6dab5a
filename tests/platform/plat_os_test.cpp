// Platform OS services: the topic registry, the output seam, error output, mutexes, the
// time seam and the private generator.
#include "platform/plat_os.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/output_capture.h"

namespace {

// Checks the platform services mostly by replacing what lies behind them: output goes to an
// OutputCapture or a captured standard stream, and the clock to a fake. print builds the va_list
// that tdFunc expects, so tests can pass plain arguments. The output sink, topic registry and time
// source are shared by the whole process, so tests put back what they change. The mutex tests use
// real threads and a forked child.
void print(int no_prefix, const char *format, ...) {
    va_list args;
    va_start(args, format);
    tdFunc(0, 0, 0, 5, 0, 0xffff, 0, no_prefix, format, args);
    va_end(args);
}

// Resets the registry before each test, so topics left by others cannot count, and after it, so
// its own topics do not leak.
class PlatTopics : public ::testing::Test {
  protected:
    void SetUp() override { plat_td_reset(); }
    void TearDown() override { plat_td_reset(); }
};

} // namespace

TEST_F(PlatTopics, RegistryKeepsTheHigherLevelAndSplitsAtBlanksAndBars) {
    // With no topic registered the maximum is -1, below every level, so even level 0 is not
    // printable.
    EXPECT_EQ(plat_td_max_level(), -1);
    EXPECT_EQ(tdTopicsPrintable(0, "Z_PM", 5, " |"), 0);
    tdAddTopic("Z_PM", 2, 5);
    tdAddTopic("Z_PM", 4, 5);
    tdAddTopic("Z_PM", 1, 5); // lower: ignored
    tdAddTopic("Z_DFA", 1, 5);
    EXPECT_EQ(plat_td_max_level(), 4);

    struct Case {
        int level;
        const char *topics;
        int want;
    };
    // A topic prints at its registered level and below, so Z_PM at 4 admits 1 and 4 but not 5. One
    // matching name in the text is enough, but it must match whole: Z_PMX and Z_P fail. The long
    // text splits at its blank into two unknown pieces and prints only when Z_DFA follows.
    const Case cases[] = {
        {4, "Z_PM", 1},
        {1, "Z_PM", 1},
        {5, "Z_PM", 0},
        {2, "Z_DFA", 0},
        {1, "Z_DFA", 1},
        {4, "Z_KW Z_PM", 1},
        {4, "Z_KW|Z_PM", 1},
        {4, "  Z_KW | Z_PM  ", 1},
        {4, "Z_KW | Z_DFA", 0},
        {1, "Z_PMX", 0},
        {1, "Z_P", 0},
        {1, "", 0},
        {1, " | ", 0},
        {1, "zelk_debug_multi_flag_define_debug_flag(0x00000200, 0)", 0},
        {1, "zelk_debug_multi_flag_define_debug_flag(0x00000200, 0)|Z_DFA", 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(tdTopicsPrintable(c.level, c.topics, 5, " |") != 0, c.want != 0)
            << c.level << " '" << c.topics << "'";
    EXPECT_EQ(tdTopicsPrintable(1, nullptr, 5, " |"), 0);
    EXPECT_EQ(tdAllPrintable(0, 5), 0);
}

TEST_F(PlatTopics, AllPrintableRaisesTheMaxLevelAndResetClearsEverything) {
    tdAddTopic("Z_PM", 1, 5);
    plat_td_set_all_printable(3);
    EXPECT_NE(tdAllPrintable(3, 5), 0);
    EXPECT_EQ(tdAllPrintable(4, 5), 0);
    EXPECT_EQ(plat_td_max_level(), 3);
    // Turning this off leaves the topics registered, so the maximum falls back from 3 to Z_PM's 1.
    plat_td_set_all_printable(-1);
    EXPECT_EQ(tdAllPrintable(0, 5), 0);
    EXPECT_EQ(plat_td_max_level(), 1);
    plat_td_reset();
    EXPECT_EQ(plat_td_max_level(), -1);
    EXPECT_EQ(tdTopicsPrintable(1, "Z_PM", 5, " |"), 0);
}

// A kept answer stays good while the generation word stays the same.
TEST_F(PlatTopics, EveryChangeMovesTheGeneration) {
    const std::function<void()> changes[] = {
        [] { tdAddTopic("Z_PM", 1, 5); },
        [] { tdAddTopic("Z_PM", 1, 5); }, // even one that changes no answer
        [] { plat_td_set_all_printable(2); },
        [] { plat_td_reset(); },
    };
    for (const auto &change : changes) {
        const uint32_t before = plat_td_generation();
        // Reading the generation must not move it, or a kept answer would look outdated at once.
        EXPECT_EQ(plat_td_generation(), before);
        change();
        EXPECT_NE(plat_td_generation(), before);
    }
}

TEST(PlatOutput, SinkReceivesExactlyTheFormattedText) {
    OutputCapture out;
    print(0, "%s: value %d\n", "fn", 42);
    print(1, "continued\n");
    std::string long_text(2000, 'x'); // longer than the printer's stack buffer
    print(0, "%s\n", long_text.c_str());
    EXPECT_EQ(out.debug(), "fn: value 42\ncontinued\n" + long_text + "\n");
    EXPECT_EQ(out.errors(), "");
}

TEST(PlatOutput, ErrorOutputAppendsTheErrnoTextOnlyForFlagMinusOne) {
    struct Case {
        int flag;
        const char *format;
        const char *want;
    };
    // The errno text goes in before a final newline, so the message stays on one line; a format
    // without a newline does not gain one.
    const Case cases[] = {
        {-1, "open %s failed\n", "open /x failed: No such file or directory\n"},
        {-1, "open %s failed", "open /x failed: No such file or directory"},
        {0, "open %s failed\n", "open /x failed\n"},
        {1, "open %s failed\n", "open /x failed\n"},
    };
    for (const Case &c : cases) {
        OutputCapture out;
        // Set after the capture is built, so nothing the constructor does can change the value
        // under test.
        errno = ENOENT;
        plat_error(1, c.flag, c.format, "/x");
        EXPECT_EQ(out.errors(), c.want);
        EXPECT_EQ(errno, ENOENT) << "errno is left as it was";
        EXPECT_EQ(out.debug(), "");
    }
    OutputCapture out;
    herror_func(0, 0, "diag %d\n", 7);
    EXPECT_EQ(out.errors(), "diag 7\n");
    EXPECT_EQ(dodebugprt, 0);
    EXPECT_EQ(g_MsgTypeThr, 0);
}

TEST(PlatOutput, WithoutASinkTextGoesToStderr) {
    ::testing::internal::CaptureStderr();
    print(0, "to stderr %d\n", 1);
    plat_error(0, 0, "error line\n");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "to stderr 1\nerror line\n");
}

TEST(PlatOutput, CommandChannelsGatherUntilFlushed) {
    OutputCapture out;
    // Printing and flushing must both leave errno alone, so a caller can print first and still
    // report the error.
    errno = EACCES;
    plat_print(PLAT_CHANNEL_OUT, "line %d\n", 1);
    plat_print(PLAT_CHANNEL_USAGE, "Usage: %s\n", "zt");
    plat_print(PLAT_CHANNEL_OUT, "line %d\n", 2);
    plat_print(PLAT_CHANNEL_ERROR, "ignored\n"); // only 2 and 3 gather
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(out.text(), "");
    plat_print_flush();
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(out.out(), "line 1\nline 2\n");
    EXPECT_EQ(out.usage(), "Usage: zt\n");
    EXPECT_EQ(out.errors(), "");
    plat_print_flush(); // nothing left
    EXPECT_EQ(out.out(), "line 1\nline 2\n");

    // Much text leaves on its own, in order.
    out.clear();
    std::string expect;
    // Each line is 66 bytes, so the loop prints 132000 bytes, enough to make the gathered text
    // leave before a flush.
    for (int i = 0; i < 2000; i++) {
        plat_print(PLAT_CHANNEL_OUT, "%04d %s\n", i, std::string(60, 'x').c_str());
        // Pads by hand to match %04d, so 7 becomes "0007" and the expected text does not depend on
        // the formatter under test.
        expect += (i < 10     ? "000"
                   : i < 100  ? "00"
                   : i < 1000 ? "0"
                              : "") +
                  std::to_string(i) + " " + std::string(60, 'x') + "\n";
    }
    // Some text must have arrived before the flush; the comparison after it then shows that
    // nothing was lost, doubled or reordered between the two.
    EXPECT_FALSE(out.out().empty());
    plat_print_flush();
    EXPECT_EQ(out.out(), expect);
}

TEST(PlatOutput, WithoutASinkCommandOutputGoesToStdoutAndUsageToStderr) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    plat_print(PLAT_CHANNEL_OUT, "out %d\n", 1);
    plat_print(PLAT_CHANNEL_USAGE, "usage\n");
    // Channel text is held until a flush, so without this call both captures could still be empty.
    plat_print_flush();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "usage\n");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "out 1\n");
}

TEST(PlatOutput, LinesFromManyThreadsNeverInterleave) {
    OutputCapture out;
    constexpr int kThreads = 4, kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; i++)
                print(0, "thread %d line %d %s\n", t, i, "payload-payload-payload");
        });
    for (auto &th : threads)
        th.join();
    // Read only after every thread has been joined, so the text is complete and no longer
    // changing.
    std::istringstream lines(out.debug());
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        int t = -1, i = -1;
        char payload[64] = {};
        // A line mixed from two threads would fail to give three fields or would spoil the
        // payload. The width 63 leaves room for the terminator in the 64-byte buffer.
        ASSERT_EQ(sscanf(line.c_str(), "thread %d line %d %63s", &t, &i, payload), 3) << line;
        EXPECT_STREQ(payload, "payload-payload-payload");
        count++;
    }
    EXPECT_EQ(count, kThreads * kLines);
}

TEST(PlatMutex, SerialisesThreads) {
    uintptr_t m = MtMutexCreate("test");
    ASSERT_NE(m, 0u);
    // Deliberately a plain long: without the lock, increments from the four threads would get lost
    // and the sum would miss 80000.
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; i++) {
                MtMutexLock(m);
                counter++;
                MtMutexUnLock(m);
            }
        });
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(counter, 80000);
    MtMutexDestroy(m);
    MtMutexDestroy(0); // no mutex: nothing to do

    MtBeginCS();
    MtEndCS();
}

// A mutex shared by name excludes another process, and a holder's death releases it.
TEST(PlatMutex, SharedByNameBetweenProcesses) {
    // The process id keeps test runs going on at the same time from sharing one mutex.
    const std::string name = "plat_mutex_test_" + std::to_string(getpid());
    const std::string object = std::string("/dev/shm") + PLAT_SHM_PREFIX + name + ".lock";
    uintptr_t m = MtMutexCreateShared(name.c_str());
    ASSERT_NE(m, 0u);
    struct stat st;
    ASSERT_EQ(stat(object.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The name becomes a single shared memory object, so one with a slash is refused with handle
    // 0.
    EXPECT_EQ(MtMutexCreateShared("a/b"), 0u);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Taken before the fork, so the child is certain to find the mutex held.
    MtMutexLock(m);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // If the child never gets the mutex, the alarm kills it after 10 seconds and the exit
        // status check fails.
        alarm(10);
        // Opens the mutex again by name rather than using the inherited handle, so the test covers
        // how an unrelated process would reach it.
        uintptr_t own = MtMutexCreateShared(name.c_str());
        MtMutexLock(own);
        (void)!write(fds[1], "x", 1);
        _exit(0); // dies holding it
    }
    // Gives the child time to reach its lock call. The pipe is then read without blocking, so an
    // empty pipe gives -1 instead of a wait.
    usleep(200 * 1000);
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    char c;
    EXPECT_EQ(read(fds[0], &c, 1), -1) << "the child got the mutex while this process held it";
    MtMutexUnLock(m);
    // Blocking again, so this read waits until the child has the mutex and writes its byte.
    fcntl(fds[0], F_SETFL, 0);
    EXPECT_EQ(read(fds[0], &c, 1), 1);
    int status = 0;
    // Waiting for the child first makes sure it is dead, so the lock below tests recovery and not
    // ordinary waiting.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // If the dead child's hold were not released, the lock would wait forever; the alarm ends the
    // process instead, and alarm(0) cancels it after success.
    alarm(10);
    MtMutexLock(m); // the dead child's hold is gone
    MtMutexUnLock(m);
    alarm(0);
    close(fds[0]);
    close(fds[1]);
    // Removing the name needs the handle, so it comes before the destroy; afterwards the object is
    // gone from /dev/shm.
    MtMutexRemoveShared(m);
    MtMutexDestroy(m);
    EXPECT_NE(stat(object.c_str(), &st), 0);
}

TEST(PlatTime, SourceSeamReplacesTheClock) {
    struct Fake {
        int seconds, micros, reads;
    } fake{1234, 567, 0};
    // The lambda captures nothing so that it can convert to a plain function pointer; the fake
    // reaches it through ctx.
    plat_set_time_source(
        [](int t[2], void *ctx) {
            auto *f = static_cast<Fake *>(ctx);
            f->reads++;
            t[0] = f->seconds;
            t[1] = f->micros;
        },
        &fake);
    int t[2] = {0, 0};
    GetTime(t);
    EXPECT_EQ(t[0], 1234);
    EXPECT_EQ(t[1], 567);
    EXPECT_EQ(fake.reads, 1);
    // The fake is a local variable, so the source must be reset before the test returns. The read
    // count staying at 1 shows that it is no longer called.
    plat_set_time_source(nullptr, nullptr);

    GetTime(t);
    EXPECT_EQ(fake.reads, 1);
    EXPECT_GT(t[0], 1600000000); // the real clock again
    EXPECT_GE(t[1], 0);
    EXPECT_LT(t[1], 1000000);
}

TEST(PlatTime, TimeOfDayText) {
    const char *old_tz = getenv("TZ");
    // Copied because setenv may invalidate the text that getenv returned.
    std::string saved = old_tz != nullptr ? old_tz : "";
    setenv("TZ", "UTC", 1);
    tzset();
    // Three whole days drop out; 3600 seconds make one hour and 62 make one minute and two
    // seconds.
    EXPECT_STREQ(sltime(86400 * 3 + 3600 + 62), "01:01:02");
    EXPECT_STREQ(sltime(0), "00:00:00");
    // An unset TZ is restored by unsetting it, because an empty TZ means UTC and not the system's
    // local zone.
    if (old_tz != nullptr)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(PlatRandom, PrivateGeneratorIsDeterministicPerSeed) {
    auto draw = [](unsigned seed) {
        plat_srand(seed);
        std::vector<int> v;
        for (int i = 0; i < 16; i++)
            v.push_back(plat_rand());
        return v;
    };
    // The second draw with 42 follows other draws, so it matches only if seeding restarts the
    // sequence completely.
    std::vector<int> a = draw(42), b = draw(42), c = draw(43);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    for (int x : a) {
        EXPECT_GE(x, 0);
        EXPECT_LE(x, INT_MAX);
    }
}

TEST(PlatRandom, KernelRandomBytesFillLargeBuffers) {
    // Large requests may come back from the kernel in pieces; every byte must still be set.
    std::vector<unsigned char> big(1 << 20, 0);
    ASSERT_EQ(ztrand_gen(big.data(), static_cast<int>(big.size())), 0);
    size_t zeros = 0;
    for (unsigned char b : big)
        zeros += b == 0;
    // Of 1048576 random bytes about 4096 are zero by chance, and the limit is 8192. The buffer
    // starts as zeros, so a sizeable part left unfilled would push the count over it.
    EXPECT_LT(zeros, big.size() / 128); // about 1/256 expected
    // A negative length and a null buffer are refused with -1.
    EXPECT_EQ(ztrand_gen(big.data(), -1), -1);
    EXPECT_EQ(ztrand_gen(nullptr, 1), -1);
}
