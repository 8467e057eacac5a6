#!/usr/bin/env bash
# qelbor.exe under Wine on a full disk: a 3 MiB tmpfs that an export of the
# demo recording overfills. Exit status 1 with the system's reason, the
# previous output kept and nothing beside it. Needs root, as CI runs it.
#   full_disk.sh WINE QELBOR_EXE RECORDING
set -u
wine=$1 exe=$2 recording=$3
if [ "$(id -u)" != 0 ]; then
  echo "mounting a tmpfs needs root" >&2
  exit 1
fi
dir=$(mktemp -d "${TMPDIR:-/tmp}/qelbor-full.XXXXXX") || exit 1
mount -t tmpfs -o size=3m tmpfs "$dir" || { rmdir "$dir"; exit 1; }
trap 'umount "$dir"; rmdir "$dir"' EXIT
printf 'old' > "$dir/out.csv"
"$wine" "$exe" export -q --force "$recording" -o "$dir/out.csv" 2> "$dir.err"
status=$?
said=$(cat "$dir.err"); rm -f "$dir.err"
failed=0
[ "$status" = 1 ] || { echo "exit status $status, not 1"; failed=1; }
case "$said" in
  "qelbor: cannot write $dir/out.csv: "*) ;;
  *) echo "said: $said"; failed=1 ;;
esac
[ "$(cat "$dir/out.csv")" = old ] || { echo "the previous output is gone"; failed=1; }
left=$(ls -A "$dir")
[ "$left" = out.csv ] || { echo "left beside it: $left"; failed=1; }
[ $failed = 0 ] && echo "a full disk: $said"
exit $failed
