// Counting stub engines for the matcher core's tables: every slot counts its calls and
// answers as programmed; compile and deserialise make small handles that destroy frees.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "pm/zelk_pm_engines.h"

struct FakeEngineState {
    int calls[17] = {};  // per slot of the row's record
    int init_result = 0; // what the fake init answers (0 registers the record)
    bool compile_fails = false;
    bool deserialize_fails = false;
    int exec_result = 0;
    int valid = 1;
    std::function<void(zelk_pm_exec_opq *)> on_exec; // runs inside the exec slot
    uint32_t image_byte = 0;                         // deserialise reads this many bytes (0: none)
    bool duplicate_fails = false;
    int decompile_len = 0;      // the length decompile_size reports
    int decompile_result = 0;   // what decompile answers
    std::string decompile_text; // what decompile writes (cut to the buffer, NUL-ended)
};

// A handle made by a fake compile or deserialise.
struct FakeHandle {
    int tier, row;
    zelk_pm_stats_common stats;
};

FakeEngineState &fake_tier1(int row);
FakeEngineState &fake_tier2(int row);
// The counting records, named like the rows they stand in for.
zelk_tier1_ops fake_tier1_ops(int row);
zelk_tier2_ops fake_tier2_ops(int row);
// A handle of a row, outside any matcher (free it with the row's destroy slot).
FakeHandle *fake_handle(int tier, int row);

// While alive, every row's {init, fini} is a fake that logs "init <name>"/"fini <name>",
// answers init_result and registers the counting record; counters start at zero. The
// destructor puts the build's engines back.
class FakeEngines {
  public:
    FakeEngines();
    ~FakeEngines();
    FakeEngines(const FakeEngines &) = delete;
    FakeEngines &operator=(const FakeEngines &) = delete;
    static std::vector<std::string> &log();
};
