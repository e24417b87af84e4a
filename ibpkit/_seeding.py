"""The Laporta system of ``ibpkit.laporta`` made by the core (``ibp_solver._Seeding``).

Python works out the IBP operators from the momenta and the scalar products
(``laporta._moves``) and hands them over once, as plain data; the core lists
the seeds, applies every operator to every seed, makes each equation
primitive, adds the symmetry equations and numbers the integrals.  The
result is the one ``laporta``'s own loop gives, equation for equation and
index for index.

The core works in 64-bit integers: a family whose coefficients could pass
that (huge masses or kinematics) is left to ``laporta`` (``system`` returns
None), decided before anything is made.  The work goes in steps of a few
thousand seeds, with the progress reported between them, so Ctrl-C stops it
within milliseconds.
"""

from __future__ import annotations

from collections.abc import Callable
from typing import TYPE_CHECKING, Any

import ibp_solver

from ._data import gc_paused

if TYPE_CHECKING:
    from .family import Family

Exps = tuple[int, ...]

# What the core takes (src/ibp/seeding.cpp): positions in a 64-bit mask, a
# flag per mask of the lines, exponents and coefficients in 32 and 64 bits.
_MAX_POSITIONS = 62
_MAX_LINES = 30
_MAX_BOUND = 1 << 30
_MAX_COEFFICIENT = 1 << 62

# Equations made into Python objects per call.
_EQUATIONS_EVERY = 20_000


def _fits(fam: Family, dots: int, nums: int, operators: list[Any]) -> bool:
    """Whether the core holds every exponent and coefficient of the system:
    a coefficient of an equation is at most the largest exponent of a seed
    times the sum of an operator's coefficients, before the content is
    divided out."""
    if fam.n_props > _MAX_POSITIONS or fam.n_lines > _MAX_LINES:
        return False
    if dots >= _MAX_BOUND or nums >= _MAX_BOUND:
        return False
    largest = max(dots + 1, nums)
    for dcoef, terms in operators:
        total = sum(abs(c) for _, shifts in terms for _, c in shifts)
        if abs(dcoef) >= _MAX_COEFFICIENT or largest * total >= _MAX_COEFFICIENT:
            return False
    return True


def system(fam: Family, dots: int, nums: int, zero: frozenset[int], operators: list[Any], max_seeds: int,
           report: Callable[[str, int, int], object] | None, every: int,
           lowered: tuple[frozenset[int], int, int] | None = None
           ) -> tuple[list[dict[int, list[int]]], dict[int, Exps], list[int]] | None:
    """(equations, integrals by index, targets) of the seeds of (dots, nums),
    as ``laporta`` makes them; None where the core cannot hold them.
    ``lowered``: sectors seeded within lower bounds, and those bounds (see
    ``laporta._lowered``).

    ``report("seeds", done, total)``, when given, at the start and after
    every ``every`` seeds.
    """
    if not _fits(fam, dots, nums, operators):
        return None
    lines = fam.n_lines
    seeding = ibp_solver._Seeding(
        positions=fam.n_props,
        lines=lines,
        zero_line_sectors=bytes(mask in zero for mask in range(1 << lines)),
        operators=operators,
        symmetries=[list(s) for s in fam.symmetries],
        dots=dots,
        numerator_power=nums,
        max_seeds=max_seeds,
        lowered_sectors=b"" if lowered is None else bytes(mask in lowered[0] for mask in range(1 << lines)),
        lowered_bounds=(0, 0) if lowered is None else (lowered[1], lowered[2]),
    )
    total = seeding.seeds
    if report is not None:
        report("seeds", 0, total)
    for start in range(0, total, every):
        stop = min(start + every, total)
        seeding.expand(stop)
        if report is not None:
            report("seeds", stop, total)
    seeding.finish()
    count = seeding.equation_count
    equations: list[dict[int, list[int]]] = []
    for start in range(0, count, _EQUATIONS_EVERY):
        with gc_paused():
            equations.extend(seeding.equations(start, min(start + _EQUATIONS_EVERY, count)))
    with gc_paused():
        integrals = seeding.integrals()
    return equations, integrals, seeding.targets()
