#!/usr/bin/env bash
# Runs one fuzz target by hand: scripts/fuzz.sh TARGET SECONDS [SEED] fuzzes from the built
# seeds plus a corpus folder outside the repository (ZELK_FUZZ_CORPUS, default
# ~/.cache/zelk_fuzz/TARGET), which keeps what it finds for the next run.
# scripts/fuzz.sh TARGET FILE runs the one input in FILE (a finding CI printed: decode its
# base64 into a file first) and shows the report.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
if [ $# -lt 2 ]; then
    echo "usage: $0 TARGET SECONDS [SEED] | $0 TARGET FILE"
    exit 2
fi
target=$1
zelk_ensure_deps
zelk_fuzz_build
build=$(zelk_fuzz_build_dir)
bin=$build/tests/fuzz/fuzz_$target
if [ ! -x "$bin" ]; then
    echo "no fuzz target $target; the targets are:"
    zelk_fuzz_targets
    exit 2
fi
if [ -f "$2" ]; then
    exec "$bin" -rss_limit_mb=2048 -timeout=25 "$2"
fi
seconds=$2
seed=${3:-1}
corpus=${ZELK_FUZZ_CORPUS:-${XDG_CACHE_HOME:-$HOME/.cache}/zelk_fuzz/$target}
case "$(realpath -m "$corpus")/" in
"$zelk_root"/*)
    echo "the corpus folder $corpus lies inside the repository; pick one outside it"
    exit 2
    ;;
esac
findings=$corpus.findings/$(date +%Y%m%d-%H%M%S)
mkdir -p "$corpus" "$findings"
"$bin" -seed="$seed" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=25 \
    -print_final_stats=1 -artifact_prefix="$findings/" "$corpus" "$build/fuzz-seeds/$target" || {
    rc=$?
    for f in "$findings"/*; do
        [ -f "$f" ] && zelk_fuzz_show_input "$f"
    done
    exit $rc
}
