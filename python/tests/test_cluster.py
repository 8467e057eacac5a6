# Many recordings on a dask.distributed cluster of four worker processes on
# this machine (127.0.0.1 only, every wait bounded): the per-channel
# statistics of twelve recordings against NumPy on qelbor.read, values
# shipped back bit for bit, a file changed before the workers read it, and
# examples/cluster_stats.py end to end, on a LocalCluster and on a scheduler
# whose workers cannot run its tasks.
import csv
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


def run_example(folder, output, *options, env=None):
    return subprocess.run([sys.executable, CLUSTER_EXAMPLE, str(folder), "-o", str(output), "--window", str(WINDOW),
                           *options], capture_output=True, text=True, timeout=300, env=env)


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
    noise = tmp_path / "closing_noise.py"
    noise.write_text(CLOSING_NOISE)
    env = dict(os.environ, DASK_DISTRIBUTED__WORKER__PRELOAD=json.dumps([str(noise)]))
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


def test_the_example_leaves_out_what_it_cannot_read_and_says_so(tmp_path):
    folder = tmp_path / "recordings"
    folder.mkdir()
    for path in RECORDINGS[:2]:
        shutil.copy(path, folder)
    shutil.copy(FIXTURES / "not_wave.mem", folder / "broken.mem")
    run = run_example(folder, tmp_path / "stats.csv", "--workers", "2")
    assert run.returncode == 1
    assert "cluster_stats: broken.mem left out:" in run.stderr and "Not Wave file." in run.stderr
    kept = [r["recording"] for r in table(tmp_path / "stats.csv")]
    assert kept == [RECORDINGS[0].name] * 2 + [RECORDINGS[1].name] * 2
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


# With no worker the example waits 30 s for one; a worker that cannot
# unpickle a task would leave the scheduler, and the tasks wait for ever.
@pytest.mark.parametrize("worker, cause", [
    (False, "no worker joined the scheduler at {address} within 30 s"),
    (True, "qelbor cannot be imported on the one worker of {address} (tcp://127.0.0.1:"),
], ids=["no worker", "a worker without qelbor"])
def test_the_example_on_a_scheduler_whose_workers_cannot_run_it_says_why(tmp_path, scheduler, worker, cause):
    started = worker_without_qelbor(scheduler, tmp_path) if worker else None
    try:
        begun = time.monotonic()
        run = run_example(FIXTURES / "cluster", tmp_path / "stats.csv", "--scheduler", scheduler)
        took = time.monotonic() - begun
    finally:
        if started:
            stop(started)
    assert run.returncode == 1, run.stderr
    assert run.stderr.startswith("cluster_stats: " + cause.format(address=scheduler)), run.stderr
    if worker:
        assert "ModuleNotFoundError: No module named 'qelbor'" in run.stderr
    assert took < 60
    assert not list(tmp_path.glob("stats.csv*"))
