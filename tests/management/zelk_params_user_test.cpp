// Kernel parameters: "ctl get" and "ctl set" words to parameter blocks and output, the set
// log and its replay, the user modes, and the integer reads.
#include "zelk_params.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "management/management_fixture.h"

namespace {

// The longest name that is accepted and the shortest that is refused: 79 characters plus the
// terminating NUL fill 80 bytes.
const std::string k79(79, 'n');
const std::string k80(80, 'n');

// The tests pass command words as Words and judge a call by its return code, by the requests the
// simulated kernel recorded and by the text captured in out. Calling forget() between steps keeps
// the requests and text of an earlier step out of the next comparison.
class Params : public ManagementTest {
  protected:
    int set(Words w) { return zelk_params_user_ctl_set(w.argc(), w.argv()); }
    int get(Words w) { return zelk_params_user_ctl_get(w.argc(), w.argv()); }
    // The parameter requests sent, as "op@place" ("1@ctx0 0@kernel").
    std::string sent() const {
        std::string s;
        for (const SimRequest &r : sim.of(ZELK_IOCTL_PARAMS)) {
            const SimPlace &p = r.place;
            // A request with a negative result gets a trailing "!", so a check read that fails in
            // context 0 reads "1@ctx0!". Expected strings thus fix the order, the place and the
            // outcome of the requests in one comparison.
            s += (s.empty() ? "" : " ") + std::to_string(r.params.op) + "@" +
                 (p.kind == SimPlace::Kernel     ? std::string("kernel")
                  : p.kind == SimPlace::Instance ? "inst" + std::to_string(p.id)
                                                 : "ctx" + std::to_string(p.id)) +
                 (r.result < 0 ? "!" : "");
        }
        return s;
    }
    // A log that does not exist reads as an empty string, so comparing with "" also covers the
    // case of no log.
    std::string log_of(int ctx, const char *file = "zt_ctl_set.log") const {
        return read_file(root / ("tmp/" + std::to_string(ctx) + "/" + file));
    }
};

// Plants the parameter of the words (type, name, value, module...) in every family.
void plant_for(KernelSim &sim, const std::vector<std::string> &w) {
    // Short word lists are allowed, because the refusal tests plant from them too; a word that is
    // not there becomes an empty name or module.
    const std::string name = w.size() > 1 ? w[1] : "";
    // In {"int", "n", "1", "-a"} the fourth word is the option, so the parameter is planted
    // without a module.
    const std::string module = w.size() > 3 && w[3] != "-a" ? w[3] : "";
    // The family is part of a parameter's key. Planting 1 (-p 4), 2 (-p 6) and 3 (no -p) lets the
    // check read succeed whichever one the words select.
    for (uint32_t family : {1u, 2u, 3u})
        sim.set_param(name, sim_int(0), SimPlace::ctx(0), module, family);
}

// Runs good word lists against a planted parameter and compares both the request sequence and the
// block that the set finally carries. Int, ip and string sets are preceded by a read that checks
// the parameter exists; a size set goes out alone.
TEST_F(Params, SetWordsBecomeOneCheckReadAndOneSet) {
    struct Case {
        Words words;
        const char *sent;
        // The set is op 0, or 5 when the words end in -a, and its check read is then 4 instead of
        // 1. An ip is sent as value type 0, the same as an int; strings are 1 and sizes 2.
        uint32_t set_op, value_type;
        // The value as 32 bits. Trailing text is dropped ("-7x" gives -7), and text that is no
        // number or no full address gives 0 and is still sent. For 5000000000 the low 32 bits
        // remain: 5000000000 - 4294967296 = 705032704.
        int32_t value;
        uint64_t size;
        // For a string this counts the NUL: "hello" gives 6, and 79 characters give the full 80.
        // Numeric sets carry 16 whatever the value.
        uint32_t value_len;
        const char *module;
        uint32_t family;
    };
    // clang-format off
    const Case cases[] = {
        {{"int", "n", "42"},                 "1@ctx0 0@ctx0", 0, 0, 42, 42, 16, "", 3},
        {{"int", "n", "-7x"},                "1@ctx0 0@ctx0", 0, 0, -7, 0, 16, "", 3},
        {{"int", "n", "junk"},               "1@ctx0 0@ctx0", 0, 0, 0, 0, 16, "", 3},
        {{"ip", "n", "10.1.2.3"},            "1@ctx0 0@ctx0", 0, 0, 0x0a010203, 10, 16, "", 3},
        {{"ip", "n", "10.1.2"},              "1@ctx0 0@ctx0", 0, 0, 0, 10, 16, "", 3},
        {{"string", "n", "hello"},           "1@ctx0 0@ctx0", 0, 1, 0, 0, 6, "", 3},
        {{"str", "n", std::string(79, 'v')}, "1@ctx0 0@ctx0", 0, 1, 0, 0, 80, "", 3},
        {{"size", "n", "5000000000"},        "0@ctx0", 0, 2, 705032704, 5000000000ull, 16, "", 3},
        {{"sz", "n", "12"},                  "0@ctx0", 0, 2, 12, 12, 16, "", 3},
        {{"int", k79, "1"},                  "1@ctx0 0@ctx0", 0, 0, 1, 1, 16, "", 3},
        {{"int", "n", "1", "mod"},           "1@ctx0 0@ctx0", 0, 0, 1, 1, 16, "mod", 3},
        {{"int", "n", "1", "mod", "-p", "4"}, "1@ctx0 0@ctx0", 0, 0, 1, 1, 16, "mod", 1},
        {{"int", "n", "1", "mod", "-p", "6", "-a"}, "4@ctx0 5@ctx0", 5, 0, 1, 1, 16, "mod", 2},
        {{"int", "n", "1", "-a"},            "4@ctx0 5@ctx0", 5, 0, 1, 1, 16, "", 3},
    };
    // clang-format on
    for (const Case &c : cases) {
        Words w = c.words;
        plant_for(sim, w.text);
        // Drops what earlier rows sent and printed, so that front() and back() below belong to
        // this row.
        forget();
        SCOPED_TRACE(testing::PrintToString(w.text));
        EXPECT_EQ(set(w), 0);
        plat_print_flush();
        EXPECT_EQ(sent(), c.sent);
        const bool all = w.text.back() == "-a";
        EXPECT_EQ(out.out(), std::string(all ? "ZT:\n" : "") + "Set operation succeeded\n");
        EXPECT_EQ(out.errors(), "");
        const SimRequest &check = sim.requests.front();
        // A size set has no check read, so its front request is the set itself and these
        // expectations would not fit it.
        if (c.value_type != ZELK_PARAMS_SIZE) {
            // Reads are addressed to target -1 and sets to -2; the set is checked for that further
            // down.
            EXPECT_EQ(check.target, -1);
            EXPECT_EQ(check.params.value_type, c.value_type);
            // The read offers the whole 80-byte value buffer, not the length of the new value.
            EXPECT_EQ(check.params.value_len, 80u);
        }
        const zelk_params_block &b = sim.requests.back().params;
        EXPECT_EQ(sim.requests.back().target, -2);
        EXPECT_EQ(b.op, c.set_op);
        EXPECT_STREQ(b.name, w.text[1].c_str());
        EXPECT_EQ(b.value_type, c.value_type);
        EXPECT_EQ(b.value_len, c.value_len);
        EXPECT_STREQ(b.module, c.module);
        EXPECT_EQ(b.family, c.family);
        // Which part of value is filled depends on value_type, so just that part is compared.
        if (c.value_type == ZELK_PARAMS_STRING) {
            EXPECT_STREQ(b.value.str, w.text[2].c_str());
        } else {
            EXPECT_EQ(b.value.num.value, c.value);
            EXPECT_EQ(b.value.num.size, c.size);
        }
    }
}

// The words are checked before the first request goes out. Each parameter is planted first, so a
// refusal comes from the words and not from a parameter the kernel lacks.
TEST_F(Params, BadSetWordsAreRefusedUnsent) {
    struct Case {
        Words words;
        const char *errors;
    };
    // The rows sit just past the limits: an 80-character name or string leaves no room for the NUL
    // in 80 bytes, and a module name of 32 is refused where 31 passes in the replay test. A lone
    // "-a" does not count towards the three words needed. A fifth word other than -p counts as one
    // too many, and -p with nothing after it gets the same message as -p 5.
    const Case cases[] = {
        {{"int", k80, "1"},
         "Set operation failed: parameter name length should not be more than 80\n"},
        {{"string", "n", std::string(80, 'v')},
         "Set operation failed: value length should not be more than 80\n"},
        {{"float", "n", "1"}, "Set operation failed: unknown type float (parameter n)\n"},
        {{"int", "n"}, "Set operation failed: not enough arguments\n"},
        {{"-a"}, "Set operation failed: not enough arguments\n"},
        {{}, "Set operation failed: not enough arguments\n"},
        {{"int", "n", "1", "m", "-p", "4", "x"}, "Set operation failed: too many arguments\n"},
        {{"int", "n", "1", "m", "x"}, "Set operation failed: too many arguments\n"},
        {{"int", "n", "1", "-p", "4"},
         "zelk_params_user_ctl_set: -p option must be used only after module name\n"},
        {{"int", "n", "1", "m", "-p", "5"},
         "zelk_params_user_ctl_set: -p option must be used with 4 or 6\n"},
        {{"int", "n", "1", "m", "-p"},
         "zelk_params_user_ctl_set: -p option must be used with 4 or 6\n"},
        {{"int", "n", "1", std::string(32, 'm')},
         "Set operation failed: module name length should not be more than 32\n"},
    };
    for (const Case &c : cases) {
        Words w = c.words;
        plant_for(sim, w.text);
        forget();
        EXPECT_EQ(set(w), -1) << testing::PrintToString(w.text);
        plat_print_flush();
        EXPECT_EQ(sent(), "") << testing::PrintToString(w.text);
        EXPECT_EQ(out.out(), "");
        EXPECT_EQ(out.errors(), c.errors);
    }
}

// Walks through the failures that can follow good words, in the order the set meets them: the
// check read fails, the read's answer has an impossible length, and the set itself fails.
TEST_F(Params, SetFailsWhenTheCheckReadFailsOrItsStringIsTooLongOrTheSetFails) {
    EXPECT_EQ(set({"int", "missing", "1"}), -1);
    EXPECT_EQ(sent(), "1@ctx0!");
    EXPECT_EQ(out.errors(), "Set operation failed: failed to get parameter missing\n");

    sim.set_param("s", sim_string("old"));
    // Alters the kernel's answer to the check read: a length of 81 is one more than the 80-byte
    // buffer holds, so the set must stop before sending the new value.
    sim.tamper = [](const SimRequest &, zelk_ioctl_request *req) {
        static_cast<zelk_params_block *>(req->data)->value_len = 81;
    };
    forget();
    EXPECT_EQ(set({"string", "s", "new"}), -1);
    EXPECT_EQ(sent(), "1@ctx0");
    EXPECT_EQ(out.errors(), "Set operation failed: value length should not be more than 80\n");

    // With the altered length still in place, the next call would stop at the read and never reach
    // the failing set.
    sim.tamper = nullptr;
    sim.fail_if = [](const SimRequest &r) { return r.params.op == ZELK_PARAMS_SET ? ENOMEM : 0; };
    forget();
    EXPECT_EQ(set({"string", "s", "new"}), -1);
    EXPECT_EQ(sent(), "1@ctx0 0@ctx0!");
    // A failed set is reported with the same text as a failed check read; the request list above
    // is what tells the two apart.
    EXPECT_EQ(out.errors(), "Set operation failed: failed to get parameter s\n");
    EXPECT_EQ(out.out(), "");
}

// Shows that the word asked for decides the request's value type, while the number is printed by
// the type in the answer. Asking for int and getting a size therefore prints 5000000000 in full.
TEST_F(Params, GetPrintsTheAnswerByRequestAndAnswerType) {
    sim.set_param("i", sim_int(-5));
    sim.set_param("z", sim_size(5000000000ull));
    // The address has its highest byte first: c0 a8 01 01 is 192.168.1.1. The cast is needed
    // because the constant is larger than the biggest int32_t.
    sim.set_param("a", sim_int(static_cast<int32_t>(0xc0a80101)));
    sim.set_param("s", sim_string("hello world"));
    // Planted for family 2 alone, so the get can find it just when "-p 6" has been turned into
    // that family.
    sim.set_param("m", sim_int(9), SimPlace::ctx(0), "mod", 2);
    SimParam odd = sim_int(3);
    odd.type = 7; // neither int nor size: printed as an int
    sim.set_param("o", odd);
    struct Case {
        Words words;
        int rc;
        // In this table op 0 means that the words were refused and no request is expected. Reads
        // use 1, or 3 with -a.
        uint32_t op, value_type;
        const char *output, *errors;
    };
    // With -a the "ZT:" heading is printed before the read, so it appears even when the parameter
    // is missing. An ip answer is printed twice, and the line marked IPv6 has the same dotted
    // form.
    const Case cases[] = {
        {{"int", "i"}, 0, 1, 0, "i = -5\n", ""},
        {{"int", "z"}, 0, 1, 0, "z = 5000000000\n", ""},
        {{"size", "i"}, 0, 1, 2, "i = -5\n", ""},
        {{"sz", "z"}, 0, 1, 2, "z = 5000000000\n", ""},
        {{"int", "o"}, 0, 1, 0, "o = 3\n", ""},
        {{"ip", "a"}, 0, 1, 0, "a = 192.168.1.1\nIPv6: a = 192.168.1.1\n", ""},
        {{"string", "s"}, 0, 1, 1, "s = 'hello world'\n", ""},
        {{"str", "s", "-a"}, 0, 3, 1, "ZT:\ns = 'hello world'\n", ""},
        {{"int", "m", "mod", "-p", "6"}, 0, 1, 0, "m = 9\n", ""},
        {{"int", "missing"},
         -1,
         1,
         0,
         "",
         "Get operation failed: failed to get parameter missing\n"},
        {{"int", "missing", "-a"},
         -1,
         3,
         0,
         "ZT:\n",
         "Get operation failed: failed to get parameter missing\n"},
        {{"int"}, -1, 0, 0, "", "Get operation failed: not enough arguments\n"},
        {{"int", "i", "m", "-p", "4", "x"},
         -1,
         0,
         0,
         "",
         "Get operation failed: too many arguments\n"},
        {{"bool", "i"}, -1, 0, 0, "", "Get operation failed: unknown type bool (parameter i)\n"},
        {{"int", k80},
         -1,
         0,
         0,
         "",
         "Get operation failed: parameter name length should not be more than 80\n"},
        {{"int", "i", "-p", "4"},
         -1,
         0,
         0,
         "",
         "zelk_params_user_ctl_get: -p option must be used only after module name\n"},
        {{"int", "i", "m", "-p", "x"},
         -1,
         0,
         0,
         "",
         "zelk_params_user_ctl_get: -p option must be used with 4 or 6\n"},
    };
    for (const Case &c : cases) {
        Words w = c.words;
        forget();
        SCOPED_TRACE(testing::PrintToString(w.text));
        EXPECT_EQ(get(w), c.rc);
        plat_print_flush();
        EXPECT_EQ(out.out(), c.output);
        EXPECT_EQ(out.errors(), c.errors);
        const auto reqs = sim.of(ZELK_IOCTL_PARAMS);
        // Stops the test here when the count is wrong, because the lines below index reqs[0].
        ASSERT_EQ(reqs.size(), c.op != 0 ? 1u : 0u);
        if (reqs.empty())
            continue;
        EXPECT_EQ(reqs[0].target, -1);
        EXPECT_EQ(reqs[0].params.op, c.op);
        EXPECT_EQ(reqs[0].params.value_type, c.value_type);
        EXPECT_EQ(reqs[0].params.value_len, 80u);
    }
}

// A string answer is printed only if it ends inside its 80-byte buffer. Otherwise the get fails as
// if the parameter could not be read, and none of the bytes reach the output.
TEST_F(Params, GetRefusesAStringAnswerWithoutItsEnd) {
    sim.set_param("s", sim_string("x"));
    struct Case {
        const char *what;
        std::function<void(zelk_params_block *)> spoil;
    };
    const Case cases[] = {
        {"no NUL", [](zelk_params_block *b) { memset(b->value.str, 'x', sizeof b->value.str); }},
        {"length 81", [](zelk_params_block *b) { b->value_len = 81; }},
    };
    for (const Case &c : cases) {
        // The lambda refers to this round's case, so it has to be replaced in each round before
        // the next get runs.
        sim.tamper = [&](const SimRequest &, zelk_ioctl_request *req) {
            c.spoil(static_cast<zelk_params_block *>(req->data));
        };
        forget();
        // The -a heading comes out before the answer is judged, so it is the one thing printed.
        EXPECT_EQ(get({"string", "s", "-a"}), -1) << c.what;
        plat_print_flush();
        EXPECT_EQ(out.out(), "ZT:\n") << c.what;
        EXPECT_EQ(out.errors(), "Get operation failed: failed to get parameter s\n") << c.what;
    }
}

// After printing the usual answer, the get also asks the instances in the host's range and adds a
// note when they differ. Neither a difference nor an instance that fails changes the return code
// of 0.
TEST_F(Params, GetComparesTheInstancesOfAMultiInstanceKernel) {
    const char *note =
        "Note: Not all instances have the same value.\nTo see the value of an instance "
        "different from 0, run 'zt -i <instance_num> ctl get'\n";
    sim.set_param("p", sim_int(1));
    struct Case {
        int first, last;
        std::vector<int> values; // per instance; -1 leaves the instance without the parameter
        std::string sent, output;
    };
    // The instances are compared with each other and not with the printed answer: 4 and 4 give no
    // note although p prints as 1. Asking stops at the first difference, so with 4, 5, 5 instance
    // 2 gets no request. A failed read counts as a difference.
    const Case cases[] = {
        {0, 0, {}, "1@ctx0", "p = 1\n"},
        {3, 1, {}, "1@ctx0", "p = 1\n"}, // last below first: one instance
        {0, 1, {4, 4}, "1@ctx0 1@inst0 1@inst1", "p = 1\n"},
        {0, 2, {4, 5, 5}, "1@ctx0 1@inst0 1@inst1", std::string("p = 1\n") + note},
        {0, 1, {4, -1}, "1@ctx0 1@inst0 1@inst1!", std::string("p = 1\n") + note},
        {0, 100000, {}, "1@ctx0", "p = 1\n"}, // not a range of instances
    };
    for (const Case &c : cases) {
        host.range_first = c.first;
        host.range_last = c.last;
        // Removes what the row before planted; otherwise a row that leaves an instance out would
        // still find the old value there.
        for (int i = 0; i < 3; i++)
            sim.params.erase({"p", "", 3, SimPlace::instance(i)});
        for (size_t i = 0; i < c.values.size(); i++)
            if (c.values[i] >= 0)
                sim.set_param("p", sim_int(c.values[i]), SimPlace::instance(static_cast<int>(i)));
        forget();
        EXPECT_EQ(get({"int", "p"}), 0);
        plat_print_flush();
        EXPECT_EQ(sent(), c.sent) << c.first << ".." << c.last;
        EXPECT_EQ(out.out(), c.output) << c.first << ".." << c.last;
    }
}

// User mode with virtual systems in user mode: the host's context 2 logs and gets the sets.
class ParamsLogged : public Params {
  protected:
    // The base set-up has to come first, since the lines after it change the host and simulation
    // it prepared.
    void SetUp() override {
        Params::SetUp();
        plat_set_user_mode(1);
        host.vs_usermode = 1;
        host.current_ctx = 2;
        // Here sets go to context 2, so the parameters must exist there; one planted in context 0
        // would not satisfy the check read.
        for (const char *name : {"A", "B", "C", "s"})
            sim.set_param(name, sim_int(0), SimPlace::ctx(2));
        // B and C are also set with a module, and C with -p 6 as well. Those are separate keys, so
        // they are planted in addition to the plain names.
        sim.set_param("B", sim_int(0), SimPlace::ctx(2), "mod");
        sim.set_param("C", sim_int(0), SimPlace::ctx(2), "mod", 2);
    }
    // The context's tmp folder, made when missing.
    std::string dir() const {
        char path[512];
        // Called for its effect of making the folder; the text written to path is not used.
        EXPECT_EQ(plat_ctx_tmp_dir(2, path, sizeof path), 0);
        return root / "tmp/2";
    }
};

// A set removes the earlier line with the same name and adds its own at the end, so the log
// replays in the order of the last sets.
TEST_F(ParamsLogged, TheLogKeepsTheLastSetOfEachName) {
    EXPECT_EQ(set({"int", "A", "1"}), 0);
    EXPECT_EQ(set({"int", "B", "2", "mod"}), 0);
    EXPECT_EQ(set({"int", "A", "3"}), 0);
    EXPECT_EQ(set({"ip", "C", "10.0.0.1", "mod", "-p", "6"}), 0);
    EXPECT_EQ(set({"string", "s", "a b"}), 0);
    EXPECT_EQ(set({"size", "s", "5000000000"}), 0);
    EXPECT_EQ(log_of(2), "int,B,2,mod\nint,A,3\nint,C,167772161,mod,-p,6\nsize,s,5000000000\n");
    struct stat st;
    ASSERT_EQ(stat((dir() + "/zt_ctl_set.log").c_str(), &st), 0);
    // The log and its folder are open to their owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // No temporary file is left behind.
    std::vector<std::string> files;
    for (const auto &e : std::filesystem::directory_iterator(dir()))
        files.push_back(e.path().filename().string());
    EXPECT_EQ(files, std::vector<std::string>{"zt_ctl_set.log"});
}

// The log is a text of comma-separated words, one set to a line, so a comma or line break inside a
// word would change its meaning on replay. The value "a\nint,B,9", for instance, would come back
// as a second set, of B.
TEST_F(ParamsLogged, WordsThatWouldBreakALogLineAreRefusedUnsent) {
    ASSERT_EQ(set({"int", "A", "1"}), 0);
    const std::vector<std::vector<std::string>> cases = {
        {"string", "s", "a,b"}, {"string", "s", "a\nint,B,9"}, {"string", "s", "a\rb"},
        {"int", "A,x", "1"},    {"int", "A", "1", "m,od"},     {"int", "A\n", "1"},
    };
    for (const auto &c : cases) {
        forget();
        EXPECT_EQ(set(Words(c)), -1) << testing::PrintToString(c);
        // These words are refused even before the check read, unlike a log that cannot be written,
        // which is found out after it.
        EXPECT_EQ(sent(), "") << testing::PrintToString(c);
        EXPECT_EQ(out.errors(), "Set operation failed: failed to log the command\n");
    }
    EXPECT_EQ(log_of(2), "int,A,1\n");
    // Outside user mode nothing is logged, so such words are the kernel's business.
    plat_set_user_mode(0);
    // Outside user mode the set goes to context 0, where this fixture has planted nothing yet.
    sim.set_param("s", sim_int(0), SimPlace::ctx(0));
    forget();
    EXPECT_EQ(set({"string", "s", "a,b"}), 0);
    EXPECT_EQ(sent(), "1@ctx0 0@ctx0");
}

// Puts a symbolic link to another file at a fixed temporary name in the log folder. The next set
// must still update the log, without writing through the link and without replacing it.
TEST_F(ParamsLogged, ALinkAtTheOldTemporaryNameIsNeverFollowed) {
    ASSERT_EQ(set({"int", "A", "1"}), 0);
    const std::string victim = root / "victim";
    write_file(victim, "precious\n");
    ASSERT_EQ(symlink(victim.c_str(), (dir() + "/tmp_zt_ctl_set.log").c_str()), 0);
    EXPECT_EQ(set({"int", "B", "2"}), 0);
    EXPECT_EQ(read_file(victim), "precious\n");
    // readlink does not add a NUL; the zeroed buffer and the size less one provide it.
    char target[256] = {};
    EXPECT_GT(readlink((dir() + "/tmp_zt_ctl_set.log").c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), victim);
    EXPECT_EQ(log_of(2), "int,A,1\nint,B,2\n");
}

// The log is written between the check read and the set. When that fails, the kernel has seen the
// read but no change, so a set that could not be logged does not take effect.
TEST_F(ParamsLogged, AnUnreadableOrUnmakeableLogFailsTheSetUnsent) {
    // The log's place holds a folder: it exists but cannot be read as a log.
    ASSERT_EQ(set({"int", "A", "1"}), 0);
    // Swaps the log for a folder of the same name, which exists but cannot be read as a file.
    ASSERT_EQ(unlink((dir() + "/zt_ctl_set.log").c_str()), 0);
    ASSERT_EQ(mkdir((dir() + "/zt_ctl_set.log").c_str(), 0700), 0);
    forget();
    EXPECT_EQ(set({"int", "A", "2"}), -1);
    EXPECT_EQ(sent(), "1@ctx2");
    // Only the fixed parts of the text are searched for, as more text may follow the word "error".
    EXPECT_NE(out.errors().find("zelk_params_user_log_write: error"), std::string::npos);
    EXPECT_NE(out.errors().find("Set operation failed: failed to log the command\n"),
              std::string::npos);
    // The context's folder cannot be made.
    host.current_ctx = 3;
    sim.set_param("A", sim_int(0), SimPlace::ctx(3));
    // An ordinary file already has the name the context's folder needs, so the folder cannot be
    // made.
    write_file(root / "tmp/3", "");
    forget();
    EXPECT_EQ(set({"int", "A", "2"}), -1);
    EXPECT_EQ(out.errors(), "zelk_params_user_log_write: failed to get log filenames\n"
                            "Set operation failed: failed to log the command\n");
}

// A bad line is reported and skipped, and the replay goes on with the next. Of the eleven lines,
// four are sent: A=7, C, the 203-character line and E, whose request then fails.
TEST_F(ParamsLogged, ReplaySendsEveryGoodLineAndReportsTheOthers) {
    const std::string n79(79, 'N'), v79(79, 'V'), m31(31, 'M');
    // Every field at its longest: 7 + 79 + 1 + 79 + 1 + 31 + 5 = 203 characters. It must pass
    // whole, while the line with 300 x's is refused without its start being used.
    const std::string long_line = "string," + n79 + "," + v79 + "," + m31 + ",-p,4"; // 203
    ASSERT_EQ(long_line.size(), 203u);
    write_file(dir() + "/zt_ctl_set.log",
               "int,A,7\n"
               "size,B,9\n" // never replayed
               "ip,C,10.0.0.2,mod,-p,6\n"
               "int,A\n"            // too few words
               "int,A,1,m,-p,4,x\n" // too many
               "bool,A,1\n"         // unknown type
               "int,A,1,-p,4\n"     // -p before the module
               "int,A,1\r\n"        // a carriage return
               "string,D," +
                   std::string(300, 'x') + "\n" + // too long: refused whole
                   long_line +
                   "\n"
                   "int,E,5"); // the last line needs no newline
    sim.fail_if = [](const SimRequest &r) { return strcmp(r.params.name, "E") == 0 ? ENXIO : 0; };
    // The result is 0 although eight lines fail; the error text is the sole sign of them.
    EXPECT_EQ(zelk_params_user_set_from_log(0), 0);
    const std::string bad = "zelk_params_user_log_read: SET command failed\n";
    // The first four reports are for the size line, too few words, too many words and the unknown
    // type. The misplaced -p adds its own message before the fifth; the carriage return, the
    // overlong line and the failed send of E make up the rest.
    EXPECT_EQ(out.errors(), bad + bad + bad + bad +
                                "zelk_params_user_ctl_set: -p option must be "
                                "used only after module name\n" +
                                bad + bad + bad + bad);
    const auto reqs = sim.of(ZELK_IOCTL_PARAMS);
    ASSERT_EQ(reqs.size(), 4u);
    for (const SimRequest &r : reqs) {
        // Replay sends op 2 rather than the 0 of a typed set, and sends it without a check read.
        EXPECT_EQ(r.params.op, 2u);
        EXPECT_EQ(r.target, -2);
        EXPECT_EQ(r.place, SimPlace::ctx(2));
    }
    EXPECT_EQ(reqs[0].params.value.num.value, 7);
    EXPECT_STREQ(reqs[1].params.name, "C");
    EXPECT_EQ(reqs[1].params.value.num.value, 0x0a000002);
    EXPECT_STREQ(reqs[1].params.module, "mod");
    EXPECT_EQ(reqs[1].params.family, 2u);
    EXPECT_EQ(std::string(reqs[2].params.name), n79);
    EXPECT_EQ(reqs[2].params.value_type, 1u);
    EXPECT_EQ(std::string(reqs[2].params.value.str), v79);
    EXPECT_EQ(std::string(reqs[2].params.module), m31);
    EXPECT_EQ(reqs[2].params.family, 1u);
    EXPECT_STREQ(reqs[3].params.name, "E");
}

// The context's own log is used if it exists; the global one, kept in context 0's folder, is read
// just when it does not. The two are not merged: with both present, L is sent and G is not.
TEST_F(ParamsLogged, ReplayReadsTheContextLogElseTheGlobalOne) {
    EXPECT_EQ(zelk_params_user_set_from_log(0), 0) << "no log: nothing to do";
    EXPECT_EQ(sent(), "");
    char tmp0[512];
    ASSERT_EQ(plat_ctx_tmp_dir(0, tmp0, sizeof tmp0), 0);
    write_file(root / "tmp/0/zt_ctl_set.global.log", "int,G,1\n");
    EXPECT_EQ(zelk_params_user_set_from_log(0), 0);
    ASSERT_EQ(sim.of(ZELK_IOCTL_PARAMS).size(), 1u);
    EXPECT_STREQ(sim.requests.back().params.name, "G");
    write_file(dir() + "/zt_ctl_set.log", "int,L,1\n");
    forget();
    EXPECT_EQ(zelk_params_user_set_from_log(0), 0);
    ASSERT_EQ(sim.of(ZELK_IOCTL_PARAMS).size(), 1u);
    EXPECT_STREQ(sim.requests.back().params.name, "L");

    forget();
    // The function takes no words, so a count other than 0 is refused with nothing sent.
    EXPECT_EQ(zelk_params_user_set_from_log(1), -1);
    EXPECT_EQ(out.errors(), "zelk_params_user_set_from_log: too many arguments\n");
    EXPECT_EQ(sent(), "");
}

// The lock and unlock texts show that a set and a replay each take the mutex once and give it
// back. Without debug printing the same calls print nothing.
TEST_F(ParamsLogged, MutexTextsPrintUnderDebugPrinting) {
    const std::string lock = "zelk_params_user_mutex_lock: ztctl_set_mutex mutex cannot be used on "
                             "windows.\n";
    const std::string unlock = "zelk_params_user_mutex_unlock: ztctl_set_mutex mutex cannot be "
                               "used on windows.\n";
    EXPECT_EQ(set({"int", "A", "1"}), 0);
    EXPECT_EQ(out.errors(), "");
    dodebugprt = 1;
    forget();
    EXPECT_EQ(set({"int", "A", "1"}), 0);
    EXPECT_EQ(zelk_params_user_set_from_log(0), 0);
    EXPECT_EQ(out.errors(), lock + unlock + lock + unlock);
}

// The order of the check read, the log writes and the sends in each mode, and what a failure
// at each point leaves.
TEST_F(Params, EachModeReadsThenLogsThenSends) {
    // Kernel logs nothing and sends to context 0. UserVs logs and sends in the current context, 2.
    // UserNoVs writes context 0's log and the global one, then sends to the kernel and to context
    // 0. UserNoVsEmpty has no virtual system to update, so the global log and the kernel send
    // remain.
    enum Mode { Kernel, UserVs, UserNoVs, UserNoVsEmpty };
    enum Fault { None, CheckRead, Log, Send };
    struct Case {
        Mode mode;
        Fault fault;
        int rc;
        const char *events; // requests, each with the logs that existed when it was sent
        const char *logs;   // the logs afterwards: context 2, context 0, global
    };
    // A failed log stops the set in the user modes but is harmless in Kernel mode, which has no
    // log. A failed send leaves the logged line in place. In UserNoVs, context 0 is still sent the
    // value after the kernel send fails, yet the call returns -1.
    const Case cases[] = {
        {Kernel, None, 0, "1@ctx0[] 0@ctx0[]", "||"},
        {Kernel, CheckRead, -1, "1@ctx0![]", "||"},
        {Kernel, Log, 0, "1@ctx0[] 0@ctx0[]", "||"},
        {Kernel, Send, -1, "1@ctx0[] 0@ctx0![]", "||"},
        {UserVs, None, 0, "1@ctx2[] 0@ctx2[c2]", "int,A,5||"},
        {UserVs, CheckRead, -1, "1@ctx2![]", "||"},
        {UserVs, Log, -1, "1@ctx2[]", "||"},
        {UserVs, Send, -1, "1@ctx2[] 0@ctx2![c2]", "int,A,5||"},
        {UserNoVs, None, 0, "1@ctx0[] 0@kernel[c0 g] 0@ctx0[c0 g]", "|int,A,5|int,A,5"},
        {UserNoVs, CheckRead, -1, "1@ctx0![]", "||"},
        {UserNoVs, Log, -1, "1@ctx0[]", "||"},
        {UserNoVs, Send, -1, "1@ctx0[] 0@kernel![c0 g] 0@ctx0[c0 g]", "|int,A,5|int,A,5"},
        {UserNoVsEmpty, None, 0, "1@ctx0[] 0@kernel[g]", "||int,A,5"},
    };
    for (const Case &c : cases) {
        // A new root for each row, since logs left by the row before would show up in the events
        // and the final state.
        TempDir fresh;
        plat_product_set_root(fresh.path().c_str());
        plat_set_user_mode(c.mode != Kernel);
        host.vs_usermode = c.mode == UserVs;
        // Set in all modes, so the rows that send to context 0 also show that the current context
        // is ignored there.
        host.current_ctx = 2;
        host.vs_info = {c.mode == UserNoVsEmpty ? 0 : 1};
        for (int ctx : {0, 2})
            sim.set_param("A", sim_int(0), SimPlace::ctx(ctx));
        // Looks at the disk at the moment it is called. Called from fail_if, it records which logs
        // existed when a request arrived, which is how the test proves that logging comes before
        // sending.
        auto logs_now = [&] {
            std::string s;
            if (access((fresh / "tmp/2/zt_ctl_set.log").c_str(), F_OK) == 0)
                s += "c2";
            if (access((fresh / "tmp/0/zt_ctl_set.log").c_str(), F_OK) == 0)
                s += std::string(s.empty() ? "" : " ") + "c0";
            if (access((fresh / "tmp/0/zt_ctl_set.global.log").c_str(), F_OK) == 0)
                s += std::string(s.empty() ? "" : " ") + "g";
            return s;
        };
        std::string events;
        sim.fail_if = [&](const SimRequest &r) {
            const bool read = r.params.op == ZELK_PARAMS_GET;
            // In UserNoVs just the kernel send is made to fail, so the row can show that context 0
            // is still reached. In the other modes Send fails whichever set goes out.
            const bool fail = (c.fault == CheckRead && read) ||
                              (c.fault == Send && !read && r.place == SimPlace::kernel()) ||
                              (c.fault == Send && !read && c.mode != UserNoVs);
            events += std::string(events.empty() ? "" : " ") + std::to_string(r.params.op) + "@" +
                      (r.place == SimPlace::kernel() ? std::string("kernel")
                                                     : "ctx" + std::to_string(r.place.id)) +
                      (fail ? "!" : "") + "[" + logs_now() + "]";
            return fail ? ENXIO : 0;
        };
        // With an ordinary file named tmp, no context folder can be made below it.
        if (c.fault == Log) // a file where the context's folder should be
            write_file(fresh / "tmp", "");
        forget();
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " fault " << c.fault);
        EXPECT_EQ(set({"int", "A", "5"}), c.rc);
        EXPECT_EQ(events, c.events);
        // Strips the final newline; a log that does not exist stays empty, which gives "||" when
        // there is none.
        auto line = [](const std::string &path) {
            std::string t = read_file(path);
            return t.empty() ? t : t.substr(0, t.size() - 1);
        };
        EXPECT_EQ(line(fresh / "tmp/2/zt_ctl_set.log") + "|" +
                      line(fresh / "tmp/0/zt_ctl_set.log") + "|" +
                      line(fresh / "tmp/0/zt_ctl_set.global.log"),
                  c.logs);
    }
}

// Covers the half that the mode table leaves out: the kernel accepts the value and the virtual
// system does not. The whole set then fails, although the kernel already has the new value.
TEST_F(Params, UserModeWithoutVirtualSystemsReportsAFailedVsUpdate) {
    plat_set_user_mode(1);
    host.vs_info = {1};
    sim.set_param("A", sim_int(0), SimPlace::ctx(0));
    sim.fail_if = [](const SimRequest &r) {
        // The check read goes to context 0 too, so the failure is limited to sets there; otherwise
        // the call would end at the read.
        return r.params.op == ZELK_PARAMS_SET && r.place == SimPlace::ctx(0) ? ENXIO : 0;
    };
    EXPECT_EQ(set({"int", "A", "5"}), -1);
    EXPECT_EQ(sent(), "1@ctx0 0@kernel 0@ctx0!");
    EXPECT_EQ(out.errors(), "zelk_params: failed to update VS 0\n"
                            "Set operation failed: failed to get parameter A\n");
    // A failing virtual-system list sends nothing after the read.
    host.vs_info_result = -1;
    sim.fail_if = nullptr;
    forget();
    EXPECT_EQ(set({"int", "A", "5"}), -1);
    EXPECT_EQ(sent(), "1@ctx0");
}

// The integer reads and the start-up states the set depends on.
TEST_F(Params, IntegerReadsTakeTheValueAtNinetySix) {
    // These reads send family 0, not the 3 of a ctl command without -p, so the value has to be
    // planted under 0 to be found. The second value, in instance 3, shows which place each call
    // reads.
    sim.set_param("n", sim_int(77), SimPlace::ctx(0), "", 0);
    sim.set_param("n", sim_int(78), SimPlace::instance(3), "", 0);
    int value = -1;
    EXPECT_EQ(zelk_params_user_get_param_int("n", &value), 0);
    EXPECT_EQ(value, 77);
    EXPECT_EQ(zelk_params_user_get_param_int_multik("n", &value, 3), 0);
    EXPECT_EQ(value, 78);
    const auto reqs = sim.of(ZELK_IOCTL_PARAMS);
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].target, -1);
    EXPECT_EQ(reqs[1].target, 3);
    for (const SimRequest &r : reqs) {
        EXPECT_EQ(r.params.op, 1u);
        EXPECT_EQ(r.params.value_type, 0u);
        EXPECT_EQ(r.params.value_len, 80u);
        EXPECT_EQ(r.params.family, 0u);
    }
    // Starting from -1 shows that a failed read writes 0 to the result and does not leave the
    // caller's old value.
    value = -1;
    EXPECT_EQ(zelk_params_user_get_param_int("missing", &value), -1);
    EXPECT_EQ(value, 0);
    value = -1;
    forget();
    EXPECT_EQ(zelk_params_user_get_param_int(k80.c_str(), &value), -1);
    EXPECT_EQ(value, 0);
    // A null name or a null result pointer is refused before a request is made, just like the
    // 80-character name above.
    EXPECT_EQ(zelk_params_user_get_param_int(nullptr, &value), -1);
    EXPECT_EQ(zelk_params_user_get_param_int("n", nullptr), -1);
    EXPECT_TRUE(sim.requests.empty());
    // This name is not planted, so the read fails as well, but the one request recorded shows that
    // 79 characters pass the length check.
    EXPECT_EQ(zelk_params_user_get_param_int(k79.c_str(), &value), -1);
    EXPECT_EQ(sim.requests.size(), 1u);
}

// Goes through the start-up states in order: none, the plain start-up, and the multi-instance one.
// The first two fail before the check read, each with its own message ahead of the general one.
TEST_F(Params, SetNeedsTheMultiInstanceStartUp) {
    const std::string failed = "Set operation failed: failed to get parameter A\n";
    sim.set_param("A", sim_int(0), SimPlace::ctx(0));
    // Undoes the start-up that the fixture made, so the first set meets a program that has not
    // been initialised.
    zelk_apps_fini();
    zelk_apps_test_reset_host();
    forget();
    EXPECT_EQ(set({"int", "A", "1"}), -1);
    EXPECT_EQ(out.errors(), "zelk_apps_init function was not called\n" + failed);
    EXPECT_TRUE(sim.requests.empty());

    ASSERT_EQ(zelk_apps_init(host.table()), 0);
    forget();
    EXPECT_EQ(set({"int", "A", "1"}), -1);
    EXPECT_EQ(out.errors(), "zelk_apps_init_multik function was not called\n" + failed);
    EXPECT_TRUE(sim.requests.empty());
    // Ends the plain start-up before the multi-instance one begins, so the last step does not
    // build on it.
    zelk_apps_fini();

    ASSERT_EQ(zelk_apps_init_multik(host.table(), 2), 0);
    forget();
    EXPECT_EQ(set({"int", "A", "1"}), 0);
    EXPECT_EQ(sent(), "1@ctx0 0@ctx0");
}

} // namespace
