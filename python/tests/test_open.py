# qelbor.open: many reads and windows of one open recording equal the
# one-call functions, warnings and errors included; closed use; pickling and
# a file changed before it is unpickled; several threads on one recording,
# and a close while they read; slices of axis 1, and an axis's rate, frames
# and duration.
import os
import mmap
import pickle
import subprocess
import sys
import threading
import warnings
from collections import defaultdict

import numpy as np
import pytest

import qelbor
from conftest import CASES, DEMO, call_args, fixture_path, same_bits, write_flat

READ_CASES = [c for c in CASES if "points" in c["expect"]]
RAISE_CASES = [c for c in CASES if "raises" in c["expect"]]


def caught(call):
    """The result of call() (or the exception it raised), and the messages of its warnings."""
    with warnings.catch_warnings(record=True) as said:
        warnings.simplefilter("always")
        try:
            result = call()
        except qelbor.QelborError as e:
            result = e
    return result, [(w.category, str(w.message), w.filename) for w in said]


def assert_same(a, b):
    if isinstance(b, Exception):
        assert type(a) is type(b) and str(a) == str(b) and a.module_message == b.module_message
        return
    for name in ("time", "analog", "logic", "channel_map"):
        assert same_bits(getattr(a, name), getattr(b, name)), name
    for name in ("channels", "probes", "sample_period", "zero_point", "axis", "first", "points_read", "truncated"):
        assert getattr(a, name) == getattr(b, name), name


def open_files(path):
    """The descriptors of this process open on the file."""
    fds = "/proc/self/fd"
    found = 0
    for fd in os.listdir(fds):
        try:
            found += os.path.realpath(os.path.join(fds, fd)) == os.path.realpath(path)
        except OSError:
            pass
    return found


def test_many_reads_of_one_open_recording_equal_read():
    # Each file's calls twice over, back to front the second time: nothing
    # one read leaves behind shows in the next, warnings and their line included.
    by_file = defaultdict(list)
    for c in READ_CASES:
        by_file[c["file"]].append(call_args(c))
    for name, calls in by_file.items():
        path = fixture_path(name)
        with qelbor.open(path) as rec:
            for args in calls + calls[::-1]:
                got, got_said = caught(lambda: rec.read(**args))
                expected, expected_said = caught(lambda: qelbor.read(path, **args))
                assert_same(got, expected)
                assert got_said == expected_said, (name, args)
                assert all(filename == __file__ for _, _, filename in got_said)


@pytest.mark.parametrize("c", RAISE_CASES, ids=[c["name"] for c in RAISE_CASES])
def test_errors_are_those_of_read(c):
    # The file's own faults show at open, an axis's and the points' at the read.
    path = fixture_path(c["file"])
    expected, _ = caught(lambda: qelbor.read(path, **call_args(c)))
    try:
        rec = qelbor.open(path)
    except qelbor.QelborError as e:
        assert_same(e, expected)
        assert c["expect"]["raises"] in ("NotWaveError", "NotR4T0Error", "FormatError")
        return
    got, _ = caught(lambda: rec.read(**call_args(c)))
    assert_same(got, expected)
    assert not rec.closed, "an error of one read leaves the recording open"


def test_arguments_are_checked_as_read_checks_them():
    path = fixture_path("rich.mem")
    with qelbor.open(path) as rec:
        for args in ({"axis": 3}, {"axis": True}, {"first": -1}, {"first": 2.0}, {"count": 0},
                     {"count": 1 << 32}, {"first": np.int64(1 << 32)}):
            got, _ = caught(lambda: rec.read(**args))
            expected, _ = caught(lambda: qelbor.read(path, **args))
            assert isinstance(got, (qelbor.ArgumentError, qelbor.ArgumentTypeError)), args
            assert_same(got, expected)
        with pytest.raises(qelbor.ArgumentError, match="size must be"):
            rec.windows(0)
    with pytest.raises(qelbor.ArgumentTypeError):
        qelbor.open(3.5)


WINDOWS = [
    # file, size, axis, first, count
    ("rich.mem", 5, 1, 0, None),
    ("rich.mem", 3, 2, 1, None),
    ("long.mem", 4096, 1, 123, 30000),
    ("cut.mem", 5, 1, 0, None),
    ("cut.mem", 13, 1, 0, None),
    ("cut.mem", 5, 1, 13, None),
    ("damaged.mem", 8, 1, 0, None),
]


@pytest.mark.parametrize("name,size,axis,first,count", WINDOWS, ids=["-".join(map(str, w)) for w in WINDOWS])
def test_windows_of_an_open_recording_equal_windows(name, size, axis, first, count):
    path = fixture_path(name)
    expected, expected_said = caught(lambda: list(qelbor.windows(path, size, axis, first, count)))
    with qelbor.open(path) as rec:
        # Twice on the one recording, the second time interleaved with reads.
        for _ in range(2):
            got, got_said = caught(lambda: list(rec.windows(size, axis, first, count)))
            caught(lambda: rec.read(axis))
            assert len(got) == len(expected) and got_said == expected_said
            for a, b in zip(got, expected):
                assert_same(a, b)
        assert not rec.closed, "the iterator closed a recording it does not own"
    with qelbor.open(fixture_path("rich.mem")) as rec:
        with pytest.raises(qelbor.ArgumentError, match="past the last point"):
            rec.windows(10, first=25)


SLICES = [slice(5, 12), slice(None, 3), slice(20, None), slice(-4, -1), slice(-30, 5), slice(7, 7), slice(9, 2),
          slice(20, 99), 0, 7, -1]


@pytest.mark.parametrize("rows", SLICES, ids=[str(r) for r in SLICES])
def test_a_slice_of_an_open_recording_reads_those_rows_of_axis_1(rows, no_warnings):
    path = fixture_path("rich.mem")
    whole = qelbor.read(path)
    with qelbor.open(path) as rec:
        got = rec[rows]
    picked = whole.time[rows] if isinstance(rows, slice) else whole.time[rows:][:1]
    assert same_bits(got.time, np.ascontiguousarray(picked)) and got.points_read == len(picked)
    if len(picked):
        first = int(np.searchsorted(whole.time, picked[0]))
        assert_same(got, qelbor.read(path, first=first, count=len(picked)))
    assert got.analog.shape == (len(picked), whole.analog.shape[1])
    assert got.logic.shape == (len(picked), whole.logic.shape[1]) and got.channels == whole.channels


def test_a_slice_that_steps_or_an_index_past_the_end_is_refused():
    with qelbor.open(fixture_path("rich.mem")) as rec:
        with pytest.raises(qelbor.ArgumentError, match="steps of 2"):
            rec[::2]
        with pytest.raises(IndexError, match="row 24 lies outside"):
            rec[24]
        with pytest.raises(qelbor.ArgumentTypeError):
            rec[1.5]


def test_an_axis_tells_its_rate_frames_and_duration():
    a = qelbor.info(DEMO).axis(1)
    assert (a.sample_rate, a.frames, a.duration) == (1 / a.sample_period, 100000, 100000 * a.sample_period)
    assert a.sample_rate == pytest.approx(1e5) and a.duration == pytest.approx(1.0)
    absent = qelbor.info(fixture_path("long.mem")).axis(2)
    assert (absent.sample_rate, absent.frames, absent.duration) == (0.0, 0, 0.0)


def test_the_file_is_open_as_long_as_it_should_be():
    path = fixture_path("long.mem")
    assert open_files(path) == 0
    with qelbor.open(path) as rec:
        rec.read(count=10)
        assert open_files(path) == 1
    assert open_files(path) == 0
    qelbor.read(path)
    qelbor.info(path)
    assert open_files(path) == 0
    it = qelbor.windows(path, 15000)
    next(it)
    assert open_files(path) == 1
    list(it)
    assert open_files(path) == 0, "windows() keeps the file open past its last window"
    it = qelbor.windows(path, 15000)
    next(it)
    it.close()
    assert open_files(path) == 0


def test_a_closed_recording_refuses_every_use():
    path = fixture_path("rich.mem")
    with qelbor.open(path) as rec:
        assert repr(rec) == f"<open qelbor.RecordingFile {path!r}>"
        assert rec.path == path and not rec.closed
        assert rec.info == qelbor.info(path) and str(rec.info) == str(qelbor.info(path))
        started = rec.windows(5)
        next(started)
    assert rec.closed and repr(rec) == f"<closed qelbor.RecordingFile {path!r}>" and rec.path == path
    uses = {
        "info": lambda: rec.info,
        "read": lambda: rec.read(),
        "read with bad arguments": lambda: rec.read(axis=7),
        "windows": lambda: rec.windows(5),
        "the next window": lambda: next(started),
        "with": lambda: rec.__enter__(),
        "pickle": lambda: pickle.dumps(rec),
    }
    for what, use in uses.items():
        with pytest.raises(ValueError, match=r"I/O operation on a closed recording") as refused:
            use()
        assert type(refused.value) is ValueError, what
    rec.close()
    assert rec.closed
    # `with` closes on an exception too, and lets it through.
    with pytest.raises(KeyError):
        with qelbor.open(path) as other:
            raise KeyError
    assert other.closed


def test_pickle_round_trip(tmp_path, monkeypatch):
    # Opened by a relative name; unpickled in another directory by its absolute one.
    (tmp_path / "here").mkdir()
    (tmp_path / "there").mkdir()
    (tmp_path / "here" / "rich.mem").write_bytes(open(fixture_path("rich.mem"), "rb").read())
    monkeypatch.chdir(tmp_path / "here")
    rec = qelbor.open("rich.mem")
    first = rec.read(first=5, count=7)
    monkeypatch.chdir(tmp_path / "there")
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        again = pickle.loads(pickle.dumps(rec, protocol))
        assert type(again) is qelbor.RecordingFile and not again.closed
        assert again.path == str(tmp_path / "here" / "rich.mem")
        assert_same(again.read(first=5, count=7), first)
        assert again.info.axes == rec.info.axes
        again.close()
    assert not rec.closed


def test_unpickled_in_another_process(tmp_path):
    path = write_flat(tmp_path / "flat.mem", 5000)
    with qelbor.open(path) as rec:
        data = pickle.dumps(rec)
        expected = rec.read(first=1234, count=100).analog
    script = ("import pickle, sys; rec = pickle.loads(sys.stdin.buffer.read()); "
              "sys.stdout.buffer.write(rec.read(first=1234, count=100).analog.tobytes(order='F'))")
    out = subprocess.run([sys.executable, "-c", script], input=data, capture_output=True, check=True).stdout
    assert out == expected.tobytes(order="F")


def rewrite_in_place(path):
    data = path.read_bytes()
    path.write_bytes(data)
    # A rewrite within one timestamp tick shows in no time: say the time.
    s = os.stat(path)
    os.utime(path, ns=(s.st_atime_ns, s.st_mtime_ns + 1))


def replace_by_copy(path):
    copy = path.with_name("copy.mem")
    copy.write_bytes(path.read_bytes())
    os.replace(copy, path)


def replace_by_junk(path):
    junk = path.with_name("junk")
    junk.write_bytes(b"not a recording" * 100)
    os.replace(junk, path)


def append(path):
    with open(path, "ab") as f:
        f.write(b"\0" * 16)


class ThroughAMapping:
    """Stores through a shared mapping whose pages are dirty already change
    neither time: the first data block is given to the other time axis
    once the pickle is made, and the identity stays what it was."""

    def __init__(self, path):
        self.file = open(path, "r+b")
        self.map = mmap.mmap(self.file.fileno(), 0)
        for at in range(0, len(self.map), mmap.PAGESIZE):
            self.map[at] = self.map[at]   # dirtied: the times are stamped now

    def __call__(self, path):
        before = os.stat(path)
        owner = self.map.find(b"LXIIWBLK") + 8
        self.map[owner] ^= 1
        after = os.stat(path)
        assert (before.st_mtime_ns, before.st_ctime_ns) == (after.st_mtime_ns, after.st_ctime_ns)
        self.map.close()
        self.file.close()


def through_a_mapping(path):
    raise AssertionError("prepared before the pickle: see ThroughAMapping")


CHANGES = [
    (rewrite_in_place, qelbor.FileChangedError),
    (through_a_mapping, qelbor.FileChangedError),
    (replace_by_copy, qelbor.FileChangedError),
    # Refused as changed, not read as what it now is.
    (replace_by_junk, qelbor.FileChangedError),
    (append, qelbor.FileChangedError),
    (os.remove, FileNotFoundError),
]


@pytest.mark.parametrize("change,refusal", CHANGES, ids=[c[0].__name__ for c in CHANGES])
def test_a_pickle_of_a_changed_file_is_refused(tmp_path, change, refusal):
    path = tmp_path / "rich.mem"
    path.write_bytes(open(fixture_path("rich.mem"), "rb").read())
    if change is through_a_mapping:
        change = ThroughAMapping(path)
    with qelbor.open(path) as rec:
        data = pickle.dumps(rec)
    pickle.loads(data).close()   # unchanged: reopened
    change(path)
    with pytest.raises(refusal) as refused:
        pickle.loads(data)
    e = refused.value
    assert isinstance(e, qelbor.QelborError) and isinstance(e, OSError) and e.filename == str(path)
    if refusal is qelbor.FileChangedError:
        assert str(e) == ("the file is not the one the pickled recording was opened from (device, inode, size, "
                          f"modification or change time, or where its blocks lie, differ): {str(path)!r}")
        assert e.errno is None and e.module_message == ""
        again = pickle.loads(pickle.dumps(e))
        assert type(again) is qelbor.FileChangedError and str(again) == str(e)
    assert open_files(path) == 0


def test_several_threads_read_one_open_recording(tmp_path):
    # Large enough that the decoder uses threads of its own in each read.
    path = write_flat(tmp_path / "flat.mem", 320000)
    places = [(first, count) for first in (0, 1, 99999, 250000) for count in (1, 5000, 70000)]
    expected = {p: qelbor.read(path, first=p[0], count=p[1]) for p in places}
    rec = qelbor.open(path)
    start = threading.Barrier(6)
    failures = []

    def reader(k):
        try:
            start.wait()
            for r in range(3):
                for p in places[k % len(places):] + places[:k % len(places)]:
                    assert_same(rec.read(first=p[0], count=p[1]), expected[p])
                if k % 2:
                    for a, b in zip(rec.windows(70000, first=99999), qelbor.windows(path, 70000, first=99999)):
                        assert_same(a, b)
        except BaseException as e:   # reported by the main thread
            failures.append(e)

    threads = [threading.Thread(target=reader, args=(k,)) for k in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures, failures
    rec.close()


def test_closing_while_threads_read(tmp_path):
    # Closed as soon as one read is done, while the others are under way:
    # each read gives the whole of its arrays or raises ValueError, and the
    # file is closed once the last read under way ends.
    path = write_flat(tmp_path / "flat.mem", 320000)
    expected = qelbor.read(path)
    for _ in range(5):
        rec = qelbor.open(path)
        one_done = threading.Event()
        outcomes = [[] for _ in range(4)]

        def reader(k):
            while True:
                try:
                    outcomes[k].append(rec.read())
                    one_done.set()
                except BaseException as e:   # checked by the main thread
                    outcomes[k].append(e)
                    return

        threads = [threading.Thread(target=reader, args=(k,)) for k in range(4)]
        for t in threads:
            t.start()
        one_done.wait(timeout=120)
        rec.close()
        for t in threads:
            t.join()
        for k in range(4):
            *reads, last = outcomes[k]
            assert type(last) is ValueError and "closed recording" in str(last), last
            for got in reads:
                assert_same(got, expected)
        assert open_files(path) == 0
