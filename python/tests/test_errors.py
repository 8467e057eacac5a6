# Every exception and the warning: files that are no readable recording,
# files that cannot be opened, and bad arguments, refused before any file is
# touched.
import errno
import os
import pickle
import subprocess
import sys
import warnings

import numpy as np
import pytest

import qelbor
from conftest import CASES, call_args, fixture_path, same_bits, write_flat

RAISE_CASES = [c for c in CASES if "raises" in c["expect"]]


@pytest.mark.parametrize("c", RAISE_CASES, ids=[c["name"] for c in RAISE_CASES])
def test_file_content_errors_carry_the_module_text(c):
    cls = getattr(qelbor, c["expect"]["raises"])
    path = fixture_path(c["file"])
    with pytest.raises(cls) as caught:
        qelbor.read(path, **call_args(c))
    e = caught.value
    assert type(e) is cls
    assert isinstance(e, qelbor.QelborError) and isinstance(e, ValueError)
    # What the module printed for the same call, its final newline aside.
    assert e.module_message == c["printed"].rstrip("\n")
    assert e.module_message in str(e) and path in str(e)
    if cls is not qelbor.ArgumentError:
        assert e.filename == path
        # windows() and info() open the file at once and raise alike; info()
        # reads no samples, so only what is wrong before them shows there.
        with pytest.raises(cls):
            qelbor.windows(path, 10, **call_args(c))
        if cls in (qelbor.NotWaveError, qelbor.NotR4T0Error, qelbor.FormatError):
            with pytest.raises(cls):
                qelbor.info(path)


def test_the_module_texts():
    text = {c["expect"]["raises"]: c["printed"] for c in RAISE_CASES if c["printed"]}
    assert text == {
        "NotWaveError": "Not Wave file.\n",
        "NotR4T0Error": "Not R4T0 MEM file.\n",
        "TimeAxisError": "Time Axis Error. \n",
        "DataError": "Data Error.\n",
    }
    with pytest.raises(qelbor.TimeAxisError, match=r"Time Axis Error\. "):
        qelbor.read(fixture_path("long.mem"), axis=2)


def test_missing_file():
    path = fixture_path("no-such-recording.mem")
    with pytest.raises(FileNotFoundError) as caught:
        qelbor.read(path)
    e = caught.value
    assert isinstance(e, qelbor.OpenError) and isinstance(e, qelbor.QelborError)
    assert (e.errno, e.strerror, e.filename) == (errno.ENOENT, os.strerror(errno.ENOENT), path)
    assert str(e) == f"[Errno 2] No such file or directory: '{path}'"
    assert e.module_message == "Can't open file."
    again = pickle.loads(pickle.dumps(e))
    assert type(again) is type(e) and again.errno == e.errno and again.filename == path
    with pytest.raises(FileNotFoundError):
        qelbor.info(path)
    with pytest.raises(FileNotFoundError):
        qelbor.windows(path, 100)


def test_directory():
    with pytest.raises(IsADirectoryError) as caught:
        qelbor.read(fixture_path(""))
    assert isinstance(caught.value, qelbor.OpenError) and caught.value.errno == errno.EISDIR
    with pytest.raises(NotADirectoryError):
        qelbor.info(fixture_path("rich.mem/inside.mem"))


def test_a_fifo_reads_cleanly_without_an_error_number(tmp_path):
    fifo = tmp_path / "fifo.mem"
    os.mkfifo(fifo)
    for call in (qelbor.read, qelbor.info, lambda p: qelbor.windows(p, 10)):
        with pytest.raises(qelbor.OpenError) as caught:
            call(fifo)
        e = caught.value
        assert type(e) is qelbor.OpenError and isinstance(e, OSError)
        assert (e.errno, e.strerror, e.filename) == (None, "not a regular file", str(fifo))
        assert str(e) == f"not a regular file: '{fifo}'"
        again = pickle.loads(pickle.dumps(e))
        assert type(again) is qelbor.OpenError and str(again) == str(e)


def test_a_file_shorter_than_a_header_names_no_module_text(tmp_path):
    # The module prints nothing for it: the message is the description alone.
    path = tmp_path / "short.mem"
    path.write_bytes(open(fixture_path("rich.mem"), "rb").read(100))
    with pytest.raises(qelbor.NotWaveError) as caught:
        qelbor.read(path)
    assert str(caught.value) == f"{path}: not a recorder file: shorter than a recording's 1024-byte header"
    assert caught.value.module_message == ""


def test_cut_file_warns_how_many_of_how_many():
    path = fixture_path("cut.mem")
    with pytest.warns(qelbor.TruncatedWarning) as caught:
        rec = qelbor.read(path)
    [w] = caught
    assert (w.message.points_read, w.message.points_expected, w.message.filename) == (13, 24, path)
    assert "13 of 24 points read" in str(w.message)
    assert w.filename == __file__   # shown at the caller's line
    assert rec.truncated and rec.points_read == 13 and rec.analog.shape == (13, 11)
    with pytest.warns(qelbor.TruncatedWarning) as caught:
        parts = list(qelbor.windows(path, 5))
    assert caught[0].filename == __file__
    assert [p.points_read for p in parts] == [5, 5, 3] and parts[-1].truncated
    with warnings.catch_warnings():
        warnings.simplefilter("error", qelbor.TruncatedWarning)
        with pytest.raises(qelbor.TruncatedWarning):
            qelbor.read(path)


def test_damaged_file_warns():
    with pytest.warns(qelbor.TruncatedWarning, match="16 of 24 points read"):
        rec = qelbor.read(fixture_path("damaged.mem"))
    assert rec.points_read == 16


def test_a_point_total_no_memory_holds_reads_the_points_there_are():
    path = fixture_path("huge_total.mem")
    with pytest.warns(qelbor.TruncatedWarning, match="6 of 4294967295 points read"):
        rec = qelbor.read(path)
    assert rec.analog.shape == (6, 1)
    assert same_bits(rec.analog, qelbor.read(path, count=6).analog)


def test_unreadable_data_section_is_a_data_error():
    with pytest.raises(qelbor.DataError, match="Data Error") as caught:
        qelbor.read(fixture_path("no_data.mem"))
    assert caught.value.module_message == "Data Error."
    assert qelbor.info(fixture_path("no_data.mem")).axis(1).points_readable == 0


MISSING = fixture_path("never-opened.mem")

# (arguments of read(MISSING, ...), the exception, or None when accepted: the
# missing file is then what fails).
ARGUMENTS = [
    (dict(axis=True), qelbor.ArgumentTypeError),
    (dict(axis=2.5), qelbor.ArgumentTypeError),
    (dict(axis=2.0), qelbor.ArgumentTypeError),
    (dict(axis=None), qelbor.ArgumentTypeError),
    (dict(axis="1"), qelbor.ArgumentTypeError),
    (dict(axis=np.float64(1)), qelbor.ArgumentTypeError),
    (dict(axis=np.bool_(True)), qelbor.ArgumentTypeError),
    (dict(axis=0), qelbor.ArgumentError),
    (dict(axis=3), qelbor.ArgumentError),
    (dict(axis=-1), qelbor.ArgumentError),
    (dict(axis=np.int64(2)), None),
    (dict(first=True), qelbor.ArgumentTypeError),
    (dict(first=2.5), qelbor.ArgumentTypeError),
    (dict(first=None), qelbor.ArgumentTypeError),
    (dict(first=-1), qelbor.ArgumentError),
    (dict(first=2**32), qelbor.ArgumentError),
    (dict(first=2**32 - 1), None),
    (dict(first=np.int64(7)), None),
    (dict(count=False), qelbor.ArgumentTypeError),
    (dict(count=2.5), qelbor.ArgumentTypeError),
    (dict(count=0), qelbor.ArgumentError),
    (dict(count=-1), qelbor.ArgumentError),
    (dict(count=2**32), qelbor.ArgumentError),
    (dict(count=np.int64(2**40)), qelbor.ArgumentError),
    (dict(count=2**32 - 1), None),
    (dict(count=None), None),
    (dict(count=np.uint64(5)), None),
]


@pytest.mark.parametrize("kwargs,error", ARGUMENTS, ids=[repr(a) for a, _ in ARGUMENTS])
def test_arguments_are_checked_before_the_file_is_touched(kwargs, error):
    expected = error or FileNotFoundError
    with pytest.raises(expected) as caught:
        qelbor.read(MISSING, **kwargs)
    if error:
        assert isinstance(caught.value, qelbor.QelborError)
        assert isinstance(caught.value, TypeError if error is qelbor.ArgumentTypeError else ValueError)
        assert str(next(iter(kwargs))) in str(caught.value)
    with pytest.raises(expected):
        qelbor.windows(MISSING, 10, **kwargs)


@pytest.mark.parametrize(
    "call,error",
    [
        (lambda: qelbor.read(42), qelbor.ArgumentTypeError),
        (lambda: qelbor.read(None), qelbor.ArgumentTypeError),
        (lambda: qelbor.info(["a.mem"]), qelbor.ArgumentTypeError),
        (lambda: qelbor.read("a\0b.mem"), qelbor.ArgumentError),
        (lambda: qelbor.windows(MISSING, None), qelbor.ArgumentTypeError),
        (lambda: qelbor.windows(MISSING, 2.5), qelbor.ArgumentTypeError),
        (lambda: qelbor.windows(MISSING, 0), qelbor.ArgumentError),
        (lambda: qelbor.windows(MISSING, 2**32), qelbor.ArgumentError),
    ],
)
def test_bad_paths_and_sizes(call, error):
    with pytest.raises(error):
        call()


def test_arrays_that_cannot_be_had_are_an_out_of_memory_error(tmp_path):
    # A process whose address space ends 64 MiB past what it uses: the
    # analog array of 2 Mi points (128 MiB) cannot be had; nothing leaks, and
    # a read that fits still works.
    path = write_flat(tmp_path / "flat.mem", 2 << 20)
    script = f"""
import resource, qelbor
size = int(open('/proc/self/statm').read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (size + (64 << 20), resource.RLIM_INFINITY))
for attempt in range(3):
    try:
        qelbor.read({str(path)!r})
        raise SystemExit('read beyond the limit')
    except qelbor.OutOfMemoryError as e:
        assert isinstance(e, MemoryError) and e.module_message == 'Memory Error.', e
        print(e)
small = qelbor.read({str(path)!r}, count=1000)
assert small.analog.shape == (1000, 8)
print('ok')
"""
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=dict(os.environ, QELBOR_THREADS="1"))
    assert run.returncode == 0, run.stderr
    assert run.stdout.endswith("ok\n") and "Memory Error." in run.stdout
