// "ctl debug": words to debug control requests through the kernel simulator, the addressing
// of virtual systems and the kernel, filters, the acceleration tools, and the listings.
#include "zelk_debug.h"

#include <unistd.h>

#include <cstring>

#include "management/management_fixture.h"
#include "support/fake_tools.h"

namespace {

// These strings are built from one another when the program starts, in the order they are declared
// here, so kDashes and kUsage have to stay above the constants that append them.
const std::string kDashes = std::string(53, '-') + "\n";
const std::string kUsage =
    "Usage: zt ctl debug [-d <strings>] [-s \"<string>\"] [-v (\"<vs ids>\"|all)] [-k] [-x] [-m "
    "<module>] [-e expr |-i <filter-file|-> | -u] [+|-] <options | all | 0> [-z]\n"
    "Or:    zt ctl debug [-t (NONE|ERR|WRN|NOTICE|INFO)] [-f (RARE|COMMON)]\n"
    "Or:    zt ctl debug -buf [buffer size][-v (\"<vs ids>\"|all)][-k]\n"
    "-h - for help\n";
// Expected for -h alone; a wrong or unknown option gets the shorter kUsage.
const std::string kLongUsage = kUsage +
                               "-i - Set debug filter from filter-file (- is the standard input)\n"
                               "-u - Unset debug filtering\n"
                               "-z - Disable NVU Debugging\n";
// The available options of the fixture's modules, as the usage ends.
const std::string kAvailable = "\n  Where possible options are:\n\n"
                               "HOST:\nModule: zt\nKernel debugging options: a b c drop \n"
                               "Messaging threshold set to type=Wrn freq=Common\n\n" +
                               kDashes +
                               "HOST:\nModule: mod\nKernel debugging options: x \n"
                               "Messaging threshold set to type=Info freq=Rare\n\n" +
                               kDashes;

// The usage text ends with the available options, so even a refused command can send listing
// requests. Sorting those out is what lets a test claim that nothing was changed.
bool is_listing(uint32_t code) {
    return code == ZELK_KDEBUG_LIST_AVAILABLE || code == ZELK_KDEBUG_LIST_ENABLED ||
           code == ZELK_KDEBUG_BUF_SIZE;
}

class Debug : public ManagementTest {
  protected:
    void SetUp() override {
        ManagementTest::SetUp();
        fresh();
    }
    // The fixture's modules and device count, and nothing kept from an earlier command.
    void fresh() {
        zelk_debug_test_reset();
        // The fields are the name, the known options, the enabled ones, then the type and
        // frequency thresholds. For zt, 2 and 5 are printed as Wrn and Common; for mod, 4 and 0 as
        // Info and Rare.
        sim.modules = {{"zt", {"a", "b", "c", "drop"}, {"a"}, 2, 5}, {"mod", {"x"}, {}, 4, 0}};
        sim.device_modules.clear();
        devices(0);
    }
    void devices(int n) {
        // This is the parameter zelk_get_num_of_pzl_devices reads; a count of 0 keeps the listings
        // to the HOST part.
        sim.set_param("num_of_pzl_devices", sim_int(n), SimPlace::instance(0), "", 0);
    }
    // Tool 1 answers as zt and works on module zt by default; the test further down passes 2 for
    // ruk.
    int debug(Words w, int tool = 1) { return zelk_debug_command(w.argc(), w.argv(), tool); }
    // The debug requests other than listings.
    std::vector<SimRequest> changes() const {
        // Requests keep the order in which they were sent, so index 0 is the first destination and
        // back() the last.
        std::vector<SimRequest> out;
        for (const SimRequest &r : sim.of(ZELK_IOCTL_DEBUG))
            if (!is_listing(r.debug.code))
                out.push_back(r);
        return out;
    }
    // Where the debug requests went: "9@0" for slot 9 with its context, "10" for the kernel.
    std::string destinations() const {
        // A command that goes to virtual system 0 and then to the kernel gives "9@0 10", so one
        // string comparison covers the destinations, their order and the absence of repeats.
        std::string s;
        for (const SimRequest &r : changes())
            s += (s.empty() ? "" : " ") +
                 (r.slot == 9 ? "9@" + std::to_string(r.context) : std::to_string(r.slot));
        return s;
    }
    void user_mode(int vs_count) {
        plat_set_user_mode(1);
        // The count is stored as given, even a negative one, so that the command has to deal with
        // it.
        host.vs_info = {vs_count};
    }
};

// Each row runs one command on reset state and checks the return code, the three output streams
// and the single change request, if one is due. The checks in the rows look at the block as the
// simulator received it.
TEST_F(Debug, WordsBecomeRequests) {
    const std::string s60(60, 's'), d300(300, 'd');
    struct Case {
        Words words;
        int rc;
        uint32_t code; // 0: no change request may be sent
        std::function<void(const SimRequest &)> check;
        // A row that leaves these out demands that the stream stays empty, so an unexpected
        // message fails the test too.
        std::string out, errors = "", usage = "";
    };
    const Case cases[] = {
        {{"-buf", "2048"},
         0,
         ZELK_KDEBUG_ALLOC_BUF,
         [](const SimRequest &r) {
             // The size is given in K: 2048 * 1024 = 2097152. The largest one taken is 4194303,
             // giving 4294966272; 4194304 would give 2^32, one more than 32 bits can hold, and is
             // answered with the usage instead.
             EXPECT_EQ(r.debug.buf_size, 2097152u);
             EXPECT_EQ(r.target, -2);
         },
         "Initialized kernel debugging buffer to size 2048K\n"},
        {{"-buf", "-k"},
         0,
         ZELK_KDEBUG_ALLOC_BUF,
         [](const SimRequest &r) {
             // The word after -buf is an option here, so it is not read as a size: the size falls
             // back to 0 and -k still takes effect.
             EXPECT_EQ(r.debug.buf_size, 0u);
             EXPECT_EQ(r.slot, 10);
         },
         "Initialized kernel debugging buffer to size 0K\n"},
        {{"-buf", "4194303"},
         0,
         ZELK_KDEBUG_ALLOC_BUF,
         [](const SimRequest &r) { EXPECT_EQ(r.debug.buf_size, 4294966272u); },
         "Initialized kernel debugging buffer to size 4194303K\n"},
        {{"-buf", "4194304"}, -1, 0, nullptr, "", "", kUsage + kAvailable},
        {{"-t", "WRN"},
         0,
         ZELK_KDEBUG_THRESHOLDS,
         [](const SimRequest &r) {
             EXPECT_EQ(r.debug.type_thr, 2);
             // A threshold that was not named travels as -1, which keeps it apart from 0, a real
             // value printed as Rare. The next row shows the reverse, with just the frequency
             // given.
             EXPECT_EQ(r.debug.freq_thr, -1);
             EXPECT_EQ(r.target, -2);
         },
         "Debugging type/freq thresholds changed\n"},
        {{"-f", "common", "-m", "mod"},
         0,
         ZELK_KDEBUG_THRESHOLDS,
         [](const SimRequest &r) {
             EXPECT_EQ(r.debug.type_thr, -1);
             // The level names are matched without regard to case: "common" gives the same 5 that
             // the listing prints as Common.
             EXPECT_EQ(r.debug.freq_thr, 5);
             EXPECT_STREQ(r.debug.module, "mod");
         },
         "Debugging type/freq thresholds changed\n"},
        {{"-m", "mod", "+", "x", "b"},
         0,
         ZELK_KDEBUG_ADD,
         [](const SimRequest &r) {
             EXPECT_STREQ(r.debug.module, "mod");
             // Module mod has no option b, yet both names are sent and the command succeeds. The
             // row with q and r on zt, where neither name is known, fails.
             EXPECT_EQ(r.options, (std::vector<std::string>{"x", "b"}));
             EXPECT_EQ(r.debug.answer, -1);
             // Without -p the family is 3; -p 6 narrows it to 2, and a value other than 4 or 6 is
             // refused before a request is sent.
             EXPECT_EQ(r.debug.ip_family, 3u);
             // The devices are included unless -z is given, which turns this into 0.
             EXPECT_EQ(r.debug.devices, 1u);
             EXPECT_FALSE(r.has_halt || r.has_fishing);
         },
         "Updated kernel's debug variable for module mod\n"},
        {{"-", "drop"},
         0,
         ZELK_KDEBUG_REMOVE,
         [](const SimRequest &r) {
             // No -m was given, so the tool's own module is filled in.
             EXPECT_STREQ(r.debug.module, "zt");
             EXPECT_EQ(r.options, std::vector<std::string>{"drop"});
             // Naming the option drop also sets one of two globals, depending on the sign before
             // it: "-" marks it as removed and must leave the added one alone.
             EXPECT_TRUE(zelk_debug_drop_removed);
             EXPECT_FALSE(zelk_debug_drop_added);
         },
         "Updated kernel's debug variable for module zt\n"},
        {{"a", std::string(40, 'o')},
         0,
         ZELK_KDEBUG_SET,
         [](const SimRequest &r) {
             // An option name longer than its 32-byte field is cut to 31 characters plus the
             // terminator and still sent. A module name of 32 characters is treated differently:
             // the command is refused with the usage.
             EXPECT_EQ(r.options, (std::vector<std::string>{"a", std::string(31, 'o')}));
         },
         "Updated kernel's debug variable for module zt\n"},
        {{"-s", s60, "-d", d300},
         0,
         ZELK_KDEBUG_STRINGS,
         [&](const SimRequest &r) {
             // Overlong strings are cut, not refused: 60 characters become 49 and 300 become 249.
             // Strings alone make a complete command, with no option words and nothing printed.
             EXPECT_EQ(r.halt, s60.substr(0, 49));
             EXPECT_EQ(r.fishing, d300.substr(0, 249));
             EXPECT_TRUE(r.options.empty());
         },
         ""},
        {{"-p", "6", "a"},
         0,
         ZELK_KDEBUG_SET,
         [](const SimRequest &r) { EXPECT_EQ(r.debug.ip_family, 2u); },
         "Updated kernel's debug variable for module zt\n"},
        {{"-p", "5", "x"}, -1, 0, nullptr, "p option can be used with 4 or 6 as arguments only\n"},
        {{"-z", "a"},
         0,
         ZELK_KDEBUG_SET,
         [](const SimRequest &r) { EXPECT_EQ(r.debug.devices, 0u); },
         "Updated kernel's debug variable for module zt\n"},
        {{"-e", "x", "-u"}, 0, 0, nullptr, "", "", kUsage + kAvailable},
        {{"-q", "a"}, 0, 0, nullptr, "", "", "zt: illegal option -- q\n" + kUsage + kAvailable},
        {{"-t", "LOUD"}, 0, 0, nullptr, "", "", kUsage + kAvailable},
        {{"-v", "all", "-v", "all"}, 0, 0, nullptr, "", "", kUsage + kAvailable},
        {{"-h"}, 0, 0, nullptr, "", "", kLongUsage + kAvailable},
        {{"-m", "nosuch", "a"},
         -1,
         ZELK_KDEBUG_SET,
         nullptr,
         "zelk_debug_all_vs_ioctl: ioctl failed to kernel\nUnknown kernel debugging module "
         "nosuch\n"},
        {{"-m", "zt", "q", "r"},
         -1,
         ZELK_KDEBUG_SET,
         [](const SimRequest &r) { EXPECT_EQ(r.target, -2); },
         "Unknown kernel debugging option q r. No flags set for zt module\n"},
        {{"-m", std::string(32, 'm'), "a"}, -1, 0, nullptr, "", "", kUsage + kAvailable},
    };
    for (const Case &c : cases) {
        Words w = c.words;
        fresh();
        // Has to come last before the command, after fresh() has planted its parameter, so that
        // the checks see just what this command sent and printed.
        forget();
        SCOPED_TRACE(testing::PrintToString(w.text));
        EXPECT_EQ(debug(w), c.rc);
        EXPECT_EQ(out.out(), c.out);
        EXPECT_EQ(out.errors(), c.errors);
        EXPECT_EQ(out.usage(), c.usage);
        const auto sent = changes();
        // The return code does not tell whether something was sent: -h, an unknown option and a
        // bad threshold name all print the usage and return 0. The requests are therefore checked
        // separately.
        if (c.code == 0) {
            EXPECT_TRUE(sent.empty());
            continue;
        }
        // Fatal on purpose, because the lines below index the first element.
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].debug.code, c.code);
        EXPECT_EQ(sent[0].slot, 10);
        if (c.check)
            c.check(sent[0]);
    }
}

TEST_F(Debug, FailedRequestsReportAndFail) {
    struct Case {
        Words words;
        // The same error reads differently by command: ENXIO on an option change means that the
        // module is unknown and is reported on the normal output, while on -buf it is a plain
        // ioctl failure. ENOMEM has its own message for -buf, and a failed threshold change adds
        // nothing to the kernel line.
        int err;
        std::string out, errors;
    };
    const std::string kernel = "zelk_debug_all_vs_ioctl: ioctl failed to kernel\n";
    const Case cases[] = {
        {{"-buf", "64"}, ENOMEM, kernel, "Failed to allocate kernel debugging buffer\n"},
        {{"-buf", "64"}, EIO, kernel, "zelk_debug_command: ioctl failed\n"},
        {{"-buf", "64"}, ENXIO, kernel, "zelk_debug_command: ioctl failed\n"},
        {{"a"}, EIO, kernel, "zelk_debug_command: ioctl failed\n"},
        {{"a"}, ENXIO, kernel + "Unknown kernel debugging module zt\n", ""},
        {{"-t", "ERR"}, EIO, kernel, ""},
    };
    for (const Case &c : cases) {
        Words w = c.words;
        // Only one debug request is made to fail, and outside user mode that is the single one
        // sent to the kernel, so the command as a whole fails.
        sim.fail_next(ZELK_IOCTL_DEBUG, 1, c.err);
        forget();
        EXPECT_EQ(debug(w), -1) << testing::PrintToString(w.text);
        EXPECT_EQ(out.out(), c.out) << testing::PrintToString(w.text);
        EXPECT_EQ(out.errors(), c.errors) << testing::PrintToString(w.text);
    }
}

TEST_F(Debug, ABufferChangeRemovesTheDeviceLogs) {
    // Two devices means numbers 0 and 1, so those two logs must go, while a file numbered 2 lies
    // outside the range and has to survive.
    devices(2);
    for (int d : {0, 1, 2})
        write_file(logs / ("nvu_" + std::to_string(d) + "_debug.log"), "old\n");
    EXPECT_EQ(debug({"-buf", "16"}), 0);
    EXPECT_NE(access((logs / "nvu_0_debug.log").c_str(), F_OK), 0);
    EXPECT_NE(access((logs / "nvu_1_debug.log").c_str(), F_OK), 0);
    EXPECT_EQ(read_file(logs / "nvu_2_debug.log"), "old\n") << "device 2 does not exist";
}

TEST_F(Debug, VsListsSelectEntryZeroOnly) {
    struct Case {
        int vs_count;
        std::string list;
        int rc;
        std::string out;
        bool usage;
        // Destinations in the form destinations() builds; empty means that a bad list stopped the
        // command before it sent a change.
        const char *sent;
    };
    // Repeated zeros collapse into one request, and blanks and commas both separate. One bad entry
    // spoils the list: "0 3" sends nothing, not even for 0. With no virtual system, "all" still
    // reaches the kernel, but an explicit 0 is an error, reported without the usage.
    const Case cases[] = {
        {1, "0", 0, "", false, "9@0 10"},
        {1, "0, 0 ,0", 0, "", false, "9@0 10"},
        {1, "all", 0, "", false, "9@0 10"},
        {0, "all", 0, "", false, "10"},
        {1, "3", -1, "Illegal vs number\n", true, ""},
        {1, "0 3", -1, "Illegal vs number\n", true, ""},
        {1, "a", -1, "Expecting a digit\n", true, ""},
        {1, "0x", -1, "Expecting a digit\n", true, ""},
        {1, "", -1, "No parameter for -v\n", true, ""},
        {1, " , ", -1, "No parameter for -v\n", true, ""},
        {0, "0", -1, "The vs you try to debug is not valid\nall of the wanted vs's are not valid\n",
         false, ""},
        {-3, "0", -1,
         "The vs you try to debug is not valid\nall of the wanted vs's are not valid\n", false,
         ""}, // a negative count is 0
    };
    for (const Case &c : cases) {
        fresh();
        user_mode(c.vs_count);
        forget();
        SCOPED_TRACE(std::to_string(c.vs_count) + " '" + c.list + "'");
        EXPECT_EQ(debug({"-v", c.list, "-m", "zt", "a"}), c.rc);
        const std::string updated = "Updated kernel's debug variable for module zt\n";
        // The out column of the table is read for failing rows only; the succeeding ones share the
        // fixed update line.
        EXPECT_EQ(out.out(), c.rc == 0 ? updated : c.out);
        EXPECT_EQ(out.usage(), c.usage ? kUsage + kAvailable : "");
        EXPECT_EQ(destinations(), c.sent);
    }
}

TEST_F(Debug, AddressingFollowsTheModeTheListAndTheOptions) {
    const std::string updated = "Updated kernel's debug variable for module zt\n";
    const std::string failed = "zelk_debug_all_vs_ioctl: ioctl failed to kernel\n";
    const std::string try_k = "zelk_debug_all_vs_ioctl: ioctl failed to kernel. try debugging "
                              "without '-k' \n";
    const std::string invalid =
        "The vs you try to debug is not valid\nall of the wanted vs's are not valid\n";
    // Each row combines the mode, the number of virtual systems, the addressing words and whether
    // the kernel refuses, and expects the destinations in order, the return code and the printed
    // text.
    struct Case {
        bool user;
        int vs_count;
        std::vector<std::string> addressing;
        bool kernel_fails;
        const char *sent;
        int rc;
        std::string out;
    };
    // An explicit -v list overrides -k: the last row still goes to both places. The hint to try
    // without -k appears just in user mode with -k given, when the kernel was the sole destination
    // and refused.
    const Case cases[] = {
        // outside user mode the list is never read
        {false, 1, {}, false, "10", 0, updated},
        {false, 1, {}, true, "10", -1, failed},
        {false, 1, {"-k"}, false, "10", 0, updated},
        {false, 1, {"-k"}, true, "10", -1, failed},
        {false, 1, {"-v", "all"}, false, "10", 0, updated},
        {false, 1, {"-v", "all"}, true, "10", -1, failed},
        {false, 1, {"-v", "0"}, false, "", -1, invalid},
        // user mode, no virtual system
        {true, 0, {}, false, "10", 0, updated},
        {true, 0, {}, true, "10", -1, failed},
        {true, 0, {"-k"}, false, "10", 0, updated},
        {true, 0, {"-k"}, true, "10", -1, try_k},
        {true, 0, {"-v", "all"}, false, "10", 0, updated},
        {true, 0, {"-v", "all"}, true, "10", -1, failed},
        {true, 0, {"-v", "0"}, true, "", -1, invalid},
        // user mode, virtual system 0: it taking the request is enough
        {true, 1, {}, false, "9@0 10", 0, updated},
        {true, 1, {}, true, "9@0 10", 0, updated},
        {true, 1, {"-k"}, false, "10", 0, updated},
        {true, 1, {"-k"}, true, "10", -1, try_k},
        {true, 1, {"-v", "all"}, false, "9@0 10", 0, updated},
        {true, 1, {"-v", "all"}, true, "9@0 10", 0, updated},
        {true, 1, {"-v", "0"}, false, "9@0 10", 0, updated},
        {true, 1, {"-v", "0"}, true, "9@0 10", 0, updated},
        {true, 1, {"-k", "-v", "0"}, true, "9@0 10", 0, updated},
    };
    for (const Case &c : cases) {
        fresh();
        plat_set_user_mode(c.user);
        host.vs_info = {c.vs_count};
        sim.fail_if = [&](const SimRequest &r) {
            // Slot 10 is the kernel, so a request to the virtual system succeeds even in rows
            // where the kernel fails.
            return c.kernel_fails && r.cmd == ZELK_IOCTL_DEBUG && r.slot == 10 ? EIO : 0;
        };
        std::vector<std::string> words = c.addressing;
        for (const char *w : {"-m", "zt", "a"})
            words.push_back(w);
        forget();
        SCOPED_TRACE(testing::Message() << "user " << c.user << " vs " << c.vs_count << " "
                                        << testing::PrintToString(c.addressing) << " kernel "
                                        << (c.kernel_fails ? "fails" : "ok"));
        EXPECT_EQ(debug(Words(words)), c.rc);
        EXPECT_EQ(destinations(), c.sent);
        EXPECT_EQ(out.out(), c.out);
        // The second error line belongs to a request that was sent and failed. An invalid list
        // stops the command earlier, so it returns -1 with this stream empty.
        EXPECT_EQ(out.errors(), c.rc != 0 && !c.out.empty() && c.out != invalid
                                    ? "zelk_debug_command: ioctl failed\n"
                                    : "");
        for (const SimRequest &r : changes())
            EXPECT_EQ(r.target, -2);
        // A change command must not ask for listings as well, so the count of debug requests
        // equals the count of changes.
        EXPECT_EQ(sim.of(ZELK_IOCTL_DEBUG).size(), changes().size()) << "no listing";
    }
    // Each destination gets the block as built: the virtual system's answer does not reach
    // the kernel.
    fresh();
    user_mode(1);
    // The hook captured the loop variable by reference, which ends with the loop, so it has to be
    // removed before another request is made.
    sim.fail_if = nullptr;
    forget();
    sim.tamper = [](const SimRequest &r, zelk_ioctl_request *req) {
        // The 77 is written into the block handed over for the virtual system. If the same block
        // were then reused for the kernel, the second request would carry 77 instead of the 0
        // checked below.
        if (r.slot == 9)
            static_cast<kdebug_p *>(req->data)->buf_size = 77;
    };
    EXPECT_EQ(debug({"a"}), 0);
    ASSERT_EQ(changes().size(), 2u);
    EXPECT_EQ(changes()[1].debug.buf_size, 0u);
}

// A filter callback that records its calls and answers as told.
struct Filters {
    // The callbacks are plain function pointers without a context argument, so what they record
    // and what they answer has to live in statics.
    static inline std::vector<std::string> calls;
    static inline int result = 0;
    static int set(const char *expression, const char *file, int vs_flag, int vs_id) {
        // One call becomes "expression|file|flag|id", for instance "port 80|(null)|0|-1". Writing
        // null as a word keeps a missing argument apart from an empty one.
        calls.push_back(std::string(expression != nullptr ? expression : "(null)") + "|" +
                        (file != nullptr ? file : "(null)") + "|" + std::to_string(vs_flag) + "|" +
                        std::to_string(vs_id));
        return result;
    }
    static void unset() { calls.push_back("unset"); }
};

TEST_F(Debug, FiltersReachTheRegisteredCallbacks) {
    struct Case {
        bool registered;
        bool user;
        int vs_count;
        int result;
        Words words;
        int rc;
        std::vector<std::string> calls;
        const char *errors;
    };
    // With user mode and a virtual system the callback gets flag 1 and id 0; otherwise 0 and -1,
    // even in user mode when the count is 0. Adding -k to a filter is refused in the first
    // situation and accepted outside user mode.
    const Case cases[] = {
        {false, false, 0, 0, {"-e", "x"}, -1, {}, "Failed to set filter\n"},
        {false, false, 0, 0, {"-u"}, -1, {}, "Failed to unset filter\n"},
        {true,
         false,
         0,
         -1,
         {"-e", "x"},
         -1,
         {"x|(null)|0|-1"},
         "Unable to set filter - internal error.\n"},
        {true,
         true,
         1,
         0,
         {"-k", "-e", "x"},
         -1,
         {},
         "Unable to set filter with kernel option only.\n"},
        {true, false, 0, 0, {"-k", "-e", "x"}, 0, {"x|(null)|0|-1"}, ""},
        {true, false, 0, 0, {"-e", "port 80"}, 0, {"port 80|(null)|0|-1"}, ""},
        {true, true, 1, 0, {"-i", "-"}, 0, {"(null)|-|1|0"}, ""},
        {true, true, 0, 0, {"-i", "f.txt"}, 0, {"(null)|f.txt|0|-1"}, ""},
        {true, false, 0, 0, {"-u"}, 0, {"unset"}, ""},
    };
    for (const Case &c : cases) {
        Words w = c.words;
        fresh();
        plat_set_user_mode(c.user);
        host.vs_info = {c.vs_count};
        // Done after fresh(), whose reset would otherwise sit between the registration and the
        // command that needs it.
        if (c.registered)
            zelk_debug_register_callbacks(Filters::set, Filters::unset);
        Filters::calls.clear();
        Filters::result = c.result;
        forget();
        SCOPED_TRACE(testing::PrintToString(w.text));
        EXPECT_EQ(debug(w), c.rc);
        EXPECT_EQ(Filters::calls, c.calls);
        EXPECT_EQ(out.errors(), c.errors);
        // A refused or failed filter must send nothing at all. After success there is one request
        // for the kernel, or two when virtual system 0 is addressed as well.
        const auto sent = changes();
        // A filter that was set is followed by the strings-and-filters request.
        ASSERT_EQ(sent.size(), c.rc == 0 ? (c.user && c.vs_count > 0 ? 2u : 1u) : 0u);
        if (!sent.empty()) {
            EXPECT_EQ(sent.back().debug.code, static_cast<uint32_t>(ZELK_KDEBUG_STRINGS));
        }
    }
}

TEST_F(Debug, DefaultAndDisableRunTheAccelerationTools) {
    TempDir place;
    const std::string marker = place / "X";
    // The path holds a blank and a semicolon followed by a touch command. Passed as one argument
    // it stays a mere name; run through a shell it would be split and would create the marker
    // file.
    const std::string path = "/t/a b;touch " + marker;
    struct Case {
        Words words;
        uint32_t code;
        const char *says;
    };
    // A 0 resets the options of all modules even when -m names one, and -x disables everything
    // whatever option words follow it.
    const Case cases[] = {
        {{"0"}, ZELK_KDEBUG_DEFAULT_ALL, "Defaulting all kernel debugging options\n"},
        {{"-k", "0"}, ZELK_KDEBUG_DEFAULT_ALL, "Defaulting all kernel debugging options\n"},
        {{"-m", "zt", "0"}, ZELK_KDEBUG_DEFAULT_ALL, "Defaulting all kernel debugging options\n"},
        {{"-x"}, ZELK_KDEBUG_DISABLE_ALL, "Disabling all kernel debugging options\n"},
        {{"-x", "a"}, ZELK_KDEBUG_DISABLE_ALL, "Disabling all kernel debugging options\n"},
    };
    for (const Case &c : cases) {
        Words w = c.words;
        FakeTools tools(path);
        size_t runs_at_request = 0;
        // The hook serves as a probe: it returns 0, so nothing fails, and notes how many tools had
        // run when a request arrived. The expected 2 are the path query and the reset.
        sim.fail_if = [&](const SimRequest &) {
            runs_at_request = tools.runs().size();
            return 0;
        };
        forget();
        SCOPED_TRACE(testing::PrintToString(w.text));
        EXPECT_EQ(debug(w), 0);
        EXPECT_EQ(out.out(), c.says);
        EXPECT_EQ(out.errors(), "");
        const std::vector<std::vector<std::string>> runs = {
            {"nvuelg", "get_debug_file_path"},
            {"ztaccel", "dbg", "resetall"},
            {"nvuelg", "do_unification", path},
            {"nvuelg", "kill_stop_debug"},
        };
        EXPECT_EQ(tools.runs(), runs);
        EXPECT_EQ(runs_at_request, 2u) << "the request goes between the reset and the unification";
        ASSERT_EQ(changes().size(), 1u);
        EXPECT_EQ(changes()[0].debug.code, c.code);
        EXPECT_NE(access(marker.c_str(), F_OK), 0) << "a shell read the path";
    }
    // The hook refers to variables of the loop body that no longer exist, so it is removed before
    // the next command.
    sim.fail_if = nullptr;
    {
        FakeTools tools(""); // no path: nothing to unify
        forget();
        // A missing path costs an error line and the last two tools, but neither the request nor
        // the return code of 0.
        EXPECT_EQ(debug({"0"}), 0);
        EXPECT_EQ(out.errors(), "zelk_debug_command: faild to get debug file name \n");
        EXPECT_EQ(tools.runs(),
                  (std::vector<std::vector<std::string>>{{"nvuelg", "get_debug_file_path"},
                                                         {"ztaccel", "dbg", "resetall"}}));
        EXPECT_EQ(changes().size(), 1u);
    }
    {
        FakeTools none(path, false);
        forget();
        EXPECT_EQ(debug({"0"}), 0);
        EXPECT_EQ(out.out(),
                  "Defaulting all kernel debugging options\n"
                  "zelk_debug_command: faild to exec the command nvuelg "
                  "get_debug_file_path\n"
                  "zelk_debug_command: faild to exec the command ztaccel dbg resetall\n");
        EXPECT_EQ(changes().size(), 1u) << "the request is sent without the tools";
    }
    {
        FakeTools tools(path);
        sim.fail_next(ZELK_IOCTL_DEBUG, 1, EIO);
        forget();
        // The failed request makes the command return -1, yet all four tools still run, so the
        // unification and the stop are not skipped on failure.
        EXPECT_EQ(debug({"-x"}), -1);
        EXPECT_EQ(tools.runs().size(), 4u);
    }
}

TEST_F(Debug, ListingsPrintEveryModuleOfTheHostAndTheDevices) {
    // The unnamed module is not printed but still takes up index 1, which moves mod to 2, io to 3
    // and late to 4.
    sim.modules.insert(sim.modules.begin() + 1, SimModule{"", {}, {}, 0, 0}); // skipped
    sim.modules.push_back({"io", {"r"}, {"r"}, 1, 3});
    sim.modules.push_back({"late", {"z"}, {"z"}, 0, 0});
    // 1 << 20 bytes are shown as 1024KB.
    sim.buffer_bytes = 1 << 20;
    // Index 4 fails: the walk ends there, and "late" is never asked for.
    sim.fail_if = [](const SimRequest &r) {
        // A negative device index marks a host listing, and the answer field carries the module
        // index on the way in, so this hits exactly the request for late.
        return r.debug.code == ZELK_KDEBUG_LIST_ENABLED && r.debug.device_index < 0 &&
                       r.debug.answer == 4
                   ? EIO
                   : 0;
    };
    // A listing that breaks off still returns 0; the failure shows in the error stream only.
    EXPECT_EQ(debug({}), 0);
    // A module without enabled options prints None and leaves out its threshold line. For io,
    // frequency 3 has no name and is printed as the number.
    const std::string host_part =
        "HOST:\nModule: zt\nEnabled Kernel debugging options: a \n"
        "Messaging threshold set to type=Wrn freq=Common\n\n" +
        kDashes + "HOST:\nModule: mod\nEnabled Kernel debugging options: None\n\n" + kDashes +
        "HOST:\nModule: io\nEnabled Kernel debugging options: r \n"
        "Messaging threshold set to type=Err freq=3\n\n" +
        kDashes;
    EXPECT_EQ(out.out(), "Kernel debugging buffer size: 1024KB\n" + host_part);
    EXPECT_EQ(out.errors(), "zelk_debug_stat: ioctl failed (1)\n");
    const auto reqs = sim.of(ZELK_IOCTL_DEBUG);
    // One request for the buffer size, then one for each index from 0 to 4, the last of which
    // fails.
    ASSERT_EQ(reqs.size(), 6u);
    EXPECT_EQ(reqs[0].debug.code, static_cast<uint32_t>(ZELK_KDEBUG_BUF_SIZE));
    for (size_t i = 1; i < reqs.size(); i++) {
        EXPECT_EQ(reqs[i].debug.answer, static_cast<int>(i - 1));
        // The request announces room for 120 options; an answer claiming more is refused, as the
        // next test shows.
        EXPECT_EQ(reqs[i].debug.num_options, 120u);
        EXPECT_EQ(reqs[i].debug.device_index, -1);
        // Listings carry target -1, whereas the change requests above carry -2.
        EXPECT_EQ(reqs[i].target, -1);
        EXPECT_EQ(reqs[i].slot, 10);
    }

    // The devices, with the flag; a listing past the last module ends quietly.
    sim.fail_if = nullptr;
    // Keeps zt, the unnamed module and mod, so the walk now runs off the end of the list instead
    // of meeting an error.
    sim.modules.resize(3);
    sim.device_modules[0] = {{"zt", {"a"}, {"b"}, 2, 5}};
    sim.buffer_bytes = 0;
    // The first listing ran with no devices; the reset keeps its leftovers from deciding the
    // second one, which has one.
    zelk_debug_test_reset();
    devices(1);
    forget();
    EXPECT_EQ(debug({"-m", "zt"}), 0);
    EXPECT_EQ(out.out(), "No Kernel debugging buffer allocated\n"
                         "HOST:\nModule: zt\nEnabled Kernel debugging options: a \n"
                         "Messaging threshold set to type=Wrn freq=Common\n\n" +
                             kDashes +
                             "NVU_0:\nModule: zt\nEnabled Kernel debugging options: b \n"
                             "Messaging threshold set to type=Wrn freq=Common\n\n" +
                             kDashes);
    EXPECT_EQ(out.errors(), "");
    // The last request of the listing is for device 0, numbered from 0, with the device flag set.
    EXPECT_EQ(sim.requests.back().debug.devices, 1u);
    EXPECT_EQ(sim.requests.back().debug.device_index, 0);
    forget();
    EXPECT_EQ(debug({"-z"}), 0);
    EXPECT_EQ(out.out().find("NVU_0"), std::string::npos) << "-z leaves the devices out";
    forget();
    // The unknown module is reported twice, once for the host and once for the one device, and the
    // command still returns 0.
    EXPECT_EQ(debug({"-m", "nosuch"}), 0);
    EXPECT_EQ(out.out(), "No Kernel debugging buffer allocated\n"
                         "Unknown kernel debugging module nosuch\n"
                         "Unknown kernel debugging module nosuch\n");
}

TEST_F(Debug, ListingAnswersAreReadOnlyWithinTheirFields) {
    struct Case {
        const char *what;
        // Changes the answer block after the simulator filled it and before the command reads it.
        std::function<void(kdebug_p *)> spoil;
        std::string out, errors;
    };
    const std::string zt_line = "HOST:\nModule: zt\nEnabled Kernel debugging options: a \n"
                                "Messaging threshold set to type=Wrn freq=Common\n\n" +
                                kDashes;
    const Case cases[] = {
        {"count 121", [](kdebug_p *b) { b->num_options = 121; }, "",
         "zelk_debug_stat: ioctl failed (1)\n"},
        {"names without NUL",
         [](kdebug_p *b) {
             // Fills the whole field and leaves no terminator, so the reader has to stop at 32
             // characters by itself.
             memset(b->module, 'M', sizeof b->module);
             // Four bytes behind the name are filled as well; a reader running past the field
             // would print more than the 32 letters expected.
             memset(b->options[0].name, 'o', sizeof b->options[0].name + 4);
             // Neither 9 nor -3 is a known level, and both come out as Unknown, unlike the unnamed
             // frequency 3 above, which is shown as a number.
             b->type_thr = 9;
             b->freq_thr = -3;
         },
         "HOST:\nModule: " + std::string(32, 'M') +
             "\nEnabled Kernel debugging options: " + std::string(32, 'o') +
             " \nMessaging threshold set to type=Unknown freq=Unknown\n\n" + kDashes,
         ""},
    };
    for (const Case &c : cases) {
        sim.tamper = [&](const SimRequest &r, zelk_ioctl_request *req) {
            auto *b = static_cast<kdebug_p *>(req->data);
            // Just the answer for index 0 is changed, so mod, at index 1, shows whether the walk
            // goes on afterwards.
            if (r.debug.code == ZELK_KDEBUG_LIST_ENABLED && r.debug.answer == 0)
                c.spoil(b);
        };
        forget();
        EXPECT_EQ(debug({}), 0) << c.what;
        const std::string mod =
            "HOST:\nModule: mod\nEnabled Kernel debugging options: None\n\n" + kDashes;
        // An impossible option count ends the walk, so mod is missing after it; overlong names and
        // odd thresholds are printed within bounds and the walk continues.
        EXPECT_EQ(out.out(),
                  "No Kernel debugging buffer allocated\n" + c.out + (c.errors.empty() ? mod : ""))
            << c.what;
        EXPECT_EQ(out.errors(), c.errors) << c.what;
    }
}

TEST_F(Debug, TheRukToolNamesItsModuleAndProgram) {
    // The fixture has no module of this name, and the simulator must know it for the change to be
    // accepted.
    sim.modules.push_back({"ruk", {"a"}, {}, 0, 0});
    EXPECT_EQ(debug({"a"}, 2), 0);
    EXPECT_EQ(out.out(), "Updated kernel's debug variable for module ruk\n");
    forget();
    EXPECT_EQ(debug({"-q"}, 2), 0);
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix
    // and ignores the option list behind it.
    EXPECT_EQ(out.usage().rfind("ruk: illegal option -- q\nUsage: ruk ctl debug [-d", 0), 0u);
}

TEST_F(Debug, DeviceCountIsTheKernelParameterWithinItsRange) {
    struct Case {
        // False leaves the parameter out altogether, the one row that expects an error line.
        bool planted;
        int value, want;
        const char *errors;
    };
    // The range ends at 64: that value is returned as it is, while 65 and -1 silently become 0.
    const Case cases[] = {
        {true, 3, 3, ""},
        {true, 64, 64, ""},
        {true, 65, 0, ""},
        {true, -1, 0, ""},
        {false, 0, 0, "Ioctl Failed to get num_of_pzl_devices\n"},
    };
    plat_set_current_ctx_id(4);
    for (const Case &c : cases) {
        // Removes the count that fresh() planted, without which the row for a missing parameter
        // would find a 0 and print no error.
        sim.params.clear();
        if (c.planted)
            sim.set_param("num_of_pzl_devices", sim_int(c.value), SimPlace::instance(0), "", 0);
        forget();
        EXPECT_EQ(zelk_get_num_of_pzl_devices(), c.want) << c.value;
        EXPECT_EQ(out.errors(), c.errors);
        // One request per call shows that the count is asked for anew each time and not
        // remembered.
        ASSERT_EQ(sim.requests.size(), 1u);
        EXPECT_EQ(sim.requests[0].slot, 9);
        EXPECT_EQ(sim.requests[0].target, 0);
        // The request goes to the context set as current above, not to a fixed one.
        EXPECT_EQ(sim.requests[0].context, 4);
        EXPECT_STREQ(sim.requests[0].params.name, "num_of_pzl_devices");
    }
}

} // namespace
