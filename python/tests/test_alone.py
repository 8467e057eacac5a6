# pytest run on its own, as the docs give it: `pytest python/tests` from the
# top of the repository, with none of CTest's environment, in Debian's
# Python, on the package CMake built in the build tree.
import os
import subprocess
import sys
from pathlib import Path

from conftest import REPOSITORY, WRITER

TESTS = REPOSITORY / "python" / "tests"


def alone(*arguments):
    # The build tree this run's fixture program is in (CTest's may be any).
    build = Path(WRITER).resolve().parents[1]
    env = {name: value for name, value in os.environ.items()
           if not name.startswith("QELBOR_PY_") and name not in ("LD_PRELOAD", "PYTHONPATH", "VIRTUAL_ENV")}
    env["QELBOR_BUILD_DIR"] = str(build)
    python = getattr(sys, "_base_executable", sys.executable)
    return subprocess.run([python, "-m", "pytest", "-p", "no:cacheprovider", *arguments], cwd=REPOSITORY, env=env,
                          capture_output=True, text=True, timeout=600)


def test_every_module_is_collected():
    run = alone("--collect-only", "-q", "python/tests")
    assert run.returncode == 0, run.stdout + run.stderr
    collected = {Path(line.split("::")[0]).name for line in run.stdout.splitlines() if "::" in line}
    assert collected == {path.name for path in TESTS.glob("test_*.py")}


def test_the_modules_that_need_the_shim_or_the_engine_pass():
    # The failing disk's module in a Python of its own with the shim
    # preloaded; the glossary's and the engine's need the entry point.
    run = alone("-q", "python/tests/test_read_failure.py", "python/tests/test_glossary.py",
                "python/tests/test_xarray.py::test_the_engine_is_registered_and_picked_by_the_marks")
    assert run.returncode == 0, run.stdout + run.stderr
    summary = run.stdout.splitlines()[-1]
    assert " passed" in summary and not any(word in summary for word in ("skipped", "deselected")), run.stdout
