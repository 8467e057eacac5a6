#!/usr/bin/env bash
# The main job: build Qelbor.mex for GNU Octave and the demo recording, load
# the recording in Octave, print its summary and save a plot of it.
# On a fresh Debian machine run as root (it installs what is missing), or
# install the packages that scripts/install-deps.sh names first.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

build=${QELBOR_BUILD_DIR:-build}
jobs=$(scripts/jobs.sh)
echo "== building Qelbor.mex for Octave and the demo recording in $build/"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$jobs" --target qelbor_octave qelbor_demo_recording >/dev/null

root=$(pwd)
recording="$root/$build/examples/demo.mem"
png="$root/$build/examples/demo.png"
echo "== loading the demo recording in Octave"
octave-cli --quiet --norc --no-history --no-window-system --eval \
  "addpath('$root/$build/octave', '$root/examples'); qelbor_demo('$recording', '$png')"
echo
echo "The module:    $root/$build/octave/Qelbor.mex"
echo "The recording: $recording"
echo "The plot:      $png"
echo "Try it yourself: octave-cli, then addpath('$root/$build/octave'); [map, probes, t, analog, logic] = Qelbor('$recording');"
