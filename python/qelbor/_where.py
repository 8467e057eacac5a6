"""Where a recording is kept: a path, bytes in memory, a binary file object,
or a URL of any fsspec protocol. Each place opens the compiled reader on
itself, says what identifies its state, and, where it can, travels in a
pickle to be reopened by another process."""

import errno
import io
import os
import threading
from typing import Any, Optional, Tuple

from . import _qelbor
from ._errors import ArgumentError, ArgumentTypeError, FileChangedError, ReadError, _from_reader

# What tells one state of a place from another: a path's (device, inode,
# size, modification and change times in ns); a URL's (size, ETag or
# modification time).
Identity = Optional[Tuple[Any, ...]]


class Place:
    """Where a recording is kept. ``name`` names it in messages and ``Info.path``."""

    name: str = ""

    def open(self) -> Any:
        """The compiled reader on it; raises the package's exceptions."""
        raise NotImplementedError

    def identity(self) -> Identity:
        """Its state now; None when nothing vouches for it."""
        return None

    def portable(self, identity: Identity) -> Identity:
        """What of an identity holds on every machine that sees the place."""
        return identity

    def travels(self) -> Optional[Tuple[Any, ...]]:
        """The arguments of ``Place.at`` that reopen it elsewhere; None when
        it cannot travel (bytes and file objects of this process)."""
        return None

    # Whether a decode should fetch its byte ranges first, in a few large
    # reads, rather than let the decoder read piece by piece.
    fetches = False

    def fetch(self, ranges: Any) -> list:
        """(offset, bytes) of each (offset, size) range."""
        return []

    def _opened(self, call: Any, *args: Any) -> Any:
        try:
            return call(*args)
        except _qelbor.ReaderError as raw:
            raise _from_reader(raw, self.name) from None


class PathPlace(Place):
    def __init__(self, name: str, encoded: bytes) -> None:
        self.name = name
        self.encoded = encoded
        # Where it is now: a pickle taken after a chdir names the same file.
        self.where = _absolute(name)

    def open(self) -> Any:
        return self._opened(_qelbor.open, self.encoded)

    def identity(self) -> Identity:
        try:
            s = os.stat(self.encoded)
        except (OSError, ValueError):
            # Opening fails too, and says why; or it works, and then a pickle
            # of it is refused, as nothing vouches for the file.
            return None
        return (s.st_dev, s.st_ino, s.st_size, s.st_mtime_ns, s.st_ctime_ns)

    def portable(self, identity: Identity) -> Identity:
        # Each machine numbers the devices of its mounts its own way.
        return None if identity is None else tuple(identity)[1:]

    def travels(self) -> Optional[Tuple[Any, ...]]:
        return ("path", self.where)


class BufferPlace(Place):
    def __init__(self, data: Any) -> None:
        self.data = memoryview(data).cast("B")
        self.name = f"<{len(self.data)} bytes in memory>"

    def open(self) -> Any:
        return self._opened(_qelbor.open_source, self.data, len(self.data), self.name)


# A range fetched in one request at most: large windows go as several, at once.
_FETCH_BYTES = 8 << 20


def _pieces(ranges: Any) -> list:
    out = []
    for offset, size in ranges:
        for at in range(offset, offset + size, _FETCH_BYTES):
            out.append((at, min(_FETCH_BYTES, offset + size - at)))
    return out


class FileObjectPlace(Place):
    """A binary file object with seek and readinto (or read): an open file,
    io.BytesIO, an fsspec file. Its position is its own: reads seek, one at
    a time, and put it back. Without tell, the position is what seek gives."""

    def __init__(self, f: Any) -> None:
        self.f = f
        name = getattr(f, "name", None) or getattr(f, "path", None)
        self.name = os.fsdecode(name) if isinstance(name, (str, bytes)) else repr(f)
        self._lock = threading.Lock()

    def _seek(self, offset: int, whence: int = os.SEEK_SET) -> int:
        try:
            at = self.f.seek(offset, whence)
            if at is None and hasattr(self.f, "tell"):
                at = self.f.tell()
        except OSError as error:
            if error.errno == errno.ESPIPE or isinstance(error, io.UnsupportedOperation):
                raise _cannot_seek(self.name) from None
            raise
        if isinstance(at, bool) or not isinstance(at, int):
            raise ArgumentTypeError(f"{self.name}: a file object without tell needs a seek that gives the new "
                                    f"position; this one gave {at!r}")
        return at

    def _position(self) -> int:
        tell = getattr(self.f, "tell", None)
        return self._seek(0, os.SEEK_CUR) if tell is None else tell()

    def _read(self, offset: int, buffer: memoryview) -> int:
        # Each piece a view of its own, released at once: none the file object
        # keeps can reach the reader's memory after the call.
        readinto = getattr(self.f, "readinto", None)
        done = 0
        while done < len(buffer):
            wanted = len(buffer) - done
            if readinto is not None:
                with buffer[done:] as piece:
                    n = readinto(piece)
            else:
                chunk = self.f.read(wanted)
                if isinstance(chunk, str):
                    raise ArgumentTypeError(f"a recording is read from a binary file, not a text one ({self.name})")
                n = None if chunk is None else len(chunk)
                if n is not None and n <= wanted:
                    buffer[done:done + n] = chunk
            call = "readinto" if readinto is not None else "read"
            if n is None:
                raise self._failed(offset + done, f"its {call} gave None: a non-blocking stream with no bytes ready")
            if readinto is None and n > wanted:
                raise self._failed(offset + done, f"its read gave {n} bytes, where {wanted} were asked for")
            if isinstance(n, bool) or not isinstance(n, int) or not 0 <= n <= wanted:
                raise self._failed(offset + done, f"its readinto gave {n!r}, not a count of bytes from 0 to {wanted}")
            if not n:
                break
            done += n
        return done

    def _failed(self, offset: int, why: str) -> ReadError:
        failed = ReadError(None, why, self.name)
        failed.offset = offset
        return failed

    def read_at(self, offset: int, buffer: memoryview) -> int:
        with self._lock:
            at = self._position()
            try:
                self._seek(offset)
                return self._read(offset, buffer)
            finally:
                self._seek(at)

    fetches = True

    def fetch(self, ranges: Any) -> list:
        out = []
        for offset, size in _pieces(ranges):
            buffer = bytearray(size)
            n = self.read_at(offset, memoryview(buffer))
            out.append((offset, bytes(buffer[:n])))
        return out

    def open(self) -> Any:
        with self._lock:
            at = self._position()
            size = self._seek(0, os.SEEK_END)
            self._seek(at)
        return self._opened(_qelbor.open_source, self.read_at, size, self.name)


def _cannot_seek(name: str) -> ArgumentError:
    return ArgumentError(f"{name}: a recording is read by position, and this file object cannot seek (a pipe, a "
                         "socket or a terminal): read it into memory first, qelbor.read(bytearray(f.read())), or "
                         "save it to a file")


class URLPlace(Place):
    """A URL of an fsspec protocol: read by byte ranges, one request a read."""

    def __init__(self, url: str, options: Optional[dict] = None, recorded: bytes = b"") -> None:
        import fsspec.core

        self.name = url
        self.options = dict(options or {})
        self.fs, self.path = fsspec.core.url_to_fs(url, **self.options)
        self.recorded = recorded
        self._info: Optional[dict] = None

    def _stat(self) -> dict:
        try:
            return self.fs.info(self.path)
        except FileNotFoundError:
            raise _not_found(self.name) from None

    def identity(self) -> Identity:
        try:
            info = self._stat()
        except OSError:
            return None
        stamp = next((info[k] for k in ("ETag", "etag", "mtime", "LastModified", "last_modified", "created")
                      if info.get(k) is not None), None)
        return (info.get("size"), str(stamp) if stamp is not None else None)

    def read_at(self, offset: int, buffer: memoryview) -> int:
        size = self._size
        end = offset + len(buffer) if size is None else min(offset + len(buffer), size)
        if end <= offset:
            return 0
        data = self.fs.cat_file(self.path, start=offset, end=end)
        buffer[:len(data)] = data
        return len(data)

    fetches = True

    def fetch(self, ranges: Any) -> list:
        pieces = _pieces(ranges)
        if not pieces:
            return []
        starts = [offset for offset, _ in pieces]
        ends = [offset + size for offset, size in pieces]
        cat_ranges = getattr(self.fs, "cat_ranges", None)
        # Concurrent requests where the file system makes them (fsspec's async ones do).
        data = cat_ranges([self.path] * len(pieces), starts, ends, on_error="raise") if cat_ranges else \
            [self.fs.cat_file(self.path, start=a, end=b) for a, b in zip(starts, ends)]
        return list(zip(starts, data))

    def open(self) -> Any:
        size = self._stat().get("size")
        self._size = size
        # Where requests go at once (fsspec's async file systems: HTTP, S3, ...),
        # the open fetches the block headers it guesses together.
        guesses = self.fetch if getattr(self.fs, "async_impl", False) else None
        return self._opened(_qelbor.open_source, self.read_at, -1 if size is None else size, self.name,
                            self.recorded, guesses)

    def travels(self) -> Optional[Tuple[Any, ...]]:
        return ("url", self.name, self.options)


def _not_found(name: str) -> OSError:
    from ._errors import _OPEN_ERRORS
    import errno

    return _OPEN_ERRORS[errno.ENOENT](errno.ENOENT, os.strerror(errno.ENOENT), name)


def _absolute(name: str) -> str:
    if os.path.isabs(name):
        return name
    try:
        # Joined, not normalised: "link/../x" must mean what it meant to the open.
        return os.path.join(os.getcwd(), name)
    except OSError:
        return name


def _is_url(text: str) -> bool:
    head, sep, _ = text.partition("://")
    return bool(sep) and head.replace("+", "").replace("-", "").replace(".", "").isalnum() and not os.path.exists(text)


def place_of(target: Any, storage_options: Optional[dict] = None) -> Place:
    """The place a door was given: a path (str, bytes or os.PathLike), a
    URL (a str with a protocol, ``"http://..."``), bytes holding a NUL byte,
    which no path does (or a bytearray, memoryview, any buffer), or a binary
    file object."""
    if isinstance(target, str) and _is_url(target):
        try:
            return URLPlace(target, storage_options)
        except (ImportError, ValueError) as error:
            raise ArgumentError(f"{target}: no fsspec protocol can read it ({error})") from None
    if isinstance(target, bytes) and b"\0" in target or isinstance(target, (bytearray, memoryview)):
        return BufferPlace(target)
    if hasattr(target, "seek") and (hasattr(target, "readinto") or hasattr(target, "read")) \
            and not isinstance(target, (str, bytes, os.PathLike)):
        if isinstance(target, io.TextIOBase) or \
                hasattr(target, "mode") and "b" not in str(target.mode) and hasattr(target, "encoding"):
            raise ArgumentTypeError(f"a recording is read from a binary file, not a text one ({target!r})")
        place = FileObjectPlace(target)
        seekable = getattr(target, "seekable", None)
        if callable(seekable) and not seekable():
            raise _cannot_seek(place.name)
        return place
    try:
        name = os.fspath(target)
    except TypeError:
        raise ArgumentTypeError(
            "path must be a str, bytes or os.PathLike, a URL, bytes or a binary file object, "
            f"not {type(target).__name__}"
        ) from None
    encoded = os.fsencode(name)
    if b"\0" in encoded:
        raise ArgumentError("path must not contain a null byte")
    return PathPlace(os.fsdecode(name), encoded)


def at(kind: str, *args: Any) -> Place:
    """The place that ``Place.travels`` described."""
    if kind == "path":
        name = args[0]
        return PathPlace(name, os.fsencode(name))
    return URLPlace(*args)


def changed(place: Place, why: str) -> FileChangedError:
    return FileChangedError(None, why, place.name)
