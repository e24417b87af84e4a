"""Families with symbolic invariants: their definition, the problem at a point, and ibpkit.reduce."""

from __future__ import annotations

import random
from fractions import Fraction

import pytest
import sympy

import ibpkit
from ibpkit import Family
from ibpkit.families import FAMILIES

BUBBLE = dict(loops=["l"], externals=["p"], propagators=["l^2 + msq", "(l - p)^2 + msq"],
              kinematics={"p^2": "s"}, symbols=["s", "msq"])


def numeric_bubble(s: int | Fraction, msq: int | Fraction) -> Family:
    sign = lambda m: f"+ {m}" if m >= 0 else f"- {-m}"  # noqa: E731
    return Family(["l"], ["p"], [f"l^2 {sign(msq)}", f"(l - p)^2 {sign(msq)}"], kinematics={"p^2": s})


@pytest.fixture(scope="module")
def bubble_reduction() -> ibpkit.Reduction:
    return ibpkit.reduce(Family(**BUBBLE).generate(2, 0), processes=1)


@pytest.mark.parametrize(
    "changes, message",
    [
        (dict(kinematics={"p^2": "x"}), r"'x' is not a declared symbol"),
        (dict(propagators=["l^2 + mass", "(l - p)^2 + msq"]), r"'mass' is not a declared symbol"),
        (dict(kinematics={"p^2": sympy.Symbol("u") + 1}), r"'u' is not a declared symbol"),
        (dict(symbols=["s", "p"]), r"symbol 'p' is the name of a momentum"),
        (dict(symbols=["s", "msq", "d"]), r"symbol 'd' is the dimension"),
        (dict(symbols=["s", "msq", "s"]), r"symbol 's' is given twice"),
        (dict(symbols=["s", "2m", "msq"]), r"symbol '2m' is not a name"),
        (dict(kinematics={"p^2": "s/msq"}), r"a division is by a number"),
        (dict(kinematics={"p^2": "s^"}), r"ends too early"),
        (dict(propagators=["l^2 msq", "(l - p)^2 + msq"]), r"unexpected 'msq'"),
        (dict(symbols=[]), r"expected a number after the sign, found 'msq'"),
    ],
    ids=["kinematics", "mass", "sympy", "momentum-name", "d", "duplicate", "not-a-name", "division",
         "unfinished", "no-sign", "undeclared"],
)
def test_bad_symbolic_definitions_raise_naming_the_culprit(changes, message):
    with pytest.raises(ValueError, match=message):
        Family(**dict(BUBBLE, **changes))


def test_values_take_strings_sympy_numbers_alike():
    s, t = sympy.symbols("s t")
    box = dict(loops=["l"], externals=["p1", "p2", "p3"], symbols=["s", "t"],
               propagators=["l^2", "(l - p1)^2", "(l - p1 - p2)^2", "(l - p1 - p2 - p3)^2"])
    written = {"p1^2": 0, "p2^2": 0, "p3^2": 0, "p1*p2": "s/2", "p2*p3": "t/2", "p1*p3": "-(s + t)/2"}
    given = dict(written, **{"p1*p3": -(s + t) / 2, "p2*p3": t * Fraction(1, 2)})
    a, b = Family(**box, kinematics=written), Family(**box, kinematics=given)
    assert a == b and a.kinematics["p1*p3"] == "-s/2 - t/2"
    # s <-> t is no symmetry for all values; the reflections that keep s and t are
    assert a.symmetries == ((0, 3, 2, 1), (2, 1, 0, 3))
    with pytest.raises(ValueError, match=r"depend on the symbols s, t; take the family at a point"):
        a.gram  # noqa: B018


def test_a_family_without_symbols_is_unchanged():
    family = FAMILIES["sunrise"].family
    again = Family(**family.definition())
    assert again.symbols == () and "symbols" not in family.definition()
    problem, copy = family.generate(1, 1), again.generate(1, 1)
    assert copy.equations == problem.equations and copy.at({}) is copy
    with pytest.raises(ValueError, match=r"'s' is not a symbol of the family"):
        copy.at({"s": 1})


@pytest.mark.parametrize("s, msq", [(3, 5), (Fraction(-7, 2), Fraction(1, 3)), (10**12 + 39, 2**40)])
def test_at_a_point_is_the_family_of_those_numbers(s, msq):
    problem = Family(**BUBBLE).generate(2, 1)
    at, numeric = problem.at({"s": s, "msq": msq}), numeric_bubble(s, msq).generate(2, 1)
    assert (at.equations, at.integrals, at.targets) == (numeric.equations, numeric.integrals, numeric.targets)
    assert all(isinstance(c, int) for eq in at.equations for cs in eq.values() for c in cs)
    with pytest.raises(ValueError, match=r"problem.at\(\{...\}\), or reduce it with ibpkit.reduce"):
        problem.equations  # noqa: B018


@pytest.mark.parametrize(
    "point, error, message",
    [({"s": 1}, ValueError, r"no value for the symbol 'msq'"), ({"s": 1, "msq": 1.5}, TypeError, r"'msq' is an int"),
     ({"s": 1, "msq": 2, "t": 0}, ValueError, r"'t' is not a symbol")],
)
def test_bad_points_raise(point, error, message):
    with pytest.raises(error, match=message):
        Family(**BUBBLE).generate(1, 0).at(point)


def test_the_bubble_reduced_symbolically(bubble_reduction):
    r = bubble_reduction
    d, msq = sympy.symbols("d msq")
    assert r.masters == [(1, 1), (0, 1)]
    # the massive tadpole, Euclidean: I(2) = -(d - 2)/(2 msq) I(1)
    assert sympy.simplify(r.relations[(0, 2)][(0, 1)] + (d - 2) / (2 * msq)) == 0
    rng = random.Random(7)
    for _ in range(3):
        s, msq_value = rng.randrange(-1000, 1000), Fraction(rng.randrange(1, 1000), rng.randrange(1, 50))
        problem = numeric_bubble(s, msq_value).generate(2, 0)
        expected = problem.relations(ibpkit.solve(problem.equations))
        got = {t: {m: c.subs({"s": s, "msq": msq_value}) for m, c in terms.items()}
               for t, terms in r.relations.items()}
        assert {t: {m: sympy.cancel(c) for m, c in terms.items()} for t, terms in got.items()} == expected


def test_a_special_point_is_rejected_and_results_are_kept(tmp_path):
    problem = Family(**BUBBLE).generate(1, 0)
    first = ibpkit.reduce(problem, processes=1, results_dir=tmp_path)
    again = ibpkit.reduce(problem, processes=1, results_dir=tmp_path)
    assert again.relations == first.relations and again.points.solved == []
    assert sorted(map(str, again.points.loaded)) == sorted(map(str, first.points.solved))
    # at msq = 0 the tadpole is scaleless: one master fewer, a special point
    from ibpkit.reduction import _Solver

    solver = _Solver(problem, {"processes": 1}, None)
    try:
        assert solver.solve([{"s": 3, "msq": 5}])[0][1] is not None
        assert solver.solve([{"s": 3, "msq": 0}]) == [({"s": 3, "msq": 0}, None)]
    finally:
        solver.close()


def test_a_problem_without_symbols_is_solved_once():
    problem = FAMILIES["bubble"].family.generate(1, 0)
    reduction = ibpkit.reduce(problem, processes=1)
    rows = ibpkit.solve(problem.equations)
    assert reduction.relations == problem.relations(rows) and reduction.masters == problem.masters(rows)
    assert len(reduction.points.solved) == 1
