#!/usr/bin/env bash
# Installs what is missing, builds the library and zelk-scan, and scans the samples.
# ZELK_BUILD_DIR picks the build folder (default build/).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
# Standard output carries the scan alone; installing and building report on stderr.
zelk_ensure_deps >&2
build=${ZELK_BUILD_DIR:-$zelk_root/build}
cmake -S "$zelk_root" -B "$build" -DCMAKE_BUILD_TYPE=${ZELK_BUILD_TYPE:-RelWithDebInfo} >/dev/null
cmake --build "$build" -j "$(zelk_jobs)" --target zelk-scan >&2
cd "$zelk_root/examples/zelk-scan"
"$build/examples/zelk-scan/zelk-scan" sample.patterns sample.txt
