// Keyed hash table expiry on the fake clock: the wheel, timeouts, the expire callback,
// gradual removal and a destroy that comes during an expiry step.
#include <pthread.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_clock.h"
#include "zelk_htab_fixture.h"

using namespace htab_test;

namespace {

// Checks when timed entries leave a keyed hash table, with the clock under the test's control. The
// tests set entries with a timeout, move the fake clock, call zelk_htab_expire and then look at
// the entries, the wheel fields and what the callbacks stored in rec. In a table without gradual
// removal an entry with timeout t is still there at second t and leaves at the first tick after
// it. The last two tests destroy tables while an expiry step may be at work on them, first from a
// hook and then beside a second thread.
constexpr int kS = 1000000;

class ExpireTest : public HtabTest {
  protected:
    // Installed before SetUp's ini, which reads the current second.
    FakeClock clk{kS};

    // One call catches up on all seconds since the previous one, as long as the jump is at most
    // 900; a larger jump is taken for a clock change and expires nothing.
    void tick_at(int second) {
        clk.set(second);
        zelk_htab_expire();
    }
    // The result is null both for an absent key and for an entry without a schedule, so a test
    // that cares which one it is must check presence as well.
    zelk_htab_exp_rec *rec_of(int id, const Words &k) {
        zelk_htab_ent *e = zelk_htab_find_elem(table_of(id), k.data(), (int)k.size());
        return e ? e->exp : nullptr;
    }
    // The timeout zelk_htab_get_tmo reports; 0xDEAD when the call fails.
    uint32_t tmo_of(int id, const Words &k) {
        uint32_t tmo = 0xDEAD;
        return zelk_htab_get_tmo(id, k.data(), (int)k.size(), &tmo) == 0 ? tmo : 0xDEAD;
    }
};

using Wto = std::pair<int64_t, int64_t>;

} // namespace

TEST_F(ExpireTest, TimeoutsPlaceEntriesOnTheWheel) {
    int id = make("w", 64, ZELK_HTAB_FLAG_EXPIRE);
    ASSERT_GE(id, 0);
    tick_at(kS + 10);
    ASSERT_EQ(table_of(id)->wheel_pos, 10u);
    struct Case {
        Words key;
        uint32_t tmo, slot, rounds;
    };
    // The wheel has 3600 slots here and stands at 10. The slot is (10 + timeout) mod 3600 and the
    // rounds are timeout / 3600: 7200 gives 7210 mod 3600 = 10 with 2 rounds, and 3595 gives 3605
    // mod 3600 = 5 with none, since it comes due before a full turn.
    for (const Case &c : {Case{{1}, 5, 15, 0}, Case{{2}, 7200, 10, 2}, Case{{3}, 3595, 5, 0}}) {
        ASSERT_EQ(hset(id, c.key, {0}, c.tmo), 1);
        zelk_htab_exp_rec *r = rec_of(id, c.key);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->slot, c.slot) << c.tmo;
        EXPECT_EQ(r->rounds, c.rounds) << c.tmo;
        EXPECT_EQ(hwto(id, c.key), (Wto{c.tmo, c.tmo}));
    }
    // 0 removes the schedule, the keep value leaves it alone.
    EXPECT_EQ(hset(id, {4}, {0}, 0), 1);
    EXPECT_EQ(hwto(id, {4}), (Wto{0, 0}));
    EXPECT_EQ(tmo_of(id, {4}), 0u);
    EXPECT_EQ(hset(id, {1}, {0}, 0), 0);
    EXPECT_EQ(rec_of(id, {1}), nullptr);
    tick_at(kS + 11);
    // The keep value must still replace the data: the value becomes 9 while the time to live stays
    // at the 7199 left after one tick.
    EXPECT_EQ(hset(id, {2}, {9}, ZELK_HTAB_TMO_KEEP), 0);
    EXPECT_EQ(hwto(id, {2}), (Wto{7200, 7199}));
    EXPECT_EQ(tmo_of(id, {2}), 7200u);
    EXPECT_EQ(hget(id, {2}), (Words{9}));
    // Timeouts that read as negative are refused, and leave the entry as it was.
    EXPECT_EQ(hset(id, {2}, {10}, 0x80000000u), -4);
    EXPECT_EQ(hget(id, {2}), (Words{9}));

    // set_tmo.
    EXPECT_EQ(zelk_htab_set_tmo(id, Words{2}.data(), 1, 20), 0);
    EXPECT_EQ(hwto(id, {2}), (Wto{20, 20}));
    EXPECT_EQ(zelk_htab_set_tmo(id, Words{2}.data(), 1, 0x80000000u), -1);
    EXPECT_EQ(zelk_htab_set_tmo(id, Words{77}.data(), 1, 20), -1);
    EXPECT_EQ(zelk_htab_set_tmo(id, Words{4}.data(), 1, 8), 0);
    EXPECT_EQ(hwto(id, {4}), (Wto{8, 8}));
    int plain = make("plain", 4);
    // A table without an expiry flag accepts the timeout but schedules nothing, while set_tmo on
    // the same entry is refused.
    EXPECT_EQ(hset(plain, {1}, {1}, 30), 1);
    EXPECT_EQ(hwto(plain, {1}), (Wto{0, 0}));
    EXPECT_EQ(zelk_htab_set_tmo(plain, Words{1}.data(), 1, 30), -1);

    // With 128 slots the rounds must fit 16 bits.
    int small = make("small", 4, ZELK_HTAB_FLAG_EXPIRE, 128);
    // 8388607 / 128 is 65535, the largest count 16 bits hold. One second more gives 65536 rounds,
    // so the set is refused and no entry may be left behind.
    EXPECT_EQ(hset(small, {1}, {1}, 8388607), 1);
    EXPECT_EQ(hset(small, {2}, {1}, 8388608), -4);
    EXPECT_FALSE(hin(small, {2}));
}

TEST_F(ExpireTest, EntriesExpireAtTheirSecond) {
    int id = make("e", 64, ZELK_HTAB_FLAG_EXPIRE);
    ASSERT_EQ(hset(id, {1}, {5}, 5), 1);
    // At second 5 the wheel arrives at slot 5 but has emptied only the slots before it, which is
    // why the time to live reads 0 and the entry is still found. The move to second 6 empties slot
    // 5.
    tick_at(kS + 5);
    EXPECT_TRUE(hin(id, {1}));
    EXPECT_EQ(hwto(id, {1}), (Wto{5, 0}));
    tick_at(kS + 6);
    EXPECT_FALSE(hin(id, {1}));
    ASSERT_EQ(rec.freed.size(), 1u);
    EXPECT_EQ(rec.freed[0].cause, 1);
    EXPECT_EQ(rec.freed[0].caller, "expiration");
    EXPECT_EQ(rec.freed[0].vals, (Words{5}));
}

TEST_F(ExpireTest, ClockJumpsOfMoreThan900SecondsProcessNothing) {
    int a = make("a", 8, ZELK_HTAB_FLAG_EXPIRE);
    ASSERT_EQ(hset(a, {1}, {1}, 899), 1);
    // A jump of exactly 900 is still processed in full: it empties slots 0 to 899, and the entry
    // sits in slot 899.
    tick_at(kS + 900);
    EXPECT_FALSE(hin(a, {1}));
    EXPECT_EQ(table_of(a)->wheel_pos, 900u);

    int b = make("b", 8, ZELK_HTAB_FLAG_EXPIRE);
    ASSERT_EQ(hset(b, {1}, {1}, 899), 1);
    AllTopicsPrintable verbose;
    OutputCapture out;
    // One second over the limit. The wheel stays at 0 and the entry keeps its full 899 seconds,
    // but last_exp takes the new time, so the next call measures from there.
    tick_at(kS + 900 + 901);
    EXPECT_TRUE(hin(b, {1}));
    EXPECT_EQ(hwto(b, {1}), (Wto{899, 899}));
    EXPECT_EQ(table_of(b)->wheel_pos, 0u);
    EXPECT_EQ(table_of(b)->last_exp, (uint32_t)(kS + 1801));
    EXPECT_TRUE(out.contains("zelk_htab_expire: Assuming clock change occurred (now=" +
                             std::to_string(kS + 1801) + ")\n"));
    EXPECT_TRUE(out.contains("Assuming clock change occurred (table \"b\" id"));
}

TEST_F(ExpireTest, ExpireCallbackDecides) {
    struct Case {
        const char *name;
        std::function<int(uint32_t *)> cb;
        bool present;
        Wto wto;
    };
    // Makes the callback reschedule once and agree to the removal on its second call, so that the
    // end of the new timeout can be seen too.
    bool first = true;
    // The callback answers 0 to expire, 1 to reschedule with the timeout it wrote, and 2 to keep
    // the entry where it is. A kept entry stays in slot 5 while the wheel is at 6, so it waits
    // almost a whole turn: 3600 - 1 = 3599. A pair of -1 means the entry is gone.
    const Case cases[] = {
        {"reschedule 60",
         [&](uint32_t *t) {
             if (!first)
                 return 0;
             first = false;
             *t = 60;
             return 1;
         },
         true,
         {60, 59}},
        {"keep", [](uint32_t *) { return 2; }, true, {5, 3599}},
        {"expire", [](uint32_t *) { return 0; }, false, {-1, -1}},
    };
    for (const Case &c : cases) {
        int base = clk.seconds();
        rec.freed.clear();
        rec.on_expire = c.cb;
        int id = make(c.name, 8, ZELK_HTAB_FLAG_EXPIRE);
        ASSERT_EQ(hset(id, {1}, {1}, 5), 1);
        tick_at(base + 6);
        EXPECT_EQ(hin(id, {1}), c.present) << c.name;
        EXPECT_EQ(hwto(id, {1}), c.wto) << c.name;
        EXPECT_EQ(rec.freed.size(), c.present ? 0u : 1u) << c.name;
        if (std::string(c.name) == "reschedule 60") {
            // The new 60 seconds count from the second the entry came due, base + 5, and not from
            // the tick that noticed it. It is therefore due at base + 65 and gone at base + 66.
            tick_at(base + 65);
            EXPECT_TRUE(hin(id, {1}));
            tick_at(base + 66);
            EXPECT_FALSE(hin(id, {1}));
        }
        EXPECT_EQ(zelk_htab_destroy(id), 1);
    }

    // An entry that someone holds survives its time, without a schedule.
    rec.on_expire = nullptr;
    rec.freed.clear();
    int id = make("held", 8, ZELK_HTAB_FLAG_EXPIRE);
    ASSERT_EQ(hset(id, {1}, {1}, 5), 1);
    ASSERT_TRUE(hget(id, {1}, ZELK_HTAB_GET_TAKE_REF));
    tick_at(clk.seconds() + 6);
    EXPECT_TRUE(hin(id, {1}));
    EXPECT_EQ(hwto(id, {1}), (Wto{0, 0}));
    EXPECT_EQ(tmo_of(id, {1}), 0u);
    EXPECT_TRUE(rec.freed.empty());
    // Expiry has already given up one of the two references, so a single delete now removes the
    // entry.
    EXPECT_EQ(hdel(id, {1}), 0);
    EXPECT_FALSE(hin(id, {1}));
}

TEST_F(ExpireTest, RefreshRestartsTheTimeout) {
    int r = make("r", 8, ZELK_HTAB_FLAG_EXPIRE | ZELK_HTAB_FLAG_REFRESH);
    int n = make("n", 8, ZELK_HTAB_FLAG_EXPIRE);
    for (int id : {r, n})
        ASSERT_EQ(hset(id, {1}, {1}, 10), 1);
    tick_at(kS + 3);
    for (int id : {r, n}) {
        EXPECT_EQ(hwto(id, {1}), (Wto{10, 7}));
        EXPECT_TRUE(hget(id, {1}, ZELK_HTAB_GET_REFRESH));
    }
    // Refreshing takes the flag on the table as well as the request in the call: table n got the
    // same request and still counts down.
    EXPECT_EQ(hwto(r, {1}), (Wto{10, 10}));
    EXPECT_EQ(hwto(n, {1}), (Wto{10, 7}));
    tick_at(kS + 4);
    int found = 0;
    EXPECT_EQ(zelk_htab_in(r, Words{1}.data(), 1, &found, 1), 0);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(hwto(r, {1}), (Wto{10, 10}));
}

TEST_F(ExpireTest, GradualRemovalFollowsThePreviousSecondsCalls) {
    int id = make("g", 16, ZELK_HTAB_FLAG_GRADUAL);
    ASSERT_GE(id, 0);
    for (uint32_t i = 0; i < 10; i++)
        ASSERT_EQ(hset(id, {i}, {i}, 1), 1);
    // These calls are within one second, so nothing comes due, but their number sets the pace for
    // the next second.
    for (int i = 0; i < 1000; i++)
        zelk_htab_expire();
    EXPECT_EQ(zelk_htab_nents(id), 10);
    clk.set(kS + 1);
    std::vector<int> removed_at;
    for (int call = 1; call <= 1000; call++) {
        int before = zelk_htab_nents(id);
        zelk_htab_expire();
        if (zelk_htab_nents(id) != before)
            removed_at.push_back(call);
    }
    // Removal happens on every 128th call. The eighth step would be call 1024, beyond the 1000
    // made here, so the switch to the next second has to clear what is left.
    EXPECT_EQ(removed_at, (std::vector<int>{128, 256, 384, 512, 640, 768, 896}));
    tick_at(kS + 2);
    EXPECT_EQ(zelk_htab_nents(id), 0);
    for (const Freed &f : rec.freed)
        EXPECT_EQ(f.cause, 1);
    EXPECT_EQ(zelk_htab_destroy(id), 1);

    // 10 calls for 20 entries: no rate, everything waits for the second switch.
    const int t = kS + 100;
    clk.set(t);
    ASSERT_EQ(zelk_htab_ini(), 0);
    id = make("g2", 16, ZELK_HTAB_FLAG_GRADUAL);
    for (uint32_t i = 0; i < 20; i++)
        ASSERT_EQ(hset(id, {i}, {i}, 1), 1);
    for (int i = 0; i < 10; i++)
        zelk_htab_expire();
    clk.set(t + 1);
    for (int i = 0; i < 1000; i++)
        zelk_htab_expire();
    EXPECT_EQ(zelk_htab_nents(id), 20);
    tick_at(t + 2);
    EXPECT_EQ(zelk_htab_nents(id), 0);
}

TEST_F(ExpireTest, ExpiryListKeepsGradualTablesFirst) {
    int a = make("a", 4, ZELK_HTAB_FLAG_EXPIRE);
    int b = make("b", 4, ZELK_HTAB_FLAG_GRADUAL);
    int c = make("c", 4, ZELK_HTAB_FLAG_EXPIRE);
    int d = make("d", 4, ZELK_HTAB_FLAG_GRADUAL);
    make("not expiring", 4);
    auto list = [] {
        int n = zelk_htab_db.n_gradual.load() + zelk_htab_db.n_other;
        return std::vector<int>(zelk_htab_db.exp_ids, zelk_htab_db.exp_ids + n);
    };
    // The order comes from filling holes rather than shifting. Adding d puts it behind b and moves
    // a to the end, giving b, d, c, a. Removing b lets d, the last gradual table, take its place,
    // and a, the last of the list, takes d's.
    EXPECT_EQ(list(), (std::vector<int>{b, d, c, a}));
    EXPECT_EQ(zelk_htab_db.n_gradual.load(), 2);
    EXPECT_EQ(zelk_htab_destroy(b), 1);
    EXPECT_EQ(list(), (std::vector<int>{d, a, c}));
    EXPECT_EQ(zelk_htab_destroy(c), 1);
    EXPECT_EQ(list(), (std::vector<int>{d, a}));
    EXPECT_EQ(zelk_htab_db.n_gradual.load(), 1);
    // Every table of the list still expires.
    for (int id : {a, d})
        ASSERT_EQ(hset(id, {1}, {1}, 1), 1);
    tick_at(kS + 2);
    EXPECT_EQ(zelk_htab_nents(a), 0);
    EXPECT_EQ(zelk_htab_nents(d), 0);
}

namespace {

struct HookCtx {
    pthread_mutex_t *m;
    // Starts at a value destroy is not expected to return, so a hook that was not run cannot pass
    // for a deferred destroy.
    int rc = 99;
    int calls = 0;
};

// Takes the table's lock as a caller of destroy does. The mutex is not recursive, so the hook has
// to run at a point where the expiry step does not hold it, or the test would hang.
void destroy_in_hook(int id, void *ctx) {
    auto *c = static_cast<HookCtx *>(ctx);
    c->calls++;
    pthread_mutex_lock(c->m);
    c->rc = zelk_htab_destroy(id);
    pthread_mutex_unlock(c->m);
}

} // namespace

TEST_F(ExpireTest, DestroyDuringAnExpiryStepIsDeferred) {
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    vqlock lock{&m};
    int id = make("pend", 4, ZELK_HTAB_FLAG_EXPIRE, 0, &lock);
    ASSERT_GE(id, 0);
    for (uint32_t i = 0; i < 3; i++)
        ASSERT_EQ(hset(id, {i}, {i}, 100), 1);
    HookCtx ctx{&m};
    zelk_htab_test_set_use_hook(destroy_in_hook, &ctx);
    AllTopicsPrintable verbose;
    OutputCapture out;
    tick_at(kS + 1);
    zelk_htab_test_set_use_hook(nullptr, nullptr);
    EXPECT_EQ(ctx.calls, 1);
    // 0 means destroy only marked the table, where 1 means it is gone. The expiry step then frees
    // it before returning, so the three free callbacks, the missing name and the reused id are all
    // visible right after the tick.
    EXPECT_EQ(ctx.rc, 0);
    std::string text = out.text();
    std::string pending =
        "zelk_htab_destroy: setting table \"pend\" id " + std::to_string(id) + " as pending free\n";
    std::string freed = "freeing a pending_free table \"pend\" id " + std::to_string(id) + "\n";
    ASSERT_NE(text.find(pending), std::string::npos);
    ASSERT_NE(text.find(freed), std::string::npos);
    EXPECT_LT(text.find(pending), text.find(freed));
    EXPECT_EQ(rec.freed.size(), 3u);
    EXPECT_EQ(zelk_htab_find("pend"), -1);
    EXPECT_EQ(make("next", 4), id);
    pthread_mutex_destroy(&m);
}

// Tables come and go while another thread ticks: every step works on a table that is still
// there, and the entries expire under the table's own lock.
TEST_F(ExpireTest, TicksWhileTablesComeAndGo) {
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    // All rounds share this one lock. Both threads can reach the free callback, which appends to
    // the plain vector in rec, so the appends stay apart only because entries are removed under
    // it.
    vqlock lock{&m};
    std::atomic<bool> done{false};
    std::thread ticker([&] {
        for (int i = 0; !done.load(); i++) {
            if (i % 8 == 0)
                clk.advance(1);
            zelk_htab_expire();
        }
    });
    for (int round = 0; round < 300; round++) {
        std::string name = "churn" + std::to_string(round % 7);
        int id = make(name.c_str(), 4, round % 2 ? ZELK_HTAB_FLAG_GRADUAL : ZELK_HTAB_FLAG_EXPIRE,
                      0, &lock);
        ASSERT_GE(id, 0);
        pthread_mutex_lock(&m);
        for (uint32_t k = 0; k < 8; k++)
            EXPECT_EQ(hset(id, {k}, {k}, 1 + k % 3), 1);
        pthread_mutex_unlock(&m);
        pthread_mutex_lock(&m);
        int rc = zelk_htab_destroy(id);
        pthread_mutex_unlock(&m);
        // Both results are fine here: 1 when the table was idle, 0 when the ticker was using it
        // and has to free it.
        EXPECT_GE(rc, 0);
    }
    done.store(true);
    ticker.join();
    // Read after the join, since n_other is not read atomically. A sum of 0 shows that deferred
    // tables have left the expiry list too.
    EXPECT_EQ(zelk_htab_db.n_gradual.load() + zelk_htab_db.n_other, 0);
    pthread_mutex_destroy(&m);
}
