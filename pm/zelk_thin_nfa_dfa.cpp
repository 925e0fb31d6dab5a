// Building the thin NFA's in-memory DFA: byte classes by refinement over every state's
// behaviour on the raw byte, then a breadth-first walk from the roots that steps each state
// on one byte of every class with the BNFA's own step, until every state has its row or the
// budget ends the walk at a depth (the hybrid).
#include "pm/zelk_thin_nfa_dfa.h"

#include <algorithm>
#include <cstring>

#include "foundation/zelk_alloc.h"
#include "foundation/zelk_debug.h"
#include "pm/zelk_thin_nfa.h"

namespace {

constexpr const char *k_tag = "zelk_thin_nfa_dfa";
constexpr const char *k_trace = "Z_THINNFA";
// Rows for every state of about 12,000 literals of dictionary words.
constexpr size_t k_default_budget = size_t(16) << 20;
// A hybrid whose rows end above this depth saves little over the BNFA's full tiers.
constexpr uint32_t k_min_hybrid_depth = 3;
constexpr uint32_t k_none = UINT32_MAX;

std::atomic<size_t> g_budget{0};
std::atomic<uint64_t> g_builds{0};

size_t current_budget() {
    size_t budget = g_budget.load(std::memory_order_relaxed);
    return budget != 0 ? budget : k_default_budget;
}

// The slot's words, shared with concurrent scans once the handle is handed out.
std::atomic_ref<zelk_thin_nfa_dfa *> dfa_of(const zelk_thin_nfa *nfa) {
    return std::atomic_ref<zelk_thin_nfa_dfa *>(const_cast<zelk_thin_nfa *>(nfa)->dfa);
}
std::atomic_ref<uint32_t> state_of(const zelk_thin_nfa *nfa) {
    return std::atomic_ref<uint32_t>(const_cast<zelk_thin_nfa *>(nfa)->dfa_state);
}

// A growing array of trivially copyable T through the matcher allocator.
template <class T>
struct pm_array {
    T *data = nullptr;
    size_t size = 0, cap = 0;
    pm_array() = default;
    pm_array(const pm_array &) = delete;
    pm_array &operator=(const pm_array &) = delete;
    ~pm_array() {
        if (data != nullptr)
            PM_KFREE(data, cap * sizeof(T), k_tag);
    }
    bool reserve(size_t n) {
        if (n <= cap)
            return true;
        size_t c = std::max<size_t>({n, cap * 2, 64});
        auto *d = static_cast<T *>(PM_KMALLOC(c * sizeof(T), k_tag));
        if (d == nullptr)
            return false;
        if (size != 0)
            std::memcpy(d, data, size * sizeof(T));
        if (data != nullptr)
            PM_KFREE(data, cap * sizeof(T), k_tag);
        data = d;
        cap = c;
        return true;
    }
    bool push(const T &v) {
        if (!reserve(size + 1))
            return false;
        data[size++] = v;
        return true;
    }
};

// BNFA offsets to walk indexes, open addressing.
struct offset_map {
    pm_array<int32_t> keys;
    pm_array<uint32_t> vals; // k_none: empty
    uint32_t bits = 0, count = 0;

    static uint32_t slot(int32_t key, uint32_t bits) { return zelk_thin_nfa_dfa_slot(key, bits); }
    uint32_t find(int32_t key) const {
        if (bits == 0)
            return k_none;
        const uint32_t mask = (1u << bits) - 1;
        for (uint32_t s = slot(key, bits);; s = (s + 1) & mask) {
            if (vals.data[s] == k_none || keys.data[s] == key)
                return vals.data[s];
        }
    }
    bool grow() {
        uint32_t nbits = bits == 0 ? 10 : bits + 1;
        size_t n = size_t(1) << nbits;
        pm_array<int32_t> nk;
        pm_array<uint32_t> nv;
        if (nbits > 30 || !nk.reserve(n) || !nv.reserve(n))
            return false;
        std::fill(nv.data, nv.data + n, k_none);
        for (size_t i = 0; bits != 0 && i < (size_t(1) << bits); i++) {
            if (vals.data[i] == k_none)
                continue;
            uint32_t s = slot(keys.data[i], nbits);
            while (nv.data[s] != k_none)
                s = (s + 1) & uint32_t(n - 1);
            nk.data[s] = keys.data[i];
            nv.data[s] = vals.data[i];
        }
        std::swap(keys.data, nk.data);
        std::swap(keys.cap, nk.cap);
        std::swap(vals.data, nv.data);
        std::swap(vals.cap, nv.cap);
        bits = nbits;
        return true;
    }
    bool insert(int32_t key, uint32_t val) {
        if ((count + 1) * 2 > (bits == 0 ? 0u : 1u << bits) && !grow())
            return false;
        const uint32_t mask = (1u << bits) - 1;
        uint32_t s = slot(key, bits);
        while (vals.data[s] != k_none)
            s = (s + 1) & mask;
        keys.data[s] = key;
        vals.data[s] = val;
        count++;
        return true;
    }
};

// Classes of raw bytes that every state treats alike, refined one behaviour at a time.
struct byte_classes {
    uint8_t of[256] = {};
    uint8_t rep[256] = {}; // the first byte of each class
    uint32_t count = 1;

    // Splits every class by key(b), numbering the new classes by their first byte.
    template <class Key>
    void refine(Key key) {
        bool split = false;
        for (int b = 0; b < 256 && !split; b++)
            split = key(uint8_t(b)) != key(rep[of[b]]);
        if (!split)
            return;
        uint8_t old_of[256];
        uint32_t seen_key[256];
        uint8_t seen_old[256];
        uint32_t n = 0;
        std::memcpy(old_of, of, sizeof of);
        for (int b = 0; b < 256; b++) {
            uint32_t k = key(uint8_t(b));
            uint32_t j = 0;
            while (j < n && !(seen_old[j] == old_of[b] && seen_key[j] == k))
                j++;
            if (j == n) {
                seen_old[n] = old_of[b];
                seen_key[n] = k;
                rep[n] = uint8_t(b);
                n++;
            }
            of[b] = uint8_t(j);
        }
        count = n;
    }
};

bool is_match_word(const zelk_thin_nfa *nfa, int64_t off) {
    return off >= 0 && zelk_bnfa_word_type(zelk_bnfa_load(nfa->bnfa, off)) == ZELK_BNFA_WORD_MATCH;
}

// The scan's step from the state it stands on at off, on raw byte b; a match word there is
// the scan's to report and is stepped over.
int64_t step_from(const zelk_thin_nfa *nfa, int64_t off, uint8_t b) {
    const uint8_t *origin = nfa->bnfa;
    if (is_match_word(nfa, off))
        off += 4;
    if (off < 0)
        return static_cast<int32_t>(zelk_bnfa_load(origin, off + 4 * int64_t(b)));
    const uint8_t c = (nfa->flags & ZELK_THIN_NFA_XLATION) ? nfa->xlation_map[b] : b;
    return zelk_bnfa_partial_next(origin, off, b, c);
}

// Where the scan steps from when it stands on off: past a match word, and through a jump.
int64_t body_of(const zelk_thin_nfa *nfa, int64_t off) {
    if (!is_match_word(nfa, off))
        return off;
    const uint32_t w = zelk_bnfa_load(nfa->bnfa, off + 4);
    return zelk_bnfa_header_count(w) == 0 && zelk_bnfa_decode_target(w) < 0
               ? zelk_bnfa_decode_target(w)
               : off + 4;
}

void classes_of(const zelk_thin_nfa *nfa, byte_classes &bc) {
    const uint8_t *origin = nfa->bnfa;
    // Full tables index by the raw byte.
    for (int64_t off = nfa->min_offset; off < 0; off += ZELK_BNFA_FULL_SIZE)
        bc.refine([&](uint8_t b) { return zelk_bnfa_load(origin, off + 4 * int64_t(b)); });
    // Partial states compare the translated byte with their transition bytes.
    bool used[256] = {};
    for (int64_t off = 0; off < nfa->max_offset;) {
        uint32_t w = zelk_bnfa_load(origin, off);
        if (zelk_bnfa_word_type(w) == ZELK_BNFA_WORD_MATCH) {
            off += 4;
            continue;
        }
        uint32_t n = zelk_bnfa_header_count(w);
        for (uint32_t k = 1; k <= n; k++)
            used[uint8_t(zelk_bnfa_load(origin, off + 4 * int64_t(k)))] = true;
        off += 4 + 4 * int64_t(n);
    }
    const bool xl = (nfa->flags & ZELK_THIN_NFA_XLATION) != 0;
    bc.refine([&](uint8_t b) {
        uint8_t c = xl ? nfa->xlation_map[b] : b;
        return used[c] ? uint32_t(c) : 256u;
    });
}

size_t round64(size_t n) {
    return (n + 63) & ~size_t(63);
}

struct layout {
    size_t header, table, lists, keys, exits, find, total;
    uint32_t find_bits;
};

layout layout_of(uint32_t rows, uint32_t matches, uint32_t exits, uint32_t classes, bool wide) {
    layout l{};
    l.header = 0;
    l.table = round64(sizeof(zelk_thin_nfa_dfa));
    l.lists = l.table + round64(size_t(rows) * classes * (wide ? 4 : 2));
    l.keys = l.lists + size_t(matches) * 4;
    l.exits = l.keys + size_t(rows) * 4;
    l.find = round64(l.exits + size_t(exits) * 4);
    l.find_bits = 1;
    while ((size_t(1) << l.find_bits) < size_t(rows) * 2)
        l.find_bits++;
    l.total = l.find + (size_t(8) << l.find_bits);
    return l;
}

bool wide_for(size_t states) {
    return states > 0x10000;
}

} // namespace

zelk_thin_nfa_dfa *zelk_thin_nfa_dfa_build(const zelk_thin_nfa *nfa, size_t budget) {
    g_builds.fetch_add(1, std::memory_order_relaxed);
    byte_classes bc;
    classes_of(nfa, bc);
    const uint32_t nclasses = bc.count;

    // Each class's byte as partial states compare it.
    uint8_t translated[256];
    for (uint32_t c = 0; c < nclasses; c++)
        translated[c] =
            (nfa->flags & ZELK_THIN_NFA_XLATION) ? nfa->xlation_map[bc.rep[c]] : bc.rep[c];
    // The walk: index -> BNFA offset and depth, and each walked state's targets by class;
    // the walked states' rows by the body the scan steps from.
    offset_map index, rows_by_body;
    pm_array<int32_t> key;
    pm_array<uint32_t> depth;
    pm_array<uint32_t> targets;
    auto visit = [&](int64_t off, uint32_t d) -> uint32_t {
        uint32_t j = index.find(static_cast<int32_t>(off));
        if (j != k_none)
            return j;
        j = static_cast<uint32_t>(key.size);
        if (!key.push(static_cast<int32_t>(off)) || !depth.push(d) ||
            !index.insert(static_cast<int32_t>(off), j))
            return k_none;
        return j;
    };
    const int64_t root =
        nfa->min_offset +
        ((nfa->flags & ZELK_THIN_NFA_ANCHORED_ROOT) ? int64_t(ZELK_BNFA_FULL_SIZE) : int64_t(0));
    if (visit(nfa->min_offset, 0) == k_none || visit(root, 0) == k_none)
        return nullptr;
    // The compiler's state count sizes the walk (an image's is only a hint, and capped).
    const size_t hint = std::min<size_t>(nfa->stat_states + 2, budget / (4 * nclasses));
    if (!key.reserve(hint) || !depth.reserve(hint) || !targets.reserve(hint * nclasses))
        return nullptr;
    size_t walked = 0;
    bool over = false;
    while (walked < key.size) {
        // Rows for the walked states and this one, and every state found so far as an exit.
        const uint32_t found = static_cast<uint32_t>(key.size);
        if (layout_of(uint32_t(walked + 1), uint32_t(walked + 1), found, nclasses, wide_for(found))
                    .total > budget ||
            size_t(found) * 16 > budget) {
            over = true;
            break;
        }
        if (!targets.reserve(targets.size + nclasses))
            return nullptr;
        const int64_t from = key.data[walked];
        const uint32_t d = depth.data[walked];
        uint32_t *row = targets.data + targets.size;
        const int64_t body = body_of(nfa, from);
        // A partial state steps as its failure state does, but on its own transitions: the
        // failure state's row, when it has one already, overlaid by them.
        const uint32_t fail_row =
            body >= 0 ? rows_by_body.find(static_cast<int32_t>(
                            zelk_bnfa_decode_target(zelk_bnfa_load(nfa->bnfa, body))))
                      : k_none;
        if (fail_row != k_none) {
            std::memcpy(row, targets.data + size_t(fail_row) * nclasses, nclasses * 4);
            const uint32_t n = zelk_bnfa_header_count(zelk_bnfa_load(nfa->bnfa, body));
            for (uint32_t k = 1; k <= n; k++) {
                const uint32_t tw = zelk_bnfa_load(nfa->bnfa, body + 4 * int64_t(k));
                uint32_t j = k_none;
                for (uint32_t c = 0; c < nclasses; c++) {
                    if (translated[c] != uint8_t(tw))
                        continue;
                    if (j == k_none && (j = visit(zelk_bnfa_decode_target(tw), d + 1)) == k_none)
                        return nullptr;
                    row[c] = j;
                }
            }
        } else {
            for (uint32_t c = 0; c < nclasses; c++) {
                uint32_t j = visit(step_from(nfa, from, bc.rep[c]), d + 1);
                if (j == k_none)
                    return nullptr;
                row[c] = j;
            }
        }
        targets.size += nclasses;
        if (rows_by_body.find(static_cast<int32_t>(body)) == k_none &&
            !rows_by_body.insert(static_cast<int32_t>(body), static_cast<uint32_t>(walked)))
            return nullptr;
        walked++;
    }

    uint32_t rows = static_cast<uint32_t>(key.size), exits = 0, hybrid_depth = UINT32_MAX;
    if (over) {
        // Rows stop above the depth the walk stopped at; that depth's states are the exits.
        const uint32_t stop = depth.data[walked];
        if (stop == 0 || stop - 1 < k_min_hybrid_depth) {
            ZELK_DPRINT_INFO(k_trace, "%s: no DFA within %zu bytes (rows would end at depth %u)\n",
                             __func__, budget, stop == 0 ? 0 : stop - 1);
            return nullptr;
        }
        hybrid_depth = stop - 1;
        rows = static_cast<uint32_t>(std::lower_bound(depth.data, depth.data + key.size, stop) -
                                     depth.data);
        exits = static_cast<uint32_t>(
                    std::lower_bound(depth.data, depth.data + key.size, stop + 1) - depth.data) -
                rows;
    }
    // Match states after the others: one compare per byte tells a state that reports.
    pm_array<uint32_t> renum;
    if (!renum.reserve(rows))
        return nullptr;
    uint32_t matches = 0;
    for (uint32_t i = 0; i < rows; i++)
        matches += is_match_word(nfa, key.data[i]) ? 1 : 0;
    const uint32_t first_match = rows - matches;
    for (uint32_t i = 0, plain = 0, match = first_match; i < rows; i++)
        renum.data[i] = is_match_word(nfa, key.data[i]) ? match++ : plain++;

    const bool wide = wide_for(size_t(rows) + exits);
    const layout l = layout_of(rows, matches, exits, nclasses, wide);
    auto *block = static_cast<uint8_t *>(PM_KMALLOC(l.total, k_tag));
    if (block == nullptr)
        return nullptr;
    std::memset(block, 0, l.lists);
    auto *dfa = new (block) zelk_thin_nfa_dfa;
    dfa->refs.store(1, std::memory_order_relaxed);
    dfa->rows = rows;
    dfa->first_match = first_match;
    dfa->exits = exits;
    dfa->wide = wide ? 1 : 0;
    dfa->hybrid_depth = hybrid_depth;
    dfa->classes = nclasses;
    dfa->bytes = l.total;
    for (int b = 0; b < 256; b++)
        dfa->column[b] = block + l.table + size_t(bc.of[b]) * rows * (wide ? 4 : 2);
    auto *lists = reinterpret_cast<uint32_t *>(block + l.lists);
    auto *keys = reinterpret_cast<int32_t *>(block + l.keys);
    auto *exit_offsets = reinterpret_cast<int32_t *>(block + l.exits);
    auto *find_slots = reinterpret_cast<uint32_t *>(block + l.find);
    std::memset(find_slots, 0, size_t(8) << l.find_bits);
    for (uint32_t i = 0; i < rows; i++) {
        const uint32_t r = renum.data[i];
        keys[r] = key.data[i];
        if (r >= first_match)
            lists[r - first_match] = zelk_bnfa_match_list(zelk_bnfa_load(nfa->bnfa, key.data[i]));
    }
    // Column by column: the writes of a column run along it.
    for (uint32_t c = 0; c < nclasses; c++) {
        for (uint32_t i = 0; i < rows; i++) {
            uint32_t t = targets.data[size_t(i) * nclasses + c];
            t = t < rows ? renum.data[t] : t;
            const size_t at = size_t(c) * rows + renum.data[i];
            if (wide)
                reinterpret_cast<uint32_t *>(block + l.table)[at] = t;
            else
                reinterpret_cast<uint16_t *>(block + l.table)[at] = static_cast<uint16_t>(t);
        }
    }
    for (uint32_t k = 0; k < exits; k++)
        exit_offsets[k] = key.data[rows + k];
    const uint32_t find_mask = (1u << l.find_bits) - 1;
    for (uint32_t r = 0; r < rows; r++) {
        uint32_t at = offset_map::slot(keys[r], l.find_bits);
        while (find_slots[2 * at + 1] != 0)
            at = (at + 1) & find_mask;
        find_slots[2 * at] = static_cast<uint32_t>(keys[r]);
        find_slots[2 * at + 1] = r + 1;
    }
    dfa->table = block + l.table;
    dfa->lists = lists;
    dfa->keys = keys;
    dfa->exit_offsets = exit_offsets;
    dfa->find_slots = find_slots;
    dfa->find_bits = l.find_bits;
    ZELK_DPRINT_INFO(k_trace,
                     "%s: DFA of %u rows (%u matching), %u exits, %u byte classes, %zu bytes\n",
                     __func__, rows, matches, exits, nclasses, l.total);
    return dfa;
}

zelk_thin_nfa_dfa *zelk_thin_nfa_dfa_retain(zelk_thin_nfa_dfa *dfa) {
    if (dfa != nullptr)
        dfa->refs.fetch_add(1, std::memory_order_relaxed);
    return dfa;
}

void zelk_thin_nfa_dfa_release(zelk_thin_nfa_dfa *dfa) {
    if (dfa == nullptr || dfa->refs.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    size_t bytes = dfa->bytes;
    dfa->~zelk_thin_nfa_dfa();
    PM_KFREE(dfa, bytes, k_tag);
}

void zelk_thin_nfa_attach_dfa(zelk_thin_nfa *nfa) {
    zelk_thin_nfa_dfa_release(nfa->dfa);
    nfa->dfa = zelk_thin_nfa_dfa_build(nfa, current_budget());
    nfa->dfa_state = ZELK_THIN_NFA_DFA_SETTLED;
}

void zelk_thin_nfa_defer_dfa(zelk_thin_nfa *nfa) {
    zelk_thin_nfa_dfa_release(nfa->dfa);
    nfa->dfa = nullptr;
    nfa->dfa_budget = current_budget();
    nfa->dfa_state = ZELK_THIN_NFA_DFA_PENDING;
}

const zelk_thin_nfa_dfa *zelk_thin_nfa_scan_dfa(zelk_thin_nfa *nfa) {
    // The acquire pairs with the builder's release: whoever sees the pointer sees the rows.
    zelk_thin_nfa_dfa *dfa = dfa_of(nfa).load(std::memory_order_acquire);
    if (dfa != nullptr)
        return dfa;
    std::atomic_ref<uint32_t> state = state_of(nfa);
    uint32_t expected = ZELK_THIN_NFA_DFA_PENDING;
    if (state.load(std::memory_order_relaxed) != ZELK_THIN_NFA_DFA_PENDING ||
        !state.compare_exchange_strong(expected, ZELK_THIN_NFA_DFA_BUILDING,
                                       std::memory_order_acquire, std::memory_order_relaxed))
        return nullptr;
    dfa = zelk_thin_nfa_dfa_build(nfa, nfa->dfa_budget);
    dfa_of(nfa).store(dfa, std::memory_order_release);
    // After the pointer: a copy that sees SETTLED sees the pointer too.
    state.store(ZELK_THIN_NFA_DFA_SETTLED, std::memory_order_release);
    return dfa;
}

void zelk_thin_nfa_copy_dfa(zelk_thin_nfa *dst, const zelk_thin_nfa *src) {
    // The state before the pointer: src settled before this load means its DFA, if any, is
    // published; a build still running may publish after it, and dst then builds its own.
    const uint32_t state = state_of(src).load(std::memory_order_acquire);
    zelk_thin_nfa_dfa *dfa = dfa_of(src).load(std::memory_order_acquire);
    zelk_thin_nfa_dfa_release(dst->dfa);
    dst->dfa = zelk_thin_nfa_dfa_retain(dfa);
    dst->dfa_budget = src->dfa_budget;
    dst->dfa_state = dfa == nullptr && state != ZELK_THIN_NFA_DFA_SETTLED
                         ? ZELK_THIN_NFA_DFA_PENDING
                         : ZELK_THIN_NFA_DFA_SETTLED;
}

void zelk_thin_nfa_test_dfa_budget(size_t bytes) {
    g_budget.store(bytes, std::memory_order_relaxed);
}

uint64_t zelk_thin_nfa_test_dfa_builds(void) {
    return g_builds.load(std::memory_order_relaxed);
}

int zelk_thin_nfa_dfa_kind(const zelk_thin_nfa *nfa) {
    const zelk_thin_nfa_dfa *dfa =
        nfa != nullptr ? dfa_of(nfa).load(std::memory_order_acquire) : nullptr;
    if (dfa == nullptr)
        return 0;
    return dfa->hybrid_depth == UINT32_MAX ? 1 : 2;
}

size_t zelk_thin_nfa_dfa_bytes(const zelk_thin_nfa *nfa) {
    const zelk_thin_nfa_dfa *dfa =
        nfa != nullptr ? dfa_of(nfa).load(std::memory_order_acquire) : nullptr;
    return dfa != nullptr ? dfa->bytes : 0;
}
