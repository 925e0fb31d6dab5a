// Keyword-manager images ("GZRS") for tests and fuzz targets: a manager's image as bytes, its
// loads (flat, in scatter-buffer chunks, with a shared-memory context), and one input through
// every one of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct zelk_kw_mgr;
struct zelk_pm_set;

// The image of mgr; empty when it cannot be written (or does not fill its size exactly).
std::vector<uint8_t> kw_mgr_image(const zelk_kw_mgr *mgr);

// The first n bytes of image read back against set: flat (chunk 0), or held in a scatter
// buffer of chunks of that many bytes; with shmem the keywords go to shared memory.
zelk_kw_mgr *kw_mgr_load(const std::vector<uint8_t> &image, zelk_pm_set *set, size_t n,
                         size_t chunk = 0, void *shmem = nullptr);

// One damaged or foreign input through zelk_kw_mgr_deserialize, flat, in two chunks and with a
// shared-memory context, against a PM set of its own. A manager that loads runs over a fixed
// payload (stream data and host callbacks given), is written back as text, serialised (that
// image must load again) and destroyed. false when the image of a loaded manager does not
// load, or when the matcher byte counter or the zt tally is not back where it was.
// The entry point of a fuzz target for "GZRS": call it per input after zelk_apps_init.
bool kw_image_one_input(const uint8_t *data, size_t size);
