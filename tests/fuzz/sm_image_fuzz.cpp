// The SM engine's loader ("DZRS" of a literal DFA) through a first-tier row that the SM
// record fills.
#include "fuzz/fuzz_engines.h"

#include "zelk_sm.h"

namespace {

// The SM row is not one of the table's (a build constant picks the thin NFA): it is kept here,
// in a table of its own, and swapped in around each use.
const zelk_tier1_ops &sm_row() {
    static zelk_tier1_ops row = [] {
        fuzz_start();
        zelk_tier1_ops r{};
        zelk_sm_init(&r);
        return r;
    }();
    return row;
}

struct SmInRow {
    zelk_tier1_ops saved;
    SmInRow() : saved((fuzz_start(), zelk_tier1_table[ZELK_TIER1_THIN_NFA])) {
        zelk_tier1_table[ZELK_TIER1_THIN_NFA] = sm_row();
    }
    ~SmInRow() { zelk_tier1_table[ZELK_TIER1_THIN_NFA] = saved; }
};

} // namespace

ZELK_FUZZ_SEEDS(out) {
    SmInRow sm;
    const auto images = fuzz_tier1_images(
        ZELK_TIER1_THIN_NFA, {{"abc"}, {"he", "she", "his", "hers"}, {"a1", "b22"}},
        {0u, ZELK_PM_COMP_CASELESS_TIER1 | ZELK_PM_COMP_DIGITLESS});
    fuzz_load_seeds(out, false, images, {"ushers his abc", "A1 b99"});
}

ZELK_FUZZ_TARGET(data, size) {
    SmInRow sm;
    return fuzz_tier1_load(ZELK_TIER1_THIN_NFA, data, size);
}
