"""MAT-files of `qelbor export` read by SciPy's loadmat (version 5) and by
h5py (version 7.3), compared bit for bit with the module's outputs for the
same call, which qelbor_cli_fixtures wrote beside the recordings.

Usage: test_mat.py QELBOR FIXTUREDIR
"""
import json
import os
import subprocess
import sys
import tempfile

try:
    import numpy as np
    import scipy.io
    import h5py
except ImportError as e:
    sys.exit("test_mat.py needs NumPy, SciPy and h5py (Debian: apt-get install python3-numpy python3-scipy "
             "python3-h5py, or scripts/install-deps.sh as root); running %s: %s" % (sys.executable, e))

QELBOR, FIXTURES = sys.argv[1], sys.argv[2]
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL", what)


def same_bits(a, b):
    a, b = np.asarray(a), np.asarray(b)
    return a.shape == b.shape and a.dtype == b.dtype and a.tobytes() == b.tobytes()


def expected(case):
    """The module's outputs for the case, as Qelbor's MATLAB shapes."""
    base = os.path.join(FIXTURES, case["name"])
    rows, k, l = case["rows"], case["analogColumns"], case["logicColumns"]
    time = np.fromfile(base + ".time", "<f8").reshape((rows, 1), order="F")
    analog = np.fromfile(base + ".analog", "<f8").reshape((rows, k), order="F") if k else np.zeros((0, 0))
    logic = np.fromfile(base + ".logic", "u1").reshape((rows, l), order="F") if l else np.zeros((0, 0))
    return time, analog, logic


def export(case, directory, *extra):
    out = os.path.join(directory, case["name"] + ".mat")
    args = [QELBOR, "export", os.path.join(FIXTURES, case["recording"]), "--quiet", "--format", "mat", "-o", out,
            "--axis", str(case["axis"]),
            "--first", str(case["first"])]
    if case["count"]:
        args += ["--count", str(case["count"])]
    for unit, channel in case["channels"]:
        args += ["--channel", "%d:%d" % (unit, channel)]
    r = subprocess.run(args + list(extra), capture_output=True, text=True)
    check(r.returncode == case["status"], "%s %s: exit status %d, expected %d: %s"
          % (case["name"], " ".join(extra), r.returncode, case["status"], r.stderr))
    return out


def h5_matrix(f, name):
    """A numeric variable of a version 7.3 file in MATLAB's shape (HDF5 holds it transposed)."""
    d = f[name]
    if d.attrs.get("MATLAB_empty", 0):
        # An empty array is stored as its dimensions.
        dtype = np.uint8 if d.attrs["MATLAB_class"] == b"uint8" else np.float64
        return np.zeros(tuple(int(n) for n in d[()]), dtype)
    return d[()].T


def check_73(case, path, label):
    time, analog, logic = expected(case)
    with h5py.File(path, "r") as f:
        check(set(f.keys()) == {"time", "analog", "logic", "channelMap", "probeFlags", "recording"},
              "%s: variables %s" % (label, sorted(f.keys())))
        check(f["time"].attrs["MATLAB_class"] == b"double", "%s: time is not a double" % label)
        check(same_bits(h5_matrix(f, "time"), time), "%s: time differs" % label)
        check(same_bits(h5_matrix(f, "analog"), analog), "%s: analog differs" % label)
        if logic.size or case["logicColumns"]:
            check(f["logic"].attrs["MATLAB_class"] == b"uint8", "%s: logic is not uint8" % label)
        check(same_bits(h5_matrix(f, "logic"), logic), "%s: logic differs" % label)
        # The data variables are fixed-size contiguous datasets, however small
        # the windows they were written in.
        for name in ("time", "analog", "logic"):
            if not f[name].attrs.get("MATLAB_empty", 0):
                check(f[name].chunks is None and f[name].maxshape == f[name].shape,
                      "%s: %s is chunked %s or growable" % (label, name, f[name].chunks))
        check(f["channelMap"].dtype == np.uint16 and f["channelMap"].shape == (16, 8)
              and f["channelMap"].attrs["MATLAB_class"] == b"char" and f["channelMap"].attrs["MATLAB_int_decode"] == 2,
              "%s: channelMap is not MATLAB's char 8 x 16" % label)
        rec = f["recording"]
        check(rec["axis"][()].item() == case["axis"] and rec["firstPoint"][()].item() == case["first"],
              "%s: recording.axis / firstPoint" % label)
        fields = [b"".join(name).decode() for name in rec.attrs["MATLAB_fields"]]
        check(rec.attrs["MATLAB_class"] == b"struct" and fields == ["axis", "firstPoint", "samplePeriod", "zeroPoint",
                                                                    "analogChannels", "logicUnits"],
              "%s: recording's MATLAB_fields %s" % (label, fields))


def check_5(case, path, label):
    time, analog, logic = expected(case)
    m = scipy.io.loadmat(path)
    names = {k for k in m if not k.startswith("__")}
    check(names == {"time", "analog", "logic", "channelMap", "probeFlags", "recording"},
          "%s: variables %s" % (label, sorted(names)))
    # loadmat gives a 0 x 1 or 0 x n matrix as it was written; an empty one as 0 x 0.
    check(same_bits(m["time"].reshape(time.shape), time), "%s: time differs" % label)
    check(same_bits(m["analog"].reshape(analog.shape), analog), "%s: analog differs" % label)
    check(same_bits(m["logic"].reshape(logic.shape) if logic.size else m["logic"].astype(logic.dtype).reshape(logic.shape),
                    logic), "%s: logic differs" % label)
    check(m["analog"].dtype == np.float64 and (m["logic"].dtype == np.uint8) == bool(case["logicColumns"]),
          "%s: classes %s %s" % (label, m["analog"].dtype, m["logic"].dtype))
    rec = m["recording"][0, 0]
    check(rec["axis"].item() == case["axis"] and rec["firstPoint"].item() == case["first"],
          "%s: recording.axis / firstPoint" % label)
    channels = rec["analogChannels"]
    check(channels.shape == ((case["analogColumns"], 2) if case["analogColumns"] else (0, 0)),
          "%s: recording.analogChannels is %s" % (label, channels.shape))
    if case["channels"]:
        check([tuple(r) for r in channels.astype(int)] == sorted(tuple(c) for c in case["channels"]),
              "%s: recording.analogChannels %s" % (label, channels.tolist()))
    check(len(m["channelMap"]) == 8 and all(len(r) == 16 for r in m["channelMap"]), "%s: channelMap" % label)


with tempfile.TemporaryDirectory() as directory:
    cases = json.load(open(os.path.join(FIXTURES, "cases.json")))["cases"]
    for case in cases:
        path = export(case, directory)
        check_73(case, path, case["name"] + " (7.3)")
        # Windows of a few points join without a seam.
        windowed = export(case, directory, "--force", "--window-points", "1")
        check_73(case, windowed, case["name"] + " (7.3, windows of 1 point)")
        path5 = export(case, directory, "--force", "--mat-version", "5")
        check_5(case, path5, case["name"] + " (5)")
        check(sorted(os.listdir(directory)) == [case["name"] + ".mat"], "%s: files left: %s"
              % (case["name"], os.listdir(directory)))
        os.remove(path5)
    print("%d cases, %d failures" % (len(cases), len(failures)))

sys.exit(1 if failures else 0)
