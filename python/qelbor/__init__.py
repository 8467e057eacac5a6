"""Read the recorder's "MEM" recordings into NumPy arrays.

The values are those the Qelbor MEX module gives MATLAB and Octave, bit for
bit: the same readers and decoder run underneath.

    >>> import qelbor
    >>> rec = qelbor.read("capture.mem")              # time axis 1, every point
    >>> rec.time, rec.analog, rec.logic               # (n,), (n, columns), (n, 16 x logic units)
    >>> rec.channels                                  # ((unit, channel), ...) of the analog columns
    >>> part = qelbor.read("capture.mem", axis=2, first=5000, count=1000)
    >>> print(qelbor.info("capture.mem"))             # what it holds, without reading samples
    >>> for window in qelbor.windows("capture.mem", 1_000_000):
    ...     ...                                       # bounded memory on any size of recording
    >>> with qelbor.open("capture.mem") as rec:       # open once, for many reads
    ...     parts = [rec.read(first=p, count=1000) for p in starts]

    >>> env = qelbor.envelope("capture.mem", 2000)    # first, last, min, max of 2,000 pixel columns
    >>> qelbor.plot("capture.mem")                    # on Matplotlib, drawn again at each zoom

Functions: read, info, windows, open, envelope, plot. Results: Recording,
Envelope, Info, AxisInfo;
RecordingFile, the open recording. With xarray installed, the engine
"qelbor" (qelbor.xarray_backend) opens a recording as a lazy Dataset:
xr.open_dataset("capture.mem", engine="qelbor").
Exceptions: QelborError and its subclasses (ReadError, an OSError, when the
system fails a read); TruncatedWarning when the data ends early. Reads
release the GIL and may run on several threads at once; a read still
running on a daemon thread when the interpreter exits ends quietly, the
thread stopping inside it.
"""

from . import _errors
from ._errors import (
    ArgumentError,
    ArgumentTypeError,
    DataError,
    FileChangedError,
    FormatError,
    NotR4T0Error,
    NotWaveError,
    OpenError,
    OutOfMemoryError,
    QelborError,
    ReadError,
    TimeAxisError,
    TruncatedWarning,
)

try:
    from . import _qelbor
except ImportError as _error:  # pragma: no cover - only on a broken install
    raise ImportError(
        "qelbor: its compiled part (qelbor._qelbor) cannot be loaded; reinstall the package "
        "(pip install ./python in the Qelbor repository): " + str(_error)
    ) from _error
from . import _where
from ._file import RecordingFile, _Opened, envelope, info, open, read, windows
from ._plot import plot
from ._results import AxisInfo, Envelope, Info, Recording

__all__ = [
    "read",
    "info",
    "windows",
    "open",
    "envelope",
    "plot",
    "RecordingFile",
    "Recording",
    "Envelope",
    "Info",
    "AxisInfo",
] + _errors.__all__

__version__ = _qelbor.__version__

# The public classes are the package's, wherever they are defined.
for _cls in (Recording, Envelope, Info, AxisInfo, RecordingFile):
    _cls.__module__ = "qelbor"
