// The pattern model's records: error record, strings and lists, match queues, uuids,
// translation tables and the reentrant buffer context.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "platform/plat_list.h"
#include "platform/plat_os.h"
#include "zelk_us_adaptor.h"
#include "support/alloc_failures.h"
#include "support/fake_clock.h"
#include "support/output_capture.h"
#include "zelk_pm.h"
#include "zelk_pmglob.h"
#include "zelk_queue.h"
#include "support/library_exports.h"

namespace {

// Registers the always-on topics, as start-up does, for the notices the tests read.
class PmglobTest : public ::testing::Test {
  protected:
    // The topics are reset first so that each test starts from the same two. The byte total is
    // read last, which makes it the baseline for what the test body allocates.
    void SetUp() override {
        plat_td_reset();
        tdAddTopic("Z_ERROR", ZELK_DEBUG_SEVERITY_NOTICE, 5);
        tdAddTopic("Z_PM", ZELK_DEBUG_SEVERITY_NOTICE, 5);
        start_ = zelk_pmglob_memory_get_alloc_total();
    }
    // Fails a test that leaves matcher memory allocated, even when its body never looks at
    // grown(). Objects made in a test must therefore be freed before it ends.
    void TearDown() override {
        plat_td_reset();
        EXPECT_EQ(zelk_pmglob_memory_get_alloc_total(), start_) << "matcher bytes leaked";
    }
    // Matcher bytes now live beyond the baseline from SetUp, so memory held before the test does
    // not count.
    int grown() const { return zelk_pmglob_memory_get_alloc_total() - start_; }
    int start_ = 0;
};

// ---- error record ----

TEST_F(PmglobTest, ErrorRecordFirstMessageWins) {
    // The offsets assume 8-byte pointers: message takes bytes 8 to 15, index starts at 16, and
    // pattern_buf is aligned up to 24, which gives 32 bytes in total.
    static_assert(offsetof(zelk_pm_error, pattern_id) == 0);
    static_assert(offsetof(zelk_pm_error, type) == 4);
    static_assert(offsetof(zelk_pm_error, message) == 8);
    static_assert(offsetof(zelk_pm_error, index) == 16);
    static_assert(offsetof(zelk_pm_error, pattern_buf) == 24);
    static_assert(sizeof(zelk_pm_error) == 32);

    zelk_pm_error err;
    // Filled with junk first, so a field that zelk_pm_error_init skipped would show up in the
    // comparison below.
    std::memset(&err, 0x5a, sizeof err);
    ASSERT_EQ(zelk_pm_error_init(&err), &err);
    EXPECT_EQ(std::make_tuple(err.pattern_id, err.type, err.message, err.index, err.pattern_buf),
              std::make_tuple(-1, 1, (const char *)nullptr, 0, (char *)nullptr));

    // The first call stores type 0, pattern id 7 and index 3. The next three try each setter with
    // type 2 and other values, and none may change the message, type, id or index.
    zelk_pm_error_set_details3(&err, 0, "first", 7, 3);
    zelk_pm_error_set_details(&err, 2, "second");
    zelk_pm_error_set_details2(&err, 2, "third", 9);
    zelk_pm_error_set_details3(&err, 2, "fourth", 9, 11);
    EXPECT_STREQ(err.message, "first");
    EXPECT_EQ(std::make_tuple(err.type, err.pattern_id, err.index), std::make_tuple(0, 7, 3));

    char buf[] = "abc";
    // These two setters are not bound by the first-message rule: the id goes from 7 to 42 although
    // a message is already stored.
    zelk_pm_error_set_pattern_id(&err, 42);
    zelk_pm_error_set_pattern_buf(&err, buf);
    EXPECT_EQ(err.pattern_id, 42);
    EXPECT_EQ(err.pattern_buf, buf);

    // NULL records are ignored everywhere.
    EXPECT_EQ(zelk_pm_error_init(nullptr), nullptr);
    zelk_pm_error_set_details3(nullptr, 0, "x", 1, 1);
    zelk_pm_error_set_pattern_id(nullptr, 1);
    zelk_pm_error_dump(nullptr);

    zelk_pm_error fresh;
    zelk_pm_error_init(&fresh);
    OutputCapture out;
    zelk_pm_error_dump(&fresh);
    zelk_pm_error_dump(&err);
    // A record without a message prints a fallback text instead of a null pointer. The pattern
    // buffer set above does not appear in the dump.
    EXPECT_EQ(out.debug(), "error details: pattern id: -1, error type: 1, index: 0\n"
                           "error message: No message available\n"
                           "error details: pattern id: 42, error type: 0, index: 3\n"
                           "error message: first\n");
}

// ---- strings ----

TEST_F(PmglobTest, ReplaceNullsEscapesEachNul) {
    struct Case {
        std::string input;
        const char *expected; // NULL: refused
        uint32_t size;
    };
    // Each NUL grows from one byte to the four characters \x00, so a, NUL, b goes from 3 bytes to
    // 6. After a single backslash the NUL is itself escaped and the string is refused; after two
    // backslashes, which form a complete escape, it is accepted.
    const Case cases[] = {
        {std::string("a\0b", 3), "a\\x00b", 6},
        {std::string("\\\0", 2), nullptr, 0},
        {std::string("\\\\\0", 3), "\\\\\\x00", 6},
        {std::string(), "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected ? c.expected : "(refused)");
        OutputCapture out;
        zelk_pmglob_string *s =
            zelk_pmglob_string_create_replace_nulls(c.input.data(), c.input.size(), 4, 0x10);
        if (c.expected == nullptr) {
            EXPECT_EQ(s, nullptr);
            EXPECT_EQ(out.debug(), "zelk_pmglob_string_create_replace_nulls: Found illegal "
                                   "'\\0' in the string\n");
            // A refusal must leave nothing allocated, whatever was obtained before the bad byte
            // was met.
            EXPECT_EQ(grown(), 0);
            continue;
        }
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->size, c.size);
        EXPECT_EQ(std::string(s->pattern, s->size), c.expected);
        EXPECT_EQ(s->pattern[s->size], '\0');
        EXPECT_EQ(std::make_tuple(s->id, s->flags), std::make_tuple(4, 0x10u));
        // The extra byte is the terminator checked above, which size leaves out: the first case is
        // charged the record plus 7 bytes.
        EXPECT_EQ(grown(), int(sizeof(zelk_pmglob_string) + c.size + 1));
        zelk_pmglob_string_destroy(s);
        EXPECT_EQ(grown(), 0);
    }
}

// The length is passed explicitly, so an embedded NUL must not cut the text short. The string is
// charged 3 bytes plus a terminator, and a negative id is kept as given.
TEST_F(PmglobTest, StringCopiesKeepNulsAndCountTheirBytes) {
    const char bytes[] = {'x', '\0', 'y'};
    zelk_pmglob_string *s = zelk_pmglob_string_create(bytes, 3, -5, ZELK_PM_PATT_UTF8);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(grown(), int(sizeof(zelk_pmglob_string) + 4));
    EXPECT_EQ(std::string(zelk_pmglob_string_get_pattern(s), zelk_pmglob_string_get_size(s)),
              std::string(bytes, 3));
    EXPECT_EQ(zelk_pmglob_string_get_id(s), -5);

    // add_flags keeps the bits already set, while set_flags replaces them, so the UTF-8 and
    // caseless bits are gone after the value 1 is set.
    EXPECT_EQ(zelk_pmglob_string_add_flags(s, ZELK_PM_PATT_CASELESS), 0);
    EXPECT_EQ(zelk_pmglob_string_get_flags(s), ZELK_PM_PATT_UTF8 | ZELK_PM_PATT_CASELESS);
    EXPECT_EQ(zelk_pmglob_string_set_flags(s, 1), 0);
    EXPECT_EQ(zelk_pmglob_string_get_flags(s), 1u);
    EXPECT_EQ(zelk_pmglob_string_set_flags(nullptr, 1), -1);
    EXPECT_EQ(zelk_pmglob_string_add_flags(nullptr, 1), -1);

    zelk_pmglob_string *d = zelk_pmglob_string_dup(s);
    ASSERT_NE(d, nullptr);
    // Different buffers show that the duplicate owns its bytes, which is why both strings are
    // destroyed separately below.
    EXPECT_NE(d->pattern, s->pattern);
    EXPECT_EQ(std::string(d->pattern, d->size), std::string(bytes, 3));

    // The outputs start as a bogus pointer and size 9, so the checks pass only if the call writes
    // both.
    char *saved = reinterpret_cast<char *>(1);
    uint32_t saved_size = 9;
    zelk_pmglob_string_save(s, &saved, &saved_size);
    ASSERT_NE(saved, nullptr);
    EXPECT_EQ(std::string(saved, saved_size), std::string(bytes, 3));
    // The saved copy belongs to the caller and is freed with its size. This has to come before the
    // next save, which overwrites the pointer with null.
    zelk_pmglob_memory_kfree_ex_(saved, saved_size, "test", __FILE__, __LINE__);
    zelk_pmglob_string_save(nullptr, &saved, &saved_size);
    EXPECT_EQ(std::make_tuple(saved, saved_size), std::make_tuple((char *)nullptr, 0u));

    // The two renderings of a NUL differ: the debug string writes two hex digits, \x00, while the
    // dump writes \x0.
    EXPECT_STREQ(zelk_pmglob_string_to_debug_charp(s), "x\\x00y");
    OutputCapture out;
    zelk_pmglob_string_dump(s);
    EXPECT_EQ(out.debug(), "x\\x0y\n");

    zelk_pmglob_string_destroy(d);
    zelk_pmglob_string_destroy(s);
    // Destroying null is allowed, and the allocation failure tests below depend on it.
    zelk_pmglob_string_destroy(nullptr);
}

TEST_F(PmglobTest, ListsOwnCopiesAndFoldInPlace) {
    zelk_pmglob_patterns *list = zelk_pmglob_patterns_create();
    ASSERT_NE(list, nullptr);
    zelk_pmglob_string *s = zelk_pmglob_string_create("Ab7", 3, 1, 0);
    ASSERT_EQ(zelk_pmglob_patterns_add(list, s), 0);
    zelk_pmglob_string_destroy(s); // the list holds its own copy
    // A refused add must not change the list, and the dump below still reports one pattern.
    EXPECT_EQ(zelk_pmglob_patterns_add(list, nullptr), -1);
    EXPECT_EQ(zelk_pmglob_patterns_add(nullptr, s), -1);

    OutputCapture out;
    zelk_pmglob_patterns_dump(list);
    zelk_pmglob_patterns_dump(nullptr);
    char head[64];
    // The header holds the list's address, which differs between runs, so the expected line is
    // built here.
    snprintf(head, sizeof head, "\n----- DUMPING PATTERNS %p ------\n", (void *)list);
    EXPECT_EQ(out.debug(), std::string(head) +
                               "Number of patterns in this DFA is: 1\n"
                               "--------------------------------------\n"
                               "     Pattern num: 1\n"
                               "Ab7\n"
                               "\n     Pattern id: 1, flags: 0x0\n"
                               "--------------------------------------\n"
                               "zelk_pmglob_patterns_dump: EMPTY zelk_pmglob_patterns\n");

    struct Case {
        uint32_t flags;
        const char *expected;
    } cases[] = {
        {ZELK_PM_PATT_CASELESS, "ab7"},
        {ZELK_PM_COMP_DIGITLESS, "Ab0"},
        {ZELK_PM_PATT_CASELESS | ZELK_PM_COMP_DIGITLESS, "ab0"},
    };
    // Folding changes the text stored in the list itself. From Ab7, the caseless flag gives ab7,
    // the digitless flag turns the digit into 0 and gives Ab0, and both together give ab0. Each
    // case needs a new list, because the original text is lost once folded.
    for (const Case &c : cases) {
        zelk_pmglob_patterns *l = zelk_pmglob_patterns_create();
        ASSERT_NE(l, nullptr);
        zelk_pmglob_string *t = zelk_pmglob_string_create("Ab7", 3, 1, 0);
        ASSERT_EQ(zelk_pmglob_patterns_add(l, t), 0);
        zelk_pmglob_string_destroy(t);
        zelk_pmglob_patterns_convert_all_patts_to_lower(l, c.flags);
        // Iterating from a null position yields the first element, here the only one.
        void *first = nullptr;
        lst_iterate(l, nullptr, &first);
        EXPECT_STREQ(static_cast<zelk_pmglob_string *>(first)->pattern, c.expected);
        zelk_pmglob_patterns_destroy(l);
    }
    zelk_pmglob_patterns_destroy(list);
    zelk_pmglob_patterns_destroy(nullptr);
}

// ---- match records and result queues ----

zelk_pmglob_match_data *match(int32_t id, uint32_t offset, uint32_t flags, uint32_t hint = 77) {
    // Passes a failed allocation on as null, which the allocation failure test handles. The caller
    // owns the record until an enqueue returns 0.
    zelk_pmglob_match_data *m = zelk_pmglob_match_data_alloc();
    if (m != nullptr)
        zelk_pmglob_match_data_set(m, id, offset, flags, hint, nullptr);
    return m;
}

// The record is 36 bytes: five 32-bit fields (20 bytes) followed by the 16 extra bytes. The
// allocator is charged exactly that, and the match offset passed to the setter fills both offset
// and first_offset.
TEST_F(PmglobTest, MatchRecordFields) {
    static_assert(sizeof(zelk_pmglob_match_data) == 36);
    zelk_pmglob_match_data *m = zelk_pmglob_match_data_alloc();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(grown(), 36);
    uint8_t extra[16];
    // The values 1 to 16 are distinct and non-zero, so a shifted, shortened or cleared copy would
    // be noticed.
    for (int i = 0; i < 16; i++)
        extra[i] = uint8_t(i + 1);
    zelk_pmglob_match_data_set(m, 3, 40, ZELK_PMGLOB_MATCH_IN_PRESENT_BUFFER, 6, extra);
    EXPECT_TRUE(zelk_pmglob_is_match_offset_in_present_buffer(m));
    int32_t id = 0;
    uint32_t offset = 0, first = 0, hint = 0;
    uint8_t out[16] = {};
    zelk_pmglob_match_data_get(m, &id, &offset, &first, &hint, out);
    EXPECT_EQ(std::make_tuple(id, offset, first, hint), std::make_tuple(3, 40u, 40u, 6u));
    EXPECT_EQ(std::memcmp(out, extra, 16), 0);
    // The outputs for first offset, hint and extra bytes may be null when the caller does not need
    // them.
    zelk_pmglob_match_data_get(m, &id, &offset, nullptr, nullptr, nullptr);

    zelk_pmglob_match_data_set(m, 3, 40, 0, 6, nullptr);
    EXPECT_FALSE(zelk_pmglob_is_match_offset_in_present_buffer(m));
    // A null extra clears the 16 bytes left by the previous set, so a reused record carries no old
    // data.
    EXPECT_EQ(std::count(m->extra, m->extra + 16, 0), 16);
    zelk_pmglob_match_data_free(m);
}

// Each case feeds records with id 5 to an empty queue and compares both the return codes and what
// the queue holds at the end. A result of 0 means the queue took the record; 1 means it was a
// duplicate, whose data may still have changed the record already queued.
TEST_F(PmglobTest, EnqueueKeepsTheDuplicateRules) {
    struct Step {
        uint32_t offset;
        int result;
        uint32_t hint = 77;
    };
    // first_offset stays at the offset first queued even when a lower one replaces offset: 30 then
    // 10 in ascending order leaves offset 10 and first_offset 30.
    struct Queued {
        uint32_t offset, first_offset, hint = 77;
        bool operator==(const Queued &) const = default;
    };
    // The all-offsets flag lets equal offsets queue twice in plain order, but not in ascending
    // order. There two hits with the same end become one record that keeps the larger hint, so
    // hints 3 then 6 leave 6, and 6, 3, 4 also leave 6.
    struct Case {
        const char *name;
        int ascending;
        uint32_t flags;
        std::vector<Step> steps;
        std::vector<Queued> queued;
    };
    // In ascending order the kept record's start hint (a hit's length) goes with its offset.
    const Case cases[] = {
        {"plain, same id", 0, 0, {{30, 0}, {10, 1}}, {{30, 30}}},
        {"plain, all offsets",
         0,
         ZELK_PMGLOB_MATCH_ALL_OFFSETS,
         {{30, 0}, {30, 0}},
         {{30, 30}, {30, 30}}},
        {"ascending, lower second", 1, 0, {{30, 0}, {10, 1}}, {{10, 30}}},
        {"ascending, higher second", 1, 0, {{10, 0}, {30, 1}}, {{10, 10}}},
        {"ascending, lower second brings its hint", 1, 0, {{30, 0, 3}, {10, 1, 6}}, {{10, 30, 6}}},
        {"ascending, higher second leaves the hint", 1, 0, {{10, 0, 3}, {30, 1, 6}}, {{10, 10, 3}}},
        {"ascending, one end: the longer hit stays",
         1,
         0,
         {{10, 0, 6}, {10, 1, 3}, {10, 1, 4}},
         {{10, 10, 6}}},
        {"ascending, all offsets, one end",
         1,
         ZELK_PMGLOB_MATCH_ALL_OFFSETS,
         {{10, 0, 3}, {10, 1, 6}},
         {{10, 10, 6}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The queue pointer starts null, and the first enqueue creates the queue through it.
        zelk_queue *q = nullptr;
        for (const Step &s : c.steps) {
            zelk_pmglob_match_data *m = match(5, s.offset, c.flags, s.hint);
            ASSERT_NE(m, nullptr);
            int rc = zelk_pmglob_match_data_enqueue(&q, m, c.ascending);
            EXPECT_EQ(rc, s.result);
            // A record that was not taken still belongs to the caller. Freeing one that was taken
            // would free it twice, since the cleanup below releases queued records.
            if (rc != 0)
                zelk_pmglob_match_data_free(m);
        }
        ASSERT_NE(q, nullptr);
        ASSERT_EQ(zelk_queue_size(q), int(c.queued.size()));
        std::vector<Queued> got;
        void *e = nullptr;
        // A null position both starts the walk and marks its end; the records stay in the queue
        // and are not handed over.
        for (lst_pos p = lst_iterate(q, nullptr, &e); p; p = lst_iterate(q, p, &e)) {
            auto *m = static_cast<zelk_pmglob_match_data *>(e);
            got.push_back({m->offset, m->first_offset, m->match_start_hint});
        }
        EXPECT_TRUE(got == c.queued);
        // The queue frees what it still holds.
        zelk_queue_cleanup(q);
        // Zero bytes after each case ties a leak to the case named in the trace, before TearDown
        // would report it for the whole test.
        EXPECT_EQ(grown(), 0);
    }
}

// Records arrive out of order and must come out sorted by id, then by offset. Ids compare as
// signed numbers, so -3 precedes 2, and the second 2@9 is a duplicate even though the all-offsets
// flag is set.
TEST_F(PmglobTest, AscendingEnqueueOrdersByIdThenOffset) {
    zelk_queue *q = nullptr;
    const std::tuple<int32_t, uint32_t, int> steps[] = {
        {7, 5, 0}, {2, 9, 0}, {7, 1, 0}, {2, 9, 1}, {-3, 4, 0}};
    for (auto [id, offset, result] : steps) {
        zelk_pmglob_match_data *m = match(id, offset, ZELK_PMGLOB_MATCH_ALL_OFFSETS);
        ASSERT_NE(m, nullptr);
        int rc = zelk_pmglob_match_data_enqueue(&q, m, 1);
        EXPECT_EQ(rc, result) << id << "@" << offset;
        if (rc != 0)
            zelk_pmglob_match_data_free(m);
    }
    std::vector<std::pair<int32_t, uint32_t>> got;
    // Dequeuing hands the record to the caller, who frees it; null ends the loop once the queue is
    // empty.
    while (auto *m = static_cast<zelk_pmglob_match_data *>(zelk_dequeue(q))) {
        got.emplace_back(m->id, m->offset);
        zelk_pmglob_match_data_free(m);
    }
    EXPECT_EQ(got, (std::vector<std::pair<int32_t, uint32_t>>{{-3, 4}, {2, 9}, {7, 1}, {7, 5}}));
    // The emptied queue is still allocated and has to be released.
    zelk_queue_cleanup(q);

    zelk_pmglob_match_data *m = match(1, 1, 0);
    ASSERT_NE(m, nullptr);
    OutputCapture out;
    // Without a place for the queue the call returns -1 and does not take the record, so it is
    // freed here.
    EXPECT_EQ(zelk_pmglob_match_data_enqueue(nullptr, m, 0), -1);
    EXPECT_EQ(out.debug(), "zelk_pmglob_match_data_enqueue: Illegal arguments\n");
    zelk_pmglob_match_data_free(m);
}

// ---- uuids ----

// The builder's state is process-wide: every case starts after every time used before.
int fresh_time() {
    // The first call gives 1500000100 and each later one adds 100. The gap lets a test step its
    // clock back by 5 without reaching a time used earlier.
    static int t = 1500000000;
    return t += 100;
}

// The low 16 bits of word 1 number the uuids built within one second, from 0.
uint32_t sequence(const zelk_pmglob_uuid &u) {
    return u.words[1] & 0xFFFF;
}
// The high 16 bits of word 1 go up when the sequence runs out or the clock goes back.
uint32_t wrap(const zelk_pmglob_uuid &u) {
    return u.words[1] >> 16;
}

// Passes the time in directly, so the sequence can be followed without a clock. Word 0 is the time
// and word 2 the second argument. Word 3 takes the low 16 bits of the last argument as its upper
// half, so 0x12345 becomes 0x2345FFFE, and it is also the return value.
TEST_F(PmglobTest, UuidBuildExSequenceAndWrap) {
    zelk_pmglob_uuid a, b;
    const int t = fresh_time();
    EXPECT_EQ(zelk_pmglob_uuid_build_ex(&a, 11, t, 0x12345), 0x2345FFFEu);
    zelk_pmglob_uuid_build_ex(&b, 12, t, 0x12345);
    EXPECT_EQ(a.words[0], uint32_t(t));
    EXPECT_EQ(sequence(a), 0u);
    EXPECT_EQ(sequence(b), 1u);
    EXPECT_EQ(wrap(b), wrap(a));
    EXPECT_EQ(std::make_tuple(a.words[2], b.words[2]), std::make_tuple(11u, 12u));
    EXPECT_EQ(a.words[3], 0x2345FFFEu);

    // NULL gives word 3 and leaves the state alone.
    EXPECT_EQ(zelk_pmglob_uuid_build_ex(nullptr, 13, t, 7), 0x0007FFFEu);
    zelk_pmglob_uuid_build_ex(&b, 14, t, 7);
    // a and the first b took 0 and 1; getting 2 here shows that the null call between them used up
    // no number.
    EXPECT_EQ(sequence(b), 2u);

    // The clock went back.
    zelk_pmglob_uuid_build_ex(&b, 15, t - 5, 7);
    // Going back 5 seconds restarts the sequence at 0, and the raised wrap count keeps these words
    // apart from uuids already built at that earlier time.
    EXPECT_EQ(std::make_tuple(b.words[0], wrap(b), sequence(b)),
              std::make_tuple(uint32_t(t - 5), wrap(a) + 1, 0u));
}

// One second has 65536 sequence numbers, 0 to 0xFFFF. The uuid after those restarts at 0 with the
// wrap count one higher, so words 0 and 1 still do not repeat.
TEST_F(PmglobTest, UuidSequenceWrapsAfter65536InOneSecond) {
    const int t = fresh_time();
    zelk_pmglob_uuid u;
    zelk_pmglob_uuid_build_ex(&u, 1, t, 1);
    const uint32_t w = wrap(u);
    bool in_order = sequence(u) == 0;
    // Starts at 2 because the first uuid was built above; the i-th must carry sequence i - 1. The
    // result is gathered in one flag and checked once after the loop.
    for (uint32_t i = 2; i <= 65536; i++) {
        zelk_pmglob_uuid_build_ex(&u, i, t, 1);
        in_order = in_order && sequence(u) == i - 1 && wrap(u) == w;
    }
    EXPECT_TRUE(in_order);
    EXPECT_EQ(sequence(u), 0xFFFFu);
    zelk_pmglob_uuid_build_ex(&u, 65537, t, 1);
    EXPECT_EQ(std::make_tuple(sequence(u), wrap(u)), std::make_tuple(0u, w + 1));
}

TEST_F(PmglobTest, UuidCompareAndCopy) {
    zelk_pmglob_uuid a, b;
    EXPECT_EQ(zelk_pmglob_uuid_build(nullptr), 0u);
    {
        // The fake clock is limited to this block and holds the time still, so that word 0 can be
        // compared with a known second.
        FakeClock clock(fresh_time());
        zelk_pmglob_uuid_build(&a);
        zelk_pmglob_uuid_build(&b);
        EXPECT_EQ(a.words[0], uint32_t(clock.seconds()));
    }
    // Word 2 goes up by one from one zelk_pmglob_uuid_build call to the next.
    EXPECT_EQ(b.words[2], a.words[2] + 1);
    EXPECT_EQ(zelk_pmglob_uuid_cmp(&a, &a), 0);
    // Here 1 means that the two differ, 0 that they are equal, and -1 that one side is null.
    EXPECT_EQ(zelk_pmglob_uuid_cmp(&a, &b), 1);
    EXPECT_EQ(zelk_pmglob_uuid_cmp(&a, nullptr), -1);
    EXPECT_EQ(zelk_pmglob_uuid_cmp(nullptr, &a), -1);
    zelk_pmglob_uuid_cpy(&b, &a);
    EXPECT_EQ(zelk_pmglob_uuid_cmp(&a, &b), 0);
    // A null on either side must be accepted without a crash; nothing else is checked for these
    // two calls.
    zelk_pmglob_uuid_cpy(&b, nullptr);
    zelk_pmglob_uuid_cpy(nullptr, &a);
}

// The 80000 uuids exceed the 65536 sequence numbers of one second, so the wrap count has to change
// while the threads are running. A lost update to the shared state would show up as a repeated
// uuid.
TEST_F(PmglobTest, UuidsFromEightThreadsInOneSecondAllDiffer) {
    // Holding the clock still puts every uuid in the same second, so the time word cannot help to
    // tell them apart.
    FakeClock clock(fresh_time());
    constexpr int threads = 8, each = 10000;
    // Sized before the threads start. Each thread fills its own inner vector, so the results need
    // no lock, and the main thread reads them after the joins.
    std::vector<std::vector<zelk_pmglob_uuid>> made(threads, std::vector<zelk_pmglob_uuid>(each));
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++)
        pool.emplace_back([&made, t] {
            for (auto &u : made[t])
                zelk_pmglob_uuid_build(&u);
        });
    for (auto &t : pool)
        t.join();
    std::set<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>> distinct;
    std::set<std::pair<uint32_t, uint32_t>> time_words; // words 0 and 1 alone
    for (const auto &v : made)
        for (const auto &u : v) {
            distinct.emplace(u.words[0], u.words[1], u.words[2], u.words[3]);
            time_words.emplace(u.words[0], u.words[1]);
        }
    EXPECT_EQ(distinct.size(), size_t(threads * each));
    // Time, wrap count and sequence must be unique by themselves, so a difference in word 2 cannot
    // hide a repeat.
    EXPECT_EQ(time_words.size(), size_t(threads * each));
}

// ---- translation tables ----

TEST_F(PmglobTest, TranslationTableFoldsCaseAndDigits) {
    uint8_t table[256], rings[256];
    // The value 3 asks for both foldings, letters to lower case and digits to 0. Byte 0xC9 stays
    // as it is, so only ASCII letters are folded.
    zelk_pmglob_char_xlation_build(3, table);
    EXPECT_EQ(table['A'], 'a');
    EXPECT_EQ(table['7'], '0');
    EXPECT_EQ(table['a'], 'a');
    EXPECT_EQ(table[0xC9], 0xC9);
    // The reverse table links the bytes that share a translation into a ring, where each entry
    // names the next member. A byte alone in its group, such as '!', points to itself.
    zelk_pmglob_char_xlation_build_reverse(table, rings);
    std::string ring;
    // Starts at the successor of '0' and stops on coming back to it, so '0' itself is not
    // collected and the ring reads 9 down to 1.
    for (uint8_t c = rings['0']; c != '0'; c = rings[c])
        ring += char(c);
    EXPECT_EQ(ring, "987654321");
    EXPECT_EQ(std::make_tuple(rings['a'], rings['A']), std::make_tuple('A', 'a'));
    EXPECT_EQ(rings['!'], '!');

    OutputCapture out;
    zelk_pmglob_char_xlation_dump(table, rings, "T");
    const std::string text = out.debug();
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(text.rfind("T: Character translation table:\n", 0), 0u);
    EXPECT_NE(text.find("T: A (41) -> a (61)\n"), std::string::npos);
    EXPECT_NE(text.find("T: Character group: 0 (30) 9 (39) 8 (38) 7 (37) 6 (36) 5 (35) 4 (34) 3 "
                        "(33) 2 (32) 1 (31)\n"),
              std::string::npos);
    // 26 capitals and the digits 1 to 9 give 35 translated characters, as '0' maps to itself. The
    // groups are 26 letter pairs and one digit group, 27 in all.
    const std::string tail = "T: 35 translated characters, 27 non-trivial character groups\n";
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);

    // Flags 0: identity, and a corrupt ring is reported rather than walked forever.
    zelk_pmglob_char_xlation_build(0, table);
    for (int b = 0; b < 256; b++)
        rings[b] = uint8_t(b);
    // From 1 the links go 2, 3, 2, 3 and never return to 1, so a walk that waits for its starting
    // byte would not end.
    rings[1] = 2;
    rings[2] = 3;
    rings[3] = 2;
    // Drops the first dump's text, so the search below sees only this one.
    out.clear();
    zelk_pmglob_char_xlation_dump(table, rings, "U");
    EXPECT_NE(out.debug().find(" Corrupt group\n"), std::string::npos);
}

// ---- reentrant buffer context ----

TEST_F(PmglobTest, ReentrantContextAllocatesEveryBuffer) {
    static_assert(sizeof(zelk_pmglob_ctx_reentrant) == 20);
    zelk_pmglob_ctx_reentrant ctx;
    // Junk in every field makes the comparison below prove that each was written, including
    // reserved, which must become 0.
    std::memset(&ctx, 0x77, sizeof ctx);
    const uint32_t params[2] = {5, 0};
    EXPECT_EQ(zelk_pmglob_ctx_reentrant_create_ex(&ctx, params, 65496, 2, 1, "pool"), 0);
    EXPECT_EQ(std::make_tuple(ctx.size, ctx.count, ctx.params[0], ctx.params[1], ctx.reserved),
              std::make_tuple(65496u, 2u, 5u, 0u, 0u));
    void *a = zelk_pmglob_ctx_reentrant_get(&ctx);
    void *b = zelk_pmglob_ctx_reentrant_get(&ctx);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a, b);
    // Two buffers of 65496 bytes make 130992, so no header or rounding is charged on top.
    EXPECT_EQ(grown(), 2 * 65496);
    zelk_pmglob_ctx_reentrant_free(&ctx, a);
    zelk_pmglob_ctx_reentrant_free(&ctx, b);
    zelk_pmglob_ctx_reentrant_destroy(&ctx);
}

// ---- allocation failures ----

TEST_F(PmglobTest, AllocationFailuresAreClean) {
    // One operation to run repeatedly under failing allocations. It must cope with a null from any
    // step and free what it did get, since TearDown checks the byte total after all the runs.
    struct Op {
        const char *name;
        std::function<void()> run;
        std::vector<std::string> messages; // each printed by some failing run
    };
    // The text starts at the colon because the name of the reporting function is put in front of
    // it, which lets several operations share it.
    const std::string record =
        ": zelk_pmglob_memory_kmalloc returned NULL (allocating pm_string)\n";
    const std::string buffer =
        ": zelk_pmglob_memory_kmalloc returned NULL (allocating simple_buffer)\n";
    // Creating a string takes two allocations, the record and then its buffer, and each failure
    // has its own message.
    const std::vector<std::string> create = {"zelk_pmglob_string_create" + record,
                                             "zelk_pmglob_string_create" + buffer};
    const char nul_bytes[] = {'a', '\0', 'b'};
    const Op ops[] = {
        {"create",
         [] {
             zelk_pmglob_string *s = zelk_pmglob_string_create("abc", 3, 1, 0);
             zelk_pmglob_string_destroy(s);
         },
         create},
        {"replace nulls",
         [&] {
             zelk_pmglob_string *s = zelk_pmglob_string_create_replace_nulls(nul_bytes, 3, 1, 0);
             if (s) {
                 // Either the whole escaped text is there or there is no string; a shortened
                 // result would be wrong. The 6 characters plus a terminator are the 7 bytes named
                 // in the expected message.
                 EXPECT_EQ(s->size, 6u);
             }
             zelk_pmglob_string_destroy(s);
         },
         {"zelk_pmglob_string_create_replace_nulls" + record,
          "zelk_pmglob_string_create_replace_nulls: Failed to allocate buffer size 7\n"}},
        {"dup and save",
         [] {
             zelk_pmglob_string *s = zelk_pmglob_string_create("abc", 3, 1, 0);
             if (!s)
                 return;
             // d may be null if the copy fails; saving from s still works, and destroying a null d
             // does nothing.
             zelk_pmglob_string *d = zelk_pmglob_string_dup(s);
             char *saved = nullptr;
             uint32_t size = 0;
             zelk_pmglob_string_save(s, &saved, &size);
             if (saved)
                 zelk_pmglob_memory_kfree_ex_(saved, size, "test", __FILE__, __LINE__);
             else
                 EXPECT_EQ(size, 0u);
             zelk_pmglob_string_destroy(d);
             zelk_pmglob_string_destroy(s);
         },
         create},
        {"list add",
         [] {
             zelk_pmglob_patterns *list = zelk_pmglob_patterns_create();
             zelk_pmglob_string *s = zelk_pmglob_string_create("abc", 3, 1, 0);
             // Either allocation may have failed, so the add needs both, while the two destroy
             // calls below accept null.
             if (list && s) {
                 int rc = zelk_pmglob_patterns_add(list, s);
                 // A failed add must leave the list empty, with no half-built entry.
                 EXPECT_EQ(lst_nelements(list), rc == 0 ? 1 : 0);
             }
             zelk_pmglob_string_destroy(s);
             zelk_pmglob_patterns_destroy(list);
         },
         create},
        {"match alloc and enqueue",
         [] {
             zelk_queue *q = nullptr;
             for (uint32_t off : {30u, 10u, 20u}) {
                 zelk_pmglob_match_data *m = match(5, off, ZELK_PMGLOB_MATCH_ALL_OFFSETS);
                 // One failed record does not end the run, so the later offsets are still tried
                 // against a queue that may or may not exist.
                 if (!m)
                     continue;
                 // Any non-zero result, a failed allocation inside the enqueue included, leaves
                 // the record with this caller.
                 if (zelk_pmglob_match_data_enqueue(&q, m, 1) != 0)
                     zelk_pmglob_match_data_free(m);
             }
             // q is still null when no record was queued.
             if (q)
                 zelk_queue_cleanup(q);
         },
         {"zelk_pmglob_match_data_alloc: Error in allocating match_data\n"}},
        {"context get",
         [] {
             // This operation lists no messages, so it is checked for leaks and for surviving a
             // failed get, after which b may be null when it is handed back.
             zelk_pmglob_ctx_reentrant ctx;
             const uint32_t params[2] = {5, 0};
             zelk_pmglob_ctx_reentrant_create_ex(&ctx, params, 100, 2, 0, "t");
             void *b = zelk_pmglob_ctx_reentrant_get(&ctx);
             zelk_pmglob_ctx_reentrant_free(&ctx, b);
         },
         {}},
    };
    for (const Op &op : ops) {
        SCOPED_TRACE(op.name);
        OutputCapture out;
        // A count of 1 or less would mean that the operation was hardly put under failure, so its
        // other checks would prove little.
        EXPECT_GT(with_alloc_failures(op.run), 1);
        // The capture covers every run of the operation, so a message may come from whichever run
        // failed at that step.
        for (const std::string &m : op.messages)
            EXPECT_NE(out.debug().find(m), std::string::npos) << m;
    }
}

} // namespace

namespace {

// The shared library shows the pattern model's C names and none of the range internals.
TEST(PmglobExports, FiftyFivePmglobNamesAndNoRangeInternals) {
    std::set<std::string> pmglob, hidden, pm;
    // Sorts the exported names by prefix into three sets; names with other prefixes are ignored.
    for (const std::string &name : library_export_names(ZELK_SO_PATH)) {
        if (name.rfind("zelk_pmglob_", 0) == 0)
            pmglob.insert(name);
        if (name.rfind("zelk_pmutf8_", 0) == 0 || name.rfind("zelk_pmascii_", 0) == 0)
            hidden.insert(name);
        if (name.rfind("zelk_pm_error_", 0) == 0 || name.rfind("zelk_pm_stats_", 0) == 0)
            pm.insert(name);
    }
    // The count is exact, so adding or removing an exported zelk_pmglob_ function means changing
    // this number and the test's name.
    EXPECT_EQ(pmglob.size(), 55u);
    // The message is evaluated only when the check fails, and then the set has a first element to
    // print.
    EXPECT_TRUE(hidden.empty()) << *hidden.begin();
    EXPECT_EQ(pm.size(), 7u + 16u + 2u); // error record, statistics record, statistics output
    // Counts alone would still pass if one name replaced another, so a few names are also looked
    // up directly.
    for (const char *name : {"zelk_pmglob_range_merge", "zelk_pmglob_uuid_build_ex",
                             "zelk_pmglob_char_xlation_dump", "zelk_pm_error_dump",
                             "zelk_pm_stats_tier1_aggregate", "zelk_pm_stats_common_deserialize"})
        EXPECT_TRUE(pmglob.count(name) || pm.count(name)) << name;
}

} // namespace
