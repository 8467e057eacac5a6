#!/usr/bin/env bash
# Line and branch coverage of recording/, runtime/ and gateway/ reached by the fuzz
# inputs: the replay built with clang's source-based coverage in
# build-fuzz-cov/, run over the seeds, the past findings and the corpus that
# scripts/fuzz.sh grew in build-fuzz/fuzz/corpus and corpus-large (where they are).
#
#   fuzz/coverage.sh [EXTRA_INPUT_DIRECTORY...]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build-fuzz-cov
flags="-fprofile-instr-generate -fcoverage-mapping"

QELBOR_WITH_FUZZ=1 scripts/install-deps.sh
CC=clang CXX=clang++ cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQELBOR_TESTS=OFF \
  -DQELBOR_OCTAVE=OFF -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
cmake --build "$dir" -j "$(nproc 2>/dev/null || echo 2)" --target qelbor_replay qelbor_seed_corpus >/dev/null

inputs=("$dir/fuzz/seeds" "$dir/fuzz/seeds-large" fuzz/findings)
for grown in build-fuzz/fuzz/corpus build-fuzz/fuzz/corpus-large; do
  [ -d "$grown" ] && inputs+=("$grown")
done
inputs+=("$@")
rm -f "$dir"/replay-*.profraw
LLVM_PROFILE_FILE="$dir/replay-%p.profraw" "$dir/fuzz/qelbor_replay" "${inputs[@]}"
llvm-profdata-14 merge -sparse "$dir"/replay-*.profraw -o "$dir/replay.profdata"
llvm-cov-14 report "$dir/fuzz/qelbor_replay" -instr-profile="$dir/replay.profdata" recording runtime gateway
