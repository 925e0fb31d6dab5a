// A string pattern's literal and the walk that finds its occurrences (see the header).
#include "pm/zelk_pm_literal.h"

#include "platform/plat_text.h"
#include "pm/zelk_pm_handle.h"
#include "zelk_pm_glue.h"

namespace {

// Any byte outside these ranges must come as \xHH, so a bare '|' or '.' makes zelk_pm_literal_read
// refuse the text.
bool written_as_is(uint8_t b) {
    return (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || b >= 0x80;
}

// Pattern bytes pass through here once when read and text bytes on every comparison, so both sides
// follow the same case rule.
uint8_t fold(const zelk_pm_literal &lit, uint8_t b) {
    return lit.caseless ? static_cast<uint8_t>(to_lower(b)) : b;
}

// Reads the text's bytes from `from` on, piece by piece: the history, then buf.
template <class F>
void each_piece(const zelk_pm_literal_text &t, uint64_t from, F &&piece) {
    // Offsets count history and buf as one text, with buf starting at offset `history`.
    const uint64_t history = t.vbuf ? zelk_vbuf_size(t.vbuf) : 0;
    uint64_t at = from;
    if (t.vbuf && at < history) {
        zelk_vbuf_iter it{};
        const uint8_t *chunk = nullptr;
        uint32_t len = 0;
        while (at < history &&
               zelk_vbuf_iterate(t.vbuf, &it, static_cast<uint32_t>(from), &chunk, &len)) {
            if (len > history - at)
                len = static_cast<uint32_t>(history - at);
            if (!piece(chunk, len, at))
                return;
            at += len;
        }
    }
    // With 100 bytes of history and `from` 103, reading starts at buf + 3. If the iterator stops
    // short, `at` stays below history and buf is skipped, so its bytes are never reported at a
    // wrong offset.
    if (t.buf && at >= history && at - history < t.len)
        piece(t.buf + (at - history), static_cast<uint32_t>(t.len - (at - history)), at);
}

// Whether the literal stands in the text at [end - len + 1, end].
bool stands_at(const zelk_pm_literal &lit, const zelk_pm_literal_text &t, uint64_t end) {
    const uint64_t n = lit.len;
    // An end offset of 3 cannot hold 5 bytes; without this test the start offset below would wrap.
    if (end + 1 < n || end >= t.size())
        return false;
    const uint8_t *want = lit.bytes.get();
    uint64_t i = 0;
    bool same = true;
    each_piece(t, end + 1 - n, [&](const uint8_t *p, uint32_t len, uint64_t) {
        for (uint32_t k = 0; k < len && i < n && same; k++, i++)
            same = fold(lit, p[k]) == want[i];
        return same && i < n;
    });
    // Reaching n matters as much as equality: the pieces may run out before the whole literal has
    // been compared.
    return same && i == n;
}

constexpr const char *kTag = "zelk_pm_literal";

} // namespace

uint64_t zelk_pm_literal_text::size() const {
    return (vbuf ? uint64_t(zelk_vbuf_size(vbuf)) : 0) + (buf ? len : 0);
}

int zelk_pm_literal_read(const uint8_t *text, uint32_t len, bool caseless, zelk_pm_literal &out) {
    out.caseless = caseless;
    out.start_anchored = len > 0 && text[0] == '^';
    // A lone "$" is not taken as an anchor; it stays in the body, where the loop refuses it. A
    // literal dollar is written \x24, so a bare one at the end can only be the anchor.
    out.end_anchored = len > 1 && text[len - 1] == '$';
    uint32_t i = out.start_anchored ? 1 : 0;
    const uint32_t stop = out.end_anchored ? len - 1 : len;
    if (i >= stop)
        return 0;
    // Each literal byte takes at least one byte of text, so this is an upper bound. The deleter
    // keeps the allocated size, since out.len may be smaller.
    out.bytes = zk::pm_unique<uint8_t>(static_cast<uint8_t *>(PM_KMALLOC(stop - i, kTag)),
                                       zk::pm_sized_free{stop - i, kTag});
    if (!out.bytes)
        return -1;
    uint8_t *w = out.bytes.get();
    // From here a refusal can leave part of the literal in `out`, so callers may use it only when
    // the result is 1.
    out.len = 0;
    while (i < stop) {
        const uint8_t b = text[i];
        if (written_as_is(b)) {
            w[out.len++] = fold(out, b);
            i++;
            continue;
        }
        // The room is measured to `stop`, so an escape cannot swallow the end anchor, and it is
        // tested before the bytes after the backslash are read.
        if (b != '\\' || stop - i < 4 || text[i + 1] != 'x' || plat_hex_value(text[i + 2]) < 0 ||
            plat_hex_value(text[i + 3]) < 0)
            return 0;
        // For \x41 this gives 4 << 4 | 1 = 0x41, 'A', stored as 'a' when caseless.
        w[out.len++] = fold(out, static_cast<uint8_t>(plat_hex_value(text[i + 2]) << 4 |
                                                      plat_hex_value(text[i + 3])));
        i += 4;
    }
    return 1;
}

int zelk_pm_literal_of(const zelk_ex_tier2 &rec, zelk_pm_literal &out) {
    if (!rec.re)
        return 0;
    return zelk_pm_literal_read(rec.re, rec.re_len, (rec.flags & ZELK_PM_PATT_CASELESS) != 0, out);
}

int zelk_pm_literal_walk(const zelk_pm_literal &lit, const zelk_pm_literal_text &text,
                         uint64_t from, zelk_pm_literal_end_fn on_end, void *arg) {
    const uint32_t n = lit.len;
    const uint64_t size = text.size();
    // `from` is checked against size first, so the subtraction cannot wrap. Having no room for a
    // match is a normal result, not an error.
    if (n == 0 || from >= size || size - from < n)
        return 0;
    // An anchored literal has one place to stand.
    if (lit.start_anchored || lit.end_anchored) {
        const uint64_t end = lit.start_anchored ? n - 1 : size - 1;
        // The occurrence must start at `from` or later. With both anchors the text must be exactly
        // the literal: n = 3 and size = 10 give end 2, not 9, so nothing is reported.
        if (end + 1 >= from + n && (!lit.end_anchored || end == size - 1) &&
            stands_at(lit, text, end))
            on_end(arg, end);
        return 0;
    }
    // Knuth-Morris-Pratt: the longest proper border of each prefix.
    const size_t border_bytes = sizeof(uint32_t) * n;
    zk::pm_unique<uint32_t> border_mem(static_cast<uint32_t *>(PM_KMALLOC(border_bytes, kTag)),
                                       zk::pm_sized_free{border_bytes, kTag});
    if (!border_mem)
        return -1;
    uint32_t *border = border_mem.get();
    const uint8_t *want = lit.bytes.get();
    border[0] = 0;
    // For "abab" the table becomes 0, 0, 1, 2: after all four bytes match, the last two already
    // serve as the start of another match.
    for (uint32_t i = 1, k = 0; i < n; i++) {
        while (k > 0 && want[i] != want[k])
            k = border[k - 1];
        if (want[i] == want[k])
            k++;
        border[i] = k;
    }
    // Kept outside the callback so that a match can run across chunks and from the history into
    // buf.
    uint32_t matched = 0;
    each_piece(text, from, [&](const uint8_t *p, uint32_t len, uint64_t at) {
        for (uint32_t i = 0; i < len; i++) {
            const uint8_t b = fold(lit, p[i]);
            while (matched > 0 && b != want[matched])
                matched = border[matched - 1];
            if (b == want[matched])
                matched++;
            if (matched == n) {
                if (!on_end(arg, at + i))
                    return false;
                // Falling back to the border instead of 0 finds overlapping matches, as "aa" in
                // "aaa" at ends 1 and 2. It also keeps `matched` below n for the next lookup in
                // `want`.
                matched = border[matched - 1];
            }
        }
        return true;
    });
    return 0;
}
