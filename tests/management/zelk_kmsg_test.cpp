// Kernel-message dispatch: buffers checked whole before any record runs, raw and formatted
// traps through their registrations (formatted handlers called through their exact types),
// registration rules, and a device's descriptor read through an event environment.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "management/zelk_kmsg_internal.h"
#include "platform/plat_event.h"
#include "platform/plat_os.h"
#include "support/fake_device.h"
#include "support/output_capture.h"

namespace {

// What the handlers of a test saw, in order.
struct Seen {
    std::string what; // "record", "raw" or "formatted"
    // Arguments of a formatted call in the order they were passed; stays empty for records and raw
    // traps.
    std::vector<uint32_t> words;
    // The payload is copied because the buffer handle() builds is freed on return, before a test
    // inspects what was seen.
    std::string bytes;
    // A handler fills in only the fields its signature carries: type is set for records, id for
    // raw traps, and the rest keep their zero defaults.
    uint32_t length = 0, type = 0, id = 0;
    void *opaque = nullptr, *context = nullptr;
    // Kept so a test can tell NULL from a real area. Compare it but don't read through it, as its
    // buffer may be gone; the contents are in bytes.
    const void *area = nullptr;
};
// Handlers are plain function pointers with no object of their own, so they all append here. SetUp
// clears it, and a test that loops over cases has to clear it again for each case.
std::vector<Seen> g_seen;

void record_plain(const void *payload, uint32_t length, uint32_t type) {
    Seen s;
    s.what = "record";
    s.bytes.assign(static_cast<const char *>(payload), length);
    s.length = length;
    s.type = type;
    g_seen.push_back(s);
}

// Lets record_plain push the entry, then fills in the context on that same last element. A null
// context in g_seen therefore means that the plain form ran or that NULL was passed.
void record_ctx(const void *payload, uint32_t length, uint32_t type, void *context) {
    record_plain(payload, length, type);
    g_seen.back().context = context;
}

// The data and length seen here start after the trap id, which arrives separately: a record of
// words {1, 10} gives id 1 and 4 bytes.
void raw(const void *data, uint32_t length, uint32_t id, void *opaque) {
    Seen s;
    s.what = "raw";
    s.bytes.assign(static_cast<const char *>(data), length);
    s.length = length;
    s.id = id;
    s.opaque = opaque;
    g_seen.push_back(s);
}

void raw_ctx(const void *data, uint32_t length, uint32_t id, void *opaque, void *context) {
    raw(data, length, id, opaque);
    g_seen.back().context = context;
}

// Formatted handlers of each count, with and without the context.
template <size_t>
using word = uint32_t;

// word<I> ignores its index, so the pack expands to one uint32_t parameter per index: I = 0, 1, 2
// gives a function taking three uint32_t, then the area and its length. The indices can't be
// deduced from the arguments, so callers must spell out formatted<I...>.
template <size_t... I>
void formatted(word<I>... args, const void *area, uint32_t area_length) {
    Seen s;
    s.what = "formatted";
    s.words = {args...};
    s.area = area;
    s.length = area_length;
    // An absent area arrives as NULL with length 0; bytes then stays empty and no string is built
    // from a null pointer.
    if (area != nullptr)
        s.bytes.assign(static_cast<const char *>(area), area_length);
    g_seen.push_back(s);
}

// The context comes after the area length, as the last parameter, so this is a different function
// type from formatted and must be registered through the context variant.
template <size_t... I>
void formatted_ctx(word<I>... args, const void *area, uint32_t area_length, void *context) {
    formatted<I...>(args..., area, area_length);
    g_seen.back().context = context;
}

// Turns the number N into the handler with exactly N word parameters. The lambda is called at once
// with the indices 0 to N-1, only to deduce the pack I; N = 0 gives an empty pack and a handler
// that takes just the area. The cast erases the type for registration, so whoever calls the
// pointer must cast it back to the same signature.
template <bool Ctx, size_t N>
ztkmsg_trap_fn formatted_fn() {
    return []<size_t... I>(std::index_sequence<I...>) {
        if constexpr (Ctx)
            return reinterpret_cast<ztkmsg_trap_fn>(&formatted_ctx<I...>);
        else
            return reinterpret_cast<ztkmsg_trap_fn>(&formatted<I...>);
    }
    (std::make_index_sequence<N>());
}

// Element k of the result is the handler with k word parameters, because the index sequence is
// expanded in order.
template <bool Ctx, size_t... N>
std::vector<ztkmsg_trap_fn> formatted_table(std::index_sequence<N...>) {
    return {formatted_fn<Ctx, N>()...};
}

// Maps a run-time count to a compile-time signature. The tables hold counts 0 to 23 and the index
// isn't checked, so 24 or a negative count would read outside them.
ztkmsg_trap_fn formatted_handler(int count, bool ctx) {
    static const auto plain = formatted_table<false>(std::make_index_sequence<24>());
    static const auto with_ctx = formatted_table<true>(std::make_index_sequence<24>());
    return (ctx ? with_ctx : plain)[static_cast<size_t>(count)];
}

// The meaning of size depends on kind. For a raw trap (kind 2) it is the exact byte length of the
// data after the id; for a formatted trap (kind 3) it is the number of arguments. In both, -1
// accepts what the record brings.
ztkmsg_trap entry(uint32_t id, uint32_t kind, ztkmsg_trap_fn handler, int32_t size,
                  void *opaque = nullptr) {
    return {id, kind, handler, size, opaque};
}

// Registration receives only a pointer to the entries and no length, so this zeroed entry marks
// where the array stops.
const ztkmsg_trap kEnd = {};

class KmsgTest : public ::testing::Test {
  protected:
    // Registrations and dodebugprt are process-wide, so they are reset both before and after a
    // test; otherwise traps left by one test would show up as duplicates in the next.
    void SetUp() override {
        zelk_kmsg_test_reset();
        g_seen.clear();
        dodebugprt = 0;
    }
    void TearDown() override {
        zelk_kmsg_test_reset();
        dodebugprt = 0;
    }
    // Registers entries (plus the end) without or with the context.
    static int register_all(std::vector<ztkmsg_trap> entries, bool ctx = false) {
        entries.push_back(kEnd);
        return ctx ? ztkmsg_register_with_context(entries.data()) : ztkmsg_register(entries.data());
    }
    // The records in a 4-byte aligned buffer, through the dispatcher.
    static int handle(const ztkmsg_dispatcher &d, const std::string &bytes, size_t shift = 0) {
        // A vector of uint32_t gives the alignment. The two extra words make room for the bytes
        // lost in the division and for the shift: 14 bytes give 3 + 2 words, or 20 bytes, enough
        // for 14 bytes moved by 2.
        std::vector<uint32_t> storage(bytes.size() / 4 + 2);
        char *at = reinterpret_cast<char *>(storage.data()) + shift;
        memcpy(at, bytes.data(), bytes.size());
        return kmsg_handle_local(&d, at, static_cast<uint32_t>(bytes.size()));
    }
    // Routes records to zt_handle_kmsg, which looks up the trap by the id in the payload. The flag
    // has to go with the with_context member, as it tells the dispatcher which handler signature
    // to call.
    static ztkmsg_dispatcher default_dispatcher(void *context) {
        ztkmsg_dispatcher d{};
        d.handler.with_context = zt_handle_kmsg;
        d.context = context;
        d.flags = ZTKMSG_DISPATCH_CONTEXT;
        return d;
    }
    OutputCapture out;
};

TEST_F(KmsgTest, BadBuffersAreDroppedWholeBeforeAnyRecordRuns) {
    ztkmsg_dispatcher d{};
    d.handler.plain = record_plain;
    // A 4-byte header and two payload words, 12 bytes in all. The figures in the messages below
    // are the record's length, its offset and the buffer's size, so one good record in front puts
    // the bad one at offset 12.
    const std::string good = kmsg_record(2, kmsg_words({7, 1}));
    struct Case {
        std::string bytes;
        size_t shift;
        const char *message;
    } cases[] = {
        {good, 2, "kmsg_handle_local: mal-aligned record ("},
        // a record of length 6, after a good one that must not run either
        {good + kmsg_record(2, std::string(6, 'x')) + std::string(2, '\0'), 0,
         "kmsg_handle_local: problem with record (6 12/24)"},
        // a payload that runs past the end
        {good + kmsg_record(2, kmsg_words({1, 2})).substr(0, 8), 0,
         "kmsg_handle_local: problem with record (8 12/20)"},
        // two bytes where a header should be
        {good + "ab", 0, "kmsg_handle_local: problem with record (2 12/14)"},
        // a run of records of one length, then one whose length is not a multiple of 4
        {good + good + good + kmsg_record(2, std::string(5, 'x')) + std::string(3, '\0'), 0,
         "kmsg_handle_local: problem with record (5 36/48)"},
        // a run that ends inside the buffer's last record
        {good + good + good.substr(0, 10), 0, "kmsg_handle_local: problem with record (8 24/34)"},
    };
    for (const Case &c : cases) {
        out.clear();
        g_seen.clear();
        EXPECT_EQ(handle(d, c.bytes, c.shift), 0);
        EXPECT_TRUE(out.contains(c.message)) << out.text();
        // The good records in front must not have run either, which shows that the whole buffer is
        // checked before the first handler call.
        EXPECT_TRUE(g_seen.empty()) << c.message;
    }
}

TEST_F(KmsgTest, RecordsRunInOrderAndEmptyPayloadsReadNoId) {
    // The summary line with the number of records is a debug message, so it needs this switch.
    dodebugprt = 1;
    int ctx = 0;
    ztkmsg_dispatcher d{};
    d.handler.with_context = record_ctx;
    d.context = &ctx;
    d.flags = ZTKMSG_DISPATCH_CONTEXT;
    EXPECT_EQ(handle(d, kmsg_record(2, kmsg_words({5, 6})) + kmsg_record(3, "")), 2);
    ASSERT_EQ(g_seen.size(), 2u);
    EXPECT_EQ(g_seen[0].bytes, kmsg_words({5, 6}));
    EXPECT_EQ(g_seen[0].type, 2u);
    EXPECT_EQ(g_seen[1].length, 0u);
    EXPECT_EQ(g_seen[1].type, 3u);
    EXPECT_EQ(g_seen[1].context, &ctx);
    EXPECT_TRUE(out.contains("kmsg_handle_local: 2 records handled")) << out.text();
    // Runs of one length between records of other lengths.
    g_seen.clear();
    std::string runs;
    // Each n makes a payload of n words that all hold n. The parentheses in the vector constructor
    // matter: braces would give two elements for any n. Record 3 is the long one in the middle and
    // record 6 the empty one at the end.
    for (uint32_t n : {1, 1, 1, 3, 1, 1, 0})
        runs += kmsg_record(2, kmsg_words(std::vector<uint32_t>(n, n)));
    EXPECT_EQ(handle(d, runs), 7);
    ASSERT_EQ(g_seen.size(), 7u);
    EXPECT_EQ(g_seen[3].bytes, kmsg_words({3, 3, 3}));
    EXPECT_EQ(g_seen[6].length, 0u);

    // The default handler refuses the empty payload before reading an id.
    out.clear();
    ASSERT_EQ(register_all({entry(5, 2, reinterpret_cast<ztkmsg_trap_fn>(raw), -1)}), 0);
    // The result is still 1 although the trap is refused: it counts records handed to the handler,
    // not traps that succeeded.
    EXPECT_EQ(handle(default_dispatcher(nullptr), kmsg_record(2, "")), 1);
    EXPECT_TRUE(out.contains("ztkmsg_handle: short trap record (0)")) << out.text();
    // Debug printing is still on here, but a walk over a single record doesn't print the summary.
    EXPECT_FALSE(out.contains("records handled"));
}

TEST_F(KmsgTest, FormattedTrapsCheckTheirCountsAndPassTheArea) {
    int ctx = 0;
    struct Case {
        const char *name;
        int32_t expected;        // the registration's count
        std::vector<uint32_t> w; // the data after the trap id: n, arguments, skipped word, area
        bool with_ctx;
        const char *message; // refused with this, or called
        std::vector<uint32_t> args;
        std::vector<uint32_t> area; // empty: NULL and 0
    } cases[] = {
        {"fewer than expected",
         3,
         {2, 10, 11, 0},
         false,
         "wrong number of arguments 2 (3)",
         {},
         {}},
        {"-1 takes n", -1, {3, 1, 2, 3, 0}, false, nullptr, {1, 2, 3}, {}},
        {"n above the count passes the count", 1, {2, 8, 9, 0, 77}, false, nullptr, {8}, {77}},
        {"area after the skipped word",
         2,
         {2, 4, 5, 0xdead, 0x61626364, 0x65666768},
         false,
         nullptr,
         {4, 5},
         {0x61626364, 0x65666768}},
        {"ends after the skipped word", 2, {2, 4, 5, 0xdead}, false, nullptr, {4, 5}, {}},
        {"not enough words", 4, {4, 1, 2}, false, "not enough data (4 2)", {}, {}},
        {"no count at all", -1, {}, false, "not enough data (0 -1)", {}, {}},
        {"context last", 1, {1, 42, 0, 7}, true, nullptr, {42}, {7}},
        {"no arguments", 0, {0, 0}, false, nullptr, {}, {}},
    };
    // The same id serves all the cases, since the reset in the loop empties the registrations
    // before it is used again.
    uint32_t id = 100;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        zelk_kmsg_test_reset();
        g_seen.clear();
        out.clear();
        // The handler must have as many word parameters as the call will pass: the registered
        // count, or the record's own n when that is -1. A count of -1 with no data falls back to
        // 0, just to have a valid table index, as that record is refused.
        const int count = c.expected != -1 ? c.expected
                          : c.w.empty()    ? 0
                                           : static_cast<int>(c.w[0]);
        ASSERT_EQ(register_all({entry(id, 3, formatted_handler(count, c.with_ctx), c.expected)},
                               c.with_ctx),
                  0);
        // The layout is id, n, the n arguments, one skipped word, then the area. The area is
        // located by n and not by the registered count: with count 1 and {2, 8, 9, 0, 77} the
        // handler gets 8 alone, 9 is dropped and the area is still 77.
        std::vector<uint32_t> payload = {id};
        payload.insert(payload.end(), c.w.begin(), c.w.end());
        zt_handle_kmsg(payload.data(), static_cast<uint32_t>(payload.size() * 4), 3, &ctx);
        if (c.message != nullptr) {
            EXPECT_TRUE(g_seen.empty());
            EXPECT_TRUE(out.contains(c.message)) << out.text();
            continue;
        }
        ASSERT_EQ(g_seen.size(), 1u) << out.text();
        EXPECT_EQ(g_seen[0].words, c.args);
        EXPECT_EQ(g_seen[0].bytes, kmsg_words(c.area));
        EXPECT_EQ(g_seen[0].length, c.area.size() * 4);
        // An empty area must be passed as NULL, not as a pointer to the end of the record.
        EXPECT_EQ(g_seen[0].area == nullptr, c.area.empty());
        // The context is offered on each call, but only a handler registered for it receives it.
        EXPECT_EQ(g_seen[0].context, c.with_ctx ? &ctx : nullptr);
    }
}

TEST_F(KmsgTest, TheDefaultDispatcherRunsEachRecordsTrapInOrder) {
    int opaque = 0, ctx = 0;
    ASSERT_EQ(register_all({entry(1, 2, reinterpret_cast<ztkmsg_trap_fn>(raw), -1, &opaque),
                            entry(2, 2, reinterpret_cast<ztkmsg_trap_fn>(raw), 4),
                            entry(3, 3, formatted_handler(1, false), 1),
                            entry(4000, 2, reinterpret_cast<ztkmsg_trap_fn>(raw), -1)}),
              0);
    // A second registration adds to the first, and the choice of context belongs to the trap, so
    // both forms can be mixed in one buffer.
    ASSERT_EQ(register_all({entry(5, 2, reinterpret_cast<ztkmsg_trap_fn>(raw_ctx), -1)}, true), 0);
    // Runs of one length broken by others; refused and unknown traps do not stop the walk.
    std::string bytes;
    // Of these eight, {2, 12, 13} brings 8 bytes where 4 are registered and {9} has no
    // registration. The other six reach a handler, while the walk still counts all eight.
    for (const std::vector<uint32_t> &w : std::vector<std::vector<uint32_t>>{
             {1, 10}, {1, 11}, {2, 12, 13}, {2, 14}, {3, 1, 15, 0}, {9}, {4000, 16}, {5, 17}})
        bytes += kmsg_record(w[0] == 3 ? 3 : 2, kmsg_words(w));
    EXPECT_EQ(handle(default_dispatcher(&ctx), bytes), 8);
    std::vector<std::string> calls;
    // Each call becomes "what:id:bytes", with the first argument in place of the id for formatted
    // calls; words.at(0) is evaluated only for those, as raw entries have no words.
    for (const Seen &s : g_seen)
        calls.push_back(s.what + ":" + std::to_string(s.what == "raw" ? s.id : s.words.at(0)) +
                        ":" + std::to_string(s.bytes.size()));
    EXPECT_EQ(calls, (std::vector<std::string>{"raw:1:4", "raw:1:4", "raw:2:4", "formatted:15:0",
                                               "raw:4000:4", "raw:5:4"}));
    EXPECT_EQ(g_seen[0].opaque, &opaque);
    EXPECT_EQ(g_seen[0].context, nullptr);
    EXPECT_EQ(g_seen.back().context, &ctx);
    EXPECT_TRUE(out.contains("ztkmsg_handle: wrong size of argument 8 (4) t_id=0x2")) << out.text();
    EXPECT_TRUE(out.contains("ztkmsg_handle: unregistered trap 9")) << out.text();
}

TEST_F(KmsgTest, TwentyThreeArgumentsPassAndTwentyFourAreTooMany) {
    for (int n : {23, 24}) {
        zelk_kmsg_test_reset();
        g_seen.clear();
        out.clear();
        // The 23-argument handler is registered for both rounds. That is harmless with n = 24,
        // since the record is refused before the handler is called.
        ASSERT_EQ(register_all({entry(9, 3, formatted_handler(23, true), -1)}, true), 0);
        std::vector<uint32_t> payload = {9, static_cast<uint32_t>(n)};
        for (int i = 0; i < n; i++)
            payload.push_back(1000 + i);
        payload.push_back(0);
        zt_handle_kmsg(payload.data(), static_cast<uint32_t>(payload.size() * 4), 3, &payload);
        if (n == 24) {
            EXPECT_TRUE(g_seen.empty());
            EXPECT_TRUE(out.contains("call_ftrap: too many arguments 24 t_id=0x9")) << out.text();
            continue;
        }
        ASSERT_EQ(g_seen.size(), 1u) << out.text();
        EXPECT_EQ(g_seen[0].words.size(), 23u);
        // Arguments count up from 1000, so the 23rd being 1022 shows that the last one lands in
        // its own place and isn't mixed up with the area or the context.
        EXPECT_EQ(g_seen[0].words[22], 1022u);
        EXPECT_EQ(g_seen[0].context, &payload);
    }
}

TEST_F(KmsgTest, RawTrapsCheckTheirSizeAndCarryTheOpaque) {
    int opaque = 0, ctx = 0;
    ASSERT_EQ(register_all({entry(1, 2, reinterpret_cast<ztkmsg_trap_fn>(raw), -1, &opaque),
                            entry(2, 2, reinterpret_cast<ztkmsg_trap_fn>(raw), 4)}),
              0);
    ASSERT_EQ(
        register_all({entry(3, 2, reinterpret_cast<ztkmsg_trap_fn>(raw_ctx), 8, &opaque)}, true),
        0);
    // The first word is the trap id and doesn't count towards the size: wrong has 8 bytes of data
    // against a registered 4 and is refused, while with has the 8 bytes its trap asks for.
    const std::vector<uint32_t> any = {1, 10, 11, 12}, wrong = {2, 10, 11}, with = {3, 5, 6};
    zt_handle_kmsg(any.data(), 16, 2, &ctx);
    zt_handle_kmsg(wrong.data(), 12, 2, &ctx);
    zt_handle_kmsg(with.data(), 12, 2, &ctx);
    ASSERT_EQ(g_seen.size(), 2u);
    EXPECT_EQ(g_seen[0].bytes, kmsg_words({10, 11, 12}));
    EXPECT_EQ(g_seen[0].id, 1u);
    EXPECT_EQ(g_seen[0].opaque, &opaque);
    EXPECT_EQ(g_seen[0].context, nullptr);
    EXPECT_EQ(g_seen[1].id, 3u);
    EXPECT_EQ(g_seen[1].context, &ctx);
    EXPECT_TRUE(out.contains("ztkmsg_handle: wrong size of argument 8 (4) t_id=0x2")) << out.text();
}

TEST_F(KmsgTest, EntriesRefuseWhatTheirKindCannotTake) {
    // Filled from the plain entry; the third argument, 1, turns into the context flag.
    ztkmsg_trap_ex e{};
    ztkmsg_trap formatted_entry = entry(4, 3, formatted_handler(0, false), 0);
    EXPECT_EQ(ztkmsg_logtrap_internal_init(&formatted_entry, &e, 1), 1);
    EXPECT_EQ(e.trap_id, 4u);
    EXPECT_EQ(e.kind, 3u);
    EXPECT_EQ(e.handler, formatted_entry.handler);
    EXPECT_EQ(e.flags, ZTKMSG_TRAP_CONTEXT);
    // Unlike zt_handle_kmsg, ztkmsg_trap_execute takes the data without the trap id, so these two
    // words are n = 0 and the skipped word.
    const uint32_t data[] = {0, 0};
    struct Case {
        ztkmsg_trap t;
        uint32_t type;
        const char *message;
    } cases[] = {
        {formatted_entry, 2, "ztkmsg_handle: incorrect trap 4 type (3 != 2)"},
        {entry(5, 2, nullptr, -1), 2, "ztkmsg_handle: NULL function for trap 5"},
        {entry(6, 7, formatted_handler(0, false), -1), 3,
         "ztkmsg_handle: unsupported message type 7"},
        {formatted_entry, 9, "zt_handle_kmsg: unknown kernel message type 9"},
    };
    for (const Case &c : cases) {
        out.clear();
        EXPECT_EQ(ztkmsg_trap_execute(&c.t, data, sizeof data, c.type), -1);
        EXPECT_TRUE(out.contains(c.message)) << out.text();
    }
    EXPECT_EQ(ztkmsg_trap_execute(&formatted_entry, data, sizeof data, 3), 0);
    // Just the successful call left an entry, so none of the refused ones got as far as a handler.
    EXPECT_EQ(g_seen.size(), 1u);
}

TEST_F(KmsgTest, UnregisteredTrapsNameTheirDaemon) {
    const uint32_t id = 300;
    // With nothing registered at all, a message of its own is printed in place of the one for an
    // unknown id. The 4 bytes hold just the id, which is enough for the lookup.
    zt_handle_kmsg(&id, 4, 2, nullptr);
    EXPECT_TRUE(out.contains("ztkmsg_handle: No traps registered\n")) << out.text();
    ASSERT_EQ(register_all({entry(1, 2, reinterpret_cast<ztkmsg_trap_fn>(raw), -1)}), 0);
    // Ids tied to a daemon are reported as still unregistered when debugging is on, and 206 is
    // silent when it is off. An ordinary id such as 300 is reported even without debugging.
    struct Case {
        uint32_t id;
        bool debug;
        const char *message; // nullptr: nothing printed
    } cases[] = {
        {232, true, "ztkmsg_handle: trap 232 still unregistered. Check that the xelnd daemon"},
        {233, true, "trap 233 still unregistered. Check that the xelnd daemon is up and running."},
        {206, true, "trap 206 still unregistered. Check that the quarvind daemon is up"},
        {206, false, nullptr},
        {300, false, "ztkmsg_handle: unregistered trap 300"},
    };
    for (const Case &c : cases) {
        out.clear();
        dodebugprt = c.debug;
        zt_handle_kmsg(&c.id, 4, 2, nullptr);
        if (c.message == nullptr)
            EXPECT_EQ(out.text(), "");
        else
            EXPECT_TRUE(out.contains(c.message)) << out.text();
    }
    EXPECT_TRUE(g_seen.empty());
}

TEST_F(KmsgTest, RegistrationSkipsFormattedOpaquesAndStopsAtADuplicate) {
    dodebugprt = 1;
    int opaque = 0;
    EXPECT_EQ(register_all({entry(10, 3, formatted_handler(0, false), 0, &opaque),
                            entry(11, 2, reinterpret_cast<ztkmsg_trap_fn>(raw), -1),
                            entry(5000, 2, reinterpret_cast<ztkmsg_trap_fn>(raw), -1)}),
              0);
    EXPECT_TRUE(out.contains("ztkmsg_register: opaque not supported for formatted trap 0x10"))
        << out.text();
    EXPECT_TRUE(out.contains("ztkmsg_register_ex: trap 11 registered successfully"));
    EXPECT_TRUE(out.contains("ztkmsg_register_ex: successfully registered 3 traps"));
    out.clear();
    // Entries are inserted one by one and nothing is rolled back, so a failure halfway leaves the
    // earlier ones active; a caller that gets -1 can't assume that nothing was registered.
    EXPECT_EQ(register_all({entry(12, 2, reinterpret_cast<ztkmsg_trap_fn>(raw), -1),
                            entry(11, 2, reinterpret_cast<ztkmsg_trap_fn>(raw), -1),
                            entry(13, 2, reinterpret_cast<ztkmsg_trap_fn>(raw), -1)}),
              -1);
    EXPECT_TRUE(out.contains("ztkmsg_register: hash_insert failed")) << out.text();
    // 12 stays registered, 13 was never reached, 10 was skipped; ids past the direct table
    // are found through the hash.
    for (uint32_t id : {10u, 11u, 12u, 13u, 5000u}) {
        const uint32_t payload[] = {id, 1};
        zt_handle_kmsg(payload, sizeof payload, 2, nullptr);
    }
    ASSERT_EQ(g_seen.size(), 3u);
    EXPECT_EQ(g_seen[0].id, 11u);
    EXPECT_EQ(g_seen[1].id, 12u);
    EXPECT_EQ(g_seen[2].id, 5000u);
}

// ---- a device's descriptor on an event environment ----

class KmsgDeviceTest : public KmsgTest {
  protected:
    // The base reset comes first, so the environment and the device start from empty
    // registrations. The device is only initialised here; each test opens it, which lets one of
    // them try an unopened device.
    void SetUp() override {
        KmsgTest::SetUp();
        env = T_event_env_create();
        ASSERT_NE(env, nullptr);
        vqsys_dev_init(&dev, "/dev/zt_kmsg_test");
    }
    // The environment goes first, while the descriptor it may still watch is open; the device is
    // closed after that.
    void TearDown() override {
        T_event_env_destroy(env);
        vqsys_close(&dev);
        KmsgTest::TearDown();
    }
    T_event_env *env = nullptr;
    // Has the same path as dev, so that opening dev reaches this fake. As a member it exists
    // before SetUp runs and outlives TearDown.
    FakeDevice fake{"/dev/zt_kmsg_test"};
    vqsys_dev dev{};
};

int g_ended = 0;
// The value 42 proves that the end callback gets the same context pointer as the record handler.
void count_end(void *context) {
    g_ended++;
    EXPECT_EQ(*static_cast<int *>(context), 42);
}

TEST_F(KmsgDeviceTest, ReadsReachTheHandlerUntilTheEnd) {
    EXPECT_EQ(ztkmsg_init_e(env, &dev, record_plain, 64), -1); // not open: no descriptor
    EXPECT_TRUE(out.contains("ztkmsg_init: invalid file descriptor")) << out.text();
    ASSERT_EQ(vqsys_open(&dev, 0), 0);
    dodebugprt = 1;
    int ctx = 42;
    g_ended = 0;
    fake.buffer_size = 256;
    // With 0 as the last argument the buffer size is asked of the device: one call is recorded on
    // the fake, and the size printed is its 256.
    ASSERT_EQ(ztkmsg_init_vqts(env, &dev, record_ctx, count_end, &ctx, 0), 0);
    ASSERT_EQ(fake.calls.size(), 1u);
    EXPECT_EQ(fake.calls[0].code, 0xe3040404u);
    EXPECT_TRUE(out.contains("buffer size 256 bytes")) << out.text();
    EXPECT_EQ(T_event_num_files(env), 1);

    // Both records go out in one send, so a single pass of the event loop must deliver the two of
    // them.
    ASSERT_TRUE(fake.send(kmsg_record(2, kmsg_words({1, 2})) + kmsg_record(3, kmsg_words({3}))));
    EXPECT_EQ(T_event_run_once(env, 1000), 1);
    ASSERT_EQ(g_seen.size(), 2u);
    EXPECT_EQ(g_seen[1].bytes, kmsg_words({3}));
    EXPECT_EQ(g_seen[1].context, &ctx);

    fake.end();
    EXPECT_EQ(T_event_run_once(env, 1000), 1);
    EXPECT_EQ(g_ended, 1);
    // The end of the device also removes its descriptor from the environment, so the next pass has
    // nothing to run and returns 0.
    EXPECT_EQ(T_event_num_files(env), 0);
    EXPECT_EQ(T_event_run_once(env, 0), 0);
}

TEST_F(KmsgDeviceTest, BufferSizesAndTheEnvironmentTable) {
    ASSERT_EQ(vqsys_open(&dev, 0), 0);
    // The query for the buffer size fails here, and init must give up instead of going on with an
    // unknown size. Setting the hook back to nullptr below makes the fake answer from buffer_size
    // again.
    fake.ioctl = [](uint32_t, void *, uint32_t) { return -1; };
    EXPECT_EQ(ztkmsg_init(&dev, record_plain), -1);
    EXPECT_TRUE(out.contains("ztkmsg_init: failed to get kernel buffer size")) << out.text();
    fake.ioctl = nullptr;
    fake.buffer_size = 64u << 20; // an answer too large to read into
    EXPECT_EQ(ztkmsg_init(&dev, record_plain), -1);
    fake.buffer_size = 64;

    // A NULL environment comes from the table.
    static T_event_env *table_env;
    table_env = env;
    zelk_kmsg_env_funcs funcs = {[] { return table_env; }, nullptr, nullptr};
    zelk_kmsg_set_env_funcs(&funcs);
    ASSERT_EQ(ztkmsg_init(&dev, record_plain), 0);
    EXPECT_EQ(T_event_num_files(env), 1);
    ASSERT_TRUE(fake.send(kmsg_record(2, kmsg_words({9}))));
    EXPECT_EQ(T_event_run_once(env, 1000), 1);
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].context, nullptr);
    // The NULL environment is resolved through the table here too, as the file count of env drops
    // to 0. A second call finds no such descriptor and returns -1.
    EXPECT_EQ(zelk_kmsg_unregister(nullptr, vqsys_read_fd(&dev)), 0);
    EXPECT_EQ(T_event_num_files(env), 0);
    EXPECT_EQ(zelk_kmsg_unregister(nullptr, vqsys_read_fd(&dev)), -1);
}

} // namespace
