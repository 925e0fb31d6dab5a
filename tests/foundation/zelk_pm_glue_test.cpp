// Character classes, bounded string helpers, printable renderings and lookup3.
#include "zelk_pm_glue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "foundation/zelk_alloc.h"
#include "platform/plat_os.h"
#include "support/alloc_failures.h"
#include "support/output_capture.h"
#include "zelk_us_adaptor.h"
#include "zelk_pmglob.h"

namespace {

// lookup3 as published, reading the key byte by byte: an independent oracle.
uint32_t rot(uint32_t x, int k) {
    // Valid for k from 1 to 31 only, since a k of 0 would shift by the full 32 bits, which is
    // undefined. The calls below use 4 to 25.
    return (x << k) | (x >> (32 - k));
}
// Assembles each word from single bytes, lowest first, so the result depends on neither the
// machine's byte order nor the key's alignment. That makes it a fair check of a version that may
// read whole words.
uint32_t reference_hashlittle(const void *key, size_t length, uint32_t initval) {
    const auto *k = static_cast<const uint8_t *>(key);
    uint32_t a, b, c;
    a = b = c = 0xdeadbeef + uint32_t(length) + initval;
    // The comparison is strict so that a final group of 1 to 12 bytes remains for the switch. A
    // key of exactly 12 bytes skips this loop.
    while (length > 12) {
        a += k[0] + (uint32_t(k[1]) << 8) + (uint32_t(k[2]) << 16) + (uint32_t(k[3]) << 24);
        b += k[4] + (uint32_t(k[5]) << 8) + (uint32_t(k[6]) << 16) + (uint32_t(k[7]) << 24);
        c += k[8] + (uint32_t(k[9]) << 8) + (uint32_t(k[10]) << 16) + (uint32_t(k[11]) << 24);
        a -= c, a ^= rot(c, 4), c += b;
        b -= a, b ^= rot(a, 6), a += c;
        c -= b, c ^= rot(b, 8), b += a;
        a -= c, a ^= rot(c, 16), c += b;
        b -= a, b ^= rot(a, 19), a += c;
        c -= b, c ^= rot(b, 4), b += a;
        length -= 12;
        k += 12;
    }
    // Enters at the number of bytes left and falls through to case 1. With 6 bytes left, for
    // example, k[5] and k[4] go into b and k[3] to k[0] into a.
    switch (length) {
    case 12:
        c += uint32_t(k[11]) << 24;
        [[fallthrough]];
    case 11:
        c += uint32_t(k[10]) << 16;
        [[fallthrough]];
    case 10:
        c += uint32_t(k[9]) << 8;
        [[fallthrough]];
    case 9:
        c += k[8];
        [[fallthrough]];
    case 8:
        b += uint32_t(k[7]) << 24;
        [[fallthrough]];
    case 7:
        b += uint32_t(k[6]) << 16;
        [[fallthrough]];
    case 6:
        b += uint32_t(k[5]) << 8;
        [[fallthrough]];
    case 5:
        b += k[4];
        [[fallthrough]];
    case 4:
        a += uint32_t(k[3]) << 24;
        [[fallthrough]];
    case 3:
        a += uint32_t(k[2]) << 16;
        [[fallthrough]];
    case 2:
        a += uint32_t(k[1]) << 8;
        [[fallthrough]];
    case 1:
        a += k[0];
        break;
    // Reached only by an empty key, because the loop always leaves at least one byte of a longer
    // one. The start value is returned without the final mixing.
    case 0:
        return c;
    }
    c ^= b, c -= rot(b, 14);
    a ^= c, a -= rot(c, 11);
    b ^= a, b -= rot(a, 25);
    c ^= b, c -= rot(b, 16);
    a ^= c, a -= rot(c, 4);
    b ^= a, b -= rot(a, 14);
    c ^= b, c -= rot(b, 24);
    return c;
}

} // namespace

// Compares each class function with an oracle over all 256 byte values, and again with a higher
// bit set. Bytes from 0x80 up must belong to no class.
TEST(PmGlue, ClassesAreAsciiOnlyAndUseTheLowByte) {
    // The C locale's classes are the oracle for ASCII; the blank is the only "space".
    struct Class {
        const char *name;
        int (*fn)(int);
        std::function<bool(int)> want;
    };
    const std::vector<Class> classes = {
        {"is_alpha", is_alpha, [](int c) { return std::isalpha(c); }},
        {"is_digit", is_digit, [](int c) { return std::isdigit(c); }},
        {"is_lower", is_lower, [](int c) { return std::islower(c); }},
        {"is_upper", is_upper, [](int c) { return std::isupper(c); }},
        {"is_xdigit", is_xdigit, [](int c) { return std::isxdigit(c); }},
        {"is_space", is_space, [](int c) { return c == ' '; }},
        {"is_whitespace", is_whitespace, [](int c) { return c == ' ' || c == '\t' || c == '\n'; }},
        {"is_word_character", is_word_character, [](int c) { return std::isalnum(c) || c == '_'; }},
        {"is_punct", is_punct, [](int c) { return std::ispunct(c); }},
        {"is_print", is_print, [](int c) { return std::isprint(c); }},
    };
    for (const Class &k : classes) {
        SCOPED_TRACE(k.name);
        for (int c = 0; c < 256; ++c) {
            // The C functions may return any nonzero value for true, so the answer is reduced to
            // exactly 1 or 0. The range test comes first and keeps the oracle from being asked
            // about bytes outside ASCII.
            int want = c < 0x80 && k.want(c) ? 1 : 0;
            ASSERT_EQ(k.fn(c), want) << c;
            ASSERT_EQ(k.fn(c + 0x100), want) << c; // only the low 8 bits count
        }
    }
    for (int c = 0; c < 256; ++c) {
        bool special = c == '"' || c == '\'' || c == ',' || c == '\\';
        ASSERT_EQ(is_not_special(c), special ? 0 : 1) << c;
        // Upper and lower case letters lie 32 apart in ASCII. All other values, including those
        // above 0x7f, must come back unchanged.
        int lower = c >= 'A' && c <= 'Z' ? c + 32 : c;
        int upper = c >= 'a' && c <= 'z' ? c - 32 : c;
        ASSERT_EQ(to_lower(c), lower);
        ASSERT_EQ(to_upper(c), upper);
    }
    EXPECT_EQ(is_punct(0), 0);
    EXPECT_EQ(is_print('\t'), 0);
    EXPECT_EQ(is_space('\t'), 0);
    EXPECT_EQ(is_alpha(0x141), 1);
    // 0x141 is 'A' with a higher bit set. That bit is dropped from the result as well, giving 0x61
    // and not 0x161.
    EXPECT_EQ(to_lower(0x141), 0x61);
}

TEST(PmGlue, BoundedStringFunctions) {
    EXPECT_EQ(pm_strncmp("ab\0x", "ab\0y", 4), -1); // a NUL does not stop it
    EXPECT_EQ(pm_strncmp("ab\0y", "ab\0x", 4), 1);
    // The strings differ only in their fourth byte, so a length of 3 must call them equal.
    EXPECT_EQ(pm_strncmp("ab\0y", "ab\0x", 3), 0);
    EXPECT_EQ(pm_strncmp("\x80", "a", 1), 1); // unsigned
    EXPECT_EQ(pm_strnicmp("HeLLo\0A", "hello\0a", 7), 0);
    EXPECT_EQ(pm_strnicmp("[", "a", 1), -1); // '[' stays above 'Z', below 'a'
    EXPECT_EQ(pm_strlen("abc"), 3u);

    char d[8];
    std::memset(d, '#', sizeof(d));
    EXPECT_EQ(pm_strncpy(d, "ab", 5), d);
    // Two characters are copied and the rest of the 5 bytes is filled with NULs. The sixth byte
    // keeps its '#', which shows that nothing was written past the length.
    EXPECT_EQ(std::string(d, 6), std::string("ab\0\0\0#", 6));
    char cat[8] = "ab";
    EXPECT_STREQ(pm_strcat(cat, "cd"), "abcd");

    const char *h = "hello";
    EXPECT_EQ(pm_strnchr(h, 5, 'l'), h + 2);
    EXPECT_EQ(pm_strnchr(h, 2, 'l'), nullptr);
    EXPECT_EQ(pm_strnstr(h, "lo", 5, 2), h + 3); // ends exactly at the length
    EXPECT_EQ(pm_strnstr(h, "lo", 4, 2), nullptr);
    EXPECT_EQ(pm_strnstr("he\0lo", "lo", 5, 2), nullptr); // not past the NUL
    EXPECT_EQ(pm_strnstr(h, "", 5, 3), h);
    // A needle length of 0 matches at the start, even though the needle's text does not occur in
    // the string.
    EXPECT_EQ(pm_strnstr(h, "lx", 5, 0), h);
    EXPECT_EQ(pm_strnstr(h, "lox", 5, 2), h + 3); // only needle_length bytes count

    const char *hay = "a\0b";
    // Lengths alone set the bounds here, so a NUL in the needle or the searched bytes is ordinary
    // data.
    EXPECT_EQ(pm_memmem("\0b", 2, hay, 3), hay + 1);
    EXPECT_EQ(pm_memmem("abcd", 4, "abc", 3), nullptr);
    EXPECT_EQ(pm_memmem("bc", 2, "abcd", 4), (const char *)"abcd" + 1);
}

TEST(PmGlue, PrintableRenderings) {
    std::string ones(300, '\x01');
    std::string want;
    for (int i = 0; i < 49; ++i)
        want += "\\x01";
    // Rendered text stops at 199 characters. Each byte takes 4, so 49 of them fill 196 and the
    // fiftieth is cut after 3, in the middle of its escape.
    want += "\\x0";
    std::string got = pm_str_printable(ones.data(), 300);
    EXPECT_EQ(got, want);
    EXPECT_EQ(got.size(), 199u);
    // The quoted form also escapes the double quote as \x22, while the plain form below leaves it
    // as it is.
    EXPECT_STREQ(pm_str_printable_quoted("a\"b", 3), "a\\x22b");
    EXPECT_STREQ(pm_str_printable("a\"b\x7f\xff ", 6), "a\"b\\x7f\\xff ");
    EXPECT_STREQ(pm_str_printable("abc", 0), "");
    std::string long_text(250, 'z');
    EXPECT_EQ(std::string(pm_str_printable(long_text.data(), 250)), std::string(199, 'z'));

    OutputCapture out;
    pm_dump_str("A\n\x7f~", 4);
    // The dump writes the newline as \xa, without a leading zero, and ends its output with a
    // newline of its own.
    EXPECT_EQ(out.text(), "A\\xa\\x7f~\n");
}

TEST(PmGlue, StrdupCopiesExactlyNBytes) {
    const int start = zelk_pmglob_memory_get_alloc_total();
    // Neither value can be a correct result, so the checks below show that the function really set
    // both outputs.
    char *out = reinterpret_cast<char *>(1);
    int len = -1;
    ASSERT_EQ(pm_strdup("a\0c", 3, &out, &len), 0);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(len, 3);
    // Copying stops at the NUL and the remainder is zeroed, so the 'c' does not arrive. The block
    // is exactly 3 bytes long with no extra terminator, and must be freed with that size.
    EXPECT_EQ(std::string(out, 3), std::string("a\0\0", 3));
    EXPECT_EQ(zelk_pmglob_memory_get_alloc_total() - start, 3);
    zelk_pmglob_memory_kfree_ex_(out, 3, "pm_strdup", __FILE__, __LINE__);
    EXPECT_EQ(zelk_pmglob_memory_get_alloc_total(), start);

    struct Case {
        const char *data;
        int n, result;
    };
    // Null data or a zero length succeeds with an empty result, and a negative length returns -1.
    // All three clear both outputs and allocate nothing.
    for (const Case &c : {Case{nullptr, 5, 0}, Case{"x", 0, 0}, Case{"x", -1, -1}}) {
        out = reinterpret_cast<char *>(1);
        len = -1;
        EXPECT_EQ(pm_strdup(c.data, c.n, &out, &len), c.result) << c.n;
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(len, 0);
    }
    EXPECT_EQ(zelk_pmglob_memory_get_alloc_total(), start);

    // Repeats the copy with its allocation made to fail. The outputs must then be cleared, and on
    // success the block is freed so that the sweep finds no bytes missing.
    with_alloc_failures([] {
        char *p = reinterpret_cast<char *>(1);
        int n = -1;
        if (pm_strdup("hello", 5, &p, &n) == 0) {
            zelk_pmglob_memory_kfree_ex_(p, size_t(n), "pm_strdup", __FILE__, __LINE__);
        } else {
            EXPECT_EQ(p, nullptr);
            EXPECT_EQ(n, 0);
        }
    });
}

TEST(PmGlue, HashlittleIsLookup3) {
    EXPECT_EQ(hashlittle("", 0, 0), 0xdeadbeefu);
    const char *four = "Four score and seven years ago";
    ASSERT_EQ(std::strlen(four), 30u);
    EXPECT_EQ(hashlittle(four, 30, 0), 0x17770551u);
    EXPECT_EQ(hashlittle(four, 30, 1), 0xcd628161u);
    // Checks the oracle itself against the same fixed values before the loops below rely on it.
    EXPECT_EQ(reference_hashlittle(four, 30, 0), 0x17770551u);
    EXPECT_EQ(reference_hashlittle(four, 30, 1), 0xcd628161u);

    // Every tail length and alignment: a key at offset 0 to 7 of its buffer, whose next byte
    // is never read (ASan sees the exact-size copy).
    uint8_t pattern[48];
    // The multiplier is odd, so all 48 bytes differ and a swapped or skipped byte changes the
    // hash.
    for (int i = 0; i < 48; ++i)
        pattern[i] = uint8_t(i * 37 + 11);
    for (uint32_t init : {0u, 1u, 0x9e3779b9u}) {
        // Lengths 0 to 40 cover the empty key, every tail from 1 to 12 bytes and up to three
        // passes of the block loop: 40, 28, 16, then 4 left over.
        for (size_t len = 0; len <= 40; ++len) {
            uint32_t want = reference_hashlittle(pattern, len, init);
            for (size_t off = 0; off < 8; ++off) {
                // Ends exactly where the key does, so a read past it leaves the allocation. The
                // minimum of 1 keeps the pointer valid for an empty key at offset 0.
                std::vector<uint8_t> holder(std::max<size_t>(off + len, 1));
                if (len)
                    std::memcpy(holder.data() + off, pattern, len);
                ASSERT_EQ(hashlittle(holder.data() + off, len, init), want)
                    << "len " << len << " offset " << off << " init " << init;
            }
        }
    }
}
