// Literal engines for the matcher core's tests: a first tier that finds its strings by plain
// search (over history and buffer, folding case and digits as its flags say, honouring
// masks), and second tiers that read the core's literal text (alternatives joined by '|',
// \xHH escapes, '^' and '$'): a PCRE-like row reporting through on_match, a REM-like row
// queueing its matches, and a KW row that names an LSS as programmed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pm/zelk_pm_engines.h"

struct LiteralEngineKnobs {
    int tier1_exec_result = 0;        // non-zero: the first tier returns it without scanning
    bool tier1_refuses_empty = true;  // as the thin NFA: empty input fails
    int tier1_calls = 0;              // exec calls
    std::vector<uint32_t> tier1_lens; // length of each scanned buffer
    int tier2_calls = 0;
    std::vector<uint32_t> tier2_starts; // start offset of each second-tier run
    std::vector<uint32_t> tier2_lens;   // length of buffer 0 of each run
    // KW row: the LSS its compile names (has_lss false: none), and its part.
    bool kw_names_lss = true;
    std::string kw_lss = "abc";
    uint32_t kw_lss_part = 0;
    bool tier1_queues_bad_id = false; // also queue a hit of id = its string count
};
LiteralEngineKnobs &literal_knobs();

// While alive: the thin NFA row, the PCRE, REM and KW rows are the literal engines (WM and
// DOMAIN keep their placeholders) and the matcher core runs. The destructor shuts the core
// down and puts the build's engines back.
class LiteralEngines {
  public:
    LiteralEngines();
    ~LiteralEngines();
    LiteralEngines(const LiteralEngines &) = delete;
    LiteralEngines &operator=(const LiteralEngines &) = delete;
    bool ok() const { return ok_; }

  private:
    bool ok_ = false;
};

// A literal first-tier handle of the given strings (id i for strings[i]), for fixtures that
// place parts by hand. Free it with the thin NFA row's destroy slot.
void *literal_tier1_handle(const std::vector<std::string> &strings, const std::vector<int> &ids);
