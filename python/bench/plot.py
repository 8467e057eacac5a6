#!/usr/bin/env python3
"""qelbor.plot against Matplotlib's plot of every point, as figures (not a
test), each in a process of its own on the Agg backend, drawn to PNG at
Matplotlib's default figure size:

- qelbor.plot of a whole recording (its first envelope builds the summary):
  seconds and peak resident memory;
- Matplotlib's plot of every point of every analog column of a recording of
  the same shape (``--every-points``, by default the whole one);
- a zoom in qelbor.plot: the x-limits set to a random tenth or less of the
  axis, then drawn, median of 20, against a full qelbor.read (median of 3),
  and Matplotlib's own part of it, the same figure drawn again unchanged
  (median of 20): the floor of a zoom;
- with ``--busy N``, the same while N processes spin on the cores.

    python bench/plot.py --writer BUILD/python/qelbor_python_fixtures [--dir DIR]
        [--points N] [--blocks B] [--every-points M] [--busy N]

The recordings (18 bytes a point: eight analog channels and a logic unit of
four probes, the benchmark's shape) are written with the tests' writer into
DIR and removed at the end. Run it with the Python that has the package.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import textwrap

R1_POINTS = 29_824_448
R1_BLOCKS = 64

PEAK = """
def peak():
    for line in open('/proc/self/status'):
        if line.startswith('VmHWM:'):
            return int(line.split()[1]) * 1024
"""

QELBOR_PLOT = PEAK + """
import sys, time, matplotlib
matplotlib.use('Agg')
import matplotlib.pyplot as plt
import qelbor
start = time.perf_counter()
fig, ax = plt.subplots()
qelbor.plot(sys.argv[1], ax, logic=False)
fig.savefig(sys.argv[2])
print(time.perf_counter() - start, peak())
"""

EVERY_POINT = PEAK + """
import sys, time, matplotlib
matplotlib.use('Agg')
import matplotlib.pyplot as plt
import qelbor
start = time.perf_counter()
fig, ax = plt.subplots()
rec = qelbor.read(sys.argv[1], logic=False)
for k in range(rec.analog.shape[1]):
    ax.plot(rec.time, rec.analog[:, k])
fig.savefig(sys.argv[2])
print(time.perf_counter() - start, peak())
"""

ZOOMS = PEAK + """
import random, statistics, sys, time, matplotlib
matplotlib.use('Agg')
import matplotlib.pyplot as plt
import qelbor
fig, ax = plt.subplots()
qelbor.plot(sys.argv[1], ax, logic=False)
fig.canvas.draw()
info = qelbor.info(sys.argv[1]).axis(1)
span = info.last_time - info.first_time
random.seed(7)
seconds, again = [], []
for _ in range(20):
    width = span * random.uniform(1e-6, 0.1)
    left = info.first_time + random.uniform(0, span - width)
    start = time.perf_counter()
    ax.set_xlim(left, left + width)
    fig.canvas.draw()
    seconds.append(time.perf_counter() - start)
    # Matplotlib's own part: the same lines drawn again, nothing read.
    start = time.perf_counter()
    fig.canvas.draw()
    again.append(time.perf_counter() - start)
full = []
for _ in range(3):
    start = time.perf_counter()
    qelbor.read(sys.argv[1])
    full.append(time.perf_counter() - start)
print(statistics.median(seconds), max(seconds), statistics.median(full), statistics.median(again))
"""


def run(script, *args):
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(script), *args], check=True,
                         capture_output=True, text=True)
    return [float(v) for v in out.stdout.split()]


def measure(directory, r1, every, label):
    png = os.path.join(directory, "plot.png")
    seconds, peak = run(QELBOR_PLOT, r1, png)
    every_seconds, every_peak = run(EVERY_POINT, every, png)
    median, worst, full, floor = run(ZOOMS, r1, png)
    print(f"{label}: qelbor.plot {seconds:.2f} s, peak {peak / 2**20:.0f} MiB; "
          f"every point {every_seconds:.2f} s, peak {every_peak / 2**20:.0f} MiB; "
          f"ratio {seconds / every_seconds:.4f} (time), {peak / every_peak:.4f} (memory)")
    print(f"{label}: zoom median {median * 1e3:.1f} ms (worst {worst * 1e3:.1f} ms), full read {full:.2f} s: "
          f"ratio {median / full:.4f}; Matplotlib's own draw of it {floor * 1e3:.1f} ms, "
          f"the rest {(median - floor) / full:.4f} of the full read")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--writer", required=True)
    parser.add_argument("--dir")
    parser.add_argument("--points", type=int, default=R1_POINTS)
    parser.add_argument("--blocks", type=int, default=R1_BLOCKS)
    parser.add_argument("--every-points", type=int, help="points of the recording plotted point by point")
    parser.add_argument("--busy", type=int, default=0, help="also measure beside N spinning processes")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(dir=args.dir) as directory:
        r1 = os.path.join(directory, "r1.mem")
        block = -(-args.points // args.blocks)
        subprocess.run([args.writer, "--flat", r1, str(args.points), str(block)], check=True)
        every = r1
        if args.every_points and args.every_points != args.points:
            every = os.path.join(directory, "every.mem")
            subprocess.run([args.writer, "--flat", every, str(args.every_points),
                            str(-(-args.every_points // args.blocks))], check=True)
            print(f"every point plotted of {args.every_points:,} points (qelbor.plot: {args.points:,})")
        measure(directory, r1, every, "quiet")
        if args.busy:
            spinning = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(args.busy)]
            try:
                measure(directory, r1, every, f"busy ({args.busy} spinning)")
            finally:
                for p in spinning:
                    p.kill()
                    p.wait()


if __name__ == "__main__":
    main()
