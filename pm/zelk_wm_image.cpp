// The WM word matcher's "HZRS" image: header, every phrase bucket by bucket, then the six
// statistics words. Loads are bounded by what the image holds before anything is allocated.
#include <cstdio>
#include <memory>

#include "foundation/zelk_alloc.h"
#include "foundation/zelk_debug.h"
#include "foundation/zelk_image_cursor.h"
#include "pm/zelk_wm_internal.h"

namespace {

// Emits the whole image through one writer. Both the size query and the real write run this same
// walk, so the measured size and the bytes written follow one field order, which the loader must
// mirror. A phrase takes 15 bytes plus its text: with the 44 fixed bytes, a handle with one 5-byte
// phrase needs 64. The loader reads exactly num_phrases records, so that count must equal the
// number of nodes on the chains.
int walk(const zelk_wm &wm, zk::image_writer &w) {
    w.u32(ZELK_WM_MAGIC);
    w.u32(wm.hash_size);
    w.u32(wm.total_phrase_bytes);
    w.u32(wm.has_continuous);
    w.u32(wm.num_phrases);
    for (uint32_t b = 0; b < wm.hash_size; ++b) {
        for (const zelk_wm_node *n = wm.buckets[b]; n; n = n->next) {
            w.u32(b);
            w.u32(n->length);
            w.u32(n->id);
            w.u8(n->phrase_flags);
            w.u8(n->back_offset);
            w.u8(n->word_index);
            w.bytes(n->phrase, n->length);
        }
    }
    for (uint32_t s : wm.wm_stats)
        w.u32(s);
    return 0;
}

// Formats the reason, cut to 95 characters if longer, and returns null so that a caller can report
// and bail out in one statement. Formats without conversions pass 0, 0, which snprintf ignores.
void *refuse(const char *f, const char *fmt, uint32_t a, uint32_t b) {
    char reason[96];
    std::snprintf(reason, sizeof reason, fmt, a, b);
    zk::image_refuse(f, "WM", reason);
    return nullptr;
}

} // namespace

// Measures by running the walk without a destination. A null handle gives 0, and a failed
// measurement or a size beyond int gives -4, so callers must test for both zero and negative
// results.
int zelk_wm_get_serialize_size(void *wm_h) {
    auto *wm = static_cast<zelk_wm *>(wm_h);
    if (!wm) {
        ZELK_DPRINT_NOTICE("Z_ERROR|Z_PM", "%s: recieved NULL wm_h\n", __func__);
        return 0;
    }
    int64_t n = zk::image_size([&](zk::image_writer &w) { return walk(*wm, w); });
    return (n < 0 || n > INT32_MAX) ? -4 : static_cast<int>(n);
}

int zelk_wm_serialize(void *wm_h, uint8_t **cursor, uint32_t *left) {
    const char *f = "zelk_wm_serialize";
    int size = zelk_wm_get_serialize_size(wm_h);
    // Zero comes from a null handle and counts as success with nothing written. The test precedes
    // the cursor checks, so such a call succeeds even without a buffer.
    if (size == 0) {
        ZELK_DPRINT_NOTICE("Z_PM", "%s: needed size = 0\n", f);
        return 0;
    }
    if (size < 0 || !cursor || !*cursor || !left)
        return -1;
    if (*left < static_cast<uint32_t>(size)) {
        ZELK_DPRINT_NOTICE("Z_ERROR|Z_PM",
                           "%s: Not enough space in the buffer, buf size (%u) < needed (%u) \n", f,
                           *left, (uint32_t)size);
        return -1;
    }
    // The write advances the cursor, so its start is kept to check that exactly the measured
    // number of bytes came out.
    uint8_t *start = *cursor;
    auto *wm = static_cast<zelk_wm *>(wm_h);
    if (zk::image_write(cursor, left, [&](zk::image_writer &w) { return walk(*wm, w); }) != 0 ||
        *cursor - start != size) {
        ZELK_DPRINT_NOTICE("Z_ERROR|Z_PM", "%s: Serializarion failed, %d-%d != %d\n", f,
                           (int)(intptr_t)*cursor, (int)(intptr_t)start, size);
        return -1;
    }
    return 0;
}

// Rebuilds a handle from a flat buffer or from a vbuf; left is required either way, the cursor
// only when there is no vbuf. The caller owns the returned handle, and a null return means that
// nothing built here is kept.
void *zelk_wm_deserialize(uint8_t **cursor, uint32_t *left, zelk_vbuf *vbuf,
                          zelk_vbuf_iter *vbuf_pos) {
    const char *f = "zelk_wm_deserialize";
    if (!left || (!vbuf && (!cursor || !*cursor))) {
        ZELK_DPRINT_ERR("Z_PM|Z_ERROR", ZELK_INVALID_ARGS, f);
        return nullptr;
    }
    zk::image_reader r(cursor, left, vbuf, vbuf_pos);
    uint32_t magic = 0, hash_size = 0, total = 0, has_continuous = 0, num_phrases = 0;
    if (!r.u32(magic))
        return refuse(f, "header cut short", 0, 0);
    if (magic != ZELK_WM_MAGIC) {
        ZELK_DPRINT_ERR("Z_PM|Z_ERROR", "%s: Wrong serialization magic (%x) at the buffer\n", f,
                        magic);
        return nullptr;
    }
    if (!r.u32(hash_size))
        return refuse(f, "header cut short", 0, 0);
    // The limit is tested before the bucket array is allocated, so a header cannot demand an
    // arbitrarily large table.
    if (hash_size > ZELK_WM_MAX_LOADED_HASH_SIZE)
        return refuse(f, "hash size %u above limit %u", hash_size, ZELK_WM_MAX_LOADED_HASH_SIZE);
    if (!r.u32(total) || !r.u32(has_continuous) || !r.u32(num_phrases))
        return refuse(f, "header cut short", 0, 0);
    // Each phrase needs at least its 15-byte header. The product is taken in 64 bits because
    // 300,000,000 phrases would wrap in 32 bits and could pass the test.
    if (uint64_t(num_phrases) * ZELK_WM_PHRASE_HEADER_BYTES > r.left())
        return refuse(f, "%u phrases cannot fit in %u bytes", num_phrases, r.left());
    // The owner destroys the handle, with the phrases linked so far, on every early return below.
    zk::owner<zelk_wm, zelk_wm_destroy> wm(zelk_wm_hash_init(hash_size));
    if (!wm) {
        ZELK_DPRINT_ERR("Z_PM|Z_ERROR", "%s: Could not alloc the new hash table (size:%d)\n", f,
                        (int)hash_size);
        return nullptr;
    }
    for (uint32_t i = 0; i < num_phrases; ++i) {
        uint32_t bucket = 0, length = 0, id = 0;
        uint8_t flags = 0, back_offset = 0, word_index = 0;
        if (!r.u32(bucket) || !r.u32(length) || !r.u32(id) || !r.u8(flags) || !r.u8(back_offset) ||
            !r.u8(word_index))
            return refuse(f, "phrase %u of %u cut short", i, num_phrases);
        if (bucket >= hash_size) {
            ZELK_DPRINT_ERR("Z_PM|Z_ERROR", "%s: bucket number (%d) out of hash size (%d)\n", f,
                            (int)bucket, (int)hash_size);
            return nullptr;
        }
        if (length > r.left())
            return refuse(f, "phrase length %u exceeds the %u bytes left", length, r.left());
        // This also turns away phrases of length 0, since no offset is below 0.
        if (back_offset >= length) {
            ZELK_DPRINT_ERR("Z_PM|Z_ERROR", "%s: back_offset (%d) >= phrase_len (%d)\n", f,
                            (int)back_offset, (int)length);
            return nullptr;
        }
        // The phrase bytes go straight into their node; a short read takes the node back.
        const size_t size = sizeof(zelk_wm_node) + length;
        zk::pm_unique<zelk_wm_node> node(
            static_cast<zelk_wm_node *>(PM_KMALLOC(size, "zelk_wm_insert_phrase")),
            zk::pm_sized_free{size, "zelk_wm_insert_phrase"});
        if (!node) {
            ZELK_DPRINT_ERR("Z_PM|Z_ERROR", "%s: fail inserting a phrase to the hash\n", f);
            return nullptr;
        }
        uint8_t *bytes = reinterpret_cast<uint8_t *>(node.get() + 1);
        if (!r.bytes(bytes, length))
            return refuse(f, "phrase length %u exceeds the %u bytes left", length, r.left());
        // The chain takes over the node here, hence the release. Nodes go in at the head while the
        // image lists chains from the head, so a chain comes back in reverse order.
        zelk_wm_link_node(wm.get(), bucket, node.release(), length, id, flags, back_offset,
                          word_index);
        // The fold buffer must suit the longest phrase, so the maximum is kept. A 100-byte phrase
        // asks for 225: 100 + 50 is 150, and 150 + 75 is 225.
        uint32_t need = zelk_wm_fold_size_for(length);
        if (need > wm->fold_size)
            wm->fold_size = need;
    }
    // The counts are those of the phrases read; the header's byte total is not trusted.
    (void)total;
    wm->has_continuous = has_continuous;
    // Six words take 24 bytes. With fewer left the statistics are not read, the load still
    // succeeds, and the remainder is counted as consumed.
    if (r.left() > 23) {
        for (uint32_t &s : wm->wm_stats)
            r.u32(s);
    } else {
        *left = 0;
    }
    return wm.release();
}
