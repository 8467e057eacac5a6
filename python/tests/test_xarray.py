# The xarray backend: its values against qelbor.read, bit for bit (whole,
# windows, chunks, both axes, cut files with their attributes and warning);
# the columns indexed by their names, selected by names and coordinates;
# what opening and indexing decode; pickles read in another process; files
# changed under an open dataset; values that cannot be read; recordings
# combined by xarray's alignment; Zarr and netCDF storing a dataset as it
# is opened; recognising a recording; the package without xarray.
import errno
import importlib.metadata
import io
import os
import pickle
import shutil
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pytest

import qelbor
from conftest import fixture_path, need, same_bits, write_flat

xr = need("xarray", "python3-xarray")
need("dask", "python3-dask")
need("zarr", "python3-zarr")
need("netCDF4", "python3-netcdf4")
import dask  # noqa: E402

from qelbor.xarray_backend import QelborBackendEntrypoint  # noqa: E402

ENGINE = "qelbor"


def open_ds(path, **kwargs):
    return xr.open_dataset(path, engine=ENGINE, **kwargs)


def read(path, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", qelbor.TruncatedWarning)
        return qelbor.read(path, **kwargs)


@pytest.fixture
def reads(monkeypatch):
    """The (axis, first, count) of every decode of an open recording, in this process."""
    done = []
    plain = qelbor._Opened.read

    def counted(self, axis, first, count, *args):
        done.append((axis, first, count))
        return plain(self, axis, first, count, *args)

    monkeypatch.setattr(qelbor._Opened, "read", counted)
    return done


AXES = [
    ("rich.mem", 1), ("rich.mem", 2), ("long.mem", 1), ("cut.mem", 1), ("cut.mem", 2), ("damaged.mem", 1),
    ("logic_only.mem", 1), ("analog_only.mem", 1), ("twice.mem", 1), ("same_0.mem", 1),
]


COORDS = ("time", "point", "analog_column", "unit", "channel", "logic_column", "logic_unit", "probe", "bit", "file")


@pytest.mark.parametrize("name,axis", AXES, ids=[f"{n}-{a}" for n, a in AXES])
def test_a_dataset_holds_what_read_gives(name, axis):
    path = fixture_path(name)
    with warnings.catch_warnings(record=True) as warned:
        warnings.simplefilter("always")
        rec = qelbor.read(path, axis=axis)
    a = qelbor.info(path).axis(axis)
    with warnings.catch_warnings(record=True) as opened:
        warnings.simplefilter("always")
        ds = open_ds(path, axis=axis)
    # A cut file warns at the open, as read does, at the line that opened it.
    assert [(w.category, w.message.points_read, w.message.points_expected, w.message.filename) for w in opened] == \
        [(qelbor.TruncatedWarning, rec.points_read, a.points, path)] * rec.truncated
    assert [w.category for w in warned] == [qelbor.TruncatedWarning] * rec.truncated
    if rec.truncated:
        assert str(opened[0].message) == f"{path}: the data ends early: the dataset holds {rec.points_read} of the " \
                                         f"{a.points} points time axis {axis} declares"
        assert opened[0].filename == __file__
    with ds:
        assert dict(ds.sizes) == {"time": rec.points_read, "analog_column": rec.analog.shape[1],
                                  "logic_column": rec.logic.shape[1]}
        assert ds.analog.dims == ("time", "analog_column") and ds.logic.dims == ("time", "logic_column")
        assert same_bits(ds.analog.values, rec.analog) and same_bits(ds.logic.values, rec.logic)
        assert same_bits(ds.time.values, rec.time) and ds.time.attrs["units"] == "s"
        assert same_bits(ds.point.values, np.arange(rec.points_read, dtype=np.int64))
        # The columns are indexed by the CSV's names, their parts along them;
        # a column no channel fills is unit -1, its column number the channel.
        k = rec.analog.shape[1]
        assert list(ds.indexes) == ["time", "analog_column", "logic_column"]
        assert list(ds.analog_column.values) == rec.column_names()[:k]
        assert list(ds.logic_column.values) == rec.column_names()[k:]
        assert list(zip(ds.unit.values, ds.channel.values)) == [(-1, k) if u is None else (u, c)
                                                                 for k, (u, c) in enumerate(rec.channels)]
        columns = [(u, p, b) for u in a.logic_units for p in range(4) for b in range(4)]
        assert list(zip(ds.logic_unit.values, ds.probe.values, ds.bit.values)) == columns
        for level, dim in (("unit", "analog_column"), ("channel", "analog_column"), ("logic_unit", "logic_column"),
                           ("probe", "logic_column"), ("bit", "logic_column")):
            assert ds[level].dims == (dim,) and ds[level].dtype == np.int32, level
        assert ds.file.values.item() == path
        for v in ("analog", "logic") + COORDS:
            assert ds[v].attrs["long_name"], v
        assert "no physical unit" in ds.analog.attrs["comment"] and "units" not in ds.analog.attrs
        assert ds.attrs == {
            "file": path, "axis": axis, "sample_period": rec.sample_period, "zero_point": rec.zero_point,
            "points": a.points, "points_readable": a.points_readable, "data_ends_early": int(rec.truncated),
        }
        # Keyword and backend_kwargs are one option; CF decoders change nothing.
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", qelbor.TruncatedWarning)
            again = xr.open_dataset(path, engine=ENGINE, backend_kwargs={"axis": axis}, decode_times=False,
                                    mask_and_scale=True)
        with again:
            assert same_bits(again.analog.values, rec.analog)


def test_columns_are_selected_by_their_names_and_coordinates():
    path = fixture_path("rich.mem")
    rec = read(path)
    names = rec.column_names()
    with open_ds(path) as ds:
        for k in (0, 4, len(rec.channels) - 1):
            assert same_bits(ds.analog.sel(analog_column=names[k]).values, rec.analog[:, k])
        assert same_bits(ds.logic.sel(logic_column="logic1_p2b3").values, rec.logic[:, 16 + 11])
        unit = rec.channels[0][0]
        picked = [k for k, (u, _) in enumerate(rec.channels) if u == unit]
        assert same_bits(ds.analog.where(ds.unit == unit, drop=True).values, rec.analog[:, picked])
        # The docs' way to select by the parts: a MultiIndex of them.
        parts = ds.set_index(analog_column=["unit", "channel"], logic_column=["logic_unit", "probe", "bit"])
        for u, c in [pair for pair in rec.channels if pair[0] is not None][:3]:
            assert same_bits(parts.analog.sel(unit=u, channel=c).values, rec.analog[:, rec.channels.index((u, c))])
        assert same_bits(parts.analog.sel(unit=unit).values, rec.analog[:, picked])
        assert same_bits(parts.logic.sel(probe=1, bit=2).values, rec.logic[:, [16 * j + 6 for j in
                                                                                 range(rec.logic.shape[1] // 16)]])
        with pytest.raises(KeyError):
            parts.analog.sel(unit=7, channel=15)
        with pytest.raises(KeyError):
            ds.analog.sel(analog_column="u7c15")


WINDOWS = [
    # time, channel: as NumPy indexes them; contiguous time windows are also qelbor.read's windows
    (slice(5, 12), slice(None)),
    (slice(7, 10), 3),
    (slice(0, 24), [10, 0, 4]),
    (slice(20, 24), slice(2, 9, 3)),
    (slice(None, None, 5), slice(None)),
    (slice(20, 2, -3), 1),
    (7, slice(None)),
    (-1, 2),
    (slice(9, 9), slice(None)),
    ([3, 17, 4], slice(None)),
    ([3, 17, 4], [1, 0]),
    (slice(23, None, -4), [2]),
]


@pytest.mark.parametrize("time,channel", WINDOWS, ids=[str(w) for w in WINDOWS])
def test_windows_are_reads_and_numpy_indexing(time, channel):
    path = fixture_path("rich.mem")
    whole = read(path)
    with open_ds(path) as ds:
        got = ds.isel(time=time, analog_column=channel)
        # isel picks along each dimension on its own, as np.ix_ does.
        picked = np.ix_(time, channel) if isinstance(time, list) and isinstance(channel, list) else (time, channel)
        assert same_bits(np.asarray(got.analog.values), np.asarray(whole.analog[picked]))
        assert same_bits(np.asarray(got.logic.values), np.asarray(whole.logic[time, :]))
        assert same_bits(np.asarray(got.time.values), np.asarray(whole.time[time]))
        if isinstance(time, slice) and time.step is None and time.stop > time.start:
            window = read(path, first=time.start, count=time.stop - time.start)
            assert same_bits(np.asarray(got.analog.values), window.analog[:, channel])
            assert same_bits(got.time.values, window.time)


def test_points_picked_along_both_dimensions_at_once():
    path = fixture_path("rich.mem")
    whole = read(path)
    times, channels = [3, 17, 3, 0], [1, 10, 0, 2]
    with open_ds(path) as ds:
        got = ds.analog.isel(time=xr.DataArray(times, dims="p"), analog_column=xr.DataArray(channels, dims="p"))
        assert same_bits(got.values, whole.analog[times, channels])
        assert same_bits(got.point.values, np.array(times, dtype=np.int64))


def test_opening_decodes_nothing_and_a_window_decodes_its_rows(tmp_path, reads):
    path = str(write_flat(tmp_path / "flat.mem", 3 << 20))
    ds = open_ds(path)
    assert reads == []
    part = ds.analog.isel(time=slice(1_000_000, 1_001_000), analog_column=[1, 5]).values
    assert reads == [(1, 1_000_000, 1000)]
    assert same_bits(part, read(path, first=1_000_000, count=1000).analog[:, [1, 5]])
    ds.logic.isel(time=[2_000_000, 2_000_003]).values
    assert reads[2:] == [(1, 2_000_000, 4)]   # after the read just above
    ds.close()


def test_a_variable_decodes_only_its_own_columns(monkeypatch):
    decoded = []
    plain = qelbor._Opened.read

    def counted(self, axis, first, count, stacklevel, columns=None, logic=True):
        decoded.append((columns, logic))
        return plain(self, axis, first, count, stacklevel, columns, logic)

    monkeypatch.setattr(qelbor._Opened, "read", counted)
    path = fixture_path("rich.mem")
    whole = read(path)
    with open_ds(path) as ds:
        assert same_bits(ds.analog.isel(analog_column=[4, 1, 4]).values, whole.analog[:, [4, 1, 4]])
        assert same_bits(ds.analog.sel(analog_column=whole.column_names()[2]).values, whole.analog[:, 2])
        assert same_bits(ds.logic.isel(logic_column=slice(3, 9)).values, whole.logic[:, 3:9])
    assert decoded[1:] == [([1, 4], False), ([2], False), ([], True)]


@pytest.fixture
def decodes(monkeypatch):
    """(first, analog columns, logic) of every decode of an open recording."""
    done = []
    plain = qelbor._Opened.read

    def counted(self, axis, first, count, stacklevel, columns=None, logic=True):
        done.append((first, None if columns is None else len(columns), logic))
        return plain(self, axis, first, count, stacklevel, columns, logic)

    monkeypatch.setattr(qelbor._Opened, "read", counted)
    return done


def test_analog_and_logic_of_a_window_share_a_decode_when_a_dataset_loads_both(decodes):
    path = fixture_path("long.mem")
    whole = read(path)
    decodes.clear()
    with open_ds(path) as ds:
        # A loop of loads: after two windows, one decode a window.
        for first in range(0, 12000, 2000):
            part = ds[["analog", "logic"]].isel(time=slice(first, first + 2000)).load()
            assert same_bits(part.analog.values, whole.analog[first:first + 2000])
            assert same_bits(part.logic.values, whole.logic[first:first + 2000])
        assert decodes == [(0, 3, False), (0, 0, True), (2000, 3, False), (2000, 0, True),
                           (4000, 3, True), (6000, 3, True), (8000, 3, True), (10000, 3, True)]
        # Then analog alone: one decode still shares; the next decodes its own columns only.
        decodes.clear()
        for first in (20000, 22000, 24000):
            assert same_bits(ds.analog.isel(time=slice(first, first + 2000), analog_column=[0, 2]).values,
                             whole.analog[first:first + 2000, [0, 2]])
        assert decodes == [(20000, 2, True), (22000, 2, False), (24000, 2, False)]
        # Logic asked for first: the pair decodes the analog columns asked for last.
        decodes.clear()
        for first in (30000, 32000, 34000):
            part = ds[["logic", "analog"]].isel(time=slice(first, first + 2000), analog_column=[1]).load()
            assert same_bits(part.analog.values, whole.analog[first:first + 2000, [1]])
            assert same_bits(part.logic.values, whole.logic[first:first + 2000])
        assert decodes == [(30000, 0, True), (30000, 1, False), (32000, 0, True), (32000, 1, False),
                           (34000, 1, True)]
    # dask asks for one variable's chunks, then the other's (in the order of
    # its graph; its threads only blur it): never paired.
    decodes.clear()
    with open_ds(path, chunks={"time": 10000}) as ds, dask.config.set(scheduler="synchronous"):
        for _ in range(3):
            both = ds[["analog", "logic"]].compute()
        assert same_bits(both.analog.values, whole.analog) and same_bits(both.logic.values, whole.logic)
        assert sorted(decodes) == sorted([(f, 3, False) for f in range(0, 40000, 10000)] * 3 +
                                         [(f, 0, True) for f in range(0, 40000, 10000)] * 3)


def test_opening_costs_the_time_index_and_no_more(tmp_path):
    # In a process of its own: its peak resident memory is this call's.
    points = 4 << 20
    path = str(write_flat(tmp_path / "flat.mem", points))
    script = textwrap.dedent("""
        import sys, xarray as xr, qelbor.xarray_backend
        def status(key):
            for line in open('/proc/self/status'):
                if line.startswith(key):
                    return int(line.split()[1]) * 1024
        before = status('VmRSS:')
        ds = xr.open_dataset(sys.argv[1], engine=qelbor.xarray_backend.QelborBackendEntrypoint)
        window = ds.analog.isel(time=slice(3_000_000, 3_010_000)).values
        print(status('VmHWM:') - before, ds.analog.nbytes + ds.logic.nbytes)
    """)
    run = subprocess.run([sys.executable, "-c", script, path], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    grown, arrays = map(int, run.stdout.split())
    print(f"open and a 10,000-point window: peak grew by {grown / 2**20:.1f} MiB; the time index is "
          f"{8 * points / 2**20:.0f} MiB, the arrays {arrays / 2**20:.0f} MiB")
    assert grown < 8 * points + (48 << 20), "more than the time index was made"


def test_every_chunk_is_one_window_read_by_its_own_task(reads):
    path = fixture_path("long.mem")
    whole = read(path)
    reads.clear()
    with open_ds(path, chunks={"time": 7000}) as ds:
        assert ds.analog.data.chunks == ((7000,) * 5 + (5000,), (3,))
        assert reads == []
        with dask.config.set(scheduler="threads"):
            analog = ds.analog.values
        assert sorted(reads) == [(1, first, min(7000, 40000 - first)) for first in range(0, 40000, 7000)]
        assert same_bits(analog, whole.analog)
        with dask.config.set(scheduler="synchronous"):
            assert same_bits(ds.logic.values, whole.logic) and same_bits(ds.point.values, np.arange(40000))


def test_a_pickled_dataset_reads_in_another_process(tmp_path):
    path = str(tmp_path / "rec.mem")
    shutil.copy(fixture_path("long.mem"), path)
    with open_ds(path, axis=1, chunks={"time": 10000}, drop_variables="time") as ds:
        blob = pickle.dumps(ds)
        # Paths, axis and identity: no values travel.
        assert len(blob) < 20000
    (tmp_path / "ds.pickle").write_bytes(blob)
    script = textwrap.dedent("""
        import pickle, sys, dask, numpy as np, qelbor
        ds = pickle.loads(open(sys.argv[1], 'rb').read())
        with dask.config.set(scheduler='processes', num_workers=2):
            analog = ds.analog.values
        rec = qelbor.read(sys.argv[2])
        print(analog.tobytes() == rec.analog.tobytes(), ds.attrs['file'] == sys.argv[2])
    """)
    run = subprocess.run([sys.executable, "-c", script, str(tmp_path / "ds.pickle"), path],
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == ["True", "True"]

    os.utime(path, ns=(1, 1))
    run = subprocess.run([sys.executable, "-c", script, str(tmp_path / "ds.pickle"), path],
                         capture_output=True, text=True, timeout=300)
    assert run.returncode != 0 and "qelbor.FileChangedError" in run.stderr and path in run.stderr


def rewrite(path):
    data = open(path, "rb").read()
    with open(path, "r+b") as f:
        f.write(data)
    # A rewrite within one timestamp tick shows in no time: say the time.
    s = os.stat(path)
    os.utime(path, ns=(s.st_atime_ns, s.st_mtime_ns + 1))


def append(path):
    with open(path, "ab") as f:
        f.write(b"\0" * 16)


def replace(path):
    other = path + ".new"
    shutil.copy(fixture_path("same_1.mem"), other)
    os.replace(other, path)


def cut(path):
    os.truncate(path, os.path.getsize(path) // 2)


CHANGES = [
    (rewrite, "changed"),
    (append, "changed"),
    (replace, "changed"),
    (cut, "changed"),
    (lambda path: os.utime(path, ns=(5, 5)), "changed"),
    (os.remove, "can no longer be found"),
]


@pytest.mark.parametrize("change,why", CHANGES, ids=["rewritten", "appended", "replaced", "cut", "touched", "removed"])
def test_a_file_changed_under_an_open_dataset_is_refused(tmp_path, change, why):
    path = str(tmp_path / "rec.mem")
    shutil.copy(fixture_path("same_0.mem"), path)
    with open_ds(path) as ds, open_ds(path, chunks={"time": 1000}) as chunked:
        first = ds.analog.isel(time=slice(0, 10)).values
        change(path)
        for lazy in (ds.analog, chunked.logic, ds.analog.isel(time=slice(0, 10))):
            refused = f"recording {why} .*since its dataset was opened"
            with pytest.raises(qelbor.FileChangedError, match=refused) as raised:
                lazy.values
            assert raised.value.filename == path
    assert same_bits(first, read(fixture_path("same_0.mem"), count=10).analog)


def test_recordings_of_one_layout_combine():
    paths = [fixture_path(f"same_{k}.mem") for k in range(3)]
    recs = [read(p) for p in paths]
    with xr.open_mfdataset(paths, engine=ENGINE, combine="nested", concat_dim="recording") as ds:
        assert ds.analog.dims == ("recording", "time", "analog_column") and ds.sizes["recording"] == 3
        assert same_bits(ds.analog.values, np.stack([r.analog for r in recs]))
        assert same_bits(ds.logic.values, np.stack([r.logic for r in recs]))
        assert same_bits(ds.time.values, recs[0].time)
        assert ds.unit.dims == ("analog_column",) and ds.attrs["file"] == paths[0]
        assert list(ds.file.values) == paths and ds.file.dims == ("recording",)


def test_recordings_that_differ_combine_by_xarrays_alignment():
    # other_points.mem has one point more; other_unit.mem other analog columns.
    paths = [fixture_path(n) for n in ("same_0.mem", "other_points.mem", "other_unit.mem")]
    recs = [read(p) for p in paths]
    with xr.open_mfdataset(paths, engine=ENGINE, combine="nested", concat_dim="recording") as ds:
        assert ds.sizes["time"] == 3001 and same_bits(ds.time.values, recs[1].time)
        assert list(ds.analog_column.values) == ["u0c0", "u0c1", "u1c0", "u1c1"]
        # Each column's parts, from the recordings that have it.
        assert list(ds.unit.values) == [0, 0, 1, 1] and list(ds.channel.values) == [0, 1, 0, 1]
        got = ds.analog.values
        # The shorter recording is padded with NaN; columns it lacks are NaN.
        assert same_bits(got[0, :3000, :2], recs[0].analog) and np.isnan(got[0, 3000]).all()
        assert np.isnan(got[0, :, 2:]).all() and same_bits(got[1, :, :2], recs[1].analog)
        assert same_bits(got[2, :3000, 2:], recs[2].analog) and list(ds.file.values) == paths
    with pytest.raises(ValueError, match="cannot align|cannot be aligned|exact"):
        xr.open_mfdataset(paths[:2], engine=ENGINE, combine="nested", concat_dim="recording", join="exact")
    # preprocess= as for any engine.
    with xr.open_mfdataset(paths[:2], engine=ENGINE, combine="nested", concat_dim="recording",
                           preprocess=lambda d: d.isel(time=slice(0, 100))) as cut:
        assert cut.sizes["time"] == 100 and same_bits(cut.analog.values[1], recs[1].analog[:100])


ROUND_TRIPS = [("rich.mem", 1), ("rich.mem", 2), ("analog_only.mem", 1), ("logic_only.mem", 1), ("cut.mem", 1)]


@pytest.mark.parametrize("name,axis", ROUND_TRIPS, ids=[f"{n}-{a}" for n, a in ROUND_TRIPS])
def test_zarr_and_netcdf_store_a_dataset_as_it_is_opened(tmp_path, name, axis):
    path = fixture_path(name)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", qelbor.TruncatedWarning)
        ds, chunked = open_ds(path, axis=axis), open_ds(path, axis=axis, chunks={"time": 5})
    with ds, chunked:
        expected = ds.load()
        stored = [(chunked.to_zarr, xr.open_zarr, "rec.zarr"), (chunked.to_netcdf, xr.open_dataset, "rec.nc"),
                  (ds.to_netcdf, xr.open_dataset, "whole.nc")]
        for store, load, where in stored:
            store(tmp_path / where)
            with load(tmp_path / where) as back:
                back = back.load()
                xr.testing.assert_identical(back, expected)
                assert set(back.indexes) == set(expected.indexes), where
                for v in expected.variables:
                    got, was = back[v].values, expected[v].values
                    # Names are Python strings: those compare; numbers by their bits.
                    # (No names at all come back as floats, by xarray's rule for them.)
                    if was.dtype != object:
                        assert same_bits(got, was), (where, v)
                    elif was.size:
                        assert got.dtype == object and got.tolist() == was.tolist(), (where, v)
                    else:
                        assert got.shape == (0,), (where, v)


def test_a_recording_is_recognised_by_its_marks(tmp_path):
    engine = QelborBackendEntrypoint()
    marked = tmp_path / "capture.dat"
    shutil.copy(fixture_path("rich.mem"), marked)
    (tmp_path / "notes.txt").write_text("HW but no recording")
    (tmp_path / "broken.mem").write_bytes(b"\0" * 2048)
    os.mkfifo(tmp_path / "pipe.dat")
    assert engine.guess_can_open(str(marked)) and engine.guess_can_open(marked)
    assert engine.guess_can_open(fixture_path("not_r4t0.mem"))   # by its name: opening it says why
    assert engine.guess_can_open(str(tmp_path / "broken.mem"))
    assert engine.guess_can_open(str(tmp_path / "missing.mem"))
    for other in ("notes.txt", "pipe.dat", "missing.nc", "."):
        assert not engine.guess_can_open(str(tmp_path / other)), other
    assert not engine.guess_can_open(object())
    not_r4t0 = bytearray(marked.read_bytes())
    not_r4t0[24:27] = b"XXX"
    (tmp_path / "other.dat").write_bytes(bytes(not_r4t0))
    assert not engine.guess_can_open(str(tmp_path / "other.dat"))


def test_the_engine_is_registered_and_picked_by_the_marks(tmp_path):
    found = [e for e in importlib.metadata.entry_points(group="xarray.backends") if e.name == "qelbor"]
    assert [e.load() for e in found] == [QelborBackendEntrypoint]
    assert "qelbor" in xr.backends.list_engines()
    marked = tmp_path / "capture.dat"
    shutil.copy(fixture_path("rich.mem"), marked)
    with xr.open_dataset(marked) as ds:
        assert same_bits(ds.analog.values, read(fixture_path("rich.mem")).analog)


ERRORS = [
    ("rich.mem", {"axis": 3}),
    ("rich.mem", {"axis": True}),
    ("long.mem", {"axis": 2}),
    ("no_points.mem", {}),
    ("no_data.mem", {}),
    ("not_wave.mem", {}),
    ("short.mem", {}),
    ("missing.mem", {}),
]


@pytest.mark.parametrize("name,args", ERRORS, ids=[f"{n}-{a}" for n, a in ERRORS])
def test_errors_are_those_of_read(name, args):
    path = fixture_path(name)
    with pytest.raises(qelbor.QelborError) as expected:
        qelbor.read(path, **args)
    with pytest.raises(type(expected.value)) as got:
        open_ds(path, **args)
    assert str(got.value) == str(expected.value)


class FailingFile(io.BytesIO):
    """A recording in a file object whose reads from byte ``fails_at`` on
    raise EIO once it is set."""

    fails_at = None

    def readinto(self, buffer):
        if self.fails_at is not None and self.tell() >= self.fails_at:
            raise OSError(errno.EIO, os.strerror(errno.EIO))
        return super().readinto(buffer)


def failed(call):
    try:
        call()
    except Exception as error:   # what each door raises, compared below
        return type(error), str(error)
    return None


def test_values_that_cannot_be_read_raise_what_a_read_of_the_recording_raises():
    data = open(fixture_path("long.mem"), "rb").read()
    at = len(data) * 3 // 4   # past the open's reads, in the data of the last chunks
    source = FailingFile(data)
    with qelbor.open(source) as rec:
        source.fails_at = at
        expected = failed(lambda: rec.read(first=30000, count=10000))
    assert expected is not None and issubclass(expected[0], OSError)
    for chunks in (None, {"time": 5000}):
        source = FailingFile(data)
        with open_ds(source, chunks=chunks) as ds:
            source.fails_at = at
            with dask.config.set(scheduler="threads"):
                assert failed(lambda: ds.analog.isel(time=slice(30000, 40000)).values) == expected, chunks


def test_qelbor_works_without_xarray_and_the_backend_says_what_to_install():
    script = textwrap.dedent("""
        import sys
        sys.modules['xarray'] = None   # as if not installed
        import qelbor
        print(qelbor.read(sys.argv[1]).points_read)
        try:
            import qelbor.xarray_backend
        except ImportError as error:
            print(error)
    """)
    run = subprocess.run([sys.executable, "-c", script, fixture_path("rich.mem")], capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 0, run.stderr
    count, message = run.stdout.strip().split("\n")
    assert count == "24"
    assert "pip install 'qelbor[xarray]'" in message and "apt-get install python3-xarray" in message
