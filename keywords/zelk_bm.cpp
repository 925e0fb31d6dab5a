// Boyer-Moore search: the two shift tables of a literal and the search itself.
#include "keywords/zelk_bm.h"

#include <immintrin.h>

#include <cstring>

#include "foundation/zelk_alloc.h"
#include "foundation/zelk_debug.h"

namespace {

constexpr const char *kTopic = "Z_KW";
constexpr uint32_t kSkipTable = 256;
constexpr uint32_t kMaxShift = 255;

constexpr uint8_t ascii_lower(uint8_t c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c + ('a' - 'A')) : c;
}
constexpr uint8_t ascii_upper(uint8_t c) {
    return (c >= 'a' && c <= 'z') ? static_cast<uint8_t>(c - ('a' - 'A')) : c;
}

struct LowerTable {
    uint8_t v[256];
    constexpr LowerTable() : v() {
        for (int c = 0; c < 256; ++c)
            v[c] = ascii_lower(static_cast<uint8_t>(c));
    }
};
constexpr LowerTable kLower;

struct Exact {
    static uint8_t fold(uint8_t c) { return c; }
};
struct Caseless {
    static uint8_t fold(uint8_t c) { return kLower.v[c]; }
};

// A short pattern gains little from shifts of a few bytes: its windows are screened 32 (AVX2)
// or 16 (SSE2, in every x86-64) at a time by their first and last bytes, and only the windows
// that pass are compared. Longer patterns take the Boyer-Moore shifts.
constexpr uint32_t kScreened = 32;

bool lower_letter(uint8_t c) {
    return c >= 'a' && c <= 'z';
}

template <class Fold>
bool same(const uint8_t *at, const uint8_t *pattern, uint32_t m) {
    for (uint32_t j = 0; j < m; ++j)
        if (Fold::fold(at[j]) != pattern[j])
            return false;
    return true;
}

// Whether the processor has AVX2 (checked once): its screen takes 32 windows a step.
bool have_avx2() {
    static const bool yes = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return yes;
}

// The AVX2 stage of the screen below: steps of 32 windows while they fit; true with *hit at a
// match, else false with *pos where the remaining windows start.
template <class Fold, bool kCaseless>
__attribute__((target("avx2"))) bool screen_wide(const uint8_t *text, size_t last,
                                                 const uint8_t *pattern, uint32_t m, size_t *pos,
                                                 size_t *hit) {
    const uint8_t first = pattern[0], end = pattern[m - 1];
    const __m256i fold_first = _mm256_set1_epi8(kCaseless && lower_letter(first) ? 0x20 : 0);
    const __m256i fold_end = _mm256_set1_epi8(kCaseless && lower_letter(end) ? 0x20 : 0);
    const __m256i want_first = _mm256_set1_epi8(static_cast<char>(first));
    const __m256i want_end = _mm256_set1_epi8(static_cast<char>(end));
    for (; *pos + 31 <= last; *pos += 32) {
        __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(text + *pos));
        __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(text + *pos + m - 1));
        if (kCaseless) {
            a = _mm256_or_si256(a, fold_first);
            b = _mm256_or_si256(b, fold_end);
        }
        uint32_t mask = static_cast<uint32_t>(_mm256_movemask_epi8(
            _mm256_and_si256(_mm256_cmpeq_epi8(a, want_first), _mm256_cmpeq_epi8(b, want_end))));
        for (; mask; mask &= mask - 1) {
            const size_t p = *pos + static_cast<size_t>(__builtin_ctz(mask));
            if (same<Fold>(text + p, pattern, m)) {
                *hit = p;
                return true;
            }
        }
    }
    return false;
}

// The first window in [start, size - m] whose bytes equal the pattern's (folded by Fold); the
// caller has checked that one fits.
template <class Fold, bool kCaseless>
uint32_t screen(const uint8_t *text, uint32_t size, const uint8_t *pattern, uint32_t m,
                uint32_t start, int *found) {
    const size_t last = size - m;
    size_t pos = start, hit = 0;
    if (have_avx2() && screen_wide<Fold, kCaseless>(text, last, pattern, m, &pos, &hit)) {
        *found = 1;
        return static_cast<uint32_t>(hit);
    }
    const uint8_t first = pattern[0], end = pattern[m - 1];
    // Caseless: a byte OR 0x20 equals a lower-case letter exactly when its lower case does.
    const __m128i fold_first = _mm_set1_epi8(kCaseless && lower_letter(first) ? 0x20 : 0);
    const __m128i fold_end = _mm_set1_epi8(kCaseless && lower_letter(end) ? 0x20 : 0);
    const __m128i want_first = _mm_set1_epi8(static_cast<char>(first));
    const __m128i want_end = _mm_set1_epi8(static_cast<char>(end));
    for (; pos + 15 <= last; pos += 16) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text + pos));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text + pos + m - 1));
        if (kCaseless) {
            a = _mm_or_si128(a, fold_first);
            b = _mm_or_si128(b, fold_end);
        }
        unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(
            _mm_and_si128(_mm_cmpeq_epi8(a, want_first), _mm_cmpeq_epi8(b, want_end))));
        for (; mask; mask &= mask - 1) {
            const size_t p = pos + static_cast<size_t>(__builtin_ctz(mask));
            if (same<Fold>(text + p, pattern, m)) {
                *found = 1;
                return static_cast<uint32_t>(p);
            }
        }
    }
    for (; pos <= last; ++pos)
        if (same<Fold>(text + pos, pattern, m)) {
            *found = 1;
            return static_cast<uint32_t>(pos);
        }
    return 0;
}

// The shifts are those of the classic search: at a mismatch at index j the larger of the
// good-suffix shift and the bad-character shift skip[c] - m + 1 + j. While the window's last
// byte is not the pattern's (its skip entry is not 0), j is m - 1 and the step reduces to
// max(skip[c], shift[m - 1]): that loop runs alone until a window ends in the right byte.
template <class Fold, bool kCaseless>
uint32_t search(const uint8_t *text, uint32_t size, const uint8_t *pattern, uint32_t m,
                const uint8_t *skip, const uint8_t *shift, uint32_t start, int *found) {
    *found = 0;
    if (m == 0) { // the empty pattern occurs at once
        if (start > size)
            return 0;
        *found = 1;
        return start;
    }
    if (size < m || start > size - m)
        return 0;
    if (m <= kScreened)
        return screen<Fold, kCaseless>(text, size, pattern, m, start, found);
    const size_t last = size - m;
    const uint8_t *ends = text + (m - 1); // ends[pos]: the last byte of the window at pos
    const size_t last_shift = shift[m - 1];
    size_t pos = start;
    for (;;) {
        for (size_t k; (k = skip[ends[pos]]) != 0;) {
            pos += k > last_shift ? k : last_shift;
            if (pos > last)
                return 0;
        }
        const uint8_t *at = text + pos;
        int64_t j = int64_t(m) - 1;
        while (j >= 0 && Fold::fold(at[j]) == pattern[j])
            --j;
        if (j < 0) {
            *found = 1;
            return static_cast<uint32_t>(pos);
        }
        const int64_t bad = int64_t(skip[at[j]]) + 1 - int64_t(m) + j;
        const int64_t good = shift[j];
        pos += static_cast<size_t>(bad > good ? bad : good);
        if (pos > last)
            return 0;
    }
}

} // namespace

uint8_t *zelk_bm_create_skiptable(const uint8_t *pattern, uint32_t m, int nocase) {
    const char *f = "zelk_bm_create_skiptable";
    auto *table = static_cast<uint8_t *>(PM_KMALLOC(kSkipTable, f));
    if (!table) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: Error in allocating the skip_table\n", f);
        return nullptr;
    }
    const uint32_t l = m < kMaxShift ? m : kMaxShift;
    std::memset(table, static_cast<int>(l), kSkipTable);
    const uint8_t *q = pattern + (m - l);
    for (uint32_t i = 0; i < l; ++i) {
        const uint8_t v = static_cast<uint8_t>(l - 1 - i);
        table[q[i]] = v;
        if (nocase) {
            table[ascii_lower(q[i])] = v;
            table[ascii_upper(q[i])] = v;
        }
    }
    return table;
}

void zelk_bm_suffixes(const uint8_t *x, uint32_t m, uint32_t *suf) {
    if (m == 0)
        return;
    // The classic linear pass computes, for each end position i, the longest suffix of
    // x[0..i] that is a suffix of x; the definition's index is the distance m - 1 - i.
    auto at = [&](int64_t i) -> uint32_t & { return suf[m - 1 - i]; };
    at(m - 1) = m;
    int64_t g = int64_t(m) - 1, f = 0;
    for (int64_t i = int64_t(m) - 2; i >= 0; --i) {
        if (i > g && at(i + m - 1 - f) < i - g) {
            at(i) = at(i + m - 1 - f);
        } else {
            if (i < g)
                g = i;
            f = i;
            while (g >= 0 && x[g] == x[g + m - 1 - f])
                --g;
            at(i) = static_cast<uint32_t>(f - g);
        }
    }
}

uint8_t *zelk_bm_create_shifttable(const uint8_t *pattern, uint32_t m, uint32_t *max_len_skip) {
    const char *f = "zelk_bm_create_shifttable";
    auto *table = static_cast<uint8_t *>(PM_KMALLOC(m, f));
    if (!table) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: Error in allocating the shift_table for %d chars\n", f,
                           (int)m);
        return nullptr;
    }
    const size_t suf_size = sizeof(uint32_t) * (m ? m : 1);
    auto *suf = static_cast<uint32_t *>(PM_KMALLOC(suf_size, f));
    if (!suf) {
        ZELK_DPRINT_NOTICE(kTopic, "%s: Error in allocating the length table for %d chars\n", f,
                           (int)m);
        PM_KFREE(table, m, f);
        return nullptr;
    }
    zelk_bm_suffixes(pattern, m, suf);
    uint32_t period = m;
    for (uint32_t i = 1; i < m; ++i)
        if (suf[i] == m - i) {
            period = i;
            break;
        }
    *max_len_skip = period < kMaxShift ? period : kMaxShift;
    if (m)
        std::memset(table, static_cast<int>(*max_len_skip), m);
    // Smaller shifts win: they are the safe ones.
    for (uint32_t s = m; s-- > 1;)
        table[m - 1 - suf[s]] = static_cast<uint8_t>(s < kMaxShift ? s : kMaxShift);
    PM_KFREE(suf, suf_size, f);
    return table;
}

void zelk_bm_destroy(uint8_t **skip_table, uint8_t **shift_table, uint32_t m) {
    if (skip_table && *skip_table) {
        PM_KFREE(*skip_table, kSkipTable, "zelk_bm_create_skiptable");
        *skip_table = nullptr;
    }
    if (shift_table && *shift_table) {
        PM_KFREE(*shift_table, m, "zelk_bm_create_shifttable");
        *shift_table = nullptr;
    }
}

uint32_t zelk_bm_search(const uint8_t *text, uint32_t size, const uint8_t *pattern, uint32_t m,
                        const uint8_t *skip_table, const uint8_t *shift_table, uint32_t start,
                        int *found) {
    return search<Exact, false>(text, size, pattern, m, skip_table, shift_table, start, found);
}

uint32_t zelk_bm_search_nocase(const uint8_t *text, uint32_t size, const uint8_t *pattern,
                               uint32_t m, const uint8_t *skip_table, const uint8_t *shift_table,
                               uint32_t start, int *found) {
    return search<Caseless, true>(text, size, pattern, m, skip_table, shift_table, start, found);
}
