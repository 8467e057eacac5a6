"""qelbor.plot: a recording on Matplotlib, drawn from envelopes of the
Axes' pixel width and drawn again from the file at each change of the view."""

import math
from typing import Any, List, Optional, Tuple

import numpy as np
from numpy.typing import NDArray

from . import _where
from ._arguments import _axis, _channels_arg, _count, _first, _logic_arg
from ._file import PathArg, RecordingFile
from ._results import Envelope

# Of a logic lane's height, the part between its 0 and its 1.
_LANE = 0.8


def _m4(env: Envelope, period: float) -> Tuple[NDArray[np.float64], NDArray[np.float64]]:
    """Each pixel's first, min, max and last value as one polyline: x and y
    (4W, analog columns). Of the extremes, the one nearer the first value
    comes first; one equal to the first value lies at the first point, one
    equal to the last at the last point, others in the middle: a pixel whose
    points rise or fall is the one stroke of their own line, and one that
    turns has its turn inside it, as every point's line has."""
    width, columns = env.first.shape
    start = env.time[:, None]
    end = start + (np.diff(env.edges) - 1).astype(np.float64)[:, None] * period
    middle = (start + end) / 2
    to_max = np.abs(env.max - env.first) < np.abs(env.first - env.min)
    a = np.where(to_max, env.max, env.min)
    b = np.where(to_max, env.min, env.max)
    start, end, middle = (np.broadcast_to(v, (width, columns)) for v in (start, end, middle))
    xa = np.where(a == env.first, start, middle)
    xb = np.where(b == env.last, end, middle)
    x = np.stack([start, xa, xb, end], axis=1)   # (W, 4, columns)
    y = np.stack([env.first, a, b, env.last], axis=1)
    return x.reshape(width * 4, columns), y.reshape(width * 4, columns)


def _lanes(lo: NDArray[np.uint8], hi: NDArray[np.uint8], x: NDArray[np.float64],
           end: float) -> Tuple[NDArray[np.float64], NDArray[np.float64]]:
    """Logic lanes as steps: a pixel where the bit changes is a stroke from
    the level it came at to the other. x (3W,), y (3W, columns)."""
    width, columns = lo.shape
    at = np.empty((width, columns))
    to = np.empty((width, columns))
    level = lo[0].astype(np.float64) if width else np.zeros(columns)
    for k in range(width):
        changes = lo[k] != hi[k]
        at[k] = np.where(changes, level, lo[k])
        to[k] = np.where(changes, 1 - level, lo[k])
        level = to[k]
    right = np.append(x[1:], end)
    xs = np.stack([x, x, right], axis=1).reshape(-1)
    ys = np.stack([at, to, to], axis=1).reshape(width * 3, columns)
    return xs, ys * _LANE + np.arange(columns)


class _View:
    """What one plot keeps: the open recording, its window and the lines to
    set again when the view changes."""

    def __init__(self, rec: RecordingFile, axis: int, first: int, count: Optional[int], channels: Any,
                 logic: bool) -> None:
        self.rec, self.axis, self.channels, self.logic = rec, axis, channels, logic
        a = rec.info.axis(axis)
        self.period, self.zero = a.sample_period, a.zero_point
        self.first = first
        self.end = min(a.points_readable, first + count if count is not None else a.points_readable)
        self.analog_lines: List[Any] = []
        self.logic_lines: List[Any] = []
        self.analog_ax: Any = None
        self.logic_ax: Any = None
        self.shown: Optional[Tuple[int, int, int]] = None

    def points_in(self, left: float, right: float) -> Tuple[int, int]:
        """The points from the one before the view's left edge to the one
        after its right edge, within the window: the lines reach both edges."""
        lo = math.floor(left / self.period + self.zero) - 1 if self.period else self.first
        hi = math.ceil(right / self.period + self.zero) + 2 if self.period else self.end
        return max(self.first, min(lo, self.end - 1)), max(self.first + 1, min(hi, self.end))

    def width(self) -> int:
        ax = self.analog_ax if self.analog_ax is not None else self.logic_ax
        return max(1, int(round(ax.get_window_extent().width)))

    def data(self, start: int, stop: int, width: int) -> Tuple[Any, Any, Any, Any]:
        """x and y of the analog lines and of the logic lanes for points
        [start, stop): the points themselves once a pixel holds one or
        fewer, else the envelope."""
        count = stop - start
        if count <= width:
            got = self.rec.read(self.axis, start, count, channels=self.channels, logic=self.logic)
            columns = got.logic.shape[1]
            step = np.append(got.time, got.time[-1] + self.period) if got.points_read else got.time
            lanes = (np.repeat(step, 2)[1:-1], np.repeat(got.logic, 2, axis=0) * _LANE + np.arange(columns))
            return got.time, got.analog, lanes[0], lanes[1]
        env = self.rec.envelope(width, axis=self.axis, first=start, count=count, channels=self.channels,
                                logic=self.logic)
        x, y = _m4(env, self.period)
        end = float(env.time[-1] + (env.edges[-1] - env.edges[-2]) * self.period) if env.width else 0.0
        if not self.logic_lines:
            return x, y, None, None
        lx, ly = _lanes(env.logic_min, env.logic_max, env.time, end)
        return x, y, lx, ly

    def draw(self, start: int, stop: int) -> None:
        width = self.width()
        if self.shown == (start, stop, width):
            return
        self.shown = (start, stop, width)
        x, y, lx, ly = self.data(start, stop, width)
        points = stop - start <= width
        for k, line in enumerate(self.analog_lines):
            line.set_data(x if x.ndim == 1 else x[:, k], y[:, k])
            line.set_marker("." if points else "")
        for k, line in enumerate(self.logic_lines):
            line.set_data(lx, ly[:, k])

    def changed(self, ax: Any) -> None:
        left, right = ax.get_xlim()
        # The lines are stale now: the canvas draws them with the new limits
        # (a draw_idle here would draw twice where the backend draws at once).
        self.draw(*self.points_in(left, right))


def plot(source: PathArg, ax: Any = None, *, axis: int = 1, first: int = 0, count: Optional[int] = None,
         channels: Any = None, logic: bool = True, storage_options: Optional[dict] = None) -> Any:
    """Draws points of one time axis on Matplotlib: the analog columns as
    lines on ``ax`` (None: a new figure's), the logic columns as lanes on
    Axes of their own below it, sharing its x axis (time in seconds).

    Each line is drawn from an ``envelope`` of the Axes' width in pixels:
    each pixel's first, least, greatest and last value, in that order, so
    the chart is that of every point, at any size of recording. When the
    x-limits change (zoom and pan in a Matplotlib window, or ``set_xlim``)
    or the window is resized, the view is read again from the file at the
    Axes' width; once a pixel
    holds one point or fewer, the points themselves are drawn, marked.
    The recording stays open while the Axes live.

    The source, ``axis``, ``first``, ``count``, ``channels`` and ``logic``
    are those of ``read``, which raises what this raises, before anything
    is drawn. Needs Matplotlib (Debian: python3-matplotlib).

    Returns:
        The Axes of the analog lines (of the logic lanes when there are no
        analog columns).
    """
    place = _where.place_of(source, storage_options)
    axis, first, count = _axis(axis), _first(first), _count(count)
    channels, logic = _channels_arg(channels), _logic_arg(logic)
    try:
        import matplotlib.pyplot as plt
        from mpl_toolkits.axes_grid1 import make_axes_locatable
    except ImportError as error:
        raise ImportError("qelbor.plot needs Matplotlib, which is not installed: pip install matplotlib "
                          "(Debian: apt-get install python3-matplotlib)") from error
    rec = RecordingFile._of(place)
    try:
        return _draw(rec, ax, axis, first, count, channels, logic, plt, make_axes_locatable)
    except BaseException:
        rec.close()
        raise


def _draw(rec: RecordingFile, ax: Any, axis: int, first: int, count: Optional[int], channels: Any, logic: bool,
          plt: Any, make_axes_locatable: Any) -> Any:
    columns = rec.read(axis, first, 1, channels=channels, logic=logic)
    view = _View(rec, axis, first, count, channels, logic)
    if ax is None:
        _, ax = plt.subplots()
    names = columns.column_names()
    analog = columns.analog.shape[1]
    lanes = columns.logic.shape[1]
    if analog:
        view.analog_ax = ax
        view.analog_lines = [ax.plot([], [], label=name)[0] for name in names[:analog]]
        if lanes:
            view.logic_ax = make_axes_locatable(ax).append_axes("bottom", size="40%", pad=0.3, sharex=ax)
            ax.tick_params(labelbottom=False)
    elif lanes:
        view.logic_ax = ax
    if view.logic_ax is not None:
        view.logic_lines = [view.logic_ax.plot([], [])[0] for _ in range(lanes)]
        view.logic_ax.set_yticks(np.arange(lanes) + _LANE / 2, names[analog:])
        view.logic_ax.set_ylim(-0.2, lanes)
    (view.logic_ax if view.logic_ax is not None else ax).set_xlabel("time (s)")
    view.draw(view.first, view.end)
    for a in (view.analog_ax, view.logic_ax):
        if a is not None:
            a.relim()
            a.autoscale_view()
    x0 = (view.first - view.zero) * view.period
    x1 = (view.end - view.zero) * view.period   # pixel k of the envelope is column k of the Axes
    if x1 > x0:
        ax.set_xlim(x0, x1)
    ax.set_autoscalex_on(False)
    # The callback holds the view, and the view the open recording.
    # Limits set on one of shared Axes reach the others without their
    # callbacks: each calls, and the view is drawn once.
    for a in {ax, view.logic_ax} - {None}:
        a.callbacks.connect("xlim_changed", view.changed)
    # A window resized changes the pixels: the next draw has their number.
    ax.figure.canvas.mpl_connect("resize_event", lambda event: view.changed(ax))
    ax._qelbor_view = view
    return ax
