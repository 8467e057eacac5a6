#!/usr/bin/env bash
# Runs every test: a normal build (with the Octave-hosted tests) and a build
# under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=$(scripts/jobs.sh)
run() {   # run DIR [cmake options...]
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

echo "== normal build"
run build
echo "== sanitizer build"
run build-sanitize -DQELBOR_SANITIZE=ON -DQELBOR_OCTAVE=OFF
