// Matcher images for tests: a matcher's image as bytes, the offsets of its sections (found by
// walking it as the reader does, each engine's section measured by its own loader), and small
// edits of little-endian words and byte runs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zelk_pm.h"

using Bytes = std::vector<uint8_t>;

// The "PZRS" (or "1TRS") image of pm; empty when it cannot be written.
Bytes pm_image(zelk_pm_h *pm);
Bytes pm_tier1_image(zelk_pm_h *pm);

// Where the sections of a "PZRS" image start; ok false when the walk fails.
struct PmImageLayout {
    bool ok = false;
    size_t exported = 0;            // the first "EZRS" block
    size_t part[ZELK_PM_MAX_PARTS]; // each part's present word
    size_t records = 0;             // the first "XZRS" record (or the no-LSS count)
    std::vector<size_t> record;     // each record
    size_t no_lss = 0;              // the no-LSS count word
    size_t trailer = 0;             // the "SZRS" word
};
PmImageLayout pm_image_layout(const Bytes &image);

uint32_t get_u32(const Bytes &b, size_t at);
void put_u32(Bytes &b, size_t at, uint32_t v);
// Replaces len bytes at `at` with `with`.
void splice(Bytes &b, size_t at, size_t len, const Bytes &with);
Bytes u32_bytes(std::initializer_list<uint32_t> words);

// One damaged or foreign input through every image reader: zelk_pm_deserialize,
// zelk_pm_deserialize_tier1, zelk_pm_serialized_get_tier1 and _get_exported_data. A matcher
// that loads scans text_len bytes (at most 4 KiB) of a fixed text, half of them as history,
// and is serialised and destroyed;
// its image is loaded and destroyed again. false when the matcher byte counter or the zt tally
// is not back where it was, or the image of a loaded matcher does not load.
bool pm_image_one_input(const uint8_t *data, size_t size, size_t text_len = 1024);
