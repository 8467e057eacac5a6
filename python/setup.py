# The compiled part, qelbor._qelbor: the binding and the module's own
# readers and decoder, built from the repository this directory sits in
# (pip runs this from python/).
from pathlib import Path

from pybind11.setup_helpers import ParallelCompile, Pybind11Extension, build_ext
from setuptools import setup

ROOT = Path(__file__).resolve().parent.parent

# The reader interface as reader/CMakeLists.txt builds it, over the module's
# readers and our own MEX host, whose per-thread call state the readers run in.
SOURCES = [
    "python/src/qelbor_module.cpp",
    "reader/reader.cpp",
    "reader/operations.cpp",
    "reader/describe.cpp",
    "recording/file.cpp",
    "recording/framing.cpp",
    "recording/header.cpp",
    "recording/context.cpp",
    "recording/timeaxis.cpp",
    "recording/settings.cpp",
    "recording/walk.cpp",
    "recording/waveform.cpp",
    "recording/system.cpp",
    "recording/messages.cpp",
    "recording/description.cpp",
]
missing = [s for s in SOURCES if not (ROOT / s).is_file()]
if missing:
    raise SystemExit(
        "qelbor: the package is built from the Qelbor repository; missing here: " + ", ".join(missing)
    )

# Several sources at once; QELBOR_BUILD_JOBS=1 for one at a time.
ParallelCompile("QELBOR_BUILD_JOBS", default=0).install()

extension = Pybind11Extension(
    "qelbor._qelbor",
    # setuptools takes paths relative to this directory only.
    ["../" + s for s in SOURCES],
    include_dirs=["..", "/usr/include"],
    cxx_std=17,
    # -ffp-contract=off: no fused multiply-add, so the values are the
    # module's to the bit. -O3 vectorises the decoder's loops.
    extra_compile_args=["-O3", "-ffp-contract=off", "-pthread", "-D_FILE_OFFSET_BITS=64", "-Wall", "-Wextra"],
    extra_link_args=["-pthread"],
)


class BuildExt(build_ext):
    # Objects of ../dir/x.cpp go to the build's dir/x.o, inside its own
    # temporary directory rather than beside it.
    def build_extensions(self):
        names = self.compiler.object_filenames

        def object_filenames(sources, strip_dir=0, output_dir=""):
            inside = [s[3:] if s.startswith("../") else s for s in sources]
            return names(inside, strip_dir, output_dir)

        self.compiler.object_filenames = object_filenames
        super().build_extensions()


setup(ext_modules=[extension], cmdclass={"build_ext": BuildExt})
