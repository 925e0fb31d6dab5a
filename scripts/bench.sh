#!/usr/bin/env bash
# Installs what is missing, builds Release and runs every benchmark under bench/.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
zelk_ensure_deps
build=${ZELK_BUILD_DIR:-$zelk_root/build-release}
cmake -S "$zelk_root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZELK_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "$(zelk_jobs)"
shopt -s nullglob
ran=0
for b in "$build"/bench/*_bench; do
    echo "== $(basename "$b")"
    "$b" "$@"
    ran=1
done
[ $ran = 1 ] || echo "no benchmarks built yet"
