# One version, CMake's PROJECT_VERSION: what `qelbor --version` prints, the
# package's __version__ (its compiled part's) and the installed metadata.
import importlib.metadata
import subprocess

import pytest

import qelbor
from conftest import CLI, INSTALLED, project_version


def test_the_tool_and_the_package_carry_the_projects_version():
    version = project_version()
    run = subprocess.run([CLI, "--version"], capture_output=True, text=True)
    assert (run.returncode, run.stdout, run.stderr) == (0, f"qelbor {version}\n", "")
    assert qelbor.__version__ == qelbor._qelbor.__version__ == version


@pytest.mark.skipif(not INSTALLED, reason="the build tree's package has no metadata; python_version checks the installed one")
def test_the_installed_metadata_carries_the_projects_version():
    assert importlib.metadata.version("qelbor") == project_version()
