# Shared by the Python tests: the fixture recordings and what the module
# returned for each call of them (python/tests/fixtures.cpp), and the package
# as installed (never the source tree's copy, which has no compiled part).
import json
import os
import subprocess
from pathlib import Path

import numpy as np
import pytest

import qelbor


def _required(name: str) -> str:
    value = os.environ.get(name)
    if not value:
        raise RuntimeError(f"{name} is not set: run these tests through CTest (ctest -L python)")
    return value


FIXTURES = Path(_required("QELBOR_PY_FIXTURES"))
WRITER = _required("QELBOR_PY_WRITER")
CASES = json.loads((FIXTURES / "cases.json").read_text())["cases"]
SLOTS = ("map", "probes", "t", "analog", "logic")

if Path(_required("QELBOR_PY_VENV")).resolve() not in Path(qelbor.__file__).resolve().parents:
    raise RuntimeError(f"qelbor was imported from {qelbor.__file__}, not from the test venv")


def case(name: str) -> dict:
    return next(c for c in CASES if c["name"] == name)


def module_outputs(c: dict) -> dict:
    """The five outputs the module gave for the case, by slot name."""
    assert c["outputs"], f"the module returned nothing for {c['name']}: {c['printed']!r}"
    return {slot: np.load(FIXTURES / f"{c['name']}.{slot}.npy") for slot in SLOTS}


def call_args(c: dict) -> dict:
    """read()'s arguments for the module's Qelbor(file, axis, first, count)."""
    names = ("axis", "first", "count")
    return dict(zip(names, c["args"]))


def fixture_path(name: str) -> str:
    return str(FIXTURES / name)


def write_flat(path: Path, points: int) -> Path:
    """A recording of an eight-channel group and a logic unit, 18 bytes a point."""
    subprocess.run([WRITER, "--flat", str(path), str(points)], check=True)
    return path


def same_bits(a: np.ndarray, b: np.ndarray) -> bool:
    """Equal dtype, shape and bytes: NaN, -0.0 and every last bit included."""
    return a.dtype == b.dtype and a.shape == b.shape and a.tobytes(order="F") == b.tobytes(order="F")


@pytest.fixture
def no_warnings(recwarn):
    yield
    assert not [w for w in recwarn if issubclass(w.category, qelbor.TruncatedWarning)]
