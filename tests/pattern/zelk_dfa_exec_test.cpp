// DFA execution: offsets and flags over scatter and flat buffers, restart and stop rules,
// masks, start hints, anchors and word bounds, failures that leave no half-queued state;
// then the match-start search.
#include "zelk_dfa.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "foundation/zelk_tunables.h"
#include "pattern/zelk_dfa_internal.h"
#include "pm/zelk_pm_mask.h"
#include "pm/zelk_sm_internal.h"
#include "support/alloc_failures.h"
#include "support/dfa_builders.h"
#include "support/output_capture.h"
#include "zelk_pm.h"
#include "zelk_us_adaptor.h"

namespace {

// Runs automata over text held in a scatter buffer (the history), a flat buffer (the present data)
// or both, and compares the queued records. A record reads id, end offset, flags, hint, and
// offsets count from the start of the history. The exec helper copies the records out and frees
// the queue, so a test handles a queue itself only when its state between calls matters. The later
// tests take the end of a match and search backwards for its start. Automata made through the
// fixture are destroyed at tear-down.
constexpr uint32_t ALL = ZELK_PM_EXEC_ALL_MATCHES;
constexpr uint32_t QUEUE = ZELK_PM_EXEC_QUEUE_MATCHES;
constexpr uint32_t FIRST = 0x10000000;
constexpr uint32_t LEN = ZELK_PM_PATT_AUX_IS_LENGTH;

// A scatter buffer of text pieces, with the flat buffer given apart.
struct Pieces {
    explicit Pieces(const std::vector<std::string> &pieces) : texts(pieces) {
        vbuf = zelk_vbuf_create(1 << 20, 0);
        // Walks the member copy, not the argument, so the bytes given to the scatter buffer live
        // as long as this object. Empty pieces are left out, so a list of empty strings gives an
        // empty buffer.
        for (const std::string &t : texts)
            if (!t.empty())
                zelk_vbuf_add_buffer_ex(vbuf, t.data(), (uint32_t)t.size(), nullptr, 0);
    }
    // The object owns its scatter buffer; a copy would destroy the same one twice, so pass it by
    // reference or use its vbuf.
    ~Pieces() { zelk_vbuf_destroy(vbuf); }
    std::vector<std::string> texts;
    zelk_vbuf *vbuf;
};

struct ExecResult {
    int rc;
    std::vector<MatchRecord> records;
};

ExecResult exec(zelk_dfa *dfa, const std::string &flat, zelk_vbuf *vbuf = nullptr,
                uint32_t flags = 0, uint32_t start = 0, zelk_pm_mask **masks = nullptr) {
    // Starts with no queue, so every call sees only its own matches. An empty flat text is passed
    // as a null pointer, which leaves the scatter buffer as the only input.
    zelk_queue *q = nullptr;
    int rc = zelk_dfa_exec(dfa, flat.empty() ? nullptr : (const uint8_t *)flat.data(),
                           (uint32_t)flat.size(), vbuf, start, &q, flags, masks, 0);
    // The records are copied before the queue is freed, and also when the run failed, so a test
    // can look at what a failed run left.
    ExecResult r{rc, queue_records(q)};
    zelk_queue_cleanup(q);
    return r;
}

std::vector<uint32_t> offsets(const ExecResult &r) {
    std::vector<uint32_t> out;
    for (const MatchRecord &m : r.records)
        out.push_back(m.offset);
    return out;
}

// Clears the length flag of every pattern node, so that hints come from the restart cell.
void without_lengths(zelk_dfa *dfa) {
    for (uint32_t i = 0; i < zelk_dfa_get_num_of_states(dfa); i++)
        for (zelk_dfa_pattern_id *p = zelk_dfa_state_by_id(dfa, i)->pattern_ids; p; p = p->next)
            p->flags &= ~LEN;
}

class DfaExec : public ::testing::Test {
  protected:
    void SetUp() override { zelk_tunables_reset_defaults(); }
    void TearDown() override {
        for (zelk_dfa *d : dfas_)
            zelk_dfa_destroy(d);
    }
    // The fixture keeps the automaton and destroys it at tear-down, so a test must not do so
    // itself.
    zelk_dfa *literal(std::vector<DfaLiteral> lits, uint32_t dfa_flags = 0) {
        zelk_dfa *d = sm_literal_dfa(lits, dfa_flags);
        EXPECT_NE(d, nullptr);
        dfas_.push_back(d);
        return d;
    }
    std::vector<zelk_dfa *> dfas_;
};

TEST_F(DfaExec, OffsetsAndPresentBufferFlag) {
    // All three cases have the hint 3, the literal's length. In the second, c is byte 0 of the
    // flat buffer but byte 4 of the stream, after the four bytes of history; flag 2 is missing
    // because the match began in the history.
    zelk_dfa *abc = literal({{"abc", 5}});
    Pieces history({"xxab"});
    struct Case {
        std::string flat;
        zelk_vbuf *vbuf;
        MatchRecord expect;
    } cases[] = {
        {"xxabcxx", nullptr, {5, 4, 2, 3}},
        {"cxx", history.vbuf, {5, 4, 0, 3}},
        {"abcxx", nullptr, {5, 2, 2, 3}},
    };
    for (const Case &c : cases) {
        ExecResult r = exec(abc, c.flat, c.vbuf);
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.records, std::vector<MatchRecord>{c.expect}) << c.flat;
    }
}

TEST_F(DfaExec, EverySplitOfTheScatterBufferGivesTheSameRecords) {
    zelk_dfa *d = literal({{"abc", 1}, {"bcx", 2}, {"c", 3}});
    const std::string text = "xabcxxabcx";
    Pieces whole({text});
    const ExecResult expect = exec(d, "", whole.vbuf, ALL | QUEUE);
    // The text has abc ending at 3 and 8, c at the same two places, and bcx at 4 and 9, six in
    // all.
    ASSERT_EQ(expect.records.size(), 6u);
    // Cuts from 1 to 9 leave both pieces non-empty. Cut 2, for one, splits the first abc after its
    // a, so the automaton's state has to survive the change of piece.
    for (size_t cut = 1; cut < text.size(); cut++) {
        Pieces split({text.substr(0, cut), text.substr(cut)});
        EXPECT_EQ(exec(d, "", split.vbuf, ALL | QUEUE).records, expect.records) << cut;
        // The same bytes as history plus present buffer: offsets agree, only flag 2 differs.
        Pieces history({text.substr(0, cut)});
        std::vector<uint32_t> got = offsets(exec(d, text.substr(cut), history.vbuf, ALL | QUEUE));
        EXPECT_EQ(got, offsets(expect)) << cut;
    }
}

TEST_F(DfaExec, RestartStopAndHints) {
    zelk_dfa *aa = literal({{"aa", 9}});
    zelk_dfa *aa_nolen = literal({{"aa", 9}});
    // The flags are cleared in the automaton itself, hence a second one of the same literal; aa
    // keeps its lengths.
    without_lengths(aa_nolen);
    struct Case {
        zelk_dfa *dfa;
        uint32_t flags, start;
        std::vector<uint32_t> offsets, hints;
    } cases[] = {
        {aa, ALL, 0, {1, 3}, {2, 2}},
        {aa, ALL | QUEUE, 0, {1, 2, 3}, {2, 2, 2}},
        {aa, FIRST | ALL | QUEUE, 0, {1}, {2}},
        {aa, 0, 0, {1}, {2}},
        {aa_nolen, ALL, 0, {1, 3}, {0, 2}},
        {aa_nolen, ALL, 1, {2}, {1}},
        {aa_nolen, ALL | QUEUE, 0, {1, 2, 3}, {0, 0, 0}},
    };
    // On aaaa, ALL alone restarts after each match: aa ends at 1, the scan begins afresh at 2 and
    // the next ends at 3. With QUEUE added there is no restart, so the overlapping end at 2 counts
    // too. Without lengths the hint is where the scan last began: 0 then 2 with restarts, 0
    // throughout without. Starting at 1 gives the end 2 and hint 1, and the one letter left is too
    // short for another.
    for (const Case &c : cases) {
        ExecResult r = exec(c.dfa, "aaaa", nullptr, c.flags, c.start);
        EXPECT_EQ(r.rc, 0);
        std::vector<uint32_t> hints;
        for (const MatchRecord &m : r.records) {
            hints.push_back(m.hint);
            // Flag 1 goes with ALL; flag 2 is set in every case because the whole text is in the
            // flat buffer.
            EXPECT_EQ(m.flags, (c.flags & ALL ? 1u : 0u) | 2u);
        }
        EXPECT_EQ(offsets(r), c.offsets) << std::hex << c.flags;
        EXPECT_EQ(hints, c.hints) << std::hex << c.flags;
    }
    // Stopping at the first match also stops the chunk loop before the flat buffer.
    Pieces history({"xaa", "aa"});
    EXPECT_EQ(offsets(exec(aa, "aa", history.vbuf, FIRST | ALL | QUEUE)), std::vector<uint32_t>{2});
}

TEST_F(DfaExec, MasksSuppressTheirPatterns) {
    zelk_dfa *d = literal({{"ab", 0}, {"b", 33}});
    zelk_pm_mask *on = nullptr, *off = nullptr;
    ASSERT_EQ(zelk_pm_mask_create_ex(40, &on), 0);
    ASSERT_EQ(zelk_pm_mask_create_ex(40, &off), 0);
    zelk_pm_mask_set_all(on);
    zelk_pm_mask_set_all(off);
    // Id 33 is word 33 / 32 = 1, bit 33 % 32 = 1.
    off->bits[1] &= ~(1u << 1); // pattern 33
    struct Case {
        zelk_pm_mask *first, *second;
        std::vector<int32_t> ids;
    } cases[] = {
        {on, nullptr, {0, 33}},
        {off, nullptr, {0}},
        {nullptr, off, {0}},
        {on, off, {0}},
    };
    // Either slot may be null, and a null slot holds nothing back. With both set, a pattern must
    // pass both: the last case loses 33 to the second mask although the first lets it through.
    for (const Case &c : cases) {
        zelk_pm_mask *masks[2] = {c.first, c.second};
        std::vector<int32_t> ids;
        for (const MatchRecord &m : exec(d, "xab", nullptr, ALL | QUEUE, 0, masks).records)
            ids.push_back(m.id);
        EXPECT_EQ(ids, c.ids);
    }
    // A mask too short for an id lets nothing of it through.
    zelk_pm_mask *small = nullptr;
    ASSERT_EQ(zelk_pm_mask_create_ex(1, &small), 0);
    zelk_pm_mask_set_all(small);
    zelk_pm_mask *masks[2] = {small, nullptr};
    // The mask made for one id lets 0 through but has no bit for 33, so one of the two matches is
    // left.
    EXPECT_EQ(exec(d, "xab", nullptr, ALL | QUEUE, 0, masks).records.size(), 1u);
    for (zelk_pm_mask *m : {on, off, small})
        zelk_pm_mask_destroy(m);
}

TEST_F(DfaExec, AnchorsAndWordBounds) {
    zelk_dfa *start = literal({{"abc", 1, ZELK_PM_PATT_START_ANCHORED}});
    zelk_dfa *end = literal({{"abc", 1, ZELK_PM_PATT_END_ANCHORED}});
    // In "abc abcd abc" the ends are 2, 6 and 11; 6 is dropped because d follows it. With a second
    // tier the first tier reports the end at 2 in "abcd abc", although d follows there too.
    zelk_dfa *bound = literal({{"abc", 1, ZELK_PM_PATT_BOUND}});
    zelk_dfa *bound_t2 = literal({{"abc", 1, ZELK_PM_PATT_BOUND | ZELK_PM_PATT_HAS_TIER2}});
    // Here the bound is a flag of the whole automaton, not of a pattern. In "abc_abc" the end at 2
    // is refused, as the underscore after it is a word byte, while the end at 6 is accepted.
    zelk_dfa *dfa_bound = literal({{"abc", 1}}, ZELK_PM_PATT_BOUND);
    // Two bytes of history put the flat buffer at stream offset 2, so its leading abc ends at 4.
    // The abc ending at 7 begins at no anchor and is never expected.
    Pieces xx({"xx"});
    struct Case {
        const char *what;
        zelk_dfa *dfa;
        std::string flat;
        zelk_vbuf *vbuf;
        uint32_t flags;
        std::vector<uint32_t> offsets;
    } cases[] = {
        {"start-anchored at stream offset 0", start, "abcabc", nullptr, 0, {2}},
        {"start-anchored after history", start, "abcabc", xx.vbuf, 0, {}},
        {"^ also at the present buffer",
         start,
         "abcabc",
         xx.vbuf,
         ZELK_PM_EXEC_CIRCUMFLEX_ALSO_BUFFER,
         {4}},
        {"^ only at the present buffer",
         start,
         "abcabc",
         xx.vbuf,
         ZELK_PM_EXEC_CIRCUMFLEX_BUFFER,
         {4}},
        {"^ only at the present buffer, no history",
         start,
         "abcabc",
         nullptr,
         ZELK_PM_EXEC_CIRCUMFLEX_BUFFER,
         {2}},
        {"end-anchored", end, "abcabc", nullptr, 0, {5}},
        {"bound", bound, "abc abcd abc", nullptr, 0, {2, 11}},
        {"bound, first one inside a word", bound, "abcd abc", nullptr, 0, {7}},
        {"bound with a second tier is left to it", bound_t2, "abcd abc", nullptr, 0, {2}},
        {"DFA bound", dfa_bound, "abc_abc", nullptr, 0, {6}},
    };
    for (const Case &c : cases) {
        // ALL and QUEUE are added to each case's flags so that later ends can show up as well;
        // without them a wrongly accepted second match would go unseen.
        ExecResult r = exec(c.dfa, c.flat, c.vbuf, c.flags | ALL | QUEUE);
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(offsets(r), c.offsets) << c.what;
    }
}

TEST_F(DfaExec, AnchoredFinalAcceptsOnlyAtTheEndOfTheLastPiece) {
    zelk_dfa *d = literal({{"ab", 4}});
    // Marks the final states by hand on a finished automaton, so the flag is tested apart from any
    // compile step.
    for (uint32_t i = 0; i < zelk_dfa_get_num_of_states(d); i++) {
        zelk_dfa_state *s = zelk_dfa_state_by_id(d, i);
        if (zelk_dfa_state_is_final(s))
            s->flags |= ZELK_DFA_STATE_ANCHORED_FINAL;
    }
    Pieces two({"xab", "xab"});
    // The ends are 2, at the end of the first piece, and 5, at the end of the last; only 5 counts.
    // One more byte, the flat x of the next run, moves the end of the data past both.
    EXPECT_EQ(offsets(exec(d, "", two.vbuf, ALL | QUEUE)), std::vector<uint32_t>{5});
    EXPECT_EQ(offsets(exec(d, "x", two.vbuf, ALL | QUEUE)), std::vector<uint32_t>{});
    EXPECT_EQ(offsets(exec(d, "abab", nullptr, ALL | QUEUE)), std::vector<uint32_t>{3});
}

TEST_F(DfaExec, UnfinalisedSingleBlockRunsAlikeAndSeveralBlocksAreRefused) {
    std::vector<DfaLiteral> lits = {{"abc", 1}, {"bcx", 2}, {"c", 3}};
    zelk_dfa *done = literal(lits);
    // The SM compile's steps short of finalising.
    zelk_dfa *raw = zelk_dfa_create(0, nullptr);
    dfas_.push_back(raw);
    zelk_dfa_set_state_limit(raw, 0);
    ASSERT_EQ(zelk_dfa_set_initial_state(raw, zelk_dfa_state_create(raw)), 0);
    for (const DfaLiteral &l : lits) {
        zelk_pmglob_string *s =
            zelk_pmglob_string_create(l.text.data(), (uint32_t)l.text.size(), (int32_t)l.id, 0);
        EXPECT_EQ(zelk_sm_add_pattern_to_trie(raw, s, 0), 0);
        zelk_pmglob_string_destroy(s);
    }
    ASSERT_EQ(zelk_sm_build_dfa(raw), 0);
    // The final bits appear with finalising. A run over the raw automaton has to do without them
    // and still give the same records.
    EXPECT_EQ(raw->final_bits, nullptr);
    EXPECT_NE(done->final_bits, nullptr);
    EXPECT_EQ(exec(raw, "xabcxxabcx", nullptr, ALL | QUEUE).records,
              exec(done, "xabcxxabcx", nullptr, ALL | QUEUE).records);
    zelk_dfa *two = zelk_dfa_create(0, nullptr);
    dfas_.push_back(two);
    zelk_dfa_set_state_limit(two, 0);
    std::vector<zelk_dfa_state *> st;
    for (int i = 0; i < 7600; i++)
        st.push_back(zelk_dfa_state_create(two));
    // Every transition leads to the last state created, so even the first byte takes a run away
    // from the initial state at the other end of the table.
    for (zelk_dfa_state *s : st)
        for (int b = 0; b < 256; b++)
            zelk_dfa_state_add_trans(s, (uint8_t)b, st[7599]);
    zelk_dfa_set_initial_state(two, st[0]);
    OutputCapture out;
    EXPECT_EQ(exec(two, "ab").rc, -1);
    EXPECT_TRUE(out.contains("of 2 blocks is not finalized"));
    // The same pointer must come back, since the fixture's list already holds it. The run refused
    // above then succeeds.
    ASSERT_EQ(zelk_dfa_finalize(two), two);
    EXPECT_EQ(exec(two, "ab").rc, 0);
}

TEST_F(DfaExec, IllegalArguments) {
    zelk_dfa *d = literal({{"ab", 4}});
    Pieces history({"abc"});
    zelk_queue *q = nullptr;
    const uint8_t byte = 'a';
    OutputCapture out;
    EXPECT_EQ(zelk_dfa_exec(nullptr, &byte, 1, nullptr, 0, &q, 0, nullptr, 0), -1);
    EXPECT_EQ(zelk_dfa_exec(d, nullptr, 0, nullptr, 0, &q, 0, nullptr, 0), -1);
    EXPECT_EQ(zelk_dfa_exec(d, &byte, 0, nullptr, 0, &q, 0, nullptr, 0), -1);
    // Three bytes of history and one flat byte make a stream of four. Start 4 is its end and is
    // refused; start 3, the last byte, is accepted below.
    EXPECT_EQ(zelk_dfa_exec(d, &byte, 1, history.vbuf, 4, &q, 0, nullptr, 0), -1);
    EXPECT_TRUE(out.contains("Illegal arguments"));
    // Refused calls must leave the caller's queue pointer as it was.
    EXPECT_EQ(q, nullptr);
    EXPECT_EQ(zelk_dfa_exec(d, &byte, 1, history.vbuf, 3, &q, 0, nullptr, 0), 0);
    zelk_queue_cleanup(q);
}

// A final passed again and again queues its ids once, at their first ends, in the order the
// ids first end; an id the queue already holds gets nothing more, however many ids there are.
TEST_F(DfaExec, RepeatedFinalsQueueEachIdOnce) {
    std::vector<DfaLiteral> lits;
    std::string text;
    for (uint32_t i = 0; i < 300; i++) {
        char word[8];
        // Padding makes every word four bytes long, so no word can end inside another.
        std::snprintf(word, sizeof word, "w%03u", i);
        lits.push_back({word, i});
    }
    // 7 and 300 share no factor, so each round goes through all 300 ids once, in scrambled order;
    // the next round shifts the order by one.
    for (int round = 0; round < 3; round++)
        for (uint32_t i = 0; i < 300; i++)
            text += lits[(i * 7 + round) % 300].text + " ";
    zelk_dfa *d = literal(lits);
    std::vector<MatchRecord> expect;
    // A word and its blank take five bytes, so word i ends at 5 * i + 3. At i = 2 that is id 14
    // ending at 13; id 1 comes only at i = 43, ending at 218. Rounds two and three add nothing.
    for (uint32_t i = 0; i < 300; i++)
        expect.push_back({(int32_t)((i * 7) % 300), 5 * i + 3, 2, 4});
    EXPECT_EQ(exec(d, text, nullptr, QUEUE).records, expect);

    // A queue that comes with a record of id 7 keeps it and gets none of its own for 7.
    zelk_queue *q = nullptr;
    zelk_pmglob_match_data *held = zelk_pmglob_match_data_alloc();
    // The text is 4500 bytes long, so the offset 999999 can come from no run and marks this record
    // as the one put in by hand.
    zelk_pmglob_match_data_set(held, 7, 999999, 0, 1, nullptr);
    ASSERT_EQ(zelk_pmglob_match_data_enqueue(&q, held, 0), 0);
    ASSERT_EQ(zelk_dfa_exec(d, (const uint8_t *)text.data(), (uint32_t)text.size(), nullptr, 0, &q,
                            QUEUE, nullptr, 0),
              0);
    std::vector<MatchRecord> got = queue_records(q);
    zelk_queue_cleanup(q);
    // The record already held plus one for each of the other 299 ids.
    ASSERT_EQ(got.size(), 300u);
    EXPECT_EQ(got[0], (MatchRecord{7, 999999, 0, 1}));
    EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const MatchRecord &m) { return m.id == 7; }),
              1);

    // Wherever memory runs out, what was queued is one record per id.
    FailmemOff off;
    with_alloc_failures([&] {
        zelk_queue *fq = nullptr;
        zelk_dfa_exec(d, (const uint8_t *)text.data(), (uint32_t)text.size(), nullptr, 0, &fq,
                      QUEUE, nullptr, 0);
        // The return code is left aside: a run cut short may have queued any part of the ids, but
        // none of them twice.
        std::vector<MatchRecord> part = queue_records(fq);
        zelk_queue_cleanup(fq);
        std::vector<bool> once(300, false);
        for (const MatchRecord &m : part) {
            ASSERT_FALSE(once[m.id]) << m.id;
            once[m.id] = true;
        }
    });
}

TEST_F(DfaExec, TierSlotsAndStatistics) {
    zelk_pm_stats_take_exec_time = 1;
    zelk_dfa *d = sm_literal_dfa({{"ab", 4}});
    dfas_.push_back(d);
    const uint8_t *bufs[2] = {(const uint8_t *)"xabx", (const uint8_t *)"ab"};
    uint32_t lens[2] = {4, 2};
    zelk_queue *q = nullptr;
    EXPECT_EQ(zelk_dfa_tier2_exec(d, bufs, lens, 2, nullptr, 0, &q, 0, nullptr), 0);
    EXPECT_EQ(queue_records(q), (std::vector<MatchRecord>{{4, 2, 2, 2}}));
    // The queue still holds the record of the first run, so both tiers work on one queue, as they
    // do on one set of statistics.
    EXPECT_EQ(zelk_dfa_tier1_exec(d, bufs[0], 4, nullptr, 0, &q, QUEUE, nullptr, nullptr), 0);
    zelk_queue_cleanup(q);
    zelk_pm_stats_exec sum{};
    zelk_pm_stats_common_aggregate(&sum, zelk_dfa_get_common_stats(d));
    // Each tier's run counts as one buffer and one match. The eight bytes are the four of the
    // first buffer, twice; the two bytes of the second buffer do not appear in the total.
    EXPECT_EQ(sum.counters[ZELK_PM_STATS_EXEC_BUFFERS], 2u);
    EXPECT_EQ(sum.counters[ZELK_PM_STATS_EXEC_BYTES], 8u);
    EXPECT_EQ(sum.counters[ZELK_PM_STATS_EXEC_MATCHES], 2u);
}

// A failed record allocation or queueing leaves nothing of that final state in the queue;
// what earlier states queued stays.
TEST(DfaExecSweep, FailuresLeaveNoRecordOfTheFailingState) {
    // Ids 2, 3 and 4 end in one and the same final state, so a failure can strike after some of
    // its records are made. That is the half-queued case this test is after.
    zelk_dfa *d = sm_literal_dfa({{"ab", 1}, {"cd", 2}, {"cd", 3}, {"cd", 4}});
    FailmemOff off;
    OutputCapture out;
    // With the flat d the stream reads "xab cd": ab ends at 2 inside the history, and cd at 5,
    // across the two buffers.
    Pieces history({"xab", " c"});
    int runs = with_alloc_failures([&] {
        zelk_queue *q = nullptr;
        int rc =
            zelk_dfa_exec(d, (const uint8_t *)"d", 1, history.vbuf, 0, &q, ALL | QUEUE, nullptr, 1);
        std::vector<MatchRecord> got = queue_records(q);
        if (rc == 0) {
            // A full run gives one record for ab and three for cd. After a failure only id 1 may
            // be there, or nothing at all.
            EXPECT_EQ(got.size(), 4u);
        } else {
            EXPECT_EQ(rc, -1);
            for (const MatchRecord &m : got)
                EXPECT_EQ(m.id, 1);
        }
        zelk_queue_cleanup(q);
    });
    // Shows that the sweep really went through several failing runs and did not end with an early
    // success.
    EXPECT_GT(runs, 4);
    zelk_dfa_destroy(d);
}

// ---------------------------------------------------------------- match start

class DfaMatchStart : public DfaExec {
  protected:
    // Finds ab+ anywhere: the initial state loops on every byte but 'a'.
    zelk_dfa *ab_plus(uint32_t dfa_flags = 0) {
        zelk_dfa *dfa = zelk_dfa_create(dfa_flags, nullptr);
        zelk_dfa_state *s0 = zelk_dfa_state_create(dfa), *s1 = zelk_dfa_state_create(dfa),
                       *s2 = zelk_dfa_state_create(dfa);
        // Gives all three states the same default, a to s1 and anything else to s0. The two b
        // transitions below replace part of it and so must follow the loop.
        for (zelk_dfa_state *s : {s0, s1, s2})
            for (int b = 0; b < 256; b++)
                zelk_dfa_state_add_trans(s, (uint8_t)b, b == 'a' ? s1 : s0);
        zelk_dfa_state_add_trans(s1, 'b', s2);
        zelk_dfa_state_add_trans(s2, 'b', s2);
        // The id -1 is the one that the records built by match() carry.
        zelk_dfa_state_set_final(s2, (uint32_t)-1, 0, 0);
        zelk_dfa_set_initial_state(dfa, s0);
        dfas_.push_back(zelk_dfa_finalize(dfa));
        return dfa;
    }
    // Makes the record that a run would have left for a match ending at end. It lives on the stack
    // and never enters a queue.
    static zelk_pmglob_match_data match(uint32_t end, uint32_t hint = 0) {
        zelk_pmglob_match_data m;
        zelk_pmglob_match_data_set(&m, -1, end, 0, hint, nullptr);
        return m;
    }
    // Returns the start offset, -1 when no start lies within the bounds, or -2 when a run failed.
    // Both back and hint limit how far the search may go.
    static int find(zelk_dfa *dfa, const std::string &flat, zelk_vbuf *vbuf, uint32_t end,
                    uint32_t back = 200, uint32_t hint = 0, int anchored = 0,
                    uint32_t pattern_flags = 0) {
        zelk_pmglob_match_data m = match(end, hint);
        return zelk_dfa_match_start_find(dfa, (const uint8_t *)flat.data(), (uint32_t)flat.size(),
                                         vbuf, 0, &m, back, anchored, pattern_flags);
    }
};

TEST_F(DfaMatchStart, FindsTheLatestStart) {
    zelk_dfa *d = ab_plus();
    const uint32_t WORD = ZELK_PM_PATT_BOUNDED_NO_CARET;
    Pieces history({"xxa", "bb"});
    // Each of the 600 letters is a possible start, more than the 501 named in the case below. The
    // latest one, at 599 just before the b, must still be found.
    std::string many_a(600, 'a');
    // In "xxabbbbbbb" the a stands at 2. Going back only 5 from the end at 9, or no further than
    // hint 3, never reaches it, hence -1. In "abxabbb" the x breaks the first attempt and 3 is the
    // later start. Word mode answers with the start of the word: 0 in "zzabbb", though the a is at
    // 2, and 3 after the blank in "zz abbb".
    struct Case {
        const char *what;
        std::string flat;
        zelk_vbuf *vbuf;
        uint32_t end, back, hint, pattern_flags;
        int expect;
    } cases[] = {
        {"the example", "xxabbbbbbb", nullptr, 9, 200, 0, 0, 2},
        {"back offset bounds the search", "xxabbbbbbb", nullptr, 9, 5, 0, 0, -1},
        {"hint bounds the search", "xxabbbbbbb", nullptr, 9, 200, 3, 0, -1},
        {"later of two starts", "abxabbb", nullptr, 6, 200, 0, 0, 3},
        {"across the history", "bbx", history.vbuf, 6, 200, 0, 0, 2},
        {"word mode starts after a non-word byte", "zzabbb", nullptr, 5, 200, 0, WORD, 0},
        {"word mode after a blank", "zz abbb", nullptr, 6, 200, 0, WORD, 3},
        {"501 candidates fall back to positions", many_a + "b", nullptr, 600, 700, 0, 0, 599},
        {"word mode without a list", many_a + " " + many_a + "b", nullptr, 1201, 1300, 0, WORD,
         601},
    };
    for (const Case &c : cases)
        EXPECT_EQ(find(d, c.flat, c.vbuf, c.end, c.back, c.hint, 0, c.pattern_flags), c.expect)
            << c.what;
}

TEST_F(DfaMatchStart, StartAnchoredAnswersZeroWithoutRunning) {
    // A bounded word's automaton: start-anchored, and begun again after each non-word byte.
    zelk_dfa *d = ab_plus(ZELK_DFA_FLAG_START_ANCHORED | ZELK_PM_PATT_BOUNDED_NO_CARET);
    // The record claims an end at 9 while the first call passes no bytes, so its 0 can only come
    // from the anchored argument. The second call passes that argument too, but the word flag
    // makes it search and find 3, just after the blank.
    zelk_pmglob_match_data m = match(9);
    // No data at all: any re-execution would fail.
    EXPECT_EQ(zelk_dfa_match_start_find(d, nullptr, 0, nullptr, 0, &m, 200, 1, 0), 0);
    // Word mode searches all the same.
    EXPECT_EQ(find(d, "zz abbb", nullptr, 6, 200, 0, 1, ZELK_PM_PATT_BOUNDED_NO_CARET), 3);
}

TEST_F(DfaMatchStart, FailedRunsGiveMinusTwo) {
    zelk_dfa *d = ab_plus();
    FailmemOff off;
    OutputCapture out;
    zelk_us_adaptor_failmem_set(3, 0); // every call site fails its first call
    EXPECT_EQ(find(d, "xxabbbbbbb", nullptr, 9), -2);
    // Turned off before the sweep, which sets up failures of its own.
    zelk_us_adaptor_failmem_set(0, 0);
    with_alloc_failures([&] {
        // The a is at 2, so each round gives either that or -2. A -1 would pass a failed run off
        // as a match without a start.
        int r = find(d, "xxabbbbbbb", nullptr, 9);
        EXPECT_TRUE(r == 2 || r == -2) << r;
    });
}

} // namespace
