// Image side of the PCRE engine: the PCRE blob (compiled block, study data, handle flags,
// "SZRS", statistics), its checks before the bytes become an expression, duplication
// through the blob, and destruction.
#include <cstring>

#include "foundation/zelk_alloc.h"
#include "foundation/zelk_debug.h"
#include "foundation/zelk_image_cursor.h"
#include "foundation/zelk_shmem.h"
#include "pattern/zelk_pcre.h"
#include "pattern/zelk_pcre_opcodes.h"
#include "pattern/zelk_pm_stats.h"

using namespace zk_pcre;

namespace {

constexpr const char *kTopic = "Z_PM | Z_PCRE";
constexpr const char *kEngine = "PCRE";
constexpr uint32_t kBlobMagic = 0x53525a53; // "SZRS"

using pcre_block = zk::owner<uint8_t, pcre_free_do>;

// Deleter for a half-built handle: it carries the shmem given to zelk_pcre_deserialize, so each
// early return there gives the expression back to the place it came from.
struct handle_destroy {
    void *shmem = nullptr;
    void operator()(zelk_pcre_handle *h) const {
        // A read that stopped before the expression was placed leaves its extra block alone.
        if (h && !h->re) {
            // With no expression set, the extra block is freed here and cleared, so
            // zelk_pcre_destroy neither logs the study-without-expression error nor frees the
            // block a second time.
            pcre_free_do(h->extra);
            h->extra = nullptr;
        }
        zelk_pcre_destroy(h, shmem);
    }
};
using handle_ptr = std::unique_ptr<zelk_pcre_handle, handle_destroy>;

// Rounds up to a multiple of 4, so that the study block's 32-bit fields are aligned behind an
// expression of odd length: 101 gives 104, and 104 stays 104.
uint32_t align4(uint32_t n) {
    return (n + 3u) & ~3u;
}

bool has_study(const zelk_pcre_handle *h) {
    return h->extra && (h->extra->flags & PCRE_EXTRA_STUDY_DATA) && h->extra->study_data;
}

// Sizes of the compiled block and of its study data; false (reported as func's) when PCRE
// cannot tell.
bool sizes(const char *func, const zelk_pcre_handle *h, uint32_t *n, uint32_t *s) {
    // pcre_fullinfo stores a size_t for both queries, while the blob holds 32-bit lengths, hence
    // the wide locals and the UINT32_MAX tests. Without study data the second query is skipped and
    // the study size stays 0.
    size_t size = 0, study = 0;
    if (!h->re || pcre_fullinfo(h->re, h->extra, PCRE_INFO_SIZE, &size) != 0 || size > UINT32_MAX) {
        ZELK_DPRINT_ERR(kTopic, "%s: pcre_fullinfo (PCRE_INFO_SIZE) failed\n", func);
        return false;
    }
    if (has_study(h) &&
        (pcre_fullinfo(h->re, h->extra, PCRE_INFO_STUDYSIZE, &study) != 0 || study > UINT32_MAX)) {
        ZELK_DPRINT_ERR(kTopic, "%s: pcre_fullinfo (PCRE_INFO_STUDYSIZE) failed\n", func);
        return false;
    }
    *n = static_cast<uint32_t>(size);
    *s = static_cast<uint32_t>(study);
    return true;
}

// The one description of the blob's layout. Both the size count and the real write run it, so the
// two cannot disagree; zelk_pcre_deserialize reads the same fields in the same order, and a change
// here needs the same change there.
int walk(const zelk_pcre_handle *h, zk::image_writer &w) {
    uint32_t n = 0, s = 0;
    if (!sizes("zelk_pcre_serialize", h, &n, &s))
        return -1;
    w.u32(n);
    w.bytes(h->re, n);
    w.u32(s);
    // Repeats as 0 or 1 whether study data exists; the reader refuses a blob where this word and
    // the study length disagree.
    w.u32(has_study(h) ? 1 : 0);
    w.bytes(s ? h->extra->study_data : nullptr, s);
    w.u32(h->flags);
    w.u32(kBlobMagic);
    zelk_pm_stats_common_write(&h->stats, w);
    return 0;
}

// The compiled block as it came from an image: what PCRE would follow must be sound.
const char *check_block(const uint8_t *re, uint32_t n) {
    // The caller has made sure that n covers the 64-byte header, so this copy stays inside the
    // block.
    real_pcre_header hd;
    std::memcpy(&hd, re, sizeof hd);
    if (hd.magic_number != kMagicNumber)
        return "header magic";
    // PCRE_INFO_SIZE answers from this field, and walk later copies that many bytes out of the
    // block, so it has to equal the length really held.
    if (hd.size != n)
        return "header size";
    if ((hd.flags & kModeMask) != kMode8)
        return "code unit mode";
    // An address stored in an image means nothing in this process. Zero makes PCRE use its
    // built-in tables instead of following the value.
    if (hd.tables != 0 || hd.nullpad != 0)
        return "table pointers";
    // Only public compile options, and not the one that would let a subject skip its UTF-8
    // check: the engine never compiles with it.
    const uint32_t public_options =
        PCRE_CASELESS | PCRE_EXTENDED | PCRE_ANCHORED | PCRE_MULTILINE | PCRE_DOTALL |
        PCRE_DOLLAR_ENDONLY | PCRE_EXTRA | PCRE_UNGREEDY | PCRE_UTF8 | PCRE_NO_AUTO_CAPTURE |
        PCRE_NO_AUTO_POSSESS | PCRE_AUTO_CALLOUT | PCRE_FIRSTLINE | PCRE_DUPNAMES |
        PCRE_NEWLINE_CR | PCRE_NEWLINE_LF | PCRE_NEWLINE_ANY | PCRE_NEWLINE_ANYCRLF |
        PCRE_BSR_ANYCRLF | PCRE_BSR_UNICODE | PCRE_JAVASCRIPT_COMPAT | PCRE_UCP |
        PCRE_NO_START_OPTIMIZE | PCRE_NEVER_UTF;
    if (hd.options & ~public_options)
        return "options";
    // The header has passed, so the compiled code itself is examined last; its error text becomes
    // the result, and null means the block is accepted.
    return zelk_pcre_examine_code(re, n, true).error;
}

// Returns null when the study data is acceptable, otherwise the reason. The caller has already
// limited s to 0 or the size of pcre_study_block and calls this only when it is not 0.
const char *check_study(const uint8_t *study, uint32_t s) {
    pcre_study_block sb;
    std::memcpy(&sb, study, sizeof sb);
    // PCRE reports the study size from this field, so a different value would make a later
    // serialization copy the wrong number of bytes.
    if (sb.size != s)
        return "study size";
    if (sb.flags & ~(kStudyMapped | kStudyMinlen))
        return "study flags";
    return nullptr;
}

} // namespace

// Dry run of walk that yields the byte count. A null handle, a failed walk and a total above
// INT32_MAX all give -4, so callers need only test for a negative result.
int zelk_pcre_get_serialized_size(void *handle) {
    auto *h = static_cast<zelk_pcre_handle *>(handle);
    if (!h)
        return -4;
    int64_t n = zk::image_size([&](zk::image_writer &w) { return walk(h, w); });
    return n < 0 || n > INT32_MAX ? -4 : static_cast<int>(n);
}

int zelk_pcre_serialize(void *handle, uint8_t **cursor, uint32_t *left) {
    auto *h = static_cast<zelk_pcre_handle *>(handle);
    if (!h || !cursor || !*cursor || !left) {
        ZELK_DPRINT_ERR(kTopic, "%s: invalid parameters: pcre_handle = %p, buf = %p\n", __func__,
                        handle, cursor ? static_cast<void *>(*cursor) : nullptr);
        return -1;
    }
    int need = zelk_pcre_get_serialized_size(h);
    if (need < 0) {
        ZELK_DPRINT_ERR(kTopic, "%s: zelk_pcre_get_serialized_size failed\n", __func__);
        return -1;
    }
    // need is not negative here, so the cast keeps its value. Testing before image_write means a
    // buffer that is too small is refused before any writing starts.
    if (static_cast<uint32_t>(need) > *left) {
        ZELK_DPRINT_ERR(kTopic,
                        "output buffer is not big enough: needed size %d > output buffer buf %d\n",
                        need, static_cast<int>(*left));
        return -1;
    }
    if (zk::image_write(cursor, left, [&](zk::image_writer &w) { return walk(h, w); }) != 0) {
        ZELK_DPRINT_ERR(kTopic, "%s: failed to serialize pcre extra", __func__);
        return -1;
    }
    return 0;
}

// Rebuilds a handle from a blob held in a flat buffer or a vbuf. The block is read into private
// memory and checked before any copy goes to shmem, and the handle stays owned by h until the last
// field has been read, so a refusal at any step frees what was built so far.
void *zelk_pcre_deserialize(zelk_pm_set *set, zelk_deserialize_reader *reader) {
    if (!reader || !reader->left || (!reader->vbuf && (!reader->cursor || !*reader->cursor))) {
        ZELK_DPRINT_ERR(kTopic, ZELK_ILLEGAL_ARGS, __func__);
        return nullptr;
    }
    void *shmem = reader->shmem;
    zk::image_reader r(reader->cursor, reader->left, reader->vbuf, reader->vbuf_pos);
    handle_ptr h(zelk_pcre_handle_create(), handle_destroy{shmem});
    if (!h)
        return nullptr;

    uint32_t n = 0;
    if (!r.u32(n))
        return zk::image_refused(__func__, kEngine, "short image");
    if (n == 0) {
        ZELK_DPRINT_ERR(kTopic, "%s: Error wrong temp_size\n", __func__);
        return nullptr;
    }
    // Both bounds come before the allocation: the lower one lets check_block copy a whole header,
    // the upper one keeps a false length from asking for more memory than the image could fill.
    if (n < sizeof(real_pcre_header) || n > r.left())
        return zk::image_refused(__func__, kEngine, n > r.left() ? "short image" : "header size");
    pcre_block block(static_cast<uint8_t *>(pcre_malloc_do(n)));
    if (!block) {
        ZELK_DPRINT_ERR(kTopic, "%s: Error in allocating the temp_pcre size %d\n", __func__,
                        static_cast<int>(n));
        return nullptr;
    }
    if (!r.bytes(block.get(), n))
        return zk::image_refused(__func__, kEngine, "short image");
    if (const char *bad = check_block(block.get(), n))
        return zk::image_refused(__func__, kEngine, bad);

    uint32_t s = 0, study_word = 0;
    if (!r.u32(s) || !r.u32(study_word))
        return zk::image_refused(__func__, kEngine, "short image");
    if (s != 0 && s != sizeof(pcre_study_block))
        return zk::image_refused(__func__, kEngine, "study size");
    // Only two pairs pass: word 0 with length 0, and word 1 with a length above 0.
    if (study_word > 1 || (study_word == 1) != (s > 0))
        return zk::image_refused(__func__, kEngine, "study word");
    if (s > r.left())
        return zk::image_refused(__func__, kEngine, "short image");
    // Without shmem the study data sits right behind pcre_extra in the same allocation, so freeing
    // the extra block frees both. With shmem it lives beside the expression, and only the bare
    // structure is allocated here.
    size_t extra_size = sizeof(pcre_extra) + (shmem ? 0 : s);
    h->extra = static_cast<pcre_extra *>(pcre_malloc_do(extra_size));
    if (!h->extra) {
        ZELK_DPRINT_ERR(kTopic, "%s: failed to allocate %lu bytes for pcre_extra data\n", __func__,
                        static_cast<unsigned long>(extra_size));
        return nullptr;
    }
    // The word is 0 or 1, and 1 is the study-data bit. No limit bit can come in from an image,
    // which matters because pcre_dfa_exec refuses an extra block that carries one.
    h->extra->flags = study_word;

    if (!shmem) {
        uint8_t *tail = reinterpret_cast<uint8_t *>(h->extra) + sizeof(pcre_extra);
        if (s && !r.bytes(tail, s))
            return zk::image_refused(__func__, kEngine, "short image");
        if (s) {
            if (const char *bad = check_study(tail, s))
                return zk::image_refused(__func__, kEngine, bad);
        }
        h->extra->study_data = s ? tail : nullptr;
        // Ownership of the block passes to the handle only after the study data has passed its
        // check; until then re is unset and the block is freed by its own owner.
        h->re = reinterpret_cast<pcre *>(block.release());
    } else if (s) {
        // One shared block: the expression at 0, the study data at align4(n).
        uint32_t unified_size = align4(n) + s;
        zk::pm_unique<uint8_t> unified(
            static_cast<uint8_t *>(PM_KMALLOC(unified_size, "zelk_pcre_unified")),
            zk::pm_sized_free{unified_size, "zelk_pcre_unified"});
        if (!unified) {
            ZELK_DPRINT_ERR(kTopic, "%s: failed to allocate unified buffer of size %u\n", __func__,
                            unified_size);
            return nullptr;
        }
        // Clears the gap of up to three bytes between the two parts before it is copied to shared
        // memory. With n = 101 and s = 44 the study data starts at 104, bytes 101 to 103 are the
        // gap, and the total is 148.
        std::memset(unified.get(), 0, unified_size);
        std::memcpy(unified.get(), block.get(), n);
        if (!r.bytes(unified.get() + align4(n), s))
            return zk::image_refused(__func__, kEngine, "short image");
        if (const char *bad = check_study(unified.get() + align4(n), s))
            return zk::image_refused(__func__, kEngine, bad);
        auto *shared = static_cast<uint8_t *>(
            zelk_shmem_dup(shmem, unified.get(), unified_size, "zelk_pcre_deserialize"));
        if (!shared) {
            ZELK_DPRINT_ERR(kTopic, "%s: failed to allocate memory from shmem\n", __func__);
            return nullptr;
        }
        // The expression is at the start of the shared block, so the single zelk_shmem_free of re
        // in zelk_pcre_destroy releases the study data as well.
        h->re = reinterpret_cast<pcre *>(shared);
        h->extra->study_data = shared + align4(n);
    } else {
        auto *shared = zelk_shmem_dup(shmem, block.get(), n, "zelk_pcre_deserialize");
        if (!shared) {
            ZELK_DPRINT_ERR(kTopic, "%s: failed to allocate memory from shmem\n", __func__);
            return nullptr;
        }
        // The handle takes the shared copy; the private block is still owned by its unique pointer
        // and is freed on return.
        h->re = static_cast<pcre *>(shared);
        h->extra->study_data = nullptr;
    }

    uint32_t flags = 0, magic = 0;
    if (!r.u32(flags) || !r.u32(magic))
        return zk::image_refused(__func__, kEngine, "short image");
    // zelk_pcre_exec_ex chooses between pcre_dfa_exec and pcre_exec by these flags, so values
    // above the one known flag are refused.
    if (flags > ZELK_PCRE_FLAG_BACKTRACK_ONLY)
        return zk::image_refused(__func__, kEngine, "handle flags");
    h->flags = flags;
    // The magic follows the parts of variable length, so it also shows that the reader is still in
    // step with the writer.
    if (magic != kBlobMagic) {
        ZELK_DPRINT_ERR(kTopic, "%s: Wrong serialization magic (%x) at the buffer\n", __func__,
                        magic);
        return nullptr;
    }
    if (!zelk_pm_stats_common_read(&h->stats, r)) {
        ZELK_DPRINT_ERR(kTopic, "%s: Error in deserializing stats\n", __func__);
        return nullptr;
    }
    // The caller now owns the handle and has to pass the same shmem to zelk_pcre_destroy.
    return h.release();
}

// The copy goes through the blob, so it passes the same checks as a loaded image and shares no
// expression memory with the source. shmem decides where the copy's expression lives, whatever the
// source uses.
void *zelk_pcre_duplicate(zelk_pm_set *set, void *handle, void *shmem) {
    if (!handle)
        return nullptr;
    int size = zelk_pcre_get_serialized_size(handle);
    if (size < 0)
        return nullptr;
    uint32_t usize = static_cast<uint32_t>(size);
    zk::zt_unique<uint8_t> buf(static_cast<uint8_t *>(ZT_KMALLOC(usize, "zelk_pcre_duplicate")),
                               zk::zt_sized_free{usize, "zelk_pcre_duplicate"});
    if (!buf)
        return nullptr;
    uint8_t *cursor = buf.get();
    uint32_t left = usize;
    if (zelk_pcre_serialize(handle, &cursor, &left) != 0)
        return nullptr;
    // Serialization was given both variables by address, so they are set back to the whole buffer
    // before reading.
    cursor = buf.get();
    left = usize;
    zelk_deserialize_reader r{&cursor, &left, nullptr, nullptr, shmem};
    return zelk_pcre_deserialize(set, &r);
}

// A shallow test: pcre_fullinfo looks at the block's header, such as its magic number, and does
// not walk the compiled code.
int zelk_pcre_is_valid(void *handle) {
    auto *h = static_cast<zelk_pcre_handle *>(handle);
    size_t size = 0;
    return h && h->re && pcre_fullinfo(h->re, h->extra, PCRE_INFO_SIZE, &size) == 0 ? 1 : 0;
}

// shmem must match the one the expression was placed with, since it alone selects the allocator
// that takes re back. The handle goes last because the statistics and both pointers are read from
// it.
void zelk_pcre_destroy(void *handle, void *shmem) {
    auto *h = static_cast<zelk_pcre_handle *>(handle);
    if (!h)
        return;
    zelk_pm_stats_common_free(&h->stats);
    if (h->extra && !h->re)
        ZELK_DPRINT_ERR(kTopic, "%s: study_re valid while re is NULL!\n", __func__);
    // Both blocks carry their size in front, so no size is asked of PCRE here.
    pcre_free_do(h->extra);
    if (shmem)
        zelk_shmem_free(shmem, h->re, "zelk_pcre_destroy");
    else
        pcre_free_do(h->re);
    PM_KFREE(h, sizeof *h, "zelk_pcre_handle");
}

void zelk_pcre_stats_print(void *handle) {
    if (handle)
        zelk_pm_stats_common_print(&static_cast<zelk_pcre_handle *>(handle)->stats, 2, 0, 0);
}

// The result points into the handle and is valid only until zelk_pcre_destroy; a null handle gives
// null.
zelk_pm_stats_common *zelk_pcre_get_common_stats(void *handle) {
    return handle ? &static_cast<zelk_pcre_handle *>(handle)->stats : nullptr;
}
