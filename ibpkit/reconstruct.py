"""Exact reconstruction of rational functions of the kinematic symbols from point solves.

A family with symbols (``s``, ``msq``, ...) is reduced by solving the numeric
problem at many points, each symbol given an exact value, and rebuilding every
relation coefficient as a rational function of ``d`` and the symbols.  At one
point a solve gives each coefficient exactly as a rational function of ``d``
(``d`` is never sampled), so only the symbols are reconstructed here.
:class:`Reconstruction` decides which points to solve, takes their values and
returns the exact functions once they have been checked on points that were
not used to build them.

The method
----------
*The components.*  At a point a coefficient is put in canonical form: numerator
and denominator polynomials in ``d``, cancelled, the denominator monic in
``d``.  Off a proper algebraic set of points, each coefficient of these two
polynomials (all but the denominator's leading 1) is one rational function
``N(x)/D(x)`` of the symbols ``x``: a *component*, reconstructed on its own.

*Lines through a shift.*  With a random shift ``s`` and directions
``z = (1, y_1, ..., y_m)`` (``m`` = number of symbols - 1), a component on
the line ``x = t z + s`` is a rational function of ``t`` whose coefficient of
``t**k``, normalised by ``D(s) = 1``, is a homogeneous polynomial of degree
``k`` in ``z`` (a *piece*; ``N(z + s)`` is the sum of its pieces).  This is the
Cuyt-Lee construction.  Dehomogenised by ``z_1 = 1``, piece ``k`` is a
polynomial of total degree at most ``k`` in ``y``.

*The first line* (``y`` at the first grid node) is reconstructed without
knowing the degrees: at each new point, the extended Euclidean algorithm on
the interpolating polynomial of the points so far and the product of
``(t - t_i)`` gives the interpolants of every degree split at once (the
polynomial first).  It runs modulo a prime of a machine word (over Q its
coefficients swell), following only the interpolants' values at the new point
along the remainders: once one interpolant predicts the next point there, its
degrees are known and the exact interpolant of those degrees is solved for and
checked on every point of the line; the line is done once it predicts the next point(s)
exactly.  A component of total degrees ``(dn, dd)`` needs ``dn + dd + 1``
points and the agreeing one (Thiele's continued fraction would need up to
``2 max(dn, dd) + 1``).  This gives every component's total degrees and the
values of all its pieces on that line.  Components whose denominators agree
exactly on it share their denominator (a *group*: the denominator is solved
once, by the group's leader, and the other members only interpolate
numerators).

*The grid.*  The remaining directions are the nodes ``y = (g_1[b_1], ...,
g_m[b_m])`` of a lower set ordered by level ``|b|``.  Piece ``k`` is complete
after the nodes of level ``<= k`` (``binomial(m + k, m)`` of them) and then is
interpolated by multivariate Newton interpolation.  On a line of level ``l``
the pieces below ``l`` are known and subtracted, so the line needs only as many
points as there are unknown pieces: ``(dn - l + 1) + (dd - l + 1)`` for a
leader, ``dn - l + 1`` for a member (``dn``, ``dd`` the total degrees).  A
leader's unknown pieces are one linear system (numerator and denominator
pieces together); the members of its group, with the denominator then known,
interpolate their numerators by one Vandermonde solve for all of one degree,
checked on the line's further points.  Summed over the lines, a dense
function of total degrees ``(dn, dd)`` in ``n`` symbols costs
``binomial(n + dn, n) + binomial(n + dd, n) - 1`` points, the number of its
unknown coefficients, plus the agreeing point(s) of the first
line and the final checks.  All components share the points: the count is the
worst component's, not the sum.

*Assembly.*  The pieces are summed, shifted back (``x - s``), and the
components of one coefficient brought over their least common denominator
(the largest one when it is divisible by the others, else the lcm along lines
through the same grid, interpolated like the pieces).  The result is
``P(d, x) / Q(d, x)`` with coprime polynomials, ``Q`` monic in the
lexicographic order over ``(d, *symbols)``: canonical, independent of the seed.

*Checks.*  The result is compared exactly with ``checks`` fresh random points
(and the points of any failed attempt).  On a mismatch, an inconsistent line,
or a shift on a pole, the reconstruction starts again from a new shift and
grid, asking for one more agreeing point on the first line; ``max_points``
bounds the total and turns into :class:`ReconstructionError`.

*Arithmetic.*  Exact rationals and polynomials of FLINT (python-flint's
``fmpq``, ``fmpq_poly``, ``fmpq_mat``), the linear systems solved by FLINT's
exact solvers; only the first line's degree search runs modulo a prime
(``nmod_poly``), with the next prime taken where one divides a value's
denominator or turns out unlucky (its interpolant is no interpolant over Q).
The interpreter's share is a few calls per component and point.  The points
are the expensive part (each is a whole solve); ``bench/reconstruct.py``
measures the rest (read in the documentation's page on symbolic kinematics).
Python's :class:`fractions.Fraction` appears only at the edges: the values
taken, the results given.

Results are plain data: :class:`RationalFunction`, numerator and denominator
as ``{exponent tuple over (d, *symbols): Fraction}``; :func:`to_sympy` makes a
SymPy expression of one.
"""

from __future__ import annotations

import os
import random
from collections import defaultdict
from collections.abc import Callable, Hashable, Iterator, Mapping, Sequence
from dataclasses import dataclass, field
from fractions import Fraction
from typing import Any, NamedTuple

try:
    from flint import fmpq, fmpq_mat, fmpq_poly, fmpz, nmod, nmod_poly
except ImportError:  # pragma: no cover - the "family" extra brings python-flint
    _FLINT = False
else:
    _FLINT = True

__all__ = ["RationalFunction", "Reconstruction", "ReconstructionError", "to_sympy"]

Number = int | Fraction
Point = dict[str, Number]
Monomial = tuple[int, ...]
Poly = dict[Monomial, Fraction]
# The same with FLINT's rationals: the working form.
QPoly = dict[Monomial, "fmpq"]
# One coefficient at one point: numerator and denominator coefficients in d,
# constant first.
PointValue = tuple[Sequence[Number], Sequence[Number]]
# The canonical form of a point's value: cancelled, the denominator monic in d.
Canonical = tuple[tuple["fmpq", ...], tuple["fmpq", ...]]

# Random point coordinates (and line parameters, grid nodes, the shift) are
# drawn from [_LOW, _HIGH): past the small integers where the special values
# of a family's kinematics lie (thresholds, zeros of a mass), and short, since
# a point solve costs more the more digits its symbols have (a 30-bit value
# about 1.3 to 1.7 times a 16-bit one on the benchmark's systems).  A point
# where a function's denominator or leading coefficient in d vanishes needs
# a rational root of it there, and is then rejected or caught by the checks;
# a point drawn twice is drawn again.
_LOW, _HIGH = 1 << 8, 1 << 16


def _require_flint() -> None:
    if not _FLINT:
        raise ImportError("ibpkit.reconstruct needs python-flint: pip install 'ibp_solver[family]'")


class ReconstructionError(RuntimeError):
    """The reconstruction needs more points than its bound allows."""


class RationalFunction(NamedTuple):
    """A rational function of ``(d, *symbols)``: coprime numerator and
    denominator as ``{exponent tuple: Fraction}``, the denominator's largest
    exponent tuple (lexicographically) with coefficient 1.  Zero is ``({}, {(0, ...): 1})``."""

    numerator: Poly
    denominator: Poly

    def at(self, values: Sequence[Number]) -> tuple[list[Fraction], list[Fraction]]:
        """Numerator and denominator as coefficient lists in ``d`` at
        ``values`` of the symbols (constant first, trailing zeros dropped)."""
        _require_flint()
        point = [_q(x) for x in values]
        return (
            [_to_fraction(c) for c in _in_d(_to_q(self.numerator), point)],
            [_to_fraction(c) for c in _in_d(_to_q(self.denominator), point)],
        )


def to_sympy(function: RationalFunction, names: Sequence[str]) -> Any:
    """``function`` as a cancelled SymPy expression in the symbols named
    ``names`` (``("d", *symbols)``, in the order of the exponent tuples)."""
    import sympy  # type: ignore[import-untyped]

    gens = sympy.symbols(list(names))
    return _sympy_polynomial(function.numerator, gens) / _sympy_polynomial(function.denominator, gens)


def _sympy_polynomial(poly: Poly, gens: Sequence[Any]) -> Any:
    """``poly`` as the SymPy sum ``Add(*(c * Mul(*powers)))`` would give, its
    terms built in SymPy's canonical order directly (the numbers are
    rational, the monomials distinct: there is nothing to collect)."""
    import sympy

    try:
        from sympy.core.add import _addsort  # type: ignore[import-untyped]
        from sympy.core.mul import _mulsort  # type: ignore[import-untyped]
    except ImportError:  # pragma: no cover - a SymPy without the sorting helpers
        return sympy.Add(
            *(
                sympy.Rational(c.numerator, c.denominator) * sympy.Mul(*(g**e for g, e in zip(gens, mon)))
                for mon, c in poly.items()
            )
        )
    terms = []
    constant = None
    for mon, c in poly.items():
        number = sympy.Rational(c.numerator, c.denominator)
        factors = [g**e if e > 1 else g for g, e in zip(gens, mon) if e]
        if not factors:
            constant = number
            continue
        _mulsort(factors)
        if number != 1:
            factors.insert(0, number)
        terms.append(sympy.Mul._from_args(factors, is_commutative=True) if len(factors) > 1 else factors[0])
    if not terms:
        return sympy.S.Zero if constant is None else constant
    if constant is None and len(terms) == 1:
        return terms[0]
    _addsort(terms)
    if constant is not None:
        terms.insert(0, constant)
    return sympy.Add._from_args(terms, is_commutative=True)


# ---------------------------------------------------------------------------
# Conversions between Python's rationals and FLINT's.


def _q(x: Number) -> fmpq:
    return fmpq(x.numerator, x.denominator) if isinstance(x, Fraction) else fmpq(x)


def _to_fraction(x: fmpq) -> Fraction:
    return Fraction(int(x.p), int(x.q))


def _to_q(poly: Poly) -> QPoly:
    return {m: _q(c) for m, c in poly.items()}


# ---------------------------------------------------------------------------
# Univariate polynomials: lists of fmpq, constant first, no trailing zero.


def _trim(p: list[fmpq]) -> list[fmpq]:
    while p and not p[-1]:
        p.pop()
    return p


def _newton(nodes: Sequence[int], values: Sequence[fmpq]) -> list[fmpq]:
    """Monomial coefficients of the polynomial of degree < len(nodes)
    through ``(nodes[i], values[i])``."""
    return _newton_to_monomial(nodes, _differences(nodes, values))


def _differences(nodes: Sequence[int], values: Sequence[fmpq]) -> list[fmpq]:
    """The divided differences ``values[nodes[0], ..., nodes[j]]`` for every ``j``."""
    c = list(values)
    for j in range(1, len(c)):
        for i in range(len(c) - 1, j - 1, -1):
            c[i] = (c[i] - c[i - 1]) / (nodes[i] - nodes[i - j])
    return c


def _newton_to_monomial(nodes: Sequence[int], c: Sequence[fmpq]) -> list[fmpq]:
    poly: list[fmpq] = []
    for i in range(len(c) - 1, -1, -1):
        # poly = poly * (y - nodes[i]) + c[i]
        shifted = [fmpq(), *poly]
        for j, v in enumerate(poly):
            shifted[j] -= nodes[i] * v
        shifted[0] += c[i]
        poly = shifted
    return _trim(poly)


# ---------------------------------------------------------------------------
# Multivariate polynomials: {exponent tuple: fmpq}.


def _powers(point: Sequence[Any], poly: QPoly, offset: int = 0) -> list[list[Any]]:
    """``point[v] ** e`` for every exponent ``e`` of variable ``offset + v`` in ``poly``."""
    out = []
    for v, x in enumerate(point):
        top = max((m[offset + v] for m in poly), default=0)
        row = [x**0]
        for _ in range(top):
            row.append(row[-1] * x)
        out.append(row)
    return out


def _mvals(poly: QPoly, point: Sequence[int]) -> fmpq:
    powers = _powers(point, poly)
    total = fmpq()
    for mon, c in poly.items():
        for row, e in zip(powers, mon):
            if e:
                c = c * row[e]
        total += c
    return total


def _in_d(poly: QPoly, values: Sequence[fmpq]) -> list[fmpq]:
    """``poly`` over ``(d, *symbols)`` at the symbols' ``values``, as a list in ``d``."""
    powers = _powers(values, poly, 1)
    out: dict[int, fmpq] = defaultdict(fmpq)
    for mon, c in poly.items():
        for row, e in zip(powers, mon[1:]):
            if e:
                c = c * row[e]
        out[mon[0]] += c
    return _trim([out[i] for i in range(max(out, default=-1) + 1)])


def _mmul(a: QPoly, b: QPoly) -> QPoly:
    out: dict[Monomial, fmpq] = defaultdict(fmpq)
    for ma, ca in a.items():
        for mb, cb in b.items():
            out[tuple(x + y for x, y in zip(ma, mb))] += ca * cb
    return {m: c for m, c in out.items() if c}


def _mdiv_exact(a: QPoly, b: QPoly) -> QPoly | None:
    """``a / b`` when ``b`` divides ``a``, else None (lexicographic division)."""
    rem = dict(a)
    quot: QPoly = {}
    lead_b = max(b)
    inv = 1 / b[lead_b]
    while rem:
        lead = max(rem)
        e = tuple(x - y for x, y in zip(lead, lead_b))
        if min(e) < 0:
            return None
        c = rem[lead] * inv
        quot[e] = c
        for mon, cb in b.items():
            key = tuple(x + y for x, y in zip(e, mon))
            v = rem.get(key, 0) - c * cb
            if v:
                rem[key] = v
            else:
                rem.pop(key, None)
    return quot


def _fibers(keys: Sequence[Monomial], v: int) -> dict[Monomial, int]:
    """For a lower set of exponent tuples: each fiber along variable ``v``
    (the other exponents) and its length."""
    length: dict[Monomial, int] = defaultdict(int)
    for mon in keys:
        rest = mon[:v] + mon[v + 1 :]
        length[rest] = max(length[rest], mon[v] + 1)
    return length


def _along(
    poly: QPoly, v: int, transform: Callable[[list[fmpq]], list[fmpq]], dense: bool = False
) -> QPoly:
    """Applies a univariate ``transform`` (coefficient or value lists) along
    variable ``v`` on every fiber of ``poly``'s exponent set; ``dense`` keeps
    the zeros (a lower set of values stays whole)."""
    out: QPoly = {}
    zero = fmpq()
    for rest, n in _fibers(list(poly), v).items():
        column = [poly.get(rest[:v] + (i,) + rest[v:], zero) for i in range(n)]
        result = transform(column)
        for i in range(n if dense else len(result)):
            c = result[i] if i < len(result) else zero
            if c or dense:
                out[rest[:v] + (i,) + rest[v:]] = c
    return out


def _interpolate(values: Mapping[Monomial, fmpq], grid: Sequence[Sequence[int]]) -> QPoly:
    """The polynomial in ``len(grid)`` variables with the given ``values`` at
    the nodes ``(grid[0][b[0]], ...)`` of a lower set of ``b``, in the span of
    the monomials of that set (multivariate Newton interpolation)."""
    coeffs = dict(values)
    for v, nodes in enumerate(grid):
        coeffs = _along(coeffs, v, lambda c, nodes=nodes: _differences(nodes, c), dense=True)  # type: ignore[misc]
    for v, nodes in enumerate(grid):
        coeffs = _along(coeffs, v, lambda c, nodes=nodes: _newton_to_monomial(nodes, c), dense=True)  # type: ignore[misc]
    return {m: c for m, c in coeffs.items() if c}


def _shift(poly: QPoly, shift: Sequence[int]) -> QPoly:
    """``poly(x + shift)`` (a Taylor shift, one variable at a time)."""

    def taylor(column: list[fmpq], a: int) -> list[fmpq]:
        return fmpq_poly(column)(fmpq_poly([a, 1])).coeffs()

    for v, a in enumerate(shift):
        if a:
            poly = _along(poly, v, lambda col, a=a: taylor(col, a))  # type: ignore[misc]
    return poly


def _on_line(poly: QPoly, z: Sequence[int], s: Sequence[int]) -> fmpq_poly:
    """``poly(t z + s)`` as a polynomial in ``t``."""
    lines = [fmpq_poly([sv, zv]) for zv, sv in zip(z, s)]
    powers = _powers(lines, poly)
    total = fmpq_poly()
    for mon, c in poly.items():
        term = fmpq_poly([c])
        for row, e in zip(powers, mon):
            if e:
                term *= row[e]
        total += term
    return total


def _lower_set(m: int, degree: int) -> list[Monomial]:
    """Exponent tuples of ``m`` variables with total degree <= ``degree``,
    by degree then lexicographically."""
    out: list[Monomial] = [()]
    for _ in range(m):
        out = [b + (e,) for b in out for e in range(degree + 1 - sum(b))]
    return sorted(out, key=lambda b: (sum(b), b))


# ---------------------------------------------------------------------------
# Exact linear algebra.


class _Failed(Exception):
    """The current attempt cannot go on (inconsistent data, an unlucky shift):
    the reconstruction starts again from a new shift and grid."""


def _solve(rows: list[list[fmpq]], size: int) -> list[fmpq] | None:
    """Solves the augmented ``rows`` (``size`` unknowns, right-hand side last).
    None when the rows do not determine the unknowns; :class:`_Failed` when
    they contradict each other.  FLINT's exact solver for a square system, its
    reduced row echelon form for more rows."""
    if size == 0:
        if any(row[0] for row in rows):
            raise _Failed("a line's points contradict each other")
        return []
    if len(rows) < size:
        return None
    if len(rows) == size:
        matrix = fmpq_mat(size, size, [x for row in rows for x in row[:size]])
        try:
            solution = matrix.solve(fmpq_mat(size, 1, [row[size] for row in rows]))
        except ZeroDivisionError:
            return None
        return [solution[k, 0] for k in range(size)]
    echelon, rank = fmpq_mat(len(rows), size + 1, [x for row in rows for x in row]).rref()
    if not echelon[size - 1, size - 1]:
        return None  # fewer than size pivots among the unknowns
    if rank > size:
        raise _Failed("a line's points contradict each other")
    return [echelon[k, size] for k in range(size)]


# ---------------------------------------------------------------------------
# Values at points.


def _fraction(x: object, where: str) -> Fraction:
    if isinstance(x, bool) or not isinstance(x, (int, Fraction)):
        raise TypeError(f"{where}: coefficients must be int or Fraction, not {type(x).__name__}")
    return Fraction(x)


def _rational(x: object) -> fmpq:
    if type(x) is int:
        return fmpq(x)
    if isinstance(x, bool) or not isinstance(x, (int, Fraction)):
        raise TypeError(f"coefficients must be int or Fraction, not {type(x).__name__}")
    return _q(x)


def _canonical(key: Hashable, value: object) -> Canonical:
    """A point's value for ``key`` as cancelled numerator and monic
    denominator in ``d`` (the caller's lists are not modified)."""
    if (
        not isinstance(value, (tuple, list))
        or len(value) != 2
        or not all(isinstance(side, (tuple, list)) for side in value)
    ):
        raise TypeError(f"key {key!r}: a value is a pair (numerator, denominator) of coefficient lists in d")
    try:
        num = _trim([_rational(c) for c in value[0]])
        den = _trim([_rational(c) for c in value[1]])
    except TypeError as e:  # the key named only now: formatting it for every coefficient costs more than the rest
        raise TypeError(f"key {key!r}: {e}") from None
    if not den:
        raise ZeroDivisionError(f"key {key!r}: the denominator is zero")
    if not num:
        return (), (fmpq(1),)
    if len(den) > 1:
        pn, pd = fmpq_poly(num), fmpq_poly(den)
        g = pn.gcd(pd)
        if g.degree() > 0:
            num, den = (pn // g).coeffs(), (pd // g).coeffs()
    lead = den[-1]
    if lead != 1:
        num = [c / lead for c in num]
        den = [c / lead for c in den]
    return tuple(num), tuple(den)


# ---------------------------------------------------------------------------
# One attempt: a shift, a grid of directions, the lines' points.

# A component: (key, in the denominator, power of d).
_Component = tuple[Hashable, bool, int]


def _component(values: Mapping[Hashable, Canonical], c: _Component) -> fmpq:
    """A component's value among a point's values."""
    return values[c[0]][c[1]][c[2]]


class _FirstLine:
    """One component along the first line: the rational interpolant of the
    fewest degrees that predicts the next points, and its run of agreeing
    points."""

    def __init__(self) -> None:
        self.ts: list[int] = []
        self.fs: list[fmpq] = []
        self.prime = 0
        self.unlucky: set[int] = set()
        self.residues: list[int] = []
        # The interpolating polynomial of the first `fitted` residues and the
        # product of (t - t_i) over their points, modulo the prime.
        self.fitted = 0
        self.interpolating: nmod_poly | None = None
        self.modulus: nmod_poly | None = None
        self.function: tuple[list[fmpq], list[fmpq]] | None = None
        self.at: tuple[fmpq_poly, fmpq_poly] | None = None
        self.agree = 0

    def add(self, t: int, f: fmpq, denominators: dict[tuple[int, ...], list[fmpq]]) -> None:
        """Takes the next point; ``denominators`` (exact denominators found
        on this line, by their residues) spares a solve when one fits."""
        if self.at is not None:
            num, den = self.at
            if num(t) == f * den(t):
                self.agree += 1
                self.ts.append(t)
                self.fs.append(f)
                return
        self.function, self.at, self.agree = None, None, 0
        self.ts.append(t)
        self.fs.append(f)
        self._reduce()
        self._fit(len(self.ts) - 1)
        assert self.interpolating is not None and self.modulus is not None
        found = _degrees_mod(self.interpolating, self.modulus, t, self.residues[-1], self.prime)
        if found is None:
            return
        dn, residues = found
        key = (self.prime, *residues)
        known = [fmpq(1)] if residues == (1,) else denominators.get(key)
        function: tuple[list[fmpq], list[fmpq]] | None = None
        if known is not None:
            at_known = fmpq_poly(known)
            products = [f * at_known(t) for t, f in zip(self.ts, self.fs)]
            numerator = _newton(self.ts[: dn + 1], products[: dn + 1])
            at_num = fmpq_poly(numerator)
            # (it goes through the first dn + 1 points by construction)
            if all(at_num(t) == h for t, h in zip(self.ts[dn + 1 :], products[dn + 1 :])):
                function = numerator, known
        else:
            function = _interpolant(self.ts, self.fs, dn, len(residues) - 1)
            if function is not None:
                denominators[key] = function[1]
        if function is not None:
            self.function = function
            self.at = fmpq_poly(function[0]), fmpq_poly(function[1])
        else:
            # The interpolant that predicts the point modulo the prime is no
            # interpolant over Q: the prime is unlucky (it divides every value's
            # numerator, or a leading coefficient); the next point takes another.
            self.unlucky.add(self.prime)
            self.prime = 0
        self.agree = 1 if function is not None else 0

    def _reduce(self) -> None:
        """The values modulo the first of the primes, not found unlucky, that divides no denominator."""
        while self.prime == 0 or len(self.residues) < len(self.fs):
            if self.prime == 0 or self.fs[len(self.residues)].q % self.prime == 0:
                self.prime = next(p for p in _primes() if p not in self.unlucky and all(f.q % p for f in self.fs))
                self.residues = []
                self.fitted = 0
            f = self.fs[len(self.residues)]
            self.residues.append(int(nmod(f.p, self.prime) / nmod(f.q, self.prime)))

    def _fit(self, count: int) -> None:
        """Extends the interpolating polynomial to the first ``count`` residues (Newton's form)."""
        p = self.prime
        if self.fitted == 0:
            self.interpolating, self.modulus = nmod_poly([], p), nmod_poly([1], p)
        assert self.interpolating is not None and self.modulus is not None
        for i in range(self.fitted, count):
            t = self.ts[i]
            at = self.modulus(t)
            self.interpolating = self.interpolating + (self.residues[i] - self.interpolating(t)) / at * self.modulus
            self.modulus = self.modulus * nmod_poly([-t % p, 1], p)
        self.fitted = max(self.fitted, count)

    def decided(self, agree: int) -> bool:
        return self.function is not None and self.agree >= agree

    def replayed(self, denominators: dict[tuple[int, ...], list[fmpq]]) -> _FirstLine:
        """A new interpolator given the points this one was given."""
        out = _FirstLine()
        for t, f in zip(self.ts, self.fs):
            out.add(t, f, denominators)
        return out

    def result(self) -> tuple[list[fmpq], list[fmpq]]:
        """Cancelled numerator and denominator in ``t``, the denominator's
        constant term 1."""
        assert self.function is not None
        return self.function


def _degrees_mod(interpolating: nmod_poly, modulus: nmod_poly, t: int, f: int, p: int) -> tuple[int, tuple[int, ...]] | None:
    """The numerator's degree and the denominator (constant term 1) of the
    rational function of least total degree through the points of
    ``interpolating`` (their interpolating polynomial) and ``modulus`` (the
    product of ``(x - t_i)``) that also takes the value ``f`` at ``t``, all
    modulo ``p``; None if there is none of total degree < the number of points.

    The extended Euclidean algorithm on the product of ``(x - t_i)`` and the
    interpolating polynomial gives, step by step, the interpolants ``r / s``
    of every numerator degree (the polynomial first).  Only the remainders
    ``r`` are kept as polynomials: the values of ``r`` and ``s`` at ``t``
    follow the same recurrence as the polynomials, so ``s`` is built from
    the quotients once an interpolant predicts ``f``."""
    if modulus.degree() < 1:
        return None
    t %= p
    r0, r1 = modulus, interpolating
    value0, value1 = int(r0(t)), int(r1(t))  # r at t
    den0, den1 = 0, 1  # s at t
    quotients: list[nmod_poly] = []
    while True:
        if den1 and value1 == f * den1 % p:
            s0, s1 = nmod_poly([], p), nmod_poly([1], p)
            for q in quotients:
                s0, s1 = s1, s0 - q * s1
            g = r1.gcd(s1) if r1.degree() >= 0 else s1
            den = s1 // g
            constant = int(den[0])
            if not constant:
                raise _Failed("the shift lies on a pole")
            inv = pow(constant, -1, p)
            return r1.degree() - g.degree(), tuple(int(c) * inv % p for c in den.coeffs())
        if r1.degree() < 0:
            return None
        q, r = divmod(r0, r1)
        at = int(q(t))
        quotients.append(q)
        r0, r1 = r1, r
        value0, value1 = value1, (value0 - at * value1) % p
        den0, den1 = den1, (den0 - at * den1) % p


def _interpolant(ts: Sequence[int], fs: Sequence[fmpq], dn: int, dd: int) -> tuple[list[fmpq], list[fmpq]] | None:
    """The rational function of degrees ``dn``/``dd`` with denominator's
    constant term 1 through the first ``dn + dd + 1`` points, if it goes
    through all of them (None otherwise)."""
    size = dn + dd + 1
    rows = [
        [fmpq(t**k) for k in range(dn + 1)] + [-f * t**k for k in range(1, dd + 1)] + [f]
        for t, f in zip(ts[:size], fs[:size])
    ]
    solution = _solve(rows, size)
    if solution is None:
        return None
    num, den = _trim(solution[: dn + 1]), [fmpq(1), *solution[dn + 1 :]]
    at_num, at_den = fmpq_poly(num), fmpq_poly(den)
    # (it goes through the first size points by construction)
    if not all(at_num(t) == f * at_den(t) for t, f in zip(ts[size:], fs[size:])):
        return None
    return num, den


# The primes of the first line's degree search (machine words for FLINT):
# these, then the primes below them as long as one divides a denominator.
_PRIMES = ((1 << 61) - 1, (1 << 62) - 57, (1 << 62) - 87)


def _primes() -> Iterator[int]:
    yield from _PRIMES
    n = _PRIMES[-1] - 2
    while True:
        if fmpz(n).is_prime():
            yield n
        n -= 2


@dataclass
class _Line:
    """A direction of the grid (``beta`` into it) and its points."""

    beta: Monomial
    z: tuple[int, ...]
    need: int
    ts: list[int] = field(default_factory=list)
    points: list[tuple[Fraction, ...]] = field(default_factory=list)
    good: list[bool] = field(default_factory=list)  # False: rejected
    done: bool = False

    @property
    def level(self) -> int:
        return sum(self.beta)


@dataclass
class _Group:
    """Components with one denominator: its degree, pieces and leader."""

    degree: int
    members: list[_Component]
    pieces: dict[int, dict[Monomial, fmpq]] = field(default_factory=lambda: defaultdict(dict))
    polys: dict[int, QPoly] = field(default_factory=dict)


class _Attempt:
    """A shift, a grid and the reconstruction built on them."""

    def __init__(self, n: int, seed: str, agree: int) -> None:
        self.n = n
        self.m = n - 1
        self.agree = agree
        # One stream of draws per use (the shift, the grid, each line, the
        # checks): the k-th point of a line, or the k-th check, is the same
        # however many points were asked for at a time, so that a rerun
        # with another batch size asks for points a first run solved.
        self.seed = seed
        self.shift = tuple(random.Random(seed + "/shift").randrange(_LOW, _HIGH) for _ in range(n))
        self.grid_rng = random.Random(seed + "/grid")
        self.line_rngs: dict[Monomial, random.Random] = {}
        self.check_rng = random.Random(seed + "/checks")
        self.grid: list[list[int]] = [[] for _ in range(self.m)]
        self._extend_grid(0)
        self.lines = [_Line((0,) * self.m, self._direction((0,) * self.m), 0)]
        self.first: dict[_Component, _FirstLine] | None = None
        self.denominators: dict[tuple[int, ...], list[fmpq]] = {}
        self.fed = 0  # first-line points fed to the interpolators
        self.planned = False
        self.degrees: dict[_Component, int] = {}
        self.group_of: dict[_Component, _Group] = {}
        self.groups: list[_Group] = []
        self.pieces: dict[_Component, dict[int, dict[Monomial, fmpq]]] = {}
        self.polys: dict[_Component, dict[int, QPoly]] = {}
        self.next_line = 1  # the first line of the grid not yet solved
        self.checks: list[tuple[Fraction, ...]] = []
        self.check_good: list[bool] = []
        self.result: dict[Hashable, tuple[QPoly, QPoly]] | None = None  # checked once the checks agree
        self.public: dict[Hashable, RationalFunction] | None = None

    def _extend_grid(self, degree: int) -> None:
        for nodes in self.grid:
            while len(nodes) <= degree:
                y = self.grid_rng.randrange(_LOW, _HIGH)
                if y not in nodes:
                    nodes.append(y)

    def _direction(self, beta: Monomial) -> tuple[int, ...]:
        return (1, *(self.grid[v][b] for v, b in enumerate(beta)))

    def point(self, line: _Line, t: int) -> tuple[Fraction, ...]:
        return tuple(Fraction(t * zv + sv) for zv, sv in zip(line.z, self.shift))

    def new_t(self, line: _Line, taken: Callable[[tuple[Fraction, ...]], bool]) -> int:
        """A parameter of the line not used before, whose point is not ``taken``."""
        while True:
            rng = self.line_rngs.get(line.beta)
            if rng is None:
                rng = self.line_rngs[line.beta] = random.Random(f"{self.seed}/line/{line.beta}")
            t = rng.randrange(_LOW, _HIGH)
            if t not in line.ts and not taken(self.point(line, t)):
                return t


@dataclass
class _Outstanding:
    attempt: _Attempt
    line: _Line | None  # None: a check point
    index: int


class Reconstruction:
    """Rebuilds exact rational functions of ``d`` and ``symbols`` from their
    values at points chosen here.

    ``points(k)`` gives up to ``k`` points to solve (dicts symbol -> int);
    ``add(point, values)`` takes a solved point's values, ``{key: (numerator,
    denominator)}`` with coefficient lists in ``d`` (constant first, ints or
    Fractions), for any hashable keys; ``reject(point)`` drops a point that
    could not be solved (it is replaced).  Once ``done``, ``result()`` gives
    ``{key: RationalFunction}`` in the variables ``("d", *symbols)``.

    ``seed`` makes the points, and so the whole run, repeatable; ``checks``
    fresh points confirm the result; ``max_points`` bounds the points handed
    out (then :class:`ReconstructionError`).

    While the first line's degrees are unknown, ``points(k)`` tops the
    points in flight up to ``k``, some of which may turn out to be spare
    (they then serve as further checks of that line); after it, every point
    handed out is one the plan needs.
    """

    def __init__(
        self, symbols: Sequence[str], *, seed: int | str | None = None, checks: int = 2, max_points: int = 10_000
    ) -> None:
        _require_flint()
        if isinstance(symbols, str) or not symbols:
            raise ValueError("symbols: a non-empty sequence of names")
        names = list(symbols)
        if any(not isinstance(s, str) or not s for s in names) or len(set(names)) != len(names) or "d" in names:
            raise ValueError(f"symbols: distinct non-empty names other than 'd', got {names!r}")
        if checks < 1:
            raise ValueError("checks: at least 1")
        if max_points < 1:
            raise ValueError("max_points: at least 1")
        self.symbols: tuple[str, ...] = tuple(names)
        self.seed = str(seed if seed is not None else int.from_bytes(os.urandom(8), "big"))
        self.checks = checks
        self.max_points = max_points
        self.used = 0  # points handed out
        self.attempts = 0
        self._values: dict[tuple[Fraction, ...], dict[Hashable, Canonical]] = {}
        self._reference: tuple[Fraction, ...] | None = None
        self._components: list[_Component] = []
        self._outstanding: dict[tuple[Fraction, ...], _Outstanding] = {}
        self._spare: list[tuple[Fraction, ...]] = []  # points of failed attempts
        self._attempt = self._new_attempt()

    @property
    def variables(self) -> tuple[str, ...]:
        """The variables of the results' exponent tuples: ``("d", *symbols)``."""
        return ("d", *self.symbols)

    @property
    def done(self) -> bool:
        """True once the result is reconstructed and checked."""
        return self._attempt.result is not None and self._checked

    def _new_attempt(self) -> _Attempt:
        self.attempts += 1
        self._checked = False
        return _Attempt(len(self.symbols), f"{self.seed}/{self.attempts}", self.attempts)

    # -- handing out points -------------------------------------------------

    def needed(self) -> int:
        """Points still to be handed out that the reconstruction knows it
        needs (a lower bound while the first line's degrees are unknown)."""
        a = self._attempt
        if self.done:
            return 0
        if not a.planned:
            return max(self._first_line_need() - self._in_flight(a.lines[0]), 0)
        todo = sum(max(line.need - len(line.ts) + line.good.count(False), 0) for line in a.lines[1:])
        return todo + self.checks - a.check_good.count(True)

    def _in_flight(self, line: _Line) -> int:
        return sum(1 for o in self._outstanding.values() if o.line is line)

    def _checks_in_flight(self) -> int:
        return sum(1 for o in self._outstanding.values() if o.attempt is self._attempt and o.line is None)

    def _first_line_need(self) -> int:
        a = self._attempt
        base = 1 + a.agree - a.fed
        if a.first is None:
            return base
        return max([base, *(a.agree - f.agree for f in a.first.values() if not f.decided(a.agree))])

    def points(self, k: int = 1) -> list[Point]:
        """Up to ``k`` further points to solve now (``[]`` when the
        reconstruction is waiting for points in flight, or done)."""
        if k < 1:
            raise ValueError("k: at least 1")
        out: list[Point] = []
        a = self._attempt
        while len(out) < k and not self.done:
            slot = self._next_slot(a, k)
            if slot is None:
                break
            if self.used >= self.max_points:
                line, point = slot
                if line is None:
                    a.checks.pop()
                    a.check_good.pop()
                else:
                    line.ts.pop()
                    line.points.pop()
                    line.good.pop()
                if out:
                    break
                raise ReconstructionError(
                    f"the reconstruction needs more than max_points={self.max_points} points "
                    f"(attempt {self.attempts}, {self.needed()} more known to be needed): "
                    "the functions are not rational in the symbols, or their degrees are too high for the bound"
                )
            self.used += 1
            line, point = slot
            index = len(line.ts) - 1 if line is not None else len(a.checks) - 1
            self._outstanding[point] = _Outstanding(a, line, index)
            out.append(dict(zip(self.symbols, (int(x) if x.denominator == 1 else x for x in point))))
        return out

    def _taken(self, point: tuple[Fraction, ...]) -> bool:
        """Whether a point was handed out before (its values taken, or in flight)."""
        return point in self._values or point in self._outstanding

    def _next_slot(self, a: _Attempt, k: int) -> tuple[_Line | None, tuple[Fraction, ...]] | None:
        lines = a.lines if a.planned else a.lines[:1]
        if not a.planned:
            flight = self._in_flight(a.lines[0])
            if flight >= max(self._first_line_need(), k):
                return None
        for line in lines[1:] if a.planned else lines:
            if a.planned and len(line.ts) - line.good.count(False) >= line.need:
                continue
            t = a.new_t(line, self._taken)
            line.ts.append(t)
            line.good.append(True)
            point = a.point(line, t)
            line.points.append(point)
            return line, point
        if a.planned and len(a.checks) - a.check_good.count(False) < self.checks:
            while True:
                point = tuple(Fraction(a.check_rng.randrange(_LOW, _HIGH)) for _ in range(a.n))
                if not (self._taken(point) or point in a.checks):
                    break
            a.checks.append(point)
            a.check_good.append(True)
            return None, point
        return None

    # -- taking values ------------------------------------------------------

    def _key_of(self, point: Mapping[str, Number]) -> tuple[Fraction, ...]:
        if not isinstance(point, Mapping) or set(point) != set(self.symbols):
            raise ValueError(f"a point gives a value to each of {self.symbols!r}, got {point!r}")
        key = tuple(_fraction(point[s], f"point {point!r}") for s in self.symbols)
        if key not in self._outstanding:
            raise ValueError(f"point {point!r} was not handed out by points(), or has already been added or rejected")
        return key

    def reject(self, point: Mapping[str, Number]) -> None:
        """Drops a handed-out point that could not be solved (singular
        there); the reconstruction asks for another in its place."""
        key = self._key_of(point)
        o = self._outstanding.pop(key)
        if o.line is not None:
            o.line.good[o.index] = False
        else:
            o.attempt.check_good[o.index] = False
        self._advance()

    def add(self, point: Mapping[str, Number], values: Mapping[Hashable, PointValue]) -> None:
        """Takes the values of a handed-out point.  Every point must have
        the same keys, and each key the same degrees in ``d``; otherwise
        ``ValueError`` names the key and both points (reject one of them)."""
        key = self._key_of(point)
        if not isinstance(values, Mapping):
            raise TypeError("values: a mapping {key: (numerator, denominator)}")
        canonical = {k: _canonical(k, v) for k, v in values.items()}
        if self._reference is not None:
            reference = self._values[self._reference]
            here, there = self._show(key), self._show(self._reference)
            for k in canonical.keys() - reference.keys():
                raise ValueError(f"key {k!r} is present at point {here} but absent at point {there}")
            for k in reference.keys() - canonical.keys():
                raise ValueError(f"key {k!r} is present at point {there} but absent at point {here}")
            for k, (num, den) in canonical.items():
                rnum, rden = reference[k]
                if (len(num), len(den)) != (len(rnum), len(rden)):
                    raise ValueError(
                        f"key {k!r} has degrees {len(num) - 1}/{len(den) - 1} in d at point {here} "
                        f"but {len(rnum) - 1}/{len(rden) - 1} at point {there}"
                    )
        else:
            self._reference = key
            self._components = [
                (k, side, i) for k, (num, den) in canonical.items() for side, n in ((False, len(num)), (True, len(den) - 1)) for i in range(n)
            ]
        self._values[key] = canonical
        o = self._outstanding.pop(key)
        if o.attempt is not self._attempt:
            self._spare.append(key)
        self._advance()

    def _show(self, key: tuple[Fraction, ...]) -> str:
        return "{" + ", ".join(f"{s!r}: {x}" for s, x in zip(self.symbols, key)) + "}"

    # -- the reconstruction -------------------------------------------------

    def _advance(self) -> None:
        while True:
            try:
                self._step(self._attempt)
                return
            except _Failed:
                self._spare.extend(
                    p for line in self._attempt.lines for p, g in zip(line.points, line.good) if g and p in self._values
                )
                self._spare.extend(p for p in self._attempt.checks if p in self._values)
                self._attempt = self._new_attempt()

    def _step(self, a: _Attempt) -> None:
        if not a.planned:
            first = a.lines[0]
            if self._in_flight(first) or self._reference is None:
                return
            if a.first is None:  # one interpolator, split as the components' values part
                shared = _FirstLine()
                a.first = {c: shared for c in self._components}
            good = [(t, p) for t, p, g in zip(first.ts, first.points, first.good) if g]
            for t, p in good[a.fed :]:
                self._feed_first_line(a, t, self._values[p])
            a.fed = len(good)
            if len(good) < 1 + a.agree or not all(f.decided(a.agree) for f in a.first.values()):
                return
            self._plan(a)
        while a.next_line < len(a.lines):
            line = a.lines[a.next_line]
            if self._in_flight(line) or line.good.count(True) < line.need:
                return
            if not self._solve_line(a, line):
                line.need += 1  # the points did not determine the line: one more
                return
            a.next_line += 1
            if a.next_line == len(a.lines) or a.lines[a.next_line].level > line.level:
                self._complete_pieces(a, line.level)
        if a.result is None:
            a.result = self._assemble(a)
        if self._checks_in_flight() or a.check_good.count(True) < self.checks:
            return
        points = [p for p, g in zip(a.checks, a.check_good) if g] + self._spare
        for point in points:
            for key, function in a.result.items():
                if self._canonical_at(function, point) != self._values[point][key]:
                    raise _Failed("the result disagrees with a check point")
        self._checked = True

    def _feed_first_line(self, a: _Attempt, t: int, values: Mapping[Hashable, Canonical]) -> None:
        """Gives a point of the first line to its interpolators.

        Components whose values have been equal at every point so far (the
        denominators of one target's coefficients, a factor many share)
        share one interpolator; where their values part here, each new value
        takes an interpolator of its own, given the points so far again."""
        assert a.first is not None
        split: dict[int, dict[fmpq, _FirstLine]] = {}  # by the interpolator shared so far: the one of each value
        for c, interp in a.first.items():
            f = _component(values, c)
            by_value = split.get(id(interp))
            if by_value is None:
                split[id(interp)] = {f: interp}
                continue
            own = by_value.get(f)
            if own is None:
                own = by_value[f] = interp.replayed(a.denominators)
            a.first[c] = own
        for by_value in split.values():
            for f, interp in by_value.items():
                interp.add(t, f, a.denominators)

    def _canonical_at(self, function: tuple[QPoly, QPoly], point: tuple[Fraction, ...]) -> Canonical | None:
        values = [_q(x) for x in point]
        num, den = _in_d(function[0], values), _in_d(function[1], values)
        if not den:
            return None
        return tuple(c / den[-1] for c in num), tuple(c / den[-1] for c in den)

    def _plan(self, a: _Attempt) -> None:
        """The degrees and groups from the first line, and the grid's lines
        with the points each needs."""
        assert a.first is not None
        beta0 = a.lines[0].beta
        by_denominator: dict[tuple[fmpq, ...], _Group] = {}
        for c, interp in a.first.items():
            num, den = interp.result()
            group = by_denominator.get(tuple(den))
            if group is None:
                group = by_denominator[tuple(den)] = _Group(len(den) - 1, [])
                for k, v in enumerate(den):
                    group.pieces[k][beta0] = v
            group.members.append(c)
            a.group_of[c] = group
            a.degrees[c] = len(num) - 1
            a.pieces[c] = defaultdict(dict)
            a.polys[c] = {}
            for k, v in enumerate(num):
                a.pieces[c][k][beta0] = v
        a.groups = list(by_denominator.values())
        top = max([*a.degrees.values(), *(g.degree for g in a.groups)], default=0)
        a._extend_grid(top)

        def need(level: int) -> int:
            out = 0
            for g in a.groups:
                v = max(g.degree - level + 1, 0)
                for i, c in enumerate(g.members):
                    u = max(a.degrees[c] - level + 1, 0)
                    out = max(out, u + v if i == 0 else u)
            return out

        for beta in _lower_set(a.m, top)[1:]:
            a.lines.append(_Line(beta, a._direction(beta), need(sum(beta))))
        a.planned = True
        a.next_line = 1
        self._complete_pieces(a, top if a.m == 0 else 0)

    def _samples(self, line: _Line) -> list[tuple[int, tuple[Fraction, ...]]]:
        return [(t, p) for t, p, g in zip(line.ts, line.points, line.good) if g]

    def _known(self, polys: Mapping[int, QPoly], below: int, y: Sequence[int]) -> list[fmpq]:
        return [_mvals(polys[k], y) if k in polys else fmpq() for k in range(below)]

    def _solve_line(self, a: _Attempt, line: _Line) -> bool:
        """The unknown pieces of every component on a line of the grid; False
        when its points do not determine them yet."""
        level, beta, y = line.level, line.beta, line.z[1:]
        samples = self._samples(line)
        ts = [t for t, _ in samples]
        at_samples = [self._values[p] for _, p in samples]
        lifts = [t**level for t in ts]
        solved: list[tuple[_Group, list[fmpq]]] = []
        for g in a.groups:
            known_den = [fmpq(1)] + self._known(g.polys, min(level, g.degree + 1), y)[1:]
            leader = g.members[0]
            dn = a.degrees[leader]
            known_num = fmpq_poly(self._known(a.polys[leader], min(level, dn + 1), y))
            u = max(dn - level + 1, 0)
            dens = list(range(max(level, 1), g.degree + 1))
            # f D - N = 0 with the known pieces moved over, divided by t^level:
            # sum_j n_j t^j - sum_k d_k f t^(k - level) = (f * known_den - known_num) / t^level
            # in the unknown numerator pieces n_j (j < u) and denominator pieces d_k.
            fs = [_component(values, leader) for values in at_samples]
            at_known_den = fmpq_poly(known_den)
            rest = [(f * at_known_den(t) - known_num(t)) / lift for t, f, lift in zip(ts, fs, lifts)]
            rows = [
                [fmpq(t**j) for j in range(u)] + [-f * t ** (k - level) for k in dens] + [r]
                for t, f, r in zip(ts, fs, rest)
            ]
            solution = _solve(rows, u + len(dens))
            if solution is None:
                return False
            den = known_den + [fmpq()] * (g.degree + 1 - len(known_den))
            for k, v in zip(dens, solution[u:]):
                den[k] = v
            solved.append((g, den))
            for j in range(u):
                a.pieces[leader][level + j][beta] = solution[j]
            at_den = fmpq_poly(den)
            den_values = [at_den(t) for t in ts]
            # The members' numerators: interpolated through the first u points
            # (those of one u at once), checked on the others.
            by_u: dict[int, list[_Component]] = defaultdict(list)
            for c in g.members[1:]:
                if a.degrees[c] - level + 1 > 0:
                    by_u[a.degrees[c] - level + 1].append(c)
            for u, members in by_u.items():
                hs = []
                for c in members:
                    known = fmpq_poly(self._known(a.polys[c], level, y))
                    hs.append(
                        [
                            (_component(values, c) * dv - known(t)) / lift
                            for t, values, dv, lift in zip(ts, at_samples, den_values, lifts)
                        ]
                    )
                vandermonde = fmpq_mat(u, u, [t**j for t in ts[:u] for j in range(u)])
                coeffs = vandermonde.solve(fmpq_mat(u, len(members), [h[i] for i in range(u) for h in hs]))
                for column, (c, h) in enumerate(zip(members, hs)):
                    numerator = [coeffs[j, column] for j in range(u)]
                    if u < len(ts):
                        at = fmpq_poly(numerator)
                        if any(at(t) != v for t, v in zip(ts[u:], h[u:])):
                            raise _Failed("a line's points contradict each other")
                    for j in range(u):
                        a.pieces[c][level + j][beta] = numerator[j]
        for g, den in solved:
            for k in range(max(level, 1), g.degree + 1):
                g.pieces[k][beta] = den[k]
        return True

    def _complete_pieces(self, a: _Attempt, level: int) -> None:
        """Interpolates the pieces of degree ``level`` (all of them up to
        ``level`` when the grid is a single line)."""
        levels = range(level + 1) if a.m == 0 else [level]
        for k in levels:
            for c in self._components:
                if k <= a.degrees[c]:
                    a.polys[c][k] = _interpolate(a.pieces[c][k], a.grid)
            for g in a.groups:
                if 1 <= k <= g.degree:
                    g.polys[k] = _interpolate(g.pieces[k], a.grid)

    def _function(self, a: _Attempt, pieces: Mapping[int, QPoly]) -> QPoly:
        """The polynomial in the symbols whose pieces on the lines are
        ``pieces`` (homogenised by z_1, summed, shifted back)."""
        total: QPoly = {}
        for k, piece in pieces.items():
            for mon, c in piece.items():
                total[(k - sum(mon), *mon)] = c
        return _shift(total, [-s for s in a.shift])

    def _assemble(self, a: _Attempt) -> dict[Hashable, tuple[QPoly, QPoly]]:
        for c in self._components:
            a.polys.setdefault(c, {})
        denominators = {id(g): self._function(a, {0: {(0,) * a.m: fmpq(1)}, **g.polys}) for g in a.groups}
        numerators = {c: self._function(a, a.polys[c]) for c in self._components}
        by_key: dict[Hashable, list[_Component]] = defaultdict(list)
        for c in self._components:
            by_key[c[0]].append(c)
        assert self._reference is not None
        out: dict[Hashable, tuple[QPoly, QPoly]] = {}
        for key, (rnum, rden) in self._values[self._reference].items():
            comps = by_key.get(key, [])
            dens = {id(a.group_of[c]): denominators[id(a.group_of[c])] for c in comps}
            common = self._common_denominator(a, list(dens.values()))
            numerator: QPoly = {}
            denominator: QPoly = {(len(rden) - 1, *mon): c for mon, c in common.items()}
            for c in comps:
                scale = _mdiv_exact(common, denominators[id(a.group_of[c])])
                if scale is None:
                    raise _Failed("a denominator does not divide the common one")
                target = denominator if c[1] else numerator
                for mon, v in _mmul(numerators[c], scale).items():
                    target[(c[2], *mon)] = v
            lead = denominator[max(denominator)]
            out[key] = {m: v / lead for m, v in numerator.items()}, {m: v / lead for m, v in denominator.items()}
        return out

    def _common_denominator(self, a: _Attempt, dens: list[QPoly]) -> QPoly:
        """The least common multiple of ``dens`` (each 1 at the shift's point)."""
        if not dens:
            return {(0,) * a.n: fmpq(1)}
        largest = max(dens, key=lambda p: max(sum(m) for m in p))
        if all(d is largest or _mdiv_exact(largest, d) is not None for d in dens):
            return largest
        # The lcm along the grid's lines through the shift, interpolated.
        degree = sum(max(sum(m) for m in d) for d in dens)
        a._extend_grid(degree)
        pieces: dict[int, dict[Monomial, fmpq]] = defaultdict(dict)
        zero = tuple(0 for _ in a.shift)
        shifted = [_shift(d, a.shift) for d in dens]
        for beta in _lower_set(a.m, degree):
            z = a._direction(beta)
            lcm = fmpq_poly([1])
            for d in shifted:
                on = _on_line(d, z, zero)
                lcm = lcm * on // lcm.gcd(on)
            coeffs = [c / lcm[0] for c in lcm.coeffs()]
            for k in range(degree + 1):
                pieces[k][beta] = coeffs[k] if k < len(coeffs) else fmpq()
        polys = {k: _interpolate({b: v for b, v in p.items() if sum(b) <= k}, a.grid) for k, p in pieces.items()}
        return self._function(a, polys)

    # -- results ------------------------------------------------------------

    def result(self) -> dict[Hashable, RationalFunction]:
        """``{key: RationalFunction}`` over ``("d", *symbols)``, checked."""
        if not self.done:
            raise RuntimeError(f"the reconstruction is not done: {self.needed()} more points are needed at least")
        a = self._attempt
        assert a.result is not None
        if a.public is None:
            a.public = {
                key: RationalFunction(
                    {m: _to_fraction(c) for m, c in num.items()}, {m: _to_fraction(c) for m, c in den.items()}
                )
                for key, (num, den) in a.result.items()
            }
        return dict(a.public)

    def sympy(self, key: Hashable) -> Any:
        """One result as a cancelled SymPy expression in ``d`` and the symbols."""
        return to_sympy(self.result()[key], self.variables)

    def run(self, evaluate: Callable[[Point], Mapping[Hashable, PointValue] | None], *, batch: int = 1) -> dict[Hashable, RationalFunction]:
        """Drives the reconstruction with ``evaluate`` (a point's values, or
        None for a singular point), ``batch`` points at a time, in this process."""
        while not self.done:
            todo = self.points(batch)
            if not todo:
                raise RuntimeError("no point to solve and none in flight")  # pragma: no cover
            for point in todo:
                values = evaluate(point)
                if values is None:
                    self.reject(point)
                else:
                    self.add(point, values)
        return self.result()
