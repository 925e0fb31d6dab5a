// Character classes, bounded string helpers, printable renderings and the lookup3 byte hash
// of the pattern matcher: ASCII only, so that no locale changes what a pattern means.
#include "zelk_pm_glue.h"

#include <bit>
#include <cstdio>
#include <cstring>

#include "foundation/zelk_alloc.h"
#include "foundation/zelk_debug.h"
#include "zelk_us_adaptor.h"

namespace {

// ! @ # $ % ^ & * ( ) _ - + = | \ ~ ` { [ } ] : ; " ' < , > . ? /
constexpr char punctuation[] = "!@#$%^&*()_-+=|\\~`{[}]:;\"'<,>.?/";
// ASCII has 94 visible characters and 62 of them are letters or digits, which leaves 32. A
// character dropped from the literal, or a broken escape, stops the build.
static_assert(sizeof(punctuation) - 1 == 32);

// One bit per class, so that a byte can belong to several and one mask can ask for any of several.
enum : uint8_t {
    C_ALPHA = 1,
    C_DIGIT = 2,
    C_XDIGIT = 4,
    C_PUNCT = 8,
    C_LOWER = 16,
    C_UPPER = 32,
};

// Built at compile time. Control bytes, the space and everything from 0x7f up keep 0, so they
// belong to no class; the space is tested by value where it matters.
struct class_table {
    uint8_t bits[256] = {};
    constexpr class_table() {
        for (int c = 'a'; c <= 'z'; ++c)
            bits[c] = C_ALPHA | C_LOWER;
        for (int c = 'A'; c <= 'Z'; ++c)
            bits[c] = C_ALPHA | C_UPPER;
        for (int c = '0'; c <= '9'; ++c)
            bits[c] = C_DIGIT | C_XDIGIT;
        // Must follow the loops above, which assign whole entries and would wipe the hex bit.
        // Afterwards 'f' holds C_ALPHA, C_LOWER and C_XDIGIT, 1 + 16 + 4 = 21.
        for (int c = 'a'; c <= 'f'; ++c) {
            bits[c] |= C_XDIGIT;
            bits[c - 'a' + 'A'] |= C_XDIGIT;
        }
        // Iterating over the array also reaches its terminating NUL; the test keeps byte 0 from
        // becoming punctuation.
        for (char p : punctuation)
            if (p)
                bits[static_cast<uint8_t>(p)] |= C_PUNCT;
    }
};
constexpr class_table classes;

// The mask keeps the index inside the table for a sign-extended char: -23 becomes 233.
inline bool has(int c, uint8_t bit) {
    return classes.bits[c & 0xff] & bit;
}
inline int fold(int c) {
    c &= 0xff;
    return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
}

// The renderings share one process-wide buffer, as callers of a message helper expect.
char printable_buffer[200];

// Each call overwrites the previous text, so the result must be used or copied before the next
// rendering; two calls in one print statement would show the same text.
const char *render(const void *data, uint32_t n, bool quote) {
    const auto *p = static_cast<const uint8_t *>(data);
    const size_t limit = sizeof(printable_buffer) - 1;
    size_t used = 0;
    for (uint32_t i = 0; i < n && used < limit; ++i) {
        uint8_t c = p[i];
        // A backslash is printable and passes through as it is, so the text cannot be turned back
        // into the original bytes unambiguously.
        if (is_print(c) && !(quote && c == '"')) {
            printable_buffer[used++] = static_cast<char>(c);
            continue;
        }
        char esc[5];
        std::snprintf(esc, sizeof(esc), "\\x%02x", c);
        // An escape takes four characters (byte 10 gives \x0a) and may be cut at the limit: with
        // 198 of 199 places used, only the backslash gets in.
        for (int k = 0; k < 4 && used < limit; ++k)
            printable_buffer[used++] = esc[k];
    }
    printable_buffer[used] = '\0';
    return printable_buffer;
}

// lookup3, little-endian word reads.
static_assert(std::endian::native == std::endian::little);

// k must lie within 1 to 31, since a shift by 32 is undefined; the mixers use 4 to 25.
inline uint32_t rot(uint32_t x, int k) {
    return (x << k) | (x >> (32 - k));
}

// clang-format off
inline void mix(uint32_t &a, uint32_t &b, uint32_t &c) {
    // Each step feeds on the one before, so neither the order nor the rotation counts can change
    // without changing the hash values.
    a -= c; a ^= rot(c, 4);  c += b;
    b -= a; b ^= rot(a, 6);  a += c;
    c -= b; c ^= rot(b, 8);  b += a;
    a -= c; a ^= rot(c, 16); c += b;
    b -= a; b ^= rot(a, 19); a += c;
    c -= b; c ^= rot(b, 4);  b += a;
}

inline void final_mix(uint32_t &a, uint32_t &b, uint32_t &c) {
    c ^= b; c -= rot(b, 14);
    a ^= c; a -= rot(c, 11);
    b ^= a; b -= rot(a, 25);
    c ^= b; c -= rot(b, 16);
    a ^= c; a -= rot(c, 4);
    b ^= a; b -= rot(a, 14);
    c ^= b; c -= rot(b, 24);
}
// clang-format on

inline uint32_t load32(const uint8_t *p) {
    uint32_t v;
    // memcpy allows a key at any alignment, which a cast to a word pointer would not.
    std::memcpy(&v, p, 4);
    return v;
}

// Up to 4 bytes, zero-filled above: what the reference's masked word read yields, without
// reading past the key.
inline uint32_t load_partial(const uint8_t *p, size_t n) {
    // Bytes 01 02 03 give 0x00030201. Callers pass at most 4, so the default case is exactly a
    // full word.
    switch (n) {
    case 0:
        return 0;
    case 1:
        return p[0];
    case 2:
        return p[0] | uint32_t(p[1]) << 8;
    case 3:
        return p[0] | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
    default:
        return load32(p);
    }
}

} // namespace

extern "C" {

int is_alpha(int c) {
    return has(c, C_ALPHA);
}
int is_digit(int c) {
    return has(c, C_DIGIT);
}
int is_lower(int c) {
    return has(c, C_LOWER);
}
int is_upper(int c) {
    return has(c, C_UPPER);
}
int is_xdigit(int c) {
    return has(c, C_XDIGIT);
}
int is_space(int c) {
    return (c & 0xff) == ' ';
}
// Tab, newline and space only; a carriage return does not count, unlike in the C library's
// isspace.
int is_whitespace(int c) {
    c &= 0xff;
    return c == '\t' || c == '\n' || c == ' ';
}
int is_word_character(int c) {
    return has(c, C_ALPHA | C_DIGIT) || (c & 0xff) == '_';
}
int is_punct(int c) {
    return has(c, C_PUNCT);
}
// Amounts to 0x20 through 0x7e, so bytes above ASCII are not printable in any locale.
int is_print(int c) {
    return (c & 0xff) == ' ' || has(c, C_ALPHA | C_DIGIT | C_PUNCT);
}
int is_not_special(int c) {
    c &= 0xff;
    return c != '"' && c != '\'' && c != ',' && c != '\\';
}
int to_lower(int c) {
    return fold(c);
}
int to_upper(int c) {
    c &= 0xff;
    return c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c;
}

uint32_t pm_strlen(const char *s) {
    uint32_t n = 0;
    while (s[n])
        ++n;
    return n;
}

// The destination needs room for both strings and one NUL. The loop ends on the value it has just
// copied, so the terminator is copied too.
char *pm_strcat(char *destination, const char *source) {
    char *end = destination + pm_strlen(destination);
    while ((*end++ = *source++))
        ;
    return destination;
}

// Fills exactly n bytes: "abc" with n = 5 is padded with two NULs, while n = 2 stores "ab" without
// a terminator.
char *pm_strncpy(char *destination, const char *source, uint32_t n) {
    uint32_t i = 0;
    for (; i < n && source[i]; ++i)
        destination[i] = source[i];
    for (; i < n; ++i)
        destination[i] = '\0';
    return destination;
}

// Compares all n bytes and does not stop at a NUL, so both sides must have n readable bytes. The
// sign is reduced to -1, 0 or 1.
int pm_strncmp(const char *a, const char *b, uint32_t n) {
    int r = std::memcmp(a, b, n);
    return r > 0 ? 1 : r < 0 ? -1 : 0;
}

int pm_strnicmp(const char *a, const char *b, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        int x = fold(static_cast<uint8_t>(a[i])), y = fold(static_cast<uint8_t>(b[i]));
        if (x != y)
            return x > y ? 1 : -1;
    }
    return 0;
}

char *pm_strnchr(const char *s, uint32_t n, int c) {
    return const_cast<char *>(static_cast<const char *>(std::memchr(s, c & 0xff, n)));
}

char *pm_strnstr(const char *haystack, const char *needle, uint32_t haystack_length,
                 uint32_t needle_length) {
    if (needle_length == 0 || needle[0] == '\0')
        return const_cast<char *>(haystack);
    // The match must stand wholly before the haystack's NUL.
    const void *nul = std::memchr(haystack, '\0', haystack_length);
    uint32_t len =
        nul ? static_cast<uint32_t>(static_cast<const char *>(nul) - haystack) : haystack_length;
    // The needle comes first here, and its length is taken in full, even across a NUL inside it.
    return static_cast<char *>(pm_memmem(needle, needle_length, haystack, len));
}

void *pm_memmem(const void *needle, uint32_t needle_length, const void *haystack,
                uint32_t haystack_length) {
    if (needle_length > haystack_length)
        return nullptr;
    if (needle_length == 0)
        return const_cast<void *>(haystack);
    return memmem(haystack, haystack_length, needle, needle_length);
}

int pm_strdup(const char *data, int n, char **out, int *out_len) {
    *out = nullptr;
    *out_len = 0;
    // A negative length is an error, whereas no data or a zero length succeeds with *out NULL and
    // *out_len 0; callers must allow for a NULL copy on success.
    if (n < 0)
        return -1;
    if (!data || n == 0)
        return 0;
    // Exactly n bytes are allocated, with no extra one for a terminator. On success the copy
    // belongs to the caller.
    auto *copy = static_cast<char *>(PM_KMALLOC(size_t(n), "pm_strdup"));
    if (!copy)
        return -1;
    // Copying stops at the first NUL and pads the rest: "ab", NUL, "cd" with n = 5 is stored as
    // "ab" and three NULs, and the reported length is still 5.
    pm_strncpy(copy, data, uint32_t(n));
    *out = copy;
    *out_len = n;
    return 0;
}

void pm_dump_str(const char *data, uint32_t n) {
    pm_dump_bytes(data, n);
    zelk_us_adaptor_kdprintf_no_prefix("\n");
}

const char *pm_str_printable(const void *data, uint32_t n) {
    return render(data, n, false);
}

const char *pm_str_printable_quoted(const void *data, uint32_t n) {
    return render(data, n, true);
}

uint32_t hashlittle(const void *key, size_t length, uint32_t initval) {
    const auto *k = static_cast<const uint8_t *>(key);
    uint32_t a, b, c;
    a = b = c = 0xdeadbeef + static_cast<uint32_t>(length) + initval;
    // The comparison is strict so that the last 1 to 12 bytes are left for final_mix(): 24 bytes
    // take one round and leave 12, 29 take two and leave 5.
    while (length > 12) {
        a += load32(k);
        b += load32(k + 4);
        c += load32(k + 8);
        mix(a, b, c);
        length -= 12;
        k += 12;
    }
    // Only an empty key gets here with 0, and its hash is the unmixed seed, 0xdeadbeef + initval.
    if (length == 0)
        return c;
    // The tail is spread over the words in order: 5 bytes put 4 into a and 1 into b, and c keeps
    // its value until final_mix().
    if (length >= 8) {
        a += load32(k);
        b += load32(k + 4);
        c += load_partial(k + 8, length - 8);
    } else if (length >= 4) {
        a += load32(k);
        b += load_partial(k + 4, length - 4);
    } else {
        a += load_partial(k, length);
    }
    final_mix(a, b, c);
    return c;
}

} // extern "C"

void pm_dump_bytes(const char *data, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        // Without the unsigned cast, a byte such as 0xe9 would be sign-extended where char is
        // signed and print as ffffffe9.
        uint8_t c = static_cast<uint8_t>(data[i]);
        if (is_print(c))
            zelk_us_adaptor_kdprintf_no_prefix("%c", c);
        else
            zelk_us_adaptor_kdprintf_no_prefix("\\x%x", c);
    }
}
