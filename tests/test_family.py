"""A family of the user's own, through ibpkit's public API only: defined as
strings, generated, reduced, and its relations checked exactly against
closed forms through Gamma functions; every bad definition refused.

Euclidean, with measure d^d l / pi^(d/2):
  tadpole  1/(k^2 + M)^a:          T(a) = Gamma(a - d/2) / Gamma(a) * M^(d/2 - a)
  bubble   1/(k^2)^a ((k + p)^2)^b: B(a,b) = G(a,b) * (p^2)^(d/2 - a - b),
      G(a,b) = Gamma(a+b-d/2) Gamma(d/2-a) Gamma(d/2-b) / (Gamma(a) Gamma(b) Gamma(d-a-b)).
Ratios of Gammas whose arguments differ by integers are rational in d, so at a
rational d every relation coefficient is an exact Fraction.
"""

import json
from fractions import Fraction
from itertools import combinations
from math import factorial

import pytest
import sympy

import ibpkit
from ibpkit import Family, families, laporta
from ibpkit.symanzik import sector_is_zero

ibp_solver = pytest.importorskip("ibp_solver")

D = Fraction(37, 10)


def rising(z: Fraction, n: int) -> Fraction:
    """Gamma(z + n) / Gamma(z) for an integer n of either sign."""
    out = Fraction(1)
    for k in range(n):
        out *= z + k
    for k in range(1, -n + 1):
        out /= z - k
    return out


def tadpole(a: int, mass2: Fraction, d: Fraction) -> Fraction:
    """T(a) / T(1)."""
    return rising(1 - d / 2, a - 1) / factorial(a - 1) * Fraction(mass2) ** (1 - a)


def bubble(a: int, b: int, p2: Fraction, d: Fraction) -> Fraction:
    """B(a,b) / B(1,1)."""
    h = d / 2
    g = (rising(2 - h, a + b - 2) * rising(h - 1, 1 - a) * rising(h - 1, 1 - b)
         / (factorial(a - 1) * factorial(b - 1)) / rising(d - 2, 2 - a - b))
    return g * Fraction(p2) ** (2 - a - b)


def two_tadpoles(ex, mass2, d):
    """I(a, b, -n) / I(1, 1, 0) for the family below (n = 0, 1): with
    (l1 - l2)^2 = D1 + D2 - 2 M - 2 l1.l2 and l1.l2 integrating to zero."""
    a, b, n = ex
    t = lambda x: tadpole(x, mass2, d) if x > 0 else Fraction(0)  # noqa: E731
    if n == 0:
        return t(a) * t(b)
    assert n == -1
    return t(a - 1) * t(b) + t(a) * t(b - 1) - 2 * mass2 * t(a) * t(b)


HEAVY = 7 * (10**5000 - 1) // 9  # 5000 sevens: more digits than int() reads from a string

CASES = {
    "tadpole M=3": (
        Family(["k"], [], ["k^2 + 3"], name="heavy tadpole"),
        (6, 0), (1,), lambda ex, d: tadpole(ex[0], Fraction(3), d),
    ),
    "tadpole M of 5000 digits": (
        Family(["k"], [], ["k^2 + " + "7" * 5000]),
        (6, 0), (1,), lambda ex, d: tadpole(ex[0], Fraction(HEAVY), d),
    ),
    "bubble p^2=5": (
        Family(["k"], ["q"], ["k^2", "(k + q)^2"], kinematics={"q^2": 5}),
        (4, 0), (1, 1), lambda ex, d: bubble(*ex, Fraction(5), d),
    ),
    "two tadpoles M=1/2 with a numerator": (
        Family(["l1", "l2"], [], ["l1^2 + 1/2", "l2^2 + 1/2"], numerators=["(l1 - l2)^2"]),
        (3, 2), (1, 1, 0), lambda ex, d: two_tadpoles(ex, Fraction(1, 2), d),
    ),
}


def solve(problem):
    return ibpkit.rows_from_flint(ibp_solver.solve_ibps(ibpkit.to_flint(problem.equations), verbose=False))


@pytest.mark.parametrize("case", CASES)
def test_relations_match_gamma_closed_forms(case):
    family, seeds, master, closed_form = CASES[case]
    problem = family.generate(*seeds)
    rows = solve(problem)
    assert problem.masters(rows) == [master]
    relations = problem.relations(rows)
    assert len(relations) == len(problem.targets) >= 5
    d = sympy.Symbol("d")
    for target, terms in relations.items():
        want = closed_form(target, D)
        if want == 0:
            assert terms == {}, target
            continue
        assert list(terms) == [master], target
        (coefficient,) = terms.values()
        num, den = sympy.fraction(coefficient)
        assert sympy.gcd(num, den) == 1 and coefficient.free_symbols <= {d}
        assert coefficient.subs(d, sympy.Rational(D.numerator, D.denominator)) == want, target
    # integrals of zero sectors (a line with no positive power) never appear
    assert all(all(x > 0 for x in ex[: family.n_lines]) for ex in problem.integrals.values())


def test_symmetries_found_and_relations_of_picked_targets():
    family = CASES["two tadpoles M=1/2 with a numerator"][0]
    assert family.symmetries == ((1, 0, 2),)  # l1 <-> l2, found by itself
    problem = family.generate(2, 1)
    rows = solve(problem)
    d = sympy.Symbol("d")
    picked = problem.relations(rows, targets=[(2, 1, 0), (1, 2, 0), (1, 1, 0)])
    assert picked[(2, 1, 0)] == picked[(1, 2, 0)] == {(1, 1, 0): 2 - d}
    assert picked[(1, 1, 0)] == {(1, 1, 0): 1}  # a master maps to itself
    # rows as solve_ibps gives them (FlintPoly) read the same
    flint_rows = ibp_solver.solve_ibps(ibpkit.to_flint(problem.equations), verbose=False)
    assert problem.relations(flint_rows) == problem.relations(rows)
    with pytest.raises(ValueError, match=r"\(5, 5, 5\) is no integral"):
        problem.relations(rows, targets=[(5, 5, 5)])


def test_equal_mass_sunrise_with_numerators_has_the_known_masters():
    """Three masters (Laporta, Remiddi, Nucl. Phys. B704 (2005) 349): the
    product of two tadpoles and two sunrise integrals.  The symmetries that
    move the third line do not carry the numerators into each other; as
    symmetries of the lines alone they identify the mirror-image sectors."""
    sunrise = Family(["l1", "l2"], ["p"], ["l1^2 + 1", "l2^2 + 1", "(l1 + l2 - p)^2 + 1"],
                     numerators=["(l1 - p)^2", "(l2 - p)^2"], kinematics={"p^2": Fraction(1, 2)})
    assert sunrise.symmetries == ((1, 0, 2, 4, 3), (0, 2, 1))
    problem = sunrise.generate(3, 2)
    masters = problem.masters(solve(problem))
    assert len(masters) == 3 and (0, 1, 1, 0, 0) in masters and (1, 1, 1, 0, 0) in masters


ONE_LOOP = dict(loops=["l"], externals=["p"], kinematics={"p^2": 1})


@pytest.mark.parametrize(
    "arguments, message",
    [
        (dict(ONE_LOOP, propagators=["l^2", "(l - q)^2"]), r"'\(l - q\)\^2': unknown momentum 'q'"),
        (dict(ONE_LOOP, propagators=["l^2", "(l - p"]), r"'\(l - p': expected '\)'"),
        (dict(ONE_LOOP, propagators=["l^3", "(l - p)^2"]), r"'l\^3': a propagator is a momentum squared"),
        (dict(ONE_LOOP, propagators=["l^2", "(l - p)^2 +"]), r"'\(l - p\)\^2 \+': ends too early"),
        (dict(ONE_LOOP, propagators=["l^2", "l + p"]), r"'l \+ p': expected '\^'"),
        (dict(ONE_LOOP, propagators=["l^2", "p^2"]), r"propagator 'p\^2' holds no loop momentum"),
        (dict(ONE_LOOP, propagators=["l^2"], numerators=["p^2"]), r"numerator 'p\^2' holds no loop"),
        (dict(ONE_LOOP, propagators=["l^2", "(l-p)^2", "(p - l)^2"]),
         r"'\(p - l\)\^2' is the same as '\(l-p\)\^2'"),
        (dict(loops=["l"], externals=["p1", "p2"], propagators=["l^2", "(l - p1)^2", "(l - p1 - p2)^2"],
              kinematics={"p1^2": 0, "p1*p2": Fraction(1, 2)}), r"missing kinematics p2\^2"),
        (dict(ONE_LOOP, kinematics={"p^2": 1, "q^2": 2}, propagators=["l^2", "(l - p)^2"]),
         r"kinematics 'q\^2': unknown momentum 'q'"),
        (dict(loops=["l1", "l2"], externals=["p"], kinematics={"p^2": 1},
              propagators=["l1^2", "l2^2", "(l1 - p)^2", "(l2 - p)^2"]),
         r"do not express the scalar product l1\*l2;"),
        (dict(loops=["l1", "l2"], externals=[], propagators=["(l1 + l2)^2"]),
         r"do not express the scalar products l1\^2, l1\*l2, l2\^2; add 2"),
        (dict(ONE_LOOP, propagators=["l^2", "(l - p)^2", "(l + p)^2 + 1"]), r"linearly dependent"),
        (dict(ONE_LOOP, propagators=["l^2", "(l - p)^2 + 1"], symmetries=[(1, 0)]),
         r"symmetry \[1, 0\] is not a symmetry"),
        (dict(ONE_LOOP, propagators=["l^2", "(l - p)^2"], symmetries=[(0, 0)]), r"not a permutation"),
        (dict(loops=["l"], externals=["l"], propagators=["l^2"]), r"'l' is given twice"),
        (dict(loops=["λ"], externals=[], propagators=["λ^2"]), r"loops: 'λ' is not a momentum name \(ASCII"),
    ],
    ids=["unknown-momentum", "unclosed", "power", "no-mass", "no-square", "no-loop", "numerator-no-loop",
         "duplicate", "missing-kinematics", "unknown-kinematics", "missing-product", "missing-products",
         "dependent", "not-a-symmetry", "not-a-permutation", "name-twice", "non-ascii-name"],
)
def test_bad_definitions_raise_naming_the_culprit(arguments, message):
    with pytest.raises(ValueError, match=message):
        Family(**arguments)


@pytest.mark.parametrize(
    "arguments, message",
    [
        (dict(symmetries=[[True, False]]), r"symmetry \[True, False\] is not a sequence of positions"),
        (dict(kinematics={"p^2": 1.5}), r"kinematics 'p\^2' is an int or a Fraction, not 1\.5 \(a float\)"),
        (dict(kinematics={"p^2": object()}), r"not <object object at .*> \(an object\)"),
    ],
    ids=["bool-positions", "float-kinematics", "object-kinematics"],
)
def test_values_of_the_wrong_type_raise_type_error(arguments, message):
    with pytest.raises(TypeError, match=message):
        Family(**dict(ONE_LOOP, propagators=["l^2", "(l - p)^2"], **arguments))
    # positions given by an iterator are read once, and kept
    swap = Family(**dict(ONE_LOOP, propagators=["l^2", "(l - p)^2"], symmetries=[iter([1, 0])]))
    assert swap.symmetries == ((1, 0),)


# --- zero sectors and the size of a seeding --------------------------------------


def _vacuum(loops, masses):
    """Every l_i^2 and (l_i - l_j)^2, with the masses in that order (0: massless)."""
    names = [f"l{i}" for i in range(1, loops + 1)]
    lines = [f"{a}^2" for a in names] + [f"({a} - {b})^2" for a, b in combinations(names, 2)]
    return Family(names, [], [line + (f" + {m}" if m else "") for line, m in zip(lines, masses)], symmetries=())


SMALL_FAMILIES = {
    **{name: builtin.family for name, builtin in families.FAMILIES.items()},
    "three-loop vacuum, three masses": _vacuum(3, [1, 0, 0, 2, 0, 1]),
    "three-loop vacuum, one mass": _vacuum(3, [0, 0, 0, 0, 0, 1]),
    "one-loop box": Family(["l"], ["p1", "p2", "p3"],
                           ["l^2", "(l + p1)^2", "(l + p1 + p2)^2", "(l + p1 + p2 + p3)^2"],
                           kinematics={"p1^2": 0, "p2^2": 0, "p3^2": 0, "p1*p2": 1, "p2*p3": Fraction(-1, 3),
                                       "p1*p3": Fraction(-2, 3)}),
    "two-loop on shell": Family(["l1", "l2"], ["p"],
                                ["l1^2 + 1", "l2^2", "(l1 - p)^2", "(l2 - p)^2 + 1", "(l1 - l2)^2"],
                                kinematics={"p^2": -1}),
    **{name: case[0] for name, case in CASES.items()},
}


@pytest.mark.parametrize("name", SMALL_FAMILIES)
def test_zero_sectors_are_those_of_the_rule_applied_to_each_sector(name):
    # the reference: every sector in turn through its own Symanzik polynomials
    family = SMALL_FAMILIES[name]
    one_by_one = {
        mask for mask in range(1 << family.n_props)
        if mask >> family.n_lines or sector_is_zero(family, tuple(k for k in range(family.n_props) if mask >> k & 1))
    }
    assert family.zero_sectors() == one_by_one


def test_the_grading_test_agrees_with_the_rule_on_point_sets():
    # point sets on a hyperplane w . alpha = 1 (graded), some with a point off it
    from itertools import product
    from random import Random

    from ibpkit.symanzik import _graded, _has_affine_grading

    rng = Random(7)
    seen = set()
    for _ in range(300):
        width = rng.randint(1, 5)
        w = [Fraction(rng.randint(-2, 3), rng.randint(1, 3)) for _ in range(width)]
        box = [pt for pt in product(range(4), repeat=width) if any(pt)]
        points = [pt for pt in box if sum(a * b for a, b in zip(pt, w)) == 1]
        points = rng.sample(points, min(len(points), rng.randint(1, 12)))
        if rng.random() < 0.5:
            points.insert(rng.randint(0, len(points)), rng.choice(box))
        want = _has_affine_grading(points, width)
        sparse = [tuple((k, e) for k, e in enumerate(pt) if e) for pt in points]
        assert _graded(sparse, width) == want, points
        seen.add(want)
    assert seen == {True, False}


def test_zero_sectors_of_fifteen_massive_lines():
    # Five-loop vacuum, every line massive: the lines are the edges of the
    # complete graph on six vertices (l_i from 0 to i, l_i - l_j from j to i),
    # and a sector is zero exactly when its edges leave a vertex apart, that is
    # a loop momentum free.  (Sector by sector, this took hours.)
    family = _vacuum(5, range(1, 16))
    edges = [(0, i) for i in range(1, 6)] + list(combinations(range(1, 6), 2))

    def connected(mask):
        root = list(range(6))

        def find(v):
            while root[v] != v:
                v = root[v]
            return v

        for k, (a, b) in enumerate(edges):
            if mask >> k & 1:
                root[find(a)] = find(b)
        return len({find(v) for v in range(6)}) == 1

    assert family.zero_sectors() == {mask for mask in range(1 << 15) if not connected(mask)}


TADPOLES = CASES["two tadpoles M=1/2 with a numerator"][0]  # one non-zero sector: C(2 + r, 2) (1 + n) seeds


@pytest.mark.parametrize(
    "family, dots, power",
    [(SMALL_FAMILIES["prop3l"], 0, 1), (TADPOLES, 3, 2), (SMALL_FAMILIES["two-loop on shell"], 2, 3),
     (CASES["bubble p^2=5"][0], 4, 0)],
    ids=["prop3l", "tadpoles", "on-shell", "bubble"],
)
def test_seeds_are_counted_before_they_are_listed(monkeypatch, family, dots, power):
    count = laporta.seed_count(family, dots, power)
    assert count == len(laporta._region(family, dots, power)) > 0
    monkeypatch.setattr(laporta, "MAX_SEEDS", count)  # as many as allowed: generated
    assert family.generate(dots, power).dots == dots


def _never(*args):
    raise AssertionError("the seeds are listed")


@pytest.mark.parametrize(
    "family, dots, power, limit, message",
    [
        (CASES["bubble p^2=5"][0], 10**30, 0, None,
         r"^family: dots=about 1\.0e\+30 is too large: the seeds would be about 5\.0e\+59 integrals, more than "
         r"ibpkit\.laporta\.MAX_SEEDS = 10,000,000"),
        (CASES["bubble p^2=5"][0], 10**5000, 0, None, r"dots=about 1\.0e\+5000 is too large"),
        (SMALL_FAMILIES["prop3l"], 0, 10**6, None, r"^family 'prop3l': numerator_power=1,000,000 is too large"),
        (TADPOLES, 2, 2, 17, r"dots=2 with numerator_power=2 are too large: the seeds would be 18 integrals, more "
                             r"than ibpkit\.laporta\.MAX_SEEDS = 17"),
    ],
    ids=["dots", "dots-of-5000-digits", "numerator-power", "both"],
)
def test_bounds_past_max_seeds_are_refused_before_the_seeds_are_listed(monkeypatch, family, dots, power, limit,
                                                                       message):
    if limit is not None:
        monkeypatch.setattr(laporta, "MAX_SEEDS", limit)
    monkeypatch.setattr(laporta, "_region", _never)
    with pytest.raises(ValueError, match=message):
        family.generate(dots, power)


@pytest.mark.parametrize("dots, power, error", [(-1, 0, ValueError), (True, 0, TypeError), (1, 0.5, TypeError)])
def test_bad_seeding_bounds_raise(dots, power, error):
    with pytest.raises(error):
        CASES["bubble p^2=5"][0].generate(dots, power)


@pytest.mark.parametrize("seeds", ["some", "Top", 1, None])
def test_a_bad_seed_set_raises_naming_it(seeds):
    with pytest.raises(ValueError, match="^seeds is one of 'all', 'top'"):
        CASES["bubble p^2=5"][0].generate(1, 0, seeds=seeds)


def test_generation_reports_its_seeds_and_makes_the_same_equations(monkeypatch, capsys):
    monkeypatch.setattr(laporta, "_REPORT_EVERY", 7)
    family = families.generate("prop2l", 1).family
    reports = []
    problem = family.generate(2, 1, progress=lambda *report: reports.append(report))
    assert problem.equations == family.generate(2, 1).equations
    total = reports[0][2]
    assert reports[0] == ("seeds", 0, total) and reports[-1] == ("seeds", total, total)
    assert [r[1] for r in reports] == sorted({r[1] for r in reports}) and len(reports) > 3
    family.generate(1, 0, progress=True)
    assert "Generating equations: 100%" in capsys.readouterr().err
    with pytest.raises(TypeError, match="progress is True, False, None or a function"):
        family.generate(1, 0, progress="yes")


def test_a_saved_reduction_reads_back_without_solving(tmp_path):
    family = CASES["two tadpoles M=1/2 with a numerator"][0]
    problem = family.generate(2, 1)
    rows = solve(problem)
    path = tmp_path / "tadpoles.json"
    problem.save(path, rows)
    loaded, loaded_rows = ibpkit.Problem.load(path)
    assert loaded.family == family and loaded_rows == rows
    assert (loaded.equations, loaded.integrals, loaded.targets) == (problem.equations, problem.integrals,
                                                                    problem.targets)
    assert loaded.relations(loaded_rows) == problem.relations(rows)
    with pytest.raises(FileExistsError):  # nothing saved is replaced unasked
        problem.save(path, rows[:1])
    problem.save(path, rows, overwrite=True)


def test_a_saved_reduction_keeps_its_seed_set(tmp_path):
    from ibpkit import results

    family = families.FAMILIES["prop2l"].family
    paths = {}
    for seeds in laporta.SEEDS:
        problem = family.generate(3, 1, seeds=seeds)
        paths[seeds] = tmp_path / f"{seeds}.json"
        problem.save(paths[seeds], solve(problem))
        loaded, _ = ibpkit.Problem.load(paths[seeds])
        assert loaded.seeds == seeds and loaded.equations == problem.equations
    names = {seeds: json.loads(results.read_rows(path)[0]) for seeds, path in paths.items()}
    assert "seeds" not in names["all"] and names["top"] == {**names["all"], "seeds": "top"}
    # a bad seed set in a file is refused before anything is generated
    name, rows, digest = results.read_rows(paths["top"])
    results.write_rows(paths["top"], name.replace('"top"', '"most"'), rows, system_sha256=digest)
    with pytest.raises(ibpkit.ResultFileError, match="seeds is 'most'"):
        ibpkit.Problem.load(paths["top"])


def test_a_file_that_is_no_saved_reduction_is_refused(tmp_path):
    from ibpkit import results

    path = tmp_path / "other.json"
    results.write_rows(path, "some system", [(1, {1: [1]})])
    with pytest.raises(ibpkit.ResultFileError, match="holds no saved reduction of a family"):
        ibpkit.Problem.load(path)
    # the same definition with other kinematics generates other equations
    problem = CASES["bubble p^2=5"][0].generate(1, 0)
    problem.save(path, solve(problem), overwrite=True)
    name, rows, digest = results.read_rows(path)
    results.write_rows(path, name.replace('"q^2": 5', '"q^2": 7'), rows, system_sha256=digest)
    with pytest.raises(ibpkit.ResultFileError, match="gives other equations"):
        ibpkit.Problem.load(path)
