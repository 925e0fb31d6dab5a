// Thin NFA run side: the engine handle, the scans over scatter pieces and flat buffers (one
// head, four heads, or a pre-scanned buffer), match records into the caller's queue, and the
// "NZRS" image with its copy. No compile-side header is included here.
#include "pm/zelk_thin_nfa.h"

#include <atomic>
#include <cstring>
#include <memory>

#include "foundation/zelk_alloc.h"
#include "foundation/zelk_apps_internal.h"
#include "foundation/zelk_debug.h"
#include "foundation/zelk_image_cursor.h"
#include "pattern/zelk_pm_stats.h"
#include "pattern/zelk_pmglob_match_index.h"
#include "pm/zelk_engine_ops.h"
#include "pm/zelk_thin_nfa_dfa.h"

namespace {

// The topic string passed to nearly all the debug prints here; the pre-scan coverage messages use
// "Z_PM" alone.
constexpr const char *k_topic = "Z_THINNFA|Z_PM";
constexpr uint32_t k_magic = 0x53525a4e;     // "NZRS"
constexpr uint32_t k_end_magic = 0x53525a53; // "SZRS"
// Recognised only so that the loader can log a DFA image under its own message. Such an image is
// refused just like one with an unknown magic.
constexpr uint32_t k_dfa_magic = 0x53525a44; // "DZRS"

// The image's fixed head, as it lies in the image.
struct __attribute__((packed)) thin_nfa_image_header {
    uint32_t magic;
    uint32_t num_pattern_ids;
    uint32_t flags;
    uint32_t num_match_states;
    int32_t min_offset;
    int32_t max_offset;
    uint32_t max_depth;
    uint8_t xlation_map[256];
};
// Seven 4-byte fields and the 256-byte map give 28 + 256 = 284. The field order is the one
// image_walk writes first, so a change to either has to be made in both, and in the reads of
// zelk_thin_nfa_deserialize.
static_assert(sizeof(thin_nfa_image_header) == 284, "thin NFA image header layout");

// Exec flags the engine adds for its own scans.
enum : uint32_t { k_exec_last_buffer = 0x1, k_exec_prescan = 0x2 };

// Read by exec_wrapper for each piece: 1 forces one head, 4 forces four heads, and any other value
// leaves the choice to the bytes of the piece.
std::atomic<int> g_force_heads{0};

// A table of every id for the match index pays for its clearing when the scan has at least
// this many bytes per id.
constexpr uint64_t k_bytes_per_dense_id = 8;
// Caps the dense table at 4194304 ids, however long the scan is; above that the match index is
// opened with 0 ids and uses its small hash.
constexpr uint32_t k_dense_ids_max = 1u << 22;

// The index cursor of the hits a pre-scan result gives: they come in any order.
constexpr unsigned k_prescan_cursor = 4;
// Heads 0 to 3 of a parallel scan use the cursors of the same numbers, so the pre-scan hits need a
// fifth one and the index must offer at least five.
static_assert(k_prescan_cursor < zelk_match_index::k_cursors, "one cursor per head");

// Lets the destroy path run on a half-built handle: blocks not yet allocated are NULL and are
// skipped. The size goes to the allocator too, so callers must still be able to recompute it at
// free time.
void free_block(void *p, size_t size, const char *tag) {
    if (p != nullptr)
        PM_KFREE(p, size, tag);
}

// Bytes of the whole BNFA, negative and non-negative areas together. The subtraction is done in 64
// bits because the span may exceed INT32_MAX. With offsets -2048 to 4096 the result is 6144.
uint32_t bnfa_size(const zelk_thin_nfa *nfa) {
    return static_cast<uint32_t>(int64_t(nfa->max_offset) - nfa->min_offset);
}

// Full states lie at negative offsets, ZELK_BNFA_FULL_SIZE (1024) bytes each, so their number
// follows from min_offset alone: -2048 gives 2. Widening before the negation keeps INT32_MIN from
// overflowing.
uint32_t full_states(int32_t min_offset) {
    return static_cast<uint32_t>(-int64_t(min_offset) / ZELK_BNFA_FULL_SIZE);
}

using nfa_ptr = zk::owner<zelk_thin_nfa, zelk_thin_nfa_destroy>;

} // namespace

// ---------------------------------------------------------------------------------------------
// The handle

zelk_thin_nfa *zelk_thin_nfa_create_ex(uint32_t num_match_states, int32_t min_offset,
                                       int32_t max_offset, uint32_t num_pattern_ids,
                                       uint32_t stats_patterns) {
    // Creation allocates three blocks besides the handle: the BNFA, the statistics and the depth
    // map. The pattern array and its list index are left NULL for the caller to fill in.
    auto *raw = static_cast<zelk_thin_nfa *>(PM_KMALLOC(sizeof(zelk_thin_nfa), "zelk_thin_nfa"));
    if (raw == nullptr) {
        ZELK_DPRINT_ERR(k_topic, "%s: Error allocating the nfa\n", __func__);
        return nullptr;
    }
    std::memset(raw, 0, sizeof *raw);
    // From here on the owner destroys the handle on each early return. That relies on the memset
    // above, since destroy looks at pointers that have not been set yet.
    nfa_ptr nfa(raw);
    nfa->num_pattern_ids = num_pattern_ids;
    // The offsets are set before the BNFA is allocated because destroy computes the block's size
    // from them. They must not change for the life of the handle.
    nfa->min_offset = min_offset;
    nfa->max_offset = max_offset;
    nfa->num_match_states = num_match_states;
    uint32_t size = bnfa_size(raw);
    nfa->bnfa_block = static_cast<uint8_t *>(PM_KMALLOC(size, "zelk_thin_nfa_bnfa"));
    if (nfa->bnfa_block == nullptr) {
        ZELK_DPRINT_ERR(k_topic, "%s: Error allocating the bnfa - size %d (offset %d:%d)\n",
                        __func__, (int)size, min_offset, max_offset);
        return nullptr;
    }
    // Zeroed, so that an image never carries leftover heap bytes.
    std::memset(nfa->bnfa_block, 0, size);
    // Shifts the base so that a signed state offset indexes it directly. With min_offset -2048,
    // bnfa is bnfa_block + 2048, and offset -2048 is the first byte of the block.
    nfa->bnfa = nfa->bnfa_block - static_cast<ptrdiff_t>(min_offset);
    if (zelk_pm_stats_common_init(&nfa->stats, stats_patterns) != 0) {
        ZELK_DPRINT_ERR(k_topic, "%s: Error initializing statistics structure\n", __func__);
        return nullptr;
    }
    uint32_t full = full_states(min_offset);
    // One depth byte for each full state and one for each 4-byte word of the non-negative area.
    // Offsets -2048 to 4096 give 2 + 1024 = 1026 bytes.
    nfa->depth_map_size = full + static_cast<uint32_t>(max_offset) / 4;
    nfa->depth_map_block =
        static_cast<uint8_t *>(PM_KMALLOC(nfa->depth_map_size, "zelk_thin_nfa_depth_map"));
    if (nfa->depth_map_block == nullptr) {
        ZELK_DPRINT_ERR(k_topic,
                        "%s: Error allocating the depth map, size %d (BNFA offsets %d:%d)\n",
                        __func__, (int)nfa->depth_map_size, min_offset, max_offset);
        return nullptr;
    }
    std::memset(nfa->depth_map_block, 0, nfa->depth_map_size);
    // As with bnfa, the base is moved past the full states: they take the negative indices, -2 and
    // -1 in a map with two of them, and the partial states take those from 0 up.
    nfa->depth_map = nfa->depth_map_block + full;
    ZELK_DPRINT_INFO(k_topic, "%s: Allocated Thin NFA %p, bnfa size=%d (offsets %d:%d)\n", __func__,
                     (void *)raw, (int)size, min_offset, max_offset);
    return nfa.release();
}

zelk_thin_nfa *zelk_thin_nfa_create(uint32_t num_match_states, int32_t min_offset,
                                    int32_t max_offset, uint32_t num_pattern_ids) {
    return zelk_thin_nfa_create_ex(num_match_states, min_offset, max_offset, num_pattern_ids,
                                   num_pattern_ids);
}

// Accepts NULL and handles that creation or loading left incomplete. The DFA is released rather
// than freed, because a duplicate may hold the same one.
void zelk_thin_nfa_destroy(void *h) {
    auto *nfa = static_cast<zelk_thin_nfa *>(h);
    if (nfa == nullptr)
        return;
    free_block(nfa->bnfa_block, bnfa_size(nfa), "zelk_thin_nfa_bnfa");
    zelk_pm_stats_common_free(&nfa->stats);
    free_block(nfa->pat_array, nfa->pat_array_size, "zelk_thin_nfa_pat_array");
    free_block(nfa->depth_map_block, nfa->depth_map_size, "zelk_thin_nfa_depth_map");
    free_block(nfa->list_starts, size_t(nfa->list_starts_words) * 4, "zelk_thin_nfa_list_starts");
    zelk_thin_nfa_dfa_release(nfa->dfa);
    PM_KFREE(nfa, sizeof *nfa, "zelk_thin_nfa");
}

// Walks the pattern array list by list and sets one bit for each 4-byte word where a list starts.
// The walk also proves that the lists fill the array exactly. On failure it returns -1 with the
// reason in *why, and a partly filled index may remain in the handle, which destroy frees.
int zelk_thin_nfa_index_lists(zelk_thin_nfa *nfa, const char **why) {
    // The old index goes first, and its pointer and size are cleared, so the function can be
    // called again on the same handle and an early return leaves no dangling pointer.
    free_block(nfa->list_starts, size_t(nfa->list_starts_words) * 4, "zelk_thin_nfa_list_starts");
    nfa->list_starts = nullptr;
    nfa->list_starts_words = 0;
    if (nfa->pat_array == nullptr || nfa->pat_array_size == 0) {
        *why = "empty pattern array";
        return -1;
    }
    // One bit per 4-byte word, rounded up to whole 32-bit words. An array of 44 bytes has 11
    // words, and (11 + 31) / 32 is 1.
    uint32_t words = (nfa->pat_array_size / 4 + 31) / 32;
    auto *bits =
        static_cast<uint32_t *>(PM_KMALLOC(size_t(words) * 4, "zelk_thin_nfa_list_starts"));
    if (bits == nullptr) {
        *why = "no memory for the list index";
        return -1;
    }
    std::memset(bits, 0, size_t(words) * 4);
    // Stored in the handle before the walk, so that destroy frees it when a list turns out to be
    // malformed.
    nfa->list_starts = bits;
    nfa->list_starts_words = words;
    uint64_t off = 0;
    while (off < nfa->pat_array_size) {
        // Lists end on multiples of 4, so an array whose size is not one fails here with its last
        // 1 to 3 bytes left over.
        if (nfa->pat_array_size - off < 4) {
            *why = "pattern list cut short";
            return -1;
        }
        uint32_t n = zelk_thin_nfa_load_u32(nfa->pat_array + off);
        // A list is a 4-byte count followed by n entries of 12 bytes: id, flags, length. The sum
        // is taken in 64 bits, since a large n would wrap a 32-bit one and pass the bound check
        // below.
        uint64_t end = off + 4 + 12 * uint64_t(n);
        if (n == 0) {
            *why = "empty pattern list";
            return -1;
        }
        if (end > nfa->pat_array_size) {
            *why = "pattern list runs past the array";
            return -1;
        }
        uint32_t bit = static_cast<uint32_t>(off / 4);
        // A list of one entry takes 16 bytes and one of two entries takes 28. In a 44-byte array
        // holding these two, the starts are at offsets 0 and 16, so bits 0 and 4 are set.
        bits[bit / 32] |= 1u << (bit % 32);
        off = end;
    }
    return 0;
}

// Process-wide: it applies to the pieces of any handle scanned after the store is seen.
// Pre-scanned buffers do not consult it.
void zelk_thin_nfa_test_force_heads(int heads) {
    g_force_heads.store(heads, std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------------------------
// Scans

namespace {

// The state of one execution, kept on the caller's stack and shared by its pieces. Between pieces,
// state is a BNFA offset even when a DFA does the stepping, so the BNFA, the DFA and the prefix
// scan can each take it up.
struct scan_ctx {
    zelk_thin_nfa *nfa;
    // The shifted BNFA base, to be indexed by signed state offsets.
    const uint8_t *origin;
    int64_t state;
    zelk_queue **queue;
    zelk_pm_mask *masks[2];
    // Offset in the whole stream of the current piece's first byte. handle_match adds it to turn a
    // position in the piece into a stream offset.
    uint32_t stream_offset;
    zelk_pm_stats_tier1_pattern *counters; // this instance's per-pattern records, or NULL
    uint32_t counters_count;
    zelk_pm_stats_tier1_pattern scratch; // takes the counts of ids without a record
    zelk_match_index *index;             // stands in for the queue, or NULL
    const zelk_thin_nfa_dfa *dfa;        // taken once per execution; NULL: the BNFA alone
};

// Gives the caller a record to count in whatever the id is. With no counters for this instance
// counters_count is 0, so all ids fall to scratch.
zelk_pm_stats_tier1_pattern *counters_of(scan_ctx &c, uint32_t id) {
    return id < c.counters_count ? &c.counters[id] : &c.scratch;
}

// The per-pattern counters are plain increments shared by concurrent scans: a relaxed load
// and store, without the locked add that every hit would pay for.
void count(zelk_pm_stats_tier1_pattern *rec, int which) {
    std::atomic_ref<uint32_t> word(rec->counters[which]);
    word.store(word.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

// Turns one accepted hit into a record, through the match index when there is one and straight
// into the queue otherwise. Both routes take a return of 1 as an already known match: it is
// counted as a multiple add and is not a failure. The result is 0 or -1.
int enqueue_match(scan_ctx &c, uint32_t id, uint32_t patt_flags, uint32_t length, uint32_t end,
                  uint32_t exec_flags, zelk_pm_stats_tier1_pattern *rec, unsigned head) {
    uint32_t match_flags = 0;
    if ((exec_flags & ZELK_PM_EXEC_REDUCED_WINDOW) && (patt_flags & ZELK_PM_PATT_HAS_TIER2)) {
        match_flags |= ZELK_PMGLOB_MATCH_REDUCED_LENGTH;
        ZELK_DPRINT_ERR(k_topic,
                        "%s: Set flag for reduced length in second tier (pattern id:%d), (exec "
                        "flags %x), (match flags %x)\n",
                        __func__, (int)id, exec_flags, match_flags);
    }
    // The all-offsets flag is given only to patterns without a second tier, while the
    // reduced-length flag above is given only to those with one, so a record carries at most one
    // of the two.
    if ((exec_flags & ZELK_PM_EXEC_ALL_MATCHES) && !(patt_flags & ZELK_PM_PATT_HAS_TIER2))
        match_flags |= ZELK_PMGLOB_MATCH_ALL_OFFSETS;
    if (c.index != nullptr) {
        // The head number picks the index cursor. Heads move through different parts of the piece,
        // so each reports from its own place.
        int rc = c.index->add(static_cast<int32_t>(id), end, match_flags, length, head);
        if (rc == 1)
            count(rec, ZELK_PM_STATS_T1_MULTIPLE_ADDS);
        if (rc >= 0)
            return 0;
        ZELK_DPRINT_ERR(k_topic, "%s: Failed to allocate match data for ID %d\n", __func__,
                        (int)id);
        return -1;
    }
    zelk_pmglob_match_data *m = zelk_pmglob_match_data_alloc();
    if (m == nullptr) {
        ZELK_DPRINT_ERR(k_topic, "%s: Failed to allocate match data for ID %d\n", __func__,
                        (int)id);
        return -1;
    }
    zelk_pmglob_match_data_set(m, static_cast<int32_t>(id), end, match_flags, length, nullptr);
    int rc = zelk_pmglob_match_data_enqueue(c.queue, m, 1);
    if (rc == 0)
        return 0;
    // Only a return of 0 leaves the record with the queue. In the other cases, a duplicate
    // included, it still belongs to this function and is freed here.
    zelk_pmglob_match_data_free(m);
    if (rc == 1) {
        count(rec, ZELK_PM_STATS_T1_MULTIPLE_ADDS);
        return 0;
    }
    ZELK_DPRINT_ERR(k_topic, "%s: Failed to enqueue match data for ID %d\n", __func__, (int)id);
    return -1;
}

// Reports the list at list_offset for a match ending before byte pos of the piece.
__attribute__((noinline)) int handle_match(scan_ctx &c, uint32_t list_offset, uint64_t pos,
                                           uint64_t piece_len, uint32_t exec_flags, unsigned head) {
    // The list is read without bounds checks, so list_offset must be the start of a list in this
    // handle. Each entry passes the filters in turn, and a rejected one is counted under the first
    // filter that stops it.
    const zelk_thin_nfa *nfa = c.nfa;
    const uint8_t *list = nfa->pat_array + list_offset;
    uint32_t n = zelk_thin_nfa_load_u32(list);
    // The stream offset of the match's last byte. A piece that starts at stream offset 100 with a
    // match ending before its byte 5 gives 104.
    uint32_t end = c.stream_offset + static_cast<uint32_t>(pos) - 1;
    for (uint32_t k = 0; k < n; k++) {
        const uint8_t *e = list + 4 + 12 * size_t(k);
        uint32_t id = zelk_thin_nfa_load_u32(e);
        uint32_t patt_flags = zelk_thin_nfa_load_u32(e + 4);
        uint32_t length = zelk_thin_nfa_load_u32(e + 8);
        zelk_pm_stats_tier1_pattern *rec = counters_of(c, id);
        count(rec, ZELK_PM_STATS_T1_HITS);
        // An id has to pass both masks; a NULL mask lets it through.
        if ((c.masks[0] && !zelk_pm_mask_allows(c.masks[0], id)) ||
            (c.masks[1] && !zelk_pm_mask_allows(c.masks[1], id))) {
            count(rec, ZELK_PM_STATS_T1_PM_FILTERED);
            continue;
        }
        // A pattern anchored to the start must cover the stream from offset 0, so one of length 5
        // may end only at offset 4. The anchor is checked here against the stream offset, not
        // against the piece.
        if ((patt_flags & ZELK_PM_PATT_START_ANCHORED) && end != length - 1) {
            count(rec, ZELK_PM_STATS_T1_START_ANCHORED);
            continue;
        }
        // The end of a piece is the end of the data only in the last buffer, so both conditions
        // are needed; reaching the end of an earlier scatter piece does not satisfy the anchor.
        if ((patt_flags & ZELK_PM_PATT_END_ANCHORED) &&
            (pos != piece_len || !(exec_flags & k_exec_last_buffer))) {
            count(rec, ZELK_PM_STATS_T1_END_ANCHORED);
            continue;
        }
        // Here pos is the number of bytes of the buffer up to the end of the match. A length of 5
        // with pos 4 would start before the buffer, whose earlier bytes the pre-scan did not see.
        // Matches that really cross the boundary come from the prefix scan.
        if ((exec_flags & k_exec_prescan) && length > pos) {
            count(rec, ZELK_PM_STATS_T1_PRESCAN_FILTERED);
            continue;
        }
        if (enqueue_match(c, id, patt_flags, length, end, exec_flags, rec, head) != 0)
            return -1;
    }
    return 0;
}

struct piece {
    const uint8_t *buf;
    int64_t len;
    uint32_t flags;
    const uint8_t *map; // translation for partial states, or NULL
};

// One byte at pos from state s: a match word is reported first (and stepped over).
inline int step_one(scan_ctx &c, const piece &p, int64_t &s, int64_t pos, unsigned head) {
    const uint8_t *origin = c.origin;
    uint8_t b = p.buf[pos];
    if (s < 0) {
        // A full state is a row of 256 four-byte words, each holding the signed offset of the next
        // state. From state -1024 the byte 65 reads the word at -1024 + 260 = -764. The raw byte
        // is the index: the translation map is not used for full states.
        s = static_cast<int32_t>(zelk_bnfa_load(origin, s + 4 * static_cast<ptrdiff_t>(b)));
        return 0;
    }
    uint32_t w = zelk_bnfa_load(origin, s);
    if (zelk_bnfa_word_type(w) == ZELK_BNFA_WORD_MATCH) {
        if (handle_match(c, zelk_bnfa_match_list(w), uint64_t(pos), uint64_t(p.len), p.flags,
                         head) != 0)
            return -1;
        // The match word comes before the state's transitions, so the step has to read from the
        // word after it.
        s += 4;
    }
    if (s < 0)
        s = static_cast<int32_t>(zelk_bnfa_load(origin, s + 4 * static_cast<ptrdiff_t>(b)));
    else
        s = zelk_bnfa_partial_next(origin, s, b, p.map ? p.map[b] : b);
    return 0;
}

// Reports a match word at s as ending before pos and steps over it.
inline int report_final(scan_ctx &c, const piece &p, int64_t &s, int64_t pos, unsigned head) {
    // Full states have no match word.
    if (s < 0)
        return 0;
    uint32_t w = zelk_bnfa_load(c.origin, s);
    if (zelk_bnfa_word_type(w) != ZELK_BNFA_WORD_MATCH)
        return 0;
    if (handle_match(c, zelk_bnfa_match_list(w), uint64_t(pos), uint64_t(p.len), p.flags, head) !=
        0)
        return -1;
    s += 4;
    return 0;
}

// Number of bytes back to where the match in progress at state s began. The map stores one byte
// per state, and 255 stands for any depth that does not fit; it reads as max_depth, which may
// overstate the depth but makes a scan run longer rather than stop early.
uint32_t depth_of(const zelk_thin_nfa *nfa, int64_t s) {
    uint8_t d = nfa->depth_map[zelk_bnfa_depth_index(s)];
    return d == 255 ? nfa->max_depth : d;
}

// The scans below run over a stepper: how a state is held, which states step by one table
// load (fast), the step of the others (slow: match reports, partial states), and the BNFA
// offset a state stands for. Both steppers give the same reports in the same order.

// The BNFA itself: full states are fast.
struct bnfa_steps {
    using state = int64_t;
    const uint8_t *origin;

    state enter(int64_t off) const { return off; }
    int64_t to_bnfa(state s) const { return s; }
    bool fast(state s) const { return s < 0; }
    state next(state s, uint8_t b) const {
        return static_cast<int32_t>(zelk_bnfa_load(origin, s + 4 * static_cast<ptrdiff_t>(b)));
    }
    // Fast steps over [i, end) while they last; gives the position reached.
    int64_t run(state &s, const uint8_t *buf, int64_t i, int64_t end) const {
        // Both negative: in a full state with bytes left. One sign test covers the two.
        while ((s & (i - end)) < 0) {
            s = next(s, buf[i]);
            i++;
        }
        return i;
    }
    int slow(scan_ctx &c, const piece &p, state &s, int64_t pos, unsigned head) const {
        return step_one(c, p, s, pos, head);
    }
};

// The DFA: a state below first_match is fast. Match states report, then step by their row;
// an exit (hybrid) or a BNFA state walks the BNFA until it stands on a state with a row.
template <class Row>
struct dfa_steps {
    // >= 0: a row, or rows + k for exit k; < 0: BNFA offset - k_bias.
    using state = int64_t;
    // Larger than any 32-bit offset, so a BNFA offset minus the bias is negative whatever its own
    // sign. Offset 4096 is held as 4096 - 2^40, and to_bnfa adds the bias back.
    static constexpr int64_t k_bias = int64_t(1) << 40;
    const zelk_thin_nfa *nfa;
    const zelk_thin_nfa_dfa *dfa;
    // One table per input byte, indexed by state, so a step is column[b][s].
    const Row *const *column;
    uint64_t first_match;

    dfa_steps(const zelk_thin_nfa *n, const zelk_thin_nfa_dfa *d)
        : nfa(n), dfa(d), column(reinterpret_cast<const Row *const *>(d->column)),
          first_match(d->first_match) {}

    // The entry from BNFA offsets to DFA states. In a hybrid DFA, states deeper than hybrid_depth
    // skip the lookup and stay in the BNFA; UINT32_MAX means there is no such limit. An offset
    // without a row is kept in its biased form.
    state enter(int64_t off) const {
        if (dfa->hybrid_depth != UINT32_MAX && depth_of(nfa, off) > dfa->hybrid_depth)
            return off - k_bias;
        int64_t r = zelk_thin_nfa_dfa_find(dfa, off);
        return r >= 0 ? r : off - k_bias;
    }
    int64_t to_bnfa(state s) const {
        if (s < 0)
            return s + k_bias;
        // Keys give the BNFA offset of each row, and the exits have their own table, indexed from
        // 0 by the distance from rows.
        return s < dfa->rows ? dfa->keys[s] : dfa->exit_offsets[s - dfa->rows];
    }
    // The unsigned cast makes the negative, biased states huge, so a single comparison sends match
    // rows, exits and BNFA states alike to the slow step.
    bool fast(state s) const { return static_cast<uint64_t>(s) < first_match; }
    state next(state s, uint8_t b) const { return column[b][s]; }
    int64_t run(state &s, const uint8_t *buf, int64_t i, int64_t end) const {
        while (i < end && fast(s)) {
            s = next(s, buf[i]);
            i++;
        }
        return i;
    }
    int slow(scan_ctx &c, const piece &p, state &s, int64_t pos, unsigned head) const {
        // Called only for states that are not fast, so a state below rows is a match row and s -
        // first_match is a valid index into lists.
        if (s >= 0 && s < dfa->rows) {
            if (handle_match(c, dfa->lists[s - first_match], uint64_t(pos), uint64_t(p.len),
                             p.flags, head) != 0)
                return -1;
            s = next(s, p.buf[pos]);
            return 0;
        }
        // An exit or a BNFA state takes one byte in the BNFA, which also makes any report due.
        // Calling enter on the result returns the scan to the table as soon as the new state has a
        // row.
        int64_t off = to_bnfa(s);
        if (step_one(c, p, off, pos, head) != 0)
            return -1;
        s = enter(off);
        return 0;
    }
};

// Scans [pos, end) of the piece from state s.
template <class St>
inline int scan_range(scan_ctx &c, const piece &p, const St &st, typename St::state &s, int64_t pos,
                      int64_t end, unsigned head) {
    for (int64_t i = pos;;) {
        // The run stops at the end or in front of the first byte that needs a slow step. The slow
        // step takes exactly one byte, hence the i++ after it.
        i = st.run(s, p.buf, i, end);
        if (i >= end)
            return 0;
        if (st.slow(c, p, s, i, head) != 0)
            return -1;
        i++;
    }
}

// The lockstep's step: the fast step inline, everything else out of line.
template <class St>
inline typename St::state step_fast(scan_ctx &c, const piece &p, const St &st, typename St::state s,
                                    int64_t pos, int &failed, unsigned head) {
    // Used for the run-on past a head's own range. The flag is set on failure but not cleared on
    // success, so the caller has to start it at 0.
    if (__builtin_expect(st.fast(s), 1))
        return st.next(s, p.buf[pos]);
    if (st.slow(c, p, s, pos, head) != 0)
        failed = 1;
    return s;
}

// One of the four scans of a piece: the state in the stepper's own form, and the bytes [pos, end)
// still to take from its range.
template <class St>
struct head {
    typename St::state s;
    int64_t pos;
    int64_t end;
};

// A slow step of the lockstep, out of line so that the loop keeps its states in registers.
template <class St>
__attribute__((noinline)) typename St::state
lockstep_slow(scan_ctx &c, const piece &p, const St &st, typename St::state s, int64_t pos,
              unsigned head, bool &failed) {
    failed = st.slow(c, p, s, pos, head) != 0;
    return s;
}

// Four independent chains of loads with the states held in registers, over the length of
// head 0's range; a head in a slow state takes its step alone while the others stay fast.
template <class St>
int lockstep(scan_ctx &c, const piece &p, const St &steps, head<St> *h) {
    // A local copy whose address is not passed on: the slow calls get steps instead. The compiler
    // can then keep its fields in registers across those calls.
    const St st = steps;
    typename St::state s0 = h[0].s, s1 = h[1].s, s2 = h[2].s, s3 = h[3].s;
    const uint8_t *b = p.buf + h[0].pos;
    const uint8_t *const end = p.buf + h[0].end;
    // Fixed distances between the heads, so that a single pointer and a single end test drive all
    // four. The other ranges must be at least as long as head 0's, or the reads would run past
    // them.
    const int64_t d1 = h[1].pos - h[0].pos, d2 = h[2].pos - h[0].pos, d3 = h[3].pos - h[0].pos;
    bool failed = false;
#define ZELK_LOCKSTEP_HEAD(i, byte, at)                                                            \
    if (__builtin_expect(st.fast(s##i), 1)) {                                                      \
        s##i = st.next(s##i, byte);                                                                \
    } else {                                                                                       \
        s##i = lockstep_slow(c, p, steps, s##i, (at)-p.buf, i, failed);                            \
        if (failed)                                                                                \
            return -1;                                                                             \
    }
    // Eight bytes of each head at a time: one load per head instead of eight.
    for (; end - b >= 8; b += 8) {
        uint64_t w0, w1, w2, w3;
        std::memcpy(&w0, b, 8);
        std::memcpy(&w1, b + d1, 8);
        std::memcpy(&w2, b + d2, 8);
        std::memcpy(&w3, b + d3, 8);
        for (int j = 0; j < 8; j++) {
            ZELK_LOCKSTEP_HEAD(0, uint8_t(w0 >> (8 * j)), b + j)
            ZELK_LOCKSTEP_HEAD(1, uint8_t(w1 >> (8 * j)), b + d1 + j)
            ZELK_LOCKSTEP_HEAD(2, uint8_t(w2 >> (8 * j)), b + d2 + j)
            ZELK_LOCKSTEP_HEAD(3, uint8_t(w3 >> (8 * j)), b + d3 + j)
        }
    }
    for (; b < end; b++) {
        ZELK_LOCKSTEP_HEAD(0, b[0], b)
        ZELK_LOCKSTEP_HEAD(1, b[d1], b + d1)
        ZELK_LOCKSTEP_HEAD(2, b[d2], b + d2)
        ZELK_LOCKSTEP_HEAD(3, b[d3], b + d3)
    }
#undef ZELK_LOCKSTEP_HEAD
    // The states are written back only on success; a failed step returns before this. Each head
    // has moved by head 0's length, so the others have at most one byte of their range left.
    const int64_t n = h[0].end - h[0].pos;
    h[0].s = s0, h[1].s = s1, h[2].s = s2, h[3].s = s3;
    for (int i = 0; i < 4; i++)
        h[i].pos += n;
    return 0;
}

template <class St>
int exec_one_head(scan_ctx &c, const piece &p, const St &st) {
    // An empty piece leaves the carried state as it is.
    if (p.len == 0)
        return 0;
    typename St::state s = st.enter(c.state);
    int rc = scan_range(c, p, st, s, 0, p.len, 0);
    // The state goes back to its BNFA offset before the last report, because report_final looks
    // for the match word there and steps over it. The stepped offset is what the next piece starts
    // from.
    int64_t off = st.to_bnfa(s);
    if (rc == 0)
        rc = report_final(c, p, off, p.len, 0);
    c.state = off;
    return rc;
}

template <class St>
int exec_parallel_heads(scan_ctx &c, const piece &p, const St &st) {
    const zelk_thin_nfa *nfa = c.nfa;
    const int64_t len = p.len;
    head<St> h[4];
    int64_t q = len / 4, r = len % 4, start = 0;
    // The state for heads that begin inside the piece. With the anchored-root flag, the state at
    // min_offset is meant for the start of the stream, and the ordinary root is the next full
    // state: with min_offset -2048 it is -1024.
    const typename St::state root = st.enter(
        nfa->min_offset +
        ((nfa->flags & ZELK_THIN_NFA_ANCHORED_ROOT) ? int64_t(ZELK_BNFA_FULL_SIZE) : int64_t(0)));
    for (int i = 0; i < 4; i++) {
        // The remainder goes to the last heads, so head 0 has the shortest range and the lengths
        // differ by at most one. For 10 bytes q and r are both 2, and the ranges are [0,2), [2,4),
        // [4,7) and [7,10).
        int64_t n = q + (i >= 4 - r ? 1 : 0);
        h[i].pos = start;
        h[i].end = start + n;
        // A range that starts at byte 0 continues the state carried from the previous piece, so
        // matches that cross the pieces are found.
        h[i].s = start == 0 ? st.enter(c.state) : root;
        start += n;
    }
    // Lockstep over the length of head 0's range (the shortest).
    if (lockstep(c, p, st, h) != 0)
        return -1;
    // Takes the byte that the longer ranges have left after the lockstep.
    for (unsigned i = 0; i < 4; i++)
        if (scan_range(c, p, st, h[i].s, h[i].pos, h[i].end, i) != 0)
            return -1;
    for (int i = 0; i < 4; i++)
        h[i].pos = h[i].end;
    // A match that begins in a head's range is that head's to find: heads 0-2 go on while
    // their state reaches back into their own range.
    bool active[3] = {true, true, true};
    for (int64_t d = 0;; d++) {
        bool any = false;
        for (unsigned i = 0; i < 3; i++) {
            if (!active[i])
                continue;
            // Here d is how far the heads are past their ranges, and depth is how far back the
            // match in progress reaches. Suppose a range ends at 25. At d = 0 a depth of 3 means a
            // start at 22, so the head goes on. At d = 2 a depth of 2 means a start at 25, which
            // is the next head's to find, so it stops.
            if (int64_t(depth_of(nfa, st.to_bnfa(h[i].s))) > d && h[i].pos < len) {
                int failed = 0;
                h[i].s = step_fast(c, p, st, h[i].s, h[i].pos, failed, i);
                if (failed)
                    return -1;
                h[i].pos++;
                any = true;
            } else {
                active[i] = false;
            }
        }
        if (!any)
            break;
    }
    int64_t final_state[4];
    for (unsigned i = 0; i < 4; i++) {
        final_state[i] = st.to_bnfa(h[i].s);
        if (report_final(c, p, final_state[i], h[i].pos, i) != 0)
            return -1;
    }
    // The lowest head that reached the end of the piece has the longest history behind it, and its
    // state is the one a single head would hold there. Head 3 gets to the end in any case, so a
    // state is found.
    for (int i = 0; i < 4; i++) {
        if (h[i].pos == len) {
            c.state = final_state[i];
            break;
        }
    }
    return 0;
}

template <class St>
int exec_scan(scan_ctx &c, const piece &p, bool one, const St &st) {
    return one ? exec_one_head(c, p, st) : exec_parallel_heads(c, p, st);
}

int exec_wrapper(scan_ctx &c, const uint8_t *buf, uint32_t len, uint32_t flags) {
    const zelk_thin_nfa *nfa = c.nfa;
    // The map is handed on only when the flag is set. The steps for partial states take NULL to
    // mean that the raw byte is used.
    piece p{buf, len, flags, (nfa->flags & ZELK_THIN_NFA_XLATION) ? nfa->xlation_map : nullptr};
    int forced = g_force_heads.load(std::memory_order_relaxed);
    // Without a forced choice, one head is used when the bytes at the start, the quarter and the
    // middle are equal: for 100 bytes these are bytes 0, 25 and 50. The test on len comes first,
    // so an empty buffer is not read.
    bool one = forced == 1 ||
               (forced != 4 && (len == 0 || (buf[0] == buf[len / 2] && buf[0] == buf[len / 4])));
    if (c.dfa == nullptr)
        return exec_scan(c, p, one, bnfa_steps{c.origin});
    if (c.dfa->wide)
        return exec_scan(c, p, one, dfa_steps<uint32_t>(nfa, c.dfa));
    return exec_scan(c, p, one, dfa_steps<uint16_t>(nfa, c.dfa));
}

// A result counts only when it covers the whole buffer about to be scanned. Otherwise the buffer
// is scanned in the normal way, so ignoring a result costs time but no matches.
bool prescan_is_useful(const zelk_pm_prescan_result *pr, const uint8_t *buf, uint32_t len) {
    if (pr == nullptr)
        return false;
    if (zelk_pm_prescan_covers(pr, buf, len)) {
        ZELK_DPRINT_INFO("Z_PM", "%s: Prescan is useful\n", __func__);
        return true;
    }
    ZELK_DPRINT_INFO("Z_PM", "%s: Prescan doesn't cover buffer - ignoring it\n", __func__);
    return false;
}

// A result names lists by offset: every one must be a list start of this handle.
bool prescan_is_sound(const zelk_thin_nfa *nfa, const zelk_pm_prescan_result *pr) {
    // The count is checked first, and the loop is entered only if it fits, because it bounds the
    // reads of list_offsets. The list-start test then keeps handle_match inside the pattern array.
    bool sound = pr->count <= ZELK_PM_PRESCAN_MAX_MATCHES;
    for (uint32_t k = 0; sound && k < pr->count; k++)
        sound = pr->list_offsets[k] >= 0 &&
                zelk_thin_nfa_is_list_start(nfa, static_cast<uint32_t>(pr->list_offsets[k]));
    if (!sound)
        ZELK_DPRINT_ERR(k_topic, "%s: Invalid prescan result - ignoring it\n", __func__);
    return sound;
}

// Scans until every match in progress began inside the buffer (the pre-scanner has those).
int64_t exec_scan_prefix(scan_ctx &c, const piece &p) {
    int64_t s = c.state;
    int64_t i = 0;
    // Each byte is stepped through the BNFA, whichever engine the rest of the execution uses. If
    // the loop runs to the end of the buffer, the prefix is the whole of it and no pre-scan hit is
    // applied.
    while (i < p.len) {
        // A state must begin with a match word or one of the types below it. Anything above means
        // that s does not stand on a state, and the scan fails.
        if (s >= 0 && zelk_bnfa_word_type(zelk_bnfa_load(c.origin, s)) > ZELK_BNFA_WORD_MATCH) {
            ZELK_DPRINT_ERR(k_topic, "%s: Invalid state type %d at offset %d\n", __func__,
                            (int)zelk_bnfa_word_type(zelk_bnfa_load(c.origin, s)), (int)s);
            return -1;
        }
        if (step_one(c, p, s, i, 0) != 0)
            return -1;
        i++;
        uint32_t depth = depth_of(c.nfa, s);
        // After i bytes a depth below i puts the start of the match in progress after the buffer's
        // first byte. If two bytes have been read and the depth is 1, the match began at byte 1
        // and the scan can stop.
        if (int64_t(depth) < i) {
            ZELK_DPRINT_INFO(k_topic, "%s: Stopping scan at pos %ld offset %d depth %d\n", __func__,
                             (long)i, (int)s, (int)depth);
            break;
        }
    }
    // A match that ends exactly at the prefix is reported here, because apply_prescan_matches
    // skips hits whose last byte lies inside the prefix.
    if (report_final(c, p, s, i, 0) != 0)
        return -1;
    c.state = s;
    return i;
}

int apply_prescan_matches(scan_ctx &c, const piece &p, const zelk_pm_prescan_result *pr,
                          int64_t prefix) {
    auto b = reinterpret_cast<uintptr_t>(p.buf);
    for (uint32_t k = 0; k < pr->count; k++) {
        // Positions are relative to the start of the pre-scanned area, which may lie before this
        // buffer. Each hit is therefore turned into the address of its last byte and compared with
        // the buffer.
        uintptr_t last = reinterpret_cast<uintptr_t>(pr->start) + pr->positions[k];
        const void *lp = reinterpret_cast<const void *>(last);
        // Only hits ending after the prefix are taken, so nothing is reported twice. With a prefix
        // of 3, hits whose last byte is 0, 1 or 2 belong to the local scan.
        if (last >= b + uint64_t(prefix) && last < b + uint64_t(p.len)) {
            // The last byte's index plus one, because handle_match expects the position after the
            // match.
            uint64_t pos = last - b + 1;
            if (handle_match(c, static_cast<uint32_t>(pr->list_offsets[k]), pos, uint64_t(p.len),
                             p.flags | k_exec_prescan, k_prescan_cursor) != 0)
                return -1;
        } else if (last >= b && last < b + uint64_t(p.len)) {
            ZELK_DPRINT_INFO(k_topic, "%s: Match was covered in local scan (%p, %p-%p)\n", __func__,
                             lp, (const void *)p.buf, (const void *)(p.buf + prefix));
        } else {
            ZELK_DPRINT_INFO(k_topic, "%s: Match is outside the buffer (%p, %p-%p)\n", __func__, lp,
                             (const void *)p.buf, (const void *)(p.buf + p.len));
        }
    }
    return 0;
}

// The pre-scan path; the bytes it did not scan come back in *saved.
int exec_prescanned(scan_ctx &c, const uint8_t *buf, uint32_t len, uint32_t flags,
                    const zelk_pm_prescan_result *pr, uint32_t *saved) {
    piece p{buf, len, flags, (c.nfa->flags & ZELK_THIN_NFA_XLATION) ? c.nfa->xlation_map : nullptr};
    // The order matters: the length of the prefix decides which pre-scan hits are still to be
    // reported. For a buffer of 1000 bytes and a prefix of 12, the bytes saved are 988.
    int64_t prefix = exec_scan_prefix(c, p);
    if (prefix < 0) {
        ZELK_DPRINT_ERR(k_topic, "%s: Prefix scan failed\n", __func__);
        return -1;
    }
    if (apply_prescan_matches(c, p, pr, prefix) != 0) {
        ZELK_DPRINT_ERR(k_topic, "%s: Applying matches failed\n", __func__);
        return -1;
    }
    *saved = static_cast<uint32_t>(len - prefix);
    return 0;
}

void update_stats(zelk_thin_nfa *nfa, uint32_t bytes, uint32_t saved, zelk_queue **queue) {
    zelk_pm_stats_common *stats = &nfa->stats;
    // The saving is counted only if this instance has an exec record, which the comparison with
    // stats->instances makes sure of.
    if (saved != 0 && stats->exec != nullptr &&
        static_cast<uint32_t>(zelk_apps_current_instance) < stats->instances)
        zk::stat_add(
            stats->exec[zelk_apps_current_instance].counters[ZELK_PM_STATS_EXEC_PRESCAN_SAVING],
            saved);
    // The length of the queue as it stands now, including records that were in it before this
    // execution. The match index therefore has to be flushed before this is called.
    uint32_t matches = (queue != nullptr && *queue != nullptr)
                           ? static_cast<uint32_t>(zelk_queue_size(*queue))
                           : 0;
    zelk_pm_stats_common_update_exec(stats, bytes, matches);
}

// The scatter pieces from vbuf_offset on, then the flat buffer; the bytes handed to the scans
// and those the pre-scan saved come back through scanned and saved.
int exec_pieces(scan_ctx &c, const uint8_t *buf, uint32_t len, zelk_vbuf *vbuf,
                uint32_t vbuf_offset, uint32_t exec_flags, zelk_pm_exec_opq *ctx, uint32_t &scanned,
                uint32_t &saved) {
    uint32_t vsize = vbuf != nullptr ? zelk_vbuf_size(vbuf) : 0;
    if (vbuf != nullptr && vbuf_offset < vsize) {
        // Match offsets count from the start of the scatter buffer, not from vbuf_offset.
        c.stream_offset = vbuf_offset;
        zelk_vbuf_iter it{};
        const uint8_t *data = nullptr;
        uint32_t plen = 0;
        for (zelk_vbuf_iter *pos = zelk_vbuf_iterate(vbuf, &it, vbuf_offset, &data, &plen);
             pos != nullptr; pos = zelk_vbuf_iterate(vbuf, &it, vbuf_offset, &data, &plen)) {
            uint32_t flags = exec_flags;
            // A scatter piece can hold the end of the data only when no flat buffer follows. The
            // test takes the piece's last byte, hence the - 1, and an empty piece is kept out of
            // it.
            if (buf == nullptr && plen != 0 &&
                zelk_vbuf_is_in_last_buffer(vbuf, c.stream_offset + plen - 1))
                flags |= k_exec_last_buffer;
            int rc = plen != 0 ? exec_wrapper(c, data, plen, flags) : 0;
            scanned += plen;
            c.stream_offset += plen;
            if (rc != 0)
                return -1;
            // A context whose cont is zero ends the walk after the current piece. A flat buffer,
            // if there is one, is still scanned below.
            if (ctx != nullptr && !ctx->cont)
                break;
        }
    }
    if (buf == nullptr)
        return 0;
    // An offset beyond the scatter buffer reaches into the flat one. With vsize 100 and
    // vbuf_offset 130 the first 30 flat bytes are skipped, and the stream offset starts at 130. A
    // skip equal to len leaves nothing to scan and is not an error.
    uint32_t skip = vbuf_offset > vsize ? vbuf_offset - vsize : 0;
    if (skip > len) {
        ZELK_DPRINT_ERR(k_topic, "%s: Offset %d too large, buffer size %d, vbuf size %d\n",
                        "zelk_thin_nfa_exec", (int)vbuf_offset, (int)len, (int)vsize);
        return -1;
    }
    // The flat buffer follows the whole scatter buffer, however far its pieces were read.
    c.stream_offset = vbuf_offset > vsize ? vbuf_offset : vsize;
    const uint8_t *b = buf + skip;
    uint32_t n = len - skip;
    // The engine's own bits share one word with the caller's exec flags, so they have to stay
    // apart from the ZELK_PM_EXEC_ values.
    uint32_t flags = exec_flags | k_exec_last_buffer;
    const auto *pr =
        ctx != nullptr ? static_cast<const zelk_pm_prescan_result *>(ctx->prescan_result) : nullptr;
    int rc = 0;
    // Coverage is checked before soundness, so the list offsets are looked up only for a result
    // that would be used.
    if (n != 0 && prescan_is_useful(pr, b, n) && prescan_is_sound(c.nfa, pr))
        rc = exec_prescanned(c, b, n, flags, pr, &saved);
    else if (n != 0)
        rc = exec_wrapper(c, b, n, flags);
    scanned += n;
    return rc != 0 ? -1 : 0;
}

} // namespace

int zelk_thin_nfa_exec(void *h, const uint8_t *buf, uint32_t len, zelk_vbuf *vbuf,
                       uint32_t vbuf_offset, zelk_queue **matches, uint32_t exec_flags,
                       zelk_pm_mask **masks, zelk_pm_exec_opq *ctx) {
    auto *nfa = static_cast<zelk_thin_nfa *>(h);
    // An empty flat buffer is treated as none at all, which lets exec_pieces see the end of the
    // data in the last scatter piece.
    if (len == 0)
        buf = nullptr;
    if (nfa == nullptr || (buf == nullptr && vbuf == nullptr) || matches == nullptr) {
        ZELK_ASSERT_MSG(ZELK_ILLEGAL_ARGS, __func__);
        return -1;
    }
    scan_ctx c{};
    c.nfa = nfa;
    c.origin = nfa->bnfa;
    // The scan starts at the lowest full state: the anchored root if the handle has one, otherwise
    // the root.
    c.state = nfa->min_offset;
    c.queue = matches;
    // Every path (one head, four heads, scatter pieces, pre-scan) starts here: a loaded
    // handle's first scan builds its DFA, or scans with the BNFA while another thread does.
    c.dfa = zelk_thin_nfa_scan_dfa(nfa);
    if (masks != nullptr) {
        c.masks[0] = masks[0];
        c.masks[1] = masks[1];
    }
    zelk_pm_stats_common *stats = &nfa->stats;
    // The instance number is compared with the number of records before it is used as an index.
    // Without a record the counters stay NULL, and counts go to the scratch record.
    if (stats->tier1 != nullptr &&
        static_cast<uint32_t>(zelk_apps_current_instance) < stats->instances) {
        c.counters = stats->tier1[zelk_apps_current_instance].patterns;
        c.counters_count = stats->tier1[zelk_apps_current_instance].count;
    }
    // Hits go through the index unless the queue holds records out of its order. A long
    // scan looks ids up in a table of them all, a short one in a small hash.
    const uint64_t bytes = uint64_t(len) + (vbuf != nullptr ? zelk_vbuf_size(vbuf) : 0);
    // With 8 bytes per id, 1000 ids need a scan of at least 8000 bytes for the dense table. The id
    // limit is tested first, and the product is taken in 64 bits.
    const bool dense = nfa->num_pattern_ids <= k_dense_ids_max &&
                       uint64_t(nfa->num_pattern_ids) * k_bytes_per_dense_id <= bytes;
    zelk_match_index index;
    // If open refuses the queue, the index pointer stays NULL and enqueue_match puts the records
    // into the queue itself.
    c.index = index.open(matches, dense ? nfa->num_pattern_ids : 0) ? &index : nullptr;

    uint32_t scanned = 0, saved = 0;
    int rc = exec_pieces(c, buf, len, vbuf, vbuf_offset, exec_flags, ctx, scanned, saved);
    // What the scan found before a failure stays queued.
    if (c.index != nullptr && c.index->flush() != 0) {
        ZELK_DPRINT_ERR(k_topic, "%s: Failed to enqueue match data\n", __func__);
        rc = -1;
    }
    update_stats(nfa, scanned, rc == 0 ? saved : 0, matches);
    return rc;
}

// ---------------------------------------------------------------------------------------------
// Copy and image

void *zelk_thin_nfa_duplicate(void *h) {
    const auto *src = static_cast<const zelk_thin_nfa *>(h);
    if (src == nullptr) {
        ZELK_ASSERT_MSG(ZELK_ILLEGAL_ARGS, __func__);
        return nullptr;
    }
    // Creating the copy with the same offsets gives it a BNFA block and a depth map of the same
    // sizes as the source, which the copies below rely on. The owner frees the unfinished copy on
    // each early return.
    nfa_ptr dst(zelk_thin_nfa_create(src->num_match_states, src->min_offset, src->max_offset,
                                     src->num_pattern_ids));
    if (!dst) {
        ZELK_DPRINT_ERR(k_topic, "%s: Failed to allocate new Thin NFA\n", __func__);
        return nullptr;
    }
    dst->flags = src->flags;
    dst->max_depth = src->max_depth;
    std::memcpy(dst->bnfa_block, src->bnfa_block, bnfa_size(src));
    std::memcpy(dst->xlation_map, src->xlation_map, sizeof dst->xlation_map);
    dst->stat_states = src->stat_states;
    dst->stat_final_states = src->stat_final_states;
    zelk_pm_stats_common_copy(&dst->stats, &src->stats);
    dst->pat_array =
        static_cast<uint8_t *>(PM_KMALLOC(src->pat_array_size, "zelk_thin_nfa_pat_array"));
    if (dst->pat_array == nullptr) {
        ZELK_DPRINT_ERR(k_topic, "%s: Failed to allocate %u bytes for concat pattern array\n",
                        __func__, src->pat_array_size);
        return nullptr;
    }
    // Set only once the array exists, so that pointer and size agree whenever the handle is
    // destroyed.
    dst->pat_array_size = src->pat_array_size;
    std::memcpy(dst->pat_array, src->pat_array, src->pat_array_size);
    std::memcpy(dst->depth_map_block, src->depth_map_block, src->depth_map_size);
    // The list index is copied rather than rebuilt: it depends only on the pattern array, whose
    // bytes are identical.
    dst->list_starts = static_cast<uint32_t *>(
        PM_KMALLOC(size_t(src->list_starts_words) * 4, "zelk_thin_nfa_list_starts"));
    if (dst->list_starts == nullptr)
        return nullptr;
    dst->list_starts_words = src->list_starts_words;
    std::memcpy(dst->list_starts, src->list_starts, size_t(src->list_starts_words) * 4);
    // The same BNFA bytes: the same DFA serves both, or each builds its own when src has none
    // yet.
    zelk_thin_nfa_copy_dfa(dst.get(), src);
    ZELK_DPRINT_INFO(k_topic, "%s: Duplicated Thin NFA %p to %p\n", __func__, (const void *)src,
                     (void *)dst.get());
    return dst.release();
}

namespace {

// The single description of the image, run once to measure and once to write, so that the size and
// the content cannot drift apart. The order has to match the reads in zelk_thin_nfa_deserialize.
// The list index and the DFA are not written, since the loading side derives them again.
void image_walk(const zelk_thin_nfa &nfa, zk::image_writer &w) {
    w.u32(k_magic);
    w.u32(nfa.num_pattern_ids);
    w.u32(nfa.flags);
    w.u32(nfa.num_match_states);
    w.i32(nfa.min_offset);
    w.i32(nfa.max_offset);
    w.u32(nfa.max_depth);
    w.bytes(nfa.xlation_map, sizeof nfa.xlation_map);
    w.bytes(nfa.bnfa_block, bnfa_size(&nfa));
    w.u32(nfa.pat_array_size);
    w.bytes(nfa.pat_array, nfa.pat_array_size);
    // The end magic closes the mandatory part. What follows it is statistics and the depth map,
    // which the loader can do without.
    w.u32(k_end_magic);
    zelk_pm_stats_common_write(&nfa.stats, w);
    w.u32(nfa.stat_states);
    w.u32(nfa.stat_final_states);
    w.bytes(nfa.depth_map_block, nfa.depth_map_size);
}

// Returns NULL so that the loader can log and leave in one statement, while its owner frees the
// partly built handle.
void *refuse(const char *func, const char *reason) {
    zk::image_refuse(func, "Thin NFA", reason);
    return nullptr;
}

} // namespace

// Gives the size in bytes, or -4 for a NULL handle, a failed measurement or a size that does not
// fit the int result.
int zelk_thin_get_serialize_size(void *h) {
    const auto *nfa = static_cast<const zelk_thin_nfa *>(h);
    if (nfa == nullptr)
        return -4;
    int64_t size = zk::image_size([&](zk::image_writer &w) { image_walk(*nfa, w); });
    if (size < 0 || size > INT32_MAX)
        return -4;
    ZELK_DPRINT_INFO(k_topic, "%s: Thin NFA %p with BNFA size %d would require %d bytes\n",
                     __func__, (const void *)nfa, (int)bnfa_size(nfa), (int)size);
    return static_cast<int>(size);
}

int zelk_thin_nfa_serialize(void *h, uint8_t **cursor, uint32_t *left) {
    const auto *nfa = static_cast<const zelk_thin_nfa *>(h);
    if (nfa == nullptr || cursor == nullptr || *cursor == nullptr || left == nullptr ||
        *left == 0) {
        ZELK_ASSERT_MSG(ZELK_ILLEGAL_ARGS, __func__);
        return -1;
    }
    int size = zelk_thin_get_serialize_size(h);
    if (size < 0)
        return -1;
    // The space is checked before the first byte is written, so a buffer that is too small is left
    // as it was.
    if (*left < static_cast<uint32_t>(size)) {
        ZELK_DPRINT_ERR(k_topic,
                        "%s: Not enough space in the buffer, buf size (%u) < needed (%u) \n",
                        __func__, *left, (unsigned)size);
        return -1;
    }
    return zk::image_write(cursor, left, [&](zk::image_writer &w) { image_walk(*nfa, w); });
}

void *zelk_thin_nfa_deserialize(uint8_t **cursor, uint32_t *left, zelk_vbuf *vbuf,
                                zelk_vbuf_iter *vbuf_pos) {
    if (left == nullptr || (vbuf == nullptr && (cursor == nullptr || *cursor == nullptr))) {
        ZELK_ASSERT_MSG(ZELK_ILLEGAL_ARGS, __func__);
        return nullptr;
    }
    // Reads from the flat cursor or from the scatter buffer. The argument check above asks for a
    // usable cursor only when there is no scatter buffer.
    zk::image_reader r(cursor, left, vbuf, vbuf_pos);
    uint32_t magic = 0;
    if (!r.u32(magic))
        return refuse(__func__, "short header");
    if (magic == k_dfa_magic) {
        ZELK_DPRINT_ERR(k_topic, "%s: Trying to deserialize a DFA, not a Thin NFA (%x != %X)\n",
                        __func__, magic, k_magic);
        return nullptr;
    }
    if (magic != k_magic) {
        ZELK_DPRINT_ERR(k_topic, "%s: Wrong serialization magic (%x != %x) at the buffer start\n",
                        __func__, magic, k_magic);
        return nullptr;
    }
    uint32_t num_pattern_ids = 0, flags = 0, num_match_states = 0, max_depth = 0;
    int32_t min_offset = 0, max_offset = 0;
    if (!r.u32(num_pattern_ids) || !r.u32(flags) || !r.u32(num_match_states) ||
        !r.i32(min_offset) || !r.i32(max_offset) || !r.u32(max_depth))
        return refuse(__func__, "short header");
    // Checked before anything is sized by them.
    if (min_offset >= 0 || min_offset % (int32_t)ZELK_BNFA_FULL_SIZE != 0 ||
        ((flags & ZELK_THIN_NFA_ANCHORED_ROOT) && min_offset > -2 * (int32_t)ZELK_BNFA_FULL_SIZE))
        return refuse(__func__, "min_offset is not a negative multiple of 1024");
    if (max_offset < 0 || max_offset % 4 != 0 || uint32_t(max_offset) >= ZELK_BNFA_MAX_NONNEG_AREA)
        return refuse(__func__, "max_offset out of range");
    // Computed in 64 bits and compared, together with the 256-byte map, with what is left in the
    // input. A short image therefore cannot cause a large allocation.
    uint64_t bnfa_bytes = uint64_t(int64_t(max_offset) - min_offset);
    if (256 + bnfa_bytes > r.left())
        return refuse(__func__, "BNFA above what remains");
    // Allows one match state per 8 bytes of the non-negative area: with max_offset 4096, at most
    // 512.
    if (num_match_states > uint32_t(max_offset) / 8)
        return refuse(__func__, "more match states than the BNFA holds");

    nfa_ptr nfa(
        zelk_thin_nfa_create_ex(num_match_states, min_offset, max_offset, num_pattern_ids, 0));
    if (!nfa) {
        ZELK_DPRINT_ERR(k_topic, "%s: Failed to allcoate Thin NFA, BNFA size %u\n", __func__,
                        (unsigned)bnfa_bytes);
        return nullptr;
    }
    nfa->flags = flags;
    nfa->max_depth = max_depth;
    if (!r.bytes(nfa->xlation_map, sizeof nfa->xlation_map) ||
        !r.bytes(nfa->bnfa_block, static_cast<uint32_t>(bnfa_bytes)))
        return refuse(__func__, "short BNFA");
    uint32_t pat_size = 0;
    if (!r.u32(pat_size) || pat_size > r.left()) {
        ZELK_DPRINT_ERR(k_topic, "%s: Failed to deserialize patterns\n", __func__);
        return refuse(__func__, "pattern array above what remains");
    }
    // With a size of 0 the array stays NULL, and the list index below then refuses the image.
    if (pat_size != 0) {
        nfa->pat_array = static_cast<uint8_t *>(PM_KMALLOC(pat_size, "zelk_thin_nfa_pat_array"));
        if (nfa->pat_array == nullptr) {
            ZELK_DPRINT_ERR(k_topic, "%s: Failed to allocate %u bytes for concat pattern array\n",
                            __func__, pat_size);
            ZELK_DPRINT_ERR(k_topic, "%s: Failed to deserialize patterns\n", __func__);
            return nullptr;
        }
        nfa->pat_array_size = pat_size;
        if (!r.bytes(nfa->pat_array, pat_size)) {
            ZELK_DPRINT_ERR(k_topic, "%s: Failed to deserialize patterns\n", __func__);
            return nullptr;
        }
    }
    uint32_t end_magic = 0;
    if (!r.u32(end_magic))
        return refuse(__func__, "cut before the end magic");
    if (end_magic != k_end_magic) {
        ZELK_DPRINT_ERR(k_topic, "%s: Wrong serialization magic (%x != %x) at the buffer end\n",
                        __func__, end_magic, k_end_magic);
        return nullptr;
    }
    const char *why = nullptr;
    // The index is built first, as it proves the bounds of the lists; the image check runs only if
    // that succeeds. Both leave their reason in why.
    if (zelk_thin_nfa_index_lists(nfa.get(), &why) != 0 ||
        zelk_thin_nfa_check_image(nfa.get(), &why) != 0)
        return refuse(__func__, why);
    // The id count is now proven by the lists: size the per-pattern counters by it.
    zelk_pm_stats_common_free(&nfa->stats);
    if (zelk_pm_stats_common_init(&nfa->stats, num_pattern_ids) != 0) {
        ZELK_DPRINT_ERR(k_topic, "%s: Failed to allcoate Thin NFA, BNFA size %u\n", __func__,
                        (unsigned)bnfa_bytes);
        return nullptr;
    }

    // The tail is optional: a cut leaves the remaining count at 0.
    zelk_pm_stats_common_read(&nfa->stats, r);
    // Both counts take 8 bytes together. With fewer left they keep the 0 from creation, and asking
    // to skip one byte more than remains turns the tail into a cut one.
    if (r.left() > 7) {
        r.u32(nfa->stat_states);
        r.u32(nfa->stat_final_states);
    } else {
        r.skip(r.left() + 1);
    }
    if (r.left() >= nfa->depth_map_size && r.ok()) {
        r.bytes(nfa->depth_map_block, nfa->depth_map_size);
    } else {
        // No map: every state reads as the deepest, so scans run longer and lose nothing.
        r.skip(r.left() + 1);
        // The value 255 makes depth_of return max_depth for each state.
        std::memset(nfa->depth_map_block, 255, nfa->depth_map_size);
    }
    // Building the DFA is most of a load's time: the first scan does it, if one comes.
    zelk_thin_nfa_defer_dfa(nfa.get());
    ZELK_DPRINT_INFO(k_topic,
                     "%s: Deserializing Thin NFA %p, %u match states, BNFA size %u (offsets "
                     "%d:%d)\n",
                     __func__, (void *)nfa.get(), num_match_states, (unsigned)bnfa_bytes,
                     min_offset, max_offset);
    return nfa.release();
}

// ---------------------------------------------------------------------------------------------
// The first-tier row

void zelk_thin_nfa_print_stats(void *h, int mode) {
    const auto *nfa = static_cast<const zelk_thin_nfa *>(h);
    if (nfa == nullptr)
        return;
    if (mode != 1) {
        zelk_pm_stats_common_print(&nfa->stats, 2, 0, 0);
        zelk_us_adaptor_kdprintf("Number of states is %u\n", nfa->stat_states);
        zelk_us_adaptor_kdprintf("Number of final states is %u\n", nfa->stat_final_states);
    }
    if (mode != 0) {
        zelk_pm_stats_common_print(&nfa->stats, 2, 1, 0);
        zelk_us_adaptor_kdprintf("Number of states is %u\n", nfa->stat_states);
        zelk_us_adaptor_kdprintf("Number of final states is %u\n", nfa->stat_final_states);
    }
}

// The result points into the handle and is valid only as long as the handle is.
zelk_pm_stats_common *zelk_thin_nfa_get_common_stats(void *h) {
    return h != nullptr ? &static_cast<zelk_thin_nfa *>(h)->stats : nullptr;
}

namespace {

// The row's print slot has no mode argument, so it is tied to mode 0 here.
void print_stats_slot(void *h) {
    zelk_thin_nfa_print_stats(h, 0);
}

// The table through which the first tier reaches this engine. It has static storage, so a pointer
// to it stays good after registration.
constexpr zelk_tier1_ops k_thin_nfa_ops = {
    .name = "Thin NFA",
    .compile = zelk_thin_nfa_compile,
    .exec = zelk_thin_nfa_exec,
    .duplicate = zelk_thin_nfa_duplicate,
    .get_serialize_size = zelk_thin_get_serialize_size,
    .serialize = zelk_thin_nfa_serialize,
    .deserialize = zelk_thin_nfa_deserialize,
    .is_valid = zelk_thin_nfa_is_valid,
    .destroy = zelk_thin_nfa_destroy,
    .stats_print = print_stats_slot,
    .get_common_stats = zelk_thin_nfa_get_common_stats,
    .dump = zelk_thin_nfa_dump,
};

} // namespace

// Passes on the result of the registration. Until it has run, the first tier has no row from here
// for ZELK_TIER1_THIN_NFA.
int zelk_thin_nfa_init(void) {
    return zelk_tier1_register(ZELK_TIER1_THIN_NFA, &k_thin_nfa_ops);
}

// Does nothing: the row is a constant table and holds no resources to give back.
void zelk_thin_nfa_fini(void) {}
