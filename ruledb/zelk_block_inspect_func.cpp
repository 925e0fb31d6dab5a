// Inspection functions in block sets: writing and adopting function elements, and the key hash.
#include "ruledb/zelk_block_inspect_func.h"

#include <cstring>

#include "foundation/zelk_alloc.h"
#include "foundation/zelk_debug.h"

namespace {

const char *const kTopic = "Z_PM";
constexpr uint32_t kBuckets = 1024;
// The name text starts right after this fixed part of 24 bytes, so the shortest element, one with
// an empty name, takes 25.
constexpr uint32_t kHeader = sizeof(zelk_inspect_func_s);

int destroy_slot(zelk_block_set_abs *set, int free_set) {
    return zelk_inspect_block_set_destroy(reinterpret_cast<zelk_inspect_func_block_set *>(set),
                                          free_set);
}

// Measures the name text itself rather than following the pointer slot, so it also works while
// that slot holds zero. The strlen has no bound: it relies on serialize having written the NUL or
// deserialize having found it. For the name "abc" the length is 24 + 3 + 1 = 28 and the slot
// offset is 16.
void layout(const uint8_t *bytes, uint32_t *len, uint32_t *slot) {
    *len = static_cast<uint32_t>(kHeader +
                                 std::strlen(reinterpret_cast<const char *>(bytes + kHeader)) + 1);
    *slot = offsetof(zelk_inspect_func_s, name);
}

// Filled by position, so the order must follow zelk_block_set_ops. The slots receive the base
// record and cast it to the concrete set, which works only while base is the first member.
const zelk_block_set_ops kFuncOps = {
    zelk_inspect_func_block_set_serialize,
    zelk_inspect_func_block_set_deserialize,
    destroy_slot,
    layout,
};

const char *engine_name(uint32_t engine_type) {
    return engine_type ? "VQCODE" : "INSPECT";
}

// Stores the address of the element's own name text in its slot. The element may sit at any
// alignment, hence the memcpy. The address holds only while the block's bytes stay where they are.
void repoint(uint8_t *bytes) {
    char *name = reinterpret_cast<char *>(bytes + kHeader);
    std::memcpy(bytes + offsetof(zelk_inspect_func_s, name), &name, sizeof(name));
}

// Call this after repoint: registering in func_to_id hashes the element, and the hash reads the
// name through the pointer slot. The same address is the key in one hash and the value in the
// other.
int adopt(zelk_block_set_abs *abs, uint8_t *bytes, uint32_t id) {
    auto *set = reinterpret_cast<zelk_inspect_func_block_set *>(abs);
    return zelk_block_register(set->func_to_id, reinterpret_cast<uintptr_t>(bytes), id,
                               set->id_to_func, id, reinterpret_cast<uintptr_t>(bytes));
}

} // namespace

zelk_inspect_func_s zelk_inspect_func_read(const void *element) {
    zelk_inspect_func_s e;
    std::memcpy(&e, element, sizeof(e));
    return e;
}

// Mixes the name, then folds in engine type and group; func_id stays out, as it does in the
// compare. With name "ab", engine type 1 and group 2, h goes 0, 97, then (3104 ^ 12) + 98 = 3214,
// and 3214 ^ 1 ^ 2 gives 3213. A NULL name hashes like an empty one.
uint32_t zelk_inspect_func_block_set_key_hash(uintptr_t key, uintptr_t) {
    const zelk_inspect_func_s e = zelk_inspect_func_read(reinterpret_cast<const void *>(key));
    uint32_t h = 0;
    // Each byte is sign-extended explicitly, so the hash does not depend on whether plain char is
    // signed: byte 0x80 adds 0xFFFFFF80.
    for (const char *s = e.name; s && *s; ++s)
        h = ((h << 5) ^ (h >> 3)) +
            static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*s)));
    return h ^ e.engine_type ^ e.group;
}

// Ignores func_id, so a key record can be built without knowing the id. A record with a NULL name
// equals nothing, not even itself.
int zelk_inspect_func_block_set_key_cmp(uintptr_t a, uintptr_t b, uintptr_t) {
    const zelk_inspect_func_s x = zelk_inspect_func_read(reinterpret_cast<const void *>(a));
    const zelk_inspect_func_s y = zelk_inspect_func_read(reinterpret_cast<const void *>(b));
    return x.group == y.group && x.engine_type == y.engine_type && x.name && y.name &&
                   std::strcmp(x.name, y.name) == 0
               ? 0
               : 1;
}

int zelk_inspect_func_block_set_new(zelk_inspect_func_block_set **out, int with_key_to_id,
                                    int with_id_to_element) {
    const char *f = __func__;
    if (!out)
        return ZELK_RDB_FAIL;
    *out = reinterpret_cast<zelk_inspect_func_block_set *>(
        zelk_block_set_alloc(sizeof(zelk_inspect_func_block_set), &kFuncOps, f));
    zelk_inspect_func_block_set *set = *out;
    if (!set)
        return ZELK_RDB_FAIL;
    // Either hash can fail after the other was made. The record came zeroed, so a hash that was
    // not made is still NULL when the destroy call below sees it.
    if ((with_key_to_id &&
         !zelk_block_hash_new(&set->func_to_id, kBuckets, zelk_inspect_func_block_set_key_hash,
                              zelk_inspect_func_block_set_key_cmp, f)) ||
        (with_id_to_element && !zelk_block_hash_new(&set->id_to_func, kBuckets, zelk_hash_intvalue,
                                                    zelk_hash_intcmp, f))) {
        zelk_inspect_block_set_destroy(set, 1);
        *out = nullptr;
        return ZELK_RDB_FAIL;
    }
    ZELK_DPRINT_INFO(kTopic, "%s: new_block %p\n", f, static_cast<void *>(set));
    return ZELK_RDB_OK;
}

int zelk_inspect_block_set_destroy(zelk_inspect_func_block_set *set, int free_set) {
    if (!set)
        return ZELK_RDB_FAIL;
    // The keys of func_to_id and the values of id_to_func are addresses inside the blocks, so the
    // hashes go before the memory they refer to.
    zelk_hash_destroy(set->func_to_id);
    zelk_hash_destroy(set->id_to_func);
    // Matters when free_set is 0: the record outlives this call and must not keep pointers to
    // destroyed hashes.
    set->func_to_id = set->id_to_func = nullptr;
    // Passes 0 so that the base frees only the blocks and their array. The record is larger than
    // the base and is freed below with its full size.
    zelk_block_set_abs_destroy(&set->base, 0);
    if (free_set)
        PM_KFREE(set, sizeof(*set), "zelk_inspect_func_block_set_new");
    return ZELK_RDB_OK;
}

int zelk_inspect_func_block_set_serialize(zelk_block_set_abs *abs, const void *element,
                                          uint8_t *dst, uint32_t room, uint32_t *len,
                                          int *need_more_space) {
    zelk_inspect_func_s e{};
    // Copied out before the checks so that the message can print the name. With a NULL element e
    // stays zeroed, and its NULL name is printed instead.
    if (element)
        e = zelk_inspect_func_read(element);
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
    // Summed in 64 bits so that a very long name cannot wrap to a small length. An 8-character
    // name needs 24 + 8 + 1 = 33 bytes: room 33 takes it, room 32 asks for more space.
    const uint64_t n = kHeader + uint64_t(name_len) + 1;
    if (n > room) {
        *len = 0;
        *need_more_space = 1;
        return ZELK_RDB_OK;
    }
    zelk_inspect_func_s copy = e;
    copy.reserved = 0;
    std::memcpy(dst, &copy, kHeader);
    std::memcpy(dst + kHeader, e.name, name_len + 1);
    // The copied header still holds the caller's name pointer. It has to be replaced before adopt,
    // or the registered key would go on reading memory the set does not own.
    repoint(dst);
    if (!adopt(abs, dst, e.func_id)) {
        ZELK_DPRINT_ERR(kTopic, "%s: zelk_hash_insert() failed\n", __func__);
        return ZELK_RDB_FAIL;
    }
    ZELK_DPRINT_INFO(kTopic, "%s: func_id %d, engine_type %s, group_id %d, func_name %s\n",
                     __func__, static_cast<int>(e.func_id), engine_name(e.engine_type),
                     static_cast<int>(e.group), e.name);
    *len = static_cast<uint32_t>(n);
    *need_more_space = 0;
    return ZELK_RDB_OK;
}

int zelk_inspect_func_block_set_deserialize(zelk_block_set_abs *abs, uint8_t *bytes, uint32_t left,
                                            uint32_t *len) {
    const char *f = __func__;
    if (!abs || !bytes || !len)
        return ZELK_RDB_FAIL;
    // At least the header and one name byte must be present, which makes the header reads below
    // valid and gives memchr a non-empty range: 24 bytes are refused, 25 can hold an empty name.
    if (left < kHeader + 1) {
        ZELK_DPRINT_ERR(kTopic, "%s: invalid _buf_size %d < sizeof(zelk_inspect_func_s) %lu\n", f,
                        static_cast<int>(left), static_cast<unsigned long>(kHeader));
        return ZELK_RDB_FAIL;
    }
    // The search stops at the end of what is left, and later string reads rely on the NUL it
    // finds. The element ends one past that NUL: for "ab" it lies at offset 26, so the length is
    // 27.
    const auto *nul = static_cast<const uint8_t *>(std::memchr(bytes + kHeader, 0, left - kHeader));
    if (!nul) {
        ZELK_DPRINT_ERR(kTopic, "%s: name without its NUL in %d bytes\n", f,
                        static_cast<int>(left));
        return ZELK_RDB_FAIL;
    }
    // Whatever pointer value the form carried is overwritten before anything follows it. The
    // duplicate check below needs this too, since it uses the element itself as the key.
    repoint(bytes);
    auto *set = reinterpret_cast<zelk_inspect_func_block_set *>(abs);
    const zelk_inspect_func_s e = zelk_inspect_func_read(bytes);
    // One function per id and one id per function: a form that repeats either is refused.
    if ((set->id_to_func && *zelk_hash_find_hashent(set->id_to_func, e.func_id)) ||
        (set->func_to_id && *zelk_hash_find_hashent(set->func_to_id, uintptr_t(bytes)))) {
        ZELK_DPRINT_ERR(kTopic, "%s: func_id %d, func_name %s, is named twice\n", f,
                        static_cast<int>(e.func_id), e.name);
        return ZELK_RDB_FAIL;
    }
    if (!adopt(abs, bytes, e.func_id)) {
        ZELK_DPRINT_ERR(kTopic, "%s: zelk_hash_insert() failed\n", f);
        return ZELK_RDB_FAIL;
    }
    ZELK_DPRINT_INFO(kTopic, "%s: func_id %d, engine_type %s ,group_id %d, func_name %s\n", f,
                     static_cast<int>(e.func_id), engine_name(e.engine_type),
                     static_cast<int>(e.group), e.name);
    *len = static_cast<uint32_t>(nul + 1 - bytes);
    return ZELK_RDB_OK;
}

int zelk_block_set_inspect_user_to_kernel(const zelk_umem_block_set *ublock, int with_key_to_id,
                                          zelk_inspect_func_block_set **out) {
    const char *f = __func__;
    if (!out)
        return ZELK_RDB_FAIL;
    *out = nullptr;
    zelk_inspect_func_block_set *set = nullptr;
    // The id hash is always requested here, so repeated ids are refused on every load; repeated
    // functions are refused only when with_key_to_id is set.
    if (!zelk_inspect_func_block_set_new(&set, with_key_to_id, 1)) {
        ZELK_DPRINT_ERR(kTopic, "%s: zelk_inspect_block_set_new() failed\n", f);
        return ZELK_RDB_FAIL;
    }
    // A failed load has already destroyed the set, so destroying it here would free it twice. *out
    // is still NULL at this point.
    if (!zelk_block_set_load(ublock, &set->base, f))
        return ZELK_RDB_FAIL;
    *out = set;
    return ZELK_RDB_OK;
}

// The record only borrows name: serialize copies the text into a block, so the caller keeps its
// string. The const_cast fits the field's type, and serialize only reads through it. A NULL name
// is refused there.
int zelk_inspect_func_block_set_add(zelk_inspect_func_block_set *set, uint32_t id, uint32_t group,
                                    uint32_t engine_type, const char *name) {
    zelk_inspect_func_s e{id, group, engine_type, 0, const_cast<char *>(name)};
    return set ? zelk_block_set_abs_add(&set->base, &e) : ZELK_RDB_FAIL;
}

uint32_t zelk_inspect_func_block_set_lookup(const zelk_inspect_func_block_set *set,
                                            const char *name, uint32_t group,
                                            uint32_t engine_type) {
    if (!set || !set->func_to_id || !name)
        return 0;
    // The id in the key can be 0 because neither the hash nor the compare looks at it. A function
    // stored under id 0 would give the same answer as an absent one.
    zelk_inspect_func_s key{0, group, engine_type, 0, const_cast<char *>(name)};
    return static_cast<uint32_t>(
        zelk_hash_lookup(set->func_to_id, reinterpret_cast<uintptr_t>(&key)));
}
