// Thin NFA checks from the outside of a finished handle: the proof that a loaded image is
// safe to scan (every offset, word, target and list in bounds, no endless failure chain),
// the validity slot, and the dump slot.
#include <cstring>

#include "foundation/zelk_alloc.h"
#include "foundation/zelk_debug.h"
#include "pm/zelk_thin_nfa.h"

namespace {

// Per 4-byte word of the non-negative area.
enum : uint8_t {
    k_word_match = 0x1,
    k_word_header = 0x2,
    k_walk_open = 0x4, // on the failure chain being followed
    k_walk_done = 0x8, // its failure chain ends in a full state
};

struct word_kinds {
    uint8_t *kinds = nullptr;
    size_t count = 0;
    ~word_kinds() {
        if (kinds != nullptr)
            PM_KFREE(kinds, count, "zelk_thin_nfa_check_image");
    }
};

bool is_full_target(const zelk_thin_nfa *nfa, int64_t t) {
    return t < 0 && t % ZELK_BNFA_FULL_SIZE == 0 && t >= nfa->min_offset;
}

bool is_word_target(const zelk_thin_nfa *nfa, const word_kinds &wk, int64_t t, uint8_t kinds) {
    return t >= 0 && t < nfa->max_offset && t % 4 == 0 && (wk.kinds[t / 4] & kinds) != 0;
}

int check_lists(const zelk_thin_nfa *nfa, const char **why) {
    if (nfa->list_starts == nullptr || nfa->pat_array == nullptr || nfa->pat_array_size == 0) {
        *why = "empty pattern array";
        return -1;
    }
    uint64_t highest_plus_one = 0;
    for (uint64_t off = 0; off < nfa->pat_array_size;) {
        uint32_t n = zelk_thin_nfa_load_u32(nfa->pat_array + off);
        for (uint32_t k = 0; k < n; k++) {
            uint32_t id = zelk_thin_nfa_load_u32(nfa->pat_array + off + 4 + 12 * uint64_t(k));
            if (uint64_t(id) + 1 > highest_plus_one)
                highest_plus_one = uint64_t(id) + 1;
        }
        off += 4 + 12 * uint64_t(n);
    }
    if (highest_plus_one != nfa->num_pattern_ids) {
        *why = "pattern id count differs from the lists";
        return -1;
    }
    return 0;
}

// The words of [0, max_offset): match words each followed by a header, headers whose
// transitions fit, and nothing else.
int walk_words(const zelk_thin_nfa *nfa, word_kinds &wk, const char **why) {
    const uint8_t *origin = nfa->bnfa;
    int64_t end = nfa->max_offset;
    for (int64_t off = 0; off < end;) {
        uint32_t w = zelk_bnfa_load(origin, off);
        switch (zelk_bnfa_word_type(w)) {
        case ZELK_BNFA_WORD_MATCH:
            if (!zelk_thin_nfa_is_list_start(nfa, zelk_bnfa_match_list(w))) {
                *why = "match word not at a pattern list";
                return -1;
            }
            if (off + 4 >= end ||
                zelk_bnfa_word_type(zelk_bnfa_load(origin, off + 4)) != ZELK_BNFA_WORD_HEADER) {
                *why = "match word not followed by a header";
                return -1;
            }
            wk.kinds[off / 4] = k_word_match;
            off += 4;
            break;
        case ZELK_BNFA_WORD_HEADER: {
            int64_t size = 4 + 4 * int64_t(zelk_bnfa_header_count(w));
            if (off + size > end) {
                *why = "state words run past max_offset";
                return -1;
            }
            wk.kinds[off / 4] = k_word_header;
            off += size;
            break;
        }
        default:
            *why = "word of type 2 or 3 in the partial area";
            return -1;
        }
    }
    return 0;
}

int check_targets(const zelk_thin_nfa *nfa, const word_kinds &wk, const char **why) {
    const uint8_t *origin = nfa->bnfa;
    for (int64_t off = 0; off < nfa->max_offset; off += 4) {
        if (!(wk.kinds[off / 4] & k_word_header))
            continue;
        uint32_t w = zelk_bnfa_load(origin, off);
        int64_t fail = zelk_bnfa_decode_target(w);
        if (!is_full_target(nfa, fail) && !is_word_target(nfa, wk, fail, k_word_header)) {
            *why = "header target is neither a full state nor a header";
            return -1;
        }
        uint32_t n = zelk_bnfa_header_count(w);
        int previous = -1;
        for (uint32_t k = 1; k <= n; k++) {
            uint32_t tw = zelk_bnfa_load(origin, off + 4 * int64_t(k));
            // The scan relies on the order: a byte is found by the first word that holds it.
            if (int(tw & 0xFF) <= previous) {
                *why = "transitions not in ascending byte order";
                return -1;
            }
            previous = int(tw & 0xFF);
            int64_t t = zelk_bnfa_decode_target(tw);
            if (!is_full_target(nfa, t) &&
                !is_word_target(nfa, wk, t, k_word_header | k_word_match)) {
                *why = "transition target is not a state";
                return -1;
            }
        }
    }
    for (int64_t full = nfa->min_offset; full < 0; full += ZELK_BNFA_FULL_SIZE) {
        for (int64_t b = 0; b < 256; b++) {
            int64_t t = static_cast<int32_t>(zelk_bnfa_load(origin, full + 4 * b));
            if (!is_full_target(nfa, t) &&
                !is_word_target(nfa, wk, t, k_word_header | k_word_match)) {
                *why = "full-table entry is not a state";
                return -1;
            }
        }
    }
    return 0;
}

// Headers link to headers without consuming a byte: every such chain must reach a full state.
int check_fail_chains(const zelk_thin_nfa *nfa, word_kinds &wk, const char **why) {
    const uint8_t *origin = nfa->bnfa;
    for (int64_t start = 0; start < nfa->max_offset; start += 4) {
        uint8_t &k0 = wk.kinds[start / 4];
        if (!(k0 & k_word_header) || (k0 & k_walk_done))
            continue;
        int64_t s = start;
        while (s >= 0 && !(wk.kinds[s / 4] & k_walk_done)) {
            if (wk.kinds[s / 4] & k_walk_open) {
                *why = "failure links of partial states form a cycle";
                return -1;
            }
            wk.kinds[s / 4] |= k_walk_open;
            s = zelk_bnfa_decode_target(zelk_bnfa_load(origin, s));
        }
        for (s = start; s >= 0 && !(wk.kinds[s / 4] & k_walk_done);
             s = zelk_bnfa_decode_target(zelk_bnfa_load(origin, s)))
            wk.kinds[s / 4] = static_cast<uint8_t>((wk.kinds[s / 4] & ~k_walk_open) | k_walk_done);
    }
    return 0;
}

} // namespace

int zelk_thin_nfa_check_image(const zelk_thin_nfa *nfa, const char **why) {
    if (nfa->min_offset >= 0 || nfa->min_offset % (int32_t)ZELK_BNFA_FULL_SIZE != 0 ||
        ((nfa->flags & ZELK_THIN_NFA_ANCHORED_ROOT) &&
         nfa->min_offset > -2 * (int32_t)ZELK_BNFA_FULL_SIZE)) {
        *why = "min_offset is not a negative multiple of 1024";
        return -1;
    }
    if (nfa->max_offset < 0 || nfa->max_offset % 4 != 0 ||
        uint32_t(nfa->max_offset) >= ZELK_BNFA_MAX_NONNEG_AREA) {
        *why = "max_offset out of range";
        return -1;
    }
    if (nfa->num_match_states > uint32_t(nfa->max_offset) / 8) {
        *why = "more match states than the BNFA holds";
        return -1;
    }
    if (check_lists(nfa, why) != 0)
        return -1;
    word_kinds wk;
    wk.count = size_t(nfa->max_offset) / 4;
    if (wk.count != 0) {
        wk.kinds = static_cast<uint8_t *>(PM_KMALLOC(wk.count, "zelk_thin_nfa_check_image"));
        if (wk.kinds == nullptr) {
            *why = "no memory for the check";
            return -1;
        }
        std::memset(wk.kinds, 0, wk.count);
    }
    if (wk.count != 0 && walk_words(nfa, wk, why) != 0)
        return -1;
    if (check_targets(nfa, wk, why) != 0)
        return -1;
    if (wk.count != 0 && check_fail_chains(nfa, wk, why) != 0)
        return -1;
    return 0;
}

int zelk_thin_nfa_is_valid(void *h) {
    const auto *nfa = static_cast<const zelk_thin_nfa *>(h);
    const char *why = "no handle";
    if (nfa != nullptr && zelk_thin_nfa_check_image(nfa, &why) == 0) {
        ZELK_DPRINT_INFO("Z_THINNFA|Z_PM", "%s: Thin NFA %p validation succeeded\n", __func__,
                         (const void *)nfa);
        return 1;
    }
    ZELK_DPRINT_ERR("Z_ERROR", "%s: Thin NFA %p validation failed\n", __func__, (const void *)nfa);
    ZELK_DPRINT_ERR("Z_ERROR", "%s: %s\n", __func__, why);
    return 0;
}

int zelk_thin_nfa_dump(void *, int) {
    // The XML, CSV and graph dumps come with the full validation walk.
    return 0;
}
