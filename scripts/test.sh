#!/usr/bin/env bash
# Installs what is missing, builds the library and its tests, and runs them.
# ZELK_BUILD_DIR picks the build folder (default build/), ZELK_SANITIZE=1 adds ASan and UBSan,
# ZELK_SANITIZE=thread builds with ThreadSanitizer instead.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
zelk_ensure_deps
build=${ZELK_BUILD_DIR:-$zelk_root/build}
args=(-DCMAKE_BUILD_TYPE=${ZELK_BUILD_TYPE:-RelWithDebInfo})
case "${ZELK_SANITIZE:-0}" in
0) args+=(-DZELK_SANITIZE=OFF -DZELK_TSAN=OFF) ;;
1) args+=(-DZELK_SANITIZE=ON -DZELK_TSAN=OFF) ;;
thread) args+=(-DZELK_SANITIZE=OFF -DZELK_TSAN=ON) ;;
*)
    echo "ZELK_SANITIZE: 0, 1 or thread, not ${ZELK_SANITIZE}"
    exit 1
    ;;
esac
cmake -S "$zelk_root" -B "$build" "${args[@]}" >/dev/null
cmake --build "$build" -j "$(zelk_jobs)"
cd "$build"
ctest --output-on-failure -j "$(zelk_jobs)" --timeout 600
