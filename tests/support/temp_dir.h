// A fresh folder under /tmp for one test, removed with everything in it at the end.
#pragma once

#include <string>

class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// The whole content of a file ("" when it cannot be read), and a file written whole (its
// folders made when missing).
std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &text);
