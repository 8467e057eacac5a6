# File objects as the doors take them: those that answer a read wrongly,
# text streams and pipes, each refused at once with a clear error; one
# without tell; what a file object raises reaches the caller as raised,
# Ctrl-C within a moment; a read still under way at the interpreter's exit.
import io
import os
import subprocess
import sys
import textwrap
import threading

import pytest

import qelbor
from qelbor import internal
from conftest import fixture_path, same_bits, write_flat


def rich():
    return open(fixture_path("rich.mem"), "rb").read()


class Answering(io.BytesIO):
    """A recording whose readinto answers with `answer(asked)` after filling the buffer."""

    def __init__(self, answer):
        super().__init__(rich())
        self.answer = answer

    def readinto(self, buffer):
        super().readinto(buffer)
        return self.answer(len(buffer))


class ReadOnly:
    """seek and read alone, read giving what `give` makes of the bytes."""

    def __init__(self, give=bytes):
        self.data, self.at, self.give = rich(), 0, give

    def seek(self, offset, whence=os.SEEK_SET):
        self.at = offset + (self.at if whence == os.SEEK_CUR else len(self.data) if whence == os.SEEK_END else 0)
        return self.at

    def read(self, n):
        chunk = self.data[self.at:self.at + n]
        self.at += len(chunk)
        return self.give(chunk)


class NoTell(io.RawIOBase):
    """Binary, seekable, no tell: position by what seek gives."""

    def __init__(self, seek_gives=lambda at: at):
        self.data, self.at, self.seek_gives = rich(), 0, seek_gives

    def __getattribute__(self, name):
        if name == "tell":
            raise AttributeError(name)
        return super().__getattribute__(name)

    def readable(self):
        return True

    def seekable(self):
        return True

    def seek(self, offset, whence=os.SEEK_SET):
        self.at = offset + (self.at if whence == os.SEEK_CUR else len(self.data) if whence == os.SEEK_END else 0)
        return self.seek_gives(self.at)

    def readinto(self, buffer):
        chunk = self.data[self.at:self.at + len(buffer)]
        buffer[:len(chunk)] = chunk
        self.at += len(chunk)
        return len(chunk)


class SeekFails(io.BytesIO):
    """Cannot seek, and has no seekable() to say so."""

    seekable = None

    def seek(self, *args):
        raise OSError(29, "Illegal seek")


def a_pipe():
    r, w = os.pipe()
    os.write(w, rich()[:4096])
    os.close(w)
    return open(r, "rb")


REFUSED = [
    # name, file object, exception, message
    ("readinto gives -1", lambda: Answering(lambda asked: -1), qelbor.ReadError, "its readinto gave -1, not a count"),
    ("readinto gives None", lambda: Answering(lambda asked: None), qelbor.ReadError,
     "its readinto gave None: a non-blocking stream"),
    ("readinto gives more than asked", lambda: Answering(lambda asked: asked + 1), qelbor.ReadError,
     "its readinto gave [0-9]+, not a count of bytes from 0 to"),
    ("readinto gives a float", lambda: Answering(lambda asked: float(asked)), qelbor.ReadError, "not a count"),
    ("read gives None", lambda: ReadOnly(lambda chunk: None), qelbor.ReadError, "its read gave None"),
    ("read gives more than asked", lambda: ReadOnly(lambda chunk: chunk + bytes(1 << 17)), qelbor.ReadError,
     "its read gave [0-9]+ bytes, where [0-9]+ were asked for"),
    ("read gives str", lambda: ReadOnly(lambda chunk: chunk.decode("latin-1")), qelbor.ArgumentTypeError,
     "binary file, not a text one"),
    ("StringIO", lambda: io.StringIO("x" * 4096), qelbor.ArgumentTypeError, "binary file, not a text one"),
    ("text file", lambda: open(fixture_path("rich.mem"), encoding="latin-1"), qelbor.ArgumentTypeError,
     "binary file, not a text one"),
    ("pipe", a_pipe, qelbor.ArgumentError, "cannot seek .a pipe"),
    ("seek fails", SeekFails, qelbor.ArgumentError, "cannot seek .a pipe"),
    ("seek gives None, no tell", lambda: NoTell(lambda at: None), qelbor.ArgumentTypeError,
     "without tell needs a seek that gives the new position; this one gave None"),
]


@pytest.mark.parametrize("make,refusal,message", [r[1:] for r in REFUSED], ids=[r[0] for r in REFUSED])
@pytest.mark.parametrize("door", ["read", "info", "open"])
def test_a_file_object_that_cannot_be_read_is_refused_at_once(door, make, refusal, message):
    # On a thread of its own, so that a read that never ends fails the test.
    outcome = []

    def call():
        try:
            outcome.append(getattr(qelbor, door)(make()))
        except BaseException as e:   # checked below
            outcome.append(e)

    thread = threading.Thread(target=call, daemon=True)
    thread.start()
    thread.join(timeout=60)
    assert outcome, "the call does not end"
    e = outcome[0]
    assert type(e) is refusal, e
    assert e.__class__.__module__ == "qelbor"
    with pytest.raises(refusal, match=message):
        raise e
    if refusal is qelbor.ReadError:
        assert e.errno is None and e.offset == 0 and str(e).startswith(f"{e.filename}: cannot read at byte 0: ")


@pytest.mark.parametrize("make", [NoTell, ReadOnly], ids=["no tell", "read alone"])
def test_a_file_object_without_tell_or_readinto_gives_the_bits_of_the_path(make):
    f = make()
    f.seek(100)
    want = qelbor.read(fixture_path("rich.mem"), 2)
    got = qelbor.read(f, 2)
    for name in ("time", "analog", "logic"):
        assert same_bits(getattr(got, name), getattr(want, name)), name
    with qelbor.open(f) as rec:
        assert same_bits(rec[3:9].analog, qelbor.read(fixture_path("rich.mem"), first=3, count=6).analog)
    assert internal.looks_like_recording(f), "xarray's guess"
    assert f.seek(0, os.SEEK_CUR) == 100, "the file object's position is its own"


class Raising(io.BytesIO):
    """Reads as the recording until `raising` is set, then raises it."""

    raising = None

    def readinto(self, buffer):
        if self.raising is not None:
            raise self.raising
        return super().readinto(buffer)


class Stop(BaseException):
    pass


RAISED = [KeyboardInterrupt(), SystemExit(3), Stop("by the user"), ValueError("I/O operation on closed file."),
          OSError("no errno")]


@pytest.mark.parametrize("raised", RAISED, ids=[type(r).__name__ for r in RAISED])
def test_what_a_file_object_raises_reaches_the_caller_as_raised(raised):
    # At the open's walk; in a window's fetch; and in the decoder's own reads
    # (where the bytes were not fetched beforehand); the file object reads
    # again after each.
    f = Raising(rich())
    f.raising = raised
    with pytest.raises(type(raised)) as caught:
        qelbor.open(f)
    assert caught.value is raised
    f.raising = None
    with qelbor.open(f) as rec:
        want = rec.read()
        for fetches in (True, False):
            rec._place.fetches = fetches
            f.raising = raised
            with pytest.raises(type(raised)) as caught:
                rec.read()
            assert caught.value is raised
            f.raising = None
            assert same_bits(rec.read().analog, want.analog)


def test_an_errno_of_a_file_object_is_a_read_error_at_its_byte():
    f = Raising(rich())
    with qelbor.open(f) as rec:
        rec._place.fetches = False
        f.raising = OSError(5, "Input/output error")
        with pytest.raises(qelbor.ReadError) as caught:
            rec.read()
    assert caught.value.errno == 5 and caught.value.offset > 1024


# A script that reads a recording from a file object whose reads after the
# first `quick` ones of the open (all of the open's, for a read) take a
# minute, and sends itself SIGINT as the first slow one starts.
SLOW = textwrap.dedent("""
    import io, os, signal, sys, threading, time
    import qelbor

    where = sys.argv[2]
    quick = int(sys.argv[3]) if where == "open" else 1 << 30

    class Slow(io.BytesIO):
        calls = 0

        def readinto(self, buffer):
            Slow.calls += 1
            if Slow.calls > quick:
                if Slow.calls == quick + 1:
                    threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT)).start()
                time.sleep(60)
            return super().readinto(buffer)

    f = Slow(open(sys.argv[1], "rb").read())
    if where == "read":
        rec = qelbor.open(f)
        quick = Slow.calls
    started = time.monotonic()
    try:
        rec.read() if where == "read" else qelbor.open(f)
    except KeyboardInterrupt:
        print(f"KeyboardInterrupt after {time.monotonic() - started:.1f} s")
""")


@pytest.mark.parametrize("where,quick", [("open", 0), ("open", 3), ("read", None)],
                         ids=["first read of the open", "the open's walk", "a read"])
def test_ctrl_c_in_a_slow_read_reaches_the_caller(where, quick):
    run = subprocess.run([sys.executable, "-c", SLOW, fixture_path("long.mem"), where, str(quick)],
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0 and run.stdout.startswith("KeyboardInterrupt after "), run
    # Well before the minute that the slow read would take.
    assert float(run.stdout.split()[2]) < 30, run.stdout


# A read on a daemon thread, inside a file object's read that never ends
# (in the open, or in the decoder's own reads), while the interpreter exits.
AT_EXIT = textwrap.dedent("""
    import io, sys, threading, time
    import qelbor

    where = sys.argv[2]
    started = threading.Event()

    class Hung(io.BytesIO):
        hung = False

        def readinto(self, buffer):
            if self.hung:
                started.set()
                while True:
                    time.sleep(0.01)
            return super().readinto(buffer)

    f = Hung(open(sys.argv[1], "rb").read())
    if where == "open":
        f.hung = True
        threading.Thread(target=qelbor.open, args=(f,), daemon=True).start()
    else:
        rec = qelbor.open(f)
        rec._place.fetches = False
        f.hung = True
        threading.Thread(target=rec.read, daemon=True).start()
    started.wait()
    print("exiting")
""")


@pytest.mark.parametrize("where", ["open", "decode"])
def test_a_read_under_way_at_exit_lets_the_process_end(tmp_path, where):
    # Large enough for the decoder to want threads of its own.
    path = write_flat(tmp_path / "flat.mem", 1_000_000)
    run = subprocess.run([sys.executable, "-c", AT_EXIT, str(path), where], capture_output=True, text=True,
                         timeout=300)
    assert (run.returncode, run.stdout, run.stderr) == (0, "exiting\n", "")
