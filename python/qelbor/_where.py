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
from ._errors import (_OPEN_ERRORS, ArgumentError, ArgumentTypeError, FileChangedError, OpenError, QelborError,
                      ReadError, _from_reader, _public_errors)

# What tells one state of a place from another: a path's (device, inode,
# size, modification and change times in ns); a URL's (size, ETag or
# modification time).
Identity = Optional[Tuple[Any, ...]]


class Place:
    """Where a recording is kept. ``name`` names it in messages and ``Info.path``."""

    name: str = ""

    def open(self) -> _qelbor.Reader:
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

    def one_read(self) -> None:
        """Says that a single read of a whole axis follows the open and ends
        it (``qelbor.read``): where the open reads ahead, it may keep those
        bytes for it."""



class PathPlace(Place):
    def __init__(self, name: str, encoded: bytes) -> None:
        self.name = name
        self.encoded = encoded
        # Where it is now: a pickle taken after a chdir names the same file.
        self.where = _absolute(name)

    def open(self) -> _qelbor.Reader:
        with _public_errors(self.name):
            return _qelbor.open(self.encoded)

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

    def open(self) -> _qelbor.Reader:
        with _public_errors(self.name):
            return _qelbor.open_source(self.data, len(self.data), self.name)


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

    def open(self) -> _qelbor.Reader:
        with self._lock:
            at = self._position()
            size = self._seek(0, os.SEEK_END)
            self._seek(at)
        with _public_errors(self.name):
            return _qelbor.open_source(self.read_at, size, self.name)


def _cannot_seek(name: str) -> ArgumentError:
    return ArgumentError(f"{name}: a recording is read by position, and this file object cannot seek (a pipe, a "
                         "socket or a terminal): read it into memory first, qelbor.read(bytearray(f.read())), or "
                         "save it to a file")


class URLPlace(Place):
    """A URL of an fsspec protocol, read by byte ranges. Every answer is
    checked against what was asked and against the open's size and ETag:
    bytes from elsewhere are never values. Over HTTP(S) the requests are
    our own, on fsspec's session, so that the status and headers are seen."""

    def __init__(self, url: str, options: Optional[dict] = None, recorded: bytes = b"") -> None:
        import fsspec.core

        self.url = url
        # Messages and Info.path never carry a password or a query string (a signed URL's).
        self.name = _shown(url)
        self._secrets = _secrets(url)
        self.options = dict(options or {})
        self.fs, self.path = fsspec.core.url_to_fs(url, **_with_timeout(url, self.options))
        self.recorded = recorded
        self._stated: Optional[dict] = None   # what identity() found, which the open then uses
        self._size: Optional[int] = None
        self._etag: Optional[str] = None
        self._failure: Optional[BaseException] = None
        self._http = _is_http(self.fs)
        self._keep = False
        self._kept: list = []   # what the open read ahead, for the one read after it
        self._opening = False

    def one_read(self) -> None:
        self._keep = True

    # -- what the server says of the file

    def _stat(self) -> dict:
        if self._http:
            return self._sync(self._head())
        try:
            return self.fs.info(self.path)
        except FileNotFoundError:
            raise _not_found(self.name) from None
        except Exception as error:
            raise self._open_error(error) from self._clean(error)

    async def _head(self) -> dict:
        session = await self.fs.set_session()
        kw = dict(self.fs.kwargs)
        headers = dict(kw.pop("headers", None) or {})
        headers["Accept-Encoding"] = "identity"
        kw.setdefault("allow_redirects", True)
        try:
            async with session.head(self.fs.encode_url(self.path), headers=headers, **kw) as r:
                if r.status not in (405, 501):
                    self._refuse_status(r.status, r.reason, opening=True)
                    facts = self._facts(r.headers, r.headers.get("Content-Length"))
                    if facts["size"] is not None:
                        return facts
            # No HEAD here, or one of no size: the first byte's answer says the size and ETag.
            return await self._probe(session, headers, kw)
        except QelborError:
            raise
        except Exception as error:
            raise self._open_error(error) from self._clean(error)

    async def _probe(self, session: Any, headers: dict, kw: dict) -> dict:
        headers = dict(headers, Range="bytes=0-0")
        async with session.get(self.fs.encode_url(self.path), headers=headers, **kw) as r:
            r.close()   # the headers say it all
            self._refuse_status(r.status, r.reason, opening=True)
            total = _content_range(r.headers.get("Content-Range"))[2] if r.status == 206 else \
                r.headers.get("Content-Length")
            return self._facts(r.headers, total)

    @staticmethod
    def _facts(headers: Any, size: Any) -> dict:
        info: dict = {"size": int(size) if size is not None and str(size).isdigit() else None}
        if headers.get("ETag"):
            info["ETag"] = headers["ETag"]
        return info

    def identity(self) -> Identity:
        try:
            info = self._stated = self._stat()
        except OSError:
            return None
        stamp = next((info[k] for k in ("ETag", "etag", "mtime", "LastModified", "last_modified", "created")
                      if info.get(k) is not None), None)
        return (info.get("size"), str(stamp) if stamp is not None else None)

    # -- reads

    def _end(self, offset: int, size: int) -> int:
        return offset + size if self._size is None else min(offset + size, self._size)

    def read_at(self, offset: int, buffer: memoryview) -> int:
        end = self._end(offset, len(buffer))
        if end <= offset:
            return 0
        if self._failure is not None and not isinstance(self._failure, Exception):
            raise self._failure   # Ctrl-C came: no more requests
        try:
            data = self._sync(self._get(offset, end)) if self._http else self._checked(
                self._cat(offset, end), offset, end)
        except BaseException as error:
            # The compiled part sees an errno alone: the open says the whole reason.
            if self._failure is None or isinstance(self._failure, Exception):
                self._failure = error
            raise
        buffer[:len(data)] = data
        return len(data)

    fetches = True

    def fetch(self, ranges: Any) -> list:
        if not self._opening:
            self._failure = None   # a read begins
        kept, self._kept = self._kept, []
        if kept:
            # What the open read ahead, and only the rest fetched.
            return kept + self.fetch(_uncovered(ranges, kept))
        pieces = [(offset, self._end(offset, size)) for offset, size in _pieces(ranges)]
        pieces = [(a, b) for a, b in pieces if b > a]
        if not pieces:
            return []
        if self._http:
            data = self._sync(self._gather(pieces))
        elif getattr(self.fs, "async_impl", False):
            from fsspec.asyn import sync

            # fsspec gives the failures of its _cat_ranges as list items.
            got = sync(self.fs.loop, self.fs._cat_ranges, [self.path] * len(pieces), [a for a, _ in pieces],
                       [b for _, b in pieces], batch_size=_IN_FLIGHT)
            data = [self._checked(d, a, b) for d, (a, b) in zip(got, pieces)]
        else:
            data = [self._checked(self._cat(a, b), a, b) for a, b in pieces]
        return [(a, d) for (a, _), d in zip(pieces, data)]

    def _cat(self, start: int, end: int) -> Any:
        try:
            return self.fs.cat_file(self.path, start=start, end=end)
        except Exception as error:
            return error

    def _checked(self, data: Any, start: int, end: int) -> bytes:
        if isinstance(data, BaseException):
            raise self._read_error(data, start) from self._clean(data)
        if not isinstance(data, (bytes, bytearray, memoryview)):
            raise self._failed(errno.EIO, f"the file system gave {type(data).__name__}, not bytes", start)
        if len(data) > end - start:
            raise self._failed(errno.EIO, f"the file system gave {len(data)} bytes for {end - start}", start)
        if len(data) < end - start and self._size is not None:
            raise _changed_at(self, start, end, len(data))
        return bytes(data)

    async def _gather(self, pieces: list) -> list:
        import asyncio

        limit = asyncio.Semaphore(_IN_FLIGHT)

        async def one(start: int, end: int) -> bytes:
            async with limit:
                return await self._get(start, end)

        tasks = [asyncio.ensure_future(one(a, b)) for a, b in pieces]
        try:
            return list(await asyncio.gather(*tasks))
        finally:
            for t in tasks:
                t.cancel()

    async def _get(self, start: int, end: int) -> bytes:
        """Bytes [start, end) of an HTTP server, as they are in the file the open saw."""
        session = await self.fs.set_session()
        kw = dict(self.fs.kwargs)
        headers = dict(kw.pop("headers", None) or {})
        headers["Range"] = f"bytes={start}-{end - 1}"
        headers["Accept-Encoding"] = "identity"
        try:
            async with session.get(self.fs.encode_url(self.path), headers=headers, **kw) as r:
                try:
                    return await self._answer(r, start, end)
                except BaseException:
                    # Its body unread: the connection goes, rather than wait
                    # for it. One that came whole is back in the pool with its
                    # reading paused by the unread bytes: they are drained.
                    if r.closed and not r.content.at_eof():
                        await r.read()
                    r.close()
                    raise
        except QelborError:
            raise
        except Exception as error:
            raise self._read_error(error, start) from self._clean(error)

    async def _answer(self, r: Any, start: int, end: int) -> bytes:
        if r.status == 416 and self._size is None:
            return b""   # past the end of a file of no stated size
        self._refuse_status(r.status, r.reason, start=start)
        self._same_file(r.headers.get("ETag"), None, start)
        if r.status == 200:
            return await self._whole(r, start, end)
        if r.status != 206:
            raise self._failed(errno.EIO, f"the server answered HTTP {r.status} {r.reason or ''}".rstrip()
                               + " to a byte range", start)
        first, last, total = _content_range(r.headers.get("Content-Range"))
        self._same_file(None, total, start)
        if first is None:
            raise self._failed(errno.EIO, "the server sent a byte range without a valid Content-Range", start)
        at_end = self._size is None and total == last + 1
        if first != start or last > end - 1 or last < end - 1 and not at_end:
            raise self._failed(errno.EIO, f"the server sent bytes {first}-{last} for bytes {start}-{end - 1}",
                               start)
        data = await r.read()
        if len(data) != last - first + 1:
            raise self._failed(errno.EIO, f"short body: {len(data)} of {last - first + 1} bytes from "
                               f"byte {start}", start)
        return data

    async def _whole(self, r: Any, start: int, end: int) -> bytes:
        # The server ignores byte ranges: a small file is cut to the range
        # asked for; a large one is refused rather than sent whole every time.
        length = r.headers.get("Content-Length")
        self._same_file(None, int(length) if length and length.isdigit() else None, start)
        if self._size is None or self._size > _WHOLE_BYTES:
            raise self._failed(errno.EIO, "the server ignores byte ranges (it sends the whole file)", start)
        data = await r.read()
        if len(data) != self._size:
            raise self._failed(errno.EIO, f"short body: {len(data)} of {self._size} bytes of the whole file", start)
        return data[start:end]

    def _same_file(self, etag: Optional[str], total: Optional[int], start: int) -> None:
        if etag is not None and self._etag is not None and etag != self._etag:
            raise changed(self, f"the server's file changed since it was opened (ETag {etag}, "
                                f"was {self._etag}; at byte {start})")
        if total is not None and self._size is not None and total != self._size:
            raise changed(self, f"the server's file changed since it was opened ({total} bytes, "
                                f"was {self._size}; at byte {start})")

    def _refuse_status(self, status: int, reason: Optional[str], opening: bool = False, start: int = 0) -> None:
        said = f"HTTP {status} {reason or ''}".rstrip()
        if status in (401, 403):
            raise _OPEN_ERRORS[errno.EACCES](errno.EACCES, f"the server refuses access ({said})", self.name)
        if status in (404, 410):
            raise _OPEN_ERRORS[errno.ENOENT](errno.ENOENT, f"not found on the server ({said})", self.name)
        if status == 416 and not opening:
            raise changed(self, f"the server's file is shorter than when it was opened ({said}; at byte {start})")
        if status >= 400:
            if opening:
                raise OpenError(None, f"the server answered {said}", self.name)
            raise self._failed(errno.EIO, f"the server answered {said}", start)

    # -- failures

    def _sync(self, coro: Any) -> Any:
        from fsspec.asyn import sync

        async def run() -> Any:
            return await coro

        return sync(self.fs.loop, run)

    def _failed(self, number: int, why: str, start: int) -> ReadError:
        failed = ReadError(number, self._scrub(why), self.name)
        failed.offset = start
        return failed

    def _read_error(self, error: BaseException, start: int) -> OSError:
        if isinstance(error, QelborError) and isinstance(error, OSError):
            return error
        if isinstance(error, FileNotFoundError) and not self._http:
            return changed(self, f"the file is no longer there (at byte {start})")
        number, why = _network_reason(error, self._timeout())
        return self._failed(number, why, start)

    def _open_error(self, error: BaseException) -> OSError:
        if isinstance(error, QelborError) and isinstance(error, OSError):
            return error
        number, why = _network_reason(error, self._timeout())
        if isinstance(error, OSError) and error.errno in _OPEN_ERRORS:
            return _OPEN_ERRORS[error.errno](error.errno, self._scrub(why), self.name)
        return OpenError(None, self._scrub(why), self.name)

    def _timeout(self) -> Optional[float]:
        timeout = (self.fs.client_kwargs or {}).get("timeout") if self._http else None
        return getattr(timeout, "sock_read", None)

    def _scrub(self, text: str) -> str:
        text = text.replace(self.url, self.name)
        for secret in self._secrets:
            text = text.replace(secret, "***")
        return text

    def _clean(self, error: BaseException) -> Optional[BaseException]:
        """The error to chain: itself, or a copy of its text without the URL's secrets."""
        text = f"{error!r} {error}"
        if not any(secret in text for secret in self._secrets):
            return error
        return OSError(f"{type(error).__name__}: {self._scrub(str(error))}")

    def open(self) -> _qelbor.Reader:
        # One request for the identity and the open made one after the other.
        info, self._stated = self._stated or self._stat(), None
        self._size = info.get("size")
        self._etag = info.get("ETag") if self._http else None
        # Where requests go at once (fsspec's async file systems: HTTP, S3, ...),
        # the open fetches the block headers it guesses together.
        guesses = self.fetch if getattr(self.fs, "async_impl", False) else None
        self._failure = None
        self._opening = True
        try:
            reader = _qelbor.open_source(self.read_at, -1 if self._size is None else self._size, self.name,
                                         self.recorded, guesses, self._keep)
            if self._failure is not None and not isinstance(self._failure, Exception):
                raise self._failure   # Ctrl-C, though the open went on
            if self._keep:
                self._kept = reader.take_read_ahead()
            return reader
        except _qelbor.ReaderError as raw:
            failure, self._failure = self._failure, None
            if isinstance(failure, BaseException) and not isinstance(failure, Exception):
                raise failure   # Ctrl-C, at once
            if isinstance(failure, QelborError) and raw.args[0] == _qelbor.ErrorKind.readFailed:
                raise failure from failure.__cause__
            raise _from_reader(raw, self.name) from None
        finally:
            self._opening = False

    def travels(self) -> Optional[Tuple[Any, ...]]:
        return ("url", self.url, self.options)


# Requests of one fetch in flight at once, at most: a server's listen queue
# (5 for Python's own) overflows under hundreds.
_IN_FLIGHT = 16

# A server that ignores byte ranges is read whole only for files this small.
_WHOLE_BYTES = 8 << 20

# The default of every HTTP(S) connection and read: seconds without a byte
# before a request fails. storage_options={"client_kwargs": {"timeout":
# aiohttp.ClientTimeout(...)}} sets another.
TIMEOUT_SECONDS = 60


def _uncovered(ranges: Any, kept: list) -> list:
    """The (offset, size) parts of the ranges that no (offset, bytes) of kept holds."""
    spans = sorted((at, at + len(data)) for at, data in kept)
    out = []
    for offset, size in ranges:
        at, end = offset, offset + size
        for a, b in spans:
            if b <= at or a >= end:
                continue
            if a > at:
                out.append((at, a - at))
            at = max(at, b)
            if at >= end:
                break
        if at < end:
            out.append((at, end - at))
    return out


def _is_http(fs: Any) -> bool:
    try:
        from fsspec.implementations.http import HTTPFileSystem
    except ImportError:
        return False
    return isinstance(fs, HTTPFileSystem)


def _with_timeout(url: str, options: dict) -> dict:
    if url.partition("://")[0].lower() not in ("http", "https"):
        return options
    client = dict(options.get("client_kwargs") or {})
    if "timeout" in client:
        return options
    import aiohttp

    client["timeout"] = aiohttp.ClientTimeout(total=None, sock_connect=TIMEOUT_SECONDS, sock_read=TIMEOUT_SECONDS)
    return dict(options, client_kwargs=client)


def _shown(url: str) -> str:
    """The URL without its password, query string and fragment."""
    from urllib.parse import urlsplit, urlunsplit

    try:
        parts = urlsplit(url)
        netloc = parts.netloc
        if parts.password is not None:
            netloc = f"{parts.username}:***@" + netloc.rpartition("@")[2]
        return urlunsplit((parts.scheme, netloc, parts.path, "", ""))
    except ValueError:
        return url.partition("?")[0]


def _secrets(url: str) -> Tuple[str, ...]:
    from urllib.parse import unquote, urlsplit

    try:
        parts = urlsplit(url)
    except ValueError:
        return ()
    found = [s for s in (parts.password, parts.query, parts.fragment) if s]
    found += [unquote(s) for s in found]
    return tuple(sorted(set(s for s in found if s), key=len, reverse=True))


def _content_range(value: Optional[str]) -> Tuple[Any, Any, Any]:
    """(first, last, total) of a Content-Range header; None where absent or unknown."""
    try:
        unit, _, rest = (value or "").strip().partition(" ")
        span, _, total = rest.partition("/")
        first, _, last = span.partition("-")
        if unit != "bytes":
            return None, None, None
        return int(first), int(last), (None if total.strip() == "*" else int(total))
    except ValueError:
        return None, None, None


def _network_reason(error: BaseException, timeout: Optional[float]) -> Tuple[int, str]:
    """(errno, reason) of a failed request."""
    import asyncio

    try:
        import aiohttp
    except ImportError:
        aiohttp = None  # type: ignore[assignment]
    if isinstance(error, asyncio.TimeoutError) or type(error).__name__ == "FSTimeoutError":
        waited = f" in {timeout:g} s" if timeout else ""
        return errno.ETIMEDOUT, f"the server sent nothing{waited} (the timeout: storage_options' " \
                                "client_kwargs set another)"
    if aiohttp is not None:
        if isinstance(error, aiohttp.ClientConnectorError):
            number = getattr(error.os_error, "errno", None) or errno.EHOSTUNREACH
            return number, f"cannot reach the server ({error.os_error.strerror or error.os_error})"
        if isinstance(error, (aiohttp.ServerDisconnectedError, aiohttp.ClientPayloadError)):
            return errno.ECONNRESET, "the server dropped the connection"
        if isinstance(error, aiohttp.ClientResponseError):
            return errno.EIO, f"the server answered HTTP {error.status} {error.message or ''}".rstrip()
        if isinstance(error, aiohttp.ClientOSError):
            return getattr(error, "errno", None) or errno.EIO, f"the connection failed ({error.strerror or error})"
    if isinstance(error, OSError) and error.errno:
        return error.errno, error.strerror or os.strerror(error.errno)
    return errno.EIO, f"{type(error).__name__}: {error}"


def _changed_at(place: "URLPlace", start: int, end: int, got: int) -> FileChangedError:
    return changed(place, f"the file ends at byte {start + got}, before the {place._size} bytes it had when opened")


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
            raise ArgumentError(f"{_shown(target)}: no fsspec protocol can read it ({error})") from None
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


def shown(travels: Tuple[Any, ...]) -> str:
    """The name in messages of the place that ``Place.travels`` described."""
    return _shown(travels[1]) if travels[0] == "url" else travels[1]


def changed(place: Place, why: str) -> FileChangedError:
    return FileChangedError(None, why, place.name)
