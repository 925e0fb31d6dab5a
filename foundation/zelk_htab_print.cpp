// Printers of keyed hash tables: entries, whole tables, summaries and chain-length
// statistics, and the entry texts of the Z_HTAB traces.
#include "foundation/zelk_htab_internal.h"

#include <cstdio>
#include <cstring>

namespace {

// Turns entries and tables into text and sends it to the kernel-style print function. Whole-table
// printing looks the table up, walks it with links included and hands each entry to the table's
// own print function or to the default text. The statistics printer measures each bucket chain
// instead and fills a histogram that all tables share. The key and entry texts built here also
// serve the trace helpers.
void append_words(std::string &out, const uint32_t *w, int n) {
    char buf[16];
    for (int i = 0; i < n; i++) {
        snprintf(buf, sizeof buf, "%x%s", w[i], i + 1 < n ? "," : "");
        out += buf;
    }
}

// Chain lengths of the last table printed (255 stands for 255 and more).
uint32_t g_chain_hist[256];

// A table's own print function replaces the default text entirely and receives the table's opaque
// value as well.
void print_elem(const zelk_htab *t, const uint32_t *keys, int nkeys, const uint32_t *vals,
                int nvals, uint32_t tmo, uint32_t ttl) {
    if (t->print_func) {
        t->print_func(keys, nkeys, vals, nvals, tmo, ttl, t->opaque);
        return;
    }
    zelk_us_adaptor_kdprintf("%s", zelk_htab_ent_text(keys, nkeys, vals, nvals, tmo, ttl).c_str());
}

// user carries the table pointer that print_table_cb passed in. The answer 1 keeps the walk going,
// where 0 would stop it after one entry.
int print_cb(const uint32_t *keys, int nkeys, uint32_t *vals, int nvals, uint32_t tmo, uint32_t ttl,
             uintptr_t user) {
    print_elem(reinterpret_cast<const zelk_htab *>(user), keys, nkeys, vals, nvals, tmo, ttl);
    return 1;
}

void print_table_cb(int id, zelk_htab *t, uintptr_t summary) {
    if (summary) {
        zelk_us_adaptor_kdprintf("Table '%s' has %d entries and %d symbolic links\n", t->name,
                                 t->nents, t->nlinks);
        return;
    }
    zelk_htab_traverse_internal(t, id, print_cb, ZELK_HTAB_WALK_LINKS,
                                reinterpret_cast<uintptr_t>(t));
}

void print_stats_cb(int id, zelk_htab *t, uintptr_t) {
    // Cleared for each table, or the counts of the table before would be added in.
    memset(g_chain_hist, 0, sizeof g_chain_hist);
    for (int32_t b = 0; b < t->nbuckets; b++) {
        uint32_t len = 0;
        // Stopping at 255 keeps the index inside the 256 slots: a chain of 300 is counted in slot
        // 255.
        for (zelk_htab_ent *e = t->buckets[b]; e && len < 255; e = e->next)
            len++;
        g_chain_hist[len]++;
    }
    char buf[160];
    snprintf(buf, sizeof buf, "table: %d %s ", id, t->name);
    std::string line = buf;
    // Lengths that no bucket has are left out. Four buckets with chains of 0, 0, 1 and 3 give [0]
    // 2, [1] 1 and [3] 1.
    for (int len = 0; len < 256; len++) {
        if (g_chain_hist[len] == 0)
            continue;
        snprintf(buf, sizeof buf, "[%d] %u\t", len, g_chain_hist[len]);
        line += buf;
    }
    line += "\n";
    zelk_us_adaptor_kdprintf("%s", line.c_str());
}

} // namespace

std::string zelk_htab_keys_text(const uint32_t *keys, int nkeys) {
    std::string out = "<";
    append_words(out, keys, nkeys);
    out += ">";
    return out;
}

// Words are in hex and times in decimal: keys 1 and 2, value 10, ttl 12 and tmo 30 give <1,2; a;
// 12/30> and a newline. Without values that part and its semicolon are dropped.
std::string zelk_htab_ent_text(const uint32_t *keys, int nkeys, const uint32_t *vals, int nvals,
                               uint32_t tmo, uint32_t ttl) {
    std::string out = "<";
    append_words(out, keys, nkeys);
    if (nvals > 0) {
        out += "; ";
        append_words(out, vals, nvals);
    }
    // A tmo of 0 leaves the time part out, whatever ttl holds.
    if (tmo != 0) {
        char buf[32];
        snprintf(buf, sizeof buf, "; %d/%d", (int)ttl, (int)tmo);
        out += buf;
    }
    out += ">\n";
    return out;
}

// Reads the entry's keys, values and times, so callers trace before they free it.
void zelk_htab_trace_entry(const char *op, const zelk_htab *t, int id, zelk_htab_ent *e) {
    zelk_us_adaptor_kdprintf("%s: \"%s\":%d entry %p %s", op, t->name, id, (void *)e,
                             zelk_htab_ent_text(e->keys(), e->nkeys, e->vals(), e->nvals,
                                                zelk_htab_tmo(e), zelk_htab_ttl(t, e))
                                 .c_str());
}

void zelk_htab_trace_fail(const char *op, const zelk_htab *t, int id, int reason,
                          const uint32_t *keys, int nkeys) {
    zelk_us_adaptor_kdprintf("%s: failed \"%s\":%d reason: %d %s\n", op, t->name, id, reason,
                             zelk_htab_keys_text(keys, nkeys).c_str());
}

void zelk_htab_print(int id) {
    zelk_htab *t = ZELK_HTAB_CHECK(id, ZELK_HTAB_READ, "zelk_htab_print");
    if (t)
        print_table_cb(id, t, 0);
}

// A null name and a failed lookup end in the same message.
void zelk_htab_print_table(const char *name, int summary) {
    if (!name || !zelk_htab_get_table(name, -1, print_table_cb, nullptr, summary ? 1 : 0))
        zelk_us_adaptor_kdprintf("%s: Table '%s' not found\n", "zelk_htab_print_table",
                                 name ? name : "");
}

void zelk_htab_print_stats(void) {
    // The lookup result is ignored, so no id gives a not-found message here.
    for (int id = 0; id < ZELK_HTAB_MAX_TABLES; id++)
        zelk_htab_get_table(nullptr, id, print_stats_cb, nullptr, 0);
}
