// Shared pieces of the ruledb tests: byte builders of the rule-state forms (elements, block
// forms and database forms, little-endian, with zero pointer slots as the writers emit them)
// and a capture of the modules' messages.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/plat_os.h"
#include "support/output_capture.h"
#include "zelk_us_adaptor.h"

namespace rdb {

// The block sets' and PM sets' messages (Z_PM) and the databases' (Z_KW) printable at level,
// captured; the topics go again on scope exit.
struct Printed {
    explicit Printed(int level = ZELK_DEBUG_SEVERITY_ERR) {
        tdAddTopic("Z_PM", level, 5);
        tdAddTopic("Z_KW", level, 5);
    }
    ~Printed() { plat_td_reset(); }
    bool has(const std::string &text) const { return out.contains(text); }
    OutputCapture out;
};

using Bytes = std::vector<uint8_t>;

inline void put16(Bytes &b, uint16_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
inline void put32(Bytes &b, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b.push_back(uint8_t(v >> (8 * i)));
}
inline void put(Bytes &b, const Bytes &more) {
    b.insert(b.end(), more.begin(), more.end());
}
inline uint32_t get32(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// zelk_state_s: id, 6 zero bytes, 8-byte slot, name, NUL.
inline Bytes state(uint16_t id, const std::string &name) {
    Bytes b;
    put16(b, id);
    b.resize(16, 0);
    b.insert(b.end(), name.begin(), name.end());
    b.push_back(0);
    return b;
}

// zelk_state_group_s: id, 0, n, 8-byte slot, then the ids (n may claim more than given).
inline Bytes group(uint16_t id, const std::vector<uint16_t> &states, int64_t n = -1) {
    Bytes b;
    put16(b, id);
    put16(b, 0);
    put32(b, n < 0 ? uint32_t(states.size()) : uint32_t(n));
    b.resize(16, 0);
    for (uint16_t s : states)
        put16(b, s);
    return b;
}

// zelk_inspect_func_s: id, group, engine type, 0, 8-byte slot, name, NUL.
inline Bytes func(uint32_t id, uint32_t group_id, uint32_t engine, const std::string &name) {
    Bytes b;
    put32(b, id);
    put32(b, group_id);
    put32(b, engine);
    b.resize(24, 0);
    b.insert(b.end(), name.begin(), name.end());
    b.push_back(0);
    return b;
}

// A flat block form: L, then the elements.
inline Bytes block(const std::vector<Bytes> &elements) {
    Bytes body;
    for (const Bytes &e : elements)
        put(body, e);
    Bytes b;
    put32(b, uint32_t(body.size()));
    put(b, body);
    return b;
}

// The states database's flat form (T computed unless given).
inline Bytes states_form(uint32_t version, uint16_t last_state, uint16_t last_group,
                         uint16_t last_key, const Bytes &states, const Bytes &groups,
                         const Bytes &keys, const Bytes &group_states, int64_t total = -1) {
    Bytes b;
    put32(b, 0);
    put32(b, version);
    put16(b, last_state);
    put16(b, last_group);
    put16(b, last_key);
    put(b, states);
    put(b, groups);
    put(b, keys);
    put(b, group_states);
    const uint32_t t = total < 0 ? uint32_t(b.size()) : uint32_t(total);
    std::memcpy(b.data(), &t, 4);
    return b;
}

// The inspection database's flat form.
inline Bytes inspect_form(uint32_t last_func_id, const std::vector<Bytes> &funcs) {
    Bytes body = block(funcs);
    Bytes b;
    put32(b, uint32_t(16 + body.size() - 4));
    put32(b, last_func_id);
    put(b, body);
    put32(b, 0);
    return b;
}

} // namespace rdb
