"""A generated IBP system of a family, and what its reduction says.

``Family.generate`` returns a ``Problem``: its equations as plain data, the
exponent tuple of each integral index, and the targets.  Given the rows of a
reduction (``ibpkit.solve`` or ``ibp_solver.solve_ibps``), ``masters`` lists
the master integrals the targets need and ``relations`` writes each target as
a combination of them with coefficients that are rational functions of d.
``save`` and ``Problem.load`` keep a reduction in a result file of
``ibpkit.results`` (see ``Problem.save``), to be read back without solving.
"""

from __future__ import annotations

import json
import os
from collections.abc import Iterable, Mapping, Sequence
from fractions import Fraction
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from .equations import Row
    from .family import Family

__all__ = ["Problem"]

Exps = tuple[int, ...]

_KIND = "ibpkit.Problem"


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


@dataclass(frozen=True, eq=False, repr=False)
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

    def __repr__(self) -> str:
        return (f"<{type(self).__name__} of {self.family!r}, dots={self.dots}, "
                f"numerator_power={self.numerator_power}: {len(self.equations)} equations in "
                f"{len(self.integrals)} integrals, {len(self.targets)} targets>")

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

    def save(self, path: str | os.PathLike[str], rows: Iterable[tuple[int, Mapping[int, Any]]], *,
             overwrite: bool = False) -> None:
        """Writes the reduction, this problem with its rows, to ``path``.

        The file is a result file of ``ibpkit.results`` (written atomically,
        with a checksum): its name is the problem's definition as JSON (the
        family's arguments, ``dots`` and ``numerator_power``) and its system
        digest that of the equations.  An existing file is kept
        (``FileExistsError``) unless ``overwrite``.
        """
        from .results import system_digest, write_rows

        plain = self._rows(rows)
        if not overwrite and os.path.lexists(path):
            raise FileExistsError(f"{os.fspath(path)!r} exists; pass overwrite=True to replace it")
        definition = {"kind": _KIND, "family": self.family.definition(), "dots": self.dots,
                      "numerator_power": self.numerator_power}
        write_rows(path, json.dumps(definition, sort_keys=True), list(plain.items()),
                   system_sha256=system_digest(self.equations))

    @classmethod
    def load(cls, path: str | os.PathLike[str]) -> tuple[Problem, list[Row]]:
        """(problem, rows) from a file that ``save`` wrote.

        The problem is generated again from its definition and must give the
        equations that were reduced (the same digest); ``ibpkit.ResultFileError``
        for a file that is not whole and sound, not a saved reduction, or whose
        family now generates another system.
        """
        from .family import Family
        from .results import ResultFileError, _loads_shallow, read_rows, system_digest

        name, rows, digest = read_rows(path)
        try:
            spec = _loads_shallow(name, 16)  # a definition nests a few levels deep; text that nests deeper is refused
            if not isinstance(spec, dict) or spec.get("kind") != _KIND:
                raise ValueError
            definition = dict(spec["family"])
            definition["kinematics"] = {k: Fraction(v) for k, v in definition["kinematics"].items()}
            family = Family(**definition)
            problem = family.generate(spec["dots"], spec["numerator_power"])
        except (ValueError, TypeError, KeyError) as e:
            raise ResultFileError(f"{os.fspath(path)!r} holds no saved reduction of a family "
                                  f"({type(e).__name__}: {e})" if str(e) else
                                  f"{os.fspath(path)!r} holds no saved reduction of a family") from None
        if digest != system_digest(problem.equations):
            raise ResultFileError(f"{os.fspath(path)!r}: the family, generated again, gives other equations "
                                  f"than those reduced (a file of another version of ibpkit?)")
        try:
            problem._rows(rows)
        except ValueError as e:
            raise ResultFileError(f"{os.fspath(path)!r}: {e}") from None
        return problem, rows
