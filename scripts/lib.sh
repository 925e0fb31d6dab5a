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
