// Run side of the PCRE engine: one confirmation attempt with pcre_dfa_exec (shortest match)
// or pcre_exec, and the loop that reports each match at its last byte.
#include <cstring>

#include "foundation/zelk_alloc.h"
#include "foundation/zelk_debug.h"
#include "foundation/zelk_tunables.h"
#include "pattern/zelk_pcre.h"

namespace {

constexpr const char *kTopic = "Z_PM | Z_PCRE";
constexpr uint32_t kWorkspaceBytes = 512000;
constexpr int kWorkspaceInts = kWorkspaceBytes / sizeof(int);

// One workspace per zelk_pcre_exec call: made on its first DFA attempt, reused by the
// all-matches loop, freed when the call returns.
struct workspace {
    int *ints = nullptr;
    ~workspace() {
        if (ints)
            PM_KFREE(ints, kWorkspaceBytes, "zelk_pcre_free_workspace");
    }
    int *get() {
        if (!ints)
            ints = static_cast<int *>(PM_KMALLOC(kWorkspaceBytes, "zelk_pcre_alloc_workspace"));
        return ints;
    }
};

// The limits go into a copy of the extra block, so attempts never write the handle and one
// matcher may run on several threads. Only pcre_exec gets them: pcre_dfa_exec refuses every
// call whose extra block carries a limit (PCRE_ERROR_DFA_UMLIMIT), and it needs none, since
// it neither recurses per character nor backtracks.
pcre_extra place_limits(const pcre_extra *extra) {
    pcre_extra local = *extra;
    local.flags |= PCRE_EXTRA_MATCH_LIMIT_RECURSION;
    local.match_limit_recursion = zelk_pcre_recursion_limit;
    if (zelk_pcre_match_limit) {
        ZELK_DPRINT_INFO(kTopic, "%s: enforcing %u match limit\n", "zelk_pcre_place_limits",
                         zelk_pcre_match_limit);
        local.flags |= PCRE_EXTRA_MATCH_LIMIT;
        local.match_limit = zelk_pcre_match_limit;
    }
    return local;
}

// One attempt from start: 0 with rc (negative: no match) and the match's bounds, or -1 when
// the workspace cannot be had.
int zelk_pcre_exec_ex(const zelk_pcre_handle *h, const uint8_t *subject, uint32_t length, int start,
                      workspace &ws, int *rc, int *end, int *match_start) {
    *rc = -1;
    *end = *match_start = 0;
    if (start < 0)
        start = 0;
    if (static_cast<uint32_t>(start) >= length) {
        ZELK_DPRINT_INFO(kTopic, "%s: buf_size <= start_offset - hence, no match\n", __func__);
        return 0;
    }
    int ovector[3] = {0, 0, 0};
    const char *s = reinterpret_cast<const char *>(subject);
    int result;
    if (!(h->flags & ZELK_PCRE_FLAG_BACKTRACK_ONLY) && zelk_pm_pcre_use_dfa_exec) {
        int *w = ws.get();
        if (!w) {
            ZELK_DPRINT_ERR(kTopic, "%s: error in allocating pcre workspace\n", __func__);
            return -1;
        }
        result = pcre_dfa_exec(h->re, h->extra, s, static_cast<int>(length), start,
                               PCRE_DFA_SHORTEST, ovector, 3, w, kWorkspaceInts);
    } else {
        if (zelk_pm_pcre_use_dfa_exec)
            ZELK_ASSERT_MSG("%s: Recuresive patterns are not supported\n", __func__);
        pcre_extra local = place_limits(h->extra);
        result = pcre_exec(h->re, &local, s, static_cast<int>(length), start, 0, ovector, 3);
    }
    if (result < 0 && result != PCRE_ERROR_NOMATCH) {
        ZELK_DPRINT_ERR(kTopic, "%s: pcre_exec returned error of type %d\n", __func__, result);
        result = PCRE_ERROR_NOMATCH;
    }
    *rc = result;
    *end = ovector[1];
    *match_start = ovector[0];
    return 0;
}

} // namespace

int zelk_pcre_exec(void *handle, const uint8_t **bufs, uint32_t *lens, uint32_t count,
                   zelk_vbuf *vbuf, uint32_t start, zelk_queue **matches, uint32_t exec_flags,
                   zelk_pm_exec_opq *ctx) {
    auto *h = static_cast<zelk_pcre_handle *>(handle);
    if (!h || !bufs || !lens || count == 0 || !ctx) {
        ZELK_DPRINT_ERR(kTopic, ZELK_ILLEGAL_ARGS, __func__);
        return -1;
    }
    const uint8_t *subject = bufs[0];
    uint32_t length = lens[0];
    workspace ws;
    uint32_t reported = 0;
    int from = static_cast<int>(start);
    for (;;) {
        int rc, end, match_start;
        if (zelk_pcre_exec_ex(h, subject, length, from, ws, &rc, &end, &match_start) != 0) {
            ZELK_DPRINT_ERR(kTopic, "%s: zelk_pcre_exec_ex failed\n", __func__);
            zelk_pm_stats_common_update_exec(&h->stats, length, reported);
            return -1;
        }
        if (rc < 0)
            break;
        if (end <= from) {
            ZELK_DPRINT_INFO(kTopic,
                             "%s: Found a null match - start_from=%d, match_start=%d match_end=%d "
                             "len=%d\n",
                             __func__, from, match_start, end, static_cast<int>(length));
            break;
        }
        uint32_t record[4] = {0, 0, 0, 0};
        if (exec_flags & ZELK_PM_EXEC_MATCH_START) {
            record[1] = static_cast<uint32_t>(match_start);
            ctx->match_start = match_start;
        }
        ++reported;
        if (ctx->on_match(ctx, static_cast<uint32_t>(end - 1), reinterpret_cast<uint8_t *>(record),
                          -1) != 0) {
            ZELK_DPRINT_ERR("Z_PM", "%s: user match callback returned ZELK_ERROR\n", __func__);
            zelk_pm_stats_common_update_exec(&h->stats, length, reported);
            return -1;
        }
        if (!(exec_flags & ZELK_PM_EXEC_ALL_MATCHES) || !ctx->cont)
            break;
        from = end;
    }
    zelk_pm_stats_common_update_exec(&h->stats, length, reported);
    return 0;
}

int zelk_pcre_match_start_find(void *h, const uint8_t *buf, uint32_t len, zelk_vbuf *vbuf,
                               uint32_t exec_flags, zelk_pmglob_match_data *m, uint32_t back_offset,
                               uint32_t patt_flags) {
    ZELK_ASSERT_MSG("%s: this function shouldn't be called for pcre\n", __func__);
    return 0;
}
