// Start-up of the PCRE engine: the allocation hooks of the private PCRE copy, this build's
// match frame and recursion limit, and the record copied into row 1.
#include <cstring>

#include "foundation/zelk_alloc.h"
#include "foundation/zelk_debug.h"
#include "pattern/zelk_pcre.h"

uint32_t zelk_pcre_match_frame_size = ZELK_PCRE_DEFAULT_FRAME;
uint32_t zelk_pcre_recursion_limit = ZELK_PCRE_STACK_BUDGET / ZELK_PCRE_DEFAULT_FRAME;
uint32_t zelk_pcre_match_limit = 0;

namespace {

constexpr const char *kTopic = "Z_PM | Z_PCRE";
// The block size rides in front of what PCRE gets, since pcre_free passes no size.
constexpr size_t kHookHeader = 16;

int no_dump(void *, int) {
    return 0;
}

void *compile_slot(zelk_tier2_compile_params *p) {
    return zelk_pcre_compile(p);
}

} // namespace

void *pcre_malloc_do(size_t size) {
    if (size > SIZE_MAX - kHookHeader)
        return nullptr;
    auto *block = static_cast<uint8_t *>(PM_KMALLOC(size + kHookHeader, "pcre_malloc_do"));
    if (!block)
        return nullptr;
    std::memset(block, 0, size + kHookHeader);
    std::memcpy(block, &size, sizeof size);
    return block + kHookHeader;
}

void pcre_free_do(void *p) {
    if (!p)
        return;
    uint8_t *block = static_cast<uint8_t *>(p) - kHookHeader;
    size_t size;
    std::memcpy(&size, block, sizeof size);
    PM_KFREE(block, size + kHookHeader, "pcre_free_do");
}

uint32_t zelk_pcre_query_frame_size(void) {
    // PCRE 8.30 and later answer this call with minus the stack use of one recursion.
    int frame = -pcre_exec(nullptr, nullptr, nullptr, -999, -999, 0, nullptr, 0);
    if (frame < 1 || frame > static_cast<int>(ZELK_PCRE_STACK_BUDGET)) {
        ZELK_DPRINT_WRN(kTopic, "%s: PCRE reports a match frame of %d bytes; using %u\n", __func__,
                        frame, static_cast<unsigned>(ZELK_PCRE_DEFAULT_FRAME));
        return ZELK_PCRE_DEFAULT_FRAME;
    }
    return static_cast<uint32_t>(frame);
}

namespace {
constexpr zelk_tier2_ops k_pcre_ops = {
    .name = "PCRE",
    .caps = ZELK_TIER2_CAP_FLAT_BUFFER | ZELK_TIER2_CAP_USER_TEXT,
    .compile = compile_slot,
    .exec = zelk_pcre_exec,
    .is_start_anchored = zelk_engine_not_anchored,
    .find_match_start = zelk_pcre_match_start_find,
    .duplicate = zelk_pcre_duplicate,
    .get_serialize_size = zelk_pcre_get_serialized_size,
    .serialize = zelk_pcre_serialize,
    .deserialize = zelk_pcre_deserialize,
    .is_valid = zelk_pcre_is_valid,
    .destroy = zelk_pcre_destroy,
    .stats_print = zelk_pcre_stats_print,
    .get_common_stats = zelk_pcre_get_common_stats,
    .dump = no_dump,
    .decompile = nullptr,
    .decompile_size = nullptr,
};
} // namespace

int zelk_pcre_init(void) {
    // Before any PCRE call. Never put back: matchers may outlive the engine's fini.
    pcre_malloc = pcre_malloc_do;
    pcre_free = pcre_free_do;
    int link_size = 0;
    if (pcre_config(PCRE_CONFIG_LINK_SIZE, &link_size) != 0 || link_size != 2) {
        ZELK_DPRINT_ERR(kTopic, "%s: PCRE link size %d is not 2\n", __func__, link_size);
        return -1;
    }
    zelk_pcre_match_frame_size = zelk_pcre_query_frame_size();
    zelk_pcre_recursion_limit = ZELK_PCRE_STACK_BUDGET / zelk_pcre_match_frame_size;
    return zelk_tier2_register(ZELK_TIER2_PCRE, &k_pcre_ops);
}

void zelk_pcre_fini(void) {}
