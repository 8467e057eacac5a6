"""The open recording (RecordingFile) and the functions that open one for a
call: read, info, windows and open."""

import os
import warnings
import zlib
from typing import Any, Dict, Iterator, List, NamedTuple, Optional, Tuple, Union

import numpy as np
from numpy.typing import NDArray

from . import _qelbor, _where
from ._arguments import (
    Columns,
    _axis,
    _channels_arg,
    _count,
    _first,
    _integer,
    _logic_arg,
    _positive,
)
from ._errors import ArgumentError, FileChangedError, TruncatedWarning, _public_errors
from ._results import AxisInfo, Channel, Envelope, Info, Recording

PathArg = Union[str, bytes, os.PathLike]

# ---------------------------------------------------------------------------
# Reading.


def _channels(axis: Any) -> Tuple[Channel, ...]:
    return tuple((c.unit, c.channel) if c.filled else (None, None) for c in axis.analog_channels)  # type: ignore[misc]


def _probes(axis: Any) -> Tuple[int, ...]:
    return tuple(axis.probes)


class _AxisFacts(NamedTuple):
    channels: Tuple[Channel, ...]
    probes: Tuple[int, ...]
    channel_map: NDArray[np.bool_]
    sample_period: float
    zero_point: int
    points: int


class _Opened:
    """The compiled reader of one open recording and the facts of its axes:
    what a RecordingFile holds while open, and what a read running on another
    thread keeps alive after close()."""

    def __init__(self, place: _where.Place) -> None:
        self.place = place
        self.name = place.name
        self.reader = place.open()
        self.description = self.reader.info()
        # Filled on first use; two threads that race here compute equal values.
        self._facts: Dict[int, _AxisFacts] = {}
        self._info: Optional[Info] = None

    def check(self, axis: int, first: int, count: int) -> None:
        """Raises what a read of these points would raise, without reading."""
        with _public_errors(self.name):
            self.reader.check(axis, first, count)

    def facts(self, axis: int) -> _AxisFacts:
        if axis not in self._facts:
            a = self.description.axes[axis - 1]
            # The module's map, cell unit + 8 * channel: channel_map[unit, channel].
            cells = np.frombuffer(a.channel_map.encode("ascii"), dtype=np.uint8) == ord("1")
            channel_map = np.ascontiguousarray(cells.reshape(16, 8).T)
            channel_map.flags.writeable = False
            self._facts[axis] = _AxisFacts(
                channels=_channels(a),
                probes=_probes(a),
                channel_map=channel_map,
                sample_period=a.sample_period,
                zero_point=a.zero_point,
                points=a.points,
            )
        return self._facts[axis]

    def info(self) -> Info:
        if self._info is None:
            axes = []
            for n, a in enumerate(self.description.axes, start=1):
                # An absent axis, or one without points, has no values there: 0.
                axes.append(
                    AxisInfo(
                        axis=n,
                        present=a.present,
                        points=a.points,
                        points_readable=a.points_readable,
                        data_ends_early=a.data_ends_early,
                        sample_period=a.sample_period,
                        zero_point=a.zero_point,
                        first_time=a.first_time,
                        last_time=a.last_time,
                        channels=_channels(a),
                        logic_units=tuple(a.logic_units),
                        probes=_probes(a),
                        _text=self.reader.axis_text(n, "").rstrip("\n"),
                    )
                )
            text = os.fsdecode(self.reader.info_text(os.fsencode(self.name))).rstrip("\n")
            self._info = Info(path=self.name, file_size=self.description.file_size, axes=(axes[0], axes[1]),
                              _text=text)
        return self._info

    def times(self, axis: int, first: int, rows: int) -> NDArray[np.float64]:
        """The time of points [first, first + rows), by the module's rule,
        without a decode: the xarray backend's index of time."""
        with _public_errors(self.name):
            return self.reader.times(axis, first, rows)

    def columns(self, axis: int, channels: Columns) -> Optional[List[int]]:
        """The column numbers of the (unit, channel) pairs, in their order."""
        if channels is None:
            return None
        self.check(axis, 0, 0)
        have = self.facts(axis).channels
        missing = [pair for pair in channels if pair not in have]
        if missing:
            named = " ".join(f"u{u}c{c}" for u, c in have if u is not None) or "none"
            raise ArgumentError(f"{self.name}: time axis {axis} has no analog channel {missing[0]} (it has {named})")
        return [have.index(pair) for pair in channels]

    def read(self, axis: int, first: int, count: Optional[int], stacklevel: int,
             columns: Optional[List[int]] = None, logic: bool = True) -> Recording:
        fetched = []
        if self.place.fetches:
            # Where each request costs, the window's bytes in a few large ones.
            self.check(axis, first, count or 0)
            fetched = self.place.fetch(self.reader.window_ranges(axis, first, count or 0))
        with _public_errors(self.name):
            got = self.reader.read(axis, first, count or 0, columns, logic, fetched)
        read = got.points_read
        facts = self.facts(axis)
        truncated = self._warn_if_short(axis, first, read, got.points_wanted, stacklevel + 1)
        return Recording(
            time=got.time,
            analog=got.analog,
            logic=got.logic,
            channels=facts.channels if columns is None else tuple(facts.channels[c] for c in columns),
            probes=facts.probes,
            channel_map=facts.channel_map,
            sample_period=facts.sample_period,
            zero_point=facts.zero_point,
            axis=axis,
            first=first,
            points_read=read,
            truncated=truncated,
        )


    def _warn_if_short(self, axis: int, first: int, read: int, wanted: int, stacklevel: int) -> bool:
        if read >= wanted:
            return False
        warnings.warn(
            TruncatedWarning(
                f"{self.name}: the data ends early: {read} of {wanted} points read "
                f"(time axis {axis}, from point {first}; the axis declares {self.facts(axis).points})",
                self.name,
                read,
                wanted,
            ),
            stacklevel=stacklevel + 1,
        )
        return True

    def envelope(self, width: int, axis: int, first: int, count: Optional[int], stacklevel: int,
                 columns: Optional[List[int]] = None, logic: bool = True) -> Envelope:
        fetched = []
        if self.place.fetches:
            # A window the summary does not serve is decoded whole: its bytes
            # in a few large requests. Another reads what it needs, as it goes.
            with _public_errors(self.name):
                whole = self.reader.envelope_decodes_whole(axis, first, count or 0, columns, logic)
            if whole:
                fetched = self.place.fetch(self.reader.window_ranges(axis, first, count or 0))
        with _public_errors(self.name):
            got = self.reader.envelope(axis, first, count or 0, width, columns, logic, fetched)
        facts = self.facts(axis)
        truncated = self._warn_if_short(axis, first, got.points_read, got.points_wanted, stacklevel + 1)
        return Envelope(
            edges=got.edges,
            time=got.time,
            first=got.first,
            last=got.last,
            min=got.min,
            max=got.max,
            logic_min=got.logic_min,
            logic_max=got.logic_max,
            channels=facts.channels if columns is None else tuple(facts.channels[c] for c in columns),
            axis=axis,
            points=got.points_read,
            truncated=truncated,
        )


def _empty(opened: "_Opened", first: int) -> Recording:
    """No rows of time axis 1, with its columns and facts: an empty slice."""
    facts = opened.facts(1)
    logic_columns = _qelbor.LOGIC_COLUMNS_PER_UNIT * len(opened.info().axis(1).logic_units)
    return Recording(
        time=np.empty(0), analog=np.empty((0, len(facts.channels)), order="F"),
        logic=np.empty((0, logic_columns), np.uint8, order="F"), channels=facts.channels, probes=facts.probes,
        channel_map=facts.channel_map, sample_period=facts.sample_period, zero_point=facts.zero_point, axis=1,
        first=first, points_read=0, truncated=False,
    )


class RecordingFile:
    """An open recording: ``qelbor.open(path)``, or ``RecordingFile(path)``.

    Opening reads the header, the info section and the whole data chain
    once; every read after that finds its blocks in the list kept, so many
    windows of one file cost no walk each. The file stays open until
    ``close()``, the end of a ``with`` block, or the last reference dropped.

        >>> with qelbor.open("capture.mem") as rec:
        ...     rec.info.axis(1).points
        ...     snippets = [rec.read(first=p - 500, count=1000) for p in events]
        ...     for window in rec.windows(1_000_000, axis=2):
        ...         ...

    Attributes:
        path: the file's name, as given (after unpickling: the absolute name
            it was reopened by). Stays readable after close().
        closed: True once close() was called.
        info: the Info that ``qelbor.info(path)`` gives, for the file as it was
            when opened.

    Opening raises what ``qelbor.read`` raises for the file (OpenError,
    NotWaveError, NotR4T0Error, ...), before any read; the checks of an axis
    (TimeAxisError, DataError) and of the points come with each read.

    Closed: ``info``, ``read``, ``windows``, ``with``, the next window of an
    iterator and pickling raise ValueError ("I/O operation on a closed
    recording"), which is not a QelborError. close() again does nothing.

    Threads: read() and info on several threads at once, on one recording,
    are safe, and the reads run in parallel (the GIL is released while they
    decode, and the file is read by position, never by a shared offset).
    close() on any thread is safe at any time: reads already running finish
    and give their arrays, the file being closed when the last of them ends;
    a read started after it raises ValueError. One iterator of windows()
    must not be advanced on two threads at once (Python refuses: "generator
    already executing"); an iterator each is fine.

    Pickling: a RecordingFile pickles as its absolute path and the file's
    identity when it was opened (``os.stat``'s st_dev, st_ino, st_size,
    st_mtime_ns, st_ctime_ns), for example to hand it to a
    ``multiprocessing`` worker on the same machine. ``pickle.loads`` reopens
    the file, walking its chain again, and raises FileChangedError (a
    QelborError and an OSError) when the file there is no longer the one
    opened: rewritten, appended to, replaced, touched, its mode changed, or
    on another machine; or when its blocks no longer lie where they lay
    (a rewrite that kept the times, as stores through a shared mapping
    do). What no check can see: samples rewritten in place that keep the
    file's size, times and blocks. It raises OpenError (FileNotFoundError, ...) when
    the file cannot be opened. A recording opened from a file that could not
    be stat'ed has no identity, and its pickle is always refused.

    Opened from a URL, it pickles as the URL, its ``storage_options``, its
    identity (its size, and its ETag or modification time where the store
    gives one) and the reads its open made, so that the reopen fetches no
    header again; FileChangedError when the identity differs. Opened from
    bytes or a file object, it does not pickle (TypeError).
    """

    def __init__(self, path: PathArg, *, storage_options: Optional[dict] = None) -> None:
        self._start(_where.place_of(path, storage_options))

    @classmethod
    def _of(cls, place: _where.Place) -> "RecordingFile":
        rec = cls.__new__(cls)
        rec._start(place)
        return rec

    def _start(self, place: _where.Place) -> None:
        self._name = place.name
        self._place = place
        self._opened: Optional[_Opened] = None
        # Before the open: a file changed while it is opened no longer
        # matches, and its pickle is refused.
        self._identity = place.identity()
        self._opened = _Opened(place)

    def _live(self) -> _Opened:
        # A local reference: close() on another thread cannot free the
        # compiled reader under a read that holds it.
        opened = self._opened
        if opened is None:
            raise ValueError(f"I/O operation on a closed recording ({self._name!r})")
        return opened

    @property
    def path(self) -> str:
        return self._name

    @property
    def closed(self) -> bool:
        return self._opened is None

    @property
    def info(self) -> Info:
        return self._live().info()

    def read(self, axis: int = 1, first: int = 0, count: Optional[int] = None, *, channels: Any = None,
             logic: bool = True) -> Recording:
        """Reads points of one time axis, as ``qelbor.read(path, axis, first,
        count, channels=, logic=)`` does, with its arguments, result, warning
        and exceptions, from the file as opened; and ValueError when closed.
        A file cut since it was opened gives the points it still holds, and
        a TruncatedWarning."""
        opened = self._live()
        axis, first, count = _axis(axis), _first(first), _count(count)
        picked, logic = _channels_arg(channels), _logic_arg(logic)
        return opened.read(axis, first, count, 2, opened.columns(axis, picked), logic)

    def windows(self, size: int, axis: int = 1, first: int = 0, count: Optional[int] = None, *,
                channels: Any = None, logic: bool = True) -> Iterator[Recording]:
        """Reads a time axis in windows of at most ``size`` points, as
        ``qelbor.windows(path, size, axis, first, count, channels=,
        logic=)`` does (the same windows, warning and exceptions, raised when
        this is called), on this open recording: the iterator does not close
        it. Once the recording is closed, the next window raises ValueError."""
        opened = self._live()
        return self._windows(opened, _positive(size, "size"), _axis(axis), _first(first), _count(count),
                             _channels_arg(channels), _logic_arg(logic))

    def envelope(self, width: int, *, axis: int = 1, first: int = 0, count: Optional[int] = None,
                 channels: Any = None, logic: bool = True) -> Envelope:
        """The envelope of points of one time axis in ``width`` pixel
        columns, as ``qelbor.envelope(path, width, axis=, first=, count=,
        channels=, logic=)`` gives it, from the file as opened; and
        ValueError when closed. The first envelope of a large window builds
        the recording's summary, which every later one of this open uses."""
        opened = self._live()
        width = _positive(width, "width")
        axis, first, count = _axis(axis), _first(first), _count(count)
        picked, logic = _channels_arg(channels), _logic_arg(logic)
        return opened.envelope(width, axis, first, count, 2, opened.columns(axis, picked), logic)

    def _windows(self, opened: _Opened, size: int, axis: int, first: int, count: Optional[int],
                 channels: Columns = None, logic: bool = True) -> Iterator[Recording]:
        opened.check(axis, first, count or 0)
        columns = opened.columns(axis, channels)
        total = opened.facts(axis).points
        end = total if count is None else min(total, first + count)
        return self._iterate(axis, first, end, size, columns, logic)

    def _iterate(self, axis: int, start: int, end: int, size: int, columns: Optional[List[int]],
                 logic: bool) -> Iterator[Recording]:
        while start < end:
            opened = self._live()
            readable = opened.description.axes[axis - 1].points_readable
            n = min(size, end - start)
            if readable <= start + n:
                # The readable data ends in this window: it asks for the rest, so
                # that it is the one that says the data ends early. It holds no
                # more than `size` points, as nothing past that end is read.
                n = end - start
            window = opened.read(axis, start, n, 2, columns, logic)
            # Nothing left that can be read (a file cut since it was opened, or a
            # first point past the readable data): the warning said so.
            if window.points_read == 0:
                return
            yield window
            if window.truncated:
                return
            start += n

    def __getitem__(self, rows: Any) -> Recording:
        """``rec[a:b]``: rows ``a`` to ``b - 1`` of time axis 1, as
        ``rec.read(first=a, count=b - a)`` gives them; bounds count as
        slicing counts them (negative from the end, cut to the points the
        axis declares), and ``rec[i]`` is the one row ``i``. A step other
        than 1 is refused (ArgumentError)."""
        opened = self._live()
        points = opened.facts(1).points
        if isinstance(rows, slice):
            if rows.step not in (None, 1):
                raise ArgumentError(f"a recording is read in rows one after the other, not in steps of {rows.step}")
            start, stop, _ = rows.indices(points)
        else:
            start = _integer(rows, "a row")
            start += points if start < 0 else 0
            if not 0 <= start < points:
                raise IndexError(f"row {rows} lies outside time axis 1 ({points} points)")
            stop = start + 1
        if stop <= start:
            return _empty(opened, start)
        return opened.read(1, start, stop - start, 2)

    def close(self) -> None:
        """Closes the recording; reads running on other threads finish first
        (see the class). Closing a closed recording does nothing."""
        self._opened = None

    def __enter__(self) -> "RecordingFile":
        self._live()
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self._opened is None else "open"
        return f"<{state} qelbor.RecordingFile {self._name!r}>"

    def __reduce__(self) -> Tuple[Any, Tuple[Any, ...]]:
        opened = self._live()
        travels = self._place.travels()
        if travels is None:
            raise TypeError(f"a recording read from {self._name} cannot be pickled: only paths and URLs travel")
        return (_reopen, (travels, self._identity, opened.reader.layout_digest(), False,
                          _packed(opened.reader.open_reads())))


def _packed(reads: bytes) -> bytes:
    return zlib.compress(reads, 6) if reads else b""


def _reopen(travels: Tuple[Any, ...], identity: Any, layout: Optional[int] = None, portable: bool = False,
            reads: bytes = b"") -> RecordingFile:
    """The one reopen of a recording that travelled: the place it names,
    refused with FileChangedError when its identity (``portable``: what of
    it holds on every machine) or where its blocks lie is no longer what
    it was. ``reads``: the open's own reads, fetched no more."""
    place = _where.at(*travels)
    if reads and isinstance(place, _where.URLPlace):
        place.recorded = zlib.decompress(reads)

    def same(now: Any) -> bool:
        if portable:
            return place.portable(now) == (None if identity is None else tuple(identity))
        return now == (None if identity is None else tuple(identity))

    def changed() -> FileChangedError:
        return _where.changed(place, "the file is not the one the pickled recording was opened from "
                                     "(device, inode, size, modification or change time, or where its blocks lie, "
                                     "differ)")

    # Refused before the walk, and before another file's content can say
    # something misleading ("Not Wave file."); a file that cannot be stat'ed
    # cannot be opened either, and the open says why.
    now = place.identity()
    if now is not None and not same(now):
        raise changed()
    rec = RecordingFile._of(place)
    # What the open itself saw: the file may have changed since the stat.
    # A rewrite that kept the times (a store through a shared mapping)
    # shows where the blocks lie.
    if identity is None or not same(rec._identity) or (
            layout is not None and rec._live().reader.layout_digest() != layout):
        rec.close()
        raise changed()
    return rec


def open(path: PathArg, *, storage_options: Optional[dict] = None) -> RecordingFile:
    """Opens a recording for many reads: a RecordingFile, which keeps the file
    open and its block list, and is a context manager.

        >>> with qelbor.open("capture.mem") as rec:
        ...     part = rec.read(axis=2, first=5000, count=1000)

    Raises what ``read`` raises for the path and the file (ArgumentTypeError,
    OpenError, NotWaveError, NotR4T0Error, ...). See RecordingFile for
    closing, threads and pickling.
    """
    return RecordingFile(path, storage_options=storage_options)


def read(path: PathArg, axis: int = 1, first: int = 0, count: Optional[int] = None, *, channels: Any = None,
         logic: bool = True, storage_options: Optional[dict] = None) -> Recording:
    """Reads points of one time axis of a recording into NumPy arrays.

    Args:
        path: where the recording is kept: its file name (a str, bytes or any
            os.PathLike); a URL of an fsspec protocol (``"https://..."``,
            ``"file://..."``, ``"s3://..."``: reads by byte range, with
            ``storage_options`` for fsspec); a binary file object with seek
            and readinto or read (an open file, io.BytesIO, an fsspec file),
            whose position is put back after each read (without tell, the
            position is what seek gives) and whose exceptions are raised as
            they were (KeyboardInterrupt at once), an OSError with an errno
            as a ReadError; or the recording's
            bytes (a bytearray, a memoryview, or bytes holding a NUL byte,
            which no file name does).
        axis: the time axis, 1 or 2.
        first: the first point, counted from 0.
        count: how many points; None reads to the end. A count past the end
            gives the points that exist, as slicing does.
        channels: the analog channels to read, as (unit, channel) pairs, in
            the order ``analog``'s columns take; None reads every one. Only
            these columns are decoded and allocated.
        logic: False leaves the logic columns out (``logic`` then has none),
            undecoded.

    Returns:
        A Recording: ``time`` (n,), ``analog`` (n, columns) and ``logic``
        (n, 16 x logic units) arrays, equal bit for bit to what the Qelbor
        MEX module returns for ``Qelbor(path, axis, first, count)`` in the
        rows that hold data, and what they mean (``channels``, ``probes``,
        ``channel_map``, ``sample_period``, ``zero_point``, ...).

    Raises:
        ArgumentTypeError (a TypeError): path not a path; axis, first or count
            not an integer (bool and float are refused; NumPy integers are
            accepted); channels not (unit, channel) pairs of integers; logic
            not a bool; a text stream. Checked before the file is touched.
        ArgumentError (a ValueError): axis not 1 or 2, first negative or of
            2**32 or more, count below 1 or of 2**32 or more, a channel named
            twice (checked before the file is touched); first past the last
            point; a channel the axis does not have; a file object that
            cannot seek (a pipe).
        OpenError (an OSError with errno, strerror and filename; also
            FileNotFoundError, IsADirectoryError, PermissionError, ... as
            Python's open() would raise): the file cannot be opened.
        NotWaveError, NotR4T0Error, TimeAxisError, DataError (FormatError,
            a ValueError): the module's "Not Wave file.", "Not R4T0 MEM file.",
            "Time Axis Error. ", "Data Error." (the data section cannot be
            read at all, or the axis has no points or no channels).
        OutOfMemoryError (a MemoryError): the arrays do not fit in memory.
        ReadError (an OSError with errno, strerror, filename and offset): the
            system failed a read of the file (a disk or a network mount gave
            EIO, ...), or a file object's read gave None or a count outside
            what was asked (errno None); never arrays of zeros.

    Warns:
        TruncatedWarning: the data ends early (a cut or damaged file); the
            arrays hold the points read, and ``truncated`` is True.

    The file is opened, read and closed by this call alone (``open`` keeps
    it open for many reads); the GIL is released while it reads, so calls on
    several threads run at once. The decoder runs on several threads for a
    large read (QELBOR_THREADS sets how many).
    """
    place = _where.place_of(path, storage_options)
    axis = _axis(axis)
    first = _first(first)
    count = _count(count)
    picked, logic = _channels_arg(channels), _logic_arg(logic)
    if first == 0 and count is None:
        place.one_read()
    with RecordingFile._of(place) as rec:
        opened = rec._live()
        return opened.read(axis, first, count, 2, opened.columns(axis, picked), logic)


def info(path: PathArg, *, storage_options: Optional[dict] = None) -> Info:
    """What a recording holds, as ``qelbor info`` shows it, without reading
    its samples: the points of each time axis (and how many the data section
    really holds), the sample period, the zero point, the time span, the
    analog channels in column order, the logic units and probes, the file's
    size. Reads the header, the info section and the block headers only.

    Raises what ``read`` raises for the file (OpenError, NotWaveError,
    NotR4T0Error, ...); a cut or damaged file is no error here:
    ``data_ends_early`` says so.
    """
    with RecordingFile._of(_where.place_of(path, storage_options)) as rec:
        return rec.info


def windows(
    path: PathArg, size: int, axis: int = 1, first: int = 0, count: Optional[int] = None, *, channels: Any = None,
    logic: bool = True, storage_options: Optional[dict] = None
) -> Iterator[Recording]:
    """Reads a time axis in windows of at most ``size`` points, in bounded
    memory: an iterator of Recordings, each of ``size`` points but the last.

    The windows join without a seam: their arrays, concatenated, equal
    ``read(path, axis, first, count, channels=, logic=)``. ``first`` and
    ``count`` choose the points, ``channels`` and ``logic`` the columns, as
    in ``read``. The file is opened once, when this is called,
    which raises what ``read`` raises for a bad argument or a file that
    cannot be read; it stays open until the iterator is exhausted or
    dropped. (``RecordingFile.windows`` gives the same windows of a file
    kept open.)

    When the data ends early, the window that reaches the end of the
    readable data is the last, even when that end falls on its last point:
    it is marked ``truncated=True``, and its TruncatedWarning counts the
    points read of those asked for from its first point on. No window is
    ever empty: when none of the points asked for can be read there is no
    window, only the TruncatedWarning.
    """
    place = _where.place_of(path, storage_options)
    size = _positive(size, "size")
    axis = _axis(axis)
    first = _first(first)
    count = _count(count)
    picked, logic = _channels_arg(channels), _logic_arg(logic)
    # The iterator holds the only reference: the file closes when it ends or is dropped.
    rec = RecordingFile._of(place)
    try:
        return rec._windows(rec._live(), size, axis, first, count, picked, logic)
    except BaseException:
        # Not held open by the traceback.
        rec.close()
        raise


def envelope(path: PathArg, width: int, *, axis: int = 1, first: int = 0, count: Optional[int] = None,
             channels: Any = None, logic: bool = True, storage_options: Optional[dict] = None) -> Envelope:
    """The envelope of points of one time axis: for each of ``width`` pixel
    columns, the first, last, least and greatest value of each analog column
    and the least and greatest bit of each logic column (an Envelope).

    The points and columns are those ``read(path, axis, first, count,
    channels=, logic=)`` gives, and so are the values, bit for bit: ``min``
    and ``max`` are NumPy's nanmin and nanmax of its ``analog`` over each
    pixel's rows, ``first`` and ``last`` its rows at the pixel's edges. Point
    p lies in pixel floor((p - first) * width / n) of the n points read; a
    width above n gives n pixels, one a point. Only the points the file
    holds are in it, and memory stays small at any size: a large window is
    reduced through a summary of the recording, built once by the first
    envelope of an open (``RecordingFile.envelope`` keeps it for the next).

    Takes the sources ``read`` takes (paths, URLs, file objects, bytes) and
    raises what it raises, and ArgumentError for a width below 1; warns
    TruncatedWarning where the data ends early, the pixels then holding the
    points read (``truncated`` is True).
    """
    place = _where.place_of(path, storage_options)
    width = _positive(width, "width")
    axis, first, count = _axis(axis), _first(first), _count(count)
    picked, logic = _channels_arg(channels), _logic_arg(logic)
    with RecordingFile._of(place) as rec:
        opened = rec._live()
        return opened.envelope(width, axis, first, count, 2, opened.columns(axis, picked), logic)
