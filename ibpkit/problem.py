"""A generated IBP system of a family, and what its reduction says.

``Family.generate`` returns a ``Problem``: its equations as plain data, the
exponent tuple of each integral index, and the targets.  Given the rows of a
reduction (``ibpkit.solve`` or ``ibp_solver.solve_ibps``), ``masters`` lists
the master integrals the targets need and ``relations`` writes each target as
a combination of them with coefficients that are rational functions of d.
"""

from __future__ import annotations

from collections.abc import Iterable, Mapping, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from .family import Family

__all__ = ["Problem"]

Exps = tuple[int, ...]


def _coeffs(value: Any) -> list[int]:
    """A coefficient of a row as a list of ints: FlintPoly or plain data."""
    get = getattr(value, "get_coeffs", None)
    out = list(get() if get is not None else value)
    while out and out[-1] == 0:
        out.pop()
    return out


def _plain_rows(rows: Iterable[tuple[int, Mapping[int, Any]]]) -> dict[int, dict[int, list[int]]]:
    if isinstance(rows, (str, bytes, Mapping)) or not isinstance(rows, Iterable):
        raise TypeError(f"rows are a list of (pivot, equation), as ibpkit.solve returns them, not {type(rows).__name__}")
    out = {}
    for row in rows:
        pivot, eq = row
        out[int(pivot)] = {int(k): _coeffs(c) for k, c in eq.items()}
    return out


@dataclass(frozen=True, eq=False)
class Problem:
    """An IBP system of ``family``: ``equations`` (plain data), ``integrals``
    (index to exponent tuple; a smaller index is a more complex integral) and
    ``targets`` (indices of the integrals the seeding reduces for sure)."""

    family: Family
    dots: int
    numerator_power: int
    equations: list[dict[int, list[int]]]
    integrals: dict[int, Exps]
    targets: list[int]

    def index(self, exponents: Sequence[int]) -> int:
        """The index of an integral given as its exponent tuple (KeyError if absent)."""
        lookup: dict[Exps, int] | None = self.__dict__.get("_lookup")
        if lookup is None:
            lookup = {a: i for i, a in self.integrals.items()}
            object.__setattr__(self, "_lookup", lookup)
        return lookup[tuple(exponents)]

    def _rows(self, rows: Iterable[tuple[int, Mapping[int, Any]]]) -> dict[int, dict[int, list[int]]]:
        plain = _plain_rows(rows)
        for pivot, eq in plain.items():
            for k in (pivot, *eq):
                if k not in self.integrals:
                    raise ValueError(f"the rows hold index {k}, which is no integral of this problem: "
                                     f"rows of another system?")
        return plain

    def _master_indices(self, rows: dict[int, dict[int, list[int]]], targets: Iterable[int]) -> list[int]:
        found = set()
        for t in targets:
            row = rows.get(t)
            if row is None:
                found.add(t)
                continue
            for key, coeffs in row.items():
                if key != t and key not in rows and coeffs:
                    found.add(key)
        return sorted(found)

    def masters(self, rows: Iterable[tuple[int, Mapping[int, Any]]]) -> list[Exps]:
        """The master integrals the reduced targets need, as exponent tuples,
        simplest last.  A target that is no row's pivot is a master itself."""
        plain = self._rows(rows)
        return [self.integrals[i] for i in self._master_indices(plain, self.targets)]

    def relations(
        self,
        rows: Iterable[tuple[int, Mapping[int, Any]]],
        targets: Iterable[Sequence[int]] | None = None,
    ) -> dict[Exps, dict[Exps, Any]]:
        """Each target as a combination of masters: ``{target: {master: coefficient}}``.

        A coefficient is a SymPy expression in the symbol ``d``, a cancelled
        rational function; a target that is a master maps to ``{itself: 1}``
        and one that vanishes to ``{}``.  ``targets`` (exponent tuples) picks
        some; by default every target of the problem.
        """
        import sympy  # type: ignore[import-untyped]

        plain = self._rows(rows)
        if targets is None:
            wanted = list(self.targets)
        else:
            wanted = []
            for a in targets:
                try:
                    wanted.append(self.index(a))
                except KeyError:
                    raise ValueError(f"{tuple(a)} is no integral of this problem") from None
        d = sympy.Symbol("d")
        out: dict[Exps, dict[Exps, Any]] = {}
        for t in wanted:
            row = plain.get(t)
            if row is None:
                out[self.integrals[t]] = {self.integrals[t]: sympy.Integer(1)}
                continue
            if not row.get(t):
                raise ValueError(f"the row of target {self.integrals[t]} does not hold it: not rows of a reduction?")
            lead = sympy.Poly(list(reversed(row[t])), d, domain="ZZ")
            terms: dict[Exps, Any] = {}
            for key in sorted(row):
                if key == t or not row[key]:
                    continue
                if key in plain:
                    raise ValueError(f"the row of target {self.integrals[t]} holds {self.integrals[key]}, "
                                     f"which has a row of its own: rows not back-substituted?")
                num = -sympy.Poly(list(reversed(row[key])), d, domain="ZZ")
                common = num.gcd(lead)
                n, m = num.exquo(common), lead.exquo(common)
                if m.LC() < 0:
                    n, m = -n, -m
                terms[self.integrals[key]] = n.as_expr() / m.as_expr()
            out[self.integrals[t]] = terms
        return out
