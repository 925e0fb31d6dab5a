// The statistics client against the kernel simulator, whose statistics servers answer from
// producers built with the registry's own code, and against this process's own server:
// discovery, maps, producer status and its triggers, data results, crafted answers, and an
// allocation-failure sweep.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/zelk_alloc.h"
#include "management/management_fixture.h"
#include "management/zelk_stat_client.h"
#include "management/zelk_stat_conf.h"
#include "management/zelk_stat_shmem.h"
#include "management/zelk_stat_transport.h"
#include "platform/plat_event.h"
#include "support/alloc_failures.h"
#include "support/fake_clock.h"
#include "support/fake_device.h"
#include "support/stat_client.h"
#include "zelk_stat.h"
#include "zelk_us_adaptor.h"

namespace {

// The producers' stats point into this array, so a value written here is what a later data request
// brings back. SetUp does not reset it: a test that checks s writes g_values[0] itself first,
// while g_values[3], which feeds column k, stays 10 throughout.
uint32_t g_values[4] = {7, 8, 9, 10};

struct State {
    std::string consumer, producer;
    int old_status, new_status;
    void *arg;
};
std::vector<State> g_states;
std::vector<zelk_stat_request *> g_data_calls;

void on_state(zelk_stat_consumer *c, zelk_stat_state_record *s, int old_status, int new_status,
              void *arg) {
    // The names are copied into strings because the record is read after the pump, when the
    // consumer or the producer may be gone.
    g_states.push_back({c->name, s->producer, old_status, new_status, arg});
}

// The offset of a stat in a category's data.
uint32_t offset_of(const zelk_stat_category_mapping *m, const char *name) {
    // A linear search by name. A missing name fails the test but still returns 0, so the caller
    // goes on with the data's first bytes instead of stopping there.
    for (uint32_t i = 0; i < m->category.stat_count; i++)
        if (strcmp(m->stats[i].name, name) == 0)
            return m->stats[i].offset;
    ADD_FAILURE() << name;
    return 0;
}

uint32_t value_of(const zelk_stat_sp_category &c, const char *name) {
    uint32_t v;
    // Offsets count bytes from the start of the data, and memcpy reads the four bytes of a uint
    // stat whatever their alignment.
    memcpy(&v, c.data + offset_of(c.mapping, name), 4);
    return v;
}

std::string u32s(uint32_t v) {
    return std::string(reinterpret_cast<const char *>(&v), 4);
}

void on_data(zelk_stat_consumer *, zelk_stat_request *r, void *) {
    // The pointer is kept without a hold; the tests compare it or count the calls while they still
    // own the request.
    g_data_calls.push_back(r);
}

// A producer of `categories` categories "c0", "c1", ... each with uint stat "s" on g_values[i]
// (and in c0 a table "t" of 2 rows with a column "k").
zelk_stat_producer *make_producer(const char *name, int categories = 1) {
    // The caller owns the result and destroys it. Each category takes its own element of g_values,
    // so at most 4 categories fit, and the table needs c0, so there must be at least one.
    zelk_stat_producer *p = zelk_stat_create_producer(name);
    for (int i = 0; i < categories; i++) {
        const std::string c = "c" + std::to_string(i);
        zelk_stat_add_uint_stat(p, c.c_str(), "s", &g_values[i], 0);
    }
    zelk_stat_add_table(p, "c0", "t", 2);
    zelk_stat_add_uint_column(p, "c0", "t", "k", &g_values[3], 0);
    return p;
}

// A server's answer of one entry without inline data, counting the request.
zelk_stat_data_result *header_result(const char *server, zelk_stat_request *r,
                                     const zelk_stat_data_entry &e) {
    // No test frees this result: the handler it is passed to takes it over, entries included.
    auto *result =
        static_cast<zelk_stat_data_result *>(ZT_KMALLOC(sizeof(zelk_stat_data_result), "test"));
    memset(result, 0, sizeof *result);
    // The memset above leaves the last byte zero, so a server name that fills the field still ends
    // in a NUL.
    strncpy(result->server, server, sizeof result->server - 1);
    result->size = sizeof(zelk_stat_data_entry);
    result->count = 1;
    result->entries = static_cast<uint8_t *>(ZT_KMALLOC(result->size, "test"));
    memcpy(result->entries, &e, sizeof e);
    // The result points at the request, so it takes a hold of its own beside the one the test has.
    ZELK_STAT_HOLD(request, r);
    result->request = r;
    return result;
}

class StatClientTest : public ManagementTest {
  protected:
    // The tally is read before the client exists, so what the client and the tests allocate
    // afterwards shows up in TearDown's comparison if it is not given back. The range 0 to 0 makes
    // one kernel instance, zt_0; a test raises range_last for more.
    void SetUp() override {
        ManagementTest::SetUp();
        tally0_ = zt_tally_bytes();
        client = std::make_unique<StatClient>();
        ASSERT_TRUE(client->ok());
        tdAddTopic("Z_ALL", ZELK_DEBUG_SEVERITY_NOTICE,
                   5); // the client's flag topic prints under it
        host.range_first = 0;
        host.range_last = 0;
        g_states.clear();
        g_data_calls.clear();
    }
    // The order matters: the client and the simulator's producer databases were both made after
    // tally0_ was read, so both must be freed before the tally is compared. A test must likewise
    // have destroyed its own requests and consumers by then.
    void TearDown() override {
        client.reset();
        for (auto &[instance, dbs] : sim.stat_producers)
            for (zelk_stat_producer_db *db : dbs)
                zelk_stat_destroy_producer_db(db);
        // The pointers in these lists were freed just above, so the lists are emptied before the
        // base fixture takes the simulator down.
        sim.stat_producers.clear();
        EXPECT_EQ(zt_tally_bytes(), tally0_);
        plat_td_reset();
        ManagementTest::TearDown();
    }
    // Registers a producer on a simulated instance.
    void kernel_producer(int instance, const char *name, int categories = 1) {
        // The producer is a template here: the simulator answers from a database of its own, so
        // the producer can be destroyed at once. Registering the same name on the same instance
        // again replaces the earlier database, which the timestamp tests rely on.
        zelk_stat_producer *p = make_producer(name, categories);
        ASSERT_TRUE(sim.add_stat_producer(instance, p));
        zelk_stat_destroy_producer(p);
    }
    // A consumer of every producer, discovery of the kernel servers, and the maps handled.
    zelk_stat_consumer *discover() {
        // The consumer is added before init, so it hears of each producer from its first state on.
        // Init reads the counts and lists directly, but maps and state callbacks arrive as events,
        // so nothing is told until the pump has run. The checks are EXPECTs because ASSERT cannot
        // be used in a function that returns a value.
        zelk_stat_consumer *c = client->consumer("cons");
        EXPECT_EQ(client->add_all_producers(c, on_state, this), 0);
        EXPECT_EQ(client->init(ZELK_STAT_SERVER_KERNEL), 0);
        client->pump();
        return c;
    }
    // Null when the server has no such producer, or no longer has it.
    zelk_stat_sp *sp(const char *server, const char *producer) {
        return zelk_stat_find_sp(server, producer);
    }
    // The statistics commands of one operation, by instance.
    std::vector<int> ops(uint32_t op) const {
        // Kept in the order the commands were sent, with repeats, so a test can check both which
        // instances were asked and in what order.
        std::vector<int> out;
        for (const SimRequest &r : sim.of(ZELK_IOCTL_STAT))
            if (r.stat.op == op)
                out.push_back(r.stat_instance);
        return out;
    }
    // Every state change told, sorted: "consumer:producer:old>new".
    static std::string transitions() {
        // Sorted so that the tests do not depend on the order in which producers or consumers are
        // told. In the numbers, 0 is what a consumer starts from, 1 means that some of the
        // producer's sps have a map, 2 is Up and 3 is Down; "cons:p:3>1" is thus p going from Down
        // to partly available.
        std::vector<std::string> all;
        for (const State &st : g_states)
            all.push_back(st.consumer + ":" + st.producer + ":" + std::to_string(st.old_status) +
                          ">" + std::to_string(st.new_status));
        std::sort(all.begin(), all.end());
        std::string s;
        for (const std::string &t : all)
            s += (s.empty() ? "" : " ") + t;
        return s;
    }
    std::unique_ptr<StatClient> client;
    int64_t tally0_ = 0;
};

TEST_F(StatClientTest, DiscoverySkipsEmptyInstancesAndFollowsTheLists) {
    // Instances 0, 1 and 2. All three are asked for their count, but instance 0 counts none, so
    // its list is not asked for and it gets no server record.
    host.range_last = 2;
    kernel_producer(1, "p1");
    kernel_producer(1, "p2");
    kernel_producer(2, "p3");
    ASSERT_EQ(client->init(ZELK_STAT_SERVER_KERNEL), 0);
    EXPECT_EQ(ops(ZELK_STAT_OP_PRODUCER_COUNT), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(ops(ZELK_STAT_OP_PRODUCER_LIST), (std::vector<int>{1, 2}));
    EXPECT_TRUE(out.contains("zelk_stat_init_kernel_server: No producers for kernel server 'zt_0'"))
        << out.text();
    EXPECT_EQ(client->servers(), (std::vector<std::string>{"zt_1", "zt_2"}));
    EXPECT_EQ(client->sps(), (std::vector<std::string>{"zt_1/p1", "zt_1/p2", "zt_2/p3"}));
    for (const SimRequest &r : sim.of(ZELK_IOCTL_STAT)) {
        EXPECT_EQ(r.slot, 3);
        EXPECT_EQ(r.data_len, 24u);
        EXPECT_EQ(r.stat.version, 5u);
    }

    // A producer the next list lacks loses its sp; the others keep theirs.
    sim.remove_stat_producer(1, "p2");
    ASSERT_EQ(client->init(ZELK_STAT_SERVER_KERNEL), 0);
    EXPECT_EQ(client->sps(), (std::vector<std::string>{"zt_1/p1", "zt_2/p3"}));
    // The producer record p2 outlives its last sp: sps() drops zt_1/p2 while producers() still
    // names it.
    EXPECT_EQ(client->producers(), (std::vector<std::string>{"p1", "p2", "p3"}));

    // A failed count ends discovery.
    sim.fail_next(ZELK_IOCTL_STAT, 1, ENXIO);
    EXPECT_EQ(client->init(ZELK_STAT_SERVER_KERNEL), -1);
}

TEST_F(StatClientTest, TheDriverServerInUserModeAndIpv6Instances) {
    plat_set_user_mode(1);
    plat_config_test_set("registry", "VantorelIPv6", "1");
    // With range_first at 0 this is an empty range, which leaves just the driver's servers; the
    // simulator keeps their producers under instance -1.
    host.range_last = -1; // no IPv4 instances
    kernel_producer(-1, "pd");
    ASSERT_EQ(client->init(ZELK_STAT_SERVER_KERNEL), 0);
    EXPECT_EQ(client->servers(), (std::vector<std::string>{"zt6v_drv", "zt_drv"}));
    std::vector<int> slots;
    for (const SimRequest &r : sim.of(ZELK_IOCTL_STAT))
        slots.push_back(r.slot);
    // Two servers with two commands each, the count and then the list, make four requests; each
    // server has a slot of its own.
    EXPECT_EQ(slots, (std::vector<int>{10, 10, 12, 12}));
    plat_config_test_clear();
}

TEST_F(StatClientTest, MapsMakeStatusAndEachChangeRaisesOneStateTrigger) {
    host.range_last = 1;
    kernel_producer(0, "p", 2);
    kernel_producer(1, "p", 2);
    kernel_producer(1, "q");
    // Instance 1 cannot give its maps: q's only sp has no categories.
    sim.fail_if = [](const SimRequest &r) {
        return r.stat.op == ZELK_STAT_OP_MAP && r.stat_instance == 1 ? ENXIO : 0;
    };
    zelk_stat_consumer *c = discover();
    // New producers are Down for the consumers until a map arrives; p has one of two.
    EXPECT_EQ(transitions(), "cons:p:0>3 cons:p:3>1 cons:q:0>3") << out.text();
    // A null categories pointer is what marks an sp that has no map yet.
    EXPECT_NE(sp("zt_0", "p")->categories, nullptr);
    EXPECT_EQ(sp("zt_1", "p")->categories, nullptr);
    EXPECT_TRUE(out.contains("zelk_stat_handle_map_result: Failed to get map of producer 'q' "
                             "server 'zt_1' (status Down)"))
        << out.text();
    // discover() passes the fixture as the callback's argument, and it must come back unchanged.
    EXPECT_EQ(g_states[0].arg, this);

    // A later consumer asks again for the maps that failed (none is under way): Up for all.
    sim.fail_if = nullptr;
    g_states.clear();
    zelk_stat_consumer *late = client->consumer("late");
    ASSERT_EQ(client->add_all_producers(late, on_state, nullptr), 0);
    EXPECT_TRUE(out.contains("Server zt_0 already enabled for producer p")) << out.text();
    client->pump();
    // The first consumer sees both producers rise to 2. The late one is first told p's present
    // state, 0>1, and then the rise, 1>2; q had no map at all when it joined, so it hears of q
    // once, 0>2.
    EXPECT_EQ(transitions(), "cons:p:1>2 cons:q:3>2 late:p:0>1 late:p:1>2 late:q:0>2");
    EXPECT_EQ(zelk_stat_producer_status(sp("zt_1", "p")->producer), ZELK_STAT_UP);
    // The category keys of both servers share one list; a column has its table in its key.
    const auto *list = reinterpret_cast<lst_t *>(
        hash_lookup(zelk_stat_client.sids, reinterpret_cast<uintptr_t>("p.c0.")));
    ASSERT_NE(list, nullptr);
    // One element for the sp on zt_0 and one for the sp on zt_1. The category key ends in a '.',
    // while the stat key below goes on with the table and the column.
    EXPECT_EQ(lst_nelements(list), 2);
    EXPECT_NE(hash_lookup(zelk_stat_client.sids, reinterpret_cast<uintptr_t>("p.c0.t.k")), 0u);

    // A producer none of whose sps is left is Down for a consumer that comes later.
    sim.remove_stat_producer(1, "q");
    ASSERT_EQ(client->init(ZELK_STAT_SERVER_KERNEL), 0);
    EXPECT_EQ(sp("zt_1", "q"), nullptr);
    g_states.clear();
    zelk_stat_consumer *third = client->consumer("third");
    ASSERT_EQ(client->add_all_producers(third, on_state, nullptr), 0);
    EXPECT_TRUE(out.contains("Producer q does not exist on any sp")) << out.text();
    client->pump();
    // Both maps of p are already there, so the newcomer goes straight from 0 to 2, while q has no
    // sp left to ask and goes to 3.
    EXPECT_EQ(transitions(), "third:p:0>2 third:q:0>3");
    // The consumers go before the fixture resets the client they were made from.
    for (zelk_stat_consumer *x : {c, late, third})
        client->destroy(x);
}

TEST_F(StatClientTest, AChangedTimestampMakesTheSpAnew) {
    // The clock must be in place before the first registration, because a producer's timestamp is
    // taken from it. Without the advance below, the second registration could carry the same
    // timestamp and discovery would see nothing new.
    FakeClock clock;
    kernel_producer(0, "p");
    zelk_stat_consumer *c = discover();
    const uint32_t first = sp("zt_0", "p")->categories[0].mapping->category.timestamp;
    EXPECT_EQ(first, sim.stat_producers[0][0]->timestamp);
    clock.advance(5);
    kernel_producer(0, "p"); // registered again
    ASSERT_EQ(client->init(ZELK_STAT_SERVER_KERNEL), 0);
    // Discovery alone drops the old categories; the new ones come with the map event, so between
    // init and pump the sp exists without a map.
    EXPECT_EQ(sp("zt_0", "p")->categories, nullptr); // made anew, its map asked
    client->pump();
    ASSERT_NE(sp("zt_0", "p")->categories, nullptr);
    EXPECT_EQ(sp("zt_0", "p")->categories[0].mapping->category.timestamp,
              sim.stat_producers[0][0]->timestamp);
    EXPECT_NE(sim.stat_producers[0][0]->timestamp, first);
    client->destroy(c);
}

TEST_F(StatClientTest, AConsumerDestroyedWhileItsMapIsPendingIsSkipped) {
    kernel_producer(0, "p");
    // Here discovery comes before the consumer, the reverse of discover(), so it is adding the
    // producers that queues the map query. The pump is held back until the consumer is gone, which
    // makes the queued event meet a destroyed consumer.
    ASSERT_EQ(client->init(ZELK_STAT_SERVER_KERNEL), 0);
    zelk_stat_consumer *c = client->consumer("gone");
    ASSERT_EQ(client->add_all_producers(c, on_state, nullptr), 0);
    EXPECT_EQ(T_event_num_pending(client->env()), 1); // the map query
    client->destroy(c);
    client->pump();
    EXPECT_TRUE(out.contains("Consumer gone already destroyed")) << out.text();
    // No state may be told, since the consumer the callback would receive no longer exists.
    EXPECT_TRUE(g_states.empty());
    // The teardown's tally check shows nothing leaked.
}

TEST_F(StatClientTest, DataResultsFillTheCategoriesOnceEveryServerReturned) {
    host.range_last = 1;
    kernel_producer(0, "p");
    kernel_producer(1, "p");
    zelk_stat_consumer *c = discover();
    // Written after the maps are in, so 1234 can reach the client through the data request alone.
    g_values[0] = 1234;
    zelk_stat_request *r = client->request(c, on_data, nullptr);
    // send returns the number of servers asked, here zt_0 and zt_1.
    ASSERT_EQ(client->send(r, "p", "c0"), 2);
    EXPECT_EQ(ops(ZELK_STAT_OP_DATA), (std::vector<int>{0, 1}));
    client->pump();
    // Two answers but one call: the callback waits until returned has reached the number asked.
    ASSERT_EQ(g_data_calls.size(), 1u);
    EXPECT_EQ(g_data_calls[0], r);
    EXPECT_EQ(r->returned, 2u);
    EXPECT_EQ(r->failed, 0u);
    for (const char *server : {"zt_0", "zt_1"}) {
        const zelk_stat_sp_category &cat = sp(server, "p")->categories[0];
        // Requested stays set beside valid: the first tells that the category was asked for, the
        // second that its data may be read.
        EXPECT_EQ(cat.flags, uint32_t{ZELK_STAT_CAT_REQUESTED | ZELK_STAT_CAT_VALID});
        EXPECT_EQ(value_of(cat, "s"), 1234u);
        EXPECT_EQ(value_of(cat, "k"), g_values[3]);
    }
    EXPECT_TRUE(out.contains("Request succeeded for category p.c0 server 'zt_0"));
    // Requests are destroyed before the consumer they were made for.
    client->destroy(r);
    client->destroy(c);
}

TEST_F(StatClientTest, RefusedStaleAndFailedDataCountAsFailures) {
    FakeClock clock;
    kernel_producer(0, "p");
    zelk_stat_consumer *c = discover();
    // Installs a hook that overwrites the status field in the answer to a data command and lets
    // other commands through. The status is captured by value because the hook outlives this call.
    const auto status_reply = [this](uint32_t status) {
        sim.tamper = [status](const SimRequest &r, zelk_ioctl_request *req) {
            if (r.stat.op != ZELK_STAT_OP_DATA)
                return;
            auto *cmd = static_cast<zelk_stat_ioctl_cmd *>(req->data);
            memcpy(static_cast<uint8_t *>(cmd->buffer) + offsetof(zelk_stat_data_entry, status),
                   &status, 4);
        };
    };
    // A good read, then status 1: the valid bit goes, the sp stays.
    zelk_stat_request *r = client->request(c, on_data, nullptr);
    client->send(r, "p", "c0");
    client->pump();
    // The bit must be seen set first, or its absence after the next answer would prove nothing.
    ASSERT_EQ(sp("zt_0", "p")->categories[0].flags & ZELK_STAT_CAT_VALID, ZELK_STAT_CAT_VALID);
    status_reply(ZELK_STAT_STATUS_PENDING);
    client->send(r, "p", "c0");
    client->pump();
    ASSERT_NE(sp("zt_0", "p"), nullptr);
    EXPECT_EQ(sp("zt_0", "p")->categories[0].flags, uint32_t{ZELK_STAT_CAT_REQUESTED});
    EXPECT_EQ(r->failed, 1u);
    EXPECT_TRUE(out.contains("Request failed for category p.c0 server 'zt_0'"));

    // A stale timestamp: the kernel refuses (the producer was registered again), the sp goes.
    sim.tamper = nullptr;
    // There is no new discovery after this registration, so the client still asks with the old
    // timestamp.
    clock.advance(3);
    kernel_producer(0, "p");
    client->send(r, "p", "c0");
    client->pump();
    EXPECT_EQ(sp("zt_0", "p"), nullptr);
    EXPECT_EQ(r->failed, 2u);
    // The counters add up over the sends of one request: one good answer, one with a bad status
    // and one refused make returned 3 and failed 2, and the callback ran once for each send.
    EXPECT_EQ(r->returned, 3u);
    EXPECT_EQ(g_data_calls.size(), 3u);
    // With the last sp gone, its category and stat keys must have left the lookup table too.
    EXPECT_EQ(client->sid_keys(), 0);
    client->destroy(r);
    client->destroy(c);
}

// An answer the kernel spoils on the way back: op 3's map or op 4's data.
struct Spoil {
    const char *name;
    uint32_t op;
    size_t at; // byte offset in the answer's buffer
    std::string bytes;
};

void spoil_answers(KernelSim &sim, const Spoil &s) {
    // The hook keeps a reference to the row, so the row must live until tamper is replaced or
    // cleared; the tests clear it before their tables go out of scope.
    sim.tamper = [&s](const SimRequest &r, zelk_ioctl_request *req) {
        auto *cmd = static_cast<zelk_stat_ioctl_cmd *>(req->data);
        // The patch is applied only where it fits: 4 bytes at offset 64 need an answer of at least
        // 68 bytes. A shorter answer passes unspoiled.
        if (r.stat.op == s.op && cmd->length >= s.at + s.bytes.size())
            memcpy(static_cast<uint8_t *>(cmd->buffer) + s.at, s.bytes.data(), s.bytes.size());
    };
}

TEST_F(StatClientTest, InconsistentMapAnswersLeaveNoMap) {
    // Offsets below are counted from here. The category header takes 80 bytes, with its data size
    // at 64 and its stat count at 76, and 56-byte stats follow with their kind at 36. So 80 + 36
    // is the kind of t, and 80 + 56 + 36 = 172 is the kind of k. A count of 2 contradicts the
    // three stats that are there.
    const size_t mapping = sizeof(zelk_stat_map_entry); // c0's mapping: t, k, s
    const Spoil spoils[] = {
        {"stat count at 76", ZELK_STAT_OP_MAP, mapping + 76, u32s(2)},
        {"a column first", ZELK_STAT_OP_MAP, mapping + 80 + 36, u32s(ZELK_STAT_KIND_COLUMN)},
        {"a kind of nothing", ZELK_STAT_OP_MAP, mapping + 80 + 56 + 36, u32s(3)},
        {"no NUL in a stat name", ZELK_STAT_OP_MAP, mapping + 80, std::string(32, 'A')},
        {"no NUL in the category", ZELK_STAT_OP_MAP, mapping, std::string(32, 'A')},
        {"data past the maximum", ZELK_STAT_OP_MAP, mapping + 64,
         u32s(ZELK_STAT_MAX_CATEGORY_DATA + 1)},
        {"no data", ZELK_STAT_OP_MAP, mapping + 64, u32s(0)},
        {"too many stats", ZELK_STAT_OP_MAP_SIZES, 32, u32s(ZELK_STAT_MAX_STATS + 1)},
    };
    kernel_producer(0, "p");
    for (const Spoil &s : spoils) {
        SCOPED_TRACE(s.name);
        // The explicit reset is needed because the assignment below would build the new client
        // before it destroyed the old one.
        client.reset(); // the tables are process-wide: one client at a time
        client = std::make_unique<StatClient>();
        // Set before discovery, as the maps are fetched there. The producer itself belongs to the
        // simulator and outlasts the client of each round.
        spoil_answers(sim, s);
        out.clear();
        zelk_stat_consumer *c = discover();
        ASSERT_NE(sp("zt_0", "p"), nullptr);
        // The sp stays, since the list was sound, but a refused map must leave neither categories
        // nor keys behind, not even for the stats that came before the spoiled one.
        EXPECT_EQ(sp("zt_0", "p")->categories, nullptr);
        EXPECT_EQ(client->sid_keys(), 0);
        EXPECT_TRUE(out.contains("Failed to get map of producer 'p' server 'zt_0' (status Down)"))
            << out.text();
        client->destroy(c);
    }
    sim.tamper = nullptr;
}

TEST_F(StatClientTest, InconsistentDataAnswersFailCleanly) {
    kernel_producer(0, "p");
    zelk_stat_consumer *c = discover();
    // Offset 64 is the entry's data length: 0x10000 is more than the answer holds, and 4 is less
    // than the mapping asks for. The explicit length 3 on "zz" keeps its NUL, so the name read
    // back is exactly "zz".
    const Spoil spoils[] = {
        {"a data length past the answer", ZELK_STAT_OP_DATA, 64, u32s(0x10000)},
        {"a data length of another size", ZELK_STAT_OP_DATA, 64, u32s(4)},
        {"no NUL in the category", ZELK_STAT_OP_DATA, 0, std::string(32, 'A')},
        {"a category the server lacks", ZELK_STAT_OP_DATA, 0, std::string("zz\0", 3)},
    };
    zelk_stat_request *r = client->request(c, on_data, nullptr);
    uint32_t failed = 0;
    for (const Spoil &s : spoils) {
        SCOPED_TRACE(s.name);
        spoil_answers(sim, s);
        client->send(r, "p", "c0");
        client->pump();
        // The same request is sent each time, so failed rises by one per row and ends at 4.
        EXPECT_EQ(r->failed, ++failed);
        // Unlike a stale timestamp, a malformed answer does not cost the sp; it is there to be
        // asked again.
        ASSERT_NE(sp("zt_0", "p"), nullptr);
        EXPECT_EQ(sp("zt_0", "p")->categories[0].flags & ZELK_STAT_CAT_VALID, 0u);
    }
    sim.tamper = nullptr;
    EXPECT_EQ(g_data_calls.size(), 4u);
    client->destroy(r);
    client->destroy(c);
}

TEST_F(StatClientTest, TheLocalServerFromTheConfigurationAnswersInline) {
    zelk_stat_producer *p = make_producer("local_p");
    int owner = 0;
    // The server keeps what it needs from the producer, which is why the producer can be destroyed
    // on the next line and still be answered for.
    ASSERT_EQ(zelk_stat_server_register_producer(&owner, p), 0);
    zelk_stat_destroy_producer(p);
    zelk_stat_consumer *c = client->consumer("cons");
    ASSERT_EQ(client->add_all_producers(c, on_state, nullptr), 0);
    // The local server is found as part of remote discovery, through the entry that registering
    // wrote to the configuration, and appears under its fixed local name.
    ASSERT_EQ(client->init(ZELK_STAT_SERVER_REMOTE), 0);
    EXPECT_EQ(client->servers(), std::vector<std::string>{ZELK_STAT_LOCAL_SERVER_NAME});
    client->pump();
    EXPECT_EQ(transitions(), "cons:local_p:0>3 cons:local_p:3>2") << out.text();
    g_values[0] = 555;
    zelk_stat_request *r = client->request(c, on_data, nullptr);
    ASSERT_EQ(client->send(r, "local_p", "c0"), 1);
    client->pump();
    ASSERT_EQ(g_data_calls.size(), 1u);
    const zelk_stat_sp_category &cat = sp(ZELK_STAT_LOCAL_SERVER_NAME, "local_p")->categories[0];
    // The value was changed after the map arrived, so the server must have read it when the data
    // was asked for.
    EXPECT_EQ(value_of(cat, "s"), 555u);
    EXPECT_EQ(r->failed, 0u);
    client->destroy(r);
    client->destroy(c);
    // The server belongs to the process and not to the client, so its producer would otherwise
    // stay registered past this test.
    EXPECT_EQ(zelk_stat_server_unregister_producer("local_p"), 0);
}

TEST_F(StatClientTest, RemoteEntriesOfGoneProcessesLeaveTheConfiguration) {
    // A process that does not exist, and one that does (this one, under another name): the
    // first's entries go, the second's control connection cannot be made.
    ASSERT_EQ(zelk_stat_add_producer_to_conf("p1", "peer,1073741823,0x1", 5), 0);
    const std::string live = "peer," + std::to_string(getpid()) + ",0x2";
    ASSERT_EQ(zelk_stat_add_producer_to_conf("p2", live.c_str(), 6), 0);
    ASSERT_EQ(client->init(ZELK_STAT_SERVER_REMOTE), 0);
    EXPECT_TRUE(client->servers().empty());
    EXPECT_TRUE(out.contains("Failed to create socket for control conn of server 'peer," +
                             std::to_string(getpid()) + "'"))
        << out.text();
    zelk_stat_conf conf{};
    ASSERT_EQ(zelk_stat_read_conf(&conf), 0);
    // Discovery rewrote the file: of the two entries, the one with a living process stays even
    // though connecting to it failed.
    EXPECT_EQ(zelk_stat_conf_count(&conf), 1u);
    zelk_stat_destroy_conf(&conf);
    client->fini(ZELK_STAT_SERVER_REMOTE);
}

TEST_F(StatClientTest, RemoteDataIsReadFromTheProducersSharedMemory) {
    // A remote server's sp with a map, as the connection side would install it.
    const std::string server = "peer," + std::to_string(getpid());
    zelk_stat_producer *p = make_producer("rp");
    // The database supplies the mappings that a real server would send. Its offsets are set before
    // the copies below are taken, so client and writer agree on where each stat lies.
    zelk_stat_producer_db *db = zelk_stat_create_producer_mapping(p);
    uint32_t largest;
    ASSERT_EQ(zelk_stat_set_offsets_in_producer_db(db, &largest), 0);
    zelk_stat_destroy_producer(p);
    // The database lock is held from finding the server record until the sp has its categories.
    lock_db("test");
    zelk_stat_server_rec *rec =
        zelk_stat_find_or_add_server(server.c_str(), ZELK_STAT_SERVER_REMOTE);
    ASSERT_NE(rec, nullptr);
    // Category count and timestamp come from the same database as the map, so that the two match.
    ASSERT_EQ(zelk_stat_insert_producer_to_hash(rec, "rp", db->category_count, db->timestamp), 0);
    zelk_stat_sp *s = sp(server.c_str(), "rp");
    zelk_stat_map_result *map =
        static_cast<zelk_stat_map_result *>(ZT_KMALLOC(sizeof(zelk_stat_map_result), "test"));
    memset(map, 0, sizeof *map);
    map->count = map->capacity = db->category_count;
    map->entries = static_cast<zelk_stat_map_entry *>(
        ZT_KMALLOC(sizeof(zelk_stat_map_entry) * map->capacity, "test"));
    // Each mapping is copied into an allocation of its own, sized by its stat count. The map
    // result frees these copies, while the originals go with the producer database at the end.
    for (uint32_t i = 0; i < map->count; i++) {
        const zelk_stat_category_mapping *m = db->categories[i].mapping;
        const size_t bytes = zelk_stat_mapping_size(m->category.stat_count);
        map->entries[i].stat_count = m->category.stat_count;
        map->entries[i].mapping = ZT_KMALLOC(bytes, "test");
        memcpy(map->entries[i].mapping, m, bytes);
    }
    ASSERT_EQ(zelk_stat_create_sp_categories(s, map), 0);
    // The sp has built its own categories by now, so the result can go; the pointers read from s
    // below do not lead into it.
    zelk_stat_free_map_result(map);
    unlock_db("test");

    // The server writes the category into the producer's segment named after the server.
    const zelk_stat_category_mapping *m = s->categories[0].mapping;
    std::vector<uint8_t> data(m->category.data_size, 0);
    const uint32_t value = 4242;
    memcpy(data.data() + offset_of(m, "s"), &value, 4);
    zelk_stat_shmem writer{};
    // The writer takes the size the client worked out for the segment, so that both sides mean the
    // same segment layout.
    writer.size = s->shm.size;
    // Written at the category's own offset in the segment, which is where the client will look for
    // it.
    ASSERT_EQ(zelk_stat_shmem_write(&writer, "rp", server.c_str(), ZELK_STAT_SHMEM_WRITER,
                                    data.data(), m->category.data_size,
                                    s->categories[0].shm_offset),
              0);

    // Its answer: headers alone, since the server's name holds a ','.
    zelk_stat_consumer *c = client->consumer("cons");
    zelk_stat_request *r = client->request(c, on_data, nullptr);
    ASSERT_EQ(client->send(r, "rp", "c0"), 1); // waits on the remote trigger
    client->pump();                            // which the tests' connection side drops
    EXPECT_EQ(r->returned, 0u);
    // The entry carries no data, but its length and timestamp must fit the mapping, and its status
    // must say that the data was served, for the client to go on to the shared memory.
    zelk_stat_data_entry e{};
    strcpy(e.category, "c0");
    strcpy(e.producer, "rp");
    e.data_length = m->category.data_size;
    e.timestamp = m->category.timestamp;
    e.status = ZELK_STAT_STATUS_SERVED;
    // Stands in for the connection side that would deliver the answer; the callback still comes
    // through the event loop, hence the pump.
    zelk_stat_handle_data_result(header_result(server.c_str(), r, e));
    client->pump();
    ASSERT_EQ(g_data_calls.size(), 1u);
    EXPECT_EQ(value_of(s->categories[0], "s"), value);
    zelk_stat_shmem_free(&writer);
    zelk_stat_destroy_producer_db(db);
    client->destroy(r);
    client->destroy(c);
}

TEST_F(StatClientTest, AccelerationServersOpenTheTransportsAndAnswerNothing) {
    // The two devices must exist before init, which opens one transport on each; the second needs
    // the IPv6 setting below.
    FakeDevice zt0{"/dev/zt0"}, zt6{"/dev/zt6v0"};
    host.tsid_first = 7;
    host.tsid_last = 30;
    plat_config_test_set("registry", "VantorelIPv6", "1");
    ASSERT_EQ(client->init(ZELK_STAT_SERVER_ACCEL), 0);
    EXPECT_NE(vqview_transport_get(0), nullptr);
    EXPECT_NE(vqview_transport_get(1), nullptr);

    // An acceleration server's producer: its map query is built, never sent, so it is Down.
    lock_db("test");
    zelk_stat_server_rec *rec = zelk_stat_find_or_add_server("accel_0", ZELK_STAT_SERVER_ACCEL);
    ASSERT_NE(rec, nullptr);
    rec->device_id = 3;
    ASSERT_EQ(zelk_stat_insert_producer_to_hash(rec, "ap", 1, 9), 0);
    unlock_db("test");
    zelk_stat_consumer *c = client->consumer("cons");
    ASSERT_EQ(client->add_all_producers(c, on_state, nullptr), 0);
    client->pump();
    EXPECT_EQ(transitions(), "cons:ap:0>3");
    EXPECT_TRUE(out.contains("Failed to get map of producer 'ap' server 'accel_0' (status Down)"))
        << out.text();

    // Data asked of it fails, and the request still completes.
    zelk_stat_request *r = client->request(c, on_data, nullptr);
    // send() is bypassed, so the number of answers to wait for is set by hand. With 0 returned so
    // far, the one answer below completes the request.
    r->asked = 1;
    zelk_stat_data_entry e{};
    strcpy(e.category, "c0");
    strcpy(e.producer, "ap");
    // Taken from the operations table to reach this server type directly. It returns 0 although
    // there is no data: the failure is reported through the request, whose callback still runs.
    EXPECT_EQ(
        zelk_stat_server_ops_table[ZELK_STAT_SERVER_ACCEL].get_data(header_result("accel_0", r, e)),
        0);
    client->pump();
    ASSERT_EQ(g_data_calls.size(), 1u);
    EXPECT_EQ(r->failed, 1u);

    // Closing is checked through the devices too, so a transport that was forgotten but left open
    // would be noticed.
    client->fini(ZELK_STAT_SERVER_ACCEL);
    EXPECT_EQ(vqview_transport_get(0), nullptr);
    EXPECT_EQ(vqview_transport_get(1), nullptr);
    EXPECT_FALSE(zt0.is_open());
    EXPECT_FALSE(zt6.is_open());
    client->destroy(r);
    client->destroy(c);
    plat_config_test_clear();
}

TEST_F(StatClientTest, AllocationFailuresLeaveNothingBehind) {
    host.range_last = 1;
    kernel_producer(0, "p", 2);
    kernel_producer(1, "p");
    zelk_stat_producer *local = make_producer("lp");
    int owner = 0;
    ASSERT_EQ(zelk_stat_server_register_producer(&owner, local), 0);
    zelk_stat_destroy_producer(local);
    // The sweep makes its own clients and the tables are process-wide, so the fixture's client has
    // to go first.
    client.reset();
    // The body runs once per failure point, so it must build and tear down all it uses. Return
    // values are mostly ignored, since any of the calls may be the one that fails; what counts is
    // that TearDown finds the tally unchanged.
    const int runs = with_alloc_failures([&] {
        StatClient sc;
        ASSERT_TRUE(sc.ok());
        zelk_stat_consumer *c = sc.consumer("cons");
        if (c == nullptr)
            return;
        sc.add_all_producers(c, on_state, nullptr);
        sc.init(ZELK_STAT_SERVER_KERNEL);
        sc.init(ZELK_STAT_SERVER_REMOTE);
        sc.pump();
        if (zelk_stat_request *r = sc.request(c, on_data, nullptr)) {
            sc.send(r, "p", "c0");
            sc.send(r, "lp", "c0");
            sc.pump();
            sc.destroy(r);
        }
        sc.init(ZELK_STAT_SERVER_KERNEL); // unchanged lists
        std::vector<zelk_stat_producer_db *> listed;
        // Swapping the list out makes instance 1 report no producers, so its sp is deleted,
        // without destroying the database. The swap back is needed for the next run, and for
        // TearDown to find and free it.
        std::swap(listed, sim.stat_producers[1]);
        sc.init(ZELK_STAT_SERVER_KERNEL); // an sp deleted
        std::swap(listed, sim.stat_producers[1]);
        sc.destroy(c);
    });
    // Guards against a sweep that ends early and so tests next to nothing.
    EXPECT_GT(runs, 20);
    EXPECT_EQ(zelk_stat_server_unregister_producer("lp"), 0);
}

} // namespace
