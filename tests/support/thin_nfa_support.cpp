// Helpers of the thin NFA tests.
#include "support/thin_nfa_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "pm/zelk_pm_engines.h"
#include "pm/zelk_thin_nfa_dfa.h"

namespace tn {

// Builds, stores, loads and scans thin NFAs, and supplies the inputs and expected results to check
// them against. Literals become a pattern list, then an automaton, which image_of and load can
// take through its serialized form. scan runs it over flat text, split pieces or both and collects
// the hits, while naive finds the expected hits by brute force. Random text and splits draw from
// the caller's generator, so the same seed and word list repeat a case.
List make_list(const std::vector<Lit> &lits) {
    List list(zelk_pmglob_patterns_create());
    for (const Lit &l : lits) {
        zelk_pmglob_string *s =
            zelk_pmglob_string_create(l.bytes.data(), (uint32_t)l.bytes.size(), l.id, l.flags);
        EXPECT_NE(s, nullptr);
        EXPECT_EQ(zelk_pmglob_patterns_add(list.get(), s), 0);
        zelk_pmglob_string_destroy(s);
    }
    return list;
}

// The pattern list is released on return, while the automaton goes to the caller.
Nfa compile(const std::vector<Lit> &lits, uint32_t comp_flags, zelk_pm_error *err) {
    List list = make_list(lits);
    return Nfa(static_cast<zelk_thin_nfa *>(zelk_thin_nfa_compile(list.get(), comp_flags, err)));
}

namespace {
// The budget is a global setting, so the destructor clears it on every way out. Scopes do not
// nest: the inner one resets the budget to 0, not to the outer value.
struct BudgetScope {
    explicit BudgetScope(size_t budget) { zelk_thin_nfa_test_dfa_budget(budget); }
    ~BudgetScope() { zelk_thin_nfa_test_dfa_budget(0); }
};
} // namespace

Nfa compile_with_budget(const std::vector<Lit> &lits, uint32_t comp_flags, size_t budget) {
    BudgetScope scope(budget);
    return compile(lits, comp_flags);
}

Nfa load_with_budget(const std::vector<uint8_t> &image, size_t budget) {
    // The budget stays in force until load has returned.
    BudgetScope scope(budget);
    return load(image);
}

Records records_of(const std::vector<zelk_pmglob_match_data> &records) {
    Records out;
    for (const zelk_pmglob_match_data &m : records)
        out.emplace_back(m.id, m.offset, m.first_offset, m.flags, m.match_start_hint);
    return out;
}

// Read once, on the first call. Lines with anything but ASCII letters are dropped, such as
// "don't", and an unreadable file gives an empty list.
const std::vector<std::string> &dictionary() {
    static std::vector<std::string> words = [] {
        std::vector<std::string> w;
        std::ifstream in("/usr/share/dict/words");
        std::string line;
        while (std::getline(in, line)) {
            bool letters = !line.empty();
            for (char c : line)
                letters = letters && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
            if (letters)
                w.push_back(line);
        }
        return w;
    }();
    return words;
}

// Adds words until the text is long enough, then cuts it: for 8 bytes, "thin " and "scan " make 10
// and become "thin sca". About one word in ten ends a sentence and a line.
std::string word_text(std::mt19937 &rng, size_t bytes) {
    const auto &words = dictionary();
    std::string t;
    while (t.size() < bytes && !words.empty()) {
        t += words[rng() % words.size()];
        t += (rng() % 10 == 0) ? ".\n" : " ";
    }
    // Without the min, an empty dictionary would give a text of zero bytes instead of an empty
    // one.
    t.resize(std::min(t.size(), bytes));
    return t;
}

// Each piece has at least one byte and the last allowed piece takes the rest, but the text may run
// out sooner. With 10 bytes, 3 parts and draws of 13 and 5, the pieces are 1 + 13 % 10 = 4 and 1 +
// 5 % 6 = 6 bytes, so only two come out.
std::vector<std::string> split(const std::string &text, size_t parts, std::mt19937 &rng) {
    std::vector<std::string> out;
    size_t pos = 0;
    for (size_t i = 0; i < parts && pos < text.size(); i++) {
        size_t left = text.size() - pos;
        size_t n = (i + 1 == parts) ? left : 1 + rng() % left;
        out.push_back(text.substr(pos, n));
        pos += n;
    }
    return out;
}

std::vector<uint8_t> image_of(zelk_thin_nfa *nfa) {
    int size = zelk_thin_get_serialize_size(nfa);
    EXPECT_GT(size, 0);
    std::vector<uint8_t> image(size > 0 ? size : 0);
    uint8_t *cursor = image.data();
    uint32_t left = (uint32_t)image.size();
    EXPECT_EQ(zelk_thin_nfa_serialize(nfa, &cursor, &left), 0);
    // The announced size must match the bytes written exactly, so nothing may be left over.
    EXPECT_EQ(left, 0u);
    return image;
}

Nfa load(const std::vector<uint8_t> &image, uint32_t *left_after) {
    // Deserializing takes a writable cursor, so it works on a copy and the caller's image can be
    // loaded again.
    std::vector<uint8_t> copy(image);
    uint8_t *cursor = copy.data();
    uint32_t left = (uint32_t)copy.size();
    Nfa nfa(
        static_cast<zelk_thin_nfa *>(zelk_thin_nfa_deserialize(&cursor, &left, nullptr, nullptr)));
    if (left_after != nullptr)
        *left_after = left;
    return nfa;
}

ScopedEnv::ScopedEnv(const char *name, const char *value) : name_(name) {
    if (const char *old = getenv(name)) {
        // Tells a variable that was unset from one set to an empty string. The old value is copied
        // because setenv may invalidate the pointer from getenv.
        had_ = true;
        old_ = old;
    }
    if (value != nullptr)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
    if (had_)
        setenv(name_.c_str(), old_.c_str(), 1);
    else
        unsetenv(name_.c_str());
}

// Flat text and pieces may both be given, and the automaton then gets both in one call. hits keeps
// the id and offset, while records, when given, receives each full record in queue order.
Hits scan(zelk_thin_nfa *nfa, const ScanInput &in, uint32_t exec_flags, zelk_pm_mask **masks,
          zelk_pm_exec_opq *ctx, int *rc, uint32_t vbuf_offset,
          std::vector<zelk_pmglob_match_data> *records) {
    zelk_vbuf *vbuf = nullptr;
    if (!in.pieces.empty()) {
        // Under failure injection the buffer itself may not come: no scan then.
        vbuf = zelk_vbuf_create(1u << 30, 0);
        bool built = vbuf != nullptr;
        for (size_t i = 0; built && i < in.pieces.size(); i++)
            built = zelk_vbuf_add_buffer_ex(vbuf, in.pieces[i].data(),
                                            (uint32_t)in.pieces[i].size(), nullptr, 0) == 0;
        if (!built) {
            if (vbuf != nullptr)
                zelk_vbuf_destroy(vbuf);
            // The code -2 with no hits tells the caller that the scan never ran.
            if (rc != nullptr)
                *rc = -2;
            return {};
        }
    }
    zelk_queue *queue = nullptr;
    // Without flat text the matcher gets a null pointer and length 0.
    const uint8_t *flat = in.has_flat ? reinterpret_cast<const uint8_t *>(in.flat.data()) : nullptr;
    int r = zelk_thin_nfa_exec(nfa, flat, in.has_flat ? (uint32_t)in.flat.size() : 0, vbuf,
                               vbuf_offset, &queue, exec_flags, masks, ctx);
    if (rc != nullptr)
        *rc = r;
    Hits hits;
    if (queue != nullptr) {
        while (void *e = zelk_dequeue(queue)) {
            auto *m = static_cast<zelk_pmglob_match_data *>(e);
            hits.insert({m->id, m->offset});
            // The record is copied before it is freed below.
            if (records != nullptr)
                records->push_back(*m);
            zelk_pmglob_match_data_free(m);
        }
        zelk_queue_cleanup(queue);
    }
    if (vbuf != nullptr)
        zelk_vbuf_destroy(vbuf);
    return hits;
}

Hits scan_flat(zelk_thin_nfa *nfa, const std::string &text, uint32_t exec_flags) {
    ScanInput in;
    in.flat = text;
    return scan(nfa, in, exec_flags);
}

// Tries each literal at each start and reports the offset of its last byte: "ab" in "xab" starts
// at 1 and ends at 2. With all false, only the lowest end for each id is kept.
Hits naive(const std::vector<Lit> &lits, const std::string &text, uint32_t comp_flags, bool all) {
    uint8_t map[256];
    // The two options combine as bits, so caseless and digitless together give mode 3.
    uint32_t mode = ((comp_flags & ZELK_PM_PATT_CASELESS) ? 1u : 0u) |
                    ((comp_flags & ZELK_PM_COMP_DIGITLESS) ? 2u : 0u);
    if (mode != 0) {
        zelk_pmglob_char_xlation_build(mode, map);
    } else {
        for (int i = 0; i < 256; i++)
            map[i] = (uint8_t)i;
    }
    // Both sides go through the map, so the literal and the text are folded alike. The cast keeps
    // bytes above 127 from indexing below the table.
    auto eq = [&](char a, char b) { return map[(uint8_t)a] == map[(uint8_t)b]; };
    std::map<int, uint32_t> lowest;
    Hits hits;
    for (const Lit &l : lits) {
        size_t n = l.bytes.size();
        if (n == 0 || n > text.size())
            continue;
        for (size_t start = 0; start + n <= text.size(); start++) {
            bool ok = true;
            for (size_t k = 0; k < n && ok; k++)
                ok = eq(text[start + k], l.bytes[k]);
            if (!ok)
                continue;
            uint32_t end = (uint32_t)(start + n - 1);
            // A start anchor accepts only offset 0, and an end anchor only a match that reaches
            // the last byte of the text.
            if ((l.flags & ZELK_PM_PATT_START_ANCHORED) && start != 0)
                continue;
            if ((l.flags & ZELK_PM_PATT_END_ANCHORED) && start + n != text.size())
                continue;
            if (all) {
                hits.insert({l.id, end});
            } else {
                // Literals that share an id compete here: ends 9 and 4 for id 7 leave one hit, 7
                // at 4.
                auto it = lowest.find(l.id);
                if (it == lowest.end() || it->second > end)
                    lowest[l.id] = end;
            }
        }
    }
    if (!all)
        for (auto &[id, end] : lowest)
            hits.insert({id, end});
    return hits;
}

} // namespace tn
