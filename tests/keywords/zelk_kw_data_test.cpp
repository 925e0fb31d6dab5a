// The keywords data and content: the pattern syntax, searching and narrowing, writing back as
// rule text, and the image.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/zelk_alloc.h"
#include "kw_fixture.h"
#include "support/alloc_failures.h"

namespace {

// Compiles short rules and checks the data keyword they produce: its parsed bytes, its search
// results, its text form and its binary image. Rule turns text into a keyword; the tests then run
// the whole program through run_rule, or call zelk_kw_data_execute directly to control the window
// and the state word. The text and image tests go full circle, from keyword to text or bytes and
// back to a second keyword that must equal the first.
class KwData : public PmStarted {
  protected:
    static std::string written(const zelk_kw_abs *kw, const char *part_name = nullptr) {
        return kw_written(kw, part_name);
    }
};

// Hex pairs between bars may be packed or spaced, so |4142 43| and |41 42 43| both give ABC, but a
// pair may not be split, as in |4 1|. Outside the bars a backslash may stand before a semicolon, a
// colon, a backslash or a quote, while \n is refused. A comma inside the quotes belongs to the
// pattern and starts no attribute.
TEST_F(KwData, PatternSyntax) {
    struct Case {
        const char *rule;
        const char *error; // NULL: compiles into bytes
        std::string bytes;
        bool negated = false;
    } cases[] = {
        {"data:\"|41 42 43|\";", nullptr, "ABC"},
        {"data:\"|4142 43|x\";", nullptr, "ABCx"},
        {"data:\"a\\;b\\:\\\\\";", nullptr, "a;b:\\"},
        {"data:\"a\\\"b\";", nullptr, "a\"b"},
        {"data: ! \"a|00|b\" ;", nullptr, std::string("a\0b", 3), true},
        {"data:\"a,b\",nocase;", nullptr, "a,b"},
        {"data:\"|414|\";", "incomplete hex data in data keyword", ""},
        {"data:\"|4 1|\";", "Space within hex number in data keyword", ""},
        {"data:\"a\\n\";", "Bad escape sequence in data keyword", ""},
        {"data:\"|4g|\";", "Invalid hex values in data keyword", ""},
        {"data:\"|41\\;|\";", "Backslash in hex in data keyword", ""},
        {"data:\"|41\";", "Backslash escape or hexmode is not completed in data keyword", ""},
        {"data:\"a\"b\"\",nocase;", "Non-escaped '\"' character in data keyword", ""},
        {"data:abc;", "Content needs to be enclosed in quotation marks (\") in data keyword", ""},
        {"data:\"abc\",caret,depth 5;",
         "Depth attribute cannot be defined with caret attribute in data keyword", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rule);
        Rule r(c.rule, 0, nullptr, true);
        if (c.error) {
            EXPECT_EQ(r.mgr, nullptr);
            EXPECT_EQ(r.message(), c.error);
            continue;
        }
        ASSERT_NE(r.mgr, nullptr) << r.message();
        EXPECT_EQ(r.pattern(0), c.bytes);
        EXPECT_EQ(r.data(0)->pattern[r.data(0)->pattern_len], 0); // terminated
        EXPECT_EQ(zelk_kw_abs_is_negated(r.kw(0)), c.negated);
    }
}

// The reported offset is that of the last matched byte, not one behind it: abc in xABC covers 1 to
// 3 and reports 3. With offset 1,caret the window over abab is bytes 1 and 2, so ba matches and
// reports 2.
TEST_F(KwData, SearchesItsWindow) {
    struct Case {
        const char *rule;
        const char *data;
        int matched;
        uint32_t offset;
    } cases[] = {
        {"data:\"abc\",nocase;", "xABC", 1, 3},
        {"data:\"aBc\",nocase;", "aBc", 1, 2},
        {"data:\"abc\",nocase;", "abc", 1, 2},
        {"data:\"abc\";", "ABC", 0, 0},
        {"data:\"abc\";", "aBc", 0, 0},
        {"data:\"abc\",depth 2;", "abc", 0, 0}, // a window shorter than the pattern
        {"data:\"ab\",caret;", "abab", 1, 1},
        {"data:\"ba\",caret;", "abab", 0, 0}, // caret: the window holds the pattern only
        {"data:\"ba\",offset 1,caret;", "abab", 1, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.rule) + " over " + c.data);
        Rule r(c.rule);
        ASSERT_NE(r.mgr, nullptr) << r.message();
        KwRun run = run_rule(r.mgr, {c.data});
        EXPECT_EQ(run.rc, 0);
        EXPECT_EQ(run.matched, c.matched);
        if (c.matched) {
            EXPECT_EQ(run.offset, c.offset);
        }
    }
}

// The state word holds the start of an earlier run plus one, so that 0 can mean there was none:
// start 10 is stored as 11. The end is not stored but follows from the keyword's depth of 30, so
// 11 stands for the window [10, 40).
TEST_F(KwData, ReRunsSkipWhatAnEarlierRunCovered) {
    Rule r("data:\"abcd\",depth 30;");
    ASSERT_NE(r.mgr, nullptr);
    zelk_kw_abs *kw = r.kw(0);
    // Takes kw by reference, so pointing kw at the negated keyword further down redirects this
    // lambda too.
    auto run = [&](const std::string &buf, uint32_t start, uint32_t size, int came_back,
                   uint32_t *state, uint32_t *next) {
        int matched = -1;
        EXPECT_EQ(zelk_kw_data_execute(kw, reinterpret_cast<const uint8_t *>(buf.data()),
                                       uint32_t(buf.size()), nullptr, start, size, came_back, state,
                                       next, &matched, nullptr, nullptr),
                  0);
        return matched;
    };
    auto with_hit = [](size_t at) {
        std::string s(60, 'x');
        s.replace(at, 4, "abcd");
        return s;
    };
    uint32_t state = 0, next = 0;
    EXPECT_EQ(run(std::string(60, 'x'), 10, 30, 0, &state, &next), 0); // [10, 40) fails
    EXPECT_EQ(state, 11u);
    // From 20 the search starts at 37: a hit at 36 was covered, one at 37 is new.
    EXPECT_EQ(run(with_hit(36), 20, 30, 0, &state, &next), 0);
    EXPECT_EQ(state, 21u);
    state = 11;
    EXPECT_EQ(run(with_hit(37), 20, 30, 0, &state, &next), 1);
    EXPECT_EQ(next, 41u);
    // Nothing left to search keeps the state word.
    state = 11;
    // This window ends at 40, so from 37 just 3 bytes remain for a pattern of 4. Storing 21 here
    // would claim [20, 50) as searched, and a later run would skip hits that start at 37 to 46.
    EXPECT_EQ(run(with_hit(37), 20, 20, 0, &state, &next), 0);
    EXPECT_EQ(state, 11u);
    // A start before the earlier one searches it all again.
    state = 31;
    EXPECT_EQ(run(with_hit(12), 10, 30, 0, &state, &next), 1);
    EXPECT_EQ(state, 11u);
    // Resumed: from the previous match's start plus the period (4 for abcd).
    state = 0;
    // A resumed run is given the end of the previous match as its start: 14 - 4 + 4 = 14 is where
    // the next hit may begin. The period matters for patterns that overlap themselves; abab has
    // period 2, so its next hit could begin at 12.
    EXPECT_EQ(run(with_hit(14), 14, 16, 1, &state, &next), 1); // the match at 10..14 ends at 14
    EXPECT_EQ(next, 18u);
    EXPECT_EQ(run(with_hit(14), 3, 16, 1, &state, &next), 0); // a start below m
    EXPECT_EQ(state, 0u);
    // A negated keyword does not narrow and leaves its state word alone.
    Rule negated("data:!\"abcd\",depth 30;", 0, nullptr, true);
    ASSERT_NE(negated.mgr, nullptr);
    kw = negated.kw(0);
    state = 11;
    // The 1 is the plain search result: abcd is present at 36, and this call does not turn it
    // round for the exclamation mark. Had the word 11 been used, the search would begin at 37 and
    // find nothing.
    EXPECT_EQ(run(with_hit(36), 20, 30, 0, &state, &next), 1);
    EXPECT_EQ(state, 11u);
}

// On ab the first keyword matches at 0, x fails against a, and the program goes back to the first
// keyword for another match. If that matched again at the same place, the two would alternate
// without end, which the timed wait detects.
TEST_F(KwData, EmptyLssOnlyKeywordEndsItsRule) {
    // Kept in the program: a fresh run matches at the window start, a resumed one never.
    Rule r("data:\"\",lss:only; data:\"x\",relative,depth 1;", ZELK_PM_COMP_REDUCE_SIZE);
    ASSERT_NE(r.mgr, nullptr) << r.message();
    ASSERT_EQ(r.count(), 2u);
    EXPECT_TRUE(r.has_lss);
    EXPECT_EQ(r.lss, "");
    // The launch policy matters: a deferred task would not start before get(), and wait_for would
    // then report deferred instead of ready.
    auto done = std::async(std::launch::async, [&] { return run_rule(r.mgr, {"ab"}); });
    if (done.wait_for(std::chrono::seconds(1)) != std::future_status::ready) {
        ADD_FAILURE() << "the program does not end";
        // _Exit need not flush stdio, so the failure text is pushed out first. Returning instead
        // would hang, because the destructor of a future from std::async waits for its thread.
        std::fflush(nullptr);
        std::_Exit(1); // the run cannot be stopped
    }
    KwRun run = done.get();
    EXPECT_EQ(run.rc, 0);
    EXPECT_EQ(run.matched, 0);
    run = run_rule(r.mgr, {"xb"});
    EXPECT_EQ(run.matched, 1);
    EXPECT_EQ(run.offset, 0u);
    // Without REDUCE_SIZE the keyword serves the first tier only.
    Rule first_tier("data:\"\",lss:only; data:\"x\",relative,depth 1;");
    ASSERT_NE(first_tier.mgr, nullptr);
    EXPECT_EQ(first_tier.count(), 1u);
    EXPECT_EQ(first_tier.lss, "");
}

TEST_F(KwData, PatternTextRoundTripsEveryByte) {
    std::string all;
    for (int c = 0; c < 256; ++c)
        all.push_back(char(c));
    char *text = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(zelk_kw_data_construct_data_pattern(reinterpret_cast<const uint8_t *>(all.data()),
                                                  256, &text, &size),
              0);
    ASSERT_EQ(size, std::strlen(text) + 1);
    const std::string rule = std::string("data:\"") + text + "\";";
    zelk_pmglob_memory_kfree_ex_(text, size, "test", __FILE__, __LINE__);
    Rule r(rule);
    ASSERT_NE(r.mgr, nullptr) << r.message();
    EXPECT_EQ(r.pattern(0), all);

    const uint8_t bytes[] = {'a', '"', 0};
    // Each byte that is written as hex gets its own pair of bars and is not merged with its
    // neighbour: 1 + 4 + 4 characters and the terminator make 10.
    ASSERT_EQ(zelk_kw_data_construct_data_pattern(bytes, 3, &text, &size), 0);
    EXPECT_STREQ(text, "a|22||00|");
    EXPECT_EQ(size, 10u);
    zelk_pmglob_memory_kfree_ex_(text, size, "test", __FILE__, __LINE__);
    with_alloc_failures([&] {
        char *t = nullptr;
        uint32_t n = 0;
        if (zelk_kw_data_construct_data_pattern(bytes, 3, &t, &n) == 0)
            zelk_pmglob_memory_kfree_ex_(t, n, "test", __FILE__, __LINE__);
    });
}

// The text column is a normal form that may differ from the input: relative,caret,offset 1 comes
// back as offset 1,caret,relative, and aBc with nocase as abc. The content spellings map onto
// data: distance becomes offset, within becomes depth and fast_pattern becomes lss.
TEST_F(KwData, WrittenBackRulesCompileIntoTheSameKeyword) {
    PartDict dict{{"p1", 1}, {"http_cookie", 12}};
    struct Case {
        const char *rule;
        const char *text;
        const char *part_name = nullptr;
    } cases[] = {
        {"data:\"abc\";", "data: \"abc\";"},
        {"data:\"aBc\",nocase;", "data: \"abc\",nocase;"},
        {"data:\"abc\",relative;", "data: \"abc\",relative;"},
        {"data:\"abc\",offset 3;", "data: \"abc\",offset 3;"},
        {"data:\"abc\",depth 7;", "data: \"abc\",depth 7;"},
        {"data:\"abc\",caret;", "data: \"abc\",caret;"},
        {"data:\"abc\",relative,caret,offset 1;", "data: \"abc\",offset 1,caret,relative;"},
        {"data:!\"abc\";", "data: !\"abc\";"},
        {"data:\"a\\\"b|00 ff|\\;:\";", "data: \"a|22|b|00||FF|;|3A|\";"},
        {"data:\"abc\",part:p1;", "data: \"abc\", part: p1;", "p1"},
        {"content:\"abc\",within 10,distance 2;", "data: \"abc\",offset 2,depth 10,relative;"},
        {"content:\"abcd\",fast_pattern:1,2;", "data: \"abcd\", lss:1,2;"},
        {"content:\"abcd\",fast_pattern;", "data: \"abcd\", lss;"},
        {"content:\"abc\",http_cookie,nocase;", "data: \"abc\",nocase, part: http_cookie;",
         "http_cookie"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rule);
        Rule first(c.rule, 0, dict.get(), true);
        ASSERT_NE(first.mgr, nullptr) << first.message();
        const std::string text = written(first.kw(0), c.part_name);
        EXPECT_EQ(text, c.text);
        Rule again(text, 0, dict.get(), true);
        ASSERT_NE(again.mgr, nullptr) << again.message();
        const zelk_kw_abs &a = *first.kw(0), &b = *again.kw(0);
        EXPECT_EQ(b.properties, a.properties);
        EXPECT_EQ(b.attributes, a.attributes);
        EXPECT_EQ(std::memcmp(&a.offset, &b.offset, sizeof a.offset), 0);
        EXPECT_EQ(std::memcmp(&a.depth, &b.depth, sizeof a.depth), 0);
        EXPECT_EQ(b.part, a.part);
        EXPECT_EQ(again.pattern(0), first.pattern(0));
        EXPECT_EQ(again.has_lss, first.has_lss);
        EXPECT_EQ(again.lss, first.lss);
    }
}

// ---- the image ----

class KwDataImage : public KwData {
  protected:
    // The image takes 58 bytes: a 40-byte head, the pattern length at 40, max_len_skip at 44, 5
    // pattern bytes from 48 and 5 shift bytes from 53. That leaves no room for the 256-byte skip
    // table or the pattern's terminator, so reading has to rebuild both.
    void SetUp() override {
        KwData::SetUp();
        Rule abc("data:\"abc\";");
        ASSERT_NE(abc.mgr, nullptr);
        EXPECT_EQ(zelk_kw_data_get_serialized_size(abc.kw(0)), 54u); // 40 + 8 + 2 * 3
        rule = std::make_unique<Rule>("data:\"abcab\",nocase,relative,offset 2;");
        ASSERT_NE(rule->mgr, nullptr);
        kw = rule->kw(0);
        const uint32_t size = zelk_kw_data_get_serialized_size(kw);
        ASSERT_EQ(size, 40u + 8 + 10);
        // Four spare bytes follow the image because the reader refuses input that ends exactly
        // where the image does.
        image.assign(size + 4, 0);
        uint8_t *cursor = image.data();
        uint32_t left = size + 3;
        ASSERT_EQ(zelk_kw_data_serialize(kw, &cursor, &left), 0);
        EXPECT_EQ(left, 3u);
        left = size - 1;
        cursor = image.data();
        EXPECT_EQ(zelk_kw_data_serialize(kw, &cursor, &left), -1);
    }
    // Fixture members outlive TearDown, so rule is dropped by hand before the base class undoes
    // its own setup.
    void TearDown() override {
        rule.reset();
        KwData::TearDown();
    }
    // Reads n bytes of image flat (split 0) or as two chunks split there.
    zelk_kw_abs *read(const std::vector<uint8_t> &bytes, uint32_t n, uint32_t split = 0,
                      void *shmem = nullptr) {
        uint8_t *cursor = const_cast<uint8_t *>(bytes.data());
        uint32_t left = n;
        zelk_vbuf *vbuf = nullptr;
        zelk_vbuf_iter pos{};
        if (split) {
            vbuf = zelk_vbuf_create(1u << 20, 0);
            EXPECT_EQ(zelk_vbuf_add_buffer_ex(vbuf, bytes.data(), split, nullptr, 0), 0);
            EXPECT_EQ(zelk_vbuf_add_buffer_ex(vbuf, bytes.data() + split, n - split, nullptr, 0),
                      0);
            cursor = nullptr;
        }
        zelk_deserialize_reader r{&cursor, &left, vbuf, &pos, shmem};
        zelk_kw_abs *out = zelk_kw_data_deserialize(nullptr, &r);
        // vbuf is null here after a flat read. After a chunked one it is gone before the caller
        // sees the keyword, which therefore cannot keep anything that lives in the buffer.
        zelk_vbuf_destroy(vbuf);
        return out;
    }
    void expect_same(const zelk_kw_abs *back) {
        ASSERT_NE(back, nullptr);
        const auto *a = reinterpret_cast<const zelk_kw_data *>(kw);
        const auto *b = reinterpret_cast<const zelk_kw_data *>(back);
        EXPECT_EQ(std::memcmp(&a->abs, &b->abs, sizeof a->abs), 0);
        ASSERT_EQ(b->pattern_len, a->pattern_len);
        EXPECT_EQ(std::memcmp(b->pattern, a->pattern, a->pattern_len + 1), 0);
        EXPECT_EQ(std::memcmp(b->shift_table, a->shift_table, a->pattern_len), 0);
        EXPECT_EQ(std::memcmp(b->skip_table, a->skip_table, 256), 0);
        EXPECT_EQ(b->max_len_skip, a->max_len_skip);
        // It searches as the original does.
        int matched = 0;
        uint32_t next = 0, state = 0;
        // The window is passed in directly, so the keyword's offset 2 is not applied. ABCAB
        // matches at 2 to 6 through nocase, and next is 7.
        const std::string data = "xxABCAB";
        EXPECT_EQ(zelk_kw_data_execute(const_cast<zelk_kw_abs *>(back),
                                       reinterpret_cast<const uint8_t *>(data.data()), 7, nullptr,
                                       0, 7, 0, &state, &next, &matched, nullptr, nullptr),
                  0);
        EXPECT_EQ(matched, 1);
        EXPECT_EQ(next, 7u);
    }
    std::unique_ptr<Rule> rule;
    zelk_kw_abs *kw = nullptr;
    std::vector<uint8_t> image; // the image and 4 bytes behind it
};

TEST_F(KwDataImage, RoundTripsFlatInChunksAndInSharedMemory) {
    const uint32_t n = uint32_t(image.size());
    zelk_kw_abs *back = read(image, n);
    expect_same(back);
    zelk_kw_data_destroy(back, nullptr);
    // Splits 1 to 61 put the chunk border inside the fields as well as between them.
    for (uint32_t split = 1; split < n; ++split) {
        SCOPED_TRACE(split);
        back = read(image, n, split);
        expect_same(back);
        zelk_kw_data_destroy(back, nullptr);
    }
    int shmem_context = 0;
    // Taken before the shared read, so the check at the end shows that the destroy, given the same
    // context, returned all the read had allocated.
    const int64_t tally = zt_tally_bytes();
    back = read(image, n, 0, &shmem_context);
    expect_same(back);
    const auto *shared = reinterpret_cast<const zelk_kw_data *>(back);
    EXPECT_EQ(shared->shared, 1u);
    EXPECT_EQ(shared->shift_table, shared->pattern + 8); // (5 + 4) rounded down to 4
    EXPECT_EQ(shared->skip_table, shared->pattern + 16); // then 5 rounded up to 4
    zelk_kw_data_destroy(back, &shmem_context);
    EXPECT_EQ(zt_tally_bytes(), tally);
}

TEST_F(KwDataImage, RefusesShortAndAlteredImages) {
    // n goes up to 58, the whole image without its spare bytes. Splitting waits for n = 2, since 1
    // / 2 is 0 and a split of 0 means a flat read.
    for (uint32_t n = 0; n + 4 <= image.size(); ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(read(image, n), nullptr); // the last read leaving nothing is short too
        if (n > 1) {
            EXPECT_EQ(read(image, n, n / 2), nullptr);
        }
    }
    struct Change {
        const char *what;
        size_t at;
        uint8_t value;
    } changes[] = {
        {"magic", 0, 'X'},          {"type", 4, 5},          {"m beyond the image", 42, 1},
        {"m shorter", 40, 4},       {"max_len_skip", 44, 5}, {"max_len_skip 0", 44, 0},
        {"a shift", 48 + 5 + 1, 0},
    };
    // Each row changes one byte of a fresh copy, and all 62 bytes are offered, so a refusal is not
    // about missing input. The length is stored low byte first: 4 at byte 40 turns 5 into 4, and 1
    // at byte 42 makes it 65536 + 5. max_len_skip is refused at 0 and also at 5, the pattern
    // length.
    for (const Change &c : changes) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bad = image;
        bad[c.at] = c.value;
        EXPECT_EQ(read(bad, uint32_t(bad.size())), nullptr);
    }
}

TEST_F(KwDataImage, AllocationFailuresLeaveNothingBehind) {
    int shmem_context = 0;
    for (void *shmem : {static_cast<void *>(nullptr), static_cast<void *>(&shmem_context)})
        with_alloc_failures([&] {
            // With a failing allocation read may return null, which goes to the destroy like a
            // real keyword.
            zelk_kw_abs *back = read(image, uint32_t(image.size()), 0, shmem);
            zelk_kw_data_destroy(back, shmem);
        });
}

} // namespace
