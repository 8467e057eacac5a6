# Shared by the Python tests: the fixture recordings and what the module
# returned for each call of them (tests/python_fixtures.cpp), the programs
# the tests run, and the package under test.
#
# Under CTest the environment names them all, and the package is the one
# python_install put in the build tree's venv. Run alone after a build
# (pytest python/tests), they come from the build tree, QELBOR_BUILD_DIR or
# else <repository>/build: its fixture program writes the recordings into a
# temporary directory for the session, and the package is the installed one
# when Python finds one, else the one CMake built in the build tree, given
# the entry points of pyproject.toml for the session. test_read_failure.py
# then runs in a Python of its own with the build tree's failing-reads shim
# preloaded, as CTest runs it.
import importlib.util
import json
import os
import re
import shlex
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


def project_version() -> str:
    """CMake's PROJECT_VERSION: from CTest, or from the build tree's cache."""
    if os.environ.get("QELBOR_PY_VERSION"):
        return os.environ["QELBOR_PY_VERSION"]
    cache = Path(_built(BUILD / "CMakeCache.txt")).read_text()
    found = re.search(r"^CMAKE_PROJECT_VERSION:STATIC=(.*)$", cache, re.MULTILINE)
    assert found, f"no CMAKE_PROJECT_VERSION in {BUILD / 'CMakeCache.txt'}"
    return found.group(1)


def _importable(directory: str) -> None:
    """Puts a directory first on the path, here and in the Pythons the tests start."""
    sys.path.insert(0, directory)
    os.environ["PYTHONPATH"] = os.pathsep.join(filter(None, [directory, os.environ.get("PYTHONPATH")]))


def _package_in_build_tree() -> None:
    """Makes the build tree's package the one imported. It has no metadata:
    the session gives it the name, version and entry points pyproject.toml
    declares, so that xarray finds the engine "qelbor" as an install's."""
    import tomllib

    package = BUILD / "python" / "package"
    _built(package / "qelbor" / "__init__.py")
    _importable(str(package))
    declared = tomllib.loads((REPOSITORY / "python" / "pyproject.toml").read_text(encoding="utf-8"))["project"]
    version = project_version()
    metadata = Path(_metadata.name) / f"qelbor-{version}.dist-info"
    metadata.mkdir()
    (metadata / "METADATA").write_text(f"Metadata-Version: 2.1\nName: {declared['name']}\nVersion: {version}\n")
    (metadata / "entry_points.txt").write_text("".join(
        f"[{group}]\n" + "".join(f"{name} = {target}\n" for name, target in entries.items())
        for group, entries in declared.get("entry-points", {}).items()))
    _importable(_metadata.name)


def _installed() -> bool:
    # The sources' own copy, found through the working directory, has no compiled part.
    found = importlib.util.find_spec("qelbor")
    return found is not None and found.origin is not None and \
        Path(found.origin).resolve().parent != REPOSITORY / "python" / "qelbor"


if not _installed():
    _metadata = tempfile.TemporaryDirectory(prefix="qelbor-metadata-")   # removed when the session ends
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


# -- test_read_failure.py outside CTest --------------------------------------------
# Its reads fail through a shim preloaded into the process, which pytest run
# on its own has not: the module runs in a Python of its own that has it, as
# one item whose report is that run's.

SHIM = "failing_reads"


def pytest_pycollect_makemodule(module_path, parent):
    if module_path.name == "test_read_failure.py" and SHIM not in os.environ.get("LD_PRELOAD", ""):
        return _PreloadedModule.from_parent(parent, path=module_path)
    return None


class _PreloadedModule(pytest.File):
    def collect(self):
        yield _PreloadedRun.from_parent(self, name="with the failing-reads shim preloaded")


class _RunFailed(Exception):
    pass


class _PreloadedRun(pytest.Item):
    def runtest(self) -> None:
        shim = _built(BUILD / "tests" / "libqelbor_failing_reads.so")
        preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), shim]))
        env = dict(os.environ, LD_PRELOAD=preload, QELBOR_PY_FIXTURES=str(FIXTURES), PYTHONDONTWRITEBYTECODE="1")
        command = [sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "-q", "-rfE", str(self.path)]
        run = subprocess.run(command, env=env, capture_output=True, text=True, timeout=600)
        if run.returncode != 0:
            raise _RunFailed(f"LD_PRELOAD={shlex.quote(preload)} {shlex.join(command)} exited {run.returncode}:\n"
                             f"{run.stdout}{run.stderr}")

    def repr_failure(self, excinfo, style=None):
        if isinstance(excinfo.value, _RunFailed):
            return str(excinfo.value)
        return super().repr_failure(excinfo)

    def reportinfo(self):
        return self.path, None, f"{self.path.name} {self.name}"
