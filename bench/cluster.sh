#!/usr/bin/env bash
# The cluster benchmark (bench/cluster.py), which scripts/bench.sh runs after
# its table: builds the Python tests' fixture program and installs the package, as
# the Python tests do, in build-bench/cluster, then runs it with that venv.
#
#   bench/cluster.sh [--runs N] [--warmups N] [--smoke]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$PWD/build-bench/cluster
python=${QELBOR_PYTHON_EXECUTABLE:-/usr/bin/python3}
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQELBOR_OCTAVE=OFF -DQELBOR_BENCH=OFF \
      -DQELBOR_PYTHON_EXECUTABLE="$python" >/dev/null
cmake --build "$dir" -j "$(scripts/jobs.sh)" --target qelbor_python_fixtures >/dev/null
cmake -DPYTHON="$python" -DSOURCE="$PWD" -DSTAGE="$dir/python/source" -DVENV="$dir/python/venv" \
      -P python/tests/install_for_tests.cmake >/dev/null
exec "$dir/python/venv/bin/python" bench/cluster.py --writer "$dir/python/qelbor_python_fixtures" \
     --dir "${QELBOR_BENCH_DIR:-$PWD/build-bench}" "$@"
