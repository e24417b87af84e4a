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
        # a point's system is built on its worker: a point that fails there for
        # another reason than a degenerate family is an error, not a special point
        with pytest.raises(ibpkit.SystemsFailed, match="the value of 'msq' is an int or a Fraction"):
            solver.solve([{"s": 4, "msq": 5}, {"s": 4, "msq": "x"}])
    finally:
        solver.close()


@pytest.mark.parametrize("again", ["refused", "numbered-otherwise"])
def test_a_problem_its_definition_does_not_make_again_is_built_in_the_driver(monkeypatch, bubble_reduction, again):
    from ibpkit.problem import Problem

    def from_definition(definition):
        if again == "refused":
            raise ValueError("asks for more than a saved problem may")
        problem = Family(**BUBBLE).generate(1, 0)
        return problem  # of other bounds: other integrals

    from ibpkit.problem import SymbolicProblem

    built = []
    at = SymbolicProblem.at
    monkeypatch.setattr(Problem, "from_definition", staticmethod(from_definition))
    monkeypatch.setattr(SymbolicProblem, "at", lambda self, values: built.append(values) or at(self, values))
    reduction = ibpkit.reduce(bubble_reduction.problem, processes=1)
    assert reduction.relations == bubble_reduction.relations
    assert all(point in built for point in reduction.points.solved)  # every point's system made here


def test_a_point_where_the_family_degenerates_is_special(monkeypatch):
    from ibpkit.problem import SymbolicProblem
    from ibpkit.reduction import _PointSystem, _SpecialPoint

    problem = Family(**BUBBLE).generate(1, 0)

    def degenerate(self, values):
        raise ValueError("two propagators the same")

    build = _PointSystem(problem.definition(), {"s": 3, "msq": 5})
    assert build() == problem.at({"s": 3, "msq": 5}).equations
    monkeypatch.setattr(SymbolicProblem, "at", degenerate)
    with pytest.raises(_SpecialPoint, match="two propagators the same"):
        build()


def test_a_problem_without_symbols_is_solved_once():
    problem = FAMILIES["bubble"].family.generate(1, 0)
    reduction = ibpkit.reduce(problem, processes=1)
    rows = ibpkit.solve(problem.equations)
    assert reduction.relations == problem.relations(rows) and reduction.masters == problem.masters(rows)
    assert len(reduction.points.solved) == 1


# ---- dimensional homogeneity: closed forms, two scales, the path taken ----

D = sympy.Rational(37, 10)  # a rational d: the closed forms' Gamma functions cancel to rationals there

SE2 = dict(loops=["l1", "l2"], externals=["p"], propagators=["l1^2 + msq", "l2^2", "(l1 - p)^2", "(l1 - l2)^2"],
           numerators=["(l2 - p)^2"], kinematics={"p^2": "s"}, symbols=["s", "msq"])
BOX = dict(loops=["l"], externals=["p1", "p2", "p3"], symbols=["s", "t"],
           propagators=["l^2", "(l - p1)^2", "(l - p1 - p2)^2", "(l - p1 - p2 - p3)^2"],
           kinematics={"p1^2": 0, "p2^2": 0, "p3^2": 0, "p1*p2": "s/2", "p2*p3": "t/2", "p1*p3": "-(s + t)/2"})

# A closed form: the Gamma functions over and under the line, and the power of the scale, of I(a).


def tadpole(a):
    return [a[0] - D / 2], [a[0]], D / 2 - a[0]


def massless_bubble(a):
    a1, a2 = a
    return [D / 2 - a1, D / 2 - a2, a1 + a2 - D / 2], [a1, a2, D - a1 - a2], D / 2 - a1 - a2


def vacuum(a):
    # the massless bubble in l2 first, then the massive line's integral over l1
    a1, a2, a3 = a
    return [D / 2 - a2, D / 2 - a3, a2 + a3 - D / 2, a1 + a2 + a3 - D], [a1, a2, a3, D / 2], D - a1 - a2 - a3


def gamma_ratio(x, y):
    """Gamma(x) / Gamma(y) for x - y an integer, exactly."""
    n = int(x - y)
    assert x - y == n
    return sympy.prod([y + k for k in range(n)]) if n >= 0 else 1 / sympy.prod([x + k for k in range(-n)])


def closed_ratio(closed_form, target, master, scale):
    """I(target) / I(master) by the closed form."""
    (over, under, power), (over_m, under_m, power_m) = closed_form(target), closed_form(master)
    value = sympy.prod([gamma_ratio(x, y) for x, y in zip(over, over_m)])
    value /= sympy.prod([gamma_ratio(x, y) for x, y in zip(under, under_m)])
    return value * scale ** (power - power_m)


@pytest.mark.parametrize(
    "definition, seeds, closed_form",
    [
        (dict(loops=["l"], externals=[], propagators=["l^2 + msq"], symbols=["msq"]), (5, 0), tadpole),
        (dict(loops=["l"], externals=["p"], propagators=["l^2", "(l - p)^2"], kinematics={"p^2": "s"},
              symbols=["s"]), (4, 0), massless_bubble),
        (dict(loops=["l1", "l2"], externals=[], propagators=["l1^2 + msq", "l2^2", "(l1 - l2)^2"],
              symbols=["msq"]), (3, 0), vacuum),
    ],
    ids=["massive-tadpole", "massless-bubble", "two-loop-vacuum"],
)
def test_one_scale_matches_the_closed_form(definition, seeds, closed_form):
    reduction = ibpkit.reduce(Family(**definition).generate(*seeds), processes=1)
    (scale,) = definition["symbols"]
    x = sympy.Symbol(scale)
    (master,) = reduction.masters
    assert len(reduction.relations) > 3
    for target, terms in reduction.relations.items():
        expected = closed_ratio(closed_form, target, master, x)
        assert sympy.cancel(terms[master].subs("d", D) - expected) == 0, target
    # one solve, where the scale is 1: the checks scale its rows and verify them, solving nothing
    assert reduction.points.solved == [{scale: 1}]


def random_point(rng, symbols):
    return {s: Fraction(rng.choice([-1, 1]) * rng.randrange(1, 10**6), rng.randrange(1, 10**3)) for s in symbols}


def assert_relations_at(reduction, point):
    """The reduction's relations at ``point`` are those of a solve of the problem of numbers there."""
    at = reduction.problem.at(point)
    expected = at.relations(ibpkit.solve(at.equations))
    subs = {sympy.Symbol(s): v for s, v in point.items()}
    assert {t: {m: sympy.cancel(c.subs(subs)) for m, c in terms.items()}
            for t, terms in reduction.relations.items()} == expected


@pytest.mark.parametrize(
    "definition, seeds, masters",
    [(BOX, (2, 0), 3), (SE2, (2, 1), 3), (dict(BUBBLE, kinematics={"p^2": 1}, symbols=["msq"]), (2, 1), 2),
     (dict(BUBBLE, propagators=["l^2 + msq", "(l - p)^2 + 2*msq + s/3"]), (2, 0), 3)],
    ids=["box-s-t", "two-loop-self-energy-s-msq", "not-homogeneous-p2-1", "unequal-masses"],
)
def test_relations_agree_with_the_numbers_at_fresh_points(definition, seeds, masters):
    reduction = ibpkit.reduce(Family(**definition).generate(*seeds), processes=1)
    assert len(reduction.masters) == masters
    used = {tuple(sorted(p.items())) for p in reduction.points.solved}
    rng = random.Random(11)
    for _ in range(2):
        point = random_point(rng, definition["symbols"])
        assert tuple(sorted(point.items())) not in used
        assert_relations_at(reduction, point)


@pytest.mark.parametrize(
    "values, symbols, expected",
    [(["s", "msq", 0], ["s", "msq"], True), (["-(s + t)/2", "t/2", 0], ["s", "t"], True),
     (["s", "2*msq + s/3"], ["s", "msq"], True), ([1, "msq"], ["msq"], False), (["s + 1"], ["s"], False),
     (["s^2"], ["s"], False), ([0, 0], ["s"], False), ([sympy.Symbol("s") * 3], ["s"], True)],
    ids=["bubble", "box", "unequal", "constant-beside", "shifted", "squared", "no-scale", "sympy"],
)
def test_homogeneity_is_read_from_kinematics_and_masses(values, symbols, expected):
    assert ibpkit._homogeneity.homogeneous(values, symbols) is expected


@pytest.mark.parametrize("definition, seeds", [(BUBBLE, (2, 0)), (SE2, (2, 1))], ids=["bubble", "two-loop"])
def test_the_homogeneous_path_gives_the_same_relations_from_fewer_points(definition, seeds, monkeypatch):
    problem = Family(**definition).generate(*seeds)
    homogeneous = ibpkit.reduce(problem, processes=1)
    with monkeypatch.context() as patch:
        patch.setattr(ibpkit.reduction, "homogeneous", lambda values, symbols: False)
        full = ibpkit.reduce(problem, processes=1)
    assert homogeneous.relations == full.relations and homogeneous.masters == full.masters
    assert len(homogeneous.points.solved) < len(full.points.solved)
    # the reconstruction's points have the last symbol at 1; the checks at fresh points solve nothing
    assert all(p["msq"] == 1 for p in homogeneous.points.solved)


MASSLESS_BUBBLE = dict(loops=["l"], externals=["p"], propagators=["l^2", "(l - p)^2"], kinematics={"p^2": "s"},
                       symbols=["s"])


@pytest.mark.parametrize("symbols", [2, 1])
def test_a_wrong_homogeneous_degree_falls_back_to_the_full_reconstruction(monkeypatch, bubble_reduction, symbols):
    right = bubble_reduction if symbols == 2 else ibpkit.reduce(Family(**MASSLESS_BUBBLE).generate(3, 1), processes=1)
    monkeypatch.setattr(ibpkit.reduction, "weight", lambda target, master: sum(master) - sum(target) + 1)
    reduction = ibpkit.reduce(right.problem, processes=1)
    assert reduction.relations == right.relations
    assert len(reduction.points.solved) > len(right.points.solved)


def test_one_symbol_checks_refuse_rows_that_do_not_scale(monkeypatch):
    # rows of the system at s = 1 scaled wrongly are no reduction of the system at the check's value
    problem = Family(**MASSLESS_BUBBLE).generate(3, 1)
    right = ibpkit.reduce(problem, processes=1)
    scaled = ibpkit.reduction._scaled_rows
    monkeypatch.setattr(ibpkit.reduction, "_scaled_rows", lambda p, rows, value: scaled(p, rows, value + 1))
    reduction = ibpkit.reduce(problem, processes=1)
    assert reduction.relations == right.relations and len(reduction.points.solved) > 1


@pytest.mark.parametrize("problem", [FAMILIES["bubble"].family.generate(2, 0), Family(**BUBBLE).generate(1, 0)],
                         ids=["numbers", "symbols"])
def test_rows_that_are_no_reduction_of_the_equations_raise(problem, monkeypatch):
    def tampered(session, systems):
        rows = run(session, systems)
        for name, system_rows in rows.items():
            pivot, row = next((p, r) for p, r in system_rows if len(r) > 1)
            other = next(i for i in row if i != pivot)
            row[other] = [row[other][0] + 1, *row[other][1:]]
        return rows

    run = ibpkit.reduction.Session.run
    monkeypatch.setattr(ibpkit.reduction.Session, "run", tampered)
    with pytest.raises(ibpkit.VerificationError):
        ibpkit.reduce(problem, processes=1)


# ---- the checks at fresh points: modulo a prime at a random d ----


@pytest.fixture(scope="module")
def box_check():
    """The box's reconstructed relations as the checks get them, with the problem and the solver."""
    captured = {}
    check = ibpkit.reduction._check

    def spy(problem, solver, result, rng, count):
        captured.update(problem=problem, solver=solver, result=dict(result))
        return check(problem, solver, result, rng, count)

    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(ibpkit.reduction, "_check", spy)
        ibpkit.reduce(Family(**BOX).generate(2, 0), processes=1)
    return captured["problem"], captured["solver"], captured["result"]


def _changed(function, how):
    num, den = function
    if how == "scaled":
        return type(function)({m: 2 * c for m, c in num.items()}, den)
    if how == "plus-d":  # one more term in d, the rest right
        d = (1,) + (0,) * (len(next(iter(den))) - 1)
        return type(function)({**num, d: num.get(d, 0) + den.get((0,) * len(d), 1)}, den)
    return None


@pytest.mark.parametrize("how", ["scaled", "plus-d", "dropped"])
def test_the_checks_find_a_wrong_coefficient(box_check, how):
    problem, solver, result = box_check
    assert ibpkit.reduction._check(problem, solver, result, random.Random(5), 3) is None
    key = sorted(k for k, f in result.items() if k[0] != k[1])[len(result) // 2]
    wrong = dict(result)
    changed = _changed(result[key], how)
    if changed is None:
        del wrong[key]
    else:
        wrong[key] = changed
    found = ibpkit.reduction._check(problem, solver, wrong, random.Random(5), 3)
    assert found is not None and found[0] == key
    assert tuple(sorted(found[1].items())) not in {tuple(sorted(p.items())) for p in solver.points.solved}


def test_a_prime_and_d_that_show_other_masters_are_drawn_again(box_check, monkeypatch):
    problem, solver, result = box_check
    calls = []
    relations = ibpkit.reduction.modular_relations

    def first_special(equations, targets, *, prime, point):
        calls.append(prime)
        found = relations(equations, targets, prime=prime, point=point)
        return found if len(calls) % 2 == 0 else {t: {t: 1} for t in targets}  # every target a master

    monkeypatch.setattr(ibpkit.reduction, "modular_relations", first_special)
    assert ibpkit.reduction._check(problem, solver, result, random.Random(5), 2) is None
    assert len(calls) == 4 and len(set(calls)) == 4
    # other masters at every prime: the point is special, rejected and replaced
    monkeypatch.setattr(ibpkit.reduction, "modular_relations", lambda e, t, *, prime, point: {x: {x: 1} for x in t})
    rejected = len(solver.points.rejected)
    with pytest.raises(ibpkit.ReconstructionError, match="points were special where the relations were to be checked"):
        ibpkit.reduction._check(problem, solver, result, random.Random(5), 2)
    assert len(solver.points.rejected) > rejected
