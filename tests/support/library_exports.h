// What the shared library exports, read with `nm -D --defined-only` (tests pass ZELK_SO_PATH).
#pragma once

#include <map>
#include <set>
#include <string>

// name -> address; empty (with a test failure) when nm cannot be run.
std::map<std::string, std::string> library_exports(const char *so_path);
std::set<std::string> library_export_names(const char *so_path);
// The exported names that start with prefix.
std::set<std::string> library_export_names(const char *so_path, const std::string &prefix);
