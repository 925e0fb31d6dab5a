// Option parsing of the command-line commands: POSIX option strings, re-entrant.
#pragma once

// The next option of argv[1..argc): its letter, or '?' for an unknown letter or a missing
// argument (':' for a missing argument when options starts with ':'), or -1 at the end.
// All state is in the caller's two words: start with *optind = 1 and *optarg = NULL and hand
// both back unchanged on every call. Parsing stops at the first word that is not an option
// ("-" alone is such a word; "--" ends the options and is skipped): the words are never
// permuted, and at the end *optind indexes the first word left.
// An option's argument is in *optarg, attached ("-ofoo") or the next word ("-o foo"). Inside a
// cluster ("-kx") *optarg carries the place in the word between calls; it means nothing for an
// option that takes no argument.
// report non-zero prints "<argv[0]>: illegal option -- c" or "...: option requires an argument
// -- c" on the usage channel, unless options starts with ':'.
int vqgetopt(int argc, char *const argv[], const char *options, int report, char **optarg,
             int *optind);
