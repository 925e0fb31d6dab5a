// Named ids in block sets: writing and adopting {id, name} elements and their two hashes.
#include "ruledb/zelk_block_state_map.h"

#include <cstring>

#include "foundation/zelk_alloc.h"
#include "foundation/zelk_debug.h"

namespace {

// Copies {id, name} elements into blocks, or takes over elements already lying in loaded bytes,
// and indexes them by name and by id. Both paths end in adopt, which points the element's name
// slot at the name stored behind it and registers the pair in the set's hashes. The generic block
// set reaches the serialize, deserialize, destroy and layout functions through kStateOps. The
// hashes hold addresses inside the blocks, so they are usable only while the blocks live.
const char *const kTopic = "Z_PM";
constexpr uint32_t kBuckets = 2048;

// The cast relies on base being the first member of zelk_state_block_set, so that both have one
// address.
int destroy_slot(zelk_block_set_abs *set, int free_set) {
    return zelk_state_block_set_destroy(reinterpret_cast<zelk_state_block_set *>(set), free_set);
}

// Measures an element by its name, so the NUL must already be in place: the name "abc" gives 16 +
// 3 + 1 = 20 bytes, with the slot at offset 8.
void layout(const uint8_t *bytes, uint32_t *len, uint32_t *slot) {
    *len = static_cast<uint32_t>(
        sizeof(zelk_state_s) +
        std::strlen(reinterpret_cast<const char *>(bytes + sizeof(zelk_state_s))) + 1);
    *slot = offsetof(zelk_state_s, name);
}

const zelk_block_set_ops kStateOps = {
    zelk_state_block_set_serialize,
    zelk_state_block_set_deserialize,
    destroy_slot,
    layout,
};

zelk_state_block_set *as_state_set(zelk_block_set_abs *set) {
    return reinterpret_cast<zelk_state_block_set *>(set);
}

// The element at bytes names its inline name; registered in both hashes.
int adopt(zelk_state_block_set *set, uint8_t *bytes, zelk_kw_state_id_t id) {
    // Whatever the slot held is overwritten, because an address from a form or another memory
    // means nothing here. memcpy is used since elements of 17 + L bytes leave their successors
    // unaligned.
    char *name = reinterpret_cast<char *>(bytes + sizeof(zelk_state_s));
    std::memcpy(bytes + offsetof(zelk_state_s, name), &name, sizeof(name));
    return zelk_block_register(set->str_to_id, reinterpret_cast<uintptr_t>(name), id,
                               set->id_to_str, id, reinterpret_cast<uintptr_t>(name));
}

} // namespace

int zelk_state_block_set_new(zelk_state_block_set **out, int with_str_to_id, int with_id_to_str) {
    const char *f = __func__;
    if (!out)
        return ZELK_RDB_FAIL;
    *out = reinterpret_cast<zelk_state_block_set *>(
        zelk_block_set_alloc(sizeof(zelk_state_block_set), &kStateOps, f));
    zelk_state_block_set *set = *out;
    if (!set)
        return ZELK_RDB_FAIL;
    // Names are hashed and compared as strings, since lookups pass the caller's own pointer and
    // not the address in the block.
    if ((with_str_to_id && !zelk_block_hash_new(&set->str_to_id, kBuckets, zelk_hash_strvalue,
                                                zelk_hash_strcmp, f)) ||
        (with_id_to_str && !zelk_block_hash_new(&set->id_to_str, kBuckets, zelk_hash_intvalue,
                                                zelk_hash_intcmp, f))) {
        // Destroy also releases the first hash when only the second one failed; out is then
        // cleared so that the caller does not keep the freed record.
        zelk_state_block_set_destroy(set, 1);
        *out = nullptr;
        return ZELK_RDB_FAIL;
    }
    ZELK_DPRINT_INFO(kTopic, "%s: new_block %p\n", f, static_cast<void *>(set));
    return ZELK_RDB_OK;
}

int zelk_state_block_set_destroy(zelk_state_block_set *set, int free_set) {
    if (!set)
        return ZELK_RDB_FAIL;
    // Hash keys and values point into the blocks, so no lookup may run once this call has started.
    zelk_block_set_abs_destroy(&set->base, 0);
    zelk_hash_destroy(set->str_to_id);
    zelk_hash_destroy(set->id_to_str);
    // A record kept with free_set 0 must not go on holding freed hashes.
    set->str_to_id = set->id_to_str = nullptr;
    if (free_set)
        PM_KFREE(set, sizeof(*set), "zelk_state_block_set_new");
    return ZELK_RDB_OK;
}

int zelk_state_block_set_serialize(zelk_block_set_abs *abs, const void *element, uint8_t *dst,
                                   uint32_t room, uint32_t *len, int *need_more_space) {
    // With a NULL element, e.name stays NULL, so the check and its message below can use it either
    // way.
    zelk_state_s e{};
    if (element)
        std::memcpy(&e, element, sizeof(e));
    if (!abs || !element || !e.name || !dst || !len || !need_more_space) {
        ZELK_DPRINT_ERR(kTopic,
                        "%s: invalid params: _block %p, _element %p, name %p, _buf %p, "
                        "_serialized_len %p, _need_more_space %p\n",
                        __func__, static_cast<void *>(abs), element, static_cast<void *>(e.name),
                        static_cast<void *>(dst), static_cast<void *>(len),
                        static_cast<void *>(need_more_space));
        return ZELK_RDB_FAIL;
    }
    const size_t name_len = std::strlen(e.name);
    const uint64_t n = sizeof(zelk_state_s) + uint64_t(name_len) + 1;
    // Lack of room is not a failure: the answer is OK with need_more_space 1 and dst untouched, so
    // the caller can try again with more room. The name "ab" needs 19 bytes, so a room of 18 ends
    // here.
    if (n > room) {
        *len = 0;
        *need_more_space = 1;
        return ZELK_RDB_OK;
    }
    // Clears the reserved bytes and the slot, so that old contents of the block do not show up in
    // the element; adopt fills the slot afterwards.
    std::memset(dst, 0, sizeof(zelk_state_s));
    std::memcpy(dst, &e.id, sizeof(e.id));
    std::memcpy(dst + sizeof(zelk_state_s), e.name, name_len + 1);
    if (!adopt(as_state_set(abs), dst, e.id)) {
        ZELK_DPRINT_ERR(kTopic, "%s: zelk_hash_insert() failed\n", __func__);
        return ZELK_RDB_FAIL;
    }
    ZELK_DPRINT_INFO(kTopic, "%s: id %d, str %s\n", __func__, e.id, e.name);
    *len = static_cast<uint32_t>(n);
    *need_more_space = 0;
    return ZELK_RDB_OK;
}

int zelk_state_block_set_deserialize(zelk_block_set_abs *abs, uint8_t *bytes, uint32_t left,
                                     uint32_t *len) {
    const char *f = __func__;
    if (!abs || !bytes || !len)
        return ZELK_RDB_FAIL;
    // The header, and a name whose NUL lies within what is left.
    if (left < sizeof(zelk_state_s) + 1) {
        ZELK_DPRINT_ERR(kTopic, "%s: invalid _buf_size %d < sizeof(zelk_state_s) %lu\n", f,
                        static_cast<int>(left), static_cast<unsigned long>(sizeof(zelk_state_s)));
        return ZELK_RDB_FAIL;
    }
    // Limiting the search to what is left keeps the later string calls inside the bytes. The NUL
    // found also gives the element's length: 19 for the name "ab".
    const auto *nul = static_cast<const uint8_t *>(
        std::memchr(bytes + sizeof(zelk_state_s), 0, left - sizeof(zelk_state_s)));
    if (!nul) {
        ZELK_DPRINT_ERR(kTopic, "%s: name without its NUL in %d bytes\n", f,
                        static_cast<int>(left));
        return ZELK_RDB_FAIL;
    }
    zelk_state_block_set *set = as_state_set(abs);
    zelk_kw_state_id_t id = 0;
    std::memcpy(&id, bytes, sizeof(id));
    // The duplicate tests below look at hash entries and not at values, as a stored id 0 would
    // look like no entry. They come before adopt, so a refused element leaves the hashes
    // unchanged.
    const char *name = reinterpret_cast<const char *>(bytes + sizeof(zelk_state_s));
    // One name per id and one id per name: a form that repeats either is refused.
    if ((set->id_to_str && *zelk_hash_find_hashent(set->id_to_str, id)) ||
        (set->str_to_id && *zelk_hash_find_hashent(set->str_to_id, uintptr_t(name)))) {
        ZELK_DPRINT_ERR(kTopic, "%s: id %d, str %s, is named twice\n", f, id, name);
        return ZELK_RDB_FAIL;
    }
    if (!adopt(set, bytes, id)) {
        ZELK_DPRINT_ERR(kTopic, "%s: zelk_hash_insert() failed\n", f);
        return ZELK_RDB_FAIL;
    }
    *len = static_cast<uint32_t>(nul + 1 - bytes);
    return ZELK_RDB_OK;
}

int zelk_block_set_state_user_to_kernel(const zelk_umem_block_set *ublock, int with_str_to_id,
                                        zelk_state_block_set **out) {
    const char *f = __func__;
    if (!out)
        return ZELK_RDB_FAIL;
    *out = nullptr;
    // Built in a local, so that out stays NULL until the load has succeeded.
    zelk_state_block_set *set = nullptr;
    if (!zelk_state_block_set_new(&set, with_str_to_id, 1)) {
        ZELK_DPRINT_ERR(kTopic, "%s: zelk_state_block_set_new() failed\n", f);
        return ZELK_RDB_FAIL;
    }
    if (!zelk_block_set_load(ublock, &set->base, f))
        return ZELK_RDB_FAIL;
    *out = set;
    return ZELK_RDB_OK;
}

const char *zelk_block_set_state_get_name_by_id(const zelk_state_block_set *set, uint16_t id) {
    if (!set || !set->id_to_str) {
        ZELK_DPRINT_ERR(kTopic, "%s: invalid _state_set %p, id_to_str %p\n", __func__,
                        static_cast<const void *>(set),
                        set ? static_cast<void *>(set->id_to_str) : nullptr);
        return "";
    }
    // A lookup result of 0 can only mean no entry here, since the stored values are addresses of
    // names. The name returned lies in the set's blocks and is gone when they are destroyed.
    const auto *name = reinterpret_cast<const char *>(zelk_hash_lookup(set->id_to_str, id));
    if (!name) {
        ZELK_DPRINT_ERR(kTopic, "%s: zelk_hash_lookup() failed, id %d\n", __func__, id);
        return "";
    }
    return name;
}

int zelk_state_block_set_add(zelk_state_block_set *set, zelk_kw_state_id_t id, const char *name) {
    zelk_state_s e{};
    e.id = id;
    // The cast only satisfies the field's type: serialize reads the name and copies it into the
    // block.
    e.name = const_cast<char *>(name);
    return set ? zelk_block_set_abs_add(&set->base, &e) : ZELK_RDB_FAIL;
}

// A name stored under id 0 cannot be told from an absent one by this result.
zelk_kw_state_id_t zelk_state_block_set_lookup(const zelk_state_block_set *set, const char *name) {
    if (!set || !set->str_to_id || !name)
        return 0;
    return static_cast<zelk_kw_state_id_t>(
        zelk_hash_lookup(set->str_to_id, reinterpret_cast<uintptr_t>(name)));
}
