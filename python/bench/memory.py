#!/usr/bin/env python3
"""Memory of the qelbor package, as figures (not a test):

- the peak resident memory of one read of a large recording, less what was
  resident before it, against the size of the arrays it returns;
- resident memory over 50 full reads of a 100 MB recording;
- four threads reading four recordings against one thread reading them in
  turn (the GIL is released while a recording is read);
- the peak of an info and of a pickle of a recording of many one-point
  blocks over HTTP (a local server of byte ranges) against a path's.

    python bench/memory.py --writer BUILD/python/qelbor_python_fixtures [--dir DIR] [--points N]

Run it with the Python that has the package (e.g. the test venv,
BUILD/python/venv/bin/python). The recordings are written with the tests'
writer into DIR (default: a temporary directory) and removed at the end.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import textwrap

FLAT_POINTS = 5 << 20   # 18 bytes a point: 94 MB
BYTES_PER_POINT = 8 + 8 * 8 + 16   # time, eight analog columns, sixteen logic columns


def run(script, *args):
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(script), *args], check=True,
                         capture_output=True, text=True)
    return out.stdout.strip()


PEAK = """
import sys, qelbor
def status(key):
    for line in open('/proc/self/status'):
        if line.startswith(key):
            return int(line.split()[1]) * 1024
before = status('VmRSS:')
rec = qelbor.read(sys.argv[1])
peak = status('VmHWM:')
arrays = rec.time.nbytes + rec.analog.nbytes + rec.logic.nbytes
print(before, peak, arrays)
"""

FLAT = """
import sys, qelbor
def rss():
    for line in open('/proc/self/status'):
        if line.startswith('VmRSS:'):
            return int(line.split()[1]) * 1024
values = []
for k in range(50):
    rec = qelbor.read(sys.argv[1])
    del rec
    values.append(rss())
print(min(values[4:]), max(values[4:]), values[0])
"""

THREADS = """
import sys, threading, time, qelbor
paths = sys.argv[1:]
qelbor.read(paths[0])
t = time.perf_counter()
for p in paths:
    qelbor.read(p)
serial = time.perf_counter() - t
threads = [threading.Thread(target=qelbor.read, args=(p,)) for p in paths]
t = time.perf_counter()
for th in threads: th.start()
for th in threads: th.join()
parallel = time.perf_counter() - t
print(serial, parallel)
"""

# The peak resident memory of an info, or of an open and its pickle, of a
# path or of a URL served by the tests' server of byte ranges.
OVER_HTTP = """
import sys, pickle, qelbor
import fsspec.implementations.http   # in both, before the count: the modules are no open's
sys.path.insert(0, sys.argv[4])
def status(key):
    for line in open('/proc/self/status'):
        if line.startswith(key):
            return int(line.split()[1]) * 1024
target = sys.argv[1]
if sys.argv[2] == 'url':
    from test_places import Served
    import os
    target = Served(os.path.dirname(target)).url(os.path.basename(target))
before = status('VmRSS:')
if sys.argv[3] == 'info':
    qelbor.info(target)
else:
    pickle.dumps(qelbor.open(target))
print(status('VmHWM:') - before)
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--writer", required=True, help="the tests' fixture program (qelbor_python_fixtures)")
    parser.add_argument("--dir", help="where to write the recordings")
    parser.add_argument("--points", type=int, default=20 << 20,
                        help="points of the large recording (default 20 Mi: 377 MB, 1.8 GB of arrays)")
    parser.add_argument("--blocks", type=int, default=4_000_000,
                        help="one-point blocks of the recording read over HTTP (default 4,000,000: 392 MB)")
    args = parser.parse_args()
    mib = 1 << 20
    with tempfile.TemporaryDirectory(dir=args.dir) as where:
        large = os.path.join(where, "large.mem")
        flat = os.path.join(where, "flat.mem")
        subprocess.run([args.writer, "--flat", large, str(args.points)], check=True)
        subprocess.run([args.writer, "--flat", flat, str(FLAT_POINTS)], check=True)

        before, peak, arrays = map(int, run(PEAK, large).split())
        print(f"peak of one read: {args.points} points, file {os.path.getsize(large) / mib:.0f} MiB, "
              f"arrays {arrays / mib:.1f} MiB; peak resident less resident before {(peak - before) / mib:.1f} MiB "
              f"= {(peak - before) / arrays:.4f} x the arrays ({(peak - before - arrays) / mib:+.1f} MiB)")

        low, high, first = map(int, run(FLAT, flat).split())
        print(f"50 reads of {os.path.getsize(flat) / mib:.0f} MiB ({FLAT_POINTS * BYTES_PER_POINT / mib:.0f} MiB of "
              f"arrays each): resident over reads 5-50 from {low / mib:.1f} to {high / mib:.1f} MiB "
              f"(varies by {(high - low) / mib:.1f} MiB; {first / mib:.1f} MiB after the first)")

        blocks = os.path.join(where, "blocks.mem")
        subprocess.run([args.writer, "--flat", blocks, str(args.blocks), "1"], check=True)
        tests = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests")
        for call in ("info", "pickle"):
            path_peak, url_peak = (int(run(OVER_HTTP, blocks, kind, call, tests)) for kind in ("path", "url"))
            print(f"{call} of {args.blocks:,} blocks: peak resident over HTTP {url_peak / mib:.0f} MiB, of a path "
                  f"{path_peak / mib:.0f} MiB ({url_peak / path_peak:.2f} x)")

        copies = []
        for k in range(4):
            copy = os.path.join(where, f"copy{k}.mem")
            subprocess.run([args.writer, "--flat", copy, str(FLAT_POINTS)], check=True)
            copies.append(copy)
        for threads in ("1", ""):
            env = dict(os.environ)
            env.pop("QELBOR_THREADS", None)
            if threads:
                env["QELBOR_THREADS"] = threads
            out = subprocess.run([sys.executable, "-c", textwrap.dedent(THREADS), *copies], check=True,
                                 capture_output=True, text=True, env=env).stdout
            serial, parallel = map(float, out.split())
            label = "QELBOR_THREADS=1" if threads else "the decoder's own threads"
            print(f"four reads of 94 MB, {label}: one thread in turn / four threads at once = "
                  f"{serial / parallel:.2f}")


if __name__ == "__main__":
    main()
