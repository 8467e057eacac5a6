#!/usr/bin/env bash
# Builds Qelbor for 64-bit Windows with Debian's mingw-w64 and runs its tests
# under Wine: the module against our own host, QelborInfo, the reader
# interface and qelbor.exe. Exits 0 only when every test passes.
#   scripts/test-windows.sh                  # build-windows/, every test
#   QELBOR_JOBS=6 scripts/test-windows.sh
#   scripts/test-windows.sh --check-reruns   # only the checks of its reruns, without Wine
#
# Wine 8 sometimes fails to start a process ("wine: failed to map the
# shared user data", 3 starts in 10,000 here; its own hostname.exe too). A test whose output holds that message is run again, at most
# twice, and each rerun is logged; any other failure fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=$root/build-windows
deps=$build/deps
jobs=${QELBOR_JOBS:-$("$root/scripts/jobs.sh")}

wine_start_failure='wine: failed to map the shared user data'
reruns=2

# The tests of a CTest log (Testing/Temporary/LastTest.log) in whose output
# Wine said it failed to start a process, one name a line.
started_by_wine() {
  awk -v failure="$wine_start_failure" '
    /^[0-9]+\/[0-9]+ Test: / { sub(/^[0-9]+\/[0-9]+ Test: /, ""); name = $0; output = 0; next }
    /^Output:$/ { output = 1; next }
    /^<end of output>$/ { if (said) print name; output = 0; said = 0; next }
    output && index($0, failure) { said = 1 }' "$1"
}

# CTest in BUILD with JOBS, then each test that failed only because Wine
# failed to start it run again, up to $reruns times. 0 when every test
# passed in the end and no other failure was seen.
ctest_under_wine() {   # ctest_under_wine BUILD JOBS
  local build=$1 jobs=$2
  local logs=$build/Testing/Temporary
  rm -f "$logs/LastTestsFailed.log"
  if ctest --test-dir "$build" --output-on-failure -j "$jobs"; then return 0; fi
  if [ ! -s "$logs/LastTestsFailed.log" ]; then
    echo "== CTest failed before its tests ran" >&2
    return 1
  fi
  local failed status=0 entry number name try
  failed=$(cat "$logs/LastTestsFailed.log")
  cp "$logs/LastTest.log" "$logs/LastTest-before-reruns.log"
  local started
  started=$(started_by_wine "$logs/LastTest-before-reruns.log")
  while IFS= read -r entry; do
    number=${entry%%:*} name=${entry#*:}
    if ! grep -qxF -- "$name" <<<"$started"; then
      status=1
      continue
    fi
    for ((try = 1; ; ++try)); do
      if [ "$try" -gt "$reruns" ]; then
        echo "== $name: Wine failed to start it $try times: the run fails" >&2
        status=1
        break
      fi
      echo "== rerun $try of $reruns: $name, which Wine failed to start ('$wine_start_failure' in its output above)"
      rm -f "$logs/LastTestsFailed.log"
      if ctest --test-dir "$build" --output-on-failure -I "$number,$number"; then
        break
      fi
      if ! started_by_wine "$logs/LastTest.log" | grep -qxF -- "$name"; then
        echo "== $name failed on its rerun, and Wine had started it: the run fails" >&2
        status=1
        break
      fi
    done
  done <<<"$failed"
  if [ $status != 0 ]; then
    echo "== the failures that are not Wine's start failures:" >&2
    while IFS= read -r entry; do
      grep -qxF -- "${entry#*:}" <<<"$started" || echo "   ${entry#*:}" >&2
    done <<<"$failed"
  fi
  return $status
}

# The build, made again (up to $reruns times) when it failed because Wine
# failed to start a test program that gtest_discover_tests lists: the
# failed program is deleted, so the next build links and lists it anew.
build_under_wine() {   # build_under_wine BUILD JOBS
  local log=$1/build.log try
  for ((try = 1; ; ++try)); do
    if cmake --build "$1" -j "$2" 2>&1 | tee "$log"; then return 0; fi
    if [ "$try" -gt "$reruns" ] || ! grep -q "$wine_start_failure" "$log"; then return 1; fi
    echo "== build $((try + 1)): Wine failed to start a test program to list its tests ('$wine_start_failure' above)"
  done
}

# The reruns, checked on a CTest project of fake Wine programs: one that
# fails to start N times and then passes or fails as a test does.
check_reruns() {
  local work
  work=$(mktemp -d "${TMPDIR:-/tmp}/qelbor-reruns.XXXXXX")
  cat >"$work/fake-wine" <<FAKE
#!/usr/bin/env bash
# fake-wine COUNTER STARTFAILURES pass|fail
count=\$(cat "\$1" 2>/dev/null || echo 0)
echo \$((count + 1)) >"\$1"
if [ "\$count" -lt "\$2" ]; then
  echo "err:virtual:virtual_alloc_first_teb $wine_start_failure: c0000018" >&2
  exit 1
fi
[ "\$3" = pass ] || { echo "Expected equality of these values"; exit 1; }
FAKE
  chmod +x "$work/fake-wine"
  local failed=0
  # check NAME EXPECTED-STATUS EXPECTED-RERUNS TEST:STARTFAILURES:RESULT...
  check() {
    local name=$1 want=$2 wantReruns=$3 status=0
    shift 3
    local dir=$work/$name
    mkdir -p "$dir/src"
    {
      echo "cmake_minimum_required(VERSION 3.13)"
      echo "project(reruns NONE)"
      echo "enable_testing()"
      local t test starts result
      for t in "$@"; do
        IFS=: read -r test starts result <<<"$t"
        echo "add_test(NAME $test COMMAND $work/fake-wine $dir/$test.count $starts $result)"
      done
    } >"$dir/src/CMakeLists.txt"
    cmake -S "$dir/src" -B "$dir/build" >/dev/null
    ctest_under_wine "$dir/build" 2 >"$dir/log" 2>&1 || status=$?
    local rerun
    rerun=$(grep -c '^== rerun ' "$dir/log" || true)
    # The message stays in the log wherever a rerun was made for it.
    local kept=yes
    [ "$wantReruns" = 0 ] || grep -q "$wine_start_failure" "$dir/log" || kept=no
    if [ "$status" != "$want" ] || [ "$rerun" != "$wantReruns" ] || [ $kept = no ]; then
      echo "reruns: $name: status $status and $rerun reruns, not $want and $wantReruns" >&2
      sed 's/^/    /' "$dir/log" >&2
      failed=1
    fi
  }
  check every-test-passes 0 0 a:0:pass b:0:pass
  check one-start-failure 0 1 a:0:pass b:1:pass
  check two-start-failures 0 2 b:2:pass
  check three-start-failures 1 2 b:3:pass
  check two-tests-each-once 0 2 a:1:pass b:1:pass
  check a-tests-failure 1 0 a:0:fail
  check a-failure-after-a-start-failure 1 1 a:1:fail
  check a-failure-beside-a-start-failure 1 1 a:0:fail b:1:pass
  # The build likewise, for a program it runs (gtest_discover_tests's).
  local starts result want wantBuilds builds status
  local one
  for one in 1:pass:0:2 0:fail:1:1 3:pass:1:3; do
    IFS=: read -r starts result want wantBuilds <<<"$one"
    local dir=$work/build-$starts-$result
    mkdir -p "$dir/src"
    printf 'cmake_minimum_required(VERSION 3.13)\nproject(builds NONE)\nadd_custom_target(list ALL COMMAND %s)\n' \
      "$work/fake-wine $dir/count $starts $result" >"$dir/src/CMakeLists.txt"
    cmake -S "$dir/src" -B "$dir/build" >/dev/null
    status=0
    build_under_wine "$dir/build" 2 >"$dir/log" 2>&1 || status=$?
    builds=$(cat "$dir/count")
    if [ "$status" != "$want" ] || [ "$builds" != "$wantBuilds" ]; then
      echo "reruns: a build that Wine failed to start $starts times, then $result: status $status after $builds builds, not $want after $wantBuilds" >&2
      sed 's/^/    /' "$dir/log" >&2
      failed=1
    fi
  done
  # Each test ran as often as it should: a failure of its own once.
  [ "$(cat "$work/a-tests-failure/a.count")" = 1 ] || { echo "reruns: a test's failure was run again" >&2; failed=1; }
  [ "$(cat "$work/three-start-failures/b.count")" = 3 ] || { echo "reruns: not 3 starts of b" >&2; failed=1; }
  rm -rf "$work"
  [ $failed = 0 ] && echo "== reruns: only Wine's start failures are run again, at most $reruns times"
  return $failed
}

if [ "${1:-}" = --check-reruns ]; then
  check_reruns
  exit
fi
check_reruns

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
# Every channel off but the errors of Wine's memory, where a start failure
# is said ("err:virtual:virtual_alloc_first_teb wine: failed to map the
# shared user data: c0000018"; a process started inside Wine then gets
# CreateProcessW's error 1359, and the message is on the test's stderr).
export WINEDEBUG=-all,err+virtual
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
build_under_wine "$build" "$jobs"
cmake --build "$build" --target windows_package
echo "== Windows tests, under Wine"
ctest_under_wine "$build" "$jobs"
