// Stand-ins for the acceleration tools (nvuelg, ztaccel): scripts of those names first on
// PATH. Each run appends its program name and arguments, one per line, to a log the test
// reads; "nvuelg get_debug_file_path" prints the path the test chose.
#pragma once

#include <string>
#include <vector>

#include "support/temp_dir.h"

class FakeTools {
  public:
    // installed false: PATH holds only an empty folder, so the tools cannot be found.
    explicit FakeTools(const std::string &debug_file_path = "/var/log/nvu_debug.file",
                       bool installed = true);
    ~FakeTools(); // restores PATH
    FakeTools(const FakeTools &) = delete;
    FakeTools &operator=(const FakeTools &) = delete;

    // Every run so far, in order: the program name, then its arguments.
    std::vector<std::vector<std::string>> runs() const;
    const std::string &dir() const { return dir_.path(); }

  private:
    TempDir dir_;
    std::string log_;
    std::string saved_path_;
    bool had_path_ = false;
};
