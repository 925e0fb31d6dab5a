// The WM word matcher through its engine slots: matching, control of the scan, the "HZRS"
// image, concurrent scans and the failure paths.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/zelk_alloc.h"
#include "platform/plat_os.h"
#include "pm/zelk_pm_engines.h"
#include "pm/zelk_wm_internal.h"
#include "support/alloc_failures.h"
#include "support/debug_topics.h"
#include "support/output_capture.h"
#include "support/pm_started.h"
#include "zelk_pmglob.h"
#include "zelk_us_adaptor.h"
#include "zelk_wm.h"

namespace {

// Compiles small phrase lists into WM handles and checks what scans, dumps, images and copies of
// those handles produce. Phrases go through make_list and compile into an owning Wm; run then
// scans a text with a fresh context, and record turns each callback into a Hit in the caller's
// Recorder. The image tests serialise a handle, edit or reload the bytes and compare images or the
// allocation total. The last part drives the same kind of phrases through the matcher core, with
// on_word filling a Calls record. Handles own their memory, while a Recorder or Calls must outlive
// the scan that points at it.
struct Phrase {
    std::string text;
    int id = 1;
    uint32_t flags = 0;
};

const uint32_t kCaseless = ZELK_PM_PATT_CASELESS;
const uint32_t kContinuous = ZELK_PM_PATT_CONTINUOUS;

// Lets unique_ptr release a handle on each exit path, including early returns from a failed
// assertion. unique_ptr skips the deleter for a null pointer, so a failed compile needs no special
// handling.
struct WmFree {
    void operator()(void *h) const { zelk_wm_destroy(h); }
};
using Wm = std::unique_ptr<void, WmFree>;

struct ListFree {
    void operator()(zelk_pmglob_patterns *l) const { zelk_pmglob_patterns_destroy(l); }
};

// Returns null when a string cannot be created or added, and the partly filled list is then freed
// by its unique_ptr. The allocation failure test depends on this, since either step can fail
// there.
std::unique_ptr<zelk_pmglob_patterns, ListFree> make_list(const std::vector<Phrase> &phrases) {
    std::unique_ptr<zelk_pmglob_patterns, ListFree> list(zelk_pmglob_patterns_create());
    for (const Phrase &p : phrases) {
        zelk_pmglob_string *s = zelk_pmglob_string_create(
            p.text.data(), static_cast<uint32_t>(p.text.size()), p.id, p.flags);
        if (!s || zelk_pmglob_patterns_add(list.get(), s) != 0) {
            // s may be null here because both failures share this branch, so the helper relies on
            // the destroy call accepting null.
            zelk_pmglob_string_destroy(s);
            return nullptr;
        }
        // The string is released straight after the add while the list lives on, so nothing later
        // may use s.
        zelk_pmglob_string_destroy(s);
    }
    return list;
}

// The list dies when this function returns, before the caller's first scan, so a handle has to
// work without the list it was built from. A null result means that either the list or the compile
// failed.
Wm compile(const std::vector<Phrase> &phrases, zelk_pm_error *err = nullptr) {
    auto list = make_list(phrases);
    if (!list)
        return nullptr;
    // Stands in when the caller passes no error object, so the compile gets an initialised one in
    // both cases.
    zelk_pm_error local;
    zelk_pm_error_init(&local);
    return Wm(zelk_wm_compile(list.get(), 0, err ? err : &local));
}

// What on_match saw.
struct Hit {
    // The middle four fields take the callback's info words in order. In "say hello world!" the
    // phrase "hello world" gives offset 14, its last byte, word 2, the 1-based number of its first
    // word, and start 4, the byte where it begins. count and last stay 0 for phrase hits and are
    // filled in the word count report, which carries id -1.
    uint32_t offset, word, start, count, last;
    int id;
    bool operator==(const Hit &) const = default;
};
// Gives the test framework readable text for a Hit when two vectors differ.
std::ostream &operator<<(std::ostream &os, const Hit &h) {
    return os << "{off " << h.offset << ", word " << h.word << ", start " << h.start << ", count "
              << h.count << ", last " << h.last << ", id " << h.id << "}";
}

struct Recorder {
    std::vector<Hit> hits;
    size_t stop_after = 0; // clears the continue flag at this many hits (0: never)
    size_t fail_at = 0;    // returns fail_value at this many hits (0: never)
    int fail_value = 5;
};

// Stores the hit before looking at the limits, so the hit that triggers a stop or an error is
// itself counted. The limits compare for equality, which means a later callback, such as the word
// count report, does not trigger them again.
int record(zelk_pm_exec_opq *ctx, uint32_t end, uint8_t *info, int id) {
    auto *r = static_cast<Recorder *>(ctx->user_data);
    uint32_t w[4];
    // Copying the bytes avoids any assumption about the alignment of info, which arrives as a
    // plain byte pointer.
    std::memcpy(w, info, sizeof w);
    r->hits.push_back({end, w[0], w[1], w[2], w[3], id});
    if (r->fail_at && r->hits.size() == r->fail_at)
        return r->fail_value;
    if (r->stop_after && r->hits.size() == r->stop_after)
        ctx->cont = 0;
    return 0;
}

// The context keeps a pointer to r, so r must outlive every scan that uses the returned value.
zelk_pm_exec_opq context(Recorder &r) {
    zelk_pm_exec_opq ctx{};
    zelk_pm_set_exec_opq(&ctx, record, &r, nullptr, -1, nullptr, nullptr, 1, 0, nullptr, nullptr, 0,
                         0, nullptr, -1, nullptr);
    return ctx;
}

int run(void *wm, const std::string &text, Recorder &r, uint32_t flags = 0) {
    // A new context for each scan matters because record may clear cont; reusing the context would
    // carry that stop into the next scan.
    zelk_pm_exec_opq ctx = context(r);
    return zelk_wm_exec(wm, reinterpret_cast<const uint8_t *>(text.data()),
                        static_cast<uint32_t>(text.size()), nullptr, 0, nullptr, flags, nullptr,
                        &ctx);
}

// Uses EXPECT rather than ASSERT because the fatal form can only be used in a function returning
// void.
std::vector<Hit> hits_of(void *wm, const std::string &text, uint32_t flags = 0) {
    Recorder r;
    EXPECT_EQ(run(wm, text, r, flags), 0);
    return r.hits;
}

zelk_wm *internals(void *h) {
    return static_cast<zelk_wm *>(h);
}

// "abc " x 70, then a 15-byte word at byte 280, then " abcd": 300 bytes.
std::string long_phrase() {
    std::string p;
    for (int i = 0; i < 70; ++i)
        p += "abc ";
    p += "longestwordhere abcd";
    return p;
}

// ---- 1. matching ----

TEST(WmMatch, PhrasesWordsAndCase) {
    struct Case {
        const char *name;
        Phrase phrase;
        std::string text;
        std::vector<Hit> expected; // with ZELK_PM_EXEC_MATCH_START
    };
    // The literal is split because a hex escape swallows every hex digit that follows, and the "e"
    // of "elvin" is one. The sharp s row below splits its text before "E" for the same reason.
    const std::string kelvin = "\xE2\x84\xAA"
                               "elvin";
    const std::string lp = long_phrase();
    // Offsets count bytes of the scanned text, not of the phrase. The Kelvin sign takes 3 bytes,
    // so "kelvin" ends at byte 7 of an 8-byte text, and the capital sharp s also takes 3, which
    // puts the final E at byte 7. Both continuous rows expect word 0. In "rock'n'roll" the
    // apostrophes delimit, so "roll" is word 3 and starts at byte 7.
    const Case cases[] = {
        {"phrase", {"hello world", 7}, "say hello world!", {{14, 2, 4, 0, 0, 7}}},
        {"glued on the left", {"hello world", 7}, "xhello world", {}},
        {"continuous inside a word", {"llo", 3, kContinuous}, "hello", {{4, 0, 2, 0, 0, 3}}},
        {"caseless", {"Hello", 1, kCaseless}, "HELLO", {{4, 1, 0, 0, 0, 1}}},
        {"case-sensitive", {"Hello", 1}, "HELLO", {}},
        {"capital sharp s folds simply",
         {"Straße", 1, kCaseless},
         "STRA\xE1\xBA\x9E"
         "E",
         {{7, 1, 0, 0, 0, 1}}},
        {"no full folding", {"Straße", 1, kCaseless}, "STRASSE", {}},
        {"kelvin sign: the text's bytes", {"kelvin", 1, kCaseless}, kelvin, {{7, 1, 0, 0, 0, 1}}},
        {"greek sigmas", {"σοφος", 1, kCaseless}, "ΣΟΦΟΣ", {{9, 1, 0, 0, 0, 1}}},
        {"apostrophes", {"roll", 1}, "rock'n'roll", {{10, 3, 7, 0, 0, 1}}},
        {"angle brackets", {"roll", 1}, "<b>roll</b>", {{6, 2, 3, 0, 0, 1}}},
        {"underscore", {"roll", 1}, "roll_x", {{3, 1, 0, 0, 0, 1}}},
        {"dollar is no delimiter", {"roll", 1}, "$roll", {}},
        {"key word past byte 256", {lp, 9}, lp, {{299, 1, 0, 0, 0, 9}}},
        {"continuous outside ASCII",
         {"é", 4, kContinuous | kCaseless},
         "CAFÉ!",
         {{4, 0, 3, 0, 0, 4}}},
        {"phrase keyed inside the text",
         {"big red fox", 2},
         "a big red fox.",
         {{12, 2, 2, 0, 0, 2}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Wm wm = compile({c.phrase});
        ASSERT_TRUE(wm);
        EXPECT_EQ(hits_of(wm.get(), c.text, ZELK_PM_EXEC_MATCH_START), c.expected);
        // Without the flag the start word is 0.
        std::vector<Hit> plain = c.expected;
        // Only the start field depends on the flag; offset, word and id must be the same in both
        // scans.
        for (Hit &h : plain)
            h.start = 0;
        EXPECT_EQ(hits_of(wm.get(), c.text), plain);
    }
}

// Both phrases have the same letters and differ only in the caseless flag, yet they must land in
// one chain: depth 2, with one bucket used out of the whole table. The exact comparison then has
// to happen per phrase, so "HELLO" reports only id 1 while "Hello" reports both.
TEST(WmMatch, CaselessAndCaseSensitiveShareTheirBucket) {
    Wm wm = compile({{"Hello", 1, kCaseless}, {"Hello", 2}});
    ASSERT_TRUE(wm);
    zelk_wm *h = internals(wm.get());
    EXPECT_EQ(h->wm_stats[ZELK_WM_STAT_MAX_DEPTH], 2u);
    EXPECT_EQ(h->wm_stats[ZELK_WM_STAT_EMPTY_BUCKETS], ZELK_WM_HASH_SIZE - 1);
    EXPECT_EQ(hits_of(wm.get(), "HELLO"), (std::vector<Hit>{{4, 1, 0, 0, 0, 1}}));
    EXPECT_EQ(hits_of(wm.get(), "Hello").size(), 2u);
}

TEST(WmMatch, UnusablePhrasesFailWithTheirDetail) {
    struct Case {
        std::string text;
        uint32_t flags;
        const char *detail;
    };
    // The first row puts its only word at byte 300, beyond the 256 bytes searched for a key. The
    // \xFF literal is split from "ab" because a and b are hex digits and would join the escape.
    const Case cases[] = {
        {std::string(300, ' ') + "abc", 0, "No key word in the first 256 bytes of the phrase"},
        {"..", 0, "Invalid arguments (not valid utf8 or only delimiters phrase)"},
        {"ab \xFF", 0, "Invalid arguments (not valid utf8 or only delimiters phrase)"},
        {"\xFF"
         "ab",
         kContinuous, "Invalid arguments (not valid utf8 or only delimiters phrase)"},
        {"", 0, "Invalid arguments (phrase or phrase length)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.detail);
        // Measured before the compile so that the list, the good phrase and the partly built
        // handle must all be gone when the total is compared again.
        const int64_t before = zelk_pmglob_memory_get_alloc_total();
        zelk_pm_error err;
        zelk_pm_error_init(&err);
        // A good phrase first: the failure frees what was built.
        Wm wm = compile({{"fine", 1}, {c.text, 42, c.flags}}, &err);
        EXPECT_FALSE(wm);
        EXPECT_STREQ(err.message, c.detail);
        EXPECT_EQ(err.type, 0);
        // The id must be that of the bad phrase, 42, and not the good phrase in front of it.
        EXPECT_EQ(err.pattern_id, 42);
        EXPECT_EQ(zelk_pmglob_memory_get_alloc_total(), before);
    }
}

// Checks the decoder's result together with the byte count it consumes, since a scan advances by
// that count. Bad input yields -1 but still consumes at least one byte, so a loop over the text
// moves forward.
TEST(WmMatch, WordHelpers) {
    struct Case {
        std::string bytes;
        int cp;
        uint32_t consumed;
    };
    const Case cases[] = {
        {"A", 'A', 1},
        {"\xC3\xA9", 0xE9, 2},
        {"\xE2\x84\xAA", 0x212A, 3},
        {"\xF0\x9F\x98\x80", 0x1F600, 4},
        {"\x80", -1, 1},     // a trail byte leads nothing
        {"\xF8\x80", -1, 1}, // nor does 0xF8
        {"\xE2\x84", -1, 2}, // truncated: all of it
    };
    for (const Case &c : cases) {
        // A start value that no row expects shows up if the decoder leaves the count unset.
        uint32_t used = 99;
        EXPECT_EQ(zelk_wm_utf8_decode_char(reinterpret_cast<const uint8_t *>(c.bytes.data()),
                                           static_cast<uint32_t>(c.bytes.size()), &used),
                  c.cp)
            << c.bytes;
        EXPECT_EQ(used, c.consumed) << c.bytes;
    }
    // -1 is the decoder's result for bad bytes, so invalid input separates words just as a space
    // does. 0x3000 and 0xA1 show that delimiters are not limited to ASCII.
    for (int d :
         std::initializer_list<int>{-1, ' ', '\n', '.', '\'', '_', '<', '>', 0x3000, 0x00A1})
        EXPECT_TRUE(zelk_wm_is_delimiter(d)) << d;
    for (int d : std::initializer_list<int>{'a', '$', '0', '+', 0xE9, 0x212A})
        EXPECT_FALSE(zelk_wm_is_delimiter(d)) << d;
}

// ---- 2. control ----

TEST(WmControl, ABusyBucketKeysByTheSecondWord) {
    // All 21 phrases share the long first word and differ only in the second, so keying by the
    // first word would put them all in one bucket. The expected depth of 20 with one rehash means
    // the chain took 20 phrases and the last one was keyed by its second word instead.
    std::vector<Phrase> phrases;
    for (int i = 0; i < 21; ++i)
        phrases.push_back({"longestword w" + std::to_string(i), i});
    Wm wm = compile(phrases);
    ASSERT_TRUE(wm);
    zelk_wm *h = internals(wm.get());
    EXPECT_EQ(h->wm_stats[ZELK_WM_STAT_REHASHED], 1u);
    EXPECT_EQ(h->wm_stats[ZELK_WM_STAT_MAX_DEPTH], 20u);
    EXPECT_EQ(h->wm_stats[ZELK_WM_STAT_SIMPLE], 21u);
    // The 21st still matches, reporting the phrase's first word.
    EXPECT_EQ(hits_of(wm.get(), "x longestword w20", ZELK_PM_EXEC_MATCH_START),
              (std::vector<Hit>{{16, 2, 2, 0, 0, 20}}));
}

TEST(WmControl, WordCountStopAndErrors) {
    Wm wm = compile({{"two", 2}, {"two three", 23}});
    ASSERT_TRUE(wm);
    const std::string text = "one two three four";
    // With the word count flag, one more callback follows the phrase hits, with id -1 and the
    // total in count. The text has 4 words, hence the 4.
    const Hit final_report{0, 0, 0, 4, 1, -1};
    {
        Recorder r;
        EXPECT_EQ(run(wm.get(), text, r, ZELK_PM_EXEC_WORD_COUNT), 0);
        // Two phrase hits, "two" and "two three", plus the final report.
        ASSERT_EQ(r.hits.size(), 3u);
        EXPECT_EQ(r.hits.back(), final_report);
    }
    {
        SCOPED_TRACE("continue flag cleared at the first hit");
        Recorder r;
        r.stop_after = 1;
        EXPECT_EQ(run(wm.get(), text, r, ZELK_PM_EXEC_WORD_COUNT), 0);
        // One phrase hit and the report. The count is still 4 although matching stopped at "two",
        // so clearing the flag ends the hits but not the counting of words.
        ASSERT_EQ(r.hits.size(), 2u);
        EXPECT_EQ(r.hits.back(), final_report);
        // Emptying the list lets stop_after count from the first hit again, this time in a scan
        // without the report.
        r.hits.clear();
        EXPECT_EQ(run(wm.get(), text, r), 0);
        EXPECT_EQ(r.hits.size(), 1u);
    }
    {
        SCOPED_TRACE("a callback error ends the scan and is the result");
        Recorder r;
        r.fail_at = 1;
        EXPECT_EQ(run(wm.get(), text, r, ZELK_PM_EXEC_WORD_COUNT), 5);
        // Unlike a cleared continue flag, an error also suppresses the final word count report.
        EXPECT_EQ(r.hits.size(), 1u);
    }
}

TEST(WmControl, RefusedArgumentsAndIgnoredMasks) {
    Wm wm = compile({{"word", 1}});
    ASSERT_TRUE(wm);
    AllTopicsPrintable loud;
    Recorder r;
    // One context serves all the calls below. No refused call may reach the callback, which is why
    // exactly one hit is expected at the end, from the scan with masks.
    zelk_pm_exec_opq ctx = context(r);
    const uint8_t text[] = "word";
    {
        OutputCapture out;
        EXPECT_EQ(zelk_wm_exec(wm.get(), text, 0, nullptr, 0, nullptr, 0, nullptr, &ctx), -1);
        EXPECT_TRUE(out.contains("zelk_wm_exec: recieved wrong params: wm_h:")) << out.text();
    }
    {
        OutputCapture out;
        zelk_vbuf *vbuf = zelk_vbuf_create(64, 0);
        EXPECT_EQ(zelk_wm_exec(wm.get(), text, 4, vbuf, 0, nullptr, 0, nullptr, &ctx), -1);
        zelk_vbuf_destroy(vbuf);
        EXPECT_TRUE(out.contains("zelk_wm_exec: WM doesn't support vbufs\n")) << out.text();
    }
    for (uint32_t flag : {ZELK_PM_EXEC_CIRCUMFLEX_BUFFER, ZELK_PM_EXEC_CIRCUMFLEX_ALSO_BUFFER}) {
        OutputCapture out;
        EXPECT_EQ(zelk_wm_exec(wm.get(), text, 4, nullptr, 0, nullptr, flag, nullptr, &ctx), -1);
        EXPECT_TRUE(out.contains("Words are currently not supported with match circumflex "
                                 "execution flags\n"));
    }
    {
        OutputCapture out;
        // The first entry is just some non-null address and not a real mask, so this works only as
        // long as the scan never reads through it. The list ends with a null pointer.
        zelk_pm_mask *masks[2] = {reinterpret_cast<zelk_pm_mask *>(&r), nullptr};
        EXPECT_EQ(zelk_wm_exec(wm.get(), text, 4, nullptr, 0, nullptr, 0, masks, &ctx), 0);
        EXPECT_TRUE(out.contains("zelk_wm_exec: PM masks passed - WM will ignore the masking\n"));
        EXPECT_EQ(r.hits.size(), 1u);
    }
    EXPECT_EQ(r.hits.size(), 1u);
}

TEST(WmControl, DumpPrintsBucketsAndHistogram) {
    // Two phrases keyed by one word, one by another.
    Wm wm = compile({{"alpha", 1}, {"alpha b", 2, kCaseless}, {"gamma", 3}});
    ASSERT_TRUE(wm);
    OutputCapture out;
    EXPECT_EQ(zelk_wm_dump(wm.get(), 0), 0);
    const std::string t = out.text();
    EXPECT_NE(t.find("zelk_wm_dump: Entered\n"), std::string::npos) << t;
    EXPECT_NE(t.find("********** Bucket "), std::string::npos) << t;
    // The phrase added later is listed first, because new phrases go to the head of their bucket's
    // chain. The caseless one shows flags 1 and the plain one flags 0.
    EXPECT_NE(t.find("\tid 2, phrase flags 1, length 7\n\tid 1, phrase flags 0, length 5\n"
                     "\t*** The bucket have 2 phrases ***\n"),
              std::string::npos)
        << t;
    EXPECT_NE(t.find("histogram: 1 list in the hash with depth of 1.\n"), std::string::npos);
    EXPECT_NE(t.find("histogram: 1 list in the hash with depth of 2.\n"), std::string::npos);
    out.clear();
    EXPECT_EQ(zelk_wm_dump(nullptr, 0), -1);
    EXPECT_TRUE(out.contains("NULL wm_h"));
    out.clear();
    zelk_wm_stats_print(wm.get(), 0);
    EXPECT_TRUE(out.contains("Hash size for this wm handle is 131072\n")) << out.text();
    // The averages are whole-number divisions: lengths 5, 7 and 5 sum to 17, and 17 / 3 gives 5.
    // Three phrases in two used buckets give 3 / 2 = 1, and 131072 - 2 buckets stay empty.
    EXPECT_TRUE(out.contains("Average length of a phrase is 5\n"));
    EXPECT_TRUE(out.contains("Average depth in the hash is 1\n"));
    EXPECT_TRUE(out.contains("Number of Empty buckets in the hash is 131070\n"));
}

// ---- 3. images ----

std::vector<uint8_t> image_of(void *wm) {
    int size = zelk_wm_get_serialize_size(wm);
    EXPECT_GT(size, 0);
    std::vector<uint8_t> img(static_cast<size_t>(size > 0 ? size : 0));
    uint8_t *cursor = img.data();
    uint32_t left = static_cast<uint32_t>(img.size());
    EXPECT_EQ(zelk_wm_serialize(wm, &cursor, &left), 0);
    EXPECT_EQ(left, 0u);
    return img;
}

// Takes the image by value and frees it on return, so a loaded handle must not keep pointers into
// the image. left_out, when given, receives the bytes not consumed, also when loading fails.
Wm load(std::vector<uint8_t> img, uint32_t *left_out = nullptr) {
    uint8_t *cursor = img.data();
    uint32_t left = static_cast<uint32_t>(img.size());
    Wm wm(zelk_wm_deserialize(&cursor, &left, nullptr, nullptr));
    if (left_out)
        *left_out = left;
    return wm;
}

// The ids of the phrases in image order.
std::vector<uint32_t> image_ids(const std::vector<uint8_t> &img) {
    std::vector<uint32_t> ids;
    // The phrase records start after a 20-byte header whose last word, at byte 16, is their
    // number. Each record has 15 fixed bytes, with the length at +4 and the id at +8, followed by
    // the text. A 5-byte phrase at 20 therefore puts the next record at 40. There are no bounds
    // checks, so only a well-formed image may be passed.
    size_t at = 20;
    uint32_t n;
    std::memcpy(&n, img.data() + 16, 4);
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t len, id;
        std::memcpy(&len, img.data() + at + 4, 4);
        std::memcpy(&id, img.data() + at + 8, 4);
        ids.push_back(id);
        at += 15 + len;
    }
    return ids;
}

TEST(WmImage, RoundTripReversesChainsOnce) {
    Wm wm = compile({{"alpha", 1}, {"alpha b", 2}, {"alpha c", 3}, {"gamma", 4, kContinuous}});
    ASSERT_TRUE(wm);
    const std::vector<uint8_t> first = image_of(wm.get());
    // Text bytes 5 + 7 + 7 + 5 = 24, four records of 15 fixed bytes = 60, and 44 for the 20-byte
    // header and 24 bytes of statistics: 128 in all.
    ASSERT_EQ(first.size(), 5u + 7 + 7 + 5 + 15 * 4 + 44);
    Wm once = load(first);
    ASSERT_TRUE(once);
    const std::vector<uint8_t> second = image_of(once.get());
    ASSERT_EQ(second.size(), first.size());
    // The header and the trailing statistics must not change, so any difference between the two
    // images lies in the order of the phrase records.
    EXPECT_EQ(std::vector<uint8_t>(first.begin(), first.begin() + 20),
              std::vector<uint8_t>(second.begin(), second.begin() + 20));
    EXPECT_EQ(std::vector<uint8_t>(first.end() - 24, first.end()),
              std::vector<uint8_t>(second.end() - 24, second.end()));
    std::vector<uint32_t> ids1 = image_ids(first), ids2 = image_ids(second);
    EXPECT_NE(ids1, ids2);
    // The "alpha" chain comes back reversed; the one-phrase chain stays.
    EXPECT_EQ(std::count(ids1.begin(), ids1.end(), 4u), 1);
    // A second load reverses the chains again, which restores the first image byte for byte.
    Wm twice = load(second);
    ASSERT_TRUE(twice);
    EXPECT_EQ(image_of(twice.get()), first);
    // A loaded handle scans as the compiled one, through a scatter buffer image too.
    auto sorted = [](std::vector<Hit> v) {
        std::sort(v.begin(), v.end(),
                  [](const Hit &a, const Hit &b) { return a.offset < b.offset; });
        return v;
    };
    EXPECT_EQ(sorted(hits_of(once.get(), "x alpha c gammagamma")),
              sorted(hits_of(wm.get(), "x alpha c gammagamma")));
    zelk_vbuf *vbuf = zelk_vbuf_create(4096, 0);
    // The cut at byte 30 falls inside the first record's id, at bytes 28 to 31, so the loader has
    // to assemble a field from two chunks.
    ASSERT_EQ(zelk_vbuf_add_buffer_ex(vbuf, first.data(), 30, nullptr, 0), 0);
    ASSERT_EQ(
        zelk_vbuf_add_buffer_ex(vbuf, first.data() + 30, uint32_t(first.size() - 30), nullptr, 0),
        0);
    zelk_vbuf_iter pos{};
    uint32_t left = static_cast<uint32_t>(first.size());
    Wm chunked(zelk_wm_deserialize(nullptr, &left, vbuf, &pos));
    // Destroyed before the handle is used, which shows that the handle does not depend on the
    // chunks.
    zelk_vbuf_destroy(vbuf);
    ASSERT_TRUE(chunked);
    EXPECT_EQ(image_of(chunked.get()), second);
    // Duplication re-inserts head first: the copy's chains are reversed too.
    Wm copy(zelk_wm_duplicate(wm.get()));
    ASSERT_TRUE(copy);
    EXPECT_EQ(image_of(copy.get()), second);
}

// Overwrites four bytes in the machine's own byte order, the same way the tests read them. The
// caller must keep at + 4 within the image.
void put32(std::vector<uint8_t> &img, size_t at, uint32_t v) {
    std::memcpy(img.data() + at, &v, 4);
}

TEST(WmImage, BadImagesAreRefusedWithoutLeaks) {
    Wm wm = compile({{"alpha beta", 1}, {"gamma", 2}});
    ASSERT_TRUE(wm);
    const std::vector<uint8_t> good = image_of(wm.get());
    // Read from the image rather than written as a constant, because which phrase comes first
    // depends on the buckets and the two lengths differ, 10 and 5.
    const uint32_t first_len = [&] {
        uint32_t l;
        std::memcpy(&l, good.data() + 24, 4);
        return l;
    }();
    struct Case {
        const char *name;
        std::vector<uint8_t> img;
        const char *message;
    };
    std::vector<Case> cases;
    {
        auto img = good;
        // Bucket numbers run from 0 to 131071, so the table size itself is the smallest bad value.
        put32(img, 20, ZELK_WM_HASH_SIZE);
        cases.push_back({"bucket past the hash", img, "bucket number (131072) out of hash size"});
    }
    {
        auto img = good;
        // A back offset has to be below the phrase length, which makes the length itself the first
        // value to refuse.
        img[20 + 13] = static_cast<uint8_t>(first_len);
        cases.push_back({"back offset at the length", img, "back_offset ("});
    }
    {
        // Of the 40 bytes, 20 are header, which leaves the 20 named in the message. The claimed
        // number of phrases must be checked against them before any phrase is read.
        std::vector<uint8_t> img(40, 0);
        put32(img, 0, ZELK_WM_MAGIC);
        put32(img, 4, ZELK_WM_HASH_SIZE);
        put32(img, 16, 0x80000000u);
        cases.push_back({"2^31 phrases in 40 bytes", img,
                         "Invalid WM image: 2147483648 phrases cannot fit in 20 bytes"});
    }
    {
        auto img = good;
        // 2^31 is a power of two, so only the upper limit of 16777216 can reject it. The case with
        // 3 below covers the reverse: small enough, but no power of two.
        put32(img, 4, 0x80000000u);
        cases.push_back(
            {"hash size 2^31", img, "Invalid WM image: hash size 2147483648 above limit 16777216"});
    }
    {
        auto img = good;
        put32(img, 24, 0x7FFFFFFFu);
        cases.push_back({"phrase length past the image", img,
                         "Invalid WM image: phrase length 2147483647 exceeds the"});
    }
    {
        auto img = good;
        put32(img, 4, 3);
        cases.push_back({"hash size not a power of two", img, "hash size is illegal:3"});
    }
    {
        auto img = good;
        img[0] = 'X';
        cases.push_back({"magic", img, "Wrong serialization magic"});
    }
    // Cut at every byte inside the phrases.
    for (size_t cut = 20; cut < good.size() - 24; ++cut)
        cases.push_back(
            {"cut", std::vector<uint8_t>(good.begin(), good.begin() + cut), "Invalid WM image: "});
    AllTopicsPrintable loud;
    // Taken while wm is alive, so the total already includes it and each refused image must bring
    // the total back to this value.
    const int64_t before = zelk_pmglob_memory_get_alloc_total();
    for (const Case &c : cases) {
        // The image size in the trace tells the many "cut" cases apart.
        SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(c.img.size()));
        OutputCapture out;
        EXPECT_FALSE(load(c.img));
        EXPECT_TRUE(out.contains(c.message)) << out.text();
        EXPECT_EQ(zelk_pmglob_memory_get_alloc_total(), before);
    }
    // Without the statistics words the handle loads and the image reads as ended.
    uint32_t left = 1;
    Wm no_stats = load(std::vector<uint8_t>(good.begin(), good.end() - 24), &left);
    EXPECT_TRUE(no_stats);
    EXPECT_EQ(left, 0u);
}

TEST(WmImage, SerialiseRefusesAShortBuffer) {
    Wm wm = compile({{"alpha", 1}});
    ASSERT_TRUE(wm);
    AllTopicsPrintable loud;
    OutputCapture out;
    std::vector<uint8_t> img(10);
    uint8_t *cursor = img.data();
    uint32_t left = 10;
    // The needed 64 bytes are 20 of header, 15 + 5 for the single phrase and 24 of statistics. The
    // refusal must come before anything is written, so the cursor stays at the start.
    EXPECT_EQ(zelk_wm_serialize(wm.get(), &cursor, &left), -1);
    EXPECT_EQ(cursor, img.data());
    EXPECT_TRUE(out.contains("Not enough space in the buffer, buf size (10) < needed (64)"))
        << out.text();
    EXPECT_EQ(zelk_wm_get_serialize_size(nullptr), 0);
    // A null handle counts as size 0 here, so serialising it succeeds and writes nothing.
    EXPECT_EQ(zelk_wm_serialize(nullptr, &cursor, &left), 0);
    EXPECT_TRUE(out.contains("needed size = 0"));
}

// ---- 4. threads ----

TEST(WmThreads, ScansStayStableWhileOtherHandlesAreBuilt) {
    // Each repetition of the text gives three hits: "quick brown", "FOX" through the caseless
    // phrase, and "own" inside "brown". Fifty repetitions make the 150 expected below.
    Wm wm = compile({{"quick brown", 1}, {"fox", 2, kCaseless}, {"own", 3, kContinuous}});
    ASSERT_TRUE(wm);
    std::string text;
    for (int i = 0; i < 50; ++i)
        text += "the quick brown FOX jumps; ";
    const size_t expected = hits_of(wm.get(), text).size();
    ASSERT_EQ(expected, 150u);
    std::atomic<bool> done{false};
    // Scanners only bump a counter and the main thread asserts on it after all joins.
    std::atomic<int> wrong{0};
    std::vector<std::thread> scanners;
    for (int t = 0; t < 4; ++t)
        scanners.emplace_back([&] {
            while (!done.load()) {
                // Each scan has its own Recorder, so the threads share just the handle, the text,
                // the expected number and the two atomics.
                Recorder r;
                if (run(wm.get(), text, r) != 0 || r.hits.size() != expected)
                    wrong.fetch_add(1);
            }
        });
    std::thread builder([&] {
        // Builds and reloads handles with words from 60 to 2400 bytes while the scans run.
        for (int n = 1; n <= 40; ++n) {
            Wm other = compile({{std::string(size_t(n) * 60, 'w') + " tail", n}});
            if (!other) {
                wrong.fetch_add(1);
                continue;
            }
            Wm back = load(image_of(other.get()));
            if (!back)
                wrong.fetch_add(1);
        }
        // The scanners loop until this is set, so the builder must reach it even after failed
        // compiles; that is why those continue instead of returning.
        done.store(true);
    });
    builder.join();
    for (auto &t : scanners)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
}

// ---- failure injection ----

TEST(WmFailures, EveryAllocationFailureIsClean) {
    // A phrase long enough that exec folds into an allocated buffer.
    const std::string big = std::string(600, 'b') + " end";
    // Any step in the body may fail for lack of memory, so a null handle or a failed call is an
    // accepted outcome and only the cleanup has to work. The phrases mix plain, caseless and
    // continuous so that their separate paths are all covered.
    int runs = with_alloc_failures([&] {
        Wm wm = compile({{"hello world", 1}, {big, 2, kCaseless}, {"llo", 3, kContinuous}});
        if (!wm)
            return;
        Wm copy(zelk_wm_duplicate(wm.get()));
        int size = zelk_wm_get_serialize_size(wm.get());
        // The size query is expected to succeed whenever a handle exists. A failed assertion
        // leaves only this lambda, not the whole test.
        ASSERT_GT(size, 0);
        std::vector<uint8_t> img(static_cast<size_t>(size));
        uint8_t *cursor = img.data();
        uint32_t left = static_cast<uint32_t>(size);
        if (zelk_wm_serialize(wm.get(), &cursor, &left) == 0)
            Wm back = load(img);
        Recorder r;
        run(wm.get(), "say hello world " + big, r, ZELK_PM_EXEC_WORD_COUNT);
    });
    EXPECT_GT(runs, 5);
}

} // namespace

// ---- through the matcher: zelk_pm_compile_with_wm and zelk_pm_exec_ex ----
namespace {

// The scan's user data for the matcher tests. answer is what on_word returns, so a non-zero value
// makes the first hit end the scan with that result.
struct Calls {
    std::vector<std::pair<uint32_t, uint32_t>> got; // (user id, end offset)
    int answer = 0;
};

// The callback is fixed when the matcher is compiled, while data arrives with each scan, so one
// matcher can fill a different Calls every time.
int on_word(zelk_pm_h *, uint32_t id, void *data, const uint8_t *, uint32_t, uint32_t end,
            zelk_vbuf *, int *) {
    auto *c = static_cast<Calls *>(data);
    c->got.push_back({id, end});
    return c->answer;
}

class WmMatcher : public PmStarted {
  protected:
    // Hands the fixture two steps, one that adds the words and one that compiles them. The caller
    // owns the returned matcher and must destroy it.
    static zelk_pm_h *words(const std::vector<Phrase> &phrases) {
        return compiled(
            [&](zelk_pm_patterns *l) {
                for (const Phrase &p : phrases)
                    EXPECT_EQ(zelk_pm_patterns_add_word(l, p.text.data(), uint32_t(p.text.size()),
                                                        uint32_t(p.id), p.flags),
                              0);
            },
            [](zelk_pm_patterns *l, zelk_pm_error *err) {
                return zelk_pm_compile_with_wm(l, on_word, 0, err, "words");
            });
    }
    static int exec(zelk_pm_h *pm, const std::string &text, Calls &c, uint32_t flags = 0) {
        return zelk_pm_exec_ex(pm, reinterpret_cast<const uint8_t *>(text.data()),
                               uint32_t(text.size()), nullptr, nullptr, &c, flags);
    }
};

TEST_F(WmMatcher, WordsMatchThroughTheCore) {
    zelk_pm_h *pm = words({{"hello world", 7}, {"llo", 3, kContinuous}, {"Hello", 4, kCaseless}});
    ASSERT_NE(pm, nullptr);
    Calls c;
    EXPECT_EQ(exec(pm, "say hello world! HELLO", c), 0);
    // Sorted by id and then end offset, so the test does not depend on the order of hits. The
    // case-sensitive "llo" is found once, ending at 8, and not in "HELLO", whereas the caseless
    // "Hello" ends at both 8 and 21.
    std::sort(c.got.begin(), c.got.end());
    EXPECT_EQ(c.got,
              (std::vector<std::pair<uint32_t, uint32_t>>{{3, 8}, {4, 8}, {4, 21}, {7, 14}}));
    zelk_pm_destroy(pm);
}

TEST_F(WmMatcher, CallbackErrorsAndEmptyBuffers) {
    zelk_pm_h *pm = words({{"two", 2}, {"three", 3}});
    ASSERT_NE(pm, nullptr);
    Calls c;
    c.answer = 5;
    EXPECT_EQ(exec(pm, "one two three", c), 5);
    // The text also contains "three", so a single entry shows that the scan ended at the error
    // from "two".
    EXPECT_EQ(c.got.size(), 1u);
    // An empty buffer is skipped by the core: no first tier runs.
    Calls none;
    EXPECT_EQ(
        zelk_pm_exec_ex(pm, reinterpret_cast<const uint8_t *>(""), 0, nullptr, nullptr, &none, 0),
        0);
    EXPECT_TRUE(none.got.empty());
    zelk_pm_destroy(pm);
}

TEST_F(WmMatcher, AllocationFailuresLeaveNothingBehind) {
    // Each resource is released at its own level: the matcher only if it was compiled, and the
    // list on every path after its creation, including a failed add. The scan's result is ignored
    // because it may fail as well.
    int runs = with_alloc_failures([&] {
        zelk_pm_patterns *l = zelk_pm_patterns_create();
        if (!l)
            return;
        if (zelk_pm_patterns_add_word(l, "red fox", 7, 1, 0) == 0 &&
            zelk_pm_patterns_add_word(l, "ox", 2, 2, ZELK_PM_PATT_CONTINUOUS) == 0) {
            zelk_pm_error err;
            zelk_pm_error_init(&err);
            zelk_pm_h *pm = zelk_pm_compile_with_wm(l, on_word, 0, &err, "sweep");
            if (pm) {
                Calls c;
                exec(pm, "a red fox, a box", c, ZELK_PM_EXEC_WORD_COUNT);
                zelk_pm_destroy(pm);
            }
        }
        zelk_pm_patterns_destroy(l);
    });
    EXPECT_GT(runs, 3);
}

} // namespace
