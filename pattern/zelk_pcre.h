// The PCRE second-tier engine (row 1 of the second-tier table): compile, confirm, and the
// PCRE blob. Internal to the library; the core reaches it through its record only.
#pragma once

#include <cstdint>

#include <pcre.h>

#include "pm/zelk_engine_ops.h"

static_assert(PCRE_MAJOR == 8 && PCRE_MINOR == 39, "the engine reads PCRE 8.39's compiled code");

// Handle flag bit 0: the code holds constructs only pcre_exec can run.
enum : uint32_t { ZELK_PCRE_FLAG_BACKTRACK_ONLY = 0x1 };

struct zelk_pcre_handle {
    pcre *re;          // from pcre_malloc_do, or (shared memory) from zelk_shmem_dup
    pcre_extra *extra; // from pcre_malloc_do: studied, zeroed, or read back
    uint32_t flags;    // ZELK_PCRE_FLAG_*
    zelk_pm_stats_common stats;
};

// ---- start-up (zelk_pcre_init and _fini are declared in zelk_engine_ops.h) ----
// Process-wide values, set by zelk_pcre_init.
extern uint32_t zelk_pcre_match_frame_size; // stack use of one pcre_exec recursion
extern uint32_t zelk_pcre_recursion_limit;  // the stack budget over the frame size
extern uint32_t zelk_pcre_match_limit;      // 0: none
enum : uint32_t { ZELK_PCRE_STACK_BUDGET = 512000, ZELK_PCRE_DEFAULT_FRAME = 332 };
// The frame size this build reports (pcre_exec's stack query), or the default with a
// warning when the answer is out of 1..512000.
uint32_t zelk_pcre_query_frame_size(void);

// The hooks behind pcre_malloc/pcre_free: the matcher allocator with a 16-byte size header.
void *pcre_malloc_do(size_t size);
void pcre_free_do(void *block);

// ---- compile side (zelk_pcre_compile.cpp) ----
// A zeroed handle with its statistics initialised; NULL (reported) when out of memory.
zelk_pcre_handle *zelk_pcre_handle_create(void);
// The text to compile: anchors kept outside a group, word bounds around it. NUL-ended,
// from the matcher allocator (free with strlen + 1); NULL when out of memory.
char *zelk_pcre_compile_pre_process_pattern(const char *pattern, uint32_t patt_flags);
// 0 with the violation's position in err, or -1 when the text breaks the restricted syntax.
int zelk_pcre_verify_syntax(const char *text, zelk_pm_error *err);
// 1 when the compiled code holds a construct pcre_dfa_exec does not run, 0 when not, -1
// when the code cannot be walked.
int zelk_pcre_find_recursion_ops(const pcre *re, unsigned long options);
void *zelk_pcre_compile(zelk_tier2_compile_params *params);

// ---- run side (zelk_pcre_exec.cpp) ----
int zelk_pcre_exec(void *h, const uint8_t **bufs, uint32_t *lens, uint32_t count, zelk_vbuf *vbuf,
                   uint32_t start, zelk_queue **matches, uint32_t exec_flags,
                   zelk_pm_exec_opq *ctx);
int zelk_pcre_match_start_find(void *h, const uint8_t *buf, uint32_t len, zelk_vbuf *vbuf,
                               uint32_t exec_flags, zelk_pmglob_match_data *m, uint32_t back_offset,
                               uint32_t patt_flags);

// ---- image side (zelk_pcre_image.cpp) ----
int zelk_pcre_get_serialized_size(void *h);
int zelk_pcre_serialize(void *h, uint8_t **cursor, uint32_t *left);
void *zelk_pcre_deserialize(zelk_pm_set *set, zelk_deserialize_reader *r);
void *zelk_pcre_duplicate(zelk_pm_set *set, void *h, void *shmem);
int zelk_pcre_is_valid(void *h);
void zelk_pcre_destroy(void *h, void *shmem);
void zelk_pcre_stats_print(void *h);
zelk_pm_stats_common *zelk_pcre_get_common_stats(void *h);

// ---- the code walker (zelk_pcre_code.cpp), shared by the construct scan and the blob
// check ----
struct zelk_pcre_code_facts {
    const char *error;   // NULL when the code walks cleanly to OP_END
    bool dfa_unrunnable; // holds a construct the DFA setting refuses
};
// Walks the code of the compiled block re (n bytes, header included). With strict, every
// check a blob must pass; without it, only what the walk itself needs. utf: 1 or 0 says
// whether characters are UTF-8; -1 takes it from the block's options.
zelk_pcre_code_facts zelk_pcre_examine_code(const uint8_t *re, uint32_t n, bool strict,
                                            int utf = -1);
