// Text helpers: Unicode classes and folding through ICU, UTF-8 decoding and comparison,
// IPv4 text and bounded string helpers.
#include "platform/plat_text.h"

#include <arpa/inet.h>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unicode/uchar.h>

// ICU renames its own (deprecated) table of this name with a version suffix; ours is a
// separate table under the plain name.
#undef utf8_countTrailBytes

namespace {
// Classifies, folds, decodes and compares text, and parses addresses and numbers without keeping
// any state. vq_utf8_compare cuts both sides into units with unit_at or unit_before, which rely on
// plat_utf8_decode and the trail-byte table, and same_unit decides whether two units match. Bytes
// that do not decode become one-byte units, so a comparison moves forward on any input. The IPv4,
// formatting and digit helpers stand alone and accept NULL text.
constexpr uint32_t kMaxCodePoint = 0x10FFFF;
}

int vq_u_isspace(uint32_t cp) {
    return cp <= kMaxCodePoint && u_isspace(static_cast<UChar32>(cp));
}

int vq_u_ispunct(uint32_t cp) {
    return cp <= kMaxCodePoint && u_ispunct(static_cast<UChar32>(cp));
}

uint32_t vq_u_simple_fold_case(uint32_t cp) {
    // plat_utf8_decode can yield values up to 0x1FFFFF, beyond what Unicode defines, so these skip
    // ICU and fold to themselves.
    if (cp > kMaxCodePoint)
        return cp;
    return static_cast<uint32_t>(u_foldCase(static_cast<UChar32>(cp), U_FOLD_CASE_DEFAULT));
}

// clang-format off
const uint8_t utf8_countTrailBytes[256] = {
    // 0x00-0x7F: single bytes; 0x80-0xBF: trail bytes
    0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0, 0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,
    0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0, 0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,
    0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0, 0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,
    0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0, 0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,
    0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0, 0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,
    0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0, 0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,
    // 0xC0-0xDF: two-byte leads
    1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1, 1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,
    // 0xE0-0xEF: three-byte leads; 0xF0-0xF7: four-byte leads; 0xF8-0xFF: none
    2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2, 3,3,3,3,3,3,3,3,0,0,0,0,0,0,0,0,
};
// clang-format on

namespace {

bool is_trail(uint8_t b) {
    // Trail bytes have the form 10xxxxxx, so only the top two bits are tested.
    return (b & 0xC0) == 0x80;
}

// One unit read from a UTF-8 text: a decoded character, or a single byte that is not one.
struct Unit {
    size_t length;
    uint32_t code_point;
    bool valid;
};

Unit unit_at(const uint8_t *text, size_t length) {
    uint32_t cp = 0;
    int n = plat_utf8_decode(text, length, &cp);
    // Needs length to be at least 1. A byte that fails to decode still takes one byte, which keeps
    // the caller's loop moving.
    if (n == 0)
        return Unit{1, text[0], false};
    return Unit{static_cast<size_t>(n), cp, true};
}

// The unit that ends at text + length: the character whose lead byte announces exactly the
// trail bytes that follow it, else the last byte alone.
Unit unit_before(const uint8_t *text, size_t length) {
    size_t trails = 0;
    // Stops at three trail bytes, the most a lead can announce, and leaves at least one byte in
    // front for that lead. Needs length to be at least 1.
    while (trails < 3 && trails < length - 1 && is_trail(text[length - 1 - trails]))
        trails++;
    for (size_t t = trails; t >= 1; t--) {
        size_t start = length - 1 - t;
        // For E2 82 AC, two trail bytes are counted and E2 announces two, so all three bytes form
        // one unit. With another 80 behind them the counts disagree, and the final 80 stands
        // alone.
        if (utf8_countTrailBytes[text[start]] == t) {
            uint32_t cp = 0;
            if (plat_utf8_decode(text + start, t + 1, &cp) != 0)
                return Unit{t + 1, cp, true};
        }
    }
    uint8_t last = text[length - 1];
    return Unit{1, last, last < 0x80};
}

bool same_unit(const Unit &a, const uint8_t *a_bytes, const Unit &b, const uint8_t *b_bytes,
               bool caseless) {
    if (a.valid != b.valid)
        return false;
    // Invalid bytes have no case, so they are compared as bytes even in a caseless comparison.
    if (!a.valid || !caseless)
        return a.length == b.length && memcmp(a_bytes, b_bytes, a.length) == 0;
    return vq_u_simple_fold_case(a.code_point) == vq_u_simple_fold_case(b.code_point);
}

} // namespace

int plat_utf8_decode(const uint8_t *text, size_t length, uint32_t *code_point) {
    if (text == nullptr || length == 0)
        return 0;
    uint8_t lead = text[0];
    if (lead < 0x80) {
        if (code_point != nullptr)
            *code_point = lead;
        return 1;
    }
    size_t trails = utf8_countTrailBytes[lead];
    // Rejects bytes that cannot lead and sequences cut short, so the loop below never reads past
    // length.
    if (trails == 0 || length < trails + 1)
        return 0;
    // The shift leaves just the lead's payload bits: masks 0x1F, 0x0F and 0x07 for one, two and
    // three trails. E2 82 AC starts at 2, becomes 0x82 and ends as 0x20AC.
    uint32_t cp = lead & (0x3Fu >> trails);
    for (size_t i = 1; i <= trails; i++) {
        if (!is_trail(text[i]))
            return 0;
        cp = (cp << 6) | (text[i] & 0x3Fu);
    }
    if (code_point != nullptr)
        *code_point = cp;
    return static_cast<int>(trails + 1);
}

int vq_utf8_compare(const uint8_t *text, size_t text_length, size_t *consumed,
                    const uint8_t *pattern, size_t pattern_length, size_t *matched, int flags) {
    bool caseless = (flags & VQ_UTF8_CASELESS) != 0;
    bool backwards = (flags & VQ_UTF8_BACKWARDS) != 0;
    if (text == nullptr)
        text_length = 0;
    if (pattern == nullptr)
        pattern_length = 0;
    size_t t = 0, p = 0; // bytes used on each side
    while (p < pattern_length && t < text_length) {
        const uint8_t *tb, *pb;
        Unit tu, pu;
        // Backwards, t and p count bytes already taken from the ends, so each unit starts its own
        // length before what remains. If the text ends in a three-byte U+212A and the caseless
        // pattern is k, t grows by 3 and p by 1.
        if (backwards) {
            tu = unit_before(text, text_length - t);
            pu = unit_before(pattern, pattern_length - p);
            tb = text + text_length - t - tu.length;
            pb = pattern + pattern_length - p - pu.length;
        } else {
            tu = unit_at(text + t, text_length - t);
            pu = unit_at(pattern + p, pattern_length - p);
            tb = text + t;
            pb = pattern + p;
        }
        if (!same_unit(tu, tb, pu, pb, caseless))
            break;
        t += tu.length;
        p += pu.length;
    }
    if (consumed != nullptr)
        *consumed = t;
    if (matched != nullptr)
        *matched = p;
    // Text left over does not matter; only an unfinished pattern counts as a mismatch.
    return p == pattern_length ? 0 : 1;
}

int VQ_IsIpAddr(const char *text) {
    in_addr addr;
    return text != nullptr && inet_pton(AF_INET, text, &addr) == 1 ? 1 : 0;
}

uint32_t VQ_IpStringToIpAddr(const char *text) {
    in_addr addr;
    if (text == nullptr || inet_pton(AF_INET, text, &addr) != 1)
        return 0;
    return addr.s_addr;
}

int VqSnprintf(char *buffer, size_t size, const char *format, ...) {
    // With size 0, vsnprintf writes nothing and still returns the full length.
    if (buffer == nullptr || size == 0)
        buffer = nullptr, size = 0;
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buffer, size, format, args);
    va_end(args);
    if (n < 0 && size > 0)
        buffer[0] = '\0';
    return n;
}

size_t VqStrnlen(const char *text, size_t max) {
    return text != nullptr ? strnlen(text, max) : 0;
}

uint64_t vq_atoui64(const char *text) {
    if (text == nullptr)
        return 0;
    while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\r' || *text == '\v' ||
           *text == '\f')
        text++;
    if (*text == '+')
        text++;
    uint64_t value = 0;
    for (; *text >= '0' && *text <= '9'; text++) {
        unsigned digit = static_cast<unsigned>(*text - '0');
        // Tests before multiplying, because the product could wrap. After 1844674407370955161 a
        // digit 5 gives exactly UINT64_MAX and passes, while a 6 saturates.
        if (value > (UINT64_MAX - digit) / 10)
            return UINT64_MAX; // saturates, as strtoull does
        value = value * 10 + digit;
    }
    return value;
}

int plat_hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
