"""The exceptions and the warning of the qelbor package."""

import contextlib as _contextlib
import errno as _errno
import os as _os
from typing import Any, Dict, Iterator, Optional, Type

__all__ = [
    "QelborError",
    "OpenError",
    "ReadError",
    "FileChangedError",
    "ArgumentError",
    "ArgumentTypeError",
    "FormatError",
    "NotWaveError",
    "NotR4T0Error",
    "TimeAxisError",
    "DataError",
    "OutOfMemoryError",
    "TruncatedWarning",
]


class QelborError(Exception):
    """The base of every exception qelbor raises.

    ``module_message`` is what the Qelbor MEX module prints or raises for the
    same file and call, without its final newline ("Not Wave file.", "Time
    Axis Error. ", ...); empty where the module says nothing.
    """

    module_message: str = ""


class OpenError(QelborError, OSError):
    """The file cannot be opened (the module's "Can't open file.").

    An OSError with ``errno``, ``strerror`` and ``filename`` set; ``errno`` is
    None where the system gave no number (a FIFO or a socket: not a regular
    file), and the message is then the reason and the file. Where Python's
    own ``open()`` would raise a subclass of OSError (FileNotFoundError,
    IsADirectoryError, NotADirectoryError, PermissionError), the error is that
    subclass too: ``except FileNotFoundError`` catches a missing recording.
    """

    module_message = "Can't open file."

    def __str__(self) -> str:
        # OSError would show "[Errno None]" here.
        if self.errno is None and self.strerror is not None:
            return self.strerror if self.filename is None else f"{self.strerror}: {self.filename!r}"
        return super().__str__()


class ReadError(QelborError, OSError):
    """The system failed a read of the file: a disk, a network mount or a
    device gave an error (EIO, ...), which is no end of the data and never
    reads as zeros; or a file object's read gave None or a count outside what
    was asked (``errno`` None, ``strerror`` saying what it gave). An OSError
    with ``errno``, ``strerror`` (the system's text) and ``filename`` set;
    ``offset`` is the byte of the file where the failed read started.
    Raised by ``read``, ``windows``, ``info``, ``RecordingFile.read`` and
    every xarray or dask chunk; the module prints
    "Data Error." for the same call (``module_message``).
    """

    offset: int = 0

    def __str__(self) -> str:
        return f"{self.filename}: cannot read at byte {self.offset}: {self.strerror}"


class FileChangedError(QelborError, OSError):
    """The file at a pickled RecordingFile's path is not the one it was
    opened from: its device, inode, size, modification or change time
    differ (the file was rewritten, replaced, touched, or the pickle came
    from another machine). Raised by ``pickle.loads``, which would otherwise
    read another file's points. An OSError with ``filename`` set and
    ``errno`` None."""

    def __str__(self) -> str:
        if self.errno is None and self.strerror is not None:
            return f"{self.strerror}: {self.filename!r}"
        return super().__str__()


class ArgumentError(QelborError, ValueError):
    """An argument of the right type with a value that is refused: an axis
    other than 1 or 2, a negative first point, a count of 0 or of 2**32 or
    more, a first point past the last point of the recording."""


class ArgumentTypeError(QelborError, TypeError):
    """An argument of the wrong type: a path that is not a str, bytes or
    os.PathLike, a number that is not an integer (bool and float refused,
    NumPy integers accepted)."""


class FormatError(QelborError, ValueError):
    """The file's content is not a recording that can be read; the base of
    NotWaveError, NotR4T0Error, TimeAxisError and DataError. ``filename`` is
    the file's name."""

    def __init__(self, message: str, filename: Optional[str] = None, module_message: str = "") -> None:
        super().__init__(message)
        self.filename = filename
        self.module_message = module_message


class NotWaveError(FormatError):
    """Not a recorder file ("Not Wave file."), or one shorter than a
    recording's 1024-byte header (where the module prints nothing)."""


class NotR4T0Error(FormatError):
    """A recorder file of another model or kind ("Not R4T0 MEM file.")."""


class TimeAxisError(FormatError):
    """The recording has no such time axis ("Time Axis Error. ")."""


class DataError(FormatError):
    """The data section cannot be read at all, or the time axis has no
    points or no channels ("Data Error.")."""


class OutOfMemoryError(QelborError, MemoryError):
    """The arrays or the reader's working memory cannot be had ("Memory
    Error."). Raised before anything is read when the arrays would be larger
    than the machine's memory."""

    def __init__(self, message: str, filename: Optional[str] = None, module_message: str = "") -> None:
        super().__init__(message)
        self.filename = filename
        self.module_message = module_message


class TruncatedWarning(UserWarning):
    """The data ends early: the arrays hold the points read, fewer than
    asked for. ``points_read`` and ``points_expected`` say how many of how
    many; ``filename`` names the file."""

    def __init__(self, message: str, filename: str = "", points_read: int = 0, points_expected: int = 0) -> None:
        super().__init__(message)
        self.filename = filename
        self.points_read = points_read
        self.points_expected = points_expected


for _cls in [globals()[_name] for _name in __all__]:
    _cls.__module__ = "qelbor"


def _open_error_kind(builtin: Type[OSError]) -> Type[OpenError]:
    name = builtin.__name__
    cls = type(name, (OpenError, builtin), {"__doc__": "An OpenError that is also a " + name + "."})
    cls.__module__ = "qelbor"
    cls.__qualname__ = "OpenError." + name
    setattr(OpenError, name, cls)
    return cls


_OPEN_ERRORS: Dict[int, Type[OpenError]] = {}
for _builtin, _numbers in (
    (FileNotFoundError, (_errno.ENOENT,)),
    (IsADirectoryError, (_errno.EISDIR,)),
    (NotADirectoryError, (_errno.ENOTDIR,)),
    (PermissionError, (_errno.EACCES, _errno.EPERM)),
):
    _kind = _open_error_kind(_builtin)
    for _number in _numbers:
        _OPEN_ERRORS[_number] = _kind

def _kinds() -> Dict[Any, Type[QelborError]]:
    from . import _qelbor

    kind = _qelbor.ErrorKind
    return {
        kind.notWave: NotWaveError,
        kind.notR4T0: NotR4T0Error,
        kind.noSuchAxis: TimeAxisError,
        kind.noData: DataError,
        kind.memory: OutOfMemoryError,
        kind.badArgument: ArgumentError,
    }


def _from_reader(raw: BaseException, filename: str) -> QelborError:
    """The public exception for the compiled part's ReaderError."""
    from . import _qelbor

    kind, module_message, description, number, offset = raw.args
    module_message = module_message.rstrip("\n")
    if kind == _qelbor.ErrorKind.readFailed:
        failed = ReadError(number, _os.strerror(number), filename)
        failed.offset = offset
        failed.module_message = module_message
        return failed
    if kind == _qelbor.ErrorKind.changed:
        return FileChangedError(None, description, filename)
    if kind == _qelbor.ErrorKind.cannotOpen:
        strerror = description
        prefix = "cannot open: "
        if strerror.startswith(prefix):
            strerror = strerror[len(prefix):]
        opening = _OPEN_ERRORS.get(number, OpenError)
        return opening(number or None, strerror, filename)
    cls = _kinds().get(kind, FormatError)
    if cls is TimeAxisError and not module_message:
        # No time axis can be read at all: the info section is damaged, which
        # is no missing axis.
        cls = FormatError
    if cls is ArgumentError:
        refused = ArgumentError(f"{filename}: {description}")
        refused.module_message = module_message
        return refused
    if not module_message:
        # The module says nothing here (a file shorter than a header): the
        # description is the whole message.
        return cls(f"{filename}: {description}", filename, module_message)
    shown = module_message if module_message.endswith(" ") else module_message + " "
    error: QelborError = cls(f"{filename}: {shown}({description})", filename, module_message)
    return error


@_contextlib.contextmanager
def _public_errors(filename: str) -> Iterator[None]:
    """The compiled part's ReaderError raised in the block, raised as its
    public exception."""
    from . import _qelbor

    try:
        yield
    except _qelbor.ReaderError as raw:
        raise _from_reader(raw, filename) from None
