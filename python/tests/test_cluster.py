# Many recordings on a dask.distributed cluster of four worker processes on
# this machine (127.0.0.1 only, every wait bounded): the per-channel
# statistics of twelve recordings against NumPy on qelbor.read, values
# shipped back bit for bit, a file changed before the workers read it, and
# examples/cluster_stats.py end to end.
import csv
import os
import shutil
import subprocess
import sys

import numpy as np
import pytest

import qelbor
from conftest import CLUSTER_EXAMPLE, FIXTURES, INSTALLED, need, same_bits

xr = need("xarray", "python3-xarray")
need("dask", "python3-dask")
distributed = need("distributed", "python3-distributed")

from qelbor.xarray_backend import QelborBackendEntrypoint  # noqa: E402

ENGINE = "qelbor" if INSTALLED else QelborBackendEntrypoint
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


def run_example(folder, output, workers):
    return subprocess.run([sys.executable, CLUSTER_EXAMPLE, str(folder), "-o", str(output), "--workers", str(workers),
                           "--window", str(WINDOW)], capture_output=True, text=True, timeout=300)


@pytest.mark.skipif(not INSTALLED, reason="the example's engine='qelbor' needs the installed entry point")
def test_the_example_writes_the_statistics_of_a_folder(tmp_path):
    run = run_example(FIXTURES / "cluster", tmp_path / "stats.csv", 4)
    assert run.returncode == 0, run.stderr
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


@pytest.mark.skipif(not INSTALLED, reason="the example's engine='qelbor' needs the installed entry point")
def test_the_example_leaves_out_what_it_cannot_read_and_says_so(tmp_path):
    folder = tmp_path / "recordings"
    folder.mkdir()
    for path in RECORDINGS[:2]:
        shutil.copy(path, folder)
    shutil.copy(FIXTURES / "not_wave.mem", folder / "broken.mem")
    run = run_example(folder, tmp_path / "stats.csv", 2)
    assert run.returncode == 1
    assert "cluster_stats: broken.mem left out:" in run.stderr and "Not Wave file." in run.stderr
    kept = [r["recording"] for r in table(tmp_path / "stats.csv")]
    assert kept == [RECORDINGS[0].name] * 2 + [RECORDINGS[1].name] * 2
    assert not list(tmp_path.glob("*.partial"))
