# Shared by the shell tests; sourced. A scratch folder $work removed at exit, fail to count a
# failed check, finish to end the test with its verdict.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# finish NAME: "NAME: all checks passed" and status 0, or status 1 after the FAIL lines.
finish() {
    [ "$failures" -eq 0 ] && echo "$1: all checks passed"
    exit $((failures > 0))
}
