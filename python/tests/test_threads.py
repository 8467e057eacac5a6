# Reads on several threads at once: each has its own file and state, and the
# arrays are those of one thread alone. A QELBOR_THREADS that cannot be used
# is said once, however many threads read. A child forked while threads
# read can read, and daemon threads inside reads at exit end quietly.
import hashlib
import os
import subprocess
import sys
import threading
import time
import warnings

import qelbor
from conftest import WRITER, fixture_path, same_bits, write_flat


def test_four_threads_read_four_recordings_at_once(tmp_path):
    # The flat recording's arrays (27 MiB) are decoded on several threads of
    # the decoder's own inside each of ours.
    paths = [fixture_path("long.mem"), fixture_path("rich.mem"), fixture_path("damaged.mem"),
             str(write_flat(tmp_path / "flat.mem", 320000))]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", qelbor.TruncatedWarning)
        alone = [qelbor.read(p) for p in paths]

    rounds = 8
    start = threading.Barrier(len(paths))
    results = [[] for _ in paths]
    failures = []

    def reader(k):
        try:
            start.wait()
            for _ in range(rounds):
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore", qelbor.TruncatedWarning)
                    results[k].append(qelbor.read(paths[k]))
        except BaseException as e:   # reported by the main thread
            failures.append(e)

    threads = [threading.Thread(target=reader, args=(k,)) for k in range(len(paths))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures, failures
    for k, expected in enumerate(alone):
        assert len(results[k]) == rounds
        for got in results[k]:
            assert got.points_read == expected.points_read and got.truncated == expected.truncated
            assert same_bits(got.time, expected.time)
            assert same_bits(got.analog, expected.analog)
            assert same_bits(got.logic, expected.logic)


def digest(rec):
    return hashlib.sha256(rec.time.tobytes() + rec.analog.tobytes(order="F") + rec.logic.tobytes(order="F")).hexdigest()


IGNORED = " is not a whole number of 1 or more: ignored"

# A QELBOR_THREADS setting, and the line it puts on standard error (None:
# the setting is used, and nothing is said).
SETTINGS = [
    ("abc", "QELBOR_THREADS=abc" + IGNORED),
    ("0", "QELBOR_THREADS=0" + IGNORED),
    ("-3", "QELBOR_THREADS=-3" + IGNORED),
    ("4x", "QELBOR_THREADS=4x" + IGNORED),
    ("", "QELBOR_THREADS=" + IGNORED),
    ("a\nb", "QELBOR_THREADS=a?b" + IGNORED),
    ("x" * 100, "QELBOR_THREADS=" + "x" * 64 + "..." + IGNORED),
    ("1", None),
    ("300", None),
    ("9" * 30, None),
]


def test_a_thread_setting_that_is_ignored_is_said_once_per_process():
    # In each process two reads, then four at once on threads of their own:
    # one line at most, and the arrays as without the setting.
    script = f"""
import hashlib, threading, qelbor
def digest(rec):
    return hashlib.sha256(rec.time.tobytes() + rec.analog.tobytes(order="F") + rec.logic.tobytes(order="F")).hexdigest()
first = qelbor.read({fixture_path("rich.mem")!r})
qelbor.read({fixture_path("rich.mem")!r}, axis=2)
threads = [threading.Thread(target=qelbor.read, args=({fixture_path("long.mem")!r},)) for _ in range(4)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(digest(first))
"""
    runs = [subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, env=dict(os.environ, QELBOR_THREADS=setting))
            for setting, _ in SETTINGS]
    expected = digest(qelbor.read(fixture_path("rich.mem"))) + "\n"
    for (setting, line), run in zip(SETTINGS, runs):
        out, err = run.communicate(timeout=120)
        assert run.returncode == 0, (setting, err)
        assert err == ("" if line is None else f"qelbor: warning: {line}\n"), setting
        assert out == expected, setting


def settled_many_blocks(tmp_path):
    """A recording of 50,000 blocks of 4 points, which the block index keeps:
    its times 2 s old. Each read holds the index's lock while it copies them."""
    path = tmp_path / "blocks.mem"
    subprocess.run([WRITER, "--flat", str(path), "200000", "4"], check=True)
    wait = os.stat(path).st_ctime + 2.2 - time.time()
    if wait > 0:
        time.sleep(wait)
    return str(path)


# Forks while four threads read: with os.fork 40 children at once, then 10
# fork-based multiprocessing pools; each child reads and checks what it got.
# A child that has not ended when the deadline passes is counted and killed.
FORK_WHILE_READING = """
import multiprocessing, os, signal, sys, threading, time
import numpy as np, qelbor
path = sys.argv[1]
expected = qelbor.read(path, first=123457, count=1000).analog
def child_read(_):
    return np.array_equal(qelbor.read(path, first=123457, count=1000).analog, expected)
stop = threading.Event()
def reader():
    while not stop.is_set():
        qelbor.read(path, count=10)
threads = [threading.Thread(target=reader) for _ in range(4)]
for t in threads:
    t.start()
time.sleep(0.2)
children = []
for _ in range(40):
    pid = os.fork()
    if pid == 0:
        os._exit(0 if child_read(0) else 3)
    children.append(pid)
context = multiprocessing.get_context("fork")
pools = [context.Pool(2) for _ in range(10)]
results = [pool.map_async(child_read, range(4)) for pool in pools]
deadline = time.monotonic() + 60
hung = wrong = 0
while children and time.monotonic() < deadline:
    for pid in list(children):
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            children.remove(pid)
            wrong += os.waitstatus_to_exitcode(status) != 0
    time.sleep(0.01)
for pid in children:
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
hung_pools = 0
for pool, result in zip(pools, results):
    try:
        wrong += not all(result.get(timeout=max(0.1, deadline - time.monotonic())))
        pool.close()
    except multiprocessing.TimeoutError:
        hung_pools += 1
        pool.terminate()
    pool.join()
stop.set()
for t in threads:
    t.join()
print(len(children), hung_pools, wrong)
"""


def test_children_forked_while_threads_read_can_read(tmp_path):
    path = settled_many_blocks(tmp_path)
    run = subprocess.run([sys.executable, "-c", FORK_WHILE_READING, path], capture_output=True, text=True,
                         timeout=240)
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == ["0", "0", "0"], \
        f"hung os.fork children, hung pools, wrong reads: {run.stdout} {run.stderr}"


# Daemon threads still inside reads when the main thread exits: decodes,
# opens that fail, and times, with the GIL released when Python finalizes.
EXIT_WHILE_READING = """
import sys, threading, time, qelbor
path, bad = sys.argv[1], sys.argv[2]
started = threading.Barrier(7)
def forever(work):
    started.wait()
    while True:
        try:
            work()
        except qelbor.QelborError:
            pass
rec = qelbor.open(path)
works = [lambda: qelbor.read(path)] * 2 + [lambda: rec.read(first=1000)] * 2 + \\
        [lambda: qelbor.read(bad), lambda: rec._live().times(1, 0, 1_000_000)]
for work in works:
    threading.Thread(target=forever, args=(work,), daemon=True).start()
started.wait()
time.sleep(0.2)
"""


def test_daemon_threads_inside_reads_at_exit_end_quietly(tmp_path):
    path = write_flat(tmp_path / "flat.mem", 1_000_000)
    runs = 0
    for _ in range(6):
        batch = [subprocess.Popen([sys.executable, "-c", EXIT_WHILE_READING, str(path), fixture_path("not_wave.mem")],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for _ in range(4)]
        for run in batch:
            out, err = run.communicate(timeout=120)
            assert (run.returncode, out, err) == (0, "", ""), f"after {runs} quiet exits"
            runs += 1
