// Literal stand-ins for the thin NFA and the second tiers, so that the core's execution can be
// tested before (and apart from) the real engines.
#include "support/literal_engines.h"

#include <cctype>
#include <cstring>
#include <new>

#include "foundation/zelk_alloc.h"
#include "platform/plat_list.h"
#include "platform/plat_text.h"
#include "pm/zelk_pm_mask.h"
#include "zelk_pm.h"

namespace {

// Gives the matcher core substitute engines that work by plain substring search. The compile slots
// copy patterns into heap handles; the exec slots join history and buffer into one string, try
// offsets in turn, and report hits through the match queue or the on_match callback. The handles
// share make and destroy, so their memory and statistics are set up and released in one place.
// g_knobs is common state: the exec functions record their calls in it and read switches from it,
// and LiteralEngines resets it when it starts and when it ends.
LiteralEngineKnobs g_knobs;

struct Lit {
    std::string text;
    int id;
    uint32_t flags;
};

struct T1Handle {
    std::vector<Lit> lits;
    uint32_t comp_flags;
    zelk_pm_stats_common stats;
};

struct Alt {
    std::string text;
};
// The parsed form of a pattern: alts holds the alternatives with escapes already decoded, while
// caret and dollar apply to all of them.
struct T2Handle {
    int row;
    std::vector<std::string> alts;
    bool caret = false, dollar = false, caseless = false;
    zelk_pm_stats_common stats;
};

// With digitless set, every digit becomes '0', so "a7" and "a3" compare equal. Both sides of a
// comparison must go through the same folding.
uint8_t fold(uint8_t c, bool caseless, bool digitless) {
    if (caseless)
        c = static_cast<uint8_t>(std::tolower(c));
    if (digitless && c >= '0' && c <= '9')
        c = '0';
    return c;
}

bool equal_at(const std::string &data, size_t pos, const std::string &s, bool caseless,
              bool digitless) {
    // Checked before the loop, so that data[pos + i] stays inside the string.
    if (pos + s.size() > data.size())
        return false;
    for (size_t i = 0; i < s.size(); ++i)
        if (fold(data[pos + i], caseless, digitless) !=
            fold(static_cast<uint8_t>(s[i]), caseless, digitless))
            return false;
    return true;
}

// Flattens a history that may lie in several pieces into one string. A null or empty history gives
// an empty string, and offsets then count from the start of the buffer.
std::string history_bytes(const zelk_vbuf *vbuf) {
    std::string h;
    if (!vbuf)
        return h;
    h.resize(zelk_vbuf_size(vbuf));
    if (!h.empty())
        zelk_vbuf_defrag(vbuf, 0, static_cast<uint32_t>(h.size()),
                         reinterpret_cast<uint8_t *>(h.data()), static_cast<uint32_t>(h.size()));
    return h;
}

// Handles hold C++ containers but live in memory from PM_KMALLOC, so the constructor is run by
// placement new. Null means that either the memory or the statistics could not be set up, with
// nothing left allocated.
template <class T>
T *make() {
    void *mem = PM_KMALLOC(sizeof(T), "literal_engine");
    if (!mem)
        return nullptr;
    // The empty braces zero the plain fields, which literal_tier1_handle relies on for comp_flags.
    T *h = new (mem) T{};
    if (zelk_pm_stats_common_init(&h->stats, 0) != 0) {
        h->~T();
        PM_KFREE(mem, sizeof(T), "literal_engine");
        return nullptr;
    }
    return h;
}
// Undoes make in reverse order: the statistics go while the object still exists, then the members,
// then the memory with the same size and tag that make used. Null is accepted.
template <class T>
void destroy(T *h) {
    if (!h)
        return;
    zelk_pm_stats_common_free(&h->stats);
    h->~T();
    PM_KFREE(h, sizeof(T), "literal_engine");
}

// ---- first tier ----

void *t1_compile(zelk_pmglob_patterns *list, uint32_t comp_flags, zelk_pm_error *) {
    T1Handle *h = make<T1Handle>();
    if (!h)
        return nullptr;
    h->comp_flags = comp_flags;
    void *e = nullptr;
    for (lst_pos p = lst_iterate(list, nullptr, &e); p; p = lst_iterate(list, p, &e)) {
        auto *s = static_cast<zelk_pmglob_string *>(e);
        // The pattern is copied by its stated size, so zero bytes inside it survive and the handle
        // does not depend on the list afterwards.
        h->lits.push_back({std::string(s->pattern, s->size), s->id, s->flags});
    }
    return h;
}

// An id must pass both masks. A null array or a null entry restricts nothing.
bool allowed(zelk_pm_mask **masks, int id) {
    for (int i = 0; masks && i < 2; ++i)
        if (masks[i] && !zelk_pm_mask_allows(masks[i], static_cast<uint32_t>(id)))
            return false;
    return true;
}

// Offsets count from the first byte of history, not of buf. With history "ab", buffer "cd" and the
// string "bc", the data is "abcd", the hit is at pos 1 and the reported offset is 1 + 2 - 1 = 2,
// its last byte.
int t1_exec(void *hp, const uint8_t *buf, uint32_t len, zelk_vbuf *vbuf, uint32_t,
            zelk_queue **matches, uint32_t flags, zelk_pm_mask **masks, zelk_pm_exec_opq *) {
    auto *h = static_cast<T1Handle *>(hp);
    ++g_knobs.tier1_calls;
    g_knobs.tier1_lens.push_back(len);
    // Comes after the counters, so a forced result is still recorded as a call.
    if (g_knobs.tier1_exec_result)
        return g_knobs.tier1_exec_result;
    std::string data = history_bytes(vbuf);
    if (g_knobs.tier1_refuses_empty && data.empty() && len == 0)
        return -1;
    data.append(reinterpret_cast<const char *>(buf), len);
    const bool caseless = h->comp_flags & ZELK_PM_COMP_CASELESS_TIER1;
    const bool digitless = h->comp_flags & ZELK_PM_COMP_DIGITLESS;
    for (const Lit &l : h->lits) {
        // An empty string would hit at every position, and its end offset at pos 0 would wrap
        // below zero.
        if (!allowed(masks, l.id) || l.text.empty())
            continue;
        for (size_t pos = 0; pos + l.text.size() <= data.size(); ++pos) {
            // The anchor is the start of the history when there is one, so a string at the start
            // of buf alone does not count.
            if ((l.flags & ZELK_PM_PATT_START_ANCHORED) && pos != 0)
                break;
            if (!equal_at(data, pos, l.text, caseless, digitless))
                continue;
            zelk_pmglob_match_data *m = zelk_pmglob_match_data_alloc();
            if (!m)
                return -1;
            // Every hit of a string without a second tier; one per id of the others, whose
            // second tier finds the rest.
            uint32_t all =
                ((flags & ZELK_PM_EXEC_ALL_MATCHES) && !(l.flags & ZELK_PM_PATT_HAS_TIER2))
                    ? ZELK_PMGLOB_MATCH_ALL_OFFSETS
                    : 0;
            zelk_pmglob_match_data_set(m, l.id, static_cast<uint32_t>(pos + l.text.size() - 1), all,
                                       static_cast<uint32_t>(l.text.size()), nullptr);
            // A non-zero result leaves m with this function, which must free it. Only a negative
            // one ends the scan; a positive one just drops this hit.
            int rc = zelk_pmglob_match_data_enqueue(matches, m, 1);
            if (rc != 0)
                zelk_pmglob_match_data_free(m);
            if (rc < 0)
                return -1;
        }
    }
    if (g_knobs.tier1_queues_bad_id) {
        zelk_pmglob_match_data *m = zelk_pmglob_match_data_alloc();
        if (!m)
            return -1;
        // With ids numbered from 0, the string count is one past the last valid id: three strings
        // use 0 to 2, and the hit carries 3.
        zelk_pmglob_match_data_set(m, static_cast<int32_t>(h->lits.size()), 0, 0, 1, nullptr);
        if (zelk_pmglob_match_data_enqueue(matches, m, 1) != 0)
            zelk_pmglob_match_data_free(m);
    }
    return 0;
}

// Copies the strings and flags only; the duplicate starts with fresh statistics from make.
void *t1_dup(void *hp) {
    auto *src = static_cast<T1Handle *>(hp);
    T1Handle *h = make<T1Handle>();
    if (h) {
        h->lits = src->lits;
        h->comp_flags = src->comp_flags;
    }
    return h;
}
// This engine has no image form: its size is 0, writing succeeds without output, and loading gives
// no handle.
int t1_size(void *) {
    return 0;
}
int t1_serialize(void *, uint8_t **, uint32_t *) {
    return 0;
}
void *t1_deserialize(uint8_t **, uint32_t *, zelk_vbuf *, zelk_vbuf_iter *) {
    return nullptr;
}
void t1_destroy(void *h) {
    destroy(static_cast<T1Handle *>(h));
}
void t1_stats(void *) {}
zelk_pm_stats_common *t1_common(void *h) {
    return &static_cast<T1Handle *>(h)->stats;
}
int t1_dump(void *, int) {
    return 0;
}

// Registered by address, so the table must outlive the registration; as a namespace constant it
// does.
constexpr zelk_tier1_ops k_literal_thin_nfa_ops = {
    .name = "Thin NFA",
    .compile = t1_compile,
    .exec = t1_exec,
    .duplicate = t1_dup,
    .get_serialize_size = t1_size,
    .serialize = t1_serialize,
    .deserialize = t1_deserialize,
    .is_valid = zelk_engine_always_valid,
    .destroy = t1_destroy,
    .stats_print = t1_stats,
    .get_common_stats = t1_common,
    .dump = t1_dump,
};

// ---- second tiers ----

template <int Row>
void *t2_compile(zelk_tier2_compile_params *p) {
    T2Handle *h = make<T2Handle>();
    if (!h)
        return nullptr;
    h->row = Row;
    h->caseless = p->patt_flags & ZELK_PM_PATT_CASELESS;
    std::string text(p->pattern->pattern, p->pattern->size);
    // Both anchors are taken off before the text is split, so "^ab|cd$" sets caret and dollar for
    // "ab" and "cd" alike. A literal dollar at the end has to be written as \x24.
    if (!text.empty() && text[0] == '^') {
        h->caret = true;
        text.erase(0, 1);
    }
    if (!text.empty() && text.back() == '$') {
        h->dollar = true;
        text.pop_back();
    }
    // Splitting looks at the raw text, so an escaped bar stays in its alternative: \x7c gives 7 *
    // 16 + 12 = 124, which is '|'. The bound on i + 3 makes sure both digits exist, and adding 3
    // plus the loop's own step skips all four characters.
    std::string cur;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '|') {
            h->alts.push_back(cur);
            cur.clear();
        } else if (text[i] == '\\' && i + 3 < text.size() + 0 && text[i + 1] == 'x') {
            cur.push_back(
                static_cast<char>(plat_hex_value(text[i + 2]) * 16 + plat_hex_value(text[i + 3])));
            i += 3;
        } else {
            cur.push_back(text[i]);
        }
    }
    // The last alternative has no bar after it. Empty text leaves one empty alternative, which
    // find_all skips.
    h->alts.push_back(cur);
    if (Row == ZELK_TIER2_KW && g_knobs.kw_names_lss) {
        const std::string &l = g_knobs.kw_lss;
        // The string is handed over through p, and the handle keeps no pointer to it. For "abc"
        // four bytes are allocated, but lss_len is 3 because the terminator is not counted.
        p->lss = static_cast<char *>(PM_KMALLOC(l.size() + 1, "zelk_tier2_compile"));
        if (!p->lss) {
            destroy(h);
            return nullptr;
        }
        std::memcpy(p->lss, l.data(), l.size());
        p->lss[l.size()] = '\0';
        p->lss_len = static_cast<uint32_t>(l.size());
        p->lss_part = g_knobs.kw_lss_part;
    }
    return h;
}

// Matches of the handle in data from start on, as (end offset, start offset) pairs.
std::vector<std::pair<uint32_t, uint32_t>> find_all(const T2Handle *h, const std::string &data,
                                                    uint32_t start) {
    // Advancing one byte at a time finds overlapping matches, but each position yields at most
    // one. The first fitting alternative wins, so "ab|abc" on "abc" gives only the pair (1, 0).
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (size_t pos = start; pos <= data.size(); ++pos) {
        // Only position 0 can satisfy the caret, so a run with a start above 0 finds nothing.
        if (h->caret && pos != 0)
            break;
        for (const std::string &a : h->alts) {
            if (a.empty() || !equal_at(data, pos, a, h->caseless, false))
                continue;
            // Goes on to the next alternative instead of giving up the position: "a|ab$" on "ab"
            // rejects "a", which ends too early, and then takes "ab".
            if (h->dollar && pos + a.size() != data.size())
                continue;
            out.push_back({static_cast<uint32_t>(pos + a.size() - 1), static_cast<uint32_t>(pos)});
            break;
        }
    }
    return out;
}

// Row picks how a match is reported. KW confirms the first tier's offset without reading the data;
// the others search history plus buffer 0 from start, an offset that also counts from the first
// byte of history. REM then queues each match, and the remaining row calls on_match.
template <int Row>
int t2_exec(void *hp, const uint8_t **bufs, uint32_t *lens, uint32_t count, zelk_vbuf *vbuf,
            uint32_t start, zelk_queue **matches, uint32_t flags, zelk_pm_exec_opq *ctx) {
    auto *h = static_cast<T2Handle *>(hp);
    ++g_knobs.tier2_calls;
    g_knobs.tier2_starts.push_back(start);
    g_knobs.tier2_lens.push_back(lens[0]);
    if (Row == ZELK_TIER2_KW) {
        uint8_t info[16] = {};
        int rc = ctx->on_match(ctx, ctx->tier1_offset, info, -1);
        return rc ? -1 : 0;
    }
    std::string data = history_bytes(vbuf);
    data.append(reinterpret_cast<const char *>(bufs[0]), lens[0]);
    const uint32_t from = static_cast<uint32_t>(history_bytes(vbuf).size()) * 0 + start;
    for (auto [end, begin] : find_all(h, data, from)) {
        uint8_t info[16] = {};
        int32_t s = static_cast<int32_t>(begin);
        // Bytes 4 to 7 of info carry the match start in the machine's byte order; the rest stay
        // zero.
        std::memcpy(info + 4, &s, 4);
        if (Row == ZELK_TIER2_REM) {
            zelk_pmglob_match_data *m = zelk_pmglob_match_data_alloc();
            if (!m)
                return -1;
            zelk_pmglob_match_data_set(m, -1, end, ZELK_PMGLOB_MATCH_ALL_OFFSETS, 0, info);
            if (zelk_pmglob_match_data_enqueue(matches, m, 0) != 0)
                zelk_pmglob_match_data_free(m);
        } else {
            if (ctx->on_match(ctx, end, info, -1) != 0)
                return -1;
            // A cleared cont is an orderly stop and returns 0, unlike a non-zero callback result,
            // which fails the run.
            if (!ctx->cont)
                return 0;
        }
        if (!(flags & ZELK_PM_EXEC_ALL_MATCHES))
            break;
    }
    (void)count;
    return 0;
}

int t2_anchored(void *hp) {
    return static_cast<T2Handle *>(hp)->caret;
}
// The start can be worked out only with a single alternative, since several may differ in length.
// An end offset of 6 and a length of 3 give 6 + 1 - 3 = 4. The size test keeps the unsigned
// subtraction from wrapping; -2 says that no start is known.
int t2_start(void *hp, const uint8_t *, uint32_t, zelk_vbuf *, uint32_t, zelk_pmglob_match_data *m,
             uint32_t, uint32_t) {
    auto *h = static_cast<T2Handle *>(hp);
    if (h->alts.size() != 1 || m->offset + 1 < h->alts[0].size())
        return -2;
    return static_cast<int>(m->offset + 1 - h->alts[0].size());
}
// Copies the parsed pattern, so nothing is compiled again; the statistics start fresh.
void *t2_dup(zelk_pm_set *, void *hp, void *) {
    auto *src = static_cast<T2Handle *>(hp);
    T2Handle *h = make<T2Handle>();
    if (h) {
        h->row = src->row;
        h->alts = src->alts;
        h->caret = src->caret;
        h->dollar = src->dollar;
        h->caseless = src->caseless;
    }
    return h;
}
int t2_size(void *) {
    return 0;
}
int t2_serialize(void *, uint8_t **, uint32_t *) {
    return 0;
}
void *t2_deserialize(zelk_pm_set *, zelk_deserialize_reader *) {
    return nullptr;
}
void t2_destroy(void *h, void *) {
    destroy(static_cast<T2Handle *>(h));
}
void t2_stats(void *) {}
zelk_pm_stats_common *t2_common(void *h) {
    return &static_cast<T2Handle *>(h)->stats;
}
int t2_dump(void *, int) {
    return 0;
}

// The rows these stand in for (DOMAIN keeps the build's engine), with the rows' caps.
constexpr const char *kT2Names[ZELK_TIER2_ROWS] = {"REM", "PCRE", "KW", "DOMAIN"};
constexpr uint32_t kT2Caps[ZELK_TIER2_ROWS] = {
    ZELK_TIER2_CAP_REUSE, ZELK_TIER2_CAP_FLAT_BUFFER | ZELK_TIER2_CAP_USER_TEXT,
    ZELK_TIER2_CAP_FLAT_BUFFER, 0};

// One table per row. The initialisers must keep the order in which zelk_tier2_ops declares its
// fields, as C++ requires.
template <int Row>
constexpr zelk_tier2_ops k_literal_tier2_ops = {
    .name = kT2Names[Row],
    .caps = kT2Caps[Row],
    .compile = t2_compile<Row>,
    .exec = t2_exec<Row>,
    .is_start_anchored = t2_anchored,
    .find_match_start = t2_start,
    .duplicate = t2_dup,
    .get_serialize_size = t2_size,
    .serialize = t2_serialize,
    .deserialize = t2_deserialize,
    .is_valid = zelk_engine_always_valid,
    .destroy = t2_destroy,
    .stats_print = t2_stats,
    .get_common_stats = t2_common,
    .dump = t2_dump,
    .decompile = nullptr,
    .decompile_size = nullptr,
};

int init_t1() {
    return zelk_tier1_register(ZELK_TIER1_THIN_NFA, &k_literal_thin_nfa_ops);
}
template <int Row>
int init_t2() {
    return zelk_tier2_register(Row, &k_literal_tier2_ops<Row>);
}
void fini_nothing() {}

} // namespace

LiteralEngineKnobs &literal_knobs() {
    return g_knobs;
}

// The order matters: the core is shut down before its engine pairs change and started after, so
// that it comes up with the literal ones. Tests set knobs after construction, because it resets
// them.
LiteralEngines::LiteralEngines() {
    g_knobs = LiteralEngineKnobs{};
    zelk_pm_fini();
    zelk_pm_engines_test_set_pair(1, ZELK_TIER1_THIN_NFA, {init_t1, fini_nothing});
    zelk_pm_engines_test_set_pair(2, ZELK_TIER2_REM, {init_t2<ZELK_TIER2_REM>, fini_nothing});
    zelk_pm_engines_test_set_pair(2, ZELK_TIER2_PCRE, {init_t2<ZELK_TIER2_PCRE>, fini_nothing});
    zelk_pm_engines_test_set_pair(2, ZELK_TIER2_KW, {init_t2<ZELK_TIER2_KW>, fini_nothing});
    ok_ = zelk_pm_init() == 0;
}

// Shuts the core down while the literal pairs are still in place, and clears the knobs so that no
// setting reaches the next test.
LiteralEngines::~LiteralEngines() {
    zelk_pm_fini();
    zelk_pm_engines_test_reset_pairs();
    g_knobs = LiteralEngineKnobs{};
}

// ids needs at least as many entries as strings. The compile flags stay zero, so the search is
// exact in case and digits, and no string is anchored.
void *literal_tier1_handle(const std::vector<std::string> &strings, const std::vector<int> &ids) {
    T1Handle *h = make<T1Handle>();
    if (!h)
        return nullptr;
    for (size_t i = 0; i < strings.size(); ++i)
        h->lits.push_back({strings[i], ids[i], 0});
    return h;
}
