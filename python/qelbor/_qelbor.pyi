# The compiled part of qelbor (src/qelbor_module.cpp). Use the functions of
# the qelbor package instead: they check the arguments and give dataclasses.
from typing import Any, Dict, Tuple

import numpy as np
from numpy.typing import NDArray

__version__: str

class ReaderError(Exception):
    # (kind, module message, description, errno): kind as reader/reader.h's
    # kindName gives it ("cannotOpen", "notWave", "notR4T0", "noSuchAxis",
    # "noData", "memory", "badArgument").
    args: Tuple[str, str, str, int]

class Reader:
    def info(self) -> Dict[str, Any]: ...
    def check(self, axis: int, first: int, count: int) -> None: ...
    def read(
        self, axis: int, first: int, count: int
    ) -> Tuple[NDArray[np.float64], NDArray[np.float64], NDArray[np.uint8], int, int]: ...

def open(path: bytes) -> Reader: ...
