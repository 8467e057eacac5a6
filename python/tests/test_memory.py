# Fifty full reads of a 100 MB recording: NumPy frees each read's arrays with
# the last reference to them (resident memory stays flat), and every read
# gives the same values.
import gc

import numpy as np

import qelbor
from conftest import write_flat

POINTS = 5 << 20   # 18 bytes a point: 94 MB of samples, 440 MiB of arrays


def resident_mib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    raise RuntimeError("no VmRSS in /proc/self/status")


def test_fifty_reads_keep_resident_memory_flat(tmp_path):
    path = write_flat(tmp_path / "flat.mem", POINTS)
    p = np.arange(POINTS, dtype=np.int64)
    words = [(p * 7 + r * 1031) % 65536 for r in range(9)]
    analog = np.stack(words[:8], axis=1).astype(np.float64)
    logic = np.stack([(words[8] >> b) & 1 for b in range(16)], axis=1).astype(np.uint8)
    time = p.astype(np.float64) * 1e-3
    del p, words
    gc.collect()

    resident = []
    for k in range(50):
        rec = qelbor.read(path)
        if k in (0, 49):
            assert rec.analog.shape == (POINTS, 8) and rec.logic.shape == (POINTS, 16)
            assert np.array_equal(rec.analog, analog) and np.array_equal(rec.logic, logic)
            assert np.array_equal(rec.time, time)
        del rec
        resident.append(resident_mib())
    growth = max(resident[4:]) - min(resident[4:])
    print(f"resident memory over reads 5 to 50 varies by {growth:.1f} MiB (arrays: 440 MiB a read)")
    assert growth < 64, f"resident memory grew by {growth:.1f} MiB over 45 reads: arrays are kept alive"
