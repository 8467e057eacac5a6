"""The xarray backend of qelbor: a recording as a labelled, lazy Dataset.

    >>> import xarray as xr
    >>> ds = xr.open_dataset("capture.mem", engine="qelbor")            # time axis 1
    >>> ds = xr.open_dataset("capture.mem", engine="qelbor", axis=2)
    >>> ds.analog.isel(time=slice(5000, 6000)).values                   # decodes those 1000 points
    >>> ds = xr.open_dataset("capture.mem", engine="qelbor", chunks={"time": 1_000_000})
    >>> ds.analog.mean("time").compute()                                # one task a window, on dask
    >>> xr.open_mfdataset(paths, engine="qelbor", combine="nested", concat_dim="recording")

The engine is registered through the package's ``xarray.backends`` entry
point; ``xr.open_dataset`` also picks it by itself for a file that carries a
recording's header marks, or whose name ends in ``.mem``.

The Dataset of one time axis (``axis=1`` or ``2``):

- ``analog`` (time, analog_column), float64, and ``logic`` (time,
  logic_column), uint8: the values of ``qelbor.read`` bit for bit (which are
  the module's). Either has no columns when the axis has none. The file
  holds no physical unit for the analog values: ``analog`` has no ``units``,
  and its ``comment`` says so.
- Coordinates: ``time`` (time), seconds (``units: s``) by the module's rule,
  the index; ``point`` (time), the point number; ``analog_column``, the
  index of the analog columns, named as the CSV's header names them
  (``u0c1``: unit 0, channel 1; ``unfilled5``: column 5, which no channel
  fills), with ``unit`` and ``channel`` along it (a column no channel
  fills: unit -1, its column number as the channel); ``logic_column``, the
  index of the logic columns (``logic0_p2b3``: logic unit 0, probe 2, bit
  3), with ``logic_unit``, ``probe`` and ``bit`` along it; ``file``, a
  scalar, the file's name. Every variable and coordinate has a
  ``long_name``. ``ds.analog.sel(analog_column="u0c1")`` picks a column by
  its name, ``ds.analog.where(ds.unit == 0, drop=True)`` by a coordinate;
  ``ds.set_index(analog_column=["unit", "channel"])`` makes a MultiIndex of
  them for ``.sel(unit=0, channel=1)`` (and ``logic_column=["logic_unit",
  "probe", "bit"]`` for ``.sel(probe=1, bit=2)``). ``to_netcdf`` and
  ``to_zarr`` store the dataset as it is opened, and read it back bit for
  bit.
- Attributes: ``file``, ``axis``, ``sample_period`` (s), ``zero_point``,
  ``points`` (what the axis declares), ``points_readable`` (what the data
  section holds whole: the length of ``time``) and ``data_ends_early``
  (1 when a cut or damaged file holds fewer points than it declares, else 0).
  Such a file's open warns ``qelbor.TruncatedWarning``, as ``qelbor.read``
  does.

Opening reads the header, the info section and the block list, and computes
the time index (8 bytes a point; ``drop_variables="time"`` leaves it out).
No sample is decoded until values are asked for, and then only the span of
rows asked for: indexing along ``time`` (an integer, a slice, a list)
decodes the points from the first row it picks to the last, of the analog
columns picked (logic's are picked after the decode). A Dataset that loads
``analog`` and ``logic`` of one window after another
(``ds.isel(time=...).load()`` in a loop) decodes both in one pass from the
third window on; a variable then asked for alone goes back to decoding its
own columns after one window. With ``chunks={"time": N}`` every chunk is one
window of N points, decoded by its own dask task (each variable's chunks
decode their own window). The CF decoders of ``open_dataset``
(``decode_times``, ...) change nothing: no value is CF-encoded.

Pickling (dask's worker processes, here or on other machines that mount the
recordings at the same path): the arrays pickle as the file's absolute path,
the axis and the file's identity (``os.stat``'s inode, size, modification
and change times when it was opened; not the device, which each machine
numbers its own way), and reopen the file where they are read, once per
process. A file that is no longer the one opened, there or here, raises
``qelbor.FileChangedError`` when its values are read, instead of mixing two
files' points. A read of values that fails raises what ``qelbor.read``
raises for it (``qelbor.ReadError`` for a read the system fails, ...),
here, in a dask task or on a worker.

Recordings combine by xarray's rules, as those of any engine: alignment
joins ``time`` and the column indexes (outer by default, padding with NaN;
``join="exact"`` refuses recordings that differ), and each recording's
``file`` goes along ``open_mfdataset``'s concatenated dimension. Columns
are joined by name: ``unit`` and the other coordinates along them come
from the recordings that have each column (as floats where one lacks some).
"""

import os
import sys
import threading
import types
import warnings
from collections import OrderedDict
from typing import Any, Dict, List, Optional, Tuple

try:
    import xarray as xr
    from xarray.backends import BackendArray, BackendEntrypoint
    from xarray.core import indexing
except ImportError as _error:
    raise ImportError(
        "qelbor's xarray backend needs xarray, which is not installed: pip install 'qelbor[xarray]' "
        "(Debian: apt-get install python3-xarray; python3-dask too, for chunks=)"
    ) from _error

import numpy as np

from . import FileChangedError, RecordingFile, TruncatedWarning, _qelbor, internal

__all__ = ["QelborBackendEntrypoint", "open_recording"]

# ---------------------------------------------------------------------------
# The file behind the arrays.


def _changed(path: str, why: str) -> FileChangedError:
    return FileChangedError(None, f"the recording {why} since its dataset was opened: open it again", path)


class _OpenFiles:
    """The recordings this process has reopened from pickled arrays, by
    place and identity, so that the tasks of one recording walk its chain
    once. The least recently used is closed past xarray's
    ``file_cache_maxsize``."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._files: "OrderedDict[Tuple[Any, Any], RecordingFile]" = OrderedDict()

    def get(self, travels: Any, identity: Any, reads: bytes) -> RecordingFile:
        key = (_hashable(travels), identity)
        with self._lock:
            rec = self._files.get(key)
            if rec is not None and not rec.closed:
                self._files.move_to_end(key)
                return rec
        try:
            rec = internal.reopen(travels, identity, portable=True, reads=reads)
        except FileChangedError:
            raise _changed(internal.shown(travels), _DIFFER) from None
        with self._lock:
            other = self._files.get(key)
            if other is not None and not other.closed:
                rec.close()   # another thread opened it meanwhile
                return other
            self._files[key] = rec
            limit = xr.get_options()["file_cache_maxsize"]
            while len(self._files) > limit:
                _, old = self._files.popitem(last=False)
                old.close()   # reads under way on it finish first
        return rec


def _hashable(value: Any) -> Any:
    if isinstance(value, dict):
        return tuple(sorted((k, _hashable(v)) for k, v in value.items()))
    if isinstance(value, (list, tuple)):
        return tuple(_hashable(v) for v in value)
    return value


_open_files = _OpenFiles()


_DIFFER = "changed (inode, size, modification or change time differ)"


class _Source:
    """One time axis of one recording: the recording opened by open_dataset,
    or, after unpickling, the same one reopened where it is kept (a path or
    a URL), with its identity and the reads its open made, so that no
    header is fetched again."""

    __slots__ = ("place", "travels", "axis", "identity", "reads", "_rec", "_pairs")

    def __init__(self, travels: Any, axis: int, identity: Any, reads: bytes = b"",
                 rec: Optional[RecordingFile] = None) -> None:
        self.travels = travels
        self.axis = axis
        self.identity = None if identity is None else tuple(identity)   # the portable identity
        self.reads = reads
        self._rec = rec
        self.place = internal.place(rec) if rec is not None else internal.place_at(travels)
        self._pairs = _Pairs()

    def __reduce__(self) -> Any:
        if self.travels is None:
            raise TypeError(f"a dataset of {self.place.name} cannot be pickled: only those of paths and URLs travel")
        return (_Source, (self.travels, self.axis, self.identity, self.reads))

    def _recording(self) -> RecordingFile:
        rec = self._rec
        if rec is not None and not rec.closed:
            return rec
        if self.travels is None:
            raise ValueError(f"I/O operation on a closed recording ({self.place.name!r})")
        # After unpickling, or after the dataset's close(): as with xarray's
        # own backends, a read then reopens the recording (once in a process).
        return _open_files.get(self.travels, self.identity, self.reads)

    def _check(self) -> None:
        # A file's identity is a stat; a URL's is a request, made at its reopen alone.
        if not internal.is_path(self.place):
            return
        now = self.place.portable(self.place.identity())
        if now is None:
            raise _changed(self.place.name, "can no longer be found")
        if now != self.identity:
            raise _changed(self.place.name, _DIFFER)

    def read(self, first: int, count: int, columns: Any = None, logic: bool = True) -> Any:
        self._check()
        window = internal.decode(self._recording(), self.axis, first, count, columns, logic)
        # After the decode too: a file rewritten while it was read shows here.
        self._check()
        # The reader's "ends early" inside the points the open found readable:
        # for a dataset, whose shape the open fixed, the file changed.
        if window.points_read != count:
            raise _changed(self.place.name, "holds fewer points")
        return window

    def analog(self, first: int, count: int, columns: List[int]) -> np.ndarray:
        """Rows [first, first + count) of the analog columns numbered
        ``columns`` (sorted, unique)."""
        return self._pairs.get(self, "analog", first, count, columns)

    def logic(self, first: int, count: int) -> np.ndarray:
        """Rows [first, first + count) of every logic column."""
        return self._pairs.get(self, "logic", first, count, None)

    def close(self) -> None:
        self._pairs.clear()
        # The recording open_dataset opened; those reopened are the process's.
        # One of bytes or a file object has no other.
        rec = self._rec
        if rec is not None and self.travels is not None:
            self._rec = None
            rec.close()


class _Pairs:
    """``analog`` and ``logic`` of one window in one decode, when a Dataset's
    load asks for them one right after the other (as it does, variable by
    variable): after two such pairs in a row, the first request of every
    pair that follows decodes both and keeps the other variable's part for
    the request that follows. Any other request ends the pairing, so that a
    variable asked for alone decodes only its own columns again; dask, which
    asks for all of one variable's chunks before the other's, never pairs
    them."""

    # Pairs in a row before a decode is shared: one pair may be chance.
    PAIRS = 2

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._pairs = 0   # pairs asked for in a row
        self._opened: Optional[Tuple[str, int, int]] = None   # a pair's first request, decoded alone
        self._columns: Optional[List[int]] = None   # the analog columns asked for last
        # The other part of the last pair: (variable, first, count, analog columns), values.
        self._kept: Optional[Tuple[Tuple[str, int, int, Tuple[int, ...]], np.ndarray]] = None
        self._decoding: Optional[Tuple[int, int, threading.Event]] = None

    def clear(self) -> None:
        with self._lock:
            self._pairs, self._opened, self._kept = 0, None, None

    def _take(self, variable: str, first: int, count: int, columns: Optional[List[int]]) -> Optional[np.ndarray]:
        kept, self._kept = self._kept, None
        if kept is None:
            return None
        (name, at, rows, held), values = kept
        if (name, at, rows) != (variable, first, count) or not set(columns or ()) <= set(held):
            self._pairs = 0   # not the request its pair was decoded for
            return None
        self._pairs += 1
        if variable == "logic" or list(held) == columns:
            return values
        within = np.searchsorted(np.asarray(held), np.asarray(columns, dtype=np.int64))
        return np.asarray(values[:, within])

    def get(self, source: "_Source", variable: str, first: int, count: int,
            columns: Optional[List[int]]) -> np.ndarray:
        other = "logic" if variable == "analog" else "analog"
        while True:
            with self._lock:
                decoding = self._decoding
                if decoding is not None and decoding[:2] == (first, count):
                    pending = decoding[2]
                else:
                    pending = None
                    if variable == "analog":
                        self._columns = columns
                    taken = self._take(variable, first, count, columns)
                    if taken is not None:
                        return taken
                    if self._opened == (other, first, count):
                        self._pairs, self._opened = self._pairs + 1, None   # the second of a pair
                        joint = False
                    else:
                        if self._opened is not None:
                            self._pairs = 0   # the last request was not the first of a pair
                        joint = self._pairs >= self.PAIRS and self._columns is not None
                        self._opened = None if joint else (variable, first, count)
                    if joint:
                        event = threading.Event()
                        self._decoding = (first, count, event)
                        # Logic asked for first: with the analog columns asked for last.
                        analog_columns = list(self._columns or ())
                        break
            if pending is None:
                if variable == "analog":
                    return source.read(first, count, columns, False).analog
                return source.read(first, count, [], True).logic
            # Its pair is being decoded on another thread: its part follows.
            pending.wait()
        try:
            both = source.read(first, count, analog_columns, True)
        finally:
            with self._lock:
                self._decoding = None
                event.set()
        with self._lock:
            if self._pairs >= self.PAIRS:
                part = both.logic if other == "logic" else both.analog
                self._kept = ((other, first, count, tuple(analog_columns) if other == "analog" else ()), part)
        return both.analog if variable == "analog" else both.logic


# ---------------------------------------------------------------------------
# The lazy arrays.


def _rows(key: Any, n: int) -> Tuple[int, int, Any]:
    """The rows [first, first + count) that hold every point ``key`` picks
    along time (an integer, a slice or an array of them), and ``key``
    counted from ``first``."""
    if isinstance(key, slice):
        span = range(*key.indices(n))
        if not span:
            return 0, 0, slice(0, 0)
        # A range's ends, not a walk over it: min() and max() would visit every row.
        first, last = (span[0], span[-1]) if span.step > 0 else (span[-1], span[0])
        # Down to the block's first row, which is the smallest one picked.
        stop = span.stop - first if span.step > 0 else None
        return first, last - first + 1, slice(span.start - first, stop, span.step)
    if isinstance(key, (int, np.integer)):
        row = int(key) + (n if key < 0 else 0)
        return row, 1, 0
    rows = np.asarray(key, dtype=np.int64)
    if rows.size == 0:
        return 0, 0, rows
    rows = np.where(rows < 0, rows + n, rows)
    first = int(rows.min())
    return first, int(rows.max()) - first + 1, rows - first


def _pick(block: np.ndarray, key: Tuple[Any, ...]) -> np.ndarray:
    # Orthogonal, as xarray's outer indexing: NumPy pairs two arrays up.
    if sum(isinstance(k, np.ndarray) for k in key) > 1:
        key = np.ix_(*key)
    return np.asarray(block[key])


class QelborArray(BackendArray):
    """``analog`` or ``logic`` of one time axis, decoded when indexed: the
    points from the first row picked to the last are decoded, and the rows
    and columns asked for are picked from them. Pickles as its source (path,
    axis and the file's identity), its variable and its shape."""

    def __init__(self, source: _Source, variable: str, shape: Tuple[int, int], dtype: Any) -> None:
        self.source = source
        self.variable = variable
        self.shape = shape
        self.dtype = np.dtype(dtype)

    def __getitem__(self, key: Any) -> np.ndarray:
        if isinstance(key, indexing.VectorizedIndexer):
            # Points picked along both dimensions at once: xarray makes them
            # orthogonal first.
            return indexing.explicit_indexing_adapter(key, self.shape, indexing.IndexingSupport.OUTER, self._get)
        # Integers, slices and arrays, each along its own dimension; none go
        # through xarray's decomposition, which mistakes some slices of
        # negative step.
        return self._get(tuple(key.tuple))

    def _get(self, key: Tuple[Any, ...]) -> np.ndarray:
        rows, columns = key
        n, k = self.shape
        first, count, local = _rows(rows, n)
        # Only the columns picked are decoded: each once, in column order.
        picked = np.arange(k)[columns]
        wanted = np.unique(picked)
        if count == 0 or wanted.size == 0:
            block = np.zeros((count, wanted.size), self.dtype)
        elif self.variable == "analog":
            block = self.source.analog(first, count, wanted.tolist())
        else:
            whole = self.source.logic(first, count)
            block = whole if wanted.size == k else whole[:, wanted]
        within = np.searchsorted(wanted, picked)
        if np.ndim(within) == 1 and np.array_equal(within, np.arange(wanted.size)):
            within = slice(None)   # every column decoded, in order: no copy
        out = _pick(block, (local, within))
        # A part of the window is copied, so that the rest of it is freed.
        return out.copy() if out.size != block.size and np.may_share_memory(out, block) else out


class _PointArray(BackendArray):
    """The point numbers of the time axis, made when indexed."""

    def __init__(self, n: int) -> None:
        self.shape = (n,)
        self.dtype = np.dtype(np.int64)

    def __getitem__(self, key: Any) -> np.ndarray:
        if isinstance(key, indexing.VectorizedIndexer):
            return indexing.explicit_indexing_adapter(key, self.shape, indexing.IndexingSupport.OUTER, self._get)
        return self._get(tuple(key.tuple))

    def _get(self, key: Tuple[Any, ...]) -> np.ndarray:
        first, count, local = _rows(key[0], self.shape[0])
        return _pick(np.arange(first, first + count, dtype=np.int64), (local,))


# What each variable and coordinate is: its long_name, and its other attributes.
_ATTRS: Dict[str, Dict[str, Any]] = {
    "analog": {"long_name": "analog value",
               "comment": "scaled as the recorder's settings say; the recording holds no physical unit for it"},
    "logic": {"long_name": "logic bit", "comment": "0 or 1"},
    "time": {"long_name": "time", "units": "s"},
    "point": {"long_name": "point number, from 0"},
    "analog_column": {"long_name": "analog column: u<unit>c<channel>, or unfilled<column>"},
    "unit": {"long_name": "unit", "comment": "-1 for a column no channel fills"},
    "channel": {"long_name": "channel", "comment": "of a column no channel fills: its column number"},
    "logic_column": {"long_name": "logic column: logic<logic unit>_p<probe>b<bit>"},
    "logic_unit": {"long_name": "logic unit"},
    "probe": {"long_name": "logic probe"},
    "bit": {"long_name": "bit of the probe"},
    "file": {"long_name": "the recording's file"},
}


def _columns(dim: str, names: List[str], levels: Dict[str, List[int]]) -> Dict[str, Any]:
    """The coordinates of a column dimension: its index, the columns' names
    (as the CSV's header gives them), and each level as a plain coordinate
    along it, which netCDF and Zarr store as they are (they store no
    MultiIndex)."""
    coords = {dim: xr.Variable(dim, np.array(names, dtype=object), _ATTRS[dim])}
    for level, values in levels.items():
        coords[level] = xr.Variable(dim, np.asarray(values, dtype=np.int32), _ATTRS[level])
    return coords


def _dataset(source: "_Source", a: Any, name: str, dropped: Any, time: Any) -> "xr.Dataset":
    n, k = a.points_readable, len(a.channels)
    # A column no channel fills is unit -1 and its column number as the channel.
    analog_columns = _columns("analog_column", [_qelbor.analog_column_name(unit, channel, c)
                                                for c, (unit, channel) in enumerate(a.channels)], {
        "unit": [-1 if unit is None else unit for unit, _ in a.channels],
        "channel": [c if unit is None else channel for c, (unit, channel) in enumerate(a.channels)],
    })
    units, per_unit = a.logic_units, internal.LOGIC_COLUMNS_PER_UNIT
    probes, bits = range(internal.PROBES_PER_UNIT), range(internal.BITS_PER_PROBE)
    logic_columns = _columns("logic_column", [_qelbor.logic_column_name(c) for c in range(per_unit * len(units))], {
        "logic_unit": [unit for unit in units for _ in range(per_unit)],
        "probe": [p for _ in units for p in probes for _ in bits],
        "bit": [b for _ in units for _ in probes for b in bits],
    })
    lazy = indexing.LazilyIndexedArray
    data_vars: Dict[str, Any] = {}
    if "analog" not in dropped:
        analog = QelborArray(source, "analog", (n, k), np.float64)
        data_vars["analog"] = xr.Variable(("time", "analog_column"), lazy(analog), _ATTRS["analog"])
    if "logic" not in dropped:
        logic = QelborArray(source, "logic", (n, per_unit * len(units)), np.uint8)
        data_vars["logic"] = xr.Variable(("time", "logic_column"), lazy(logic), _ATTRS["logic"])
    coords: Dict[str, Any] = {}
    if time is not None:
        coords["time"] = xr.Variable("time", time, _ATTRS["time"])
    if "point" not in dropped:
        coords["point"] = xr.Variable("time", lazy(_PointArray(n)), _ATTRS["point"])
    if "file" not in dropped:
        # A scalar: open_mfdataset gives it along its concatenated dimension.
        coords["file"] = xr.Variable((), name, _ATTRS["file"])
    # A dimension no variable has is left out, with its coordinates.
    coords.update({c: v for variable, columns in (("analog", analog_columns), ("logic", logic_columns))
                   if variable not in dropped for c, v in columns.items() if c not in dropped})
    ds = xr.Dataset(data_vars, coords, {
        "file": name,
        "axis": a.axis,
        "sample_period": a.sample_period,
        "zero_point": a.zero_point,
        "points": a.points,
        "points_readable": a.points_readable,
        "data_ends_early": int(a.data_ends_early),
    })
    return ds


# ---------------------------------------------------------------------------
# Opening.


def open_recording(path: Any, axis: int = 1, drop_variables: Any = None,
                   storage_options: Optional[dict] = None) -> "xr.Dataset":
    """The Dataset of time axis ``axis`` of the recording at ``path`` (a
    path, a URL, bytes or a binary file object, as ``qelbor.open`` takes
    them), as ``xr.open_dataset(path, engine="qelbor", axis=axis)`` gives
    it before xarray chunks it (see the module's help). Raises what
    ``qelbor.open`` and ``qelbor.read`` raise for the file and the axis."""
    place = internal.place_of(path, storage_options)
    axis = internal.axis(axis)
    if drop_variables is None:
        dropped = set()
    elif isinstance(drop_variables, str):
        dropped = {drop_variables}
    else:
        dropped = set(drop_variables)
    rec = internal.open(place)
    try:
        # What a read of the axis raises: no such axis, no points or
        # channels, nothing that can be read.
        internal.check(rec, axis)
        a = rec.info.axis(axis)
        n = a.points_readable
        source = _Source(place.travels(), axis, place.portable(internal.identity(rec)), internal.open_reads(rec), rec)
        ds = _dataset(source, a, place.name, dropped, internal.times(rec, axis, 0, n) if "time" not in dropped else None)
        ds.set_close(source.close)
    except BaseException:
        rec.close()
        raise
    if a.data_ends_early:
        warnings.warn(TruncatedWarning(f"{place.name}: the data ends early: the dataset holds {n} of the {a.points} "
                                       f"points time axis {axis} declares",
                                       place.name, n, a.points), stacklevel=_outside())
    return ds


def _outside() -> int:
    """The stack level of the first caller outside qelbor, xarray and dask,
    from open_recording's caller: where a warning of the open points."""
    level, frame = 2, sys._getframe(2)   # type: int, Optional[types.FrameType]
    while frame is not None and frame.f_globals.get("__name__", "").partition(".")[0] in ("qelbor", "xarray", "dask"):
        level, frame = level + 1, frame.f_back
    return level


class QelborBackendEntrypoint(BackendEntrypoint):
    """``engine="qelbor"``: the recorder's MEM recordings (see the module's
    help). ``axis=1`` or ``2``, as a keyword of ``open_dataset`` or in
    ``backend_kwargs``, picks the time axis."""

    description = "The recorder's MEM recordings, lazily, with the values of qelbor.read"
    open_dataset_parameters = ("filename_or_obj", "drop_variables", "axis", "storage_options")

    def open_dataset(  # type: ignore[override]
        self,
        filename_or_obj: Any,
        *,
        drop_variables: Any = None,
        axis: int = 1,
        # xarray's CF decoders, given as for any engine: no value here is
        # CF-encoded, so they change nothing.
        mask_and_scale: Any = None,
        decode_times: Any = None,
        concat_characters: Any = None,
        decode_coords: Any = None,
        use_cftime: Any = None,
        decode_timedelta: Any = None,
        storage_options: Optional[dict] = None,
    ) -> "xr.Dataset":
        return open_recording(filename_or_obj, axis=axis, drop_variables=drop_variables,
                              storage_options=storage_options)

    def guess_can_open(self, filename_or_obj: Any) -> bool:
        # By what the compiled part says of its header; by the name, for a
        # file that cannot be read here, so that opening it says why.
        if internal.looks_like_recording(filename_or_obj):
            return True
        try:
            path = os.fsdecode(os.fspath(filename_or_obj))
        except TypeError:
            return False
        return os.path.splitext(path)[1].lower() == ".mem"
