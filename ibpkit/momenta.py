"""Reading propagators and scalar products written as a physicist writes them.

A propagator is a momentum squared plus an optional number (the squared mass,
Euclidean):

    "l1^2"    "(l1 - p)^2"    "(l1 - l2)^2 + 1"    "(2*l1 + p1 - p2)^2 - 1/2"

A momentum is a name, or in parentheses a signed sum of names, each with an
optional integer factor (``2*l1`` or ``2 l1``); ``**2`` may stand for ``^2``.
The number is an integer or a fraction ``a/b``, of any length.  An external
scalar product is written ``"p^2"`` or ``"p1*p2"`` (``p1.p2`` too).
"""

from __future__ import annotations

import sys
from fractions import Fraction

from ._tokens import Tokens
from .invariants import Polynomial, parse

__all__ = ["parse_propagator", "parse_scalar_product", "parse_symbolic_propagator"]


def _int(digits: str) -> int:
    """The int of a string of decimal digits of any length: Python's int()
    refuses more than sys.get_int_max_str_digits() digits (4300 by default,
    at least 640), so long ones are read in halves."""
    limit = sys.get_int_max_str_digits()
    if not limit or len(digits) <= limit:
        return int(digits)
    half = len(digits) // 2
    scale: int = 10 ** (len(digits) - half)
    return _int(digits[:half]) * scale + _int(digits[half:])


class _Reader(Tokens):
    def __init__(self, text: str, what: str, names: dict[str, int]):
        super().__init__(text, what, dot=True)
        self.names = names

    def expect(self, op: str, context: str) -> None:
        tok = self.peek()
        if tok != ("op", op):
            found = "the end" if tok is None else repr(tok[1])
            raise ValueError(f"{self.what}: expected {op!r} {context}, found {found}")
        self.pos += 1

    def name(self) -> int:
        kind, value = self.take()
        if kind != "name":
            raise ValueError(f"{self.what}: expected a momentum name, found {value!r}")
        if value not in self.names:
            known = ", ".join(self.names) or "none"
            raise ValueError(f"{self.what}: unknown momentum {value!r} (known: {known})")
        return self.names[value]

    def momentum(self) -> tuple[int, ...]:
        """A name, or a parenthesised signed sum of (factor times) names."""
        coeffs = [0] * len(self.names)
        if self.peek() != ("op", "("):
            coeffs[self.name()] = 1
            return tuple(coeffs)
        self.take()
        first = True
        while True:
            sign = 1
            tok = self.peek()
            if tok in (("op", "+"), ("op", "-")):
                sign = -1 if tok[1] == "-" else 1
                self.take()
            elif not first:
                break
            factor = 1
            tok = self.peek()
            if tok is not None and tok[0] == "int":
                factor = _int(self.take()[1])
                if self.peek() == ("op", "*"):
                    self.take()
            coeffs[self.name()] += sign * factor
            first = False
        self.expect(")", "to close the momentum")
        if not any(coeffs):
            raise ValueError(f"{self.what}: the momentum is zero")
        return tuple(coeffs)

    def number(self) -> Fraction:
        kind, value = self.take()
        if kind != "int":
            raise ValueError(f"{self.what}: expected a number after the sign, found {value!r}")
        out = Fraction(_int(value))
        if self.peek() == ("op", "/"):
            self.take()
            kind, value = self.take()
            if kind != "int" or not value.strip("0"):
                raise ValueError(f"{self.what}: expected a non-zero denominator, found {value!r}")
            out /= _int(value)
        return out

    def end(self) -> None:
        tok = self.peek()
        if tok is not None:
            raise ValueError(f"{self.what}: unexpected {tok[1]!r}")


def _squared_momentum(r: _Reader, what: str, mass: str) -> tuple[int, ...]:
    """The momentum of a propagator's ``P^2``, read off its start."""
    if r.peek() is None:
        raise ValueError(f"{what}: empty; write a momentum squared such as 'l1^2' or '(l1 - p)^2 + {mass}'")
    mom = r.momentum()
    r.expect("^", "after the momentum (a propagator is a momentum squared, such as '(l1 - p)^2')")
    kind, value = r.take()
    if (kind, value) != ("int", "2"):
        raise ValueError(f"{what}: a propagator is a momentum squared, not to the power {value!r}")
    return mom


def parse_propagator(text: str, names: dict[str, int], what: str) -> tuple[tuple[int, ...], Fraction]:
    """(momentum coefficients over ``names``' positions, constant) of ``"P^2 + c"``.

    ``names`` maps each momentum name to its position; ``what`` starts every
    error message.  ValueError for anything malformed or an unknown name.
    """
    r = _Reader(text, what, names)
    mom = _squared_momentum(r, what, "1")
    const = Fraction(0)
    tok = r.peek()
    if tok in (("op", "+"), ("op", "-")):
        r.take()
        const = r.number() * (-1 if tok[1] == "-" else 1)
    r.end()
    return mom, const


def parse_symbolic_propagator(text: str, names: dict[str, int], symbols: tuple[str, ...],
                              what: str) -> tuple[tuple[int, ...], Polynomial]:
    """(momentum coefficients, mass term) of ``"P^2 + m"`` whose mass term is
    a polynomial in ``symbols`` (``ibpkit.invariants``): ``"l^2 + msq"``,
    ``"(l1 - p)^2 + 4*msq"``.  ValueError as ``parse_propagator``, and for a
    name in the mass term that is not a declared symbol."""
    r = _Reader(text, what, names)
    mom = _squared_momentum(r, what, "msq")
    rest = r.rest()
    if not rest:
        return mom, {}
    if rest[0] not in (("op", "+"), ("op", "-")):
        raise ValueError(f"{what}: unexpected {rest[0][1]!r} (the mass term follows a sign)")
    if len(rest) == 1:
        raise ValueError(f"{what}: ends too early")
    return mom, parse(" ".join(value for _, value in rest), symbols, what)


def parse_scalar_product(text: str, names: dict[str, int], what: str) -> tuple[int, int]:
    """The positions (i <= j) of ``"p^2"`` (i == j) or ``"p1*p2"`` / ``"p1.p2"``."""
    r = _Reader(text, what, names)
    if r.peek() is None:
        raise ValueError(f"{what}: empty; write 'p^2' or 'p1*p2'")
    i = r.name()
    tok = r.take()
    if tok == ("op", "^"):
        kind, value = r.take()
        if (kind, value) != ("int", "2"):
            raise ValueError(f"{what}: a scalar product is 'p^2' or 'p1*p2', not a power {value!r}")
        j = i
    elif tok in (("op", "*"), ("op", ".")):
        j = r.name()
    else:
        raise ValueError(f"{what}: a scalar product is 'p^2' or 'p1*p2'")
    r.end()
    return min(i, j), max(i, j)
