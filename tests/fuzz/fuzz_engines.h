// Engine-level helpers of the fuzz targets: compiling through a table row, images for seeds,
// and runs of a handle over text with a quiet execution context.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "pm/zelk_pm_engines.h"

// A first-tier handle of the strings (id i for strings[i]), or NULL.
void *fuzz_tier1_compile(int row, const std::vector<std::string> &strings, uint32_t comp_flags);
// A second-tier handle of text through the row's compile slot, or NULL.
void *fuzz_tier2_compile(int row, const std::string &text, uint32_t patt_flags,
                         uint32_t comp_flags);
// The image a handle serialises to (empty when it refuses).
std::vector<uint8_t> fuzz_tier1_image(int row, void *h);
std::vector<uint8_t> fuzz_tier2_image(int row, void *h);

// An execution context whose match callback accepts every match; stop_after > 0 clears the
// continue flag after that many matches.
struct FuzzExec {
    zelk_pm_exec_opq ctx{};
    int matches = 0, stop_after = 0;
    FuzzExec(const uint8_t **bufs, uint32_t *lens, uint16_t count, zelk_vbuf *vbuf,
             uint32_t tier1_offset = 0, uint16_t start_hint = 0);
};

// Empties a match queue and frees it.
void fuzz_drain(zelk_queue *queue);
// Scans text (and vbuf history) with a first-tier handle; the result of the exec slot.
int fuzz_tier1_run(int row, void *h, const std::string &text, zelk_vbuf *vbuf, uint32_t exec_flags);
// Confirms over text from start with a second-tier handle, as after a first-tier hit that
// ended at tier1_offset with that start hint.
int fuzz_tier2_run(int row, void *h, const std::string &text, zelk_vbuf *vbuf, uint32_t start,
                   uint32_t exec_flags, uint32_t tier1_offset, uint16_t start_hint);

// Execution flags a fuzz input may pick: every flag an engine reads from its caller.
constexpr uint32_t kFuzzExecFlags =
    ZELK_PM_EXEC_ALL_MATCHES | ZELK_PM_EXEC_MATCH_START | ZELK_PM_EXEC_CIRCUMFLEX_BUFFER |
    ZELK_PM_EXEC_CIRCUMFLEX_ALSO_BUFFER | ZELK_PM_EXEC_REDUCED_WINDOW | ZELK_PM_EXEC_WORD_COUNT;

// ---- the loaders' targets ----
// Input: u32 execution flags, a piece of text, u16 start, u16 first-tier end, u8 start hint
// (second tier only), u8 chunk size (0: a flat image), and the image to the end. The image
// goes through the row's deserialise; a handle that loads is checked, scanned over the text,
// written again and read back, and destroyed.
int fuzz_tier1_load(int row, const uint8_t *data, size_t size);
int fuzz_tier2_load(int row, const uint8_t *data, size_t size);
// The images of handles compiled from each list (with each set of compile flags) or each
// expression, for the loaders' seeds.
std::vector<std::vector<uint8_t>>
fuzz_tier1_images(int row, const std::vector<std::vector<std::string>> &lists,
                  const std::vector<uint32_t> &flags);
std::vector<std::vector<uint8_t>> fuzz_tier2_images(int row, const std::vector<std::string> &texts);
// Seeds of such a target: each image, with each text, flat and in chunks of 7 bytes.
void fuzz_load_seeds(FuzzSeeds &out, bool tier2, const std::vector<std::vector<uint8_t>> &images,
                     const std::vector<std::string> &texts);

// Compile and pattern flags a fuzz input may pick: those a caller hands the library.
constexpr uint32_t kFuzzCompFlags =
    ZELK_PM_COMP_DOTALL | ZELK_PM_COMP_NOT_DOTALL | ZELK_PM_COMP_NEWLINE_LF |
    ZELK_PM_COMP_NEWLINE_CR | ZELK_PM_COMP_NEWLINE_CRLF | ZELK_PM_COMP_NEWLINE_ANY |
    ZELK_PM_COMP_MULTILINE | ZELK_PM_COMP_EXTENDED | ZELK_PM_COMP_DOLLAR_ENDONLY |
    ZELK_PM_COMP_DIGITLESS | ZELK_PM_COMP_CASELESS_TIER1;
constexpr uint32_t kFuzzPattFlags =
    ZELK_PM_PATT_CASELESS | ZELK_PM_PATT_LITERAL | ZELK_PM_PATT_SHORTLSS | ZELK_PM_PATT_BOUND |
    ZELK_PM_PATT_UTF8 | ZELK_PM_PATT_USE_REM | ZELK_PM_PATT_VERIFY_SYNTAX | ZELK_PM_PATT_NO_HISTORY;

// ---- whole matchers ----
struct zelk_pm_tier1_result;
struct zelk_pm_prescan_result;

// The match callback to compile with: accepts every match; the execution's data says when
// to clear the continue flag.
int fuzz_pm_match(zelk_pm_h *pm, uint32_t user_id, void *user_data, const uint8_t *buf0,
                  uint32_t len0, uint32_t end_offset, zelk_vbuf *vbuf, int *cont);
// A matcher of strings, a caseless string, a REM and a PCRE expression and a domain,
// compiled on first use and kept for the process (its bytes are not an input's).
zelk_pm_h *fuzz_fixed_matcher();
// A text in which every pattern of the fixed matcher occurs.
extern const char kFuzzFixedText[];

// A matcher of keyword rules (each an LSS, empty for none, and a rule text read up to its
// first NUL), ids 1 on, beside the string "abc", compiled against a PM set of its own (the
// keywords that ask a host function need one).
struct FuzzKwRule {
    std::string lss, text;
};
zelk_pm_h *fuzz_kw_compile(const std::vector<FuzzKwRule> &rules, zelk_pm_error *err);
// The same for seed rules: a rule the build refuses stops the seed tool with its message.
zelk_pm_h *fuzz_kw_seed_compile(const std::vector<FuzzKwRule> &rules);

// One execution decoded from the input: u32 execution flags, u16 back offset, u16 context
// flags, u8 matches before the callback clears the continue flag (0: never), a piece of
// history with u8 chunk size (0: no scatter buffer), u8 buffer count (1 to 9), each buffer
// but the last a piece, the last to the end. Runs zelk_pm_exec_with_state_prescan.
int fuzz_pm_exec(zelk_pm_h *pm, FuzzInput &in, zelk_pm_mask **masks,
                 const zelk_pm_prescan_result *prescan, zelk_pm_tier1_result *tier1);
// The encoding fuzz_pm_exec reads, for seeds: one buffer, history optional.
FuzzSeed &fuzz_pm_exec_seed(FuzzSeed &seed, const std::string &text,
                            const std::string &history = "", uint32_t flags = 0);
