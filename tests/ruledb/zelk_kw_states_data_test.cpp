// The states database: the id rule across policies, groups and the compile step, the keys
// map, unused states and key-map identity, the flat form and the caller descriptor with their
// readers' checks, and the PM data the compile cache writes and replays.
#include "ruledb/zelk_kw_states_data.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/zelk_alloc.h"
#include "ruledb/zelk_id_runs.h"
#include "ruledb/zelk_kw_states_set.h"
#include "ruledb_support.h"
#include "support/alloc_failures.h"
#include "support/pm_set_descriptors.h"

using rdb::Bytes;

namespace {

// Owns one database: the destructor destroys whatever d holds, and a null d is left alone. A
// derived Db is declared after the one it was made from, so scope exit destroys the derived
// database before its predecessor.
struct Db {
    zelk_kw_states_data *d = nullptr;
    Db() = default;
    // A null prev makes a database with no predecessor. A failed creation is reported here as a
    // test failure but does not stop the test, so cases that depend on the result also assert on
    // d.
    explicit Db(zelk_kw_states_data *prev) {
        EXPECT_EQ(zelk_kw_states_data_new(&d, prev, 1, 1), ZELK_RDB_OK);
    }
    ~Db() {
        if (d)
            zelk_kw_states_data_destroy(d);
    }
    // Taking the pointer and nulling the source keeps a single owner, so returning a Db by value
    // cannot destroy the same database twice.
    Db(Db &&o) noexcept : d(o.d) { o.d = nullptr; }
    Db(const Db &) = delete;
    zelk_kw_states_data *operator->() const { return d; }
};

// A loaded database (flat form), or NULL with the reader's answer.
Db load(const Bytes &form, uint32_t *consumed = nullptr, int *rc = nullptr) {
    Db db;
    uint32_t c = 0;
    // Without a consumed argument the count goes to the local c, so the reader gets a valid place
    // to write in either case.
    const int r = zelk_kw_states_data_flat_deserialize(form.data(), uint32_t(form.size()), &db.d,
                                                       consumed ? consumed : &c);
    if (rc)
        *rc = r;
    // Checked on each load, good or bad: the reader hands out a database exactly when it answers
    // OK, so a refused form must leave the pointer null.
    EXPECT_EQ(r == ZELK_RDB_OK, db.d != nullptr);
    return db;
}

// A previous policy's database with these states (and groups, keys), from a flat form.
Bytes form_with(uint16_t last_state, const std::vector<std::pair<uint16_t, std::string>> &states,
                uint16_t last_key = 0,
                const std::vector<std::pair<uint16_t, std::string>> &keys = {}) {
    std::vector<Bytes> s, k;
    for (const auto &[id, name] : states)
        s.push_back(rdb::state(id, name));
    for (const auto &[id, name] : keys)
        k.push_back(rdb::state(id, name));
    // The version is fixed at 4, which is why a database derived from this form is expected to
    // have version 5. The group block, the group records and the last group id are left empty or
    // 0.
    return rdb::states_form(4, last_state, 0, last_key, rdb::block(s), rdb::block({}),
                            rdb::block(k), rdb::block({}));
}

// Id 0 is not a valid state, so starting from 0 means an add that assigns nothing shows up in the
// caller's id comparison as well as in the check here.
uint16_t add_state(zelk_kw_states_data *d, const char *name) {
    uint16_t id = 0;
    EXPECT_EQ(zelk_kw_states_data_add_state(d, name, &id), ZELK_RDB_OK) << name;
    return id;
}

// Needs a database whose compile step has run, or one that was loaded; otherwise the length call
// fails. The buffer starts as 0xEE so that a byte the writer skips differs from the zero expected
// there when the result is compared with a form built by hand.
Bytes flat_of(const zelk_kw_states_data *d) {
    uint32_t len = 0;
    EXPECT_EQ(zelk_kw_states_data_get_flat_serialized_len(d, &len), ZELK_RDB_OK);
    Bytes b(len, 0xEE);
    uint32_t written = 0;
    EXPECT_EQ(zelk_kw_states_data_flat_serialize_to_user(d, b.data(), len, &written), ZELK_RDB_OK);
    EXPECT_EQ(written, len);
    return b;
}

// Takes the names recorded so far and, unlike the flat form, is called here on databases that have
// not been through the compile step. The 0xEE fill exposes slots the writer leaves untouched,
// since the replay test expects zeros in them.
Bytes pm_data_of(zelk_kw_states_data *d) {
    uint32_t len = 0;
    EXPECT_EQ(zelk_kw_states_data_get_pm_data_serialized_len(d, &len), ZELK_RDB_OK);
    Bytes b(len, 0xEE);
    uint32_t written = 0;
    EXPECT_EQ(zelk_kw_states_data_pm_data_serialize(d, b.data(), len, &written), ZELK_RDB_OK);
    return b;
}

} // namespace

TEST(StatesData, IdsAcrossPolicies) {
    // prev: a=1, c=3, last 3 (2 unused there).
    Db prev = load(form_with(3, {{1, "a"}, {3, "c"}}));
    ASSERT_NE(prev.d, nullptr);
    Db d(prev.d);
    EXPECT_EQ(d->version, 5u);
    // A name known to prev keeps its old id, here 3, even though the lower id 2 is free.
    EXPECT_EQ(add_state(d.d, "c"), 3);
    EXPECT_EQ(add_state(d.d, "d"), 2); // the only recycled id
    // With 2 taken, no free id is left at or below prev's last id 3, so the next one is 3 + 1 = 4
    // and last_state moves to 4.
    EXPECT_EQ(add_state(d.d, "e"), 4);
    EXPECT_EQ(add_state(d.d, "d"), 2); // again: the same id, nothing added
    // Counts the names used in this policy: c, d and e. The name a stays behind in prev, so it is
    // not counted although its id is still reserved.
    EXPECT_EQ(zelk_hash_nelements(d->states_block->id_to_str), 3u);
    EXPECT_EQ(d->last_state, 4);
    uint16_t *unused = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(zelk_kw_states_data_unsused_persistance_states(d.d, &unused, &n), 0);
    // Unused means named in prev but not here. That is a=1 alone: c was named again, and id 2 had
    // no name in prev, so giving it to d does not matter. The caller owns the array and frees it
    // with its exact byte size.
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(unused[0], 1);
    ZT_KFREE(unused, sizeof(uint16_t) * n, "test");

    // prev: a=1, d=4: new names take 2 and 3, then 5.
    Db prev2 = load(form_with(4, {{1, "a"}, {4, "d"}}));
    Db d2(prev2.d);
    EXPECT_EQ(add_state(d2.d, "x"), 2);
    EXPECT_EQ(add_state(d2.d, "y"), 3);
    // The name d has not been used in this policy, yet its id 4 stays reserved for it. After the
    // free ids 2 and 3 the next new name therefore skips 4 and gets 5.
    EXPECT_EQ(add_state(d2.d, "z"), 5);
    EXPECT_EQ(add_state(d2.d, "a"), 1);
    EXPECT_STREQ(zelk_kw_states_data_get_state_name(d2.d, 3), "y");
    // An id without a name reads as an empty string and not as NULL, so the result can be compared
    // or printed directly.
    EXPECT_STREQ(zelk_kw_states_data_get_state_name(d2.d, 9), "");
    int exists = -1;
    EXPECT_EQ(zelk_kw_states_data_is_state_exists(d2.d, 5, &exists), ZELK_RDB_OK);
    EXPECT_EQ(exists, 1);
    // Id 0 is refused as an argument, which differs from answering that the state does not exist.
    EXPECT_EQ(zelk_kw_states_data_is_state_exists(d2.d, 0, &exists), ZELK_RDB_FAIL);
}

TEST(StatesData, OverflowChangesNothing) {
    Db prev = load(form_with(65535, {{65535, "top"}}));
    ASSERT_NE(prev.d, nullptr);
    // Every id up to 65534 is free in prev: take them all first.
    Db d(prev.d);
    uint32_t free_ids = 0;
    // Taking ids straight from the free runs until 0 comes back uses them up without adding 65534
    // names. The state counter and the name maps are not touched by this, which the zero element
    // counts below rely on.
    while (zelk_id_runs_take(d->available_states))
        ++free_ids;
    EXPECT_EQ(free_ids, 65534u);
    rdb::Printed p;
    // A value that no add here would assign, so the check after the failure shows the output was
    // not written.
    uint16_t id = 7;
    EXPECT_EQ(zelk_kw_states_data_add_state(d.d, "new", &id), ZELK_RDB_FAIL);
    // The next id is computed in 16 bits: 65535 + 1 wraps to 0, and 0 being below last_state is
    // how the overflow is noticed. The refusal has to come before any name is stored, or the name
    // map and its PM mirror would hold an entry with id 0.
    EXPECT_TRUE(p.has("zelk_kw_states_data_add_state: last_state + 1 0 < last_state 65535\n"))
        << p.out.text();
    EXPECT_EQ(id, 7);
    EXPECT_EQ(d->last_state, 65535);
    EXPECT_EQ(zelk_hash_nelements(d->states_block->str_to_id), 0u);
    EXPECT_EQ(zelk_hash_nelements(d->pm_data->states->str_to_id), 0u);
    // Resolving a name known to prev needs no new id, so it still works with the id space used up.
    EXPECT_EQ(add_state(d.d, "top"), 65535); // a known name still resolves
}

TEST(StatesData, GroupsAndTheCompileStep) {
    Db d(nullptr);
    uint16_t g = 0, g2 = 0;
    // State 5 has not been named in this database; adding to a group works on the bare id and does
    // not look for a name.
    ASSERT_EQ(zelk_kw_states_data_add_group(d.d, "g1", 5, &g), ZELK_RDB_OK);
    EXPECT_EQ(g, 1);
    {
        rdb::Printed p;
        // A state belongs to at most one group. The group name is resolved before membership is
        // checked, so the refused call still leaves g2 with an id but no states.
        EXPECT_EQ(zelk_kw_states_data_add_group(d.d, "g2", 5, &g2), ZELK_RDB_FAIL);
        EXPECT_TRUE(p.has("state already belong to group g1, and can't be added to group g2\n"));
    }
    EXPECT_EQ(zelk_hash_nelements(d->groups_block->id_to_str), 2u); // g2 was named first
    // Adding a state again to the group it is already in succeeds and changes nothing, which is
    // why the group below ends with two states and not three.
    ASSERT_EQ(zelk_kw_states_data_add_group(d.d, "g1", 5, &g), ZELK_RDB_OK);
    ASSERT_EQ(zelk_kw_states_data_add_group(d.d, "g1", 6, &g), ZELK_RDB_OK);
    EXPECT_EQ(zelk_kw_states_data_add_group(d.d, "g1", 0, &g), ZELK_RDB_FAIL);
    uint32_t len = 0;
    // The flat length depends on the group records that the compile step builds, so asking before
    // that step is an error.
    EXPECT_EQ(zelk_kw_states_data_get_flat_serialized_len(d.d, &len), ZELK_RDB_FAIL);
    // The compile step turns the two working maps into fixed group records and releases them.
    // Group lookups by id work from here on, while further group adds and a second compile step
    // are refused, as the last two checks show.
    ASSERT_EQ(zelk_kw_states_data_serialize(d.d), ZELK_RDB_OK);
    EXPECT_EQ(d->group_id_to_states_set, nullptr);
    EXPECT_EQ(d->state_to_group, nullptr);
    const zelk_state_group_s *e = nullptr;
    ASSERT_EQ(zelk_kw_states_data_get_group(d.d, 1, &e), ZELK_RDB_OK);
    EXPECT_EQ(e->n, 2u);
    EXPECT_EQ(zelk_state_group_state_at(e, 0), 5);
    EXPECT_EQ(zelk_state_group_state_at(e, 1), 6);
    // Having a name is not enough to get a record: g2 was named by the refused add but holds no
    // state, so the lookup by id fails.
    EXPECT_EQ(zelk_kw_states_data_get_group(d.d, 2, &e), ZELK_RDB_FAIL); // g2 has no states
    EXPECT_STREQ(zelk_kw_states_data_get_group_name(d.d, 1), "g1");
    EXPECT_STREQ(zelk_kw_states_data_get_group_name(d.d, 0), "");
    EXPECT_EQ(zelk_kw_states_data_add_group(d.d, "g1", 7, &g), ZELK_RDB_FAIL);
    EXPECT_EQ(zelk_kw_states_data_serialize(d.d), ZELK_RDB_FAIL);
}

TEST(StatesData, KeysMapAndIdentity) {
    Db keyed = load(form_with(0, {}, 3, {{1, "k1"}, {3, "k3"}}));
    ASSERT_NE(keyed.d, nullptr);
    const char **map = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(zelk_kw_states_data_get_keys_map(keyed.d, &map, &n), 0);
    // The map is indexed by key id, so it has last key + 1 = 4 entries. Entry 0 is NULL because 0
    // is not an id, and entry 2 because no key holds that id. Callers must expect such gaps.
    ASSERT_EQ(n, 4u);
    EXPECT_EQ(map[0], nullptr);
    EXPECT_STREQ(map[1], "k1");
    EXPECT_EQ(map[2], nullptr);
    EXPECT_STREQ(map[3], "k3");
    ZT_KFREE(map, sizeof(*map) * n, "test");
    Db empty(nullptr);
    // A non-null start value shows that the call itself writes NULL when there are no keys; n
    // still holds 4 from the call above and must likewise become 0. The 0 returned by this
    // function means success.
    map = reinterpret_cast<const char **>(0x1);
    EXPECT_EQ(zelk_kw_states_data_get_keys_map(empty.d, &map, &n), 0);
    EXPECT_EQ(map, nullptr);
    EXPECT_EQ(n, 0u);

    // Builds a policy on prev that names the given keys. The returned owner is a temporary in the
    // calls below, so the database lives until the end of the full expression and its raw pointer
    // stays valid during the comparison.
    auto derived_with = [](zelk_kw_states_data *prev, std::vector<const char *> keys) {
        auto *d = new Db(prev);
        for (const char *k : keys) {
            uint16_t id = 0;
            EXPECT_EQ(zelk_kw_states_data_add_key(d->d, k, &id), ZELK_RDB_OK);
        }
        return std::unique_ptr<Db>(d);
    };
    // Without a predecessor there is nothing to be identical to, so the answer is 0 even though
    // this database has no keys.
    EXPECT_EQ(zelk_kw_states_data_is_key_map_identical_to_persistance(empty.d), 0); // no prev
    EXPECT_EQ(zelk_kw_states_data_is_key_map_identical_to_persistance(derived_with(empty.d, {})->d),
              1);
    EXPECT_EQ(zelk_kw_states_data_is_key_map_identical_to_persistance(
                  derived_with(keyed.d, {"k1", "k3"})->d),
              1);
    // Both ids and names have to match as a whole: leaving out k3 makes the maps differ although
    // k1 still has its old id.
    EXPECT_EQ(
        zelk_kw_states_data_is_key_map_identical_to_persistance(derived_with(keyed.d, {"k1"})->d),
        0);
    // k4 takes id 3, which the previous keys leave free: one id differs.
    Db other_keys = load(form_with(0, {}, 3, {{1, "k1"}, {2, "k3"}}));
    Db derived(other_keys.d);
    uint16_t id = 0;
    ASSERT_EQ(zelk_kw_states_data_add_key(derived.d, "k1", &id), ZELK_RDB_OK);
    ASSERT_EQ(zelk_kw_states_data_add_key(derived.d, "k4", &id), ZELK_RDB_OK);
    // Both policies have two keys, but the ids are 1 and 2 before and 1 and 3 now. Comparing the
    // number of keys alone would call them identical.
    EXPECT_EQ(id, 3);
    EXPECT_EQ(zelk_kw_states_data_is_key_map_identical_to_persistance(derived.d), 0);
    EXPECT_STREQ(zelk_kw_states_data_get_key_name(derived.d, 3), "k4");
}

TEST(StatesData, FlatFormRoundTrip) {
    Db d(nullptr);
    for (const char *s : {"a", "b", "c"})
        add_state(d.d, s);
    uint16_t g = 0, k = 0;
    ASSERT_EQ(zelk_kw_states_data_add_group(d.d, "g1", 1, &g), ZELK_RDB_OK);
    ASSERT_EQ(zelk_kw_states_data_add_group(d.d, "g1", 2, &g), ZELK_RDB_OK);
    ASSERT_EQ(zelk_kw_states_data_add_key(d.d, "k", &k), ZELK_RDB_OK);
    ASSERT_EQ(zelk_kw_states_data_serialize(d.d), ZELK_RDB_OK);
    const Bytes flat = flat_of(d.d);
    // The expected form is built by hand and not by reading the output back, so a matching mistake
    // in writer and reader cannot hide. A database without predecessor has version 1, followed by
    // last state 3, last group 1 and last key 1.
    const Bytes expect = rdb::states_form(
        1, 3, 1, 1, rdb::block({rdb::state(1, "a"), rdb::state(2, "b"), rdb::state(3, "c")}),
        rdb::block({rdb::state(1, "g1")}), rdb::block({rdb::state(1, "k")}),
        rdb::block({rdb::group(1, {1, 2})}));
    EXPECT_EQ(flat, expect); // pointer slots are zero
    uint32_t consumed = 0;
    Bytes longer = flat;
    // The form carries its own length, so the reader has to stop there and report that count. The
    // nine extra bytes must be neither read as a record nor counted.
    longer.insert(longer.end(), 9, 0xAB);
    Db back = load(longer, &consumed);
    ASSERT_NE(back.d, nullptr);
    EXPECT_EQ(consumed, flat.size());
    // Writing the loaded database again needs no compile step, because its group records came
    // ready made from the form.
    EXPECT_EQ(flat_of(back.d), flat);
    EXPECT_EQ(back->pm_data, nullptr);
    EXPECT_EQ(zelk_state_block_set_lookup(back->states_block, "c"), 3);
    // A short buffer gets nothing.
    Bytes poisoned(flat.size() - 1, 0xEE);
    uint32_t written = 0;
    // One byte too few is enough for refusal, and the size is checked before anything is written:
    // the buffer must keep its 0xEE fill to the last byte.
    EXPECT_EQ(zelk_kw_states_data_flat_serialize_to_user(d.d, poisoned.data(),
                                                         uint32_t(poisoned.size()), &written),
              ZELK_RDB_FAIL);
    EXPECT_EQ(poisoned, Bytes(flat.size() - 1, 0xEE));

    // The caller descriptor of the same form: no str_to_id, names and groups alike.
    UserDescriptors user = UserDescriptors::from_states(flat);
    ASSERT_TRUE(user.ok());
    Db from_user;
    ASSERT_EQ(zelk_kw_states_data_deserialize_from_user(user.states(), &from_user.d), ZELK_RDB_OK);
    EXPECT_EQ(from_user->states_block->str_to_id, nullptr);
    EXPECT_STREQ(zelk_kw_states_data_get_state_name(from_user.d, 2), "b");
    EXPECT_EQ(from_user->last_state, 3);
    EXPECT_EQ(flat_of(from_user.d), flat);
    // A loaded database has no PM data: an add fails at the mirror, after naming.
    rdb::Printed p;
    uint16_t id = 0;
    EXPECT_EQ(zelk_kw_states_data_add_state(back.d, "new", &id), ZELK_RDB_FAIL);
    EXPECT_TRUE(p.has("zelk_kw_states_data_add_state_to_pm_data: _pm_states_data is NULL\n"));
    // The name was stored with the next id, 3 + 1 = 4, before the mirror step failed. A failed add
    // on a loaded database therefore does change it.
    EXPECT_EQ(zelk_state_block_set_lookup(back->states_block, "new"), 4);
    // This database is stopped by a different condition from the one above: it has no map from
    // names to ids to work with.
    EXPECT_EQ(zelk_kw_states_data_add_state(from_user.d, "x", &id), ZELK_RDB_FAIL);
    EXPECT_TRUE(p.has("_states_data->groups_block->str_to_id is NULL\n"));
}

// Every field of the form, cut: T says the bytes that are there, so each field's own message
// shows (bounds are taken against the buffer).
TEST(StatesData, ReaderNamesTheShortField) {
    const Bytes full = rdb::states_form(
        1, 2, 1, 1, rdb::block({rdb::state(1, "s")}), rdb::block({rdb::state(1, "g")}),
        rdb::block({rdb::state(1, "k")}), rdb::block({rdb::group(1, {1})}));
    // states block at 14 (4 + 18), groups at 36 (4 + 18), keys at 58 (4 + 18), groups' records
    // at 80 (4 + 18).
    struct Case {
        // How many leading bytes of the form are kept. The header takes 14 bytes: 4 for T, 4 for
        // the version and 2 for each last id. A cut of 9 leaves one byte of last_state, and a cut
        // of 20 leaves the whole states length but 2 of its 18 body bytes.
        uint32_t cut;
        const char *message;
    } cases[] = {
        {3, "invalid format, ser_len\n"},
        {6, "invalid format, version\n"},
        {9, "invalid format, last_state\n"},
        {11, "invalid format, last_group\n"},
        {13, "invalid format, last_group\n"},
        {16, "invalid format, states_block\n"},
        {20, "invalid format, states_block block\n"},
        {38, "invalid format, groups_block\n"},
        {50, "invalid format, groups_block block\n"},
        {60, "invalid format, keys_block\n"},
        {70, "invalid format, states_block block\n"},
        {82, "invalid format, group_states_block\n"},
        {90, "invalid format, group_states_block block\n"},
    };
    // Guards the offsets used in the table: 14 + 4 * 22 = 102. If the record layout changes, this
    // fails before the cuts start to land in other fields.
    ASSERT_EQ(full.size(), 102u);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cut);
        Bytes cut(full.begin(), full.begin() + c.cut);
        // T is rewritten to the cut size, or the reader would refuse the form for its total length
        // before reaching the shortened field. With 3 bytes there is no room for T, and that is
        // the case being tested.
        if (c.cut >= 4)
            std::memcpy(cut.data(), &c.cut, 4);
        const int pm0 = zelk_pmglob_memory_get_alloc_total();
        {
            rdb::Printed p;
            int rc = -1;
            Db d = load(cut, nullptr, &rc);
            EXPECT_EQ(rc, ZELK_RDB_FAIL);
            EXPECT_TRUE(p.has(std::string("zelk_kw_states_data_flat_deserialize: ") + c.message))
                << p.out.text();
        }
        // Measured after the inner scope has closed, so whatever the reader had allocated before
        // it met the short field must have been given back.
        EXPECT_EQ(zelk_pmglob_memory_get_alloc_total(), pm0);
    }
}

TEST(StatesData, ReaderRefusesBadLengthsAndIds) {
    const Bytes empty_block = rdb::block({});
    auto with_states = [&](uint16_t last, std::vector<Bytes> states) {
        return rdb::states_form(1, last, 0, 0, rdb::block(states), empty_block, empty_block,
                                empty_block);
    };
    Bytes huge_len = with_states(1, {});
    const uint32_t all_ones = 0xFFFFFFFF;
    // Offset 14 is the length of the states block. Its body starts at 18, and 18 + 0xFFFFFFFF
    // wraps to 17 in 32 bits, so a bounds check done by adding the two would pass. Padding the
    // form and correcting T leaves this length as the one thing wrong.
    std::memcpy(huge_len.data() + 14, &all_ones, 4);
    huge_len.resize(huge_len.size() + 40, 0);
    const uint32_t huge_total = uint32_t(huge_len.size());
    std::memcpy(huge_len.data(), &huge_total, 4);
    Bytes t_above = with_states(1, {rdb::state(1, "a")});
    const uint32_t too_long = uint32_t(t_above.size() + 1);
    std::memcpy(t_above.data(), &too_long, 4);
    // Kept in a named string because the table stores its c_str(), which has to stay valid until
    // the loop is done.
    const std::string t_above_message = "ser_len " + std::to_string(too_long) + ", _buf_len " +
                                        std::to_string(t_above.size()) + "\n";
    // Both group forms declare last group 1, so record id 0 lies just below the valid range and
    // record id 2 just above it.
    Bytes group_zero = rdb::states_form(1, 0, 1, 0, empty_block, empty_block, empty_block,
                                        rdb::block({rdb::group(0, {})}));
    Bytes group_above = rdb::states_form(1, 0, 1, 0, empty_block, rdb::block({rdb::state(1, "g")}),
                                         empty_block, rdb::block({rdb::group(2, {})}));
    struct Case {
        const char *what;
        Bytes form;
        const char *message;
    } cases[] = {
        {"block length 0xFFFFFFFF", huge_len, "invalid format, states_block block\n"},
        {"T above the buffer", t_above, t_above_message.c_str()},
        {"T below 4", Bytes{3, 0, 0, 0}, "ser_len 3, _buf_len 4\n"},
        {"a state id 0", with_states(3, {rdb::state(0, "z")}), "deserialize() failed\n"},
        {"an id above last_state", with_states(3, {rdb::state(4, "a")}), "deserialize() failed\n"},
        {"two names with id 3", with_states(3, {rdb::state(3, "a"), rdb::state(3, "b")}),
         "deserialize() failed\n"},
        {"a group record of id 0", group_zero, "deserialize() failed\n"},
        {"a group record above last_group", group_above, "deserialize() failed\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const int pm0 = zelk_pmglob_memory_get_alloc_total();
        {
            rdb::Printed p;
            int rc = -1;
            Db d = load(c.form, nullptr, &rc);
            EXPECT_EQ(rc, ZELK_RDB_FAIL);
            EXPECT_TRUE(p.has(c.message)) << p.out.text();
        }
        EXPECT_EQ(zelk_pmglob_memory_get_alloc_total(), pm0);
    }
    // The same ids through a caller descriptor.
    UserDescriptors user =
        UserDescriptors::from_states(with_states(3, {rdb::state(3, "a"), rdb::state(5, "b")}));
    ASSERT_TRUE(user.ok());
    Db d;
    EXPECT_EQ(zelk_kw_states_data_deserialize_from_user(user.states(), &d.d), ZELK_RDB_FAIL);
    EXPECT_EQ(d.d, nullptr);
}

// A policy whose previous set came from caller memory can derive (stateless policies still
// work) but cannot name: the previous ids cannot be looked up by name.
TEST(StatesData, DerivedFromCallerMemory) {
    const Bytes form = form_with(2, {{1, "a"}, {2, "b"}});
    UserDescriptors user = UserDescriptors::from_states(form);
    Db prev;
    ASSERT_EQ(zelk_kw_states_data_deserialize_from_user(user.states(), &prev.d), ZELK_RDB_OK);
    Db d(prev.d);
    ASSERT_NE(d.d, nullptr);
    rdb::Printed p;
    uint16_t id = 0;
    // Even a name the previous policy has is refused. Treating it as new would give it a second id
    // while prev holds it as 1, so the add stops before storing anything and the name map stays
    // empty.
    EXPECT_EQ(zelk_kw_states_data_add_state(d.d, "a", &id), ZELK_RDB_FAIL);
    EXPECT_TRUE(p.has("zelk_kw_states_data_add_state: persistent_to has no str_to_id\n"));
    EXPECT_EQ(zelk_kw_states_data_add_key(d.d, "k", &id), ZELK_RDB_FAIL);
    EXPECT_EQ(zelk_kw_states_data_add_group(d.d, "g", 1, &id), ZELK_RDB_FAIL);
    EXPECT_EQ(zelk_hash_nelements(d->states_block->str_to_id), 0u);
    ASSERT_EQ(zelk_kw_states_data_serialize(d.d), ZELK_RDB_OK);
}

// The compile cache: reset, compile names in S derived from P, write the PM data; S' derived
// from P names them again with the same ids, past the 2048-bucket wrap of the id hash.
TEST(StatesData, PmDataReplaysWithTheSameIds) {
    Db p = load(form_with(4, {{1, "a"}, {4, "d"}}, 2, {{2, "k2"}}));
    ASSERT_NE(p.d, nullptr);
    Db s(p.d);
    // Done before the first name, so that the PM data written further down covers exactly what
    // this compile adds.
    ASSERT_EQ(zelk_kw_states_data_reset_pm_data(s.d), ZELK_RDB_OK);
    std::vector<std::string> names;
    for (int i = 0; i < 3000; ++i)
        names.push_back("s" + std::to_string(i));
    // P leaves 2 and 3 free and reserves 4, so s0 gets 2, s1 gets 3 and s2 gets 5. From there each
    // name gets its number plus 3, and s2999 ends at 3002.
    for (const std::string &n : names)
        add_state(s.d, n.c_str());
    EXPECT_EQ(add_state(s.d, "a"), 1); // from P: in the PM data too
    uint16_t g = 0, k = 0;
    // Naming s2999 again inside the call returns its existing id, so the group gets a real state
    // without a new one being created.
    ASSERT_EQ(zelk_kw_states_data_add_group(s.d, "grp", add_state(s.d, "s2999"), &g), ZELK_RDB_OK);
    ASSERT_EQ(zelk_kw_states_data_add_key(s.d, "k9", &k), ZELK_RDB_OK);
    ASSERT_EQ(zelk_kw_states_data_add_key(s.d, "k2", &k), ZELK_RDB_OK);
    EXPECT_EQ(k, 2);
    const Bytes pm = pm_data_of(s.d);
    // version and last ids 0, slots zero.
    EXPECT_EQ(rdb::get32(pm.data() + 4), 0u);
    EXPECT_EQ(pm[8] | pm[9] | pm[10] | pm[11] | pm[12] | pm[13], 0);
    EXPECT_EQ(pm_data_of(s.d), pm); // written once, the same every time
    const uint32_t l1 = rdb::get32(pm.data() + 14);
    // Walks the states block record by record. A record has 16 bytes before its name, with the
    // slot in bytes 8 to 15, then the name and its terminator: 17 + length in total, so s0 takes
    // 19 bytes. A stale pointer in a slot would make equal data differ between runs.
    for (uint32_t off = 18; off < 18 + l1;) {
        EXPECT_EQ(rdb::get32(pm.data() + off + 8) | rdb::get32(pm.data() + off + 12), 0u);
        off += 17 + uint32_t(std::strlen(reinterpret_cast<const char *>(pm.data() + off + 16)));
    }

    // Derived from the same P as s, so the same ids are free or reserved. The replay assigns ids
    // by the normal rule and compares them with the recorded ones, which works out only from the
    // same starting point.
    Db s2(p.d);
    uint32_t consumed = 0;
    Bytes longer = pm;
    longer.push_back(0x55);
    ASSERT_EQ(zelk_kw_states_data_add_serialized_pm_data(s2.d, longer.data(),
                                                         uint32_t(longer.size()), &consumed),
              ZELK_RDB_OK);
    EXPECT_EQ(consumed, pm.size());
    for (const std::string &n : names)
        EXPECT_EQ(zelk_state_block_set_lookup(s2->states_block, n.c_str()),
                  zelk_state_block_set_lookup(s.d->states_block, n.c_str()))
            << n;
    EXPECT_EQ(s2->last_state, s->last_state);
    EXPECT_EQ(zelk_state_block_set_lookup(s2->groups_block, "grp"), g);
    EXPECT_EQ(zelk_state_block_set_lookup(s2->keys_block, "k9"), 1); // the free key id
    EXPECT_EQ(zelk_state_block_set_lookup(s2->keys_block, "k2"), 2);
}

TEST(StatesData, PmDataConflictsFail) {
    Db p(nullptr);
    Db s(p.d);
    add_state(s.d, "x");
    uint16_t g = 0;
    ASSERT_EQ(zelk_kw_states_data_add_group(s.d, "grp", 1, &g), ZELK_RDB_OK);
    const Bytes pm = pm_data_of(s.d);
    struct Case {
        const char *what;
        std::vector<const char *> first; // named in S' before the replay
        // When set, the group name "another" takes group id 1 before the replay, so the recorded
        // grp gets 2. Likewise, naming "other" first pushes x from its recorded id 1 to 2. A
        // replay must fail here and not renumber, since the cached data refers to the recorded
        // ids.
        bool group_first;
        const char *message;
    } cases[] = {
        {"a conflicting state id", {"other"}, false, "state x, id 1, assigned id 2\n"},
        {"a group at another id", {}, true, "group grp, id 1, assigned id 2\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Db s2(p.d);
        for (const char *n : c.first)
            add_state(s2.d, n);
        if (c.group_first) {
            // Asking for a group's id creates the name when it is new, which occupies id 1 without
            // adding a state.
            ASSERT_EQ(zelk_kw_states_data_get_group_id(s2.d, "another", &g), ZELK_RDB_OK);
        }
        rdb::Printed printed;
        uint32_t consumed = 0;
        EXPECT_EQ(zelk_kw_states_data_add_serialized_pm_data(s2.d, pm.data(), uint32_t(pm.size()),
                                                             &consumed),
                  ZELK_RDB_FAIL);
        EXPECT_TRUE(printed.has(c.message)) << printed.out.text();
    }
    // A fresh database on the same P has no conflicting names, so the missing last byte is what
    // makes this replay fail.
    Db s3(p.d);
    uint32_t consumed = 0;
    EXPECT_EQ(zelk_kw_states_data_add_serialized_pm_data(s3.d, pm.data(), uint32_t(pm.size() - 1),
                                                         &consumed),
              ZELK_RDB_FAIL);
}

TEST(StatesData, AllocationFailuresLeaveNothing) {
    const Bytes prev_form = form_with(4, {{1, "a"}, {4, "d"}}, 1, {{1, "k"}});
    Bytes pm;
    {
        Db p = load(prev_form);
        Db s(p.d);
        add_state(s.d, "n1");
        uint16_t g = 0;
        ASSERT_EQ(zelk_kw_states_data_add_group(s.d, "g", 1, &g), ZELK_RDB_OK);
        // The replay input is built before failures are switched on, so it is complete and the
        // same for the whole run.
        pm = pm_data_of(s.d);
    }
    // Any call in the body may fail, so single results are not asserted. The body goes on only
    // where a step succeeded and gives back whatever it received; a partly filled database must
    // still be destroyable.
    with_alloc_failures([&] {
        zelk_kw_states_data *p = nullptr;
        uint32_t consumed = 0;
        if (!zelk_kw_states_data_flat_deserialize(prev_form.data(), uint32_t(prev_form.size()), &p,
                                                  &consumed))
            return;
        zelk_kw_states_data *d = nullptr;
        if (zelk_kw_states_data_new(&d, p, 1, 1)) {
            uint16_t id = 0;
            for (const char *n : {"a", "b", "c"})
                zelk_kw_states_data_add_state(d, n, &id);
            zelk_kw_states_data_add_group(d, "g", 2, &id);
            zelk_kw_states_data_add_key(d, "k", &id);
            const char **keys = nullptr;
            uint32_t n = 0;
            // This function and the unused-states one return 0 for success, while the others here
            // return a true value. The pointer is tested as well because success with nothing to
            // report yields NULL.
            if (zelk_kw_states_data_get_keys_map(d, &keys, &n) == 0 && keys)
                ZT_KFREE(keys, sizeof(*keys) * n, "test");
            uint16_t *unused = nullptr;
            if (zelk_kw_states_data_unsused_persistance_states(d, &unused, &n) == 0 && unused)
                ZT_KFREE(unused, sizeof(*unused) * n, "test");
            uint32_t len = 0;
            if (zelk_kw_states_data_get_pm_data_serialized_len(d, &len)) {
                Bytes out(len);
                zelk_kw_states_data_pm_data_serialize(d, out.data(), len, &len);
            }
            // The flat length is available only after the compile step, so the order of the two
            // conditions matters.
            if (zelk_kw_states_data_serialize(d) &&
                zelk_kw_states_data_get_flat_serialized_len(d, &len)) {
                Bytes out(len);
                zelk_kw_states_data_flat_serialize_to_user(d, out.data(), len, &len);
            }
            zelk_kw_states_data_destroy(d);
        }
        if (zelk_kw_states_data_new(&d, p, 1, 1)) {
            if (zelk_kw_states_data_reset_pm_data(d))
                zelk_kw_states_data_add_serialized_pm_data(d, pm.data(), uint32_t(pm.size()),
                                                           &consumed);
            zelk_kw_states_data_destroy(d);
        }
        // The predecessor goes last, after both databases derived from it in turn have been
        // destroyed.
        zelk_kw_states_data_destroy(p);
    });
}
