// The inspection-function database: function ids across policies, the function map, the flat
// form and its reader, the caller descriptor, and the PM data.
#include "ruledb/zelk_kw_inspect_data.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/zelk_alloc.h"
#include "ruledb_support.h"
#include "support/alloc_failures.h"
#include "support/pm_set_descriptors.h"

using rdb::Bytes;

namespace {

// Owns one database. Where a database is derived from another, the tests declare the previous one
// first, so it is destroyed last and outlives those derived from it.
struct Db {
    zelk_kw_inspect_data *d = nullptr;
    Db() = default;
    explicit Db(zelk_kw_inspect_data *prev) {
        EXPECT_EQ(zelk_kw_inspect_data_new(&d, prev), ZELK_RDB_OK);
    }
    // Empties the source so that only one of the two destroys the database. Declaring the move
    // also rules out copies, which would destroy it twice.
    Db(Db &&o) noexcept : d(o.d) { o.d = nullptr; }
    ~Db() {
        if (d)
            zelk_kw_inspect_data_destroy(d);
    }
    zelk_kw_inspect_data *operator->() const { return d; }
};

// Does not check the result itself: a refused form shows as a null d, which the callers test. The
// local c stands in when the caller does not want the consumed length.
Db load(const Bytes &form, uint32_t *consumed = nullptr) {
    Db db;
    uint32_t c = 0;
    zelk_kw_inspect_data_flat_deserialize(form.data(), uint32_t(form.size()), &db.d,
                                          consumed ? consumed : &c);
    return db;
}

// For adds that must succeed; the name is printed on failure. Tests of refused adds call the
// database function directly.
uint32_t add(zelk_kw_inspect_data *d, const char *name, uint32_t group, uint32_t engine) {
    uint32_t id = 0;
    EXPECT_EQ(zelk_kw_inspect_data_add_func(d, name, group, &id, engine), ZELK_RDB_OK) << name;
    return id;
}

// Asks for the length, then writes into a buffer of just that size. The 0xEE fill exposes bytes
// that the writer leaves untouched.
Bytes flat_of(const zelk_kw_inspect_data *d) {
    uint32_t len = 0;
    EXPECT_EQ(zelk_kw_inspect_data_get_flat_serialized_len(d, &len), ZELK_RDB_OK);
    Bytes b(len, 0xEE);
    uint32_t written = 0;
    EXPECT_EQ(zelk_kw_inspect_data_flat_serialize_to_user(d, b.data(), len, &written), ZELK_RDB_OK);
    EXPECT_EQ(written, len);
    return b;
}

// Reads the PM data, which has the same layout as the flat form but holds only the functions added
// through this database.
Bytes pm_data_of(const zelk_kw_inspect_data *d) {
    uint32_t len = 0;
    EXPECT_EQ(zelk_kw_inspect_data_get_pm_data_serialized_len(d, &len), ZELK_RDB_OK);
    Bytes b(len, 0xEE);
    uint32_t written = 0;
    EXPECT_EQ(zelk_kw_inspect_data_pm_data_serialize(d, b.data(), len, &written), ZELK_RDB_OK);
    return b;
}

} // namespace

TEST(InspectData, KeysAndIdsAcrossPolicies) {
    Db d(nullptr);
    EXPECT_EQ(add(d.d, "f", 1, 0), 1u);
    EXPECT_EQ(add(d.d, "f", 2, 0), 2u); // another group
    EXPECT_EQ(add(d.d, "f", 1, 1), 3u); // vqcode
    // The key of name, group and engine type is already there, so the add returns the first id and
    // last_func_id stays at 3.
    EXPECT_EQ(add(d.d, "f", 1, 0), 1u); // again: nothing added
    EXPECT_EQ(d->last_func_id, 3u);
    EXPECT_EQ(zelk_hash_nelements(d->func_block->id_to_func), 3u);

    // Ids 1 and 3 are taken and the last id is 3, which leaves 2 as a hole for the derived
    // database to fill.
    Db prev = load(rdb::inspect_form(3, {rdb::func(1, 0, 0, "one"), rdb::func(3, 0, 1, "three")}));
    ASSERT_NE(prev.d, nullptr);
    Db next(prev.d);
    // New functions take the hole 2 first and then 4, the first id past the previous last one.
    EXPECT_EQ(add(next.d, "new", 0, 0), 2u);
    EXPECT_EQ(add(next.d, "newer", 0, 0), 4u);
    // A function the previous policy knew keeps its id, whatever was handed out before it.
    EXPECT_EQ(add(next.d, "three", 0, 1), 3u);
    EXPECT_EQ(add(next.d, "one", 0, 0), 1u);
    // The engine type differs from that of the known "one", so this is a new function and takes
    // the next id, 5.
    EXPECT_EQ(add(next.d, "one", 0, 1), 5u);
}

TEST(InspectData, FunctionMap) {
    Db d = load(rdb::inspect_form(5, {rdb::func(1, 7, 0, "a"), rdb::func(2, 8, 1, "b")}));
    ASSERT_NE(d.d, nullptr);
    zelk_inspect_func_map_entry *map = nullptr;
    uint32_t n = 0;
    // This call returns 0 on success and -1 on failure, unlike the neighbouring calls, where
    // ZELK_RDB_OK is nonzero.
    ASSERT_EQ(zelk_kw_inspect_data_get_func_map(d.d, &map, &n), 0);
    // The map is indexed by function id from 0 to last_func_id, so a last id of 5 gives 6 entries.
    // Entry 0 and the ids without a function stay zero with used at 0.
    ASSERT_EQ(n, 6u);
    EXPECT_EQ(map[0].used, 0u);
    EXPECT_EQ(map[1].used, 1u);
    EXPECT_EQ(map[1].group, 7u);
    EXPECT_STREQ(map[2].name, "b");
    EXPECT_EQ(map[2].engine_type, 1u);
    for (uint32_t i = 3; i < 6; ++i)
        EXPECT_EQ(map[i].used | map[i].group | map[i].engine_type, 0u);
    // The map belongs to the caller, who frees it with its full size in bytes.
    ZT_KFREE(map, sizeof(*map) * n, "test");
    // With no functions the call succeeds with a null map and a count of 0, so callers must look
    // at the count before they index.
    Db empty(nullptr);
    EXPECT_EQ(zelk_kw_inspect_data_get_func_map(empty.d, &map, &n), 0);
    EXPECT_EQ(map, nullptr);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(zelk_kw_inspect_data_get_func_map(nullptr, &map, &n), -1);
}

// A last_func_id far above the functions (at the top of the range, or where a map would take
// gigabytes) loads, but its map fails before allocating; a derived database starts at once
// with the free id 1.
TEST(InspectData, LastIdAtTheTop) {
    // For the largest value, last + 1 is 0 in 32 bits, so an unguarded entry count would ask for
    // an empty map.
    for (uint32_t last : {0x1000000u, 0x8000004u, 0xFFFFFFFFu}) {
        Db d = load(rdb::inspect_form(last, {rdb::func(5, 0, 0, "five")}));
        ASSERT_NE(d.d, nullptr);
        zelk_inspect_func_map_entry *map = nullptr;
        uint32_t n = 0;
        const int64_t zt0 = zt_tally_bytes();
        rdb::Printed p;
        EXPECT_EQ(zelk_kw_inspect_data_get_func_map(d.d, &map, &n), -1) << last;
        EXPECT_TRUE(p.has("zelk_kw_inspect_data_get_func_map: zt_kmalloc() failed\n"));
        EXPECT_EQ(zt_tally_bytes(), zt0);
    }
    Db d = load(rdb::inspect_form(0xFFFFFFFF, {rdb::func(5, 0, 0, "five")}));
    ASSERT_NE(d.d, nullptr);
    Db next(d.d);
    ASSERT_NE(next.d, nullptr);
    // Free ids are kept as runs and not one by one; otherwise deriving from this database would
    // mean billions of list entries.
    EXPECT_EQ(lst_nelements(next->available), 2); // two runs: [1, 4] and [6, 0xFFFFFFFF]
    EXPECT_EQ(add(next.d, "x", 0, 0), 1u);
    EXPECT_EQ(add(next.d, "five", 0, 0), 5u);
    uint32_t id = 0;
    // The names y0, y1 and y2 take 2, 3 and 4, which uses up the first run. The next add must then
    // step over 5, which belongs to "five", and go on at 6.
    for (int i = 0; i < 3; ++i)
        id = add(next.d, ("y" + std::to_string(i)).c_str(), 0, 0);
    EXPECT_EQ(id, 4u);
    EXPECT_EQ(add(next.d, "z", 0, 0), 6u);
}

TEST(InspectData, FlatFormAndReader) {
    Db empty(nullptr);
    const Bytes flat = flat_of(empty.d);
    // The smallest form is four words: the total length 16, which counts itself, the last id, the
    // block length and a closing zero word.
    EXPECT_EQ(flat, (Bytes{0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    uint32_t consumed = 0;
    Db back = load(flat, &consumed);
    ASSERT_NE(back.d, nullptr);
    EXPECT_EQ(consumed, 16u);

    Db d(nullptr);
    add(d.d, "f", 2, 0);
    add(d.d, "g", 2, 1);
    const Bytes form = flat_of(d.d);
    EXPECT_EQ(form, rdb::inspect_form(2, {rdb::func(1, 2, 0, "f"), rdb::func(2, 2, 1, "g")}));
    Bytes longer = form;
    // Bytes behind the stated total are not part of the form. The reader ignores them and reports
    // only what it used, so a caller can go on reading from there.
    longer.insert(longer.end(), 5, 0x77);
    Db again = load(longer, &consumed);
    ASSERT_NE(again.d, nullptr);
    EXPECT_EQ(consumed, form.size());
    EXPECT_EQ(flat_of(again.d), form);
    EXPECT_EQ(zelk_inspect_func_block_set_lookup(again->func_block, "g", 2, 1), 2u);
    // Loaded: no PM data, so an add fails at the mirror.
    rdb::Printed p;
    uint32_t id = 0;
    EXPECT_EQ(zelk_kw_inspect_data_add_func(again.d, "h", 0, &id, 0), ZELK_RDB_FAIL);
    EXPECT_TRUE(p.has("zelk_kw_inspect_data_add_func_to_pm_data: _pm_inspect_data is NULL\n"));

    // Patches the total in a copy, so that a truncated form still agrees with its buffer and gets
    // past the first check to the one under test.
    auto with_total = [](Bytes b, uint32_t total) {
        std::memcpy(b.data(), &total, 4);
        return b;
    };
    // The block starts at offset 12, and 12 + 0xFFFFFFFF is 11 in 32 bits, which would seem to lie
    // within the 20 bytes. The length has to be compared with what is left, not added to the
    // offset.
    const Bytes huge = with_total(
        Bytes{0, 0, 0, 0, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0}, 20);
    // The cases cut or falsify the fields in the order they are read. The last two show that a
    // function id must lie between 1 and last_func_id.
    struct Case {
        const char *what;
        Bytes bytes;
        const char *message;
    } cases[] = {
        {"3 bytes", Bytes{16, 0, 0}, "invalid format, ser_len\n"},
        {"T above the buffer", with_total(form, uint32_t(form.size() + 1)), "ser_len "},
        {"last_func_id cut", with_total(Bytes(6, 0), 6), "invalid format, last_func_id\n"},
        {"L cut", with_total(Bytes(10, 0), 10), "invalid format, inspect_block\n"},
        {"L 0xFFFFFFFF", huge, "invalid format, inspect_block block\n"},
        {"a function of 24 bytes", with_total(rdb::inspect_form(1, {Bytes(24, 0)}), 40),
         "zelk_block_set_inspect_user_to_kernel() failed, inspect_block\n"},
        {"a function id above last", rdb::inspect_form(1, {rdb::func(2, 0, 0, "f")}),
         "deserialize() failed\n"},
        {"a function id 0", rdb::inspect_form(1, {rdb::func(0, 0, 0, "f")}),
         "deserialize() failed\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A refused form must give back what was allocated before the bad field was reached.
        const int pm0 = zelk_pmglob_memory_get_alloc_total();
        {
            rdb::Printed printed;
            Db bad = load(c.bytes);
            EXPECT_EQ(bad.d, nullptr);
            EXPECT_TRUE(printed.has(c.message)) << printed.out.text();
        }
        EXPECT_EQ(zelk_pmglob_memory_get_alloc_total(), pm0);
    }
}

TEST(InspectData, CallerMemory) {
    const Bytes form = rdb::inspect_form(4, {rdb::func(1, 0, 0, "f"), rdb::func(4, 3, 1, "g")});
    UserDescriptors user = UserDescriptors::from_inspect(form);
    ASSERT_TRUE(user.ok());
    Db d;
    ASSERT_EQ(zelk_kw_inspect_data_deserialize_from_user(user.inspect(), &d.d), ZELK_RDB_OK);
    // Loading from caller descriptors builds no key hash. Such a database can still be written out
    // again, but no function can be found in it by key.
    EXPECT_EQ(d->func_block->func_to_id, nullptr);
    EXPECT_EQ(d->last_func_id, 4u);
    EXPECT_EQ(flat_of(d.d), form);
    // Derived from it: the database exists, adds fail rather than skip the previous ids.
    Db next(d.d);
    ASSERT_NE(next.d, nullptr);
    rdb::Printed p;
    uint32_t id = 0;
    // "f" has id 1 in the previous database, but without a key hash there it cannot be found.
    // Going on would give it a second id, so the add fails.
    EXPECT_EQ(zelk_kw_inspect_data_add_func(next.d, "f", 0, &id, 0), ZELK_RDB_FAIL);
    EXPECT_TRUE(p.has("zelk_kw_inspect_data_add_func: persistent_to has no func_to_id\n"));
    EXPECT_EQ(zelk_kw_inspect_data_add_func(d.d, "f", 0, &id, 0), ZELK_RDB_FAIL);
    EXPECT_TRUE(p.has("zelk_kw_inspect_data_add_func: func_to_id is NULL\n"));
}

TEST(InspectData, PmData) {
    Db prev = load(rdb::inspect_form(3, {rdb::func(1, 0, 0, "one"), rdb::func(3, 0, 0, "three")}));
    Db s(prev.d);
    // "three" keeps id 3 and is recorded first, "new" fills the hole 2 and "newer" gets 4. "one"
    // is never added here, so it is missing from the PM data.
    add(s.d, "three", 0, 0);
    add(s.d, "new", 0, 0);
    add(s.d, "newer", 9, 1);
    const Bytes pm = pm_data_of(s.d);
    // The records stand in the order of the adds, not by id, and the last id in the header is 0.
    EXPECT_EQ(pm, rdb::inspect_form(0, {rdb::func(3, 0, 0, "three"), rdb::func(2, 0, 0, "new"),
                                        rdb::func(4, 9, 1, "newer")}));
    Db s2(prev.d);
    uint32_t consumed = 0;
    // Replaying repeats the adds against the same previous database, and each function must get
    // the id recorded for it. The order of the records therefore matters.
    ASSERT_EQ(zelk_kw_inspect_data_add_serialized_pm_data(s2.d, pm.data(), uint32_t(pm.size()),
                                                          &consumed),
              ZELK_RDB_OK);
    EXPECT_EQ(consumed, pm.size());
    EXPECT_EQ(zelk_inspect_func_block_set_lookup(s2->func_block, "newer", 9, 1), 4u);
    EXPECT_EQ(s2->last_func_id, 4u);
    // A name that took the recycled id first: the replay gets another id and fails.
    Db s3(prev.d);
    // "other" takes the hole 2, so when the replay reaches "new" only 4 is left, which does not
    // match its recorded id 2.
    add(s3.d, "other", 0, 0);
    rdb::Printed p;
    EXPECT_EQ(zelk_kw_inspect_data_add_serialized_pm_data(s3.d, pm.data(), uint32_t(pm.size()),
                                                          &consumed),
              ZELK_RDB_FAIL);
    EXPECT_TRUE(p.has("func new, id 2, assigned id 4\n")) << p.out.text();
    // An empty PM-data form adds nothing and succeeds.
    Db fresh(nullptr);
    const Bytes none = pm_data_of(fresh.d);
    EXPECT_EQ(none.size(), 16u);
    EXPECT_EQ(zelk_kw_inspect_data_add_serialized_pm_data(s3.d, none.data(), 16, &consumed),
              ZELK_RDB_OK);
}

TEST(InspectData, AllocationFailuresLeaveNothing) {
    const Bytes prev_form =
        rdb::inspect_form(3, {rdb::func(1, 0, 0, "one"), rdb::func(3, 0, 0, "three")});
    // Built in its own scope before any allocation is made to fail, so the runs below start from
    // complete PM data, with "new" recorded under id 2.
    Bytes pm;
    {
        Db prev = load(prev_form);
        Db s(prev.d);
        add(s.d, "new", 0, 0);
        pm = pm_data_of(s.d);
    }
    with_alloc_failures([&] {
        zelk_kw_inspect_data *prev = nullptr;
        uint32_t consumed = 0;
        if (!zelk_kw_inspect_data_flat_deserialize(prev_form.data(), uint32_t(prev_form.size()),
                                                   &prev, &consumed))
            return;
        zelk_kw_inspect_data *d = nullptr;
        // The results of the adds are ignored on purpose: any of them may fail, and the database
        // must still be usable by the calls after it and destroyable at the end.
        if (zelk_kw_inspect_data_new(&d, prev)) {
            uint32_t id = 0;
            // "one" is known to the previous database, while "x" and "y" need free ids, so both
            // ways through the add are run.
            for (const char *n : {"one", "x", "y"})
                zelk_kw_inspect_data_add_func(d, n, 0, &id, 0);
            zelk_inspect_func_map_entry *map = nullptr;
            uint32_t n = 0;
            if (zelk_kw_inspect_data_get_func_map(d, &map, &n) == 0 && map)
                ZT_KFREE(map, sizeof(*map) * n, "test");
            uint32_t len = 0;
            if (zelk_kw_inspect_data_get_flat_serialized_len(d, &len)) {
                Bytes out(len);
                zelk_kw_inspect_data_flat_serialize_to_user(d, out.data(), len, &len);
            }
            zelk_kw_inspect_data_destroy(d);
        }
        // A second database from the same previous one, untouched by the adds above, so id 2 is
        // still free for the replayed "new".
        if (zelk_kw_inspect_data_new(&d, prev)) {
            if (zelk_kw_inspect_data_reset_pm_data(d))
                zelk_kw_inspect_data_add_serialized_pm_data(d, pm.data(), uint32_t(pm.size()),
                                                            &consumed);
            zelk_kw_inspect_data_destroy(d);
        }
        // Destroyed last, after both databases derived from it.
        zelk_kw_inspect_data_destroy(prev);
    });
}
