// MD5 over libcrypto: the published test vectors, a digest fed in pieces, and a context that
// is released by Final whatever came before.
#include "platform/vqbcrypt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Feeds the pieces in order through one context and returns the digest as 32 lower-case hex
// digits. The state size is asked for at run time, so the caller needs no knowledge of the layout.
// A failing step returns its name, which then shows up in the digest comparison.
std::string md5_hex(const std::vector<std::string> &pieces) {
    std::vector<uint8_t> state((size_t)vqMD5StateSize());
    if (vqMD5Init(state.data()) != 0)
        return "init failed";
    for (const std::string &p : pieces)
        if (vqMD5Update(state.data(), p.data(), p.size()) != 0)
            return "update failed";
    uint8_t d[16];
    if (vqMD5Final(state.data(), d) != 0)
        return "final failed";
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : d) {
        // The high half of the byte comes first, so 0xD4 becomes d4.
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

TEST(VqMd5, PublishedVectorsAndPiecewiseFeeding) {
    // The split row must give the same digest as abc in one piece: neither the piece boundaries
    // nor an empty update may change the result.
    struct Case {
        std::vector<std::string> pieces;
        const char *digest;
    } cases[] = {
        {{""}, "d41d8cd98f00b204e9800998ecf8427e"},
        {{"abc"}, "900150983cd24fb0d6963f7d28e17f72"},
        {{"a", "", "bc"}, "900150983cd24fb0d6963f7d28e17f72"},
        {{"message digest"}, "f96b697d7cb7938d525a2f31aaf161d0"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(md5_hex(c.pieces), c.digest);
}

TEST(VqMd5, FinalReleasesTheContextOnce) {
    std::vector<uint8_t> state((size_t)vqMD5StateSize());
    ASSERT_EQ(vqMD5Init(state.data()), 0);
    uint8_t d[16];
    // Final ends the life of the context, so both a second Final and a later Update must report
    // -1. Another Init is needed before the state can be used again.
    EXPECT_EQ(vqMD5Final(state.data(), d), 0);
    EXPECT_EQ(vqMD5Final(state.data(), d), -1); // nothing held any more
    EXPECT_EQ(vqMD5Update(state.data(), "x", 1), -1);
    EXPECT_EQ(vqMD5Init(nullptr), -1);
}

} // namespace
