"""Polynomials in a family's symbolic invariants (``s``, ``t``, ``msq``, ...).

A kinematic value or a propagator's mass term of a family with symbols is a
polynomial in them with rational coefficients, written as a string
(``"-(s + t)/2"``, ``"4*msq"``, ``"s^2 - 2*s*msq"``), a SymPy expression, an
int or a ``Fraction``.  Here it is plain data: ``{exponent tuple over the
symbols: Fraction}`` without zero coefficients (zero is ``{}``).

The strings are read here, without ``eval``: integers, declared names, ``+``,
``-``, ``*``, ``/`` by a non-zero number, ``^`` (or ``**``) by a small
non-negative integer, and parentheses.  A name that is not declared raises
``ValueError`` naming it.
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from fractions import Fraction
from typing import Any

from ._tokens import Tokens

__all__ = ["Polynomial", "constant", "evaluate", "parse", "polynomial", "render", "values_of"]

Polynomial = dict[tuple[int, ...], Fraction]

# The largest power a string may ask for: kinematics are polynomials of low
# degree, and a power bounds the work of expanding it.
MAX_POWER = 64

def _add(a: Polynomial, b: Polynomial, sign: int = 1) -> Polynomial:
    out = dict(a)
    for mon, c in b.items():
        v = out.get(mon, Fraction(0)) + sign * c
        if v:
            out[mon] = v
        else:
            out.pop(mon, None)
    return out


def _mul(a: Polynomial, b: Polynomial) -> Polynomial:
    out: Polynomial = {}
    for ma, ca in a.items():
        for mb, cb in b.items():
            out = _add(out, {tuple(x + y for x, y in zip(ma, mb)): ca * cb})
    return out


class _Reader(Tokens):
    def __init__(self, text: str, symbols: Sequence[str], what: str) -> None:
        super().__init__(text, what)
        self.symbols = {s: i for i, s in enumerate(symbols)}
        self.n = len(symbols)

    def number(self, value: Fraction | int) -> Polynomial:
        return {(0,) * self.n: Fraction(value)} if value else {}

    def expression(self) -> Polynomial:
        out: Polynomial = {}
        sign = 1
        if self.peek() in (("op", "+"), ("op", "-")):
            sign = -1 if self.take()[1] == "-" else 1
        while True:
            out = _add(out, self.term(), sign)
            tok = self.peek()
            if tok not in (("op", "+"), ("op", "-")):
                return out
            sign = -1 if self.take()[1] == "-" else 1

    def term(self) -> Polynomial:
        out = self.power()
        while self.peek() in (("op", "*"), ("op", "/")):
            if self.take()[1] == "*":
                out = _mul(out, self.power())
                continue
            divisor = self.power()
            value = constant(divisor)
            if value is None:
                raise ValueError(f"{self.what}: a division is by a number, not by a polynomial in the symbols")
            if not value:
                raise ValueError(f"{self.what}: division by zero")
            out = {m: c / value for m, c in out.items()}
        return out

    def power(self) -> Polynomial:
        base = self.atom()
        if self.peek() != ("op", "^"):
            return base
        self.take()
        kind, value = self.take()
        if kind != "int" or len(value) > 3 or int(value) > MAX_POWER:
            raise ValueError(f"{self.what}: a power is a non-negative integer up to {MAX_POWER}, not {value!r}")
        out = self.number(1)
        for _ in range(int(value)):
            out = _mul(out, base)
        return out

    def atom(self) -> Polynomial:
        kind, value = self.take()
        if kind == "int":
            return self.number(int(value))
        if kind == "name":
            if value not in self.symbols:
                declared = ", ".join(self.symbols) or "none"
                raise ValueError(f"{self.what}: {value!r} is not a declared symbol (symbols: {declared})")
            return {tuple(int(i == self.symbols[value]) for i in range(self.n)): Fraction(1)}
        if value == "(":
            out = self.expression()
            if self.take() != ("op", ")"):
                raise ValueError(f"{self.what}: expected ')'")
            return out
        if value == "-":
            return {m: -c for m, c in self.power().items()}
        raise ValueError(f"{self.what}: unexpected {value!r}")


def parse(text: str, symbols: Sequence[str], what: str) -> Polynomial:
    """The polynomial a string writes; ``what`` starts every error message."""
    reader = _Reader(text, symbols, what)
    if reader.peek() is None:
        raise ValueError(f"{what}: empty")
    out = reader.expression()
    tok = reader.peek()
    if tok is not None:
        raise ValueError(f"{what}: unexpected {tok[1]!r}")
    return out


def _from_sympy(value: Any, symbols: Sequence[str], what: str) -> Polynomial:
    import sympy  # type: ignore[import-untyped]

    names = {str(s) for s in value.free_symbols}
    unknown = sorted(names - set(symbols))
    if unknown:
        declared = ", ".join(symbols) or "none"
        raise ValueError(f"{what}: {unknown[0]!r} is not a declared symbol (symbols: {declared})")
    gens = sympy.symbols(list(symbols)) if symbols else []
    try:
        poly = sympy.Poly(sympy.expand(value), *gens) if gens else None
    except sympy.PolynomialError:
        poly = None
    if poly is None:
        number = sympy.nsimplify(value) if not gens else value
        if not number.is_Rational:
            raise ValueError(f"{what}: {value} is not a polynomial in the symbols with rational coefficients")
        return {(0,) * len(symbols): Fraction(int(number.p), int(number.q))} if number else {}
    if not poly.domain.is_QQ and not poly.domain.is_ZZ:
        raise ValueError(f"{what}: {value} is not a polynomial in the symbols with rational coefficients")
    out: Polynomial = {}
    for mon, c in poly.terms():
        if c:
            out[tuple(int(e) for e in mon)] = Fraction(int(c.p), int(c.q))
    return out


def polynomial(value: object, symbols: Sequence[str], what: str) -> Polynomial:
    """An int, a ``Fraction``, a string or a SymPy expression as a polynomial.

    ``TypeError`` for anything else; ``ValueError`` for a string or an
    expression that is not a polynomial in ``symbols``, naming an
    undeclared name."""
    if isinstance(value, bool):
        raise TypeError(f"{what} is an int, a Fraction or a polynomial in the symbols, not {value!r}")
    if isinstance(value, (int, Fraction)):
        return {(0,) * len(symbols): Fraction(value)} if value else {}
    if isinstance(value, str):
        return parse(value, symbols, what)
    if type(value).__module__.split(".")[0] == "sympy" and hasattr(value, "free_symbols"):
        return _from_sympy(value, symbols, what)
    raise TypeError(f"{what} is an int, a Fraction or a polynomial in the symbols, not {value!r}")


def constant(poly: Polynomial) -> Fraction | None:
    """The value of a constant polynomial, None for one that holds a symbol."""
    if not poly:
        return Fraction(0)
    if len(poly) == 1:
        mon, c = next(iter(poly.items()))
        if not any(mon):
            return c
    return None


def evaluate(poly: Polynomial, values: Sequence[int | Fraction]) -> Fraction:
    """The polynomial at ``values`` of the symbols, in their order."""
    total = Fraction(0)
    for mon, c in poly.items():
        term = c
        for x, e in zip(values, mon):
            if e:
                term *= Fraction(x) ** e
        total += term
    return total


def render(poly: Polynomial, symbols: Sequence[str]) -> str:
    """The polynomial as a string that ``parse`` reads back: ``"-s/2 - t/2"``,
    ``"4*msq"``, ``"s^2 + 1"``; terms of higher degree first."""
    if not poly:
        return "0"
    out = ""
    for mon, c in sorted(poly.items(), key=lambda item: (-sum(item[0]), tuple(-e for e in item[0]))):
        factors = [s if e == 1 else f"{s}^{e}" for s, e in zip(symbols, mon) if e]
        magnitude = abs(c)
        if not factors:
            text = str(magnitude)
        else:
            text = "*".join(factors)
            if magnitude.numerator != 1:
                text = f"{magnitude.numerator}*{text}"
            if magnitude.denominator != 1:
                text = f"{text}/{magnitude.denominator}"
        if not out:
            out = ("-" if c < 0 else "") + text
        else:
            out += (" - " if c < 0 else " + ") + text
    return out


def values_of(point: Mapping[str, object], symbols: Sequence[str], what: str) -> tuple[int | Fraction, ...]:
    """The values a point gives the symbols, in their order: every symbol an
    int or a ``Fraction``, no other name."""
    if not isinstance(point, Mapping):
        raise TypeError(f"{what}: a point is a dict {{symbol: value}}, not {point!r:.60}")
    unknown = [k for k in point if k not in symbols]
    if unknown:
        raise ValueError(f"{what}: {unknown[0]!r} is not a symbol of the family (symbols: {', '.join(symbols)})")
    missing = [s for s in symbols if s not in point]
    if missing:
        raise ValueError(f"{what}: no value for the symbol {missing[0]!r}")
    out = []
    for s in symbols:
        v = point[s]
        if isinstance(v, bool) or not isinstance(v, (int, Fraction)):
            raise TypeError(f"{what}: the value of {s!r} is an int or a Fraction, not {v!r}")
        out.append(int(v) if isinstance(v, int) or v.denominator == 1 else v)
    return tuple(out)
