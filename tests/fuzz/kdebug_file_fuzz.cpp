// Saved kernel debug buffers read back by "ctl kdebug -i FILE", in reads of 1 KiB or of the
// default size, printed with each time mode. The default size clears megabytes per call, so
// one input in eight takes it (files this small differ from 1 KiB reads only past 1 KiB).
// Input: u8 option set (bits 0-2 all clear: default size; bit 3: a time mode), the file to
// the end.
#include <unistd.h>

#include "fuzz/fuzz_kdebug.h"
#include "fuzz/fuzz_management.h"
#include "fuzz/fuzz_target.h"
#include "zelk_debug.h"

ZELK_FUZZ_SEEDS(out) {
    int n = 0;
    for (const std::string &b : fuzz_kdebug_buffers())
        for (uint8_t options : {0, 1, 8, 9})
            out.add("file" + std::to_string(n++), FuzzSeed().u8(options).bytes(b));
}

ZELK_FUZZ_TARGET(data, size) {
    const std::string &root = fuzz_product_root();
    static const std::string path = root + "/kdebug.in." + std::to_string(getpid());
    FuzzBalance balance;
    FuzzInput in(data, size);
    const uint8_t options = in.u8();
    const bool small_reads = options & 7;
    fuzz_write_file(path, in.rest());
    fuzz_host_reset();
    // Only valid words: a bad option ends the process, as the command line's contract says.
    std::vector<std::string> words = {"-i", path};
    if (small_reads)
        words.insert(words.begin(), {"-b", "1"});
    if (options & 8)
        words.push_back(small_reads ? "-T" : "-t");
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    zelk_kdebug_command(static_cast<int>(words.size()), argv.data(), 1);
    return 0;
}
