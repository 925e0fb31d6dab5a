// The DOMAIN second-tier engine: a hit of a domain's text counts only where it can be the
// host of a URL-like text: sub-domain labels and at most one scheme mark ("://") before it,
// the end of the host after it.
#include "pm/zelk_domain_mgr.h"

#include <cstring>

#include "foundation/zelk_alloc.h"
#include "foundation/zelk_debug.h"
#include "foundation/zelk_image_cursor.h"
#include "pm/zelk_engine_ops.h"
#include "pm/zelk_pm_handle.h"
#include "pm/zelk_pm_literal.h"

namespace {

// One block serves all domain patterns, because their shared handle has no memory to embed
// counters in. It is NULL before zelk_domain_init succeeds and again after zelk_domain_fini, so
// the slots below have to cope with NULL.
zelk_pm_stats_common *g_stats = nullptr;

// The text the exec examines: the scatter buffer's history (V bytes) followed by buffer 0.
struct Text {
    // May be NULL; v is then 0 and position 0 is the first byte of buf0.
    const zelk_vbuf *vbuf;
    uint32_t v;
    const uint8_t *buf0;
    uint32_t l0;
    uint64_t size() const { return uint64_t(v) + l0; }
    uint8_t at(int64_t p) const {
        // With v = 10, position 9 is the last history byte and position 12 is buf0[2]. There is no
        // range check here, so callers keep p within 0 and size() - 1.
        return p < v ? zelk_vbuf_get_char_at(vbuf, static_cast<uint32_t>(p)) : buf0[p - v];
    }
};

// What the backward scan over [0, n] decides, read forwards: no '?', and its '/' characters
// are either none or (scheme mark not yet seen) one "://" mark. Fed once along the text, it
// answers for every hit of one execution.
class LeftScan {
  public:
    // Bytes must arrive in text order without gaps, because prev_ is taken to be the byte just
    // before pos. Once bad_ is set, no later byte can change the answer.
    void feed(uint8_t c, uint64_t pos) {
        if (bad_)
            return;
        if (c == '?') {
            bad_ = true;
        } else if (c == '/') {
            if (slashes_ == 0) {
                first_ = pos;
                colon_before_ = prev_ == ':' && pos >= 1;
            } else if (slashes_ == 1) {
                adjacent_ = pos == first_ + 1;
            }
            // A mark has two slashes, so a third rules the text out whatever follows.
            if (++slashes_ > 2)
                bad_ = true;
        }
        prev_ = c;
    }
    bool passes(bool mark_seen) const {
        if (bad_)
            return false;
        if (slashes_ == 0)
            return true;
        return !mark_seen && slashes_ == 2 && adjacent_ && colon_before_;
    }

  private:
    bool bad_ = false;
    uint32_t slashes_ = 0;
    uint64_t first_ = 0;
    bool colon_before_ = false, adjacent_ = false;
    uint8_t prev_ = 0;
};

// The scan fed over [fed, end), piece by piece.
void feed_range(LeftScan &scan, const Text &t, uint64_t fed, uint64_t end) {
    uint64_t pos = fed;
    // History is read in the pieces the iterator hands out instead of one lookup per byte. pos
    // counts the bytes consumed and is also the offset asked for next.
    if (t.vbuf && pos < t.v && pos < end) {
        zelk_vbuf_iter it{};
        const uint8_t *data = nullptr;
        uint32_t len = 0;
        for (zelk_vbuf_iter *i =
                 zelk_vbuf_iterate(t.vbuf, &it, static_cast<uint32_t>(pos), &data, &len);
             i && pos < end && pos < t.v;
             i = zelk_vbuf_iterate(t.vbuf, &it, static_cast<uint32_t>(pos), &data, &len)) {
            for (uint32_t k = 0; k < len && pos < end && pos < t.v; k++, pos++)
                scan.feed(data[k], pos);
        }
    }
    // Buffer 0, and also any history bytes left over if the iterator stopped early.
    for (; pos < end; pos++)
        scan.feed(t.at(static_cast<int64_t>(pos)), pos);
}

// Answers -1 so that exec can return the call directly. The text is printed with a precision of
// l0, since the buffer need not end in a NUL.
int report_out_of_range(const char *f, uint32_t start, int64_t pos, const Text &t, uint16_t hint) {
    ZELK_ASSERT_MSG("%s: start_offset %d, %d is out of range, vbuf_size %d, buffer_len %d, "
                    "tier1_len %d, buff %.*s\n",
                    f, (int)start, (int)pos, (int)t.v, (int)t.l0, (int)hint, (int)t.l0,
                    t.buf0 ? reinterpret_cast<const char *>(t.buf0) : "");
    return -1;
}

// The boundary checks of the hit [n + 1, e], with `left` fed over [0, n - 3] at most.
bool on_boundaries(const Text &t, const LeftScan &left, uint64_t fed, int64_t n, int64_t e) {
    const auto in_text = [&](int64_t p) { return p >= 0 && uint64_t(p) < t.size(); };
    // A hit that ends with the text has no following byte and passes this side. Otherwise a NUL,
    // '/' or ':' must follow, unless the domain's own last byte is '/': "abc.com:80" passes and
    // "abc.community" fails.
    if (in_text(e + 1)) {
        const uint8_t after = t.at(e + 1);
        if (after != 0 && after != '/' && after != ':' && t.at(e) != '/')
            return false;
    }
    // The hit starts on the first byte of the text, so there is nothing before it to check.
    if (n == -1)
        return true;
    int64_t to = n; // the scan covers [0, to]
    bool mark_seen = false;
    const uint8_t c = t.at(n);
    if (c == '/') {
        // The test of n comes first because a full mark needs the two positions before n.
        if (n < 2 || t.at(n - 1) != '/' || t.at(n - 2) != ':')
            return false;
        mark_seen = true;
        to = n - 2;
    } else if (c != '.') {
        return false;
    }
    // Works on a copy, so that the shared scan stays at fed and can serve the next hit.
    LeftScan scan = left;
    feed_range(scan, t, fed, uint64_t(to) + 1);
    return scan.passes(mark_seen);
}

// Checks the hit the first tier reported and, if the pattern's record yields a literal, further
// occurrences after it. The result is 0 whether or not a match was confirmed; -1 means bad
// arguments, an offset out of range, an unreadable record, a failed search or a failed callback.
int exec(void *, const uint8_t **bufs, uint32_t *lens, uint32_t count, zelk_vbuf *vbuf,
         uint32_t start, zelk_queue **, uint32_t flags, zelk_pm_exec_opq *ctx) {
    const char *f = "zelk_domain_mgr_tier2_exec";
    if (!bufs || !lens || count == 0 || !ctx || !ctx->on_match) {
        ZELK_DPRINT_NOTICE("Z_ERROR|Z_PM", ZELK_INVALID_ARGS, f);
        return -1;
    }
    const Text t{vbuf, vbuf ? zelk_vbuf_size(vbuf) : 0, bufs[0], bufs[0] ? lens[0] : 0};
    const int64_t e = ctx->tier1_offset;
    const int64_t n = e - ctx->start_hint;
    if (n != -1 && (n < 0 || uint64_t(n) >= t.size()))
        return report_out_of_range(f, start, n, t, ctx->start_hint);

    // The domain's own bytes, from its record: hits are compared with them (the first tier
    // may have ignored the case), and when one fails the checks the next one is tried.
    zelk_pm_literal lit;
    const zelk_pm_h *pm = ctx->pm_h;
    // The sign is tested before the cast, as -1 would otherwise turn into a huge index. A result
    // of 0 means no literal, and exec falls back to the first-tier hit alone.
    const int read = (pm && ctx->internal_id >= 0 && uint32_t(ctx->internal_id) < pm->count)
                         ? zelk_pm_literal_of(pm->elements[ctx->internal_id], lit)
                         : 0;
    if (read < 0)
        return -1;
    LeftScan left;
    // Number of leading text bytes already given to left; it only grows, so the common prefix is
    // scanned once for all hits.
    uint64_t fed = 0;
    int rc = 0;
    // Takes the position of a hit's last byte. True asks for the next hit, which includes the case
    // of a hit rejected at its boundaries; false ends the search.
    auto check = [&](uint64_t end) {
        const int64_t before = int64_t(end) - (read ? int64_t(lit.len) : e - n);
        // The last three bytes before the hit are held back, since they may be a "://" that
        // on_boundaries treats apart. With before = 6, positions 0 to 3 are fed and 4 to 6 are
        // left to it.
        if (before >= 3 && uint64_t(before) - 2 > fed) {
            feed_range(left, t, fed, uint64_t(before) - 2);
            fed = uint64_t(before) - 2;
        }
        if (!on_boundaries(t, left, fed, before, int64_t(end)))
            return true;
        // The row's match-start finder answers "unknown"; so does the record.
        int32_t info[4] = {0, -2, 0, 0};
        // start belongs to the first-tier hit at e, so a later hit is reported as far beyond start
        // as its end lies beyond e.
        const uint32_t at = static_cast<uint32_t>(start + (end - uint64_t(e)));
        if (ctx->on_match(ctx, at, reinterpret_cast<uint8_t *>(info), -1) != 0) {
            ZELK_DPRINT_NOTICE("Z_PM", "%s: user match callback returned ZELK_ERROR\n", f);
            // Kept in rc because stopping the search is not in itself a failure; exec returns rc
            // afterwards.
            rc = -1;
            return false;
        }
        return ctx->cont && (flags & ZELK_PM_EXEC_ALL_MATCHES);
    };
    if (!read) {
        check(uint64_t(e));
        return rc;
    }
    // First byte of the first-tier hit, so the search begins with that hit: e = 10 and a length of
    // 7 give 4. A literal longer than the text up to e starts at 0 instead of wrapping.
    const uint64_t from = uint64_t(e) + 1 >= lit.len ? uint64_t(e) + 1 - lit.len : 0;
    if (zelk_pm_literal_each(lit, {vbuf, t.buf0, t.l0}, from, check) != 0)
        return -1;
    return rc;
}

// Nothing is built, as exec takes the domain's bytes from the pattern's record. The constant is
// non-NULL because NULL would mean failure.
void *compile(zelk_tier2_compile_params *) {
    return ZELK_DOMAIN_HANDLE;
}

// The same word can stand in both matchers, since destroy releases nothing.
void *duplicate(zelk_pm_set *, void *h, void *) {
    return h;
}

// Must stay equal to what serialize writes: one 32-bit word.
int serialize_size(void *) {
    return 4;
}

int serialize(void *h, uint8_t **cursor, uint32_t *left) {
    const char *f = "zelk_domain_mgr_serialize_get_size";
    if (!h || !cursor || !*cursor || !left) {
        ZELK_DPRINT_NOTICE("Z_ERROR|Z_PM", ZELK_INVALID_ARGS, f);
        return -1;
    }
    ZELK_DPRINT_INFO("Z_PM", "buffer_size=%d\n", (int)*left);
    if (*left < 4) {
        ZELK_DPRINT_NOTICE("Z_ERROR|Z_PM", "%s: serialization buffer is too small (%d < %d)\n", f,
                           (int)*left, 4);
        return -1;
    }
    zk::image_writer w(cursor, left);
    // The constant handle fits in 32 bits, so the narrowing loses nothing on a 64-bit platform.
    w.u32(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(h)));
    return w.ok() ? 0 : -1;
}

void *deserialize(zelk_pm_set *, zelk_deserialize_reader *r) {
    // A flat image needs a cursor; a scatter buffer is read without one.
    if (!r || !r->left || (!r->vbuf && (!r->cursor || !*r->cursor))) {
        ZELK_DPRINT_NOTICE("Z_ERROR|Z_PM", ZELK_INVALID_ARGS, "zelk_domain_mgr_deserialize");
        return nullptr;
    }
    uint32_t word = 0;
    if (zelk_deserialize_read_u32(r, &word) != 0)
        return nullptr;
    // The word becomes the handle as it stands; a stored 0 would be NULL and so count as a
    // failure.
    return reinterpret_cast<void *>(static_cast<uintptr_t>(word));
}

void nothing(void *, void *) {}

void stats_print(void *) {
    if (g_stats)
        zelk_pm_stats_common_print(g_stats, 2, 0, 0);
}

zelk_pm_stats_common *common_stats(void *) {
    return g_stats;
}

int dump(void *, int) {
    zelk_us_adaptor_kdprintf("dump is not supported for domains\n");
    return 0;
}

// With no capability bits set, history and buffer 0 arrive separately, which is why exec reads
// through Text.
constexpr zelk_tier2_ops k_domain_ops = {
    .name = "DOMAIN",
    .caps = 0,
    .compile = compile,
    .exec = exec,
    .is_start_anchored = zelk_engine_not_anchored,
    .find_match_start = zelk_engine_no_match_start,
    .duplicate = duplicate,
    .get_serialize_size = serialize_size,
    .serialize = serialize,
    .deserialize = deserialize,
    .is_valid = zelk_engine_always_valid,
    .destroy = nothing,
    .stats_print = stats_print,
    .get_common_stats = common_stats,
    .dump = dump,
    .decompile = nullptr,
    .decompile_size = nullptr,
};

} // namespace

int zelk_domain_init(void) {
    const char *f = "zelk_domain_init";
    // The row is filled again on each call, while existing statistics are kept.
    if (zelk_tier2_register(ZELK_TIER2_DOMAIN, &k_domain_ops) != 0)
        return -1;
    if (g_stats)
        return 0;
    auto *s = static_cast<zelk_pm_stats_common *>(PM_KMALLOC(sizeof(zelk_pm_stats_common), f));
    if (!s) {
        ZELK_DPRINT_NOTICE("Z_ERROR", ZELK_INVALID_ARGS, f);
        return -1;
    }
    std::memset(s, 0, sizeof *s);
    if (zelk_pm_stats_common_init(s, 0) != 0) {
        ZELK_DPRINT_NOTICE("Z_ERROR", "%s: zelk_pm_stats_common_init() failed\n", f);
        zelk_pm_stats_common_free(s);
        PM_KFREE(s, sizeof *s, f);
        return -1;
    }
    // Published last, so a failed set-up leaves g_stats NULL and a later call can try again.
    g_stats = s;
    return 0;
}

// Can be called repeatedly, or after a failed init. The table row stays filled.
void zelk_domain_fini(void) {
    if (!g_stats)
        return;
    zelk_pm_stats_common_free(g_stats);
    PM_KFREE(g_stats, sizeof *g_stats, "zelk_domain_init");
    g_stats = nullptr;
}
