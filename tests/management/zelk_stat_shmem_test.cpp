// Named shared memory of the statistics framework: one segment between a writer and a reader
// process, its bounds, its permissions and who may own it.
#include "management/zelk_stat_shmem.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/plat_os.h"
#include "zelk_stat_fixture.h"

namespace {

// Gives each test its own segment name and an unopened 64-byte writer record, so the tests decide
// when the segment is created. Paths are built from the same name and suffix the library calls
// get, which lets the tests inspect the object from outside.
class StatShmemTest : public StatTest {
  protected:
    // The free comes first, then both objects are unlinked by name, because a test may have made
    // an object by hand or stopped before its own free. An unlink of something already gone just
    // fails, and its result is ignored.
    void TearDown() override {
        zelk_stat_shmem_free(&writer_);
        shm_unlink(object().c_str());
        shm_unlink((object() + ".lock").c_str());
        StatTest::TearDown();
    }
    // The segment's POSIX object for name.suffix.
    std::string object() const { return std::string(PLAT_SHM_PREFIX) + name_ + "." + suffix_; }
    // On Linux, POSIX shared memory objects show up as files under /dev/shm, so stat can check
    // mode, size and existence without opening the segment.
    std::string dev_path() const { return "/dev/shm" + object(); }

    std::string name_ = unique_name("shm");
    std::string suffix_ = "s";
    zelk_stat_shmem writer_{0, nullptr, 64, 0};
};

} // namespace

TEST_F(StatShmemTest, WriterAndReaderProcessesShareTheBytes) {
    const char text[] = "shared bytes";
    // No alloc call precedes this: the first write creates the segment. sizeof counts the
    // terminating null, so 13 bytes go to offsets 10 to 22 of 64.
    ASSERT_EQ(zelk_stat_shmem_write(&writer_, name_.c_str(), suffix_.c_str(),
                                    ZELK_STAT_SHMEM_WRITER, text, sizeof text, 10),
              0);
    struct stat st;
    ASSERT_EQ(stat(dev_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 64);
    ASSERT_EQ(stat((dev_path() + ".lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The child opens the segment by name through a fresh record instead of using its inherited
    // copy of writer_, so the bytes must come through the named object.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        zelk_stat_shmem reader{0, nullptr, 64, 0};
        char got[sizeof text] = {};
        int rc = zelk_stat_shmem_read(&reader, name_.c_str(), suffix_.c_str(),
                                      ZELK_STAT_SHMEM_READER, got, sizeof got, 10);
        bool same = rc == 0 && memcmp(got, text, sizeof text) == 0;
        // A reader's segment is never written.
        bool refused = zelk_stat_shmem_write(&reader, name_.c_str(), suffix_.c_str(),
                                             ZELK_STAT_SHMEM_READER, "x", 1, 0) == -1;
        // Freed by hand before _exit, since the parent's later stat checks what a reader's free
        // leaves behind.
        zelk_stat_shmem_free(&reader);
        // Test failures recorded in the child would not reach the parent, so the result travels as
        // the exit status. _exit also keeps the child out of TearDown, which would unlink the
        // parent's objects.
        _exit(same && refused ? 0 : 1);
    }
    int status = 0;
    // Waiting first guarantees that the reader's free has run before the segment is looked for
    // again.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The reader's free leaves the writer's segment in place.
    EXPECT_EQ(stat(dev_path().c_str(), &st), 0);

    // The segment is already open in this record, so the read succeeds with a null name and
    // suffix.
    char back[sizeof text] = {};
    EXPECT_EQ(zelk_stat_shmem_read(&writer_, nullptr, nullptr, ZELK_STAT_SHMEM_WRITER, back,
                                   sizeof back, 10),
              0);
    EXPECT_STREQ(back, text);

    zelk_stat_shmem_free(&writer_);
    // Free clears the handle but keeps the size. TearDown frees the same record again, so a second
    // free must be harmless.
    EXPECT_EQ(writer_.segment, 0u);
    EXPECT_EQ(writer_.size, 64u);
    EXPECT_NE(stat(dev_path().c_str(), &st), 0) << "the writer's free removes the segment";
    EXPECT_NE(stat((dev_path() + ".lock").c_str(), &st), 0);
}

TEST_F(StatShmemTest, RangesPastTheEndFail) {
    // A range is valid when offset plus length is at most 64: 63 + 1 fits, 64 + 1 does not. In the
    // last case 2 + 0xFFFFFFFF wraps to 1 in 32 bits, so a plain 32-bit sum would wrongly look in
    // range.
    struct Case {
        uint32_t length, offset;
        int rc;
    };
    for (const Case &c : {Case{1, 63, 0}, Case{1, 64, -1}, Case{64, 0, 0}, Case{65, 0, -1},
                          Case{2, 0xFFFFFFFFu, -1}}) {
        SCOPED_TRACE(c.offset);
        std::vector<char> data(c.length, 'x');
        EXPECT_EQ(zelk_stat_shmem_write(&writer_, name_.c_str(), suffix_.c_str(),
                                        ZELK_STAT_SHMEM_WRITER, data.data(), c.length, c.offset),
                  c.rc);
        EXPECT_EQ(zelk_stat_shmem_read(&writer_, name_.c_str(), suffix_.c_str(),
                                       ZELK_STAT_SHMEM_WRITER, data.data(), c.length, c.offset),
                  c.rc);
    }
}

TEST_F(StatShmemTest, SegmentsThatAreNotOursAreRefused) {
    const std::string alloc_failed = "zelk_stat_shmem_alloc: Failed to alloc shmem of size 64";
    // Made by someone else for everyone to read and write.
    int fd = shm_open(object().c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
    ASSERT_GE(fd, 0);
    // The umask trims the mode given to shm_open, for example 0666 to 0644, so the wide mode is
    // set explicitly.
    fchmod(fd, 0666);
    close(fd);
    EXPECT_EQ(
        zelk_stat_shmem_alloc(&writer_, name_.c_str(), suffix_.c_str(), ZELK_STAT_SHMEM_WRITER),
        -1);
    EXPECT_TRUE(out_.contains(alloc_failed)) << out_.text();
    // A refused alloc must leave no handle behind in the record.
    EXPECT_EQ(writer_.segment, 0u);
    EXPECT_EQ(writer_.mutex, 0u);

    // Ours alone: taken over and resized.
    fd = shm_open(object().c_str(), O_RDWR, 0);
    // Without O_CREAT this open succeeds only if the refused alloc left the foreign object in
    // place.
    ASSERT_GE(fd, 0);
    fchmod(fd, 0600);
    close(fd);
    ASSERT_EQ(
        zelk_stat_shmem_alloc(&writer_, name_.c_str(), suffix_.c_str(), ZELK_STAT_SHMEM_WRITER), 0);
    struct stat st;
    ASSERT_EQ(stat(dev_path().c_str(), &st), 0);
    // The object was created empty, so the 64 bytes come from the alloc that took it over.
    EXPECT_EQ(st.st_size, 64);

    // A reader refuses a segment smaller than its record.
    out_.clear();
    // One byte more than the 64 the segment has.
    zelk_stat_shmem reader{0, nullptr, 65, 0};
    EXPECT_EQ(
        zelk_stat_shmem_alloc(&reader, name_.c_str(), suffix_.c_str(), ZELK_STAT_SHMEM_READER), -1);
    EXPECT_TRUE(out_.contains("Failed to alloc shmem of size 65")) << out_.text();

    // No '/' in a name or suffix, and at most 255 characters.
    const std::string long_name(250, 'n');
    // In the last case each part is under 255 characters, but 250 + 6 is already 256 before any
    // prefix or separator is added.
    struct Case {
        const char *name, *suffix;
    };
    for (const Case &c : {Case{"a/b", "s"}, Case{"a", "../s"}, Case{long_name.c_str(), "123456"}}) {
        SCOPED_TRACE(c.suffix);
        out_.clear();
        zelk_stat_shmem other{0, nullptr, 8, 0};
        EXPECT_EQ(zelk_stat_shmem_alloc(&other, c.name, c.suffix, ZELK_STAT_SHMEM_WRITER), -1);
        EXPECT_TRUE(out_.contains("zelk_stat_shmem_alloc: Failed to alloc shmem of size 8 for "
                                  "shmem "))
            << out_.text();
    }
}
