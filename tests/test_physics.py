"""Reduced one-loop integrals against their closed forms through Gamma functions.

The generator writes the IBP identities and the solver reduces them; neither
knows the closed forms below, so agreement checks both against physics.

Euclidean, with measure d^d l / pi^(d/2):
  massless bubble, p^2 = 1:  I(a,b) = G(a,b),
      G(a,b) = Gamma(a+b-d/2) Gamma(d/2-a) Gamma(d/2-b) / (Gamma(a) Gamma(b) Gamma(d-a-b));
  massive tadpole, m^2 = 1:  I(a) = Gamma(a-d/2) / Gamma(a).
Ratios of Gammas whose arguments differ by integers are rational functions of
d, evaluated here exactly with Fractions.
"""

from fractions import Fraction
from math import factorial

import pytest

import ibpgen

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


def bubble_ratio(a: int, b: int, d: Fraction) -> Fraction:
    """G(a,b) / G(1,1)."""
    h = d / 2
    return (
        gamma_shift(2 - h, a + b - 2)
        * gamma_shift(h - 1, 1 - a)
        * gamma_shift(h - 1, 1 - b)
        / (factorial(a - 1) * factorial(b - 1))
        / gamma_shift(d - 2, 2 - a - b)
    )


def tadpole_ratio(a: int, d: Fraction) -> Fraction:
    """I(a) / I(1)."""
    return gamma_shift(1 - d / 2, a - 1) / factorial(a - 1)


def evaluate(poly, d: Fraction) -> Fraction:
    out = Fraction(0)
    for c in reversed(poly.get_coeffs()):
        out = out * d + c
    return out


def reduced_ratios(problem):
    """{target: (its exponents, {d: I_target / I_master})} from one solve."""
    rows = dict(ibp_solver.solve_ibps(ibpgen.to_flint(problem.equations), verbose=False))
    (master,) = ibpgen.masters(problem, rows.items())
    out = {}
    for t in problem.targets:
        if t == master:
            out[t] = {d: Fraction(1) for d in D_VALUES}
            continue
        row = rows[t]
        assert set(row) == {t, master}, ibpgen.integral_name(problem, t)
        out[t] = {d: -evaluate(row[master], d) / evaluate(row[t], d) for d in D_VALUES}
    return problem.integrals[master], out


@pytest.mark.parametrize(
    "name, size, closed_form",
    [
        ("bubble", 3, lambda ex, d: bubble_ratio(*ex, d)),
        ("bubble", 4, lambda ex, d: bubble_ratio(*ex, d)),
        ("tadpole", 2, lambda ex, d: tadpole_ratio(*ex, d)),
    ],
    ids=["bubble-size3", "bubble-size4", "tadpole-size2"],
)
def test_reduced_integrals_match_gamma_closed_forms(name, size, closed_form):
    problem = ibpgen.generate(name, size)
    master, ratios = reduced_ratios(problem)
    assert master == (1,) * len(master)
    assert len(ratios) >= 10
    for t, by_d in ratios.items():
        ex = problem.integrals[t]
        for d, value in by_d.items():
            assert value == closed_form(ex, d), (ibpgen.integral_name(problem, t), d)


def test_closed_forms_know_the_known_values():
    # The helpers against ratios worked out by hand:
    # G(2,1)/G(1,1) = (2 - d/2) (d - 3) / (d/2 - 2) = -(d - 3), and I(2)/I(1) = 1 - d/2.
    d = Fraction(41, 10)
    assert bubble_ratio(1, 1, d) == 1
    assert bubble_ratio(2, 1, d) == -(d - 3)
    assert bubble_ratio(2, 1, d) == bubble_ratio(1, 2, d)
    assert tadpole_ratio(2, d) == 1 - d / 2
