# A read the system fails is an error in every door, never zeros: the
# process runs with tests/failing_reads.cpp preloaded, which fails reads of
# one file's bytes with EIO once QELBOR_FAIL_FILE names it.
import errno
import os
import shutil
import struct

import pytest

import qelbor
from conftest import fixture_path, need

BLOCK_TAG = b"LXIIWBLK"
HEADER_AND_RECORD = 80   # a block's points follow its header and point record
POINT_BYTES = 6          # the fixture's three sample words a point

if "failing_reads" not in os.environ.get("LD_PRELOAD", ""):
    pytest.fail("run with the failing-reads shim preloaded (CTest's python_read_failure does)",
                pytrace=False)


@pytest.fixture
def recording(tmp_path):
    """A fresh copy of a recording of several blocks: too new for the block
    index, so every door reads its headers itself."""
    path = tmp_path / "blocks.mem"
    shutil.copyfile(fixture_path("same_0.mem"), path)
    data = path.read_bytes()
    headers = []
    at = data.find(BLOCK_TAG)
    while at >= 0:
        headers.append(at)
        at = data.find(BLOCK_TAG, at + 1)
    assert len(headers) >= 3
    last_points = struct.unpack_from("<I", data, headers[-1] + 32 + 26)[0]
    places = {
        "first window": headers[0] + HEADER_AND_RECORD,
        "last window": headers[-1] + HEADER_AND_RECORD + POINT_BYTES * last_points - 8,
        "block header": headers[1],
    }
    yield str(path), places
    os.environ.pop("QELBOR_FAIL_FILE", None)


def fail_reads(path, at):
    os.environ["QELBOR_FAIL_FROM"] = str(at)
    os.environ["QELBOR_FAIL_TO"] = str(at + 8)
    os.environ["QELBOR_FAIL_FILE"] = path


def last_points(path):
    return qelbor.read(path, first=2900, count=100)


def xarray_values(path):
    xr = need("xarray", "python3-xarray")
    with xr.open_dataset(path, engine="qelbor") as ds:
        return ds.analog.values


def dask_chunks(path):
    xr = need("xarray", "python3-xarray")
    need("dask", "python3-dask")
    with xr.open_dataset(path, engine="qelbor", chunks={"time": 500}) as ds:
        return ds.analog.sum("time").compute(scheduler="threads")


def recording_file(path):
    with qelbor.open(path) as rec:
        return rec.read()


# Each door, and the places its reads touch: the block headers are read
# when a recording is opened, the points only by what decodes them.
DOORS = {
    "read": (qelbor.read, {"first window", "last window", "block header"}),
    "read of the last points": (last_points, {"last window", "block header"}),
    "windows": (lambda p: list(qelbor.windows(p, 1000)), {"first window", "last window", "block header"}),
    "RecordingFile.read": (recording_file, {"first window", "last window", "block header"}),
    "info": (qelbor.info, {"block header"}),
    "xarray": (xarray_values, {"first window", "last window", "block header"}),
    "dask chunks": (dask_chunks, {"first window", "last window", "block header"}),
}


@pytest.mark.parametrize("place", ["first window", "last window", "block header"])
@pytest.mark.parametrize("door", list(DOORS))
def test_a_failed_read_raises_read_error_with_errno_and_filename(recording, door, place):
    path, places = recording
    call, touches = DOORS[door]
    fail_reads(path, places[place])
    if place not in touches:
        call(path)   # reads nothing there
        return
    with pytest.raises(qelbor.ReadError) as caught:
        call(path)
    e = caught.value
    assert isinstance(e, OSError) and isinstance(e, qelbor.QelborError)
    assert e.errno == errno.EIO and e.filename == path
    # Where the failed read started: at or before the bad bytes, past the
    # file's header.
    assert 1024 <= e.offset <= places[place]
    assert str(e) == f"{path}: cannot read at byte {e.offset}: {os.strerror(errno.EIO)}"
    assert e.module_message == "Data Error."


def test_the_same_reads_go_through_once_the_disk_is_well(recording):
    path, _ = recording
    os.environ.pop("QELBOR_FAIL_FILE", None)
    for door, (call, _) in DOORS.items():
        call(path)


@pytest.mark.parametrize("door", [d for d in DOORS if "first window" in DOORS[d][1]])
def test_data_that_end_before_the_opened_size_raise_file_changed_never_zeros(recording, door):
    # The file seems to end inside the first window's points while fstat
    # still gives its whole size: a disk read cut short, a file cut since.
    path, places = recording
    call, _ = DOORS[door]
    fail_reads(path, places["first window"])
    os.environ["QELBOR_FAIL_AS_END"] = "1"
    try:
        with pytest.raises(qelbor.FileChangedError, match="changed since it was opened") as caught:
            call(path)
        assert caught.value.filename == path
    finally:
        os.environ.pop("QELBOR_FAIL_AS_END", None)
