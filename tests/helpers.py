"""Small helpers shared by the tests: build systems from plain data, read them back."""

import signal
from contextlib import contextmanager

from ibp_solver import FlintPoly


@contextmanager
def hang_guard(seconds=60):
    """Fails the test instead of hanging it (a guard only, far above the time the work takes)."""

    def expired(*_):
        raise AssertionError(f"still running after {seconds} s")

    old = signal.signal(signal.SIGALRM, expired)
    signal.setitimer(signal.ITIMER_REAL, seconds)
    try:
        yield
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)


def poly(c):
    """A FlintPoly from an int (constant) or a list of coefficients, lowest first."""
    return FlintPoly(c)


def eq(terms):
    """An equation {index: FlintPoly} from {index: int or coefficient list}."""
    return {k: poly(v) for k, v in terms.items()}


def plain(obj):
    """Python data with every FlintPoly replaced by its coefficient list.

    Dicts become lists of (key, value) items so that comparisons also check
    the order of the keys.
    """
    if isinstance(obj, FlintPoly):
        return obj.get_coeffs()
    if isinstance(obj, dict):
        return [(k, plain(v)) for k, v in obj.items()]
    if isinstance(obj, tuple):
        return tuple(plain(v) for v in obj)
    if isinstance(obj, list):
        return [plain(v) for v in obj]
    return obj


def expected(obj):
    """The plain() form of a result written with int/list coefficients."""
    if isinstance(obj, dict):
        return [(k, _coeffs(obj[k])) for k in sorted(obj)]
    if isinstance(obj, tuple):
        return tuple(expected(v) for v in obj)
    if isinstance(obj, list):
        return [expected(v) for v in obj]
    return obj


def _coeffs(v):
    if isinstance(v, int):
        return [v] if v else []
    while v and v[-1] == 0:
        v = v[:-1]
    return list(v)


def polys_in(obj):
    """Every FlintPoly object inside a nested structure."""
    if isinstance(obj, FlintPoly):
        yield obj
    elif isinstance(obj, dict):
        for v in obj.values():
            yield from polys_in(v)
    elif isinstance(obj, (list, tuple)):
        for v in obj:
            yield from polys_in(v)


def poly_mul(a, b):
    """Product of two polynomials given as ascending coefficient lists."""
    out = [0] * (len(a) + len(b) - 1)
    for i, x in enumerate(a):
        for j, y in enumerate(b):
            out[i + j] += x * y
    return out
