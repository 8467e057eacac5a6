"""The Python side of the benchmark: one round in a process of its own.

    python3 bench_python.py WINDOW POINTS FILE...

For every file, in this order: qelbor.read of each WINDOW-point window in
turn, qelbor.windows over all POINTS, an open recording's read of each
window (once the package has qelbor.open), and one full qelbor.read. Prints
"QBENCH py read|windows|open|full <k> <seconds or n/a>" for the k-th file
(from 1), for the driver.
"""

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


def main():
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
