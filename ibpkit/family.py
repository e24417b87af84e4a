"""A Feynman-integral family, defined the way a physicist writes it down.

A family integral is, with Euclidean momenta,

    I(a_1, ..., a_n) = \\int d^d l_1 ... d^d l_L  prod_k  D_k^(-a_k),
    D_k = P_k^2 + m_k^2,   P_k a signed sum of loop and external momenta.

The first propagators are the lines of the graph; the numerators after them
are irreducible scalar products written the same way, which only ever take
non-positive powers.  Together they must express every scalar product that
involves a loop momentum as a linear combination of the D_k plus a constant.
The kinematics (external scalar products) and masses are numbers, so the IBP
coefficients are polynomials in d with rational, hence after clearing
denominators integer, coefficients.

    >>> fam = Family(["l"], ["p"], ["l^2", "(l - p)^2"], kinematics={"p^2": 1})
    >>> problem = fam.generate(dots=2, numerator_power=0)
"""

from __future__ import annotations

import json
import random
import re
from collections.abc import Callable, Iterable, Mapping, Sequence
from fractions import Fraction
from itertools import chain, permutations, product
from math import factorial
from typing import TYPE_CHECKING, Any, cast

from ._data import article, integer
from ._linear import reduce_rows
from ._progress import Bars, sink
from .invariants import Polynomial, constant, evaluate, polynomial, render, values_of
from .momenta import parse_propagator, parse_scalar_product, parse_symbolic_propagator
from .symanzik import Poly, symanzik, zero_line_sectors

if TYPE_CHECKING:
    from .problem import Problem

__all__ = ["Family"]

# Automatic symmetry search tries at most this many permutations.
_SYMMETRY_CANDIDATES = 40320


def label(name: str | None) -> str:
    """How messages name a family: "family" or "family 'name'"."""
    return "family" if name is None else f"family {name!r}"


def _momentum_str(coeffs: Sequence[int], names: Sequence[str]) -> str:
    out = ""
    for c, name in zip(coeffs, names):
        if c == 0:
            continue
        mag = "" if abs(c) == 1 else f"{abs(c)}*"
        if not out:
            out = ("-" if c < 0 else "") + mag + name
        else:
            out += (" - " if c < 0 else " + ") + mag + name
    return out


def _number(value: object, what: str) -> int | Fraction:
    """An exact rational: int or Fraction (kept an int when it is one)."""
    if isinstance(value, Fraction):
        return int(value) if value.denominator == 1 else value
    if isinstance(value, str):  # a number written out; a name in it is no declared symbol
        number = constant(polynomial(value, (), what))
        assert number is not None
        return int(number) if number.denominator == 1 else number
    out = integer(value)
    if out is None:
        raise TypeError(f"{what} is an int or a Fraction, not {value!r} ({article(type(value).__name__)})")
    return out


# A momentum name as the propagator strings are read (ibpkit.momenta).
_NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")


def _names(value: object, what: str) -> tuple[str, ...]:
    if isinstance(value, str) or not isinstance(value, Iterable):
        raise TypeError(f"{what} are a list of names such as ['l1', 'l2'], not {value!r}")
    out = tuple(value)
    for name in out:
        if not isinstance(name, str) or not _NAME.fullmatch(name):
            raise ValueError(f"{what}: {name!r} is not a momentum name (ASCII letters, digits and '_', "
                             f"not starting with a digit)")
    return out


def _symbols(value: object, momenta: Sequence[str], what: str) -> tuple[str, ...]:
    if isinstance(value, str) or not isinstance(value, Iterable):
        raise TypeError(f"{what}: symbols are a list of names such as ['s', 'msq'], not {value!r}")
    out = tuple(value)
    seen: set[str] = set()
    for name in out:
        if not isinstance(name, str):
            raise TypeError(f"{what}: a symbol is a name (a str), not {name!r}")
        if not _NAME.fullmatch(name):
            raise ValueError(f"{what}: symbol {name!r} is not a name (ASCII letters, digits and '_', "
                             f"not starting with a digit)")
        if name == "d":
            raise ValueError(f"{what}: symbol 'd' is the dimension, not a symbol of the kinematics")
        if name in momenta:
            raise ValueError(f"{what}: symbol {name!r} is the name of a momentum")
        if name in seen:
            raise ValueError(f"{what}: symbol {name!r} is given twice")
        seen.add(name)
    return out


def _strings(value: object, what: str) -> tuple[str, ...]:
    if isinstance(value, str) or not isinstance(value, Iterable):
        raise TypeError(f"{what} are a list of strings such as ['l1^2', '(l1 - p)^2'], not {value!r}")
    out = tuple(value)
    for s in out:
        if not isinstance(s, str):
            raise TypeError(f"{what}: {s!r} is not a string")
    return out


class Family:
    """A family of Feynman integrals (see the module's doc).

    ``Family(loops, externals, propagators, *, numerators=(), kinematics=None,
    symmetries=None, name=None)``

    - ``loops``, ``externals``: momentum names, e.g. ``["l1", "l2"]``, ``["p"]``;
    - ``propagators``: the lines, e.g. ``["l1^2", "(l1 - p)^2", "(l1 - l2)^2 + 1"]``;
    - ``numerators``: irreducible scalar products in the same form;
    - ``kinematics``: every external scalar product as an int or Fraction,
      e.g. ``{"p^2": 1}`` or ``{"p1^2": 0, "p1*p2": Fraction(1, 2), ...}``;
    - ``symmetries``: permutations ``sigma`` of the propagators then
      numerators (positions from 0) with ``I(a) = I(a[sigma[0]], a[sigma[1]], ...)``
      for every ``a``, or of the propagators alone, for every ``a`` without
      numerator powers; each must keep the Symanzik polynomials (of the whole
      family, or of its propagators).  ``None`` looks for all such
      permutations (where there are few enough candidates), ``()`` uses none;
    - ``name``: a label for messages and files.

    An integral is an exponent tuple over the propagators then the
    numerators, in the order given.  A bad definition raises ``ValueError``
    naming the culprit.
    """

    def __init__(
        self,
        loops: Iterable[str],
        externals: Iterable[str],
        propagators: Iterable[str],
        *,
        numerators: Iterable[str] = (),
        kinematics: Mapping[str, object] | None = None,
        symbols: Iterable[str] = (),
        symmetries: Iterable[Sequence[int]] | None = None,
        name: str | None = None,
    ) -> None:
        if name is not None and not isinstance(name, str):
            raise TypeError(f"name is a str, not {name!r}")
        self._name = name
        self._loops = _names(loops, "loops")
        self._externals = _names(externals, "externals")
        if not self._loops:
            raise ValueError(f"{self._label}: no loop momentum")
        seen: set[str] = set()
        for n in self._loops + self._externals:
            if n in seen:
                raise ValueError(f"{self._label}: the momentum name {n!r} is given twice")
            seen.add(n)
        self._symbols = _symbols(symbols, self._loops + self._externals, self._label)
        self._lines = _strings(propagators, "propagators")
        self._numerators = _strings(numerators, "numerators")
        if not self._lines:
            raise ValueError(f"{self._label}: no propagator")
        positions = {n: i for i, n in enumerate(self._loops + self._externals)}
        nl = len(self._loops)
        momenta, masses = [], []
        mass_terms: list[Polynomial] = []
        parsed: dict[tuple[tuple[int, ...], object], str] = {}
        for k, text in enumerate(self._lines + self._numerators):
            kind = "propagator" if k < len(self._lines) else "numerator"
            what = f"{self._label}: {kind} {text!r}"
            const: object
            if self._symbols:
                mom, term = parse_symbolic_propagator(text, positions, self._symbols, what)
                mass_terms.append(term)
                const = tuple(sorted(term.items()))
            else:
                mom, const = parse_propagator(text, positions, what)
            if not any(mom[:nl]):
                raise ValueError(f"{what} holds no loop momentum")
            # P^2 and (-P)^2 are the same propagator.
            first = next(c for c in mom if c)
            key = (tuple(c if first > 0 else -c for c in mom), const)
            if key in parsed:
                raise ValueError(f"{what} is the same as {parsed[key]!r}, given before it")
            parsed[key] = text
            momenta.append(mom)
            if not self._symbols:
                assert isinstance(const, Fraction)
                masses.append(int(const) if const.denominator == 1 else const)
        self._momenta = tuple(momenta)
        self._zero: frozenset[int] | None = None
        if self._symbols:
            # The symbolic values, and the family at a generic point of the
            # symbols: its symmetries and zero sectors hold at every point
            # but a proper algebraic set, and are those of the family.
            self._mass_terms = tuple(mass_terms)
            self._kinematic_terms = self._read_kinematics(kinematics)
            self._generic = self._at(self._generic_point(), symmetries)
            self._masses = self._generic.masses
            self._gram = self._generic.gram
            self._spmap: dict[tuple[int, int], tuple[Fraction, dict[int, Fraction]]] = self._generic._spmap
            self._symmetries = self._generic.symmetries
            return
        self._masses = tuple(masses)
        self._mass_terms = ()
        self._kinematic_terms = ()
        self._gram = self._read_kinematics(kinematics)
        self._spmap = self._scalar_product_map()
        if symmetries is None:
            self._symmetries = self._find_symmetries()
        else:
            self._symmetries = self._check_symmetries(symmetries)

    # --- what the family is ---------------------------------------------------

    @property
    def _label(self) -> str:
        return label(self._name)

    @property
    def name(self) -> str | None:
        return self._name

    @property
    def loops(self) -> tuple[str, ...]:
        return self._loops

    @property
    def externals(self) -> tuple[str, ...]:
        return self._externals

    @property
    def propagators(self) -> tuple[str, ...]:
        """The lines, as given."""
        return self._lines

    @property
    def numerators(self) -> tuple[str, ...]:
        return self._numerators

    @property
    def symbols(self) -> tuple[str, ...]:
        """The names of the symbolic invariants (``()`` for a family of numbers)."""
        return self._symbols

    @property
    def kinematics(self) -> dict[str, int | Fraction | str]:
        """Every external scalar product, ``{"p^2": 1, "p1*p2": ...}``; with
        symbols, one that holds them as a string (``"-s/2 - t/2"``)."""
        e = self._externals
        gram = self._kinematic_terms if self._symbols else self._gram
        return {
            (f"{e[i]}^2" if i == j else f"{e[i]}*{e[j]}"): self._value(gram[i][j])
            for i in range(len(e)) for j in range(i, len(e))
        }

    def _value(self, value: Any) -> int | Fraction | str:
        """A kinematic value or mass term as given back: a number, or the
        string of a polynomial that holds a symbol."""
        if not self._symbols:
            return cast("int | Fraction", value)
        number = constant(value)
        if number is None:
            return render(value, self._symbols)
        return int(number) if number.denominator == 1 else number

    @property
    def symmetries(self) -> tuple[tuple[int, ...], ...]:
        """Generators of the symmetry permutations in use: of every position,
        or (of length ``n_lines``) of the propagators alone."""
        return self._symmetries

    @property
    def n_lines(self) -> int:
        return len(self._lines)

    @property
    def n_props(self) -> int:
        """Propagators and numerators: the length of an exponent tuple."""
        return len(self._momenta)

    @property
    def momenta(self) -> tuple[tuple[int, ...], ...]:
        """Per propagator, then numerator: coefficients of the loops, then the externals."""
        return self._momenta

    @property
    def masses(self) -> tuple[int | Fraction, ...]:
        """Per propagator, then numerator: the constant m_k^2 added to P_k^2
        (with symbols: ``ValueError``, see ``mass_terms``)."""
        self._numbers_only("masses")
        return self._masses

    @property
    def mass_terms(self) -> tuple[int | Fraction | str, ...]:
        """Per propagator, then numerator: the term m_k^2 added to P_k^2, a
        number or, where it holds symbols, the string of its polynomial."""
        if not self._symbols:
            return self._masses
        return tuple(self._value(term) for term in self._mass_terms)

    @property
    def gram(self) -> tuple[tuple[int | Fraction, ...], ...]:
        """The external scalar products as a symmetric matrix (with symbols:
        ``ValueError``, see ``kinematics``)."""
        self._numbers_only("gram")
        return self._gram

    def _numbers_only(self, what: str) -> None:
        if self._symbols:
            raise ValueError(f"{self._label}: its {what} depend on the symbols {', '.join(self._symbols)}; "
                             f"take the family at a point, family.at({{...}})")

    # --- symbols ------------------------------------------------------------------

    def _generic_point(self) -> tuple[int, ...]:
        """A random point of the symbols, the same for the same definition."""
        text = json.dumps([self._loops, self._externals, self._lines, self._numerators, self.kinematics,
                           self._symbols], default=str)
        rng = random.Random(text)
        return tuple(rng.randrange(1 << 20, 1 << 31) for _ in self._symbols)

    def at(self, values: Mapping[str, int | Fraction]) -> Family:
        """The family of numbers at a point, ``values`` giving every symbol an
        int or a ``Fraction``: the kinematics and masses evaluated there, the
        symmetries and the zero sectors of this family (those of a generic
        point).  A family without symbols is itself at ``{}``.  ``ValueError``
        when the point makes two propagators the same."""
        point = values_of(values, self._symbols, self._label)
        if not self._symbols:
            return self
        family = self._at(point, self._symmetries)
        family._zero = self.zero_sectors()
        return family

    def _at(self, point: Sequence[int | Fraction], symmetries: Iterable[Sequence[int]] | None) -> Family:
        names = self._loops + self._externals

        def number(value: Fraction) -> int | Fraction:
            return int(value) if value.denominator == 1 else value

        lines = []
        for mom, term in zip(self._momenta, self._mass_terms):
            momentum = _momentum_str(mom, names)
            if sum(1 for c in mom if c) > 1 or any(abs(c) > 1 for c in mom):
                momentum = f"({momentum})"
            mass = evaluate(term, point)
            lines.append(f"{momentum}^2" + (f" {'-' if mass < 0 else '+'} {abs(mass)}" if mass else ""))
        kinematics = {key: number(evaluate(polynomial(value, self._symbols, key), point))
                      for key, value in self.kinematics.items()}
        return Family(self._loops, self._externals, lines[:self.n_lines], numerators=lines[self.n_lines:],
                      kinematics=kinematics, symmetries=symmetries, name=self._name)

    def definition(self) -> dict[str, Any]:
        """The arguments that rebuild this family, as plain JSON data: the
        kinematics are strings ``"1/2"`` where they are fractions, to read back
        with ``Fraction`` before ``Family(**definition)``."""
        out: dict[str, Any] = {
            "loops": list(self._loops),
            "externals": list(self._externals),
            "propagators": list(self._lines),
            "numerators": list(self._numerators),
            "kinematics": {k: v if type(v) is int else str(v) for k, v in self.kinematics.items()},
            "symmetries": [list(s) for s in self._symmetries],
            "name": self._name,
        }
        if self._symbols:
            out["symbols"] = list(self._symbols)
        return out

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Family) and self.definition() == other.definition()

    def __hash__(self) -> int:
        return hash((self._loops, self._externals, self._lines, self._numerators, self._name))

    def __repr__(self) -> str:
        parts = [repr(list(self._loops)), repr(list(self._externals)), repr(list(self._lines))]
        if self._numerators:
            parts.append(f"numerators={list(self._numerators)!r}")
        if self._externals:
            parts.append(f"kinematics={self.kinematics!r}")
        if self._symbols:
            parts.append(f"symbols={list(self._symbols)!r}")
        if self._name is not None:
            parts.append(f"name={self._name!r}")
        return f"Family({', '.join(parts)})"

    def integral_name(self, exponents: Sequence[int]) -> str:
        """``"I(1,1,0,1,-1)"``."""
        return "I(" + ",".join(str(a) for a in exponents) + ")"

    # --- checks of the definition ---------------------------------------------

    def _read_kinematics(self, kinematics: Mapping[str, object] | None) -> tuple[tuple[Any, ...], ...]:
        ext = self._externals
        positions = {n: i for i, n in enumerate(ext)}
        if kinematics is None:
            kinematics = {}
        if not isinstance(kinematics, Mapping):
            raise TypeError(f"{self._label}: kinematics are a dict such as {{'p^2': 1}}, not {kinematics!r}")
        given: dict[tuple[int, int], str] = {}
        values: dict[tuple[int, int], Any] = {}
        for key, value in kinematics.items():
            if not isinstance(key, str):
                raise TypeError(f"{self._label}: a kinematics key is a string such as 'p^2', not {key!r}")
            what = f"{self._label}: kinematics {key!r}"
            if not ext:
                raise ValueError(f"{what}: the family has no external momentum")
            pair = parse_scalar_product(key, positions, what)
            if pair in given:
                raise ValueError(f"{what} is the same scalar product as {given[pair]!r}")
            given[pair] = key
            values[pair] = polynomial(value, self._symbols, what) if self._symbols else _number(value, what)
        missing = [
            f"{ext[i]}^2" if i == j else f"{ext[i]}*{ext[j]}"
            for i in range(len(ext)) for j in range(i, len(ext)) if (i, j) not in values
        ]
        if missing:
            raise ValueError(f"{self._label}: missing kinematics {', '.join(missing)} (give them as numbers, "
                             f"e.g. kinematics={{{missing[0]!r}: 1}})")
        return tuple(tuple(values[(min(i, j), max(i, j))] for j in range(len(ext))) for i in range(len(ext)))

    def _sp_name(self, i: int, j: int) -> str:
        names = self._loops + self._externals
        return f"{names[i]}^2" if i == j else f"{names[i]}*{names[j]}"

    def _scalar_product_map(self) -> dict[tuple[int, int], tuple[Fraction, dict[int, Fraction]]]:
        """Each loop scalar product q_i . q_j as (constant, {propagator: coefficient}).

        Keys are (i, j) with i a loop position and i <= j over loops then
        externals: q_i . q_j = constant + sum_k coefficient_k D_k.
        """
        nl, ne = len(self._loops), len(self._externals)
        nm = nl + ne
        basis = [(i, j) for i in range(nl) for j in range(i, nm)]
        col = {sp: c for c, sp in enumerate(basis)}
        n = self.n_props
        # D_k = sum_sp M[k][sp] sp + const_k
        rows = []
        for mom, m2 in zip(self._momenta, self._masses):
            row = [Fraction(0)] * len(basis)
            const = Fraction(m2)
            for a, b in product(range(nm), repeat=2):
                c = mom[a] * mom[b]
                if not c:
                    continue
                if a >= nl and b >= nl:
                    const += c * self._gram[a - nl][b - nl]
                else:
                    row[col[(min(a, b), max(a, b))]] += c
            rows.append((row, const))
        # Gauss-Jordan on [M | 1]: the rows of M that are pivots span the
        # scalar products they express; a row that reduces to zero is a
        # combination of the ones before it.
        nb = len(basis)
        aug = [rows[k][0][:] + [Fraction(int(k == j)) for j in range(n)] for k in range(n)]
        pivots = reduce_rows(aug, nb)  # column of each reduced row, in order
        r = len(pivots)
        if r < nb:
            # A scalar product is expressed when its unit vector lies in the
            # span of the rows of M, i.e. reduces to zero against the pivots.
            missing = []
            for c0, sp in enumerate(basis):
                v = [Fraction(int(c == c0)) for c in range(nb)]
                for i, c in enumerate(pivots):
                    if v[c]:
                        f = v[c]
                        v = [x - f * y for x, y in zip(v, aug[i][:nb])]
                if any(v):
                    missing.append(self._sp_name(*sp))
            what = "scalar product" if len(missing) == 1 else "scalar products"
            raise ValueError(
                f"{self._label}: the propagators and numerators do not express the {what} "
                f"{', '.join(missing)}; add {nb - r} independent numerator{'s' if nb - r > 1 else ''} "
                f"({nb} scalar products involve a loop momentum; the propagators and numerators "
                f"give {r} independent combinations of them)"
            )
        if n > nb:
            # The rows below the pivots are combinations: the identity part
            # of one names the propagators it combines.
            texts = self._lines + self._numerators
            combo = aug[r][nb:]
            involved = [texts[k] for k in range(n) if combo[k] != 0]
            raise ValueError(
                f"{self._label}: the propagators and numerators {', '.join(map(repr, involved))} are linearly "
                f"dependent (up to constants); {nb} scalar products involve a loop momentum and need exactly "
                f"{nb} independent propagators and numerators, {n} are given"
            )
        inv = [row[nb:] for row in aug]  # sp_c = sum_k inv[c][k] (D_k - const_k)
        out = {}
        for c, sp in enumerate(basis):
            coefs = {k: inv[c][k] for k in range(n) if inv[c][k] != 0}
            const = -sum((inv[c][k] * rows[k][1] for k in range(n)), Fraction(0))
            out[sp] = (const, coefs)
        return out

    def scalar_product_map(self) -> dict[tuple[int, int], tuple[Fraction, dict[int, Fraction]]]:
        """Each loop scalar product q_i . q_j as (constant, {propagator: coefficient})."""
        self._numbers_only("scalar products")
        return {k: (c, dict(m)) for k, (c, m) in self._spmap.items()}

    # --- symmetries -----------------------------------------------------------
    #
    # A permutation sigma of all positions (lines among lines, numerators
    # among numerators) that keeps the Symanzik polynomials U and F of the
    # whole family gives I(sigma a) = I(a) for every a: an integral is a
    # function of its exponents through U + F alone.  A permutation of the
    # lines only that keeps U and F of the lines gives the same for every a
    # with no numerator power; it need not carry the numerators into each
    # other (in the sunrise with numerators, l1 -> p - l1 - l2 swaps two lines
    # but not the numerators).

    def _polynomials(self, n: int) -> tuple[Poly, Poly]:
        return symanzik(self, tuple(range(n)))

    @staticmethod
    def _keeps(sigma: tuple[int, ...], u: Poly, f: Poly) -> bool:
        # The permuted polynomial {m o sigma: c} equals the polynomial when each
        # permuted monomial is one of it with the same coefficient (the
        # permutation of monomials being one to one); most candidates fail at
        # the first monomials.
        for poly in (u, f):
            for m, c in poly.items():
                if poly.get(tuple(m[k] for k in sigma)) != c:
                    return False
        return True

    def _check_symmetries(self, symmetries: Iterable[Sequence[int]]) -> tuple[tuple[int, ...], ...]:
        if isinstance(symmetries, (str, bytes)) or not isinstance(symmetries, Iterable):
            raise TypeError(f"{self._label}: symmetries are a list of permutations, not {symmetries!r}")
        n, nl = self.n_props, self.n_lines
        out = []
        polynomials: dict[int, tuple[Poly, Poly]] = {}
        for s in symmetries:
            try:
                items = tuple(s)
            except TypeError:
                items = None
            positions = None if items is None or isinstance(s, (str, bytes)) else [integer(x) for x in items]
            if positions is None or None in positions:
                raise TypeError(f"{self._label}: symmetry {s!r} is not a sequence of positions "
                                f"(ints, not bools)")
            sigma = tuple(cast(list[int], positions))
            what = f"{self._label}: symmetry {list(sigma)}"
            if sorted(sigma) != list(range(len(sigma))) or len(sigma) not in (n, nl):
                raise ValueError(f"{what} is not a permutation of the {n} positions 0 ... {n - 1} "
                                 f"(propagators, then numerators) nor of the {nl} propagators")
            if sorted(sigma[:nl]) != list(range(nl)):
                raise ValueError(f"{what} takes a numerator to a propagator")
            if len(sigma) not in polynomials:
                polynomials[len(sigma)] = self._polynomials(len(sigma))
            if not self._keeps(sigma, *polynomials[len(sigma)]):
                raise ValueError(f"{what} is not a symmetry of the family: it changes its Symanzik polynomials")
            if sigma != tuple(range(len(sigma))):
                out.append(sigma)
        return tuple(out)

    def _find_symmetries(self) -> tuple[tuple[int, ...], ...]:
        """Generators: first of the permutations of all positions that keep U
        and F of the whole family, then of the permutations of the lines that
        keep U and F of the lines and are not among the first; none of a kind
        when there are too many candidates to try."""
        n, nl = self.n_props, self.n_lines
        full = _search(*self._polynomials(n), n, nl)
        generators = _generators(full, n, [])
        if nl < n:
            lines = _search(*self._polynomials(nl), nl, nl)
            generators += _generators(lines, nl, [g[:nl] for g in generators])
        return tuple(generators)

    def symmetry_group(self) -> list[tuple[int, ...]]:
        """All permutations of the positions that the symmetries of every
        position generate (those for I(a) with any a), identity first, sorted."""
        return _closure([s for s in self._symmetries if len(s) == self.n_props], self.n_props)

    # --- sectors and generation -----------------------------------------------

    def zero_sectors(self) -> frozenset[int]:
        """Bit masks (bit k = propagator k positive) of the zero sectors.

        Masks that raise a numerator to a positive power never occur in a
        system (an IBP term raises a numerator exponent only when it is
        negative, so never above zero) and are listed as zero all the same.
        Worked out once, on first use (``ibpkit.symanzik.zero_line_sectors``:
        about a second for fifteen lines).
        """
        if self._zero is None and self._symbols:
            self._zero = self._generic.zero_sectors()
        if self._zero is None:
            lines = zero_line_sectors(self)
            self._zero = frozenset(chain(lines, range(1 << self.n_lines, 1 << self.n_props)))
        return self._zero

    def generate(self, dots: int, numerator_power: int, *,
                 progress: bool | Callable[[str, int, int], object] | None = None,
                 seeds: str = "all") -> Problem:
        """The IBP system seeded by Laporta's rule (see ``ibpkit.laporta``).

        Seeds: every integral of a non-zero sector with at most ``dots``
        powers above 1 on its lines in total and a total power of at most
        ``numerator_power`` on the propagators and numerators it does not
        hold; each gives one equation per pair (loop momentum, loop or
        external momentum), and each symmetry generator ``I(sigma a) - I(a) = 0``.
        Targets: the seeds within ``dots - 1`` and ``numerator_power - 1``
        (floored at 0), well inside the seeded region.

        Bounds that would seed more than ``ibpkit.laporta.MAX_SEEDS`` (ten
        million) integrals raise ``ValueError`` naming the bound and the
        count, before anything is built.

        ``progress``: ``True`` shows a tqdm bar of the seeds while the
        equations are made; a function is called as ``progress("seeds",
        done, total)`` at the start, every few thousand seeds and at the
        end.  The equations are the same either way.

        ``seeds="top"`` seeds a smaller set with the same targets: the
        bounds above in the top sectors (those no other non-zero sector
        contains) and one dot and one numerator power fewer in the sectors
        below them (keeping a numerator power of 1 where the bounds have
        one).  The rule is empirical: on every built-in family it gives the
        same masters and relations as the full set with several times fewer
        equations, but nothing guarantees that for another family, so
        compare the masters with those of ``seeds="all"`` or the known count.
        """
        # Laporta generation (ibpkit.laporta) builds on the family and the
        # problem, a layer above: the one import of this module made when called.
        from .laporta import SEEDS, generate

        dots = _count(dots, "dots")
        numerator_power = _count(numerator_power, "numerator_power")
        if not isinstance(seeds, str) or seeds not in SEEDS:
            raise ValueError(f"seeds is one of {', '.join(map(repr, SEEDS))}, not {seeds!r:.40}")
        report = sink(progress)
        try:
            return generate(self, dots, numerator_power, report, seeds)
        finally:
            if isinstance(report, Bars):
                report.close()


def _count(value: object, what: str) -> int:
    if isinstance(value, bool):
        raise TypeError(f"{what} is an int, not a bool")
    out = integer(value)
    if out is None:
        raise TypeError(f"{what} is an int, not {value!r}")
    if out < 0:
        raise ValueError(f"{what} is at least 0, got {out}")
    return out


def _search(u: Poly, f: Poly, n: int, nl: int) -> list[tuple[int, ...]]:
    """Every permutation of n positions other than the identity (lines among
    the first nl, the rest among themselves) that keeps U and F; [] when
    there are too many candidates."""
    if n < 2:
        return []

    def signature(k: int) -> tuple[Any, ...]:
        # what a permutation must keep: line or not, and the degrees of x_k
        # with the coefficients in the monomials of U and of F
        return (k < nl,
                tuple(sorted((m[k], c.numerator, c.denominator) for m, c in u.items())),
                tuple(sorted((m[k], c.numerator, c.denominator) for m, c in f.items())))

    classes: dict[tuple[Any, ...], list[int]] = {}
    for k in range(n):
        classes.setdefault(signature(k), []).append(k)
    groups = list(classes.values())
    count = 1
    for g in groups:
        count *= factorial(len(g))
    if count > _SYMMETRY_CANDIDATES:
        return []
    found = []
    for choice in product(*(permutations(g) for g in groups)):
        sigma = [0] * n
        for g, image in zip(groups, choice):
            for k, v in zip(g, image):
                sigma[k] = v
        t = tuple(sigma)
        if t != tuple(range(n)) and Family._keeps(t, u, f):
            found.append(t)
    return found


def _generators(found: list[tuple[int, ...]], n: int, given: list[tuple[int, ...]]) -> list[tuple[int, ...]]:
    """Generators of the group of `found`, beyond the group that `given` generates."""
    generators: list[tuple[int, ...]] = []
    group = set(_closure(given, n))
    for t in sorted(found):
        if t not in group:
            generators.append(t)
            group = set(_closure(given + generators, n))
    return generators


def _closure(generators: Iterable[tuple[int, ...]], n: int) -> list[tuple[int, ...]]:
    ident = tuple(range(n))
    gens = list(generators)
    group = {ident}
    frontier = [ident]
    while frontier:
        nxt = []
        for g in frontier:
            for s in gens:
                h = tuple(g[s[i]] for i in range(n))
                if h not in group:
                    group.add(h)
                    nxt.append(h)
        frontier = nxt
    return sorted(group)
