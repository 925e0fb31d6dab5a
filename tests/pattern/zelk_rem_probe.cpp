// The REM side of the differential against PCRE (zelk_rem_oracle): compiles every case of
// rem_differential_cases.h under each flag set and prints, per case and flag set, one line of
// the first offset the row queues over each subject (-1 for none); "fail" when the compile
// fails.
#include <cstdio>

#include "rem_differential_cases.h"
#include "support/rem_compile.h"
#include "zelk_rem.h"

int main() {
    RemLibrary lib;
    if (!lib.ok())
        return 2;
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
