#!/usr/bin/env bash
# The fuzz stage of CI: the fuzz build, then every target from its seeds with a fixed seed,
# at most 3 at once, ZELK_FUZZ_SECONDS each (default 20), shrunk so that the runs fit in
# the stage's 10 minutes but never below 10 s. Fails on any finding (crash, leak, sanitizer
# report, slow unit: each printed as a path and in base64) and on a target that did not run.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
mapfile -t targets < <(zelk_fuzz_targets)
[ ${#targets[@]} -gt 0 ] || {
    echo "no fuzz targets"
    exit 1
}
# A target file left out of the list would never run.
for f in "$zelk_root"/tests/fuzz/*_fuzz.cpp; do
    name=$(basename "$f" _fuzz.cpp)
    printf '%s\n' "${targets[@]}" | grep -qx "$name" || {
        echo "tests/fuzz/${name}_fuzz.cpp is not in tests/fuzz/targets.txt"
        exit 1
    }
done
zelk_ensure_deps
zelk_fuzz_build
build=$(zelk_fuzz_build_dir)
parallel=3
budget=600
seconds=${ZELK_FUZZ_SECONDS:-20}
fit=$((budget * parallel / ${#targets[@]}))
[ "$seconds" -gt "$fit" ] && seconds=$fit
[ "$seconds" -lt 10 ] && seconds=10
echo "fuzzing ${#targets[@]} targets for ${seconds} s each, $parallel at once"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Findings stay after the run, beside the build, for scripts/fuzz.sh to replay.
findings=$build/fuzz-findings
rm -rf "$findings"

run_one() {
    local t=$1 dir=$work/$1 rc=0
    mkdir -p "$dir/corpus" "$findings/$t"
    "$build/tests/fuzz/fuzz_$t" -seed=1 -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=25 \
        -print_final_stats=1 -artifact_prefix="$findings/$t/" "$dir/corpus" \
        "$build/fuzz-seeds/$t" >"$dir/log" 2>&1 || rc=$?
    echo "$rc" >"$dir/rc"
}

for t in "${targets[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do
        wait -n || true
    done
    run_one "$t" &
done
wait

failed=0
printf '%-28s %12s %10s  %s\n' target runs exec/s result
for t in "${targets[@]}"; do
    dir=$work/$t
    rc=$(cat "$dir/rc" 2>/dev/null || echo missing)
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" 2>/dev/null | tail -1)
    speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$dir/log" 2>/dev/null | tail -1)
    result=ok
    if [ "$rc" != 0 ]; then
        result="failed ($rc)"
    elif [ -z "$runs" ] || [ "$runs" -eq 0 ]; then
        result="did not run"
    fi
    printf '%-28s %12s %10s  %s\n' "$t" "${runs:-0}" "${speed:-0}" "$result"
    if [ "$result" != ok ]; then
        failed=1
        echo "---- $t: the fuzzer's last lines"
        tail -n 60 "$dir/log" || true
        for f in "$findings/$t"/*; do
            [ -f "$f" ] && zelk_fuzz_show_input "$f"
        done
        echo "---- replay: scripts/fuzz.sh $t FILE (the path above, or its base64 decoded into FILE)"
    fi
done
exit $failed
