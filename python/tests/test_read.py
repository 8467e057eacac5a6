# read() against the module's outputs for the same call through our own host,
# bit for bit; only the columns asked for; info() against `qelbor info --json`.
import json
import os
import subprocess
import warnings
from pathlib import Path

import numpy as np
import pytest

import qelbor
from conftest import CASES, CLI, call_args, fixture_path, module_outputs, same_bits

READ_CASES = [c for c in CASES if "points" in c["expect"]]


def read_case(c):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        rec = qelbor.read(fixture_path(c["file"]), **call_args(c))
    truncations = [w for w in caught if issubclass(w.category, qelbor.TruncatedWarning)]
    return rec, truncations


@pytest.mark.parametrize("c", READ_CASES, ids=[c["name"] for c in READ_CASES])
def test_read_equals_module_outputs(c):
    rec, truncations = read_case(c)
    m = module_outputs(c)
    n = c["expect"]["points"]
    first = call_args(c).get("first", 0)

    assert (rec.points_read, rec.truncated, len(truncations)) == (n, c["expect"]["truncated"], int(c["expect"]["truncated"]))
    assert (rec.axis, rec.first) == (call_args(c).get("axis", 1), first)

    # The rows that hold data: the module's rows past the end, or past the
    # damage, are zeros it adds.
    assert same_bits(rec.time, m["t"][:n, 0])
    if m["analog"].shape != (0, 0):
        assert same_bits(rec.analog, m["analog"][:n])
    else:
        assert rec.analog.shape == (n, 0) and rec.analog.dtype == np.float64
    if m["logic"].dtype == np.uint8:
        assert same_bits(rec.logic, m["logic"][:n])
    else:
        assert rec.logic.shape == (n, 0) and rec.logic.dtype == np.uint8

    marked = m["map"] == ord("1")
    assert rec.channel_map.shape == (8, 16) and rec.channel_map.dtype == bool
    assert np.array_equal(rec.channel_map, marked)
    assert rec.probes == tuple(p for p in range(4) if m["probes"][0, p] == ord("1"))
    # Columns by unit, then channel: the map's cells in that order.
    assert [ch for ch in rec.channels if ch != (None, None)] == [tuple(map(int, x)) for x in np.argwhere(marked)]
    assert len(rec.channels) == rec.analog.shape[1]

    # The time rule, from the sample period and zero point the Recording gives.
    points = np.arange(first, first + n, dtype=np.int64) - rec.zero_point
    assert same_bits(rec.time, points.astype(np.float64) * rec.sample_period)

    # The decoder's own buffers, handed over without a copy, in Fortran order.
    for a in (rec.time, rec.analog, rec.logic):
        assert a.flags.f_contiguous and a.flags.writeable
        if a.size:
            assert not a.flags.owndata and type(a.base).__name__ == "PyCapsule"


def test_duplicate_channel_leaves_an_unfilled_column():
    rec = qelbor.read(fixture_path("twice.mem"))
    assert rec.channels == ((0, 0), (0, 1), (None, None))
    assert rec.column_names() == ["u0c0", "u0c1", "unfilled2"]
    assert not rec.analog[:, 2].any()


COLUMN_CASES = [
    ("rich.mem", 1, [(1, 3), (0, 0)], True),
    ("rich.mem", 1, [(0, 0)], False),
    ("rich.mem", 2, None, False),
    ("rich.mem", 1, [], True),
    ("cut.mem", 1, [(1, 6), (0, 3)], True),   # a point cut inside it
    ("twice.mem", 1, [(0, 1)], True),
]


@pytest.mark.parametrize("name,axis,channels,logic", COLUMN_CASES, ids=[str(c) for c in COLUMN_CASES])
def test_only_the_columns_asked_for_are_read(name, axis, channels, logic):
    path = fixture_path(name)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", qelbor.TruncatedWarning)
        whole = qelbor.read(path, axis=axis)
        picked = [k for pair in channels for k, c in enumerate(whole.channels) if c == pair] \
            if channels is not None else list(range(len(whole.channels)))
        got = [qelbor.read(path, axis=axis, channels=channels, logic=logic)]
        with qelbor.open(path) as rec:
            got.append(rec.read(axis, channels=channels, logic=logic))
            windows = list(rec.windows(5, axis, channels=channels, logic=logic))
        got.append(qelbor.Recording(**{**vars(got[0]), **{
            a: np.asfortranarray(np.concatenate([getattr(w, a) for w in windows])) for a in ("time", "analog", "logic")
        }}))
    for rec in got:
        assert rec.channels == tuple(whole.channels[k] for k in picked)
        assert same_bits(rec.analog, np.asfortranarray(whole.analog[:, picked]))
        assert same_bits(rec.logic, whole.logic if logic else np.zeros((whole.points_read, 0), np.uint8, order="F"))
        assert same_bits(rec.time, whole.time) and rec.truncated == whole.truncated


def test_columns_that_cannot_be_read_are_refused():
    path = fixture_path("rich.mem")
    for channels, error, message in [
        ([(7, 15)], qelbor.ArgumentError, r"time axis 1 has no analog channel \(7, 15\) \(it has u0c0 "),
        ([(0, 0), (0, 0)], qelbor.ArgumentError, r"names \(0, 0\) twice"),
        ("u0c0", qelbor.ArgumentTypeError, "pairs"),
        ([(0, 1.5)], qelbor.ArgumentTypeError, "channel's number must be an integer"),
        ([0], qelbor.ArgumentTypeError, "pairs, not 0"),
    ]:
        with pytest.raises(error, match=message):
            qelbor.read(path, channels=channels)
    with pytest.raises(qelbor.ArgumentTypeError, match="logic must be True or False"):
        qelbor.read(path, logic=1)
    with pytest.raises(qelbor.ArgumentError, match="twice"):
        qelbor.windows("/no/such/file", 10, channels=[(0, 0), (0, 0)])   # before the file is touched


def test_numpy_integers_read_as_python_integers():
    a = qelbor.read(fixture_path("rich.mem"), np.int64(2), np.uint32(3), np.int16(4))
    b = qelbor.read(fixture_path("rich.mem"), 2, 3, 4)
    assert same_bits(a.analog, b.analog) and same_bits(a.time, b.time) and same_bits(a.logic, b.logic)


def test_path_kinds():
    path = fixture_path("rich.mem")
    expected = qelbor.read(path)
    for kind in (Path(path), os.fsencode(path)):
        assert same_bits(qelbor.read(kind).analog, expected.analog)
    assert qelbor.info(Path(path)).path == path


def cli_info(name):
    out = subprocess.run([CLI, "info", "--json", fixture_path(name)],
                         check=False, capture_output=True, text=True)
    return json.loads(out.stdout)["files"][0]


@pytest.mark.parametrize("name", ["rich.mem", "cut.mem", "damaged.mem", "long.mem", "twice.mem", "huge_total.mem"])
def test_info_is_what_the_command_line_tool_shows(name):
    info = qelbor.info(fixture_path(name))
    shown = cli_info(name)
    assert info.path == fixture_path(name)
    assert info.file_size == shown["size"] == os.path.getsize(fixture_path(name))
    for a, j in zip(info.axes, shown["axes"]):
        assert a.present == j["present"]
        assert (a.points, a.points_readable, a.data_ends_early) == (j["points"], j["pointsReadable"], j["dataEndsEarly"])
        assert a.channels == tuple((None, None) if u is None else (u, c) for u, c in j["analogChannels"])
        assert (a.logic_units, a.probes) == (tuple(j["logicUnits"]), tuple(j["probes"]))
        if a.present:
            assert (a.sample_period, a.zero_point) == (j["samplePeriod"], j["zeroPoint"])
        if a.present and a.points:
            assert (a.first_time, a.last_time) == (j["firstTime"], j["lastTime"])
    assert info.axis(1) is info.axes[0] and info.axis(2) is info.axes[1]


def test_info_agrees_with_a_read():
    info = qelbor.info(fixture_path("rich.mem"))
    for a in info.axes:
        rec = qelbor.read(fixture_path("rich.mem"), a.axis)
        assert (a.points, rec.points_read) == (len(rec.time), a.points_readable)
        assert (a.channels, a.probes, a.sample_period, a.zero_point) == (rec.channels, rec.probes, rec.sample_period, rec.zero_point)
        assert (a.first_time, a.last_time) == (rec.time[0], rec.time[-1])
    text = str(info)
    assert text.startswith(f"{fixture_path('rich.mem')}: {info.file_size} bytes\n  time axis 1: 24 points")
    assert "analog channels (11, in column order): u0c0 u0c3 u1c0" in text
    assert "logic units (2): 0 3; probes in use: 0 1 2 3" in text


def test_info_of_a_missing_axis_and_an_early_end():
    long = qelbor.info(fixture_path("long.mem")).axis(2)
    assert not long.present and long.points == 0 and long.channels == ()
    cut = qelbor.info(fixture_path("cut.mem")).axis(1)
    assert (cut.points, cut.points_readable, cut.data_ends_early) == (24, 13, True)
    assert "24 points (13 readable: the data ends early)" in str(cut)


def test_installed_package_is_typed():
    where = Path(qelbor.__file__).parent
    assert (where / "py.typed").is_file() and (where / "_qelbor.pyi").is_file()
    assert "count" in qelbor.read.__doc__ and "TruncatedWarning" in qelbor.read.__doc__
