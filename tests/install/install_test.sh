#!/usr/bin/env bash
# Installs the build tree into a fresh prefix and uses it as a new user would: every header
# compiled alone; zelk-scan and the quick start, copied out of the source tree, built once
# with pkg-config and once with find_package, run against the prefix's library; the
# installed zelk-scan run with no LD_LIBRARY_PATH; and the installed tree checked file by
# file.
# Arguments: cmake, the build folder, the source folder, the C compiler, pkg-config, the
# install libdir, the project version, the built library.
set -u
cmake=$1
build=$2
src=$3
cc=$4
pkg_config=$5
libdir=$6
version=$7
built_lib=$8
major=${version%%.*}
source "$(dirname "${BASH_SOURCE[0]}")/../support/shell_checks.sh"
prefix=$work/prefix
lib=$prefix/$libdir
samples=$src/examples/zelk-scan

command -v "$pkg_config" >/dev/null || fail "no pkg-config (Debian package pkgconf)"
if ! "$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1; then
    cat "$work/install.log"
    echo "FAIL: cmake --install"
    exit 1
fi

# The consumers' sources: copies, so that nothing of the source tree is beside them. The
# CMake project is the quick start's, with zelk-scan added.
mkdir "$work/app"
cp "$samples/zelk_scan.c" "$src/examples/quick_start/quick_start.c" \
    "$src/examples/quick_start/CMakeLists.txt" "$work/app/"
cat >>"$work/app/CMakeLists.txt" <<'CMAKE'
add_executable(zelk-scan zelk_scan.c)
target_link_libraries(zelk-scan PRIVATE zelk_apps::zelk_apps)
CMAKE

# Runs a program under env's arguments (the program last): it must load the prefix's library
# and print the golden output. $1 a label, $2 scan or quick, then the env arguments.
check_run() {
    local label=$1 kind=$2 status expected loaded
    shift 2
    local prog=${*: -1} env_args=("${@:1:$#-1}")
    loaded=$(env "${env_args[@]}" ldd "$prog" | awk '$1 == "libzelk_apps.so.'"$major"'" { print $3 }')
    [ -n "$loaded" ] && [ "$(realpath "$loaded")" = "$(realpath "$lib/libzelk_apps.so.$major")" ] ||
        fail "$label: loads '${loaded:-no libzelk_apps}', not the prefix's library"
    if [ "$kind" = scan ]; then
        expected=$samples/sample.expected
        (cd "$samples" && env "${env_args[@]}" "$prog" sample.patterns sample.txt) \
            >"$work/out" 2>"$work/err"
    else
        expected=$src/examples/quick_start/quick_start.expected
        env "${env_args[@]}" "$prog" >"$work/out" 2>"$work/err"
    fi
    status=$?
    [ "$status" -eq 0 ] || fail "$label: exit $status ($(cat "$work/err"))"
    cmp -s "$work/out" "$expected" || fail "$label: output differs from $(basename "$expected")"
}

# 1. pkg-config, searching the prefix alone.
export PKG_CONFIG_PATH=$lib/pkgconfig PKG_CONFIG_LIBDIR=$lib/pkgconfig
if flags=$("$pkg_config" --cflags --libs zelk_apps); then
    read -ra words <<<"$flags"
    [ "${words[*]}" = "-I$prefix/include/zelk_apps -L$lib -lzelk_apps" ] ||
        fail "pkg-config: flags '$flags'"
    [ "$("$pkg_config" --modversion zelk_apps)" = "$version" ] || fail "pkg-config: version"
    [ -z "$("$pkg_config" --print-requires --print-requires-private zelk_apps)" ] ||
        fail "pkg-config: has Requires"
    # Each installed header compiles alone, as C99, with the prefix's flags only.
    for h in "$prefix"/include/zelk_apps/*.h; do
        printf '#include "%s"\ntypedef int translation_unit_not_empty;\n' "$(basename "$h")" \
            >"$work/header.c"
        "$cc" -std=c99 -Wall -Wextra -pedantic -Werror -fsyntax-only "${words[@]}" \
            "$work/header.c" 2>"$work/header.err" ||
            fail "$(basename "$h") does not compile alone: $(cat "$work/header.err")"
    done
    mkdir "$work/pc"
    for prog in zelk_scan quick_start; do
        "$cc" "$work/app/$prog.c" "${words[@]}" -o "$work/pc/$prog" ||
            fail "pkg-config: $prog.c does not build"
    done
    check_run "pkg-config zelk-scan" scan LD_LIBRARY_PATH="$lib" "$work/pc/zelk_scan"
    check_run "pkg-config quick start" quick LD_LIBRARY_PATH="$lib" "$work/pc/quick_start"
else
    fail "pkg-config: no zelk_apps in the prefix"
fi
unset PKG_CONFIG_PATH PKG_CONFIG_LIBDIR

# 2. find_package, with the prefix as the only place to look.
if "$cmake" -S "$work/app" -B "$work/app-build" -DCMAKE_C_COMPILER="$cc" \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
    -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF >"$work/cmake.log" 2>&1 &&
    "$cmake" --build "$work/app-build" >>"$work/cmake.log" 2>&1; then
    found=$(sed -n 's/^zelk_apps_DIR:PATH=//p' "$work/app-build/CMakeCache.txt")
    [ "$found" = "$lib/cmake/zelk_apps" ] || fail "find_package: found '$found'"
    check_run "find_package zelk-scan" scan -u LD_LIBRARY_PATH "$work/app-build/zelk-scan"
    check_run "find_package quick start" quick -u LD_LIBRARY_PATH "$work/app-build/quick_start"
else
    cat "$work/cmake.log"
    fail "find_package: the project does not build"
fi

# 3. The installed zelk-scan finds its library through its RUNPATH.
check_run "installed zelk-scan" scan -u LD_LIBRARY_PATH "$prefix/bin/zelk-scan"

# 4. The tree: exactly these files, the SONAME links, the exports, no link interface.
{
    echo bin/zelk-scan
    for h in "$src"/include/*.h; do echo "include/zelk_apps/$(basename "$h")"; done
    for f in libzelk_apps.so "libzelk_apps.so.$major" "libzelk_apps.so.$version" \
        pkgconfig/zelk_apps.pc cmake/zelk_apps/zelk_appsConfig.cmake \
        cmake/zelk_apps/zelk_appsConfigVersion.cmake cmake/zelk_apps/zelk_appsTargets.cmake \
        cmake/zelk_apps/zelk_appsTargets-CONFIG.cmake; do
        echo "$libdir/$f"
    done
} | LC_ALL=C sort >"$work/expected-files"
(cd "$prefix" && find . ! -type d | sed 's|^\./||; s|zelk_appsTargets-[a-z]*\.cmake$|zelk_appsTargets-CONFIG.cmake|') |
    LC_ALL=C sort >"$work/files"
diff -u "$work/expected-files" "$work/files" >"$work/diff" ||
    fail "installed tree differs from the list: $(cat "$work/diff")"

[ "$(readlink "$lib/libzelk_apps.so")" = "libzelk_apps.so.$major" ] &&
    [ "$(readlink "$lib/libzelk_apps.so.$major")" = "libzelk_apps.so.$version" ] &&
    [ -f "$lib/libzelk_apps.so.$version" ] && [ ! -L "$lib/libzelk_apps.so.$version" ] ||
    fail "library links: $(ls -l "$lib" | grep libzelk_apps)"
readelf -d "$lib/libzelk_apps.so.$version" >"$work/dynamic"
grep -q "(SONAME) *Library soname: \[libzelk_apps.so.$major\]$" "$work/dynamic" ||
    fail "SONAME: $(grep SONAME "$work/dynamic")"
grep -qE '\((RPATH|RUNPATH)\)' "$work/dynamic" && fail "the library carries a search path"
nm -D --defined-only "$built_lib" >"$work/nm-built"
nm -D --defined-only "$lib/libzelk_apps.so.$version" >"$work/nm-installed"
cmp -s "$work/nm-built" "$work/nm-installed" || fail "nm -D: the installed library's exports differ"
grep -q INTERFACE_LINK_LIBRARIES "$lib/cmake/zelk_apps/zelk_appsTargets.cmake" &&
    fail "zelk_apps::zelk_apps has a link interface"

# SameMajorVersion: a request is met by a version of its major at or above it.
for c in 0.1:1 0.0.5:1 "$version":1 0.2:0 1.0:0; do
    cat >"$work/version.cmake" <<CMAKE
set(PACKAGE_FIND_VERSION ${c%%:*})
string(REGEX MATCH "^[0-9]+" PACKAGE_FIND_VERSION_MAJOR \${PACKAGE_FIND_VERSION})
set(CMAKE_SIZEOF_VOID_P 8)
include("$lib/cmake/zelk_apps/zelk_appsConfigVersion.cmake")
if(PACKAGE_VERSION_COMPATIBLE)
    message("1")
else()
    message("0")
endif()
CMAKE
    [ "$("$cmake" -P "$work/version.cmake" 2>&1)" = "${c##*:}" ] ||
        fail "version file: request ${c%%:*} should give ${c##*:}"
done

finish install
