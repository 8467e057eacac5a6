#!/usr/bin/env python3
"""Per-channel statistics of every recording in a folder, on a dask cluster.

    python3 examples/cluster_stats.py FOLDER -o stats.csv [--scheduler ADDRESS]
                                      [--workers N] [--window POINTS] [--axis 1|2]

For each recording FOLDER/*.mem and each analog channel of its time axis:
the minimum, maximum, mean and standard deviation (over the points, ddof 0),
written to one CSV table, a row per recording and channel:

    recording,unit,channel,points,min,max,mean,std

Every recording is opened with qelbor's xarray backend in windows of
POINTS points (default 1,048,576), and every window is decoded and reduced
by its own task on the workers to its moments, a column at a time; the
client joins them into the four statistics. Without --scheduler it starts a LocalCluster of N worker
processes on this machine (default: one a core, each of one thread, each
decoding on one thread: QELBOR_THREADS=1); with --scheduler ADDRESS
(tcp://host:8786) it runs on that cluster, whose workers must see the
recordings at the same paths (shared storage) and have this version of
qelbor installed: it waits up to 30 s for a first worker and asks every
worker for its qelbor, and exits naming the cause when no worker joins or
one cannot import qelbor or has another version, rather than wait for
tasks that no worker can run. On a terminal it shows dask's progress bar.
Needs xarray, dask and dask.distributed (pip install 'qelbor[dask]';
Debian: python3-xarray python3-dask python3-distributed).

Exit status: 0 when every recording was read. 1 when one or more could not
be (opened here, or read on a worker): each is named on standard error with
the reason, and the table holds the others. 1 too, in one line on standard
error and with no table written, when a package cannot be imported, the
scheduler's address is not one or cannot be reached, or its workers cannot
run the tasks.
"""

import argparse
import csv
import logging
import os
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

NEEDS = ("needs xarray, dask and dask.distributed (pip install 'qelbor[dask]'; "
         "Debian: python3-xarray python3-dask python3-distributed)")
try:
    import distributed
    import numpy as np
    import xarray as xr
    from distributed import Client, LocalCluster, progress
except ImportError as error:
    sys.exit(f"cluster_stats: {NEEDS}: {error}")


def not_the_package(qelbor):
    """Why the qelbor imported is not the package, or None: a folder of that
    name on the path (a checkout, say) imports as an empty namespace."""
    if hasattr(qelbor, "__version__"):
        return None
    where = ", ".join(getattr(qelbor, "__path__", [])) or getattr(qelbor, "__file__", None) or "?"
    return f"the qelbor it imports is not the package but {where}"


try:
    import qelbor
except ImportError as error:
    sys.exit(f"cluster_stats: qelbor cannot be imported: {error} (install it: docs/python.md)")
if not_the_package(qelbor):
    sys.exit(f"cluster_stats: {not_the_package(qelbor)}: run it with a Python that has the package (docs/python.md)")

STATISTICS = ("min", "max", "mean", "std")
WORKER_WAIT = 30   # seconds for a first worker to join a scheduler


def local_cluster(workers, dashboard_address=None):
    """Worker processes on this machine: the parallel work is the workers',
    so each runs one task at a time and decodes on one thread. Everything
    listens on 127.0.0.1 alone (the dashboard on port 8787 by default)."""
    return LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                        dashboard_address=dashboard_address, env={"QELBOR_THREADS": "1"})


def qelbor_on_worker():
    """What a worker has of qelbor: its version, or why it cannot import it."""
    try:
        import qelbor
    except Exception as error:   # ImportError, or what a broken install raises
        return None, f"{type(error).__name__}: {error}"
    why = not_the_package(qelbor)
    return (None, why) if why else (qelbor.__version__, None)


def check_workers(client, address):
    """Exits naming the cause unless the scheduler has workers and every one
    of them has this version of qelbor. A worker that cannot unpickle a task
    drops its connection, and the tasks would wait for ever for one that can."""
    try:
        client.wait_for_workers(1, timeout=WORKER_WAIT)
    except distributed.TimeoutError:
        sys.exit(f"cluster_stats: no worker joined the scheduler at {address} within {WORKER_WAIT} s: "
                 "start workers with a Python that has qelbor (docs/python.md)")
    found = client.run(qelbor_on_worker)
    lacking = {worker: error for worker, (version, error) in found.items() if version is None}
    other = {worker: version for worker, (version, _) in found.items()
             if version is not None and version != qelbor.__version__}
    if lacking:
        worker, error = sorted(lacking.items())[0]
        sys.exit(f"cluster_stats: qelbor cannot be imported on {some_of(lacking, found)} of {address} "
                 f"({worker}: {error}): start the workers with a Python that has it (docs/python.md)")
    if other:
        worker, version = sorted(other.items())[0]
        sys.exit(f"cluster_stats: qelbor is another version on {some_of(other, found)} of {address} "
                 f"({worker}: {version}; here {qelbor.__version__}): install this one on them")


def quiet_failed_tasks():
    """On a worker of the LocalCluster, whose log is this script's standard
    error: a failed task is said once, by the script, not also by dask's
    report of its arguments."""
    logging.getLogger("distributed.worker").addFilter(lambda record: not str(record.msg).startswith("Compute Failed"))


def some_of(some, every):
    return "the one worker" if len(every) == 1 else f"{len(some)} of the {len(every)} workers"


def open_recording(path, axis, window):
    # No time index: the statistics need none, and the client then holds
    # only headers and block lists, however long the recordings.
    return xr.open_dataset(path, engine="qelbor", axis=axis, chunks={"time": window},
                           drop_variables=["time", "point"])


def window_moments(window):
    """One window's points, least, greatest, sum and squared deviations from
    its own mean, column by column (1 x 5 x columns). A column at a time
    stays in the processor's cache while it is reduced, where whole-window
    reductions read the window from memory once each and make temporaries
    of its size: worker processes on one machine then share its memory's
    bandwidth instead of waiting on it."""
    out = np.empty((1, 5, window.shape[1]))
    points = window.shape[0]
    for c in range(window.shape[1]):
        column = window[:, c]
        total = column.sum()
        deviations = column - total / points
        out[0, :, c] = (points, column.min(), column.max(), total, np.dot(deviations, deviations))
    return out


def statistics(ds):
    """The moments of each window of the recording's analog columns, one task
    a window (windows x 5 x columns): `combined` makes the statistics of them."""
    analog = ds.analog.data
    if analog.numblocks[1] != 1:
        analog = analog.rechunk({1: -1})
    return analog.map_blocks(window_moments, new_axis=1, dtype=np.float64,
                             chunks=((1,) * analog.numblocks[0], (5,), (analog.shape[1],)))


def combined(ds, moments):
    """The statistics of a recording from its windows' moments: the windows'
    squared deviations joined by the pairwise rule (Chan, Golub and LeVeque),
    NaN wherever a window holds one, as NumPy's reductions give it."""
    points, least, greatest, total, squares = moments[0]
    for window in moments[1:]:
        n, lo, hi, t, m2 = window
        delta = t / n - total / points
        squares = squares + m2 + delta * delta * points * n / (points + n)
        points, total = points + n, total + t
        least, greatest = np.minimum(least, lo), np.maximum(greatest, hi)
    columns = {"coords": {"analog_column": ds.analog_column}, "dims": ("analog_column",)}
    return xr.Dataset({name: xr.DataArray(values, **columns) for name, values in
                       (("min", least), ("max", greatest), ("mean", total / points),
                        ("std", np.sqrt(squares / points)))})


def recording_statistics(client, paths, axis=1, window=1 << 20, show_progress=False):
    """The statistics of each recording, computed on the client's cluster:
    a list of (path, dataset, statistics) for the recordings read, and one of
    (path, error) for those that could not be opened or read, in the order
    of `paths`."""
    # Opening reads headers and block lists: many at once, as on shared
    # storage that is a wait on the disk or the network. Each is closed
    # once its tasks are made: the tasks reopen it by path where they run,
    # so that the client holds no file open.
    def opened(path):
        try:
            ds = open_recording(str(path), axis, window)
        except qelbor.QelborError as error:
            return path, None, error
        ds.close()
        return path, ds, None

    with ThreadPoolExecutor(max_workers=16) as pool:
        results = list(pool.map(opened, paths))
    kept = [(path, ds) for path, ds, _ in results if ds is not None]
    failed = {path: error for path, ds, error in results if ds is None}
    # One future a recording: a task that fails (a read error, a file
    # changed since it was opened) costs only its own recording.
    futures = client.compute([statistics(ds) for _, ds in kept])
    if show_progress:
        progress(futures)
        print()
    distributed.wait(futures)
    read = []
    for (path, ds), future in zip(kept, futures):
        try:
            read.append((path, ds, combined(ds, future.result())))
        except Exception as error:   # what the task raised, or a worker lost
            failed[path] = error
    return read, [(path, failed[path]) for path in paths if path in failed]


def reason(error):
    # The package's messages say what failed; another error is named by its kind.
    return str(error) if isinstance(error, qelbor.QelborError) else f"{type(error).__name__}: {error}"


def write_table(output, results):
    """The CSV table, written beside `output` and renamed onto it; gives its rows."""
    rows = 0
    partial = output.with_name(output.name + ".partial")
    with open(partial, "w", newline="") as out:
        table = csv.writer(out)
        table.writerow(["recording", "unit", "channel", "points"] + list(STATISTICS))
        for path, ds, stats in results:
            for c, (unit, channel) in enumerate(zip(ds.unit.values, ds.channel.values)):
                if unit < 0:
                    continue   # a column no channel fills
                values = [repr(float(stats[name].values[c])) for name in STATISTICS]
                table.writerow([path.name, int(unit), int(channel), ds.sizes["time"]] + values)
                rows += 1
    os.replace(partial, output)
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     epilog="Exit status 1: a recording was left out (named on standard error, "
                                            "the others' table written), or no table could be made.")
    parser.add_argument("folder", type=Path, help="the folder of the recordings (*.mem)")
    parser.add_argument("-o", "--output", type=Path, required=True, help="the CSV table to write")
    parser.add_argument("--scheduler", help="the address of a running dask scheduler (default: a LocalCluster here)")
    parser.add_argument("--workers", type=int, default=os.cpu_count() or 1,
                        help="worker processes of the LocalCluster (default: one a core)")
    parser.add_argument("--window", type=int, default=1 << 20, help="points a task decodes (default 1048576)")
    parser.add_argument("--axis", type=int, choices=(1, 2), default=1, help="the time axis (default 1)")
    args = parser.parse_args()

    paths = sorted(p for p in args.folder.glob("*.mem") if p.is_file())
    if not paths:
        sys.exit(f"cluster_stats: no recording (*.mem) in {args.folder}")
    cluster = None
    if args.scheduler:
        try:
            client = Client(args.scheduler)
        except ValueError as error:
            sys.exit(f"cluster_stats: --scheduler {args.scheduler} is no scheduler's address ({error}): "
                     "give it as tcp://HOST:PORT")
        except OSError as error:
            sys.exit(f"cluster_stats: cannot reach the scheduler at {args.scheduler}: {error}")
    else:
        cluster = local_cluster(args.workers)
        client = Client(cluster)
    # The client closes first, then the workers, then the scheduler.
    try:
        if args.scheduler:
            check_workers(client, args.scheduler)
        else:
            client.run(quiet_failed_tasks)
        results, failed = recording_statistics(client, paths, args.axis, args.window, sys.stdout.isatty())
        if cluster is not None:
            # The results are in. A worker that closes while its heartbeat is
            # on its way logs the connection it closed as an error, with a
            # traceback, whatever the order: the workers say no more.
            client.run(logging.disable, logging.ERROR)
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
    for path, error in failed:
        print(f"cluster_stats: {path.name} left out: {reason(error)}", file=sys.stderr)
    rows = write_table(args.output, results)
    print(f"{rows} rows ({len(results)} recordings) written to {args.output}")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
