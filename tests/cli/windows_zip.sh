#!/usr/bin/env bash
# The Windows zip as a user unpacks it: qelbor.exe with a README of its own
# (qelbor.exe's usage, nothing of Debian's scripts), the licence and the
# man page as text with every word whole, each text file with CRLF line
# ends. Run by CTest in the Windows build, after the windows_package target:
#   windows_zip.sh ZIP
set -u
zip=$(realpath -- "$1" 2>/dev/null || echo "$1")
if [ ! -f "$zip" ]; then
  echo "no zip at $zip: build the windows_package target first" >&2
  exit 1
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/qelbor-zip.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
(cd "$work" && cmake -E tar xf "$zip") || { echo "cannot unpack $zip"; exit 1; }
name=$(basename "$zip" .zip)
dir=$work/$name
failed=0
fail() { echo "$*"; failed=1; }

listed=$(cd "$work" && find . -type f | sort | tr '\n' ' ')
expected="./$name/LICENSE.txt ./$name/README.txt ./$name/qelbor.exe ./$name/qelbor.txt "
[ "$listed" = "$expected" ] || fail "the zip holds $listed, not $expected"
[ "$(head -c 2 "$dir/qelbor.exe" 2>/dev/null)" = MZ ] || fail "qelbor.exe is not a Windows program"

for text in README.txt LICENSE.txt qelbor.txt; do
  file=$dir/$text
  [ -s "$file" ] || { fail "$text is missing or empty"; continue; }
  bare=$(LC_ALL=C grep -c $'[^\r]$\|^$' "$file")
  [ "$bare" = 0 ] || fail "$text: $bare lines end in LF alone, not CRLF"
  [ "$(tail -c 2 "$file" | od -An -c | tr -d ' ')" = '\r\n' ] || fail "$text does not end in CRLF"
done

readme=$dir/README.txt
grep -q 'qelbor\.exe info' "$readme" || fail "README.txt does not show qelbor.exe's usage"
for linux in scripts/ apt-get Debian build/cli install-deps; do
  grep -q "$linux" "$readme" && fail "README.txt names $linux, which is not in the zip"
done

page=$dir/qelbor.txt
hyphen=$(printf '\xe2\x80\x90')
grep -q "$hyphen" "$page" && fail "qelbor.txt has hyphens that groff made: $(grep -m3 "$hyphen" "$page")"
LC_ALL=C grep -q $'[A-Za-z]-\r$' "$page" && fail "qelbor.txt breaks a word after a hyphen: $(LC_ALL=C grep -m3 $'[A-Za-z]-\r$' "$page")"
for word in samplePeriod --mat-version --window-points Ctrl-C; do
  grep -q -- "$word" "$page" || fail "qelbor.txt lacks $word whole"
done
[ $failed = 0 ] && echo "$name.zip holds what a Windows user needs"
exit $failed
