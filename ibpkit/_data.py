"""The rules of plain data, each written once: what an index, an integer and a coefficient list are.

Every other module of ibpkit takes these from here: the range of an integral
index, what counts as an integer (an int or an object with ``__index__``,
never a bool), a coefficient list without its trailing zeros, the number of
threads a call may be given, and the collector paused while plain data is
built or read.
"""

from __future__ import annotations

import functools
import gc
import operator
from collections.abc import Callable, Iterator, Sequence
from contextlib import contextmanager
from typing import TypeVar, cast

import ibp_solver

# An integral index is a signed 32-bit integer.
INDEX_MIN, INDEX_MAX = -(1 << 31), (1 << 31) - 1

# The most threads a call may be given: the module's own bound.
MAX_THREADS: int = getattr(ibp_solver, "_max_threads")

_S = TypeVar("_S", bound=Sequence[int])
_F = TypeVar("_F", bound=Callable[..., object])


def is_index(value: int) -> bool:
    """Whether the int ``value`` is in the range of an integral index."""
    return INDEX_MIN <= value <= INDEX_MAX


def integer(value: object) -> int | None:
    """value as an int when it is an integer (an int, or an object with
    ``__index__``: a NumPy integer, a SymPy ``Integer``), never a bool; else None."""
    if type(value) is int:
        return value
    if isinstance(value, bool):
        return None
    try:
        return operator.index(value)  # type: ignore[arg-type]
    except TypeError:
        return None


def trimmed(coeffs: _S) -> _S:
    """The coefficients without their trailing zeros: ``coeffs`` itself when it has none."""
    end = len(coeffs)
    while end and not coeffs[end - 1]:
        end -= 1
    return coeffs if end == len(coeffs) else cast(_S, coeffs[:end])


def article(noun: str) -> str:
    """The noun with its indefinite article: "an int", "a str"."""
    return f"{'an' if noun[:1].lower() in 'aeiou' else 'a'} {noun}"


def threads_value(threads: object) -> str:
    """threads (a number or "auto") as IBP_SOLVER_THREADS takes it."""
    if isinstance(threads, bool):
        raise TypeError("threads is a number of threads or 'auto', not a bool")
    if isinstance(threads, int):
        if threads < 1:
            raise ValueError(f"threads is at least 1, got {threads}")
        if threads > MAX_THREADS:
            raise ValueError(f"threads is at most {MAX_THREADS} (or 'auto'), got {threads}")
        return str(threads)
    if threads == "auto":
        return "auto"
    raise TypeError(f"threads is a number of threads or 'auto', not {threads!r}")


@contextmanager
def gc_paused() -> Iterator[None]:
    """The cyclic garbage collector off for the block (back on after it, if it was on).

    Plain data is many small lists and dicts without cycles: building or
    reading a large system allocates hundreds of thousands of them, and the
    collections that allocation triggers (each one walking every object alive)
    cost more than the building itself (prop3l 4, 44,383 equations: unpickling
    0.26 s, checking 0.40 s with the collector on; 0.05 s and 0.13 s without).
    Reference counting still frees everything they drop.
    """
    if not gc.isenabled():
        yield
        return
    gc.disable()
    try:
        yield
    finally:
        gc.enable()


def gc_paused_call(function: _F) -> _F:
    """The function, run with the collector paused (``gc_paused``)."""

    @functools.wraps(function)
    def call(*args: object, **kwargs: object) -> object:
        with gc_paused():
            return function(*args, **kwargs)

    return call  # type: ignore[return-value]
