// Prints the UTF-8 rewriting of expressions for zelk_pm_utf8_oracle, which checks them with
// the system's PCRE and so may not link this library (it carries a private PCRE of its own).
// Usage: zelk_pm_utf8_probe rem|pcre HEX... ; one line per expression: the rewritten text in
// hex, or "-" when the rewriting fails.
#include <cstdio>
#include <cstring>
#include <string>

#include "pm/zelk_pm_one_pattern.h"
#include "zelk_pm.h"

namespace {

std::string from_hex(const char *hex) {
    std::string out;
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) {
        char byte[3] = {hex[i], hex[i + 1], 0};
        out += char(std::strtoul(byte, nullptr, 16));
    }
    return out;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2 || zelk_pm_utf8_init() != 0)
        return 2;
    uint32_t flags =
        ZELK_PM_PATT_UTF8 | (std::strcmp(argv[1], "rem") == 0 ? ZELK_PM_PATT_USE_REM : 0);
    for (int i = 2; i < argc; i++) {
        std::string text = from_hex(argv[i]);
        zelk_pm_one_pattern entry{};
        entry.flags = flags;
        entry.re = zelk_pmglob_string_create(text.data(), uint32_t(text.size()), 0, flags);
        zelk_pm_error err;
        zelk_pm_error_init(&err);
        if (!entry.re || zelk_pm_utf8_RE_to_simple_RE(&entry, &err, 0) != 0) {
            std::printf("-\n");
        } else {
            for (uint32_t k = 0; k < entry.re->size; k++)
                std::printf("%02x", uint8_t(entry.re->pattern[k]));
            std::printf("\n");
        }
        zelk_pmglob_string_destroy(entry.re);
    }
    zelk_pm_special_chars_fini();
    return 0;
}
