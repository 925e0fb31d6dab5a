// A dense DFA over a thin NFA's BNFA, built in memory (at compile, or at the first scan of a
// loaded handle) and never written to an image: one row per automaton state, indexed by byte
// class, so a scan takes one table load per byte in every state. Over the memory budget the
// rows stop at a depth and the deeper states are left to the BNFA walk (the hybrid).
// Immutable once built and shared by every copy of the handle it was built from.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

struct zelk_thin_nfa;

struct zelk_thin_nfa_dfa {
    std::atomic<uint32_t> refs;
    uint32_t rows;         // states with a row: [0, first_match) plain, then match states
    uint32_t first_match;  // a state at or above it reports (or, from rows on, is an exit)
    uint32_t exits;        // entries rows .. rows + exits - 1 leave for the BNFA
    uint32_t wide;         // entries are u32, else u16
    uint32_t hybrid_depth; // the deepest state with a row; UINT32_MAX when all have one
    uint32_t classes;      // byte classes
    size_t bytes;          // the whole block
    // The table is one column of rows entries per byte class; column[b] points at the
    // column of raw byte b's class, so a step is column[b][state].
    const void *column[256];
    const void *table;
    const uint32_t *lists;       // per match state: the offset of its pattern list
    const int32_t *keys;         // per row: the BNFA offset the scan stands on there
    const int32_t *exit_offsets; // per exit: the BNFA offset it enters
    // The rows by key, open addressing: 1 << find_bits slots of {key, row + 1} (0: empty).
    const uint32_t *find_slots;
    uint32_t find_bits;
};

// Builds the DFA of nfa (a handle that passed the image check or came from the compiler)
// within budget bytes. NULL when it does not fit, gains nothing or memory runs out: the
// handle then scans with the BNFA alone.
zelk_thin_nfa_dfa *zelk_thin_nfa_dfa_build(const zelk_thin_nfa *nfa, size_t budget);
zelk_thin_nfa_dfa *zelk_thin_nfa_dfa_retain(zelk_thin_nfa_dfa *dfa); // accepts NULL
void zelk_thin_nfa_dfa_release(zelk_thin_nfa_dfa *dfa);              // accepts NULL
inline uint32_t zelk_thin_nfa_dfa_slot(int32_t key, uint32_t bits) {
    return (static_cast<uint32_t>(key) * 0x9E3779B1u) >> (32 - bits);
}

// The row that stands for BNFA offset off, or -1.
inline int64_t zelk_thin_nfa_dfa_find(const zelk_thin_nfa_dfa *dfa, int64_t off) {
    const uint32_t mask = (1u << dfa->find_bits) - 1;
    const uint32_t key = static_cast<uint32_t>(off);
    for (uint32_t at = zelk_thin_nfa_dfa_slot(static_cast<int32_t>(off), dfa->find_bits);;
         at = (at + 1) & mask) {
        const uint32_t row = dfa->find_slots[2 * at + 1];
        if (row == 0)
            return -1;
        if (dfa->find_slots[2 * at] == key)
            return int64_t(row) - 1;
    }
}

// A handle's DFA slot. SETTLED: dfa is all there will be (built, or NULL for good: a failed
// or fruitless build is not tried again). PENDING: no build tried yet. BUILDING: one scan
// builds it; the others scan with the BNFA meanwhile, with the same results.
enum : uint32_t {
    ZELK_THIN_NFA_DFA_SETTLED = 0,
    ZELK_THIN_NFA_DFA_PENDING = 1,
    ZELK_THIN_NFA_DFA_BUILDING = 2,
};

// Builds and attaches nfa's DFA now, with the current budget (the compile); a failure leaves
// nfa->dfa NULL. nfa is not yet shared.
void zelk_thin_nfa_attach_dfa(zelk_thin_nfa *nfa);
// Leaves nfa's DFA to its first scan, with the current budget (a load). nfa is not yet shared.
void zelk_thin_nfa_defer_dfa(zelk_thin_nfa *nfa);
// The DFA a scan of nfa runs with, NULL for the BNFA alone: the published one, else, when the
// build is pending and no other thread has taken it, the one this call builds and publishes.
// Never waits for another thread's build.
const zelk_thin_nfa_dfa *zelk_thin_nfa_scan_dfa(zelk_thin_nfa *nfa);
// A copy's slot: src's published DFA (one more reference), else a pending build of its own
// when src's has not settled, else none. dst is not yet shared.
void zelk_thin_nfa_copy_dfa(zelk_thin_nfa *dst, const zelk_thin_nfa *src);

// ---- seams for tests and benchmarks (hidden) ----
// The budget of the DFAs of handles compiled or loaded from now on (a load keeps it for its
// first scan): 0 restores the built-in one; 1 builds none.
void zelk_thin_nfa_test_dfa_budget(size_t bytes);
// The builds tried since the process started (compiles, first scans), failed ones included.
uint64_t zelk_thin_nfa_test_dfa_builds(void);
// 0 no DFA (yet), 1 a row for every state, 2 the hybrid. Builds nothing.
int zelk_thin_nfa_dfa_kind(const zelk_thin_nfa *nfa);
size_t zelk_thin_nfa_dfa_bytes(const zelk_thin_nfa *nfa);
