"""Relations of a reduction: each target as a combination of masters.

A reduced row of a target ``t`` reads ``c_t I(t) + sum_k c_k I(k) = 0`` with
every ``c`` a polynomial in d, so ``I(t) = sum_k (-c_k / c_t) I(k)``.  Each
coefficient is cancelled here with FLINT's integer polynomials
(python-flint's ``fmpz_poly``): numerator and denominator are divided by
their greatest common divisor over the integers, content included, and the
denominator's leading coefficient is made positive, which makes the pair
unique.  ``integer_relations`` gives the pairs as coefficient lists;
``sympy_relations`` turns them into SymPy expressions, built the way
``sympy.Poly(...).as_expr()`` builds them, so the expressions are the same
objects as those of SymPy's own cancellation.
"""

from __future__ import annotations

from collections.abc import Callable, Iterable, Mapping
from typing import Any

Exps = tuple[int, ...]
Quotient = tuple[list[int], list[int]]  # (numerator, denominator), constant term first


def _fmpz_poly() -> Any:
    try:
        from flint import fmpz_poly
    except ImportError:
        raise ImportError("Problem.relations needs python-flint: pip install 'ibp_solver[family]'") from None
    return fmpz_poly


def integer_relations(rows: Mapping[int, Mapping[int, list[int]]], wanted: Iterable[int],
                      integrals: Mapping[int, Exps]) -> dict[Exps, dict[Exps, Quotient]]:
    """``{target: {master: (numerator, denominator)}}`` of the targets ``wanted``.

    ``rows`` are plain, trimmed rows ``{pivot: {index: coefficients}}``
    whose indices are all integrals of ``integrals``.  A target that is no
    row's pivot is a master: ``{itself: ([1], [1])}``; one whose row holds
    nothing else vanishes: ``{}``.  ValueError for rows that are not a
    back-substituted reduction: a target's row without the target, or with
    an integral that has a row of its own.
    """
    fmpz_poly = _fmpz_poly()
    out: dict[Exps, dict[Exps, Quotient]] = {}
    for t in wanted:
        row = rows.get(t)
        if row is None:
            out[integrals[t]] = {integrals[t]: ([1], [1])}
            continue
        if not row.get(t):
            raise ValueError(f"the row of target {integrals[t]} does not hold it: not rows of a reduction?")
        lead = fmpz_poly(row[t])
        terms: dict[Exps, Quotient] = {}
        for key in sorted(row):
            coeffs = row[key]
            if key == t or not coeffs:
                continue
            if key in rows:
                raise ValueError(f"the row of target {integrals[t]} holds {integrals[key]}, "
                                 f"which has a row of its own: rows not back-substituted?")
            num = fmpz_poly(coeffs)
            den = lead
            common = num.gcd(den)
            if common != 1:
                num, den = num // common, den // common
            n, m = [int(c) for c in num.coeffs()], [int(c) for c in den.coeffs()]
            if m[-1] > 0:  # the sign of -c_k / c_t goes to the numerator
                n = [-c for c in n]
            else:
                m = [-c for c in m]
            terms[integrals[key]] = (n, m)
        out[integrals[t]] = terms
    return out


class _Expressions:
    """SymPy expressions of polynomials in d and their quotients, the same
    objects as ``sympy.Poly(reversed(coeffs), d).as_expr()`` and ``/`` give.

    A polynomial is the sum of ``c * d**k`` over its non-zero coefficients.
    Through ``sympy.Add`` and ``sympy.Mul`` every term is taken apart and
    built again while the sum is put in order; here the terms are made in
    their canonical form (the number first) and the sum is ordered by
    SymPy's own sort of an Add's terms, with the constant first, as
    ``Add`` does it.  A quotient by a constant is the polynomial with
    rational coefficients (SymPy distributes a number over a sum); by a
    polynomial of positive degree it is ``Mul`` of the numerator and the
    denominator's reciprocal.
    """

    def __init__(self) -> None:
        import sympy  # type: ignore[import-untyped]

        self.d = sympy.Symbol("d")
        self._sympy = sympy
        self._powers = [sympy.Integer(1), self.d]
        self._fractions: dict[tuple[tuple[int, ...], tuple[int, ...]], Any] = {}
        self._denominators: dict[tuple[int, ...], Any] = {}
        self._addsort: Callable[[list[Any]], None] | None
        try:
            from sympy.core.add import _addsort  # type: ignore[import-untyped]
        except ImportError:  # a SymPy that sorts otherwise: its public constructors then
            self._addsort = None
        else:
            self._addsort = _addsort

    def _power(self, k: int) -> Any:
        powers = self._powers
        while len(powers) <= k:
            powers.append(self._sympy.Pow(self.d, len(powers)))
        return powers[k]

    def polynomial(self, coeffs: list[Any]) -> Any:
        """The sum of ``coeffs[k] * d**k``; the coefficients are SymPy
        Rationals, or ints."""
        sympy = self._sympy
        if self._addsort is None:
            return sympy.Add(*(sympy.Mul(c, self._power(k)) for k, c in enumerate(coeffs) if c))
        one, number, Mul = sympy.S.One, sympy.sympify, sympy.Mul
        constant = number(coeffs[0]) if coeffs and coeffs[0] else None
        terms = []
        for k in range(1, len(coeffs)):
            c = coeffs[k]
            if c:
                c = number(c)
                terms.append(self._power(k) if c is one else Mul._from_args((c, self._power(k)), True))
        if not terms:
            return sympy.S.Zero if constant is None else constant
        self._addsort(terms)
        if constant is not None:
            terms.insert(0, constant)
        return terms[0] if len(terms) == 1 else sympy.Add._from_args(terms, True)

    def fraction(self, num: list[int], den: list[int]) -> Any:
        """``num / den`` of coefficient lists, ``den`` with a positive
        leading coefficient.  Symmetric targets share their coefficients:
        each quotient is built once and given to all of them (SymPy's
        expressions are immutable)."""
        key = (tuple(num), tuple(den))
        built = self._fractions.get(key)
        if built is None:
            if len(den) == 1:
                if den[0] == 1:
                    built = self.polynomial(num)
                else:
                    built = self.polynomial([self._sympy.Rational(c, den[0]) for c in num])
            else:
                denominator = self._denominators.get(key[1])
                if denominator is None:
                    denominator = self._denominators[key[1]] = self._sympy.Pow(self.polynomial(den), -1)
                built = self._sympy.Mul(self.polynomial(num), denominator)
            self._fractions[key] = built
        return built


def sympy_relations(relations: Mapping[Exps, Mapping[Exps, Quotient]]) -> dict[Exps, dict[Exps, Any]]:
    """The relations of ``integer_relations`` with each coefficient a SymPy
    expression in the symbol ``d``, numerator over denominator."""
    build = _Expressions()
    return {target: {master: build.fraction(*pair) for master, pair in terms.items()}
            for target, terms in relations.items()}
