// NFA builders and the subset construction: the shapes the builders make, duplication
// through the states table, the table's MD5 keys and collision chains, and the structure
// of the DFAs zelk_nfa2dfa builds.
#include "zelk_nfa.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/zelk_alloc.h"
#include "pattern/zelk_dfa_internal.h"
#include "pattern/zelk_nfa_internal.h"
#include "platform/vqbcrypt.h"
#include "support/dfa_builders.h"
#include "support/output_capture.h"
#include "support/rem_compile.h"
#include "zelk_htab.h"
#include "zelk_rem.h"

namespace {

// The library is set up once for the suite, while each test gets its own environment. Handles made
// in env_ must be destroyed by the test, because TearDown expects the environment to have no users
// left.
class Nfa : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { lib_ = new RemLibrary; }
    static void TearDownTestSuite() {
        delete lib_;
        lib_ = nullptr;
    }
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so the bodies can rely on the
        // library and env_.
        ASSERT_TRUE(lib_->ok());
        zelk_pm_error_init(&err_);
        env_ = zelk_nfa_env_create(0, &err_);
        ASSERT_NE(env_, nullptr);
    }
    void TearDown() override {
        // Destroying returns 0 only when no handle is alive, so a test that forgets one fails
        // here. The states table is shared by the environments, and an entry left in it would
        // still be there for the next test.
        EXPECT_EQ(zelk_nfa_env_destroy(env_), 0);
        EXPECT_EQ(zelk_htab_nents(zelk_nfa_states_table_id()), 0);
    }
    zelk_nfa *chars(const std::string &s, zelk_nfa_env *env = nullptr) {
        return zelk_nfa_build_chars(env ? env : env_, (const uint8_t *)s.data(),
                                    (uint32_t)s.size());
    }
    // States belong to the pool and stay there after the handle that used them is destroyed. The
    // counts in the tests therefore add up over all that was built and don't drop.
    uint32_t pool_states(zelk_nfa_env *env = nullptr) {
        return zelk_dfa_get_num_of_states((env ? env : env_)->pool);
    }
    static RemLibrary *lib_;
    zelk_pm_error err_;
    zelk_nfa_env *env_ = nullptr;
};
RemLibrary *Nfa::lib_ = nullptr;

// Reads the transition table directly, so it sees moves on a byte and not the moves without input,
// which are kept in a state's states_list.
bool has_edge(zelk_dfa_state *s, uint8_t b) {
    return s->next[b] != ZELK_DFA_NO_TRANS;
}

TEST_F(Nfa, CharsChainsAndAnEmptyTextIsOneState) {
    zelk_nfa *none = chars("");
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->start, none->end);
    EXPECT_EQ(pool_states(), 1u);
    zelk_nfa *abc = chars("abc");
    ASSERT_NE(abc, nullptr);
    // The empty text took one state and three characters take four, one more than their number: 1
    // + 4 = 5.
    EXPECT_EQ(pool_states(), 5u);
    zelk_dfa_state *s = abc->start;
    for (char c : std::string("abc")) {
        ASSERT_TRUE(has_edge(s, (uint8_t)c));
        // The neighbouring byte must lead nowhere: the state that accepts a has no edge on b, even
        // though the next state has one.
        EXPECT_FALSE(has_edge(s, (uint8_t)(c + 1)));
        s = zelk_dfa_state_get_next_state(s, (uint8_t)c);
    }
    EXPECT_EQ(s, abc->end);
    // The count follows live handles and not states: none and abc are two.
    EXPECT_EQ(env_->refcount, 2u);
    zelk_nfa_destroy(none);
    zelk_nfa_destroy(abc);
}

TEST_F(Nfa, QuantifyGivesEmptySameOrCopies) {
    zelk_nfa *a = chars("abc"); // 4 states
    // Zero repetitions consume the input handle but leave its four states in the pool. With two
    // new ones that makes six.
    zelk_nfa *zero = zelk_nfa_build_quantify(a, 0);
    ASSERT_NE(zero, nullptr);
    EXPECT_EQ(env_->refcount, 1u); // the input went
    EXPECT_EQ(pool_states(), 6u);  // a fresh two-state empty NFA
    // The end is reached through states_list, which is a move that takes no byte, so this NFA
    // accepts the empty text.
    EXPECT_TRUE(zelk_states_list_in(zero->start->states_list, zero->end));
    zelk_nfa_destroy(zero);

    zelk_nfa *b = chars("abc");
    // One repetition returns the very same handle, so b is still owned by the test and can be
    // passed on below.
    EXPECT_EQ(zelk_nfa_build_quantify(b, 1), b);
    const uint32_t before = pool_states();
    zelk_nfa *three = zelk_nfa_build_quantify(b, 3);
    ASSERT_NE(three, nullptr);
    // Three repetitions reuse the original and add two copies of its four states. The handles of
    // the copies are absorbed, which leaves one user of the environment.
    EXPECT_EQ(pool_states(), before + 2 * 4);
    EXPECT_EQ(env_->refcount, 1u);
    zelk_nfa_destroy(three);
}

TEST_F(Nfa, NegatedRangeInACaselessPoolExcludesBothCases) {
    zelk_nfa_env *env = zelk_nfa_env_create(ZELK_NFA_FLAG_CASELESS, &err_);
    ASSERT_NE(env, nullptr);
    zelk_pmglob_range *r = zelk_pmglob_range_create(0);
    ASSERT_EQ(zelk_pmglob_range_add_range(r, 'a', 'a', 1, &err_), 0);
    // The excluded set has to cover both cases before it is inverted. The complement of a alone
    // contains A, and folding that afterwards would bring a back in.
    zelk_pmglob_range_negate(r);
    zelk_nfa *h = zelk_nfa_build_range(env, r);
    ASSERT_NE(h, nullptr);
    EXPECT_FALSE(has_edge(h->start, 'a'));
    EXPECT_FALSE(has_edge(h->start, 'A'));
    EXPECT_TRUE(has_edge(h->start, 'b'));
    EXPECT_TRUE(has_edge(h->start, 'B'));
    EXPECT_TRUE(has_edge(h->start, 0));
    EXPECT_TRUE(has_edge(h->start, 255));
    // The builder does not take the range over, so it is freed here once the edges exist. The
    // caseless environment is separate from env_ and also has to be destroyed by the test, after
    // its handle.
    zelk_pmglob_range_destroy(r);
    zelk_nfa_destroy(h);
    EXPECT_EQ(zelk_nfa_env_destroy(env), 0);
}

TEST_F(Nfa, AnEnvironmentWithALiveHandleIsNotDestroyed) {
    zelk_nfa *h = chars("x");
    OutputCapture out;
    // The refusal leaves the environment fully usable: the two states of x are still there, and
    // once the handle goes TearDown can destroy it.
    EXPECT_EQ(zelk_nfa_env_destroy(env_), -1);
    EXPECT_TRUE(out.contains("ref count > 0, there are still nfas using this env.")) << out.text();
    EXPECT_EQ(pool_states(), 2u); // nothing freed
    zelk_nfa_destroy(h);
}

TEST_F(Nfa, DupCopiesReachableStatesAndNeedsTheEnd) {
    // The inner handle is passed on without being kept, because the Kleene builder takes over its
    // input.
    zelk_nfa *a = zelk_nfa_build_kleene(chars("ab"));
    ASSERT_NE(a, nullptr);
    const uint32_t before = pool_states();
    zelk_nfa *c = zelk_nfa_dup(a);
    ASSERT_NE(c, nullptr);
    // The pool held nothing but the states of a, so an exact doubling shows that each of them was
    // reachable and copied once.
    EXPECT_EQ(pool_states(), 2 * before);
    EXPECT_NE(c->start, a->start);
    EXPECT_EQ(zelk_htab_nents(zelk_nfa_states_table_id()), 0);

    // An end that the start cannot reach.
    zelk_nfa *x = chars("x"), *y = chars("y");
    // This handle borrows its start from x and its end from y. The states belong to the pool, so
    // destroying all three handles later releases none of them twice.
    zelk_nfa *broken = zelk_nfa_env_create_nfa(env_);
    broken->start = x->start;
    broken->end = y->end;
    OutputCapture out;
    // Duplication walks from the start and never meets the end, so it gives up. The states table
    // must be empty after this path as well.
    EXPECT_EQ(zelk_nfa_dup(broken), nullptr);
    EXPECT_TRUE(out.contains("No end state")) << out.text();
    EXPECT_EQ(zelk_htab_nents(zelk_nfa_states_table_id()), 0);
    for (zelk_nfa *h : {a, c, x, y, broken})
        zelk_nfa_destroy(h);
}

// The MD5 of little-endian words, as the key is specified.
std::vector<uint8_t> md5_of_words(const std::vector<uint32_t> &words) {
    std::vector<uint8_t> bytes;
    // Shifting writes the low byte first on any host, so 5 becomes the bytes 5, 0, 0, 0.
    for (uint32_t w : words)
        for (int i = 0; i < 4; i++)
            bytes.push_back((uint8_t)(w >> (8 * i)));
    std::vector<uint8_t> state((size_t)vqMD5StateSize()), d(16);
    // EXPECT is used because an ASSERT cannot return from a function that yields a value.
    EXPECT_EQ(vqMD5Init(state.data()), 0);
    EXPECT_EQ(vqMD5Update(state.data(), bytes.data(), bytes.size()), 0);
    EXPECT_EQ(vqMD5Final(state.data(), d.data()), 0);
    return d;
}

TEST_F(Nfa, KeysAreTheDigestOfConversionAndIdsInZeroPaddedBlocks) {
    struct Case {
        int32_t conversion;
        std::vector<int32_t> ids;
        // The conversion comes first, then the ids, and zeros fill up to a multiple of four words.
        // Two ids make three words and get one zero; five ids make six words and get two; three
        // ids make exactly four and get none.
        std::vector<uint32_t> words;
    } cases[] = {
        {5, {1, 2}, {5, 1, 2, 0}},
        {5, {}, {5, 0, 0, 0}},
        {7, {1, 2, 3, 4, 5}, {7, 1, 2, 3, 4, 5, 0, 0}}, // two blocks
        {9, {4, 6, 8}, {9, 4, 6, 8}},
    };
    for (const Case &c : cases) {
        // The record takes a pointer to non-const ids, hence the copy. An empty set is passed as a
        // null pointer with count 0.
        std::vector<int32_t> ids = c.ids;
        zelk_states_ids rec{ids.empty() ? nullptr : ids.data(), (uint32_t)ids.size(), c.conversion,
                            nullptr};
        uint8_t *key = zelk_states_hash_table_create_key(&rec);
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(std::vector<uint8_t>(key, key + 16), md5_of_words(c.words)) << c.conversion;
        zelk_states_hash_table_free_key(key);
    }
}

// The lists made here are handed to zelk_states_list_get_correlating_state, and the test does not
// free them afterwards.
zelk_states_list *list_of(std::initializer_list<zelk_dfa_state *> states) {
    zelk_states_list *l = zelk_states_list_create();
    for (zelk_dfa_state *s : states)
        zelk_states_list_add(l, s);
    return l;
}

TEST_F(Nfa, SharedKeysChainAndConversionsStayApart) {
    zelk_nfa *h = chars("ab"); // pool states 0, 1, 2
    zelk_dfa_state *s0 = zelk_dfa_state_by_id(env_->pool, 0);
    // The collision below depends on this id being 0: as a word it looks just like the padding of
    // an empty set.
    ASSERT_EQ(s0->id, 0);
    zelk_dfa *dfa = zelk_dfa_create(0, &err_);
    const int table = zelk_nfa_states_table_id();
    // {} and {state 0} both digest {conversion, 0, 0, 0}: one key, a chain of two
    int32_t conv = zelk_nfa_take_conversion_id();
    // Collects the keys added for one conversion, so that the clean-up can remove those entries
    // and leave other conversions alone.
    lst_t *keys = lst_create("test keys");
    // Starts at a value that is neither answer, so a call that did not write it would be noticed.
    int existed = -1;
    zelk_dfa_state *empty =
        zelk_states_list_get_correlating_state(dfa, list_of({}), &existed, conv, keys);
    EXPECT_EQ(existed, 0);
    zelk_dfa_state *zero =
        zelk_states_list_get_correlating_state(dfa, list_of({s0}), &existed, conv, keys);
    EXPECT_EQ(existed, 0);
    ASSERT_NE(empty, nullptr);
    ASSERT_NE(zero, nullptr);
    EXPECT_NE(empty, zero);
    // Two sets share one table entry, so equal digests are not enough for a match. The lookups
    // below must still tell the sets apart by their ids and return the state made for each.
    EXPECT_EQ(zelk_htab_nents(table), 1);
    EXPECT_EQ(zelk_states_list_get_correlating_state(dfa, list_of({}), &existed, conv, keys),
              empty);
    EXPECT_EQ(existed, 1);
    EXPECT_EQ(zelk_states_list_get_correlating_state(dfa, list_of({s0}), &existed, conv, keys),
              zero);
    EXPECT_EQ(existed, 1);

    // The same set in another conversion is another state.
    int32_t other = zelk_nfa_take_conversion_id();
    EXPECT_NE(other, conv);
    lst_t *other_keys = lst_create("test keys");
    zelk_dfa_state *again =
        zelk_states_list_get_correlating_state(dfa, list_of({s0}), &existed, other, other_keys);
    EXPECT_EQ(existed, 0);
    EXPECT_NE(again, zero);
    // The conversion is the first word of the digest, so the same set gives another key and a
    // second entry. Each list of keys is then finished separately, and the table is empty only
    // after both.
    EXPECT_EQ(zelk_htab_nents(table), 2);
    zelk_states_hash_table_local_nfa_fini(keys);
    zelk_states_hash_table_local_nfa_fini(other_keys);
    EXPECT_EQ(zelk_htab_nents(table), 0);
    zelk_dfa_destroy(dfa);
    zelk_nfa_destroy(h);
}

// zelk_nfa2dfa of an expression as the engine wraps it, before minimisation.
zelk_dfa *subset_of(const std::string &text, uint32_t patt_flags = 0, uint32_t comp_flags = 0) {
    zelk_pm_error err;
    zelk_pm_error_init(&err);
    zelk_pmglob_string *s =
        zelk_pmglob_string_create(text.data(), (uint32_t)text.size(), 7, patt_flags);
    zelk_nfa_env *env = zelk_rem_pattern2nfa(s, comp_flags, &err);
    // The string is no longer needed once the NFA exists, and it is freed before the check so that
    // the failure path does not leak it.
    zelk_pmglob_string_destroy(s);
    if (!env)
        return nullptr;
    zelk_dfa *dfa = zelk_nfa2dfa(env, 7, &err);
    // The finished DFA does not depend on the environment, which can go right after the
    // conversion.
    zelk_nfa_env_destroy(env);
    return dfa;
}

struct Shape {
    bool sink = false; // state 0 final, looping on every byte
    // Neither count includes the sink, so an expression whose matches all end there has zero
    // finals.
    int finals = 0, anchored_finals = 0;
    bool initial_final = false;
};

Shape shape_of(zelk_dfa *d) {
    Shape s;
    zelk_dfa_state *first = zelk_dfa_state_by_id(d, 0);
    // The flag starts from finality and each byte can only clear it, so one edge leaving state 0
    // is enough to make it an ordinary state.
    s.sink = zelk_dfa_state_is_final(first);
    for (int b = 0; b < 256; b++)
        s.sink = s.sink && zelk_dfa_state_get_next_state(first, (uint8_t)b) == first;
    // Counting starts behind the sink if there is one. Without a sink state 0 is counted like the
    // rest.
    for (uint32_t i = s.sink ? 1 : 0; i < zelk_dfa_get_num_of_states(d); i++) {
        zelk_dfa_state *st = zelk_dfa_state_by_id(d, i);
        EXPECT_EQ(st->states_list, nullptr); // cleaned
        // Subset construction must give each state a target for each byte; a set with no
        // continuation also has to lead somewhere.
        for (int b = 0; b < 256; b++)
            EXPECT_NE(zelk_dfa_state_get_next_state(st, (uint8_t)b), nullptr) << i << " " << b;
        s.finals += zelk_dfa_state_is_final(st);
        s.anchored_finals += zelk_dfa_state_is_anchored_final(st);
    }
    s.initial_final = zelk_dfa_state_is_final(zelk_dfa_get_initial_state(d));
    return s;
}

TEST_F(Nfa, SubsetConstructionShapes) {
    struct Case {
        const char *text;
        uint32_t patt_flags;
        bool sink;
        // all_anchored means that finals exist and that each one counted is anchored. The sink is
        // left out of these expectations, as in Shape.
        bool finals, all_anchored, initial_final;
    } cases[] = {
        {"abc", 0, true, false, false, false},
        {"abc$", 0, false, true, true, false},
        {"abc", ZELK_PM_PATT_BOUND, false, true, false, false},
        {"a*", ZELK_PM_PATT_BOUND, false, true, false, true},
        {"^a*", 0, true, true, false, true}, // final from the start: the initial state
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        zelk_dfa *d = subset_of(c.text, c.patt_flags);
        ASSERT_NE(d, nullptr);
        Shape s = shape_of(d);
        EXPECT_EQ(s.sink, c.sink);
        EXPECT_EQ(s.finals > 0, c.finals);
        // The first half matters when there are no finals: 0 == 0 would otherwise report them as
        // all anchored.
        EXPECT_EQ(s.anchored_finals > 0 && s.anchored_finals == s.finals, c.all_anchored);
        EXPECT_EQ(s.initial_final, c.initial_final);
        EXPECT_EQ(zelk_htab_nents(zelk_nfa_states_table_id()), 0);
        zelk_dfa_destroy(d);
    }
    zelk_dfa *sa = subset_of("^abc");
    ASSERT_NE(sa, nullptr);
    // The comparison is exact, so a leading ^ must set this flag and no other.
    EXPECT_EQ(zelk_dfa_get_flags(sa), ZELK_DFA_FLAG_START_ANCHORED);
    zelk_dfa_destroy(sa);
}

TEST_F(Nfa, CompilingTwiceGivesTheSameImage) {
    for (const char *text : {"abc", "x(ab){2,}y", "(a|bc){1,3}d", "[a-f0-9]{4}$"}) {
        zelk_dfa *a = rem_compile(text), *b = rem_compile(text);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        // Conversions take different ids and so produce different table keys. Equal images show
        // that state numbering does not depend on the keys.
        EXPECT_EQ(dfa_image(a), dfa_image(b)) << text;
        zelk_dfa_destroy(a);
        zelk_dfa_destroy(b);
    }
}

TEST_F(Nfa, TheStateLimitEndsAConversionWithTooComplex) {
    zelk_pm_error err;
    zelk_pm_error_init(&err);
    // The subset has to remember where each a stood. After the first a, 13 more bytes chosen from
    // a and b already give 2^13 = 8192 different sets, more than the 7598 states allowed by the
    // limit.
    zelk_dfa *d = rem_compile("(a|b)*a[ab]{14}", 0, 0, &err);
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(err.type, 2);
    EXPECT_STREQ(err.message, "This pattern is too complex. Consider rewriting the pattern.");
    // The conversion is abandoned halfway, so the keys it had added must be removed on this path
    // too.
    EXPECT_EQ(zelk_htab_nents(zelk_nfa_states_table_id()), 0);
}

} // namespace
