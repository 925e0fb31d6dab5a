# Shared by the scripts: installs the Debian packages of scripts/deps.txt that are missing.
# Sourced, not run.
zelk_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

zelk_ensure_deps() {
    local missing=() pkg
    while read -r pkg; do
        pkg=${pkg%%#*}
        pkg=$(echo "$pkg" | tr -d '[:space:]')
        [ -n "$pkg" ] || continue
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
    done < "$zelk_root/scripts/deps.txt"
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -eq 0 ]; then
        echo "installing: ${missing[*]}"
        export DEBIAN_FRONTEND=noninteractive
        apt-get update -qq || return 1
        apt-get install -y -qq --no-install-recommends "${missing[@]}" || return 1
    else
        echo "missing packages; run as root:"
        echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}"
        return 1
    fi
}

# ZELK_JOBS caps the build's and the test run's parallelism (default: every processor).
zelk_jobs() {
    if [ -n "${ZELK_JOBS:-}" ]; then echo "$ZELK_JOBS"; else nproc 2>/dev/null || echo 4; fi
}

# The fuzz build: clang, the internal library with -fsanitize=fuzzer-no-link,address,undefined,
# every fuzz target and the seeds (fuzz-seeds/<target>/). ZELK_FUZZ_BUILD_DIR picks its folder
# (default build-fuzz/). Prints nothing but the build's own output.
zelk_fuzz_build_dir() {
    echo "${ZELK_FUZZ_BUILD_DIR:-$zelk_root/build-fuzz}"
}

zelk_fuzz_build() {
    local build
    build=$(zelk_fuzz_build_dir)
    CC=clang CXX=clang++ cmake -S "$zelk_root" -B "$build" -DZELK_FUZZ=ON \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null || return 1
    cmake --build "$build" -j "$(zelk_jobs)" || return 1
}

# The fuzz target names of tests/fuzz/targets.txt, one a line (comments and blanks dropped).
zelk_fuzz_targets() {
    sed -e 's/#.*//' -e 's/[[:space:]]//g' -e '/^$/d' "$zelk_root/tests/fuzz/targets.txt"
}

# Prints a finding's input as a file path and in base64, for scripts/fuzz.sh to replay.
zelk_fuzz_show_input() {
    echo "input: $1"
    echo "base64: $(base64 -w0 "$1")"
}
