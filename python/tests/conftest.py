# Shared by the Python tests: the fixture recordings and what the module
# returned for each call of them (tests/python_fixtures.cpp), the programs
# the tests run, and the package under test.
#
# Under CTest the environment names them all, and the package is the one
# python_install put in the build tree's venv. Run alone after a build
# (pytest python/tests), they come from the build tree, QELBOR_BUILD_DIR or
# else <repository>/build: its fixture program writes the recordings into a
# temporary directory for the session, and the package is the installed one
# when Python finds one, else the one CMake built in the build tree.
import importlib.util
import json
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np
import pytest

REPOSITORY = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("QELBOR_BUILD_DIR", REPOSITORY / "build")).resolve()


def _built(path: Path) -> str:
    if not path.exists():
        raise RuntimeError(f"{path} is missing: build the project first (cmake --build {BUILD}), "
                           "or point QELBOR_BUILD_DIR to the build tree")
    return str(path)


def _package_in_build_tree() -> None:
    """Makes the build tree's package the one imported, here and in the Pythons the tests start."""
    package = BUILD / "python" / "package"
    _built(package / "qelbor" / "__init__.py")
    sys.path.insert(0, str(package))
    os.environ["PYTHONPATH"] = os.pathsep.join(filter(None, [str(package), os.environ.get("PYTHONPATH")]))


def _installed() -> bool:
    # The sources' own copy, found through the working directory, has no compiled part.
    found = importlib.util.find_spec("qelbor")
    return found is not None and found.origin is not None and \
        Path(found.origin).resolve().parent != REPOSITORY / "python" / "qelbor"


if not _installed():
    _package_in_build_tree()
import qelbor  # noqa: E402

INSTALLED = Path(qelbor.__file__).resolve().parent.parent != BUILD / "python" / "package"
VENV = os.environ.get("QELBOR_PY_VENV")
if VENV and Path(VENV).resolve() not in Path(qelbor.__file__).resolve().parents:
    raise RuntimeError(f"qelbor was imported from {qelbor.__file__}, not from the test venv")

CLUSTER_EXAMPLE = str(REPOSITORY / "examples" / "cluster_stats.py")
WRITER = os.environ.get("QELBOR_PY_WRITER") or _built(BUILD / "python" / "qelbor_python_fixtures")
CLI = os.environ.get("QELBOR_PY_CLI") or _built(BUILD / "cli" / "qelbor")
DEMO = os.environ.get("QELBOR_PY_DEMO") or _built(BUILD / "examples" / "demo.mem")
EXAMPLE = os.environ.get("QELBOR_PY_EXAMPLE") or str(REPOSITORY / "examples" / "plot_demo.py")

if os.environ.get("QELBOR_PY_FIXTURES"):
    FIXTURES = Path(os.environ["QELBOR_PY_FIXTURES"])
else:
    _session = tempfile.TemporaryDirectory(prefix="qelbor-fixtures-")   # removed when the session ends
    FIXTURES = Path(_session.name)
    subprocess.run([WRITER, str(FIXTURES)], check=True, stdout=subprocess.DEVNULL)
CASES = json.loads((FIXTURES / "cases.json").read_text())["cases"]
SLOTS = ("map", "probes", "t", "analog", "logic")


def need(module: str, package: str):
    """Imports a module that tests need beyond the package's own, or fails
    naming the Debian package that has it: those tests are never skipped."""
    try:
        return importlib.import_module(module)
    except ImportError as error:
        raise RuntimeError(f"these tests need {module}, which cannot be imported ({error}): install Debian's "
                           f"{package} (scripts/install-deps.sh as root installs it)") from None


def project_version() -> str:
    """CMake's PROJECT_VERSION: from CTest, or from the build tree's cache."""
    if os.environ.get("QELBOR_PY_VERSION"):
        return os.environ["QELBOR_PY_VERSION"]
    cache = Path(_built(BUILD / "CMakeCache.txt")).read_text()
    found = re.search(r"^CMAKE_PROJECT_VERSION:STATIC=(.*)$", cache, re.MULTILINE)
    assert found, f"no CMAKE_PROJECT_VERSION in {BUILD / 'CMakeCache.txt'}"
    return found.group(1)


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
