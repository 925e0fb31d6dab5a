// Temporary folders and whole-file helpers for tests.
#include "support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

// Gives a test its own folder and reads or writes whole files. When mkdtemp fails the test is
// marked failed and path_ falls back to /tmp.
TempDir::TempDir() {
    char name[] = "/tmp/zelk_test_XXXXXX";
    const char *made = mkdtemp(name);
    EXPECT_NE(made, nullptr) << "mkdtemp";
    path_ = made != nullptr ? made : "/tmp";
}

TempDir::~TempDir() {
    // The shared fallback folder must never be removed.
    if (path_ != "/tmp") {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::string &path, const std::string &text) {
    // A folder error is not reported here; the stream check below catches an unwritable file.
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    EXPECT_TRUE(out.good()) << path;
}
