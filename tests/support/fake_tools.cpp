// The acceleration tools as shell scripts that only record how they were run.
#include "support/fake_tools.h"

#include <sys/stat.h>

#include <cstdlib>
#include <sstream>

namespace {

// A single-quoted shell word: the text the script prints or writes to, exactly.
std::string quoted(const std::string &text) {
    // Nothing is expanded between single quotes, and a quote itself needs the word closed, an
    // escaped quote and the word reopened: it's becomes 'it'\''s'.
    std::string q = "'";
    for (char c : text)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

void write_script(const std::string &path, const std::string &name, const std::string &log,
                  const std::string &debug_file_path) {
    // The braces send the name line and the argument lines through one append redirection. The
    // leading @ marks where a run starts, which is how runs() splits the log.
    std::string body = "#!/bin/sh\n{ printf '@%s\\n' " + quoted(name) +
                       "; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } >> " + quoted(log) +
                       "\n";
    // Without the explicit exit 0, the failed test would become the script's status for every
    // other subcommand.
    if (name == "nvuelg")
        body += "[ \"$1\" = get_debug_file_path ] && printf '%s\\n' " + quoted(debug_file_path) +
                "\nexit 0\n";
    write_file(path, body);
    chmod(path.c_str(), 0700);
}

} // namespace

FakeTools::FakeTools(const std::string &debug_file_path, bool installed) {
    log_ = dir_ / "runs.log";
    const std::string bin = dir_ / "bin";
    mkdir(bin.c_str(), 0700);
    if (installed) {
        write_script(bin + "/nvuelg", "nvuelg", log_, debug_file_path);
        write_script(bin + "/ztaccel", "ztaccel", log_, debug_file_path);
    }
    const char *path = getenv("PATH");
    // An unset PATH is remembered apart from an empty one, so that the destructor can unset it
    // again.
    had_path_ = path != nullptr;
    saved_path_ = path != nullptr ? path : "";
    // The colon is added only together with an old PATH, because an empty entry at the end would
    // mean the current directory.
    const std::string rest = installed && had_path_ ? ":" + saved_path_ : "";
    setenv("PATH", (bin + rest).c_str(), 1);
}

FakeTools::~FakeTools() {
    if (had_path_)
        setenv("PATH", saved_path_.c_str(), 1);
    else
        unsetenv("PATH");
}

std::vector<std::vector<std::string>> FakeTools::runs() const {
    std::vector<std::vector<std::string>> runs;
    std::istringstream in(read_file(log_));
    for (std::string line; std::getline(in, line);) {
        // A run of nvuelg with the argument get_debug_file_path is logged as two lines and comes
        // back as {"nvuelg", "get_debug_file_path"}. Lines ahead of the first marker are dropped.
        if (!line.empty() && line[0] == '@')
            runs.push_back({line.substr(1)});
        else if (!runs.empty())
            runs.back().push_back(line);
    }
    return runs;
}
