// The keyword manager on 20,000 payloads cut from the shared corpus (HTTP-like heads, 30%
// binary) and 300 rules shaped like a host's content rules, against a reference that looks
// for each content with memmem (caseless ones in a lower-cased copy) and tries every
// occurrence in turn. Before timing, both must find the same matches.
//   confirm:  every program on every payload (zelk_kw_mgr_exec), rules/s    target >= 0.7x
//   fixed:    data:"|ff|",depth 1; failing at once, ns per execution       target <= 150 ns
//   end2end:  one matcher, zelk_pm_exec_ex per payload, against the
//             reference running every rule                                 target >= 5x
//   compile:  a 64 KiB "aaaa..." literal, ms (peer: std::boyer_moore_searcher's tables)
//                                                                          target <= 50 ms
//   r1, r2:   one confirmation through the KW row's exec of 1,500-byte packets cut from the
//             corpus (half carry the rule's bytes), against hand-written steps:
//             r1 data:"|00 01|"; jump:2,0,relative; test:1,=,5,0,relative; isdataat:4,relative;
//                (peer: memmem and byte reads)                             target <= 3x
//             r2 data:"user="; pcre:"/\w{3,16}&pass/R"; (peer: memmem and the PCRE row's exec
//                on a handle of the same expression)                       target <= 1.3x
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "keywords/zelk_kw_data.h"
#include "keywords/zelk_kw_mgr.h"
#include "pm/zelk_pm_engines.h"
#include "support/bench_support.h"
#include "support/kw_reference.h"
#include "zelk_apps.h"
#include "zelk_pm.h"

namespace {

// main compiles each rule into a program of its own and all rules into one matcher, then check()
// compares both with a backtracking reference on every payload. Timing starts only if they agree
// and confirm_setup() finds r1 and r2 equal to their hand-written steps. Inputs and compiled
// objects live in function-local statics (payloads(), rules(), ours(), confirm()) that the rows
// share, so main must fill the last two before any row runs. Rows work on slices of the input,
// which lets interleaved() alternate the two sides for the final ratios.
constexpr size_t kPayloads = 20000, kRules = 300, kSlice = 1000;

// ---- the reference ----

using RefKw = KwRefKeyword;
// One rule in two forms: kws is what the reference runs, text is what the library compiles. The
// text is generated from kws, which keeps them equal; lss and prefix reach the library alone.
struct RefRule {
    uint32_t id = 0;
    std::string lss;    // the host's LSS for the rule, or none
    std::string prefix; // rule text before the keywords (an LSS-only keyword)
    std::vector<RefKw> kws;
    std::string text;
};
// Two views of one payload with the same length, so a position found in low is valid in raw too.
struct RefText {
    const uint8_t *raw, *low;
    uint32_t len;
};

// Solves the keywords from k on by backtracking. po is the offset just behind the last positive
// match, where a relative keyword starts. If a later keyword fails, the loop at the end tries the
// next occurrence of this one, so a rule matches if any combination of occurrences fits. The
// pattern of a nocase keyword must already be lower case.
bool ref_solve(const std::vector<RefKw> &kws, size_t k, uint64_t po, const RefText &t,
               uint64_t *final_offset, bool *reached_last) {
    if (k == kws.size()) {
        *final_offset = po;
        return true;
    }
    // Set when the last keyword is tried, whether or not it matches, and not cleared on
    // backtracking. It feeds the share of pairs that check() reports.
    if (k + 1 == kws.size())
        *reached_last = true;
    const RefKw &kw = kws[k];
    const uint64_t m = kw.pattern.size();
    // po is the end of a match and so at most t.len, which keeps the subtraction from wrapping. An
    // offset beyond what is left fails the rule, even for a negated keyword.
    uint64_t start = kw.relative ? po : 0, size = t.len - start;
    if (kw.offset > size)
        return false;
    start += kw.offset;
    size -= kw.offset;
    // A caret narrows the window to the pattern's own length, so it can match just at the window's
    // start. A depth of 0 sets no limit. With po = 10 and depth 40 the window is bytes 10 to 49,
    // and the whole pattern must lie in it.
    const uint64_t depth = kw.caret ? m : kw.depth;
    if (depth && depth < size)
        size = depth;
    const uint8_t *text = kw.nocase ? t.low : t.raw;
    const uint64_t end = start + size;
    auto next = [&](uint64_t from) -> int64_t {
        // Also keeps end - from below from wrapping when the search resumes near the end of the
        // window.
        if (from + m > end)
            return -1;
        const void *p = memmem(text + from, end - from, kw.pattern.data(), m);
        return p ? static_cast<const uint8_t *>(p) - text : -1;
    };
    // A negated keyword consumes nothing: po passes on unchanged, so a relative keyword behind it
    // counts from the last positive match.
    if (kw.negated)
        return next(start) < 0 && ref_solve(kws, k + 1, po, t, final_offset, reached_last);
    // Moves on by one byte, not by the pattern's length, so overlapping occurrences count: "aa" in
    // "aaa" is tried at 0 and at 1.
    for (int64_t p = next(start); p >= 0; p = next(uint64_t(p) + 1))
        if (ref_solve(kws, k + 1, uint64_t(p) + m, t, final_offset, reached_last))
            return true;
    return false;
}

struct RefResult {
    bool matched = false, reached_last = false;
    uint32_t offset = 0;
};
RefResult ref_run(const RefRule &r, const RefText &t) {
    RefResult out;
    uint64_t end = 0;
    out.matched = ref_solve(r.kws, 0, 0, t, &end, &out.reached_last);
    // The reported offset is that of the last matched byte, while end lies one behind it: a match
    // ending before byte 12 gives 11. A rule with negated keywords alone leaves end at 0 and
    // reports 0.
    out.offset = out.matched && end > 0 ? uint32_t(end - 1) : 0;
    return out;
}

// Folds A to Z and leaves all other bytes alone, whatever the locale. The length stays the same,
// which RefText depends on.
std::string lower(const std::string &s) {
    std::string out = s;
    for (char &c : out)
        if (c >= 'A' && c <= 'Z')
            c = char(c + 32);
    return out;
}

// ---- the inputs ----

// Words of the shared list: each slot of a payload's head draws from its own 20, so that a
// rule's literal of a slot is in about one payload of 20.
const std::vector<std::string> &vocab() {
    static const std::vector<std::string> v = zbench::literal_set(100, 4, 7);
    return v;
}
// Each value is the index of its group's first word: kAgent covers 40 to 59. The highest index
// drawn is 80 + 19 = 99, so vocab() must hold 100 words.
enum Slot : size_t { kPath = 0, kHost = 20, kAgent = 40, kCookie = 60, kBinary = 80 };

const std::vector<std::string> &payloads() {
    static const std::vector<std::string> out = [] {
        const std::string &corpus = zbench::corpus();
        const auto &v = vocab();
        std::mt19937 rng(7);
        auto word = [&](Slot slot) { return v[slot + rng() % 20]; };
        std::vector<std::string> p;
        p.reserve(kPayloads);
        for (size_t i = 0; i < kPayloads; ++i) {
            // Lengths run from 64 to 1,460 bytes, both included.
            const size_t len = 64 + rng() % (1460 - 64 + 1);
            std::string s;
            if (rng() % 100 < 30) {
                s.resize(len);
                for (char &c : s)
                    c = char(rng());
                // The marker starts at byte 2, 3 or 4 and so ends by byte 5, inside the window
                // (offset 2, depth 4) of the rules that look for it. About 30% of the binary
                // payloads get one.
                if (rng() % 100 < 30)
                    s.replace(2 + rng() % 3, 2, std::string("\x00\x01", 2));
                if (rng() % 100 < 40) {
                    // Placed at bytes 6 to 13, behind the marker. As many bytes are replaced as
                    // the word has, so the payload keeps its length.
                    const std::string w = word(kBinary);
                    s.replace(6 + rng() % 8, w.size(), w);
                }
            } else {
                static const char *const methods[] = {"GET", "POST", "HEAD", "PUT"};
                s = std::string(methods[rng() % 4]) + " /" + word(kPath) +
                    "?id=" + std::to_string(rng() % 100000) + " HTTP/1.1\r\nHost: " + word(kHost) +
                    ".com\r\nUser-Agent: " + word(kAgent) + "/" + std::to_string(rng() % 10) + "." +
                    std::to_string(rng() % 100) + "\r\nCookie: " + word(kCookie) + "=" +
                    std::to_string(rng() % 1000) + "\r\n\r\n";
                while (s.size() < len) {
                    // A piece is at most 999 bytes and starts more than 1,000 before the corpus
                    // ends, so substr returns the full count and each pass makes progress. The
                    // corpus must be longer than 2,000 bytes.
                    const size_t at = rng() % (corpus.size() - 2000);
                    s += corpus.substr(at, std::min<size_t>(len - s.size(), 200 + rng() % 800));
                }
                // Cuts heads that are longer than the chosen length: a short payload may end in
                // the middle of a header line.
                s.resize(len);
            }
            p.push_back(std::move(s));
        }
        return p;
    }();
    return out;
}

// The seven shapes of a host's rules, literals from the word list.
const std::vector<RefRule> &rules() {
    static const std::vector<RefRule> out = [] {
        const auto &v = vocab();
        // Another seed than that of payloads(), but the same word groups, so the rules' literals
        // do occur in the payloads.
        std::mt19937 rng(11);
        auto word = [&](Slot slot) { return v[slot + rng() % 20]; };
        auto kw = [](std::string lit) {
            RefKw k;
            k.pattern = std::move(lit);
            return k;
        };
        std::vector<RefRule> r;
        for (size_t i = 0; i < kRules; ++i) {
            RefRule rule;
            rule.id = uint32_t(i + 1);
            // The first four of each 150 rules take the two rare shapes, the others cycle through
            // 0 to 4. For 300 rules, shapes 5 and 6 get four each (i = 0, 1, 150, 151 and 2, 3,
            // 152, 153); i = 7 gives shape 2.
            const size_t shape = i % 150 < 2 ? 5 : i % 150 < 4 ? 6 : i % 5;
            switch (shape) {
            case 0: { // the path near the front, the host behind it, the agent after that
                // A nocase literal is lowered where it is built, because ref_solve looks for it in
                // the lower-cased copy; an upper-case letter left in it could not match there.
                RefKw a = kw("/" + word(kPath)), b = kw(word(kHost) + ".com"),
                      c = kw(lower(word(kAgent)));
                a.depth = 40;
                b.relative = true, b.depth = 80;
                c.relative = true, c.nocase = true;
                rule.kws = {a, b, c};
                break;
            }
            case 1: { // a binary marker, then a word within 16 bytes
                RefKw a = kw(std::string("\x00\x01", 2)), b = kw(lower(word(kBinary)));
                // Covers bytes 2 to 5, so the two-byte marker can start at 2, 3 or 4, just where
                // payloads() puts it.
                a.offset = 2, a.depth = 4;
                b.relative = true, b.nocase = true, b.depth = 16;
                rule.kws = {a, b};
                break;
            }
            case 2: { // the host, and not a given agent behind it
                RefKw a = kw(lower("Host: " + word(kHost))), b = kw(word(kAgent));
                a.nocase = true;
                // Matches when the agent is missing from the 40 bytes behind the host. If it is
                // there, the reference goes on to the next occurrence of the host.
                b.negated = true, b.relative = true, b.depth = 40;
                rule.kws = {a, b};
                break;
            }
            case 3: { // the agent, then a cookie within 40 bytes
                RefKw a = kw(word(kAgent) + "/"), b = kw(lower(word(kCookie)));
                // The reference does not read this flag, so setting it must not change which
                // payloads match.
                a.fast = true;
                b.relative = true, b.nocase = true, b.depth = 40;
                rule.kws = {a, b};
                break;
            }
            case 4: { // a path with a query, a digit right behind the id
                RefKw a = kw(lower(word(kPath) + "?id=")), b = kw(std::to_string(rng() % 10));
                a.nocase = true;
                // The window is the single byte behind "?id=", so the rule asks for one given
                // first digit of the id.
                b.relative = true, b.depth = 1;
                rule.kws = {a, b};
                break;
            }
            case 5: { // a word at the front of a binary payload, without an LSS of its own
                RefKw a = kw(word(kBinary));
                a.offset = 6, a.depth = 30;
                // The reference leaves this prefix out, so check() also shows that it has no
                // effect on the matches.
                rule.prefix = "data:\"\",lss:only; ";
                rule.kws = {a};
                break;
            }
            default: { // a cookie's value that is not a given word (the host names the LSS)
                // Not part of kws: ref_run ignores it, and check() tests it separately when it
                // works out what the matcher should report.
                rule.lss = word(kCookie) + "=";
                RefKw a = kw(word(kHost));
                a.negated = true;
                rule.kws = {a};
                break;
            }
            }
            rule.text = rule.prefix + kw_reference_text(rule.kws, ~0u);
            r.push_back(std::move(rule));
        }
        return r;
    }();
    return out;
}

// ---- our side ----

zelk_kw_mgr *compile_rule(const std::string &text, bool user_lss = false) {
    // Hands the text straight to the keyword compiler, without a matcher around it. The caller
    // owns the program and destroys it with zelk_kw_mgr_destroy; a rule that does not compile is
    // printed and gives null.
    zelk_pmglob_string *s = zelk_pmglob_string_create(text.data(), uint32_t(text.size()), 1, 0);
    zelk_pm_error err;
    zelk_pm_error_init(&err);
    zelk_tier2_compile_params p{};
    p.pattern = s;
    p.has_user_lss = user_lss ? 1 : 0;
    p.err = &err;
    auto *mgr = static_cast<zelk_kw_mgr *>(zelk_pm_compile_keywords(&p));
    if (!mgr)
        std::fprintf(stderr, "does not compile: %s (%s)\n", text.c_str(),
                     err.message ? err.message : "");
    // The compiler can leave an LSS in the parameters, which belongs to this function and is freed
    // with its terminator, hence the + 1. This runs whether or not the compile succeeded.
    if (p.lss)
        zelk_pmglob_memory_kfree_ex_(p.lss, p.lss_len + 1, "bench", __FILE__, __LINE__);
    zelk_pmglob_string_destroy(s);
    return mgr;
}

// mgrs stands in the order of rules(): check() uses one index for both. The struct has no
// destructor, so main frees what it points to.
struct Ours {
    std::vector<zelk_kw_mgr *> mgrs;
    zelk_pm_h *pm = nullptr;
    zelk_kw_mgr *fixed = nullptr;
};
Ours &ours() {
    static Ours o;
    return o;
}

// The starting state for one execution. Where a context is used again, match_start is put back to
// -2 before each run.
zelk_pm_exec_opq context() {
    zelk_pm_exec_opq ctx{};
    ctx.match_start = -2;
    ctx.cont = 1;
    return ctx;
}

// (rule, offset) of every match a matcher reports for one payload.
using Reports = std::vector<std::pair<uint32_t, uint32_t>>;
// Match callback of the matcher. data is the out pointer given to exec_pm; the timed rows pass
// null, so nothing is stored there.
int collect(zelk_pm_h *, uint32_t id, void *data, const uint8_t *, uint32_t, uint32_t end,
            zelk_vbuf *, int *) {
    if (data)
        static_cast<Reports *>(data)->push_back({id, end});
    return 0;
}

// Gives the matcher each rule's text with its id, which comes back in the reports. Rules without a
// host LSS pass null for it. The pattern list is no longer needed once compiled; the caller owns
// the matcher.
zelk_pm_h *compile_matcher() {
    zelk_pm_patterns *l = zelk_pm_patterns_create();
    for (const RefRule &r : rules())
        zelk_pm_patterns_add_pattern_kw(l, r.lss.empty() ? nullptr : r.lss.c_str(),
                                        uint32_t(r.lss.size()), r.text.c_str(), r.id, 0);
    zelk_pm_error err;
    zelk_pm_h *pm = zelk_pm_compile(l, collect, 0, &err, "kw bench");
    if (!pm)
        std::fprintf(stderr, "matcher does not compile: %s\n", err.message ? err.message : "");
    zelk_pm_patterns_destroy(l);
    return pm;
}

uint32_t exec_pm(zelk_pm_h *pm, const std::string &p, Reports *out) {
    return uint32_t(zelk_pm_exec_ex(pm, reinterpret_cast<const uint8_t *>(p.data()),
                                    uint32_t(p.size()), nullptr, nullptr, out, 0));
}

// ---- agreement before timing ----

struct Agreement {
    // Turns false at the first difference and stays so. The counters next to it are for the
    // percentages that main prints.
    bool agree = true;
    uint64_t pairs = 0, reached = 0, matched = 0;
};

// Compares twice per payload: each program by itself with the reference, then the matcher's
// reports with the list of matches the reference expects from it.
Agreement check() {
    Agreement a;
    const auto &rs = rules();
    for (const std::string &p : payloads()) {
        const std::string low = lower(p);
        const RefText t{reinterpret_cast<const uint8_t *>(p.data()),
                        reinterpret_cast<const uint8_t *>(low.data()), uint32_t(p.size())};
        Reports want;
        for (size_t i = 0; i < rs.size(); ++i) {
            const RefResult ref = ref_run(rs[i], t);
            const uint8_t *buf = t.raw;
            uint32_t len = t.len, offset = 0;
            int matched = 0;
            zelk_pm_exec_opq ctx = context();
            // A failing call counts as a difference. Offsets are compared only for matches, as
            // they mean nothing otherwise.
            if (zelk_kw_mgr_exec(ours().mgrs[i], &buf, &len, 1, &matched, &offset, &ctx) != 0 ||
                bool(matched) != ref.matched || (matched && offset != ref.offset)) {
                // agree is still true at the first difference only, so one bad rule does not print
                // a line for each payload.
                if (a.agree)
                    std::fprintf(stderr, "%s: ours (%d, %u), reference (%d, %u)\n",
                                 rs[i].text.c_str(), matched, offset, ref.matched, ref.offset);
                a.agree = false;
            }
            ++a.pairs;
            a.reached += ref.reached_last;
            a.matched += ref.matched;
            // The matcher runs a rule where its LSS is (its first tier folds case).
            const std::string host_lss = lower(rs[i].lss);
            // A rule with a host LSS is expected from the matcher only where that LSS occurs,
            // though its program alone matches without it. Example: the "cookie=" shape has one
            // negated keyword, which also holds in payloads without that cookie.
            if (ref.matched && (host_lss.empty() || low.find(host_lss) != std::string::npos))
                want.push_back({rs[i].id, ref.offset});
        }
        Reports got;
        exec_pm(ours().pm, p, &got);
        // The reports can come in any order, while want is already sorted because the rule ids
        // ascend. Comparing whole lists also catches a match that is reported twice.
        std::sort(got.begin(), got.end());
        if (got != want) {
            if (a.agree)
                std::fprintf(stderr, "the matcher reports %zu matches, the reference %zu\n",
                             got.size(), want.size());
            a.agree = false;
        }
    }
    return a;
}

// ---- the rows ----

// One slice of kSlice payloads: every program on each (ours, the reference), or the matcher.
uint32_t confirm_slice_ours(size_t slice) {
    // Slice 3 covers payloads 3,000 to 3,999, so slice must stay below kSlices.
    const auto &ps = payloads();
    uint32_t matches = 0;
    for (size_t j = slice * kSlice; j < (slice + 1) * kSlice; ++j) {
        const uint8_t *buf = reinterpret_cast<const uint8_t *>(ps[j].data());
        uint32_t len = uint32_t(ps[j].size()), offset = 0;
        zelk_pm_exec_opq ctx = context();
        for (zelk_kw_mgr *mgr : ours().mgrs) {
            int matched = 0;
            // One context serves all programs of a payload, so this field is set back before each.
            // buf and len are not, which relies on the execution leaving them unchanged.
            ctx.match_start = -2;
            zelk_kw_mgr_exec(mgr, &buf, &len, 1, &matched, &offset, &ctx);
            matches += matched;
        }
    }
    return matches;
}

uint32_t confirm_slice_reference(size_t slice) {
    const auto &ps = payloads();
    uint32_t matches = 0;
    for (size_t j = slice * kSlice; j < (slice + 1) * kSlice; ++j) {
        // Lowering is timed as part of the reference's work, once per payload and shared by its
        // 300 rules.
        const std::string low = lower(ps[j]);
        const RefText t{reinterpret_cast<const uint8_t *>(ps[j].data()),
                        reinterpret_cast<const uint8_t *>(low.data()), uint32_t(ps[j].size())};
        for (const RefRule &r : rules())
            matches += ref_run(r, t).matched;
    }
    return matches;
}

uint32_t end_to_end_slice_ours(size_t slice) {
    const auto &ps = payloads();
    uint32_t rc = 0;
    // Null in place of a report list keeps storing matches out of the time. The results are
    // combined so that the calls have a value to return.
    for (size_t j = slice * kSlice; j < (slice + 1) * kSlice; ++j)
        rc |= exec_pm(ours().pm, ps[j], nullptr);
    return rc;
}

constexpr size_t kSlices = kPayloads / kSlice;

// Each iteration runs one slice and moves to the next, starting over after the last. kItems is the
// work in one slice: 1,000 * 300 = 300,000 rule runs for confirm, 1,000 payloads for end2end.
template <uint32_t (*Slice)(size_t), size_t kItems>
void slices(benchmark::State &s) {
    size_t slice = 0;
    for (auto _ : s) {
        benchmark::DoNotOptimize(Slice(slice));
        slice = (slice + 1) % kSlices;
    }
    s.SetItemsProcessed(int64_t(s.iterations()) * int64_t(kItems));
}

// Both sides slice by slice in turn over every payload, so that a machine shared with other
// work loads them alike: seconds of ours and of the peer.
std::pair<double, double> interleaved(uint32_t (*a)(size_t), uint32_t (*b)(size_t), int passes) {
    double ta = 0, tb = 0;
    for (int pass = 0; pass < passes; ++pass)
        for (size_t slice = 0; slice < kSlices; ++slice) {
            for (int side = 0; side < 2; ++side) {
                // Swaps the order from slice to slice, so neither side is the one that regularly
                // finds the slice already in the cache. On an even slice + pass a runs first;
                // slice 1 of pass 0 starts with b.
                const bool first = (side == 0) == ((slice + pass) % 2 == 0);
                const auto t0 = std::chrono::steady_clock::now();
                benchmark::DoNotOptimize(first ? a(slice) : b(slice));
                const double dt =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                (first ? ta : tb) += dt;
            }
        }
    return {ta, tb};
}

const std::string &fixed_payload() {
    static const std::string p = [] {
        // Takes a payload whose first byte is not 0xff, so the fixed rule fails on that byte.
        // Payloads have at least 64 bytes, which makes q[0] valid.
        for (const std::string &q : payloads())
            if (uint8_t(q[0]) != 0xff)
                return q;
        return std::string(64, 'a');
    }();
    return p;
}

void fixed_ours(benchmark::State &s) {
    const std::string &p = fixed_payload();
    const uint8_t *buf = reinterpret_cast<const uint8_t *>(p.data());
    uint32_t len = uint32_t(p.size()), offset = 0;
    zelk_pm_exec_opq ctx = context();
    for (auto _ : s) {
        int matched = 0;
        ctx.match_start = -2;
        zelk_kw_mgr_exec(ours().fixed, &buf, &len, 1, &matched, &offset, &ctx);
        benchmark::DoNotOptimize(matched);
    }
}

void fixed_reference(benchmark::State &s) {
    const std::string &p = fixed_payload();
    // The same rule as ours().fixed, built by hand: one byte 0xff within a depth of 1. It is not
    // nocase, so the raw bytes can stand in for the lower-cased copy.
    RefRule r;
    RefKw k;
    k.pattern = "\xff";
    k.depth = 1;
    r.kws = {k};
    const RefText t{reinterpret_cast<const uint8_t *>(p.data()),
                    reinterpret_cast<const uint8_t *>(p.data()), uint32_t(p.size())};
    for (auto _ : s)
        benchmark::DoNotOptimize(ref_run(r, t).matched);
}

const std::string &long_rule() {
    static const std::string r = "data:\"" + std::string(64 * 1024, 'a') + "\";";
    return r;
}

void compile_ours(benchmark::State &s) {
    for (auto _ : s) {
        zelk_kw_mgr *mgr = compile_rule(long_rule());
        benchmark::DoNotOptimize(mgr);
        // Destroying the program is inside the timed loop, as is the searcher's destructor in the
        // peer row.
        zelk_kw_mgr_destroy(mgr, nullptr);
    }
}

void compile_peer(benchmark::State &s) {
    const std::string pattern(64 * 1024, 'a');
    for (auto _ : s) {
        // Building the searcher prepares its tables; nothing is searched, so the row compares
        // preparation with preparation.
        std::boyer_moore_searcher searcher(pattern.begin(), pattern.end());
        benchmark::DoNotOptimize(&searcher);
    }
}

// ---- one rule confirmed against hand-written steps (r1, r2) ----

constexpr size_t kPackets = kSlices * 100, kPacket = 1500;

// 1,500-byte cuts of the corpus; every second one carries plant at a place of its own.
std::vector<std::string> packets(const std::string &plant, uint32_t seed) {
    const std::string &corpus = zbench::corpus();
    std::mt19937 rng(seed);
    std::vector<std::string> out;
    for (size_t i = 0; i < kPackets; ++i) {
        std::string p = corpus.substr(rng() % (corpus.size() - kPacket), kPacket);
        // Even packets get the plant, 50 in each slice of 100, which confirm_setup() counts on.
        // The place leaves more than 64 bytes behind the plant, so the replacement stays inside
        // and the packet keeps its 1,500 bytes.
        if (i % 2 == 0)
            p.replace(rng() % (kPacket - plant.size() - 64), plant.size(), plant);
        out.push_back(std::move(p));
    }
    return out;
}

const std::vector<std::string> &r1_packets() {
    // a length of 4, behind it three bytes, the 5 and four more
    static const std::vector<std::string> p =
        packets(std::string("\x00\x01\x00\x04xy\x05wxyz", 12), 21);
    return p;
}
const std::vector<std::string> &r2_packets() {
    static const std::vector<std::string> p = packets("user=alice_01&pass=x", 22);
    return p;
}

// What the r1 and r2 rows run: the two compiled rules, and the expression by itself for the
// hand-written side of r2. confirm_setup() fills it and confirm_teardown() frees it.
struct Confirm {
    zelk_kw_mgr *r1 = nullptr, *r2 = nullptr;
    zelk_tier2_s pcre{ZELK_TIER2_PCRE, nullptr};
};
Confirm &confirm() {
    static Confirm c;
    return c;
}

// user_data must point to a uint32_t counter. Each reported match adds one, so a caller that wants
// packets must see to one report per packet or reduce the count itself.
int count_match(zelk_pm_exec_opq *ctx, uint32_t, uint8_t *, int) {
    ++*static_cast<uint32_t *>(ctx->user_data);
    return 0;
}

uint32_t kw_row(zelk_kw_mgr *mgr, const std::vector<std::string> &ps, size_t slice) {
    // Goes through the table of second-tier engines instead of calling zelk_kw_mgr_exec, so the
    // cost of that entry is part of the row. Matches arrive through the callback and add up over
    // the slice.
    const zelk_tier2_ops &row = zelk_tier2_table[ZELK_TIER2_KW];
    uint32_t matches = 0;
    for (size_t j = slice * 100; j < (slice + 1) * 100; ++j) {
        const uint8_t *buf = reinterpret_cast<const uint8_t *>(ps[j].data());
        uint32_t len = uint32_t(ps[j].size());
        zelk_pm_exec_opq ctx = context();
        ctx.on_match = count_match;
        ctx.user_data = &matches;
        row.exec(mgr, &buf, &len, 1, nullptr, 0, nullptr, 0, &ctx);
    }
    return matches;
}

uint32_t r1_ours(size_t slice) {
    return kw_row(confirm().r1, r1_packets(), slice);
}
uint32_t r2_ours(size_t slice) {
    return kw_row(confirm().r2, r2_packets(), slice);
}

// Each 00 01 in turn: the 16-bit number behind it is the jump from the number's first byte,
// where a 5 must stand with four bytes from it on.
bool r1_hand(const uint8_t *p, uint32_t len) {
    for (uint32_t at = 0; at + 2 <= len;) {
        const void *hit = memmem(p + at, len - at, "\x00\x01", 2);
        if (!hit)
            return false;
        const uint32_t m = uint32_t(static_cast<const uint8_t *>(hit) - p), number = m + 2;
        // Set before the tests, so that each way of rejecting this marker resumes one byte behind
        // its start.
        at = m + 1;
        if (number + 2 > len)
            continue;
        // The number is big-endian and counts from its own first byte. In the plant 00 01 00 04 x
        // y 05 it stands 2 bytes in and is 4, so the target is byte 6, the 05. The sum can lie
        // beyond the packet, so the next test bounds it before p is read.
        const uint64_t target = uint64_t(number) + (uint32_t(p[number]) << 8 | p[number + 1]);
        if (target < len && p[target] == 5 && len - target >= 4)
            return true;
    }
    return false;
}
uint32_t r1_peer(size_t slice) {
    const auto &ps = r1_packets();
    uint32_t matches = 0;
    for (size_t j = slice * 100; j < (slice + 1) * 100; ++j)
        matches += r1_hand(reinterpret_cast<const uint8_t *>(ps[j].data()), uint32_t(ps[j].size()));
    return matches;
}

// The expression from behind the first "user=" (a later one searches less of the packet).
uint32_t r2_peer(size_t slice) {
    const auto &ps = r2_packets();
    const zelk_tier2_ops &row = zelk_tier2_table[ZELK_TIER2_PCRE];
    uint32_t matches = 0;
    for (size_t j = slice * 100; j < (slice + 1) * 100; ++j) {
        const uint8_t *p = reinterpret_cast<const uint8_t *>(ps[j].data());
        const uint32_t len = uint32_t(ps[j].size());
        const void *hit = memmem(p, len, "user=", 5);
        if (!hit)
            continue;
        // Only the bytes behind "user=" are handed to the expression: a hit at 100 gives from =
        // 105 and 1,395 bytes to search.
        const uint32_t from = uint32_t(static_cast<const uint8_t *>(hit) - p) + 5;
        const uint8_t *rest = p + from;
        uint32_t rest_len = len - from, found = 0;
        zelk_pm_exec_opq ctx = context();
        ctx.on_match = count_match;
        ctx.user_data = &found;
        row.exec(confirm().pcre.handle, &rest, &rest_len, 1, nullptr, 0, nullptr,
                 ZELK_PM_EXEC_STOP_AT_FIRST, &ctx);
        // Counts packets, not matches, whatever number of reports the callback saw.
        matches += found ? 1 : 0;
    }
    return matches;
}

bool confirm_setup() {
    Confirm &c = confirm();
    c.r1 = compile_rule(
        "data:\"|00 01|\"; jump:2,0,relative; test:1,=,5,0,relative; isdataat:4,relative;");
    // The R modifier ties the expression to the end of "user=", which r2_peer imitates by passing
    // the rest of the packet.
    c.r2 = compile_rule("data:\"user=\"; pcre:\"/\\w{3,16}&pass/R\";");
    const char *expr = "\\w{3,16}&pass";
    zelk_pmglob_string *s = zelk_pmglob_string_create(expr, uint32_t(strlen(expr)), -1, 0);
    zelk_pm_error err;
    zelk_pm_error_init(&err);
    const int rc = zelk_tier2_compile(nullptr, &c.pcre, s, 0, 0, nullptr, nullptr, nullptr, 1,
                                      nullptr, nullptr, 0, 1, &err);
    zelk_pmglob_string_destroy(s);
    if (!c.r1 || !c.r2 || rc != 0)
        return false;
    // Both sides find the same packets.
    for (size_t slice = 0; slice < kSlices; ++slice)
        if (r1_ours(slice) != r1_peer(slice) || r2_ours(slice) != r2_peer(slice) ||
            r1_ours(slice) != 50 || r2_ours(slice) != 50) {
            // Equal counts alone could both be wrong, so each slice must also give exactly 50: the
            // planted packets match and the plain cuts of the corpus do not.
            std::fprintf(stderr,
                         "r1 or r2: the rule and the hand-written steps differ (slice "
                         "%zu: %u/%u, %u/%u)\n",
                         slice, r1_ours(slice), r1_peer(slice), r2_ours(slice), r2_peer(slice));
            return false;
        }
    return true;
}

void confirm_teardown() {
    Confirm &c = confirm();
    zelk_kw_mgr_destroy(c.r1, nullptr);
    zelk_kw_mgr_destroy(c.r2, nullptr);
    // The expression was compiled by zelk_tier2_compile, so it is freed through the table row of
    // its own engine. The two rules are keyword programs and use zelk_kw_mgr_destroy.
    if (c.pcre.handle)
        zelk_tier2_table[ZELK_TIER2_PCRE].destroy(c.pcre.handle, nullptr);
}

} // namespace

int main(int argc, char **argv) {
    zelk_apps_callbacks host{};
    // Comes before the first compile, just as zelk_apps_fini comes after the last object is
    // destroyed.
    if (zelk_apps_init(&host) != 0) {
        std::fprintf(stderr, "zelk_apps_init failed\n");
        return 1;
    }
    for (const RefRule &r : rules()) {
        // The flag is true for rules whose LSS the host names, the same ones that give the matcher
        // an LSS.
        ours().mgrs.push_back(compile_rule(r.text, !r.lss.empty()));
        if (!ours().mgrs.back())
            return 1;
    }
    ours().fixed = compile_rule("data:\"|ff|\",depth 1;");
    ours().pm = compile_matcher();
    if (!ours().fixed || !ours().pm)
        return 1;
    const Agreement a = check();
    std::printf("%zu payloads, %zu rules: %.2f%% of pairs reach the last keyword, %.2f%% match; "
                "matches %s\n",
                payloads().size(), rules().size(), 100.0 * double(a.reached) / double(a.pairs),
                100.0 * double(a.matched) / double(a.pairs), a.agree ? "agree" : "DIFFER");
    // Ends the run before any timing if the two sides differ, since a ratio between different
    // results would say nothing.
    if (!a.agree || !confirm_setup())
        return 1;

    benchmark::RegisterBenchmark("confirm/KW", slices<confirm_slice_ours, kSlice * kRules>)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("confirm/reference",
                                 slices<confirm_slice_reference, kSlice * kRules>)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("fixed/KW", fixed_ours)->Unit(benchmark::kNanosecond);
    benchmark::RegisterBenchmark("fixed/reference", fixed_reference)->Unit(benchmark::kNanosecond);
    // Counted in payloads, not rule runs. Its reference row times the same function as
    // confirm/reference, because without a matcher each rule has to run on each payload.
    benchmark::RegisterBenchmark("end2end/PM", slices<end_to_end_slice_ours, kSlice>)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("end2end/reference", slices<confirm_slice_reference, kSlice>)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("r1/KW", slices<r1_ours, 100>)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("r1/hand", slices<r1_peer, 100>)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("r2/KW", slices<r2_ours, 100>)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("r2/hand", slices<r2_peer, 100>)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("compile/KW", compile_ours)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("compile/std::boyer_moore_searcher", compile_peer)
        ->Unit(benchmark::kMillisecond);
    std::map<std::string, double> t = zbench::run_benchmarks(argc, argv);

    // A row that did not run, for instance because of a filter on the command line, gives -1; the
    // "> 0" tests below then leave out its target.
    auto time = [&](const char *name) {
        auto it = t.find(name);
        return it == t.end() ? -1.0 : it->second;
    };
    bool met = true;
    // One missed target makes met false for good. It is called for the rows that ran, so a
    // filtered run is judged by those alone.
    auto verdict = [&](bool ok) {
        met = met && ok;
        return ok ? "met" : "NOT met";
    };
    std::printf("\n%-10s %16s %16s %10s  %s\n", "row", "ours", "peer", "ratio", "target");
    // The ratios of the two throughput rows come from both sides run slice by slice in turn
    // over all payloads (the rows above measure each side alone).
    const double all_pairs = double(kPayloads) * double(kRules);
    if (time("confirm/KW") > 0 && time("confirm/reference") > 0) {
        // ta and tb are seconds for the same work, so tb / ta is our rate relative to the peer's:
        // 4 s against 3 s gives 0.75x, which meets 0.7x.
        const auto [ta, tb] = interleaved(confirm_slice_ours, confirm_slice_reference, 1);
        std::printf("%-10s %12.2f M/s %12.2f M/s %9.2fx  >= 0.7x rules/s: %s\n", "confirm",
                    all_pairs / ta / 1e6, all_pairs / tb / 1e6, tb / ta, verdict(tb / ta >= 0.7));
    }
    // This target is an absolute time. The value is compared as nanoseconds, and the compile row's
    // below as milliseconds, so both depend on the Unit given when the rows were registered.
    const double f_ours = time("fixed/KW"), f_ref = time("fixed/reference");
    if (f_ours > 0 && f_ref > 0)
        std::printf("%-10s %13.1f ns %13.1f ns %9.2fx  <= 150 ns: %s\n", "fixed", f_ours, f_ref,
                    f_ref / f_ours, verdict(f_ours <= 150));
    if (time("end2end/PM") > 0 && time("end2end/reference") > 0) {
        const auto [ta, tb] = interleaved(end_to_end_slice_ours, confirm_slice_reference, 1);
        std::printf("%-10s %10.0f pay/s %10.0f pay/s %9.2fx  >= 5x: %s\n", "end2end",
                    double(kPayloads) / ta, double(kPayloads) / tb, tb / ta, verdict(tb / ta >= 5));
    }
    const double k_ours = time("compile/KW"), k_peer = time("compile/std::boyer_moore_searcher");
    if (k_ours > 0 && k_peer > 0)
        std::printf("%-10s %13.2f ms %13.2f ms %9.2fx  <= 50 ms: %s\n", "compile", k_ours, k_peer,
                    k_peer / k_ours, verdict(k_ours <= 50));

    // One rule's confirmations, both sides in turn slice by slice: time per packet.
    const struct {
        const char *row;
        uint32_t (*a)(size_t), (*b)(size_t);
        double target;
    } confirmations[] = {{"r1", r1_ours, r1_peer, 3.0}, {"r2", r2_ours, r2_peer, 1.3}};
    for (const auto &c : confirmations) {
        // The KW row's name decides whether the comparison runs at all; the hand row's own time is
        // not looked at.
        const std::string name = c.row + std::string("/KW");
        if (time(name.c_str()) <= 0)
            continue;
        const auto [ta, tb] = interleaved(c.a, c.b, 20);
        // Turns seconds into nanoseconds per packet: 20 passes over 2,000 packets are 40,000 runs,
        // so 0.02 s comes out as 500 ns.
        const double per = 1e9 / double(kPackets * 20);
        // Here the ratio is time against time, so lower is better, the reverse of the throughput
        // rows above.
        std::printf("%-10s %13.1f ns %13.1f ns %9.2fx  <= %.1fx: %s\n", c.row, ta * per, tb * per,
                    ta / tb, c.target, verdict(ta / tb <= c.target));
    }

    // All programs and the matcher are released before zelk_apps_fini shuts the library down.
    confirm_teardown();
    for (zelk_kw_mgr *mgr : ours().mgrs)
        zelk_kw_mgr_destroy(mgr, nullptr);
    zelk_kw_mgr_destroy(ours().fixed, nullptr);
    zelk_pm_destroy(ours().pm);
    zelk_apps_fini();
    return met ? 0 : 1;
}
