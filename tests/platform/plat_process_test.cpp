// The process runner: argument vectors passed as given, output lines, exit status, and a
// program that cannot be started.
#include "platform/plat_process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Runs argv to its end and returns each piece of output that VqPgetline hands over. The same
// status pointer goes to VqPopen and VqPclose, so after a normal run the caller reads what the
// close stored. If the open leaves p null, the empty list goes back before any read.
std::vector<std::string> lines_of(const char *const argv[], int *status) {
    std::vector<std::string> lines;
    VqProcess *p = nullptr;
    EXPECT_EQ(VqPopen(&p, argv, status), 0);
    if (p == nullptr)
        return lines;
    char buf[256];
    size_t len = 0;
    int rc;
    // A return of 1 means a piece was delivered and 0 means the output has ended. Any other value
    // also ends the loop and then fails the check after it.
    while ((rc = VqPgetline(p, buf, sizeof buf, &len)) == 1) {
        EXPECT_EQ(len, strlen(buf));
        lines.emplace_back(buf, len);
    }
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(VqPclose(p, status), 0);
    return lines;
}

TEST(PlatProcess, ArgumentsArriveAsGivenAndNoShellReadsThem) {
    char dir[] = "/tmp/zelk_proc_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string marker = std::string(dir) + "/X";
    const std::string tricky = "a b;touch " + marker + " $(touch " + marker + ")";
    // The backslash and n reach the program as two characters, and printf itself turns them into a
    // newline. It reuses the format for each remaining argument, so three words give three lines,
    // the empty one included. A shell would have expanded the star.
    const char *argv[] = {"printf", "%s\\n", tricky.c_str(), "", "*", nullptr};
    int status = -1;
    EXPECT_EQ(lines_of(argv, &status), (std::vector<std::string>{tricky, "", "*"}));
    EXPECT_EQ(status, 0);
    // Either the semicolon or the command substitution in the tricky word would have created this
    // file if a shell had parsed it.
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "a shell ran the words";
    rmdir(dir);
}

TEST(PlatProcess, LongLinesComeInPiecesAndTheExitStatusIsKept) {
    // With the 256-byte buffer of lines_of, 300 characters arrive as 255 plus the terminator and
    // then the remaining 45. The final word has no newline and still counts as a line.
    const std::string line(300, 'y');
    const std::string script = "printf '%s\\nend' " + line + "; exit 3";
    const char *argv[] = {"sh", "-c", script.c_str(), nullptr};
    int status = -1;
    EXPECT_EQ(lines_of(argv, &status),
              (std::vector<std::string>{line.substr(0, 255), line.substr(255), "end"}));
    EXPECT_EQ(status, 3);

    // Closing early still waits for a normal end.
    const char *many[] = {"seq", "1", "100000", nullptr};
    // The output of seq is 588,895 bytes and one line of it is read. Status 0 after the close
    // shows that the program was not ended by a signal, which would give 128 plus its number.
    VqProcess *p = nullptr;
    ASSERT_EQ(VqPopen(&p, many, &status), 0);
    char buf[256];
    size_t len = 0;
    EXPECT_EQ(VqPgetline(p, buf, sizeof buf, &len), 1);
    EXPECT_STREQ(buf, "1");
    EXPECT_EQ(VqPclose(p, &status), 0);
    EXPECT_EQ(status, 0);
}

TEST(PlatProcess, SystemWaitsAndGivesTheStatus) {
    struct Case {
        std::vector<const char *> argv;
        int rc, status;
    };
    // An exit code comes through unchanged and a signal gives 128 plus its number, so TERM gives
    // 143. In both cases the call itself returns 0. A program that cannot be started gives -1 with
    // status 127.
    const Case cases[] = {
        {{"true", nullptr}, 0, 0},
        {{"sh", "-c", "exit 7", nullptr}, 0, 7},
        {{"sh", "-c", "kill -TERM $$", nullptr}, 0, 128 + 15},
        {{"zelk-no-such-program", nullptr}, -1, 127},
        {{"/nonexistent/prog", nullptr}, -1, 127},
    };
    for (const Case &c : cases) {
        int status = -1;
        EXPECT_EQ(VqSystem(c.argv.data(), &status, 1), c.rc) << c.argv[0];
        EXPECT_EQ(status, c.status) << c.argv[0];
    }
}

TEST(PlatProcess, AMissingProgramIsAFailedRunNotACrash) {
    const char *argv[] = {"zelk-no-such-program", "x", nullptr};
    // Starting from a non-null value makes the later null check prove that the failed open cleared
    // the pointer.
    VqProcess *p = reinterpret_cast<VqProcess *>(1);
    int status = -1;
    errno = 0;
    EXPECT_EQ(VqPopen(&p, argv, &status), -1);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(status, 127);
    EXPECT_EQ(errno, ENOENT);
    // A vector with no program name is refused by both entry points.
    const char *empty[] = {nullptr};
    EXPECT_EQ(VqPopen(&p, empty, &status), -1);
    EXPECT_EQ(VqSystem(empty, &status, 1), -1);
    char buf[8];
    EXPECT_EQ(VqPgetline(nullptr, buf, sizeof buf, nullptr), -1);
    EXPECT_EQ(VqPclose(nullptr, &status), -1);
}

} // namespace
