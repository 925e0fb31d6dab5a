// Kernel debug records in their printed form: a golden table over crafted buffers, malformed
// buffers that must be reported and never read past, the -p words, and the cyclic writer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <vector>

#include "management/zelk_kdebug_internal.h"
#include "platform/plat_config.h"
#include "platform/plat_cyclic.h"
#include "platform/plat_os.h"
#include "support/kdebug_records.h"
#include "support/output_capture.h"
#include "support/temp_dir.h"

namespace {

// Crafted record buffers go through zelk_debug_report, and the captured output and error text are
// compared in full. The report helper copies the bytes, calls the printer and flushes it, so a
// test can look at the capture as soon as it returns. The printer depends on process-wide state:
// the time zone, the stop flag, the debug switch, the user mode and the attached cyclic file. The
// fixture therefore sets UTC and clears the stop flag before a test, and puts that state back
// after it. Other tests cover the parsing of field words and the writer, which can send text to
// standard output or a cyclic file.
class KdebugReport : public ::testing::Test {
  protected:
    OutputCapture out;
    void SetUp() override {
        const char *tz = getenv("TZ");
        // An unset TZ and an empty one are different settings, so this is remembered apart from
        // the text. The text itself is copied because setenv may invalidate what getenv returned.
        had_tz_ = tz != nullptr;
        saved_tz_ = tz != nullptr ? tz : "";
        setenv("TZ", "UTC", 1);
        // The C library takes up a changed TZ here; the expected times, such as 01:01:01 for
        // second 3661, hold in UTC.
        tzset();
        // A stop left over from another test would suppress the printing altogether.
        zelk_kdebug_stop = 0;
    }
    void TearDown() override {
        if (had_tz_)
            setenv("TZ", saved_tz_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
        plat_config_test_reset_answers();
        dodebugprt = 0;
        zelk_kdebug_set_cyclic(nullptr);
        // The growth test expects to start from 256 bytes, so an enlarged buffer must not carry
        // over.
        zelk_kdebug_output_release();
    }
    // Prints an exact-sized copy of the bytes, so that a read past them is caught.
    static int report(const std::string &bytes, int time = 0, uint32_t fields = 0x4408,
                      int tool = 1, int device_log = 0, int device = -1) {
        // A std::string has a null after its last byte, which would hide a read one past the end;
        // the vector's storage has no such byte.
        std::vector<uint8_t> buf(bytes.begin(), bytes.end());
        const int rc =
            zelk_debug_report(buf.data(), buf.size(), time, fields, tool, device_log, device);
        // Text still held by the printer would be missing from the capture when the caller
        // compares it.
        plat_print_flush();
        return rc;
    }

  private:
    bool had_tz_ = false;
    std::string saved_tz_;
};

// Works on its own copy and overwrites all three fields, so leaving out cpu or flags sets them to
// 0 whatever the record held.
KRec with(KRec r, int16_t instance, int16_t cpu = 0, uint16_t flags = 0) {
    r.instance = instance;
    r.cpu = cpu;
    r.flags = flags;
    return r;
}

// Sets code and subcode freely, which also allows pairs the printer does not know.
KRec machine(char code, char subcode, const std::string &payload, uint32_t seq) {
    KRec r;
    r.code = code;
    r.subcode = subcode;
    r.payload = payload;
    r.seq = seq;
    return r;
}

// The bytes start at 0, so the string is built by appending; a C string literal would end at once.
std::string counting(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; i++)
        s += static_cast<char>(i);
    return s;
}

std::string words(std::initializer_list<uint32_t> ws) {
    std::string s;
    for (uint32_t w : ws)
        s.append(reinterpret_cast<const char *>(&w), 4);
    // The length is given because the words contain zero bytes. They are stored in the machine's
    // own byte order.
    return s;
}

// Each row gives one buffer with the exact text it prints; the defaults in Case stand for a plain
// run, so a row names just what it changes.
TEST_F(KdebugReport, GoldenRecords) {
    KRec timed = krec_compact('T', "x", 1);
    // 3661 seconds are 1 hour, 1 minute and 1 second, and 42 microseconds print as .000042, so a
    // lost leading zero would show.
    timed.sec = 3661;
    timed.usec = 42;
    // Values such as 77, 9 and 3 are easy to find again in the "every field" row and show where
    // each one is printed.
    KMsg all{"text\n", "mod", "proc", 5, 2, 5, 3, 0, 0, 77, 9};
    all.line_end = 0;
    KMsg quiet{"plain", "", "", 0, 0, 5, 0, 1, 1};
    KMsg named{"first", "", "init"};
    named.line_end = 1;
    KMsg nameless{"second", "", ""};
    nameless.line_end = 1;
    struct Case {
        const char *name;
        std::string buffer;
        std::string out;
        int time = 0;
        uint32_t fields = 0x4408;
        int tool = 1, device_log = 0, device = -1;
        bool user = false;
        std::string errors = "";
    };
    // A record whose text leaves the line open lets the next one join it with a short "@;2" and no
    // processor or instance. Byte dumps label rows by offset, 16 to a row, so 20 bytes give rows 0
    // and 16; word dumps label by word index, five to a row, so seven words give rows 0 and 5. Bit
    // 0x4000 governs the processor field: 0x4408 prints [cpu_0], 0x408 does not.
    const Case cases[] = {
        {"compact Y ending in a newline", kbuffer({krec_compact('Y', "hello\n", 7)}),
         "@;7;[cpu_0];[zt4_0];hello;\n"},
        {"two compact S, one line",
         kbuffer({krec_compact('S', "one", 1), krec_compact('S', "two\n", 2)}),
         "@;1;[cpu_0];[zt4_0];one@;2two;\n"},
        {"the pair's second letter ends the line",
         kbuffer(
             {krec_compact('U', "a", 1), krec_compact('Y', "b", 2), krec_compact('\\', "c", 3)}),
         "@;1;[cpu_0];[zt4_0];a@;2b@;3c;\n"},
        {"C/p of 20 bytes", kbuffer({machine('C', 'p', counting(20), 3)}),
         "@;3[zt4_0];machine: packet=\n    0: 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f "
         "\n   16: 10 11 12 13 \n"},
        {"C/s words in fives", kbuffer({machine('C', 's', words({1, 2, 3, 4, 5, 6, 0xabcdef}), 4)}),
         "@;4[zt4_0]; stack=\n    0: 00000001 00000002 00000003 00000004 00000005 \n    5: "
         "00000006 00abcdef \n"},
        {"C/f", kbuffer({machine('C', 'f', words({0x12, 7, 0xdeadbeef}), 5)}),
         "@;5[zt4_0];machine: pc=0x0012 op=0xdeadbeef"},
        {"K/d and K/i", kbuffer({machine('K', 'd', "\xaa\xbb\xcc", 6), machine('K', 'i', "zz", 7)}),
         "@;6[zt4_0];cookie data (len=3):\n    0: aa bb cc \n@;7"},
        {"S and F", kbuffer({machine('S', 0, "", 8), machine('F', 0, "", 9)}),
         "@;8;zelk_debug_report: start\n@;9ztkdebug: buffer full. messages lost.\n", 0, 0x4408, 1,
         0, -1, false, "ztkdebug: buffer full. messages lost."},
        {"flags exactly 0x408: no ';' for the module or the line end",
         kbuffer({krec_compact('T', "x", 1)}), "@;1[zt4_0];x\n", 0, 0x408},
        {"time mode 0 with the time field", kbuffer({timed}), "@;1;01:01:01;[cpu_0];[zt4_0];x;\n",
         0, 0x4488},
        {"time mode 1", kbuffer({timed}), "@;1;01:01:01;[cpu_0];[zt4_0];x;\n", 1},
        {"time mode 2", kbuffer({timed}), "@;1;01:01:01.000042;[cpu_0];[zt4_0];x;\n", 2},
        {"time mode 0", kbuffer({timed}), "@;1;[cpu_0];[zt4_0];x;\n"},
        {"user mode: the kernel and a virtual system",
         kbuffer({krec_compact('T', "k", 1),
                  [] {
                      KRec r = krec_compact('T', "v", 2);
                      // The record before this one keeps its vsid as built and prints [kern]; 0 is
                      // a real virtual system and prints [vs_0].
                      r.vsid = 0;
                      // In user mode the same field is printed as a thread, hence [tid_3].
                      r.cpu = 3;
                      return r;
                  }()}),
         "@;1;[kern];[tid_0];[zt4_0];k;\n@;2;[vs_0];[tid_3];[zt4_0];v;\n", 0, 0x6408, 1, 0, -1,
         true},
        {"vsid outside user mode prints nothing", kbuffer({krec_compact('T', "k", 1)}),
         "@;1;[cpu_0];[zt4_0];k;\n", 0, 0x6408},
        {"special instance, no processor", kbuffer({with(krec_compact('T', "x", 1), -3, -1)}),
         "@;1;[RUK4];x;\n"},
        {"ruk, IPv6, instance 5", kbuffer({with(krec_compact('T', "x", 1), 5, 0, 2)}),
         "@;1;[cpu_0];[ruk6_5];x;\n", 0, 0x4408, 2},
        {"another negative instance", kbuffer({with(krec_compact('T', "x", 1), -7)}),
         "@;1;[cpu_0];[zt4_-7];x;\n"},
        {"device log", kbuffer({with(krec_compact('T', "x", 1), 4, 1)}),
         "@;1;[tid_1];[RUK4_2];x;\n", 0, 0x4408, 1, 1, 2},
        {"every field", kbuffer({krec_message(all, 1)}),
         "@;1proc;77;;mod;Wrn;Common;;00:00:00;[cpu_0];5;9;[zt4_0];text;3;;\n", 0, 0x7fff},
        {"no prefix and no line-end fields", kbuffer({krec_message(quiet, 2)}), "@;2plain\n", 0,
         0x7fff},
        {"the proc field without a process name",
         kbuffer({krec_message(named, 1), krec_message(nameless, 2)}),
         "@;1init;[zt4_0];first;\n@;2;[zt4_0];second;\n", 0, 0x0401},
        {"text off", kbuffer({krec_compact('T', "x", 1)}), "@;1;[cpu_0];[zt4_0];;\n", 0, 0x4008},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        out.clear();
        // Set in both directions, because the mode would otherwise stay on after the one case that
        // needs it.
        plat_set_user_mode(c.user ? 1 : 0);
        EXPECT_EQ(report(c.buffer, c.time, c.fields, c.tool, c.device_log, c.device), 0);
        EXPECT_EQ(out.out(), c.out);
        // Rows without error text check that nothing was reported.
        EXPECT_EQ(out.errors(), c.errors);
    }
}

// Two kinds of damage are told apart. When a length cannot be relied on, the call returns -1 and
// the good record behind it is not printed; when just the code, subcode or content is unusable,
// that record is dropped, the next one is printed and the result is 0.
TEST_F(KdebugReport, BadRecordsAreReportedAndNeverReadPast) {
    // Turns on the diagnostic lines that the error column expects.
    dodebugprt = 1;
    // 28 bytes of header and 2 of text: 30 bytes, which is part of the buflen values below.
    const std::string good = kbuffer({krec_compact('T', "ok", 9)});
    KMsg m{"abc", "m", "p"};
    std::string long_message = krec_message(m, 1).bytes();
    // Byte 10 belongs to the header's payload length. The parts add up to 36 + 3 + 1 + 1 = 41, and
    // the header now says 42.
    long_message[10] = static_cast<char>(long_message[10] + 1); // one byte more than it holds
    // The extra byte makes the claimed 42 really present, so the check against the buffer's end
    // passes and the comparison with the inner lengths is what fails.
    long_message += "!";
    // Ten bytes under a subcode whose payload must hold at least 36.
    KRec short_desc = krec_compact('R', std::string(10, 'x'), 1);
    short_desc.subcode = 'R';
    KRec past = krec_compact('T', "12345", 1);
    std::string past_end = past.bytes();
    past_end[10] = 10; // says 10, holds 5
    struct Case {
        const char *name;
        std::string buffer;
        int rc;
        std::string out, errors;
    };
    // 27 bytes are one short of a header. Where "@;1" appears in the output, the sequence number
    // was printed before the payload was examined; the record running past the end is refused
    // earlier and prints nothing.
    const Case cases[] = {
        {"a 27-byte header", std::string(27, 'R'), -1, "",
         "zelk_debug_report: buflen = 27zelk_debug_report: Not enough space for header (27). "
         "Buffer discarded."},
        {"a payload past the end", past_end, -1, "",
         "zelk_debug_report: buflen = 33zelk_debug_report: Not enough space in buffer (cur=0 "
         "len=10 buflen=33). Buffer discarded"},
        {"36 + lengths + 1", long_message + good, -1, "@;1",
         "zelk_debug_report: buflen = 100zelk_debug_report: debug data sanity failed (len=42, msg "
         "len=41)"},
        {"R/R under 36", short_desc.bytes() + good, -1, "@;1",
         "zelk_debug_report: buflen = 68zelk_debug_report: debug data sanity failed (len=10, msg "
         "len=36)"},
        {"C/f of 4 bytes", machine('C', 'f', "abcd", 1).bytes() + good, 0,
         "@;1@;9;[cpu_0];[zt4_0];ok;\n",
         "zelk_debug_report: buflen = 62Invalid data in debug buffer (subcode=102) - messages "
         "discarded\n"},
        {"an unknown code, then a good record", machine('Q', 0, "??", 1).bytes() + good, 0,
         "@;1@;9;[cpu_0];[zt4_0];ok;\n",
         "zelk_debug_report: buflen = 60Invalid data in debug buffer (code=81) - messages "
         "discarded\n"},
        {"an unknown subcode", machine('R', 'a', "x", 1).bytes() + good, 0,
         "@;1@;9;[cpu_0];[zt4_0];ok;\n",
         "zelk_debug_report: buflen = 59Invalid data in debug buffer (subcode=97) - messages "
         "discarded\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        out.clear();
        EXPECT_EQ(report(c.buffer), c.rc);
        EXPECT_EQ(out.out(), c.out);
        EXPECT_EQ(out.errors(), c.errors);
    }
}

// Words match whole and in any letter case, and an empty word between commas is skipped. Most
// words set their bit, but cpu clears 0x4000, so order matters: "cpu,all" ends as 0x7fff and
// "all,cpu" as 0x3fff.
TEST_F(KdebugReport, FieldWords) {
    struct Case {
        const char *text;
        int rc;
        uint32_t flags;
    };
    const Case cases[] = {
        {"PROC,Pid", 0, 0x440b}, {"cpu", 0, 0x408},
        {"all", 0, 0x7fff},      {"cpu,all", 0, 0x7fff},
        {"all,cpu", 0, 0x3fff},  {"time,,TICKS", 0, 0x4588},
        {"", 0, 0x4408},         {"mid,bogus", -1, 0x4408},
        {"procs", -1, 0x4408},   {"vsid,host,errno,text,tid,topic,freq,type,date", 0, 0x7e7c},
    };
    for (const Case &c : cases) {
        // Starts again from the default in each row; the refused lists must leave exactly this
        // value.
        uint32_t flags = 0x4408;
        EXPECT_EQ(zelk_kdebug_parse_fields(c.text, &flags), c.rc) << c.text;
        EXPECT_EQ(flags, c.flags) << c.text;
    }
}

TEST_F(KdebugReport, TheCyclicWriterGrowsItsBufferAndDropsWhatNoBufferHolds) {
    TempDir dir;
    const std::string path = dir / "cyc";
    PlatCyclicFile *f = CyclicFileOpen(path.c_str(), 1 << 20, 2);
    ASSERT_NE(f, nullptr);
    zelk_kdebug_set_cyclic(f);
    dodebugprt = 1;
    // 300 characters and the ending null need 301 bytes, more than the first 256; 300000 is more
    // than the largest buffer of 262144.
    const std::string t300(300, 'a'), huge(300000, 'b');
    zelk_kdebug_output("%s", "short ");
    // The text must arrive whole after the growth and not cut at the old size.
    zelk_kdebug_output("%s", t300.c_str());
    EXPECT_EQ(out.errors(), "Enlarging debug buffer from 256 to 301");
    out.clear();
    zelk_kdebug_output("%s", huge.c_str());
    EXPECT_EQ(out.errors(), "Buffer of 262144 bytes not enough - rc=300000");
    // A dropped text must not stop later ones: the file goes from the 300 letters straight to 42.
    zelk_kdebug_output("%d\n", 42);
    // Records go to the cyclic file too, and nothing reaches standard output.
    EXPECT_EQ(report(kbuffer({krec_compact('T', "r", 1)})), 0);
    // Detached before it is closed, so no later output can use the closed file.
    zelk_kdebug_set_cyclic(nullptr);
    CyclicFileClose(f);
    EXPECT_EQ(read_file(path), "short " + t300 + "42\n@;1;[cpu_0];[zt4_0];r;\n");
    EXPECT_EQ(out.out(), "");
}

// The printer and zelk_kdebug_output part ways here: with a device log set, records go to the log
// while plain output stays on standard output.
TEST_F(KdebugReport, ADeviceLogTakesThePrinterOnly) {
    TempDir dir;
    const std::string path = dir / "dev.log";
    FILE *log = fopen(path.c_str(), "w");
    ASSERT_NE(log, nullptr);
    zelk_kdebug_set_device_log(log);
    zelk_kdebug_output("to stdout\n");
    // With device_log 1 and device 0 the record names the device, [RUK4_0], and shows its
    // processor field as a thread.
    EXPECT_EQ(report(kbuffer({krec_compact('T', "x", 1)}), 0, 0x4408, 1, 1, 0), 0);
    // Taken away before fclose, as the writer would otherwise keep a closed stream.
    zelk_kdebug_set_device_log(nullptr);
    fclose(log);
    EXPECT_EQ(read_file(path), "@;1;[tid_0];[RUK4_0];x;\n");
    EXPECT_EQ(out.out(), "to stdout\n");
}

// A stop is a normal end: the result is 0 although the record was not printed.
TEST_F(KdebugReport, AStopEndsThePrintingAtTheNextRecord) {
    zelk_kdebug_stop = 1;
    EXPECT_EQ(report(kbuffer({krec_compact('T', "x", 1)})), 0);
    EXPECT_EQ(out.out(), "");
    zelk_kdebug_stop = 0;
}

} // namespace
