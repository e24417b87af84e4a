"""Dimensional homogeneity: relations of a family whose symbols all have mass dimension 2.

When every kinematic value and every propagator's or numerator's mass term
is a homogeneous polynomial of degree 1 in the symbols (or zero), scaling
the symbols by ``lambda`` is the same as scaling the loop and external
momenta by ``sqrt(lambda)``: an integral ``I(a)`` scales as ``lambda**(L
d/2 - sum(a))`` (numerators count with their negative exponents), so the
coefficient of master ``m`` in the relation of target ``t`` is homogeneous
in the symbols of degree ``sum(m) - sum(t)`` (``d`` is not scaled).

Such a coefficient is known everywhere from its values where the last
symbol is 1: ``c(d, x) = x_n**k c(d, x_1/x_n, ..., x_{n-1}/x_n, 1)``.  So
the reconstruction runs in one variable fewer and ``homogenise`` brings its
result back to polynomials in all the symbols.
"""

from __future__ import annotations

from collections.abc import Iterable, Sequence
from fractions import Fraction

from .invariants import polynomial
from .reconstruct import RationalFunction

__all__ = ["homogeneous", "homogenise", "weight"]

Poly = dict[tuple[int, ...], Fraction]


def homogeneous(values: Iterable[object], symbols: Sequence[str]) -> bool:
    """True when every value (a number, a string or a SymPy expression, as
    a family gives back its kinematics and mass terms) is zero or a
    homogeneous polynomial of degree 1 in ``symbols``, and one at least is
    not zero (without any scale the symbols scale nothing)."""
    scaled = False
    for value in values:
        terms = polynomial(value, symbols, "a kinematic value or mass term")
        if any(sum(monomial) != 1 for monomial in terms):
            return False
        scaled = scaled or bool(terms)
    return scaled


def weight(target: Sequence[int], master: Sequence[int]) -> int:
    """The degree in the symbols of the coefficient of ``master`` in the
    relation of ``target``: ``sum(master) - sum(target)``."""
    return sum(master) - sum(target)


def _homogenised(poly: Poly) -> tuple[Poly, int]:
    """``poly`` over ``(d, *x')`` made homogeneous in ``(*x', x_n)`` of its
    total degree in ``x'``, and that degree."""
    degree = max((sum(monomial[1:]) for monomial in poly), default=0)
    return {(*monomial, degree - sum(monomial[1:])): c for monomial, c in poly.items()}, degree


def homogenise(function: RationalFunction, degree: int) -> RationalFunction:
    """The function of ``(d, *x)`` homogeneous of ``degree`` in ``x`` that
    is ``function`` (of ``(d, *x')``, ``x'`` all symbols but the last) where
    the last symbol is 1, in the canonical form of ``ibpkit.reconstruct``:
    coprime, the denominator's largest exponent tuple with coefficient 1."""
    numerator, denominator = function
    if not numerator:
        width = len(next(iter(denominator))) + 1
        return RationalFunction({}, {(0,) * width: Fraction(1)})
    num, dn = _homogenised(numerator)
    den, dd = _homogenised(denominator)
    # The homogenisations have no factor x_n; the power of x_n that is left
    # goes to the side it belongs to, so the two stay coprime.
    shift = degree - dn + dd
    if shift > 0:
        num = {(*m[:-1], m[-1] + shift): c for m, c in num.items()}
    elif shift < 0:
        den = {(*m[:-1], m[-1] - shift): c for m, c in den.items()}
    lead = den[max(den)]
    return RationalFunction({m: c / lead for m, c in num.items()}, {m: c / lead for m, c in den.items()})
