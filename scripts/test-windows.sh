#!/usr/bin/env bash
# Builds Qelbor for 64-bit Windows with Debian's mingw-w64 and runs its tests
# under Wine: the module against our own host, QelborInfo, the reader
# interface and qelbor.exe. Exits 0 only when every test passes.
#   scripts/test-windows.sh            # build-windows/, every test
#   QELBOR_JOBS=6 scripts/test-windows.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=$root/build-windows
deps=$build/deps
jobs=${QELBOR_JOBS:-$("$root/scripts/jobs.sh")}

QELBOR_DEPS=windows scripts/install-deps.sh

toolchain=$root/cmake/mingw-w64.cmake

# GoogleTest for the target, from Debian's sources; the header-only libraries
# copied beside it, so that the target's search finds them without the build
# machine's /usr/include.
if [ ! -f "$deps/lib/cmake/GTest/GTestConfig.cmake" ]; then
  echo "== GoogleTest for Windows"
  cmake -S /usr/src/googletest -B "$build/googletest" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$deps" -DBUILD_GMOCK=OFF >/dev/null
  cmake --build "$build/googletest" -j "$jobs" >/dev/null
  cmake --install "$build/googletest" >/dev/null
fi
mkdir -p "$deps/include" "$deps/share/cmake"
for dir in CLI nlohmann; do
  rm -rf "${deps:?}/include/$dir"
  cp -r "/usr/include/$dir" "$deps/include/$dir"
done
for dir in CLI11 nlohmann_json; do
  rm -rf "${deps:?}/share/cmake/$dir"
  cp -r "/usr/share/cmake/$dir" "$deps/share/cmake/$dir"
done

# The Linux qelbor, whose bytes qelbor.exe must give: the normal build's
# when there is one (CI has built it), else built here alone.
linux=$root/build/cli/qelbor
if [ ! -x "$linux" ]; then
  echo "== the Linux qelbor, to compare with"
  scripts/install-deps.sh
  [ -f "$root/build/CMakeCache.txt" ] || cmake -S . -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$root/build" -j "$jobs" --target qelbor
fi

# Wine's own files in a throw-away prefix, made by its first start; one
# server for the whole run, so that the tests' processes do not race to
# start it.
export WINEPREFIX
WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/qelbor-wine.XXXXXX")
export WINEDEBUG=-all
wine=$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)
server=$(command -v wineserver || echo /usr/lib/wine/wineserver64)
[ -x "$server" ] || server=/usr/lib/wine/wineserver
cleanup() {
  "$server" -k >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT
"$server" -p
"$wine" wineboot --init >/dev/null 2>&1 || true

echo "== Windows build"
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DQELBOR_WINDOWS_DEPS="$deps" -DQELBOR_LINUX_CLI="$linux" -DQELBOR_OCTAVE=OFF -DQELBOR_BENCH=OFF \
      -DQELBOR_PYTHON_PACKAGE=OFF >/dev/null
cmake --build "$build" -j "$jobs"
cmake --build "$build" --target windows_package
echo "== Windows tests, under Wine"
ctest --test-dir "$build" --output-on-failure -j "$jobs"
