// The matcher image's inner steps, shared by its writer and reader and reached by the tests.
// The exported entries are in zelk_pm.h.
#pragma once

#include <cstdint>

#include "pm/zelk_pm_handle.h"
#include "zelk_pm.h"

enum : uint32_t {
    ZELK_PM_IMAGE_MAGIC = 0x53525a50,       // "PZRS"
    ZELK_PM_IMAGE_TIER1_MAGIC = 0x53525431, // "1TRS"
    ZELK_PM_EXPORTED_MAGIC = 0x53525a45,    // "EZRS"
    ZELK_PM_RECORD_MAGIC = 0x53525a58,      // "XZRS"
    ZELK_PM_STATS_MAGIC = 0x53525a53,       // "SZRS"
};
enum : uint32_t {
    ZELK_PM_IMAGE_HEADER_SIZE = 52,
    ZELK_PM_IMAGE_FIXED_SIZE = 88, // header, no-LSS count, "SZRS" and the statistics words
    ZELK_PM_IMAGE_RECORD_MIN = 32, // a pattern record without texts or second tier
};

// Topics of the image's messages.
inline constexpr const char *kPmImageErr = "Z_ERROR Z_PM";
inline constexpr const char *kPmImageAccel = "Z2_ACCEL_PM";
inline constexpr const char *kPmImageAccelErr = "Z_ERROR | Z_PM | Z2_ACCEL_PM";

// Reads the 52-byte header at *cursor: the magics checked, the matcher uuid copied out when
// uuid is given, the rest passed over. 0 (also when the image ends inside the passed-over
// words: *left is then 0), or -1 after the message.
int read_serialized_pm_header(uint8_t **cursor, uint32_t *left, zelk_pmglob_uuid *uuid);

// The step behind zelk_pm_deserialize, after the magic and the uuid: the listed matcher of
// uuid with one more reference and match_cb bound, or a new matcher read from the size bytes
// that remain, listed. The bytes are flat at image, or, when vbuf is given, the last size
// bytes of vbuf. NULL on failure.
zelk_pm_h *zelk_pm_deserialize_once(const zelk_pmglob_uuid *uuid, const uint8_t *image,
                                    zelk_vbuf *vbuf, uint32_t size, zelk_pm_match_cb match_cb,
                                    const char *name);

// What a loaded record gets back that its image does not hold, as the compile decides it:
// the start hint of result-fed hits and whether hits are confirmed against the literal.
void zelk_pm_restore_record(zelk_ex_tier2 &rec);

// ---- seams for tests (hidden) ----
// zelk_pm_deserialize over a whole image held in a scatter buffer.
zelk_pm_h *zelk_pm_test_deserialize_vbuf(zelk_vbuf *vbuf, zelk_pm_match_cb match_cb,
                                         const char *name);
