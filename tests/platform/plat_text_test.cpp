// Platform text helpers: UTF-8 decoding and comparison, Unicode classes, IPv4 text and the
// bounded string helpers.
#include "platform/plat_text.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <string>

namespace {
// Views the characters as unsigned bytes without copying them, so the string must outlive the use
// of the pointer.
const uint8_t *bytes(const char *s) {
    return reinterpret_cast<const uint8_t *>(s);
}
} // namespace

TEST(PlatText, Utf8DecodeRefusesBadLeadsAndTruncatedSequences) {
    struct Case {
        std::string text;
        int want_length;
        uint32_t want_cp;
    };
    // Length 0 stands for a refusal. For the euro sign, E2 82 AC gives 2 shifted by 12, plus 2
    // shifted by 6, plus 0x2C, which is 0x20AC. The C3 row is written as two literals because a
    // hex escape would otherwise take the A as another digit.
    const Case cases[] = {
        {"A", 1, 0x41},
        {"\xC3\xA9", 2, 0xE9},
        {"\xE2\x82\xAC", 3, 0x20AC},
        {"\xF0\x9F\x98\x80", 4, 0x1F600},
        {"\xF8\x88\x80\x80\x80", 0, 0}, // five-byte form
        {"\xFC\x84\x80\x80\x80\x80", 0, 0},
        {"\xFF", 0, 0},
        {"\x80", 0, 0},         // a trail byte alone
        {"\xE2\x82", 0, 0},     // truncated
        {"\xF0\x9F\x98", 0, 0}, // truncated
        {"\xC3"
         "A",
         0, 0}, // trail missing
        {"", 0, 0},
    };
    for (const Case &c : cases) {
        uint32_t cp = 0;
        EXPECT_EQ(plat_utf8_decode(bytes(c.text.data()), c.text.size(), &cp), c.want_length)
            << c.text;
        // The code point is compared just for accepted sequences, so its value after a refusal is
        // left open.
        if (c.want_length > 0) {
            EXPECT_EQ(cp, c.want_cp) << c.text;
        }
    }
    // The table is indexed by the first byte and gives how many bytes should follow. Trail bytes
    // such as BF and the leads from F8 up give 0, so a 0 alone does not mean that the byte is
    // ASCII.
    EXPECT_EQ(utf8_countTrailBytes[0x41], 0);
    EXPECT_EQ(utf8_countTrailBytes[0xBF], 0);
    EXPECT_EQ(utf8_countTrailBytes[0xC2], 1);
    EXPECT_EQ(utf8_countTrailBytes[0xEF], 2);
    EXPECT_EQ(utf8_countTrailBytes[0xF7], 3);
    for (int b = 0xF8; b <= 0xFF; b++)
        EXPECT_EQ(utf8_countTrailBytes[b], 0) << b;
}

TEST(PlatText, UnicodeClassesAndSimpleFolding) {
    struct Case {
        uint32_t cp;
        bool space, punct;
        uint32_t folded;
    };
    // Folding maps one code point to one code point, yet the encoded length may change: the Kelvin
    // sign takes three bytes and its fold takes one. 0x110000 lies just past the last Unicode code
    // point, belongs to neither class and folds to itself.
    const Case cases[] = {
        {'A', false, false, 'a'},
        {'a', false, false, 'a'},
        {' ', true, false, ' '},
        {'\t', true, false, '\t'},
        {0x3000, true, false, 0x3000}, // ideographic space
        {'!', false, true, '!'},
        {0x3001, false, true, 0x3001}, // ideographic comma
        {0xC9, false, false, 0xE9},    // E with acute
        {0x3A3, false, false, 0x3C3},  // capital sigma
        {0x212A, false, false, 'k'},   // Kelvin sign
        {0x1E9E, false, false, 0xDF},  // capital sharp s: simple fold, one code point
        {0x110000, false, false, 0x110000},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(vq_u_isspace(c.cp) != 0, c.space) << std::hex << c.cp;
        EXPECT_EQ(vq_u_ispunct(c.cp) != 0, c.punct) << std::hex << c.cp;
        EXPECT_EQ(vq_u_simple_fold_case(c.cp), c.folded) << std::hex << c.cp;
    }
}

TEST(PlatText, Utf8Compare) {
    struct Case {
        const char *name;
        std::string text, pattern;
        int flags;
        int want_result;
        size_t want_consumed, want_matched;
    };
    const int CI = VQ_UTF8_CASELESS, BACK = VQ_UTF8_BACKWARDS;
    // Result 0 means the whole pattern matched. The consumed count is in text bytes and the
    // matched count in pattern bytes, so they can differ: the Kelvin sign uses three text bytes
    // against one for k, giving 6 and 4. On a mismatch the counts cover whole characters, so C3 A9
    // against C3 A8 gives 0 although the first bytes agree. Backwards, counting starts at the
    // ends: world against xorld shares 4.
    const Case cases[] = {
        {"exact prefix", "hello world", "hello", 0, 0, 5, 5},
        {"case differs", "Hello", "hello", 0, 1, 0, 0},
        {"caseless", "HeLLo world", "hello", CI, 0, 5, 5},
        {"partial", "help", "hello", 0, 1, 3, 3},
        {"text too short", "hel", "hello", 0, 1, 3, 3},
        {"empty pattern", "abc", "", 0, 0, 0, 0},
        {"caseless multibyte", "\xC3\x89t\xC3\xA9!", "\xC3\xA9T\xC3\x89", CI, 0, 5, 5},
        {"Kelvin sign folds to k", "\xE2\x84\xAAiss", "kiss", CI, 0, 6, 4},
        {"stops inside a character", "\xC3\xA9", "\xC3\xA8", 0, 1, 0, 0},
        {"invalid bytes compare as bytes",
         "\xFF"
         "a",
         "\xFF"
         "A",
         CI, 0, 2, 2},
        {"backwards", "hello world", "world", BACK, 0, 5, 5},
        {"backwards caseless", "hello WORLD", "world", BACK | CI, 0, 5, 5},
        {"backwards partial", "hello world", "xorld", BACK, 1, 4, 4},
        {"backwards multibyte", "caf\xC3\xA9", "F\xC3\x89", BACK | CI, 0, 3, 3},
        {"backwards Kelvin", "ok\xE2\x84\xAA", "KK", BACK | CI, 0, 4, 2},
        {"backwards stray trail", "a\x80", "a\x80", BACK, 0, 2, 2},
    };
    for (const Case &c : cases) {
        // Neither count is expected to be 99, so a call that leaves one unset fails the row.
        size_t consumed = 99, matched = 99;
        int r = vq_utf8_compare(bytes(c.text.data()), c.text.size(), &consumed,
                                bytes(c.pattern.data()), c.pattern.size(), &matched, c.flags);
        EXPECT_EQ(r, c.want_result) << c.name;
        EXPECT_EQ(consumed, c.want_consumed) << c.name;
        EXPECT_EQ(matched, c.want_matched) << c.name;
    }
}

TEST(PlatText, Ipv4Text) {
    struct Case {
        const char *text;
        int valid;
        uint32_t host_order;
    };
    // The check takes exactly four decimal parts and nothing around them. A leading or trailing
    // space, an empty part, a hex prefix and a leading zero as in 01 are all refused.
    const Case cases[] = {
        {"1.2.3.4", 1, 0x01020304}, {"255.255.255.255", 1, 0xFFFFFFFF},
        {"0.0.0.0", 1, 0},          {"10.0.0.255", 1, 0x0A0000FF},
        {"256.1.1.1", 0, 0},        {"1.2.3", 0, 0},
        {"1.2.3.4.5", 0, 0},        {"1.2.3.4 ", 0, 0},
        {" 1.2.3.4", 0, 0},         {"1..3.4", 0, 0},
        {"a.b.c.d", 0, 0},          {"", 0, 0},
        {"0x1.2.3.4", 0, 0},        {"01.2.3.4", 0, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(VQ_IsIpAddr(c.text), c.valid) << c.text;
        if (c.valid) {
            EXPECT_EQ(ntohl(VQ_IpStringToIpAddr(c.text)), c.host_order) << c.text;
        }
    }
    EXPECT_EQ(VQ_IsIpAddr(nullptr), 0);
}

TEST(PlatText, BoundedStringHelpers) {
    char buf[4];
    // Filling the buffer first means that the terminator found below must have been written by the
    // call.
    memset(buf, 'z', sizeof buf);
    // The return value is the full length, 6, while the buffer keeps three characters and the
    // terminator. A result not below the buffer size therefore signals truncation.
    EXPECT_EQ(VqSnprintf(buf, sizeof buf, "%s", "abcdef"), 6);
    EXPECT_STREQ(buf, "abc");
    // A null buffer of size 0 just measures the text.
    EXPECT_EQ(VqSnprintf(nullptr, 0, "%d", 12345), 5);

    // The bound caps the result, and a null string counts as empty.
    EXPECT_EQ(VqStrnlen("abcdef", 3), 3u);
    EXPECT_EQ(VqStrnlen("ab", 10), 2u);
    EXPECT_EQ(VqStrnlen(nullptr, 10), 0u);

    struct Case {
        const char *text;
        uint64_t want;
    };
    // Leading spaces are skipped, parsing stops at the first character that is not a digit, and
    // text without leading digits gives 0. One past the 64-bit maximum stays at the maximum
    // instead of wrapping to 0. The last row, 2 to the 32nd, shows that the value is not cut to 32
    // bits.
    const Case cases[] = {
        {"0", 0},
        {"42", 42},
        {"  42", 42},
        {"12abc", 12},
        {"", 0},
        {"abc", 0},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", UINT64_MAX}, // saturates
        {"4294967296", 4294967296ULL},
    };
    for (const Case &c : cases)
        EXPECT_EQ(vq_atoui64(c.text), c.want) << c.text;
}
