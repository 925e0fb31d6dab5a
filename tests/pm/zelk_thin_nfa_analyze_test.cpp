// Thin NFA validation and dumps: sound handles pass (compiled, copied, reloaded), each kind
// of corruption fails with its reason, random corruption stays in bounds, and the XML, CSV
// and graph dumps of a small automaton.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/zelk_tunables.h"
#include "platform/plat_os.h"
#include "pm/zelk_thin_nfa.h"
#include "support/alloc_failures.h"
#include "support/output_capture.h"
#include "support/pm_started.h"
#include "support/thin_nfa_support.h"
#include "zelk_us_adaptor.h"

using tn::Lit;

namespace {

// Every message printable, and captured.
struct Messages {
    // The capture is a member, so it is already running when this body makes messages printable;
    // nothing printed from here on is lost.
    Messages() { plat_td_set_all_printable(ZELK_DEBUG_SEVERITY_INFO); }
    // The body runs before the member is destroyed, so printing is back to its defaults while the
    // capture still stands.
    ~Messages() { plat_td_reset(); }
    OutputCapture out;
};

// Only the root is full, so that the small lists keep partial states to corrupt.
struct PartialStates {
    // The variable counts levels: with 1 only the root gets a 1024-byte table. It must be set
    // before the compile that is to see it.
    tn::ScopedEnv tiers{"ZELK_PM_FULL_TIERS_NUM", "1"};
    tn::ScopedEnv anchor{"ZELK_PM_ENABLE_ANCHOR_OPT", nullptr};
    // With this rule on, the end of a run of identical bytes from the root becomes full, and a
    // single first byte is already such a run. State a of "ab" would then be a full table.
    PartialStates() { zelk_thin_nfa_optimize_contig_chars = 0; }
    // The tunable is a global, not an environment variable, so the ScopedEnv members do not
    // restore it. This puts the other tunables back to their defaults as well.
    ~PartialStates() { zelk_tunables_reset_defaults(); }
};

// Offsets are signed: full tables lie below n->bnfa and partial states from it upwards, so the
// same load serves both.
uint32_t word(const zelk_thin_nfa *n, int64_t off) {
    return zelk_bnfa_load(n->bnfa, off);
}
void set_word(zelk_thin_nfa *n, int64_t off, uint32_t w) {
    std::memcpy(n->bnfa + off, &w, 4);
}
// A header or transition word pointing elsewhere.
void retarget(zelk_thin_nfa *n, int64_t off, int64_t target) {
    // The low byte stays as it was. In a header it holds the word type and the transition count,
    // in a transition word the byte to match, so only the target changes.
    set_word(n, off, (word(n, off) & 0xFF) | zelk_bnfa_encode_target(int32_t(target)));
}

// The entry offset of the state a path of bytes leads to from the root (its match word when
// it is a match state), walking the BNFA as a scan does.
int64_t entry(const zelk_thin_nfa *n, const std::string &path) {
    // With an anchored root the first table belongs to it and the unanchored root is the next one,
    // 1024 bytes further on. The walk has no bounds checks and so needs a handle whose links along
    // the path are still sound.
    int64_t s = n->min_offset + ((n->flags & ZELK_THIN_NFA_ANCHORED_ROOT) ? 1024 : 0);
    for (unsigned char b : path) {
        for (;;) {
            // A full table has an entry for each of the 256 byte values, so the byte is used up
            // here and the inner loop ends. The entry is a plain signed offset, not the encoded
            // form that partial states use.
            if (s < 0) {
                s = static_cast<int32_t>(word(n, s + 4 * b));
                break;
            }
            uint32_t w = word(n, s);
            // A match word stands in front of its state's header. Stepping over it uses no input
            // byte.
            if (zelk_bnfa_word_type(w) == ZELK_BNFA_WORD_MATCH) {
                s += 4;
                continue;
            }
            bool found = false;
            // Transition words follow the header, so they are numbered from 1. With a count of 0
            // the loop is skipped and the link in the header is followed.
            for (uint32_t k = 1; k <= zelk_bnfa_header_count(w) && !found; k++) {
                uint32_t t = word(n, s + 4 * k);
                if ((t & 0xFF) == b) {
                    s = zelk_bnfa_decode_target(t);
                    found = true;
                }
            }
            if (found)
                break;
            // No transition fits: follow the header's link and try the same byte again. On a sound
            // handle failure links lead to shallower states and end at the full root, which takes
            // any byte, so the loop ends.
            s = zelk_bnfa_decode_target(w);
        }
    }
    return s;
}
// The state's header: after its match word, if it has one.
int64_t header(const zelk_thin_nfa *n, const std::string &path) {
    // A negative entry is a full table whose first word is the target for byte 0, so it must not
    // be read as a match word. For "ab" alone under PartialStates the entry of ab is 8 and its
    // header 12.
    int64_t e = entry(n, path);
    return e >= 0 && zelk_bnfa_word_type(word(n, e)) == ZELK_BNFA_WORD_MATCH ? e + 4 : e;
}

// The map is indexed by state position rather than by byte offset, so the offset is converted
// first. The pointer goes into the live map, which lets a caller change a depth in place.
uint8_t *depth_byte(zelk_thin_nfa *n, int64_t off) {
    return n->depth_map + zelk_bnfa_depth_index(off);
}

TEST(ThinNfaValidation, SoundHandlesAreValid) {
    std::mt19937 rng(26);
    // Ten byte values, chosen to mix both cases, punctuation, a space and bytes above 0x7F. The
    // modulus equals the length of the literal, so its closing zero is not picked. The fixed seed
    // gives the same words on each run.
    auto word_of = [&](size_t len) {
        std::string w;
        for (size_t i = 0; i < len; i++)
            w += char("abcAB,. \x80\xff"[rng() % 10]);
        return w;
    };
    struct Case {
        const char *what;
        std::vector<Lit> lits;
        uint32_t flags;
        // Whether to compile under PartialStates. The row of 300 x and a y uses it to get a long
        // chain of partial states; its depth of 301 is more than a depth-map byte can hold, and
        // the handle must still pass.
        bool partial;
    };
    std::vector<Case> cases = {
        {"abc", {{"abc", 0}}, 0, false},
        {"anchored and not", {{"abc", 0, ZELK_PM_PATT_START_ANCHORED}, {"bcd", 1}}, 0, false},
        {"anchored, partial", {{"abc", 0, ZELK_PM_PATT_START_ANCHORED}, {"bcd", 1}}, 0, true},
        {"deeper than 255", {{std::string(300, 'x') + "y", 0}, {"xy", 1}}, 0, true},
        {"caseless and digitless",
         {{"Ab1", 0}, {"aB2", 1}, {"9z", 2}},
         ZELK_PM_COMP_CASELESS_TIER1 | ZELK_PM_COMP_DIGITLESS,
         false},
    };
    for (int round = 0; round < 8; round++) {
        // Odd rounds are caseless and rounds 0, 3 and 6 use partial states, so round 3 has both.
        // Ids come from 30 values for 40 patterns, so some must repeat.
        Case c{"random", {}, round % 2 ? ZELK_PM_COMP_CASELESS_TIER1 : 0u, round % 3 == 0};
        for (int i = 0; i < 40; i++)
            c.lits.push_back({word_of(1 + rng() % 6), int(rng() % 30),
                              rng() % 5 == 0 ? ZELK_PM_PATT_START_ANCHORED : 0u});
        cases.push_back(c);
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Declared outside the if so that the settings last until the end of the round, and before
        // the handles, which are therefore destroyed first.
        std::unique_ptr<PartialStates> partial;
        if (c.partial)
            partial = std::make_unique<PartialStates>();
        tn::Nfa nfa = tn::compile(c.lits, c.flags);
        ASSERT_TRUE(nfa);
        EXPECT_EQ(zelk_thin_nfa_is_valid(nfa.get()), 1);
        // The copy and the reloaded image are checked on their own, since each has to rebuild what
        // the validation reads: offsets, pattern lists and depth map.
        tn::Nfa copy(static_cast<zelk_thin_nfa *>(zelk_thin_nfa_duplicate(nfa.get())));
        ASSERT_TRUE(copy);
        EXPECT_EQ(zelk_thin_nfa_is_valid(copy.get()), 1);
        tn::Nfa loaded = tn::load(tn::image_of(nfa.get()));
        ASSERT_TRUE(loaded);
        EXPECT_EQ(zelk_thin_nfa_is_valid(loaded.get()), 1);
    }
    // A null handle is reported as invalid with a message instead of being read. Only this last
    // step needs the messages printable.
    Messages m;
    EXPECT_EQ(zelk_thin_nfa_is_valid(nullptr), 0);
    EXPECT_TRUE(m.out.contains("validation failed"));
}

TEST(ThinNfaValidation, EachCorruptionFailsWithItsReason) {
    // Set for the whole test, as the rows compile inside the loop. With "ab" the layout is: root
    // table at -1024, header of a at 0, its transition at 4, match word of ab at 8, its header at
    // 12, end at 16.
    PartialStates partial;
    using Corrupt = std::function<void(zelk_thin_nfa *)>;
    struct Case {
        const char *what;
        std::vector<Lit> lits;
        Corrupt corrupt;
        // Pieces of the output that must be there as well as the general "validation failed".
        // Corruptions that prevent the counting of states list two, one for the count and one for
        // the setup that depends on it.
        std::vector<const char *> messages;
    };
    // Most rows break one rule and keep the others. The link from ba to b goes up a level as it
    // should, so only the match word at its target is wrong. OR with 0xFC sets a count of 63,
    // giving 4 + 63 * 4 = 256 bytes from offset 12, far past 16. Adding 0x400 to a match word
    // moves its list offset by 4, since that offset starts at bit 8.
    const Case cases[] = {
        {"transition words swapped",
         {{"ab", 0}, {"ac", 1}},
         [](zelk_thin_nfa *n) {
             // The header is looked up before either word changes, because the lookup walks the
             // same transitions. Afterwards 0x63 comes before 0x62, which breaks the ascending
             // order.
             int64_t a = header(n, "a");
             uint32_t b = word(n, a + 4), c = word(n, a + 8);
             set_word(n, a + 4, c);
             set_word(n, a + 8, b);
         },
         {"Transitions from state a not sorted - 62 after 63"}},
        {"failure link to a deeper state",
         {{"ab", 0}, {"cd", 1}},
         [](zelk_thin_nfa *n) { retarget(n, header(n, "c"), entry(n, "ab")); },
         {"Transition from 'c' by 00 expected dir 0 -> 'ab*', levels 1 -> 2, fail to higher "
          "level"}},
        {"failure link to a match word",
         {{"b", 0}, {"bab", 1}},
         [](zelk_thin_nfa *n) { retarget(n, header(n, "ba"), entry(n, "b")); },
         {"fail transition to match state\n"}},
        {"leaf link to an unvisited partial",
         {{"ab", 0}, {"ac", 1}},
         [](zelk_thin_nfa *n) { retarget(n, header(n, "ab"), header(n, "ac")); },
         {"Jump state to partial"}},
        {"target inside a header",
         {{"ab", 0}, {"ac", 1}},
         [](zelk_thin_nfa *n) { retarget(n, header(n, "a") + 4, header(n, "a") + 4); },
         {"expected dir 2 -> BNFA offset 4 - no such state"}},
        {"a child reached twice",
         {{"ab", 0}, {"ac", 1}},
         [](zelk_thin_nfa *n) { retarget(n, header(n, "a") + 8, entry(n, "ab")); },
         {"must be new state"}},
        {"match word's list offset + 4",
         {{"ab", 0}},
         [](zelk_thin_nfa *n) { set_word(n, entry(n, "ab"), word(n, entry(n, "ab")) + 0x400); },
         {"pattern offset (4) for state ab* is not valid!"}},
        {"two match words on one list",
         {{"ab", 0}, {"ac", 1}},
         [](zelk_thin_nfa *n) { set_word(n, entry(n, "ac"), word(n, entry(n, "ab"))); },
         {"offset 16 has 0 ref count"}},
        {"list count 0",
         {{"ab", 0}},
         [](zelk_thin_nfa *n) { std::memset(n->pat_array, 0, 4); },
         {"encounterd a pat array with 0 pattern at offset 0"}},
        {"array size - 4",
         {{"ab", 0}},
         [](zelk_thin_nfa *n) { n->pat_array_size -= 4; },
         {"pat_arr_offset (16) is past total size (12)"}},
        {"depth-map byte + 1",
         {{"ab", 0}},
         [](zelk_thin_nfa *n) { (*depth_byte(n, header(n, "a")))++; },
         {"State a found in depth 1, map says 2"}},
        {"type-3 word",
         {{"ab", 0}},
         [](zelk_thin_nfa *n) { set_word(n, header(n, "ab"), word(n, header(n, "ab")) | 3); },
         {"Failed to count states", "Failed to initialize validation data"}},
        {"header count past max_offset",
         {{"ab", 0}},
         [](zelk_thin_nfa *n) { set_word(n, header(n, "ab"), word(n, header(n, "ab")) | 0xFC); },
         {"State at BNFA offset 12 size 256 - out of range (-1024:16)",
          "Failed to initialize validation data"}},
        {"an id above the lists' count",
         {{"ab", 0}},
         [](zelk_thin_nfa *n) { n->pat_array[4] = 5; },
         {"pattern id count differs from the lists"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        tn::Nfa nfa = tn::compile(c.lits);
        ASSERT_TRUE(nfa);
        // The handle passes before the change, so the failure below comes from the corruption
        // alone.
        ASSERT_EQ(zelk_thin_nfa_is_valid(nfa.get()), 1);
        const uint32_t array_size = nfa->pat_array_size;
        c.corrupt(nfa.get());
        // Capture starts after the compile and the corruption, so the text searched comes from
        // this one validation.
        Messages m;
        EXPECT_EQ(zelk_thin_nfa_is_valid(nfa.get()), 0);
        EXPECT_TRUE(m.out.contains("validation failed")) << m.out.text();
        for (const char *msg : c.messages)
            EXPECT_TRUE(m.out.contains(msg)) << msg << "\n" << m.out.text();
        nfa->pat_array_size = array_size; // freed by its size
    }
}

// Random bytes of the BNFA, the pattern array and the depth map changed one at a time: the
// check and the dumps stay inside the handle's blocks and end.
TEST(ThinNfaValidation, ByteFlipsStayInBounds) {
    PartialStates partial;
    tn::Nfa nfa = tn::compile({{"ab", 0},
                               {"ac", 1},
                               {"bab", 2},
                               {"cab", 3, ZELK_PM_PATT_START_ANCHORED},
                               {"abcd", 4},
                               {"d", 5}});
    ASSERT_TRUE(nfa);
    ASSERT_EQ(zelk_thin_nfa_is_valid(nfa.get()), 1);
    // Full tables and partial states share one block, which starts at min_offset; its size is
    // therefore the distance between the two ends, not max_offset.
    const size_t bnfa = size_t(nfa->max_offset - nfa->min_offset);
    std::mt19937 rng(4117);
    int invalid = 0;
    OutputCapture out;
    // Error level is enough for the "Failed to count states" text that the loop looks for.
    plat_td_set_all_printable(ZELK_DEBUG_SEVERITY_ERR);
    for (int i = 0; i < 10000; i++) {
        uint8_t *block;
        size_t size;
        // Values 2 and 3 both reach the default, so about half of the flips hit the BNFA and a
        // quarter each of the other two blocks.
        switch (rng() % 4) {
        case 0:
            block = nfa->pat_array, size = nfa->pat_array_size;
            break;
        case 1:
            block = nfa->depth_map_block, size = nfa->depth_map_size;
            break;
        default:
            block = nfa->bnfa_block, size = bnfa;
            break;
        }
        uint8_t &byte = block[rng() % size];
        const uint8_t saved = byte;
        // The XOR value lies between 1 and 255, so the byte really changes in each round.
        byte ^= uint8_t(1 + rng() % 255);
        invalid += zelk_thin_nfa_is_valid(nfa.get()) == 0;
        // -1 only when the states cannot even be counted.
        const int rc = zelk_thin_nfa_dump(nfa.get(), i % 3);
        EXPECT_TRUE(rc == 0 || (rc == -1 && out.contains("Failed to count states")));
        // Restored before the next round, so that faults do not add up and a round tests one
        // changed byte.
        byte = saved;
        out.clear();
    }
    plat_td_reset();
    EXPECT_GT(invalid, 5000) << "most flips are caught";
    // The handle is sound again, so the flips were undone and neither the checks nor the dumps
    // left damage that validation can see.
    EXPECT_EQ(zelk_thin_nfa_is_valid(nfa.get()), 1);
}

// The capture lives for this one call, so the text returned holds a single dump. The return code
// is handed over only if the caller asks for it.
std::string dump(zelk_thin_nfa *nfa, int format, int *rc = nullptr) {
    OutputCapture out;
    int r = zelk_thin_nfa_dump(nfa, format);
    if (rc != nullptr)
        *rc = r;
    return out.debug();
}

// getline yields no empty last element after a final newline, so the size is the number of lines
// printed.
std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

TEST(ThinNfaDump, XmlOfAb) {
    PartialStates partial;
    tn::Nfa nfa = tn::compile({{"ab", 0}});
    ASSERT_TRUE(nfa);
    // The expected text uses state offsets as ids, so the layout is pinned first. A changed layout
    // then fails here and not as a long text difference.
    ASSERT_EQ(nfa->min_offset, -1024);
    ASSERT_EQ(nfa->max_offset, 16);
    // The x value is 100 times the depth. The match word and the header of ab are two states of
    // the dump, both at depth 2 and so both at 200.
    auto state = [](int id, const char *name, int x, int y, const char *marks) {
        return "\t\t<state id=\"" + std::to_string(id) + "\" name=\"" + name + "\">\n\t\t\t<x>" +
               std::to_string(x) + "</x>\n\t\t\t<y>" + std::to_string(y) + "</y>\n" + marks +
               "\t\t</state>\n";
    };
    // A null read gives the empty element, used for moves that take no byte: failure links and the
    // step from match word 8 to header 12. The root's 255 entries that lead back to itself are not
    // drawn.
    auto edge = [](int from, int to, const char *read) {
        return "\t\t<transition>\n\t\t\t<from>" + std::to_string(from) + "</from>\n\t\t\t<to>" +
               std::to_string(to) + "</to>\n" +
               (read ? "\t\t\t<read>" + std::string(read) + "</read>\n" : "\t\t\t<read/>\n") +
               "\t\t</transition>\n";
    };
    // Levels below max_depth (2) have a y counter; the deepest sits at 0.
    const std::string expect =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!--Created with JFLAP 6.0.--> "
        "<structure>\n\t<type>fa</type>\n\t<automaton>\n\t\t<!--The list of states.-->\n" +
        state(-1024, "ROOT", 0, 0, "\t\t\t<initial/>\n") + edge(-1024, 0, "a") +
        state(0, "a", 100, 0, "") + edge(0, -1024, nullptr) + edge(0, 8, "b") +
        state(8, "ab*", 200, 0, "\t\t\t<final/>\n") + edge(8, 12, nullptr) +
        state(12, "ab", 200, 0, "") + edge(12, -1024, nullptr) + "\t</automaton>\n</structure>\n";
    // Starts at -1, so the check below fails if the code is not handed back.
    int rc = -1;
    EXPECT_EQ(dump(nfa.get(), 0, &rc), expect);
    EXPECT_EQ(rc, 0);
}

TEST(ThinNfaDump, CsvAndGraphOfAb) {
    PartialStates partial;
    tn::Nfa nfa = tn::compile({{"ab", 0}});
    ASSERT_TRUE(nfa);
    std::vector<std::string> rows = lines(dump(nfa.get(), 1));
    ASSERT_EQ(rows.size(), 7u); // start, header row, four states, end
    EXPECT_EQ(rows.front(), "Tier 1 CSV Dump start");
    EXPECT_EQ(rows.back(), "Tier 1 CSV Dump end");
    EXPECT_EQ(rows[1].rfind("state_offset,state_name,level,is_match,is_partial,num_of_transitions,"
                            "match_id_offset,fail_state_offset,0x00,",
                            0),
              0u);
    EXPECT_NE(rows[1].find(",0x1F,space,!,dquote,#"), std::string::npos);
    EXPECT_NE(rows[1].find(",&,quote,("), std::string::npos);
    EXPECT_NE(rows[1].find(",+,comma,-"), std::string::npos);
    EXPECT_NE(rows[1].find(",[,bslash,]"), std::string::npos);
    // Eight fixed columns and 256 byte columns make 264 fields and thus 263 commas. A comma
    // printed raw in a name or a heading would raise the count.
    for (size_t r = 1; r < 6; r++)
        EXPECT_EQ(std::count(rows[r].begin(), rows[r].end(), ','), 263) << rows[r];
    EXPECT_EQ(rows[2].rfind("-1024,ROOT,0,0,0,256, , ,-1024,", 0), 0u);
    // A blank field stands for "none". The first blank must be the start of the match-list and
    // failure pair, and the next line finds no other, so no target is blank.
    EXPECT_EQ(rows[2].find(", "), rows[2].find(", , ")) << "the root lists all 256 targets";
    EXPECT_EQ(rows[2].find(", ", rows[2].find(", , ") + 4), std::string::npos);
    EXPECT_NE(rows[2].find(",-1024,0,-1024,"), std::string::npos) << "'a' (0x61) goes to 0";
    // State a is partial with one transition: no match list, a failure link to the root, and a
    // blank for any byte but b, which leads to 8.
    EXPECT_EQ(rows[3].rfind("0,a,1,0,1,1, ,-1024", 0), 0u);
    EXPECT_NE(rows[3].find(", ,8, , "), std::string::npos);
    // The match word shows list offset 0 and, in the failure column, its own header at 12. CSV
    // names carry no star; the is_match column tells the two ab rows apart.
    EXPECT_EQ(rows[4].rfind("8,ab,2,1,0,0,0,12, , ", 0), 0u);
    EXPECT_EQ(rows[5].rfind("12,ab,2,0,1,0, ,-1024, , ", 0), 0u);

    // The states come in the same order as in the XML. Red edges are those that take no byte, and
    // the fill tells root, match word and other states apart.
    EXPECT_EQ(dump(nfa.get(), 2), "{graph-from-table}\n"
                                  "|-1024| | |label=\"ROOT\",fillcolor=cyan|\n"
                                  "|-1024|0|label=\"a\"|\n"
                                  "|0| | |label=\"a\",fillcolor=white|\n"
                                  "|0|-1024|color=red|\n"
                                  "|0|8|label=\"b\"|\n"
                                  "|8| | |label=\"ab*\",fillcolor=green|\n"
                                  "|8|12|color=red|\n"
                                  "|12| | |label=\"ab\",fillcolor=white|\n"
                                  "|12|-1024|color=red|\n"
                                  "{graph-from-table}\n");
}

TEST(ThinNfaDump, NamesEscapeByFormat) {
    PartialStates partial;
    struct Case {
        std::string text;
        // The literals double each backslash, so the graph form of a space is three backslashes
        // followed by x20. CSV turns the comma into hex because it would split the row; the other
        // two formats leave it alone.
        const char *csv, *xml, *graph;
    } cases[] = {
        {",", "\\x2C", ",", ","},
        {" ", "\\x20", "\\x20", "\\\\\\x20"},
        {"\\", "\\x5C", "\\\\", "\\\\\\x5C"},
        {"\"", "\\x22", "\\\"", "\\\""},
        {"\x01", "\\x01", "\\x01", "\\\\\\x01"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.csv);
        tn::Nfa nfa = tn::compile({{c.text, 0}});
        ASSERT_TRUE(nfa);
        // The match word is at 0, its header at 4.
        EXPECT_NE(dump(nfa.get(), 1).find("\n4," + std::string(c.csv) + ",1,"), std::string::npos);
        // XML and graph mark a match word's name with a star, so these two look at the state at 0,
        // while the CSV check looks at the header row at 4.
        EXPECT_NE(dump(nfa.get(), 0).find("name=\"" + std::string(c.xml) + "*\""),
                  std::string::npos);
        EXPECT_NE(dump(nfa.get(), 2).find("label=\"" + std::string(c.graph) + "*\""),
                  std::string::npos);
    }
}

TEST(ThinNfaDump, DeepNamesKeepTheirEnd) {
    PartialStates partial;
    const std::string deep = std::string(200, 'x') + "yz";
    tn::Nfa nfa = tn::compile({{deep, 0}});
    ASSERT_TRUE(nfa);
    const std::string csv = dump(nfa.get(), 1);
    // The name has 202 bytes, of which the last 48 are kept; the question mark stands for the 154
    // dropped in front.
    const std::string name = "?" + std::string(46, 'x') + "yz";
    EXPECT_NE(csv.find("," + name + ","), std::string::npos);
}

TEST(ThinNfaDump, RefusalsAndCorruptTrees) {
    PartialStates partial;
    tn::Nfa nfa = tn::compile({{"ab", 0}, {"ac", 1}});
    ASSERT_TRUE(nfa);
    {
        // The inner block ends this capture before the handle is corrupted and a second one
        // starts.
        Messages m;
        // Formats run from 0 to 2, so 3 is the first one refused.
        EXPECT_EQ(zelk_thin_nfa_dump(nfa.get(), 3), -1);
        EXPECT_TRUE(m.out.contains("zelk_thin_nfa_dump: Invalid dump format 3\n"));
        EXPECT_EQ(zelk_thin_nfa_dump(nullptr, 0), -1);
        EXPECT_TRUE(m.out.contains("Failed to initialize validation data"));
    }
    // The header of a is at 0, so its first transition, at 4, now points to itself, where no state
    // begins.
    retarget(nfa.get(), header(nfa.get(), "a") + 4, 4);
    Messages m;
    // Once the states are counted, a broken tree is reported in the output and not by the return
    // code, and the XML is still closed.
    EXPECT_EQ(zelk_thin_nfa_dump(nfa.get(), 0), 0);
    EXPECT_TRUE(m.out.contains("Tree scan failed - the BNFA is corrupt"));
    EXPECT_TRUE(m.out.contains("</structure>\n"));
}

class ThinNfaDumpInCompile : public PmStarted {};

TEST_F(ThinNfaDumpInCompile, PmDumpPrintsTheXml) {
    // The dump is made during the compile, so the topic has to be on before it starts.
    tdAddTopic("Z_PMDUMP", ZELK_DEBUG_SEVERITY_INFO, 5);
    OutputCapture out;
    zelk_pm_h *pm = compiled(
        [](zelk_pm_patterns *l) { zelk_pm_patterns_add_simple_pattern(l, "abc", 3, 1, 0); },
        [](zelk_pm_patterns *l, zelk_pm_error *e) {
            return zelk_pm_compile(l, nullptr, 0, e, "dump");
        });
    // Reset before the assertion, which may leave the test early, so that the topic does not stay
    // on for later tests.
    plat_td_reset();
    ASSERT_NE(pm, nullptr);
    zelk_pm_destroy(pm);
    EXPECT_TRUE(out.contains("Thin NFA dumped as jff\n<?xml version=\"1.0\""));
    EXPECT_TRUE(out.contains("</structure>\n"));
}

TEST(ThinNfaValidation, AllocationFailuresAreClean) {
    tn::Nfa nfa = tn::compile({{"ab", 0}, {"ac", 1}, {"bab", 2}});
    ASSERT_TRUE(nfa);
    OutputCapture quiet;
    with_alloc_failures([&] {
        // Either answer is accepted, because a check that runs out of memory cannot confirm even a
        // sound handle. What counts is that the calls return and leave the handle usable.
        const int valid = zelk_thin_nfa_is_valid(nfa.get());
        EXPECT_TRUE(valid == 0 || valid == 1);
        for (int format = 0; format < 3; format++)
            zelk_thin_nfa_dump(nfa.get(), format);
    });
    EXPECT_EQ(zelk_thin_nfa_is_valid(nfa.get()), 1);
}

} // namespace
