"""A problem with symbols reduced exactly: solves at points, relations reconstructed.

``reduce(problem)`` solves the problem of numbers ``problem.at(point)`` at as
many points of the symbols as ``ibpkit.reconstruct`` needs, a batch of points
at a time as ``reduce_many`` does (one local process pool for the whole run,
or a Dask client; the rows of every point kept in ``results_dir`` when
given), and rebuilds every relation coefficient as a rational function of
``d`` and the symbols.

The points are drawn from a seed made of the problem's definition, so a rerun
asks for the same points and, with ``results_dir``, loads them instead of
solving them again.  The masters must be the same at every point: a point
where they differ (or where a coefficient vanishes, or drops a degree in
``d``) is special, is rejected and replaced.  The rows of the first point
are verified against its equations (``ibpkit.verify``).

When every kinematic value and mass term is homogeneous of degree 1 in the
symbols (``ibpkit._homogeneity``), the points have the last symbol at 1, the
reconstruction runs in the other symbols and its result is homogenised.
Either way the relations are checked at fresh points, every symbol random,
``len(symbols) + 1`` of them at least (counting the reconstruction's own
checks where they are such points) before they are returned: at each, the
system there reduced modulo a random prime at a random d (``ibpkit._modular``)
against the relations evaluated there; should the homogenised ones differ,
the full reconstruction takes over.
"""

from __future__ import annotations

import hashlib
import json
import math
import os
import random
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass, field
from fractions import Fraction
from typing import Any, Union, cast

from ._homogeneity import homogeneous, homogenise, weight
from ._progress import tqdm_class
from .equations import Row
from ._modular import modular_relations, random_prime_and_point
from .many import Session, SystemsFailed
from ._relations import integer_relations, sympy_relations
from .problem import Problem
from .reconstruct import RationalFunction, Reconstruction, ReconstructionError, to_sympy
from .results import ResultFileError, decode_integer, encode_integer, read_document, write_document
from .verify import VerificationError, verify

__all__ = ["Reduction", "reduce"]

Exps = tuple[int, ...]
Point = dict[str, Union[int, Fraction]]
Key = tuple[Exps, Exps]
Progress = Union[bool, None, Callable[[str, int, int], object]]

# Special points in a row before the run gives up: a random point is special
# with a chance of about 1e-8, so a few in a row mean every point is.
_MAX_REJECTED = 20


@dataclass(frozen=True)
class Points:
    """The points of a reduction: ``solved`` here, ``loaded`` from
    ``results_dir``, ``rejected`` as special (the masters differ there)."""

    solved: list[Point] = field(default_factory=list)
    loaded: list[Point] = field(default_factory=list)
    rejected: list[Point] = field(default_factory=list)


@dataclass(frozen=True, eq=False)
class Reduction:
    """What ``reduce`` found: the ``masters`` (exponent tuples, simplest
    last), the ``relations`` ``{target: {master: coefficient}}`` with each
    coefficient a cancelled SymPy expression in ``d`` and the symbols, and
    the ``points`` used.  ``save`` keeps it in a file that ``Reduction.load``
    reads back; two reductions are equal when they are of problems of the
    same definition and hold the same."""

    problem: Problem
    masters: list[Exps]
    relations: dict[Exps, dict[Exps, Any]]
    points: Points

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Reduction):
            return NotImplemented
        return (self.problem.definition() == other.problem.definition() and self.masters == other.masters
                and self.relations == other.relations and self.points == other.points)

    def save(self, path: str | os.PathLike[str], *, overwrite: bool = False) -> None:
        """Writes this reduction to ``path``: plain JSON, written atomically with a checksum.

        The file holds the problem's definition (``Problem.definition``), the
        masters, each relation coefficient as its numerator and denominator
        polynomials in ``(d, *symbols)`` with exact rational coefficients,
        and the points, exact.  An existing file is kept
        (``FileExistsError``) unless ``overwrite``.
        """
        if not overwrite and os.path.lexists(path):
            raise FileExistsError(f"{os.fspath(path)!r} exists; pass overwrite=True to replace it")
        write_document(path, _saved(self))

    @classmethod
    def load(cls, path: str | os.PathLike[str]) -> Reduction:
        """The reduction that ``save`` wrote to ``path``, its problem generated again.

        ``ibpkit.ResultFileError`` names the file and the cause for a file
        that is not whole and sound (see ``ibpkit.results``), not a saved
        reduction, or whose problem's definition or contents do not hold
        together; a path where there is no file raises the ``OSError`` of
        the attempt.
        """
        doc = read_document(path, FORMAT, VERSION, _MEMBERS, _DEPTH)
        try:
            return _from_saved(doc)
        except (ValueError, TypeError, KeyError) as e:
            raise ResultFileError(f"{os.fspath(path)!r} holds no saved reduction: {e}") from None


# ---- the file of a reduction ------------------------------------------------------

FORMAT = "ibpkit-reduction"
VERSION = 1
_MEMBERS = ("problem", "masters", "relations", "points")
_DEPTH = 12  # {"relations": [[target, [[master, [numerator, [[monomial, [p, q]]]]]]]]}
_KINDS = ("solved", "loaded", "rejected")
Monomial = tuple[int, ...]
Rational = dict[Monomial, Fraction]


def _gens(problem: Problem) -> Any:
    import sympy  # type: ignore[import-untyped]

    return sympy.symbols(["d", *problem.symbols])


def _normal(num: Rational, den: Rational, symbols: bool) -> tuple[Rational, Rational]:
    """numerator and denominator as a reduction builds them: with symbols, the denominator monic at its
    lexicographically largest monomial; without, integers without common factor and the denominator's
    leading coefficient positive."""
    if not den:
        raise ValueError("a coefficient's denominator is zero")
    lead = den[max(den)]
    if symbols:
        return {m: c / lead for m, c in num.items()}, {m: c / lead for m, c in den.items()}
    values = [*num.values(), *den.values()]
    scale = Fraction(math.lcm(*(c.denominator for c in values)), math.gcd(*(c.numerator for c in values)))
    if lead < 0:
        scale = -scale
    return {m: c * scale for m, c in num.items()}, {m: c * scale for m, c in den.items()}


def _build(problem: Problem, num: Rational, den: Rational) -> Any:
    """The SymPy expression of a coefficient, built as reduce builds it."""
    if problem.symbols:
        return to_sympy(RationalFunction(num, den), ("d", *problem.symbols))

    def coefficients(poly: Rational) -> list[int]:
        out = [0] * (max((m[0] for m in poly), default=-1) + 1)
        for (k,), c in poly.items():
            out[k] = int(c)
        return out

    return sympy_relations({(): {(): (coefficients(num), coefficients(den))}})[()][()]


def _parts(problem: Problem, expression: Any) -> tuple[Rational, Rational]:
    import sympy

    gens = _gens(problem)
    pair = []
    for part in sympy.fraction(expression):
        poly = sympy.Poly(part, *gens)
        if not poly.domain.is_QQ and not poly.domain.is_ZZ:
            raise ValueError(f"coefficient {expression} is not a rational function of {', '.join(map(str, gens))}")
        pair.append({tuple(int(e) for e in m): Fraction(int(c.p), int(c.q)) for m, c in poly.terms() if c})
    return _normal(pair[0], pair[1], bool(problem.symbols))


def _rational_json(poly: Rational) -> list[object]:
    return [[list(m), [encode_integer(c.numerator), encode_integer(c.denominator)]] for m, c in sorted(poly.items())]


def _point_json(point: Point) -> dict[str, list[int | str]]:
    return {s: [encode_integer(Fraction(v).numerator), encode_integer(Fraction(v).denominator)]
            for s, v in point.items()}


def _saved(reduction: Reduction) -> dict[str, object]:
    """The members of a reduction's file; ValueError for a coefficient its form cannot hold exactly."""
    problem = reduction.problem
    relations = []
    for target, terms in reduction.relations.items():
        row = []
        for master, expression in terms.items():
            num, den = _parts(problem, expression)
            if _build(problem, num, den) != expression:
                raise ValueError(f"the coefficient of {master} in the relation of {target} is not in the form "
                                 f"reduce gives, and would not be read back as it is: {expression}")
            row.append([list(master), [_rational_json(num), _rational_json(den)]])
        relations.append([list(target), row])
    points = {kind: [_point_json(p) for p in getattr(reduction.points, kind)] for kind in _KINDS}
    return {"format": FORMAT, "version": VERSION, "problem": problem.definition(),
            "masters": [list(m) for m in reduction.masters], "relations": relations, "points": points}


def _list(value: object, what: str) -> list[Any]:
    if type(value) is not list:
        raise ValueError(f"{what} is not a list")
    return value


def _exponents(value: object, length: int, what: str) -> Exps:
    if type(value) is not list or len(value) != length or not all(type(e) is int for e in value):
        raise ValueError(f"{what} {value!r:.60} is not a list of {length} integers")
    return tuple(value)


def _fraction(value: object, what: str) -> Fraction:
    if type(value) is not list or len(value) != 2:
        raise ValueError(f"{what}: {value!r:.60} is not [numerator, denominator]")
    num, den = (decode_integer(x) for x in value)
    if den <= 0 or math.gcd(num, den) != 1:
        raise ValueError(f"{what}: {value!r:.60} is not a fraction in lowest terms")
    return Fraction(num, den)


def _rational(value: object, length: int, what: str) -> Rational:
    out: Rational = {}
    for item in _list(value, what):
        if type(item) is not list or len(item) != 2:
            raise ValueError(f"{what}: {item!r:.60} is not [monomial, coefficient]")
        monomial = _exponents(item[0], length, f"{what}: monomial")
        if monomial in out or min(monomial, default=0) < 0:
            raise ValueError(f"{what}: monomial {monomial} twice or negative")
        out[monomial] = _fraction(item[1], what)
    return out


def _from_saved(doc: dict[str, Any]) -> Reduction:
    problem = Problem.from_definition(doc["problem"])
    integrals = set(problem.integrals.values())
    size = len(next(iter(integrals), ()))

    def integral(value: object, what: str) -> Exps:
        exps = _exponents(value, size, what)
        if exps not in integrals:
            raise ValueError(f"{what} {exps} is no integral of the problem")
        return exps

    masters = [integral(m, "master") for m in _list(doc["masters"], "masters")]
    variables = 1 + len(problem.symbols)
    relations: dict[Exps, dict[Exps, Any]] = {}
    for entry in _list(doc["relations"], "relations"):
        if type(entry) is not list or len(entry) != 2:
            raise ValueError(f"relation {entry!r:.60} is not [target, terms]")
        target = integral(entry[0], "target")
        terms = relations.setdefault(target, {})
        for term in _list(entry[1], f"the relation of {target}"):
            if type(term) is not list or len(term) != 2 or type(term[1]) is not list or len(term[1]) != 2:
                raise ValueError(f"relation of {target}: {term!r:.60} is not [master, [numerator, denominator]]")
            master = integral(term[0], "master")
            what = f"the coefficient of {master} in the relation of {target}"
            num, den = (_rational(part, variables, what) for part in term[1])
            terms[master] = _build(problem, *_normal(num, den, bool(problem.symbols)))
    saved = doc["points"]
    if type(saved) is not dict or set(saved) != set(_KINDS):
        raise ValueError(f"points are not an object of {', '.join(_KINDS)}")
    points = Points(**{kind: [_point(p, problem.symbols) for p in _list(saved[kind], kind)] for kind in _KINDS})
    return Reduction(problem, masters, relations, points)


def _point(value: object, symbols: tuple[str, ...]) -> Point:
    if type(value) is not dict or set(value) != set(symbols):
        raise ValueError(f"point {value!r:.60} does not give the symbols {', '.join(symbols) or '(none)'}")
    out: Point = {}
    for s in symbols:
        x = _fraction(value[s], f"the value of {s}")
        out[s] = x.numerator if x.denominator == 1 else x
    return out


def _name(problem: Problem, point: Mapping[str, int | Fraction]) -> str:
    """The system name of a point: the problem's digest and the point."""
    definition = {"family": problem.family.definition(), "dots": problem.dots,
                  "numerator_power": problem.numerator_power}
    digest = hashlib.sha256(json.dumps(definition, sort_keys=True).encode()).hexdigest()[:16]
    label = problem.family.name or "family"
    return f"{label}-{digest}-" + ",".join(f"{s}={point[s]}" for s in problem.symbols)


def _seed(problem: Problem) -> str:
    return _name(problem, {s: 0 for s in problem.symbols})


class _Solver:
    """Solves batches of points on one session of reduce_many (one pool, one results directory) and reads
    their relations."""

    def __init__(self, problem: Problem, options: dict[str, Any], progress: Progress) -> None:
        self.problem = problem
        self.masters: list[Exps] | None = None
        self.rows: dict[str, list[Row]] = {}
        self.points = Points()
        self.callback: Callable[[str, int, int], object] | None = None
        if callable(progress):
            self.callback = progress
        elif not (progress is None or isinstance(progress, bool)):
            raise TypeError(f"progress is a bool, None or a callable, not {progress!r}")
        # What a worker builds a point's system from: None for a problem that
        # its definition does not make again (past a saved problem's bounds,
        # or numbered otherwise), whose systems are built here.
        self.definition: dict[str, Any] | None = problem.definition()
        if problem.symbols:
            try:
                again = Problem.from_definition(self.definition)
            except ValueError:
                self.definition = None
            else:
                if (again.integrals, again.targets) != (problem.integrals, problem.targets):
                    self.definition = None
        self.session = Session(**options)
        self.bar: Any = None
        if progress is True:
            try:
                self.bar = tqdm_class('progress=True needs tqdm: pip install tqdm (or the package\'s "family" '
                                      'extra)')(desc="points", unit="point")
            except BaseException:
                self.session.close()
                raise

    def close(self) -> None:
        self.session.close()
        if self.bar is not None:
            self.bar.close()

    def _done(self, point: Point) -> None:
        total = len(self.points.solved) + len(self.points.loaded)
        if self.bar is not None:
            self.bar.update(1)
        elif self.callback is not None:
            self.callback(",".join(f"{k}={v}" for k, v in point.items()), total, total)

    def solve(self, points: list[Point]) -> list[tuple[Point, dict[Key, tuple[list[int], list[int]]] | None]]:
        """Each point with its relations ``{(target, master): (numerator,
        denominator)}`` in integer form, or None for a special point.

        A point's system is built on the worker that solves it; only a
        point whose rows are in the results directory has its equations
        built here, for the session to verify the saved rows against them."""
        out: list[tuple[Point, dict[Key, tuple[list[int], list[int]]] | None]] = []
        named: dict[str, Point] = {}
        systems: dict[str, Any] = {}
        store = self.session.store
        for point in points:
            name = _name(self.problem, point)
            if not self.problem.symbols:
                systems[name] = self.problem.equations
            elif self.definition is None or (store is not None and os.path.lexists(store.path(name))):
                try:
                    systems[name] = self.problem.at(point).equations
                except ValueError:
                    out.append((point, None))
                    continue
            else:
                systems[name] = _PointSystem(self.definition, point)
            named[name] = point
        try:
            rows = self.session.run(systems) if systems else {}
        except SystemsFailed as e:
            if not all(isinstance(exc, _SpecialPoint) for exc in e.failures.values()) or e.unsaved:
                raise
            rows = e.results
        self.rows = rows
        for name, point in named.items():
            if name not in rows:  # the family degenerates there
                out.append((point, None))
                continue
            (self.points.loaded if name in self.session.loaded else self.points.solved).append(point)
            self._done(point)
            out.append((point, self._relations(rows[name])))
        return out

    def _relations(self, rows: list[Row]) -> dict[Key, tuple[list[int], list[int]]] | None:
        # Rows of this run's own solves, or loaded from files the session
        # checked: plain and trimmed, read as they are.
        problem = self.problem
        relations = integer_relations(dict(rows), problem.targets, problem.integrals)
        # The masters are the integrals the targets' relations hold (a
        # target that is a master holds itself), simplest last: the rows are
        # read once, not again by masters().
        masters = sorted({m for terms in relations.values() for m in terms}, key=problem.index)
        if self.masters is None:
            self.masters = masters
        elif masters != self.masters:
            return None
        return {(t, m): c for t, terms in relations.items() for m, c in terms.items()}


class _SpecialPoint(ValueError):
    """A point where the family degenerates (Problem.at refuses it)."""


@dataclass(frozen=True)
class _PointSystem:
    """The equations of a problem at a point, built where it is called (a
    worker) from the problem's definition, plain data both."""

    definition: dict[str, Any]
    point: Point

    def __call__(self) -> list[dict[int, list[int]]]:
        key = json.dumps(self.definition, sort_keys=True)
        problem = _GENERATED.get(key)
        if problem is None:
            problem = Problem.from_definition(self.definition)
            _GENERATED.clear()
            _GENERATED[key] = problem
        try:
            return problem.at(self.point).equations
        except ValueError as e:
            raise _SpecialPoint(str(e)) from None


_GENERATED: dict[str, Problem] = {}  # the last problem a worker generated, by its definition


def _canonical(num: list[Any], den: list[Any]) -> tuple[tuple[Fraction, ...], tuple[Fraction, ...]]:
    lead = Fraction(den[-1])
    return tuple(Fraction(c) / lead for c in num), tuple(Fraction(c) / lead for c in den)


def reduce(problem: Problem, *, client: Any = None, processes: int | None = None, threads: int | str | None = None,
           results_dir: str | os.PathLike[str] | None = None, progress: Progress = None) -> Reduction:
    """Reduces ``problem``; with symbols, by reconstruction from points.

    - A problem without symbols is solved once: the relations are those of
      ``problem.relations(ibpkit.solve(problem.equations))``.
    - With symbols, ``problem.at(point)`` is solved at the points the
      reconstruction asks for, a batch at a time as ``reduce_many`` solves
      systems (``client``, ``processes``, ``threads`` and ``results_dir``
      are its own: a rerun with the same ``results_dir`` solves no point
      twice), on one pool of worker processes for the whole run.
      Each coefficient is rebuilt as a rational function of ``d`` and the
      symbols (in all but the last one when they all have mass dimension
      2, then homogenised) and checked at ``len(symbols) + 1`` fresh points
      against the system there, reduced modulo a random 62-bit prime at a
      random d (``ReconstructionError`` if one differs; the
      reconstruction's own checks, exact solves, count where every symbol
      was random there).  The rows of the first point are verified against
      its equations (``VerificationError`` if they are no reduction of
      them).
    - ``progress``: True shows a tqdm bar of the points; a function is
      called as ``progress(point, done, done)`` as each point is done.

    Ctrl-C stops the run as it stops ``reduce_many``, the pool's workers
    with it; the points already written to ``results_dir`` stay there. As
    with ``reduce_many``, a script keeps the call under
    ``if __name__ == "__main__":``.
    """
    if not isinstance(problem, Problem):
        raise TypeError(f"problem is an ibpkit.Problem (Family.generate), not {problem!r:.80}")
    options: dict[str, Any] = {"client": client, "processes": processes, "threads": threads,
                               "results_dir": results_dir}
    solver = _Solver(problem, options, progress)
    try:
        return _reduce(problem, solver, processes)
    finally:
        solver.close()


def _reduce(problem: Problem, solver: _Solver, processes: int | None) -> Reduction:
    symbols = problem.symbols
    if not symbols:
        solver.solve([{}])
        (rows,) = solver.rows.values()
        verify(problem.equations, rows)
        return Reduction(problem, problem.masters(rows), problem.relations(rows), solver.points)
    seed = _seed(problem)
    batch = max(processes or os.cpu_count() or 1, 1)
    certify = _Certify(problem, solver)
    family = problem.family
    result: dict[Key, RationalFunction] | None = None
    if homogeneous([*family.kinematics.values(), *family.mass_terms], symbols):
        result = _reduce_homogeneous(problem, solver, certify, batch, seed)
    if result is None:
        reconstruction = Reconstruction(symbols, seed=seed)
        result = _reconstruct(problem, solver, certify, reconstruction, {}, batch)
        # The reconstruction's own checks were fresh points with every symbol random.
        mismatch = _check(problem, solver, result, random.Random(seed + "/final"),
                          max(len(symbols) + 1 - reconstruction.checks, 1))
        if mismatch is not None:
            (t, m), point = mismatch
            raise ReconstructionError(f"the reconstructed coefficient of {m} in the relation of {t} "
                                      f"differs from the system's relations at {point}")
    names = ("d", *symbols)
    relations: dict[Exps, dict[Exps, Any]] = {problem.integrals[t]: {} for t in problem.targets}
    for (t, m), function in sorted(result.items()):
        relations[t][m] = to_sympy(function, names)
    assert solver.masters is not None
    return Reduction(problem, solver.masters, relations, solver.points)


class _Certify:
    """Verifies the rows of the first point solved or loaded (``ibpkit.verify``
    against the equations of ``problem.at(point)``); a failure raises."""

    def __init__(self, problem: Problem, solver: _Solver) -> None:
        self.problem = problem
        self.solver = solver
        self.done = False

    def __call__(self, point: Point) -> None:
        if self.done:
            return
        name = _name(self.problem, point)
        rows = self.solver.rows.get(name)
        if rows is not None:
            verify(self.problem.at(point).equations, rows)
            self.done = True


def _reconstruct(problem: Problem, solver: _Solver, certify: _Certify, reconstruction: Reconstruction,
                 fixed: Point, batch: int) -> dict[Key, RationalFunction]:
    """The relations as functions of the reconstruction's symbols, solved at
    its points with the other symbols at their ``fixed`` values."""
    rejected_in_a_row = 0
    while not reconstruction.done:
        todo = reconstruction.points(max(batch, reconstruction.needed()))
        if not todo:
            raise RuntimeError("the reconstruction asks for no point and waits for none")  # pragma: no cover
        for full, values in solver.solve([{**point, **fixed} for point in todo]):
            certify(full)
            point = {s: full[s] for s in reconstruction.symbols}
            if values is not None:
                try:
                    reconstruction.add(point, cast("Mapping[Any, Any]", values))  # integer lists: it puts them in canonical form
                except ValueError:  # a coefficient vanishes or drops a degree in d there
                    values = None
                else:
                    rejected_in_a_row = 0
            if values is None:
                reconstruction.reject(point)
                solver.points.rejected.append(full)
                rejected_in_a_row += 1
                if rejected_in_a_row > _MAX_REJECTED:
                    raise ReconstructionError(f"{rejected_in_a_row} points in a row were special: the masters "
                                              f"or the relations' degrees differ from point to point")
    return {cast(Key, key): function for key, function in reconstruction.result().items()}


def _reduce_homogeneous(problem: Problem, solver: _Solver, certify: _Certify, batch: int,
                        seed: str) -> dict[Key, RationalFunction] | None:
    """The relations of a family whose symbols all have mass dimension 2,
    reconstructed where the last symbol is 1 and homogenised; None when
    they fail the checks at fresh points with every symbol random (or the
    one point of a single symbol is special), for the full reconstruction
    to take over."""
    *ratios, last = problem.symbols
    if ratios:
        reconstruction = Reconstruction(ratios, seed=seed + "/homogeneous", checks=1)
        result = _reconstruct(problem, solver, certify, reconstruction, {last: 1}, batch)
    else:
        ((point, values),) = solver.solve([{last: 1}])
        certify(point)
        if values is None:
            solver.points.rejected.append(point)
            return None
        result = {key: _in_d(*_canonical(*c)) for key, c in values.items()}
        keys = set(values)
        rows = solver.rows[_name(problem, point)]
        result = {(t, m): homogenise(function, weight(t, m)) for (t, m), function in result.items()}
        # One symbol: the system at a fresh value x is the system at 1 with
        # every integral scaled by its power of x, exactly when the family
        # is homogeneous.  The rows of 1, scaled to x and verified against
        # the equations at x, prove the relations there without a solve.
        rng = random.Random(seed + "/homogeneous/final")
        for _ in range(len(problem.symbols) + 1):
            value = rng.randrange(1 << 20, 1 << 30)
            scaled = _scaled_rows(problem, rows, value)
            try:
                at = problem.at({last: value})
                verify(at.equations, scaled)
            except (ValueError, VerificationError):  # a point where the family degenerates, or no scaling
                return None
            there = {(t, m): c for t, terms in at.relations(scaled, form="integer").items() for m, c in terms.items()}
            if set(there) != keys or any(_differs(function, (value,), there[key]) for key, function in result.items()):
                return None
        return result
    result = {(t, m): homogenise(function, weight(t, m)) for (t, m), function in result.items()}
    # The points of the reconstruction all had the last symbol at 1: every
    # check here is one more fresh point, each symbol random.
    mismatch = _check(problem, solver, result, random.Random(seed + "/homogeneous/final"),
                      len(problem.symbols) + 1)
    return result if mismatch is None else None


def _scaled_rows(problem: Problem, rows: list[Row], value: int) -> list[Row]:
    """Rows of the system at a single symbol's value 1 as rows of the
    system at ``value``: the integral of exponents ``a`` is ``value ** -sum(a)``
    times its value at 1 (the common factor of d dropped), so each term
    takes ``value ** sum(a)``, over the row's smallest such power."""
    scaled = []
    for pivot, row in rows:
        low = min(sum(problem.integrals[k]) for k in row)
        scaled.append((pivot, {k: [c * value ** (sum(problem.integrals[k]) - low) for c in coefficients]
                               for k, coefficients in row.items()}))
    return scaled


def _in_d(num: Sequence[Fraction], den: Sequence[Fraction]) -> RationalFunction:
    """A coefficient at a point, its lists in d, as a function of ``(d,)``."""
    numerator: dict[tuple[int, ...], Fraction] = {(i,): c for i, c in enumerate(num) if c}
    return RationalFunction(numerator, {(i,): c for i, c in enumerate(den) if c})


def _check(problem: Problem, solver: _Solver, result: Mapping[Key, RationalFunction],
           rng: random.Random, count: int) -> tuple[Key, Point] | None:
    """Checks ``result`` against the equations at ``count`` fresh points,
    every symbol random: at each, the targets' relations modulo a random
    62-bit prime at a random d (``ibpkit._modular``, no exact solve) against
    ``result`` evaluated there.  The first key and point where they differ,
    or None.

    A prime and a value of d where a pivot of the elimination vanishes give
    other masters (a chance of the order of 2**-50): another pair is drawn,
    and a point where every pair gives other masters is special, rejected
    and replaced.  Values that differ are drawn again once, then reported."""
    symbols = problem.symbols
    used = {tuple(sorted(p.items())) for p in (*solver.points.solved, *solver.points.loaded)}
    masters = {problem.index(m) for m in solver.masters or ()}
    good = rejected = 0
    while good < count:
        point: Point = {s: rng.randrange(1 << 20, 1 << 30) for s in symbols}
        if tuple(sorted(point.items())) in used:
            continue
        try:
            equations = problem.at(point).equations
        except ValueError:  # the family degenerates there
            equations = None
        special, key = (True, None) if equations is None else _check_at(problem, result, equations, point,
                                                                           masters, rng)
        if special:
            solver.points.rejected.append(point)
            rejected += 1
            if rejected > _MAX_REJECTED:
                raise ReconstructionError(f"{rejected} points were special where the relations were to be "
                                          f"checked: the masters or the relations differ from point to point")
            continue
        if key is not None:
            return key, point
        good += 1
    return None


_MODULAR_TRIES = 3  # primes and values of d at one point before its masters are taken to differ


def _check_at(problem: Problem, result: Mapping[Key, RationalFunction], equations: list[dict[int, list[int]]],
              point: Point, masters: set[int], rng: random.Random) -> tuple[bool, Key | None]:
    """Whether the point is special (other masters at every prime and d
    drawn), and the first key whose values differ there (None if they agree)."""
    values = [int(point[s]) for s in problem.symbols]
    differing: Key | None = None
    for attempt in range(_MODULAR_TRIES):
        prime, d = random_prime_and_point(rng)
        found = modular_relations(equations, problem.targets, prime=prime, point=d)
        if {m for terms in found.values() for m in terms} != masters:
            continue
        got = {(problem.integrals[t], problem.integrals[m]): r for t, terms in found.items() for m, r in terms.items()}
        key = _first_difference(result, got, prime, [d, *values])
        if key is None:
            return False, None
        if differing is not None:  # a second prime and d where they differ
            return False, differing
        differing = key
    return differing is None, differing


def _first_difference(result: Mapping[Key, RationalFunction], got: Mapping[Key, int], prime: int,
                      at: Sequence[int]) -> Key | None:
    """The first key where ``result`` at ``at`` (d, then the symbols) is not
    ``got`` modulo ``prime`` (a missing key is zero), or None."""
    powers: list[dict[int, int]] = [{0: 1, 1: x % prime} for x in at]

    def power(variable: int, exponent: int) -> int:
        known = powers[variable]
        value = known.get(exponent)
        if value is None:
            value = known[exponent] = pow(known[1], exponent, prime)
        return value

    def modulo(poly: Mapping[tuple[int, ...], Fraction]) -> int | None:
        total = 0
        for monomial, c in poly.items():
            term = c.numerator
            for variable, exponent in enumerate(monomial):
                if exponent:
                    term = term * power(variable, exponent) % prime
            if c.denominator != 1:
                if c.denominator % prime == 0:
                    return None
                term = term * pow(c.denominator, -1, prime)
            total += term
        return total % prime

    for key in sorted(result.keys() | got.keys()):
        function = result.get(key)
        if function is None:
            expected: int | None = 0
        else:
            num, den = modulo(function.numerator), modulo(function.denominator)
            expected = None if num is None or not den else num * pow(den, -1, prime) % prime
        if expected != got.get(key, 0):
            return key
    return None


def _differs(function: RationalFunction, at: Sequence[int | Fraction], value: tuple[list[int], list[int]]) -> bool:
    """Whether ``function`` at the symbols' values ``at`` is not the
    coefficient ``value`` (numerator and denominator in d) found there."""
    num, den = function.at(at)
    return not den or _canonical(num, den) != _canonical(*value)
