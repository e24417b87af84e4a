"""Checking that rows are a reduction of their equations, modulo a prime at a random d.

``verify(equations, rows)`` answers, for rows as ``ibpkit.solve`` or
``ibp_solver.solve_ibps`` return them, whether they are what a reduction of
the equations must be:

- **well formed and reduced** (checked exactly): every row holds its pivot
  with a non-zero coefficient, no two rows have the same pivot, and no row
  holds another row's pivot;
- **no equation is lost**: each equation, with every pivot in it replaced by
  what its row says (``pivot = -(other terms) / coefficient of the pivot``),
  vanishes; so every equation is a combination of the rows;
- **no row is made up**: the equations have as many independent
  combinations as there are rows; with the point before, the rows and the
  equations span the same space, so every row follows from the equations.

The last two are checked with every coefficient evaluated at one random
value of d modulo one random prime of 62 bits (both drawn from
``os.urandom``, or from ``seed``); the equations are taken together, in a
combination with random weights.  A wrong row passes only if the prime
divides, or the point or the weights hit a root of, a non-zero polynomial
that the wrong row leaves behind: a chance of the order of (its degree in d
+ the number of equations) / 2**55, below 10**-10 for any system of this
package, whoever wrote the rows, since neither the prime nor the point is
known in advance.  The rank test cannot accept wrongly at all (a rank
reached at one point is a lower bound of the rank in d); it could refuse
right rows only at a point where the equations lose rank, a chance of the
same order.

The work is Horner's rule on every coefficient, one pass over the equations
(their weighted sum, reduced by the rows' substitution at the end), and a
sparse elimination modulo the prime on the equations' pivot columns that
stops as soon as every pivot is reached (most pivots are the leading
integral of some equation and cost nothing).  It is done in machine words
by ``ibp_solver._check_modular`` (src/ibp/modular_check.h), which reads
plain data as it is, and runs without the interpreter lock; Ctrl-C stops
it.  Data that is not plain (FlintPoly coefficients, other sequences or
mappings, integer types other than int) is checked and copied first, as
``check_equations`` does.
"""

from __future__ import annotations

import os
import random
from collections.abc import Iterable, Mapping, Sequence
from dataclasses import dataclass
from typing import Any

from ibp_solver import _check_modular

from ._data import INDEX_MAX, INDEX_MIN, integer
from .equations import Equation, Row, check_equations

__all__ = ["Verification", "VerificationError", "verify"]

_PRIME_BITS = 62
_ATTEMPTS = 16  # draws of a point at which no pivot coefficient vanishes
# Bases that decide primality of every n < 3.3 * 10**24 (Miller-Rabin).
_WITNESSES = (2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37)


class VerificationError(ValueError):
    """Rows that are not a reduction of the equations: the message names the row or equation."""

    __module__ = "ibpkit"


@dataclass(frozen=True)
class Verification:
    """What ``verify`` checked: ``equations`` and ``rows`` counted, the
    ``prime`` and the values of d (``points``) it evaluated at."""

    equations: int
    rows: int
    prime: int
    points: tuple[int, ...]

    __module__ = "ibpkit"


def is_prime(n: int) -> bool:
    if n < 2:
        return False
    for q in _WITNESSES:
        if n % q == 0:
            return n == q
    d, s = n - 1, 0
    while d % 2 == 0:
        d, s = d // 2, s + 1
    for a in _WITNESSES:
        x = pow(a, d, n)
        if x in (1, n - 1):
            continue
        for _ in range(s - 1):
            x = x * x % n
            if x == n - 1:
                break
        else:
            return False
    return True


def random_prime(rng: random.Random) -> int:
    while True:
        n = rng.getrandbits(_PRIME_BITS - 1) | (1 << (_PRIME_BITS - 1)) | 1
        if is_prime(n):
            return n


def checked_equations(items: Sequence[Mapping[Any, Any]], what: str) -> list[Equation]:
    """check_equations, with FlintPoly coefficients read as coefficient lists first."""
    try:
        return check_equations(items, system=what)
    except TypeError:
        if not isinstance(items, (list, tuple)):
            raise
        plain = [{k: c.get_coeffs() if hasattr(c, "get_coeffs") else c for k, c in eq.items()}
                 if isinstance(eq, Mapping) else eq for eq in items]
        return check_equations(plain, system=what)


def checked_rows(rows: Iterable[tuple[int, Mapping[int, Any]]]) -> list[Row]:
    if isinstance(rows, (str, bytes, Mapping)) or not isinstance(rows, Iterable):
        raise TypeError(f"rows are a list of (pivot, equation), as ibpkit.solve returns them, "
                        f"not {type(rows).__name__}")
    pivots, eqs = [], []
    for n, row in enumerate(rows):
        if not isinstance(row, Sequence) or isinstance(row, (str, bytes)) or len(row) != 2:
            raise TypeError(f"row {n}: a row is a pair (pivot, equation), not {row!r}"[:200])
        pivot = integer(row[0])
        if pivot is None:
            raise TypeError(f"row {n}: the pivot is not an integer: {row[0]!r}")
        pivots.append(pivot)
        eqs.append(row[1])
    return list(zip(pivots, checked_equations(eqs, "rows")))


def verify(equations: Sequence[Mapping[int, Any]], rows: Iterable[tuple[int, Mapping[int, Any]]], *,
           seed: int | None = None) -> Verification:
    """Checks that ``rows`` are a reduction of ``equations``; ``VerificationError`` if not.

    ``equations`` are plain data ``{index: [c0, c1, ...]}`` (or with FlintPoly
    coefficients); ``rows`` are ``(pivot, {index: coefficients})`` as
    ``ibpkit.solve`` (plain data) or ``ibp_solver.solve_ibps`` (FlintPoly)
    return them, in any order.  The rows pass when each holds its own pivot
    and no other row's, every equation follows from the rows and every row
    from the equations (the module's doc says how).  The last two are
    decided at a random value of d modulo a random 62-bit prime: a false
    pass has a chance of the order of (degree + number of equations) /
    2**55, whoever made the rows.
    ``seed`` fixes the prime and the point (for a repeatable run); by
    default they come from ``os.urandom``.

    Returns a ``Verification`` (the counts, the prime, the points).  Input
    that is not equations or rows at all raises ``TypeError`` or
    ``ValueError`` as ``check_equations`` does; nothing given is modified.
    """
    as_given = _verified(equations, rows, seed)  # None unless they are plain data as they are
    if as_given is not None:
        return as_given
    return verify_checked(checked_equations(equations, "equations"), checked_rows(rows), seed)


def verify_checked(equations: list[Equation], rows: list[Row], seed: int | None = None) -> Verification:
    """verify on plain data that check_equations and checked_rows gave: not checked again."""
    verified = _verified(equations, rows, seed)
    if verified is None:  # only a pivot past every index makes checked data unreadable there
        _pivot_past_every_index(rows)
        raise AssertionError("checked rows and equations were not taken as plain data")  # pragma: no cover
    return verified


def _verified(equations: object, rows: object, seed: int | None) -> Verification | None:
    """The checks on equations and rows made of lists or tuples, dicts and ints only; None for others.

    The modular checks are ibp_solver._check_modular's, run without the
    interpreter lock (Ctrl-C still stops them).  A draw of the prime and the
    point at which a pivot's coefficient vanishes is drawn again, the weights
    of the equations after it.
    """
    rng = random.Random(seed if seed is not None else os.urandom(32))
    for _ in range(_ATTEMPTS):
        p = random_prime(rng)
        d = rng.randrange(p)
        before_weight = rng.getstate()
        outcome = _check_modular(equations, rows, p, d, rng.randrange(1, p))
        if outcome is None:
            return None
        if outcome[0] != "pivot vanishes":
            break
        rng.setstate(before_weight)
    else:  # pragma: no cover - a pivot coefficient vanishes at every draw: not a non-zero polynomial
        raise VerificationError("a pivot coefficient vanishes at every point tried")
    assert isinstance(equations, (list, tuple)) and isinstance(rows, (list, tuple))
    _raise_for(outcome, len(rows))
    return Verification(equations=len(equations), rows=len(rows), prime=p, points=(d,))


def _pivot_past_every_index(rows: list[Row]) -> None:
    """Raises for the first row whose pivot is outside the range of an index."""
    for n, (pivot, _) in enumerate(rows):
        if not INDEX_MIN <= pivot <= INDEX_MAX:
            raise VerificationError(f"row {n} (pivot {pivot}) does not hold its pivot")


def _raise_for(outcome: tuple[Any, ...], rows: int) -> None:
    """VerificationError for what the check found, naming the row, the equation or the pivots."""
    verdict, *found = outcome
    if verdict == "reduction":
        return
    if verdict == "same pivot":
        first, later, pivot = found
        raise VerificationError(f"rows {first} and {later} have the same pivot {pivot}")
    if verdict == "pivot missing":
        n, pivot = found
        raise VerificationError(f"row {n} (pivot {pivot}) does not hold its pivot")
    if verdict == "not reduced":
        n, pivot, k, other = found
        raise VerificationError(f"row {n} (pivot {pivot}) is not reduced: it holds integral {k}, "
                                f"the pivot of row {other}")
    if verdict == "equation lost":
        n, k = found
        raise VerificationError(
            f"equation {n} does not follow from the rows: with its pivots replaced by their rows, "
            f"integral {k} is left over (a row is wrong or missing)")
    if verdict == "rows unreached":
        (missing,) = found
        listed = ", ".join(str(k) for k in missing[:5]) + (", ..." if len(missing) > 5 else "")
        raise VerificationError(
            f"{len(missing)} of {rows} rows do not follow from the equations: "
            f"no combination of them gives the row of pivot {listed}")
    raise AssertionError(f"the check found {outcome!r}")  # pragma: no cover
