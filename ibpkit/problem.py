"""A generated IBP system of a family, and what its reduction says.

``Family.generate`` returns a ``Problem``: its equations as plain data, the
exponent tuple of each integral index, and the targets.  Given the rows of a
reduction (``ibpkit.solve`` or ``ibp_solver.solve_ibps``), ``masters`` lists
the master integrals the targets need and ``relations`` writes each target as
a combination of them with coefficients that are rational functions of d.
``save`` and ``Problem.load`` keep a reduction in a result file of
``ibpkit.results`` (see ``Problem.save``), to be read back without solving;
both check the rows against the equations (``ibpkit.verify``), and ``load``
checks the saved definition against the bounds below before it generates
anything.
"""

from __future__ import annotations

import json
import math
import os
import re
from collections.abc import Iterable, Mapping, Sequence
from fractions import Fraction
from dataclasses import dataclass
from typing import Any, Literal, overload

from ._data import trimmed
from .equations import Row
from .family import Family
from .results import ResultFileError, loads_shallow, read_rows, system_digest, write_rows
from .verify import checked_rows, verify_checked

__all__ = ["Problem", "SymbolicProblem"]

Exps = tuple[int, ...]

_KIND = "ibpkit.Problem"

# What a saved definition may ask for.  A file is read back by generating its
# family again, so these bound the work a file can ask of ``load`` before any
# of it starts: the counts of the definition, and an upper estimate of the
# equations its seeds give (see _equations_estimate).  Every built-in family
# at every size stays far inside (prop3l 4, the largest, estimates 350,000).
MAX_POWER = 10_000  # dots, numerator_power
MAX_LOOPS = 8
MAX_EXTERNALS = 8
MAX_POSITIONS = 20  # propagators and numerators: 2**20 sectors to classify
MAX_STRING = 1_000  # characters of a propagator, numerator, kinematics key or name
MAX_SYMMETRIES = 1_000
MAX_KINEMATICS = 100
MAX_EQUATIONS_ESTIMATE = 5_000_000
_NUMBER = re.compile(r"-?[0-9]{1,100}(/[0-9]{1,100})?")
_FAMILY_KEYS = {"loops", "externals", "propagators", "numerators", "kinematics", "symmetries", "name"}


def _equations_estimate(lines: int, positions: int, loops: int, externals: int, symmetries: int,
                        dots: int, numerator_power: int) -> int:
    """An upper bound of the equations ``Family.generate`` gives: per sector of
    k lines, C(dots + k, k) ways to spread the dots over its lines times
    C(numerator_power + n - k, n - k) to spread the numerator power over the
    other n - k positions; each seed gives loops * (loops + externals) IBP
    equations and at most one per symmetry."""
    seeds = sum(math.comb(lines, k) * math.comb(dots + k, k)
                * math.comb(numerator_power + positions - k, positions - k) for k in range(lines + 1))
    return seeds * (loops * (loops + externals) + symmetries)


def _checked_definition(spec: object, symbols: bool = False) -> tuple[dict[str, Any], int, int, str]:
    """(Family arguments, dots, numerator_power, seeds) of a saved definition,
    within the bounds above (a definition without ``seeds`` seeded them all);
    ``symbols``: whether the family may have symbols, its kinematics then
    strings of polynomials in them.

    ValueError or TypeError for anything else; nothing is generated here.
    """
    if not isinstance(spec, dict) or spec.get("kind") != _KIND:
        raise ValueError("not the definition of a problem")
    if set(spec) - {"seeds"} != {"kind", "family", "dots", "numerator_power"}:
        raise ValueError(f"members {sorted(spec)}, not those of a problem's definition")
    seeds = spec.get("seeds", "all")
    if seeds not in ("all", "top"):
        raise ValueError(f"seeds is {seeds!r:.40}, not 'all' or 'top'")
    powers = []
    for what in ("dots", "numerator_power"):
        value = spec[what]
        if type(value) is not int or not 0 <= value <= MAX_POWER:
            raise ValueError(f"{what} is {value!r:.40}, not an int in 0 ... {MAX_POWER}")
        powers.append(value)
    family = spec["family"]
    keys = _FAMILY_KEYS | {"symbols"} if symbols and isinstance(family, dict) and "symbols" in family else _FAMILY_KEYS
    if not isinstance(family, dict) or set(family) != keys:
        raise ValueError(f"the family is not a family's definition (members {sorted(family)[:10]!r:.200})"
                         if isinstance(family, dict) else "the family is not a family's definition")

    def strings(key: str, most: int) -> list[str]:
        value = family[key]
        if not isinstance(value, list) or len(value) > most:
            raise ValueError(f"{key} are not a list of at most {most} strings")
        for item in value:
            if not isinstance(item, str) or len(item) > MAX_STRING:
                raise ValueError(f"{key}: {item!r:.40} is not a string of at most {MAX_STRING} characters")
        return value

    loops = strings("loops", MAX_LOOPS)
    externals = strings("externals", MAX_EXTERNALS)
    lines = strings("propagators", MAX_POSITIONS)
    numerators = strings("numerators", MAX_POSITIONS - len(lines))
    names = strings("symbols", MAX_KINEMATICS) if "symbols" in keys else []
    kinematics = family["kinematics"]
    if not isinstance(kinematics, dict) or len(kinematics) > MAX_KINEMATICS:
        raise ValueError(f"kinematics are not a dict of at most {MAX_KINEMATICS} entries")
    read: dict[str, int | Fraction | str] = {}
    for key, value in kinematics.items():
        if len(key) > MAX_STRING:
            raise ValueError(f"kinematics: a key of more than {MAX_STRING} characters")
        if type(value) is int and abs(value) < 10**100:
            read[key] = value
        elif isinstance(value, str) and _NUMBER.fullmatch(value):
            numerator, _, denominator = value.partition("/")
            if denominator and not int(denominator):
                raise ValueError(f"kinematics {key!r:.40}: {value!r:.40} has a zero denominator")
            read[key] = Fraction(value)
        elif names and isinstance(value, str) and len(value) <= MAX_STRING:
            read[key] = value  # a polynomial in the symbols, which Family reads
        else:
            raise ValueError(f"kinematics {key!r:.40}: {value!r:.40} is not an integer or a fraction 'a/b' "
                             f"of at most 100 digits each")
    symmetries = family["symmetries"]
    if symmetries is not None:
        if not isinstance(symmetries, list) or len(symmetries) > MAX_SYMMETRIES:
            raise ValueError(f"symmetries are not a list of at most {MAX_SYMMETRIES} permutations")
        for sigma in symmetries:
            if (not isinstance(sigma, list) or len(sigma) > MAX_POSITIONS
                    or not all(type(x) is int for x in sigma)):
                raise ValueError(f"symmetry {sigma!r:.60} is not a list of at most {MAX_POSITIONS} positions")
    name = family["name"]
    if name is not None and (not isinstance(name, str) or len(name) > MAX_STRING):
        raise ValueError(f"the name is not a string of at most {MAX_STRING} characters")
    dots, numerator_power = powers
    estimate = _equations_estimate(len(lines), len(lines) + len(numerators), len(loops), len(externals),
                                   len(symmetries) if symmetries is not None else len(lines) + len(numerators),
                                   dots, numerator_power)
    if estimate > MAX_EQUATIONS_ESTIMATE:
        raise ValueError(f"dots={dots} and numerator_power={numerator_power} on {len(lines)} lines ask for up to "
                         f"{estimate:.3g} equations, more than the {MAX_EQUATIONS_ESTIMATE:,} a saved problem may")
    return dict(family, kinematics=read), dots, numerator_power, seeds


def _coeffs(value: Any) -> list[int]:
    """A coefficient of a row as a list of ints: FlintPoly or plain data."""
    get = getattr(value, "get_coeffs", None)
    return trimmed(list(get() if get is not None else value))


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
    ``targets`` (indices of the integrals the seeding reduces for sure);
    ``seeds``, the seed set of ``Family.generate`` it was made with."""

    family: Family
    dots: int
    numerator_power: int
    equations: list[dict[int, list[int]]]
    integrals: dict[int, Exps]
    targets: list[int]
    seeds: str = "all"

    def _bounds(self) -> str:
        seeds = "" if self.seeds == "all" else f", seeds={self.seeds!r}"
        return f"dots={self.dots}, numerator_power={self.numerator_power}{seeds}"

    def __repr__(self) -> str:
        return (f"<{type(self).__name__} of {self.family!r}, {self._bounds()}: {len(self.equations)} equations in "
                f"{len(self.integrals)} integrals, {len(self.targets)} targets>")

    @property
    def symbols(self) -> tuple[str, ...]:
        """The names of the family's symbolic invariants: ``()`` here."""
        return self.family.symbols

    def at(self, values: Mapping[str, int | Fraction]) -> Problem:
        """The problem of numbers at a point of the symbols: this one, at ``{}``."""
        self.family.at(values)  # checks that the point gives no value
        return self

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

    @overload
    def relations(self, rows: Iterable[tuple[int, Mapping[int, Any]]],
                  targets: Iterable[Sequence[int]] | None = None, *,
                  form: Literal["sympy"] = "sympy") -> dict[Exps, dict[Exps, Any]]: ...

    @overload
    def relations(self, rows: Iterable[tuple[int, Mapping[int, Any]]],
                  targets: Iterable[Sequence[int]] | None = None, *,
                  form: Literal["integer"]) -> dict[Exps, dict[Exps, tuple[list[int], list[int]]]]: ...

    def relations(
        self,
        rows: Iterable[tuple[int, Mapping[int, Any]]],
        targets: Iterable[Sequence[int]] | None = None,
        *,
        form: str = "sympy",
    ) -> dict[Exps, dict[Exps, Any]]:
        """Each target as a combination of masters: ``{target: {master: coefficient}}``.

        A coefficient is a cancelled rational function of d: with
        ``form="sympy"`` a SymPy expression in the symbol ``d``, with
        ``form="integer"`` a pair ``(numerator, denominator)`` of coefficient
        lists of ints, constant term first, without common factor (content
        included) and with a positive leading coefficient of the denominator.
        A target that is a master maps to ``{itself: 1}`` (``([1], [1])``)
        and one that vanishes to ``{}``.  ``targets`` (exponent tuples) picks
        some; by default every target of the problem.
        """
        from ._relations import integer_relations, sympy_relations

        if form not in ("sympy", "integer"):
            raise ValueError(f"form is {form!r:.40}, not 'sympy' or 'integer'")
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
        relations = integer_relations(plain, wanted, self.integrals)
        return relations if form == "integer" else sympy_relations(relations)

    def definition(self) -> dict[str, Any]:
        """What makes this problem again, as plain JSON data: the family's
        arguments (``Family.definition``), ``dots``, ``numerator_power`` and,
        unless all, the ``seeds`` (see ``from_definition``)."""
        definition = {"kind": _KIND, "family": self.family.definition(), "dots": self.dots,
                      "numerator_power": self.numerator_power}
        if self.seeds != "all":
            definition["seeds"] = self.seeds
        return definition

    @classmethod
    def from_definition(cls, definition: object) -> Problem:
        """The problem that ``definition`` (of ``Problem.definition``) makes, generated again.

        ``ValueError`` for data that is not a problem's definition, or that
        asks for more than a saved problem may (the bounds ``MAX_...`` of
        ``ibpkit.problem``, checked before anything is generated), or whose
        family's own checks fail.
        """
        try:
            arguments, dots, numerator_power, seeds = _checked_definition(definition, symbols=True)
        except (ValueError, TypeError) as e:
            raise ValueError(f"not a problem's definition: {e}") from None
        try:
            return Family(**arguments).generate(dots, numerator_power, seeds=seeds)
        except Exception as e:  # whatever the definition makes the family's code raise
            raise ValueError(f"the definition does not make a family ({type(e).__name__}: {e})") from e

    def save(self, path: str | os.PathLike[str], rows: Iterable[tuple[int, Mapping[int, Any]]], *,
             overwrite: bool = False) -> None:
        """Writes the reduction, this problem with its rows, to ``path``.

        The rows must be a reduction of this problem's equations
        (``ibpkit.verify``; ``ibpkit.VerificationError`` otherwise, and
        nothing is written).  The file is a result file of ``ibpkit.results``
        (written atomically, with a checksum): its name is the problem's
        definition as JSON (the family's arguments, ``dots``,
        ``numerator_power`` and, unless all, the ``seeds``) and its system
        digest that of the equations.
        An existing file is kept (``FileExistsError``) unless ``overwrite``.
        """
        given = checked_rows(rows)
        plain = self._rows(given)
        if not overwrite and os.path.lexists(path):
            raise FileExistsError(f"{os.fspath(path)!r} exists; pass overwrite=True to replace it")
        verify_checked(self.equations, given)
        checked = list(plain.items())
        write_rows(path, json.dumps(self.definition(), sort_keys=True), checked,
                   system_sha256=system_digest(self.equations))

    @classmethod
    def load(cls, path: str | os.PathLike[str]) -> tuple[Problem, list[Row]]:
        """(problem, rows) from a file that ``save`` wrote.

        The problem is generated again from its definition and must give the
        equations that were reduced (the same digest), and the rows must be a
        reduction of them (``ibpkit.verify``).  ``ibpkit.ResultFileError``
        names the file and the cause for a file that is not whole and sound,
        not a saved reduction, whose definition does not make a family or
        asks for more than a saved problem may (the bounds ``MAX_...`` of
        ``ibpkit.problem``, checked before anything is generated), whose
        family now generates another system, or whose rows fail.
        """
        where = repr(os.fspath(path))
        name, rows, digest = read_rows(path)
        try:
            # A definition nests a few levels deep; text that nests deeper is
            # refused before it is parsed.
            arguments, dots, numerator_power, seeds = _checked_definition(loads_shallow(name, 16))
        except (ValueError, TypeError, RecursionError) as e:
            raise ResultFileError(f"{where} holds no saved reduction of a family ({e})") from None
        try:
            problem = Family(**arguments).generate(dots, numerator_power, seeds=seeds)
        except Exception as e:  # whatever the definition makes the family's code raise
            raise ResultFileError(f"{where}: its definition does not make a family "
                                  f"({type(e).__name__}: {e})") from e
        if digest != system_digest(problem.equations):
            raise ResultFileError(f"{where}: the family, generated again, gives other equations "
                                  f"than those reduced (a file of another version of ibpkit?)")
        try:
            problem._rows(rows)
            verify_checked(problem.equations, rows)
        except ValueError as e:
            raise ResultFileError(f"{where}: the rows are not a reduction of the problem: {e}") from None
        return problem, rows


class SymbolicProblem(Problem):
    """The IBP system of a family with symbols: its ``integrals`` and
    ``targets`` (those of a generic point), and ``at(values)``, the problem
    of numbers at a point.  Its equations have coefficients that are
    polynomials in d and the symbols, which plain data does not hold:
    ``equations`` raises, pointing at ``at`` and ``ibpkit.reduce``.  Rows of a
    solve of ``at(point)`` give ``masters`` and ``relations`` at that point."""

    def __init__(self, family: Family, dots: int, numerator_power: int, integrals: dict[int, Exps],
                 targets: list[int], seeds: str = "all") -> None:
        for key, value in (("family", family), ("dots", dots), ("numerator_power", numerator_power),
                           ("integrals", integrals), ("targets", targets), ("seeds", seeds)):
            object.__setattr__(self, key, value)

    @property
    def equations(self) -> list[dict[int, list[int]]]:
        raise ValueError(
            f"the equations of a problem with symbols ({', '.join(self.symbols)}) have coefficients in them, "
            "not plain data: take the problem of numbers at a point, problem.at({...}), or reduce it with "
            "ibpkit.reduce(problem)")

    def __repr__(self) -> str:
        return (f"<{type(self).__name__} of {self.family!r}, {self._bounds()}: {len(self.integrals)} integrals, "
                f"{len(self.targets)} targets>")

    def at(self, values: Mapping[str, int | Fraction]) -> Problem:
        """The problem of numbers at a point, ``values`` giving every symbol
        an int or a ``Fraction``: the family there (``Family.at``) seeded
        with the same bounds, its equations numbered as this problem numbers
        its integrals (the same integrals, the same targets), each with
        integer coefficients.  ``ValueError`` for a point where the family
        is not defined (two propagators the same) or where the system holds
        an integral the generic one does not."""
        family = self.family.at(values)
        numeric = family.generate(self.dots, self.numerator_power, seeds=self.seeds)
        index = {}
        for i, exponents in numeric.integrals.items():
            try:
                index[i] = self.index(exponents)
            except KeyError:
                raise ValueError(f"at {dict(values)!r} the system holds {exponents}, which the system at a "
                                 f"generic point does not: a point on which the family degenerates") from None
        if all(i == j for i, j in index.items()):  # numbered alike, as the seeding numbers a generic point
            equations = [dict(sorted(eq.items())) for eq in numeric.equations]
        else:
            equations = [{index[k]: c for k, c in sorted(eq.items(), key=lambda kc: index[kc[0]])}
                         for eq in numeric.equations]
        return Problem(family=family, dots=self.dots, numerator_power=self.numerator_power, seeds=self.seeds,
                       equations=equations, integrals=dict(self.integrals), targets=list(self.targets))

    def save(self, path: str | os.PathLike[str], rows: Iterable[tuple[int, Mapping[int, Any]]], *,
             overwrite: bool = False) -> None:
        """A problem with symbols is saved at a point: ``problem.at(values).save(...)``."""
        raise ValueError("a problem with symbols is saved at a point: problem.at({...}).save(path, rows)")
