# qelbor.envelope and RecordingFile.envelope against NumPy's own reduction
# of qelbor.read's arrays, bit for bit; and qelbor.plot against a plot of
# every point.
import io
import shutil
import subprocess
import warnings

import numpy as np
import pytest

import qelbor
from conftest import WRITER, fixture_path, need, same_bits


def quietly(call):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", qelbor.TruncatedWarning)
        return call()


def reduced(rec, width):
    """What the envelope of a read's points must be, by NumPy alone."""
    n = rec.points_read
    width = min(width, n)
    k = np.arange(width + 1, dtype=np.int64)
    edges = rec.first + (k * n + width - 1) // width   # point p in pixel floor((p - first) * width / n)
    starts, stops = edges[:-1] - rec.first, edges[1:] - rec.first

    def per_pixel(values, reduce):
        out = np.empty((width, values.shape[1]), values.dtype, order="F")
        for j, (a, b) in enumerate(zip(starts, stops)):
            out[j] = reduce(values[a:b], axis=0)
        return out

    return {
        "edges": edges,
        "time": rec.time[starts],
        "first": np.asfortranarray(rec.analog[starts]),
        "last": np.asfortranarray(rec.analog[stops - 1]),
        "min": per_pixel(rec.analog, np.nanmin),
        "max": per_pixel(rec.analog, np.nanmax),
        "logic_min": per_pixel(rec.logic, np.min),
        "logic_max": per_pixel(rec.logic, np.max),
    }


def assert_exact(env, rec, width):
    want = reduced(rec, width)
    for name, array in want.items():
        assert same_bits(np.asarray(getattr(env, name)), array), name
    assert env.channels == rec.channels and env.axis == rec.axis
    assert env.points == rec.points_read and env.truncated == rec.truncated
    return want


# (file, axis, first, count, width): windows across block boundaries, both
# axes, W = count, W = 1, W above the points (one pixel a point).
WINDOWS = [
    ("rich.mem", 1, 0, None, 24),
    ("rich.mem", 1, 0, None, 1),
    ("rich.mem", 1, 3, 17, 5),        # blocks of 8, a marked block between the first two
    ("rich.mem", 1, 5, 4, 10),        # W > count: 4 pixels
    ("rich.mem", 2, 0, None, 3),
    ("rich.mem", 2, 1, 6, 6),
    ("cut.mem", 1, 0, None, 5),       # 13 of 24 points
    ("cut.mem", 2, 2, None, 4),
    ("damaged.mem", 1, 4, 20, 7),
    ("long.mem", 1, 0, None, 7),      # blocks of uneven sizes
    ("long.mem", 1, 1234, 30001, 1000),
    ("long.mem", 1, 0, None, 40000),
    ("long.mem", 1, 39990, 500, 3),   # a count past the end
    ("logic_only.mem", 1, 0, None, 4),
    ("analog_only.mem", 1, 0, None, 3),
    ("twice.mem", 1, 0, None, 2),     # a column no channel fills
]


@pytest.mark.parametrize("name, axis, first, count, width", WINDOWS)
def test_each_pixel_is_numpys_reduction_of_the_read(name, axis, first, count, width):
    path = fixture_path(name)
    rec = quietly(lambda: qelbor.read(path, axis, first, count))
    env = quietly(lambda: qelbor.envelope(path, width, axis=axis, first=first, count=count))
    assert_exact(env, rec, width)
    with qelbor.open(path) as opened:
        assert_exact(quietly(lambda: opened.envelope(width, axis=axis, first=first, count=count)), rec, width)


def test_columns_chosen_and_logic_left_out():
    path = fixture_path("rich.mem")
    rec = qelbor.read(path, channels=[(2, 5), (0, 0)], logic=False)
    env = qelbor.envelope(path, 5, channels=[(2, 5), (0, 0)], logic=False)
    assert_exact(env, rec, 5)
    assert env.min.shape == (5, 2) and env.logic_min.shape == (5, 0)


def test_the_summary_of_a_large_recording_gives_the_same_bits(tmp_path):
    # Outputs past what is decoded whole: the first envelope builds the
    # summary, and later ones reduce through it. Blocks of 100,000 points.
    path = tmp_path / "large.mem"
    subprocess.run([WRITER, "--flat", str(path), "700001", "100000"], check=True)
    with qelbor.open(path) as rec:
        changes = 0
        for first, count, width in [(0, None, 2000), (123457, 300001, 997), (0, None, 700001 // 3),
                                    (99999, 2, 1), (650000, None, 1999)]:
            env = rec.envelope(width, first=first, count=count)
            assert_exact(env, rec.read(first=first, count=count), width)
            changes += int(np.count_nonzero(env.logic_min != env.logic_max))
        assert changes > 0   # logic changing inside a pixel was among them


def test_data_that_end_early_warn_and_hold_only_the_points_read(tmp_path):
    path = fixture_path("cut.mem")
    with pytest.warns(qelbor.TruncatedWarning, match="13 of 24 points"):
        env = qelbor.envelope(path, 4)
    assert env.truncated and env.points == 13 and env.edges[-1] == 13
    # A file cut after it was opened: no pixel of bytes that did not arrive.
    copy = tmp_path / "long.mem"
    shutil.copy(fixture_path("long.mem"), copy)
    with qelbor.open(copy) as rec:
        with open(copy, "r+b") as f:
            f.truncate(copy.stat().st_size // 2)
        with pytest.raises(qelbor.FileChangedError):
            rec.envelope(100)


def test_file_objects_and_buffers_give_the_bits_of_the_path():
    path = fixture_path("long.mem")
    data = open(path, "rb").read()
    want = qelbor.envelope(path, 333, first=17, count=20000)
    for source in (io.BytesIO(data), data, memoryview(bytearray(data)), open(path, "rb")):
        got = qelbor.envelope(source, 333, first=17, count=20000)
        for name in ("edges", "time", "first", "last", "min", "max", "logic_min", "logic_max"):
            assert same_bits(getattr(got, name), getattr(want, name)), name


@pytest.mark.parametrize("call, error, says", [
    (lambda p: qelbor.envelope(p, 0), qelbor.ArgumentError, "width must be from 1"),
    (lambda p: qelbor.envelope(p, 2.0), qelbor.ArgumentTypeError, "width"),
    (lambda p: qelbor.envelope(p, 5, axis=3), qelbor.ArgumentError, "axis"),
    (lambda p: qelbor.envelope(p, 5, first=2**32), qelbor.ArgumentError, "first"),
    (lambda p: qelbor.envelope(p, 5, channels=[(7, 7)]), qelbor.ArgumentError, "no analog channel"),
    (lambda p: qelbor.envelope(fixture_path("not_wave.mem"), 5), qelbor.NotWaveError, ""),
    (lambda p: qelbor.envelope(p + ".missing", 5), FileNotFoundError, ""),
    (lambda p: qelbor.plot(p, axis=3), qelbor.ArgumentError, "axis"),
])
def test_bad_arguments_and_files_say_why(call, error, says):
    with pytest.raises(error, match=says):
        call(fixture_path("rich.mem"))


def test_a_source_that_fails_is_a_read_error_never_zeros():
    data = open(fixture_path("long.mem"), "rb").read()

    class Failing(io.BytesIO):
        def readinto(self, buffer):
            if self.tell() > len(data) // 2:
                raise OSError(5, "Input/output error")
            return super().readinto(buffer)

    with pytest.raises(qelbor.ReadError) as raised:
        qelbor.envelope(Failing(data), 10)
    assert raised.value.errno == 5


def test_a_closed_recording_refuses():
    rec = qelbor.open(fixture_path("rich.mem"))
    rec.close()
    with pytest.raises(ValueError, match="closed"):
        rec.envelope(3)


# -- qelbor.plot -----------------------------------------------------------------

def _agg():
    matplotlib = need("matplotlib", "python3-matplotlib")
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    return plt


def _pixels(fig):
    fig.canvas.draw()
    return np.asarray(fig.canvas.buffer_rgba())[..., :3].copy()


def test_the_plot_is_that_of_every_point(tmp_path):
    # Lines rasterised without antialiasing: M4's identity is that of the
    # pixels a line covers, which blending by subpixel position blurs.
    plt = _agg()
    plt.rcParams.update({"lines.antialiased": False, "lines.linewidth": 1})
    path = tmp_path / "points.mem"
    subprocess.run([WRITER, "--flat", str(path), "200000", "30000"], check=True)
    columns = [(0, 0), (0, 3)]

    def figure():
        fig = plt.figure(figsize=(8, 4), dpi=100)
        return fig, fig.add_axes([0.1, 0.1, 0.85, 0.85])

    fig, ax = figure()
    got = qelbor.plot(path, ax, channels=columns, logic=False)
    assert got is ax
    drawn = _pixels(fig)
    limits = ax.get_xlim(), ax.get_ylim()

    every, ax2 = figure()
    rec = qelbor.read(path, channels=columns, logic=False)
    for k in range(len(columns)):
        ax2.plot(rec.time, rec.analog[:, k], color=f"C{k}")
    ax2.set_xlim(*limits[0])
    ax2.set_ylim(*limits[1])
    want = _pixels(every)
    box = ax.get_window_extent()
    height = drawn.shape[0]
    area = (slice(int(height - box.y1), int(height - box.y0)), slice(int(box.x0), int(box.x1)))
    differ = np.any(drawn[area] != want[area], axis=-1)
    # 2.0% measured on this sawtooth (the extremes' own times are not kept).
    assert differ.mean() <= 0.025, f"{differ.mean():.2%} of the plot area's pixels differ"
    # The lines are not empty: the check compares something.
    assert np.count_nonzero(np.any(want[area] != 255, axis=-1)) > differ.size // 20
    plt.close("all")
    plt.rcdefaults()


def test_a_zoom_draws_again_and_shows_the_points_at_last():
    plt = _agg()
    path = fixture_path("long.mem")
    fig = plt.figure(figsize=(6, 3), dpi=100)
    ax = qelbor.plot(path, fig.add_subplot())
    lines = ax.get_lines()
    assert len(lines) == 3 and len(fig.axes) == 2   # the logic lanes on axes of their own
    lanes = fig.axes[1].get_lines()
    assert len(lanes) == 16
    whole = len(lines[0].get_xdata())
    assert whole <= 4 * ax.get_window_extent().width + 4
    rec = qelbor.read(path, first=20000, count=40)
    ax.set_xlim(rec.time[5], rec.time[25])
    fig.canvas.draw()
    x, y = lines[1].get_xdata(), lines[1].get_ydata()
    # A pixel a point or more: the points themselves, marked.
    start = int(np.flatnonzero(rec.time == x[0])[0]) if x[0] in rec.time else None
    assert start is not None and lines[1].get_marker() == "."
    assert same_bits(np.asarray(y[:10]), rec.analog[start:start + 10, 1].copy())
    # Panned back out on the lanes' Axes, which share the time: envelopes again.
    fig.axes[1].set_xlim(rec.time[0] - 0.01, rec.time[0] + 0.01)
    assert lines[1].get_marker() in ("", "None") and len(lines[1].get_xdata()) > 4 * 40
    # A wider figure: as many pixels again.
    before = len(lines[1].get_xdata())
    fig.set_size_inches(12, 3)
    from matplotlib.backend_bases import ResizeEvent
    fig.canvas.callbacks.process("resize_event", ResizeEvent("resize_event", fig.canvas))
    fig.canvas.draw()
    assert len(lines[1].get_xdata()) > before
    plt.close("all")
