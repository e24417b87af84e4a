"""The IBP system generator: master counts, zero sectors, format, determinism."""

import hashlib
import os
import subprocess
import sys
from math import gcd

import pytest

from ibpkit import families
from ibpkit.laporta import complexity_key
from ibpkit.symanzik import sector_is_zero, symanzik

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def _solve(problem):
    ibp_solver = pytest.importorskip("ibp_solver")
    return ibp_solver.solve_ibps(families.to_flint(problem.equations), verbose=False)


# --- master counts --------------------------------------------------------------


@pytest.mark.parametrize(
    "name, size",
    [
        ("tadpole", 1),
        ("bubble", 2),
        ("sunrise", 1),
        ("sunrise", 3),
        ("prop2l", 1),
        ("prop2l", 3),
        ("prop3l", 1),
    ],
    ids=lambda v: str(v),
)
def test_reduction_leaves_the_known_masters(name, size):
    problem = families.generate(name, size)
    found = families.masters(problem, _solve(problem))
    family = problem.family
    assert len(found) == family.known_masters
    assert {problem.integrals[m] for m in found} == set(family.master_integrals)


def test_masters_counts_a_target_without_row_as_master():
    problem = families.generate("bubble", 1)
    rows = _solve(problem)
    (master,) = families.masters(problem, rows)
    assert master in problem.targets
    assert master not in dict(rows)
    assert families.integral_name(problem, master) == "I(1,1)"


# --- zero sectors ---------------------------------------------------------------


def _nonzero_prop2l(sector):
    # massless two-loop propagator: non-zero exactly when the sector holds one of the
    # two sunsets or the product of the two one-loop bubbles (lines counted from 1)
    s = {k + 1 for k in sector}
    return any(m <= s for m in ({1, 4, 5}, {2, 3, 5}, {1, 2, 3, 4}))


def _all_sectors(n):
    return [tuple(k for k in range(n) if mask >> k & 1) for mask in range(1 << n)]


@pytest.mark.parametrize(
    "name, nonzero",
    [
        ("tadpole", lambda s: s == (0,)),
        ("bubble", lambda s: s == (0, 1)),
        ("sunrise", lambda s: len(s) >= 2),
        ("prop2l", _nonzero_prop2l),
    ],
    ids=["tadpole", "bubble", "sunrise", "prop2l"],
)
def test_zero_sector_rule_matches_known_zero_sectors(name, nonzero):
    family = families.FAMILIES[name]
    for sector in _all_sectors(family.n_lines):
        assert sector_is_zero(family, sector) == (not nonzero(sector)), sector


@pytest.mark.parametrize(
    "lines, zero",
    [
        ((1, 2, 3, 4, 5, 6, 7, 8), False),  # the ladder itself
        ((1, 2, 3, 4, 5, 6), False),  # three one-loop bubbles
        ((3, 4, 7, 8), False),  # three-loop sunset
        ((1, 6, 7, 8), False),  # its mirror image
        ((1, 2, 3), True),  # no dependence on p: scaleless
        ((1, 3, 4, 6, 7), True),  # l2 runs through one line only
        ((1, 2, 4, 5, 7), True),  # no line carries l3
        ((3, 4, 7), True),  # two-loop sunset, l3 free
    ],
    ids=lambda v: str(v),
)
def test_zero_sector_rule_on_three_loop_ladder(lines, zero):
    family = families.FAMILIES["prop3l"]
    assert sector_is_zero(family, tuple(k - 1 for k in lines)) == zero


def test_generated_integrals_avoid_zero_sectors():
    problem = families.generate("prop2l", 2)
    zero = families.FAMILIES["prop2l"].zero_sectors()
    for exps in problem.integrals.values():
        assert sum(1 << k for k, a in enumerate(exps) if a > 0) not in zero
        assert all(a <= 0 for a in exps[problem.family.n_lines :])


@pytest.mark.parametrize("name", sorted(families.FAMILIES))
def test_symmetries_leave_symanzik_polynomials_invariant(name):
    family = families.FAMILIES[name]
    lines = tuple(range(family.n_lines))
    u, f = symanzik(family, lines)
    for sigma in family.symmetries:
        assert sorted(sigma[: family.n_lines]) == list(lines)
        assert all(sigma[k] == k for k in range(family.n_lines, family.n_props))

        def permuted(poly):
            return {tuple(m[sigma[k]] for k in lines): c for m, c in poly.items()}

        assert (permuted(u), permuted(f)) == (u, f)


# --- format of a generated problem ----------------------------------------------


@pytest.mark.parametrize("name", sorted(families.FAMILIES))
def test_problem_follows_the_format(name):
    problem = families.generate(name, 1)
    family = problem.family
    assert problem.size == 1 and family.name == name
    assert len(family.propagators) + len(family.numerators) == family.n_props
    n = len(problem.integrals)
    assert sorted(problem.integrals) == list(range(n))
    used = set()
    for eq in problem.equations:
        assert eq
        content = 0
        for key, coeffs in eq.items():
            assert coeffs and coeffs[-1] != 0
            assert all(type(c) is int for c in coeffs)
            content = gcd(content, *coeffs)
        assert content == 1
        used.update(eq)
    assert used == set(range(n))
    assert problem.targets == sorted(set(problem.targets))
    assert set(problem.targets) <= used
    keys = [complexity_key(problem.integrals[i]) for i in range(n)]
    assert keys == sorted(keys) and len(set(keys)) == n


def test_complexity_order():
    # more lines, then more dots, then more numerator power, come first
    order = sorted([(1, 1, 0), (1, 1, 1), (2, 1, 0), (1, 1, -1), (2, 1, -1)], key=complexity_key)
    assert order == [(1, 1, 1), (2, 1, -1), (2, 1, 0), (1, 1, -1), (1, 1, 0)]


@pytest.mark.parametrize("name", ["tadpole", "bubble", "sunrise", "prop2l"])
def test_sizes_form_a_growing_ladder(name):
    family = families.FAMILIES[name]
    counts = [len(families.generate(name, s).equations) for s in family.sizes[:6]]
    assert counts == sorted(set(counts))


def test_smallest_systems_are_small():
    assert min(len(families.generate(n, 1).equations) for n in families.FAMILIES) <= 12


# --- determinism ----------------------------------------------------------------

_DIGEST = (
    "import hashlib; from ibpkit import families; p = families.generate('prop2l', 2); "
    "print(hashlib.sha256(repr((p.equations, p.integrals, p.targets)).encode()).hexdigest())"
)


def test_generation_is_deterministic():
    a, b = families.generate("sunrise", 2), families.generate("sunrise", 2)
    assert (a.equations, a.integrals, a.targets) == (b.equations, b.integrals, b.targets)
    p = families.generate("prop2l", 2)
    here = hashlib.sha256(repr((p.equations, p.integrals, p.targets)).encode()).hexdigest()
    for seed in ("1", "2"):
        # this checkout's ibpkit with the module this process imported
        path = os.pathsep.join([ROOT, os.path.dirname(pytest.importorskip("ibp_solver").__file__)])
        env = dict(os.environ, PYTHONHASHSEED=seed, PYTHONPATH=path)
        out = subprocess.run(
            [sys.executable, "-c", _DIGEST], env=env, capture_output=True, text=True, check=True
        )
        assert out.stdout.strip() == here


# --- errors and conversions ----------------------------------------------------


@pytest.mark.parametrize(
    "name, size, exc",
    [
        ("pentagon", 1, ValueError),
        (None, 1, ValueError),
        ("bubble", 0, ValueError),
        ("bubble", 99, ValueError),
        ("bubble", True, TypeError),
        ("bubble", 1.0, TypeError),
        ("bubble", "1", TypeError),
    ],
    ids=["unknown-family", "no-name", "size-0", "size-too-large", "bool", "float", "str"],
)
def test_bad_arguments_raise(name, size, exc):
    with pytest.raises(exc):
        families.generate(name, size)


def test_to_flint_round_trips_and_leaves_input_alone():
    pytest.importorskip("ibp_solver")
    equations = [{0: [1, -2], 3: [5]}, {1: [0, 0, 7]}]
    before = repr(equations)
    out = families.to_flint(equations)
    assert [{k: v.get_coeffs() for k, v in eq.items()} for eq in out] == equations
    assert repr(equations) == before
    # Coefficients past 64 bits are built exactly (ibpkit.to_flint).
    assert families.to_flint([{0: [1 << 70]}])[0][0].get_coeffs() == [1 << 70]
