// The keyword manager's image and rule text: exact bytes, round trips of every kind that
// travels (flat, in chunks, in shared memory, by duplicate), refused images, the write-back
// with part names and its size pass, and whole matchers of such rules through their image.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/zelk_alloc.h"
#include "keywords/zelk_kw_extract.h"
#include "keywords/zelk_kw_stateop_global.h"
#include "kw_fixture.h"
#include "pm/zelk_pm_handle.h"
#include "kw_state_fixture.h"
#include "support/alloc_failures.h"
#include "support/kw_image.h"
#include "support/pm_image.h"
#include "support/pm_set_descriptors.h"
#include "support/debug_topics.h"
#include "support/output_capture.h"

namespace {

using Image = std::vector<uint8_t>;

uint32_t word(const Image &b, size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
void set_word(Image &b, size_t at, uint32_t v) {
    std::memcpy(b.data() + at, &v, 4);
}

// Where keyword i's entry (its type word) starts in mgr's image.
size_t entry_at(const zelk_kw_mgr *mgr, uint32_t i) {
    size_t at = 136;
    for (uint32_t j = 0; j < i; ++j)
        at += 4 + zelk_kw_ops(mgr->keywords[j])->get_serialized_size(mgr->keywords[j]);
    return at;
}
// Keyword i's body, behind its type word and header.
size_t body_at(const zelk_kw_mgr *mgr, uint32_t i) {
    return entry_at(mgr, i) + 4 + 40;
}

// A compiled set holding the names the rules below use, for compiles and loads alike.
class KwImage : public PmStarted {
  protected:
    void SetUp() override {
        PmStarted::SetUp();
        ASSERT_EQ(zelk_pm_set_new(&set, nullptr), 0);
    }
    void TearDown() override {
        zelk_pm_set_destroy(set);
        PmStarted::TearDown();
    }
    // Freezes the set once: groups are built then.
    void freeze() {
        if (!frozen) {
            ASSERT_EQ(zelk_pm_set_compile(set), 0);
        }
        frozen = true;
    }
    zelk_pm_set *set = nullptr;
    bool frozen = false;
};

// What one run of a program does: its result, where its stream's set stands, and what the
// host was asked.
struct Behaviour {
    KwRun run;
    std::vector<uint16_t> stream;
    std::vector<std::string> host;
    bool operator==(const Behaviour &o) const {
        return run.rc == o.run.rc && run.matched == o.run.matched && run.offset == o.run.offset &&
               run.match_start == o.run.match_start && stream == o.stream && host == o.host;
    }
};

const std::vector<std::string> &fixtures() {
    static const std::vector<std::string> f = {
        "GET /abc",
        std::string("GET\x01\x00\x05xabcx", 10),
        "xxabcdeyyabcabc",
        "GETGET",
    };
    return f;
}

// The host's inspection function: two bytes on, a match for odd function ids.
int inspect_step(const uint32_t params[4], zelk_kw_inspect_exec_data *data) {
    data->offset += 2;
    data->is_match = params[1] & 1;
    return 0;
}

Behaviour behave(const zelk_kw_mgr *mgr, const std::string &payload) {
    KwHost host;
    host.params[7] = 11;
    zelk_kw_states_set *stream = nullptr;
    zelk_pm_exec_opq ctx = empty_context();
    ctx.stream_data = &stream;
    ctx.user_data = &host;
    ctx.stateop_global_op_cb = KwHost::op_cb;
    ctx.stateop_global_match_cb = KwHost::match_cb;
    ctx.config_cb = KwHost::config_cb;
    ctx.inspect_cb = inspect_step;
    Behaviour b;
    b.run = run_rule(mgr, {payload}, &ctx);
    b.stream = ids_of(stream);
    for (const auto &calls : {host.ops, host.tests})
        for (const KwHost::Call &c : calls)
            b.host.push_back(std::to_string(c.method) + " " + c.state_name + " " + c.group_name +
                             " " + std::to_string(c.key) + " " + std::to_string(c.tout) + " " +
                             std::to_string(c.extractions[1]));
    zelk_pm_stream_data_destroy(stream);
    return b;
}

void expect_same_behaviour(const zelk_kw_mgr *a, const zelk_kw_mgr *b) {
    for (const std::string &p : fixtures())
        EXPECT_TRUE(behave(a, p) == behave(b, p)) << p;
}

// ---- exact bytes ----

TEST_F(KwImage, ImagesHaveTheirSizeAndBytes) {
    Rule abc("data:\"abc\",lss;");
    ASSERT_NE(abc.mgr, nullptr);
    const Image one = kw_mgr_image(abc.mgr);
    ASSERT_EQ(one.size(), 206u);
    Rule flow("data:\"abc\",lss; flowbits:set,a;", 0, nullptr, false, set);
    ASSERT_NE(flow.mgr, nullptr) << flow.message();
    const Image two = kw_mgr_image(flow.mgr);
    ASSERT_EQ(two.size(), 270u);
    EXPECT_EQ(word(two, 0), 0x53525a47u); // "GZRS"
    EXPECT_EQ(word(two, 4), 2u);
    EXPECT_EQ(word(two, 8), 2u); // both keywords examine part 0
    EXPECT_EQ(word(two, 136), 0u);
    EXPECT_EQ(word(two, 194), 7u); // flowbits
    EXPECT_EQ(word(two, 198), 0x53525a4bu);
    const Image body(two.begin() + 238, two.begin() + 258);
    const Image want = {1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(body, want);
    EXPECT_EQ(word(two, 258), 0x53525a53u); // "SZRS"
    EXPECT_EQ(Image(two.end() - 8, two.end()), Image(8, 0));
    EXPECT_EQ(zelk_kw_mgr_serialize_get_size(nullptr), 0);
    // Exactly the size: a byte less is refused and leaves nothing written.
    Image room(269, 0xee);
    uint8_t *cursor = room.data();
    uint32_t left = 269;
    EXPECT_EQ(zelk_kw_mgr_serialize(flow.mgr, &cursor, &left), -1);
    EXPECT_EQ(left, 269u);
}

// Every kind's keyword has its size: the header block and the kind's body (the expressions:
// the engine type and the engine's image, whose layout is the PCRE blob's and the DFA's).
TEST_F(KwImage, EveryKindHasItsSize) {
    struct Case {
        const char *keyword;
        uint32_t size;
    } cases[] = {
        {"test:1,=,5,0;", 60},    {"byte_test:1,=,5,0;", 60}, {"jump:1,0;", 60},
        {"byte_jump:1,0;", 60},   {"length:1,min;", 52},      {"isdataat:1;", 52},
        {"inspect:,func:F;", 56}, {"vqcode:,filter:F;", 56},  {"no_match;", 40},
        {"pcre:\"/b/\";", 189},   {"re:\"/b/\";", 1168},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.keyword);
        UserRule r(c.keyword, nullptr, set);
        ASSERT_NE(r.mgr, nullptr) << r.message();
        EXPECT_EQ(zelk_kw_ops(r.kw(0))->get_serialized_size(r.kw(0)), c.size);
        const Image image = kw_mgr_image(r.mgr);
        EXPECT_EQ(image.size(), 136 + 4 + c.size + 12);
        if (!image.empty()) {
            EXPECT_EQ(word(image, 140), 0x53525a4bu); // "KZRS"
        }
    }
    // The two engines' images behind their type word: PCRE 145 bytes, the DFA 1,124.
    UserRule pcre("pcre:\"/b/\";"), re("re:\"/b/\";");
    ASSERT_NE(pcre.mgr, nullptr);
    ASSERT_NE(re.mgr, nullptr);
    const Image p = kw_mgr_image(pcre.mgr), d = kw_mgr_image(re.mgr);
    ASSERT_EQ(p.size(), 341u);
    ASSERT_EQ(d.size(), 1320u);
    EXPECT_EQ(word(p, 180), uint32_t(ZELK_TIER2_PCRE));
    EXPECT_EQ(word(d, 180), uint32_t(ZELK_TIER2_REM));
    EXPECT_EQ(word(d, 184), 0x53525a44u); // "DZRS"
}

// ---- round trips ----

TEST_F(KwImage, EveryKindRoundTrips) {
    void *params = zelk_pm_global_params_create();
    ASSERT_EQ(zelk_pm_global_params_add(params, "limit", 7), 0);
    const char *rules[] = {
        "data:\"abc\",lss; data:\"x\",relative,nocase,offset 1,depth 4;",
        "content:\"abc\",fast_pattern; content:\"de\",distance 0,within 3;",
        "data:\"GET\",lss; stateop:set,state:a,group:g,value:7; stateop:isset,state:a;",
        "data:\"GET\",lss; flowbits:toggle,b; flowbits:isset,b;",
        "data:\"GET\",lss; flowbits:noalert;",
        "data:\"GET\",lss; stateop_global:isnotset,state:s,group:g2,key:k;",
        "data:\"GET\",lss; stateop_global:set,state:s,key:src_dst,src_from:7,tout:9;",
        "data:\"GET\",lss; extract:offset 0,len 2,var v,relative,divide 3,ceil; "
        "stateop:set,state:c,value:v; data:\"x\",offset v,relative; "
        "stateop_global:reset,state:t,key:k;",
        "data:\"GET\",lss; extract:fromglobal:limit,var g,add 1; "
        "extract:fromstate:c,var c,multiplier g; stateop_global:isset,state:t,key:k;",
        "data:\"GET\",lss; length:8,min; isdataat:!20,relative; test:1,=,0x20,3; "
        "byte_test:1,^,0,0,relative; extract:offset 0,len 1,var n,relative; "
        "test:0,>,0,0,compare_with n; length:n,max;",
        "data:\"GET\",lss; jump:1,0,relative,post_offset 1; "
        "byte_jump:2,0,little,relative,multiplier 2,align;",
        "data:\"GET\",lss; pcre:\"/a(b|c)/iR\",nmon; re:\"/b+c/R\";",
        "data:\"GET\",lss; inspect:,func:F,relative; vqcode:,filter:F,maintain_offset; "
        "no_match;",
    };
    std::vector<std::unique_ptr<Rule>> compiled;
    for (const char *text : rules) {
        compiled.push_back(std::make_unique<Rule>(text, 0, nullptr, false, set, params));
        ASSERT_NE(compiled.back()->mgr, nullptr) << text << ": " << compiled.back()->message();
    }
    freeze();
    int shmem_context = 0;
    for (const auto &rule : compiled) {
        SCOPED_TRACE(rules[&rule - compiled.data()]);
        const zelk_kw_mgr *mgr = rule->mgr;
        const Image image = kw_mgr_image(mgr);
        ASSERT_FALSE(image.empty());
        // flat, in chunks that split fields, in shared memory
        const struct {
            size_t chunk;
            void *shmem;
        } loads[] = {{0, nullptr}, {1, nullptr}, {3, nullptr}, {7, nullptr}, {0, &shmem_context}};
        for (const auto &load : loads) {
            SCOPED_TRACE(load.chunk);
            const int64_t zt = zt_tally_bytes();
            zelk_kw_mgr *back = kw_mgr_load(image, set, image.size(), load.chunk, load.shmem);
            ASSERT_NE(back, nullptr);
            EXPECT_EQ(kw_mgr_image(back), image);
            expect_same_behaviour(mgr, back);
            zelk_kw_mgr_destroy(back, load.shmem);
            EXPECT_EQ(zt_tally_bytes(), zt);
        }
        auto *copy = static_cast<zelk_kw_mgr *>(
            zelk_kw_mgr_duplicate(set, const_cast<zelk_kw_mgr *>(mgr), nullptr));
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(kw_mgr_image(copy), image);
        for (uint32_t i = 0; i < mgr->count; ++i)
            EXPECT_NE(copy->keywords[i], mgr->keywords[i]);
        expect_same_behaviour(mgr, copy);
        EXPECT_TRUE(kw_image_one_input(image.data(), image.size()));
        zelk_kw_mgr_destroy(copy, nullptr);
    }
    compiled.clear();
    zelk_pm_global_params_destroy(params);
}

// ---- refused images ----

TEST_F(KwImage, ImagesCutAnywhereAreRefused) {
    Rule flow("data:\"abc\",lss; flowbits:set,a;", 0, nullptr, false, set);
    Rule extract("data:\"abc\",lss; extract:offset 0,len 2,var v,relative; "
                 "stateop:set,state:b,value:v;",
                 0, nullptr, false, set);
    // and an engine's image inside a keyword, cut anywhere in it
    Rule pcre("data:\"abc\",lss; pcre:\"/b(c|d)/\";");
    Rule re("data:\"abc\",lss; re:\"/b/\";");
    ASSERT_NE(flow.mgr, nullptr);
    ASSERT_NE(extract.mgr, nullptr);
    ASSERT_NE(pcre.mgr, nullptr);
    ASSERT_NE(re.mgr, nullptr);
    freeze();
    for (const Image &image : {kw_mgr_image(flow.mgr), kw_mgr_image(extract.mgr),
                               kw_mgr_image(pcre.mgr), kw_mgr_image(re.mgr)}) {
        ASSERT_FALSE(image.empty());
        for (size_t n = 0; n < image.size(); ++n) {
            SCOPED_TRACE(n);
            const int bytes = zelk_pmglob_memory_get_alloc_total();
            EXPECT_EQ(kw_mgr_load(image, set, n), nullptr);
            EXPECT_EQ(kw_mgr_load(image, set, n, 5), nullptr);
            EXPECT_EQ(zelk_pmglob_memory_get_alloc_total(), bytes);
        }
        zelk_kw_mgr *whole = kw_mgr_load(image, set, image.size());
        EXPECT_NE(whole, nullptr);
        zelk_kw_mgr_destroy(whole, nullptr);
    }
}

TEST_F(KwImage, AlteredImagesAreRefused) {
    // Every kind once, and cells naming an extract keyword: 0 data, 1 flowbits, 2 extract,
    // 3 stateop with the value of 2, 4 stateop_global.
    Rule rule("data:\"abc\",lss; flowbits:set,a; extract:offset 0,len 2,var v,relative; "
              "stateop:set,state:b,value:v; stateop_global:set,state:s,key:k,tout:5;",
              0, nullptr, false, set);
    ASSERT_NE(rule.mgr, nullptr) << rule.message();
    freeze();
    const zelk_kw_mgr *mgr = rule.mgr;
    const Image image = kw_mgr_image(mgr);
    ASSERT_FALSE(image.empty());
    const size_t data = body_at(mgr, 0), flow = body_at(mgr, 1), ext = body_at(mgr, 2),
                 stateop = body_at(mgr, 3), global = body_at(mgr, 4);
    const size_t trailer = image.size() - 12;
    const size_t shift = data + 8 + 3; // behind m, max_len_skip and "abc"
    ASSERT_NE(image[shift], 0);
    struct Change {
        const char *what;
        size_t at;
        uint32_t value;
        size_t at2 = 0; // a second word to change, when not 0
        uint32_t value2 = 0;
    } changes[] = {
        {"count 0", 4, 0},
        {"count 101", 4, 101},
        {"count one more", 4, 6},
        {"entry type 17", entry_at(mgr, 1), 17},
        {"a length entry holding flowbits", entry_at(mgr, 1), ZELK_KW_TYPE_LENGTH},
        {"entry type of another kind", entry_at(mgr, 1), ZELK_KW_TYPE_STATEOP_GLOBAL},
        {"GZRS", 0, 0x53525a48},
        {"KZRS", entry_at(mgr, 1) + 4, 0x53525a4c},
        {"SZRS", trailer, 0x53525a54},
        {"header type 0 in a type-12 entry", entry_at(mgr, 3) + 8, 0},
        {"unknown property bits", entry_at(mgr, 0) + 12, ZELK_KW_PROP_CHANGES_OFFSET | 0x80},
        {"a floating keyword that keeps its offset", entry_at(mgr, 0) + 12, 0},
        {"flowbits in a stateop entry", entry_at(mgr, 3) + 8, ZELK_KW_TYPE_FLOWBITS},
        {"stateop op 0", flow + 4, 0},
        {"stateop op 8", flow + 4, 8},
        {"stateop op ~0", flow + 4, 0xffffffff},
        {"state 0 with op 1", flow, 0},
        {"stateop_global type 2", global + 4, 2},
        {"stateop_global type -1", global + 4, 0xffffffff},
        {"method 4 with type 1", global + 8, 4},
        {"stateop_global key 0", global + 12, 0},
        {"extract source 3", ext, 3},
        {"extract from data, not numeric", entry_at(mgr, 2) + 4 + 12, 0},
        {"extract divide_mode 3", ext + 36, 3},
        {"var_index 5 at position 2", ext + 40, 5},
        {"binary len 5", entry_at(mgr, 2) + 4 + 32, 5},
        {"absolute extract at offset -1", entry_at(mgr, 2) + 4 + 8, 0x13, entry_at(mgr, 2) + 4 + 20,
         0xffffffff},
        {"cell naming 100", stateop + 16, 100},
        {"cell naming -1", stateop + 16, 0xffffffff},
        {"cell naming its own position", stateop + 16, 3},
        {"cell naming a later one", stateop + 16, 4},
        {"cell naming a stateop", stateop + 16, 1},
        {"cell naming data", stateop + 16, 0},
        {"floating stateop", entry_at(mgr, 3) + 4 + 8, 0x39},
        {"floating extract", entry_at(mgr, 2) + 4 + 8, 0x19},
        {"header offset naming a later one", entry_at(mgr, 1) + 4 + 16,
         ZELK_KW_INT_EXTRACTED | ZELK_KW_INT_SIGNED, entry_at(mgr, 1) + 4 + 20, 2},
        {"data m above the remainder", data, 1000},
        {"data max_len_skip 0", data + 4, 0},
    };
    auto refused = [&](const Image &bad) {
        const int bytes = zelk_pmglob_memory_get_alloc_total();
        EXPECT_EQ(kw_mgr_load(bad, set, bad.size()), nullptr);
        EXPECT_EQ(kw_mgr_load(bad, set, bad.size(), 4), nullptr);
        EXPECT_EQ(zelk_pmglob_memory_get_alloc_total(), bytes);
    };
    for (const Change &c : changes) {
        SCOPED_TRACE(c.what);
        Image bad = image;
        set_word(bad, c.at, c.value);
        if (c.at2)
            set_word(bad, c.at2, c.value2);
        refused(bad);
    }
    Image bad_shift = image;
    bad_shift[shift] = 0;
    refused(bad_shift);
    // The unaltered image loads, and the state kinds need a set to name their states in.
    zelk_kw_mgr *whole = kw_mgr_load(image, set, image.size());
    EXPECT_NE(whole, nullptr);
    zelk_kw_mgr_destroy(whole, nullptr);
    EXPECT_EQ(kw_mgr_load(image, nullptr, image.size()), nullptr);
}

TEST_F(KwImage, AlteredBodiesOfEveryKindAreRefused) {
    // 0 data, 1 length, 2 test, 3 jump, 4 inspect, 5 no_match, 6 pcre, 7 re, 8 extract,
    // 9 test with compare_with of 8
    UserRule rule("data:\"abc\",lss; length:4,min; test:1,=,5,0; jump:1,0; inspect:,func:F; "
                  "no_match; pcre:\"/b/\"; re:\"/c/\"; extract:offset 0,len 1,var v; "
                  "test:0,=,1,0,compare_with v;",
                  nullptr, set);
    ASSERT_NE(rule.mgr, nullptr) << rule.message();
    freeze();
    const zelk_kw_mgr *mgr = rule.mgr;
    const Image image = kw_mgr_image(mgr);
    ASSERT_FALSE(image.empty());
    auto header = [&](uint32_t i) { return entry_at(mgr, i) + 4; };
    const uint32_t extracted = ZELK_KW_INT_EXTRACTED | ZELK_KW_INT_SIGNED;
    struct Change {
        const char *what;
        size_t at;
        uint32_t value;
        size_t at2 = 0;
        uint32_t value2 = 0;
    } changes[] = {
        {"length comparison 0", body_at(mgr, 1) + 8, 0},
        {"length comparison 3", body_at(mgr, 1) + 8, 3},
        {"length of a test type", header(1) + 4, ZELK_KW_TYPE_TEST},
        {"test op 6", body_at(mgr, 2), 6},
        {"test value naming 100", body_at(mgr, 2) + 4, extracted, body_at(mgr, 2) + 8, 100},
        {"test value naming a later keyword", body_at(mgr, 2) + 4, extracted, body_at(mgr, 2) + 8,
         8},
        {"compare_with naming 100", body_at(mgr, 9) + 16, 100},
        {"non-numeric test of depth 100", header(2) + 12, 0, header(2) + 32, 100},
        {"binary test of depth 5", header(2) + 32, 5},
        {"jump flags 4", body_at(mgr, 3), 4},
        {"non-numeric jump", header(3) + 12, 0},
        {"inspect engine type 2", body_at(mgr, 4) + 12, 2},
        {"inspect part 1 in part 0", body_at(mgr, 4) + 8, 1},
        {"no_match magic", header(5), 0x53525a4c},
        {"no_match of a data type", header(5) + 4, ZELK_KW_TYPE_DATA},
        {"pcre engine type 2", body_at(mgr, 6), 2},
        {"pcre engine type 3", body_at(mgr, 6), 3},
        {"pcre engine type 4", body_at(mgr, 6), 4},
        {"re engine type 2", body_at(mgr, 7), 2},
        {"pcre with the DFA's engine type", body_at(mgr, 6), ZELK_TIER2_REM},
        {"re with PCRE's engine type", body_at(mgr, 7), ZELK_TIER2_PCRE},
        // resumed from a back-track point, these would find the same again and again
        {"floating jump", header(3) + 8, 0x09},
        {"floating test", header(2) + 8, 0x11},
        {"floating no_match", header(5) + 8, 0x31},
        {"floating pcre that keeps its offset", header(6) + 8, 0x05},
        {"negated data that moves on", header(0) + 12, 0x04},
    };
    for (const Change &c : changes) {
        SCOPED_TRACE(c.what);
        Image bad = image;
        set_word(bad, c.at, c.value);
        if (c.at2)
            set_word(bad, c.at2, c.value2);
        const int bytes = zelk_pmglob_memory_get_alloc_total();
        EXPECT_EQ(kw_mgr_load(bad, set, bad.size()), nullptr);
        EXPECT_EQ(kw_mgr_load(bad, set, bad.size(), 4), nullptr);
        EXPECT_EQ(zelk_pmglob_memory_get_alloc_total(), bytes);
    }
    zelk_kw_mgr *whole = kw_mgr_load(image, set, image.size());
    EXPECT_NE(whole, nullptr);
    zelk_kw_mgr_destroy(whole, nullptr);
    // The inspection functions are the PM set's: without one the rule does not load.
    EXPECT_EQ(kw_mgr_load(image, nullptr, image.size()), nullptr);
}

TEST_F(KwImage, DamagedImagesLeaveNothingBehind) {
    Rule rule("data:\"abc\",lss; flowbits:set,a,g; extract:offset 0,len 2,var v,relative; "
              "stateop:set,state:b,value:v; stateop_global:isset,state:s,key:k;",
              0, nullptr, false, set);
    // the numbers, the host's function, no_match and the two engines' images
    UserRule others("data:\"abc\",lss; length:2,min; test:1,=,0x20,3,relative; "
                    "jump:1,0,relative,multiplier 2; inspect:,func:F; no_match; "
                    "pcre:\"/a(b|c)d/\"; re:\"/b+c/R\";",
                    nullptr, set);
    ASSERT_NE(rule.mgr, nullptr) << rule.message();
    ASSERT_NE(others.mgr, nullptr) << others.message();
    for (const Image &image : {kw_mgr_image(rule.mgr), kw_mgr_image(others.mgr)}) {
        uint32_t seed = 7;
        for (int round = 0; round < 3000; ++round) {
            Image bad = image;
            for (int flips = 1 + round % 4; flips > 0; --flips) {
                seed = seed * 1103515245u + 12345u;
                bad[(seed >> 8) % bad.size()] = static_cast<uint8_t>(seed >> 20);
            }
            ASSERT_TRUE(kw_image_one_input(bad.data(), bad.size())) << "round " << round;
        }
    }
}

// ---- rule text ----

namespace names {
char p0[] = "p0", p1[] = "p1", p2[] = "p2", p3[] = "p3";
char *four[] = {p0, p1, p2, p3};
} // namespace names

// The text of a manager (size pass, then the write with the size + 1); empty with rc -1.
struct Text {
    int rc = 0, size = 0;
    std::string text;
};
Text text_of(const zelk_kw_mgr *mgr, char **part_names = names::four, uint32_t count = 4) {
    Text t;
    void *h = const_cast<zelk_kw_mgr *>(mgr);
    if (zelk_kw_mgr_decompile_keywords_size(h, &t.size, part_names, count) != 0) {
        t.rc = -1;
        return t;
    }
    std::vector<char> buf(size_t(t.size) + 1, 'x');
    t.rc = zelk_kw_mgr_decompile_keywords(h, buf.data(), uint32_t(buf.size()), part_names, count);
    if (t.rc == 0)
        t.text = buf.data();
    return t;
}

TEST_F(KwImage, RulesAreWrittenBackAndCompileAgain) {
    struct Case {
        const char *rule;
        const char *written;         // a piece of the text; nullptr: both passes refuse
        const char *again = nullptr; // the text written after recompiling, when not the same
    } cases[] = {
        {"flowbits:set,a,g;", "stateop: set, state: a, group: g;"},
        {"stateop:set,state:a2,value:7;", "stateop: set, state: a2, value: 7;"},
        {"stateop:isnotset,state:b2;", "stateop: isnotset, state: b2;"},
        {"stateop_global:toggle,state:s,key:k,tout:30;",
         "stateop_global: toggle, state: s, key: k, tout: 30;"},
        {"stateop_global:isset,state:s,group:h,key:k;",
         "stateop_global: isset, state: s, group: h, key: k;"},
        {"stateop_global:set,state:s,key:src_dst,dst_from:7,tout:2;", "key: src_dst$7,"},
        // the noalert keyword comes back as the no_match keyword it stands for
        {"flowbits:noalert;", " no_match;", "data: \"GET\";no_match;"},
        {"test:3,=,017,0,string,oct;", "test: 3,=,017,0,signed,string,oct;"},
        {"test:4,=,-2,0,string,hex;", "test: 4,=,-2,0,"},
        {"test:0,=,5,0,compare_with 9;", ",compare_with 9;"},
        {"byte_test:1,^,0,0;", "test: 1,|,0,0"},
        {"jump:2,0,multiplier 0;", ",multiplier 0"},
        {"jump:2,0;", ",multiplier 1"},
        {"isdataat:!4,relative;", "length: 4,relative,max;"},
        {"inspect:,func:F,relative,maintain_offset;", ", func: F,relative,maintain_offset;"},
        {"vqcode:,filter:F,nmon;", "vqcode: , filter: F,nmon;"},
        {"no_match;", "no_match;"},
        {"extract:offset 0,len 1,var v,relative; length:v,min;", nullptr},
        {"extract:offset 0,len 1,var v,relative;", nullptr},
        {"extract:offset 0,len 1,var v,relative; stateop:set,state:e,value:v;", nullptr},
    };
    // Groups join while the set is open: every rule compiles before it is frozen.
    struct Pass {
        std::unique_ptr<Rule> first, second;
        Text text2;
    };
    std::vector<Pass> passes;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rule);
        Pass p;
        p.first = std::make_unique<Rule>(kGet + std::string(c.rule), 0, nullptr, false, set);
        ASSERT_NE(p.first->mgr, nullptr) << p.first->message();
        p.text2 = text_of(p.first->mgr);
        if (!c.written) {
            int size = 0;
            EXPECT_EQ(zelk_kw_mgr_decompile_keywords_size(p.first->mgr, &size, names::four, 4), -1);
            char buf[256];
            EXPECT_EQ(zelk_kw_mgr_decompile_keywords(p.first->mgr, buf, sizeof buf, names::four, 4),
                      -1);
            passes.push_back(std::move(p));
            continue;
        }
        ASSERT_EQ(p.text2.rc, 0);
        EXPECT_NE(p.text2.text.find(c.written), std::string::npos) << p.text2.text;
        // The size pass counts one more for the pattern of each data keyword.
        EXPECT_EQ(size_t(p.text2.size), p.text2.text.size() + 1);
        p.second = std::make_unique<Rule>(p.text2.text, 0, nullptr, false, set);
        ASSERT_NE(p.second->mgr, nullptr) << p.text2.text << ": " << p.second->message();
        EXPECT_EQ(text_of(p.second->mgr).text, c.again ? c.again : p.text2.text);
        passes.push_back(std::move(p));
    }
    freeze();
    for (const Pass &p : passes) {
        if (!p.second || !p.second->mgr)
            continue;
        SCOPED_TRACE(p.text2.text);
        expect_same_behaviour(p.first->mgr, p.second->mgr);
        auto *copy = static_cast<zelk_kw_mgr *>(zelk_kw_mgr_duplicate(set, p.first->mgr, nullptr));
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(text_of(copy).text, p.text2.text);
        zelk_kw_mgr_destroy(copy, nullptr);
    }
}

// A loaded or duplicated expression keeps its engine's image, not its text.
TEST_F(KwImage, LoadedExpressionsHaveNoText) {
    UserRule rule("pcre:\"/a[bc]/\"; re:\"/x/R\";");
    ASSERT_NE(rule.mgr, nullptr);
    const Text text = text_of(rule.mgr);
    ASSERT_EQ(text.rc, 0);
    EXPECT_EQ(text.text, "pcre: \"/a[bc]/\";re: \"/x/R\";");
    const Image image = kw_mgr_image(rule.mgr);
    zelk_kw_mgr *loaded = kw_mgr_load(image, nullptr, image.size());
    auto *copy = static_cast<zelk_kw_mgr *>(zelk_kw_mgr_duplicate(nullptr, rule.mgr, nullptr));
    for (zelk_kw_mgr *m : {loaded, copy}) {
        ASSERT_NE(m, nullptr);
        OutputCapture out;
        AllTopicsPrintable loud(ZELK_DEBUG_SEVERITY_NOTICE);
        EXPECT_EQ(text_of(m).rc, -1);
        EXPECT_TRUE(out.contains("invalid regex buffer")) << out.text();
        // It matches as the compiled one does.
        for (const char *payload : {"zacx", "zadx", "abxx"}) {
            const KwRun a = run_rule(rule.mgr, {payload}), b = run_rule(m, {payload});
            EXPECT_EQ(a.matched, b.matched) << payload;
            EXPECT_EQ(a.offset, b.offset) << payload;
            EXPECT_EQ(a.match_start, b.match_start) << payload;
        }
    }
    zelk_kw_mgr_destroy(loaded, nullptr);
    zelk_kw_mgr_destroy(copy, nullptr);
}

TEST_F(KwImage, PartNamesAreWrittenFromTheMap) {
    PartDict dict{{"p3", 3}};
    Rule rule("data:\"abc\",lss; data:\"x\",part:p3; data:\"y\",relative;", 0, dict.get());
    ASSERT_NE(rule.mgr, nullptr) << rule.message();
    EXPECT_EQ(text_of(rule.mgr, names::four, 3).rc, -1);
    const Text t = text_of(rule.mgr, names::four, 4);
    ASSERT_EQ(t.rc, 0);
    EXPECT_EQ(t.text, "data: \"abc\";data: \"x\", part: p3;data: \"y\",relative;");
    EXPECT_EQ(size_t(t.size), t.text.size() + 3);
    // Part 0 needs no name: a rule of part 0 alone is written without a map.
    Rule plain("data:\"abc\",lss;");
    ASSERT_NE(plain.mgr, nullptr);
    EXPECT_EQ(text_of(plain.mgr, nullptr, 0).text, "data: \"abc\";");
    // The construct slots append the part's name before the ";".
    Rule flow(kGet + std::string("flowbits:set,a,g;"), 0, nullptr, false, set);
    Rule global(kGet + std::string("stateop_global:unset,state:s,key:k;"), 0, nullptr, false, set);
    ASSERT_NE(flow.mgr, nullptr);
    ASSERT_NE(global.mgr, nullptr);
    struct Slot {
        const zelk_kw_abs *kw;
        const char *want;
    } slots[] = {
        {flow.kw(1), "stateop: set, state: a, group: g, part: p2;"},
        {global.kw(1), "stateop_global: unset, state: s, key: k, part: p2;"},
    };
    for (const Slot &s : slots) {
        char buf[128] = "";
        int32_t room = sizeof buf, total = 0;
        ASSERT_EQ(construct_kw_string(s.kw, buf, &room, nullptr, "p2"), 0);
        EXPECT_STREQ(buf, s.want);
        EXPECT_EQ(construct_kw_string(s.kw, nullptr, nullptr, &total, "p2"), 0);
        EXPECT_EQ(size_t(total), std::strlen(s.want));
        // A room that the text's length passes is refused (the size pass's + 1 is the NUL).
        char small[128] = "";
        int32_t short_room = int32_t(std::strlen(s.want)) - 1;
        EXPECT_EQ(construct_kw_string(s.kw, small, &short_room, nullptr, "p2"), -1);
    }
    // " no_match;" stands for the whole noalert keyword, part or not.
    Rule noalert(kGet + std::string("flowbits:noalert;"), 0, nullptr, false, set);
    ASSERT_NE(noalert.mgr, nullptr);
    char buf[32] = "";
    int32_t room = sizeof buf;
    ASSERT_EQ(construct_kw_string(noalert.kw(1), buf, &room, nullptr, "p2"), 0);
    EXPECT_STREQ(buf, " no_match;");
}

// ---- whole matchers ----

TEST_F(KwImage, MatchersOfStateRulesRoundTripThroughTheirImage) {
    StateRig rig;
    const int m = rig.add({
        "stateop:set,state:a,group:g; stateop_global:isset,state:s,key:k;",
        "extract:offset 0,len 1,var v,relative; stateop:set,state:b,value:v;",
        "flowbits:isset,a; flowbits:toggle,c;",
    });
    ASSERT_GE(m, 0) << rig.error;
    KwHost warm;
    zelk_kw_states_set *none = nullptr;
    ASSERT_EQ(rig.run(m, "GET", &none, warm), 0); // freezes the set
    zelk_pm_stream_data_destroy(none);
    const Image image = pm_image(rig.matchers[0]);
    ASSERT_FALSE(image.empty());
    // The set as a host moves it: its flat form, copied in from the host's memory.
    uint32_t len = 0;
    ASSERT_EQ(zelk_pm_set_get_flat_serialized_len(rig.set, &len), 0);
    Image flat(len);
    ASSERT_EQ(zelk_pm_set_flat_serialize_to_user(rig.set, flat.data(), len), 0);
    struct Outcome {
        int rc;
        std::vector<uint32_t> matched;
        std::vector<uint16_t> stream;
        size_t tests;
    };
    auto scan = [](zelk_pm_h *pm, const std::string &payload) {
        std::vector<Outcome> out;
        zelk_kw_states_set *stream = nullptr;
        for (int run = 0; run < 3; ++run) {
            KwHost host;
            const auto *b = reinterpret_cast<const uint8_t *>(payload.data());
            uint32_t n = uint32_t(payload.size());
            const int rc =
                zelk_pm_exec_with_state(pm, &b, &n, 1, nullptr, nullptr, &host, 0, 0, &stream, 0);
            std::sort(host.matched.begin(), host.matched.end());
            out.push_back({rc, host.matched, ids_of(stream), host.tests.size()});
        }
        zelk_pm_stream_data_destroy(stream);
        return out;
    };
    std::vector<std::vector<Outcome>> want;
    for (const std::string &p : {std::string("GET\x05"), std::string("xGETy")})
        want.push_back(scan(rig.matchers[0], p));
    const zelk_pmglob_uuid uuid = rig.matchers[0]->uuid;
    zelk_pm_destroy(rig.matchers[0]);
    rig.matchers.clear();
    UserDescriptors user = UserDescriptors::from_pm_set(flat);
    ASSERT_TRUE(user.ok());
    zelk_pm_set *in = nullptr;
    ASSERT_EQ(zelk_pm_set_copy_from_user(user.pm_set(), &in), 0);
    zelk_pm_h *back = zelk_pm_deserialize(image.data(), uint32_t(image.size()), nullptr, "back");
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(zelk_pmglob_uuid_cmp(&back->uuid, &uuid), 0);
    EXPECT_EQ(back->pm_set, in);
    const zelk_pm_cbs c = KwHost::cbs();
    ASSERT_EQ(zelk_pm_set_cbs(back, &c), 0);
    size_t i = 0;
    for (const std::string &p : {std::string("GET\x05"), std::string("xGETy")}) {
        const std::vector<Outcome> got = scan(back, p);
        ASSERT_EQ(got.size(), want[i].size());
        for (size_t r = 0; r < got.size(); ++r) {
            EXPECT_EQ(got[r].rc, want[i][r].rc) << p << " run " << r;
            EXPECT_EQ(got[r].matched, want[i][r].matched) << p << " run " << r;
            EXPECT_EQ(got[r].stream, want[i][r].stream) << p << " run " << r;
            EXPECT_EQ(got[r].tests, want[i][r].tests) << p << " run " << r;
        }
        ++i;
    }
    EXPECT_EQ(pm_image(back).size(), image.size());
    zelk_pm_destroy(back);
    zelk_pm_set_destroy(in);
}

// ---- allocation failures ----

TEST_F(KwImage, AllocationFailuresLeaveNothingBehind) {
    with_alloc_failures([] {
        void *params = zelk_pm_global_params_create();
        if (!params)
            return;
        zelk_pm_set *own = nullptr;
        if (zelk_pm_global_params_add(params, "limit", 7) != 0 ||
            zelk_pm_set_new(&own, nullptr) != 0) {
            zelk_pm_global_params_destroy(params);
            return;
        }
        // Every kind here; the sets reach ids 1 and 9, which share a block slot.
        std::string text = "data:\"GET\",lss; ";
        for (int s = 1; s <= 9; ++s)
            text += "stateop:set,state:s" + std::to_string(s) + (s == 1 ? ",group:g;" : ";");
        text += "flowbits:isset,s9; stateop_global:isnotset,state:s1,key:k; "
                "extract:fromglobal:limit,var v; extract:offset 0,len 1,var w,relative; "
                "stateop:set,state:s2,value:w;";
        // Its image loaded flat, in chunks and in shared memory, and its duplicate.
        auto loads = [own](const zelk_kw_mgr *mgr) {
            const Image image = kw_mgr_image(mgr);
            int shmem_context = 0;
            for (size_t chunk : {size_t(0), size_t(5)})
                zelk_kw_mgr_destroy(kw_mgr_load(image, own, image.size(), chunk), nullptr);
            zelk_kw_mgr_destroy(kw_mgr_load(image, own, image.size(), 0, &shmem_context),
                                &shmem_context);
            zelk_kw_mgr_destroy(zelk_kw_mgr_duplicate(own, const_cast<zelk_kw_mgr *>(mgr), nullptr),
                                nullptr);
        };
        {
            Rule rule(text, 0, nullptr, false, own, params);
            if (rule.mgr && zelk_pm_set_compile(own) == 0) {
                const Behaviour b = behave(rule.mgr, "GET\x04");
                if (b.run.rc == 0) {
                    EXPECT_EQ(b.stream.size(), 9u);
                }
                loads(rule.mgr);
            }
            Rule plain("data:\"GET\",lss; flowbits:set,s1;", 0, nullptr, false, own);
            if (plain.mgr)
                text_of(plain.mgr);
            // the other kinds, with the engines' own allocations
            UserRule others("data:\"GET\",lss; length:2,min; test:1,=,0x20,3; jump:1,0,relative; "
                            "inspect:,func:F; vqcode:,filter:F,relative; no_match; "
                            "pcre:\"/a(b|c)/\"; re:\"/b+c/\";",
                            nullptr, own);
            if (others.mgr) {
                loads(others.mgr);
                behave(others.mgr, "GET /abc");
            }
            UserRule written("data:\"GET\",lss; test:3,=,017,0,string,oct; jump:2,0; "
                             "isdataat:!4,relative; inspect:,func:F,nmon; no_match; "
                             "pcre:\"m#a/b#iR\",keep_offset;",
                             nullptr, own);
            if (written.mgr)
                text_of(written.mgr);
        }
        zelk_pm_set_destroy(own);
        zelk_pm_global_params_destroy(params);
    });
}

} // namespace
