// The PCRE blob: round trips over flat, scatter and shared-memory readers, duplication, the
// checks that keep a damaged blob away from PCRE, and the fail-injection sweeps.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/zelk_shmem.h"
#include "pattern/zelk_pcre.h"
#include "pattern/zelk_pcre_opcodes.h"
#include "pcre_fixture.h"
#include "support/alloc_failures.h"
#include "support/output_capture.h"
#include "zelk_vbuf.h"

using pcre_test::PcreTest;
using pcre_test::Recorder;

namespace {

// Between them the subjects give matches to plain, class and UTF-8 patterns. The third holds
// two-byte characters, and the last is empty, where a pattern such as a? can still match.
const char *const kSubjects[] = {"xxabcxx", "a12b cd", "zz\xc3\xa9\xc3\xa9\xc3\xbc", "ab", ""};

// A blob and where its fields sit.
struct Blob {
    std::vector<uint8_t> bytes;
    // n is the length of the compiled block and s that of the study data. The layout is the word
    // n, the block, the word s, the study word, the study data, the handle flags and the magic,
    // with eight more bytes behind it.
    uint32_t n = 0, s = 0;
    uint32_t block() const { return 4; }
    uint32_t study_size() const { return 4 + n; }
    uint32_t study_word() const { return 8 + n; }
    uint32_t study() const { return 12 + n; }
    uint32_t flags() const { return 12 + n + s; }
    uint32_t magic() const { return 16 + n + s; }
    uint32_t code() const { // the first opcode: the block has no name table here
        return block() + sizeof(zk_pcre::real_pcre_header);
    }
    // Copying bytes avoids an unaligned access, since the fields behind the block start wherever n
    // puts them. Writing a length here leaves the members n and s alone, so the offsets still
    // describe the original layout after a field is damaged.
    void put32(uint32_t at, uint32_t v) { std::memcpy(&bytes[at], &v, 4); }
    uint32_t get32(uint32_t at) const {
        uint32_t v;
        std::memcpy(&v, &bytes[at], 4);
        return v;
    }
};

Blob blob_of(zelk_pcre_handle *h) {
    Blob b;
    int size = zelk_pcre_get_serialized_size(h);
    EXPECT_GT(size, 0);
    // A size of zero or below is an error, and the empty blob keeps it from being used as a
    // length.
    if (size <= 0)
        return b;
    b.bytes.resize(size);
    uint8_t *cursor = b.bytes.data();
    uint32_t left = size;
    EXPECT_EQ(zelk_pcre_serialize(h, &cursor, &left), 0);
    // Nothing may be left over: the announced size has to be exactly what serialising writes.
    EXPECT_EQ(left, 0u);
    // n must be set first, because study_size() is computed from it.
    b.n = b.get32(0);
    b.s = b.get32(b.study_size());
    return b;
}

// A blob to read, flat or from a scatter buffer cut into chunks of the given size (made
// up front, so a fail-injection sweep sees only the engine's allocations).
struct Source {
    // Holds the bytes for as long as the scatter buffer exists, and lets the caller's vector go.
    std::vector<uint8_t> copy;
    zelk_vbuf *vb = nullptr;
    Source(const std::vector<uint8_t> &bytes, uint32_t chunk) : copy(bytes) {
        // Chunk 0 means flat: no scatter buffer is made, and the reader gets a null one.
        if (!chunk)
            return;
        vb = zelk_vbuf_create(1 << 20, 0);
        // The last chunk takes what remains: ten bytes in chunks of seven become seven and three.
        for (size_t at = 0; at < copy.size(); at += chunk)
            EXPECT_EQ(zelk_vbuf_add_buffer_ex(vb, copy.data() + at,
                                              std::min<size_t>(chunk, copy.size() - at), nullptr,
                                              0),
                      0);
    }
    ~Source() { zelk_vbuf_destroy(vb); }
    // Cursor, remaining length and iterator are created anew for each call, so one Source can be
    // read many times, as the fail-injection sweep does.
    zelk_pcre_handle *read(void *shmem = nullptr) {
        uint8_t *cursor = copy.data();
        uint32_t left = static_cast<uint32_t>(copy.size());
        zelk_vbuf_iter it{};
        zelk_deserialize_reader r{&cursor, &left, vb, &it, shmem};
        return static_cast<zelk_pcre_handle *>(zelk_pcre_deserialize(nullptr, &r));
    }
};

zelk_pcre_handle *load(const std::vector<uint8_t> &bytes, uint32_t chunk = 0,
                       void *shmem = nullptr) {
    // The source is gone when this returns, so the tests also show that a loaded handle does not
    // lean on the bytes it was read from.
    Source src(bytes, chunk);
    return src.read(shmem);
}

std::vector<uint32_t> reports(zelk_pcre_handle *h, const std::string &subject) {
    Recorder rec;
    const uint8_t *bufs[1] = {reinterpret_cast<const uint8_t *>(subject.data())};
    uint32_t lens[1] = {static_cast<uint32_t>(subject.size())};
    EXPECT_EQ(
        zelk_pcre_exec(h, bufs, lens, 1, nullptr, 0, nullptr, ZELK_PM_EXEC_ALL_MATCHES, &rec.ctx),
        0);
    return rec.offsets();
}

struct Pattern {
    const char *text;
    uint32_t flags;
};
// The set varies what the blob holds: a? has no study data, the UTF-8 patterns carry options and
// wide classes, and the named group adds a name table to the block.
const Pattern kPatterns[] = {
    {"abc", 0},
    {"a?", 0},
    {"a[^x]{2,5}b|cd", 0},
    {"\xc3\xa9+\xc3\xbc", ZELK_PM_PATT_UTF8},
    {"(?<n>a)b", 0},
    {"[\\x{100}-\\x{200}\\p{Lu}]x", ZELK_PM_PATT_UTF8},
    {"(?:ab)?c|(ab)??d|x(?:ab){0}y", 0}, // zero repeats before groups
};

int shmem_context; // any non-NULL context: user space ignores it

} // namespace

// The tests destroy the handles they load or duplicate, but leave those from compile() to the
// fixture.
class PcreImageTest : public PcreTest {};

TEST_F(PcreImageTest, RoundTripKeepsMatchesAndStatistics) {
    for (const Pattern &p : kPatterns) {
        zelk_pcre_handle *h = compile(p.text, p.flags);
        ASSERT_NE(h, nullptr) << p.text;
        Blob b = blob_of(h);
        size_t n = 0, s = 0;
        pcre_fullinfo(h->re, h->extra, PCRE_INFO_SIZE, &n);
        pcre_fullinfo(h->re, h->extra, PCRE_INFO_STUDYSIZE, &s);
        // The fixed part is 28 bytes: five words, namely both lengths, the study word, the flags
        // and the magic, plus the eight bytes at the end.
        EXPECT_EQ(b.bytes.size(), n + s + 28) << p.text;
        EXPECT_EQ(b.get32(b.magic()), 0x53525a53u);
        // The word 0x53525a53 is stored low byte first, 53 5a 52 53, which reads SZRS.
        EXPECT_EQ(std::memcmp(&b.bytes[b.magic()], "SZRS", 4), 0);
        EXPECT_GT(h->stats.memory, 0u);
        // Chunks of one byte split every word and structure across buffers, and chunks of seven
        // make the splits fall at shifting positions. 0 is the flat reader.
        for (uint32_t chunk : {0u, 1u, 7u}) {
            for (void *shmem :
                 {static_cast<void *>(nullptr), static_cast<void *>(&shmem_context)}) {
                zelk_pcre_handle *copy = load(b.bytes, chunk, shmem);
                ASSERT_NE(copy, nullptr) << p.text << " chunk " << chunk;
                EXPECT_EQ(copy->stats.memory, h->stats.memory);
                EXPECT_EQ(copy->flags, h->flags);
                EXPECT_EQ(zelk_pcre_is_valid(copy), 1);
                for (const char *subject : kSubjects)
                    EXPECT_EQ(reports(copy, subject), reports(h, subject)) << p.text << subject;
                if (shmem) {
                    // Block and study data share one region, with the study data starting at a
                    // multiple of four: n = 61 and s = 44 would give 64 + 44 = 108. Without study
                    // data there is no rounding and the length is n.
                    EXPECT_EQ(zelk_shmem_length(copy->re), s ? ((n + 3) & ~3u) + s : n);
                }
                // Serialising the copy must give back the same bytes, so nothing is lost or
                // normalised on loading.
                EXPECT_EQ(blob_of(copy).bytes, b.bytes);
                // The handle has to be released with the same context it was loaded with, as that
                // decides which kind of memory it lives in.
                zelk_pcre_destroy(copy, shmem);
            }
        }
    }
    zelk_pcre_handle *unstudied = compile("a?");
    Blob b = blob_of(unstudied);
    EXPECT_EQ(b.s, 0u);
    EXPECT_EQ(b.get32(b.study_word()), 0u);
    zelk_pcre_handle *copy = load(b.bytes);
    ASSERT_NE(copy, nullptr);
    // The extra structure is there even without study data, but it must not claim to have some: a
    // null pointer with a flag set would mislead PCRE.
    EXPECT_EQ(copy->extra->study_data, nullptr);
    EXPECT_EQ(copy->extra->flags, 0u);
    zelk_pcre_destroy(copy, nullptr);
    Blob studied = blob_of(compile("abc"));
    // The damage table further down relies on this pattern having 44 bytes of study data and a
    // study word of 1.
    EXPECT_EQ(studied.s, 44u);
    EXPECT_EQ(studied.get32(studied.study_word()), 1u);
}

TEST_F(PcreImageTest, BacktrackingFlagTravels) {
    // Must be 0 before compiling, because the choice of matcher is recorded in the handle's flags,
    // which are then 1.
    zelk_pm_pcre_use_dfa_exec = 0;
    zelk_pcre_handle *h = compile("a(?=b)");
    ASSERT_NE(h, nullptr);
    Blob b = blob_of(h);
    EXPECT_EQ(b.get32(b.flags()), 1u);
    zelk_pcre_handle *copy = load(b.bytes);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->flags, 1u);
    // The first a is followed by b and the second by c. The reported offset is that of the last
    // matched byte, 0, since the lookahead does not consume the b.
    EXPECT_EQ(reports(copy, "abac"), std::vector<uint32_t>{0});
    zelk_pcre_destroy(copy, nullptr);
}

TEST_F(PcreImageTest, Duplicate) {
    zelk_pcre_handle *h = compile("a[^x]{2,5}b|cd");
    ASSERT_NE(h, nullptr);
    // Taken after compiling, so the total includes the original handle and returning to it means
    // that the duplicate left nothing behind.
    int start = zelk_pmglob_memory_get_alloc_total();
    for (void *shmem : {static_cast<void *>(nullptr), static_cast<void *>(&shmem_context)}) {
        auto *d = static_cast<zelk_pcre_handle *>(zelk_pcre_duplicate(nullptr, h, shmem));
        ASSERT_NE(d, nullptr);
        // The duplicate needs its own compiled block, since it is destroyed while the original
        // stays in use.
        EXPECT_NE(d->re, h->re);
        EXPECT_EQ(reports(d, "a12b cd"), reports(h, "a12b cd"));
        zelk_pcre_destroy(d, shmem);
        EXPECT_EQ(zelk_pmglob_memory_get_alloc_total(), start);
    }
    EXPECT_EQ(zelk_pcre_duplicate(nullptr, nullptr, nullptr), nullptr);
}

TEST_F(PcreImageTest, SerializeRefusesASmallBuffer) {
    zelk_pcre_handle *h = compile("abc");
    ASSERT_NE(h, nullptr);
    int size = zelk_pcre_get_serialized_size(h);
    // The filler makes any write visible, even one that would be followed by an error.
    std::vector<uint8_t> out(size, 0xee);
    uint8_t *cursor = out.data();
    // One byte short is the tightest refusal. Cursor, length and buffer must all be unchanged, so
    // the size is checked before the first write.
    uint32_t left = size - 1;
    OutputCapture capture;
    plat_td_set_all_printable(ZELK_DEBUG_SEVERITY_ERR);
    EXPECT_EQ(zelk_pcre_serialize(h, &cursor, &left), -1);
    EXPECT_EQ(cursor, out.data());
    EXPECT_EQ(left, static_cast<uint32_t>(size - 1));
    EXPECT_EQ(out, std::vector<uint8_t>(size, 0xee));
    EXPECT_TRUE(capture.contains("output buffer is not big enough: needed size"));
    EXPECT_EQ(zelk_pcre_serialize(nullptr, &cursor, &left), -1);
    EXPECT_TRUE(capture.contains("invalid parameters: pcre_handle = "));
    EXPECT_EQ(zelk_pcre_get_serialized_size(nullptr), -4);
}

TEST_F(PcreImageTest, EachDamagedFieldHasItsReason) {
    Blob abc = blob_of(compile("abc"));
    Blob opt = blob_of(compile("a?"));
    ASSERT_EQ(abc.s, 44u);
    ASSERT_EQ(opt.s, 0u);
    // abc compiles to BRA CHAR a CHAR b CHAR c KET END.
    ASSERT_EQ(abc.bytes[abc.code()], zk_pcre::OP_BRA);
    // The two bytes after OP_BRA hold the distance to its OP_KET, high byte first and counted from
    // OP_BRA. Here it is 9: three bytes for OP_BRA and two for each of three characters. OP_KET
    // takes three bytes itself, so OP_END is at offset 12.
    uint32_t ket = abc.code() + ((abc.bytes[abc.code() + 1] << 8) | abc.bytes[abc.code() + 2]);
    ASSERT_EQ(abc.bytes[ket], zk_pcre::OP_KET);
    uint32_t end = ket + 3;
    ASSERT_EQ(abc.bytes[end], zk_pcre::OP_END);

    struct Case {
        const char *name;
        const Blob *base;
        // Works on a copy of the base, so rows don't affect one another. Some rows capture by
        // reference to use ket and end from above.
        std::function<void(Blob &)> damage;
        const char *reason;
    } cases[] = {
        {"magic", &abc, [](Blob &b) { b.bytes[b.block()] ^= 1; }, "header magic"},
        {"size", &abc, [](Blob &b) { b.put32(b.block() + 4, b.n + 1); }, "header size"},
        {"mode", &abc, [](Blob &b) { b.bytes[b.block() + 12] = 0x2; }, "code unit mode"},
        {"tables", &abc, [](Blob &b) { b.bytes[b.block() + 48] = 0x10; }, "table pointers"},
        {"nullpad", &abc, [](Blob &b) { b.bytes[b.block() + 63] = 0x10; }, "table pointers"},
        {"options", &abc, [](Blob &b) { b.bytes[b.block() + 9] |= 0x20; },
         "options"}, // no UTF-8 check,
        {"name table", &abc, [](Blob &b) { b.bytes[b.block() + 34] = 0xff; },
         "name table outside the block"},
        {"study word 1 without data", &opt, [](Blob &b) { b.put32(b.study_word(), 1); },
         "study word"},
        {"study word 0x8", &abc, [](Blob &b) { b.put32(b.study_word(), 8); }, "study word"},
        {"study word 0 with data", &abc, [](Blob &b) { b.put32(b.study_word(), 0); }, "study word"},
        {"S = 45", &abc, [](Blob &b) { b.put32(b.study_size(), 45); }, "study size"},
        {"study size field", &abc, [](Blob &b) { b.put32(b.study(), 40); }, "study size"},
        {"study flags", &abc, [](Blob &b) { b.bytes[b.study() + 4] |= 0x4; }, "study flags"},
        {"handle flags 2", &abc, [](Blob &b) { b.put32(b.flags(), 2); }, "handle flags"},
        {"unknown opcode", &abc, [](Blob &b) { b.bytes[b.code() + 3] = 200; }, "unknown opcode"},
        {"link out of the code", &abc, [](Blob &b) { b.bytes[b.code() + 1] = 0x7f; },
         "link out of the code"},
        {"link onto an operand", &abc, [](Blob &b) { b.bytes[b.code() + 2] -= 1; },
         "link out of the code"},
        {"ket back-link", &abc, [&](Blob &b) { b.bytes[ket + 2] += 2; }, "link out of the code"},
        {"an item before the group", &abc,
         [](Blob &b) {
             // A class repeat standing first, then OP_END: its count would be read as the
             // group's link.
             const uint8_t code[] = {zk_pcre::OP_CRSTAR + 6, 0x83, 0x4c, 0x1e, 0x00,
                                     zk_pcre::OP_END};
             // Only the first bytes are replaced. The rest of the original code remains behind the
             // new OP_END, so the block keeps its length and the header still agrees with it.
             std::memcpy(b.bytes.data() + b.code(), code, sizeof code);
         },
         "code is not one group"},
        {"a zero repeat before a character", &abc,
         [](Blob &b) {
             // CHAR b becomes BRAMINZERO and a class repeat: the matchers would read the next
             // item's bytes as a group's link.
             b.bytes[b.code() + 5] = zk_pcre::OP_BRAMINZERO;
             // OP_BRA fills offsets 0 to 2 and CHAR a 3 to 4, so 5 and 6 are the opcode and the
             // operand of CHAR b. Two single items take the place of one pair and what follows
             // stays aligned.
             b.bytes[b.code() + 6] = zk_pcre::OP_CRSTAR;
         },
         "zero repeat not before a group"},
        {"a conditional group without its condition", &abc,
         [](Blob &b) {
             // COND CHAR a CHAR b CHAR c KET END: a character where the condition stands.
             using namespace zk_pcre;
             // Thirteen bytes, as many as the original. The links of 9 are correct for this
             // layout, so the missing condition is what gets reported.
             const uint8_t code[] = {OP_COND, 0,   9,      OP_CHAR, 'a', OP_CHAR, 'b',
                                     OP_CHAR, 'c', OP_KET, 0,       9,   OP_END};
             std::memcpy(b.bytes.data() + b.code(), code, sizeof code);
         },
         "conditional group without its condition"},
        {"items after the group", &abc,
         [](Blob &b) {
             // BRA CHAR a KET, then CHAR b ALLANY ALLANY END: as long as abc's code.
             using namespace zk_pcre;
             // OP_KET is at offset 5 and both links say 5, so the group itself is well formed. The
             // code still ends with OP_END at offset 12, which leaves the extra items as the sole
             // reason to refuse it.
             const uint8_t code[] = {OP_BRA, 0,       5,   OP_CHAR,   'a',       OP_KET, 0,
                                     5,      OP_CHAR, 'b', OP_ALLANY, OP_ALLANY, OP_END};
             std::memcpy(b.bytes.data() + b.code(), code, sizeof code);
         },
         "code is not one group"},
        {"OP_END overwritten", &abc,
         [&](Blob &b) {
             // Overwrites up to the end of the block, so the walk cannot find another end marker
             // in the bytes behind the code.
             for (uint32_t i = end; i < b.block() + b.n; ++i)
                 b.bytes[i] = zk_pcre::OP_ALLANY;
         },
         "OP_END not reached"},
    };
    int start = zelk_pmglob_memory_get_alloc_total();
    plat_td_set_all_printable(ZELK_DEBUG_SEVERITY_INFO);
    for (const Case &c : cases) {
        Blob b = *c.base;
        c.damage(b);
        for (uint32_t chunk : {0u, 5u}) {
            // A new capture for each load, so a message from an earlier row or reader cannot
            // satisfy the check.
            OutputCapture capture;
            EXPECT_EQ(load(b.bytes, chunk), nullptr) << c.name;
            // The full line with its newline is compared, so a reason that merely starts the same
            // way does not pass. A row must be refused for its own reason and not by some other
            // check.
            std::string expected =
                std::string("zelk_pcre_deserialize: Invalid PCRE image: ") + c.reason + "\n";
            EXPECT_TRUE(capture.contains(expected)) << c.name << ": " << capture.text();
            EXPECT_EQ(zelk_pmglob_memory_get_alloc_total(), start) << c.name;
        }
    }
    Blob b = abc;
    // The magic is stored low byte first, so replacing its first byte by X, 0x58, turns 53525a53
    // into 53525a58 in the message.
    b.bytes[b.magic()] = 'X';
    OutputCapture capture;
    EXPECT_EQ(load(b.bytes), nullptr);
    EXPECT_TRUE(capture.contains("zelk_pcre_deserialize: Wrong serialization magic (53525a58) at "
                                 "the buffer\n"))
        << capture.text();
    b = abc;
    // A block length of zero is refused with a message of its own, before the image checks.
    b.put32(0, 0);
    EXPECT_EQ(load(b.bytes), nullptr);
    EXPECT_TRUE(capture.contains("zelk_pcre_deserialize: Error wrong temp_size\n"));
    EXPECT_EQ(zelk_pmglob_memory_get_alloc_total(), start);
}

TEST_F(PcreImageTest, ShortImagesFailCleanly) {
    Blob b = blob_of(compile("a[^x]{2,5}b|cd"));
    int start = zelk_pmglob_memory_get_alloc_total();
    // Tries each proper prefix, so the image ends once inside and once between all of its fields.
    // The complete blob is left out because it would load.
    for (size_t cut = 0; cut < b.bytes.size(); ++cut) {
        std::vector<uint8_t> part(b.bytes.begin(), b.bytes.begin() + cut);
        for (uint32_t chunk : {0u, 3u}) {
            // An empty prefix has no chunk to add, so it is tried with the flat reader alone.
            if (chunk && cut == 0)
                continue;
            EXPECT_EQ(load(part, chunk), nullptr) << "cut at " << cut;
            EXPECT_EQ(zelk_pmglob_memory_get_alloc_total(), start) << "cut at " << cut;
        }
    }
    // A length word larger than what remains is refused before anything is allocated.
    Blob big = b;
    big.put32(0, 0x7fffffff);
    OutputCapture capture;
    plat_td_set_all_printable(ZELK_DEBUG_SEVERITY_INFO);
    EXPECT_EQ(load(big.bytes), nullptr);
    EXPECT_TRUE(capture.contains("Invalid PCRE image: short image\n"));
}

TEST_F(PcreImageTest, ByteSweepNeverReachesPcreWithBadCode) {
    std::string subject;
    const char *pieces[] = {"xabcab", "a12b", " cd ", "\xc3\xa9\xc3\xa9\xc3\xbc", "aXYZb", "z\n"};
    // One round of pieces is 27 bytes. 37 rounds give 999, and five more pieces add 25, so the
    // text is exactly 1024 bytes long and ends behind aXYZb, between two characters. The UTF-8
    // pattern needs a subject made of whole characters.
    for (int i = 0; subject.size() < 1024; ++i)
        subject += pieces[i % 6];
    subject.resize(1024);
    while ((static_cast<uint8_t>(subject.back()) & 0xc0) == 0x80 ||
           static_cast<uint8_t>(subject.back()) >= 0xc0)
        subject.back() = 'q';
    int start = zelk_pmglob_memory_get_alloc_total();
    int loaded = 0, refused = 0;
    for (const Pattern &p : {kPatterns[0], kPatterns[2], kPatterns[3]}) {
        Blob b = blob_of(compile(p.text, p.flags));
        // The handle just compiled stays allocated, so the baseline has to be read again for each
        // pattern.
        start = zelk_pmglob_memory_get_alloc_total();
        for (size_t at = 0; at < b.bytes.size(); ++at) {
            for (int variant = 0; variant < 2; ++variant) {
                std::vector<uint8_t> bytes = b.bytes;
                // One variant flips all bits of the byte and the other clears it. Where the byte
                // is already 0 the second variant is the undamaged blob, which has to load.
                bytes[at] = variant ? 0 : bytes[at] ^ 0xff;
                zelk_pcre_handle *h = load(bytes);
                // Some damage leaves a well-formed image, so loading is allowed. The handle must
                // then run over the subject without harm; its matches are not compared, as the
                // pattern may have changed.
                if (h) {
                    ++loaded;
                    Recorder rec;
                    const uint8_t *bufs[1] = {reinterpret_cast<const uint8_t *>(subject.data())};
                    uint32_t lens[1] = {static_cast<uint32_t>(subject.size())};
                    zelk_pcre_exec(h, bufs, lens, 1, nullptr, 0, nullptr, ZELK_PM_EXEC_ALL_MATCHES,
                                   &rec.ctx);
                    zelk_pcre_destroy(h, nullptr);
                } else {
                    ++refused;
                }
                // Checked after both outcomes. ASSERT ends the sweep at the first leak, because
                // the later totals would be off as well.
                ASSERT_EQ(zelk_pmglob_memory_get_alloc_total(), start) << p.text << " byte " << at;
            }
        }
    }
    // Both counters must have moved, otherwise the sweep would have exercised only one of the two
    // paths.
    EXPECT_GT(loaded, 0);
    EXPECT_GT(refused, 0);
}

TEST_F(PcreImageTest, FailInjectionOverTheImageSide) {
    zelk_pcre_handle *h = compile("a[^x]{2,5}b|cd");
    ASSERT_NE(h, nullptr);
    Blob b = blob_of(h);
    // Serialising is expected to succeed in each run and to write the same bytes, so it must not
    // depend on an allocation that can fail.
    EXPECT_GE(with_alloc_failures([&] {
                  int size = zelk_pcre_get_serialized_size(h);
                  std::vector<uint8_t> out(size);
                  uint8_t *cursor = out.data();
                  uint32_t left = size;
                  EXPECT_EQ(zelk_pcre_serialize(h, &cursor, &left), 0);
                  EXPECT_EQ(out, b.bytes);
              }),
              1);
    for (uint32_t chunk : {0u, 6u}) {
        // Built outside the sweep and read again in each run, with null as a permitted result.
        Source src(b.bytes, chunk);
        for (void *shmem : {static_cast<void *>(nullptr), static_cast<void *>(&shmem_context)})
            EXPECT_GE(with_alloc_failures([&] {
                          zelk_pcre_handle *copy = src.read(shmem);
                          if (copy)
                              zelk_pcre_destroy(copy, shmem);
                      }),
                      3);
    }
    for (void *shmem : {static_cast<void *>(nullptr), static_cast<void *>(&shmem_context)})
        EXPECT_GE(with_alloc_failures([&] {
                      void *d = zelk_pcre_duplicate(nullptr, h, shmem);
                      if (d)
                          zelk_pcre_destroy(d, shmem);
                  }),
                  4);
}
