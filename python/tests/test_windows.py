# windows() joined equal one read(); to_dataframe() names its columns as the
# command-line tool's CSV does, and says so when pandas is missing.
import io
import os
import subprocess
import sys
import warnings

import numpy as np
import pytest

import qelbor
from conftest import CLI, fixture_path, same_bits

JOINS = [
    # file, size, axis, first, count
    ("rich.mem", 5, 1, 0, None),
    ("rich.mem", 8, 1, 0, None),
    ("rich.mem", 100, 1, 0, None),
    ("rich.mem", 3, 2, 1, None),
    ("rich.mem", 1, 2, 0, 20),
    ("rich.mem", 4, 1, 7, 11),
    ("long.mem", 7000, 1, 0, None),
    ("long.mem", 4096, 1, 123, 30000),
    ("analog_only.mem", 2, 1, 0, None),
    ("logic_only.mem", 4, 1, 2, None),
    ("cut.mem", 5, 1, 0, None),
    ("cut.mem", 4, 1, 9, 10),
    ("damaged.mem", 7, 1, 3, None),
    ("huge_total.mem", 4, 1, 0, None),
    # The readable data ends on a window's last point.
    ("cut.mem", 13, 1, 0, None),
    ("cut.mem", 1, 1, 0, None),
    ("cut.mem", 3, 1, 4, None),
    ("damaged.mem", 8, 1, 0, None),
    ("huge_total.mem", 3, 1, 0, None),
]


@pytest.mark.parametrize("name,size,axis,first,count", JOINS, ids=[f"{j[0]}-{j[1]}-{j[2]}-{j[3]}-{j[4]}" for j in JOINS])
def test_windows_join_into_one_read(name, size, axis, first, count):
    path = fixture_path(name)
    with warnings.catch_warnings(record=True) as whole_warnings:
        warnings.simplefilter("always")
        whole = qelbor.read(path, axis, first, count)
    with warnings.catch_warnings(record=True) as window_warnings:
        warnings.simplefilter("always")
        parts = list(qelbor.windows(path, size, axis, first, count))
    assert len(window_warnings) == len(whole_warnings) == int(whole.truncated)

    assert parts, "no window"
    assert all(p.points_read == size for p in parts[:-1])
    assert parts[-1].points_read <= size and (parts[-1].points_read > 0 or whole.truncated)
    assert all(p.points_read > 0 for p in parts)
    assert [p.first for p in parts] == [first + k * size for k in range(len(parts))]
    assert [p.truncated for p in parts] == [False] * (len(parts) - 1) + [whole.truncated]
    assert sum(p.points_read for p in parts) == whole.points_read
    assert same_bits(np.concatenate([p.time for p in parts]), whole.time)
    assert same_bits(np.asfortranarray(np.concatenate([p.analog for p in parts])), whole.analog)
    assert same_bits(np.asfortranarray(np.concatenate([p.logic for p in parts])), whole.logic)
    for p in parts:
        assert p.analog.flags.f_contiguous and p.logic.flags.f_contiguous
        assert (p.channels, p.probes, p.sample_period, p.zero_point) == (
            whole.channels, whole.probes, whole.sample_period, whole.zero_point)


def test_windows_past_the_end_and_at_it():
    assert list(qelbor.windows(fixture_path("rich.mem"), 10, first=24)) == []
    [last] = qelbor.windows(fixture_path("rich.mem"), 10, first=20, count=100)
    assert last.points_read == 4 and not last.truncated
    with pytest.raises(qelbor.ArgumentError, match="past the last point"):
        qelbor.windows(fixture_path("rich.mem"), 10, first=25)


# file, size, first, count; the windows' sizes, and the TruncatedWarning's
# points read of those asked for from the last window's first point on.
ENDS = [
    ("cut.mem", 13, 0, None, [13], (13, 24)),
    ("cut.mem", 5, 0, None, [5, 5, 3], (3, 14)),
    ("cut.mem", 4, 9, 10, [4], (4, 10)),
    ("damaged.mem", 8, 0, None, [8, 8], (8, 16)),
    # Nothing asked for can be read: no window, the warning alone.
    ("cut.mem", 5, 13, None, [], (0, 11)),
]


@pytest.mark.parametrize("name,size,first,count,sizes,counts", ENDS, ids=[f"{e[0]}-{e[1]}-{e[2]}-{e[3]}" for e in ENDS])
def test_the_window_reaching_the_end_of_the_readable_data_is_the_last(name, size, first, count, sizes, counts):
    path = fixture_path(name)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        parts = list(qelbor.windows(path, size, first=first, count=count))
    assert [p.points_read for p in parts] == sizes
    assert [p.truncated for p in parts] == [False] * (len(sizes) - 1) + [True] * bool(sizes)
    [w] = caught
    assert w.category is qelbor.TruncatedWarning and w.filename == __file__
    assert (w.message.points_read, w.message.points_expected) == counts
    assert f"{counts[0]} of {counts[1]} points read" in str(w.message)


@pytest.mark.parametrize("window", [100, 13])
def test_a_file_cut_after_it_was_opened_is_another_file(tmp_path, window):
    # The iterator opened the whole file: a window decoded after the cut
    # (inside it, or wholly past it) is of a file that changed, never a
    # shorter recording.
    copy = tmp_path / "rich.mem"
    copy.write_bytes(open(fixture_path("rich.mem"), "rb").read())
    it = qelbor.windows(copy, window)
    os.truncate(copy, os.path.getsize(fixture_path("cut.mem")))
    with pytest.raises(qelbor.FileChangedError, match="changed since it was opened"):
        list(it)


def cli_csv(name, axis):
    out = subprocess.run([CLI, "export", fixture_path(name), "-o", "-", "--format", "csv",
                          "--axis", str(axis), "--quiet"], check=True, capture_output=True, text=True)
    header, body = out.stdout.split("\n", 1)
    return header.split(","), np.loadtxt(io.StringIO(body), delimiter=",", ndmin=2)


@pytest.mark.parametrize("name,axis", [("rich.mem", 1), ("rich.mem", 2), ("logic_only.mem", 1),
                                       ("analog_only.mem", 1), ("twice.mem", 1)])
def test_dataframe_index_and_names_are_the_csv_ones(name, axis):
    rec = qelbor.read(fixture_path(name), axis)
    frame = rec.to_dataframe()
    names, values = cli_csv(name, axis)
    assert names[0] == frame.index.name == "time_s"
    assert list(frame.columns) == names[1:] == rec.column_names()
    assert same_bits(frame.index.to_numpy(), rec.time)
    # The CSV's shortest round-trip numbers read back to the same bits.
    assert same_bits(values[:, 0].copy(), rec.time)
    k = rec.analog.shape[1]
    assert same_bits(np.asfortranarray(values[:, 1:1 + k]), rec.analog)
    assert np.array_equal(values[:, 1 + k:], rec.logic)
    for c, column in enumerate(frame.columns):
        expected = rec.analog[:, c] if c < k else rec.logic[:, c - k]
        assert frame[column].dtype == expected.dtype and same_bits(frame[column].to_numpy(), expected)


def test_dataframe_logic_names():
    names = qelbor.read(fixture_path("rich.mem")).column_names()
    assert names[:3] == ["u0c0", "u0c3", "u1c0"] and names[10] == "u2c5"
    assert names[11:13] == ["logic0_p0b0", "logic0_p0b1"] and names[-1] == "logic1_p3b3"
    assert len(names) == 11 + 32


def test_dataframe_without_pandas_says_so(monkeypatch):
    rec = qelbor.read(fixture_path("rich.mem"))
    monkeypatch.setitem(sys.modules, "pandas", None)   # import pandas now fails
    with pytest.raises(ImportError, match=r"to_dataframe needs pandas.*pip install pandas"):
        rec.to_dataframe()
