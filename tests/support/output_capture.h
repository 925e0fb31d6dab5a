// Captures what the library prints (debug printer, error output, the commands' standard
// output and standard error) for exact assertions.
#pragma once

#include <string>
#include <string_view>

class OutputCapture {
  public:
    OutputCapture();  // starts capturing; nothing reaches stderr meanwhile
    ~OutputCapture(); // restores stderr
    OutputCapture(const OutputCapture &) = delete;
    OutputCapture &operator=(const OutputCapture &) = delete;

    std::string text() const;   // everything, in order
    std::string debug() const;  // the debug printer's text alone
    std::string errors() const; // the error output's text alone
    std::string out() const;    // the commands' standard output alone
    std::string usage() const;  // the commands' standard error (usage texts) alone
    bool contains(std::string_view needle) const {
        return text().find(needle) != std::string::npos;
    }
    void clear();

  private:
    std::string all_, debug_, errors_, out_, usage_;
    static void sink(int channel, const char *text, void *ctx);
};
