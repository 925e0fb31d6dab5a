// The statistics server registry: registration recorded in the configuration, maps and data
// answered inline and through shared memory, requests refused when they no longer match,
// unregistration, and every path under allocation failures.
#include "management/zelk_stat_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "management/zelk_stat_shmem.h"
#include "platform/plat_os.h"
#include "support/alloc_failures.h"
#include "support/fake_clock.h"
#include "zelk_stat_fixture.h"

namespace {

// The global is read through its address whenever alpha is collected.
uint32_t g_small = 7;
uint64_t g_calls = 0;
uint64_t counter() {
    // Returns the total number of calls so far, so the value found in a reply can be compared with
    // g_calls to show that it was collected for that very request.
    return ++g_calls;
}
uint32_t times_three(uint32_t row) {
    return row * 3;
}
// Five characters for a 5-byte field: "1234" and a terminator are stored.
const char g_five[] = "12345";

// Three categories: alpha {uint 7, uint64 counter} of 16 bytes; gamma {string(5)} of 5;
// beta {table(2) {uint row x 3}, string(5)} of 24.
zelk_stat_producer *make_producer(const std::string &name) {
    zelk_stat_producer *p = zelk_stat_create_producer(name.c_str());
    // The uint takes 0 to 3 and the uint64 starts at 8, so alpha has 16 bytes.
    zelk_stat_add_uint_stat(p, "alpha", "small", &g_small, 0);
    zelk_stat_add_uint64_stat_callback(p, "alpha", "count", counter, 0, 16);
    zelk_stat_add_string_stat(p, "gamma", "five", 5, g_five);
    // The row count takes 0 to 7, two rows of 4 bytes take 8 to 15, and the string takes 16 to 20;
    // 21 is rounded up to 24.
    zelk_stat_add_table(p, "beta", "rows", 2);
    zelk_stat_add_uint_column_callback(p, "beta", "rows", "x3", times_three, 0, 16);
    zelk_stat_add_string_stat(p, "beta", "tail", 5, g_five);
    // The caller has to destroy the producer; registering it does not take it over, as the tests
    // destroy it afterwards or register it again.
    return p;
}

// index is the slot a request must name, offset the place of the category's data in the producer's
// segment.
struct Category {
    const char *name;
    uint32_t index, size, offset;
};
// These numbers must be kept in step with make_producer. The segment is packed: 0 + 16 = 16, 16 +
// 5 = 21, 21 + 24 = 45 bytes in all, and beta starts at an odd offset.
const Category kCategories[] = {{"alpha", 0, 16, 0}, {"gamma", 1, 5, 16}, {"beta", 2, 24, 21}};

// The map as a client reads it: the count, the sizes, then the descriptors.
struct Map {
    // Stays -1 unless all three calls were reached and the last one passed.
    int rc = -1;
    std::vector<zelk_stat_map_entry> entries;
    // entries[i].mapping points into rooms[i], so the two vectors have to be kept together and a
    // room must not be resized after it was handed out.
    std::vector<std::vector<uint8_t>> rooms;
    zelk_stat_category_desc category(size_t i) const {
        zelk_stat_category_desc d;
        memcpy(&d, rooms[i].data(), sizeof d);
        return d;
    }
    zelk_stat_desc stat(size_t i, size_t j) const {
        zelk_stat_desc d;
        // The stat descriptors lie one after another behind the category descriptor.
        memcpy(&d, rooms[i].data() + sizeof(zelk_stat_category_desc) + j * sizeof d, sizeof d);
        return d;
    }
};

// Follows the order a client needs: the number of categories sizes the entries, the stat counts
// then size the rooms, and the last call fills them. The producer must stay registered across the
// three calls.
Map read_map(const std::string &producer) {
    Map m;
    uint32_t n = 0;
    if (zelk_stat_server_get_producer_categories_num(producer.c_str(), &n, ZELK_STAT_MAP_VERSION) !=
        0)
        return m;
    m.entries.resize(n);
    for (auto &e : m.entries)
        snprintf(e.producer, sizeof e.producer, "%s", producer.c_str());
    // count goes in as the room available and comes back changed by the call, so it is set again
    // before the next one.
    uint32_t count = n;
    if (zelk_stat_server_get_categories_map_size(m.entries.data(), &count, ZELK_STAT_MAP_VERSION) !=
        0)
        return m;
    for (auto &e : m.entries) {
        // The outer vector may grow while earlier entries already point into it. That moves the
        // inner vectors, and a moved vector keeps its heap block, so the pointers stay good.
        m.rooms.emplace_back(sizeof(zelk_stat_category_desc) +
                             e.stat_count * sizeof(zelk_stat_desc));
        e.mapping = m.rooms.back().data();
    }
    count = n;
    m.rc = zelk_stat_server_get_categories_map(m.entries.data(), &count, ZELK_STAT_MAP_VERSION);
    EXPECT_EQ(count, n);
    return m;
}

zelk_stat_data_entry request_for(const std::string &producer, const Category &c,
                                 uint32_t timestamp) {
    // Zeroed first, so the bytes behind the copied names are defined.
    zelk_stat_data_entry h{};
    snprintf(h.producer, sizeof h.producer, "%s", producer.c_str());
    snprintf(h.category, sizeof h.category, "%s", c.name);
    // The server compares this with the category's data size and refuses any difference.
    h.data_length = c.size;
    h.index = c.index;
    h.timestamp = timestamp;
    // A value that no test expects as a result, so an entry the server passed over would be
    // noticed.
    h.status = 99;
    return h;
}

// Request entries laid out one after another, inline (with room for data, filled with 0xCD)
// or as headers alone.
struct Requests {
    std::vector<uint8_t> bytes;
    // Offsets instead of pointers, because bytes moves in memory as it grows.
    std::vector<size_t> at;
    bool inline_data;
    Requests(const std::vector<zelk_stat_data_entry> &headers, bool inline_data)
        : inline_data(inline_data) {
        for (const auto &h : headers) {
            at.push_back(bytes.size());
            // The room behind each header follows that header's own data_length, even when a test
            // has made it wrong.
            bytes.resize(bytes.size() + sizeof h + (inline_data ? h.data_length : 0), 0xCD);
            memcpy(bytes.data() + at.back(), &h, sizeof h);
        }
    }
    int serve(const char *suffix = nullptr) {
        // The third argument asks for shared memory, so it is the opposite of inline_data; the
        // suffix names the segment and is of use just in that mode.
        return zelk_stat_server_get_categories_data(bytes.data(), uint32_t(at.size()), !inline_data,
                                                    suffix);
    }
    uint32_t status(size_t i) const {
        uint32_t s;
        // Copied out because a header can be at an odd address after a category of 5 bytes.
        memcpy(&s, bytes.data() + at[i] + offsetof(zelk_stat_data_entry, status), sizeof s);
        return s;
    }
    std::vector<uint8_t> data(size_t i, size_t length) const {
        // Valid for inline requests alone; with bare headers the next header, or the end of the
        // vector, follows here.
        const uint8_t *p = bytes.data() + at[i] + sizeof(zelk_stat_data_entry);
        return std::vector<uint8_t>(p, p + length);
    }
};

template <class T>
T at(const std::vector<uint8_t> &b, size_t offset) {
    T v;
    memcpy(&v, b.data() + offset, sizeof v);
    return v;
}

// The data of each category as collected now (counter() is called once per collection).
void expect_data(const std::vector<uint8_t> &alpha, const std::vector<uint8_t> &gamma,
                 const std::vector<uint8_t> &beta) {
    EXPECT_EQ(at<uint32_t>(alpha, 0), 7u);
    // Compares with the running total, so it has to be called before alpha is collected another
    // time.
    EXPECT_EQ(at<uint64_t>(alpha, 8), g_calls);
    EXPECT_EQ(std::string(gamma.begin(), gamma.end()), std::string("1234\0", 5));
    // Row count 2, then the rows 0 x 3 and 1 x 3 at 8 and 12, then the string at 16. The three
    // padding bytes at the end are not compared.
    EXPECT_EQ(at<uint64_t>(beta, 0), 2u);
    EXPECT_EQ(at<uint32_t>(beta, 8), 0u);
    EXPECT_EQ(at<uint32_t>(beta, 12), 3u);
    EXPECT_EQ(std::string(beta.begin() + 16, beta.begin() + 21), std::string("1234\0", 5));
}

class StatServerTest : public StatTest {
  protected:
    void SetUp() override {
        // The base part comes first, as it sets the private product root under which registration
        // records its producers.
        StatTest::SetUp();
        name_ = unique_name("p");
        producer_ = make_producer(name_);
    }
    void TearDown() override {
        // The producer is destroyed while it may still be registered; the base part unregisters it
        // afterwards, so the registry must not depend on it.
        zelk_stat_destroy_producer(producer_);
        StatTest::TearDown();
    }
    std::string server_prefix() const {
        char name[ZELK_STAT_NAME_SIZE];
        // The trailing comma added below ends the pid, so that 12 does not also match a name
        // beginning with 123.
        zelk_stat_server_name(name);
        return std::string(name) + ",";
    }

    std::string name_;
    zelk_stat_producer *producer_ = nullptr;
    // Its address, not its value, identifies the registering side and becomes the last part of the
    // key.
    int owner_ = 0;
};

} // namespace

TEST_F(StatServerTest, RoundTripInlineAndThroughSharedMemory) {
    ASSERT_EQ(zelk_stat_server_register_producer(&owner_, producer_), 0);
    EXPECT_TRUE(out_.contains("zelk_stat_server_register_producer_ex: Registered producer " +
                              name_ + "\n"));
    char key[ZELK_STAT_NAME_SIZE];
    // The key is made of the server name, a comma and the owner's address as %p prints it.
    snprintf(key, sizeof key, "%s%p", server_prefix().c_str(), static_cast<void *>(&owner_));
    EXPECT_EQ(server_prefix(), "zelk," + std::to_string(getpid()) + ",");

    const Map m = read_map(name_);
    ASSERT_EQ(m.rc, 0);
    ASSERT_EQ(m.entries.size(), 3u);
    const uint32_t timestamp = m.category(0).timestamp;
    // One header line, then a line per producer with name, key and timestamp, separated by tabs.
    EXPECT_EQ(read_file(conf_file()),
              "QMV_CONF 1\n" + name_ + "\t" + key + "\t" + std::to_string(timestamp) + "\n");
    for (const Category &c : kCategories) {
        SCOPED_TRACE(c.name);
        const zelk_stat_category_desc d = m.category(c.index);
        EXPECT_STREQ(d.name, c.name);
        EXPECT_STREQ(d.producer, name_.c_str());
        EXPECT_EQ(d.index, c.index);
        EXPECT_EQ(d.data_size, c.size);
        EXPECT_EQ(d.timestamp, timestamp);
    }
    // The table, its column and the string each count as one stat.
    EXPECT_EQ(m.entries[2].stat_count, 3u);
    EXPECT_STREQ(m.stat(2, 1).name, "x3");
    EXPECT_EQ(m.stat(2, 0).row_size, 4u);

    // Inline: gamma's 5 bytes put beta's header at an odd place.
    std::vector<zelk_stat_data_entry> headers;
    for (const Category &c : kCategories)
        headers.push_back(request_for(name_, c, timestamp));
    Requests inline_requests(headers, true);
    ASSERT_EQ(inline_requests.serve(), 0);
    for (size_t i = 0; i < 3; i++)
        EXPECT_EQ(inline_requests.status(i), 0u) << i;
    // Each serve collects anew, and these checks run before the next request so that g_calls still
    // fits alpha's value.
    expect_data(inline_requests.data(0, 16), inline_requests.data(1, 5),
                inline_requests.data(2, 24));
    EXPECT_TRUE(out_.contains("zelk_stat_server_get_categories_data: Got data of category " +
                              name_ + ".gamma\n"));

    // A segment that cannot be made: not served, not refused. Once attached, a producer's
    // segment serves every later request.
    Requests unattached({headers[0]}, false);
    // The call returns 0 although nothing was served; the outcome of an entry is in its status,
    // here 1.
    ASSERT_EQ(unattached.serve("a/b"), 0);
    EXPECT_EQ(unattached.status(0), 1u);

    // Shared memory: the data of each category at its offset in the producer's segment.
    const std::string suffix = unique_name("s");
    Requests shm_requests(headers, false);
    ASSERT_EQ(shm_requests.serve(suffix.c_str()), 0);
    for (size_t i = 0; i < 3; i++)
        EXPECT_EQ(shm_requests.status(i), 0u) << i;
    // 45 is the size of the whole segment, the three categories packed together.
    zelk_stat_shmem reader{0, nullptr, 45, 0};
    std::vector<uint8_t> segment(45);
    ASSERT_EQ(zelk_stat_shmem_read(&reader, name_.c_str(), suffix.c_str(), ZELK_STAT_SHMEM_READER,
                                   segment.data(), 45, 0),
              0);
    zelk_stat_shmem_free(&reader);
    auto part = [&](const Category &c) {
        // Cuts one category out of the segment by the offsets in kCategories.
        return std::vector<uint8_t>(segment.begin() + c.offset,
                                    segment.begin() + c.offset + c.size);
    };
    expect_data(part(kCategories[0]), part(kCategories[1]), part(kCategories[2]));

    // Unregistering frees the segment and zeroes the timestamp.
    const std::string object = "/dev/shm" + std::string(PLAT_SHM_PREFIX) + name_ + "." + suffix;
    struct stat st;
    // Checked before unregistering as well, so that its absence afterwards shows that it was
    // removed.
    EXPECT_EQ(stat(object.c_str(), &st), 0);
    ASSERT_EQ(zelk_stat_server_unregister_producer(name_.c_str()), 0);
    EXPECT_NE(stat(object.c_str(), &st), 0);
    // The line stays in the file with timestamp 0, which marks the producer as no longer
    // registered.
    EXPECT_EQ(read_file(conf_file()), "QMV_CONF 1\n" + name_ + "\t" + key + "\t0\n");
}

TEST_F(StatServerTest, RequestsThatNoLongerMatchAreRefused) {
    // Set before the first registration, so that both registrations below see the same second.
    FakeClock clock(5000000);
    ASSERT_EQ(zelk_stat_server_register_producer(&owner_, producer_), 0);
    const uint32_t old_ts = read_map(name_).category(0).timestamp;
    // Registered again within the same second: a new timestamp all the same.
    ASSERT_EQ(zelk_stat_server_unregister_producer(name_.c_str()), 0);
    ASSERT_EQ(zelk_stat_server_register_producer(&owner_, producer_), 0);
    const uint32_t ts = read_map(name_).category(0).timestamp;
    EXPECT_GT(ts, old_ts);

    // Starts from a request for gamma that would be served and changes one thing, so a refusal can
    // have just that cause.
    auto with = [&](std::function<void(zelk_stat_data_entry &)> change) {
        zelk_stat_data_entry h = request_for(name_, kCategories[1], ts);
        change(h);
        return h;
    };
    struct Case {
        const char *what;
        zelk_stat_data_entry request;
        uint32_t status;
        std::string message;
    };
    // Status 2 is a refusal. The length has to match exactly, so 6 and 4 are both refused against
    // 5. The index 0xFFFFFFFF is printed as -1, and the category of 32 letters fills the name
    // without leaving a terminator.
    const Case cases[] = {
        {"valid", with([](auto &) {}), 0, "Got data of category " + name_ + ".gamma\n"},
        {"old timestamp", with([&](auto &h) { h.timestamp = old_ts; }), 2,
         "zelk_stat_server_find_category: Category gamma producer " + name_ +
             " was re-registered\n"},
        {"another slot's name", with([](auto &h) { h.index = 2; }), 2,
         "Category gamma producer " + name_ +
             " is not found in location index 2 that was given by the client\n"},
        {"index out of range", with([](auto &h) { h.index = 3; }), 2,
         "is not found in location index 3"},
        {"index far out of range", with([](auto &h) { h.index = 0xFFFFFFFFu; }), 2,
         "is not found in location index -1"},
        {"a longer data length", with([](auto &h) { h.data_length = 6; }), 2,
         "Data length 6 of category gamma producer " + name_ + " is not its data size 5\n"},
        {"a shorter data length", with([](auto &h) { h.data_length = 4; }), 2,
         "is not its data size 5\n"},
        {"unknown producer", with([](auto &h) { strcpy(h.producer, "nobody"); }), 2,
         "zelk_stat_server_find_category: Requested producer nobody doesn't exist\n"},
        {"unterminated name", with([](auto &h) { memset(h.category, 'c', 32); }), 2,
         "names a producer or category of more than 31 characters"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (bool inline_data : {true, false}) {
            out_.clear();
            Requests r({c.request}, inline_data);
            // A refused entry does not make the call fail; callers have to look at each status.
            ASSERT_EQ(r.serve("sfx"), 0);
            EXPECT_EQ(r.status(0), c.status);
            EXPECT_TRUE(out_.contains(c.message)) << out_.text();
            if (c.status != 0 && inline_data) {
                // The room behind a refused header still holds its 0xCD filler, so not a byte of
                // data was written there.
                EXPECT_EQ(r.data(0, c.request.data_length),
                          std::vector<uint8_t>(c.request.data_length, 0xCD));
            }
        }
    }
    // In one call, the refused entries do not keep the others from being served.
    std::vector<zelk_stat_data_entry> all;
    for (const Case &c : cases)
        all.push_back(c.request);
    // The entries have different lengths, so the server must step over a refused one by the length
    // in its header to find the next.
    Requests batch(all, true);
    ASSERT_EQ(batch.serve(), 0);
    for (size_t i = 0; i < all.size(); i++)
        EXPECT_EQ(batch.status(i), cases[i].status) << cases[i].what;
    // No entries is a valid request, even with a null buffer.
    EXPECT_EQ(zelk_stat_server_get_categories_data(nullptr, 0, 0, nullptr), 0);
}

TEST_F(StatServerTest, MapCallsCheckCountsAndVersion) {
    ASSERT_EQ(zelk_stat_server_register_producer(&owner_, producer_), 0);
    std::vector<zelk_stat_map_entry> entries(3);
    for (auto &e : entries)
        snprintf(e.producer, sizeof e.producer, "%s", name_.c_str());
    uint32_t count;

    // Room for two of the three categories: the call fails as a whole and sets count to 0 instead
    // of filling the two that fit.
    count = 2;
    EXPECT_EQ(zelk_stat_server_get_categories_map_size(entries.data(), &count, 5), -1);
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(out_.contains("zelk_stat_server_get_categories_map_size: The number of categories "
                              "allocated by the client 2 is smaller than the number of "
                              "categories in the producer 3 (producer " +
                              name_ + ")\n"));
    // Zero entries is accepted, unlike two, which is too few.
    count = 0;
    EXPECT_EQ(zelk_stat_server_get_categories_map_size(entries.data(), &count, 5), 0);

    // Room for one stat where beta has three.
    std::vector<std::vector<uint8_t>> rooms;
    // alpha and gamma fit exactly; beta, the last, is the one that fails, after the first two were
    // in order.
    const uint32_t stats[] = {2, 1, 1};
    for (int i = 0; i < 3; i++) {
        entries[i].stat_count = stats[i];
        rooms.emplace_back(sizeof(zelk_stat_category_desc) + stats[i] * sizeof(zelk_stat_desc));
        entries[i].mapping = rooms.back().data();
    }
    count = 3;
    out_.clear();
    EXPECT_EQ(zelk_stat_server_get_categories_map(entries.data(), &count, 5), -1);
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(out_.contains("zelk_stat_server_get_categories_map: The number of statistics "
                              "allocated by the client 1 is smaller than the number of "
                              "statistics in the producer 3 (producer " +
                              name_ + ")\n"));

    struct Call {
        const char *name;
        std::function<int(uint32_t *)> call;
    };
    const Call calls[] = {
        {"zelk_stat_server_get_producer_categories_num",
         [&](uint32_t *n) {
             // Version 4 where the server has 5; all three calls must check it and print their own
             // name.
             return zelk_stat_server_get_producer_categories_num(name_.c_str(), n, 4);
         }},
        {"zelk_stat_server_get_categories_map_size",
         [&](uint32_t *n) {
             return zelk_stat_server_get_categories_map_size(entries.data(), n, 4);
         }},
        {"zelk_stat_server_get_categories_map",
         [&](uint32_t *n) { return zelk_stat_server_get_categories_map(entries.data(), n, 4); }},
    };
    for (const Call &c : calls) {
        SCOPED_TRACE(c.name);
        out_.clear();
        // Set again for each call, as the one before left it at 0.
        count = 3;
        EXPECT_EQ(c.call(&count), -1);
        EXPECT_EQ(count, 0u);
        EXPECT_TRUE(out_.contains(std::string(c.name) +
                                  ": given map version 4 is different from local map version 5\n"));
    }

    // One unknown name is enough to fail the call, although the other two entries are good.
    strcpy(entries[0].producer, "nobody");
    count = 3;
    EXPECT_EQ(zelk_stat_server_get_categories_map_size(entries.data(), &count, 5), -1);
    EXPECT_EQ(zelk_stat_server_get_producer_categories_num("nobody", &count, 5), -1);
    EXPECT_TRUE(out_.contains(
        "zelk_stat_server_get_producer_categories_num: Failed to find producer nobody\n"));
}

TEST_F(StatServerTest, RegistrationAndUnregistrationRules) {
    EXPECT_EQ(zelk_stat_server_unregister_producer("nope"), -1);
    EXPECT_TRUE(out_.contains(
        "zelk_stat_server_unregister_producer: Requested producer nope doesn't exist\n"));

    ASSERT_EQ(zelk_stat_server_register_producer(&owner_, producer_), 0);
    // A live name is taken.
    out_.clear();
    // The registration made first remains in force after this refusal; it is unregistered further
    // below.
    EXPECT_EQ(zelk_stat_server_register_producer(&owner_, producer_), -1);
    EXPECT_TRUE(out_.contains("Failed to insert producer " + name_ + " to producers hash\n"));
    EXPECT_TRUE(out_.contains("zelk_stat_server_register_producer_ex: Failed to insert producer " +
                              name_ + " to hash\n"));
    // Without categories, or with an empty one.
    zelk_stat_producer *empty = zelk_stat_create_producer("empty");
    out_.clear();
    EXPECT_EQ(zelk_stat_server_register_producer(&owner_, empty), -1);
    EXPECT_TRUE(out_.contains("Failed to create producer db from producer empty\n"));
    zelk_stat_destroy_producer(empty);
    // A layout failure.
    zelk_stat_producer *bad = zelk_stat_create_producer("bad");
    // A zero-length string passes the add and the flattening and is refused when the offsets are
    // set, hence a message different from the one for the empty producer.
    zelk_stat_add_string_stat(bad, "c", "s", 0, g_five);
    out_.clear();
    EXPECT_EQ(zelk_stat_server_register_producer(&owner_, bad), -1);
    EXPECT_TRUE(out_.contains("Failed to set offsets producer bad\n"));
    zelk_stat_destroy_producer(bad);

    const std::string second = unique_name("q");
    zelk_stat_producer *q = make_producer(second);
    // Here the key is passed in whole. It begins with this server's prefix, so unregistering
    // everything must cover it as well.
    ASSERT_EQ(zelk_stat_server_register_producer_ex(q, (server_prefix() + "0x2").c_str()), 0);
    zelk_stat_destroy_producer(q);
    // Other servers' elements: another process, and one whose pid only begins with ours.
    const std::string pid = std::to_string(getpid());
    // The same producer name under another key, with a 9 put behind the pid. A comparison that
    // stopped before the comma would take this element for one of ours.
    ASSERT_EQ(zelk_stat_add_producer_to_conf(name_.c_str(), ("zelk," + pid + "9,0x1").c_str(), 77),
              0);
    ASSERT_EQ(zelk_stat_add_producer_to_conf("x", "zelk,1,0x1", 78), 0);

    ASSERT_EQ(zelk_stat_server_unregister_all_producers(), 0);
    uint32_t n;
    EXPECT_EQ(zelk_stat_server_get_producer_categories_num(name_.c_str(), &n, 5), -1);
    EXPECT_EQ(zelk_stat_server_get_producer_categories_num(second.c_str(), &n, 5), -1);
    zelk_stat_conf conf{};
    // The file is read back directly, since the registry no longer knows the producers.
    ASSERT_EQ(zelk_stat_read_conf(&conf), 0);
    std::vector<int> timestamps;
    int more = 1;
    while (more) {
        int ts;
        // No buffers are given for the name and the key, just the timestamp is wanted. more tells
        // whether another element follows, so the loop reads at least one.
        ASSERT_EQ(zelk_stat_conf_read_next_producer(&conf, nullptr, 0, nullptr, 0, &ts, &more), 0);
        timestamps.push_back(ts);
    }
    zelk_stat_destroy_conf(&conf);
    // In file order: our two elements are zeroed, the two of other servers keep their 77 and 78.
    EXPECT_EQ(timestamps, (std::vector<int>{0, 0, 77, 78}));

    // Free again: the name registers anew.
    EXPECT_EQ(zelk_stat_server_register_producer(&owner_, producer_), 0);
}

// Registrations and unregistrations on other threads while one thread reads the map and the
// data of a producer that stays registered: every request of that producer is served.
TEST_F(StatServerTest, RegistrationsRaceDataRequests) {
    ASSERT_EQ(zelk_stat_server_register_producer(&owner_, producer_), 0);
    const Map m = read_map(name_);
    ASSERT_EQ(m.rc, 0);
    const uint32_t timestamp = m.category(0).timestamp;
    std::vector<zelk_stat_data_entry> headers;
    for (const Category &c : kCategories)
        headers.push_back(request_for(name_, c, timestamp));
    // Set by this thread and read by the other two, hence atomic; cycles is counted up by both of
    // them.
    std::atomic<bool> stop{false};
    std::atomic<int> cycles{0};
    std::vector<std::thread> churn;
    for (int t = 0; t < 2; ++t)
        churn.emplace_back([&, t] {
            // Each thread has a producer name of its own, so its registrations cannot clash with
            // the other's or with name_.
            const std::string other = unique_name(t ? "q" : "r");
            zelk_stat_producer *p = make_producer(other);
            int owner = 0;
            while (!stop) {
                EXPECT_EQ(zelk_stat_server_register_producer(&owner, p), 0);
                // Unregistering before the next round frees the name, without which the next
                // registration would fail.
                EXPECT_EQ(zelk_stat_server_unregister_producer(other.c_str()), 0);
                ++cycles;
            }
            zelk_stat_destroy_producer(p);
        });
    int unserved = 0;
    // Goes on until both at least 100 requests were made and 20 cycles finished, so a slow start
    // of the threads does not leave the requests without competition.
    for (int i = 0; i < 100 || cycles < 20; ++i) {
        // Built anew in each round, because serving overwrites the status and the data in it.
        Requests r(headers, true);
        ASSERT_EQ(r.serve(), 0);
        for (size_t k = 0; k < headers.size(); ++k)
            unserved += r.status(k) != ZELK_STAT_STATUS_SERVED;
        EXPECT_EQ(read_map(name_).rc, 0);
    }
    // Has to come before the joins, as the threads run until they see it.
    stop = true;
    for (std::thread &th : churn)
        th.join();
    EXPECT_EQ(unserved, 0);
}

TEST_F(StatServerTest, AForkedChildServesUnderItsOwnPid) {
    // The child has a copy of the registry and of the producer, but shares the configuration file
    // with the parent.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        _exit(zelk_stat_server_register_producer(&owner_, producer_) == 0 ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The element must carry the pid of the child that registered it, not that of the parent it
    // was forked from. It is still there because _exit skips the teardown that would unregister
    // it.
    const std::string text = read_file(conf_file());
    EXPECT_NE(text.find("\tzelk," + std::to_string(child) + ",0x"), std::string::npos) << text;
}

TEST_F(StatServerTest, AFreshProcessFirstCallWorks) {
    // The probe gets this test's root, so its configuration file is the private one as well.
    const std::string command = std::string(ZELK_PROBE_DIR) + "/zelk_stat_server_probe " + root_;
    FILE *probe = popen(command.c_str(), "r");
    ASSERT_NE(probe, nullptr);
    char line[256] = {};
    // Read before pclose, which closes the pipe and waits for the probe to end.
    ASSERT_NE(fgets(line, sizeof line, probe), nullptr);
    EXPECT_EQ(pclose(probe), 0);
    EXPECT_STREQ(line, "register 0 map 0 status 0 value 4242\n");
}

TEST_F(StatServerTest, EveryPathUnderAllocationFailures) {
    const std::string suffix = unique_name("s");
    // Kept to show at the end that some run got far enough to collect alpha; otherwise all runs
    // might have failed at registration and still passed.
    const uint64_t calls_before = g_calls;
    with_alloc_failures([&] {
        if (zelk_stat_server_register_producer(&owner_, producer_) != 0) {
            uint32_t n;
            // A registration that failed must not leave the name behind, which would also block
            // the next run.
            EXPECT_EQ(zelk_stat_server_get_producer_categories_num(name_.c_str(), &n, 5), -1);
            return;
        }
        const Map m = read_map(name_);
        // Once registration has passed, reading the map is expected to succeed in every run,
        // unlike serving data, which may lack memory.
        EXPECT_EQ(m.rc, 0);
        const uint32_t ts = m.category(0).timestamp;
        for (bool inline_data : {true, false}) {
            std::vector<zelk_stat_data_entry> headers;
            for (const Category &c : kCategories)
                headers.push_back(request_for(name_, c, ts));
            Requests r(headers, inline_data);
            EXPECT_EQ(r.serve(suffix.c_str()), 0);
            for (size_t i = 0; i < 3; i++)
                EXPECT_LE(r.status(i), 1u) << i; // served, or not served for lack of memory
            // The data is compared just when the entry was served; otherwise the room may still
            // hold filler.
            if (inline_data && r.status(1) == 0) {
                EXPECT_EQ(r.data(1, 5), (std::vector<uint8_t>{'1', '2', '3', '4', 0}));
            }
        }
        // Must succeed in every run, as the next one registers the same name.
        EXPECT_EQ(zelk_stat_server_unregister_producer(name_.c_str()), 0);
    });
    EXPECT_GT(g_calls, calls_before);
}
