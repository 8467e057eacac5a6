#!/usr/bin/env python3
"""Loads both time axes of a recording with the qelbor package, prints a
short summary and saves a plot of the analog traces and the logic bits.

    python3 examples/plot_demo.py [RECORDING [PNG]]

RECORDING defaults to build/examples/demo.mem (written by the build:
cmake --build build --target qelbor_demo_recording), PNG to the recording's
name with "-python.png". Draws headless (matplotlib's Agg backend).
"""

import math
import sys
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import qelbor  # noqa: E402


def seconds_text(v):
    if math.isnan(v):
        return "-"
    if v == 0:
        return "0 s"
    if abs(v) < 1e-3:
        return f"{v:g} s ({v * 1e6:g} us)"
    if abs(v) < 1:
        return f"{v:g} s ({v * 1e3:g} ms)"
    return f"{v:g} s"


def summarize(rec):
    """Prints what one time axis holds; gives the names of its traces and bits."""
    n = rec.points_read
    t = rec.time
    print(
        f"Time axis {rec.axis}: {n} points, sample period {seconds_text(rec.sample_period)}, "
        f"from {seconds_text(t[0])} to {seconds_text(t[-1])}, a span of {seconds_text(t[-1] - t[0])}"
    )
    names = [f"unit {u} channel {c}" if u is not None else f"column {k} (no channel)"
             for k, (u, c) in enumerate(rec.channels)]
    for k, name in enumerate(names):
        column = rec.analog[:, k]
        print(f"  analog column {k + 1:2d}: {name:<18s} min {column.min():10.4f}  max {column.max():10.4f}")
    bits, bit_names = [], []
    if not rec.probes:
        print("  no logic probe in use")
    else:
        print(f"  logic probes in use: {', '.join(map(str, rec.probes))} ({rec.logic.shape[1]} logic columns)")
        # Probe l, bit m of the first logic unit is logic column 4*l + m.
        for probe in rec.probes:
            for bit in range(4):
                bits.append(4 * probe + bit)
                bit_names.append(f"probe {probe} bit {bit}")
    return names, bits, bit_names


def nice_step(raw):
    """A step of 1, 2 or 5 times a power of ten, near raw."""
    p = 10 ** math.floor(math.log10(raw))
    m = raw / p
    return p * (1 if m < 1.5 else 2 if m < 3.5 else 5 if m < 7.5 else 10)


def steps(t, v):
    """The corners of a step plot of v over t, drawn from its changes only."""
    change = np.flatnonzero(np.diff(v)) + 1
    x = np.concatenate([[t[0]], np.repeat(t[change], 2), [t[-1]]])
    y = np.repeat(v[np.concatenate([[0], change])], 2)
    return x, y


def plot(read, recording, png):
    panels = [("analog", r) for r in read if r[0].analog.shape[1]]
    panels += [("logic", r) for r in read if r[2]]
    t0 = min(r[0].time[0] for r in read)
    t1 = max(r[0].time[-1] for r in read)
    step = nice_step((t1 - t0) / 6)
    ticks = np.arange(math.floor(t0 / step + 1e-9), math.ceil(t1 / step - 1e-9) + 1) * step

    fig, axes = plt.subplots(len(panels), 1, figsize=(12, 3.4 * len(panels)), squeeze=False)
    name = Path(recording).name
    for ax, (kind, (rec, names, bits, bit_names)) in zip(axes[:, 0], panels):
        if kind == "analog":
            colours = plt.cm.jet(np.linspace(0, 1, len(names))) if len(names) > 7 else [None] * len(names)
            for k, label in enumerate(names):
                ax.plot(rec.time, rec.analog[:, k], linewidth=1, color=colours[k], label=label)
            ax.set_ylabel("scaled value")
            ax.set_title(f"{name}, time axis {rec.axis}: analog channels, one trace per column")
            ax.grid(True)
            ax.legend(loc="upper left", bbox_to_anchor=(1.01, 1), fontsize=9, frameon=False)
        else:
            for lane, column in enumerate(bits):
                x, y = steps(rec.time, rec.logic[:, column].astype(float))
                ax.plot(x, y * 0.7 + lane + 0.15, linewidth=1.5)
            ax.set_yticks(np.arange(len(bits)) + 0.5)
            ax.set_yticklabels(bit_names)
            ax.set_ylim(0, len(bits))
            ax.set_title(f"{name}, time axis {rec.axis}: logic bits, low and high in a lane per bit")
            ax.grid(True, axis="x")
        ax.set_xlim(ticks[0], ticks[-1])
        ax.set_xticks(ticks)
        ax.set_xlabel("time (s)")
    # The same width for every panel, the legends to the right of it.
    fig.subplots_adjust(left=0.1, right=0.82, top=1 - 0.45 / fig.get_figheight(), bottom=0.55 / fig.get_figheight(),
                        hspace=0.45)
    fig.savefig(png, dpi=100)
    plt.close(fig)


def main(argv):
    recording = argv[1] if len(argv) > 1 else "build/examples/demo.mem"
    png = argv[2] if len(argv) > 2 else str(Path(recording).with_name(Path(recording).stem + "-python.png"))
    print(f"Recording {recording}")
    read = []
    for axis in (1, 2):
        try:
            # The whole axis. For a large recording, read a window instead:
            # qelbor.read(recording, axis, first, count), or qelbor.windows().
            rec = qelbor.read(recording, axis)
        except qelbor.TimeAxisError:
            print(f"Time axis {axis}: not in the recording")
            continue
        if rec.points_read == 0:
            print(f"Time axis {axis}: no point could be read")
            continue
        read.append((rec, *summarize(rec)))
    if not read:
        sys.exit(f"plot_demo: nothing could be read from {recording}")
    plot(read, recording, png)
    print(f"Plot saved to {png}")


if __name__ == "__main__":
    main(sys.argv)
