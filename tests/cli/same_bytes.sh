#!/usr/bin/env bash
# qelbor.exe under Wine gives the Linux build's bytes: info, info --json and
# the CSV export (of both axes) of the demo recording and of each test
# recording. Run by CTest in the Windows build:
#   same_bytes.sh WINE QELBOR_EXE LINUX_QELBOR DIR RECORDING...
set -uo pipefail
wine=$1 exe=$2 linux=$3 work=$4
shift 4
if [ ! -x "$linux" ]; then
  echo "no Linux qelbor at '$linux': build it (cmake --build build --target qelbor) and pass -DQELBOR_LINUX_CLI=..." >&2
  exit 1
fi
rm -rf "$work" && mkdir -p "$work" || exit 1
cd "$work" || exit 1
failed=0
compare() {   # compare WHAT ARGS...: both tools, the same arguments, the same directory
  local what=$1; shift
  "$linux" "$@" >linux.out 2>linux.err; local linuxStatus=$?
  "$wine" "$exe" "$@" >windows.out 2>windows.err; local windowsStatus=$?
  if [ $linuxStatus != $windowsStatus ] || ! cmp -s linux.out windows.out || ! cmp -s linux.err windows.err; then
    echo "differs: $what (exit $linuxStatus on Linux, $windowsStatus on Windows)"
    diff linux.out windows.out | head -5
    diff linux.err windows.err | head -5
    failed=1
  fi
}
for recording in "$@"; do
  name=$(basename "$recording")
  cp "$recording" "$name"
  compare "info $name" info "$name"
  compare "info --json $name" info --json "$name"
  for axis in 1 2; do
    compare "CSV of axis $axis of $name" export --axis $axis -q -o - "$name"
  done
done
compared=$#
[ $failed = 0 ] && echo "the same bytes on Linux and Windows for $compared recordings"
exit $failed
