"""Problem.relations: cancelled with FLINT's integer polynomials, the same
relations as SymPy's own cancellation target for target, master for master
and expression for expression, and the integer form.  The reference is the
benchmark's baseline, ``bench.relations_speed.sympy_poly_relations``: a
sympy.Poly per coefficient, its gcd, exact quotients and as_expr."""

import copy
import functools
import random
import sys

import pytest
import sympy

import ibpkit
from bench.relations_speed import sympy_poly_relations as reference_relations
from ibpkit import Family, _relations, families

D = sympy.Symbol("d")


SYSTEMS = {
    "prop2l 3": lambda: families.generate("prop2l", 3),
    "sunrise 3": lambda: families.generate("sunrise", 3),
    "vacuum, one massive line": lambda: Family(["l1", "l2"], [], ["l1^2 + 1", "l2^2", "(l1 - l2)^2"]).generate(5, 0),
    "two tadpoles with a numerator": lambda: Family(["l1", "l2"], [], ["l1^2 + 1/2", "l2^2 + 1/2"],
                                                    numerators=["(l1 - l2)^2"]).generate(3, 2),
    "tadpole, mass of 300 digits": lambda: Family(["k"], [], ["k^2 + " + "7" * 300]).generate(6, 0),
}


@functools.cache
def solved(name):
    problem = SYSTEMS[name]()
    return problem, ibpkit.solve(problem.equations, threads=1)


def as_expr(coeffs):
    return sympy.Poly(coeffs[::-1], D, domain="ZZ").as_expr()


@pytest.mark.parametrize("name", SYSTEMS)
def test_relations_are_those_of_sympys_cancellation(name):
    problem, rows = solved(name)
    before = copy.deepcopy(rows)
    got = problem.relations(rows)
    want = reference_relations(problem, rows)
    assert got == want and rows == before
    assert [list(terms) for terms in got.values()] == [list(terms) for terms in want.values()]
    assert {sympy.srepr(c) for terms in got.values() for c in terms.values()} == {
        sympy.srepr(c) for terms in want.values() for c in terms.values()}
    assert all(sympy.srepr(got[t][m]) == sympy.srepr(want[t][m]) for t in got for m in got[t])

    integer = problem.relations(rows, form="integer")
    assert [list(terms) for terms in integer.values()] == [list(terms) for terms in got.values()]
    for target, terms in integer.items():
        for master, (num, den) in terms.items():
            assert all(type(c) is int for c in num + den) and num[-1] and den[-1] > 0
            assert sympy.Poly(num[::-1], D, domain="ZZ").gcd(sympy.Poly(den[::-1], D, domain="ZZ")) == 1
            assert sympy.srepr(as_expr(num) / as_expr(den)) == sympy.srepr(got[target][master])


def _random_coefficients(rng, length):
    pool = [0, 0, 1, -1, 2, -2, 3, 10**40 + 1, -(3**90)]
    coeffs = [rng.choice(pool) if rng.random() < 0.6 else rng.randint(-50, 50) for _ in range(length)]
    coeffs[-1] = coeffs[-1] or 1
    return coeffs


@pytest.mark.parametrize("sorted_here", [True, False], ids=["terms sorted here", "SymPy's constructors"])
def test_expressions_are_the_objects_sympy_builds(sorted_here, monkeypatch):
    build = _relations._Expressions()
    if not sorted_here:
        monkeypatch.setattr(build, "_addsort", None)
    rng = random.Random(5)
    # few numerators and denominators, so that quotients share them as symmetric targets do
    nums = [_random_coefficients(rng, rng.randint(1, 8)) for _ in range(40)]
    dens = [[1], *([rng.randint(2, 30)] for _ in range(5)),
            *([*_random_coefficients(rng, rng.randint(2, 5))[:-1], rng.randint(1, 7)] for _ in range(15))]
    for _ in range(600):
        num, den = rng.choice(nums), rng.choice(dens)
        want = as_expr(num) / as_expr(den)
        got = build.fraction(num, den)
        assert sympy.srepr(got) == sympy.srepr(want) and got == want and hash(got) == hash(want), (num, den)


@pytest.fixture(scope="module")
def bubble():
    problem = Family(["l"], ["p"], ["l^2", "(l - p)^2"], kinematics={"p^2": 1}).generate(2, 0)
    return problem, problem.index((2, 1)), problem.index((1, 1)), problem.index((1, 2))


BIG = 10**60 + 7


@pytest.mark.parametrize("rows, sympy_form, integer_form", [
    # zero rows: every target is a master
    ([], {(2, 1): {(2, 1): 1}, (1, 2): {(1, 2): 1}, (1, 1): {(1, 1): 1}},
     {(2, 1): {(2, 1): ([1], [1])}, (1, 2): {(1, 2): ([1], [1])}, (1, 1): {(1, 1): ([1], [1])}}),
    # (1, 1) no row's pivot: a master; (2, 1) vanishes; zero coefficients are no terms
    ([("21", {"21": [0, 2], "11": [0, 0]}), ("12", {"12": [5]})],
     {(2, 1): {}, (1, 2): {}, (1, 1): {(1, 1): 1}}, {(2, 1): {}, (1, 2): {}, (1, 1): {(1, 1): ([1], [1])}}),
    # the content and the sign cancelled: -4 / (-2 - 2d) = 2 / (1 + d); -6B / (3B d) = -2 / d
    ([("21", {"21": [-2, -2], "11": [4]}), ("12", {"12": [0, 3 * BIG], "11": [6 * BIG]})],
     {(2, 1): {(1, 1): 2 / (D + 1)}, (1, 2): {(1, 1): -2 / D}, (1, 1): {(1, 1): 1}},
     {(2, 1): {(1, 1): ([2], [1, 1])}, (1, 2): {(1, 1): ([-2], [0, 1])}, (1, 1): {(1, 1): ([1], [1])}}),
    # a constant denominator goes into the coefficients
    ([("21", {"21": [6], "11": [3, -9, 1]})], {(2, 1): {(1, 1): -D**2 / 6 + 3 * D / 2 - sympy.Rational(1, 2)}},
     {(2, 1): {(1, 1): ([-3, 9, -1], [6])}}),
])
def test_masters_vanishing_targets_and_cancellation(bubble, rows, sympy_form, integer_form):
    problem, *indices = bubble
    names = dict(zip(["21", "11", "12"], indices))
    rows = [(names[p], {names[k]: c for k, c in eq.items()}) for p, eq in rows]
    targets = list(sympy_form)
    got = problem.relations(rows, targets=targets)
    assert got == sympy_form and list(got) == targets
    assert all(sympy.srepr(got[t][m]) == sympy.srepr(sympy.sympify(c)) for t in got for m, c in sympy_form[t].items())
    assert problem.relations(rows, targets=targets, form="integer") == integer_form


def test_relations_of_a_reduction_pick_targets_in_the_order_asked(bubble):
    problem = bubble[0]
    rows = ibpkit.solve(problem.equations)
    assert problem.relations(rows, targets=[(1, 1), (2, 1)]) == {(1, 1): {(1, 1): 1}, (2, 1): {(1, 1): 3 - D}}
    assert problem.relations(rows, targets=[(1, 2)], form="integer") == {(1, 2): {(1, 1): ([3, -1], [1])}}
    with pytest.raises(ValueError, match="form is 'latex', not 'sympy' or 'integer'"):
        problem.relations(rows, form="latex")


@pytest.mark.parametrize("rows, targets, error, message", [
    ("rows", None, TypeError, "rows are a list of \\(pivot, equation\\)"),
    ([(999, {999: [1]})], None, ValueError, "the rows hold index 999, which is no integral"),
    ([("21", {"11": [1]})], None, ValueError,
     r"the row of target \(2, 1\) does not hold it: not rows of a reduction\?"),
    ([("21", {"21": [1], "12": [1]}), ("12", {"12": [1]})], None, ValueError,
     r"the row of target \(2, 1\) holds \(1, 2\), which has a row of its own: rows not back-substituted\?"),
    ([], [(5, 5)], ValueError, r"\(5, 5\) is no integral of this problem"),
])
@pytest.mark.parametrize("form", ["sympy", "integer"])
def test_bad_rows_and_targets_are_refused_alike_in_either_form(bubble, rows, targets, error, message, form):
    problem, *indices = bubble
    names = dict(zip(["21", "11", "12"], indices))
    if isinstance(rows, list):
        rows = [(names.get(p, p), {names.get(k, k): c for k, c in eq.items()}) for p, eq in rows]
    with pytest.raises(error, match=message):
        problem.relations(rows, targets, form=form)


def test_without_python_flint_the_error_says_what_to_install(bubble, monkeypatch):
    monkeypatch.setitem(sys.modules, "flint", None)
    with pytest.raises(ImportError, match=r"needs python-flint: pip install 'ibp_solver\[family\]'"):
        bubble[0].relations([])


def test_the_integer_form_needs_no_sympy(bubble, monkeypatch):
    problem = bubble[0]
    rows = ibpkit.solve(problem.equations)
    monkeypatch.setitem(sys.modules, "sympy", None)
    assert problem.relations(rows, targets=[(2, 1)], form="integer") == {(2, 1): {(1, 1): ([3, -1], [1])}}
    with pytest.raises(ImportError):
        problem.relations(rows)
