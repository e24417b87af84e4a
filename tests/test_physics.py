"""Reduced integrals against their closed forms through Gamma functions.

The generator writes the IBP identities and the solver reduces them; neither
knows the closed forms below, so agreement checks both against physics.

Euclidean, with measure d^d l / pi^(d/2):
  massless bubble, p^2 = 1:  I(a,b) = G(a,b),
      G(a,b) = Gamma(a+b-d/2) Gamma(d/2-a) Gamma(d/2-b) / (Gamma(a) Gamma(b) Gamma(d-a-b));
  massive tadpole, m^2 = 1:  I(a) = Gamma(a-d/2) / Gamma(a).
Two-loop integrals made of these (products of tadpoles in the sunrise family,
products of bubbles and nested bubbles in the massless propagator family)
are products of the same functions, which also checks the symmetry relations
that identify mirror-image sectors.
Ratios of Gammas whose arguments differ by integers are rational functions of
d, evaluated here exactly with Fractions.
"""

from fractions import Fraction
from math import factorial

import pytest

from ibpkit import families

ibp_solver = pytest.importorskip("ibp_solver")

D_VALUES = [Fraction(41, 10), Fraction(23, 7)]


def gamma_shift(z: Fraction, n: int) -> Fraction:
    """Gamma(z + n) / Gamma(z) for an integer n of either sign."""
    out = Fraction(1)
    if n >= 0:
        for k in range(n):
            out *= z + k
    else:
        for k in range(1, -n + 1):
            out /= z - k
    return out


def g_ratio(x, y, m: int, n: int, d: Fraction) -> Fraction:
    """G(x + m, y + n) / G(x, y) for integers m, n and any x, y (G as above)."""
    h = d / 2
    return (
        gamma_shift(x + y - h, m + n)
        * gamma_shift(h - x, -m)
        * gamma_shift(h - y, -n)
        / (gamma_shift(Fraction(x), m) * gamma_shift(Fraction(y), n))
        / gamma_shift(d - x - y, -m - n)
    )


def bubble_ratio(a: int, b: int, d: Fraction) -> Fraction:
    """G(a,b) / G(1,1)."""
    return g_ratio(1, 1, a - 1, b - 1, d)


def tadpole_ratio(a: int, d: Fraction) -> Fraction:
    """I(a) / I(1)."""
    return gamma_shift(1 - d / 2, a - 1) / factorial(a - 1)


def sunset_ratio(a: int, b: int, c: int, d: Fraction) -> Fraction:
    """Massless two-loop sunset with powers a, c on the inner bubble and b on the
    outer line, over the one with unit powers: G(a,c) G(a+c-d/2, b) / (G(1,1) G(2-d/2, 1))."""
    return bubble_ratio(a, c, d) * g_ratio(2 - d / 2, 1, a + c - 2, b - 1, d)


def prop2l_ratio(ex, d):
    """Integrals of the two-loop massless propagator family that are nested or
    products of one-loop bubbles, over their master; None for the others."""
    a1, a2, a3, a4, a5 = ex
    if min(ex) < 0:
        return None
    if a5 == 0 and min(ex[:4]) > 0:  # bubble(l1) x bubble(l2)
        return bubble_ratio(a1, a3, d) * bubble_ratio(a2, a4, d)
    if a1 == a4 == 0 and min(a2, a3, a5) > 0:  # l2 bubble inside, (l1 - p) outside
        return sunset_ratio(a2, a3, a5, d)
    if a2 == a3 == 0 and min(a1, a4, a5) > 0:  # l1 bubble inside, (l2 - p) outside
        return sunset_ratio(a1, a4, a5, d)
    return None


def sunrise_ratio(ex, d):
    """Products of two massive tadpoles (one line absent), over I(0,1,1); None otherwise."""
    if min(ex) < 0 or ex.count(0) != 1:
        return None
    a, b = (x for x in ex if x)
    return tadpole_ratio(a, d) * tadpole_ratio(b, d)


def evaluate(poly, d: Fraction) -> Fraction:
    out = Fraction(0)
    for c in reversed(poly.get_coeffs()):
        out = out * d + c
    return out


CASES = [
    ("bubble", 3, lambda ex, d: bubble_ratio(*ex, d), (1, 1), 21),
    ("bubble", 4, lambda ex, d: bubble_ratio(*ex, d), (1, 1), 78),
    ("tadpole", 2, lambda ex, d: tadpole_ratio(*ex, d), (1,), 19),
    ("sunrise", 3, sunrise_ratio, (0, 1, 1), 30),
    ("prop2l", 4, prop2l_ratio, None, 13),
]


@pytest.mark.parametrize(
    "name, size, closed_form, master, at_least",
    CASES,
    ids=[f"{c[0]}-size{c[1]}" for c in CASES],
)
def test_reduced_integrals_match_gamma_closed_forms(name, size, closed_form, master, at_least):
    """Every target that the closed form covers reduces to a single master, with
    the ratio the closed form gives, at several rational d."""
    problem = families.generate(name, size)
    rows = dict(ibp_solver.solve_ibps(families.to_flint(problem.equations), verbose=False))
    checked = 0
    for t in problem.targets:
        ex = problem.integrals[t]
        if closed_form(ex, D_VALUES[0]) is None:
            continue
        terms = set(rows.get(t, {t: None})) - {t}
        assert len(terms) <= 1, families.integral_name(problem, t)
        m = terms.pop() if terms else t
        m_ex = problem.integrals[m]
        if master is not None:
            assert m_ex == master
        assert closed_form(m_ex, D_VALUES[0]) == 1
        for d in D_VALUES:
            value = Fraction(1) if m == t else -evaluate(rows[t][m], d) / evaluate(rows[t][t], d)
            assert value == closed_form(ex, d), (families.integral_name(problem, t), d)
        checked += 1
    assert checked >= at_least


def test_closed_forms_know_the_known_values():
    # The helpers against ratios worked out by hand:
    # G(2,1)/G(1,1) = (2 - d/2) (d - 3) / (d/2 - 2) = -(d - 3), and I(2)/I(1) = 1 - d/2.
    d = Fraction(41, 10)
    assert bubble_ratio(1, 1, d) == 1
    assert bubble_ratio(2, 1, d) == -(d - 3)
    assert bubble_ratio(2, 1, d) == bubble_ratio(1, 2, d)
    assert tadpole_ratio(2, d) == 1 - d / 2
    # one power more on the outer line of the sunset G(1,1) G(2 - d/2, 1):
    # G(2-d/2, 2) / G(2-d/2, 1) = (3 - d) / (d/2 - 2) * (3d/2 - 4)
    h = d / 2
    assert sunset_ratio(1, 2, 1, d) == (3 - d) / (h - 2) * (3 * h - 4)
