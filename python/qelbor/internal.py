"""The package's internal API, for its xarray backend (and any other front
end of the package's own): what it needs of an open recording, under
names that say what each does. It changes with the package, in step with
the backend; users call the package's public functions instead."""

import builtins
import os
from typing import Any, List, Optional, Tuple

import numpy as np

from . import _qelbor, _where
from ._arguments import _axis
from ._file import RecordingFile, _packed, _reopen

Place = _where.Place

# A logic unit's columns: its probes, each of as many bits.
LOGIC_COLUMNS_PER_UNIT = _qelbor.LOGIC_COLUMNS_PER_UNIT
PROBES_PER_UNIT = _qelbor.PROBES_PER_UNIT
BITS_PER_PROBE = LOGIC_COLUMNS_PER_UNIT // PROBES_PER_UNIT


def place_of(target: Any, storage_options: Optional[dict] = None) -> Place:
    """Where ``target`` is kept, as the public functions take it."""
    return _where.place_of(target, storage_options)


def place_at(travels: Tuple[Any, ...]) -> Place:
    """The place that ``Place.travels()`` described."""
    return _where.at(*travels)


def shown(travels: Tuple[Any, ...]) -> str:
    """The name in messages of what ``Place.travels()`` described: a URL
    without its password or query string."""
    return _where.shown(travels)


def is_path(place: Place) -> bool:
    return isinstance(place, _where.PathPlace)


def axis(value: Any) -> int:
    """A time axis argument, checked as the public functions check it."""
    return _axis(value)


def open(place: Place) -> RecordingFile:  # noqa: A001 - the verb of this API
    return RecordingFile._of(place)


def place(rec: RecordingFile) -> Place:
    return rec._place


def identity(rec: RecordingFile) -> Any:
    """The recording's identity when it was opened."""
    return rec._identity


def open_reads(rec: RecordingFile) -> bytes:
    """The reads its open made, packed, for a reopen to be given."""
    return _packed(rec._live().reader.open_reads())


def check(rec: RecordingFile, axis: int) -> None:
    """Raises what a read of the axis raises: no such axis, no points or
    channels, nothing that can be read."""
    rec._live().check(axis, 0, 0)


def times(rec: RecordingFile, axis: int, first: int, rows: int) -> np.ndarray:
    """The time of points [first, first + rows), by the module's rule,
    without a decode."""
    return rec._live().times(axis, first, rows)


def decode(rec: RecordingFile, axis: int, first: int, count: int, columns: Optional[List[int]] = None,
           logic: bool = True) -> Any:
    """Points [first, first + count) of the analog columns numbered
    ``columns`` (None: all) and the logic columns when ``logic``: a
    Recording, with the warnings of ``RecordingFile.read``."""
    return rec._live().read(axis, first, count, 3, columns, logic)


def reopen(travels: Tuple[Any, ...], identity: Any, *, portable: bool = False, reads: bytes = b"") -> RecordingFile:
    """The one reopen of a recording that travelled: FileChangedError when
    it is no longer the one opened."""
    return _reopen(travels, identity, None, portable, reads)


def looks_like_recording(target: Any) -> bool:
    """Whether the compiled part takes the first bytes of a path, bytes or
    binary file object for a recording's header; False for anything it
    cannot read here (a FIFO is never opened, which would wait)."""
    try:
        place = _where.place_of(target)
        if isinstance(place, _where.BufferPlace):
            return bool(_qelbor.is_recording(bytes(memoryview(target)[:_qelbor.HEADER_BYTES])))
        if isinstance(place, _where.FileObjectPlace):
            head = bytearray(_qelbor.HEADER_BYTES)
            return bool(_qelbor.is_recording(bytes(head[:place.read_at(0, memoryview(head))])))
        path = os.fspath(target)
        if not os.path.isfile(path):
            return False
        with builtins.open(path, "rb") as f:
            return bool(_qelbor.is_recording(f.read(_qelbor.HEADER_BYTES)))
    except (OSError, ValueError, TypeError):
        return False
