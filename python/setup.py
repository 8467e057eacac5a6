# The compiled part, qelbor._qelbor, is built by the repository's own CMake
# (python/CMakeLists.txt) with the project's flags, configured for it alone;
# pip runs this from python/. The version is the project's, from the
# top-level CMakeLists.txt.
import os
import re
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent.parent
PROJECT = ROOT / "CMakeLists.txt"


def project_version() -> str:
    try:
        text = PROJECT.read_text(encoding="utf-8")
    except OSError:
        raise SystemExit(f"qelbor: the package is built from the Qelbor repository; missing here: {PROJECT}")
    found = re.search(r"project\(\s*Qelbor\s+VERSION\s+([0-9][0-9.]*)", text)
    if not found:
        raise SystemExit(f"qelbor: no project(Qelbor VERSION x.y.z) in {PROJECT}")
    return found.group(1)


class CMakeExtension(Extension):
    """An extension that CMake builds: the target TARGET of the project at ROOT."""

    def __init__(self, name: str, target: str):
        super().__init__(name, sources=[])
        self.target = target


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        output = Path(self.get_ext_fullpath(ext.name)).resolve()
        tree = Path(self.build_temp).resolve() / "cmake"
        configure = [
            "cmake", "-S", str(ROOT), "-B", str(tree),
            "-DQELBOR_PYTHON_EXTENSION_ONLY=ON",
            # Optimised, without debug information: CMAKE_ARGS may say otherwise.
            "-DCMAKE_BUILD_TYPE=Release",
            f"-DQELBOR_PYTHON_EXECUTABLE={sys.executable}",
            f"-DCMAKE_LIBRARY_OUTPUT_DIRECTORY={output.parent}",
        ]
        try:
            # pip's pybind11 (an isolated build); Debian's is found without it too.
            import pybind11

            configure.append(f"-Dpybind11_DIR={pybind11.get_cmake_dir()}")
        except ImportError:
            pass
        # As scikit-build reads it: more options for the configure step.
        configure += os.environ.get("CMAKE_ARGS", "").split()
        build = ["cmake", "--build", str(tree), "--target", ext.target]
        if "CMAKE_BUILD_PARALLEL_LEVEL" not in os.environ:
            build += ["--parallel", str(self.parallel or os.cpu_count() or 1)]
        try:
            subprocess.run(configure, check=True)
            subprocess.run(build, check=True)
        except FileNotFoundError:
            raise SystemExit("qelbor: building the package needs CMake (cmake on the PATH)")
        if not output.is_file():
            raise SystemExit(f"qelbor: CMake built {ext.target}, but not as {output}")


setup(
    version=project_version(),
    ext_modules=[CMakeExtension("qelbor._qelbor", target="_qelbor")],
    cmdclass={"build_ext": CMakeBuild},
)
