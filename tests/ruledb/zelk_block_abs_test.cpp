// Block sets and their three element kinds: adding into blocks, the flat block form, loading
// caller block sets, the element readers' bounds, the key hash and the group records.
#include "ruledb/zelk_block_abs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/zelk_alloc.h"
#include "ruledb/zelk_block_inspect_func.h"
#include "ruledb/zelk_block_state_group.h"
#include "ruledb/zelk_block_state_map.h"
#include "ruledb_support.h"
#include "support/alloc_failures.h"

using rdb::Bytes;

namespace {

// Reads the set's flat form in two calls: the first gives the length, the second fills a buffer of
// exactly that size. The lengths of the two calls must agree, or a caller sizing its buffer from
// the first would get a short or overrun form.
Bytes flat_of(const zelk_block_set_abs *set) {
    uint32_t len = 0;
    EXPECT_EQ(zelk_block_abs_get_flat_serialized_len(set, &len), ZELK_RDB_OK);
    // The fill is not zero, so a byte the writer skips shows up in the comparison, even inside a
    // pointer slot that is expected to be zero.
    Bytes b(len, 0xEE);
    uint32_t written = 0;
    EXPECT_EQ(zelk_block_abs_flat_serialized_to_user(set, b.data(), len, &written), ZELK_RDB_OK);
    EXPECT_EQ(written, len);
    return b;
}

// Owns a state set for one test. The two flags ask for the name-to-id and the id-to-name hash; a
// set made without the second cannot answer lookups by id.
struct StateSet {
    zelk_state_block_set *s = nullptr;
    explicit StateSet(int str_to_id = 1, int id_to_str = 1) {
        EXPECT_EQ(zelk_state_block_set_new(&s, str_to_id, id_to_str), ZELK_RDB_OK);
    }
    ~StateSet() { zelk_state_block_set_destroy(s, 1); }
};

// Loads bytes as a one-block caller block set into a fresh set of the kind.
struct Loaded {
    // Picks the loader, and with it the element reader, that the bytes go through.
    enum Kind { kState, kGroup, kFunc } kind;
    zelk_block_set_abs *set = nullptr;
    int ok = 0;
    Loaded(Kind k, const Bytes &bytes) : kind(k) {
        // The view lives only as long as this constructor, while the loaded set is used
        // afterwards, so the checks on it rely on the set keeping its own copy of the bytes.
        zelk_umem_view view(bytes.data(), uint32_t(bytes.size()));
        ok = load(&view.set);
    }
    Loaded(Kind k, const zelk_umem_block_set *blocks) : kind(k) { ok = load(blocks); }
    // Runs the loader of the kind and keeps only the base part of the result. Tests that need the
    // full type cast set back, which works only while base is the first member of each set.
    int load(const zelk_umem_block_set *blocks) {
        int rc = 0;
        if (kind == kState) {
            zelk_state_block_set *s = nullptr;
            rc = zelk_block_set_state_user_to_kernel(blocks, 1, &s);
            set = s ? &s->base : nullptr;
        } else if (kind == kGroup) {
            zelk_state_group_block_set *g = nullptr;
            rc = zelk_state_group_set_state_user_to_kernel(blocks, &g);
            set = g ? &g->base : nullptr;
        } else {
            zelk_inspect_func_block_set *f = nullptr;
            rc = zelk_block_set_inspect_user_to_kernel(blocks, 1, &f);
            set = f ? &f->base : nullptr;
        }
        // A loader hands out a set exactly when it succeeds; a refused load must leave the pointer
        // null, and the destructor depends on that.
        EXPECT_EQ(rc == ZELK_RDB_OK, set != nullptr);
        return rc;
    }
    // Destroys through the set's own ops table, so the concrete kind need not be known here.
    ~Loaded() {
        if (set)
            set->ops->destroy(set, 1);
    }
};

} // namespace

TEST(BlockSet, AbstractRowIsNotImplemented) {
    zelk_block_set_abs set;
    // A block size of 0 selects the default, as the next check shows.
    ASSERT_EQ(zelk_block_set_abs_init(&set, 0), ZELK_RDB_OK);
    EXPECT_EQ(set.block_size, ZELK_BLOCK_DEFAULT_SIZE);
    rdb::Printed p;
    // Taken after init and before the add, so the final comparison covers the block that the
    // failing add opens.
    const int pm0 = zelk_pmglob_memory_get_alloc_total();
    EXPECT_EQ(zelk_block_set_abs_add(&set, "x"), ZELK_RDB_FAIL);
    EXPECT_TRUE(p.has("zelk_block_set_abs_serialize: isn't implemented\n"));
    EXPECT_TRUE(p.has("zelk_block_set_abs_add: serialize() failed\n"));
    EXPECT_EQ(zelk_block_set_abs_add(nullptr, "x"), ZELK_RDB_FAIL);
    EXPECT_EQ(zelk_block_set_abs_init(nullptr, 0), ZELK_RDB_FAIL);
    EXPECT_TRUE(p.has("zelk_block_set_abs_init: _block_set is NULL\n"));
    zelk_block_set_abs_destroy(&set, 0); // the block the failed add opened stays until here
    EXPECT_EQ(zelk_pmglob_memory_get_alloc_total(), pm0);
}

// A full block opens a second; only the last is written; the flat form is one length word
// and the used bytes of both, with every pointer slot zero.
TEST(BlockSet, FullBlockOpensASecondAndTheFlatFormJoinsThem) {
    StateSet s;
    // 64 bytes hold the first element (16 header bytes, 30 letters and the NUL make 47) but not a
    // second one of 19.
    s.s->base.block_size = 64;
    ASSERT_EQ(zelk_state_block_set_add(s.s, 1, std::string(30, 'a').c_str()), ZELK_RDB_OK);
    ASSERT_EQ(zelk_state_block_set_add(s.s, 2, "bb"), ZELK_RDB_OK); // 19 bytes: 66 > 64
    ASSERT_EQ(zelk_state_block_set_add(s.s, 3, "c"), ZELK_RDB_OK);  // fits behind "bb"
    // Block 0 keeps its 17 free bytes unused: "c" needs 18 and goes to the last block, giving 19 +
    // 18 = 37 used there.
    ASSERT_EQ(s.s->base.count, 2u);
    EXPECT_EQ(s.s->base.blocks[0].used, 47u);
    EXPECT_EQ(s.s->base.blocks[1].used, 37u);
    Bytes expect =
        rdb::block({rdb::state(1, std::string(30, 'a')), rdb::state(2, "bb"), rdb::state(3, "c")});
    EXPECT_EQ(flat_of(&s.s->base), expect);
    // In memory the slots point at the names.
    char *name;
    // "c" starts at offset 19, right behind "bb", and its pointer slot lies 8 bytes into the
    // element. That address is not aligned for a pointer, hence the memcpy.
    std::memcpy(&name, s.s->base.blocks[1].data + 19 + 8, sizeof(name));
    EXPECT_STREQ(name, "c");
    EXPECT_EQ(zelk_state_block_set_lookup(s.s, "bb"), 2);
    EXPECT_STREQ(zelk_block_set_state_get_name_by_id(s.s, 3), "c");

    // A short destination gets nothing.
    Bytes poisoned(expect.size() - 1, 0xEE);
    uint32_t len = 0;
    rdb::Printed p;
    EXPECT_EQ(zelk_block_abs_flat_serialized_to_user(&s.s->base, poisoned.data(),
                                                     uint32_t(poisoned.size()), &len),
              ZELK_RDB_FAIL);
    // The needed length is reported even on failure, so a caller can retry with a larger buffer.
    EXPECT_EQ(len, expect.size());
    EXPECT_EQ(poisoned, Bytes(expect.size() - 1, 0xEE));
    EXPECT_TRUE(p.has("needed 88, _user_buf_len 87"));
}

TEST(BlockSet, ElementLargerThanABlock) {
    StateSet s;
    rdb::Printed p;
    // With the 16-byte header and the NUL this makes 16317 bytes, more than the 16284 a block can
    // hold at most, so opening another block would not help.
    const std::string name(16300, 'n');
    EXPECT_EQ(zelk_state_block_set_add(s.s, 1, name.c_str()), ZELK_RDB_FAIL);
    EXPECT_TRUE(
        p.has("zelk_block_set_abs_add: max alloc size 16284 is not enough for one element\n"));
    EXPECT_EQ(s.s->base.count, 1u); // the empty block stays
    // The failed add must not leave its name in the hash, or the same id and name could not be
    // told from a stored one.
    EXPECT_EQ(zelk_hash_nelements(s.s->str_to_id), 0u);
    // The retry goes into the empty block left by the failure, so the count stays at 1.
    ASSERT_EQ(zelk_state_block_set_add(s.s, 1, "fits"), ZELK_RDB_OK);
    EXPECT_EQ(s.s->base.count, 1u);
}

// The readers: every element lies within what is left, names end inside it, no id or name
// repeats, and no hash entry outlives a refused load (ASan watches the reads).
TEST(BlockSet, ElementReadersKeepToTheirBytes) {
    Bytes no_nul = rdb::state(1, "abc");
    no_nul.pop_back();
    Bytes func_no_nul = rdb::func(1, 0, 0, "f");
    func_no_nul.pop_back();
    // The claimed length is 16 + 2 * 0x7FFFFFFF = 4294967310. Cut to 32 bits it would be 14, which
    // fits in the 18 bytes given, so the reader has to compute it in a wider type.
    Bytes huge_group = rdb::group(1, {5}, 0x7FFFFFFF);
    // Three ids are claimed and two given: 16 + 6 = 22 bytes needed, 20 present.
    Bytes past_end = rdb::group(1, {5, 6}, 3);
    Bytes two = rdb::state(1, "a");
    rdb::put(two, rdb::state(2, "b"));
    // The id repeats under different names here, while the next pair repeats the name under
    // different ids. Each pair collides in just one of the two hashes, so both need their own
    // check.
    Bytes same_id = rdb::state(3, "a");
    rdb::put(same_id, rdb::state(3, "b"));
    Bytes same_name = rdb::state(3, "a");
    rdb::put(same_name, rdb::state(4, "a"));
    Bytes same_group = rdb::group(2, {1});
    rdb::put(same_group, rdb::group(2, {3}));
    // Same id, but name and engine type differ, so only the id lookup can notice it.
    Bytes same_func = rdb::func(1, 0, 0, "f");
    rdb::put(same_func, rdb::func(1, 0, 1, "g"));
    // Same name, group and engine type under two ids, so only the key lookup can notice it.
    Bytes same_key = rdb::func(1, 0, 0, "f");
    rdb::put(same_key, rdb::func(2, 0, 0, "f"));
    // The first element is complete and the second stops after 10 bytes, inside its header. The
    // load must fail as a whole and give back what the first element had already taken.
    Bytes cut = rdb::state(1, "a"), second = rdb::state(2, "bcd");
    rdb::put(cut, Bytes(second.begin(), second.begin() + 10));
    // A case with a null message is one that has to load; its output is not checked.
    struct Case {
        const char *what;
        Loaded::Kind kind;
        Bytes bytes;
        int ok;
        const char *message;
    } cases[] = {
        {"state of 16 bytes", Loaded::kState, Bytes(16, 0), 0,
         "invalid _buf_size 16 < sizeof(zelk_state_s) 16"},
        {"state name without NUL", Loaded::kState, no_nul, 0, "name without its NUL"},
        {"two states", Loaded::kState, two, 1, nullptr},
        {"an element cut short", Loaded::kState, cut, 0, "deserialize() failed"},
        {"two names of id 3", Loaded::kState, same_id, 0, "is named twice"},
        {"one name with two ids", Loaded::kState, same_name, 0, "is named twice"},
        {"function of 24 bytes", Loaded::kFunc, Bytes(24, 0), 0,
         "invalid _buf_size 24 < sizeof(zelk_inspect_func_s) 24"},
        {"function name without NUL", Loaded::kFunc, func_no_nul, 0, "name without its NUL"},
        {"two functions of id 1", Loaded::kFunc, same_func, 0, "is named twice"},
        {"one function with two ids", Loaded::kFunc, same_key, 0, "is named twice"},
        {"group of 1 byte", Loaded::kGroup, Bytes(1, 0), 0,
         "_buf_size 1 < sizeof(zelk_kw_state_id_t) 2"},
        {"group header cut", Loaded::kGroup, Bytes(10, 0), 0, "_buf_size 10 < ser_len 16"},
        {"group n = 0x7FFFFFFF", Loaded::kGroup, huge_group, 0,
         "_buf_size 18 < ser_len 4294967310"},
        {"group n past the end", Loaded::kGroup, past_end, 0, "_buf_size 20 < ser_len 22"},
        {"one group twice", Loaded::kGroup, same_group, 0, "is recorded twice"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The inner scope below destroys the loaded set before the total is read again, so
        // accepted and refused loads alike must return to this figure.
        const int pm0 = zelk_pmglob_memory_get_alloc_total();
        {
            rdb::Printed p;
            Loaded l(c.kind, c.bytes);
            EXPECT_EQ(l.ok, c.ok);
            if (c.message) {
                EXPECT_TRUE(p.has(c.message)) << p.out.text();
            }
        }
        EXPECT_EQ(zelk_pmglob_memory_get_alloc_total(), pm0);
    }
}

TEST(BlockSet, CallerBlockSets) {
    Bytes a = rdb::state(1, "one"), b = rdb::state(2, "two");
    // Each entry gives an address, the used bytes and an allocated size. The 999 does not match
    // the buffer, to show that the loader sizes its copy from the used bytes.
    const zelk_umem_block blocks[3] = {
        {uintptr_t(a.data()), uint32_t(a.size()), 999},
        {uintptr_t(nullptr), 0, 0}, // an empty block
        {uintptr_t(b.data()), uint32_t(b.size()), 0},
    };
    const zelk_umem_block_set three = {uintptr_t(blocks), 3, 0};
    {
        Loaded l(Loaded::kState, &three);
        ASSERT_EQ(l.ok, ZELK_RDB_OK);
        auto *s = reinterpret_cast<zelk_state_block_set *>(l.set);
        EXPECT_EQ(l.set->count, 3u);
        // The empty block keeps its place in the array, with no data behind it, so code walking
        // the blocks must accept a null data pointer with a used size of 0.
        EXPECT_EQ(l.set->blocks[1].data, nullptr);
        EXPECT_EQ(l.set->blocks[0].allocated, a.size()); // the caller's allocated is not read
        EXPECT_STREQ(zelk_block_set_state_get_name_by_id(s, 2), "two");
        EXPECT_EQ(zelk_state_block_set_lookup(s, "one"), 1);
        // In the flat form the empty block disappears: the elements of the first and third follow
        // each other directly.
        Bytes joined = rdb::block({a, b});
        EXPECT_EQ(flat_of(l.set), joined);
    }
    const zelk_umem_block_set none = {0, 0, 0};
    {
        Loaded l(Loaded::kState, &none);
        EXPECT_EQ(l.ok, ZELK_RDB_OK);
        EXPECT_EQ(l.set->count, 0u);
    }
    // A count whose array passes 32 bits fails before anything is allocated or read.
    // (The array's address is not even valid: reading it would crash.)
    const zelk_umem_block_set huge = {0x10, 0x20000000, 0};
    {
        rdb::Printed p;
        const int pm0 = zelk_pmglob_memory_get_alloc_total();
        zelk_state_block_set *s = nullptr;
        ASSERT_EQ(zelk_state_block_set_new(&s, 0, 1), ZELK_RDB_OK);
        // Measured after the set exists, so the comparison shows what the refused load itself left
        // allocated.
        const int pm1 = zelk_pmglob_memory_get_alloc_total();
        EXPECT_EQ(zelk_block_set_abs_user_to_kernel(&huge, &s->base), ZELK_RDB_FAIL);
        EXPECT_EQ(zelk_pmglob_memory_get_alloc_total(), pm1);
        EXPECT_EQ(s->base.count, 0u);
        zelk_state_block_set_destroy(s, 1);
        EXPECT_EQ(zelk_pmglob_memory_get_alloc_total(), pm0);
    }
    EXPECT_EQ(zelk_block_set_abs_user_to_kernel(nullptr, nullptr), ZELK_RDB_FAIL);
}

TEST(BlockSet, NameById) {
    StateSet s;
    ASSERT_EQ(zelk_state_block_set_add(s.s, 4, "four"), ZELK_RDB_OK);
    rdb::Printed p;
    // A miss gives an empty string and not a null pointer, so the result can be printed without a
    // check.
    EXPECT_STREQ(zelk_block_set_state_get_name_by_id(s.s, 5), "");
    EXPECT_TRUE(p.has("zelk_block_set_state_get_name_by_id: zelk_hash_lookup() failed, id 5\n"));
    // This set has no id-to-name hash, so it gives the same empty string as a missing id or a null
    // set.
    StateSet pm_block(1, 0);
    EXPECT_STREQ(zelk_block_set_state_get_name_by_id(pm_block.s, 4), "");
    EXPECT_STREQ(zelk_block_set_state_get_name_by_id(nullptr, 4), "");
    EXPECT_TRUE(p.has("invalid _state_set"));
}

// Groups with an odd number of states sit unaligned after names; UBSan watches the reads.
TEST(BlockSet, GroupRecords) {
    zelk_state_group_block_set *g = nullptr;
    ASSERT_EQ(zelk_state_group_block_set_new(&g, 1), ZELK_RDB_OK);
    const uint16_t one[] = {7}, three[] = {1, 2, 3};
    // Has to exist before the adds, because the group lines checked below are printed while a
    // group is being added.
    rdb::Printed p;
    ASSERT_EQ(zelk_state_group_block_set_add(g, 2, 1, one), ZELK_RDB_OK);
    ASSERT_EQ(zelk_state_group_block_set_add(g, 5, 3, three), ZELK_RDB_OK);
    EXPECT_TRUE(p.has("zelk_state_group_block_set_print_group: _group 5\n"
                      "zelk_state_group_block_set_print_group: \tstate 1\n"));
    const zelk_state_group_s *e = nullptr;
    ASSERT_EQ(zelk_state_group_get_by_id(g, 5, &e), ZELK_RDB_OK);
    EXPECT_EQ(zelk_state_group_state_at(e, 2), 3);
    EXPECT_EQ(zelk_state_group_get_by_id(g, 9, &e), ZELK_RDB_FAIL);
    Bytes flat = flat_of(&g->base);
    // Group 2 takes 16 + 2 = 18 bytes, so group 5 starts at offset 18, which is not a multiple of
    // 4.
    EXPECT_EQ(flat, rdb::block({rdb::group(2, {7}), rdb::group(5, {1, 2, 3})}));
    // The loader takes bare elements, so the 4-byte length word in front is dropped.
    Loaded l(Loaded::kGroup, Bytes(flat.begin() + 4, flat.end()));
    ASSERT_EQ(l.ok, ZELK_RDB_OK);
    auto *lg = reinterpret_cast<zelk_state_group_block_set *>(l.set);
    ASSERT_EQ(zelk_state_group_get_by_id(lg, 2, &e), ZELK_RDB_OK);
    uint16_t *states;
    // The flat form carried a zero slot. After loading it must point at the ids 16 bytes into this
    // very element, not at the set the form came from.
    std::memcpy(&states, reinterpret_cast<const uint8_t *>(e) + 8, sizeof(states));
    EXPECT_EQ(reinterpret_cast<const uint8_t *>(states), reinterpret_cast<const uint8_t *>(e) + 16);
    EXPECT_EQ(zelk_state_group_state_at(e, 0), 7);
    zelk_state_group_block_set_destroy(g, 1);
    zelk_state_group_block_set *bare = nullptr;
    // Without the id hash there is no way to find a group by id, and the lookup fails instead of
    // scanning the blocks.
    ASSERT_EQ(zelk_state_group_block_set_new(&bare, 0), ZELK_RDB_OK);
    EXPECT_EQ(zelk_state_group_get_by_id(bare, 2, &e), ZELK_RDB_FAIL);
    zelk_state_group_block_set_destroy(bare, 1);
}

TEST(BlockSet, FunctionKeys) {
    // The signed-char formula over the name, then engine type and group mixed in.
    uint32_t h = 0;
    // Traced: 'a' gives 0x61; then (0xC20 ^ 0xC) is 0xC2C, and adding -128 gives 0xBAC. An
    // unsigned byte would give 0xCAC, and the same name would hash differently where char is
    // unsigned.
    for (signed char c : std::string("a\x80"))
        h = ((h << 5) ^ (h >> 3)) + uint32_t(int32_t(c));
    zelk_inspect_func_s key{0, 6, 1, 0, const_cast<char *>("a\x80")};
    EXPECT_EQ(zelk_inspect_func_block_set_key_hash(uintptr_t(&key), 0), h ^ 1u ^ 6u);
    EXPECT_EQ(h, 0xBACu); // the byte counts as -128, not 128

    zelk_inspect_func_block_set *f = nullptr;
    ASSERT_EQ(zelk_inspect_func_block_set_new(&f, 1, 1), ZELK_RDB_OK);
    // Name, group and engine type form the key together, so one name can stand for three functions
    // that differ in only one of the other parts.
    ASSERT_EQ(zelk_inspect_func_block_set_add(f, 1, 2, 0, "f"), ZELK_RDB_OK);
    ASSERT_EQ(zelk_inspect_func_block_set_add(f, 2, 2, 1, "f"), ZELK_RDB_OK);
    ASSERT_EQ(zelk_inspect_func_block_set_add(f, 3, 3, 0, "f"), ZELK_RDB_OK);
    EXPECT_EQ(zelk_hash_nelements(f->func_to_id), 3u);
    EXPECT_EQ(zelk_inspect_func_block_set_lookup(f, "f", 2, 1), 2u);
    EXPECT_EQ(zelk_inspect_func_block_set_lookup(f, "f", 3, 0), 3u);
    // Group 3 and engine type 1 both occur, but not together. 0 means not found, so no function
    // may have the id 0.
    EXPECT_EQ(zelk_inspect_func_block_set_lookup(f, "f", 3, 1), 0u);
    EXPECT_EQ(flat_of(&f->base), rdb::block({rdb::func(1, 2, 0, "f"), rdb::func(2, 2, 1, "f"),
                                             rdb::func(3, 3, 0, "f")}));
    zelk_inspect_block_set_destroy(f, 1);
}

// A failed add leaves no hash entry that points past the block's used bytes.
TEST(BlockSet, AllocationFailuresLeaveNothing) {
    with_alloc_failures([] {
        zelk_state_block_set *s = nullptr;
        // A failed new leaves nothing to destroy, so the body can simply return.
        if (!zelk_state_block_set_new(&s, 1, 1))
            return;
        // The loop goes on after a failed add, so later adds also run on a set that has already
        // seen a failure.
        for (uint16_t id = 1; id <= 3; ++id) {
            const std::string name = "n" + std::to_string(id);
            if (!zelk_state_block_set_add(s, id, name.c_str())) {
                EXPECT_EQ(zelk_state_block_set_lookup(s, name.c_str()), 0);
                EXPECT_EQ(zelk_hash_lookup(s->id_to_str, id), 0u);
            }
        }
        // An add enters its state in both hashes or in neither, so the counts match however many
        // adds failed.
        EXPECT_EQ(zelk_hash_nelements(s->str_to_id), zelk_hash_nelements(s->id_to_str));
        zelk_state_block_set_destroy(s, 1);
        zelk_inspect_func_block_set *f = nullptr;
        if (!zelk_inspect_func_block_set_new(&f, 1, 1))
            return;
        if (!zelk_inspect_func_block_set_add(f, 1, 0, 0, "f")) {
            EXPECT_EQ(zelk_hash_nelements(f->func_to_id), 0u);
        }
        zelk_inspect_block_set_destroy(f, 1);
    });
}
