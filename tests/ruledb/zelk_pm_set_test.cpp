// PM sets: references and the list shared by uuid, chains of derived sets, the flat form and
// the caller descriptor round trip, sharing the list with another loaded copy, the PM data,
// and the forwarders' answers.
#include "ruledb/zelk_pm_set.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "foundation/zelk_alloc.h"
#include "pm/zelk_pm_handle.h"
#include "ruledb_support.h"
#include "support/alloc_failures.h"
#include "support/output_capture.h"
#include "support/pm_set_descriptors.h"
#include "support/pm_started.h"

using rdb::Bytes;

namespace {

// Exercises PM sets through creation, sharing, flattening, loading and destruction, and checks
// what each step leaves behind. The fixture notes the number of live sets before a test and
// demands the same number after it, so every test must drop each reference it takes. Many tests
// build one named and compiled set, flatten it to bytes and load those bytes back, directly or
// through caller descriptors. Sets copied in from descriptors go on a list keyed by uuid, which is
// state shared between tests, so a test that redirects the list must switch it back before it
// ends.
class PmSet : public PmStarted {
  protected:
    void SetUp() override {
        PmStarted::SetUp();
        // Read after the base set-up, so sets that already exist by then are not charged to the
        // test.
        sets0_ = zelk_pm_set_test_count();
    }
    void TearDown() override {
        // Checked before the base tear-down. A higher count means a leaked reference, a lower one
        // a destroy too many.
        EXPECT_EQ(zelk_pm_set_test_count(), sets0_);
        PmStarted::TearDown();
    }

    // A compiled set: states a, b, c; group g1 {a, b}; key k; f as inspect and as vqcode in
    // group 2.
    static zelk_pm_set *compiled_set() {
        // The caller owns the one reference returned here and must destroy it or pass it on to a
        // derived set.
        zelk_pm_set *set = nullptr;
        EXPECT_EQ(zelk_pm_set_new(&set, nullptr), 0);
        if (!set)
            return nullptr;
        // Names go in before the compile, which builds the group records that the flat form needs.
        name_all(set);
        EXPECT_EQ(zelk_pm_set_compile(set), 0);
        return set;
    }
    // Ids follow the order of adding and start at 1: a, b and c become 1, 2 and 3, and g1 holds 1
    // and 2. Adding the same names to a derived set yields the same ids, which the PM data test
    // relies on. A failed ASSERT leaves only this helper, not the calling test.
    static void name_all(zelk_pm_set *set) {
        zelk_kw_states_data *states = nullptr;
        zelk_kw_inspect_data *inspect = nullptr;
        ASSERT_EQ(zelk_pm_set_get_states_data(set, &states), 0);
        ASSERT_EQ(zelk_pm_set_get_inspect_data(set, &inspect), 0);
        uint16_t id = 0;
        for (const char *s : {"a", "b", "c"})
            EXPECT_EQ(zelk_kw_states_data_add_state(states, s, &id), ZELK_RDB_OK);
        EXPECT_EQ(zelk_kw_states_data_add_group(states, "g1", 1, &id), ZELK_RDB_OK);
        EXPECT_EQ(zelk_kw_states_data_add_group(states, "g1", 2, &id), ZELK_RDB_OK);
        EXPECT_EQ(zelk_kw_states_data_add_key(states, "k", &id), ZELK_RDB_OK);
        uint32_t f = 0;
        // The last argument is the engine type, so one name with two types makes two separate
        // entries, 1 and 2 in the function map.
        EXPECT_EQ(zelk_kw_inspect_data_add_func(inspect, "f", 2, &f, 0), ZELK_RDB_OK);
        EXPECT_EQ(zelk_kw_inspect_data_add_func(inspect, "f", 2, &f, 1), ZELK_RDB_OK);
    }
    static Bytes flat_of(zelk_pm_set *set) {
        uint32_t len = 0;
        EXPECT_EQ(zelk_pm_set_get_flat_serialized_len(set, &len), 0);
        // The filler is not zero, so a pointer slot the serializer skipped would show up in the
        // test that expects zeros there.
        Bytes b(len, 0xEE);
        EXPECT_EQ(zelk_pm_set_flat_serialize_to_user(set, b.data(), len), 0);
        return b;
    }
    // The names and ids a matcher of the set reads.
    static void expect_named(zelk_pm_set *set) {
        zelk_kw_states_data *states = nullptr;
        zelk_kw_inspect_data *inspect = nullptr;
        ASSERT_EQ(zelk_pm_set_get_states_data(set, &states), 0);
        ASSERT_EQ(zelk_pm_set_get_inspect_data(set, &inspect), 0);
        EXPECT_STREQ(zelk_kw_states_data_get_state_name(states, 1), "a");
        EXPECT_STREQ(zelk_kw_states_data_get_state_name(states, 3), "c");
        EXPECT_STREQ(zelk_kw_states_data_get_group_name(states, 1), "g1");
        EXPECT_STREQ(zelk_kw_states_data_get_key_name(states, 1), "k");
        const zelk_state_group_s *g = nullptr;
        ASSERT_EQ(zelk_kw_states_data_get_group(states, 1, &g), ZELK_RDB_OK);
        EXPECT_EQ(g->n, 2u);
        // Index 1 is the second member of g1, which is b with id 2.
        EXPECT_EQ(zelk_state_group_state_at(g, 1), 2);
        zelk_inspect_func_map_entry *map = nullptr;
        uint32_t n = 0;
        ASSERT_EQ(zelk_pm_set_get_inspect_func_map(set, &map, &n), 0);
        // The map is indexed by id and slot 0 belongs to no function, so two functions give a
        // length of 3. In the same way the single key below gives a length of 2.
        ASSERT_EQ(n, 3u);
        EXPECT_EQ(map[1].engine_type, 0u);
        EXPECT_EQ(map[2].engine_type, 1u);
        EXPECT_EQ(map[2].group, 2u);
        EXPECT_STREQ(map[2].name, "f");
        // The array belongs to the caller and goes back with the length that came with it.
        zelk_pm_set_inspect_func_map_destructor(map, n);
        const char **keys = nullptr;
        ASSERT_EQ(zelk_pm_set_get_state_keys_map(set, &keys, &n), 0);
        ASSERT_EQ(n, 2u);
        EXPECT_STREQ(keys[1], "k");
        zelk_pm_set_state_keys_map_destructor(keys, n);
    }

  private:
    int sets0_ = 0;
};

} // namespace

TEST_F(PmSet, CopiesOfOneUuidShareOneSet) {
    zelk_pm_set *src = compiled_set();
    ASSERT_NE(src, nullptr);
    // The descriptors are built from the flat bytes of src, so every copy made from them carries
    // the uuid of src.
    UserDescriptors user = UserDescriptors::from_pm_set(flat_of(src));
    ASSERT_TRUE(user.ok());
    zelk_pm_set *a = nullptr, *b = nullptr;
    ASSERT_EQ(zelk_pm_set_copy_from_user(user.pm_set(), &a), 0);
    ASSERT_EQ(zelk_pm_set_copy_from_user(user.pm_set(), &b), 0);
    EXPECT_EQ(a, b);
    // The second copy found the first by its uuid and took a reference to it instead of building
    // another set.
    EXPECT_EQ(zelk_pm_set_test_refcount(a), 2);
    zelk_pmglob_uuid *uuid = nullptr;
    // The uuid comes from src rather than from a copy, because it is used again after the last
    // copy has been destroyed.
    ASSERT_EQ(zelk_pm_set_get_uuid(src, &uuid), 0);
    zelk_pm_set *c = nullptr;
    ASSERT_EQ(zelk_pm_set_add_ref_to_instance(uuid, &c), 0); // as a loaded matcher does
    EXPECT_EQ(c, a);
    zelk_pm_set_destroy(c);
    zelk_pm_set_destroy(a);
    zelk_pm_set_destroy(b);
    rdb::Printed p;
    // The third destroy dropped the last reference and took the set off the list, so the uuid is
    // no longer found. The failed call also clears c, which still held the old pointer.
    EXPECT_EQ(zelk_pm_set_add_ref_to_instance(uuid, &c), -1);
    EXPECT_EQ(c, nullptr);
    EXPECT_TRUE(p.has("zelk_pm_set_add_ref_to_instance: zelk_pm_set_get_instance() failed, uid <"));
    zelk_pm_set_destroy(src); // never listed
}

TEST_F(PmSet, DerivedSetsAndChains) {
    zelk_pm_set *a = nullptr, *b = nullptr;
    ASSERT_EQ(zelk_pm_set_new(&a, nullptr), 0);
    ASSERT_EQ(zelk_pm_set_new(&b, a), 0); // b takes over the caller's reference to a
    EXPECT_EQ(b->prev, a);
    EXPECT_EQ(zelk_pm_set_test_refcount(a), 1);
    EXPECT_EQ(b->states_data->persistent_to, a->states_data);
    EXPECT_EQ(b->states_data->version, 2u);
    EXPECT_EQ(zelk_pm_set_destroy(b), 0); // frees b, then a
    {
        zelk_pm_set *chain = nullptr;
        ASSERT_EQ(zelk_pm_set_new(&chain, nullptr), 0);
        // The first set has version 1 and each derived set adds one, so 199 rounds end at version
        // 200. Every set holds the only reference to its predecessor, so chain is the one pointer
        // that still has to be destroyed.
        for (int i = 1; i < 200; ++i) {
            zelk_pm_set *next = nullptr;
            ASSERT_EQ(zelk_pm_set_new(&next, chain), 0);
            chain = next;
        }
        EXPECT_EQ(chain->states_data->version, 200u);
        rdb::Printed p;
        // One destroy must release all 200 sets. The empty output shows that no step complained,
        // and the count in TearDown shows that none was left.
        EXPECT_EQ(zelk_pm_set_destroy(chain), 0);
        EXPECT_EQ(p.out.text(), "");
    }
    rdb::Printed p;
    EXPECT_EQ(zelk_pm_set_destroy(nullptr), -1);
    EXPECT_TRUE(p.has("zelk_pm_set_destroy: _pm_set is NULL\n"));
    EXPECT_EQ(zelk_pm_set_new(nullptr, nullptr), -1);
}

TEST_F(PmSet, RoundTripThroughTheFlatFormAndCallerMemory) {
    zelk_pm_set *set = compiled_set();
    ASSERT_NE(set, nullptr);
    expect_named(set);
    const Bytes flat = flat_of(set);
    zelk_pm_set *loaded = nullptr;
    ASSERT_EQ(zelk_pm_set_flat_deserialize(flat.data(), uint32_t(flat.size()), &loaded), 0);
    EXPECT_EQ(zelk_pmglob_uuid_cmp(&loaded->uuid, &set->uuid), 0);
    expect_named(loaded);
    // Flattening the loaded set must give the very same bytes, which also covers fields that
    // expect_named does not read.
    EXPECT_EQ(flat_of(loaded), flat);
    UserDescriptors user = UserDescriptors::from_pm_set(flat);
    ASSERT_TRUE(user.ok());
    zelk_pm_set *copied = nullptr;
    ASSERT_EQ(zelk_pm_set_copy_from_user(user.pm_set(), &copied), 0);
    expect_named(copied);
    EXPECT_EQ(flat_of(copied), flat);
    // No heap address travels in the form: every pointer slot is zero.
    const Bytes again = flat_of(set);
    EXPECT_EQ(again, flat);
    // The states part starts at byte 16 with its own length. The length of its state records is 14
    // bytes further in, and the records themselves follow at 18.
    const uint32_t states_len = rdb::get32(flat.data() + 16);
    const uint32_t l1 = rdb::get32(flat.data() + 16 + 14);
    // In each record bytes 8 to 15 are the pointer slot and the name starts at byte 16 with a
    // closing zero. A record therefore takes 17 bytes plus the name length, for example 18 for
    // "a".
    for (uint32_t off = 16 + 18; off < 16 + 18 + l1;) {
        EXPECT_EQ(rdb::get32(flat.data() + off + 8) | rdb::get32(flat.data() + off + 12), 0u);
        off += 17 + uint32_t(std::strlen(reinterpret_cast<const char *>(flat.data() + off + 16)));
    }
    // Function records begin 12 bytes after the end of the states part. Only the first record is
    // checked, at its bytes 16 to 23.
    const uint8_t *funcs = flat.data() + 16 + states_len + 12;
    EXPECT_EQ(rdb::get32(funcs + 16) | rdb::get32(funcs + 20), 0u);
    zelk_pm_set_destroy(copied);
    zelk_pm_set_destroy(loaded);
    zelk_pm_set_destroy(set);
}

TEST_F(PmSet, FlatFormLengthsAreExact) {
    zelk_pm_set *set = nullptr;
    ASSERT_EQ(zelk_pm_set_new(&set, nullptr), 0);
    uint32_t len = 0;
    EXPECT_EQ(zelk_pm_set_get_flat_serialized_len(set, &len), -1); // no group records yet
    ASSERT_EQ(zelk_pm_set_compile(set), 0);
    const Bytes flat = flat_of(set);
    // The buffer length must match exactly, so one byte too many is refused just like one too few.
    for (int delta : {-1, 1}) {
        SCOPED_TRACE(delta);
        Bytes poisoned(flat.size() + delta, 0xEE);
        rdb::Printed p;
        EXPECT_EQ(
            zelk_pm_set_flat_serialize_to_user(set, poisoned.data(), uint32_t(poisoned.size())),
            -1);
        // The length is checked before anything is written, so the filler is intact, and the
        // refusal leaves no extra reference on the set.
        EXPECT_EQ(poisoned, Bytes(flat.size() + delta, 0xEE));
        EXPECT_EQ(zelk_pm_set_test_refcount(set), 1);
        EXPECT_TRUE(p.has("zelk_pm_set_flat_serialize_to_user: ser_len "));
    }
    // Each case breaks the form at a different point and names the message of the check that must
    // catch it. A surplus byte is found after both parts were read, 15 bytes end before the states
    // part at byte 16, and a missing last byte cuts into the inspect part.
    struct Case {
        Bytes bytes;
        const char *message;
    } cases[] = {
        {[&] {
             Bytes b = flat;
             b.push_back(0);
             return b;
         }(),
         "zelk_pm_set_flat_deserialize: invalid format 1\n"},
        {Bytes(flat.begin(), flat.begin() + 15), "zelk_pm_set_flat_deserialize: invalid format\n"},
        {Bytes(flat.begin(), flat.end() - 1),
         "zelk_pm_set_flat_deserialize: zelk_kw_inspect_data_flat_deserialize() failed\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        rdb::Printed p;
        // Starts as a non-null junk value, so a null afterwards proves that the failing call
        // cleared it.
        zelk_pm_set *out = reinterpret_cast<zelk_pm_set *>(0x1);
        EXPECT_EQ(zelk_pm_set_flat_deserialize(c.bytes.data(), uint32_t(c.bytes.size()), &out), -1);
        EXPECT_EQ(out, nullptr);
        EXPECT_TRUE(p.has(c.message)) << p.out.text();
    }
    zelk_pm_set_destroy(set);
}

TEST_F(PmSet, FiniWithAListedSetWarnsAndLeavesIt) {
    zelk_pm_set *src = compiled_set();
    UserDescriptors user = UserDescriptors::from_pm_set(flat_of(src));
    zelk_pm_set *listed = nullptr;
    ASSERT_EQ(zelk_pm_set_copy_from_user(user.pm_set(), &listed), 0);
    {
        rdb::Printed p(ZELK_DEBUG_SEVERITY_NOTICE);
        zelk_pm_set_fini();
        EXPECT_TRUE(p.has("zelk_pm_set_fini: Called while PM_SETs exists.\n"));
    }
    // The set stays usable after the call and its reference still belongs to the test, which has
    // to destroy it as usual.
    EXPECT_EQ(zelk_pm_set_test_refcount(listed), 1);
    expect_named(listed);
    zelk_pm_set_destroy(listed);
    zelk_pm_set_destroy(src);
}

// A second loaded copy hands its storage over: sets copied in are listed there, under its lock.
TEST_F(PmSet, SharedListOfAnotherCopy) {
    zelk_pm_set *src = compiled_set();
    UserDescriptors user = UserDescriptors::from_pm_set(flat_of(src));
    // Saved by value, because this record is what puts the module back on its own lists at the
    // end.
    const zelk_pm_global_data own = *zelk_pm_get_global_data();
    ASSERT_NE(own.pm_set_global_data, nullptr);
    vqlock lock{};
    ASSERT_EQ(vqlock_lock_init(&lock, "other copy", 0), 0);
    int lock_init = 1;
    zelk_pm_h *pm_head = nullptr;
    zelk_pm_set *set_head = nullptr;
    // The record holds only pointers, to the lock, to its flag and to the list head. They point at
    // locals here, so the module may use them only while this test runs.
    zelk_pm_set_globals sets{&lock, &lock_init, &set_head};

    // A refused record changes neither list.
    zelk_pm_h **pm_list = zelk_pm_list_head;
    // The first round passes no set record at all, the second one that lacks its flag pointer. The
    // PM part is complete both times, so an unchanged PM list shows that the set record is checked
    // before either part is switched.
    for (bool record : {false, true}) {
        zelk_pm_set_globals broken{&lock, nullptr, &set_head}; // no flag pointer
        zelk_pm_global_data refused{&lock, &lock_init, &pm_head, record ? &broken : nullptr};
        EXPECT_EQ(zelk_pm_set_global_data(&refused), -1);
        EXPECT_EQ(zelk_pm_list_head, pm_list);
    }
    EXPECT_EQ(zelk_pm_set_set_global_data(nullptr), -1);
    zelk_pm_set *here = nullptr;
    ASSERT_EQ(zelk_pm_set_copy_from_user(user.pm_set(), &here), 0);
    // After the refusals a copied set still goes on the module's own list, so the other head stays
    // empty.
    EXPECT_EQ(set_head, nullptr);
    zelk_pm_set_destroy(here);

    zelk_pm_global_data other{&lock, &lock_init, &pm_head, &sets};
    ASSERT_EQ(zelk_pm_set_global_data(&other), 0);
    zelk_pm_set *there = nullptr;
    ASSERT_EQ(zelk_pm_set_copy_from_user(user.pm_set(), &there), 0);
    EXPECT_EQ(set_head, there);
    EXPECT_EQ(*static_cast<zelk_pm_set_globals *>(own.pm_set_global_data)->list, nullptr);
    // Destroyed while the other list is still in use, so that the set is unlinked from the list
    // that holds it.
    zelk_pm_set_destroy(there);
    EXPECT_EQ(set_head, nullptr);
    // The own record must be back before the lock is terminated and the local list head goes out
    // of scope.
    ASSERT_EQ(zelk_pm_set_global_data(&own), 0);
    vqlock_lock_term(&lock);
    zelk_pm_set_destroy(src);
}

// Without the list lock (a record whose flag says it was never made) the operations report it
// and go on unlocked.
TEST_F(PmSet, WithoutTheLockTheOperationsSayItAndGoOn) {
    zelk_pm_set *src = compiled_set();
    UserDescriptors user = UserDescriptors::from_pm_set(flat_of(src));
    vqlock no_mutex{};
    int never = 0;
    zelk_pm_set *head = nullptr;
    const zelk_pm_set_globals unmade{&no_mutex, &never, &head};
    // This call replaces the set record alone and leaves the PM list as it is. The record is
    // accepted because its pointers are all present, even though the flag behind one of them is 0.
    ASSERT_EQ(zelk_pm_set_set_global_data(&unmade), 0);
    zelk_pm_set *set = nullptr;
    {
        OutputCapture out;
        ASSERT_EQ(zelk_pm_set_copy_from_user(user.pm_set(), &set), 0);
        EXPECT_TRUE(out.contains("Assert at (")) << out.text();
        EXPECT_TRUE(
            out.contains("zelk_pm_set_copy_from_user:\tPM set data lock is not initialized\n"))
            << out.text();
        EXPECT_TRUE(out.contains("zelk_pm_set_get_instance: zelk pm set data list lock assertion "
                                 "failed!\n"));
    }
    // The set was linked into the list in spite of the missing lock.
    EXPECT_EQ(head, set);
    {
        // Keeps the lock messages expected from the destroy out of the test output.
        OutputCapture out;
        EXPECT_EQ(zelk_pm_set_destroy(set), 0);
    }
    EXPECT_EQ(head, nullptr);
    // The lock, the flag and the head are locals, so the module has to leave them before the test
    // returns.
    ASSERT_EQ(zelk_pm_set_set_global_data(zelk_pm_set_get_global_data()), 0);
    zelk_pm_set_destroy(src);
}

TEST_F(PmSet, TwoThreadsCopyAndDestroyOneUuid) {
    zelk_pm_set *src = compiled_set();
    UserDescriptors user = UserDescriptors::from_pm_set(flat_of(src));
    std::atomic<bool> failed{false};
    auto worker = [&] {
        // Depending on timing, a copy either finds the other thread's set or builds a new one
        // while the last reference is being dropped. Reading state 2, which is b, touches the
        // set's content, so a set freed too early can show up here.
        for (int round = 0; round < 10000; ++round) {
            zelk_pm_set *set = nullptr;
            if (zelk_pm_set_copy_from_user(user.pm_set(), &set) != 0 || !set ||
                zelk_kw_states_data_get_state_name(set->states_data, 2)[0] != 'b') {
                failed = true;
                return;
            }
            zelk_pm_set_destroy(set);
        }
    };
    std::thread t1(worker), t2(worker);
    t1.join();
    t2.join();
    EXPECT_FALSE(failed);
    zelk_pmglob_uuid *uuid = nullptr;
    zelk_pm_set_get_uuid(src, &uuid);
    zelk_pm_set *none = nullptr;
    // Both threads gave back each reference they took, so nothing is listed under the uuid any
    // more.
    EXPECT_EQ(zelk_pm_set_add_ref_to_instance(uuid, &none), -1);
    zelk_pm_set_destroy(src);
}

// The compile cache: a set derived from P resets its PM data, compiles, writes them; a second
// set derived from P takes them back with the same ids.
TEST_F(PmSet, PmData) {
    zelk_pm_set *p = compiled_set();
    // Brings the count to 2. The sets s and s2 take over one reference each, so p is never
    // destroyed by name and goes with the last of them.
    zelk_pm_set_increase_refcount(p); // each derived set takes over one
    zelk_pm_set *s = nullptr, *s2 = nullptr;
    ASSERT_EQ(zelk_pm_set_new(&s, p), 0);
    ASSERT_EQ(zelk_pm_set_reset_pm_data(s), 0);
    name_all(s);
    zelk_kw_states_data *states = nullptr;
    zelk_pm_set_get_states_data(s, &states);
    uint16_t id = 0;
    ASSERT_EQ(zelk_kw_states_data_add_state(states, "d", &id), ZELK_RDB_OK);
    // The names added before took 1 to 3 again, so the new state gets the next id.
    EXPECT_EQ(id, 4);
    uint32_t len = 0;
    ASSERT_EQ(zelk_pm_set_get_pm_data_serialized_len(s, &len), 0);
    Bytes pm(len);
    for (uint32_t wrong : {len - 1, len + 1}) {
        Bytes b(wrong);
        rdb::Printed printed;
        EXPECT_EQ(zelk_pm_set_get_pm_data_serialize(s, b.data(), wrong), -1);
        EXPECT_TRUE(printed.has("zelk_pm_set_get_pm_data_serialize: invalid format: inspect_len "));
    }
    ASSERT_EQ(zelk_pm_set_get_pm_data_serialize(s, pm.data(), len), 0);
    ASSERT_EQ(zelk_pm_set_compile(s), 0);

    ASSERT_EQ(zelk_pm_set_new(&s2, p), 0);
    Bytes longer = pm;
    longer.push_back(0);
    // A byte too many and a byte too few are both refused, and s2 must still accept the correct
    // data afterwards.
    EXPECT_EQ(zelk_pm_set_add_pm_data(s2, longer.data(), uint32_t(longer.size())), -1);
    EXPECT_EQ(zelk_pm_set_add_pm_data(s2, pm.data(), len - 1), -1);
    ASSERT_EQ(zelk_pm_set_add_pm_data(s2, pm.data(), len), 0);
    // The state d was never added to s2 by name, so both it and its id 4 come from the PM data.
    EXPECT_EQ(zelk_state_block_set_lookup(s2->states_data->states_block, "d"), 4);
    // Both p and the PM data hold just the key k, so the key maps agree. The states a, b and c of
    // p all occur in the data too, which is why none is reported as unused below.
    EXPECT_EQ(zelk_pm_set_is_state_key_map_identical_to_persistance(s2), 1);
    uint16_t *unused = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(zelk_pm_set_get_unused_persistance_states(s2, &unused, &n), 0);
    EXPECT_EQ(n, 0u);
    zelk_pm_set_unused_states_destructor(unused, n);

    // A loaded set has no PM data.
    const Bytes flat = flat_of(p);
    zelk_pm_set *loaded = nullptr;
    ASSERT_EQ(zelk_pm_set_flat_deserialize(flat.data(), uint32_t(flat.size()), &loaded), 0);
    {
        rdb::Printed printed;
        EXPECT_EQ(zelk_pm_set_get_pm_data_serialized_len(loaded, &len), -1);
        EXPECT_TRUE(printed.has("_pm_states_data is NULL\n"));
        EXPECT_EQ(zelk_pm_set_add_pm_data(loaded, pm.data(), uint32_t(pm.size())), -1);
    }
    zelk_pm_set_destroy(loaded);
    zelk_pm_set_destroy(s2);
    // Drops the last reference to p as well.
    zelk_pm_set_destroy(s);
}

// The forwarders keep each convention: 0 / -1 from this module, the identity's own 1 / 0.
TEST_F(PmSet, ForwardersAndDestructors) {
    const char **keys = nullptr;
    uint16_t *ids = nullptr;
    zelk_inspect_func_map_entry *map = nullptr;
    uint32_t n = 0;
    zelk_kw_states_data *states = nullptr;
    zelk_pmglob_uuid *uuid = nullptr;
    rdb::Printed p(ZELK_DEBUG_SEVERITY_INFO);
    EXPECT_EQ(zelk_pm_set_get_state_keys_map(nullptr, &keys, &n), -1);
    EXPECT_EQ(zelk_pm_set_get_unused_persistance_states(nullptr, &ids, &n), -1);
    EXPECT_EQ(zelk_pm_set_get_inspect_func_map(nullptr, &map, &n), -1);
    EXPECT_EQ(zelk_pm_set_get_states_data(nullptr, &states), -1);
    EXPECT_EQ(zelk_pm_set_get_uuid(nullptr, &uuid), -1);
    // Here 0 means "not identical" and is the answer for a null set too, unlike the -1 of the
    // calls around it.
    EXPECT_EQ(zelk_pm_set_is_state_key_map_identical_to_persistance(nullptr), 0);
    EXPECT_EQ(zelk_pm_set_compile(nullptr), -1);
    EXPECT_EQ(zelk_pm_set_reset_pm_data(nullptr), -1);
    EXPECT_EQ(zelk_pm_set_increase_refcount(nullptr), -1);
    EXPECT_EQ(zelk_pm_set_copy_from_user(nullptr, nullptr), -1);
    EXPECT_EQ(zelk_pm_set_flat_deserialize(nullptr, 0, nullptr), -1);
    EXPECT_TRUE(p.has("zelk_pm_set_flat_deserialize: invalid params: _user_states_data_buf"));
    zelk_pm_set *empty = nullptr;
    ASSERT_EQ(zelk_pm_set_new(&empty, nullptr), 0);
    // A set without keys is a success with a null array and length 0, so the destructor has to
    // accept that pair.
    EXPECT_EQ(zelk_pm_set_get_state_keys_map(empty, &keys, &n), 0);
    EXPECT_EQ(keys, nullptr);
    EXPECT_EQ(zelk_pm_set_is_state_key_map_identical_to_persistance(empty), 0);
    zelk_pm_set_state_keys_map_destructor(keys, n);
    // With a null array the length is only reported, and no entry is visited.
    zelk_pm_set_inspect_func_map_destructor(nullptr, 3);
    zelk_pm_set_unused_states_destructor(nullptr, 0);
    EXPECT_TRUE(
        p.has("zelk_pm_set_state_keys_map_destructor: 'keys map' array is NULL (length (0))\n"));
    EXPECT_TRUE(
        p.has("zelk_pm_set_inspect_func_map_destructor: '_funcs' array is NULL (length (3))\n"));
    EXPECT_TRUE(p.has("'unused_states' array is NULL (length (0))\n"));
    zelk_pm_set_destroy(empty);
}

TEST_F(PmSet, AllocationFailuresLeaveNothing) {
    zelk_pm_set *src = compiled_set();
    const Bytes flat = flat_of(src);
    UserDescriptors user = UserDescriptors::from_pm_set(flat);
    // The PM data are prepared before any failure is injected, so every run of the sweep starts
    // from valid input.
    Bytes pm;
    {
        zelk_pm_set *s = nullptr;
        // The extra reference goes to s and is dropped with it, which leaves src with its original
        // one.
        zelk_pm_set_increase_refcount(src);
        ASSERT_EQ(zelk_pm_set_new(&s, src), 0);
        name_all(s);
        uint32_t len = 0;
        ASSERT_EQ(zelk_pm_set_get_pm_data_serialized_len(s, &len), 0);
        pm.resize(len);
        ASSERT_EQ(zelk_pm_set_get_pm_data_serialize(s, pm.data(), len), 0);
        zelk_pm_set_destroy(s);
    }
    with_alloc_failures([&] {
        zelk_pm_set *copied = nullptr;
        if (zelk_pm_set_copy_from_user(user.pm_set(), &copied) == 0)
            zelk_pm_set_destroy(copied);
        zelk_pm_set *loaded = nullptr;
        if (zelk_pm_set_flat_deserialize(flat.data(), uint32_t(flat.size()), &loaded) == 0)
            zelk_pm_set_destroy(loaded);
        // Taken anew in each run, because the derived set uses it up. Without it, destroying s
        // would free src under the later runs.
        zelk_pm_set_increase_refcount(src);
        zelk_pm_set *s = nullptr;
        if (zelk_pm_set_new(&s, src) != 0) {
            zelk_pm_set_destroy(src); // the failed derive left the reference with us
            return;
        }
        if (zelk_pm_set_add_pm_data(s, pm.data(), uint32_t(pm.size())) == 0 &&
            zelk_pm_set_compile(s) == 0) {
            uint32_t len = 0;
            if (zelk_pm_set_get_flat_serialized_len(s, &len) == 0) {
                Bytes out(len);
                // The result is ignored, since success and failure alike must leave no memory
                // behind.
                zelk_pm_set_flat_serialize_to_user(s, out.data(), len);
            }
        }
        zelk_pm_set_destroy(s);
    });
    zelk_pm_set_destroy(src);
}
