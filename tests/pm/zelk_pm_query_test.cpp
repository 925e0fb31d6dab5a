// Matcher queries, the writing back of a pattern as text, duplication and update: their
// answers and refusals, what a duplicate and an update carry over, and the failure paths.
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/zelk_alloc.h"
#include "foundation/zelk_tunables.h"
#include "keywords/zelk_kw_data.h"
#include "pm/zelk_pm_compile.h"
#include "ruledb/zelk_kw_states_data.h"
#include "ruledb/zelk_pm_set.h"
#include "support/alloc_failures.h"
#include "support/debug_topics.h"
#include "support/fake_engines.h"
#include "support/output_capture.h"
#include "support/pm_started.h"

namespace {

using Hit = std::tuple<uint32_t, uint32_t>; // (user id, end offset)

// Collects reports through the `data` pointer of an execution, so the caller must pass the address
// of a live Hits there. Returning 0 lets the scan go on to further matches. The end it stores is
// the offset of a match's last byte: "abc" at the start of a text gives 2, not 3.
struct Hits {
    std::vector<Hit> got;
    static int cb(zelk_pm_h *, uint32_t id, void *data, const uint8_t *, uint32_t, uint32_t end,
                  zelk_vbuf *, int *) {
        static_cast<Hits *>(data)->got.push_back({id, end});
        return 0;
    }
};
// Does the same as a callback that ignores its match; what counts is that its address differs from
// Hits::cb, so a copy of the callback table that mixes up or drops instances shows in a memcmp.
int other_cb(zelk_pm_h *, uint32_t, void *, const uint8_t *, uint32_t, uint32_t, zelk_vbuf *,
             int *) {
    return 0;
}

// Runs one text with no stream and returns the hits in the order they were reported, unsorted. The
// matcher must have been compiled with Hits::cb, because `&h` is handed over as its callback data.
// The check is an EXPECT, since a gtest ASSERT cannot be used in a function that returns a value.
std::vector<Hit> scan(zelk_pm_h *pm, const std::string &text, uint32_t flags = 0) {
    Hits h;
    EXPECT_EQ(zelk_pm_exec_ex(pm, reinterpret_cast<const uint8_t *>(text.data()),
                              static_cast<uint32_t>(text.size()), nullptr, nullptr, &h, flags),
              0);
    return h.got;
}

// Counts the matchers on the global list. The list is taken before the walk, and the answer of the
// take is handed back to the release. Tests compare the count before and after an operation to see
// whether a matcher was left behind.
int listed_count() {
    int n = 0;
    bool taken = zelk_pm_list_take("test");
    for (zelk_pm_h *pm = *zelk_pm_list_head; pm; pm = pm->next)
        ++n;
    zelk_pm_list_release(taken);
    return n;
}

// Adds a keyword rule under a user id, without a part map. A refusal is reported with the rule's
// text but does not stop the test, so a later check of the compiled matcher may fail as well.
void add_rule(PmList &l, const char *text, uint32_t id) {
    EXPECT_EQ(zelk_pm_patterns_add_pattern_kw(l.l, nullptr, 0, text, id, 0), 0) << text;
}

// The hits of a run of texts over one stream, whose states set rules keep their states in.
std::vector<Hit> scan_stream(zelk_pm_h *pm, const std::vector<std::string> &texts) {
    // One Hits gathers the reports of the whole run. End offsets restart with each text, so a hit
    // does not tell which text it came from: "login" as the second text still ends at 4.
    Hits h;
    // Starts out NULL and is passed by address to each execution, so that what the first text
    // leaves in it reaches the next one.
    zelk_kw_states_set *stream = nullptr;
    for (const std::string &t : texts) {
        const auto *b = reinterpret_cast<const uint8_t *>(t.data());
        auto n = uint32_t(t.size());
        // Each text goes in as a single buffer, hence the addresses of one pointer and one length
        // with a count of 1.
        EXPECT_EQ(zelk_pm_exec_with_state(pm, &b, &n, 1, nullptr, nullptr, &h,
                                          ZELK_PM_EXEC_ALL_MATCHES, 0, &stream, 0),
                  0);
    }
    // The stream is given up after the last text; doing so inside the loop would lose the states
    // between texts.
    zelk_pm_stream_data_destroy(stream);
    // Sorting by id and then by end makes the result independent of the order in which the engines
    // report.
    std::sort(h.got.begin(), h.got.end());
    return h.got;
}

// Fixture for the tests on the real engines. Tunables go back to their defaults before the base
// fixture is torn down, so a value that one test sets does not reach the next.
class Query : public PmStarted {
  protected:
    void TearDown() override {
        zelk_tunables_reset_defaults();
        PmStarted::TearDown();
    }
    // Compiles a list with Hits::cb as the callback, against `set` when one is given and without a
    // set otherwise. A failure is recorded with the compiler's message and NULL is returned, so
    // callers still need their own ASSERT_NE before they use the matcher.
    static zelk_pm_h *compile(PmList &l, uint32_t flags = 0, zelk_pm_set *set = nullptr,
                              const char *name = "query") {
        zelk_pm_error err;
        zelk_pm_h *pm = set ? zelk_pm_compile_with_set(set, l.l, Hits::cb, flags, &err, name)
                            : zelk_pm_compile(l.l, Hits::cb, flags, &err, name);
        EXPECT_NE(pm, nullptr) << (err.message ? err.message : "");
        return pm;
    }
};

// The counting fake engines in every row while alive (the build's rows come back after).
class FakeRows {
  public:
    // Both tiers are shut down before the fakes are put in and started again afterwards, so the
    // initialisation runs on the fake rows. A constructor cannot return a result, so the outcome
    // is kept for ok(), which the fixture asserts on.
    FakeRows() {
        zelk_pm_tier1_fini();
        zelk_pm_tier2_fini();
        fakes_ = new FakeEngines;
        ok_ = zelk_pm_tier1_init() == 0 && zelk_pm_tier2_init() == 0;
    }
    // The reverse path: the tiers are shut down while the fakes still exist, then the fakes go,
    // and the last two calls start the tiers on the build's own rows.
    ~FakeRows() {
        zelk_pm_tier2_fini();
        zelk_pm_tier1_fini();
        delete fakes_;
        zelk_pm_tier1_init();
        zelk_pm_tier2_init();
    }
    bool ok() const { return ok_; }

  private:
    // Held by a plain pointer because the object has to die in the middle of the destructor,
    // between the shutdown and the restart; a direct member would live until after the
    // destructor's body.
    FakeEngines *fakes_ = nullptr;
    bool ok_ = false;
};

// The fake engines in every row, and a matcher of a string and a PCRE expression on them.
class QueryOnFakes : public Query {
  protected:
    void SetUp() override {
        Query::SetUp();
        // The rows are exchanged before the compile, so that the matcher's engine handles are made
        // by the fakes.
        rows_ = std::make_unique<FakeRows>();
        ASSERT_TRUE(rows_->ok());
        PmList l;
        l.str("abc", 1).re("ab+c[0-9]", 2);
        pm = compile(l);
        ASSERT_NE(pm, nullptr);
        // The tests of this fixture steer the PCRE row, which would have no effect if the
        // expression had landed on another second tier.
        ASSERT_EQ(pm->elements[1].tier2.type, uint32_t(ZELK_TIER2_PCRE));
    }
    void TearDown() override {
        // gtest runs TearDown even after a failed ASSERT in SetUp, so the matcher may be NULL. It
        // is destroyed first, because its handles belong to the fakes that the next step removes.
        if (pm)
            zelk_pm_destroy(pm);
        rows_.reset();
        Query::TearDown();
    }
    zelk_pm_h *pm = nullptr;

  private:
    std::unique_ptr<FakeRows> rows_;
};

// Compiles two expressions and a string, then reads back ids, texts and LSS by user id. Each query
// is tried with room enough, with too little room where that matters, and with an id the matcher
// does not hold.
TEST_F(Query, PatternsTextsAndLss) {
    PmList l;
    l.re("ab+c", 5).str("abcde", 6).re("x[yz]w", 7);
    zelk_pm_h *pm = compile(l);
    ASSERT_NE(pm, nullptr);
    EXPECT_EQ(zelk_pm_get_pattern_ids_num(pm), 3u);
    uint32_t ids[3] = {};
    EXPECT_EQ(zelk_pm_get_pattern_ids(pm, ids, 3), 0);
    EXPECT_EQ(std::vector<uint32_t>(ids, ids + 3), (std::vector<uint32_t>{5, 6, 7}));
    {
        // Room for two ids when there are three is refused outright; the call does not fill in the
        // part that would fit.
        OutputCapture out;
        EXPECT_EQ(zelk_pm_get_pattern_ids(pm, ids, 2), -1);
        EXPECT_TRUE(out.contains("Assert at (")) << out.text();
        EXPECT_TRUE(out.contains("zelk_pm_get_pattern_ids: Invalid arguments\n"));
    }

    AllTopicsPrintable loud;
    // The size must leave room for a terminating zero, while the answer does not count it. "ab+c"
    // has 4 characters, so a buffer of 4 is refused with 0 and a buffer of 5 succeeds and answers
    // 4.
    const struct {
        uint32_t user_id, size;
        uint32_t want;
        std::string text; // the buffer's start, or the message
    } strings[] = {
        {5, 4, 0, "zelk_pm_get_pattern_string: Saved pattern size (4) > given buffer size (4)\n"},
        {5, 5, 4, std::string("ab+c\0", 5)},
        {6, 6, 5, std::string("abcde\0", 6)}, // a string without a second tier: its LSS
        {99, 64, 0, "zelk_pm_get_pattern_string: Can't find pattern 99 in pm_h"},
    };
    for (const auto &c : strings) {
        std::vector<char> buf(c.size, '#');
        OutputCapture out;
        EXPECT_EQ(zelk_pm_get_pattern_string(pm, c.user_id, buf.data(), c.size), c.want);
        if (c.want) {
            // Comparing one byte more than the answer checks the terminating zero too.
            EXPECT_EQ(std::string(buf.data(), c.want + 1), c.text);
        } else {
            EXPECT_TRUE(out.contains(c.text)) << out.text();
        }
    }
    // Unlike the text query, this one cuts to the capacity instead of refusing: "abcde" into 2
    // bytes answers 2, into 64 answers 5. The LSS of "x[yz]w" is a single byte, as the class in
    // the middle splits the literal parts. An unknown id answers 0.
    const struct {
        uint32_t user_id, capacity, want;
    } lss[] = {{6, 2, 2}, {6, 5, 5}, {6, 64, 5}, {7, 64, 1}, {99, 64, 0}};
    for (const auto &c : lss) {
        std::vector<uint8_t> buf(c.capacity, '#');
        EXPECT_EQ(zelk_pm_get_pattern_lss(pm, c.user_id, buf.data(), c.capacity), c.want)
            << c.user_id << " into " << c.capacity;
        if (c.capacity > c.want) {
            // The buffer was filled with '#', so the byte after the LSS shows whether the call
            // wrote past what it reported.
            EXPECT_EQ(buf[c.want], '#'); // no terminating zero
        }
    }
    uint8_t two[2];
    ASSERT_EQ(zelk_pm_get_pattern_lss(pm, 6, two, 2), 2u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(two), 2), "ab");
    zelk_pm_destroy(pm);

    // A string that confirms its case, and a domain, read back as given, not as the text their
    // second tiers were made from.
    PmList mixed;
    mixed.str("{caseless}:QQ", 8).str("a-c", 9).re("a.c", 10);
    // The length 16 covers the whole text with its prefix: 10 characters of "{literal}:" and 6 of
    // "ex.com". The prefix is not part of what is read back.
    ASSERT_EQ(zelk_pm_patterns_add_domain_pattern(mixed.l, "{literal}:ex.com", 16, 11, 0), 0);
    pm = compile(mixed);
    ASSERT_NE(pm, nullptr);
    // Makes sure that the plain string "a-c" really got a second tier here; without one, the loop
    // below would not exercise the case it is meant for.
    ASSERT_NE(pm->elements[1].re, nullptr);
    for (auto [id, want] : {std::pair{9u, "a-c"}, {10u, "a.c"}, {11u, "ex.com"}}) {
        char buf[16];
        EXPECT_EQ(zelk_pm_get_pattern_string(pm, id, buf, sizeof buf), std::strlen(want));
        EXPECT_STREQ(buf, want) << id;
    }
    zelk_pm_destroy(pm);
}

TEST_F(Query, NameMemoryPartsAndFirstTierMatches) {
    zelk_pm_stats_take_exec_time = 1;
    PmList l;
    l.str("abc", 1).str("bcd", 2);
    zelk_pm_h *pm = compile(l, 0, nullptr, "named");
    ASSERT_NE(pm, nullptr);
    EXPECT_STREQ(zelk_pm_get_pm_name(pm), "named");
    // The query hands out the matcher's own name buffer, not a copy, so the pointer is good for no
    // longer than the matcher.
    EXPECT_EQ(zelk_pm_get_pm_name(pm), pm->name);
    EXPECT_EQ(zelk_pm_get_memory_consumption(pm), uint32_t(pm->stats[ZELK_PM_STAT_MEMORY]));
    EXPECT_GT(zelk_pm_get_memory_consumption(pm), 0u);
    // Part handles are pointers into the matcher's own array. Index 8 still yields a part, of
    // another type than part 0, and index 9 is past the end and yields NULL.
    zelk_tier1_s *part0 = zelk_pm_get_tier1_part_handle(pm, 0);
    ASSERT_EQ(part0, &pm->parts[0]);
    EXPECT_EQ(part0->type, 1u);
    EXPECT_NE(part0->handle, nullptr);
    EXPECT_EQ(zelk_pm_get_tier1_part_handle(pm, 8)->type, 2u);
    EXPECT_EQ(zelk_pm_get_tier1_part_handle(pm, 9), nullptr);

    EXPECT_EQ(zelk_pm_get_tier1_matches(pm), 0u);
    // The text holds "abc" ending at 2 and 7 and "bcd" ending at 3. The check below asks for at
    // least 2 matches, leaving open whether the repeated "abc" is counted.
    scan(pm, "abcd abc");
    // Reads the counter straight from the first-tier engine, so the query's answer is compared
    // with its source and not just with a guessed number.
    const zelk_pm_stats_common *s =
        zelk_tier1_table[ZELK_TIER1_THIN_NFA].get_common_stats(part0->handle);
    EXPECT_EQ(zelk_pm_get_tier1_matches(pm), s->exec[0].counters[ZELK_PM_STATS_EXEC_MATCHES]);
    EXPECT_GE(zelk_pm_get_tier1_matches(pm), 2u);
    zelk_pm_destroy(pm);
}

// Walks a table of calls that each pass a NULL handle or output, and checks both the answer and
// the logged message. The results are cast to intptr_t so that pointers, counts and status codes
// share one column; a wanted 0 stands for a NULL pointer as well as for a zero count.
TEST_F(Query, NullHandlesAreRefusedWithTheirMessages) {
    PmList l;
    l.str("abc", 1);
    zelk_pm_h *pm = compile(l);
    ASSERT_NE(pm, nullptr);
    AllTopicsPrintable loud;
    uint32_t ids[4], count = 0;
    uint8_t buf[8];
    const char **map = nullptr;
    char *text = nullptr;
    int32_t size = 0;
    // Messages that go on to print an address are listed by their beginning only, since the rest
    // changes from run to run.
    const struct {
        const char *message;
        std::function<intptr_t()> call;
        intptr_t want;
    } cases[] = {
        {"zelk_pm_get_pattern_ids_num: Entered with NULL pm handle\n",
         [] { return intptr_t(zelk_pm_get_pattern_ids_num(nullptr)); }, 0},
        {"zelk_pm_get_pattern_ids: Invalid arguments\n",
         [&] { return intptr_t(zelk_pm_get_pattern_ids(nullptr, ids, 4)); }, -1},
        {"zelk_pm_get_pattern_lss: Invalid arguments\n",
         [&] { return intptr_t(zelk_pm_get_pattern_lss(nullptr, 1, buf, 8)); }, 0},
        {"zelk_pm_get_pattern_string: Invalid arguments\n",
         [&] { return intptr_t(zelk_pm_get_pattern_string(nullptr, 1, (char *)buf, 8)); }, 0},
        {"zelk_pm_get_pm_name: Invalid pm handle argument\n",
         [] { return intptr_t(zelk_pm_get_pm_name(nullptr)); }, 0},
        {"zelk_pm_get_memory_consumption: pm_handel is null; memory cons. will be 0\n",
         [] { return intptr_t(zelk_pm_get_memory_consumption(nullptr)); }, 0},
        {"zelk_pm_get_tier1_part_handle: Invalid arguments\n",
         [] { return intptr_t(zelk_pm_get_tier1_part_handle(nullptr, 0)); }, 0},
        {"zelk_pm_get_tier1_matches: Invalid arguments\n",
         [] { return intptr_t(zelk_pm_get_tier1_matches(nullptr)); }, 0},
        {"zelk_pm_get_set_state_keys_map: invalid argument pm_handle ((nil)) pm_set ((nil))\n",
         [&] { return intptr_t(zelk_pm_get_set_state_keys_map(nullptr, &map, &count)); }, -1},
        {"zelk_pm_decompile_pattern: Invalid argument: pm handle ((nil)), _buf (",
         [&] {
             return intptr_t(zelk_pm_decompile_pattern(nullptr, 0, &text, &size, nullptr, 0, 0));
         },
         -1},
        {"zelk_pm_duplicate: Invalid arguments; orig_pm is NULL, caller dup\n",
         [] { return intptr_t(zelk_pm_duplicate(nullptr, "dup")); }, 0},
        {"zelk_pm_update: Invalid arguments; patterns: ",
         [&] { return intptr_t(zelk_pm_update(nullptr, l.l, 0, nullptr, "upd")); }, 0},
        {"zelk_pm_get_memory_consumption_statistics: Invalid arguments\n",
         [&] { return intptr_t(zelk_pm_get_memory_consumption_statistics(l.l, 0, nullptr)); }, -1},
    };
    for (const auto &c : cases) {
        // A fresh capture for each case keeps one call's message from satisfying the check of
        // another.
        OutputCapture out;
        EXPECT_EQ(c.call(), c.want) << c.message;
        EXPECT_TRUE(out.contains(c.message)) << out.text();
    }
    OutputCapture out;
    // The handle is valid this time, but the matcher was compiled without a set, so there are no
    // state keys to map and the call is refused too.
    EXPECT_EQ(zelk_pm_get_set_state_keys_map(pm, &map, &count), -1);
    EXPECT_TRUE(out.contains(" pm_set ((nil))\n")) << out.text();
    zelk_pm_destroy(pm);
}

// Puts two keys into the set's state data by hand and a third through a rule, then checks that the
// map obtained through the matcher names each key at the index of its id.
TEST_F(Query, TheStateKeysOfTheMatchersSet) {
    zelk_pm_set *set = nullptr;
    ASSERT_EQ(zelk_pm_set_new(&set, nullptr), 0);
    zelk_kw_states_data *states = nullptr;
    ASSERT_EQ(zelk_pm_set_get_states_data(set, &states), 0);
    uint16_t k1 = 0, k2 = 0;
    ASSERT_EQ(zelk_kw_states_data_add_key(states, "client", &k1), 1);
    ASSERT_EQ(zelk_kw_states_data_add_key(states, "server", &k2), 1);
    PmList l;
    l.str("abc", 1);
    add_rule(l, "data:\"GET\",lss; stateop_global:isset,state:s,key:flow;", 2); // a third key
    zelk_pm_h *pm = compile(l, 0, set);
    ASSERT_NE(pm, nullptr);
    uint16_t k3 = 0;
    // The rule has named this key already; the call is made to learn its id, which is needed as an
    // index into the map.
    ASSERT_EQ(zelk_kw_states_data_add_key(states, "flow", &k3), 1);
    const char **map = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(zelk_pm_get_set_state_keys_map(pm, &map, &count), 0);
    // The map is indexed by key id, so its length is the highest id plus one and not the number of
    // keys.
    ASSERT_EQ(count, uint32_t(std::max({k1, k2, k3})) + 1);
    EXPECT_STREQ(map[k1], "client");
    EXPECT_STREQ(map[k2], "server");
    EXPECT_STREQ(map[k3], "flow");
    // The map belongs to the caller, and its destructor needs the count that came with it.
    zelk_pm_set_state_keys_map_destructor(map, count);
    zelk_pm_destroy(pm);
    zelk_pm_set_destroy(set);
}

// Compiles a list once to learn its memory use, then asks the statistics call about the same list.
// Both must give the same figure, and the count of listed matchers must not change, so the matcher
// compiled for the measurement does not stay on the list.
TEST_F(Query, MemoryOfACompile) {
    PmList l;
    l.str("abc", 1).re("ab+c[0-9]", 2).re("x[0-9]+y", 3, ZELK_PM_PATT_USE_REM);
    zelk_pm_h *pm = compile(l);
    ASSERT_NE(pm, nullptr);
    const uint32_t want = zelk_pm_get_memory_consumption(pm);
    zelk_pm_destroy(pm);
    const int listed = listed_count();
    // Starts at a value that is neither the answer nor the zero of a failure, so an output that is
    // left alone would be noticed.
    uint32_t bytes = 1;
    EXPECT_EQ(zelk_pm_get_memory_consumption_statistics(l.l, 0, &bytes), 0);
    EXPECT_EQ(bytes, want);
    EXPECT_EQ(listed_count(), listed);

    PmList empty;
    OutputCapture out;
    // An empty list does not compile. The call then fails and sets the output to 0 instead of
    // leaving the 1.
    bytes = 1;
    EXPECT_EQ(zelk_pm_get_memory_consumption_statistics(empty.l, 0, &bytes), -1);
    EXPECT_EQ(bytes, 0u);
    EXPECT_TRUE(out.contains("Error while trying to compile the PM - Execution is halted!\n"));
}

// Internal ids are positions in the list, counted from 0, and not user ids: 0 is the REM
// expression, 1 the string without a second tier, and 2 equals the count and is thus out of range.
TEST_F(Query, DecompileRefusesWhatItCannotWrite) {
    PmList l;
    l.re("x[0-9]+y", 1, ZELK_PM_PATT_USE_REM).str("abc", 2);
    zelk_pm_h *pm = compile(l);
    ASSERT_NE(pm, nullptr);
    AllTopicsPrintable loud;
    const struct {
        uint32_t internal_id;
        const char *message;
    } cases[] = {
        {0, "zelk_tier2_decompile_size: Unsupported operation for tier2 of type REM\n"},
        {1, "zelk_tier2_decompile_size: Unsupported operation for tier2 of type Unknown\n"},
        {2, "zelk_pm_decompile_pattern: Illegal pattern id (2), pattern id should be between 0 "
            "and 2\n"},
    };
    for (const auto &c : cases) {
        OutputCapture out;
        // The outputs start as a bogus pointer and a 7 so that the checks below prove the call
        // clears both on failure. A caller may therefore test the pointer without looking at the
        // result first.
        char *text = reinterpret_cast<char *>(1);
        int32_t size = 7;
        EXPECT_EQ(zelk_pm_decompile_pattern(pm, c.internal_id, &text, &size, nullptr, 0, 0), -1);
        EXPECT_EQ(text, nullptr);
        EXPECT_EQ(size, 0);
        EXPECT_TRUE(out.contains(c.message)) << out.text();
    }
    zelk_pm_destroy(pm);
}

// A rule comes back as its keywords' text, its parts named from the caller's map; the size is
// the engine's size pass (the text and one per data keyword) + 1, the bytes to free.
TEST_F(Query, DecompileWritesRulesBack) {
    zelk_pm_set *set = nullptr;
    ASSERT_EQ(zelk_pm_set_new(&set, nullptr), 0);
    PmList l;
    l.str("abc", 1);
    add_rule(l, "data:\"GET\",lss; stateop:set,state:a,group:g;", 2);
    add_rule(l, "data:\"GET\",lss; data:\"x\",part:p3; stateop_global:isset,state:s,key:k;", 3);
    add_rule(l, "data:\"GET\",lss; extract:offset 0,len 1,var v,relative;", 4);
    // Ties the name p3 to part 3 for the compile, which is how the rule with `part:p3` gets its
    // number. Writing back uses the separate `names` array, indexed by part number.
    zelk_pm_part_map_entry map[] = {{"p3", 0, 0, 3}};
    zelk_pm_mappings mappings{map, 1, nullptr};
    zelk_pm_error err;
    zelk_pm_h *pm = zelk_pm_compile_ex(nullptr, set, l.l, ZELK_PM_TIER1_THIN_NFA, Hits::cb, 0,
                                       &mappings, &err, "rules");
    ASSERT_NE(pm, nullptr) << (err.message ? err.message : "");
    char p0[] = "p0", p1[] = "p1", p2[] = "p2", p3[] = "p3";
    char *names[] = {p0, p1, p2, p3};
    // The `lss` flag is not written back, and keyword and value are separated by a space. The
    // first case passes no names at all, which works because its data keyword names no part; the
    // second needs at least 4 names to reach part 3.
    const struct {
        uint32_t internal_id;
        uint32_t name_count;
        const char *text; // NULL: refused
        int data_keywords = 0;
    } cases[] = {
        {1, 0, "data: \"GET\";stateop: set, state: a, group: g;", 1},
        {2, 4, "data: \"GET\";data: \"x\", part: p3;stateop_global: isset, state: s, key: k;", 2},
        {2, 3, nullptr}, // the map does not reach part 3
        {3, 4, nullptr}, // extract cannot be written back
        {4, 4, nullptr}, // id = count
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.internal_id);
        OutputCapture quiet;
        char *text = nullptr;
        int32_t size = 0;
        const int rc =
            zelk_pm_decompile_pattern(pm, c.internal_id, &text, &size, names, c.name_count, 0);
        if (!c.text) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(std::make_tuple(text, size), std::make_tuple((char *)nullptr, 0));
            continue;
        }
        ASSERT_EQ(rc, 0) << quiet.text();
        EXPECT_STREQ(text, c.text);
        // Worked through for the first case: the text has 45 characters and one data keyword, so
        // the size is 45 + 1 + 1 = 47. The second has 72 characters and two data keywords, giving
        // 75.
        EXPECT_EQ(size, int32_t(std::strlen(c.text)) + c.data_keywords + 1);
        // The free takes the returned size, which is larger than the string's length plus one.
        PM_KFREE(text, size, "test");
    }
    zelk_pm_destroy(pm);
    zelk_pm_set_destroy(set);
}

// Drives the write-back through the fake PCRE row, whose length, result and text the test sets. A
// length of zero or less is refused at the size step, an error of the writing step comes next, and
// the last case succeeds.
TEST_F(QueryOnFakes, DecompileThroughTheEngineSlots) {
    FakeEngineState &pcre = fake_tier2(ZELK_TIER2_PCRE);
    const struct {
        int len, result;
        const char *message; // NULL: success
    } cases[] = {
        {0, 0, "zelk_pm_decompile_pattern: invalid decompiled size (0) for pattern id (1)\n"},
        {-3, 0, "zelk_pm_decompile_pattern: invalid decompiled size (-3) for pattern id (1)\n"},
        {5, -1, "zelk_pm_decompile_pattern: zelk_tier2_decompile failed for pattern id (1)\n"},
        {5, 0, nullptr},
    };
    for (const auto &c : cases) {
        AllTopicsPrintable loud;
        pcre.decompile_len = c.len;
        pcre.decompile_result = c.result;
        pcre.decompile_text = "data:\"abc\";";
        OutputCapture out;
        char *text = nullptr;
        int32_t size = 0;
        const int rc = zelk_pm_decompile_pattern(pm, 1, &text, &size, nullptr, 0, 0);
        if (c.message) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(std::make_tuple(text, size), std::make_tuple((char *)nullptr, 0));
            EXPECT_TRUE(out.contains(c.message)) << out.text();
            continue;
        }
        ASSERT_EQ(rc, 0) << out.text();
        // A length of 5 from the engine gives an allocation of 6, the extra byte being the
        // terminating zero.
        ASSERT_EQ(size, 6);
        EXPECT_EQ(std::string(text, 6), std::string("data:\0", 6)); // cut to the length given
        PM_KFREE(text, size, "test");
    }
    // 11 is the full length of the fake text, and the last case above left the result at 0, so the
    // call can succeed when no allocation fails.
    pcre.decompile_len = 11;
    // Whatever allocation fails, the call either hands out a buffer to free or leaves both outputs
    // empty; a half-made buffer must not reach the caller.
    with_alloc_failures([&] {
        char *text = nullptr;
        int32_t size = 0;
        if (zelk_pm_decompile_pattern(pm, 1, &text, &size, nullptr, 0, 0) == 0)
            PM_KFREE(text, size, "test");
        else
            EXPECT_EQ(std::make_tuple(text, size), std::make_tuple((char *)nullptr, 0));
    });
}

// A mixed-case list (a caseless pattern makes the other strings confirm their case), a REM
// and a PCRE expression, exported patterns, callbacks on other instances and a rule without
// an LSS crafted onto the PCRE expression's id: the duplicate carries all of it.
TEST_F(Query, ADuplicateReportsWhatItsSourceReports) {
    PmList l;
    l.str("{caseless}:Hello", 1)
        .str("World", 2)
        .str("wor", 3)
        .re("x[0-9]+y", 4, ZELK_PM_PATT_USE_REM)
        .re("fo+ba?r", 5);
    // Exporting is switched on so that the matcher has exported entries for the duplicate to copy.
    zelk_pm_h *src = compile(l, ZELK_PM_COMP_EXPORT_PATTERNS, nullptr, "source");
    ASSERT_NE(src, nullptr);
    // 4 is the internal id of the fifth pattern, "fo+ba?r", whose user id is 5.
    ASSERT_EQ(zelk_pm_no_lss_add(src, 4), 0);
    for (int i = 1; i < ZELK_PM_MAX_INSTANCES; ++i)
        src->cbs[i].match_cb = other_cb;
    // A hit count that is not zero in the source lets the check below show that the duplicate
    // starts counting afresh.
    src->elements[0].tier1_hits = 9;

    zelk_pm_h *dup = zelk_pm_duplicate(src, "copy");
    ASSERT_NE(dup, nullptr);
    EXPECT_STREQ(dup->name, "copy");
    // The duplicate is a matcher in its own right: it takes the next id, goes to the head of the
    // list and gets a uuid of its own.
    EXPECT_EQ(dup->pm_id, src->pm_id + 1);
    EXPECT_EQ(*zelk_pm_list_head, dup);
    EXPECT_NE(zelk_pmglob_uuid_cmp(&dup->uuid, &src->uuid), 0);
    EXPECT_EQ(dup->elements[0].tier1_hits.load(), 0u);
    EXPECT_EQ(std::memcmp(dup->cbs, src->cbs, sizeof src->cbs), 0);
    EXPECT_EQ(std::vector<uint32_t>(dup->no_lss_ids, dup->no_lss_ids + dup->no_lss_count),
              (std::vector<uint32_t>{4}));
    EXPECT_EQ(dup->exported.flags, src->exported.flags);
    for (int p = 0; p < ZELK_PM_MAX_PARTS; ++p) {
        const zelk_pm_exported_part &a = src->exported.part[p], &b = dup->exported.part[p];
        ASSERT_EQ(std::make_tuple(a.count, a.bytes), std::make_tuple(b.count, b.bytes)) << p;
        if (a.bytes) {
            EXPECT_EQ(std::memcmp(a.entries, b.entries, a.bytes), 0) << p;
        }
        // Equal contents are not enough. The entries must be a separate allocation, or destroying
        // both matchers would free the same memory twice.
        EXPECT_TRUE(!a.entries || a.entries != b.entries) << p;
    }
    // Keeps the comparisons above from passing on empty exports alone.
    EXPECT_GT(src->exported.part[0].count, 0u);
    for (uint32_t i = 0; i < src->count; ++i)
        EXPECT_EQ(std::make_tuple(dup->elements[i].tier1_len, dup->elements[i].literal_tier2),
                  std::make_tuple(src->elements[i].tier1_len, src->elements[i].literal_tier2))
            << i;

    // The fixed seed makes the same texts come up in each run, so a failure can be repeated.
    std::mt19937 rng(20250525);
    // The pieces mix hits with near misses: "HeLLo" fits the caseless string, "WORLD" has the
    // wrong case for "World", and "xy" lacks the digit that "x[0-9]+y" asks for.
    const char *pieces[] = {"hello", "HeLLo",   "World", "WORLD", "world", "x12y", "xy",
                            "foobr", "fooobar", "wor",   " ",     "  ",    "x",    "fo"};
    for (int round = 0; round < 40; ++round) {
        std::string text;
        for (int k = 0; k < 12; ++k)
            text += pieces[rng() % (sizeof pieces / sizeof pieces[0])];
        // Both matchers scan each text in both modes, and the hits are compared unsorted, so the
        // order of reports must agree as well.
        for (uint32_t flags : {0u, uint32_t(ZELK_PM_EXEC_ALL_MATCHES)}) {
            const std::vector<Hit> want = scan(src, text, flags);
            EXPECT_EQ(scan(dup, text, flags), want) << text << " flags " << flags;
        }
    }
    // Two matchers that report nothing would agree on each text; this shows that the source does
    // find something.
    EXPECT_FALSE(scan(src, "WORLD World", ZELK_PM_EXEC_ALL_MATCHES).empty());
    // The source goes first, so the duplicate has to be destroyed without leaning on anything the
    // source owned.
    zelk_pm_destroy(src);
    zelk_pm_destroy(dup);
}

// Rules: one without an LSS (run at offset 0 of every execution), and a stateop pair whose
// state a stream carries from one text to the next.
TEST_F(Query, ADuplicateRunsTheRulesOfItsSource) {
    zelk_pm_set *set = nullptr;
    ASSERT_EQ(zelk_pm_set_new(&set, nullptr), 0);
    PmList l;
    l.str("abc", 1);
    add_rule(l, "data:\"\",lss:only; data:\"xyz\",offset 2,depth 5;", 2);
    add_rule(l, "data:\"login\",lss; stateop:set,state:in;", 3);
    add_rule(l, "data:\"get\",lss; stateop:isset,state:in;", 4);
    zelk_pm_h *src = compile(l, ZELK_PM_COMP_EXPORT_PATTERNS, set, "source");
    ASSERT_NE(src, nullptr);
    // The rule with `lss:only` on an empty string is the one without an LSS. It is also why three
    // entries, not four, are exported below.
    ASSERT_EQ(src->no_lss_count, 1u);
    zelk_pm_h *dup = zelk_pm_duplicate(src, "copy");
    ASSERT_NE(dup, nullptr);
    EXPECT_EQ(std::vector<uint32_t>(dup->no_lss_ids, dup->no_lss_ids + dup->no_lss_count),
              std::vector<uint32_t>(src->no_lss_ids, src->no_lss_ids + src->no_lss_count));
    const zelk_pm_exported_part &a = src->exported.part[0], &b = dup->exported.part[0];
    ASSERT_EQ(std::make_tuple(a.count, a.bytes), std::make_tuple(b.count, b.bytes));
    EXPECT_EQ(a.count, 3u); // abc, login, get
    EXPECT_EQ(std::memcmp(a.entries, b.entries, a.bytes), 0);
    EXPECT_EQ(dup->exported.flags, src->exported.flags);
    // Done after both matchers exist and before the first scan, as the stateop rules keep their
    // states through the set.
    ASSERT_EQ(zelk_pm_set_compile(set), 0);
    // In the first stream "get" comes before "login" and is reported only in the third text. In
    // the second, "xyz" starts at offset 2, where its rule allows it, and login and get share a
    // text. In the third, "xyz" starts too early and no login sets the state.
    const std::vector<std::vector<std::string>> streams = {
        {"get abc", "login", "get"}, {"..xyz get", "abc login get"}, {"xyz", "get"}};
    for (const auto &texts : streams) {
        const std::vector<Hit> want = scan_stream(src, texts);
        EXPECT_EQ(scan_stream(dup, texts), want) << texts[0];
    }
    // Spelled-out hits, so that the two matchers cannot simply be wrong in the same way. "get abc"
    // yields just {1, 6}, as the state is not set yet; "login" then yields {3, 4} and the last
    // "get" {4, 2}.
    EXPECT_EQ(scan_stream(dup, streams[0]), (std::vector<Hit>{{1, 6}, {3, 4}, {4, 2}}));
    EXPECT_EQ(scan_stream(dup, streams[1]), (std::vector<Hit>{{1, 2}, {2, 4}, {3, 8}, {4, 12}}));
    zelk_pm_destroy(src);
    zelk_pm_destroy(dup);
    zelk_pm_set_destroy(set);
}

// Follows the set's reference count through a duplicate's life. The duplicate points to the same
// set, not to a copy, and holds one reference of its own.
TEST_F(Query, ADuplicateSharesTheSet) {
    zelk_pm_set *set = nullptr;
    ASSERT_EQ(zelk_pm_set_new(&set, nullptr), 0);
    PmList l;
    l.str("abc", 1).re("ab+c[0-9]", 2);
    zelk_pm_h *pm = compile(l, 0, set);
    ASSERT_NE(pm, nullptr);
    // Taken after the compile, so it includes the matcher's own reference. That is why the count
    // ends at refs - 1 once both matchers are gone.
    const int refs = zelk_pm_set_test_refcount(set);
    zelk_pm_h *dup = zelk_pm_duplicate(pm, "copy");
    ASSERT_NE(dup, nullptr);
    EXPECT_EQ(dup->pm_set, set);
    EXPECT_EQ(zelk_pmglob_uuid_cmp(&dup->set_uuid, &pm->set_uuid), 0);
    EXPECT_EQ(zelk_pm_set_test_refcount(set), refs + 1);
    zelk_pm_destroy(pm);
    zelk_pm_destroy(dup);
    EXPECT_EQ(zelk_pm_set_test_refcount(set), refs - 1);
    zelk_pm_set_destroy(set);
}

// Makes the copy fail in three ways: in the first-tier engine, in the PCRE engine, and with the
// PCRE row marked as not valid. In each, the duplicate is NULL and the list is as long as before.
TEST_F(QueryOnFakes, ADuplicateWhoseEngineCopyFailsIsNotListed) {
    const struct {
        FakeEngineState *row;
        int valid;
    } cases[] = {{&fake_tier1(ZELK_TIER1_THIN_NFA), 1},
                 {&fake_tier2(ZELK_TIER2_PCRE), 1},
                 {&fake_tier2(ZELK_TIER2_PCRE), 0}};
    const int listed = listed_count();
    for (const auto &c : cases) {
        // The third case fails through the row's validity alone, so its copy function is left
        // working.
        c.row->duplicate_fails = c.valid == 1;
        fake_tier2(ZELK_TIER2_PCRE).valid = c.valid;
        EXPECT_EQ(zelk_pm_duplicate(pm, "copy"), nullptr);
        EXPECT_EQ(listed_count(), listed);
        // Cleared at once, so that the next case fails for its own reason and not for this one.
        c.row->duplicate_fails = false;
    }
    // The row is made valid again before the fixture destroys the matcher that uses it.
    fake_tier2(ZELK_TIER2_PCRE).valid = 1;
}

// Three REM expressions, two of them in the new list as well: their second tiers are copied.
TEST_F(Query, AnUpdateReusesUnchangedSecondTiers) {
    PmList before, after, third;
    before.re("ab[0-9]+c", 1, ZELK_PM_PATT_USE_REM)
        .re("de+f", 2, ZELK_PM_PATT_USE_REM)
        .re("gh?i", 3, ZELK_PM_PATT_USE_REM);
    after.re("ab[0-9]+c", 1, ZELK_PM_PATT_USE_REM)
        .re("de+f", 2, ZELK_PM_PATT_USE_REM)
        .re("xy+z", 4, ZELK_PM_PATT_USE_REM);
    zelk_pm_h *old = compile(before, 0, nullptr, "old");
    ASSERT_NE(old, nullptr);
    // Gives the first instance a config callback besides its match callback, and the loop below
    // changes the other instances, so the memcmp after the update covers more than the defaults.
    zelk_pm_cbs cbs{};
    cbs.match_cb = Hits::cb;
    cbs.config_cb = [](int32_t, int32_t, void *, int32_t *) { return 0; };
    ASSERT_EQ(zelk_pm_set_cbs(old, &cbs), 0);
    for (int i = 1; i < ZELK_PM_MAX_INSTANCES; ++i)
        old->cbs[i].match_cb = other_cb;

    // With the old matcher's flags, just "xy+z" is new and one of three is compiled. With another
    // flag the second tiers of the old matcher no longer fit, even for equal expressions, and
    // three of three are compiled.
    const struct {
        uint32_t flags;
        const char *recompiled;
        uint32_t compiled;
    } cases[] = {
        {0, "zelk_pm_compile_ex: recompiled 1 out of 3 patterns\n", 1},
        {ZELK_PM_COMP_MULTILINE, "zelk_pm_compile_ex: recompiled 3 out of 3 patterns\n", 3},
    };
    for (const auto &c : cases) {
        // The recompile message is what tells a reused second tier from a new one, so its severity
        // has to be let through.
        AllTopicsPrintable loud(ZELK_DEBUG_SEVERITY_NOTICE);
        OutputCapture out;
        zelk_pm_error err;
        zelk_pm_h *pm = zelk_pm_update(old, after.l, c.flags, &err, "new");
        ASSERT_NE(pm, nullptr) << (err.message ? err.message : "");
        EXPECT_TRUE(out.contains(c.recompiled)) << out.text();
        EXPECT_EQ(uint32_t(pm->stats[ZELK_PM_STAT_COMPILED]), c.compiled);
        EXPECT_GT(uint32_t(pm->stats[ZELK_PM_STAT_UPDATE_US]), 0u);
        EXPECT_EQ(pm->compile_flags, c.flags);
        EXPECT_EQ(std::memcmp(pm->cbs, old->cbs, sizeof old->cbs), 0);
        // An update does not replace the old matcher. It stays on the list and still works, and
        // the caller destroys it when done.
        EXPECT_EQ(zelk_pm_lookup_pm_id_in_list(old->pm_id), old);
        // In "ab12c gi" the matches end at 4 and 7. The new matcher no longer has "gh?i", so it
        // passes over "gi" and reports "xyyz", ending at 12, under id 4.
        EXPECT_EQ(scan(old, "ab12c gi"), (std::vector<Hit>{{1, 4}, {3, 7}}));
        EXPECT_EQ(scan(pm, "ab12c gi xyyz"), (std::vector<Hit>{{1, 4}, {4, 12}}));
        zelk_pm_destroy(pm);
    }
    zelk_pm_destroy(old);
}

// The update takes no set as an argument, so the new matcher must get it from the old one. The
// reference count rises by one, and the new matcher still finds both the string and the rule.
TEST_F(Query, AnUpdateKeepsTheOldMatchersSet) {
    zelk_pm_set *set = nullptr;
    ASSERT_EQ(zelk_pm_set_new(&set, nullptr), 0);
    PmList l;
    l.str("abc", 1);
    ASSERT_EQ(zelk_pm_patterns_add_pattern_kw(l.l, nullptr, 0, "data:\"needle\";", 2, 0), 0);
    zelk_pm_h *old = compile(l, 0, set);
    ASSERT_NE(old, nullptr);
    const int refs = zelk_pm_set_test_refcount(set);
    zelk_pm_h *pm = zelk_pm_update(old, l.l, 0, nullptr, "new");
    ASSERT_NE(pm, nullptr);
    EXPECT_EQ(pm->pm_set, set);
    EXPECT_EQ(zelk_pm_set_test_refcount(set), refs + 1);
    EXPECT_EQ(scan(pm, "abc needle"), (std::vector<Hit>{{1, 2}, {2, 9}}));
    zelk_pm_destroy(pm);
    zelk_pm_destroy(old);
    zelk_pm_set_destroy(set);
}

// Rules that name states need the old matcher's set: the update compiles against it.
TEST_F(Query, AnUpdateOfStateRulesCompilesAgainstTheSet) {
    // The old matcher knows just the login rule; the rule that tests the state arrives with the
    // update.
    zelk_pm_set *set = nullptr;
    ASSERT_EQ(zelk_pm_set_new(&set, nullptr), 0);
    PmList before, after;
    add_rule(before, "data:\"login\",lss; stateop:set,state:in;", 1);
    add_rule(after, "data:\"login\",lss; stateop:set,state:in;", 1);
    add_rule(after, "data:\"get\",lss; stateop:isset,state:in;", 2);
    zelk_pm_h *old = compile(before, 0, set);
    ASSERT_NE(old, nullptr);
    zelk_pm_error err;
    zelk_pm_h *pm = zelk_pm_update(old, after.l, 0, &err, "new");
    ASSERT_NE(pm, nullptr) << (err.message ? err.message : "");
    EXPECT_EQ(pm->pm_set, set);
    // The set is compiled once the update has brought in its rules, before a stream is scanned.
    ASSERT_EQ(zelk_pm_set_compile(set), 0);
    // The first "get" finds the state unset and is not reported. "login" sets it, ending at 4, and
    // the second "get" is then reported, ending at 2.
    EXPECT_EQ(scan_stream(pm, {"get", "login", "get"}), (std::vector<Hit>{{1, 4}, {2, 2}}));
    zelk_pm_destroy(pm);
    zelk_pm_destroy(old);
    zelk_pm_set_destroy(set);
}

// Compares the matcher's call with the keyword module's own one on bytes that include a zero, and
// tracks the total of allocated bytes to see what is freed and when.
TEST_F(Query, TheDataKeywordsTextOfBytes) {
    const uint8_t bytes[] = {'a', 0, 'b'};
    char *text = nullptr, *direct = nullptr;
    uint32_t len = 0, direct_len = 0;
    const int before = zelk_pmglob_memory_get_alloc_total();
    ASSERT_EQ(zelk_pm_construct_kw_data_pattern(bytes, 3, &text, &len), 0);
    ASSERT_EQ(zelk_kw_data_construct_data_pattern(bytes, 3, &direct, &direct_len), 0);
    // The zero byte is written as |00|, and the length counts the terminating zero: 6 characters
    // and 1 make 7.
    EXPECT_EQ(std::string(text, len), std::string("a|00|b\0", 7));
    EXPECT_EQ(std::string(text, len), std::string(direct, direct_len));
    zelk_pm_construct_kw_data_pattern_destroy(direct, direct_len);
    zelk_pm_construct_kw_data_pattern_destroy(nullptr, len); // nothing to do
    zelk_pm_construct_kw_data_pattern_destroy(text, 0);
    // After the first destroy only `text` is still allocated. The calls with a NULL pointer or a
    // zero length free nothing, so the total stands `len` bytes above the start; freeing needs the
    // length that the construction returned.
    EXPECT_EQ(zelk_pmglob_memory_get_alloc_total(), before + int(len));
    zelk_pm_construct_kw_data_pattern_destroy(text, len);
    EXPECT_EQ(zelk_pmglob_memory_get_alloc_total(), before);
    EXPECT_EQ(zelk_pm_construct_kw_data_pattern(bytes, 3, nullptr, &len), -1);
}

// Repeats duplicate, update and the memory statistics under failing allocations. The source has a
// caseless list, two kinds of second tier, exports, a set and an id without an LSS, so that many
// steps of a copy have something to allocate.
TEST_F(Query, FailuresLeaveNothingBehind) {
    zelk_pm_set *set = nullptr;
    ASSERT_EQ(zelk_pm_set_new(&set, nullptr), 0);
    PmList l;
    l.str("{caseless}:Hello", 1)
        .str("World", 2)
        .re("x[0-9]+y", 3, ZELK_PM_PATT_USE_REM)
        .re("fo+ba?r", 4);
    zelk_pm_h *pm = compile(l, ZELK_PM_COMP_EXPORT_PATTERNS, set);
    ASSERT_NE(pm, nullptr);
    ASSERT_EQ(zelk_pm_no_lss_add(pm, 3), 0);
    // Snapshots taken with the source in place; each attempt, failed or not, has to come back to
    // these numbers.
    const int listed = listed_count(), sets = zelk_pm_set_test_count(),
              refs = zelk_pm_set_test_refcount(set);
    // Checks for a matcher left on the list, a set left alive, and a reference to the shared set
    // that was not given back.
    auto unchanged = [&] {
        EXPECT_EQ(listed_count(), listed);
        EXPECT_EQ(zelk_pm_set_test_count(), sets);
        EXPECT_EQ(zelk_pm_set_test_refcount(set), refs);
    };
    with_alloc_failures([&] {
        // When a duplicate does come out, it must be complete: a failed allocation may not show up
        // as a matcher that lacks its ids without an LSS or its exports.
        if (zelk_pm_h *dup = zelk_pm_duplicate(pm, "copy")) {
            EXPECT_EQ(dup->no_lss_count, 1u);
            EXPECT_EQ(dup->exported.part[0].bytes, pm->exported.part[0].bytes);
            zelk_pm_destroy(dup);
        }
        unchanged();
    });
    with_alloc_failures([&] {
        zelk_pm_error err;
        // The source is the old matcher here and is compared by its list entry and set references,
        // so a failed update must leave it where it was.
        if (zelk_pm_h *upd = zelk_pm_update(pm, l.l, 0, &err, "upd"))
            zelk_pm_destroy(upd);
        unchanged();
    });
    with_alloc_failures([&] {
        OutputCapture quiet;
        uint32_t bytes = 0;
        // On failure the output has to read 0, so a caller does not take a half-summed figure for
        // the answer.
        if (zelk_pm_get_memory_consumption_statistics(l.l, 0, &bytes) != 0) {
            EXPECT_EQ(bytes, 0u);
        }
        unchanged();
    });
    zelk_pm_destroy(pm);
    zelk_pm_set_destroy(set);
}

} // namespace
