"""The five built-in Feynman-integral families and their IBP systems by size.

Each is an ``ibpkit.Family`` written as strings, like any family of a
user's, with what is known about its masters and a ladder of seeding sizes
for the tests and the benchmark.

    from ibpkit import families
    p = families.generate("prop2l", 3)
    rows = ibp_solver.solve_ibps(families.to_flint(p.equations), verbose=False)
    families.masters(p, rows)          # indices of the master integrals

Equations are lists of dicts {integral index: coefficients of a polynomial in
d, lowest degree first} (ibpkit's plain data); `p.integrals` maps an index to the exponents of the
family's propagators.  Integrals of zero sectors are left out of every
equation (see ibpkit.symanzik for the rule).

Seeds: size s of a family stands for the bounds (r, n) = BuiltIn.seed_bounds(s):
every integral of a non-zero sector with at most r powers above 1 on its
lines in total and a total numerator power of at most n is a seed, and gives
one equation per pair (loop momentum, loop or external momentum); symmetric
families add I(sigma a) - I(a) = 0 for their symmetry generators.  The
targets are the seeds with bounds (r - 1, n - 1) (floored at 0): well inside
the seeded region, so they reduce to masters.

Equations / integrals / targets per size (generation takes from milliseconds
up to a few seconds for the largest systems):

  tadpole  1: 10/11/9      2: 20/21/19     3: 40/41/39     4: 80/81/79
           5: 160/161/159
  bubble   1: 6/6/1        2: 20/15/6      3: 56/36/21     4: 182/105/78
           5: 650/351/300  6: 1122/595/528
  sunrise  1: 62/43/4      2: 222/107/13   3: 832/305/80   4: 2068/657/245
           5: 4150/1207/552  6: 11732/3077/1768  7: 25338/6267/4080
  prop2l   1: 115/113/8    2: 554/346/8    3: 1599/797/39  4: 2536/1130/80
           5: 5713/2196/231  6: 8054/2894/366  7: 15514/5046/821
           8: 20397/6346/1156  9: 44578/12472/2926
  prop3l   1: 2525/2818/47   2: 6750/6333/196  3: 16934/12093/47
           4: 44383/26020/196
"""

from __future__ import annotations

from collections.abc import Iterable, Mapping
from dataclasses import dataclass, field
from typing import Any

from ._data import integer
from .equations import to_flint  # plain-data equations to FlintPoly, kept here for the generator's users
from .family import Family
from .problem import Problem

__all__ = ["FAMILIES", "BuiltIn", "IbpProblem", "generate", "to_flint", "masters", "integral_name"]


@dataclass(frozen=True, repr=False)
class BuiltIn:
    """A built-in family with what is known about it.

    Attributes the family has (``loops``, ``n_lines``, ``symmetries``, ...)
    are read through to it.
    """

    family: Family
    description: str
    known_masters: int
    masters_reference: str
    master_integrals: tuple[tuple[int, ...], ...]  # the masters the reduction leaves, as exponents
    seed_ladder: tuple[tuple[int, int], ...]  # size -> (dots, numerator power) of the seeds
    sizes: list[int] = field(init=False)

    def __post_init__(self) -> None:
        object.__setattr__(self, "sizes", list(range(1, len(self.seed_ladder) + 1)))

    @property
    def name(self) -> str:
        assert self.family.name is not None
        return self.family.name

    def seed_bounds(self, size: int) -> tuple[int, int]:
        return self.seed_ladder[size - 1]

    def __repr__(self) -> str:
        return f"<built-in {self.family!r}>"

    def __getattr__(self, attr: str) -> Any:
        if attr.startswith("__"):
            raise AttributeError(attr)
        return getattr(self.family, attr)


@dataclass(frozen=True, eq=False, repr=False)
class IbpProblem(Problem):
    """The problem of a built-in family at one size; ``family`` is the BuiltIn."""

    family: BuiltIn  # type: ignore[assignment]
    size: int = 0


FAMILIES: dict[str, BuiltIn] = {}


def _builtin(family: Family, **known: Any) -> None:
    assert family.name is not None
    FAMILIES[family.name] = BuiltIn(family=family, **known)


_builtin(
    Family(["l"], [], ["l^2 + 1"], symmetries=(), name="tadpole"),
    description="one-loop massive tadpole, m^2 = 1",
    known_masters=1,
    masters_reference="I(1): every I(a) is Gamma(a - d/2)/Gamma(a) times I(1)/Gamma(1 - d/2)",
    master_integrals=((1,),),
    seed_ladder=((9, 0), (19, 0), (39, 0), (79, 0), (159, 0)),
)

_builtin(
    Family(["l"], ["p"], ["l^2", "(l - p)^2"], kinematics={"p^2": 1}, symmetries=(), name="bubble"),
    description="one-loop massless bubble, Euclidean p^2 = 1",
    known_masters=1,
    masters_reference="I(1,1): the G-function of the massless one-loop propagator integral",
    master_integrals=((1, 1),),
    seed_ladder=((1, 0), (3, 0), (6, 0), (12, 0), (24, 0), (32, 0)),
)

_builtin(
    Family(
        ["l1", "l2"], [], ["l1^2 + 1", "l2^2 + 1", "(l1 - l2)^2 + 1"],
        # l1 <-> l2 swaps lines 1 and 2; (l1, l2) -> (l1, l1 - l2) swaps lines 2 and 3
        symmetries=[(1, 0, 2), (0, 2, 1)],
        name="sunrise",
    ),
    description="two-loop vacuum sunrise, three equal masses m^2 = 1",
    known_masters=2,
    masters_reference=(
        "the sunrise I(1,1,1) and the product of two tadpoles I(0,1,1) "
        "(Davydychev, Tausk, Nucl. Phys. B397 (1993) 123)"
    ),
    master_integrals=((1, 1, 1), (0, 1, 1)),
    seed_ladder=((1, 0), (2, 1), (4, 2), (6, 3), (8, 4), (12, 6), (16, 8)),
)

_builtin(
    Family(
        ["l1", "l2"], ["p"], ["l1^2", "l2^2", "(l1 - p)^2", "(l2 - p)^2", "(l1 - l2)^2"],
        kinematics={"p^2": 1},
        # l1 <-> l2, and (l1, l2) -> (p - l1, p - l2)
        symmetries=[(1, 0, 3, 2, 4), (2, 3, 0, 1, 4)],
        name="prop2l",
    ),
    description="two-loop massless propagator family with five lines, Euclidean p^2 = 1",
    known_masters=2,
    masters_reference=(
        "the product of two one-loop bubbles I(1,1,1,1,0) and the massless sunset "
        "I(0,1,1,0,1) (Chetyrkin, Tkachov, Nucl. Phys. B192 (1981) 159)"
    ),
    master_integrals=((1, 1, 1, 1, 0), (0, 1, 1, 0, 1)),
    seed_ladder=((0, 1), (1, 1), (2, 1), (2, 2), (3, 2), (3, 3), (4, 3), (4, 4), (5, 5)),
)

_builtin(
    Family(
        ["l1", "l2", "l3"], ["p"],
        ["l1^2", "l2^2", "l3^2", "(l1 - p)^2", "(l2 - p)^2", "(l3 - p)^2", "(l1 - l2)^2", "(l2 - l3)^2"],
        numerators=["(l1 - l3)^2"],
        kinematics={"p^2": 1},
        # l_i -> p - l_i, and l1 <-> l3
        symmetries=[(3, 4, 5, 0, 1, 2, 6, 7, 8), (2, 1, 0, 5, 4, 3, 7, 6, 8)],
        name="prop3l",
    ),
    description=(
        "three-loop massless planar ladder propagator family (eight lines and the "
        "numerator (l1 - l3)^2), Euclidean p^2 = 1"
    ),
    known_masters=5,
    masters_reference=(
        "the reduction leaves one master per graph below, each a classic three-loop "
        "p-integral (Chetyrkin, Tkachov, Nucl. Phys. B192 (1981) 159; Baikov, Chetyrkin, "
        "Nucl. Phys. B837 (2010) 186). Four are products of G-functions whose ratios are "
        "not rational in d, so no relation with coefficients in Q(d) joins them; the fifth "
        "is the two-loop master with a non-integer middle index (Kotikov, Phys. Lett. B375 "
        "(1996) 240). The graphs: the product of three "
        "one-loop bubbles I(1,1,1,1,1,1,0,0,0), the two-loop master with a one-loop bubble "
        "inserted in its middle line I(1,0,1,1,0,1,1,1,0), a one-loop bubble times the "
        "two-loop sunset I(0,1,1,1,0,1,1,0,0), a one-loop bubble with two bubbles inserted "
        "in series into one line I(0,1,0,1,0,1,1,1,0), and the three-loop sunset I(0,0,1,1,0,0,1,1,0)"
    ),
    master_integrals=(
        (1, 1, 1, 1, 1, 1, 0, 0, 0),
        (1, 0, 1, 1, 0, 1, 1, 1, 0),
        (0, 1, 1, 1, 0, 1, 1, 0, 0),
        (0, 1, 0, 1, 0, 1, 1, 1, 0),
        (0, 0, 1, 1, 0, 0, 1, 1, 0),
    ),
    seed_ladder=((0, 1), (0, 2), (1, 1), (1, 2)),
)


def generate(name: str, size: int) -> IbpProblem:
    """The IBP system of built-in family `name` seeded at `size` (see BuiltIn.sizes)."""
    if not isinstance(name, str) or name not in FAMILIES:
        raise ValueError(f"unknown family {name!r}; known: {', '.join(sorted(FAMILIES))}")
    builtin = FAMILIES[name]
    if isinstance(size, bool):
        raise TypeError("size must be an int, not bool")
    number = integer(size)
    if number is None:
        raise TypeError(f"size must be an int, not {type(size).__name__}")
    size = number
    if size not in builtin.sizes:
        raise ValueError(f"size of family {name!r} must be in {builtin.sizes[0]}..{builtin.sizes[-1]}, got {size}")
    p = builtin.family.generate(*builtin.seed_bounds(size))
    return IbpProblem(family=builtin, dots=p.dots, numerator_power=p.numerator_power,
                      equations=p.equations, integrals=p.integrals, targets=p.targets, size=size)


def masters(problem: Problem, solution: Iterable[tuple[int, Mapping[int, Any]]]) -> list[int]:
    """Master integrals that the reduced targets need, as sorted indices.

    `solution` is the result of ibp_solver.solve_ibps on the problem's
    equations: rows (pivot, {index: FlintPoly}), or the same as plain data.
    The masters are the integrals that are no row's pivot and appear with a
    non-zero coefficient in the row of a target, together with any target
    that is itself no row's pivot (it is then a master of its own).
    """
    return [problem.index(a) for a in problem.masters(solution)]


def integral_name(problem: Problem, index: int) -> str:
    """Readable name of an integral, e.g. "I(1,1,0,1,-1)"."""
    return "I(" + ",".join(str(a) for a in problem.integrals[index]) + ")"
