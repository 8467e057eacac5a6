"""The Python side of the benchmark: one round in a process of its own.

    python3 bench_python.py WINDOW POINTS FILE...

For every file, in this order: qelbor.read of each WINDOW-point window in
turn, qelbor.windows over all POINTS, an open recording's read of each
window (once the package has qelbor.open), and one full qelbor.read. Prints
"QBENCH py read|windows|open|full <k> <seconds or n/a>" for the k-th file
(from 1), for the driver.

    python3 bench_python.py turns WINDOW POINTS FILE RUNS WARMUPS CONFIG...

Rounds in which the configurations take turns over FILE, the first of each
round one further on, after at least one round of warm-up: "open:default"
and "open:N", an open recording's read of each WINDOW-point window with
QELBOR_THREADS unset or set to N; "dask:default", the mean of its analog
values through xarray, in chunks of WINDOW points, on dask's threaded
scheduler with its own number of workers and QELBOR_THREADS unset;
"dask:N", the same on N workers each decoding on one thread; "memory:default"
and "memory:N", the same computation on chunks of the same shape that need
no decoding (copies of one window held in memory): dask's and xarray's own
part of it, the floor of the dask rows. Prints "QBENCH turn <config>
<seconds or n/a>" for every timed one (n/a for dask when xarray or dask is
missing).
"""

import os
import sys
import time

import qelbor


def report(what, k, seconds):
    shown = "n/a" if seconds is None else "%.9f" % seconds
    print("QBENCH py %s %d %s" % (what, k, shown), flush=True)


def timed(body):
    start = time.perf_counter()
    body()
    return time.perf_counter() - start


def set_threads(threads):
    if threads is None:
        os.environ.pop("QELBOR_THREADS", None)
    else:
        os.environ["QELBOR_THREADS"] = str(threads)


def turns(window, points, path, runs, warmups, configs):
    starts = range(0, points, window)
    rec = qelbor.open(path)
    try:
        import dask
        import xarray as xr
        from qelbor.xarray_backend import QelborBackendEntrypoint

        import dask.array
        import numpy as np

        analog = xr.open_dataset(path, engine=QelborBackendEntrypoint, chunks={"time": window}).analog
        means = {"dask": analog.mean("time").data}
        # The same chunks and computation, each chunk a fresh copy of one
        # window decoded beforehand, as a decode would give it.
        held = rec.read(axis=1, first=0, count=window).analog

        def copied(block_info=None):
            (start, stop), _ = block_info[None]["array-location"]
            return held[:stop - start].copy(order="K")

        blocks = dask.array.map_blocks(copied, chunks=analog.data.chunks, dtype=held.dtype,
                                       meta=np.empty((0, 0), held.dtype))
        in_memory = xr.DataArray(blocks, dims=analog.dims)
        means["memory"] = in_memory.mean("time").data
    except ImportError as missing:
        print("bench_python: no dask rows: %s" % missing, file=sys.stderr)
        means = {}

    def loop(threads):
        set_threads(threads)
        for first in starts:
            rec.read(axis=1, first=first, count=min(window, points - first))

    def on_dask(mean, workers):
        if workers is None:
            set_threads(None)
            dask.compute(mean, scheduler="threads")
        else:
            set_threads(1)
            dask.compute(mean, scheduler="threads", num_workers=workers)

    for round in range(max(warmups, 1) + runs):
        for j in range(len(configs)):
            config = configs[(round + j) % len(configs)]
            kind, threads = config.split(":")
            threads = None if threads == "default" else int(threads)
            if kind == "open":
                seconds = timed(lambda: loop(threads))
            elif kind in means:
                seconds = timed(lambda: on_dask(means[kind], threads))
            else:
                seconds = None
            set_threads(None)
            if round >= max(warmups, 1):
                print("QBENCH turn %s %s" % (config, "n/a" if seconds is None else "%.9f" % seconds), flush=True)


def main():
    if sys.argv[1] == "turns":
        window, points, path, runs, warmups = (int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], int(sys.argv[5]),
                                               int(sys.argv[6]))
        return turns(window, points, path, runs, warmups, sys.argv[7:])
    window, points, files = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3:]
    starts = range(0, points, window)
    # The package imported and its first call made, outside the measurements.
    qelbor.read(files[0], count=10)
    for k, path in enumerate(files, 1):
        def each_read():
            for first in starts:
                qelbor.read(path, first=first, count=min(window, points - first))

        def each_window():
            seen = sum(len(w.time) for w in qelbor.windows(path, window))
            if seen != points:
                raise SystemExit("bench_python: windows() gave %d points of %s" % (seen, path))

        def each_open_read():
            with qelbor.open(path) as rec:
                for first in starts:
                    rec.read(axis=1, first=first, count=min(window, points - first))

        def full():
            if len(qelbor.read(path).time) != points:
                raise SystemExit("bench_python: a full read of %s is not %d points" % (path, points))

        report("read", k, timed(each_read))
        report("windows", k, timed(each_window))
        # The open recording arrives with qelbor.open; until then its row is n/a.
        report("open", k, timed(each_open_read) if hasattr(qelbor, "open") else None)
        report("full", k, timed(full))


if __name__ == "__main__":
    main()
