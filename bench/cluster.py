#!/usr/bin/env python3
"""The cluster benchmark: the per-channel statistics of examples/cluster_stats.py
over 16 recordings of about 128 MB each, on LocalClusters of 1, 2, 4 and 8
worker processes (each of one thread, decoding on one thread), against one
worker and against the same statistics written as a plain loop of
qelbor.read and NumPy in one process (decoding on every hardware thread).

    python bench/cluster.py --writer BUILD/python/qelbor_python_fixtures
                            [--dir DIR] [--runs N] [--warmups N] [--smoke]

bench/cluster.sh builds what it needs and runs it with the package's venv.
The recordings are written with the tests' writer into a temporary folder
in DIR (default build-bench) and removed at the end. Every round times the
loop and each cluster in turn, the clusters started beforehand; the table
gives the medians of the per-round ratios. Exits non-zero only when the
cluster's statistics disagree with NumPy's.
"""

import argparse
import importlib.util
import os
import shutil
import statistics as stats
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np
from distributed import Client

import qelbor

ROOT = Path(__file__).resolve().parent.parent
BYTES_PER_POINT = 18   # the writer's flat recordings: eight analog channels and a logic unit


def example():
    found = importlib.util.spec_from_file_location("cluster_stats", ROOT / "examples" / "cluster_stats.py")
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def plain_loop(paths):
    out = []
    for path in paths:
        analog = qelbor.read(str(path)).analog
        out.append({"min": analog.min(0), "max": analog.max(0), "mean": analog.mean(0), "std": analog.std(0)})
        del analog
    return out


def agree(cluster, loop):
    for (_, _, got), expected in zip(cluster, loop):
        for name in ("min", "max"):
            if not np.array_equal(got[name].values, expected[name]):
                return False
        for name in ("mean", "std"):
            if not np.allclose(got[name].values, expected[name], rtol=1e-11, atol=0):
                return False
    return True


def timed(call):
    start = time.perf_counter()
    result = call()
    return time.perf_counter() - start, result


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--writer", required=True, help="the tests' fixture program (qelbor_python_fixtures)")
    parser.add_argument("--dir", default=str(ROOT / "build-bench"), help="where the recordings' folder is made")
    parser.add_argument("--runs", type=int, default=3, help="timed rounds (default 3)")
    parser.add_argument("--warmups", type=int, default=1, help="rounds before them (default 1)")
    parser.add_argument("--smoke", action="store_true", help="four small recordings, 1 and 2 workers, one round")
    args = parser.parse_args()

    if args.smoke:
        count, points, window, workers, args.runs, args.warmups = 4, 200_000, 65_536, (1, 2), 1, 0
    else:
        count, points, window, workers = 16, (128 << 20) // BYTES_PER_POINT, 1 << 20, (1, 2, 4, 8)
    os.makedirs(args.dir, exist_ok=True)
    needed = count * points * BYTES_PER_POINT
    free = shutil.disk_usage(args.dir).free
    if free < needed + (1 << 30):
        sys.exit(f"bench/cluster.py: {needed / 1e9:.1f} GB of recordings and 1 GB to spare are needed in "
                 f"{args.dir}, which has {free / 1e9:.1f} GB free")
    cluster_stats = example()

    with tempfile.TemporaryDirectory(prefix="cluster-", dir=args.dir) as folder:
        paths = [Path(folder) / f"rec{k:02d}.mem" for k in range(count)]
        with ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
            list(pool.map(lambda p: subprocess.run([args.writer, "--flat", str(p), str(points)], check=True), paths))
        size = os.path.getsize(paths[0])

        clusters = {n: cluster_stats.local_cluster(n, dashboard_address="127.0.0.1:0") for n in workers}
        clients = {n: Client(clusters[n]) for n in workers}
        try:
            for n in workers:
                clients[n].wait_for_workers(n, timeout=120)
            rounds = []
            for r in range(args.warmups + args.runs):
                loop_time, loop = timed(lambda: plain_loop(paths))
                times = {}
                for n in workers:
                    times[n], results = timed(lambda: cluster_stats.recording_statistics(clients[n], paths, 1, window))
                    results, failed = results
                    if failed or not agree(results, loop):
                        sys.exit(f"bench/cluster.py: the statistics of {n} workers disagree with NumPy's")
                if r >= args.warmups:
                    rounds.append((loop_time, times))
        finally:
            for n in workers:
                clients[n].close()
                clusters[n].close()

    cores = os.cpu_count() or 1
    print()
    print(f"Cluster statistics: {count} recordings of {size / 1e6:.0f} MB ({points:,} points of eight analog "
          f"channels and a logic unit), windows of {window:,} points; medians of {args.runs} round(s) after "
          f"{args.warmups} warm-up(s), on {cores} hardware threads")
    print()
    print("| worker processes | speedup against 1 worker | per worker | against the plain loop |")
    print("|---|---|---|---|")
    speedups = {}
    for n in workers:
        speedups[n] = stats.median(t[1] / t[n] for _, t in rounds)
        against_loop = stats.median(loop_time / t[n] for loop_time, t in rounds)
        print(f"| {n} | {speedups[n]:.2f} | {speedups[n] / n:.2f} | {against_loop:.2f} |")
    print()
    print(f"(1 worker: {stats.median(t[1] for _, t in rounds):.1f} s; the plain loop, qelbor.read and NumPy in one "
          f"process with the decoder on every hardware thread: {stats.median(l for l, _ in rounds):.1f} s)")
    if 4 in speedups and 8 in speedups:
        if cores >= 8:
            met = speedups[4] >= 0.7 * 4
            print(f"Target, at least 0.7 x workers at 4 workers on 8 or more cores: {speedups[4]:.2f} "
                  f"({'met' if met else 'not met'})")
        elif cores <= 2:
            met = speedups[8] >= speedups[4]
            print(f"Target, 8 workers no slower than 4 on 2 cores: {speedups[8] / speedups[4]:.2f} "
                  f"({'met' if met else 'not met'})")
        else:
            print(f"No target for {cores} hardware threads (0.7 x workers at 4 on 8 or more; 8 no slower than 4 on 2)")


if __name__ == "__main__":
    main()
