// "ctl kdebug" through the kernel simulator: options and their failures, the merge of the
// buffer arrays, one cycle and -f cycles, saved and written files, cyclic files, the devices'
// logs and signals; and the combined debug command.
#include "zelk_debug.h"

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <random>

#include "management/management_fixture.h"
#include "management/zelk_kdebug_internal.h"
#include "platform/plat_process.h"
#include "support/fake_tools.h"
#include "support/kdebug_records.h"

namespace {

// Kernel debug buffers are queued in the simulator, the kdebug command runs over them, and its
// output, files and read requests are compared with what the records should give. The Kdebug
// fixture fixes the surroundings: two processors, UTC, a sleep that is merely counted, and one
// known module. The Merge fixture leaves the command out and calls merge_all_vss on two arrays
// filled by hand, with a plain reference merge as a second opinion. A test that runs the command
// again calls fresh() when queues and hooks must go, and forget() when earlier output and requests
// must not count.
const std::string kDashes = std::string(53, '-') + "\n";
// The enabled-options listing each run prints first, for the fixture's module.
const std::string kListing = "No Kernel debugging buffer allocated\n"
                             "HOST:\nModule: zt\nEnabled Kernel debugging options: a \n"
                             "Messaging threshold set to type=Wrn freq=Common\n\n" +
                             kDashes;

// A compact record ending its line, "r<seq>", merged by order.
KRec rec(uint32_t seq, uint32_t order, uint16_t flags = 0) {
    KRec r = krec_compact('T', "r" + std::to_string(seq), seq, order);
    // Bit 0 is the one the merge looks at: a record carrying it goes ahead of those without it.
    r.flags = flags;
    return r;
}

// Number 4 gives "@;4;[cpu_0];[zt4_0];r4;" on its own line, matching what rec(4, ...) prints. User
// mode needs another prefix, as it shows the system and a thread in place of the processor.
std::string printed(std::initializer_list<uint32_t> seqs, const char *prefix = ";[cpu_0];") {
    std::string s;
    for (uint32_t q : seqs)
        s += "@;" + std::to_string(q) + prefix + "[zt4_0];r" + std::to_string(q) + ";\n";
    return s;
}

// A signal handler gets no context pointer, so the count has to be global.
int g_marker_calls = 0;
void marker_handler(int) {
    g_marker_calls++;
}

// Owns the state the command depends on, and undoes the process-wide part after each test.
class Kdebug : public ManagementTest {
  protected:
    // Raised by the sleep hook, so a test can count the pauses without waiting for them.
    int sleeps = 0;
    int reads_seen = 0;

    void SetUp() override {
        // The base comes first, since fresh() already works on its simulator.
        ManagementTest::SetUp();
        fresh();
        // The kernel is read into one buffer per processor; a fixed count makes the number of
        // buffers the same on any machine.
        plat_set_processor_count(2);
        // The hook gets the address of this fixture's counter, so it must be removed before the
        // fixture goes away.
        plat_set_sleep_hook([](unsigned, void *ctx) { ++*static_cast<int *>(ctx); }, &sleeps);
        const char *tz = getenv("TZ");
        saved_tz_ = tz != nullptr ? tz : "";
        had_tz_ = tz != nullptr;
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override {
        plat_set_processor_count(0);
        plat_set_sleep_hook(nullptr, nullptr);
        // A raised stop would silence the printer in the next test.
        zelk_kdebug_stop = 0;
        if (had_tz_)
            setenv("TZ", saved_tz_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
        ManagementTest::TearDown();
    }
    // Returns the simulator to one module, no devices, no queued reads and no hooks. It does not
    // touch the user mode, which some tests reset separately.
    void fresh() {
        zelk_debug_test_reset();
        // kListing spells out this module's name, option and threshold, so the two must change
        // together.
        sim.modules = {{"zt", {"a"}, {"a"}, 2, 5}};
        sim.device_modules.clear();
        sim.debug_reads.clear();
        sim.fail_if = nullptr;
        sim.tamper = nullptr;
        devices(0);
    }
    // The command learns the number of devices from this parameter on instance 0.
    void devices(int n) {
        sim.set_param("num_of_pzl_devices", sim_int(n), SimPlace::instance(0), "", 0);
    }
    // With a count of 1 the one virtual system is number 0.
    void user_mode(int vs_count) {
        plat_set_user_mode(1);
        host.vs_info = {vs_count};
    }
    int kdebug(Words w, int tool = 1) { return zelk_kdebug_command(w.argc(), w.argv(), tool); }
    std::vector<SimRequest> reads() const { return sim.of(ZELK_IOCTL_DEBUG_READ); }
    // Raises sig at the n-th debug read (1-based), counting from now.
    void signal_at_read(int n, int sig = SIGINT) {
        reads_seen = 0;
        // The hook sees each request, so it counts debug reads alone. It takes the place of any
        // other tamper hook, so a test cannot combine the two.
        sim.tamper = [this, n, sig](const SimRequest &r, zelk_ioctl_request *) {
            if (r.cmd == ZELK_IOCTL_DEBUG_READ && ++reads_seen == n)
                raise(sig);
        };
    }

  private:
    bool had_tz_ = false;
    std::string saved_tz_;
};

using KdebugDeathTest = Kdebug;

// The command ends the process on bad usage, so each case runs in a child process. GoogleTest runs
// suites whose name ends in DeathTest before the others.
TEST_F(KdebugDeathTest, BadOptionsPrintTheUsageAndEndTheProcess) {
    struct Case {
        Words words;
        const char *expect;
    };
    // An empty expect asks for the usage text alone.
    const Case cases[] = {
        {{"-t", "-T"}, "Options -t and -T are mutually exclusive"},
        {{"-s", "1"}, "-s option requires -m"},
        {{"-m", "2"}, "-m option requires -o"},
        {{"-i", "in", "-o", "out"}, ""},
        {{"-i", "in", "-f"}, ""},
        {{"-k", "extra"}, ""},
        {{"-q"}, "zt: illegal option -- q"},
        {{"-p", "mid,bogus"}, ""},
        {{"-v", "all", "-v", "0"}, ""},
    };
    for (const Case &c : cases) {
        Words w = c.words;
        EXPECT_EXIT(
            {
                plat_set_output_sink(nullptr, nullptr);
                kdebug(w);
            },
            ::testing::ExitedWithCode(1), std::string(c.expect) + "(.|\n)*Usage: zt ctl kdebug")
            << testing::PrintToString(w.text);
    }
    // Tool 2 goes by another name, and the usage has to show it.
    Words ruk{"-q"};
    EXPECT_EXIT(
        {
            plat_set_output_sink(nullptr, nullptr);
            kdebug(ruk, 2);
        },
        ::testing::ExitedWithCode(1), "Usage: ruk ctl kdebug");
}

// Values are checked before any file is made or any buffer read, so a refused run leaves no trace
// but its message.
TEST_F(Kdebug, RefusedValuesFailBeforeAnythingIsRead) {
    TempDir dir;
    const std::string path = dir / "out";
    struct Case {
        Words words;
        std::string errors, out = "";
    };
    // 4194304 kilobytes are 2^32 bytes, one more than 32 bits can hold. The refused -v row reports
    // on standard output, unlike the others.
    const Case cases[] = {
        {{"-m", "0", "-o", path}, "cyc_file_num must be in range 1..999, not 0"},
        {{"-m", "1000", "-o", path}, "cyc_file_num must be in range 1..999, not 1000"},
        {{"-m", "2x", "-o", path}, "cyc_file_num must be in range 1..999, not 2x"},
        {{"-s", "0", "-m", "1", "-o", path}, "cyc_file_num must be in range 1..2097151(kb), not 0"},
        {{"-s", "2097151", "-m", "1", "-o", path},
         "cyc_file_num must be in range 1..2097151(kb), not 2097151"},
        {{"-b", "0"}, "Illegal buffer size"},
        {{"-b", "-3"}, "Illegal buffer size"},
        {{"-b", "4194304"}, "Illegal buffer size"},
        {{"-v", "0"},
         "",
         "the vs you are trying to debug is not valid\nall of the wanted vs's are not valid\n"},
        {{"-i", dir / "missing"},
         "Error opening input file " + (dir / "missing") + ": No such file or directory"},
    };
    for (const Case &c : cases) {
        Words w = c.words;
        // Also drops the recorded requests, which the empty reads() check below needs.
        forget();
        EXPECT_EQ(kdebug(w), -1) << testing::PrintToString(w.text);
        EXPECT_EQ(out.errors(), c.errors) << testing::PrintToString(w.text);
        EXPECT_EQ(out.out(), c.out) << testing::PrintToString(w.text);
        EXPECT_TRUE(reads().empty());
    }
    EXPECT_NE(access(path.c_str(), F_OK), 0) << "no output file is made";
}

// Slot 10 reads the kernel, one buffer per processor, and slot 9 the virtual systems, one buffer
// each. Three systems and two processors give fills of 3 and 2 buffers; -k leaves just the
// kernel's.
TEST_F(Kdebug, BuffersFollowTheProcessorsAndTheSelectedEntries) {
    struct Case {
        int vs_count; // -1: not user mode
        Words words;
        std::vector<std::pair<int, size_t>> per_fill; // slot, buffers
    };
    const Case cases[] = {
        {-1, {"-b", "1024"}, {{10, 2}}},
        {3, {"-b", "1024"}, {{9, 3}, {10, 2}}},
        {3, {"-b", "1024", "-k"}, {{10, 2}}},
        {3, {"-b", "1024", "-v", "0"}, {{9, 3}, {10, 2}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.words.text) + " vs " + std::to_string(c.vs_count));
        fresh();
        // This also forgets the user mode, so it has to come before user_mode() below.
        plat_config_test_reset_answers();
        if (c.vs_count >= 0)
            user_mode(c.vs_count);
        forget();
        EXPECT_EQ(kdebug(c.words), 0);
        const auto r = reads();
        // The merge needs an older and a newer array, so the first cycle makes two fills: the user
        // mode case with both slots has four reads.
        ASSERT_EQ(r.size(), 2 * c.per_fill.size()) << "the first cycle fills both arrays";
        for (size_t i = 0; i < r.size(); i++) {
            // Reads repeat the per-fill pattern: with two entries, reads 0 and 2 are slot 9, reads
            // 1 and 3 slot 10.
            const auto &[slot, buffers] = c.per_fill[i % c.per_fill.size()];
            EXPECT_EQ(r[i].slot, slot);
            EXPECT_EQ(r[i].target, -1);
            if (slot == 9) {
                EXPECT_EQ(r[i].context, 0);
            }
            ASSERT_EQ(r[i].buffers.size(), buffers);
            for (const SimBuffer &b : r[i].buffers) {
                // -b 1024 is 1048576 bytes, shared by the two arrays: 524288 for each buffer.
                EXPECT_EQ(b.capacity, 524288u);
                EXPECT_EQ(b.zero, 0u);
                EXPECT_EQ(b.accel_mode, 0u);
                EXPECT_EQ(b.device, -1);
            }
        }
    }
}

// Two arrays of two buffers, filled by hand.
class Merge : public ::testing::Test {
  protected:
    // Zeroed before the initialising calls fill them in; the buffers then belong to the arrays
    // until TearDown frees them.
    zelk_debug_vs_arr older{}, newer{};
    OutputCapture out;
    void SetUp() override {
        ASSERT_EQ(zelk_debug_init_all_vs_arr(&older, 2, 4096), 0);
        ASSERT_EQ(zelk_debug_init_all_vs_arr(&newer, 2, 4096), 0);
    }
    void TearDown() override {
        zelk_debug_free_vs_arr(&older);
        zelk_debug_free_vs_arr(&newer);
    }
    // The bytes must fit the 4096 allocated per buffer, as nothing is checked here. Resetting used
    // makes the merge start from the first record again, so the arrays can serve case after case.
    static void put(zelk_debug_vs_arr &arr, uint32_t i, const std::string &bytes) {
        memcpy(arr.bufs[i], bytes.data(), bytes.size());
        arr.filled[i] = static_cast<uint32_t>(bytes.size());
        arr.used[i] = 0;
    }
    // Steps from header to header by the payload length and collects the sequence numbers, which
    // is enough to compare orders.
    static std::vector<uint32_t> seqs(const std::vector<uint8_t> &merged, size_t length) {
        std::vector<uint32_t> s;
        for (size_t pos = 0; pos + sizeof(zelk_kdebug_rec_hdr) <= length;) {
            zelk_kdebug_rec_hdr h;
            // Records lie back to back at any offset, so the header is copied out instead of being
            // read through a cast pointer.
            memcpy(&h, merged.data() + pos, sizeof h);
            s.push_back(h.seq);
            pos += sizeof h + h.len;
        }
        return s;
    }
};

TEST_F(Merge, RecordsComeInTimeOrder) {
    // late - early is 2, so early comes first. Compared directly as signed numbers the two would
    // swap, because late is negative.
    const uint32_t late = 0x80000001u, early = 0x7fffffffu;
    struct Case {
        const char *name;
        std::vector<KRec> o0, o1, n0, n1;
        std::vector<uint32_t> seqs;
    };
    // The scan goes older 0, newer 0, older 1, newer 1. In the tie row, number 2 sits in newer 0
    // and number 3 in older 1, hence 1, 2, 3.
    const Case cases[] = {
        {"order words 5 and 3", {rec(5, 5)}, {}, {rec(3, 3)}, {}, {3, 5}},
        {"signed difference across the sign bit", {rec(2, late)}, {}, {rec(1, early)}, {}, {1, 2}},
        {"a flagged record first in scan order",
         {rec(9, 9, 1)},
         {rec(1, 1)},
         {rec(2, 2)},
         {},
         {9, 1, 2}},
        {"a flagged record last in scan order",
         {rec(1, 1)},
         {rec(2, 2)},
         {},
         {rec(9, 9, 1)},
         {9, 1, 2}},
        {"ties go to the first scanned", {rec(1, 4)}, {rec(3, 4)}, {rec(2, 4)}, {}, {1, 2, 3}},
        {"each buffer in its own order",
         {rec(1, 1), rec(4, 4)},
         {rec(2, 2), rec(6, 6)},
         {rec(3, 3)},
         {rec(5, 5)},
         {1, 2, 3, 4, 5, 6}},
        {"nothing", {}, {}, {}, {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        put(older, 0, kbuffer(c.o0));
        put(older, 1, kbuffer(c.o1));
        put(newer, 0, kbuffer(c.n0));
        put(newer, 1, kbuffer(c.n1));
        // Room for four full buffers, so the merge cannot stop early for lack of space.
        std::vector<uint8_t> merged(4 * 4096);
        // A nonzero start shows that the merge sets the length itself, even when there is nothing
        // to merge.
        size_t length = 99;
        EXPECT_EQ(merge_all_vss(&older, &newer, merged.data(), merged.size(), &length, -1), 0);
        EXPECT_EQ(seqs(merged, length), c.seqs);
        // Everything merged is consumed: a second merge has nothing left.
        EXPECT_EQ(merge_all_vss(&older, &newer, merged.data(), merged.size(), &length, -1), 0);
        EXPECT_EQ(length, 0u);
    }
    EXPECT_EQ(out.errors(), "");
}

// The rule written plainly: every pick scans every buffer's current record, older before
// newer at each index, against the winner so far.
std::vector<uint32_t> reference_merge(const std::vector<std::vector<KRec>> &older,
                                      const std::vector<std::vector<KRec>> &newer) {
    std::vector<const std::vector<KRec> *> scan;
    // Interleaves the sides index by index, which is the order that settles ties. Both sides must
    // have the same number of buffers.
    for (size_t i = 0; i < older.size(); i++) {
        scan.push_back(&older[i]);
        scan.push_back(&newer[i]);
    }
    std::vector<size_t> pos(scan.size(), 0);
    std::vector<uint32_t> out;
    for (;;) {
        int best = -1;
        for (size_t b = 0; b < scan.size(); b++) {
            if (pos[b] >= scan[b]->size())
                continue;
            const KRec &c = (*scan[b])[pos[b]];
            // The first buffer that still has a record becomes the provisional winner, and later
            // ones must beat it.
            if (best < 0) {
                best = static_cast<int>(b);
                continue;
            }
            const KRec &w = (*scan[static_cast<size_t>(best)])[pos[static_cast<size_t>(best)]];
            const bool cf = (c.flags & 1) != 0, wf = (w.flags & 1) != 0;
            // A flagged record beats an unflagged one whatever their order words; with equal
            // flags, the signed difference decides. The comparison is strict, so on a tie the
            // buffer scanned earlier keeps its place.
            if ((cf && !wf) || (cf == wf && static_cast<int32_t>(c.order - w.order) < 0))
                best = static_cast<int>(b);
        }
        // No buffer had a record left, so the merge is complete.
        if (best < 0)
            return out;
        // Taking the winner moves just its own buffer forward; the others offer the same record in
        // the next pick.
        out.push_back((*scan[static_cast<size_t>(best)])[pos[static_cast<size_t>(best)]++].seq);
    }
}

TEST_F(Merge, RandomBuffersMergeAsTheRuleSays) {
    // A fixed seed gives the same rounds on each run, so a failing round number can be reproduced.
    std::mt19937 rng(7);
    for (int round = 0; round < 200; round++) {
        std::vector<std::vector<KRec>> o(2), n(2);
        uint32_t seq = 0;
        // Order words near the sign bit's wrap, with ties and a few flagged records; every
        // third round spread over all 32 bits, where the signed comparison is not transitive
        // and only the scan in its order gives the rule's answer.
        const uint32_t base = round % 2 == 0 ? 0x7FFFFFF0u : 0xFFFFFFF0u;
        for (auto *side : {&o, &n})
            for (auto &buffer : *side) {
                // At most 11 short records go into a buffer, far below its 4096 bytes; 0 is
                // possible, so empty buffers are covered too.
                const int records = static_cast<int>(rng() % 12);
                for (int r = 0; r < records; r++) {
                    // base + 0 to 39 crosses the boundary 16 steps in: from 0x7FFFFFFF to
                    // 0x80000000 in even rounds, from 0xFFFFFFFF to 0 in odd ones. Records are not
                    // sorted within a buffer, and the merge must keep them as they lie.
                    const uint32_t order =
                        round % 3 == 2 ? static_cast<uint32_t>(rng()) : base + rng() % 40;
                    // Sequence numbers are unique, so comparing them pins down the exact order
                    // even among records with equal order words.
                    buffer.push_back(rec(++seq, order, rng() % 8 == 0 ? 1 : 0));
                }
            }
        put(older, 0, kbuffer(o[0]));
        put(older, 1, kbuffer(o[1]));
        put(newer, 0, kbuffer(n[0]));
        put(newer, 1, kbuffer(n[1]));
        std::vector<uint8_t> merged(4 * 4096);
        size_t length = 0;
        ASSERT_EQ(merge_all_vss(&older, &newer, merged.data(), merged.size(), &length, -1), 0);
        ASSERT_EQ(seqs(merged, length), reference_merge(o, n)) << "round " << round;
    }
}

// A return of 1 means records are left over. The position in each buffer is kept between calls, so
// the next call goes on with record 3, neither repeating nor losing one.
TEST_F(Merge, AFullOutputTakesTheRestNextTime) {
    put(older, 0, kbuffer({rec(1, 1), rec(3, 3)}));
    put(newer, 1, kbuffer({rec(2, 2)}));
    const size_t one = rec(1, 1).bytes().size();
    // Each record takes 30 bytes, so 65 hold two, and the 5 spare bytes must not receive part of
    // the third.
    std::vector<uint8_t> merged(2 * one + 5);
    size_t length = 0;
    EXPECT_EQ(merge_all_vss(&older, &newer, merged.data(), merged.size(), &length, -1), 1);
    EXPECT_EQ(seqs(merged, length), (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(merge_all_vss(&older, &newer, merged.data(), merged.size(), &length, -1), 0);
    EXPECT_EQ(seqs(merged, length), (std::vector<uint32_t>{3}));
}

// A length that runs past the buffer fails the whole merge with -1, and the last line of the
// message depends on whether a device number or -1 was passed.
TEST_F(Merge, ARecordLongerThanItsBufferFailsTheMerge) {
    struct Case {
        int device;
        std::string last_line;
    };
    const Case cases[] = {{-1, "ZT debug messages merge error\n"},
                          {3, "NVU debug messages merge error in ac=3\n"}};
    for (const Case &c : cases) {
        out.clear();
        std::string bad = rec(2, 2).bytes();
        // Byte 10 belongs to the payload length. The header's 28 bytes and the claimed 100 make
        // the 128 in the message, against the 30 bytes really there.
        bad[10] = 100; // a payload of 100 bytes where 2 are left
        put(older, 0, kbuffer({rec(1, 1)}));
        put(newer, 1, bad);
        std::vector<uint8_t> merged(4096);
        size_t length = 0;
        EXPECT_EQ(merge_all_vss(&older, &newer, merged.data(), merged.size(), &length, c.device),
                  -1);
        EXPECT_EQ(out.errors(), "merge_all_vss: message len (128) is bigger than all messages "
                                "buffer len (30), buffer might be corrupted\n" +
                                    c.last_line);
    }
    // A tail too short for a header is refused alike.
    out.clear();
    // After the good record 4 bytes remain, less than a header, so the message gives the header
    // size 28 as the length.
    put(older, 0, kbuffer({rec(1, 1)}) + "tail");
    put(newer, 1, "");
    std::vector<uint8_t> merged(4096);
    size_t length = 0;
    EXPECT_EQ(merge_all_vss(&older, &newer, merged.data(), merged.size(), &length, -1), -1);
    EXPECT_EQ(out.errors(), "merge_all_vss: message len (28) is bigger than all messages buffer "
                            "len (4), buffer might be corrupted\nZT debug messages merge error\n");
}

// Records of one cycle are merged over both arrays: number 3 arrives in the second fill and is
// still printed before number 4 of the first.
TEST_F(Kdebug, OneCyclePrintsTheListingThenTheMergedRecords) {
    sim.queue_read(SimPlace::kernel(), {kbuffer({rec(1, 1), rec(4, 4)}), kbuffer({rec(2, 2)})});
    sim.queue_read(SimPlace::kernel(), {kbuffer({rec(3, 3)})});
    EXPECT_EQ(kdebug({"-b", "16"}), 0);
    EXPECT_EQ(out.out(), kListing + printed({1, 2, 3, 4}));
    EXPECT_EQ(out.errors(), "");
    EXPECT_EQ(reads().size(), 2u) << "without -f one cycle";
}

// Nothing is queued, so both fills come back empty. That is no failure: the notice goes to
// standard output and the result is 0.
TEST_F(Kdebug, AnEmptyKernelBufferSaysSo) {
    EXPECT_EQ(kdebug({"-b", "16"}), 0);
    EXPECT_EQ(out.out(), kListing + "kdebug: kernel debugging buffer is empty\n");
}

// A buffer that cannot be used counts as empty, without an error message, and the records of the
// other buffers are still printed.
TEST_F(Kdebug, BadAnswersEmptyTheirBuffers) {
    struct Case {
        const char *name;
        int vs_count;
        std::function<int(const SimRequest &)> fail;
        bool overfill; // the kernel's first buffer says more than its capacity
        std::string out;
    };
    // In the first row the virtual system's read fails and the kernel's two records remain. In the
    // second, record 1 sits in the buffer with the impossible length and is lost, while record 2
    // survives.
    const Case cases[] = {
        {"a virtual system failing with ENXIO", 1,
         [](const SimRequest &r) {
             return r.cmd == ZELK_IOCTL_DEBUG_READ && r.slot == 9 ? ENXIO : 0;
         },
         false, printed({1, 2}, ";[kern];[tid_0];")},
        {"a filled length above the capacity", -1, nullptr, true, printed({2})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        plat_config_test_reset_answers();
        if (c.vs_count >= 0)
            user_mode(c.vs_count);
        sim.queue_read(SimPlace::kernel(), {kbuffer({rec(1, 1)}), kbuffer({rec(2, 2)})});
        sim.fail_if = c.fail;
        if (c.overfill)
            sim.tamper = [](const SimRequest &r, zelk_ioctl_request *req) {
                // The cast happens for any request, but the pointer is followed only once the
                // command is known to be a debug read, so the order of the conditions below
                // matters.
                auto *recs = static_cast<zelk_kdebug_buf_rec *>(req->data);
                if (r.cmd == ZELK_IOCTL_DEBUG_READ && recs[0].desc->length > 0)
                    recs[0].desc->length = 8193;
            };
        forget();
        EXPECT_EQ(kdebug({"-b", "16"}), 0);
        EXPECT_EQ(out.out(), kListing + c.out);
        EXPECT_EQ(out.errors(), "");
    }
}

// A vanished virtual system is dropped with a notice before it is read, so the requests show just
// slot 10 while the kernel's record is still printed.
TEST_F(Kdebug, AVirtualSystemThatIsGoneLeavesTheRun) {
    user_mode(1);
    plat_set_ctx_exists(0);
    sim.queue_read(SimPlace::kernel(), {kbuffer({rec(1, 1)})});
    EXPECT_EQ(kdebug({"-b", "16"}), 0);
    EXPECT_EQ(out.out(), kListing +
                             "zelk_debug_get_vs_data: the vs0 doest not exist any more, it will "
                             "not be debugged\n" +
                             printed({1}, ";[kern];[tid_0];"));
    for (const SimRequest &r : reads())
        EXPECT_EQ(r.slot, 10);
    EXPECT_EQ(reads().size(), 2u);
}

TEST_F(Kdebug, NothingReadableEndsWithMinusOne) {
    // Fails debug reads alone, so the module listing before them still works.
    const auto fail = [](const SimRequest &r) { return r.cmd == ZELK_IOCTL_DEBUG_READ ? EIO : 0; };
    sim.fail_if = fail;
    EXPECT_EQ(kdebug({"-b", "16"}), -1);
    EXPECT_EQ(out.errors(), "kdebug: no kernel debugging buffer");
    fresh();
    user_mode(1);
    // fresh() has removed the hook, so it is set again for the user mode run, whose message
    // differs because virtual systems were tried as well.
    sim.fail_if = fail;
    forget();
    EXPECT_EQ(kdebug({"-b", "16"}), -1);
    EXPECT_EQ(out.errors(), "kdebug: no debugging buffers");
}

// Goes round in a circle: merged records are written raw with -o, then read with -i and printed,
// and must equal what was queued.
TEST_F(Kdebug, ARawFileReadsBackAsTheSameRecords) {
    TempDir dir;
    const std::string path = dir / "raw";
    std::vector<KRec> all;
    std::vector<uint32_t> seqs;
    for (uint32_t q = 1; q <= 100; q++) {
        all.push_back(rec(q, q));
        seqs.push_back(q);
    }
    // Two kernel buffers in each array; every record once, in a scattered order.
    std::vector<KRec> parts[4];
    // Runs of seven go to the parts in turn: records 1 to 7 to part 0, 8 to 14 to part 1, and 29
    // to 35 to part 0 again. Each part stays ascending, so the merge can restore the full order.
    for (size_t i = 0; i < all.size(); i++)
        parts[(i / 7) % 4].push_back(all[i]);
    auto queue = [&] {
        sim.debug_reads.clear();
        sim.queue_read(SimPlace::kernel(), {kbuffer(parts[0]), kbuffer(parts[1])});
        sim.queue_read(SimPlace::kernel(), {kbuffer(parts[2]), kbuffer(parts[3])});
    };
    std::string golden;
    for (uint32_t q : seqs)
        golden += printed({q});

    queue();
    EXPECT_EQ(kdebug({"-b", "16", "-o", path}), 0);
    EXPECT_EQ(out.out(), kListing);
    // The file holds bare records in merged order, without the listing, which went to standard
    // output.
    EXPECT_EQ(read_file(path), kbuffer(all));

    // Read back through buffers of 512 bytes: records are cut by the reads' ends.
    forget();
    EXPECT_EQ(kdebug({"-b", "1", "-i", path}), 0);
    EXPECT_EQ(out.out(), kListing + golden);
    EXPECT_EQ(out.errors(), "");
    // Input from a file replaces the kernel as the source, so there is no debug read.
    EXPECT_TRUE(reads().empty());

    // A file that ends inside a record: the printer reports the tail.
    write_file(path, kbuffer({rec(1, 1)}) + rec(2, 2).bytes().substr(0, 10));
    forget();
    // Ten bytes of the second record are less than a 28-byte header. With -d the printer says so,
    // and the run still returns 0 after printing the first record.
    EXPECT_EQ(kdebug({"-d", "-b", "1", "-i", path}), 0);
    EXPECT_EQ(out.out(), kListing + printed({1}));
    EXPECT_NE(out.errors().find("zelk_debug_report: Not enough space for header (10). Buffer "
                                "discarded."),
              std::string::npos)
        << out.errors();
    EXPECT_EQ(dodebugprt, 0) << "-d lasts for its run";
}

// With -m the output is printed text, listing included, spread over at most two files of 1
// kilobyte each.
TEST_F(Kdebug, CyclicFilesKeepTheirCount) {
    TempDir dir;
    const std::string path = dir / "cyc";
    std::vector<KRec> all;
    std::string text = kListing;
    for (uint32_t q = 1; q <= 40; q++) {
        all.push_back(rec(q, q));
        text += printed({q});
    }
    sim.queue_read(SimPlace::kernel(), {kbuffer(all)});
    EXPECT_EQ(kdebug({"-b", "16", "-m", "2", "-s", "1", "-o", path}), 0);
    // The two size checks guard the test itself: the text must be too long for one file and short
    // enough for two, or the comparison below would not hold.
    ASSERT_GT(text.size(), 1024u);
    ASSERT_LT(text.size(), 2048u);
    EXPECT_LE(read_file(path + ".1").size(), 1024u);
    // The numbered file is the older one, so it comes first; the joined text shows that nothing
    // was lost at the switch.
    EXPECT_EQ(read_file(path + ".1") + read_file(path), text);
    EXPECT_NE(access((path + ".2").c_str(), F_OK), 0);
    EXPECT_EQ(out.out(), "");
}

// The run installs its own handlers and must give back whatever was there, so SIGINT starts with a
// recognisable handler and SIGPIPE with the default.
TEST_F(Kdebug, FollowingEndsOnASignalAndPutsTheDispositionsBack) {
    struct sigaction marker {
    }, old_int{}, old_pipe{}, dfl{};
    marker.sa_handler = marker_handler;
    dfl.sa_handler = SIG_DFL;
    ASSERT_EQ(sigaction(SIGINT, &marker, &old_int), 0);
    ASSERT_EQ(sigaction(SIGPIPE, &dfl, &old_pipe), 0);

    dodebugprt = 0;
    sim.queue_read(SimPlace::kernel(), {kbuffer({rec(1, 1)})});
    // Read 2 is the second fill of the first cycle, so the record is already fetched but not yet
    // printed when the signal comes.
    signal_at_read(2);
    EXPECT_EQ(kdebug({"-f", "-d", "-b", "16"}), 0);
    EXPECT_EQ(reads().size(), 2u) << "the cycle that saw the signal ends, and no other starts";
    EXPECT_EQ(out.out(), kListing) << "a stop ends the printing too";
    const std::string errors = out.errors();
    EXPECT_NE(errors.find("kdbg_exit: going to die on sig 2"), std::string::npos) << errors;
    EXPECT_NE(errors.find("\n Next time perform for exit: \"zt ctl debug 0\"\n"),
              std::string::npos);
    EXPECT_EQ(sleeps, 0);
    // The signal went to the run's own handler and not to the one installed before it.
    EXPECT_EQ(g_marker_calls, 0);

    struct sigaction now {};
    sigaction(SIGINT, nullptr, &now);
    EXPECT_EQ(now.sa_handler, marker_handler);
    sigaction(SIGPIPE, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);

    // The stop does not outlive its run.
    sim.tamper = nullptr;
    // The queued record was used up by the first run, so the second finds an empty buffer. That it
    // reads and reports at all shows the stop flag was cleared.
    forget();
    EXPECT_EQ(kdebug({"-b", "16"}), 0);
    EXPECT_EQ(reads().size(), 2u);
    EXPECT_EQ(out.out(), kListing + "kdebug: kernel debugging buffer is empty\n");

    // Dispositions belong to the whole process, so the ones found at the start are restored for
    // later tests.
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGPIPE, &old_pipe, nullptr);
}

// The first cycle makes two reads and finds nothing, so it sleeps once; the second makes one read,
// during which the signal ends the run before another sleep.
TEST_F(Kdebug, AQuietCycleSleepsASecond) {
    struct sigaction ignore {
    }, old_term{};
    // An ignored SIGTERM still ends the run, since the run replaces the disposition for its
    // duration, and it must be ignored again afterwards.
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGTERM, &ignore, &old_term), 0);
    signal_at_read(3, SIGTERM);
    EXPECT_EQ(kdebug({"-f", "-b", "16"}), 0);
    EXPECT_EQ(reads().size(), 3u) << "both arrays, then one";
    EXPECT_EQ(sleeps, 1);
    EXPECT_EQ(out.out(), kListing) << "following, an empty buffer says nothing";
    struct sigaction now {};
    sigaction(SIGTERM, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
    sigaction(SIGTERM, &old_term, nullptr);
}

// Runs the command four times: two devices with records, one of them empty, devices left out by
// -z, and a device with a corrupted buffer.
TEST_F(Kdebug, DevicesAppendToTheirLogs) {
    devices(2);
    // The earlier line must survive, which shows that logs are appended to.
    write_file(logs / "nvu_0_debug.log", "old\n");
    KRec d0 = krec_compact('T', "d0", 5, 5);
    d0.cpu = 3;
    // The last argument is the device whose reads get this buffer; without it the buffer is the
    // kernel's own.
    sim.queue_read(SimPlace::kernel(), {kbuffer({d0})}, 0);
    sim.queue_read(SimPlace::kernel(), {kbuffer({krec_compact('T', "d1", 6, 6)})}, 1);
    sim.queue_read(SimPlace::kernel(), {kbuffer({rec(1, 1)})});
    EXPECT_EQ(kdebug({"-b", "16"}), 0);
    EXPECT_EQ(read_file(logs / "nvu_0_debug.log"), "old\n@;5;[tid_3];[RUK4_0];d0;\n");
    EXPECT_EQ(read_file(logs / "nvu_1_debug.log"), "@;6;[tid_0];[RUK4_1];d1;\n");
    EXPECT_EQ(out.out(), kListing + printed({1}));
    int device_reads = 0;
    for (const SimRequest &r : reads()) {
        // Skips the kernel's own reads. The empty check comes first because the first buffer is
        // looked at next.
        if (r.buffers.empty() || r.buffers[0].accel_mode == 0)
            continue;
        device_reads++;
        EXPECT_EQ(r.slot, 10);
        ASSERT_EQ(r.buffers.size(), 64u);
        EXPECT_EQ(r.buffers[0].capacity, 65536u);
        // The first and last of the 64 buffers name the same device, so one read serves one
        // device.
        EXPECT_EQ(r.buffers[63].device, r.buffers[0].device);
    }
    EXPECT_EQ(device_reads, 4) << "two devices, both arrays";

    // A device with nothing says so, and its log is left alone.
    fresh();
    // fresh() has set the number of devices back to 0.
    devices(2);
    sim.queue_read(SimPlace::kernel(), {kbuffer({krec_compact('T', "d0", 7, 7)})}, 0);
    forget();
    EXPECT_EQ(kdebug({"-b", "16"}), 0);
    EXPECT_EQ(out.out(), kListing + "kdebug: kernel debugging buffer is empty\n" +
                             "kdebug: NVU-1 kernel debugging buffer is empty\n");
    // Still the one line of the first run.
    EXPECT_EQ(read_file(logs / "nvu_1_debug.log"), "@;6;[tid_0];[RUK4_1];d1;\n");

    // -z leaves the devices alone.
    fresh();
    devices(2);
    forget();
    // Two devices are configured, so the absence of device reads is due to the option.
    EXPECT_EQ(kdebug({"-z", "-b", "16"}), 0);
    for (const SimRequest &r : reads())
        EXPECT_EQ(r.buffers[0].accel_mode, 0u);
    EXPECT_EQ(out.out(), kListing + "kdebug: kernel debugging buffer is empty\n");

    // A device's corrupted buffer fails the run.
    fresh();
    devices(1);
    std::string bad = rec(1, 1).bytes();
    // As in the merge tests, 28 + 100 = 128 is claimed where 30 bytes exist; here the failure has
    // to travel up to the command's result.
    bad[10] = 100;
    sim.queue_read(SimPlace::kernel(), {bad}, 0);
    forget();
    EXPECT_EQ(kdebug({"-b", "16"}), -1);
    EXPECT_EQ(out.errors(), "merge_all_vss: message len (128) is bigger than all messages buffer "
                            "len (30), buffer might be corrupted\nNVU debug messages merge error "
                            "in ac=0\n");
}

// The combined command sets defaults, allocates the buffer, applies the change, runs the reader
// until it is stopped, and sets the defaults again.
TEST_F(Kdebug, TheCombinedCommandRunsItsSteps) {
    FakeTools tools("/t/path");
    sim.modules.push_back({"x", {"drop"}, {}, 2, 5});
    KRec timed = rec(1, 1);
    timed.sec = 3661;
    timed.usec = 42;
    sim.queue_read(SimPlace::kernel(), {kbuffer({timed})});
    // The signal comes in the second cycle, which only -f starts.
    signal_at_read(3);
    // The reader's -T, the buffer size in kilobytes and a module change share one command line.
    Words w{"-T", "-buf", "512", "-m", "x", "+", "drop"};
    EXPECT_EQ(zelk_zdebug_command(w.argc(), w.argv(), 1), 0);

    // The debug requests in order, the reader's reads between the change and the last one.
    std::vector<uint32_t> codes;
    // 0 doubles as "not seen yet" for first_read.
    size_t last_change = 0, first_read = 0, last_default = 0;
    for (size_t i = 0; i < sim.requests.size(); i++) {
        const SimRequest &r = sim.requests[i];
        if (r.cmd == ZELK_IOCTL_DEBUG_READ && first_read == 0)
            first_read = i;
        // Listing and buffer size queries are left out, so codes holds the steps that matter for
        // the order.
        if (r.cmd != ZELK_IOCTL_DEBUG || r.debug.code == ZELK_KDEBUG_LIST_ENABLED ||
            r.debug.code == ZELK_KDEBUG_BUF_SIZE)
            continue;
        codes.push_back(r.debug.code);
        if (r.debug.code == ZELK_KDEBUG_ADD) {
            last_change = i;
            EXPECT_STREQ(r.debug.module, "x");
            EXPECT_EQ(r.options, std::vector<std::string>{"drop"});
        }
        if (r.debug.code == ZELK_KDEBUG_ALLOC_BUF) {
            EXPECT_EQ(r.debug.buf_size, 512u * 1024);
        }
        // Overwritten by each kept request, so it ends at the last one; the comparison of codes
        // shows that this is the closing default.
        last_default = i;
    }
    EXPECT_EQ(codes, (std::vector<uint32_t>{ZELK_KDEBUG_DEFAULT_ALL, ZELK_KDEBUG_ALLOC_BUF,
                                            ZELK_KDEBUG_ADD, ZELK_KDEBUG_DEFAULT_ALL}));
    // The change must be in place before the first read, and the closing default must wait until
    // reading has begun.
    EXPECT_LT(last_change, first_read);
    EXPECT_LT(first_read, last_default);
    // Two reads in the first cycle and one in the second, with one sleep between them.
    EXPECT_EQ(reads().size(), 3u);
    EXPECT_EQ(sleeps, 1);
    EXPECT_NE(out.out().find("@;1;01:01:01.000042;[cpu_0];[zt4_0];r1;\n"), std::string::npos)
        << "the reader ran with -T:\n"
        << out.out();

    using Run = std::vector<std::string>;
    const std::vector<Run> defaults = {{"nvuelg", "get_debug_file_path"},
                                       {"ztaccel", "dbg", "resetall"},
                                       {"nvuelg", "do_unification", "/t/path"},
                                       {"nvuelg", "kill_stop_debug"}};
    // The tools for the devices run their default steps before and after, just as the kernel
    // requests do, with the single change in the middle. Module x reaches them as pkt.
    std::vector<Run> expected = defaults;
    expected.push_back({"ztaccel", "dbg", "-m", "pkt", "+", "drop"});
    expected.insert(expected.end(), defaults.begin(), defaults.end());
    EXPECT_EQ(tools.runs(), expected);
    // The marks for an added or removed drop option must not last into a later command.
    EXPECT_FALSE(zelk_debug_drop_added || zelk_debug_drop_removed);
}

// A failure in the opening default ends the command: no buffer, no change, no reader and no
// closing default.
TEST_F(Kdebug, TheCombinedCommandStopsAtTheFirstFailure) {
    FakeTools tools("/t/path");
    sim.fail_next(ZELK_IOCTL_DEBUG, 1, EIO, 10);
    Words w{"-z", "a"};
    EXPECT_EQ(zelk_zdebug_command(w.argc(), w.argv(), 1), -1);
    EXPECT_TRUE(reads().empty());
    size_t changes = 0;
    // The failed request is recorded as well, so the one counted here is the default that was
    // refused.
    for (const SimRequest &r : sim.of(ZELK_IOCTL_DEBUG))
        changes += (r.debug.code & ZELK_KDEBUG_CHANGE_BIT) != 0;
    EXPECT_EQ(changes, 1u) << "only the first default was sent";
}

} // namespace
