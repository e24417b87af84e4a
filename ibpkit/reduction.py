"""A problem with symbols reduced exactly: solves at points, relations reconstructed.

``reduce(problem)`` solves the problem of numbers ``problem.at(point)`` at as
many points of the symbols as ``ibpkit.reconstruct`` needs, a batch of points
at a time through ``reduce_many`` (a local process pool or a Dask client, the
rows of every point kept in ``results_dir`` when given), and rebuilds every
relation coefficient as a rational function of ``d`` and the symbols.

The points are drawn from a seed made of the problem's definition, so a rerun
asks for the same points and, with ``results_dir``, loads them instead of
solving them again.  The masters must be the same at every point: a point
where they differ (or where a coefficient vanishes, or drops a degree in
``d``) is special, is rejected and replaced.  The rows of the first point
are verified against its equations (``ibpkit.verify``).

When every kinematic value and mass term is homogeneous of degree 1 in the
symbols (``ibpkit._homogeneity``), the points have the last symbol at 1, the
reconstruction runs in the other symbols and its result is homogenised.
Either way the relations are compared exactly with solves at fresh points,
every symbol random, ``len(symbols) + 1`` of them at least (counting the
reconstruction's own checks where they are such points) before they are
returned; should the homogenised ones differ there, the full reconstruction
takes over.
"""

from __future__ import annotations

import hashlib
import json
import os
import random
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass, field
from fractions import Fraction
from typing import Any, Union, cast

from ._homogeneity import homogeneous, homogenise, weight
from ._progress import tqdm_class
from .equations import Row
from .many import reduce_many
from .problem import Problem
from .results import file_name
from .reconstruct import RationalFunction, Reconstruction, ReconstructionError, to_sympy
from .verify import verify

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


@dataclass(frozen=True)
class Reduction:
    """What ``reduce`` found: the ``masters`` (exponent tuples, simplest
    last), the ``relations`` ``{target: {master: coefficient}}`` with each
    coefficient a cancelled SymPy expression in ``d`` and the symbols, and
    the ``points`` used."""

    problem: Problem
    masters: list[Exps]
    relations: dict[Exps, dict[Exps, Any]]
    points: Points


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
    """Solves batches of points with reduce_many and reads their relations."""

    def __init__(self, problem: Problem, options: dict[str, Any], progress: Progress) -> None:
        self.problem = problem
        self.options = options
        self.masters: list[Exps] | None = None
        self.rows: dict[str, list[Row]] = {}
        self.points = Points()
        self.bar: Any = None
        self.callback: Callable[[str, int, int], object] | None = None
        if progress is True:
            self.bar = tqdm_class('progress=True needs tqdm: pip install tqdm (or the package\'s "family" extra)')(
                desc="points", unit="point")
        elif callable(progress):
            self.callback = progress
        elif progress not in (None, False):
            raise TypeError(f"progress is a bool, None or a callable, not {progress!r}")

    def close(self) -> None:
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
        denominator)}`` in integer form, or None for a special point."""
        problems: dict[str, Problem] = {}
        out: list[tuple[Point, dict[Key, tuple[list[int], list[int]]] | None]] = []
        named: list[tuple[Point, str]] = []
        for point in points:
            try:
                at = self.problem.at(point)
            except ValueError:
                out.append((point, None))
                continue
            name = _name(self.problem, point)
            problems[name] = at
            named.append((point, name))
        directory = self.options.get("results_dir")
        before = set(os.listdir(directory)) if directory is not None and os.path.isdir(directory) else set()
        rows = reduce_many({n: p.equations for n, p in problems.items()}, **self.options) if problems else {}
        self.rows = rows
        for point, name in named:
            (self.points.loaded if file_name(name) in before else self.points.solved).append(point)
            self._done(point)
            out.append((point, self._relations(problems[name], rows[name])))
        return out

    def _relations(self, at: Problem, rows: list[Row]) -> dict[Key, tuple[list[int], list[int]]] | None:
        masters = at.masters(rows)
        if self.masters is None:
            self.masters = masters
        elif masters != self.masters:
            return None
        return {(t, m): c for t, terms in at.relations(rows, form="integer").items() for m, c in terms.items()}


def _canonical(num: list[Any], den: list[Any]) -> tuple[tuple[Fraction, ...], tuple[Fraction, ...]]:
    lead = Fraction(den[-1])
    return tuple(Fraction(c) / lead for c in num), tuple(Fraction(c) / lead for c in den)


def reduce(problem: Problem, *, client: Any = None, processes: int | None = None, threads: int | str | None = None,
           results_dir: str | os.PathLike[str] | None = None, progress: Progress = None) -> Reduction:
    """Reduces ``problem``; with symbols, by reconstruction from points.

    - A problem without symbols is solved once: the relations are those of
      ``problem.relations(ibpkit.solve(problem.equations))``.
    - With symbols, ``problem.at(point)`` is solved at the points the
      reconstruction asks for, a batch at a time with ``reduce_many``
      (``client``, ``processes``, ``threads`` and ``results_dir`` are its
      own: a rerun with the same ``results_dir`` solves no point twice).
      Each coefficient is rebuilt as a rational function of ``d`` and the
      symbols (in all but the last one when they all have mass dimension
      2, then homogenised) and compared exactly with solves at
      ``len(symbols) + 1`` fresh points (``ReconstructionError`` if one
      differs; the reconstruction's own checks count where every symbol
      was random there).  The rows of the first point are verified against
      its equations (``VerificationError`` if they are no reduction of
      them).
    - ``progress``: True shows a tqdm bar of the points; a function is
      called as ``progress(point, done, done)`` as each point is done.

    Ctrl-C stops the run as it stops ``reduce_many``; the points already
    written to ``results_dir`` stay there.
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
        result, keys = _reconstruct(problem, solver, certify, reconstruction, {}, batch)
        # The reconstruction's own checks were fresh points with every symbol random.
        mismatch = _check(problem, solver, result, keys, random.Random(seed + "/final"),
                          max(len(symbols) + 1 - reconstruction.checks, 1))
        if mismatch is not None:
            (t, m), point = mismatch
            raise ReconstructionError(f"the reconstructed coefficient of {m} in the relation of {t} "
                                      f"differs from a solve at {point}")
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
        rows = self.solver.rows.get(_name(self.problem, point))
        if rows is not None:
            verify(self.problem.at(point).equations, rows)
            self.done = True


def _reconstruct(problem: Problem, solver: _Solver, certify: _Certify, reconstruction: Reconstruction,
                 fixed: Point, batch: int) -> tuple[dict[Key, RationalFunction], set[Key]]:
    """The relations as functions of the reconstruction's symbols, solved at
    its points with the other symbols at their ``fixed`` values; and the
    keys (target, master) of the relations' terms."""
    rejected_in_a_row = 0
    keys: set[Key] = set()
    while not reconstruction.done:
        todo = reconstruction.points(max(batch, reconstruction.needed()))
        if not todo:
            raise RuntimeError("the reconstruction asks for no point and waits for none")  # pragma: no cover
        for full, values in solver.solve([{**point, **fixed} for point in todo]):
            certify(full)
            point = {s: full[s] for s in reconstruction.symbols}
            if values is not None:
                try:
                    reconstruction.add(point, {k: _canonical(*c) for k, c in values.items()})
                except ValueError:  # a coefficient vanishes or drops a degree in d there
                    values = None
                else:
                    keys = set(values)
                    rejected_in_a_row = 0
            if values is None:
                reconstruction.reject(point)
                solver.points.rejected.append(full)
                rejected_in_a_row += 1
                if rejected_in_a_row > _MAX_REJECTED:
                    raise ReconstructionError(f"{rejected_in_a_row} points in a row were special: the masters "
                                              f"or the relations' degrees differ from point to point")
    return {cast(Key, key): function for key, function in reconstruction.result().items()}, keys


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
        result, keys = _reconstruct(problem, solver, certify, reconstruction, {last: 1}, batch)
    else:
        ((point, values),) = solver.solve([{last: 1}])
        certify(point)
        if values is None:
            solver.points.rejected.append(point)
            return None
        result = {key: _in_d(*_canonical(*c)) for key, c in values.items()}
        keys = set(values)
    result = {(t, m): homogenise(function, weight(t, m)) for (t, m), function in result.items()}
    # The points of the reconstruction all had the last symbol at 1: every
    # check here is one more fresh point, each symbol random.
    mismatch = _check(problem, solver, result, keys, random.Random(seed + "/homogeneous/final"),
                      len(problem.symbols) + 1)
    return result if mismatch is None else None


def _in_d(num: Sequence[Fraction], den: Sequence[Fraction]) -> RationalFunction:
    """A coefficient at a point, its lists in d, as a function of ``(d,)``."""
    numerator: dict[tuple[int, ...], Fraction] = {(i,): c for i, c in enumerate(num) if c}
    return RationalFunction(numerator, {(i,): c for i, c in enumerate(den) if c})


def _check(problem: Problem, solver: _Solver, result: Mapping[Key, RationalFunction], keys: set[Key],
           rng: random.Random, count: int) -> tuple[Key, Point] | None:
    """Compares ``result`` exactly with solves at ``count`` fresh points, each
    symbol random: the first key and point where they differ, or None."""
    symbols = problem.symbols
    good = rejected = 0
    while good < count:
        todo: list[Point] = [{s: rng.randrange(1 << 20, 1 << 30) for s in symbols} for _ in range(count - good)]
        for point, values in solver.solve(todo):
            if values is None or set(values) != keys:
                solver.points.rejected.append(point)
                rejected += 1
                if rejected > _MAX_REJECTED:
                    raise ReconstructionError(f"{rejected} points were special where the relations were to be "
                                              f"checked: the masters or the relations differ from point to point")
                continue
            good += 1
            at = tuple(point[s] for s in symbols)
            for key, function in result.items():
                num, den = function.at(at)
                if not den or _canonical(num, den) != _canonical(*values[key]):
                    return key, point
    return None
