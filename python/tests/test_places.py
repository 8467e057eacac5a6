# Recordings where they are kept: file objects, bytes in memory and URLs
# (file://, memory://, and http:// from a local server that serves byte
# ranges and counts what it sends) give the bits a path gives; what a
# window and an open fetch; the headers fetched once, a pickle's reopen
# fetching none; a URL's identity; what cannot be read or pickled.
import email.utils
import hashlib
import io
import os
import pickle
import socket
import subprocess
import sys
import textwrap
import threading
import warnings
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import numpy as np
import pytest

import qelbor
from conftest import WRITER, fixture_path, need, same_bits, write_flat

fsspec = need("fsspec", "python3-fsspec")
need("aiohttp", "python3-aiohttp")


class Served:
    """Files served over HTTP on 127.0.0.1, with byte ranges, an ETag of
    their size and modification time, and a count of what was sent."""

    def __init__(self, folder, backlog=5):
        self.folder = folder
        self.lock = threading.Lock()
        self.ranges = []   # (start, length) of every ranged GET
        # What goes wrong, from now on: None, or a key of TROUBLE.
        self.trouble = None
        self.released = threading.Event()   # ends a stall
        self.in_flight = self.most_in_flight = 0
        served = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"   # connections kept, as a real server keeps them

            def setup(self):
                super().setup()
                # Headers and body go out at once, not after a delayed ACK.
                self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

            def log_message(self, *args):
                pass

            def _file(self):
                path = os.path.join(served.folder, self.path.partition("?")[0].lstrip("/"))
                if not os.path.isfile(path):
                    self.send_error(404)
                    return None, None
                s = os.stat(path)
                return path, s

            def _head(self, s, length, status=200, extra=(), etag=None):
                self.send_response(status)
                self.send_header("Content-Length", str(length))
                self.send_header("Accept-Ranges", "bytes")
                self.send_header("ETag", etag or f'"{s.st_size}-{s.st_mtime_ns}"')
                self.send_header("Last-Modified", email.utils.formatdate(s.st_mtime, usegmt=True))
                for k, v in extra:
                    self.send_header(k, v)
                self.end_headers()

            def _troubled(self, head):
                """Answers as served.trouble says, where it says something."""
                trouble = served.trouble
                if trouble in ("403", "404", "500"):
                    self.send_error(int(trouble))
                    return True
                if trouble == "drop" or trouble == "stall" and not head:
                    if trouble == "stall":
                        served.released.wait(10)
                    self.close_connection = True
                    self.connection.shutdown(socket.SHUT_RDWR)
                    return True
                return False

            def do_HEAD(self):
                if self._troubled(True):
                    return
                path, s = self._file()
                if path and served.trouble == "nosize":
                    self.send_response(200)
                    self.send_header("Transfer-Encoding", "chunked")
                    self.end_headers()
                elif path:
                    self._head(s, s.st_size)

            def do_GET(self):
                if self._troubled(False):
                    return
                path, s = self._file()
                if not path:
                    return
                trouble = served.trouble
                start, end = 0, s.st_size - 1
                ranged = self.headers.get("Range")
                if ranged and trouble != "whole":
                    a, _, b = ranged.split("=")[1].partition("-")
                    start, end = int(a), min(int(b) if b else s.st_size - 1, s.st_size - 1)
                    if start >= s.st_size:
                        self.send_response(416)
                        self.send_header("Content-Range", f"bytes */{s.st_size}")
                        self.send_header("Content-Length", "0")
                        self.end_headers()
                        return
                sent_from = start + 16 if trouble == "offset" else start
                with open(path, "rb") as f:
                    f.seek(sent_from)
                    data = f.read(max(0, end - start + 1))
                with served.lock:
                    served.ranges.append((start, len(data)))
                    served.in_flight += 1
                    served.most_in_flight = max(served.most_in_flight, served.in_flight)
                try:
                    etag = f'"{s.st_size}-{s.st_mtime_ns}"' + ("x" if trouble == "etag" else "")
                    total = s.st_size + (1 if trouble == "size" else 0)
                    if trouble == "short":
                        data = data[:len(data) // 2]
                    length = len(data) * (2 if trouble == "cut" else 1)
                    if ranged and trouble != "whole":
                        shown = f"{sent_from}-{sent_from + end - start}/{total}"
                        self._head(s, length, 206, [("Content-Range", f"bytes {shown}")], etag)
                    else:
                        self._head(s, length, etag=etag)
                    self.wfile.write(data)
                    if trouble == "cut":
                        self.close_connection = True
                        self.wfile.flush()
                        self.connection.shutdown(socket.SHUT_RDWR)
                finally:
                    with served.lock:
                        served.in_flight -= 1

        class Server(ThreadingHTTPServer):
            request_queue_size = backlog

            def handle_error(self, request, client_address):
                pass   # a client gone, as the hostile cases have it

        self.server = Server(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def url(self, name):
        return f"http://127.0.0.1:{self.server.server_address[1]}/{name}"

    def sent(self):
        with self.lock:
            return sum(n for _, n in self.ranges), len(self.ranges)

    def reset(self):
        with self.lock:
            self.ranges.clear()
            self.most_in_flight = 0


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    folder = tmp_path_factory.mktemp("served")
    for name in ("rich.mem", "cut.mem", "long.mem", "not_wave.mem"):
        (folder / name).write_bytes(open(fixture_path(name), "rb").read())
    write_flat(folder / "flat.mem", 2_000_000)
    # 27,000 blocks of 20 points.
    subprocess.run([WRITER, "--flat", str(folder / "blocks.mem"), "540000", "20"], check=True)
    # 600 blocks of 1,000 points, alike.
    subprocess.run([WRITER, "--flat", str(folder / "alike.mem"), "600000", "1000"], check=True)
    # Blocks of 1,000 points, a small "b"-marked one after every fourth.
    subprocess.run([WRITER, "--flat", str(folder / "marked.mem"), "1200000", "1000", "4"], check=True)
    s = Served(str(folder))
    yield s
    s.server.shutdown()


def places(path, served, name):
    """The same recording in every kind of place the doors take."""
    data = open(path, "rb").read()
    memory = fsspec.filesystem("memory")
    memory.pipe(f"/{name}", data)
    return {
        "file object": lambda: open(path, "rb"),
        "BytesIO": lambda: io.BytesIO(data),
        "bytes": lambda: data,
        "memoryview": lambda: memoryview(bytearray(data)),
        "fsspec file": lambda: fsspec.open(f"memory://{name}", "rb").open(),
        "file URL": lambda: "file://" + os.path.abspath(path),
        "memory URL": lambda: f"memory://{name}",
        "HTTP URL": lambda: served.url(name),
    }


def quietly(call):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", qelbor.TruncatedWarning)
        return call()


def same(a, b):
    for name in ("time", "analog", "logic", "channel_map"):
        assert same_bits(getattr(a, name), getattr(b, name)), name
    for name in ("channels", "probes", "sample_period", "zero_point", "points_read", "truncated"):
        assert getattr(a, name) == getattr(b, name), name


KINDS = ["file object", "BytesIO", "bytes", "memoryview", "fsspec file", "file URL", "memory URL", "HTTP URL"]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("name", ["rich.mem", "cut.mem", "long.mem"])
def test_every_place_gives_the_bits_of_the_path(served, name, kind):
    path = fixture_path(name)
    target = places(path, served, name)[kind]
    for axis in (1, 2):
        if not qelbor.info(path).axis(axis).present:
            continue
        same(quietly(lambda: qelbor.read(target(), axis)), quietly(lambda: qelbor.read(path, axis)))
        same(quietly(lambda: qelbor.read(target(), axis, first=3, count=9, channels=[(0, 0)], logic=False)),
             quietly(lambda: qelbor.read(path, axis, first=3, count=9, channels=[(0, 0)], logic=False)))
        got_env = quietly(lambda: qelbor.envelope(target(), 5, axis=axis, first=1))
        want_env = quietly(lambda: qelbor.envelope(path, 5, axis=axis, first=1))
        for slot in ("edges", "time", "first", "last", "min", "max", "logic_min", "logic_max"):
            assert same_bits(getattr(got_env, slot), getattr(want_env, slot)), slot
        got = quietly(lambda: list(qelbor.windows(target(), 7, axis)))
        want = quietly(lambda: list(qelbor.windows(path, 7, axis)))
        assert len(got) == len(want)
        for a, b in zip(got, want):
            same(a, b)
    info = qelbor.info(target())
    assert info.axes[0] == qelbor.info(path).axes[0] and info.file_size == os.path.getsize(path)
    with qelbor.open(target()) as rec:
        same(rec[2:20], qelbor.read(path, first=2, count=18))


@pytest.mark.parametrize("kind", ["BytesIO", "HTTP URL", "file object"])
def test_xarray_opens_every_place(served, kind):
    xr = need("xarray", "python3-xarray")
    from qelbor.xarray_backend import QelborBackendEntrypoint

    path = fixture_path("long.mem")
    target = places(path, served, "long.mem")[kind]
    with xr.open_dataset(path, engine=QelborBackendEntrypoint) as want, \
            xr.open_dataset(target(), engine=QelborBackendEntrypoint, chunks={"time": 7000}) as got:
        assert same_bits(got.analog.values, want.analog.values) and same_bits(got.logic.values, want.logic.values)
        assert same_bits(got.time.values, want.time.values)


# flat.mem has one large block after another; marked.mem has a small block
# among them, whose header lies close before the next large one's.
@pytest.mark.parametrize("name", ["flat.mem", "marked.mem"])
def test_a_window_over_http_fetches_its_blocks_and_the_headers_once(served, name):
    xr = need("xarray", "python3-xarray")
    from qelbor.xarray_backend import QelborBackendEntrypoint

    url, path = served.url(name), os.path.join(served.folder, name)
    size = os.path.getsize(path)
    served.reset()
    with xr.open_dataset(url, engine=QelborBackendEntrypoint) as ds:
        opened, requests = served.sent()
        # The headers: the file's first bytes and each block's, once for both axes.
        headers = [r for r in served.ranges if r[1] <= 80]
        assert len(headers) == len(set(headers)), "a header was fetched twice"
        bytes_fetched = sorted((a, a + n) for a, n in served.ranges)
        assert all(a >= b for (_, b), (a, _) in zip(bytes_fetched, bytes_fetched[1:])), "a byte was fetched twice"
        assert opened < (2 << 20) and opened < size / 10
        served.reset()
        window = ds.analog.isel(time=slice(1_000_000, 1_100_000)).values
        fetched, _ = served.sent()
    data = 100_000 * 18
    print(f"open fetched {opened:,} bytes in {requests:,} requests of a {size:,}-byte recording; "
          f"a 100,000-point window fetched {fetched:,} bytes for its {data:,}")
    assert fetched <= 1.1 * data + (2 << 20)
    assert same_bits(window, qelbor.read(path, first=1_000_000, count=100_000).analog)


def test_an_open_over_http_fetches_the_headers_of_blocks_alike_in_few_batches(served, monkeypatch):
    from qelbor import _where

    batches = []
    for method in ("read_at", "fetch"):
        def counted(self, *args, _call=getattr(_where.URLPlace, method), _name=method):
            batches.append(_name)
            return _call(self, *args)
        monkeypatch.setattr(_where.URLPlace, method, counted)
    url, path = served.url("alike.mem"), os.path.join(served.folder, "alike.mem")
    served.reset()
    with qelbor.open(url) as rec:
        opened, requests = served.sent()
        headers = [r for r in served.ranges if r[1] <= 80]
        window = rec.read(first=300_000, count=50_000)
    # The file's first bytes (under 200 KB, as flat.mem's open shows) and 600
    # block headers (the first few inside those bytes), with a few wasted
    # guesses at most, in far fewer batches than headers: no block's points.
    assert len(headers) == len(set(headers)) and 500 <= requests <= 600 + 2 * 64
    assert opened < 200_000 + 700 * 80
    assert len(batches) < 600 / 10, batches
    want = qelbor.read(path, first=300_000, count=50_000)
    assert same_bits(window.analog, want.analog) and same_bits(window.logic, want.logic)


def test_eight_chunks_on_worker_processes_fetch_each_header_once_in_all(served, tmp_path):
    xr = need("xarray", "python3-xarray")
    need("dask", "python3-dask")
    from qelbor.xarray_backend import QelborBackendEntrypoint

    url, path = served.url("blocks.mem"), os.path.join(served.folder, "blocks.mem")
    served.reset()
    with xr.open_dataset(url, engine=QelborBackendEntrypoint, chunks={"time": 67_500}, drop_variables="time") as ds:
        assert ds.analog.data.npartitions == 8
        blob = pickle.dumps(ds)
        opened = list(served.ranges)
    (tmp_path / "ds.pickle").write_bytes(blob)
    script = textwrap.dedent("""
        import hashlib, pickle, sys, dask, numpy as np
        ds = pickle.loads(open(sys.argv[1], 'rb').read())
        with dask.config.set(scheduler='processes', num_workers=4):
            print(hashlib.sha256(np.asfortranarray(ds.analog.values).tobytes(order='F')).hexdigest())
    """)
    served.reset()
    run = subprocess.run([sys.executable, "-c", script, str(tmp_path / "ds.pickle")], capture_output=True,
                         text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    computed = list(served.ranges)
    # The open read the headers (the small blocks' together, 64 KiB at a
    # time, no range twice); the workers only each chunk's points.
    assert len(opened) == len(set(opened)) and len(opened) < 27_000 / 100
    assert len(computed) == 8 and all(n > 1 << 20 for _, n in computed), computed
    print(f"open: {len(opened)} requests, {sum(n for _, n in opened):,} bytes; 8 chunks on 4 worker processes: "
          f"{len(computed)} requests, {sum(n for _, n in computed):,} bytes; pickle {len(blob):,} bytes")
    whole = qelbor.read(path).analog
    assert run.stdout.strip() == hashlib.sha256(whole.tobytes(order="F")).hexdigest()


def test_a_url_changed_since_it_was_pickled_is_refused(served):
    name = "changing.mem"
    path = os.path.join(served.folder, name)
    with open(path, "wb") as f:
        f.write(open(fixture_path("rich.mem"), "rb").read())
    rec = qelbor.open(served.url(name))
    blob = pickle.dumps(rec)
    same(pickle.loads(blob).read(), rec.read())
    os.utime(path, ns=(5, 5))
    with pytest.raises(qelbor.FileChangedError):
        pickle.loads(blob)


def test_what_cannot_be_read_or_pickled_says_so(served):
    with pytest.raises(FileNotFoundError):
        qelbor.read(served.url("missing.mem"))
    with pytest.raises(qelbor.NotWaveError):
        qelbor.read(served.url("not_wave.mem"))
    with pytest.raises(qelbor.ArgumentTypeError, match="binary file"):
        with open(fixture_path("rich.mem")) as text:
            qelbor.read(text)
    with qelbor.open(io.BytesIO(open(fixture_path("rich.mem"), "rb").read())) as rec, \
            pytest.raises(TypeError, match="cannot be pickled"):
        pickle.dumps(rec)


def test_a_source_that_fails_is_a_read_error_never_zeros():
    data = open(fixture_path("long.mem"), "rb").read()

    class Failing(io.BytesIO):
        def readinto(self, buffer):
            if self.tell() > len(data) // 2:
                raise OSError(5, "Input/output error")
            return super().readinto(buffer)

    with pytest.raises(qelbor.ReadError) as raised:
        qelbor.read(Failing(data))
    assert raised.value.errno == 5 and raised.value.offset > len(data) // 2


@pytest.fixture
def troubled(served):
    yield served
    served.trouble = None
    served.released.set()
    served.released.clear()


def _short_timeout():
    import aiohttp

    return {"client_kwargs": {"timeout": aiohttp.ClientTimeout(sock_connect=5, sock_read=0.5)}}


# What a hostile server answers once a recording of 36 MB is open, and what
# a window's read must raise: never other bytes as values.
TROUBLE = [
    ("whole", qelbor.ReadError, "the server ignores byte ranges"),
    ("offset", qelbor.ReadError, "the server sent bytes 18002176-18182175 for bytes 18002160-18182159"),
    ("short", qelbor.ReadError, "short body: 90000 of 180000 bytes"),
    ("cut", qelbor.ReadError, "the server dropped the connection"),
    ("drop", qelbor.ReadError, "the server dropped the connection"),
    ("403", PermissionError, r"refuses access \(HTTP 403 Forbidden\)"),
    ("404", FileNotFoundError, r"not found on the server \(HTTP 404 Not Found\)"),
    ("500", qelbor.ReadError, "the server answered HTTP 500 Internal Server Error"),
    ("stall", qelbor.ReadError, r"the server sent nothing in 0.5 s"),
    ("etag", qelbor.FileChangedError, "ETag"),
    ("size", qelbor.FileChangedError, "36002241 bytes, was 36002240"),
]


@pytest.mark.parametrize("trouble,error,says", TROUBLE, ids=[t[0] for t in TROUBLE])
def test_a_hostile_server_is_said_as_such_never_read_as_values(troubled, trouble, error, says):
    import time

    path = os.path.join(troubled.folder, "flat.mem")
    with qelbor.open(troubled.url("flat.mem"), storage_options=_short_timeout()) as rec:
        troubled.trouble = trouble
        began = time.monotonic()
        with pytest.raises(error, match=says) as raised:
            rec.read(first=1_000_000, count=10_000)
        assert time.monotonic() - began < 5
        assert "flat.mem" in str(raised.value)
        if isinstance(raised.value, qelbor.ReadError):
            assert raised.value.offset == 18_002_160
        troubled.trouble = None
        # The same open reads on once the server mends.
        assert same_bits(rec.read(first=1_000_000, count=10_000).analog,
                         qelbor.read(path, first=1_000_000, count=10_000).analog)


OPEN_TROUBLE = [
    ("403", PermissionError, r"refuses access \(HTTP 403 Forbidden\)"),
    ("404", FileNotFoundError, r"not found on the server \(HTTP 404 Not Found\)"),
    ("500", qelbor.OpenError, "the server answered HTTP 500 Internal Server Error"),
    ("drop", qelbor.OpenError, "the server dropped the connection"),
    ("offset", qelbor.ReadError, "the server sent bytes 16-1039 for bytes 0-1023"),
    ("short", qelbor.ReadError, "short body"),
    ("stall", qelbor.ReadError, "the server sent nothing in 0.5 s"),
]


@pytest.mark.parametrize("trouble,error,says", OPEN_TROUBLE, ids=[t[0] for t in OPEN_TROUBLE])
def test_an_open_of_a_hostile_server_says_why(troubled, trouble, error, says):
    troubled.trouble = trouble
    with pytest.raises(error, match=says) as raised:
        qelbor.info(troubled.url("flat.mem"), storage_options=_short_timeout())
    if trouble not in ("403", "404"):
        assert not isinstance(raised.value, FileNotFoundError)


def test_a_server_that_ignores_ranges_gives_a_small_file_cut_to_each_range(troubled):
    troubled.trouble = "whole"
    same(qelbor.read(troubled.url("rich.mem")), qelbor.read(fixture_path("rich.mem")))


def test_a_server_whose_head_states_no_size_gives_it_in_a_byte_range(troubled):
    troubled.trouble = "nosize"
    same(quietly(lambda: qelbor.read(troubled.url("cut.mem"))), quietly(lambda: qelbor.read(fixture_path("cut.mem"))))
    same(qelbor.read(troubled.url("rich.mem")), qelbor.read(fixture_path("rich.mem")))


def test_a_server_that_is_down_is_said_as_such():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    with pytest.raises(qelbor.OpenError, match="cannot reach the server") as raised:
        qelbor.read(f"http://127.0.0.1:{port}/x.mem")
    assert not isinstance(raised.value, FileNotFoundError)


@pytest.mark.parametrize("trouble", [None, "403", "500", "offset"])
def test_passwords_and_query_strings_are_never_in_a_message(troubled, trouble):
    import traceback

    port = troubled.server.server_address[1]
    url = f"http://reader:hunter2@127.0.0.1:{port}/flat.mem?sig=Tok3nS3cret&x=1"
    rec = qelbor.open(url) if trouble else None
    troubled.trouble = trouble or "404"
    with pytest.raises(OSError) as raised:
        if rec is not None:
            rec.read(first=1_000_000, count=10_000)
        else:
            qelbor.read(url)
    told = "".join(traceback.format_exception(raised.value))
    assert "hunter2" not in told and "Tok3nS3cret" not in told and "sig=" not in told, told
    assert f"reader:***@127.0.0.1:{port}/flat.mem" in str(raised.value)
    if rec is not None:
        assert "hunter2" not in rec.info.path and "sig" not in repr(rec)


def test_the_reads_a_pickle_carries_reopen_alike_and_damaged_ones_are_refused(served):
    from qelbor import _qelbor

    url, path = served.url("marked.mem"), os.path.join(served.folder, "marked.mem")
    with qelbor.open(url) as rec:
        reads = rec._live().reader.open_reads()
    data = open(path, "rb").read()
    fetched = []

    def read_at(offset, buffer):
        fetched.append(offset)
        n = len(data[offset:offset + len(buffer)])
        buffer[:n] = data[offset:offset + n]
        return n

    again = _qelbor.open_source(read_at, len(data), "again", reads)
    assert not fetched, "a reopen fetched what the open had read"
    assert again.layout_digest() == qelbor.open(path)._live().reader.layout_digest()
    # Cut anywhere, or a byte changed, the reads are refused or replayed as they are; never read out of bounds.
    for cut in range(0, len(reads), max(1, len(reads) // 400)):
        for damaged in (reads[:cut], reads[:cut] + bytes([reads[cut] ^ 0x80]) + reads[cut + 1:]):
            try:
                _qelbor.open_source(read_at, len(data), "damaged", damaged)
            except (ValueError, _qelbor.ReaderError):
                pass


# blocks.mem's open reads its whole chain ahead, which the read is given;
# marked.mem's read fetches the block headers between its points again.
@pytest.mark.parametrize("name,once", [("blocks.mem", True), ("marked.mem", False)])
def test_a_whole_read_over_http_fetches_the_file_about_once_a_few_requests_at_a_time(served, name, once):
    url, path = served.url(name), os.path.join(served.folder, name)
    size = os.path.getsize(path)
    served.reset()
    got = qelbor.read(url)
    fetched, requests = served.sent()
    spans = sorted((a, a + n) for a, n in served.ranges)
    assert not once or all(a >= b for (_, b), (a, _) in zip(spans, spans[1:])), "a byte was fetched twice"
    assert fetched <= 1.1 * size and served.most_in_flight <= 16, (fetched, size, served.most_in_flight)
    print(f"{name}: {fetched / size:.3f}x the file in {requests} requests, at most {served.most_in_flight} at once")
    same(got, qelbor.read(path))


def test_a_dask_chunk_over_a_hostile_server_raises_also_after_a_pickle(troubled):
    xr = need("xarray", "python3-xarray")
    need("dask", "python3-dask")
    import dask
    from qelbor.xarray_backend import QelborBackendEntrypoint

    with xr.open_dataset(troubled.url("flat.mem"), engine=QelborBackendEntrypoint, chunks={"time": 500_000}) as ds:
        window = ds.analog.isel(time=slice(1_000_000, 1_010_000))
        again = pickle.loads(pickle.dumps(window))
        troubled.trouble = "offset"
        with dask.config.set(scheduler="threads"):
            for each in (window, again):
                with pytest.raises(qelbor.ReadError, match="the server sent bytes"):
                    each.values


def test_a_store_whose_file_shrank_since_the_open_is_a_changed_file():
    memory = fsspec.filesystem("memory")
    data = open(fixture_path("long.mem"), "rb").read()
    memory.pipe("/shrinking.mem", data)
    with qelbor.open("memory://shrinking.mem") as rec:
        memory.pipe("/shrinking.mem", data[:len(data) // 2])
        with pytest.raises(qelbor.FileChangedError, match="before the"):
            rec.read()


def test_failures_that_an_async_store_gives_as_values_are_raised_chained():
    import errno
    from fsspec.asyn import AsyncFileSystem

    data = open(fixture_path("long.mem"), "rb").read()

    class Failing(AsyncFileSystem):
        protocol = "qelborfailing"
        fail_from = None

        async def _info(self, path, **kwargs):
            return {"name": path, "size": len(data), "type": "file"}

        async def _cat_file(self, path, start=None, end=None, **kwargs):
            if Failing.fail_from is not None and end > Failing.fail_from:
                raise OSError(errno.EIO, "the disk behind the store failed")
            return data[start:end]

    fsspec.register_implementation("qelborfailing", Failing, clobber=True)
    same(qelbor.read("qelborfailing://long.mem"), qelbor.read(fixture_path("long.mem")))
    with qelbor.open("qelborfailing://long.mem") as rec:
        Failing.fail_from = len(data) // 2
        with pytest.raises(qelbor.ReadError, match="the disk behind the store failed") as raised:
            rec.read()
    assert isinstance(raised.value.__cause__, OSError) and raised.value.errno == errno.EIO


def test_ctrl_c_stops_an_open_or_a_read_from_a_stalled_server_at_once(troubled):
    import signal
    import time

    def interrupted(call):
        timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
        began = time.monotonic()
        timer.start()
        with pytest.raises(KeyboardInterrupt):
            call()
        assert time.monotonic() - began < 1.5

    with qelbor.open(troubled.url("flat.mem")) as rec:   # the default timeout: 60 s
        troubled.trouble = "stall"
        interrupted(lambda: rec.read(first=1_000_000, count=10_000))
    # The server answers HEAD, and stalls on the first byte range.
    interrupted(lambda: qelbor.open(troubled.url("flat.mem")))


def test_a_dataset_of_a_url_with_a_password_changed_since_its_pickle_says_so_without_it(served):
    import traceback

    xr = need("xarray", "python3-xarray")
    from qelbor.xarray_backend import QelborBackendEntrypoint

    name = "changing_secret.mem"
    path = os.path.join(served.folder, name)
    with open(path, "wb") as f:
        f.write(open(fixture_path("long.mem"), "rb").read())
    port = served.server.server_address[1]
    url = f"http://reader:hunter2@127.0.0.1:{port}/{name}?sig=Tok3nS3cret"
    with xr.open_dataset(url, engine=QelborBackendEntrypoint, chunks={"time": 7000}) as ds:
        assert "hunter2" not in str(ds.file.values) and "Tok3nS3cret" not in str(ds.file.values)
        blob = pickle.dumps(ds.analog)
    os.utime(path, ns=(5, 5))
    with pytest.raises(qelbor.FileChangedError) as raised:
        pickle.loads(blob).values
    told = "".join(traceback.format_exception(raised.value))
    assert "hunter2" not in told and "Tok3nS3cret" not in told, told


def test_an_envelope_over_http_that_the_summary_serves_gives_the_bits_of_the_path(served):
    # Outputs past what is decoded whole: its blocks are read as the reduction reaches them.
    path = os.path.join(served.folder, "flat.mem")
    with qelbor.open(served.url("flat.mem")) as rec:
        for first, count in [(0, None), (123_457, 1_500_001)]:
            got = rec.envelope(1000, first=first, count=count)
            want = qelbor.envelope(path, 1000, first=first, count=count)
            for slot in ("edges", "time", "first", "last", "min", "max", "logic_min", "logic_max"):
                assert same_bits(getattr(got, slot), getattr(want, slot)), slot
