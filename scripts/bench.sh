#!/usr/bin/env bash
# The benchmark: builds what it needs in build-bench (RelWithDebInfo), writes
# the three 512 MB recordings on the first run (to QELBOR_BENCH_DIR, default
# build-bench/recordings; reused afterwards), runs every measurement and
# prints one table of ratios; then the export benchmark prints its own, and
# bench/cluster.sh the statistics of many recordings on a dask cluster.
# Takes half an hour or so, about 6 GB of memory and 6 GB of free disk beside
# the recordings (each export is removed once measured).
#
#   scripts/bench.sh [--runs N] [--warmups N]   # default 5 runs after 1 warm-up; exports: 3 runs, no warm-up
#   scripts/bench.sh --smoke                    # small recordings, each measurement once
#   QELBOR_BENCH_BASELINE=path/to/qelbor scripts/bench.sh   # the exports also against another build
#
# Exits non-zero only when a check fails (the fread loader disagreeing with
# Qelbor.mex, a load or an export failing); a target that is not met is a
# result.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh   # Google Benchmark among the rest

dir=build-bench
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQELBOR_TESTS=OFF -DQELBOR_OCTAVE=ON -DQELBOR_BENCH=ON >/dev/null
cmake --build "$dir" -j "$(scripts/jobs.sh)" --target qelbor_bench qelbor_octave qelbor_floor_mex qelbor_exports qelbor_envelopes _qelbor
status=0
"$dir/bench/qelbor_bench" run "$@" || status=$?
"$dir/bench/qelbor_exports" run "$@" || status=$?
"$dir/bench/qelbor_envelopes" run "$@" || status=$?
bench/cluster.sh "$@" || status=$?   # the Python package on a dask cluster: its own table
exit "$status"
