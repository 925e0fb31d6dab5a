// UTF-8 character classes and escapes with the code points each one means, computed by hand.
// The range tests build each pattern as the REM parser does and read the rendered byte
// expression back; the REM engine's tests compare REM in UTF-8 mode against PCRE_UTF8 on the
// same patterns. Members are given for every code point; surrogates are never asked.
#pragma once

#include <cstdint>

namespace utf8_class_cases {

inline bool is_space(uint32_t c) {
    return c == 9 || c == 10 || c == 12 || c == 13 || c == 32;
}
inline bool is_digit(uint32_t c) {
    return c >= '0' && c <= '9';
}
inline bool is_word(uint32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '_';
}

struct Case {
    const char *pattern; // one class or escape, UTF-8, newline LF, no DOTALL
    bool (*member)(uint32_t code_point);
};

inline const Case cases[] = {
    {"[.]", [](uint32_t c) { return c == '.'; }},
    {"[(]", [](uint32_t c) { return c == '('; }},
    {"[$]", [](uint32_t c) { return c == '$'; }},
    {"[*]", [](uint32_t c) { return c == '*'; }},
    {"[|]", [](uint32_t c) { return c == '|'; }},
    {"[^\\s]", [](uint32_t c) { return !is_space(c); }},
    {"[^\\w]", [](uint32_t c) { return !is_word(c); }},
    {"[^\\S]", [](uint32_t c) { return is_space(c); }},
    {"[^\\D]", [](uint32_t c) { return is_digit(c); }},
    {"[5\\D]", [](uint32_t c) { return c == '5' || !is_digit(c); }},
    {".", [](uint32_t c) { return c != '\n'; }},
    {"\\\xc3\xa9", [](uint32_t c) { return c == 0xE9; }},
    {"[\\\xc3\xa9]", [](uint32_t c) { return c == 0xE9; }},
    {"[^a-c\xc3\xa9]", [](uint32_t c) { return !(c >= 'a' && c <= 'c') && c != 0xE9; }},
    {"[x\\x{e9}-\\x{101}\\d]",
     [](uint32_t c) { return c == 'x' || (c >= 0xE9 && c <= 0x101) || is_digit(c); }},
};

} // namespace utf8_class_cases
