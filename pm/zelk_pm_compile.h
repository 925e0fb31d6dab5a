// Compilation internals shared with duplication, the image and the tests.
#pragma once

#include <cstdint>

#include "pm/zelk_pm_handle.h"
#include "zelk_pm.h"

// Copies every record of src into pm (which has as many): second tiers through their row's
// duplicate slot, texts and LSSs copied, hit counts zero. 0 or -1.
int zelk_pm_array_duplicate(zelk_pm_h *pm, const zelk_pm_h *src);
// Appends an internal id to the matcher's no-LSS list. 0 or -1.
int zelk_pm_no_lss_add(zelk_pm_h *pm, uint32_t internal_id);

// The LSS finder's interface to the compile (the REM front end defines it).
struct zelk_pm_lss;
struct zelk_pm_lss_candidate;
struct zelk_pm_one_pattern;
#ifndef ZELK_PM_LSS_WITH_ANCHORS
#define ZELK_PM_LSS_WITH_ANCHORS 0x100000u
#endif
extern "C" {
zelk_pm_lss *zelk_pm_lss_find(const char *pattern, uint32_t length, uint32_t flags,
                              zelk_pm_error *error, uint32_t *anchors_out);
int zelk_pm_lss_get_anchor_flags(const zelk_pm_lss *with_anchors,
                                 const zelk_pm_lss *without_anchors, uint32_t *out);
char *zelk_pm_lss_create_str(const zelk_pm_lss *lss, uint32_t flags, uint32_t total,
                             uint32_t *length_out);
void zelk_pm_lss_destroy(zelk_pm_lss *lss);
int zelk_pm_lss_cans_num(const zelk_pm_lss *lss);
zelk_queue *zelk_pm_lss_get_candidates_list(const zelk_pm_lss *lss);
int zelk_pm_lss_can_be_used_instead_of_RE(const zelk_pm_lss *lss);
int zelk_pm_lss_digitless_is_need_second_tier(const zelk_pm_lss *lss);
char *zelk_pm_lss_candidate_get_str(const zelk_pm_lss_candidate *candidate);
uint32_t zelk_pm_lss_candidate_get_len(const zelk_pm_lss_candidate *candidate);
zelk_pm_lss *zelk_pm_special_chars_create_normalized_lss(const zelk_pmglob_string *user_lss,
                                                         int literal, int digitless,
                                                         uint32_t *anchors_out);
int zelk_pm_utf8_RE_to_simple_RE(zelk_pm_one_pattern *one_pattern, zelk_pm_error *error,
                                 uint32_t compile_flags);
}
