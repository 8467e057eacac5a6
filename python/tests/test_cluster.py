# Many recordings on a dask.distributed cluster of four worker processes on
# this machine (127.0.0.1 only, every wait bounded): the per-channel
# statistics of twelve recordings against NumPy on qelbor.read, values
# shipped back bit for bit, a file changed before the workers read it, and
# examples/cluster_stats.py end to end: on a LocalCluster, with recordings
# that cannot be opened or read left out, on a scheduler whose workers
# cannot run its tasks, and its import and address errors.
import csv
import errno
import json
import os
import shutil
import subprocess
import sys
import time

import numpy as np
import pytest

import qelbor
from conftest import CLUSTER_EXAMPLE, FIXTURES, need, same_bits

xr = need("xarray", "python3-xarray")
need("dask", "python3-dask")
distributed = need("distributed", "python3-distributed")

ENGINE = "qelbor"
RECORDINGS = sorted((FIXTURES / "cluster").glob("*.mem"))
WINDOW = 4096
WAIT = 120   # seconds, for any one computation


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=4, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address="127.0.0.1:0", env={"QELBOR_THREADS": "1"}) as cluster, \
            distributed.Client(cluster, timeout="60s") as c:
        c.wait_for_workers(4, timeout=WAIT)
        yield c


def computed(client, collections):
    futures = client.compute(collections)
    distributed.wait(futures, timeout=WAIT)
    return client.gather(futures)


def numpy_statistics(path):
    analog = qelbor.read(path).analog
    return {"min": analog.min(0), "max": analog.max(0), "mean": analog.mean(0), "std": analog.std(0)}


def assert_statistics(got, expected):
    # Extremes are values; sums come in another order than NumPy's.
    for name in ("min", "max"):
        assert same_bits(np.asarray(got[name]), expected[name]), name
    for name in ("mean", "std"):
        np.testing.assert_allclose(got[name], expected[name], rtol=1e-12, atol=0, err_msg=name)


def test_statistics_on_four_worker_processes_equal_numpy(client):
    assert len(RECORDINGS) == 12
    stats = []
    for path in RECORDINGS:
        with xr.open_dataset(path, engine=ENGINE, chunks={"time": WINDOW}) as ds:
            a = ds.analog
            stats.append(xr.Dataset({"min": a.min("time"), "max": a.max("time"), "mean": a.mean("time"),
                                     "std": a.std("time")}))
    for path, got in zip(RECORDINGS, computed(client, stats)):
        assert_statistics({name: got[name].values for name in got}, numpy_statistics(str(path)))
    # The windows were decoded by the workers, each in a process of its own.
    pids = client.run(os.getpid)
    assert len(set(pids.values())) == 4 and os.getpid() not in pids.values()


def test_values_come_back_from_the_workers_bit_for_bit(client):
    for path in RECORDINGS[:3]:
        rec = qelbor.read(str(path))
        with xr.open_dataset(path, engine=ENGINE, chunks={"time": WINDOW}) as ds:
            analog, logic = computed(client, [ds.analog, ds.logic])
        assert same_bits(analog.values, rec.analog) and same_bits(logic.values, rec.logic)


def test_a_file_changed_before_the_workers_read_it_is_refused(client, tmp_path):
    path = tmp_path / "rec.mem"
    shutil.copy(RECORDINGS[0], path)
    with xr.open_dataset(path, engine=ENGINE, chunks={"time": WINDOW}) as ds:
        shutil.copy(RECORDINGS[1], path)   # another recording, in the same file
        refused = "recording changed .* since its dataset was opened"
        with pytest.raises(qelbor.FileChangedError, match=refused) as raised:
            computed(client, ds.analog.mean("time"))
    assert raised.value.filename == str(path)


def table(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def run_example(folder, output, *options, env=None, python=(sys.executable,)):
    return subprocess.run([*python, CLUSTER_EXAMPLE, str(folder), "-o", str(output), "--window", str(WINDOW),
                           *options], capture_output=True, text=True, timeout=300, env=env)


def preload(tmp_path, name, source):
    """The environment of a run whose workers each run `source` first."""
    module = tmp_path / f"{name}.py"
    module.write_text(source)
    return dict(os.environ, DASK_DISTRIBUTED__WORKER__PRELOAD=json.dumps([str(module)]))


# A worker preload that logs an error with its traceback as the worker
# closes, as a worker does whose heartbeat meets the connection it closed.
CLOSING_NOISE = '''
import logging
def dask_teardown(worker):
    try:
        raise ConnectionError("the heartbeat's connection closed under it")
    except ConnectionError:
        logging.getLogger("distributed.worker").exception("Failed to communicate with scheduler during heartbeat.")
'''


def test_the_example_writes_the_statistics_of_a_folder_and_ends_quietly(tmp_path):
    env = preload(tmp_path, "closing_noise", CLOSING_NOISE)
    run = run_example(FIXTURES / "cluster", tmp_path / "stats.csv", "--workers", "4", env=env)
    assert run.returncode == 0, run.stderr
    assert "Traceback" not in run.stderr and "heartbeat" not in run.stderr, run.stderr
    assert run.stdout.strip() == f"24 rows (12 recordings) written to {tmp_path / 'stats.csv'}"
    rows = table(tmp_path / "stats.csv")
    assert list(rows[0]) == ["recording", "unit", "channel", "points", "min", "max", "mean", "std"]
    assert [(r["recording"], r["unit"], r["channel"]) for r in rows] == \
        [(p.name, "0", str(c)) for p in RECORDINGS for c in (0, 1)]
    for k, path in enumerate(RECORDINGS):
        expected = numpy_statistics(str(path))
        mine = rows[2 * k:2 * k + 2]
        assert all(int(r["points"]) == qelbor.info(str(path)).axis(1).points for r in mine)
        assert_statistics({name: np.array([float(r[name]) for r in mine]) for name in expected}, expected)


# A disk that fails on the workers alone, under one recording's data: what
# the package raises there.
FAILING_DISK = '''
import errno, os
import qelbor, qelbor.internal

def dask_setup(worker):
    decode = qelbor.internal.decode

    def failing(rec, *args, **kwargs):
        if os.path.basename(rec.path) == "unreadable.mem":
            error = qelbor.ReadError(errno.EIO, os.strerror(errno.EIO), rec.path)
            error.offset = 4096
            raise error
        return decode(rec, *args, **kwargs)

    qelbor.internal.decode = failing
'''


def test_the_example_leaves_out_what_it_cannot_open_or_read_and_says_so(tmp_path):
    folder = tmp_path / "recordings"
    folder.mkdir()
    for path in RECORDINGS[:3]:
        shutil.copy(path, folder)
    shutil.copy(FIXTURES / "not_wave.mem", folder / "broken.mem")
    shutil.copy(RECORDINGS[3], folder / "unreadable.mem")
    run = run_example(folder, tmp_path / "stats.csv", "--workers", "2", env=preload(tmp_path, "disk", FAILING_DISK))
    assert run.returncode == 1, run.stderr
    said = [line for line in run.stderr.splitlines() if line.startswith("cluster_stats:")]
    with pytest.raises(qelbor.NotWaveError) as broken:
        qelbor.info(str(folder / "broken.mem"))
    assert said == [f"cluster_stats: broken.mem left out: {broken.value}",
                    f"cluster_stats: unreadable.mem left out: {folder / 'unreadable.mem'}: cannot read at byte 4096: "
                    f"{os.strerror(errno.EIO)}"], run.stderr
    assert "Traceback" not in run.stderr and "Compute Failed" not in run.stderr, run.stderr
    assert run.stdout.strip() == f"6 rows (3 recordings) written to {tmp_path / 'stats.csv'}"
    kept = [r["recording"] for r in table(tmp_path / "stats.csv")]
    assert kept == [p.name for p in RECORDINGS[:3] for _ in (0, 1)]
    assert not list(tmp_path.glob("*.partial"))


def stop(process):
    process.terminate()
    try:
        process.wait(timeout=30)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


@pytest.fixture
def scheduler(tmp_path):
    """The address of a scheduler on 127.0.0.1 that starts without workers."""
    written = tmp_path / "scheduler.json"
    process = subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1",
                                "--port", "0", "--no-dashboard", "--scheduler-file", str(written)],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + WAIT
        while True:
            assert process.poll() is None, "the scheduler ended"
            assert time.monotonic() < deadline, "the scheduler did not start"
            try:
                address = json.loads(written.read_text())["address"]
                break
            except (OSError, ValueError, KeyError):
                time.sleep(0.1)
        yield address
    finally:
        stop(process)


def worker_without_qelbor(address, directory):
    # The mistake the docs warn of: the base Python, which sees neither the
    # venv's packages nor PYTHONPATH.
    python = getattr(sys, "_base_executable", sys.executable)
    found = subprocess.run([python, "-I", "-c", "import qelbor"], capture_output=True)
    assert found.returncode != 0, f"{python} -I imports qelbor: this test needs a Python that cannot"
    return subprocess.Popen([python, "-I", "-m", "distributed.cli.dask_worker", address, "--no-nanny", "--nthreads",
                             "1", "--no-dashboard", "--local-directory", str(directory)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def worker_with_a_checkout(address, directory):
    # A worker started beside a folder named qelbor (a checkout, say), with
    # a Python that has no package of that name: it imports the folder.
    python = getattr(sys, "_base_executable", sys.executable)
    (directory / "qelbor" / "python").mkdir(parents=True)
    return subprocess.Popen([python, "-E", "-s", "-m", "distributed.cli.dask_worker", address, "--no-nanny",
                             "--nthreads", "1", "--no-dashboard", "--local-directory", str(directory)],
                            cwd=directory, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


# With no worker the example waits 30 s for one; a worker that cannot
# unpickle a task would leave the scheduler, and the tasks wait for ever.
@pytest.mark.parametrize("worker, cause, detail", [
    (None, "no worker joined the scheduler at {address} within 30 s", ""),
    (worker_without_qelbor, "qelbor cannot be imported on the one worker of {address} (tcp://127.0.0.1:",
     "ModuleNotFoundError: No module named 'qelbor'"),
    (worker_with_a_checkout, "qelbor cannot be imported on the one worker of {address} (tcp://127.0.0.1:",
     "the qelbor it imports is not the package but {directory}"),
], ids=["no worker", "a worker without qelbor", "a worker that imports a checkout"])
def test_the_example_on_a_scheduler_whose_workers_cannot_run_it_says_why(tmp_path, scheduler, worker, cause, detail):
    started = worker(scheduler, tmp_path) if worker else None
    try:
        begun = time.monotonic()
        run = run_example(FIXTURES / "cluster", tmp_path / "stats.csv", "--scheduler", scheduler)
        took = time.monotonic() - begun
    finally:
        if started:
            stop(started)
    assert run.returncode == 1, run.stderr
    assert run.stderr.startswith("cluster_stats: " + cause.format(address=scheduler)), run.stderr
    assert detail.format(directory=tmp_path / "qelbor") in run.stderr and "Traceback" not in run.stderr, run.stderr
    assert took < 60
    assert not list(tmp_path.glob("stats.csv*"))


@pytest.mark.parametrize("address, why", [
    ("127.0.0.1", "missing port number"),
    ("tcp://127.0.0.1:port", "invalid literal"),
    ("udp://127.0.0.1:8786", "unknown address scheme"),
])
def test_the_example_says_an_address_that_is_none_in_one_line(tmp_path, address, why):
    run = run_example(FIXTURES / "cluster", tmp_path / "stats.csv", "--scheduler", address)
    assert run.returncode == 1
    assert run.stderr.startswith(f"cluster_stats: --scheduler {address} is no scheduler's address (") and \
        why in run.stderr and run.stderr.endswith("give it as tcp://HOST:PORT\n"), run.stderr
    assert len(run.stderr.splitlines()) == 1 and not list(tmp_path.glob("stats.csv*"))


BASE = getattr(sys, "_base_executable", sys.executable)
WITHOUT_DISTRIBUTED = ("-c", "import runpy, sys; sys.modules['distributed'] = None; sys.argv[:] = sys.argv[1:]; "
                       "runpy.run_path(sys.argv[0], run_name='__main__')")


# The client's Python: the package missing, a checkout folder in its place
# (on PYTHONPATH), dask.distributed missing.
@pytest.mark.parametrize("python, path, said", [
    ((BASE, "-s"), "", "cluster_stats: qelbor cannot be imported: No module named 'qelbor' (install it: "),
    ((BASE, "-s"), "{tmp}", "cluster_stats: the qelbor it imports is not the package but {tmp}/qelbor: run it with "),
    ((sys.executable, *WITHOUT_DISTRIBUTED), None, "cluster_stats: needs xarray, dask and dask.distributed (pip "),
], ids=["no qelbor", "a checkout", "no dask.distributed"])
def test_the_example_says_its_import_errors_in_one_line(tmp_path, python, path, said):
    (tmp_path / "qelbor").mkdir()
    env = dict(os.environ)
    if path is not None:
        env["PYTHONPATH"] = path.format(tmp=tmp_path)
    run = run_example(FIXTURES / "cluster", tmp_path / "stats.csv", python=python, env=env)
    assert run.returncode == 1
    assert run.stderr.startswith(said.format(tmp=tmp_path)) and len(run.stderr.splitlines()) == 1, run.stderr
    assert not list(tmp_path.glob("stats.csv*"))
