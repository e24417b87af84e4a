"""Equations and results as plain data, and their FlintPoly forms.

Plain data is what crosses a process boundary or goes into a file:

- an **equation** is a dict ``{index: [c0, c1, ...]}``: an integral index (an
  int in -2**31 ... 2**31 - 1) mapped to the coefficients of a polynomial in d,
  lowest degree first, Python ints of any size;
- a **result** is a list of rows ``(pivot, {index: [c0, c1, ...]})``, exactly
  the rows of ``ibp_solver.solve_ibps`` with every coefficient read by
  ``get_coeffs()`` (so with no trailing zeros, ``[]`` for zero).

The plain-data path takes integers only: an ``int`` or an object with
``__index__`` (a NumPy integer, a SymPy ``Integer``), never a ``bool``, a
``Fraction``, ``Decimal``, float or SymPy ``Rational``. ``FlintPoly`` itself
truncates objects that convert to int (``Fraction(7, 2)`` becomes 3); here such
a coefficient raises ``TypeError`` naming the system, the equation and the
index, so that a denominator is never dropped silently: multiply the equation
through by a common denominator first. A ``bool`` is refused too: as a
coefficient or an index it is nearly always a mistake.
"""

from __future__ import annotations

from collections.abc import Iterable, Mapping, Sequence
from typing import SupportsIndex

import ibp_solver
from ibp_solver import FlintPoly

from ._data import article, gc_paused_call, integer, is_index, trimmed

__all__ = [
    "Equation",
    "EquationsIn",
    "Row",
    "check_equations",
    "from_flint",
    "rows_from_flint",
    "rows_to_flint",
    "to_flint",
]

Equation = dict[int, list[int]]
Row = tuple[int, dict[int, list[int]]]
# What the functions take: any sequence of mappings of integers (dict keys are
# typed plain int, since Mapping is invariant in its key type).
EquationsIn = Sequence[Mapping[int, Sequence[SupportsIndex]]]

_WORD = 1 << 63  # FlintPoly([...]) takes signed 64-bit elements
_LIMB_BITS = 62
_LIMB = 1 << _LIMB_BITS


def _where(system: object, equation: int) -> str:
    place = f"equation {equation}"
    return place if system is None else f"system {system!r}, {place}"


def _integer(value: object, what: str, hint: str = "") -> int:
    """value as an int, or TypeError when it is not an integer (or is a bool)."""
    out = integer(value)
    if out is None:
        raise TypeError(f"{what} is not an integer: {value!r} (a {type(value).__name__}){hint}")
    return out


_DENOMINATOR_HINT = "; only integers are taken: multiply the equation through by a common denominator"


def _check_equation(eq: object, system: object, number: int) -> Equation:
    if type(eq) is not dict and not isinstance(eq, Mapping):
        raise TypeError(
            f"{_where(system, number)}: an equation is a dict {{index: [c0, c1, ...]}}, not {article(type(eq).__name__)}"
        )
    out: Equation = {}
    for key, coeffs in eq.items():
        index = key if type(key) is int else _integer(key, f"{_where(system, number)}: an index")
        if not is_index(index):
            raise ValueError(f"{_where(system, number)}: index {index} is outside -2**31 ... 2**31 - 1")
        if index in out:
            raise ValueError(f"{_where(system, number)}: two keys are index {index}")
        if type(coeffs) is not list and not isinstance(coeffs, tuple):
            raise TypeError(
                f"{_where(system, number)}, index {index}: coefficients are a list of ints, "
                f"lowest degree first, not {article(type(coeffs).__name__)}"
            )
        if [c for c in coeffs if type(c) is not int]:
            out[index] = [
                c if type(c) is int
                else _integer(c, f"{_where(system, number)}, index {index}: the coefficient of d^{i}",
                              _DENOMINATOR_HINT)
                for i, c in enumerate(coeffs)
            ]
        else:
            out[index] = list(coeffs)
    return out


@gc_paused_call
def check_equations(equations: EquationsIn, *, system: object = None) -> list[Equation]:
    """A new list of the equations as plain data (ints only), checked.

    ``system`` (a name, optional) is put into every error message. Raises
    ``TypeError`` for anything that is not an integer where one is needed, a
    list of equations that is not a list or tuple, an equation that is not a
    mapping, or coefficients that are not a list or tuple; ``ValueError`` for
    an index outside the signed 32-bit range or two keys that are the same
    index. The input is not modified.
    """
    if not isinstance(equations, (list, tuple)):
        where = "equations" if system is None else f"system {system!r}"
        raise TypeError(f"{where}: a system is a list of equations, not {article(type(equations).__name__)}")
    return [_check_equation(eq, system, n) for n, eq in enumerate(equations)]


def _shift_add(high: FlintPoly, low: list[int]) -> FlintPoly:
    """2**62 * high + low, computed by the module's own exact elimination.

    replace_sint(0, [P, E]) gives u*E - q*P with u = P[0] = 2**62 and
    q = E[0] = 1: term 1 becomes 2**62 * high + low, term 2 becomes 1, so the
    combination has content 1 and is returned undivided.
    """
    pivot = {0: FlintPoly([_LIMB]), 1: FlintPoly([-c for c in low]), 2: FlintPoly([-1])}
    other = {0: FlintPoly([1]), 1: high, 2: FlintPoly()}
    (combined,) = ibp_solver.replace_sint(0, [pivot, other])
    return combined[1]


def _poly(coeffs: list[int]) -> FlintPoly:
    """A FlintPoly of coefficients of any size (FlintPoly([...]) takes 64 bits)."""
    if all(-_WORD <= c < _WORD for c in coeffs):
        return FlintPoly(coeffs)
    # Signed digits base 2**62: c = sum_j digit_j * 2**(62 j), |digit_j| < 2**62,
    # put together by Horner's rule from the top digit down.
    mask = _LIMB - 1
    limbs = max(abs(c).bit_length() for c in coeffs) // _LIMB_BITS + 1
    digits = [[(abs(c) >> (_LIMB_BITS * j) & mask) * (1 if c >= 0 else -1) for c in coeffs] for j in range(limbs)]
    poly = FlintPoly(digits[-1])
    for j in range(limbs - 2, -1, -1):
        poly = _shift_add(poly, digits[j])
    if poly.get_coeffs() != trimmed(coeffs):
        raise RuntimeError("building a FlintPoly of large coefficients gave a different polynomial")
    return poly


@gc_paused_call
def to_flint(equations: EquationsIn, *, system: object = None) -> list[dict[int, FlintPoly]]:
    """Plain-data equations as the module takes them: ``[{index: FlintPoly}]``.

    Coefficients of any size are taken (those past 64 bits are built exactly
    with the module's own arithmetic). Checks as ``check_equations``.
    """
    return flint_of_checked(check_equations(equations, system=system))


def flint_of_checked(checked: list[Equation]) -> list[dict[int, FlintPoly]]:
    """to_flint of equations that check_equations gave: not checked again."""
    small: dict[tuple[int, ...], FlintPoly] = {}  # FlintPoly is immutable: equal lists share one
    out = []
    for eq in checked:
        row = {}
        for index, coeffs in eq.items():
            key = tuple(coeffs)
            poly = small.get(key)
            if poly is None:
                poly = small[key] = _poly(coeffs)
            row[index] = poly
        out.append(row)
    return out


@gc_paused_call
def from_flint(equations: Iterable[Mapping[int, FlintPoly]]) -> list[Equation]:
    """Equations ``[{index: FlintPoly}]`` as plain data (coefficients by get_coeffs())."""
    return [{int(k): c.get_coeffs() for k, c in eq.items()} for eq in equations]


@gc_paused_call
def rows_from_flint(rows: Iterable[tuple[int, Mapping[int, FlintPoly]]]) -> list[Row]:
    """The rows of solve_ibps (or gauss_fwd_elim, gauss_bwd_elim) as plain data."""
    return [(int(pivot), {int(k): c.get_coeffs() for k, c in row.items()}) for pivot, row in rows]


def rows_to_flint(
    rows: Sequence[tuple[int, Mapping[int, Sequence[SupportsIndex]]]], *, system: object = None
) -> list[tuple[int, dict[int, FlintPoly]]]:
    """Plain-data rows as the module takes them (for gauss_bwd_elim, say)."""
    if not isinstance(rows, (list, tuple)):
        raise TypeError(f"rows are a list of (pivot, equation), not {article(type(rows).__name__)}")
    pivots = []
    for n, row in enumerate(rows):
        if not isinstance(row, (list, tuple)) or len(row) != 2:
            raise TypeError(f"{_where(system, n)}: a row is a pair (pivot, equation)")
        pivots.append(_integer(row[0], f"{_where(system, n)}: the pivot"))
    equations = to_flint([eq for _, eq in rows], system=system)
    return list(zip(pivots, equations))
