// REM compilation helpers for tests and benchmarks.
#include "support/rem_compile.h"

#include "pm/zelk_pm_engines.h"
#include "support/dfa_builders.h"
#include "support/test_host.h"
#include "zelk_apps.h"
#include "zelk_queue.h"
#include "zelk_rem.h"

// Brings the library up on a TestHost and turns text into a tier-2 automaton that can be run over
// one buffer. RemLibrary must be alive and ok() before the compile helpers are used, since
// start-up creates the states table. rem_compile wraps the text in a pattern string for
// rem_compile_string, and rem_run executes the result and copies out what was queued.
RemLibrary::RemLibrary() : host_(std::make_unique<TestHost>()) {
    ok_ = zelk_apps_init(host_->table()) == 0;
}

RemLibrary::~RemLibrary() {
    // Fini pairs only with a successful init. It runs before host_ is released, so the callback
    // table still exists.
    if (ok_)
        zelk_apps_fini();
}

zelk_dfa *rem_compile(const std::string &text, uint32_t patt_flags, uint32_t comp_flags,
                      zelk_pm_error *err) {
    zelk_pmglob_string *s =
        zelk_pmglob_string_create(text.data(), (uint32_t)text.size(), -1, patt_flags);
    if (!s)
        return nullptr;
    zelk_dfa *dfa = rem_compile_string(s, patt_flags, comp_flags, err);
    zelk_pmglob_string_destroy(s);
    return dfa;
}

zelk_dfa *rem_compile_string(zelk_pmglob_string *s, uint32_t patt_flags, uint32_t comp_flags,
                             zelk_pm_error *err) {
    zelk_pm_error local;
    // The request always carries an error object, and without a caller's one its contents are lost
    // on return.
    if (!err)
        err = zelk_pm_error_init(&local);
    zelk_tier2_compile_params p{};
    p.pattern = s;
    p.comp_flags = comp_flags;
    p.patt_flags = patt_flags;
    p.err = err;
    return static_cast<zelk_dfa *>(zelk_rem_compile(&p));
}

RemRun rem_run(zelk_dfa *dfa, const std::string &data, uint32_t exec_flags) {
    RemRun r;
    const uint8_t *bufs[1] = {reinterpret_cast<const uint8_t *>(data.data())};
    uint32_t lens[1] = {(uint32_t)data.size()};
    zelk_queue *q = nullptr;
    r.rc = zelk_tier2_table[ZELK_TIER2_REM].exec(dfa, bufs, lens, 1, nullptr, 0, &q, exec_flags,
                                                 nullptr);
    // The records are copied out before the queue is cleaned up.
    for (const MatchRecord &m : queue_records(q)) {
        r.offsets.push_back(m.offset);
        r.ids.push_back(m.id);
    }
    zelk_queue_cleanup(q);
    return r;
}
