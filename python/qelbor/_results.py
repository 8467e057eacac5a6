"""What the package's functions give: the points read (Recording) and what a
recording holds (Info, AxisInfo), made of the compiled part's typed
description."""

from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Dict, List, Tuple, Union

import numpy as np
from numpy.typing import NDArray

from . import _qelbor
from ._arguments import _axis

if TYPE_CHECKING:
    import pandas  # type: ignore[import]

# An analog column's (unit, channel); (None, None) for a column that no
# channel fills (a recording that lists one channel twice: the module gives
# zeros there).
Channel = Union[Tuple[int, int], Tuple[None, None]]

# ---------------------------------------------------------------------------
# Results.


@dataclass(frozen=True, eq=False, repr=False)
class Recording:
    """The points read from one time axis of a recording.

    Attributes:
        time: float64, shape (n,): the time of each point in seconds, by the
            module's rule (point - zero_point) * sample_period, exact to the bit.
        analog: float64, shape (n, columns), Fortran order: the scaled values,
            one column per analog channel, ordered by unit and then channel.
        logic: uint8, shape (n, 16 x logic units), Fortran order: 0 or 1; logic
            unit j (counted from 0 in the recording's order), probe l, bit m
            is column 16*j + 4*l + m. No columns when read with logic=False.
        channels: the (unit, channel) of each analog column (those asked for,
            when read with channels=); (None, None) for a column no channel
            fills (the module's zero column).
        probes: the logic probes in use, e.g. (0, 1).
        channel_map: bool, shape (8, 16): channel_map[unit, channel] is True
            when the recording has that analog channel.
        sample_period: seconds between points.
        zero_point: the point at time 0.
        axis: the time axis read, 1 or 2.
        first: the first point read, counted from 0.
        points_read: n, the points the arrays hold.
        truncated: True when the data ends before the points asked for
            (a TruncatedWarning said so); the arrays then hold only the points
            read, never invented zero rows.

    The arrays own their memory (NumPy frees it with the last reference) and
    are the decoder's own buffers, not copies.
    """

    time: NDArray[np.float64]
    analog: NDArray[np.float64]
    logic: NDArray[np.uint8]
    channels: Tuple[Channel, ...]
    probes: Tuple[int, ...]
    channel_map: NDArray[np.bool_]
    sample_period: float
    zero_point: int
    axis: int
    first: int
    points_read: int
    truncated: bool

    def __repr__(self) -> str:
        return (
            f"Recording(axis={self.axis}, first={self.first}, points_read={self.points_read}, "
            f"truncated={self.truncated}, sample_period={self.sample_period!r}, zero_point={self.zero_point}, "
            f"channels={self.channels!r}, probes={self.probes!r}, analog={self.analog.shape}, "
            f"logic={self.logic.shape})"
        )

    def column_names(self) -> List[str]:
        """The names of the analog and logic columns, as the ``qelbor``
        command-line tool's CSV gives them: ``u0c1`` (unit 0, channel 1),
        ``unfilled3`` (a column no channel fills), ``logic0_p2b3`` (logic unit
        0, probe 2, bit 3)."""
        names = [_qelbor.analog_column_name(unit, channel, k) for k, (unit, channel) in enumerate(self.channels)]
        return names + [_qelbor.logic_column_name(k) for k in range(self.logic.shape[1])]

    def to_dataframe(self) -> "pandas.DataFrame":
        """A pandas DataFrame of the analog and logic columns, indexed by time.

        The index is ``time`` and is named ``time_s``; the columns are named as
        the command-line tool's CSV names them (see ``column_names``): float64
        analog columns, then uint8 logic columns. Needs pandas, which qelbor
        itself does not: without it, an ImportError says so.
        """
        try:
            import pandas
        except ImportError as error:
            raise ImportError(
                "Recording.to_dataframe needs pandas, which is not installed: "
                "pip install pandas (Debian: apt-get install python3-pandas)"
            ) from error
        names = self.column_names()
        k = self.analog.shape[1]
        columns: Dict[str, NDArray[Any]] = {name: self.analog[:, c] for c, name in enumerate(names[:k])}
        columns.update({name: self.logic[:, c] for c, name in enumerate(names[k:])})
        index = pandas.Index(self.time, name="time_s")
        return pandas.DataFrame(columns, index=index, columns=names)


@dataclass(frozen=True, eq=False, repr=False)
class Envelope:
    """A window of a time axis reduced to pixel columns: what a line chart
    of every point needs, in a few numbers a pixel.

    Point p of the window lies in pixel column floor((p - first point) *
    W / points). Drawn as one polyline of each pixel's ``first``, ``min``,
    ``max`` and ``last`` value, in that order (M4), a column gives the line
    chart of every point, pixel for pixel.

    Attributes:
        edges: int64, shape (W + 1,): pixel k holds points [edges[k],
            edges[k + 1]); edges[-1] is the end of the points read.
        time: float64, shape (W,): the time of each pixel's first point, in
            seconds, as ``Recording.time`` gives it.
        first, last: float64, shape (W, analog columns), Fortran order: the
            value at each pixel's first and last point.
        min, max: float64, shape (W, analog columns): each pixel's least and
            greatest value other than NaN (NaN where it holds only NaN), as
            NumPy's nanmin and nanmax of ``Recording.analog`` give them, bit
            for bit.
        logic_min, logic_max: uint8, shape (W, logic columns): each pixel's
            least and greatest bit; 0 and 1 where the bit changes inside it.
        channels: the (unit, channel) of each analog column, as in
            ``Recording``.
        axis: the time axis, 1 or 2.
        points: the points the pixels hold, edges[-1] - edges[0].
        truncated: True when the data ends before the points asked for
            (a TruncatedWarning said so); the pixels hold only the points read.
    """

    edges: NDArray[np.int64]
    time: NDArray[np.float64]
    first: NDArray[np.float64]
    last: NDArray[np.float64]
    min: NDArray[np.float64]
    max: NDArray[np.float64]
    logic_min: NDArray[np.uint8]
    logic_max: NDArray[np.uint8]
    channels: Tuple[Channel, ...]
    axis: int
    points: int
    truncated: bool

    @property
    def width(self) -> int:
        """W, the pixel columns."""
        return len(self.time)

    def __repr__(self) -> str:
        return (
            f"Envelope(axis={self.axis}, first={int(self.edges[0])}, points={self.points}, width={self.width}, "
            f"truncated={self.truncated}, channels={self.channels!r}, logic={self.logic_min.shape[1]})"
        )


@dataclass(frozen=True)
class AxisInfo:
    """What one time axis holds, as ``qelbor info`` shows it.

    Attributes:
        axis: 1 or 2.
        present: the recording has this time axis (the rest is empty when not).
        points: the points the axis declares.
        points_readable: those the data section holds whole, from point 0 on.
        data_ends_early: points_readable < points (a cut or damaged file).
        sample_period: seconds between points.
        zero_point: the point at time 0.
        first_time, last_time: the time of point 0 and of the last point, in
            seconds (0 without points).
        channels: the (unit, channel) of each analog column, in column order;
            (None, None) for a column no channel fills.
        logic_units: the logic units' numbers, in the recording's order.
        probes: the logic probes in use.
        sample_rate: points a second, 1 / sample_period (0 without an axis).
        frames: the points the axis declares, as soundfile names them.
        duration: frames * sample_period, in seconds.
    """

    axis: int
    present: bool
    points: int
    points_readable: int
    data_ends_early: bool
    sample_period: float
    zero_point: int
    first_time: float
    last_time: float
    channels: Tuple[Channel, ...]
    logic_units: Tuple[int, ...]
    probes: Tuple[int, ...]
    # As the command-line tool's formatter writes it: the one text of an axis.
    _text: str = field(default="", repr=False, compare=False)

    def __str__(self) -> str:
        return self._text

    @property
    def sample_rate(self) -> float:
        return 1.0 / self.sample_period if self.sample_period else 0.0

    @property
    def frames(self) -> int:
        return self.points

    @property
    def duration(self) -> float:
        return self.points * self.sample_period


@dataclass(frozen=True)
class Info:
    """What a recording holds, without its samples: ``qelbor.info(path)``.

    Attributes:
        path: the file's name.
        file_size: its size in bytes.
        axes: the two time axes, ``axes[0]`` for time axis 1; see ``axis(n)``.

    ``print(info)`` shows it as ``qelbor info`` does, its numbers rounded to
    15 significant digits (``period 1e-05 s``); the attributes hold them
    exactly.
    """

    path: str
    file_size: int
    axes: Tuple[AxisInfo, AxisInfo]
    _text: str = field(default="", repr=False, compare=False)

    def axis(self, n: int) -> AxisInfo:
        """Time axis n (1 or 2)."""
        return self.axes[_axis(n) - 1]

    def __str__(self) -> str:
        return self._text
