"""The export benchmark's floors that Python writes, from the arrays of a
version 7.3 export (read first, not timed): h5py writing them as contiguous
datasets, and SciPy's savemat writing them as a version 5 MAT-file, each
file synced to disk and then removed.

Usage: export_floors.py MAT73 DIR
Prints "QBENCH hdf5 SECONDS BYTES" and "QBENCH savemat SECONDS BYTES".
"""
import os
import sys
import time

try:
    import h5py
    import scipy.io
except ImportError as e:
    sys.exit("export_floors.py needs h5py and SciPy (Debian: apt-get install python3-h5py python3-scipy): %s" % e)

source, directory = sys.argv[1], sys.argv[2]
with h5py.File(source, "r") as f:
    # HDF5 holds MATLAB's rows x columns as columns x rows.
    arrays = {name: f[name][()].T for name in ("time", "analog", "logic")}


def synced(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)
    return os.path.getsize(path)


def measure(name, write):
    path = os.path.join(directory, "floor-" + name)
    start = time.perf_counter()
    write(path)
    size = synced(path)
    seconds = time.perf_counter() - start
    os.remove(path)
    print("QBENCH %s %.9f %d" % (name, seconds, size), flush=True)


def hdf5(path):
    with h5py.File(path, "w") as f:
        for name, a in arrays.items():
            f.create_dataset(name, data=a.T)   # contiguous, as qelbor lays them out


def savemat(path):
    scipy.io.savemat(path, arrays, do_compression=False)


measure("hdf5", hdf5)
measure("savemat", savemat)
