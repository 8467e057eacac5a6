"""Benchmark rows of where recordings are kept and of the columns decoded:

- a 100,000-point window over HTTP (a local server that serves byte ranges)
  against fsspec's cat_file of the same byte ranges, one after another, and
  the bytes it fetched against its points' and headers' bytes;
- on servers with a listen queue of 5 (Python's default) and of 128: a
  whole read (open and read) of a recording of small blocks, its bytes
  fetched against the file and its most requests in flight; a
  10,000-point window against cat_file of its ranges, and its bytes
  against its ranges';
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
    parser.add_argument("--small-points", type=int, default=1_000_000, help="points of the small blocks' recording")
    parser.add_argument("--small-block", type=int, default=250, help="points a small block")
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

        small = os.path.join(folder, "small.mem")
        subprocess.run([args.writer, "--flat", small, str(args.small_points), str(args.small_block)], check=True)
        small_size = os.path.getsize(small)
        print(f"small blocks: {small_size / 2**20:.1f} MiB, {args.small_points:,} points in blocks of "
              f"{args.small_block}")
        for backlog in (5, 128):
            queued = Served(folder, backlog=backlog)
            small_url = queued.url("small.mem")
            queued.reset()
            whole = timed(lambda: qelbor.read(small_url))
            got, requests = queued.sent()
            print(f"  listen queue {backlog}: a whole read fetched {got / small_size:.3f}x the file in "
                  f"{requests:,} requests, at most {queued.most_in_flight} in flight, in {whole:.2f} s")
            with qelbor.open(small_url) as srec:
                middle = args.small_points // 2
                spans = srec._live().reader.window_ranges(1, middle, 10_000)
                sfs, sremote = srec._live().place.fs, srec._live().place.path
                queued.reset()
                srec.read(first=middle, count=10_000)
                window_bytes = queued.sent()[0]
                wr = paired_ratio(lambda: srec.read(first=middle, count=10_000),
                                  lambda: [sfs.cat_file(sremote, start=a, end=a + n) for a, n in spans], args.runs)
            asked = sum(n for _, n in spans)
            print(f"  listen queue {backlog}: a 10,000-point window against cat_file of its {len(spans)} ranges: "
                  f"{wr:.2f}x the time; fetched {window_bytes / asked:.3f}x their bytes "
                  f"({10_000 * 18 / asked:.3f} of them points)")
            queued.server.shutdown()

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
