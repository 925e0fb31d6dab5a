// Cyclic files: rotation before a write that would pass the size, the count of files kept,
// a write longer than the size; and the processor count and sleep seams beside them.
#include "platform/plat_cyclic.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "platform/plat_os.h"
#include "platform/plat_process.h"
#include "support/temp_dir.h"

namespace {

bool exists(const std::string &path) {
    return access(path.c_str(), F_OK) == 0;
}

TEST(PlatCyclic, RotationKeepsCountFiles) {
    TempDir dir;
    const std::string p = dir / "log";
    write_file(p, "old");
    PlatCyclicFile *f = CyclicFileOpen(p.c_str(), 10, 3);
    ASSERT_NE(f, nullptr);
    for (const char *w : {"aaaaaa", "bbbb", "cc", "dddddddd", "eeeeeeeeeeeeeeee", "f"})
        ASSERT_EQ(CyclicFileWrite(f, w, strlen(w)), 0) << w;
    CyclicFileClose(f);
    // "old" + "aaaaaa" fit; every later write that would pass 10 bytes rotates first ("cc"
    // joins "bbbb"); the 16 bytes fill a file alone; three files stay.
    EXPECT_EQ(read_file(p), "f");
    EXPECT_EQ(read_file(p + ".1"), "eeeeeeeeeeeeeeee");
    EXPECT_EQ(read_file(p + ".2"), "dddddddd");
    EXPECT_FALSE(exists(p + ".3"));

    // One file: rotation empties it.
    const std::string q = dir / "one";
    f = CyclicFileOpen(q.c_str(), 4, 1);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(CyclicFileWrite(f, "123", 3), 0);
    ASSERT_EQ(CyclicFileWrite(f, "45", 2), 0);
    CyclicFileClose(f);
    EXPECT_EQ(read_file(q), "45");
    EXPECT_FALSE(exists(q + ".1"));

    EXPECT_EQ(CyclicFileOpen((dir / "no/such/dir").c_str(), 10, 2), nullptr);
    EXPECT_EQ(CyclicFileWrite(nullptr, "x", 1), -1);
    CyclicFileClose(nullptr);
}

TEST(PlatProcessorCount, TheSetterFixesTheAnswer) {
    int n = 0;
    ASSERT_EQ(VqGetProcessorCount(&n), 1);
    EXPECT_GT(n, 0);
    plat_set_processor_count(7);
    EXPECT_EQ(VqGetProcessorCount(&n), 1);
    EXPECT_EQ(n, 7);
    plat_set_processor_count(-1);
    EXPECT_EQ(VqGetProcessorCount(&n), 0);
    plat_set_processor_count(0);
    EXPECT_EQ(VqGetProcessorCount(nullptr), 0);
}

TEST(PlatSleep, TheHookTakesTheSleep) {
    unsigned slept = 0;
    plat_set_sleep_hook([](unsigned s, void *ctx) { *static_cast<unsigned *>(ctx) += s; }, &slept);
    plat_sleep(3);
    plat_sleep(2);
    plat_set_sleep_hook(nullptr, nullptr);
    EXPECT_EQ(slept, 5u);
    plat_sleep(0);
}

} // namespace
