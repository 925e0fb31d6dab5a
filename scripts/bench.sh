#!/usr/bin/env bash
# Installs what is missing, builds Release and runs every benchmark under bench/.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
zelk_ensure_deps
build=${ZELK_BUILD_DIR:-$zelk_root/build-release}
cmake -S "$zelk_root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZELK_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "$(zelk_jobs)"
shopt -s nullglob
# A benchmark that misses its target exits non-zero; the others still run, and the script
# reports the misses at the end.
ran=0
missed=()
for b in "$build"/bench/*_bench; do
    echo "== $(basename "$b")"
    "$b" "$@" || missed+=("$(basename "$b")")
    ran=1
done
[ $ran = 1 ] || echo "no benchmarks built yet"
if [ ${#missed[@]} -gt 0 ]; then
    echo "missed a target or failed: ${missed[*]}"
    exit 1
fi
