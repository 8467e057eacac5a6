# Reads on several threads at once: each has its own file and state, and the
# arrays are those of one thread alone. A QELBOR_THREADS that cannot be used
# is said once, however many threads read.
import hashlib
import os
import subprocess
import sys
import threading
import warnings

import qelbor
from conftest import fixture_path, same_bits, write_flat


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
