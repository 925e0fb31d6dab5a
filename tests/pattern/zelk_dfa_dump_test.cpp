// DFA dumps: the text table, the CSV table, the two XML files with their placement and the
// grouped labels, the statistics print, and walks over unfinalised multi-block DFAs.
#include "zelk_dfa.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "foundation/zelk_tunables.h"
#include "pattern/zelk_dfa_internal.h"
#include "platform/plat_os.h"
#include "support/alloc_failures.h"
#include "support/dfa_builders.h"
#include "support/output_capture.h"
#include "zelk_pm.h"
#include "zelk_us_adaptor.h"

namespace {

// Builds small automata, dumps them while the debug output is captured, and compares the text with
// an expectation put together by the string helpers here. The small automata are compared whole,
// byte for byte; the two-block one and the statistics are searched for telling lines. The capture
// has to exist before the dump runs, and each test destroys the automaton it built.
std::string printf_str(const char *fmt, const void *p) {
    char buf[128];
    snprintf(buf, sizeof(buf), fmt, p);
    return buf;
}

// Two states: a -> 1 (final), everything else -> 0, from either state.
zelk_dfa *single_a() {
    return sm_literal_dfa({{"a", 1}});
}

// From 0, the letters a..m go to 1 and n..z to 2; 1 and 2 go back to 0 on everything.
zelk_dfa *tied() {
    zelk_dfa *dfa = zelk_dfa_create(0, nullptr);
    zelk_dfa_state *s[3];
    for (auto &x : s)
        x = zelk_dfa_state_create(dfa);
    for (int b = 0; b < 256; b++) {
        // The byte split is uneven, 110 bytes to state 1 and 146 to state 2, but among the letters
        // a to z it is 13 against 13. The dumps list letters only, so for them this is a tie.
        zelk_dfa_state_add_trans(s[0], (uint8_t)b, b < 'n' ? s[1] : s[2]);
        zelk_dfa_state_add_trans(s[1], (uint8_t)b, s[0]);
        zelk_dfa_state_add_trans(s[2], (uint8_t)b, s[0]);
    }
    zelk_dfa_state_set_final(s[2], 3, 0, 0);
    zelk_dfa_set_initial_state(dfa, s[0]);
    return dfa;
}

TEST(DfaDump, TextTable) {
    zelk_dfa *dfa = single_a();
    OutputCapture out;
    ASSERT_EQ(zelk_dfa_dump(dfa), 0);
    std::string expect = printf_str("------- DUMPING DFA %p -------\n\n", dfa);
    expect += "Number of states in dfa: 2\ndfa initial state is 0\n         ";
    for (char c = 'a'; c <= 'z'; c++)
        expect += std::string(1, c) + "    ";
    expect += "\n";
    // Both rows hold the same cells, since either state goes to 1 on a and to 0 on the other 25
    // letters. Only the row label differs: s for a plain state, F for a final one.
    for (const char *line : {"\ns0(0)    ", "\nF1(1)    "}) {
        expect += line;
        expect += "F1   ";
        for (int i = 1; i < 26; i++)
            expect += "s0   ";
    }
    expect += printf_str("\n\n---FINISHED DUMPING DFA %p ---\n\n", dfa);
    EXPECT_EQ(out.debug(), expect);
    zelk_dfa_destroy(dfa);
}

TEST(DfaDump, CsvTable) {
    zelk_dfa *dfa = single_a();
    zelk_dfa_state_by_id(dfa, 1)->next['c'] = 0xFFFF; // shown as missing
    OutputCapture out;
    ASSERT_EQ(zelk_dfa_dump_csv(dfa), 0);
    std::string expect = "The dfa has 2 states.\nstate_id,level,is_final";
    for (char c = 'a'; c <= 'z'; c++)
        expect += std::string(",") + c;
    expect += "\n0,0,0,1";
    for (int i = 1; i < 26; i++)
        expect += ",0";
    // Row of state 1: id 1, level 1, final 1, then a to 1, b to 0 and a blank for the c cell
    // overwritten above. The loop starts at 3 because a, b and c are already written.
    expect += "\n1,1,1,1,0, ";
    for (int i = 3; i < 26; i++)
        expect += ",0";
    expect += "\n";
    EXPECT_EQ(out.debug(), expect);
    zelk_dfa_destroy(dfa);
}

std::string xml_state(int id, int x, int y, bool final) {
    char buf[200];
    snprintf(
        buf, sizeof(buf),
        "\t\t<state id=\"%d\" name=\"q%d\">\n\t\t\t<x>%d</x>\n\t\t\t<y>%d</y>\n%s\t\t</state>\n",
        id, id, x, y, final ? "\t\t\t<final/>\n" : "");
    return buf;
}

std::string xml_transition(int from, int to, const std::string &label) {
    return "\t\t<transition>\n\t\t\t<from>" + std::to_string(from) + "</from>\n\t\t\t<to>" +
           std::to_string(to) + "</to>\n\t\t\t<read>" + label + "</read>\n\t\t</transition>\n";
}

// State 0 with its initial mark is part of this head, so the tests append states from 1 on.
const char kXmlHead[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!--Created with JFLAP 6.0.--> "
    "<structure>\n\t<type>fa</type>\n\t<automaton>\n\t\t<!--The list of "
    "states.-->\n\t\t<state id=\"0\" name=\"q0\">\n\t\t\t<x>0</x>\n\t\t\t<y>0</"
    "y>\n\t\t\t<initial/>\n\t\t</state>\n";
const char kXmlTail[] = "\t</automaton>\n</structure>\n";

TEST(DfaDump, GroupedXmlLabelsTheMostCommonTargetOther) {
    zelk_dfa *dfa = single_a();
    OutputCapture out;
    ASSERT_EQ(zelk_dfa_dump_xml(dfa), 0);
    std::string expect = kXmlHead;
    expect += xml_state(1, 100, 0, true);
    // From either state 25 letters lead to 0 and one leads to 1. The larger group is written as
    // OTHER and only a is spelled out.
    expect += xml_transition(0, 0, "OTHER") + xml_transition(0, 1, "a");
    expect += xml_transition(1, 0, "OTHER") + xml_transition(1, 1, "a");
    expect += kXmlTail;
    EXPECT_EQ(out.debug(), expect);
    zelk_dfa_destroy(dfa);
}

TEST(DfaDump, GroupedXmlListsEveryLabelOnATie) {
    zelk_dfa *dfa = tied();
    OutputCapture out;
    ASSERT_EQ(zelk_dfa_dump_xml(dfa), 0);
    std::string expect = kXmlHead;
    // Both states are one step from the initial one, so they share x 100 and are stacked at y 0
    // and 100.
    expect += xml_state(1, 100, 0, false) + xml_state(2, 100, 100, true);
    // With 13 letters for each target no group is the largest, so OTHER is not used and both are
    // listed in full. States 1 and 2 have a single target, which is OTHER again.
    expect += xml_transition(0, 1, "a|b|c|d|e|f|g|h|i|j|k|l|m");
    expect += xml_transition(0, 2, "n|o|p|q|r|s|t|u|v|w|x|y|z");
    expect += xml_transition(1, 0, "OTHER") + xml_transition(2, 0, "OTHER");
    expect += kXmlTail;
    EXPECT_EQ(out.debug(), expect);
    zelk_dfa_destroy(dfa);
}

TEST(DfaDump, XmlAllHasOneTransitionPerLetter) {
    zelk_dfa *dfa = tied();
    OutputCapture out;
    ASSERT_EQ(zelk_dfa_dump_xml_all(dfa), 0);
    std::string expect = kXmlHead;
    // A state is written just before the first transition that reaches it: state 1 at a, state 2
    // only at n. The state elements therefore stand between transitions here, unlike in the
    // grouped dump.
    for (char c = 'a'; c <= 'z'; c++) {
        if (c == 'a')
            expect += xml_state(1, 100, 0, false);
        if (c == 'n')
            expect += xml_state(2, 100, 100, true);
        expect += xml_transition(0, c < 'n' ? 1 : 2, std::string(1, c));
    }
    for (int s = 1; s <= 2; s++)
        for (char c = 'a'; c <= 'z'; c++)
            expect += xml_transition(s, 0, std::string(1, c));
    expect += kXmlTail;
    EXPECT_EQ(out.debug(), expect);
    zelk_dfa_destroy(dfa);
}

// An unfinalised DFA of two blocks holds build-time ids: the walks read them as such.
TEST(DfaDump, UnfinalisedTwoBlockDfaDumpsCleanly) {
    zelk_dfa *dfa = zelk_dfa_create(0, nullptr);
    zelk_dfa_set_state_limit(dfa, 0);
    std::vector<zelk_dfa_state *> st;
    for (int i = 0; i < 7600; i++)
        st.push_back(zelk_dfa_state_create(dfa));
    for (zelk_dfa_state *s : st)
        for (int b = 0; b < 256; b++)
            zelk_dfa_state_add_trans(s, (uint8_t)b, st[0]);
    // Replaces the transition to state 0 set in the loop, so it must come after it. It is the only
    // way to state 7599; states 1 to 7598 are never reached.
    zelk_dfa_state_add_trans(st[0], 'b', st[7599]);
    zelk_dfa_state_set_final(st[7599], 1, 0, 0);
    zelk_dfa_set_initial_state(dfa, st[0]);
    OutputCapture out;
    for (bool finalised : {false, true}) {
        // Without this the second pass could find its lines in the text of the first.
        out.clear();
        EXPECT_EQ(zelk_dfa_dump(dfa), 0);
        EXPECT_EQ(zelk_dfa_dump_csv(dfa), 0);
        EXPECT_EQ(zelk_dfa_dump_xml(dfa), 0);
        EXPECT_EQ(zelk_dfa_dump_xml_all(dfa), 0);
        EXPECT_TRUE(out.contains("\nF7599(1)    ")) << finalised;
        // Id 7599, level 1 as it is one step from state 0, final 1, then a, b and c all to state
        // 0. The row must be the same before and after finalising.
        EXPECT_TRUE(out.contains("\n7599,1,1,0,0,0")) << finalised;
        if (!finalised) {
            // Finalising must hand back the same pointer, as the second pass and the destroy go on
            // using dfa.
            ASSERT_EQ(zelk_dfa_finalize(dfa), dfa);
        }
    }
    zelk_dfa_destroy(dfa);
}

TEST(DfaDump, StatisticsPrint) {
    zelk_dfa *dfa = single_a();
    OutputCapture out;
    zelk_dfa_stats_print(dfa, 0);
    EXPECT_TRUE(out.contains("Number of states is 2\nNumber of blocks used is 1\n"));
    EXPECT_TRUE(out.contains("Block 0: 2 states used, " +
                             std::to_string(2 * sizeof(zelk_dfa_state)) + " bytes allocated\n"));
    EXPECT_TRUE(out.contains("Number of final states is 1\n"));
    EXPECT_FALSE(out.contains("dfa-machine is dumped as jff"));
    out.clear();
    // The topic is raised for the second print only and reset before the checks. The first print,
    // with 0, gives the counts without XML; this one, with 1, gives the XML without the counts.
    tdAddTopic("Z_PMDUMP", ZELK_DEBUG_SEVERITY_ERR, 5);
    zelk_dfa_stats_print(dfa, 1);
    plat_td_reset();
    EXPECT_FALSE(out.contains("Number of states is"));
    EXPECT_TRUE(out.contains("dfa-machine is dumped as jff\n<?xml"));
    zelk_dfa_destroy(dfa);
}

TEST(DfaDump, IllegalArgumentsAndFailures) {
    OutputCapture out;
    EXPECT_EQ(zelk_dfa_dump(nullptr), -1);
    // An automaton with no states has nothing to dump and is refused like a null one.
    zelk_dfa *empty = zelk_dfa_create(0, nullptr);
    EXPECT_EQ(zelk_dfa_dump_csv(empty), -1);
    EXPECT_TRUE(out.contains("Illegal arguments: NULL DFA or DFA_MACHINE"));
    zelk_dfa_destroy(empty);
    zelk_dfa *dfa = single_a();
    FailmemOff off;
    with_alloc_failures([&] {
        // A dump may succeed or fail when an allocation is refused; the check only rules out -2,
        // and the same automaton has to serve every round.
        for (auto dump :
             {zelk_dfa_dump, zelk_dfa_dump_csv, zelk_dfa_dump_xml, zelk_dfa_dump_xml_all})
            EXPECT_NE(dump(dfa), -2);
    });
    zelk_dfa_destroy(dfa);
}

} // namespace
