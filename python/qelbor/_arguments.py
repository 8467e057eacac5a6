"""The arguments of the package's functions, all checked before any file
is touched."""

import operator
from typing import Any, Optional, Tuple

import numpy as np

from . import _qelbor
from ._errors import ArgumentError, ArgumentTypeError

_LIMIT = _qelbor.POINT_LIMIT


# ---------------------------------------------------------------------------
# Arguments, all checked before any file is touched.


def _integer(value: Any, what: str) -> int:
    if isinstance(value, (bool, np.bool_)):
        raise ArgumentTypeError(f"{what} must be an integer, not a bool ({value!r})")
    try:
        return operator.index(value)
    except TypeError:
        raise ArgumentTypeError(f"{what} must be an integer, not {type(value).__name__} ({value!r})") from None


def _axis(axis: Any) -> int:
    n = _integer(axis, "axis")
    if n not in (1, 2):
        raise ArgumentError(f"axis must be 1 or 2, not {n}")
    return n


def _first(first: Any) -> int:
    n = _integer(first, "first")
    if n < 0 or n >= _LIMIT:
        raise ArgumentError(f"first must be from 0 to 2**32 - 1, not {n}")
    return n


def _positive(value: Any, what: str) -> int:
    n = _integer(value, what)
    if n < 1 or n >= _LIMIT:
        raise ArgumentError(f"{what} must be from 1 to 2**32 - 1, not {n}")
    return n


def _count(count: Any) -> Optional[int]:
    return None if count is None else _positive(count, "count")


Columns = Optional[Tuple[Tuple[int, int], ...]]


def _channels_arg(channels: Any) -> Columns:
    """The (unit, channel) pairs asked for, each once; None for every one."""
    if channels is None:
        return None
    if isinstance(channels, (str, bytes)) or not hasattr(channels, "__iter__"):
        raise ArgumentTypeError(f"channels must be a list of (unit, channel) pairs, not {type(channels).__name__}")
    pairs = []
    for pair in channels:
        try:
            unit, channel = pair
        except (TypeError, ValueError):
            raise ArgumentTypeError(f"channels must be (unit, channel) pairs, not {pair!r}") from None
        pairs.append((_integer(unit, "a channel's unit"), _integer(channel, "a channel's number")))
    if len(set(pairs)) != len(pairs):
        twice = next(p for p in pairs if pairs.count(p) > 1)
        raise ArgumentError(f"channels names {twice} twice")
    return tuple(pairs)


def _logic_arg(logic: Any) -> bool:
    if not isinstance(logic, (bool, np.bool_)):
        raise ArgumentTypeError(f"logic must be True or False, not {logic!r}")
    return bool(logic)
