// Shared helpers of the thin NFA tests: compiling literal lists, scanning into a queue and
// draining it, images, and the naive reference search.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <tuple>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "pm/zelk_thin_nfa.h"
#include "zelk_pm.h"
#include "zelk_pmglob.h"
#include "zelk_vbuf.h"

namespace tn {

struct Lit {
    std::string bytes;
    int id;
    uint32_t flags = 0;
};

struct NfaDeleter {
    void operator()(zelk_thin_nfa *nfa) const { zelk_thin_nfa_destroy(nfa); }
};
using Nfa = std::unique_ptr<zelk_thin_nfa, NfaDeleter>;

struct ListDeleter {
    void operator()(zelk_pmglob_patterns *l) const { zelk_pmglob_patterns_destroy(l); }
};
using List = std::unique_ptr<zelk_pmglob_patterns, ListDeleter>;

List make_list(const std::vector<Lit> &lits);
Nfa compile(const std::vector<Lit> &lits, uint32_t comp_flags = 0, zelk_pm_error *err = nullptr);

std::vector<uint8_t> image_of(zelk_thin_nfa *nfa);
Nfa load(const std::vector<uint8_t> &image, uint32_t *left_after = nullptr);

// Every scan uses n heads (1 or 4) for the life of the object.
struct ForceHeads {
    explicit ForceHeads(int n) { zelk_thin_nfa_test_force_heads(n); }
    ~ForceHeads() { zelk_thin_nfa_test_force_heads(0); }
};

// Sets an environment variable for the life of the object (NULL value: unset).
class ScopedEnv {
  public:
    ScopedEnv(const char *name, const char *value);
    ~ScopedEnv();

  private:
    std::string name_;
    bool had_ = false;
    std::string old_;
};

// (id, end offset) pairs, sorted.
using Hits = std::set<std::pair<int, uint32_t>>;

struct ScanInput {
    std::vector<std::string> pieces; // scatter-buffer chunks, in order
    std::string flat;                // the flat buffer (may be empty)
    bool has_flat = true;
};

// Runs exec and drains the queue. rc receives the exec result.
Hits scan(zelk_thin_nfa *nfa, const ScanInput &in, uint32_t exec_flags = 0,
          zelk_pm_mask **masks = nullptr, zelk_pm_exec_opq *ctx = nullptr, int *rc = nullptr,
          uint32_t vbuf_offset = 0, std::vector<zelk_pmglob_match_data> *records = nullptr);
Hits scan_flat(zelk_thin_nfa *nfa, const std::string &text, uint32_t exec_flags = 0);

// The letters-only words of the system's dictionary, and text in the manner of the
// benchmark corpus: dictionary words, blanks, some punctuation and line breaks.
const std::vector<std::string> &dictionary();
std::string word_text(std::mt19937 &rng, size_t bytes);
// text cut into at most `parts` non-empty pieces of random lengths.
std::vector<std::string> split(const std::string &text, size_t parts, std::mt19937 &rng);

// Compiles (or loads) with the in-memory DFA built within a budget (1: no DFA; 0: the
// built-in budget), the budget restored after.
Nfa compile_with_budget(const std::vector<Lit> &lits, uint32_t comp_flags, size_t budget);
Nfa load_with_budget(const std::vector<uint8_t> &image, size_t budget);

// (id, offset, first offset, flags, start hint) of each record, in queue order.
using Records = std::vector<std::tuple<int32_t, uint32_t, uint32_t, uint32_t, uint32_t>>;
Records records_of(const std::vector<zelk_pmglob_match_data> &records);

// Every (id, end) a literal occurs at in text, bytes compared through the translation of
// comp_flags (caseless, digitless); anchored literals count where their anchor holds.
// all == false keeps the lowest end per id.
Hits naive(const std::vector<Lit> &lits, const std::string &text, uint32_t comp_flags, bool all);

} // namespace tn
