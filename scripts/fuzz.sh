#!/usr/bin/env bash
# Builds the libFuzzer target with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer in build-fuzz/ and runs it for SECONDS (default
# 120) from the seed corpus and the past findings. Fails on any finding: the
# input is left in build-fuzz/fuzz/findings/; copy it to fuzz/findings/ once
# fixed, so the replay test keeps running it.
#
#   scripts/fuzz.sh [SECONDS]
#   QELBOR_FUZZ_WORKERS=N   run N fuzzing processes at once (libFuzzer's fork mode)
#   QELBOR_FUZZ_LARGE=1     also mutate the seeds over 16 KiB (past the reader's
#                           64 KiB buffer), with inputs up to 256 KiB: far slower
#   QELBOR_FUZZ_ARGS="..."  more libFuzzer flags, e.g. -use_value_profile=1
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-120}
workers=${QELBOR_FUZZ_WORKERS:-1}
dir=build-fuzz

QELBOR_WITH_FUZZ=1 scripts/install-deps.sh

CC=clang CXX=clang++ cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQELBOR_FUZZ=ON \
  -DQELBOR_SANITIZE=ON -DQELBOR_TESTS=OFF -DQELBOR_OCTAVE=OFF >/dev/null
cmake --build "$dir" -j "$(scripts/jobs.sh)" --target qelbor_fuzz qelbor_seed_corpus

# The working corpus grows from run to run (one for large inputs, one for the
# rest); the seeds and findings are read only.
corpus=$dir/fuzz/corpus
[ "${QELBOR_FUZZ_LARGE:-0}" = 1 ] && corpus=$dir/fuzz/corpus-large
artifacts=$dir/fuzz/findings
log=$dir/fuzz/last-run.log
mkdir -p "$corpus" "$artifacts"
rm -f "$artifacts"/*

args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048
      -dict=fuzz/qelbor.dict -artifact_prefix="$artifacts/" -print_final_stats=1)
inputs=("$corpus" "$dir/fuzz/seeds" fuzz/findings)
if [ "${QELBOR_FUZZ_LARGE:-0}" = 1 ]; then
  args+=(-max_len=262144)
  inputs+=("$dir/fuzz/seeds-large")
else
  args+=(-max_len=16384)
fi
[ "$workers" -gt 1 ] && args+=(-fork="$workers")
read -r -a extra <<<"${QELBOR_FUZZ_ARGS:-}"
args+=("${extra[@]}")

echo "== fuzzing for ${seconds}s with $workers worker(s)"
set +e
"$dir/fuzz/qelbor_fuzz" "${args[@]}" "${inputs[@]}" >"$log" 2>&1
status=$?
set -e

executions=$(grep -oE '^#[0-9]+' "$log" | tail -n 1 | tr -d '#')
coverage=$(grep -oE 'cov: [0-9]+' "$log" | tail -n 1)
echo "executions: ${executions:-0}, ${coverage:-cov: ?}, corpus: $(find "$corpus" -type f | wc -l) inputs"

found=$(find "$artifacts" -type f | wc -l)
if [ "$status" -ne 0 ] || [ "$found" -ne 0 ]; then
  tail -n 60 "$log"
  echo "fuzzing FAILED (exit $status); inputs: $(ls "$artifacts" | tr '\n' ' ')" >&2
  exit 1
fi
echo "fuzzing passed: no finding"
