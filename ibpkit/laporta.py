"""Laporta seeding of IBP identities and the integral order.

For a seed I(a) every identity

    0 = \\int d/dl_i . ( q_j  prod_k D_k^(-a_k) ),   l_i a loop momentum,
                                                   q_j a loop or external momentum,

becomes one equation.  Working it out with D_k = P_k^2 + m_k^2,

    d/dl_i . q_j = d [q_j = l_i],
    q_j . dD_k/dl_i = 2 c_ki (q_j . P_k),   c_ki the coefficient of l_i in P_k,

and q_j . P_k is rewritten through the propagators (the family's scalar
product map),
so each term is a number or d times an integral with shifted exponents.

Integral order (Laporta): an integral is more complex when it has more lines
(positive exponents), then a higher total positive power, then a higher total
numerator power, then by the tie-break "larger exponent tuple first".  More
complex integrals get smaller indices, so the elimination removes them first
and the simplest integrals of each sector survive as masters.
"""

from __future__ import annotations

import json
import random
import weakref
from fractions import Fraction
from math import comb, gcd, lcm, log10
from collections.abc import Callable, Iterable, Iterator
from typing import Any

from . import _seeding
from ._data import trimmed
from .family import Family, label
from .problem import Problem, SymbolicProblem

__all__ = ["MAX_SEEDS", "SEEDS", "complexity_key", "generate", "sector_mask", "seed_count", "top_sectors"]

Exps = tuple[int, ...]

MAX_SEEDS = 10_000_000
"""The most seed integrals ``generate`` takes.  Bounds that would seed more
raise ``ValueError`` before anything is built: each seed costs a few hundred
bytes and gives up to L (L + E) equations, so ten million seeds already make
a system of tens of gigabytes.  Read at each call: raise it here (say
``ibpkit.laporta.MAX_SEEDS = 10**8``) to go further on purpose."""


SEEDS = ("all", "top")
"""The seed sets of ``Family.generate(..., seeds=...)``: ``"all"``, every
integral within the bounds in every non-zero sector; ``"top"``, the full
bounds in the top sectors only and one dot and one numerator power fewer
below them (keeping a numerator power of 1 where the bounds have one)."""

# The operators of each family, worked out on first use (see _operators).
_OPERATORS: weakref.WeakKeyDictionary[Family, list[Any]] = weakref.WeakKeyDictionary()


def complexity_key(a: Exps) -> tuple[Any, ...]:
    """Sort key: ascending key = more complex = smaller index."""
    lines = sum(1 for x in a if x > 0)
    pos = sum(x for x in a if x > 0)
    num = -sum(x for x in a if x < 0)
    return (-lines, -pos, -num, tuple(-x for x in a))


def sector_mask(a: Exps) -> int:
    return sum(1 << k for k, x in enumerate(a) if x > 0)


def top_sectors(sectors: Iterable[int], lines: int) -> set[int]:
    """The sectors (masks of ``lines`` lines) that no other of ``sectors``
    contains, for sectors closed upwards (a sector that contains one of them
    is one of them, as the non-zero sectors of a family are): those with no
    sector of one more line among them."""
    given = set(sectors)
    return {s for s in given if not any(s | 1 << k in given for k in range(lines) if not s >> k & 1)}


def _lowered(fam: Family, dots: int, nums: int, seeds: str) -> tuple[frozenset[int], int, int] | None:
    """(sectors, dots, nums): the sectors that ``seeds`` seeds within lower
    bounds, and those bounds; None where every sector takes (dots, nums).

    ``"top"`` keeps the bounds in the top sectors of the targets (the
    non-zero sectors that no other non-zero sector contains: every non-zero
    sector holds a target) and lowers them to (dots - 1, numerator_power - 1)
    below, floored at the targets' bounds and keeping a numerator power of 1.
    Every target stays a seed."""
    if seeds == "all":
        return None
    zero = fam.zero_sectors()
    nonzero = [mask for mask in range(1 << fam.n_lines) if mask not in zero]
    tops = top_sectors(nonzero, fam.n_lines)
    return (frozenset(mask for mask in nonzero if mask not in tops), max(dots - 1, 0),
            max(nums - 1, min(nums, 1)))


def _operators(fam: Family) -> list[Any]:
    """Integer IBP operators, one per (l_i, q_j).

    Each is (d coefficient, terms) with terms [(k, [(shift, coef)])]: the
    identity for seed a is  dcoef * d * I(a) + sum_k a_k * sum coef * I(a + shift).
    The whole operator is scaled by the common denominator of its rational
    coefficients.  Worked out once per family, on first use.
    """
    cached = _OPERATORS.get(fam)
    if cached is not None:
        return cached
    nl, ne = len(fam.loops), len(fam.externals)
    nm = nl + ne
    spmap = fam.scalar_product_map()
    n = fam.n_props

    def sp(j: int, r: int) -> tuple[Fraction | int, dict[int, Fraction]]:
        if j >= nl and r >= nl:
            return fam.gram[j - nl][r - nl], {}
        return spmap[(min(j, r), max(j, r))]

    ops = []
    for i in range(nl):
        for j in range(nm):
            terms = []  # (k, {shift: Fraction}) for the factor a_k
            for k in range(n):
                cki = fam.momenta[k][i]
                if not cki:
                    continue
                shifts: dict[Exps, Fraction] = {}
                up = tuple(int(x == k) for x in range(n))
                for r in range(nm):
                    ckr = fam.momenta[k][r]
                    if not ckr:
                        continue
                    const, coefs = sp(j, r)
                    f = -2 * cki * ckr
                    if const:
                        shifts[up] = shifts.get(up, Fraction(0)) + f * const
                    for m, c in coefs.items():
                        sh = tuple(up[x] - int(x == m) for x in range(n))
                        shifts[sh] = shifts.get(sh, 0) + f * c
                shifts = {s: c for s, c in shifts.items() if c}
                if shifts:
                    terms.append((k, shifts))
            den = 1
            for _, shifts in terms:
                for c in shifts.values():
                    den = lcm(den, c.denominator)
            dcoef = den if j == i else 0
            iterms = [
                (k, sorted((s, int(c * den)) for s, c in shifts.items())) for k, shifts in terms
            ]
            ops.append((dcoef, iterms))
    _OPERATORS[fam] = ops
    return ops


def _region(fam: Family, dots: int, nums: int) -> list[Exps]:
    """Integrals of the non-zero sectors with at most `dots` extra powers on the
    lines and a total numerator power of at most `nums`, in a fixed order."""
    zero = fam.zero_sectors()
    n = fam.n_props
    out = []

    def spread(slots: int, total: int) -> Iterator[tuple[int, ...]]:
        # all tuples of `slots` non-negative ints with sum <= total
        if slots == 0:
            yield ()
            return
        for first in range(total + 1):
            for rest in spread(slots - 1, total - first):
                yield (first,) + rest

    for mask in range(1 << fam.n_lines):
        if mask in zero:
            continue
        pos = [k for k in range(n) if mask >> k & 1]
        neg = [k for k in range(n) if not mask >> k & 1]
        for extra in spread(len(pos), dots):
            for num in spread(len(neg), nums):
                a = [0] * n
                for k, e in zip(pos, extra):
                    a[k] = 1 + e
                for k, e in zip(neg, num):
                    a[k] = -e
                out.append(tuple(a))
    out.sort(key=complexity_key)
    return out


def seed_count(fam: Family, dots: int, nums: int) -> int:
    """How many seeds the bounds give (the length of ``_region``), counted
    without listing them: a sector with s of the n positions has
    C(s + dots, s) ways to spread at most ``dots`` extra powers over its
    lines and C(n - s + nums, n - s) to spread at most ``nums`` over the rest."""
    zero = fam.zero_sectors()
    sizes: dict[int, int] = {}
    for mask in range(1 << fam.n_lines):
        if mask not in zero:
            s = mask.bit_count()
            sizes[s] = sizes.get(s, 0) + 1
    n = fam.n_props
    return sum(count * comb(s + dots, s) * comb(n - s + nums, n - s) for s, count in sizes.items())


def _about(count: int) -> str:
    """A non-negative int for a message: exact up to a billion, else 'about
    1.2e+59' (which needs no decimal string of it, however long)."""
    if count <= 10**9:
        return f"{count:,}"
    exponent = log10(count)
    mantissa = 10 ** (exponent - int(exponent))
    return f"about {mantissa:.1f}e+{int(exponent)}"


def _check_size(fam: Family, dots: int, nums: int) -> None:
    """ValueError, naming the bound to lower, when the seeds would pass MAX_SEEDS."""
    limit = MAX_SEEDS
    count = seed_count(fam, dots, nums)
    if count <= limit:
        return
    if seed_count(fam, dots, 0) > limit:
        culprit = f"dots={_about(dots)} is"
    elif seed_count(fam, 0, nums) > limit:
        culprit = f"numerator_power={_about(nums)} is"
    else:
        culprit = f"dots={_about(dots)} with numerator_power={_about(nums)} are"
    raise ValueError(
        f"{label(fam.name)}: {culprit} too large: the seeds would be {_about(count)} integrals, more than "
        f"ibpkit.laporta.MAX_SEEDS = {limit:,} (raise it on purpose to go further)"
    )


def _primitive(eq: dict[Exps, list[int]]) -> dict[Exps, list[int]] | None:
    """Drop zero coefficients and trailing zeros, divide out the integer content."""
    clean = {}
    g = 0
    for key, coeffs in eq.items():
        coeffs = trimmed(coeffs)
        if coeffs:
            clean[key] = coeffs
            for c in coeffs:
                g = gcd(g, c)
    if not clean:
        return None
    if g > 1:
        clean = {k: [c // g for c in v] for k, v in clean.items()}
    return clean


# An operator with each shift as the positions it moves: ((position, step), ...).
_Moves = list[tuple[int, list[tuple[int, list[tuple[tuple[tuple[int, int], ...], int]]]]]]


def _moves(fam: Family) -> _Moves:
    """The operators of ``_operators`` with each shift written sparse."""
    return [
        (dcoef, [
            (k, [(tuple((x, step) for x, step in enumerate(sh) if step), c) for sh, c in shifts])
            for k, shifts in terms
        ])
        for dcoef, terms in _operators(fam)
    ]


def _ibp_equations(seed: Exps, zero: frozenset[int], operators: _Moves) -> list[dict[Exps, list[int]]]:
    """The identities of one seed.  A shift moves one or two exponents, so the
    shifted integral's sector is the seed's with those bits updated."""
    out = []
    mask = sector_mask(seed)
    for dcoef, terms in operators:
        eq: dict[Exps, list[int]] = {}
        if dcoef:
            eq[seed] = [0, dcoef]
        for k, shifts in terms:
            ak = seed[k]
            if not ak:
                continue
            for moves, c in shifts:
                b = list(seed)
                m = mask
                for x, step in moves:
                    v = b[x] + step
                    b[x] = v
                    m = m | 1 << x if v > 0 else m & ~(1 << x)
                if m in zero:
                    continue
                slot = eq.setdefault(tuple(b), [0, 0])
                slot[0] += ak * c
        clean = _primitive(eq)
        if clean is not None:
            out.append(clean)
    return out


def _symmetry_equations(fam: Family, seeds: list[Exps]) -> list[dict[Exps, list[int]]]:
    """I(sigma a) - I(a) = 0 for each generator sigma, once per unordered pair
    (a generator of the lines alone only for seeds without numerator powers)."""
    out = []
    seen = set()
    nl = fam.n_lines
    for a in seeds:
        plain = not any(a[nl:])
        for s in fam.symmetries:
            if len(s) < fam.n_props and not plain:
                continue
            b = tuple(a[s[k]] for k in range(len(s))) + a[len(s):]
            if b == a:
                continue
            pair = (a, b) if complexity_key(a) < complexity_key(b) else (b, a)
            if pair in seen:
                continue
            seen.add(pair)
            out.append({pair[0]: [1], pair[1]: [-1]})
    return out


# Seeds between two progress reports.
_REPORT_EVERY = 2000


def generate(fam: Family, dots: int, nums: int,
             report: Callable[[str, int, int], object] | None = None, seeds: str = "all") -> Problem:
    """The IBP system of ``fam`` seeded with the bounds (dots, nums) and the
    seed set ``seeds`` (one of ``SEEDS``); see Family.generate.

    ValueError when the bounds would seed more than ``MAX_SEEDS`` integrals.
    ``report("seeds", done, total)``, when given, follows the seeding: at
    the start, every few thousand seeds and at the end.
    """
    if fam.symbols:
        # The integrals and targets of a generic point: the equations are
        # made at each point (SymbolicProblem.at).
        generic = fam.at(dict(zip(fam.symbols, _generic_values(fam)))).generate(
            dots, nums, progress=report, seeds=seeds)
        return SymbolicProblem(fam, dots, nums, generic.integrals, generic.targets, seeds=seeds)
    _check_size(fam, dots, nums)
    zero = fam.zero_sectors()
    operators = _moves(fam)
    lowered = _lowered(fam, dots, nums, seeds)
    made = _seeding.system(fam, dots, nums, zero, operators, MAX_SEEDS, report, _REPORT_EVERY, lowered)
    if made is None:
        made = _system(fam, dots, nums, zero, operators, report, lowered)
    equations, integrals, targets = made
    return Problem(
        family=fam,
        dots=dots,
        numerator_power=nums,
        equations=equations,
        integrals=integrals,
        targets=targets,
        seeds=seeds,
    )


def _generic_values(fam: Family) -> list[int]:
    """A random point of the family's symbols, the same for the same family."""
    rng = random.Random(json.dumps(fam.definition(), sort_keys=True))
    return [rng.randrange(1 << 20, 1 << 31) for _ in fam.symbols]


def _system(fam: Family, dots: int, nums: int, zero: frozenset[int], operators: _Moves,
            report: Callable[[str, int, int], object] | None,
            lowered: tuple[frozenset[int], int, int] | None = None
            ) -> tuple[list[dict[int, list[int]]], dict[int, Exps], list[int]]:
    """(equations, integrals by index, targets) made in Python: what the core
    makes (``ibpkit._seeding``), for the families whose coefficients it
    cannot hold, and the reference it is tested against.  ``lowered``: see
    ``_lowered``."""
    seeds = _region(fam, dots, nums)
    if lowered is not None:
        sectors, low_dots, low_nums = lowered
        low = set(_region(fam, low_dots, low_nums))
        seeds = [a for a in seeds if sector_mask(a) not in sectors or a in low]

    raw = []
    if report is None:
        for seed in seeds:
            raw.extend(_ibp_equations(seed, zero, operators))
    else:
        report("seeds", 0, len(seeds))
        for start in range(0, len(seeds), _REPORT_EVERY):
            for seed in seeds[start:start + _REPORT_EVERY]:
                raw.extend(_ibp_equations(seed, zero, operators))
            report("seeds", min(start + _REPORT_EVERY, len(seeds)), len(seeds))
    raw.extend(_symmetry_equations(fam, seeds))

    integrals: set[Exps] = set()
    for eq in raw:
        integrals.update(eq)
    order = sorted(integrals, key=complexity_key)
    index = {a: i for i, a in enumerate(order)}
    equations = [{index[a]: eq[a] for a in sorted(eq, key=index.__getitem__)} for eq in raw]

    tdots, tnums = max(dots - 1, 0), max(nums - 1, 0)
    targets = sorted(index[a] for a in _region(fam, tdots, tnums) if a in index)
    return equations, {i: a for i, a in enumerate(order)}, targets
