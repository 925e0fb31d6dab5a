// The REM side of the differential against PCRE (zelk_rem_oracle): compiles every case of
// rem_differential_cases.h under each flag set and prints, per case and flag set, one line of
// the first offset the row queues over each subject (-1 for none); "fail" when the compile
// fails.
// With the argument "utf8": each class of utf8_class_cases.h as the UTF-8 expression
// ^class$, rewritten into bytes and compiled by REM; one line per class of hex digits, bit
// (cp % 4) of digit cp / 4 set when the code point cp (surrogates skipped, as 0) matches;
// "fail" when the rewriting or the compile fails.
// With the argument "pm": each case of pm_differential_cases.h compiled as a whole matcher
// (zelk_pm_compile, the REM dialect by ZELK_PM_PATT_USE_REM) and run over its subjects under
// each execution flag set; one line per case: the pattern's second tier ("rem", "pcre" or
// "none" for a first tier alone) and, for each run, ";" and its reports as "end,start" in
// the order the callback got them; "fail" when the compile fails.
#include <cstdio>
#include <cstring>
#include <string>

#include "pattern/zelk_dfa_internal.h"
#include "pm/zelk_pm_engines.h"
#include "pm/zelk_pm_handle.h"
#include "pm/zelk_pm_one_pattern.h"
#include "pm_differential_cases.h"
#include "rem_differential_cases.h"
#include "support/rem_compile.h"
#include "utf8_class_cases.h"
#include "zelk_rem.h"
#include "utf8_encode.h"

namespace {

// Whether the compiled ^...$ automaton accepts exactly these bytes: a walk from the initial
// state that must end on an end-anchored final.
bool accepts(zelk_dfa *d, const std::string &bytes) {
    zelk_dfa_state *s = d->initial;
    for (unsigned char b : bytes) {
        s = zelk_dfa_target_state(d, s, s->next[b]);
        if (!s)
            return false;
    }
    return (s->flags & ZELK_DFA_STATE_FINAL) != 0;
}

int utf8_classes() {
    const char hexd[] = "0123456789abcdef";
    for (const utf8_class_cases::Case &c : utf8_class_cases::cases) {
        std::string text = std::string("^") + c.pattern + "$";
        zelk_pm_one_pattern entry{};
        entry.flags = ZELK_PM_PATT_UTF8 | ZELK_PM_PATT_USE_REM;
        entry.re = zelk_pmglob_string_create(text.data(), (uint32_t)text.size(), -1, entry.flags);
        zelk_pm_error err;
        zelk_pm_error_init(&err);
        zelk_dfa *d = nullptr;
        if (entry.re && zelk_pm_utf8_RE_to_simple_RE(&entry, &err, 0) == 0)
            d = rem_compile(std::string(entry.re->pattern, entry.re->size));
        zelk_pmglob_string_destroy(entry.re);
        if (!d) {
            std::printf("fail\n");
            continue;
        }
        std::string line;
        for (uint32_t base = 0; base < 0x110000; base += 4) {
            int digit = 0;
            for (uint32_t k = 0; k < 4; k++) {
                uint32_t cp = base + k;
                if ((cp < 0xD800 || cp > 0xDFFF) && accepts(d, utf8(cp)))
                    digit |= 1 << k;
            }
            line += hexd[digit];
        }
        std::printf("%s\n", line.c_str());
        zelk_rem_destroy(d, nullptr);
    }
    return 0;
}

using Reports = std::vector<std::pair<uint32_t, int32_t>>;

int record_report(zelk_pm_h *, uint32_t, void *data, const uint8_t *, uint32_t, uint32_t end,
                  zelk_vbuf *, int *, const uint8_t info[16]) {
    int32_t start;
    std::memcpy(&start, info + 4, 4);
    static_cast<Reports *>(data)->push_back({end, start});
    return 0;
}

int no_report(zelk_pm_h *, uint32_t, void *, const uint8_t *, uint32_t, uint32_t, zelk_vbuf *,
              int *) {
    return 0;
}

int matchers() {
    for (int i = 0; i < pm_differential::kCases; i++) {
        const pm_differential::Case c = pm_differential::make_case(i);
        const std::string text = c.text();
        zelk_pm_patterns *list = zelk_pm_patterns_create();
        zelk_pm_h *pm = nullptr;
        zelk_pm_error err;
        zelk_pm_error_init(&err);
        if (list && zelk_pm_patterns_add_pattern(list, text.data(), (uint32_t)text.size(), 1,
                                                 c.rem ? ZELK_PM_PATT_USE_REM : 0) == 0)
            pm = zelk_pm_compile(list, no_report, c.comp, &err, "differential");
        zelk_pm_patterns_destroy(list);
        if (!pm) {
            std::printf("fail\n");
            continue;
        }
        zelk_pm_set_extended_match_cb(pm, record_report);
        const zelk_tier2_s &t2 = pm->elements[0].tier2;
        std::string line = !t2.handle ? "none" : t2.type == ZELK_TIER2_REM ? "rem" : "pcre";
        for (const std::string &s : c.subjects) {
            for (uint32_t flags : pm_differential::kExecFlags) {
                Reports got;
                zelk_pm_exec_ex(pm, (const uint8_t *)s.data(), (uint32_t)s.size(), nullptr, nullptr,
                                &got, flags);
                line += ";";
                for (auto [end, start] : got)
                    line += " " + std::to_string(end) + "," + std::to_string(start);
            }
        }
        std::printf("%s\n", line.c_str());
        zelk_pm_destroy(pm);
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    RemLibrary lib;
    if (!lib.ok())
        return 2;
    if (argc > 1 && std::strcmp(argv[1], "utf8") == 0)
        return utf8_classes();
    if (argc > 1 && std::strcmp(argv[1], "pm") == 0)
        return matchers();
    const int n = (int)(sizeof rem_differential::cases / sizeof rem_differential::cases[0]);
    for (int i = 0; i < n; i++) {
        const std::vector<std::string> subjects = rem_differential::subjects(i);
        for (int f = 0; f < rem_differential::kFlagSets; f++) {
            uint32_t patt = f == rem_differential::kCaseless ? ZELK_PM_PATT_CASELESS : 0;
            uint32_t comp = f == rem_differential::kDotall ? ZELK_PM_COMP_DOTALL : 0;
            zelk_dfa *d = rem_compile(rem_differential::cases[i].expr, patt, comp);
            if (!d) {
                std::printf("fail\n");
                continue;
            }
            for (const std::string &s : subjects) {
                RemRun r = rem_run(d, s);
                std::printf("%d ", r.offsets.empty() ? -1 : (int)r.offsets[0]);
            }
            std::printf("\n");
            zelk_rem_destroy(d, nullptr);
        }
    }
    return 0;
}
