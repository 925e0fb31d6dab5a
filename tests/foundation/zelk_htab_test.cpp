// Keyed hash tables: the hash, the registry, entries, links, resize, traversal, printers,
// start-up and allocation failures.
#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <string>

#include "foundation/zelk_alloc.h"
#include "support/alloc_failures.h"
#include "support/test_host.h"
#include "zelk_apps.h"
#include "zelk_htab_fixture.h"
#include "zelk_us_adaptor.h"
#include "support/library_exports.h"

using namespace htab_test;

namespace {

// Exercises the keyed hash table library through its public calls and, where these do not show
// enough, through the internal table record. Most tests use the fixture, which starts a fresh
// registry, and go through the short forms hset, hget, hlink and hdel, while rec collects what the
// free callback reports. The hash tests need no registry and install their own seeds, which they
// replace at the end. Results follow a pattern: a set gives 1 for a new entry and 0 for an update,
// negative values name the reason of a failure, and links are counted apart from entries. The last
// tests cover start-up, failing allocations and the exported names.
Words seq(int n, uint32_t base = 1) {
    Words w;
    for (int i = 0; i < n; i++)
        w.push_back(base + (uint32_t)i);
    return w;
}

// The generator has a fixed start value, so bucket positions repeat from run to run. The hash
// tests call this last so that their hand-picked seeds do not stay installed for the tests that
// follow.
void random_seeds() {
    std::mt19937 gen(42);
    uint32_t s[ZELK_HTAB_MAX_KEYS];
    for (auto &w : s)
        w = gen();
    zelk_htab_test_set_seeds(s);
}

} // namespace

TEST(HtabHash, BucketsOfKnownSeeds) {
    struct Case {
        Words keys;
        Words seeds;
        uint32_t bucket;
    };
    // For an odd number of words the first key plus the first seed is multiplied by the seed after
    // the last one used, then the rest go in pairs. {1, 0, 0} gives (1 + 1) * 3 + (4 + 0) * (5 +
    // 0) = 26. In the second row 0xFFFFFFFE * -1 is 0xFFFFFFFF00000002; its halves combined by XOR
    // give 0xFFFFFFFD, and the low ten bits are 1021.
    const Case cases[] = {
        {{5}, {3, 2}, 16},
        {{0xFFFFFFFF}, {0xFFFFFFFF, 0xFFFFFFFF}, 1021},
        {{0, 0}, {0xFFFFFFFF, 0xFFFFFFFF}, 1023},
        {{1, 0, 0}, {1, 4, 5, 3}, 26},
    };
    for (const Case &c : cases) {
        uint32_t s[ZELK_HTAB_MAX_KEYS] = {};
        std::copy(c.seeds.begin(), c.seeds.end(), s);
        zelk_htab_test_set_seeds(s);
        EXPECT_EQ(zelk_htab_test_bucket(c.keys.data(), (int)c.keys.size(), 1024), c.bucket)
            << "keys of " << c.keys.size() << " words";
    }
    random_seeds();
}

// The formula word by word, for every key length.
TEST(HtabHash, EveryKeyLengthFollowsTheFormula) {
    std::mt19937 gen(7);
    uint32_t s[ZELK_HTAB_MAX_KEYS];
    for (auto &w : s)
        w = gen();
    zelk_htab_test_set_seeds(s);
    for (int n = 1; n <= ZELK_HTAB_MAX_KEYS; n++) {
        for (int round = 0; round < 20; round++) {
            Words k(n);
            for (auto &w : k)
                w = gen();
            uint64_t sum = 0;
            int j = 0;
            if (n % 2 == 1) {
                // The key word is widened without sign and the seeds with sign, so a seed of
                // 0xFFFFFFFF counts as -1. The product is formed unsigned because a signed
                // overflow would be undefined; the low 64 bits are the same.
                int64_t a = (int64_t)k[0] + (int32_t)s[0], b = (int32_t)s[n];
                sum = (uint64_t)a * (uint64_t)b; // the low 64 bits of the signed product
                j = 1;
            }
            // Each seed and key sum must wrap at 32 bits before it is widened, or a carry would
            // change the product. An odd length n starts at 1 here, so it uses seeds 0 to n in
            // all.
            for (; j < n; j += 2)
                sum +=
                    (uint64_t)(uint32_t)(s[j] + k[j]) * (uint64_t)(uint32_t)(s[j + 1] + k[j + 1]);
            // The mask matches the 0x10000 buckets asked for below, which exposes 16 bits of the
            // folded sum instead of only a few.
            uint32_t want = ((uint32_t)(sum >> 32) ^ (uint32_t)sum) & 0xFFFF;
            EXPECT_EQ(zelk_htab_test_bucket(k.data(), n, 0x10000), want) << n;
        }
    }
    random_seeds();
}

TEST_F(HtabTest, RegistryFillsAndReusesIds) {
    AllTopicsPrintable verbose;
    OutputCapture out;
    for (int i = 0; i < ZELK_HTAB_MAX_TABLES; i++) {
        std::string name = "t" + std::to_string(i);
        ASSERT_EQ(make(name.c_str(), 1), i);
    }
    out.clear();
    EXPECT_EQ(make("one too many", 1), -1);
    EXPECT_TRUE(out.contains("zelk_htab_create: reached the maximum number of tables\n"));
    // This leaves exactly one free id, so the next create has to take 17, and the neighbouring
    // table must still be found under its own id.
    EXPECT_EQ(zelk_htab_destroy(17), 1);
    EXPECT_EQ(zelk_htab_find("t17"), -1);
    EXPECT_EQ(make("again", 1), 17);
    EXPECT_EQ(zelk_htab_find("again"), 17);
    EXPECT_EQ(zelk_htab_find("t18"), 18);
}

TEST_F(HtabTest, CreateChecksNamesLocksAndWheelSizes) {
    // 99 characters is the longest name accepted; one more is refused rather than cut short.
    std::string name99(99, 'n'), name100(100, 'n');
    EXPECT_GE(make(name99.c_str(), 1), 0);
    EXPECT_EQ(make(name100.c_str(), 1), -1);
    EXPECT_EQ(zelk_htab_find(name99.c_str()), 0);

    vqlock a{}, b{};
    int id = 1234;
    // A table takes one kind of lock at most, so giving both is an error. Giving neither is
    // allowed, but the place for the new id is required.
    EXPECT_EQ(zelk_htab_create_ex("both", 1, 0, nullptr, nullptr, nullptr, &a, &b, &id, 0, 0, 0),
              -1);
    EXPECT_EQ(zelk_htab_create("none", 1, 0, nullptr, nullptr, nullptr, nullptr, &id, 0), 0);
    EXPECT_EQ(zelk_htab_create("noid", 1, 0, nullptr, nullptr, nullptr, nullptr, nullptr, 0), -1);

    struct Case {
        uint32_t flags, exp_size;
        int ok;
        uint32_t wheel;
    };
    // With an expiry flag, 0 selects the full wheel of 3600 slots and 50 is raised to 128, while
    // 4000 is too large. Without such a flag a wheel size other than 0 is refused, and the table
    // gets no wheel.
    const Case cases[] = {
        {ZELK_HTAB_FLAG_EXPIRE, 0, 1, 3600},
        {ZELK_HTAB_FLAG_EXPIRE, 50, 1, 128},
        {ZELK_HTAB_FLAG_GRADUAL, 3600, 1, 3600},
        {ZELK_HTAB_FLAG_EXPIRE, 4000, 0, 0},
        {0, 10, 0, 0},
        {0, 0, 1, 0},
    };
    int n = 0;
    for (const Case &c : cases) {
        std::string nm = "w" + std::to_string(n++);
        int tid = make(nm.c_str(), 8, c.flags, c.exp_size);
        EXPECT_EQ(tid >= 0, c.ok == 1) << nm;
        if (tid >= 0) {
            EXPECT_EQ(table_of(tid)->exp_size, c.wheel) << nm;
            EXPECT_EQ(table_of(tid)->nbuckets, 8);
        }
    }
    // Bucket counts: powers of two, 0 gives one, capped at 0x80000.
    struct Size {
        uint32_t asked, got;
    };
    for (Size s : {Size{0, 1}, Size{3, 4}, Size{1024, 1024}, Size{0xFFFFFFFF, 0x80000}}) {
        std::string nm = "s" + std::to_string(s.asked);
        int tid = make(nm.c_str(), s.asked);
        ASSERT_GE(tid, 0);
        EXPECT_EQ(table_of(tid)->nbuckets, (int)s.got);
        EXPECT_EQ(zelk_htab_destroy(tid), 1);
    }
}

TEST_F(HtabTest, FindNextCopiesAsStrncpy) {
    ASSERT_EQ(make("abcdef", 1), 0);
    char buf[8];
    int id = -5;
    memset(buf, 'X', sizeof buf);
    EXPECT_EQ(zelk_htab_find_next_htab(0, &id, buf, 4), 0);
    EXPECT_EQ(id, 0);
    EXPECT_EQ(std::string(buf, 5), "abcdX"); // no terminator, the next byte untouched
    // A length of 0 or less writes nothing to the name, yet the table is still found and the call
    // succeeds.
    for (int len : {0, -1}) {
        memset(buf, 'X', sizeof buf);
        EXPECT_EQ(zelk_htab_find_next_htab(0, &id, buf, len), 0);
        EXPECT_EQ(std::string(buf, 8), "XXXXXXXX") << len;
    }
    char full[ZELK_HTAB_NAME_SIZE];
    // No table has an id of 1 or more. The failed search still writes its outputs, -1 and an empty
    // name, so old contents cannot be mistaken for a result.
    EXPECT_EQ(zelk_htab_find_next_htab(1, &id, full, sizeof full), -1);
    EXPECT_EQ(id, -1);
    EXPECT_STREQ(full, "");
}

TEST_F(HtabTest, DestroyRefusesBadIdsAndCallbacks) {
    int id = make("d", 4);
    ASSERT_GE(id, 0);
    EXPECT_EQ(zelk_htab_destroy(-1), -1);
    EXPECT_EQ(zelk_htab_destroy(ZELK_HTAB_MAX_TABLES), -1);
    EXPECT_EQ(zelk_htab_destroy(id + 1), -1);

    ASSERT_EQ(hset(id, {1}, {2}), 1);
    AllTopicsPrintable verbose;
    OutputCapture out;
    int inner = 0;
    // Calls destroy from inside the traversal that is walking the table. The refusal must leave
    // the table usable, which the entry count and the ordinary destroy further down confirm.
    Visit v = [&](const Words &, const Words &, uint32_t, uint32_t) {
        inner = zelk_htab_destroy(id);
        return 1;
    };
    EXPECT_EQ(zelk_htab_traverse(id, visit_cb, 1, visit_word(v)), 0);
    EXPECT_EQ(inner, -1);
    EXPECT_TRUE(out.contains("zelk_htab_assert: fatal error in zelk_htab_destroy: zelk htab(" +
                             std::to_string(id) + ") is in user context ("));
    EXPECT_EQ(zelk_htab_nents(id), 1);
    EXPECT_EQ(zelk_htab_destroy(id), 1);
    ASSERT_EQ(rec.freed.size(), 1u);
    EXPECT_EQ(rec.freed[0].caller, "del all");
}

TEST_F(HtabTest, CallsBeforeIniFailLikeUnregisteredIds) {
    zelk_htab_fini();
    int id = 7, r = 0;
    uint32_t k = 1, v = 1;
    EXPECT_EQ(make("late", 1), -1);
    EXPECT_EQ(zelk_htab_set(0, &k, 1, &v, 1, 0, &r), -1);
    // The result code is written even though there is no registry, so a caller who looks only at
    // it sees the failure.
    EXPECT_EQ(r, -4);
    EXPECT_EQ(zelk_htab_destroy(0), -1);
    EXPECT_EQ(zelk_htab_find("late"), -1);
    EXPECT_EQ(zelk_htab_find_next_htab(0, &id, nullptr, 0), -1);
    zelk_htab_expire(); // nothing to do, nothing locked
    // TearDown searches the registry and runs fini, so the test hands it back started.
    ASSERT_EQ(zelk_htab_ini(), 0);
}

TEST_F(HtabTest, SetGetUpdateAndRecreate) {
    int id = make("e", 16, ZELK_HTAB_FLAG_EXPIRE);
    ASSERT_GE(id, 0);
    EXPECT_EQ(hset(id, {1, 2}, {10, 11}), 1);
    EXPECT_EQ(hset(id, {1, 2}, {12, 13}), 0);
    EXPECT_EQ(hget(id, {1, 2}), (Words{12, 13}));
    EXPECT_EQ(zelk_htab_nents(id), 1);

    // Another value count: the entry is re-created, keeping its link and its timeout.
    EXPECT_EQ(hset(id, {3}, {1}, 30), 1);
    EXPECT_EQ(hlink(id, {0xA}, {3}, 5), 0);
    ASSERT_TRUE(hget(id, {3}, ZELK_HTAB_GET_TAKE_REF)); // ref 2: re-creation makes it 1
    // The change from one value to three needs an entry of another size. The link and the timeout
    // have to move over to the new one, and both are read back through the link below.
    EXPECT_EQ(hset(id, {3}, {4, 5, 6}, ZELK_HTAB_TMO_KEEP), 0);
    EXPECT_EQ(hget(id, {0xA}), (Words{4, 5, 6}));
    EXPECT_EQ(hwto(id, {3}).first, 30);
    uint32_t tmo = 0;
    EXPECT_EQ(zelk_htab_get_tmo(id, Words{0xA}.data(), 1, &tmo), 0);
    EXPECT_EQ(tmo, 30u);
    // One delete is enough because the re-created entry has a single reference. Its link goes with
    // it, which leaves only {1, 2} in the count.
    EXPECT_EQ(hdel(id, {3}), 0);
    EXPECT_FALSE(hin(id, {3}));
    EXPECT_FALSE(hin(id, {0xA}));
    EXPECT_EQ(zelk_htab_nents(id), 1);

    // The buffer too small: nothing copied.
    uint32_t buf[2] = {0xDEAD, 0xBEEF};
    int cap = 1, reason = 0;
    EXPECT_EQ(zelk_htab_get_ex(id, Words{1, 2}.data(), 2, buf, &cap, 0, &reason), -1);
    EXPECT_EQ(reason, -2);
    EXPECT_EQ(buf[0], 0xDEADu);
    EXPECT_EQ(cap, 1);
    // The reasons tell the cases apart: -1 for a missing key, -2 for a buffer that is too small
    // and -3 for a capacity of 0, which counts as a bad argument.
    EXPECT_EQ(zelk_htab_get_ex(id, Words{9}.data(), 1, buf, &cap, 0, &reason), -1);
    EXPECT_EQ(reason, -1);
    cap = 0;
    EXPECT_EQ(zelk_htab_get_ex(id, Words{1, 2}.data(), 2, buf, &cap, 0, &reason), -1);
    EXPECT_EQ(reason, -3);

    int nu = make("no update", 4, ZELK_HTAB_FLAG_NO_UPDATE);
    EXPECT_EQ(hset(nu, {1}, {1}), 1);
    // The flag refuses any second set of an existing key, even one with the same value count, and
    // the first value stays.
    EXPECT_EQ(hset(nu, {1}, {2}), -2);
    EXPECT_EQ(hget(nu, {1}), (Words{1}));
}

// A set through a link with another value count re-creates the real entry: sized by the
// real entry's keys, whatever the link's key count (a fuzz run found the link's count used).
TEST_F(HtabTest, SetThroughALinkRecreatesTheRealEntry) {
    // Key counts of target and link differ widely in both directions, so an entry sized by the
    // wrong one would be far too small or too large. The row 3 -> 3 keeps the value count and so
    // covers the plain update through a link.
    struct Case {
        int target_keys, link_keys, vals_before, vals_after;
    } cases[] = {{24, 1, 1, 2},  {24, 1, 2, 1},  {24, 1, 3, 3}, {24, 1, 1, 40}, {1, 24, 1, 2},
                 {1, 24, 40, 1}, {24, 24, 1, 2}, {1, 1, 2, 1},  {3, 24, 1, 7}};
    int id = make("via link", 16);
    ASSERT_GE(id, 0);
    // Keeps counting over all rows, so no key of one row can meet a key of another.
    uint32_t next = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.target_keys) + " -> " + std::to_string(c.link_keys) + ", " +
                     std::to_string(c.vals_before) + " -> " + std::to_string(c.vals_after));
        auto words = [&](int n) {
            Words w;
            for (int i = 0; i < n; i++)
                w.push_back(next++);
            return w;
        };
        const Words target = words(c.target_keys), link = words(c.link_keys);
        const Words before = words(c.vals_before), after = words(c.vals_after);
        ASSERT_EQ(hset(id, target, before), 1);
        ASSERT_EQ(hlink(id, link, target, 77), 0);
        EXPECT_EQ(hset(id, link, after), 0);
        EXPECT_EQ(hget(id, target), after);
        EXPECT_EQ(hget(id, link), after);
        uint32_t keys[ZELK_HTAB_MAX_KEYS];
        int cap = ZELK_HTAB_MAX_KEYS, reason = 0;
        uint32_t value = 0;
        // The link has to lead to the entry that replaced the old one, and keep its own value 77,
        // which is separate from the values of the target.
        ASSERT_EQ(zelk_htab_slink_get_target(id, link.data(), (int)link.size(), keys, &cap, &value,
                                             &reason),
                  0);
        EXPECT_EQ(Words(keys, keys + cap), target);
        EXPECT_EQ(value, 77u);
        EXPECT_EQ(hdel(id, target), 0);
        EXPECT_FALSE(hin(id, link));
    }
    // Each row deleted its target and with it the link, so anything still counted here was left
    // over from a re-creation.
    EXPECT_EQ(zelk_htab_nents(id), 0);
}

TEST_F(HtabTest, DeleteHonoursReferences) {
    int id = make("r", 4);
    ASSERT_EQ(hset(id, {7}, {8}), 1);
    // An entry starts with one reference, and this adds a second. Each delete drops one, and only
    // the delete that drops the last removes the entry.
    ASSERT_TRUE(hget(id, {7}, ZELK_HTAB_GET_TAKE_REF));
    AllTopicsPrintable verbose;
    OutputCapture out;
    // 0 is returned although the entry stays, so the return value alone does not tell a caller
    // that the entry is gone.
    EXPECT_EQ(hdel(id, {7}, "mine"), 0);
    EXPECT_TRUE(out.contains("has ref_count 2. not deleting\n"));
    EXPECT_TRUE(hin(id, {7}));
    EXPECT_TRUE(rec.freed.empty());
    EXPECT_EQ(hdel(id, {7}, "mine"), 0);
    EXPECT_FALSE(hin(id, {7}));
    ASSERT_EQ(rec.freed.size(), 1u);
    EXPECT_EQ(rec.freed[0].cause, 0);
    EXPECT_EQ(rec.freed[0].caller, "mine");
    EXPECT_EQ(rec.freed[0].keys, (Words{7}));
    EXPECT_EQ(rec.freed[0].vals, (Words{8}));
    out.clear();
    EXPECT_EQ(hdel(id, {7}, "mine"), -1);
    EXPECT_TRUE(
        out.contains("zelk_htab_del (from mine): \"r\":0 failed to delete: entry not found"));
}

TEST_F(HtabTest, KeysOverTwentyFourWordsAreRefused) {
    int id = make("k", 64, ZELK_HTAB_FLAG_EXPIRE);
    // The entry under other exists so that the link rows can fail only because of the key length,
    // not because their target is missing.
    Words k24 = seq(24), k25 = seq(25), other = {99};
    ASSERT_EQ(hset(id, other, {1}), 1);
    uint32_t buf[32];
    struct Case {
        const char *op;
        std::function<int(const Words &k, int *reason)> call;
        int rc25, reason25;
    };
    // The last number of a row is the reason for 25 words. It is 0 for calls that have no reason
    // to report, because the loop starts the variable at 0 and these leave it alone.
    const Case cases[] = {
        {"set",
         [&](const Words &k, int *r) {
             return zelk_htab_set(id, k.data(), (int)k.size(), k.data(), 1, 5, r);
         },
         -1, -4},
        {"get",
         [&](const Words &k, int *r) {
             int n = 32;
             return zelk_htab_get(id, k.data(), (int)k.size(), buf, &n, 0, r);
         },
         -1, -3},
        {"get_ex",
         [&](const Words &k, int *r) {
             int n = 32;
             return zelk_htab_get_ex(id, k.data(), (int)k.size(), buf, &n, 1, r);
         },
         -1, -3},
        {"in",
         [&](const Words &k, int *) {
             int f;
             return zelk_htab_in(id, k.data(), (int)k.size(), &f, 0);
         },
         -1, 0},
        {"get_tmo",
         [&](const Words &k, int *) {
             uint32_t t;
             return zelk_htab_get_tmo(id, k.data(), (int)k.size(), &t);
         },
         -1, 0},
        {"set_tmo",
         [&](const Words &k, int *) { return zelk_htab_set_tmo(id, k.data(), (int)k.size(), 9); },
         -1, 0},
        {"slink",
         [&](const Words &k, int *r) {
             return zelk_htab_slink(id, k.data(), (int)k.size(), other.data(), 1, 0, r);
         },
         -1, -5},
        {"slink target",
         [&](const Words &k, int *r) {
             return zelk_htab_slink(id, other.data(), 1, k.data(), (int)k.size(), 0, r);
         },
         -1, -5},
        {"slink_get_target",
         [&](const Words &k, int *r) {
             return zelk_htab_slink_get_target(id, k.data(), (int)k.size(), nullptr, nullptr,
                                               nullptr, r);
         },
         -1, -3},
        {"get_slinks",
         [&](const Words &k, int *r) {
             uint32_t *b;
             int s, c;
             return zelk_htab_get_slinks(id, k.data(), (int)k.size(), &b, &s, &c, r);
         },
         -1, -5},
        {"unlink",
         [&](const Words &k, int *) { return zelk_htab_unlink(id, k.data(), (int)k.size()); }, -1,
         0},
        {"del",
         [&](const Words &k, int *) { return zelk_htab_del(id, k.data(), (int)k.size(), "t"); }, -1,
         0},
    };
    for (const Case &c : cases) {
        int reason = 0;
        EXPECT_EQ(c.call(k25, &reason), c.rc25) << c.op;
        EXPECT_EQ(reason, c.reason25) << c.op;
    }
    // 24 words work end to end.
    EXPECT_EQ(hset(id, k24, {3}, 5), 1);
    EXPECT_EQ(hget(id, k24), (Words{3}));
    EXPECT_EQ(hwto(id, k24).first, 5);
    EXPECT_EQ(hlink(id, seq(24, 100), k24, 1), 0);
    EXPECT_EQ(hget(id, seq(24, 100)), (Words{3}));
    EXPECT_EQ(hdel(id, k24), 0);
    EXPECT_EQ(zelk_htab_nents(id), 1);
    // More than 65535 values do not fit the count.
    Words big(65536, 1);
    EXPECT_EQ(hset(id, {5}, big), -4);
}

TEST_F(HtabTest, FreeCallbackMayReadButNotChange) {
    int id = make("cb", 4);
    ASSERT_EQ(hset(id, {1}, {10}), 1);
    ASSERT_EQ(hset(id, {2}, {20}), 1);
    int set_rc = 0, set_result = 0;
    std::optional<Words> seen;
    // Runs in the middle of the delete of {1}. Changing the table at that point is refused with a
    // fatal message, while reading another entry works and must return its value.
    rec.on_free = [&](const Freed &) {
        uint32_t k = 3, v = 30;
        set_rc = zelk_htab_set(id, &k, 1, &v, 1, 0, &set_result);
        seen = hget(id, {2});
    };
    AllTopicsPrintable verbose;
    OutputCapture out;
    EXPECT_EQ(hdel(id, {1}), 0);
    EXPECT_EQ(set_rc, -1);
    EXPECT_EQ(set_result, -4);
    EXPECT_TRUE(out.contains("fatal error in zelk_htab_set: zelk htab(" + std::to_string(id) +
                             ") is in user context"));
    EXPECT_EQ(seen, (Words{20}));
    EXPECT_FALSE(hin(id, {3}));
}

TEST_F(HtabTest, LinksReachTheirTarget) {
    int id = make("l", 16);
    ASSERT_EQ(hset(id, {1}, {100, 101}), 1);
    ASSERT_EQ(hset(id, {2}, {200}), 1);
    // The two links have key counts of 2 and 3 and differ from the one-word target, so the records
    // listed further down have different lengths.
    EXPECT_EQ(hlink(id, {0xA1, 0xA2}, {1}, 7), 0);
    EXPECT_EQ(hlink(id, {0xB1, 0xB2, 0xB3}, {1}, 9), 0);
    EXPECT_EQ(hget(id, {0xA1, 0xA2}), (Words{100, 101}));

    // Reasons of slink.
    EXPECT_EQ(hlink(id, {0xC}, {0x55}, 0), -1);       // no target
    EXPECT_EQ(hlink(id, {0xC}, {0xA1, 0xA2}, 0), -2); // the target is a link
    EXPECT_EQ(hlink(id, {0xA1, 0xA2}, {2}, 0), -3);   // the link keys exist
    EXPECT_EQ(hlink(id, {2}, {1}, 0), -3);            // a real entry's keys too

    // get_slinks: the latest link first.
    uint32_t *buf = nullptr;
    int size = -1, count = -1, reason = 99;
    ASSERT_EQ(zelk_htab_get_slinks(id, Words{1}.data(), 1, &buf, &size, &count, &reason), 0);
    // The size is in bytes. A record holds the link's key count, its keys and its value: 1 + 3 + 1
    // words for the first and 1 + 2 + 1 for the second, 9 words or 36 bytes. The size has to be
    // passed back when the buffer is freed.
    EXPECT_EQ(size, 36);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(Words(buf, buf + 9), (Words{3, 0xB1, 0xB2, 0xB3, 9, 2, 0xA1, 0xA2, 7}));
    zelk_htab_free_slinks(buf, size);
    EXPECT_EQ(zelk_htab_get_slinks(id, Words{0xA1, 0xA2}.data(), 2, &buf, &size, &count, &reason),
              -1);
    EXPECT_EQ(reason, -2);
    EXPECT_EQ(zelk_htab_get_slinks(id, Words{0x77}.data(), 1, &buf, &size, &count, &reason), -1);
    EXPECT_EQ(reason, -1);
    // The pointer is set to a non-null value first, so the null checked below must have been
    // written by the call. An entry without links is a success with nothing to free.
    buf = reinterpret_cast<uint32_t *>(1);
    EXPECT_EQ(zelk_htab_get_slinks(id, Words{2}.data(), 1, &buf, &size, &count, &reason), 0);
    EXPECT_EQ(buf, nullptr);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(count, 0);

    // slink_get_target.
    uint32_t tk[4];
    int cap = 4;
    uint32_t lval = 0;
    EXPECT_EQ(
        zelk_htab_slink_get_target(id, Words{0xB1, 0xB2, 0xB3}.data(), 3, tk, &cap, &lval, &reason),
        0);
    EXPECT_EQ(cap, 1);
    EXPECT_EQ(tk[0], 1u);
    EXPECT_EQ(lval, 9u);
    // A capacity of 0 is reported as too small a buffer. Further down, a real entry in place of a
    // link gives -1, and a key buffer without a capacity gives -3.
    cap = 0;
    EXPECT_EQ(
        zelk_htab_slink_get_target(id, Words{0xA1, 0xA2}.data(), 2, tk, &cap, nullptr, &reason),
        -1);
    EXPECT_EQ(reason, -2);
    EXPECT_EQ(zelk_htab_slink_get_target(id, Words{1}.data(), 1, nullptr, nullptr, &lval, &reason),
              -1);
    EXPECT_EQ(reason, -1);
    EXPECT_EQ(
        zelk_htab_slink_get_target(id, Words{0xA1, 0xA2}.data(), 2, tk, nullptr, nullptr, &reason),
        -1);
    EXPECT_EQ(reason, -3);

    // unlink of a real entry keeps it; of a link removes only the link.
    EXPECT_EQ(zelk_htab_unlink(id, Words{2}.data(), 1), -1);
    EXPECT_TRUE(hin(id, {2}));
    EXPECT_EQ(zelk_htab_unlink(id, Words{0x99}.data(), 1), -1);
    EXPECT_EQ(zelk_htab_unlink(id, Words{0xA1, 0xA2}.data(), 2), 0);
    EXPECT_FALSE(hin(id, {0xA1, 0xA2}));
    EXPECT_TRUE(hin(id, {1}));
    // Of the two links made above only the three-word one is left.
    EXPECT_EQ(table_of(id)->nlinks, 1);

    // del through a link: the target and all its links go, one callback.
    EXPECT_EQ(hlink(id, {0xD}, {1}, 0), 0);
    // Deleting by any link removes the real entry, so the callback reports the target's keys and
    // not those used in the call.
    EXPECT_EQ(hdel(id, {0xD}), 0);
    EXPECT_FALSE(hin(id, {1}));
    EXPECT_FALSE(hin(id, {0xB1, 0xB2, 0xB3}));
    EXPECT_EQ(table_of(id)->nlinks, 0);
    ASSERT_EQ(rec.freed.size(), 1u);
    EXPECT_EQ(rec.freed[0].keys, (Words{1}));
}

namespace {

// Every element, links included, in walk order, with the bucket it sits in.
std::vector<std::pair<uint32_t, Words>> walk(zelk_htab *t) {
    std::vector<std::pair<uint32_t, Words>> seen;
    Visit v = [&](const Words &k, const Words &, uint32_t, uint32_t) {
        seen.push_back({zelk_htab_test_bucket(k.data(), (int)k.size(), t->nbuckets), k});
        return 1;
    };
    zelk_htab_traverse_internal(t, 0, visit_cb, ZELK_HTAB_WALK_LINKS, visit_word(v));
    return seen;
}

} // namespace

TEST_F(HtabTest, ResizeUnderTheCallersLock) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // An error-checking mutex returns an error when a thread unlocks a mutex it does not hold or
    // locks it twice. A plain one could hang or hide the mistake.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutex_t m;
    pthread_mutex_init(&m, &attr);
    vqlock lock{&m};
    int id = make("rs", 1, 0, 0, &lock);
    ASSERT_GE(id, 0);
    ASSERT_EQ(pthread_mutex_lock(&m), 0);
    for (uint32_t i = 0; i < 20; i++)
        ASSERT_EQ(hset(id, {i, i * 7}, {i}), 1);
    for (uint32_t i = 0; i < 5; i++)
        ASSERT_EQ(hlink(id, {0x1000 + i}, {i, i * 7}, i), 0);

    // Looks up every entry and link by key, then walks the buckets. 20 entries and 5 links make 25
    // elements, while the entry count stays at 20 because links are not part of it.
    auto all_found = [&] {
        for (uint32_t i = 0; i < 20; i++)
            EXPECT_EQ(hget(id, {i, i * 7}), (Words{i})) << i;
        for (uint32_t i = 0; i < 5; i++)
            EXPECT_EQ(hget(id, {0x1000 + i}), (Words{i})) << i;
        auto seen = walk(table_of(id));
        EXPECT_EQ(seen.size(), 25u);
        EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end(),
                                   [](auto &a, auto &b) { return a.first < b.first; }));
        EXPECT_EQ(zelk_htab_nents(id), 20);
    };
    AllTopicsPrintable verbose;
    OutputCapture out;
    struct Step {
        uint32_t size;
        int rc, buckets;
        bool same;
    };
    // Grows to 64, shrinks to 2, asks for 2 again, which succeeds with only a message, and asks
    // for 0, which is refused and leaves 2 buckets.
    for (Step s : {Step{64, 0, 64, false}, Step{2, 0, 2, false}, Step{2, 0, 2, true},
                   Step{0, -1, 2, false}}) {
        out.clear();
        EXPECT_EQ(zelk_htab_resize(id, s.size), s.rc) << s.size;
        EXPECT_EQ(out.contains("zelk_htab_resize: table rs size is already 2\n"), s.same);
        EXPECT_EQ(table_of(id)->nbuckets, s.buckets);
        EXPECT_EQ(table_of(id)->flags & ZELK_HTAB_FLAG_RESIZING, 0u);
        all_found();
        // The library never let go of the caller's lock: unlocking it still succeeds.
        EXPECT_EQ(pthread_mutex_unlock(&m), 0);
        ASSERT_EQ(pthread_mutex_lock(&m), 0);
    }
    {
        // The block limits the injected failure to this resize, because the next one has to
        // succeed. A failed resize must leave the old buckets with all their elements.
        FailmemOff off;
        zelk_us_adaptor_failmem_set(2, 0);
        EXPECT_EQ(zelk_htab_resize(id, 64), -1);
    }
    EXPECT_EQ(table_of(id)->nbuckets, 2);
    all_found();
    EXPECT_EQ(zelk_htab_resize_release_zt_lock(id, 16), 0);
    EXPECT_EQ(table_of(id)->nbuckets, 16);
    all_found();
    // Destroy runs under the caller's lock and must not release it, so the unlock that follows
    // still has to succeed. The mutex may only be destroyed after that.
    EXPECT_EQ(zelk_htab_destroy(id), 1);
    EXPECT_EQ(pthread_mutex_unlock(&m), 0);
    pthread_mutex_destroy(&m);
}

TEST_F(HtabTest, TraverseAndTraverse2) {
    int id = make("tr", 8);
    for (uint32_t i = 0; i < 5; i++)
        ASSERT_EQ(hset(id, {i}, {i}), 1);
    int visits = 0;
    // The answer 2 asks for deletion, but zelk_htab_traverse does not act on it: all five entries
    // are visited and all five stay. Only zelk_htab_traverse2 deletes.
    Visit all_two = [&](const Words &, const Words &, uint32_t, uint32_t) {
        visits++;
        return 2;
    };
    EXPECT_EQ(zelk_htab_traverse(id, visit_cb, 0, visit_word(all_two)), 0);
    EXPECT_EQ(visits, 5);
    EXPECT_EQ(zelk_htab_nents(id), 5);
    visits = 0;
    // 0 ends the walk at once, hence a single visit in a table of five entries.
    Visit stop = [&](const Words &, const Words &, uint32_t, uint32_t) {
        visits++;
        return 0;
    };
    EXPECT_EQ(zelk_htab_traverse2(id, visit_cb, 0, visit_word(stop)), 0);
    EXPECT_EQ(visits, 1);
    // Two deletions, by key.
    Visit two = [&](const Words &k, const Words &, uint32_t, uint32_t) {
        return k[0] == 1 || k[0] == 3 ? 2 : 1;
    };
    EXPECT_EQ(zelk_htab_traverse2(id, visit_cb, 0, visit_word(two)), 0);
    EXPECT_EQ(zelk_htab_nents(id), 3);
    ASSERT_EQ(rec.freed.size(), 2u);
    for (const Freed &f : rec.freed)
        EXPECT_EQ(f.caller, "zelk_htab_traverse_internal");
    EXPECT_FALSE(hin(id, {1}));
    EXPECT_FALSE(hin(id, {3}));

    EXPECT_EQ(zelk_htab_traverse(id, nullptr, 1, 0), -1);
    EXPECT_EQ(zelk_htab_traverse2(id + 1, visit_cb, 1, visit_word(stop)), -1);
}

TEST_F(HtabTest, Traverse2DeletionSkipsTheLinksThatGoWithIt) {
    // One bucket puts all four elements in one chain. Deleting 0xE also removes both links, so the
    // walk cannot continue from a neighbour it noted before the deletion. It has to go on at 0xF
    // without touching the freed links.
    int id = make("chain", 1);
    ASSERT_EQ(hset(id, {0xE}, {1}), 1);
    ASSERT_EQ(hlink(id, {0x11}, {0xE}, 0), 0);
    ASSERT_EQ(hlink(id, {0x12}, {0xE}, 0), 0);
    ASSERT_EQ(hset(id, {0xF}, {2}), 1);
    std::vector<Words> seen;
    Visit v = [&](const Words &k, const Words &, uint32_t, uint32_t) {
        seen.push_back(k);
        return k[0] == 0xE ? 2 : 1;
    };
    EXPECT_EQ(zelk_htab_traverse2(id, visit_cb, 0, visit_word(v)), 0);
    EXPECT_EQ(seen, (std::vector<Words>{{0xE}, {0xF}}));
    EXPECT_EQ(zelk_htab_nents(id), 1);
    EXPECT_EQ(table_of(id)->nlinks, 0);
}

TEST_F(HtabTest, NestedReadOnlyTraversalKeepsTheOuterCallbackProtected) {
    int id = make("nest", 4);
    ASSERT_EQ(hset(id, {1}, {1}), 1);
    int inner_rc = 99, writable_rc = 99, set_result = 0, inner_visits = 0;
    Visit inner = [&](const Words &, const Words &, uint32_t, uint32_t) {
        inner_visits++;
        return 1;
    };
    // The inner read-only walk is allowed and finishes before the next two calls. Its end must not
    // lift the protection of the outer callback, so the writable walk and the set are still
    // refused.
    Visit outer = [&](const Words &, const Words &, uint32_t, uint32_t) {
        inner_rc = zelk_htab_traverse(id, visit_cb, 1, visit_word(inner));
        writable_rc = zelk_htab_traverse2(id, visit_cb, 0, visit_word(inner));
        uint32_t k = 2, val = 2;
        zelk_htab_set(id, &k, 1, &val, 1, 0, &set_result);
        return 1;
    };
    EXPECT_EQ(zelk_htab_traverse(id, visit_cb, 1, visit_word(outer)), 0);
    EXPECT_EQ(inner_rc, 0);
    // Only the read-only walk got as far as the callback; the refused one must fail before its
    // first visit.
    EXPECT_EQ(inner_visits, 1);
    EXPECT_EQ(writable_rc, -1);
    EXPECT_EQ(set_result, -4);
    EXPECT_FALSE(hin(id, {2}));
    // Back to 0 once both walks are over. A value left above 0 would make later changes and the
    // destroy look like calls from a callback.
    EXPECT_EQ(table_of(id)->in_cb, 0);
}

namespace {

// The capture lasts only for this call, so each expected string holds just what f printed and no
// traces of the sets before it.
std::string printed(const std::function<void()> &f) {
    OutputCapture out;
    f();
    return out.debug();
}

// Prints through the adaptor, where the capture can see it, and takes only the first key and value
// word, which is all the test stores.
void custom_print(const uint32_t *k, int, const uint32_t *v, int, uint32_t, uint32_t, uintptr_t) {
    zelk_us_adaptor_kdprintf("custom %x=%x\n", k[0], v[0]);
}

} // namespace

TEST_F(HtabTest, Printers) {
    int id = make("p", 1, ZELK_HTAB_FLAG_EXPIRE);
    ASSERT_EQ(hset(id, {1, 0x2a}, {0xff}), 1);
    EXPECT_EQ(printed([&] { zelk_htab_print(id); }), "<1,2a; ff>\n");
    ASSERT_EQ(hset(id, {1, 0x2a}, {0xff}, 5), 0);
    ASSERT_EQ(hlink(id, {0xB}, {1, 0x2a}, 3), 0);
    // An entry prints its keys, its values and, once it has a timeout, timeout and time to live.
    // These stay equal at 5/5 because nothing here moves the wheel. A link prints its keys and its
    // own value.
    EXPECT_EQ(printed([&] { zelk_htab_print(id); }), "<1,2a; ff; 5/5>\n<b; 3>\n");
    EXPECT_EQ(printed([&] { zelk_htab_print_table("p", 0); }), "<1,2a; ff; 5/5>\n<b; 3>\n");
    EXPECT_EQ(printed([&] { zelk_htab_print_table("nosuch", 0); }),
              "zelk_htab_print_table: Table 'nosuch' not found\n");

    int x = make("x", 8);
    ASSERT_EQ(hset(x, {1}, {1}), 1);
    ASSERT_EQ(hset(x, {2}, {2}), 1);
    ASSERT_EQ(hlink(x, {3}, {1}, 0), 0);
    EXPECT_EQ(printed([&] { zelk_htab_print_table("x", 1); }),
              "Table 'x' has 2 entries and 1 symbolic links\n");

    // Chain lengths: table p has one bucket of 2 elements; s one bucket of 3.
    ASSERT_EQ(zelk_htab_destroy(x), 1);
    int s = make("s", 1);
    for (uint32_t i = 0; i < 3; i++)
        ASSERT_EQ(hset(s, {i}, {i}), 1);
    // The number in brackets is a chain length, and the one after it is how many buckets have that
    // length. The link in p counts as an element, which makes its chain 2 long with one entry.
    EXPECT_EQ(printed([] { zelk_htab_print_stats(); }),
              "table: 0 p [2] 1\t\ntable: " + std::to_string(s) + " s [3] 1\t\n");

    int c = -1;
    ASSERT_EQ(zelk_htab_create("c", 1, 0, nullptr, custom_print, nullptr, nullptr, &c, 0), 0);
    ASSERT_EQ(hset(c, {0x10}, {0x20}), 1);
    EXPECT_EQ(printed([&] { zelk_htab_print(c); }), "custom 10=20\n");
}

TEST_F(HtabTest, TracesUnderTheTopic) {
    int id = make("tz", 1);
    {
        // The scope ends this capture before the topic is switched on, so the same kind of set is
        // seen first silent and then traced.
        OutputCapture quiet;
        ASSERT_EQ(hset(id, {1}, {2}), 1);
        EXPECT_EQ(quiet.text(), "");
    }
    zelk_us_adaptor_set_debug_flags("htab", nullptr, "Z_");
    OutputCapture out;
    ASSERT_EQ(hset(id, {3}, {4}), 1);
    EXPECT_TRUE(out.contains("zelk_htab_set: \"tz\":0 entry 0x"));
    EXPECT_TRUE(out.contains(" <3; 4>\n"));
    out.clear();
    EXPECT_FALSE(hget(id, {9}));
    EXPECT_EQ(out.text(), "zelk_htab_get: failed \"tz\":0 reason: -1 <9>\n");
}

TEST_F(HtabTest, StartUpChainRunsTheRegistry) {
    // Stops the registry the fixture started, so that the create below can only work if the
    // start-up chain brought it up.
    zelk_htab_fini();
    TestHost host;
    ASSERT_EQ(zelk_apps_init(host.table()), 0);
    int id = -1;
    EXPECT_EQ(zelk_htab_create("after init", 4, 0, nullptr, nullptr, nullptr, nullptr, &id, 0), 0);
    EXPECT_GE(id, 0);
    EXPECT_EQ(zelk_htab_destroy(id), 1);
    zelk_apps_fini();

    // Taken before the second start. An unchanged tally after the failed create shows that this
    // mode neither starts the registry nor keeps memory for it.
    int64_t tally = zt_tally_bytes();
    ASSERT_EQ(zelk_apps_init_multik(host.table(), 2), 0);
    id = -1;
    EXPECT_EQ(zelk_htab_create("mode 2", 4, 0, nullptr, nullptr, nullptr, nullptr, &id, 0), -1);
    EXPECT_EQ(zt_tally_bytes(), tally);
    zelk_apps_fini();
    // The chain has left the registry stopped, and TearDown expects to find it running.
    ASSERT_EQ(zelk_htab_ini(), 0);
}

TEST_F(HtabTest, CreateHalvesTheBucketsWhenShort) {
    AllTopicsPrintable verbose;
    FailmemOff off;
    zelk_us_adaptor_failmem_set(2, 0);
    OutputCapture out;
    int id = -1;
    // The record's first allocation fails, then the 1024 buckets' first: 512 are taken.
    EXPECT_EQ(make("half", 1024), -1);
    id = make("half", 1024);
    ASSERT_GE(id, 0);
    // Half of 1024 is still a power of two, which the bucket count must be, so the smaller table
    // works like any other.
    EXPECT_EQ(table_of(id)->nbuckets, 512);
    EXPECT_TRUE(out.contains("zelk_htab_create: table \"half\" id " + std::to_string(id) +
                             " created. size:512,"));
}

TEST_F(HtabTest, AllocationFailuresLeaveTablesAsTheyWere) {
    const Words k1{1, 2}, k2{3}, lk{0x10};
    // The body is repeated under injected allocation failures, so any step may succeed or fail
    // from one run to the next. Each step accepts success or its own failure code, and after a
    // failure checks that the table is as it was before the step.
    int runs = with_alloc_failures([&] {
        rec.freed.clear();
        int id = make("sweep", 4, ZELK_HTAB_FLAG_EXPIRE);
        if (id < 0) {
            EXPECT_EQ(zelk_htab_find("sweep"), -1);
            return;
        }
        // Destroys the table on each way out of the body, early returns included, so that every
        // run starts without it. The 1 also confirms that no failure left the table marked as in
        // use.
        struct Done {
            int id;
            ~Done() { EXPECT_EQ(zelk_htab_destroy(id), 1); }
        } done{id};
        // A new entry with a timeout.
        int r = hset(id, k1, {7}, 30);
        // The set needs memory for the entry and for its schedule, and either can fail. When the
        // schedule fails, the new entry has to be taken back, so no key and no count may remain.
        if (r != 1) {
            EXPECT_TRUE(r == -1 || r == -3) << r;
            EXPECT_EQ(zelk_htab_nents(id), 0);
            EXPECT_FALSE(hin(id, k1));
            return;
        }
        if (int why = hlink(id, lk, k1, 5); why != 0) {
            EXPECT_EQ(why, -4);
            EXPECT_EQ(table_of(id)->nlinks, 0);
            return;
        }
        // Re-created with another value count.
        r = hset(id, k1, {8, 9}, 60);
        // The replacement could not be allocated, so the old entry must be whole: value 7, the
        // timeout of 30 and the link that leads to it. The new timeout of 60 must not have been
        // applied.
        if (r != 0) {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(hget(id, lk), (Words{7}));
            EXPECT_EQ(hwto(id, k1), (std::pair<int64_t, int64_t>{30, 30}));
            return;
        }
        EXPECT_EQ(hget(id, lk), (Words{8, 9}));
        EXPECT_EQ(hwto(id, k1).first, 60);
        // The first timeout of an entry that had none.
        if (hset(id, k2, {1}) != 1)
            return;
        // The value count is the same, so only the schedule needs memory. If that fails the value
        // must still be 1, which means the data may not be written before the schedule is in hand.
        r = hset(id, k2, {2}, 40);
        if (r != 0) {
            EXPECT_EQ(r, -3);
            EXPECT_EQ(hget(id, k2), (Words{1}));
            EXPECT_EQ(hwto(id, k2).first, 0);
            return;
        }
        EXPECT_EQ(hwto(id, k2).first, 40);
        uint32_t *buf = nullptr;
        int size = 0, count = 0, reason = 0;
        if (zelk_htab_get_slinks(id, k1.data(), 2, &buf, &size, &count, &reason) != 0) {
            EXPECT_EQ(reason, -4);
            EXPECT_EQ(buf, nullptr);
            return;
        }
        zelk_htab_free_slinks(buf, size);
        // A failed resize does not end the body, since the lookups after it must work with the old
        // 4 buckets as well as with 64.
        if (int rc = zelk_htab_resize(id, 64); rc != 0) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(table_of(id)->nbuckets, 4);
        }
        EXPECT_EQ(hget(id, lk), (Words{8, 9}));
        EXPECT_EQ(hget(id, k2), (Words{2}));
    });
    // A low count would mean the body was hardly repeated, and that the later failure branches
    // were not reached.
    EXPECT_GT(runs, 6);
}

// The count is exact, so adding or removing an exported name with this prefix fails the test until
// the number is changed with it.
TEST(HtabExports, FortySixNamesAndNoInternals) {
    const std::set<std::string> names = library_export_names(ZELK_SO_PATH, "zelk_htab_");
    EXPECT_EQ(names.size(), 46u);
    for (const char *n :
         {"zelk_htab_ini", "zelk_htab_create_rw_release_zt_lock", "zelk_htab_expire",
          "zelk_htab_get_slinks", "zelk_htab_print_stats", "zelk_htab_resize_ex",
          "zelk_htab_user_get_table_data_ex", "zelk_htab_user_print_footer"})
        EXPECT_TRUE(names.count(n)) << n;
    // The tests use some of these themselves, the registry and the test hooks among them, but the
    // shared library must not export them.
    for (const char *n :
         {"zelk_htab_get_table", "zelk_htab_test_set_seeds", "zelk_htab_test_bucket",
          "zelk_htab_test_set_use_hook", "zelk_htab_check", "zelk_htab_db"})
        EXPECT_FALSE(names.count(n)) << n;
}
