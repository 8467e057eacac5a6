"""Benchmark rows of where recordings are kept and of the columns decoded:

- a 100,000-point window over HTTP (a local server that serves byte ranges)
  against fsspec's cat_file of the same byte ranges, one after another, and
  the bytes it fetched against its points' and headers' bytes;
- one analog column of eight (no logic) against a full read;
- a dataset's analog and logic of a window together against analog alone.

Medians of the ratios of rounds in which the two take turns, from one run:

    python3 python/bench/places.py --writer build/python/qelbor_python_fixtures [--points N] [--runs R]
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))


def timed(call):
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def paired_ratio(a, b, runs):
    """The median of the per-round ratios of a's time to b's, the two taking
    turns (the first of each round alternating), after one untimed call of
    each: the first calls meet fresh memory and cold caches."""
    a()
    b()
    ratios = []
    for k in range(runs):
        if k % 2:
            tb, ta = timed(b), timed(a)
        else:
            ta, tb = timed(a), timed(b)
        ratios.append(ta / tb)
    return statistics.median(ratios)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--writer", required=True, help="the tests' recording writer (qelbor_python_fixtures)")
    parser.add_argument("--points", type=int, default=28_000_000, help="points of the recording (18 bytes each)")
    parser.add_argument("--block", type=int, default=1000, help="points a block")
    parser.add_argument("--runs", type=int, default=7)
    args = parser.parse_args()

    import qelbor
    import xarray as xr
    from qelbor.xarray_backend import QelborBackendEntrypoint
    from test_places import Served

    with tempfile.TemporaryDirectory(dir=os.environ.get("QELBOR_BENCH_DIR")) as folder:
        path = os.path.join(folder, "flat.mem")
        subprocess.run([args.writer, "--flat", path, str(args.points), str(args.block)], check=True)
        size = os.path.getsize(path)
        served = Served(folder)
        url = served.url("flat.mem")
        first, count = args.points // 2, 100_000

        served.reset()
        opening = time.perf_counter()
        rec = qelbor.open(url)
        open_seconds = time.perf_counter() - opening
        opened, requests = served.sent()
        ranges = rec._live().reader.window_ranges(1, first, count)
        fs, remote = rec._live().place.fs, rec._live().place.path
        served.reset()
        rec.read(first=first, count=count)
        fetched = served.sent()[0]
        ratio = paired_ratio(lambda: rec.read(first=first, count=count),
                             lambda: [fs.cat_file(remote, start=a, end=a + n) for a, n in ranges], args.runs)
        data = count * 18
        print(f"recording: {size / 2**20:.0f} MiB, {args.points:,} points in blocks of {args.block}; "
              f"open over HTTP fetched {opened:,} bytes in {requests:,} requests, in {open_seconds:.2f} s")
        print(f"window over HTTP against cat_file of its {len(ranges)} ranges: {ratio:.2f}x the time; "
              f"fetched {fetched / data:.3f}x its points' bytes")
        rec.close()

        local = qelbor.open(path)
        one = paired_ratio(lambda: local.read(first=first, count=1_000_000, channels=[(0, 0)], logic=False),
                           lambda: local.read(first=first, count=1_000_000), args.runs)
        print(f"one analog column of eight, no logic, against a full read: {one:.2f}x")
        local.close()

        with xr.open_dataset(path, engine=QelborBackendEntrypoint) as ds:
            window = slice(first, first + 1_000_000)
            # The same load, of one variable and of both (each with the coordinates);
            # a loop of loads of both decodes them in one pass from its third window on.
            both = paired_ratio(lambda: ds[["analog", "logic"]].isel(time=window).load(),
                                lambda: ds[["analog"]].isel(time=window).load(), args.runs)
        print(f"a dataset's analog and logic together against analog alone: {both:.2f}x")
        served.server.shutdown()


if __name__ == "__main__":
    main()
