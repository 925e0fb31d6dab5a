// Thin NFA dumps: the automaton as a JFLAP automaton file (XML), a CSV table of states by
// byte, or a graph table, written from the validation walk's descriptors in offset order.
#include <cstdint>

#include "foundation/zelk_alloc.h"
#include "foundation/zelk_debug.h"
#include "pm/zelk_thin_nfa_analyze.h"
#include "zelk_pm_glue.h"
#include "zelk_us_adaptor.h"

namespace {

constexpr const char *k_err = "Z_ERROR";

// Drops edges that lead to the root descriptor. A full state has 256 entries, and without the flag
// each one that goes back to the root would print as an edge of its own.
enum : uint32_t { k_skip_root_targets = 0x1 };

// dump_state and zelk_thin_nfa_dump fix the call order: begin once, then for each descriptor
// state, its transitions and state_end, then end once. The callbacks get no context argument, so a
// format that carries data between calls keeps it in thread-local variables.
struct dump_ops {
    void (*begin)(const thin_nfa_validation *v);
    void (*state)(const thin_nfa_state_desc *d);
    void (*transition)(const thin_nfa_state_desc *d, uint8_t label, int64_t target);
    void (*state_end)(const thin_nfa_state_desc *d);
    void (*end)(const thin_nfa_validation *v);
    uint32_t flags;
};

// Fills the state_end slot of formats that write nothing there, so dump_state can call through the
// pointer without a null test.
void nothing(const thin_nfa_state_desc *) {}

// ---- XML (JFLAP) ----

// One y position per level, for levels below the array's size; other levels sit at 0.
struct xml_positions {
    int32_t *y = nullptr;
    // Stays 0 while y is null, so the bounds test in xml_state also guards against a missing
    // array.
    uint32_t count = 0;
};
thread_local xml_positions t_xml;

// A null read writes an empty read element, a move that consumes no input; xml_state uses it for
// the successor edge.
void xml_edge(int64_t from, int64_t to, const char *read) {
    zelk_us_adaptor_kdprintf("\t\t<transition>\n");
    zelk_us_adaptor_kdprintf("\t\t\t<from>%lld</from>\n", (long long)from);
    zelk_us_adaptor_kdprintf("\t\t\t<to>%lld</to>\n", (long long)to);
    if (read == nullptr)
        zelk_us_adaptor_kdprintf("\t\t\t<read/>\n");
    else
        zelk_us_adaptor_kdprintf("\t\t\t<read>%s</read>\n", read);
    zelk_us_adaptor_kdprintf("\t\t</transition>\n");
}

void xml_begin(const thin_nfa_validation *v) {
    // Levels never pass the number of states, whatever max_depth says.
    uint32_t count = v->nfa->max_depth < v->num_descs ? v->nfa->max_depth : v->num_descs;
    t_xml = xml_positions{};
    if (count != 0) {
        t_xml.y = static_cast<int32_t *>(PM_KMALLOC(sizeof(int32_t) * count, "thin_nfa_xml_dump"));
        if (t_xml.y == nullptr) {
            // Failure here does not end the dump: count stays 0 and every state is placed at y 0.
            ZELK_DPRINT_ERR(k_err, "%s: Failed to allocate positions array (%d entries)\n",
                            "thin_nfa_xml_dump_begin", int(count));
        } else {
            t_xml.count = count;
            for (uint32_t i = 0; i < count; i++)
                t_xml.y[i] = 0;
        }
    }
    zelk_us_adaptor_kdprintf("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    zelk_us_adaptor_kdprintf("<!--Created with JFLAP 6.0.--> ");
    zelk_us_adaptor_kdprintf("<structure>\n");
    zelk_us_adaptor_kdprintf("\t<type>fa</type>\n");
    zelk_us_adaptor_kdprintf("\t<automaton>\n");
    zelk_us_adaptor_kdprintf("\t\t<!--The list of states.-->\n");
}

void xml_state(const thin_nfa_state_desc *d) {
    int32_t y = 0;
    // The sign test comes first because a negative level would turn into a huge unsigned number.
    // Each state takes its level's current y and moves it on by 100, so the third state on level 2
    // lands at x 200, y 200.
    if (d->level >= 0 && uint32_t(d->level) < t_xml.count) {
        y = t_xml.y[d->level];
        t_xml.y[d->level] += 100;
    }
    zelk_us_adaptor_kdprintf("\t\t<state id=\"%d\" name=\"%s\">\n", d->offset,
                             thin_nfa_validation_state_name(d));
    zelk_us_adaptor_kdprintf("\t\t\t<x>%d</x>\n", 100 * (d->level < 0 ? 0 : d->level));
    zelk_us_adaptor_kdprintf("\t\t\t<y>%d</y>\n", y);
    if (d->offset == d->v->nfa->min_offset)
        zelk_us_adaptor_kdprintf("\t\t\t<initial/>\n");
    // A match descriptor gets no transition calls from dump_state, so the successor edge below is
    // the only one that can leave it.
    if (d->type == THIN_NFA_DESC_MATCH)
        zelk_us_adaptor_kdprintf("\t\t\t<final/>\n");
    zelk_us_adaptor_kdprintf("\t\t</state>\n");
    int64_t successor = 0;
    if (thin_nfa_validation_successor(d, &successor))
        xml_edge(d->offset, successor, nullptr);
}

void xml_transition(const thin_nfa_state_desc *d, uint8_t label, int64_t target) {
    xml_edge(d->offset, target, thin_nfa_dump_char(label));
}

void xml_end(const thin_nfa_validation *) {
    zelk_us_adaptor_kdprintf("\t</automaton>\n");
    zelk_us_adaptor_kdprintf("</structure>\n");
    // The size passed to the free has to equal the allocated one, which holds because count is set
    // only after the allocation succeeded. The reset then leaves no stale pointer in this thread.
    if (t_xml.y != nullptr)
        PM_KFREE(t_xml.y, sizeof(int32_t) * t_xml.count, "thin_nfa_xml_dump");
    t_xml = xml_positions{};
}

// ---- CSV ----

thread_local uint32_t t_csv_column;

void csv_begin(const thin_nfa_validation *) {
    thin_nfa_dump_set_modes(false, true);
    zelk_us_adaptor_kdprintf("Tier 1 CSV Dump start\n");
    zelk_us_adaptor_kdprintf_no_prefix("state_offset,state_name,level,is_match,is_partial,"
                                       "num_of_transitions,match_id_offset,fail_state_offset");
    for (int c = 0; c < 256; c++) {
        // These bytes are spelled out because a raw comma would start another column and a raw
        // quote could be taken for CSV quoting.
        const char *named = c == 0x20   ? "space"
                            : c == 0x22 ? "dquote"
                            : c == 0x27 ? "quote"
                            : c == 0x2C ? "comma"
                            : c == 0x5C ? "bslash"
                                        : nullptr;
        if (named != nullptr)
            zelk_us_adaptor_kdprintf_no_prefix(",%s", named);
        else if (is_print(c))
            zelk_us_adaptor_kdprintf_no_prefix(",%c", c);
        else
            zelk_us_adaptor_kdprintf_no_prefix(",0x%02X", c);
    }
    zelk_us_adaptor_kdprintf_no_prefix("\n");
}

// Writes the eight fixed fields of a row. A field that does not apply is still written as a blank,
// so the byte columns after it stay under their headings.
void csv_state(const thin_nfa_state_desc *d) {
    const zelk_thin_nfa *nfa = d->v->nfa;
    uint32_t transitions = 0;
    if (d->type == THIN_NFA_DESC_FULL)
        transitions = 256;
    else if (d->type == THIN_NFA_DESC_PARTIAL)
        transitions = zelk_bnfa_header_count(zelk_bnfa_load(nfa->bnfa, d->offset));
    zelk_us_adaptor_kdprintf_no_prefix("%d,%s,%d,%u,%u,%u", d->offset,
                                       thin_nfa_validation_state_name(d), d->level,
                                       d->type == THIN_NFA_DESC_MATCH ? 1u : 0u,
                                       d->type == THIN_NFA_DESC_PARTIAL ? 1u : 0u, transitions);
    if (d->type == THIN_NFA_DESC_MATCH)
        zelk_us_adaptor_kdprintf_no_prefix(
            ",%d", int(zelk_bnfa_match_list(zelk_bnfa_load(nfa->bnfa, d->offset))));
    else
        zelk_us_adaptor_kdprintf_no_prefix(", ");
    int64_t successor = 0;
    if (thin_nfa_validation_successor(d, &successor))
        zelk_us_adaptor_kdprintf_no_prefix(",%lld", (long long)successor);
    else
        zelk_us_adaptor_kdprintf_no_prefix(", ");
    // The next byte column to write. It has to restart for each row, before the first
    // csv_transition call.
    t_csv_column = 0;
}

// Pads with blanks up to the label's column, which relies on labels arriving in ascending order.
// For a partial state on 0x61 and 0x63, the first call writes 97 blanks and the target and leaves
// the column at 98; the second writes one blank and its target and leaves it at 100.
void csv_transition(const thin_nfa_state_desc *, uint8_t label, int64_t target) {
    for (; t_csv_column < label; t_csv_column++)
        zelk_us_adaptor_kdprintf_no_prefix(", ");
    zelk_us_adaptor_kdprintf_no_prefix(",%lld", (long long)target);
    if (t_csv_column <= label)
        t_csv_column = uint32_t(label) + 1;
}

// Fills the row up to 256 byte columns. After labels 0x61 and 0x63 that is 156 blanks; a full
// state has already reached 256 and gets none, while a match descriptor gets all 256.
void csv_state_end(const thin_nfa_state_desc *) {
    for (; t_csv_column < 256; t_csv_column++)
        zelk_us_adaptor_kdprintf_no_prefix(", ");
    zelk_us_adaptor_kdprintf_no_prefix("\n");
}

void csv_end(const thin_nfa_validation *) {
    zelk_us_adaptor_kdprintf("Tier 1 CSV Dump end\n");
    thin_nfa_dump_set_modes(false, false);
}

// ---- graph table ----

void graph_begin(const thin_nfa_validation *) {
    thin_nfa_dump_set_modes(true, false);
    zelk_us_adaptor_kdprintf("{graph-from-table}\n");
}

void graph_state(const thin_nfa_state_desc *d) {
    // The order of the tests matters: the state at min_offset is cyan whatever its type.
    const char *fill = d->offset == d->v->nfa->min_offset ? "cyan"
                       : d->type == THIN_NFA_DESC_PARTIAL ? "white"
                       : d->type == THIN_NFA_DESC_MATCH   ? "green"
                                                          : "yellow";
    zelk_us_adaptor_kdprintf("|%d| | |label=\"%s\",fillcolor=%s|\n", d->offset,
                             thin_nfa_validation_state_name(d), fill);
    int64_t successor = 0;
    if (thin_nfa_validation_successor(d, &successor))
        zelk_us_adaptor_kdprintf("|%d|%lld|color=red|\n", d->offset, (long long)successor);
}

void graph_transition(const thin_nfa_state_desc *d, uint8_t label, int64_t target) {
    zelk_us_adaptor_kdprintf("|%d|%lld|label=\"%s\"|\n", d->offset, (long long)target,
                             thin_nfa_dump_char(label));
}

void graph_end(const thin_nfa_validation *) {
    zelk_us_adaptor_kdprintf("{graph-from-table}\n");
    thin_nfa_dump_set_modes(false, false);
}

// Indexed by the format argument of zelk_thin_nfa_dump: 0 is XML, 1 CSV, 2 the graph table, so
// reordering the rows changes what callers get. CSV keeps root targets because each byte has its
// own column to fill.
const dump_ops k_dumps[] = {
    {xml_begin, xml_state, xml_transition, nothing, xml_end, k_skip_root_targets},
    {csv_begin, csv_state, csv_transition, csv_state_end, csv_end, 0},
    {graph_begin, graph_state, graph_transition, nothing, graph_end, k_skip_root_targets},
};

void dump_state(const dump_ops &ops, const thin_nfa_state_desc *d) {
    const zelk_thin_nfa *nfa = d->v->nfa;
    const int32_t root = d->v->root_desc->offset;
    ops.state(d);
    auto edge = [&](uint8_t label, int64_t target) {
        if (!((ops.flags & k_skip_root_targets) && target == root))
            ops.transition(d, label, target);
    };
    // A full state has no header word: the entry for byte b sits at offset + 4 * b, so 0x61 in a
    // table at -1024 is read at -636. The entries are signed, since full states lie at negative
    // offsets, hence the cast before widening.
    if (d->type == THIN_NFA_DESC_FULL) {
        for (int b = 0; b < 256; b++)
            edge(uint8_t(b), static_cast<int32_t>(zelk_bnfa_load(nfa->bnfa, d->offset + 4 * b)));
    } else if (d->type == THIN_NFA_DESC_PARTIAL) {
        const uint32_t n = zelk_bnfa_header_count(zelk_bnfa_load(nfa->bnfa, d->offset));
        // Word 0 is the header, so transitions start at word 1. Each packs its byte in the low 8
        // bits along with the target. With a translation map these are translated bytes, whereas a
        // full table is indexed by the raw byte.
        for (uint32_t k = 1; k <= n; k++) {
            const uint32_t w = zelk_bnfa_load(nfa->bnfa, int64_t(d->offset) + 4 * k);
            edge(uint8_t(w & 0xFF), zelk_bnfa_decode_target(w));
        }
    }
    ops.state_end(d);
}

} // namespace

// Returns -1 for an unknown format or a failed initialization, before anything is dumped, and 0
// otherwise. The handle is cast unchecked, so h must point to a zelk_thin_nfa.
int zelk_thin_nfa_dump(void *h, int format) {
    const char *f = __func__;
    if (format < 0 || format >= int(sizeof k_dumps / sizeof k_dumps[0])) {
        ZELK_DPRINT_ERR(k_err, "%s: Invalid dump format %d\n", f, format);
        return -1;
    }
    const dump_ops &ops = k_dumps[format];
    thin_nfa_validation v;
    if (thin_nfa_validation_init(&v, static_cast<const zelk_thin_nfa *>(h)) != 0) {
        ZELK_DPRINT_ERR(k_err, "%s: Failed to initialize validation data\n", f);
        return -1;
    }
    // A failed scan is only logged: the descriptors are still dumped and the result is still 0.
    if (!thin_nfa_validation_scan_tree(&v))
        ZELK_DPRINT_ERR(k_err, "%s: Tree scan failed - the BNFA is corrupt\n", f);
    ops.begin(&v);
    for (uint32_t i = 0; i < v.num_descs; i++)
        dump_state(ops, &v.descs[i]);
    ops.end(&v);
    thin_nfa_validation_free(&v);
    return 0;
}
