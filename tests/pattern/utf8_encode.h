// UTF-8 bytes of a code point, for tests and oracles that build subjects by code point
// (header-only: the PCRE oracles link no test support).
#pragma once

#include <cstdint>
#include <string>

inline void put_utf8(std::string &s, uint32_t cp) {
    if (cp < 0x80) {
        s += char(cp);
    } else if (cp < 0x800) {
        s += char(0xC0 | cp >> 6);
        s += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        s += char(0xE0 | cp >> 12);
        s += char(0x80 | (cp >> 6 & 0x3F));
        s += char(0x80 | (cp & 0x3F));
    } else {
        s += char(0xF0 | cp >> 18);
        s += char(0x80 | (cp >> 12 & 0x3F));
        s += char(0x80 | (cp >> 6 & 0x3F));
        s += char(0x80 | (cp & 0x3F));
    }
}

inline std::string utf8(uint32_t cp) {
    std::string s;
    put_utf8(s, cp);
    return s;
}
