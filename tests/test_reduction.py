"""The five reduction functions: worked examples (results and console bytes) and edge cases."""

import math
import random

import pytest

from ibp_solver import FlintPoly, gauss_bwd_elim, gauss_fwd_elim, ibps_to_blocks, replace_sint, solve_ibps
from helpers import eq, expected, plain, poly_mul

X = [0, 1]  # the polynomial x
A = {1: 1, 2: 1}
B = {1: 1, 3: 1}


def fwd_line(count, total):
    return f"\rBlocks left: {count} / {total}    "


def bwd_line(done, total):
    return f"\rRows solved: {done} / {total}    "


def eqs(*systems):
    return [eq(s) for s in systems]


# (id, function call on FlintPoly data, expected result in plain data, expected console bytes)
CASES = [
    # elimination of one integral
    ("replace/worked", lambda: replace_sint(1, eqs({1: X, 2: 2}, {1: [1, 1], 3: [0, 1, 1]})),
     [{2: -2, 3: [0, 0, 1]}], ""),
    ("replace/shared-term-cancels", lambda: replace_sint(1, eqs(A, {1: 1, 2: 1, 3: 1})), [{3: 1}], ""),
    ("replace/one-term-left-becomes-1", lambda: replace_sint(1, eqs({1: 2, 2: 3}, {1: 4, 2: 6, 5: 1})),
     [{5: 1}], ""),
    ("replace/integer-content", lambda: replace_sint(1, eqs({1: 1, 3: 3}, {1: 2, 2: [0, 4]})),
     [{2: [0, 2], 3: -3}], ""),
    ("replace/pivot-without-s", lambda: replace_sint(1, eqs({2: X}, {1: 3, 4: 5})), [{2: -1, 4: 0}], ""),
    ("replace/zero-pivot-coefficient-kept", lambda: replace_sint(1, eqs({1: 1, 2: 0}, {1: 1, 3: 1})),
     [{2: 0, 3: 1}], ""),
    ("replace/equal-equation-dropped", lambda: replace_sint(1, eqs(A, A, B)), [{2: -1, 3: 1}], ""),
    ("replace/untouched-keep-place",
     lambda: replace_sint(1, eqs(A, {7: 2}, B, {}, {-4: X})), [{7: 2}, {2: -1, 3: 1}, {}, {-4: X}], ""),
    ("replace/index-nowhere", lambda: replace_sint(42, eqs(A, B, {})), [B, {}], ""),
    ("replace/empty", lambda: replace_sint(1, []), [], ""),
    ("replace/single", lambda: replace_sint(1, eqs(A)), [], ""),
    # an empty pivot multiplies every other term by zero: the all-zero combination is kept as it is
    ("replace/all-zero-combination", lambda: replace_sint(1, eqs({}, {1: 1, 2: 1, 3: X})),
     [{2: 0, 3: 0}], ""),
    ("replace/negative-indices", lambda: replace_sint(-5, eqs({-5: 1, -1: 1}, {-5: 1, 0: 1})),
     [{-1: -1, 0: 1}], ""),
    # grouping
    ("blocks/worked", lambda: ibps_to_blocks(eqs({1: 5, 4: 6}, {2: 7}, {1: 8})),
     [(2, [{2: 7}]), (1, [{1: 5, 4: 6}, {1: 8}])], ""),
    ("blocks/zero-coefficient-leads", lambda: ibps_to_blocks(eqs({3: 0, 5: X})), [(3, [{3: 0, 5: X}])], ""),
    ("blocks/negative", lambda: ibps_to_blocks(eqs({-2: 1}, {0: 1}, {-2: 2})),
     [(0, [{0: 1}]), (-2, [{-2: 1}, {-2: 2}])], ""),
    ("blocks/identical-kept", lambda: ibps_to_blocks(eqs(A, A)), [(1, [A, A])], ""),
    ("blocks/only-empty", lambda: ibps_to_blocks(eqs({}, {})), [], ""),
    ("blocks/empty", lambda: ibps_to_blocks([]), [], ""),
    # forward elimination
    ("fwd/worked", lambda: gauss_fwd_elim([(1, eqs(A, B))]), [(2, {2: -1, 3: 1}), (1, A)],
     fwd_line(1, 1) + fwd_line(0, 1) + "\n"),
    ("fwd/empty", lambda: gauss_fwd_elim([]), [], fwd_line(0, 0) + "\n"),
    ("fwd/singles", lambda: gauss_fwd_elim([(5, eqs({5: 1})), (2, eqs({2: X, 5: 1}))]),
     [(5, {5: 1}), (2, {2: X, 5: 1})], fwd_line(0, 2) + "\n"),
    ("fwd/all-vanish", lambda: gauss_fwd_elim([(1, eqs(A, A, A))]), [(1, A)],
     fwd_line(1, 1) + fwd_line(0, 1) + "\n"),
    ("fwd/empty-equations-dropped", lambda: gauss_fwd_elim([(4, eqs({})), (3, []), (2, eqs({2: 1}))]),
     [(2, {2: 1})], fwd_line(0, 3) + "\n"),
    ("fwd/caller-keys-regrouped", lambda: gauss_fwd_elim([(0, eqs({3: 1})), (9, eqs({7: 1}))]),
     [(7, {7: 1}), (3, {3: 1})], fwd_line(0, 2) + "\n"),
    # two caller-made blocks that share a leading integral: both equations are reduced together
    ("fwd/caller-blocks-share-leading", lambda: gauss_fwd_elim([(5, eqs(A)), (7, eqs(B))]),
     [(2, {2: -1, 3: 1}), (1, A)], fwd_line(0, 2) + fwd_line(1, 2) + fwd_line(0, 2) + "\n"),
    ("fwd/quiet", lambda: gauss_fwd_elim([(1, eqs(A, B))], False), [(2, {2: -1, 3: 1}), (1, A)], ""),
    # back substitution
    ("bwd/worked",
     lambda: gauss_bwd_elim([(3, eq({3: 1, 5: X})), (2, eq({2: 1, 3: 2})), (1, eq({1: X, 2: 1, 3: 1}))]),
     [(3, {3: 1, 5: X}), (2, {2: 1, 5: [0, -2]}), (1, {1: 1, 5: 1})],
     bwd_line(1, 3) + bwd_line(2, 3) + bwd_line(3, 3)),
    ("bwd/empty", lambda: gauss_bwd_elim([]), [], ""),
    ("bwd/single", lambda: gauss_bwd_elim([(1, eq(A))]), [(1, A)], bwd_line(1, 1)),
    ("bwd/earlier-row-untouched", lambda: gauss_bwd_elim([(3, eq({3: 1, 5: 1})), (5, eq({5: 1, 7: 1}))], False),
     [(3, {3: 1, 5: 1}), (5, {5: 1, 7: 1})], ""),
    ("bwd/vanishing-row-kept", lambda: gauss_bwd_elim([(5, eq({5: 1, 7: 1})), (5, eq({5: 1, 7: 1}))], False),
     [(5, {5: 1, 7: 1}), (5, {5: 1, 7: 1})], ""),
    ("bwd/one-term-left", lambda: gauss_bwd_elim([(5, eq({5: 1})), (3, eq({3: X, 5: 2}))], False),
     [(5, {5: 1}), (3, {3: 1})], ""),
    ("bwd/content-divided", lambda: gauss_bwd_elim([(5, eq({5: 2, 9: 4})), (3, eq({3: 1, 5: 1}))], False),
     [(5, {5: 2, 9: 4}), (3, {3: 1, 9: -2})], ""),
    # the whole solve
    ("solve/worked", lambda: solve_ibps(eqs(A, B)), [(2, {2: -1, 3: 1}), (1, {1: -1, 3: -1})],
     "Performing forward elimination on 1 blocks...\n" + fwd_line(1, 1) + fwd_line(0, 1) + "\n"
     "\nPerforming back substitution on 2 rows...\n" + bwd_line(1, 2) + bwd_line(2, 2)),
    ("solve/empty", lambda: solve_ibps([]), [],
     "Performing forward elimination on 0 blocks...\n" + fwd_line(0, 0) + "\n"
     "\nPerforming back substitution on 0 rows...\n"),
    ("solve/only-empty", lambda: solve_ibps(eqs({}, {})), [],
     "Performing forward elimination on 0 blocks...\n" + fwd_line(0, 0) + "\n"
     "\nPerforming back substitution on 0 rows...\n"),
    ("solve/single", lambda: solve_ibps(eqs({1: X, 2: 1})), [(1, {1: X, 2: 1})],
     "Performing forward elimination on 1 blocks...\n" + fwd_line(0, 1) + "\n"
     "\nPerforming back substitution on 1 rows...\n" + bwd_line(1, 1)),
    ("solve/quiet", lambda: solve_ibps(eqs(A, B), verbose=False), [(2, {2: -1, 3: 1}), (1, {1: -1, 3: -1})], ""),
]


@pytest.mark.parametrize("call, result, output", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_results_and_console_bytes(call, result, output, capfd):
    assert plain(call()) == expected(result)
    assert capfd.readouterr().out == output


def test_solve_reduces_to_non_pivots():
    # x*I1 + I2 + I3 = 0, I2 - I4 = 0, I3 + x*I4 = 0 (and a combination of them)
    system = eqs({1: X, 2: 1, 3: 1}, {2: 1, 4: -1}, {3: 1, 4: X}, {1: X, 3: 1, 4: 1})
    rows = solve_ibps(system, False)
    pivots = {k for k, _ in rows}
    assert pivots == {1, 2, 3}
    for k, row in rows:
        assert set(row) - {k} <= {4}
    # I2 = I4, I3 = -x I4, so x I1 = (x - 1) I4: the row c1 I1 + c4 I4 = 0 must satisfy
    # -c4 / c1 = (x - 1) / x, that is x c4 = (1 - x) c1.
    (row1,) = [row for k, row in rows if k == 1]
    c1, c4 = row1[1].get_coeffs(), row1[4].get_coeffs()
    assert poly_mul(X, c4) == poly_mul([1, -1], c1)


def test_coefficients_beyond_64_bits_are_exact():
    a, b, c, e = 2**62 - 57, 2**61 + 15, -(2**62) + 33, 2**60 + 7
    (out,) = replace_sint(1, [{1: FlintPoly([a]), 2: FlintPoly([b])}, {1: FlintPoly([c]), 3: FlintPoly([0, e])}])
    # u*E - q*P with u = a, q = c: term 2 = -c*b, term 3 = a*e*x, then divided by the integer gcd
    g = math.gcd(c * b, a * e)
    assert out[2].get_coeffs() == [-c * b // g]
    assert out[3].get_coeffs() == [0, a * e // g]
    assert abs(out[3].get_coeffs()[1]) > 2**100


def test_long_chain_grows_coefficients_exactly():
    # I_k + c_k I_{k+1} = 0 with c_k = (2^40 + k) x + 3: the solve expresses every I_k through
    # I_n with the product of the c_j, whose coefficients reach about 1200 bits.
    n = 30
    c = [[3, 2**40 + k] for k in range(n)]
    system = [{k: FlintPoly(1), k + 1: FlintPoly(c[k])} for k in range(n)]
    rows = solve_ibps(system, False)
    assert [k for k, _ in rows] == list(range(n - 1, -1, -1))
    for k, row in rows:
        product = [1]
        for j in range(k, n):
            product = poly_mul(product, c[j])
        sign = (-1) ** (n - 1 - k)
        assert plain(row) == [(k, [1]), (n, [sign * v for v in product])]
    assert max(abs(v) for v in rows[-1][1][n].get_coeffs()).bit_length() > 1000


def _coprime_mod_2(a, b):
    """Whether a and b (lists, lowest first) are coprime modulo 2, by Euclid's
    algorithm on bit vectors."""
    x = sum(1 << i for i, c in enumerate(a) if c & 1)
    y = sum(1 << i for i, c in enumerate(b) if c & 1)
    while y:
        dy = y.bit_length()
        while x.bit_length() >= dy:
            x ^= y << (x.bit_length() - dy)
        x, y = y, x
    return x == 1


@pytest.mark.parametrize("factor", [[1], [5, 2, 0, 1]], ids=["coprime", "common-factor"])
def test_long_coefficients_take_a_subquadratic_gcd(factor):
    # Two monic polynomials a, b of degree 2^16 that are coprime modulo 2, so
    # coprime over Z: u = h a and q = h b have gcd h, and eliminating 0 from
    # {0: q, 2: 1} with the pivot {0: u, 1: 1} leaves b * {1: -1} + a * {2: 1},
    # already primitive.  Euclid's algorithm on the images takes about 20 s
    # here, at each of the two gcds.
    rng = random.Random(7)
    n = 1 << 16
    while True:
        a = [rng.randint(-9, 9) for _ in range(n)] + [1]
        b = [rng.randint(-9, 9) for _ in range(n)] + [1]
        if _coprime_mod_2(a, b):
            break
    u, q = poly_mul(factor, a), poly_mul(factor, b)
    result = replace_sint(0, [{0: FlintPoly(u), 1: FlintPoly(1)}, {0: FlintPoly(q), 2: FlintPoly(1)}])
    assert plain(result) == [[(1, [-c for c in b]), (2, a)]]
