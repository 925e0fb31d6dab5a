// POSIX getopt over the caller's state words: the place inside a cluster travels in *optarg,
// so two parsers can run interleaved and nothing is global.
#include "platform/plat_getopt.h"

#include <cstdint>
#include <cstring>

#include "platform/plat_os.h"

namespace {

// The spec entry of letter c, or NULL when c is not an option letter.
const char *find_letter(const char *spec, char c) {
    if (c == '\0' || c == ':')
        return nullptr;
    return strchr(spec, c);
}

bool takes_argument(const char *entry) {
    return entry != nullptr && entry[1] == ':';
}

// True when p is the place where the previous call stopped inside the cluster word: it lies
// past the dash and a letter of word, and the letter before it takes no argument (an attached
// argument starts right after a letter that takes one, so the two never look alike, even when
// two slots of argv hold the same text).
bool inside_cluster(const char *word, const char *p, const char *spec) {
    if (word == nullptr || p == nullptr || word[0] != '-')
        return false;
    uintptr_t w = reinterpret_cast<uintptr_t>(word), q = reinterpret_cast<uintptr_t>(p);
    if (q < w + 2 || q >= w + strlen(word))
        return false;
    return !takes_argument(find_letter(spec, p[-1]));
}

void report_error(int report, bool quiet, char *const argv[], const char *what, char c) {
    if (report == 0 || quiet)
        return;
    const char *program = argv[0] != nullptr ? argv[0] : "";
    plat_print(PLAT_CHANNEL_USAGE, "%s: %s -- %c\n", program, what, c);
}

} // namespace

int vqgetopt(int argc, char *const argv[], const char *options, int report, char **optarg,
             int *optind) {
    if (argv == nullptr || options == nullptr || optarg == nullptr || optind == nullptr)
        return -1;
    const bool quiet = options[0] == ':';
    const char *spec = quiet ? options + 1 : options;
    int ind = *optind < 1 ? 1 : *optind;

    const char *place;
    if (ind < argc && inside_cluster(argv[ind], *optarg, spec)) {
        place = *optarg;
    } else {
        *optarg = nullptr;
        const char *word = ind < argc ? argv[ind] : nullptr;
        if (word == nullptr || word[0] != '-' || word[1] == '\0') {
            *optind = ind;
            return -1;
        }
        if (word[1] == '-' && word[2] == '\0') {
            *optind = ind + 1;
            return -1;
        }
        place = word + 1;
    }

    const char c = *place++;
    const char *entry = find_letter(spec, c);
    if (takes_argument(entry)) {
        if (*place != '\0') {
            *optarg = const_cast<char *>(place);
            *optind = ind + 1;
        } else if (ind + 1 < argc && argv[ind + 1] != nullptr) {
            *optarg = argv[ind + 1];
            *optind = ind + 2;
        } else {
            *optarg = nullptr;
            *optind = ind + 1;
            report_error(report, quiet, argv, "option requires an argument", c);
            return quiet ? ':' : '?';
        }
        return c;
    }
    // A letter without argument, known or not: stay in the word while it has letters left.
    if (*place != '\0') {
        *optarg = const_cast<char *>(place);
        *optind = ind;
    } else {
        *optarg = nullptr;
        *optind = ind + 1;
    }
    if (entry == nullptr) {
        report_error(report, quiet, argv, "illegal option", c);
        return '?';
    }
    return c;
}
