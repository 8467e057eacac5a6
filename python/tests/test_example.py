# examples/plot_demo.py on the demo recording: the summary, and a PNG.
import subprocess
import sys

from conftest import DEMO, EXAMPLE


def test_plot_demo(tmp_path):
    png = tmp_path / "demo.png"
    run = subprocess.run([sys.executable, EXAMPLE, DEMO, str(png)],
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    out = run.stdout
    assert "Time axis 1: 100000 points, sample period 1e-05 s" in out
    assert "unit 0 channel 2" in out and "logic probes in use: 0, 1 (16 logic columns)" in out
    assert "Time axis 2: 1000 points, sample period 0.001 s" in out
    assert out.rstrip().endswith(f"Plot saved to {png}")
    data = png.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n" and len(data) > 20000
