// Masks switch a matcher's patterns on or off for one execution without recompiling; the
// mask info maps user ids to internal ids for a caller that keeps a cached compile.
#include "pm/zelk_pm_mask.h"

#include <cstring>

#include "foundation/zelk_alloc.h"
#include "foundation/zelk_debug.h"
#include "foundation/zelk_hash.h"
#include "pm/zelk_pm_handle.h"

namespace {

const char *const kTag = "zelk_pm_mask";

// Returns a mask with every pattern off. The handle is only referenced, not owned, and may be
// null; such a mask cannot look up user ids.
zelk_pm_mask *alloc_mask(uint32_t n, zelk_pm_h *pm) {
    // Rounds up to whole words: 32 patterns take one word, 33 take two.
    uint32_t words = (n + 31) / 32;
    auto *mask = static_cast<zelk_pm_mask *>(PM_KMALLOC(zelk_pm_mask_bytes(words), kTag));
    if (!mask)
        return nullptr;
    mask->pm_h = pm;
    mask->mask_size = words;
    memset(mask->bits, 0, sizeof(uint32_t) * words);
    return mask;
}

// The bit of a user id's internal id, or NULL (reported) when the mask or id has none.
uint32_t *bit_word(zelk_pm_mask *mask, uint32_t user_id, uint32_t *bit, const char *caller) {
    if (!mask) {
        ZELK_DPRINT_ERR("Z_PM", "%s: Invalid arguments: NULL zelk_pm_mask\n", caller);
        return nullptr;
    }
    // Masks are indexed by internal id, the pattern's position in the handle. Internal id 70 lands
    // in word 2, bit 6.
    int id = zelk_pm_find_internal_id(mask->pm_h, user_id, caller);
    // A mask made without a handle ends here too, because the lookup returns -1 for a null handle.
    if (id < 0 || (uint32_t)id / 32 >= mask->mask_size)
        return nullptr;
    *bit = 1u << (id % 32);
    return &mask->bits[id / 32];
}

} // namespace

// Scans the elements in order, so the cost grows with the pattern count, and the first element
// wins if a user id occurs twice. A null handle returns -1 without a log line.
int zelk_pm_find_internal_id(const zelk_pm_h *pm, uint32_t user_id, const char *caller) {
    if (!pm)
        return -1;
    for (uint32_t i = 0; i < pm->count; i++)
        if (pm->elements[i].user_id == user_id)
            return (int)i;
    ZELK_DPRINT_ERR("Z_PM", "%s: Can't find pattern %d in pm_h %p\n", caller, (int)user_id,
                    (const void *)pm);
    return -1;
}

// Zero patterns is logged but returns 0 with *out null, so a caller must check the pointer as well
// as the result. The mask has no handle attached.
int zelk_pm_mask_create_ex(uint32_t n, zelk_pm_mask **out) {
    if (!out)
        return -1;
    *out = nullptr;
    if (n == 0) {
        ZELK_DPRINT_ERR("Z_PM", "%s: Illegal zelk_pm_handle with 0 patterns\n", __func__);
        return 0;
    }
    *out = alloc_mask(n, nullptr);
    if (!*out) {
        ZELK_DPRINT_ERR("Z_PM", "%s: Failed to allocate mask for %d uints\n", __func__,
                        (int)((n + 31) / 32));
        return -1;
    }
    return 0;
}

zelk_pm_mask *zelk_pm_mask_create(zelk_pm_h *pm) {
    zelk_pm_mask *mask = nullptr;
    // The last test catches a handle with no patterns, for which the call above succeeds without
    // making a mask.
    if (!pm || zelk_pm_mask_create_ex(pm->count, &mask) != 0 || !mask) {
        ZELK_DPRINT_ERR("Z_PM", "%s: _zelk_pm_mask_create_ex() failed\n", __func__);
        return nullptr;
    }
    // Attaching the handle is what lets zelk_pm_mask_set and zelk_pm_mask_unset resolve user ids.
    // The mask does not own it, so the handle must outlive such calls.
    mask->pm_h = pm;
    return mask;
}

// Sizes the mask by the number of ids in the info. No handle is attached, so its bits are set by
// id through zelk_pm_mask_set_with_info. An empty info gives null.
zelk_pm_mask *zelk_pm_create_mask_with_info(zelk_pm_mask_info *info) {
    if (!info) {
        ZELK_DPRINT_ERR("Z_PM", "%s: mask_info is NULL\n", __func__);
        return nullptr;
    }
    uint32_t n = zelk_hash_nelements(info);
    ZELK_DPRINT_WRN("Z_PM", "%s: mask_info %p, num of tier2 %d\n", __func__, (void *)info, (int)n);
    zelk_pm_mask *mask = nullptr;
    if (zelk_pm_mask_create_ex(n, &mask) != 0)
        return nullptr;
    return mask;
}

// The size to free is worked out from mask_size, so that field must not change after allocation.
// The handle is left alone.
void zelk_pm_mask_destroy(zelk_pm_mask *mask) {
    if (mask)
        PM_KFREE(mask, zelk_pm_mask_bytes(mask->mask_size), kTag);
}

zelk_pm_mask *zelk_pm_mask_dup(const zelk_pm_mask *mask) {
    if (!mask) {
        ZELK_DPRINT_ERR("Z_PM", "%s: Invalid arguments: NULL zelk_pm_mask\n", __func__);
        return nullptr;
    }
    // The copy is sized from the handle, so a mask without one cannot be duplicated and gives
    // null.
    zelk_pm_mask *dup = zelk_pm_mask_create(mask->pm_h);
    if (!dup) {
        ZELK_DPRINT_ERR("Z_PM", "%s: Failed to create mask for zelk_pm_handle %p\n", __func__,
                        (void *)mask->pm_h);
        return nullptr;
    }
    // The handle's present pattern count decides the new size, which need not equal the old one.
    // The copy below uses the source's size and relies on the two being equal.
    if (dup->mask_size != mask->mask_size) {
        ZELK_DPRINT_ERR("Z_PM", "%s: Incompatible mask sizes: %d vs %d\n", __func__,
                        (int)dup->mask_size, (int)mask->mask_size);
        zelk_pm_mask_destroy(dup);
        return nullptr;
    }
    memcpy(dup->bits, mask->bits, sizeof(uint32_t) * mask->mask_size);
    return dup;
}

// Leaves a pattern on in dst only if it is on in both masks; src is not changed.
int zelk_pm_mask_and(zelk_pm_mask *dst, const zelk_pm_mask *src) {
    if (!dst || !src) {
        ZELK_DPRINT_ERR("Z_PM", "%s: Invalid arguments: dst=%p, src=%p\n", __func__, (void *)dst,
                        (const void *)src);
        return -1;
    }
    // Bits stand for positions in a handle, so masks of different handles would combine unrelated
    // patterns. Two masks without a handle pass if their sizes agree.
    if (dst->pm_h != src->pm_h || dst->mask_size != src->mask_size) {
        ZELK_DPRINT_ERR("Z_PM",
                        "%s: Incompatible masks: dst->pm_h=%p, src->pm_h=%p, dst->mask_size=%d, "
                        "src->mask_size=%d\n",
                        __func__, (void *)dst->pm_h, (void *)src->pm_h, (int)dst->mask_size,
                        (int)src->mask_size);
        return -1;
    }
    for (uint32_t i = 0; i < dst->mask_size; i++)
        dst->bits[i] &= src->bits[i];
    return 0;
}

// Returns -1 and leaves the mask unchanged when the id cannot be resolved.
int zelk_pm_mask_set(zelk_pm_mask *mask, uint32_t user_id) {
    uint32_t bit = 0;
    uint32_t *word = bit_word(mask, user_id, &bit, __func__);
    if (!word)
        return -1;
    *word |= bit;
    return 0;
}

int zelk_pm_mask_unset(zelk_pm_mask *mask, uint32_t user_id) {
    uint32_t bit = 0;
    uint32_t *word = bit_word(mask, user_id, &bit, __func__);
    if (!word)
        return -1;
    *word &= ~bit;
    return 0;
}

int zelk_pm_mask_set_all(zelk_pm_mask *mask) {
    if (!mask)
        return -1;
    // This also sets the spare bits of the last word: with 40 patterns, bits 40 to 63 are on as
    // well. The number of set bits is therefore not the number of patterns.
    memset(mask->bits, 0xff, sizeof(uint32_t) * mask->mask_size);
    return 0;
}

int zelk_pm_mask_unset_all(zelk_pm_mask *mask) {
    if (!mask)
        return -1;
    memset(mask->bits, 0, sizeof(uint32_t) * mask->mask_size);
    return 0;
}

// Resolves the user id through the info's hash instead of a handle, so it works on masks from
// zelk_pm_create_mask_with_info. The info should describe the same pattern order as the mask.
int zelk_pm_mask_set_with_info(zelk_pm_mask *mask, uint32_t user_id, zelk_pm_mask_info *info) {
    if (!mask || !info) {
        ZELK_DPRINT_ERR("Z_PM", "%s: pm_mask %p, mask_info %p\n", __func__, (void *)mask,
                        (void *)info);
        return -1;
    }
    zelk_hash_entry **link = zelk_hash_find_hashent(info, user_id);
    // The lookup yields the address of a link, so both the address and the entry it points to are
    // checked.
    if (!link || !*link) {
        ZELK_DPRINT_ERR("Z_PM", "%s: zelk_hash_find_hashent() failed, pattern_id %d\n", __func__,
                        (int)user_id);
        return -1;
    }
    uint32_t internal = (uint32_t)(*link)->value;
    uint32_t index = internal / 32;
    // The info and the mask are separate objects and may differ in size, so the word index is
    // checked before the write.
    if (index >= mask->mask_size) {
        ZELK_DPRINT_ERR("Z_PM",
                        "%s: pm_mask %p, pattern_id %d, mask_size %d, internal_id %d, "
                        "mask_index %d\n",
                        __func__, (void *)mask, (int)user_id, (int)mask->mask_size, (int)internal,
                        (int)index);
        return -1;
    }
    mask->bits[index] |= 1u << (internal % 32);
    return 0;
}

// Writes only the bit words, in the machine's byte order, with neither the handle nor a pattern
// count. The caller owns the buffer; 33 patterns give 8 bytes.
int zelk_pm_mask_serialize(const zelk_pm_mask *mask, void **out, int *len) {
    if (!mask || !out || !len) {
        ZELK_DPRINT_ERR("Z_PM", "%s: Invalid arguments: NULL zelk_pm_mask\n", __func__);
        return -1;
    }
    uint32_t size = sizeof(uint32_t) * mask->mask_size;
    void *buf = PM_KMALLOC(size, kTag);
    if (!buf) {
        ZELK_DPRINT_ERR("Z_PM", "%s: Could not allocate needed size (%u) for serialization\n",
                        __func__, size);
        return -1;
    }
    memcpy(buf, mask->bits, size);
    *out = buf;
    *len = (int)size;
    return 0;
}

// Rebuilds a mask for `pm` from the words zelk_pm_mask_serialize wrote. Since bits are positions,
// `pm` must hold its patterns in the same order as the handle the mask was made for.
zelk_pm_mask *zelk_pm_mask_deserialize(const void *bytes, uint32_t length, zelk_pm_h *pm) {
    if (!bytes || !pm) {
        ZELK_DPRINT_ERR("Z_PM", ZELK_INVALID_ARGS, __func__);
        return nullptr;
    }
    zelk_pm_mask *mask = zelk_pm_mask_create(pm);
    if (!mask) {
        ZELK_DPRINT_ERR("Z_PM", "%s: Failed to create mask for zelk_pm_handle %p\n", __func__,
                        (void *)pm);
        return nullptr;
    }
    // The length must match exactly: a handle with 40 patterns needs 2 words, so 8 bytes.
    if (length != sizeof(uint32_t) * mask->mask_size) {
        ZELK_DPRINT_ERR("Z_PM", "%s: Incompatible sizes: mask %d vs serialized buffer %d\n",
                        __func__, (int)(sizeof(uint32_t) * mask->mask_size), (int)length);
        zelk_pm_mask_destroy(mask);
        return nullptr;
    }
    memcpy(mask->bits, bytes, length);
    return mask;
}

// Writes the user ids in internal id order. The internal id itself is not stored; an entry's
// position in the table gives it back on reading.
int zelk_pm_mask_info_serialize(const zelk_pm_h *pm, uint32_t *dst, uint32_t length) {
    if (!pm) {
        ZELK_DPRINT_ERR("Z_PM", ZELK_INVALID_ARGS, __func__);
        return -1;
    }
    uint32_t need = sizeof(uint32_t) * pm->count;
    if (pm->count == 0)
        ZELK_DPRINT_ERR("Z_PM", "%s: no tier2 handlers\n", __func__);
    // A handle with no patterns is only logged above and then needs a length of exactly 0.
    if (length != need) {
        ZELK_DPRINT_ERR("Z_PM", "%s: _buf_len %d, needed len %d\n", __func__, (int)length,
                        (int)need);
        return -1;
    }
    // Returning before the dst check lets an empty table be written with a null destination.
    if (length == 0)
        return 0;
    if (!dst) {
        ZELK_DPRINT_ERR("Z_PM", ZELK_INVALID_ARGS, __func__);
        return -1;
    }
    // The table sits at any byte offset of a caller's buffer (a cache buffer puts it after a
    // text): words are stored through memcpy.
    auto *out = reinterpret_cast<uint8_t *>(dst);
    for (uint32_t i = 0; i < pm->count; i++)
        std::memcpy(out + sizeof(uint32_t) * i, &pm->elements[i].user_id, sizeof(uint32_t));
    return 0;
}

// Gives the exact length that zelk_pm_mask_info_serialize demands, four bytes per pattern.
int zelk_pm_mask_info_get_serialized_len(const zelk_pm_h *pm, uint32_t *length) {
    if (!pm || !length) {
        ZELK_DPRINT_ERR("Z_PM", ZELK_INVALID_ARGS, __func__);
        return -1;
    }
    *length = sizeof(uint32_t) * pm->count;
    return 0;
}

int zelk_pm_mask_info_deserialize(const uint32_t *ids, uint32_t length, zelk_pm_mask_info **out) {
    if (!out)
        return -1;
    *out = nullptr;
    // An empty table succeeds with *out null, so callers must check the pointer before using the
    // info.
    if (length == 0) {
        ZELK_DPRINT_ERR("Z_PM", "%s: _buf_len is 0\n", __func__);
        return 0;
    }
    if (length % sizeof(uint32_t) != 0 || !ids) {
        ZELK_DPRINT_ERR("Z_PM", "%s: invalid _buf_len %d\n", __func__, (int)length);
        return -1;
    }
    zelk_hash *info = zelk_hash_create(0, zelk_hash_intvalue, zelk_hash_intcmp, 0);
    if (!info) {
        ZELK_DPRINT_ERR("Z_PM", "%s: zelk_hash_intcreate() failed\n", __func__);
        return -1;
    }
    uint32_t count = length / sizeof(uint32_t);
    const auto *bytes = reinterpret_cast<const uint8_t *>(ids);
    // The position becomes the internal id: the table 7, 3 maps user id 7 to 0 and user id 3 to 1.
    for (uint32_t i = 0; i < count; i++) {
        uint32_t id;
        // Copied bytewise for the same reason as when writing: the table may not be aligned for a
        // uint32_t.
        std::memcpy(&id, bytes + sizeof(uint32_t) * i, sizeof id);
        zelk_hash_entry **link = zelk_hash_find_hashent(info, id);
        // A user id can map to only one internal id, so a repeated one rejects the whole table and
        // frees what was built so far.
        if (link && *link) {
            ZELK_DPRINT_ERR("Z_PM",
                            "%s: internal id %d, user id %d, already in hash with internal id %d\n",
                            __func__, (int)i, (int)id, (int)(*link)->value);
            zelk_hash_destroy(info);
            return -1;
        }
        ZELK_DPRINT_ERR("Z_PM", "%s: inserting internal id %d, user_id %d\n", __func__, (int)i,
                        (int)id);
        // Here 0 means failure, unlike the return values of this file's own functions.
        if (zelk_hash_insert(info, id, i) == 0) {
            ZELK_DPRINT_ERR("Z_PM", "%s: zelk_hash_insert() failed\n", __func__);
            zelk_hash_destroy(info);
            return -1;
        }
    }
    ZELK_DPRINT_ERR("Z_PM", "%s: new_mask_info %p, num of tier2 handlers %d\n", __func__,
                    (void *)info, (int)count);
    *out = info;
    return 0;
}

// The info is the hash itself, with the ids held by value in its entries, so nothing else has to
// be released.
void zelk_pm_mask_info_destroy(zelk_pm_mask_info *info) {
    zelk_hash_destroy(info);
}
