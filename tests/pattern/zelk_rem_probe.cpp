// The REM side of the differential against PCRE (zelk_rem_oracle): compiles every case of
// rem_differential_cases.h under each flag set and prints, per case and flag set, one line of
// the first offset the row queues over each subject (-1 for none); "fail" when the compile
// fails.
// With the argument "utf8": each class of utf8_class_cases.h as the UTF-8 expression
// ^class$, rewritten into bytes and compiled by REM; one line per class of hex digits, bit
// (cp % 4) of digit cp / 4 set when the code point cp (surrogates skipped, as 0) matches;
// "fail" when the rewriting or the compile fails.
#include <cstdio>
#include <cstring>
#include <string>

#include "pattern/zelk_dfa_internal.h"
#include "pm/zelk_pm_one_pattern.h"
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

} // namespace

int main(int argc, char **argv) {
    RemLibrary lib;
    if (!lib.ok())
        return 2;
    if (argc > 1 && std::strcmp(argv[1], "utf8") == 0)
        return utf8_classes();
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
