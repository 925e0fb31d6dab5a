// Group records in block sets: writing and adopting {group id, n, state ids} elements.
#include "ruledb/zelk_block_state_group.h"

#include <cstring>

#include "foundation/zelk_alloc.h"
#include "foundation/zelk_debug.h"

namespace {

const char *const kTopic = "Z_PM";
constexpr uint32_t kBuckets = 2048;
// The state ids, 2 bytes each, follow directly after this fixed part.
constexpr uint32_t kHeader = sizeof(zelk_state_group_s);

int destroy_slot(zelk_block_set_abs *set, int free_set) {
    return zelk_state_group_block_set_destroy(reinterpret_cast<zelk_state_group_block_set *>(set),
                                              free_set);
}

// Reads the count with memcpy because elements lie back to back in a block and may be unaligned.
// The caller must know that the whole header is present.
uint32_t count_of(const uint8_t *bytes) {
    uint32_t n;
    std::memcpy(&n, bytes + offsetof(zelk_state_group_s, n), sizeof(n));
    return n;
}

// The 32-bit product is enough here because serialize and deserialize have already checked the
// same length in 64 bits against the block's room. Three states give the header plus 6 bytes.
void layout(const uint8_t *bytes, uint32_t *len, uint32_t *slot) {
    *len = kHeader + 2 * count_of(bytes);
    *slot = offsetof(zelk_state_group_s, states);
}

// Filled by position in the order of zelk_block_set_ops; base must stay the first member of the
// concrete set for the casts in these slots.
const zelk_block_set_ops kGroupOps = {
    zelk_state_group_block_set_serialize,
    zelk_state_group_block_set_deserialize,
    destroy_slot,
    layout,
};

// Points the states slot at the ids behind the header, then registers the element under its group
// id, read from the first two bytes. With no states the slot still gets the address just past the
// header. This kind has a single hash, so the second registration is left empty.
int adopt(zelk_block_set_abs *abs, uint8_t *bytes) {
    auto *set = reinterpret_cast<zelk_state_group_block_set *>(abs);
    uint16_t *states = reinterpret_cast<uint16_t *>(bytes + kHeader);
    std::memcpy(bytes + offsetof(zelk_state_group_s, states), &states, sizeof(states));
    uint16_t id;
    std::memcpy(&id, bytes, sizeof(id));
    return zelk_block_register(set->group_by_id, id, reinterpret_cast<uintptr_t>(bytes), nullptr, 0,
                               0);
}

} // namespace

int zelk_state_group_block_set_new(zelk_state_group_block_set **out, int with_hash) {
    const char *f = __func__;
    if (!out)
        return ZELK_RDB_FAIL;
    *out = reinterpret_cast<zelk_state_group_block_set *>(
        zelk_block_set_alloc(sizeof(zelk_state_group_block_set), &kGroupOps, f));
    zelk_state_group_block_set *set = *out;
    if (!set)
        return ZELK_RDB_FAIL;
    // Without the hash the set can still be filled and walked, but zelk_state_group_get_by_id
    // fails on it and deserialize cannot notice a repeated group.
    if (with_hash && !zelk_block_hash_new(&set->group_by_id, kBuckets, zelk_hash_intvalue,
                                          zelk_hash_intcmp, f)) {
        // Releases the half-built set together with its record; *out is then cleared so that the
        // caller does not keep a freed address.
        zelk_state_group_block_set_destroy(set, 1);
        *out = nullptr;
        return ZELK_RDB_FAIL;
    }
    ZELK_DPRINT_INFO(kTopic, "%s: new_block %p\n", f, static_cast<void *>(set));
    return ZELK_RDB_OK;
}

int zelk_state_group_block_set_destroy(zelk_state_group_block_set *set, int free_set) {
    if (!set)
        return ZELK_RDB_FAIL;
    // Frees only the blocks and their array; the concrete record is freed below with its own size.
    // Pointers handed out by zelk_state_group_get_by_id end here, even when the record is kept.
    zelk_block_set_abs_destroy(&set->base, 0);
    zelk_hash_destroy(set->group_by_id);
    set->group_by_id = nullptr;
    if (free_set)
        PM_KFREE(set, sizeof(*set), "zelk_state_group_block_set_new");
    return ZELK_RDB_OK;
}

int zelk_state_group_block_set_serialize(zelk_block_set_abs *abs, const void *element, uint8_t *dst,
                                         uint32_t room, uint32_t *len, int *need_more_space) {
    zelk_state_group_s e{};
    if (element)
        std::memcpy(&e, element, sizeof(e));
    // A group without states may pass a NULL list; a non-zero count needs a real one.
    if (!abs || !element || (e.n && !e.states) || !dst || !len || !need_more_space) {
        ZELK_DPRINT_ERR(kTopic,
                        "%s: invalid params: _block %p, _element %p, _buf %p, _serialized_len "
                        "%p, _need_more_space %p\n",
                        __func__, static_cast<void *>(abs), element, static_cast<void *>(dst),
                        static_cast<void *>(len), static_cast<void *>(need_more_space));
        return ZELK_RDB_FAIL;
    }
    // Doubled in 64 bits: a count of 0x80000000 would double to 0 in 32 bits and pass as a bare
    // header, whereas here it gives 4294967296 plus the header and does not fit.
    const uint64_t n = kHeader + 2 * uint64_t(e.n);
    if (n > room) {
        *len = 0;
        *need_more_space = 1;
        return ZELK_RDB_OK;
    }
    // Zeroed first and then filled field by field, so the caller's states pointer and any unused
    // header bytes never reach the block. adopt sets the slot afterwards.
    std::memset(dst, 0, kHeader);
    std::memcpy(dst, &e.id, sizeof(e.id));
    std::memcpy(dst + offsetof(zelk_state_group_s, n), &e.n, sizeof(e.n));
    // Skips the copy for an empty group, whose list pointer may be NULL; memcpy must not be given
    // a NULL source even for zero bytes.
    if (e.n)
        std::memcpy(dst + kHeader, e.states, 2 * size_t(e.n));
    // Comes after the id is in place, because adopt takes the hash key from the written bytes and
    // not from e.
    if (!adopt(abs, dst)) {
        ZELK_DPRINT_ERR(kTopic, "%s: zelk_hash_insert() failed\n", __func__);
        return ZELK_RDB_FAIL;
    }
    zelk_state_group_block_set_print_group(reinterpret_cast<const zelk_state_group_s *>(dst));
    *len = static_cast<uint32_t>(n);
    *need_more_space = 0;
    return ZELK_RDB_OK;
}

int zelk_state_group_block_set_deserialize(zelk_block_set_abs *abs, uint8_t *bytes, uint32_t left,
                                           uint32_t *len) {
    const char *f = __func__;
    if (!abs || !bytes || !len)
        return ZELK_RDB_FAIL;
    if (left < sizeof(uint16_t)) {
        ZELK_DPRINT_ERR(kTopic, "%s: _buf_size %d < sizeof(zelk_kw_state_id_t) %lu\n", f,
                        static_cast<int>(left), static_cast<unsigned long>(sizeof(uint16_t)));
        return ZELK_RDB_FAIL;
    }
    // The whole element within what is left, its length taken in 64 bits.
    const uint64_t n = left < kHeader ? kHeader : kHeader + 2 * uint64_t(count_of(bytes));
    // This also catches a cut-off header: n is then kHeader, which is more than left, and the
    // count was never read. A count of 0xFFFFFFFF gives 8589934590 bytes plus the header, so it
    // cannot wrap into range.
    if (n > left) {
        ZELK_DPRINT_ERR(kTopic, "%s: _buf_size %d < ser_len %lld\n", f, static_cast<int>(left),
                        static_cast<long long>(n));
        return ZELK_RDB_FAIL;
    }
    auto *set = reinterpret_cast<zelk_state_group_block_set *>(abs);
    uint16_t id;
    std::memcpy(&id, bytes, sizeof(id));
    // Looked up before adopt, so a repeated group is refused while its bytes are still unchanged
    // and the first record stays registered.
    if (set->group_by_id && *zelk_hash_find_hashent(set->group_by_id, id)) {
        ZELK_DPRINT_ERR(kTopic, "%s: group %d is recorded twice\n", f, id);
        return ZELK_RDB_FAIL;
    }
    if (!adopt(abs, bytes)) {
        ZELK_DPRINT_ERR(kTopic, "%s: zelk_hash_insert() failed\n", f);
        return ZELK_RDB_FAIL;
    }
    zelk_state_group_block_set_print_group(reinterpret_cast<const zelk_state_group_s *>(bytes));
    *len = static_cast<uint32_t>(n);
    return ZELK_RDB_OK;
}

int zelk_state_group_set_state_user_to_kernel(const zelk_umem_block_set *ublock,
                                              zelk_state_group_block_set **out) {
    const char *f = __func__;
    if (!out)
        return ZELK_RDB_FAIL;
    *out = nullptr;
    zelk_state_group_block_set *set = nullptr;
    if (!zelk_state_group_block_set_new(&set, 1)) {
        ZELK_DPRINT_ERR(kTopic, "%s: zelk_state_group_block_set_new() failed\n", f);
        return ZELK_RDB_FAIL;
    }
    // The failed load has already destroyed the set through its destroy slot, so nothing is freed
    // here and *out stays NULL.
    if (!zelk_block_set_load(ublock, &set->base, f))
        return ZELK_RDB_FAIL;
    *out = set;
    return ZELK_RDB_OK;
}

// Hands out the element inside the block, not a copy: it belongs to the set and lives only as long
// as the set's blocks. On failure *out is left as it was.
int zelk_state_group_get_by_id(const zelk_state_group_block_set *set, uint16_t id,
                               const zelk_state_group_s **out) {
    if (!set || !set->group_by_id || !out)
        return ZELK_RDB_FAIL;
    const auto *group =
        reinterpret_cast<const zelk_state_group_s *>(zelk_hash_lookup(set->group_by_id, id));
    // Stored values are element addresses and so never zero, which lets a zero result stand for an
    // absent id.
    if (!group) {
        ZELK_DPRINT_ERR(kTopic, "%s: zelk_hash_lookup() failed, id %d\n", __func__, id);
        return ZELK_RDB_FAIL;
    }
    *out = group;
    return ZELK_RDB_OK;
}

void zelk_state_group_block_set_print_group(const zelk_state_group_s *group) {
    // Tested once up front, so that a group with many states costs no loop when printing is off.
    // The topic differs from the one the other messages here use.
    if (!group || !zelk_debug_printable(ZELK_DEBUG_SEVERITY_ERR, "Z_KW"))
        return;
    uint16_t id;
    uint32_t n;
    // Both fields are copied out bytewise, since the group may be an unaligned element in a block.
    std::memcpy(&id, group, sizeof(id));
    std::memcpy(&n, reinterpret_cast<const uint8_t *>(group) + offsetof(zelk_state_group_s, n),
                sizeof(n));
    zelk_us_adaptor_kdprintf("%s: _group %d\n", __func__, id);
    for (uint32_t i = 0; i < n; ++i)
        zelk_us_adaptor_kdprintf("%s: \tstate %d\n", __func__, zelk_state_group_state_at(group, i));
}

// The list is only borrowed: serialize copies the n ids into a block, so the caller may reuse its
// array afterwards. A NULL list is accepted only with n equal to 0.
int zelk_state_group_block_set_add(zelk_state_group_block_set *set, uint16_t id, uint32_t n,
                                   const uint16_t *states) {
    zelk_state_group_s e{};
    e.id = id;
    e.n = n;
    e.states = const_cast<uint16_t *>(states);
    return set ? zelk_block_set_abs_add(&set->base, &e) : ZELK_RDB_FAIL;
}
