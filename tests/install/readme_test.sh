#!/usr/bin/env bash
# The README shows the code the build compiles: each block between "<!-- file: PATH -->" and
# "<!-- end of file -->" is PATH inside a code fence, and the quick start it shows runs and
# prints its expected output. Arguments: the source folder, the quick start built here.
set -u
src=$1
quick_start=$2
source "$(dirname "${BASH_SOURCE[0]}")/../support/shell_checks.sh"

# Block n of the README goes to $work/block.n, its path to line n of $work/paths.
touch "$work/paths"
awk -v dir="$work" '
    /^<!-- file: [^ ]+ -->$/ {
        if (path != "") { print "README: block of " path " not closed"; bad = 1 }
        path = substr($0, 12, length($0) - 15)
        ++n
        print path >> (dir "/paths")
        printf "" > (dir "/block." n)
        next
    }
    /^<!-- end of file -->$/ {
        if (path == "") { print "README: end marker without a block"; bad = 1 }
        path = ""
        next
    }
    path != "" { print > (dir "/block." n) }
    END {
        if (path != "") { print "README: block of " path " not closed"; bad = 1 }
        exit bad
    }
' "$src/README.md" || fail "README: markers do not pair"

for required in examples/quick_start/quick_start.c examples/quick_start/CMakeLists.txt; do
    grep -qxF "$required" "$work/paths" || fail "README: no block of $required"
done

n=0
while read -r path; do
    n=$((n + 1))
    block=$work/block.$n
    if ! head -n 1 "$block" | grep -q '^```' || [ "$(tail -n 1 "$block")" != '```' ]; then
        fail "README: the block of $path is not one code fence"
        continue
    fi
    if [ ! -f "$src/$path" ]; then
        fail "README: $path does not exist"
        continue
    fi
    sed '1d;$d' "$block" >"$work/code"
    diff -u "$src/$path" "$work/code" >"$work/diff" ||
        fail "README: the block of $path differs from the file: $(cat "$work/diff")"
done <"$work/paths"

"$quick_start" >"$work/out" 2>"$work/err"
status=$?
[ "$status" -eq 0 ] || fail "quick start: exit $status ($(cat "$work/err"))"
cmp -s "$work/out" "$src/examples/quick_start/quick_start.expected" ||
    fail "quick start: output differs from quick_start.expected: $(cat "$work/out")"

finish README
