# The compiled part of qelbor (src/module.cpp binds it). Use the functions of
# the qelbor package instead: they check the arguments and give dataclasses.
import enum
from typing import Any, List, Optional, Tuple

import numpy as np
from numpy.typing import NDArray

__version__: str

class ErrorKind(enum.Enum):
    cannotOpen = ...
    notWave = ...
    notR4T0 = ...
    noSuchAxis = ...
    noData = ...
    memory = ...
    badArgument = ...
    readFailed = ...
    changed = ...

class ReaderError(Exception):
    # (kind, module message, description, errno, offset of a failed read)
    args: Tuple[ErrorKind, str, str, int, int]

class AnalogChannel:
    unit: int
    channel: int
    filled: bool

class AxisInfo:
    present: bool
    points: int
    points_readable: int
    data_ends_early: bool
    sample_period: float
    zero_point: int
    first_time: float
    last_time: float
    analog_channels: List[AnalogChannel]
    logic_units: List[int]
    probes: List[int]
    channel_map: str

class RecordingInfo:
    path: str
    file_size: int
    axes: List[AxisInfo]

HEADER_BYTES: int
POINT_LIMIT: int
LOGIC_COLUMNS_PER_UNIT: int
PROBES_PER_UNIT: int

class ReadResult:
    time: NDArray[np.float64]
    analog: NDArray[np.float64]
    logic: NDArray[np.uint8]
    points_read: int
    # The points asked for that exist: more than points_read where the data ends early.
    points_wanted: int

class EnvelopeResult:
    edges: NDArray[np.int64]
    time: NDArray[np.float64]
    first: NDArray[np.float64]
    last: NDArray[np.float64]
    min: NDArray[np.float64]
    max: NDArray[np.float64]
    logic_min: NDArray[np.uint8]
    logic_max: NDArray[np.uint8]
    points_read: int
    points_wanted: int

class Reader:
    def info(self) -> RecordingInfo: ...
    def open_reads(self) -> bytes: ...
    def take_read_ahead(self) -> List[Tuple[int, bytes]]: ...
    def window_ranges(self, axis: int, first: int, count: int) -> List[Tuple[int, int]]: ...
    def layout_digest(self) -> int: ...
    def info_text(self, name: bytes) -> bytes: ...
    def axis_text(self, axis: int, indent: str) -> str: ...
    def check(self, axis: int, first: int, count: int) -> None: ...
    def times(self, axis: int, first: int, rows: int) -> NDArray[np.float64]: ...
    def read(
        self, axis: int, first: int, count: int, analog: Optional[List[int]] = None, logic: bool = True,
        fetched: List[Tuple[int, bytes]] = ...
    ) -> ReadResult: ...
    def envelope(
        self, axis: int, first: int, count: int, width: int, analog: Optional[List[int]] = None, logic: bool = True,
        fetched: List[Tuple[int, bytes]] = ...
    ) -> EnvelopeResult: ...
    def envelope_decodes_whole(
        self, axis: int, first: int, count: int, analog: Optional[List[int]] = None, logic: bool = True
    ) -> bool: ...

def open(path: bytes) -> Reader: ...
def open_source(source: Any, size: int, name: str, recorded: bytes = b"", fetch: Any = None,
                keep_read_ahead: bool = False) -> Reader: ...
def is_recording(head: bytes) -> bool: ...
def analog_column_name(unit: Optional[int], channel: Optional[int], column: int) -> str: ...
def logic_column_name(column: int) -> str: ...
