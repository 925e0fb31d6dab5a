// The abstract block set: adding elements into the last block, the flat block form, and
// loading caller block sets through the element kind's deserialize slot.
#include "ruledb/zelk_block_abs.h"

#include <algorithm>
#include <cstring>

#include "foundation/zelk_alloc.h"
#include "foundation/zelk_debug.h"
#include "foundation/zelk_hash.h"

// Keeps variable-length elements packed end to end in a growing array of blocks, and leaves their
// encoding to the function table each set carries. Elements arrive one at a time through the
// serialize slot, or as whole caller blocks that are copied first and then checked element by
// element through the deserialize slot. Later walks step from element to element by the length the
// layout slot reports, so used must end on an element boundary. The remaining helpers index
// elements by id in hashes, list ids in order and check the length word of a serialized form.
static_assert(sizeof(zelk_umem_block) == 16 && offsetof(zelk_umem_block, used) == 8 &&
              offsetof(zelk_umem_block, allocated) == 12);
// The loader reads a caller's set as 8 address bytes at offset 0 and 4 count bytes at offset 8, so
// this layout must not shift.
static_assert(sizeof(zelk_umem_block_set) == 16 && offsetof(zelk_umem_block_set, count) == 8);

namespace {

const char *const kTopic = "Z_PM";

// The table of a set that has no element kind yet: adding or loading elements fails, and only
// destroy does real work. A concrete kind installs its own table, as zelk_block_set_alloc does.
const zelk_block_set_ops kAbstractOps = {
    zelk_block_set_abs_serialize,
    zelk_block_set_abs_deserialize,
    zelk_block_set_abs_destroy,
    nullptr,
};

} // namespace

// Presents one plain buffer as a set of a single full block, so that it can go through the same
// loader as a caller's block set. Nothing is copied: set points at this object's own block member,
// so both the view and the buffer must stay in place while set is in use.
zelk_umem_view::zelk_umem_view(const uint8_t *data, uint32_t len)
    : block{reinterpret_cast<uintptr_t>(data), len, len}, set{reinterpret_cast<uintptr_t>(&block),
                                                              1, 0} {}

// Allocates nothing; the first add creates the first block. It overwrites the block pointer
// without freeing, so it must not be run on a set that already holds blocks. As throughout this
// code, failure is zero and success non-zero, which is why callers test with !.
int zelk_block_set_abs_init(zelk_block_set_abs *set, uint32_t block_size) {
    if (!set) {
        ZELK_DPRINT_ERR(kTopic, "%s: _block_set is NULL\n", __func__);
        return ZELK_RDB_FAIL;
    }
    *set = {nullptr, 0, block_size ? block_size : ZELK_BLOCK_DEFAULT_SIZE, &kAbstractOps};
    return ZELK_RDB_OK;
}

int zelk_block_set_abs_serialize(zelk_block_set_abs *, const void *, uint8_t *, uint32_t,
                                 uint32_t *, int *) {
    ZELK_DPRINT_ERR(kTopic, "%s: isn't implemented\n", __func__);
    return ZELK_RDB_FAIL;
}

int zelk_block_set_abs_deserialize(zelk_block_set_abs *, uint8_t *, uint32_t, uint32_t *) {
    ZELK_DPRINT_ERR(kTopic, "%s: isn't implemented\n", __func__);
    return ZELK_RDB_FAIL;
}

// Frees the element blocks, then the array, then the set itself if free_set is non-zero. Blocks
// with no data are passed over, which lets it clean up a load that stopped halfway.
int zelk_block_set_abs_destroy(zelk_block_set_abs *set, int free_set) {
    if (!set) {
        ZELK_DPRINT_ERR(kTopic, "%s: _block_set is NULL\n", __func__);
        return ZELK_RDB_FAIL;
    }
    for (uint32_t i = 0; i < set->count; ++i)
        if (set->blocks[i].data && set->blocks[i].allocated)
            PM_KFREE(set->blocks[i].data, set->blocks[i].allocated, "zelk_block_set_abs_add");
    if (set->blocks)
        PM_KFREE(set->blocks, sizeof(zelk_block) * set->count, "zelk_block_set_abs_add");
    // With the fields cleared, a second destroy of a set that was kept finds nothing to free.
    set->blocks = nullptr;
    set->count = 0;
    if (free_set)
        PM_KFREE(set, sizeof(zelk_block_set_abs), "zelk_block_set_abs_init");
    return ZELK_RDB_OK;
}

// Tries the free tail of the last block first and opens a new block only if the element does not
// fit. Elements never span blocks: with 100-byte blocks, 90 bytes used and a 20-byte element, the
// last 10 bytes stay unused and the element starts a new block. An element larger than block_size
// therefore cannot be added.
int zelk_block_set_abs_add(zelk_block_set_abs *set, const void *element) {
    const char *f = __func__;
    if (!set || !element) {
        ZELK_DPRINT_ERR(kTopic, "%s: invalid params, _block_set %p, _element %p\n", f,
                        static_cast<void *>(set), element);
        return ZELK_RDB_FAIL;
    }
    uint32_t len = 0;
    // Starts at 1 so that an empty set, or one whose last block is full, goes straight to a new
    // block. Otherwise serialize decides: a zero return is an error, while a lack of room is
    // reported through this flag.
    int need_more_space = 1;
    zelk_block *last = set->count ? &set->blocks[set->count - 1] : nullptr;
    if (last && last->used < last->allocated) {
        if (!set->ops->serialize(set, element, last->data + last->used,
                                 last->allocated - last->used, &len, &need_more_space)) {
            ZELK_DPRINT_ERR(kTopic, "%s: serialize() failed\n", f);
            return ZELK_RDB_FAIL;
        }
    }
    if (need_more_space) {
        // The new block's memory first, so that a failure leaves the array as it was.
        auto *data = static_cast<uint8_t *>(PM_KMALLOC(set->block_size, f));
        if (!data) {
            ZELK_DPRINT_ERR(kTopic, "%s: zelk_pmglob_memory_kmalloc() failed\n", f);
            return ZELK_RDB_FAIL;
        }
        auto *grown =
            static_cast<zelk_block *>(PM_KREALLOC(set->blocks, sizeof(zelk_block) * set->count,
                                                  sizeof(zelk_block) * (set->count + 1), f));
        if (!grown) {
            // The new memory is not in the array yet, so destroying the set would not find it.
            PM_KFREE(data, set->block_size, f);
            ZELK_DPRINT_ERR(kTopic, "%s: zelk_pmglob_memory_krealloc() failed\n", f);
            return ZELK_RDB_FAIL;
        }
        // The array may have moved, so last has to be taken again from the new address.
        set->blocks = grown;
        last = &set->blocks[set->count];
        *last = {data, 0, set->block_size};
        ZELK_DPRINT_ERR(kTopic, "%s: adding to set %p, in index %d, block %p\n", f,
                        static_cast<void *>(set), static_cast<int>(set->count),
                        static_cast<void *>(data));
        // From here on the block belongs to the set. If serialize fails below, it stays there with
        // used 0, and a later add can fill it or destroy can free it.
        ++set->count;
        if (!set->ops->serialize(set, element, last->data, last->allocated, &len,
                                 &need_more_space)) {
            ZELK_DPRINT_ERR(kTopic, "%s: serialize() failed\n", f);
            return ZELK_RDB_FAIL;
        }
        if (need_more_space) {
            ZELK_DPRINT_ERR(kTopic, "%s: max alloc size %d is not enough for one element\n", f,
                            static_cast<int>(set->block_size));
            return ZELK_RDB_FAIL;
        }
    }
    // The length is the serializer's own report, so it is held against the room before used moves.
    if (len > last->allocated - last->used) {
        ZELK_DPRINT_ERR(kTopic, "%s: out of boundaries\n", f);
        return ZELK_RDB_FAIL;
    }
    // used advances only here, so bytes left by a failed attempt are not seen as an element.
    last->used += len;
    return ZELK_RDB_OK;
}

// The flat form is a 4-byte length followed by the used bytes of each block: blocks with 100 and
// 20 bytes used give 124. The sum is kept in 64 bits so that a total too large for the 32-bit
// result is refused instead of wrapping.
int zelk_block_abs_get_flat_serialized_len(const zelk_block_set_abs *set, uint32_t *len) {
    if (!set || !len) {
        ZELK_DPRINT_ERR(kTopic, "%s: invalid params, _set %p, _len %p\n", __func__,
                        static_cast<const void *>(set), static_cast<void *>(len));
        return ZELK_RDB_FAIL;
    }
    uint64_t n = 4;
    for (uint32_t i = 0; i < set->count; ++i)
        n += set->blocks[i].used;
    if (n > UINT32_MAX) {
        ZELK_DPRINT_ERR(kTopic, "%s: invalid params, _set %p, _len %p\n", __func__,
                        static_cast<const void *>(set), static_cast<void *>(len));
        return ZELK_RDB_FAIL;
    }
    *len = static_cast<uint32_t>(n);
    return ZELK_RDB_OK;
}

void zelk_block_abs_flat_walk(const zelk_block_set_abs *set, zk::image_writer &w) {
    uint64_t used = 0;
    for (uint32_t i = 0; i < set->count; ++i)
        used += set->blocks[i].used;
    // The leading word counts the element bytes without its own 4: for 100 and 20 used bytes it
    // holds 120.
    w.u32(static_cast<uint32_t>(used));
    for (uint32_t i = 0; i < set->count; ++i) {
        const zelk_block &b = set->blocks[i];
        for (uint32_t off = 0; off < b.used;) {
            uint32_t len = 0, slot = 0;
            // Replacing the 8 bytes at slot keeps each element's length the same: with len 32 and
            // slot 8, it writes 8 bytes, 8 zeros and the last 16. This relies on slot + 8 being at
            // most len, since the subtraction below is unsigned, and on len not being 0, or the
            // loop would not advance.
            set->ops->layout(b.data + off, &len, &slot);
            // The slot holds a heap address in memory: the form carries zero.
            w.bytes(b.data + off, slot);
            w.zeros(8);
            w.bytes(b.data + off + slot + 8, len - slot - 8);
            off += len;
        }
    }
}

// The needed length is stored before the room is checked, so a call with a null or short buffer
// returns failure but still tells the caller how much to provide.
int zelk_block_abs_flat_serialized_to_user(const zelk_block_set_abs *set, uint8_t *dst,
                                           uint32_t room, uint32_t *len) {
    uint32_t need = 0;
    if (!zelk_block_abs_get_flat_serialized_len(set, &need))
        return ZELK_RDB_FAIL;
    *len = need;
    if (!dst || room < need) {
        ZELK_DPRINT_ERR(kTopic, "%s: needed %d, _user_buf_len %d\n", __func__,
                        static_cast<int>(need), static_cast<int>(room));
        return ZELK_RDB_FAIL;
    }
    zk::image_writer w(dst, room);
    zelk_block_abs_flat_walk(set, w);
    return w.ok() ? ZELK_RDB_OK : ZELK_RDB_FAIL;
}

// Copies a caller's block set into an empty set, replacing its block pointer without freeing it. A
// failure leaves the set partly filled, and the caller must destroy it, as zelk_block_set_load
// does.
int zelk_block_set_abs_user_to_kernel(const zelk_umem_block_set *ublock, zelk_block_set_abs *set) {
    const char *f = __func__;
    if (!ublock || !set) {
        ZELK_DPRINT_ERR(kTopic, "%s: invalid params, _ublock %p, _kern_set %p\n", f,
                        static_cast<const void *>(ublock), static_cast<void *>(set));
        return ZELK_RDB_FAIL;
    }
    uint64_t address = 0;
    uint32_t count = 0;
    std::memcpy(&address, ublock, 8);
    std::memcpy(&count, reinterpret_cast<const uint8_t *>(ublock) + 8, 4);
    // An empty caller set is a success and leaves the destination untouched.
    if (count == 0) {
        ZELK_DPRINT_INFO(kTopic, "%s: empty set\n", f);
        return ZELK_RDB_OK;
    }
    // The size is computed in 64 bits; one beyond 32 bits takes the same exit as a failed
    // allocation.
    const uint64_t bytes = uint64_t(count) * sizeof(zelk_block);
    auto *blocks = bytes > UINT32_MAX ? nullptr : static_cast<zelk_block *>(PM_KMALLOC(bytes, f));
    if (!blocks) {
        ZELK_DPRINT_ERR(kTopic, "%s: zelk_pmglob_memory_kmalloc() failed\n", f);
        return ZELK_RDB_FAIL;
    }
    // Zeroed entries let destroy tell blocks that were loaded from those that were not reached.
    // The array is attached to the set before the loop for the same reason.
    std::memset(blocks, 0, bytes);
    set->blocks = blocks;
    set->count = count;
    const auto *caller = reinterpret_cast<const zelk_umem_block *>(static_cast<uintptr_t>(address));
    for (uint32_t i = 0; i < count; ++i) {
        if (!zelk_block_abs_add_to_kset_from_user(set, caller + i, &blocks[i])) {
            ZELK_DPRINT_ERR(kTopic, "%s: zelk_block_abs_add_to_kset_from_user() failed, index %d\n",
                            f, static_cast<int>(i));
            return ZELK_RDB_FAIL;
        }
    }
    return ZELK_RDB_OK;
}

// Copies one caller block and validates the copy. Only its used count matters; the caller's
// allocated count is ignored.
int zelk_block_abs_add_to_kset_from_user(zelk_block_set_abs *set, const zelk_umem_block *ublock,
                                         zelk_block *out) {
    const char *f = __func__;
    if (!set || !ublock || !out) {
        ZELK_DPRINT_ERR(kTopic, "%s: invalid params, _ublock %p, _kern_set %p\n", f,
                        static_cast<const void *>(ublock), static_cast<void *>(set));
        return ZELK_RDB_FAIL;
    }
    // Working from a local copy means the length that is allocated, copied and walked is one and
    // the same value, even if the caller's descriptor changes meanwhile.
    zelk_umem_block copy;
    std::memcpy(&copy, ublock, sizeof(copy));
    const auto *elements = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(copy.data));
    ZELK_DPRINT_INFO(kTopic,
                     "%s: _umem_block %p, serialized_elements %p, serialized_elements_len %d\n", f,
                     static_cast<const void *>(ublock), static_cast<const void *>(elements),
                     static_cast<int>(copy.used));
    // The output entry keeps the zeros its caller gave it, so it owns no memory.
    if (copy.used == 0)
        return ZELK_RDB_OK;
    auto *data = static_cast<uint8_t *>(PM_KMALLOC(copy.used, f));
    if (!data) {
        ZELK_DPRINT_ERR(kTopic, "%s: zelk_pmglob_memory_kmalloc_ex() failed, %lu bytes\n", f,
                        static_cast<unsigned long>(copy.used));
        return ZELK_RDB_FAIL;
    }
    *out = {data, copy.used, copy.used};
    // The output entry already owns the memory, so the failure paths below free nothing and leave
    // that to the set's destroy. The block is allocated at exactly its used size, so a later add
    // finds no room in it and opens a new one.
    std::memcpy(data, elements, copy.used);
    // Elements must fill the block exactly. For 50 bytes, lengths of 20, 20 and 10 end the loop at
    // 50; a third length of 11 would exceed the 10 left and fail the load.
    for (uint32_t off = 0; off < copy.used;) {
        uint32_t len = 0;
        if (!set->ops->deserialize(set, data + off, copy.used - off, &len) ||
            len > copy.used - off) {
            ZELK_DPRINT_ERR(kTopic, "%s: deserialize() failed\n", f);
            return ZELK_RDB_FAIL;
        }
        // A zero length would keep the offset where it is and loop forever.
        if (len == 0) {
            ZELK_DPRINT_ERR(kTopic, "%s: deserialize 0 bytes\n", f);
            return ZELK_RDB_FAIL;
        }
        off += len;
    }
    return ZELK_RDB_OK;
}

// Visits elements in block order and stops at the first callback that returns 0, which makes the
// whole call fail. A null set counts as empty and succeeds. The callback must not add to or
// destroy the set, since the walk reads its blocks directly.
int zelk_block_abs_for_each(const zelk_block_set_abs *set, int (*fn)(const uint8_t *, void *),
                            void *ctx) {
    if (!set)
        return ZELK_RDB_OK;
    for (uint32_t i = 0; i < set->count; ++i) {
        const zelk_block &b = set->blocks[i];
        for (uint32_t off = 0; off < b.used;) {
            uint32_t len = 0, slot = 0;
            set->ops->layout(b.data + off, &len, &slot);
            if (!fn(b.data + off, ctx))
                return ZELK_RDB_FAIL;
            off += len;
        }
    }
    return ZELK_RDB_OK;
}

// Enters one element in up to two hashes, undoing the first insert if the second fails. Either
// hash may be null and is then skipped.
int zelk_block_register(zelk_hash *a, uintptr_t ka, uintptr_t va, zelk_hash *b, uintptr_t kb,
                        uintptr_t vb) {
    bool a_new = false;
    if (a) {
        const uint32_t before = zelk_hash_nelements(a);
        if (zelk_hash_insert(a, ka, va) == 0)
            return ZELK_RDB_FAIL;
        // The count grows only if the key was new. A key that was there before must survive a
        // failure in the second hash, so only a new one is removed.
        a_new = zelk_hash_nelements(a) > before;
    }
    if (b && zelk_hash_insert(b, kb, vb) == 0) {
        if (a_new)
            zelk_hash_remove(a, ka);
        return ZELK_RDB_FAIL;
    }
    return ZELK_RDB_OK;
}

// Checks that every key lies in 1 to last; 0 is refused. A null hash passes. mask is the highest
// bucket index, hence the inclusive loop.
int zelk_block_ids_within(const zelk_hash *ids, uint64_t last) {
    if (!ids)
        return ZELK_RDB_OK;
    for (uint32_t b = 0; b <= ids->mask; ++b)
        for (const zelk_hash_entry *e = ids->buckets[b]; e; e = e->next)
            if (e->key == 0 || e->key > last)
                return ZELK_RDB_FAIL;
    return ZELK_RDB_OK;
}

// Returns the hash's entries as an array in ascending id order, independent of bucket order. An
// empty or null hash succeeds with a null array. Keys are narrowed to 32 bits, so larger ones
// would lose their upper half. The caller frees the array with zelk_block_sorted_ids_free, passing
// the same n because the allocator needs the size.
int zelk_block_sorted_ids(const zelk_hash *ids, zelk_id_entry **out, uint32_t *n) {
    *out = nullptr;
    *n = 0;
    const uint32_t count = ids ? zelk_hash_nelements(ids) : 0;
    if (count == 0)
        return ZELK_RDB_OK;
    auto *entries = static_cast<zelk_id_entry *>(
        PM_KMALLOC(sizeof(zelk_id_entry) * size_t(count), "zelk_block_sorted_ids"));
    if (!entries) {
        ZELK_DPRINT_ERR(kTopic, "%s: zelk_pmglob_memory_kmalloc() failed\n", __func__);
        return ZELK_RDB_FAIL;
    }
    uint32_t i = 0;
    // The bound on i keeps the writes within the array sized from the hash's element count.
    for (uint32_t b = 0; b <= ids->mask; ++b)
        for (const zelk_hash_entry *e = ids->buckets[b]; e && i < count; e = e->next)
            entries[i++] = {static_cast<uint32_t>(e->key), e->value};
    std::sort(entries, entries + i,
              [](const zelk_id_entry &a, const zelk_id_entry &b) { return a.id < b.id; });
    *out = entries;
    *n = count; // the walk met every entry
    return ZELK_RDB_OK;
}

void zelk_block_sorted_ids_free(zelk_id_entry *entries, uint32_t n) {
    if (entries)
        PM_KFREE(entries, sizeof(zelk_id_entry) * size_t(n), "zelk_block_sorted_ids");
}

// size is that of the concrete set, which must begin with the abstract one; the fields after it
// start as zero.
zelk_block_set_abs *zelk_block_set_alloc(size_t size, const zelk_block_set_ops *ops,
                                         const char *func) {
    auto *set = static_cast<zelk_block_set_abs *>(PM_KMALLOC(size, func));
    if (!set) {
        ZELK_DPRINT_ERR(kTopic, "%s: zelk_pmglob_memory_kmalloc_ex() failed\n", func);
        return nullptr;
    }
    std::memset(static_cast<void *>(set), 0, size);
    zelk_block_set_abs_init(set, 0);
    // Must follow the init call, which installs the abstract table.
    set->ops = ops;
    return set;
}

int zelk_block_hash_new(zelk_hash **out, uint32_t buckets, zelk_hash_fn hash,
                        zelk_hash_cmp_fn compare, const char *func) {
    *out = zelk_hash_create_with_ksleep(buckets, hash, compare, 0, __FILE__, __LINE__);
    if (!*out) {
        ZELK_DPRINT_ERR(kTopic, "%s: zelk_hash_create_with_ksleep() failed\n", func);
        return ZELK_RDB_FAIL;
    }
    return ZELK_RDB_OK;
}

// Takes over the set on failure: the kind's own destroy frees the blocks and the set, so the
// caller must not touch the pointer again. On success the caller still owns it.
int zelk_block_set_load(const zelk_umem_block_set *ublock, zelk_block_set_abs *set,
                        const char *func) {
    if (zelk_block_set_abs_user_to_kernel(ublock, set))
        return ZELK_RDB_OK;
    ZELK_DPRINT_ERR(kTopic, "%s: zelk_block_set_abs_user_to_kernel() failed\n", func);
    set->ops->destroy(set, 1);
    return ZELK_RDB_FAIL;
}

// Reads the leading length word, which counts itself, so it must be at least 4 and at most the
// buffer length. In a 100-byte buffer 80 is accepted, while 3 and 101 are refused.
int zelk_rdb_form_total(zk::image_reader &r, const uint8_t *buf, uint32_t len, uint32_t *total,
                        const char *topic, const char *func) {
    ZELK_DPRINT_INFO(topic, "%s: _buf_len %d\n", func, static_cast<int>(len));
    if (!buf || !r.u32(*total)) {
        ZELK_DPRINT_ERR(topic, "%s: invalid format, ser_len\n", func);
        return ZELK_RDB_FAIL;
    }
    if (*total < 4 || *total > len) {
        ZELK_DPRINT_ERR(topic, "%s: ser_len %d, _buf_len %d\n", func, static_cast<int>(*total),
                        static_cast<int>(len));
        return ZELK_RDB_FAIL;
    }
    return ZELK_RDB_OK;
}

// Only logs the shortage; the caller still has to return the failure itself.
void zelk_rdb_form_short(const char *topic, const char *func, uint32_t need, uint32_t size) {
    ZELK_DPRINT_ERR(topic, "%s: needed %d, _buf_len %d\n", func, static_cast<int>(need),
                    static_cast<int>(size));
}
