// A string pattern's literal, read back from the second-tier text the compile wrote for it,
// and the walk over a text that finds each of its occurrences byte for byte. The core uses
// it to confirm a string's hits when its second tier is there for the bytes alone; the
// DOMAIN engine uses it to look past a first-tier hit that fails its boundary check.
#pragma once

#include <cstdint>

#include "foundation/zelk_alloc.h"
#include "zelk_vbuf.h"

struct zelk_ex_tier2;

struct zelk_pm_literal {
    zk::pm_unique<uint8_t> bytes; // lower-cased when caseless
    uint32_t len = 0;
    bool caseless = false;
    bool start_anchored = false; // stands only at text offset 0
    bool end_anchored = false;   // stands only at the text's end
};

// Reads the literal of a text written as the compile writes a string's second-tier text:
// letters, digits and bytes from 0x80 as they are, every other byte as \xHH, an optional
// bare '^' first and '$' last. 1 when read; 0 for any other text, such as several
// candidates ('|') or an expression; -1 without memory.
int zelk_pm_literal_read(const uint8_t *text, uint32_t len, bool caseless, zelk_pm_literal &out);

// The literal of a record's second-tier text, with the record's case rule (as above).
int zelk_pm_literal_of(const zelk_ex_tier2 &rec, zelk_pm_literal &out);

// The text a walk reads: the scatter buffer's history (may be NULL), then buf.
struct zelk_pm_literal_text {
    zelk_vbuf *vbuf;
    const uint8_t *buf;
    uint32_t len;
    uint64_t size() const;
};

// Calls on_end(arg, end offset) for each occurrence of the literal that starts at `from` or
// later, in ascending order, until it returns false. Linear in the bytes read. 0, or -1
// without memory (before any call).
using zelk_pm_literal_end_fn = bool (*)(void *arg, uint64_t end);
int zelk_pm_literal_walk(const zelk_pm_literal &lit, const zelk_pm_literal_text &text,
                         uint64_t from, zelk_pm_literal_end_fn on_end, void *arg);

// The same with any callable taking the end offset and returning whether to go on.
template <class F>
int zelk_pm_literal_each(const zelk_pm_literal &lit, const zelk_pm_literal_text &text,
                         uint64_t from, F &fn) {
    return zelk_pm_literal_walk(
        lit, text, from, [](void *arg, uint64_t end) { return (*static_cast<F *>(arg))(end); },
        &fn);
}
