#!/usr/bin/env bash
# zelk-scan as a new user runs it: the samples give the golden output at every chunk size,
# and bad pattern files, bad options and missing files give their exit codes and messages.
# Arguments: the program, the samples' folder, the library's version.
set -u
scan=$1
here=$2
version=$3
source "$(dirname "${BASH_SOURCE[0]}")/../../tests/support/shell_checks.sh"

# Runs zelk-scan from the samples' folder, so that output names the files as a user types
# them; stdout, stderr and the status go to $work/out, $work/err and $status.
run() {
    (cd "$here" && "$scan" "$@") >"$work/out" 2>"$work/err"
    status=$?
}

expect_status() {
    [ "$status" -eq "$1" ] || fail "$2: exit $status, expected $1 ($(cat "$work/err"))"
}

run sample.patterns sample.txt
expect_status 0 "samples"
cmp -s "$work/out" "$here/sample.expected" || fail "samples: output differs from sample.expected"
grep -q "^zelk-scan: .* matches$" "$work/err" || fail "samples: no summary on stderr"

for size in 1 7 13 4096; do
    run --chunk-size "$size" sample.patterns sample.txt
    expect_status 0 "chunk size $size"
    cmp -s "$work/out" "$here/sample.expected" || fail "chunk size $size: output differs"
done

# Words only: the word matcher, whole words at every chunk size.
for size in 1 7 default; do
    if [ "$size" = default ]; then run sample.words sample.txt; else run --chunk-size "$size" sample.words sample.txt; fi
    expect_status 0 "words, chunk size $size"
    cmp -s "$work/out" "$here/sample.words.expected" || fail "words, chunk size $size: output differs"
done

# A pattern file whose line 3 PCRE refuses, in a folder of its own under the same name.
mkdir -p "$work/bad"
awk 'NR == 3 { print "e:abc(?<=a+)d"; next } { print }' "$here/sample.patterns" \
    >"$work/bad/sample.patterns"
(cd "$work/bad" && "$scan" sample.patterns "$here/sample.txt") >"$work/out" 2>"$work/err"
status=$?
expect_status 1 "bad line 3"
grep -q "^sample.patterns:3: lookbehind assertion is not fixed length$" "$work/err" ||
    fail "bad line 3: no 'sample.patterns:3:' with PCRE's text ($(cat "$work/err"))"
[ -s "$work/out" ] && fail "bad line 3: printed matches"

printf 's:abc\nq:def\n' >"$work/unknown.patterns"
run "$work/unknown.patterns" sample.txt
expect_status 1 "unknown type"
grep -q "unknown.patterns:2: " "$work/err" || fail "unknown type: line not named"

printf 's:abc\nw:def\n' >"$work/mixed.patterns"
run "$work/mixed.patterns" sample.txt
expect_status 1 "word and string"
grep -q "mixed.patterns:2: words cannot be mixed" "$work/err" || fail "mix: not refused"

run sample.patterns no-such-file.txt sample.txt
expect_status 2 "missing file"
grep -q "^zelk-scan: no-such-file.txt: No such file or directory$" "$work/err" ||
    fail "missing file: message"
cmp -s "$work/out" "$here/sample.expected" || fail "missing file: the other file was not scanned"

# A file without matches: nothing printed, a summary of 0, exit 0.
printf 's:no such text anywhere\n' >"$work/none.patterns"
run "$work/none.patterns" sample.txt
expect_status 0 "no matches"
[ -s "$work/out" ] && fail "no matches: printed matches"
grep -q "^zelk-scan: .* 0 matches$" "$work/err" || fail "no matches: no summary ($(cat "$work/err"))"

run --chunk-size 0 sample.patterns sample.txt
expect_status 1 "chunk size 0"
run sample.patterns
expect_status 1 "no input file"

# --help and --version answer on stdout and exit 0; an unknown option is a usage error.
run --help
expect_status 0 "--help"
grep -q "^usage: zelk-scan \[--chunk-size N\] PATTERNS FILE\.\.\.$" "$work/out" ||
    fail "--help: no usage on stdout"
tr '\n' ' ' <"$work/out" |
    grep -q "0 every file scanned, 1 usage or pattern error, 2 a file could not *be read" ||
    fail "--help: no exit codes"
[ -s "$work/err" ] && fail "--help: wrote to stderr"
run --version
expect_status 0 "--version"
[ "$(cat "$work/out")" = "zelk-scan $version" ] || fail "--version: printed '$(cat "$work/out")'"
for opt in --bogus -x --chunk-size=7; do
    run "$opt" sample.patterns sample.txt
    expect_status 1 "unknown option $opt"
    grep -q "^usage: zelk-scan " "$work/err" || fail "unknown option $opt: no usage on stderr"
    [ -s "$work/out" ] && fail "unknown option $opt: printed to stdout"
done
# "--" ends the options.
run --chunk-size 7 -- sample.patterns sample.txt
expect_status 0 "--"
cmp -s "$work/out" "$here/sample.expected" || fail "--: output differs"

finish zelk-scan
