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
integral of some equation and cost nothing).
"""

from __future__ import annotations

import heapq
import os
import random
from collections.abc import Iterable, Mapping, Sequence
from dataclasses import dataclass
from typing import Any

from ._data import gc_paused, integer, trimmed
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


def _is_prime(n: int) -> bool:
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


def _random_prime(rng: random.Random) -> int:
    while True:
        n = rng.getrandbits(_PRIME_BITS - 1) | (1 << (_PRIME_BITS - 1)) | 1
        if _is_prime(n):
            return n


def _checked(items: Sequence[Mapping[Any, Any]], what: str) -> list[Equation]:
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
    return list(zip(pivots, _checked(eqs, "rows")))


def _check_form(rows: list[Row]) -> None:
    """Exact checks: pivots distinct and present, no row holds another's pivot."""
    seen: dict[int, int] = {}
    for n, (pivot, eq) in enumerate(rows):
        if pivot in seen:
            raise VerificationError(f"rows {seen[pivot]} and {n} have the same pivot {pivot}")
        seen[pivot] = n
        if not trimmed(eq.get(pivot, [])):
            raise VerificationError(f"row {n} (pivot {pivot}) does not hold its pivot")
    for n, (pivot, eq) in enumerate(rows):
        for k, coeffs in eq.items():
            if k != pivot and k in seen and any(coeffs):
                raise VerificationError(f"row {n} (pivot {pivot}) is not reduced: it holds integral {k}, "
                                        f"the pivot of row {seen[k]}")


class _Values:
    """Polynomials in d evaluated at one point modulo p (Horner), equal lists once."""

    def __init__(self, p: int, d: int):
        self.p, self.d = p, d
        self.cache: dict[tuple[int, ...], int] = {}

    def __call__(self, coeffs: list[int]) -> int:
        n = len(coeffs)
        if n == 1:
            return coeffs[0] % self.p
        if n == 0:
            return 0
        key = tuple(coeffs)
        v = self.cache.get(key)
        if v is None:
            p, d = self.p, self.d
            v = 0
            for c in reversed(coeffs):
                v = (v * d + c) % p
            self.cache[key] = v
        return v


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
    return verify_checked(_checked(equations, "equations"), checked_rows(rows), seed)


def verify_checked(equations: list[Equation], rows: list[Row], seed: int | None = None) -> Verification:
    """verify on plain data that check_equations and checked_rows gave: not checked again."""
    _check_form(rows)
    rng = random.Random(seed if seed is not None else os.urandom(32))
    with gc_paused():
        for _ in range(_ATTEMPTS):
            p = _random_prime(rng)
            d = rng.randrange(p)
            value = _Values(p, d)
            leads = [value(eq[pivot]) for pivot, eq in rows]
            if all(leads):
                break
        else:  # pragma: no cover - a pivot coefficient vanishes at every draw: not a non-zero polynomial
            raise VerificationError("a pivot coefficient vanishes at every point tried")
        _check_at(equations, rows, leads, value, rng.randrange(1, p))
    return Verification(equations=len(equations), rows=len(rows), prime=p, points=(d,))


def _check_at(equations: list[Equation], rows: list[Row], leads: list[int], value: _Values, weight: int) -> None:
    """The checks at the point: each equation follows from the rows, each row from the equations.

    All equations are checked at once: their combination with the weights
    ``weight**n`` (n the equation's position), reduced by the rows, must
    vanish.  It does when each equation does; when one does not, the sum
    vanishes only for a weight that is a root of a non-zero polynomial of
    degree below the number of equations, a chance of (number of equations)
    / p.  A failure is then looked into equation by equation to name one.
    """
    p, d = value.p, value.d
    # Each pivot as the combination of the other integrals its row gives.
    substitution: dict[int, list[tuple[int, int]]] = {}
    for (pivot, eq), on_pivot in zip(rows, leads):
        minus_inverse = p - pow(on_pivot, -1, p)
        terms = []
        for k, coeffs in eq.items():
            if k != pivot:
                v = value(coeffs)
                if v:
                    terms.append((k, v * minus_inverse % p))
        substitution[pivot] = terms

    # One pass over the equations: their weighted sum, and the echelon rows
    # of the rank test that cost nothing (see _unreached_pivots).  IBP
    # coefficients are mostly of degree 0 or 1 in d: those are evaluated
    # here, and sums reduced once at the end.
    total: dict[int, int] = {}
    basis: dict[int, list[tuple[int, int]]] = {}
    others: list[tuple[int, int]] = []
    lam = 1
    beyond = 1 << 32  # past every index
    for n, eq in enumerate(equations):
        lead = beyond
        for k, coeffs in eq.items():
            size = len(coeffs)
            if size == 1:
                v = coeffs[0]
            elif size == 2:
                v = coeffs[0] + coeffs[1] * d
            else:
                v = value(coeffs)
            total[k] = total.get(k, 0) + lam * v
            if k < lead and k in substitution:
                lead = k
        lam = lam * weight % p
        if lead != beyond:
            on_pivots = _on_pivots(eq, substitution, value) if lead not in basis else None
            if on_pivots is not None and lead not in on_pivots:  # its coefficient vanishes at the point
                lead = min(on_pivots, default=beyond)
            if lead == beyond:
                continue
            if lead in basis:
                others.append((lead, n))
            else:
                assert on_pivots is not None
                inverse = pow(on_pivots.pop(lead), -1, p)
                basis[lead] = [(k, v * inverse % p) for k, v in on_pivots.items()]

    left = {k: v for k, v in total.items() if k not in substitution}
    for pivot, v in total.items():
        replaced = substitution.get(pivot)
        if replaced is not None:
            v %= p
            for m, x in replaced:
                left[m] = left.get(m, 0) + v * x
    if any(v % p for v in left.values()):
        _name_a_lost_equation(equations, substitution, value)

    missing = _unreached_pivots(equations, substitution, value, basis, others)
    if missing:
        listed = ", ".join(str(k) for k in missing[:5]) + (", ..." if len(missing) > 5 else "")
        raise VerificationError(
            f"{len(missing)} of {len(rows)} rows do not follow from the equations: "
            f"no combination of them gives the row of pivot {listed}")


def _on_pivots(eq: Equation, pivots: Mapping[int, object], value: _Values) -> dict[int, int]:
    """The non-zero values of an equation's pivot columns."""
    out = {}
    for k, coeffs in eq.items():
        if k in pivots:
            v = value(coeffs)
            if v:
                out[k] = v
    return out


def _name_a_lost_equation(equations: list[Equation], substitution: dict[int, list[tuple[int, int]]],
                          value: _Values) -> None:
    """Raises for the first equation that does not vanish with its pivots replaced."""
    p = value.p
    for n, eq in enumerate(equations):
        left: dict[int, int] = {}
        for k, coeffs in eq.items():
            v = value(coeffs)
            terms = substitution.get(k)
            if terms is None:
                left[k] = left.get(k, 0) + v
            else:
                for m, x in terms:
                    left[m] = left.get(m, 0) + v * x
        for k, v in left.items():
            if v % p:
                raise VerificationError(
                    f"equation {n} does not follow from the rows: with its pivots replaced by their rows, "
                    f"integral {k} is left over (a row is wrong or missing)")
    # Not reached: the weighted sum of residuals that all vanish vanishes.
    raise AssertionError("the weighted sum of the equations failed, and no equation does")


def _unreached_pivots(equations: list[Equation], pivots: Mapping[int, object], value: _Values,
                      basis: dict[int, list[tuple[int, int]]], others: list[tuple[int, int]]) -> list[int]:
    """The pivots that no combination of the equations leads with, modulo p.

    An echelon form of the equations on the pivot columns, the smallest
    index leading: its rank is the number of rows exactly when every pivot
    leads some combination (the row of a pivot is, on the pivot columns, the
    unit vector of its pivot).  ``basis`` holds the echelon rows made of the
    equations whose leading pivot was new, each as it is; ``others`` the
    (lead, position) of the other equations.  Of those, only the ones that
    may still reach a pivot not yet reached are reduced (one whose lead is
    past every such pivot reduces to zero), those holding such a pivot
    first, the simplest first, and the elimination stops once every pivot
    is reached.  Integrals past the last pivot not yet reached are left
    out: an elimination changes only integrals past its pivot.
    """
    p = value.p
    unreached = set(pivots) - basis.keys()
    if not unreached:
        return []
    others.sort(key=lambda item: -item[0])
    first = [item for item in others if not unreached.isdisjoint(equations[item[1]])]
    later = [item for item in others if unreached.isdisjoint(equations[item[1]])]
    order = sorted(unreached)
    for batch in (first, later):
        for lead, n in batch:
            while order and order[-1] not in unreached:
                order.pop()
            if not order:
                return []
            top = order[-1]
            if lead >= top:
                continue
            vec = {k: v for k, v in _on_pivots(equations[n], pivots, value).items() if k <= top}
            heap = list(vec)
            heapq.heapify(heap)
            while heap:
                k = heapq.heappop(heap)
                if k > top:
                    break
                v = vec.pop(k, 0)
                if not v:
                    continue
                row = basis.get(k)
                if row is None:
                    inverse = pow(v, -1, p)
                    basis[k] = [(m, x * inverse % p) for m, x in vec.items() if x and m <= top]
                    unreached.discard(k)
                    break
                for m, x in row:
                    if m > top:
                        continue
                    old = vec.get(m)
                    if old is None:
                        vec[m] = -v * x % p
                        heapq.heappush(heap, m)
                    else:
                        vec[m] = (old - v * x) % p
    return sorted(unreached)
