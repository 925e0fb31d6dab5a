// Reads the shared library's dynamic symbol table once per call through nm.
#include "support/library_exports.h"

#include <cstdio>
#include <sstream>

#include <gtest/gtest.h>

// Lists a shared library's exports by running nm and splitting its lines into address, type and
// name, with the address kept as text. The name lists are both built from that map, so each call
// runs nm again. A failed start or nonzero exit is recorded as a test failure, and the names read
// so far are still returned.
std::map<std::string, std::string> library_exports(const char *so_path) {
    std::map<std::string, std::string> names;
    const std::string cmd = std::string("nm -D --defined-only '") + so_path + "'";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) {
        ADD_FAILURE() << "cannot run " << cmd;
        return names;
    }
    char line[4096];
    while (fgets(line, sizeof line, p)) {
        std::istringstream fields(line);
        std::string address, type, name;
        if (fields >> address >> type >> name)
            names[name] = address;
    }
    EXPECT_EQ(pclose(p), 0) << cmd;
    return names;
}

std::set<std::string> library_export_names(const char *so_path) {
    std::set<std::string> names;
    for (const auto &entry : library_exports(so_path))
        names.insert(entry.first);
    return names;
}

std::set<std::string> library_export_names(const char *so_path, const std::string &prefix) {
    std::set<std::string> names;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    for (const auto &entry : library_exports(so_path))
        if (entry.first.rfind(prefix, 0) == 0)
            names.insert(entry.first);
    return names;
}
