// Statistics producers: the data layout, the order and add rules of the tree, collection of
// values, the general buffer, and building under allocation failures.
#include "management/zelk_stat_producer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/alloc_failures.h"
#include "support/fake_clock.h"
#include "zelk_stat_fixture.h"

namespace {

// A producer database laid out from a producer, freed on scope exit.
struct Laid {
    // Three outcomes can be told apart: db null means flattening failed, db set with rc -1 means
    // the offsets step refused the layout, and rc 0 means both steps passed. rc starts at -1, so a
    // null db reads as a failure too.
    zelk_stat_producer_db *db = nullptr;
    uint32_t largest = 0;
    int rc = -1;
    explicit Laid(const zelk_stat_producer *p) {
        db = zelk_stat_create_producer_mapping(p);
        if (db != nullptr)
            rc = zelk_stat_set_offsets_in_producer_db(db, &largest);
    }
    // Runs for all three outcomes, so the destroy call also receives a null db when flattening
    // failed.
    ~Laid() { zelk_stat_destroy_producer_db(db); }
    // Needs a non-null db and an index below the number of categories; the tests check rc or db
    // before they come here.
    const zelk_stat_category_mapping &mapping(uint32_t i) const {
        return *db->categories[i].mapping;
    }
};

// Owns the producer until scope exit. Where a Laid is declared after it, the database is freed
// first and the producer second. Copying one would destroy the same producer twice.
struct ProducerPtr {
    zelk_stat_producer *p;
    explicit ProducerPtr(const char *name) : p(zelk_stat_create_producer(name)) {}
    ~ProducerPtr() { zelk_stat_destroy_producer(p); }
};

// What a producer holds, as text: categories newest first, each stat node in list order.
std::string describe(const zelk_stat_producer *p) {
    // Used as a before-and-after snapshot: two equal texts mean no category, stat or callback was
    // added or dropped. A producer without categories gives "0:". Value pointers are not part of
    // the text, so a swapped pointer would go unnoticed.
    std::string s = std::to_string(p->category_count) + ":";
    for (const zelk_stat_category *c = p->categories; c; c = c->next) {
        // Start and end callbacks appear just as set (1) or not set (0).
        s += std::string(" [") + c->desc.name + " " + std::to_string(c->desc.stat_count) + " s" +
             std::to_string(c->start.value != nullptr) + " e" +
             std::to_string(c->end.value != nullptr);
        for (const zelk_stat_entry *e = c->stats; e; e = e->next)
            s += std::string(" ") + std::to_string(e->desc.kind) + e->desc.name;
        s += "]";
    }
    return s;
}

// The bytes within each number differ, so a copy of the wrong width or from a shifted offset does
// not compare equal.
uint32_t g_u32 = 0x11223344;
uint64_t g_u64 = 0x0102030405060708ull;
const char g_text[] = "hello";

// Copies the bytes out instead of casting the pointer, because table rows can begin at offsets
// that are not aligned for T.
template <class T>
T at(const std::vector<uint8_t> &buffer, size_t offset) {
    T v;
    memcpy(&v, buffer.data() + offset, sizeof v);
    return v;
}

} // namespace

class StatProducerTest : public StatTest {};

TEST_F(StatProducerTest, LayoutOffsetsAndDataSizes) {
    // An empty offsets list marks a case whose layout must fail; then message is what has to be
    // printed and data_size is not looked at.
    struct Case {
        const char *what;
        std::function<void(zelk_stat_producer *)> build;
        std::vector<uint32_t> offsets; // per descriptor; empty when the layout fails
        uint32_t data_size;
        const char *message; // printed on failure
    };
    const Case cases[] = {
        {"uint, uint64",
         [](zelk_stat_producer *p) {
             // The uint takes bytes 0 to 3, and the uint64 moves up to 8 to be aligned, which
             // gives 16 bytes.
             zelk_stat_add_uint_stat(p, "c", "a", &g_u32, 0);
             zelk_stat_add_uint64_stat(p, "c", "b", &g_u64, 0);
         },
         {0, 8},
         16,
         nullptr},
        {"uint, string(5)",
         [](zelk_stat_producer *p) {
             // The string needs no alignment and follows at 4; 4 + 5 = 9 bytes, and the category
             // is rounded up to 12.
             zelk_stat_add_uint_stat(p, "c", "a", &g_u32, 0);
             zelk_stat_add_string_stat(p, "c", "s", 5, g_text);
         },
         {0, 4},
         12,
         nullptr},
        {"table(3) {int64, uint}",
         [](zelk_stat_producer *p) {
             // Static, so that the address handed to the producer outlives this lambda.
             static int64_t v64 = 0;
             // The table starts with its 8-byte row count at 0. Row 0 begins at 8 with x, and y
             // follows at 16, so a row is 12 bytes. 8 + 3 x 12 = 44, rounded up to 48.
             zelk_stat_add_table(p, "c", "t", 3);
             zelk_stat_add_int64_column(p, "c", "t", "x", &v64, 0);
             zelk_stat_add_uint_column(p, "c", "t", "y", &g_u32, 0);
         },
         {0, 8, 16},
         48,
         nullptr},
        {"string(0)",
         [](zelk_stat_producer *p) { zelk_stat_add_string_stat(p, "c", "s", 0, g_text); },
         {},
         0,
         "producer_db is corrupted\n"},
        {"table of 0 rows",
         [](zelk_stat_producer *p) { zelk_stat_add_table(p, "c", "t", 0); },
         {},
         0,
         "producer_db is corrupted\n"},
        {"0x40000 bytes",
         [](zelk_stat_producer *p) { zelk_stat_add_string_stat(p, "c", "s", 0x40000, g_text); },
         {0},
         0x40000,
         nullptr},
        {"0x40001 bytes",
         [](zelk_stat_producer *p) { zelk_stat_add_string_stat(p, "c", "s", 0x40001, g_text); },
         {},
         0,
         "zelk_stat_set_offsets_in_producer_db: Data size 262145 of p.c exceeded the maximum "
         "data size 262144 allowed per producer\n"},
        {"0x10000001 rows of 16 bytes",
         [](zelk_stat_producer *p) {
             // The size must be worked out in more than 32 bits: 0x10000001 x 16 = 0x100000010,
             // which cut to 32 bits would be 16 and would pass the limit of 262144.
             zelk_stat_add_table(p, "c", "t", 0x10000001);
             zelk_stat_add_uint64_column(p, "c", "t", "x", &g_u64, 0);
             zelk_stat_add_uint64_column(p, "c", "t", "y", &g_u64, 0);
         },
         {},
         0,
         "exceeded the maximum data size 262144 allowed per producer\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Text left from an earlier case could otherwise satisfy the message check of this one.
        out_.clear();
        // Every case gets a new producer named "p", which is why the size message can name "p.c".
        ProducerPtr p("p");
        c.build(p.p);
        Laid laid(p.p);
        // Even the failing cases flatten; their zero or excessive sizes are caught in the offsets
        // step, not before it.
        ASSERT_NE(laid.db, nullptr);
        if (c.offsets.empty()) {
            EXPECT_EQ(laid.rc, -1);
            EXPECT_TRUE(out_.contains(c.message)) << out_.text();
            continue;
        }
        ASSERT_EQ(laid.rc, 0) << out_.text();
        const zelk_stat_category_mapping &m = laid.mapping(0);
        ASSERT_EQ(m.category.stat_count, c.offsets.size());
        for (size_t i = 0; i < c.offsets.size(); i++)
            EXPECT_EQ(m.stats[i].offset, c.offsets[i]) << i;
        EXPECT_EQ(m.category.data_size, c.data_size);
        EXPECT_EQ(laid.largest, c.data_size);
        // With a single category its data size, the largest size and the segment size are the same
        // number.
        EXPECT_EQ(laid.db->shm.size, c.data_size);
    }
}

TEST_F(StatProducerTest, CategoriesFollowEachOtherAndShareOneTimestamp) {
    ProducerPtr p("p");
    zelk_stat_add_uint64_stat(p.p, "first", "a", &g_u64, 0);
    zelk_stat_add_string_stat(p.p, "second", "s", 5, g_text);
    zelk_stat_add_uint_stat(p.p, "third", "a", &g_u32, 0);
    Laid laid(p.p);
    ASSERT_EQ(laid.rc, 0);
    const char *names[] = {"first", "second", "third"};
    // Categories are packed without padding between them: 0 + 8 = 8, 8 + 5 = 13, 13 + 4 = 17 in
    // all. The uint of "third" therefore starts at an odd offset in the segment, although it is at
    // 0 within its own category.
    const uint32_t offsets[] = {0, 8, 13}, sizes[] = {8, 5, 4};
    for (uint32_t i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        // Categories come out in the order they were added, although the producer's own list runs
        // newest first.
        EXPECT_STREQ(laid.mapping(i).category.name, names[i]);
        EXPECT_STREQ(laid.mapping(i).category.producer, "p");
        EXPECT_EQ(laid.mapping(i).category.index, i);
        EXPECT_EQ(laid.mapping(i).category.data_size, sizes[i]);
        EXPECT_EQ(laid.mapping(i).category.timestamp, laid.db->timestamp);
        EXPECT_EQ(laid.db->categories[i].data_offset, offsets[i]);
    }
    EXPECT_EQ(laid.db->shm.size, 17u);
    // The largest single category, not the sum: max(8, 5, 4) = 8.
    EXPECT_EQ(laid.largest, 8u);

    // Each registration is stamped later than the one before, even within one second.
    FakeClock clock;
    Laid again(p.p);
    Laid third(p.p);
    ASSERT_EQ(again.rc, 0);
    ASSERT_EQ(third.rc, 0);
    EXPECT_GT(third.db->timestamp, again.db->timestamp);
}

TEST_F(StatProducerTest, MappingOrderAndAddRules) {
    ProducerPtr p("p");
    // The table comes first and its columns only after the plain stat S, so the order of adding
    // differs from the order expected in the mapping.
    ASSERT_EQ(zelk_stat_add_table(p.p, "c", "T", 2), 0);
    ASSERT_EQ(zelk_stat_add_uint_stat(p.p, "c", "S", &g_u32, 0), 0);
    ASSERT_EQ(zelk_stat_add_uint_column(p.p, "c", "T", "C1", &g_u32, 0), 0);
    ASSERT_EQ(zelk_stat_add_uint_column(p.p, "c", "T", "C2", &g_u32, 0), 0);
    {
        Laid laid(p.p);
        ASSERT_EQ(laid.rc, 0);
        // Columns stand directly behind their table in the order they were added, so S moves to
        // the end even though it was added second.
        const char *order[] = {"T", "C1", "C2", "S"};
        for (int i = 0; i < 4; i++)
            EXPECT_STREQ(laid.mapping(0).stats[i].name, order[i]) << i;
    }

    // A second table in the same category, so that a column name can be tried in two tables.
    ASSERT_EQ(zelk_stat_add_table(p.p, "c", "U", 2), 0);
    // The cases run in order on one producer, and an accepted add stays in it for the cases after
    // it. The repeated long name depends on this: it is refused because the case before it
    // succeeded.
    struct Case {
        const char *what;
        std::function<int()> add;
        int rc;
        const char *message;
    };
    // Of the 40 characters 31 are kept, so adding the name again clashes with the stored,
    // shortened one.
    const std::string long_name(40, 'n');
    const Case cases[] = {
        {"one column name in two tables",
         [&] { return zelk_stat_add_uint_column(p.p, "c", "U", "C1", &g_u32, 0); }, 0, nullptr},
        {"the same column in the same table",
         [&] { return zelk_stat_add_uint_column(p.p, "c", "T", "C1", &g_u32, 0); }, -1,
         "zelk_stat_add_stat: Statistic C1 already exists in category c\n"},
        {"a stat named as a column",
         [&] { return zelk_stat_add_uint_stat(p.p, "c", "C2", &g_u32, 0); }, -1,
         "Statistic C2 already exists in category c\n"},
        {"a column named as a stat",
         [&] { return zelk_stat_add_uint_column(p.p, "c", "T", "S", &g_u32, 0); }, -1,
         "Statistic S already exists in category c\n"},
        {"a stat named as a table",
         [&] { return zelk_stat_add_uint_stat(p.p, "c", "T", &g_u32, 0); }, -1,
         "Statistic T already exists in category c\n"},
        {"a column into a missing table",
         [&] { return zelk_stat_add_uint_column(p.p, "new", "X", "x", &g_u32, 0); }, -1,
         "zelk_stat_add_stat: Failed to find table X\n"},
        {"a column into a name that is only a column",
         [&] { return zelk_stat_add_uint_column(p.p, "c", "C2", "x", &g_u32, 0); }, -1,
         "Failed to find table C2\n"},
        {"a name longer than 31 characters, once",
         [&] { return zelk_stat_add_uint_stat(p.p, "c", long_name.c_str(), &g_u32, 0); }, 0,
         nullptr},
        {"and again: it is the same name cut",
         [&] { return zelk_stat_add_uint_stat(p.p, "c", long_name.c_str(), &g_u32, 0); }, -1,
         "already exists in category c\n"},
        {"a NULL value", [&] { return zelk_stat_add_uint_stat(p.p, "c", "v", nullptr, 0); }, -1,
         "Invalid arguments\n"},
        {"a column without a table",
         [&] { return zelk_stat_add_uint_column(p.p, "c", nullptr, "v", &g_u32, 0); }, -1,
         "Invalid arguments\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        out_.clear();
        // A refused add must leave this text unchanged, including when it names a category that
        // does not exist yet, such as "new".
        const std::string before = describe(p.p);
        EXPECT_EQ(c.add(), c.rc);
        if (c.rc != 0) {
            EXPECT_EQ(describe(p.p), before); // no empty category left behind either
            EXPECT_TRUE(out_.contains(c.message)) << out_.text();
        }
    }
    // Just "c" remains.
    EXPECT_EQ(p.p->category_count, 1u);

    // A producer without categories, or with an empty one, cannot be flattened.
    ProducerPtr empty("e");
    EXPECT_EQ(zelk_stat_create_producer_mapping(empty.p), nullptr);
    // Adding a callback creates the category but gives it no stats, so the producer now has one
    // category and still cannot be flattened.
    zelk_stat_add_category_start_callback(
        empty.p, "c", [] {}, 16);
    EXPECT_EQ(zelk_stat_create_producer_mapping(empty.p), nullptr);
}

namespace {

std::vector<std::string> g_calls;
// Filled by big_opq with the number behind its opaque pointer. The row-size test also uses it as
// an opaque value of its own.
int g_opaque_seen = 0;
uint64_t g_rows = 0;

void on_start() {
    g_calls.push_back("start");
}
// The number in the text shows that the callback got the pointer it was registered with.
void on_end_opq(void *o) {
    g_calls.push_back("end " + std::to_string(*static_cast<int *>(o)));
}
int32_t neg_int() {
    return -7;
}
uint64_t big_opq(void *o) {
    g_opaque_seen = *static_cast<int *>(o);
    return 0xAABBCCDDEEFF0011ull;
}
// A null string is collected as a field whose last byte is 0xFF, so it can be told from an empty
// string.
const char *missing_text() {
    return nullptr;
}
// Ten characters, more than the 6-byte field it is collected into, so five of them and a
// terminator are stored.
const char *long_text_opq(void *) {
    return "abcdefghij";
}
uint64_t rows_now() {
    return g_rows;
}
uint32_t row_times_ten(uint32_t row) {
    return row * 10;
}
// The row and the opaque value stay apart in the result: with 5 behind the pointer, rows 0, 1 and
// 2 give 5, 105 and 205.
int64_t row_opq(uint32_t row, void *o) {
    return int64_t(row) * 100 + *static_cast<int *>(o);
}

} // namespace

TEST_F(StatProducerTest, CollectionWritesValuesRowsAndCallsCallbacks) {
    static int opaque = 5;
    ProducerPtr p("p");
    // The category "u" comes into being here, before it has any stat; the stats below then join
    // it.
    zelk_stat_add_category_start_callback(p.p, "u", on_start, 16);
    zelk_stat_add_category_end_callback_opq(p.p, "u", on_end_opq, &opaque, 16);
    zelk_stat_add_uint_stat(p.p, "u", "u32", &g_u32, 0);                                    // 0
    zelk_stat_add_int_stat_callback(p.p, "u", "neg", neg_int, 0, 16);                       // 4
    zelk_stat_add_uint64_stat_callback_opq(p.p, "u", "big", big_opq, &opaque, 0, 16);       // 8
    zelk_stat_add_string_stat_callback(p.p, "u", "missing", 4, missing_text, 16);           // 16
    zelk_stat_add_string_stat_callback_opq(p.p, "u", "cut", 6, long_text_opq, &opaque, 16); // 20
    // At most 3 rows: the u64 count at 32, rows of {int64 +0, uint +8, string(3) +12} from 40.
    zelk_stat_add_table_callback(p.p, "u", "t", 3, rows_now, 0, 16);
    // The columns are added in row order, which fixes their places inside a row: 0, 8 and 12.
    zelk_stat_add_int64_column_callback_opq(p.p, "u", "t", "hundreds", row_opq, &opaque, 0, 16);
    zelk_stat_add_uint_column_callback(p.p, "u", "t", "tens", row_times_ten, 0, 16);
    zelk_stat_add_string_column(p.p, "u", "t", "name", 3, g_text);
    Laid laid(p.p);
    // The string "cut" ends at 26; the table's row count is eight bytes wide and moves up to 32,
    // so the rows begin at 40.
    ASSERT_EQ(laid.rc, 0);
    const zelk_stat_category_db &u = laid.db->categories[0];
    // The row is 8 + 4 + 3 = 15 bytes, not rounded up; 40 + 3 x 15 = 85, rounded to 88.
    ASSERT_EQ(u.mapping->category.data_size, 88u);
    ASSERT_EQ(u.mapping->stats[5].row_size, 15u);

    g_rows = 1000; // above the maximum: 3
    g_calls.clear();
    // The filler 0xEE differs from the 0xFF of a missing string, so bytes that were left alone can
    // be recognised.
    std::vector<uint8_t> buffer(88, 0xEE);
    EXPECT_EQ(zelk_stat_category_call_dynamic_data_cbs(&u, buffer.data(), 88), 0);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"start", "end 5"}));
    EXPECT_EQ(at<uint32_t>(buffer, 0), g_u32);
    EXPECT_EQ(at<int32_t>(buffer, 4), -7);
    EXPECT_EQ(at<uint64_t>(buffer, 8), 0xAABBCCDDEEFF0011ull);
    EXPECT_EQ(g_opaque_seen, 5);
    EXPECT_EQ(buffer[16 + 3], 0xFF); // a missing string
    // The length is given as 6 so that the terminator is compared as well.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(&buffer[20]), 6), std::string("abcde\0", 6));
    // The stored count is the limited one, 3, not the 1000 the callback returned. A reader that
    // trusted 1000 would run past the data.
    EXPECT_EQ(at<uint64_t>(buffer, 32), 3u);
    for (uint32_t row = 0; row < 3; row++) {
        SCOPED_TRACE(row);
        // The rows start at 40, 55 and 70.
        const size_t base = 40 + row * 15; // rows 1 and 2 hold unaligned values
        EXPECT_EQ(at<int64_t>(buffer, base), int64_t(row) * 100 + 5);
        EXPECT_EQ(at<uint32_t>(buffer, base + 8), row * 10);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(&buffer[base + 12]), 3),
                  std::string("he\0", 3));
    }

    // Fewer rows now: only those are written.
    g_rows = 1;
    // Wipes the three rows of the first collection, which would otherwise look as if they had been
    // written again.
    std::fill(buffer.begin(), buffer.end(), 0xEE);
    EXPECT_EQ(zelk_stat_category_call_dynamic_data_cbs(&u, buffer.data(), 88), 0);
    EXPECT_EQ(at<uint64_t>(buffer, 32), 1u);
    // Offset 55 is the first byte of row 1, which is past the current row count.
    EXPECT_EQ(buffer[40 + 15], 0xEE);

    // A short buffer stops the walk (row 1 of the first column ends at 63); the end callback
    // still runs.
    g_rows = 3;
    g_calls.clear();
    out_.clear();
    std::fill(buffer.begin(), buffer.end(), 0xEE);
    // The vector still has 88 bytes and just the length passed in is 60, so a write beyond the
    // limit would show up in the filler instead of leaving the buffer.
    EXPECT_EQ(zelk_stat_category_call_dynamic_data_cbs(&u, buffer.data(), 60), -1);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"start", "end 5"}));
    EXPECT_TRUE(out_.contains("zelk_stat_category_call_dynamic_data_cbs: Reached the end of the "
                              "data buffer 60\n"))
        << out_.text();
    // Values are written column by column. Row 0 of the first column fits (40 to 47), row 1 would
    // need 55 to 62 and ends the walk.
    EXPECT_EQ(at<int64_t>(buffer, 40), 5);
    EXPECT_EQ(buffer[55], 0xEE);
    EXPECT_EQ(buffer[48], 0xEE); // the columns after the stop are not written
}

TEST_F(StatProducerTest, TableRowOneStartsAtItsRowSize) {
    ProducerPtr p("p");
    // A table without a row callback counts as full, so all three rows are collected.
    zelk_stat_add_table(p.p, "c", "t", 3);
    zelk_stat_add_int64_column_callback_opq(p.p, "c", "t", "x", row_opq, &g_opaque_seen, 0, 16);
    zelk_stat_add_uint_column(p.p, "c", "t", "y", &g_u32, 0);
    Laid laid(p.p);
    ASSERT_EQ(laid.rc, 0);
    // 8 + 4 = 12 with no rounding to 16, although the row begins with an int64. The rows are at 8,
    // 20 and 32.
    EXPECT_EQ(laid.mapping(0).stats[0].row_size, 12u);
    // Set after the stat was added and laid out: the opaque pointer is followed at collection
    // time, so the rows become 9, 109 and 209.
    g_opaque_seen = 9;
    std::vector<uint8_t> buffer(48);
    ASSERT_EQ(zelk_stat_category_call_dynamic_data_cbs(&laid.db->categories[0], buffer.data(), 48),
              0);
    EXPECT_EQ(at<int64_t>(buffer, 20), 109);
    EXPECT_EQ(at<uint32_t>(buffer, 28), g_u32);
    EXPECT_EQ(at<int64_t>(buffer, 32), 209);
}

TEST_F(StatProducerTest, GeneralProducerAndBuffer) {
    void *buffer = nullptr;
    // The call hands back two things that belong together, the producer and the buffer its stats
    // read from; both are given back in the one destroy call at the end.
    zelk_stat_producer *p = zelk_stat_create_general_producer("g", &buffer);
    ASSERT_NE(p, nullptr);
    ASSERT_NE(buffer, nullptr);
    // With the enabled argument 0 the call reports success and adds neither a category nor a stat.
    EXPECT_EQ(zelk_stat_add_general_category_start_callback(p, 0, on_start, 16, buffer), 0);
    EXPECT_EQ(p->category_count, 0u); // not enabled: nothing
    ASSERT_EQ(zelk_stat_add_general_category_start_callback(p, 1, on_start, 16, buffer), 0);
    // The same function serves as start and end callback, so one collection records "start" twice.
    ASSERT_EQ(zelk_stat_add_general_category_end_callback(p, 1, on_start, 16), 0);
    // A second start fails on its first stat and leaves the category as it was.
    const std::string before = describe(p);
    EXPECT_EQ(zelk_stat_add_general_category_start_callback(p, 1, on_start, 16, buffer), -1);
    EXPECT_EQ(describe(p), before);

    auto *b = static_cast<uint8_t *>(buffer);
    const std::string forty(40, 'x');
    // The text is 40 characters and the given length is 100; the field keeps 31 characters and a
    // terminator, so neither number decides how much is written.
    zelk_stat_set_general_buffer_stat(buffer, 1, forty.c_str(), 100);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(b)), std::string(31, 'x'));
    // Three characters in a block of exactly four bytes, with a length of 20: no read past it.
    std::unique_ptr<char[]> three(new char[4]{'a', 'b', 'c', '\0'});
    zelk_stat_set_general_buffer_stat(buffer, 3, three.get(), 20);
    EXPECT_STREQ(reinterpret_cast<char *>(b + 36), "abc");
    const uint32_t when = 123456;
    zelk_stat_set_general_buffer_stat(buffer, 2, &when, 4);
    // 9 matches none of the three stats, and their values below are unaffected by it.
    zelk_stat_set_general_buffer_stat(buffer, 9, "ignored", 7);

    Laid laid(p);
    ASSERT_EQ(laid.rc, 0);
    const zelk_stat_category_mapping &m = laid.mapping(0);
    EXPECT_STREQ(m.category.name, "updates");
    // The start callback call alone brought in these three stats; the test adds none itself.
    ASSERT_EQ(m.category.stat_count, 3u);
    const char *names[] = {"update_name", "update_time", "tolvane_status"};
    for (int i = 0; i < 3; i++)
        EXPECT_STREQ(m.stats[i].name, names[i]);
    std::vector<uint8_t> data(m.category.data_size);
    g_calls.clear();
    // The values were written to the buffer before the layout was made, and collection finds them
    // there.
    ASSERT_EQ(zelk_stat_category_call_dynamic_data_cbs(&laid.db->categories[0], data.data(),
                                                       uint32_t(data.size())),
              0);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"start", "start"}));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(&data[m.stats[0].offset])),
              std::string(31, 'x'));
    EXPECT_EQ(at<uint32_t>(data, m.stats[1].offset), when);
    EXPECT_STREQ(reinterpret_cast<char *>(&data[m.stats[2].offset]), "abc");
    // The producer goes before laid, which is freed at scope exit, so freeing the database must
    // not need the producer.
    zelk_stat_destroy_general_producer(p, buffer);
}

TEST_F(StatProducerTest, BuildingUnderAllocationFailuresLeavesTheProducerAsItWas) {
    static int opaque = 1;
    // The steps go back to category "a" after "b", and put columns into the table that an earlier
    // step adds. If the table step fails, the column steps fail as well, and must change nothing
    // either.
    const std::vector<std::function<int(zelk_stat_producer *)>> steps = {
        [](zelk_stat_producer *p) { return zelk_stat_add_uint_stat(p, "a", "u", &g_u32, 0); },
        [](zelk_stat_producer *p) {
            return zelk_stat_add_int_stat_callback(p, "b", "i", neg_int, 0, 16);
        },
        [](zelk_stat_producer *p) {
            return zelk_stat_add_uint64_stat_callback_opq(p, "a", "o", big_opq, &opaque, 0, 16);
        },
        [](zelk_stat_producer *p) { return zelk_stat_add_string_stat(p, "c", "s", 8, g_text); },
        [](zelk_stat_producer *p) {
            return zelk_stat_add_table_callback(p, "d", "t", 4, rows_now, 0, 16);
        },
        [](zelk_stat_producer *p) {
            return zelk_stat_add_uint_column_callback(p, "d", "t", "c", row_times_ten, 0, 16);
        },
        [](zelk_stat_producer *p) {
            return zelk_stat_add_string_column(p, "d", "t", "n", 4, g_text);
        },
        [](zelk_stat_producer *p) {
            return zelk_stat_add_category_end_callback(p, "e", on_start, 16);
        },
    };
    with_alloc_failures([&] {
        zelk_stat_producer *p = zelk_stat_create_producer("p");
        if (p == nullptr)
            return;
        // A failed step does not end the run: the following steps go on with the same producer,
        // which has to stay usable.
        for (const auto &step : steps) {
            const std::string before = describe(p);
            if (step(p) != 0) {
                EXPECT_EQ(describe(p), before);
            }
        }
        zelk_stat_destroy_producer(p);
    });
    with_alloc_failures([&] {
        void *buffer = nullptr;
        zelk_stat_producer *p = zelk_stat_create_general_producer("g", &buffer);
        if (p == nullptr)
            return;
        const std::string before = describe(p);
        // This adds a category, a callback and three stats in one call, so a failure part of the
        // way must take back what was already added, down to the "0:" of an empty producer.
        if (zelk_stat_add_general_category_start_callback(p, 1, on_start, 16, buffer) != 0) {
            EXPECT_EQ(describe(p), before);
        }
        zelk_stat_destroy_general_producer(p, buffer);
    });
    // Flattening and layout: what a failed step built is freed.
    ProducerPtr p("p");
    // Built outside the failure run, so that the allocations refused below are those of flattening
    // and layout.
    for (const auto &step : steps)
        ASSERT_EQ(step(p.p), 0);
    with_alloc_failures([&] { Laid laid(p.p); });
}
