"""The module against the plain Python model in tests/reference.py.

Random systems are built from a small range of indices (negative ones
included) so that equations share integrals, blocks hold several equations
and rows share pivots; coefficients are small polynomials, the zero
polynomial, or values near the 64-bit limits whose products leave that range.
Results must agree in row order, key order and every coefficient, and the
verbose functions must write the same bytes.
"""

import pathlib
import re

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import ibp_solver as m
import reference as ref

BIG = 2**63 - 1

SETTINGS = settings(
    derandomize=True,
    database=None,
    max_examples=300,
    deadline=None,
    suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow],
)

small_coeff = st.integers(-3, 3)
big_coeff = st.sampled_from([BIG, -BIG - 1, 2**40 + 1, -(2**33)])
poly = st.one_of(
    st.lists(small_coeff, max_size=3),
    st.lists(st.one_of(small_coeff, big_coeff), min_size=1, max_size=2),
    st.just([]),
).map(ref.trim)
index = st.integers(-3, 6)
equation = st.dictionaries(index, poly, max_size=4)


@st.composite
def systems(draw, max_size=6):
    """A list of equations, some of them repeated later in the list."""
    eqs = draw(st.lists(equation, max_size=max_size))
    if eqs:
        for pos in draw(st.lists(st.integers(0, len(eqs) - 1), max_size=2)):
            eqs.insert(draw(st.integers(0, len(eqs))), dict(eqs[pos]))
    return eqs


caller_blocks = st.lists(st.tuples(index, st.lists(equation, max_size=3)), max_size=4)


@st.composite
def rows(draw):
    """Rows with pivots that are often one of their own integrals, and with
    equal equations repeated under the same or another pivot, so that rows
    share pivots and substitutions cancel whole rows."""
    out = []
    for eq in draw(st.lists(equation, max_size=6)):
        pivot = draw(st.sampled_from(sorted(eq)) if eq and draw(st.booleans()) else index)
        out.append((pivot, eq))
    if out:
        for pos in draw(st.lists(st.integers(0, len(out) - 1), max_size=3)):
            pivot = draw(st.one_of(st.just(out[pos][0]), index))
            out.insert(draw(st.integers(pos, len(out))), (pivot, dict(out[pos][1])))
    return out


def to_module(eq):
    return {k: m.FlintPoly(list(c)) for k, c in eq.items()}


def from_module(eq):
    assert all(type(v) is m.FlintPoly for v in eq.values())
    return list((k, v.get_coeffs()) for k, v in eq.items())


def from_ref(eq):
    return [(k, list(c)) for k, c in eq.items()]


def run_verbose(capfd, fn, *args):
    capfd.readouterr()
    result = fn(*args, verbose=True)
    return result, capfd.readouterr().out


def assert_rows_equal(got, want):
    assert [(p, from_module(eq)) for p, eq in got] == [(p, from_ref(eq)) for p, eq in want]


@SETTINGS
@given(s=index, ibps=systems())
def test_replace_sint(s, ibps):
    got = m.replace_sint(s, [to_module(eq) for eq in ibps])
    assert [from_module(eq) for eq in got] == [from_ref(eq) for eq in ref.replace_sint(s, ibps)]


@SETTINGS
@given(ibps=systems())
def test_ibps_to_blocks(ibps):
    got = m.ibps_to_blocks([to_module(eq) for eq in ibps])
    want = ref.ibps_to_blocks(ibps)
    assert [(k, [from_module(e) for e in eqs]) for k, eqs in got] == [
        (k, [from_ref(e) for e in eqs]) for k, eqs in want
    ]


@pytest.mark.parametrize("caller_made", [False, True], ids=["grouped", "caller-made"])
@SETTINGS
@given(ibps=systems(), blocks=caller_blocks)
def test_gauss_fwd_elim(capfd, caller_made, ibps, blocks):
    if not caller_made:
        blocks = ref.ibps_to_blocks(ibps)
    got, out = run_verbose(
        capfd, m.gauss_fwd_elim, [(k, [to_module(e) for e in eqs]) for k, eqs in blocks]
    )
    want, want_out = ref.gauss_fwd_elim(blocks)
    assert_rows_equal(got, want)
    assert out == want_out


@pytest.mark.parametrize("arbitrary", [False, True], ids=["forward-output", "arbitrary-rows"])
@SETTINGS
@given(ibps=systems(), any_rows=rows())
def test_gauss_bwd_elim(capfd, arbitrary, ibps, any_rows):
    if arbitrary:
        fwd = any_rows
        fwd_module = [(p, to_module(eq)) for p, eq in fwd]
    else:
        # Forward output may hold coefficients beyond 64 bits, which no
        # FlintPoly constructor takes: feed each side its own forward result
        # (the two agree, as test_gauss_fwd_elim shows).
        fwd = ref.gauss_fwd_elim(ref.ibps_to_blocks(ibps), False)[0]
        fwd_module = m.gauss_fwd_elim(m.ibps_to_blocks([to_module(e) for e in ibps]), False)
    got, out = run_verbose(capfd, m.gauss_bwd_elim, fwd_module)
    want, want_out = ref.gauss_bwd_elim(fwd)
    assert_rows_equal(got, want)
    assert out == want_out


@SETTINGS
@given(ibps=systems(max_size=8))
def test_solve_ibps(capfd, ibps):
    got, out = run_verbose(capfd, m.solve_ibps, [to_module(eq) for eq in ibps])
    want, want_out = ref.solve_ibps(ibps)
    assert_rows_equal(got, want)
    assert out == want_out


@SETTINGS
@given(ibps=systems(max_size=8))
def test_solve_ibps_with_indices_far_apart(ibps):
    # The same systems with every index i moved to i * 10**8: the order of
    # the integrals is unchanged, so the result is the same up to that map,
    # but the indices span far more values than the system has terms.
    far = 10**8
    got = m.solve_ibps([to_module({k * far: c for k, c in eq.items()}) for eq in ibps], False)
    want, _ = ref.solve_ibps(ibps)
    assert [(p, from_module(eq)) for p, eq in got] == [
        (p * far, [(k * far, c) for k, c in from_ref(eq)]) for p, eq in want
    ]


@pytest.mark.parametrize(
    "a, b, g",
    [
        ([-2, -2], [0, 0, 1, 1], [1, 1]),
        ([0, 0, 6], [0, 4], [0, 2]),
        ([], [-3, 0, -1], [3, 0, 1]),
        ([], [], []),
        ([2**70, 2**70], [2**35], [2**35]),
    ],
    ids=["common-factor", "content-and-x", "zero-operand", "both-zero", "beyond-64-bits"],
)
def test_reference_gcd(a, b, g):
    # The model's gcd is what the comparisons rest on: FLINT's convention of a
    # positive leading coefficient, content included.
    assert ref.poly_gcd(a, b) == g
    if g:
        assert ref.mul(ref.div_exact(a, g), g) == a



@pytest.mark.parametrize(
    "pivot, eq",
    [
        ({0: [1]}, {0: [1], 1: [6, 12], 2: [10, 4], 3: [15, -1]}),
        ({0: [1]}, {0: [1], 1: [12, 6], 2: [18, 6], 3: [30, 7, 6]}),
        ({0: [1]}, {0: [1], 1: [12, 6], 2: [18, 6], 3: [30, 12, 6]}),
        ({0: [1]}, {0: [1], 1: [-4, 0, 0, -8], 2: [16, 0, 4]}),
        ({0: [2**62]}, {0: [1], 1: [8, 16], 2: [40]}),
        ({0: [2**62], 5: [7, 2**62]}, {0: [1], 1: [1, 2]}),
        ({0: [2**62], 5: [2**61, 2**62]}, {0: [1], 1: [1, 2]}),
    ],
    ids=[
        "unit-lead-last", "one-from-a-late-coefficient", "word-content", "zeros-inside",
        "large-content", "large-then-one", "large-then-word",
    ],
)
def test_integer_content_of_a_combination(pivot, eq):
    # Eliminating 0 multiplies the equation's other terms by the pivot's
    # coefficient and subtracts the pivot's other terms; the integer content
    # of the result (a word, beyond a word, or 1 proven early or late) must
    # be divided out exactly.
    got = m.replace_sint(0, [to_module(pivot), to_module(eq)])
    want = ref.replace_sint(0, [pivot, eq])
    assert [from_module(e) for e in got] == [from_ref(e) for e in want]


# The prime of the module's modular gcd proof, read where it is named.
P = int(re.search(r"modular_gcd_prime = (\d+)",
                  (pathlib.Path(__file__).parents[1] / "src/poly/tuning.h").read_text()).group(1))


@pytest.mark.parametrize(
    "coeffs",
    [
        [[-4, 1], [-8, 2], [-4, -3, 1], [30, 31, 10, 1]],
        [[-4, 1], [-8, 2], [-4, -3, 1], [16, -8, 1]],
        [[0, 1], [0, 3], [0, 1, 1], [0, 0, 5]],
        [[-4, 1], [-8, 2], [P, 2 * P, P], [30, 31, 10, 1]],
        [[-4, 1], [-8, 2], [P - 64, 0, 0, 1]],
        [ref.mul([-8, 2], c) for c in ([1], [2], [1, 1], [-5, 3])],
        [ref.mul([-7, 2], c) for c in ([1], [-1], [3, 1], [-2, 1])],
        [ref.mul([-4, -1, 2], c) for c in ([1], [-3], [1, 1], [2, -1])],
        [ref.mul([-1, P], ref.mul([-3, 1], c)) for c in ([1], [2], [1, 1])],
        [[-4, 1], [-8, 2], [-4, P - 3, 1]],
    ],
    ids=["linear-factor-then-coprime", "linear-gcd", "root-zero", "multiple-of-the-prime",
         "vanishes-at-the-root-only-modulo-the-prime", "linear-gcd-with-content",
         "non-monic-gcd", "quadratic-gcd-and-sign", "gcd-of-lower-degree-modulo-the-prime",
         "factor-modulo-the-prime-only"],
)
def test_polynomial_content_of_a_combination(coeffs):
    # Rows whose shortest coefficients share a linear factor: the gcd is that
    # factor only when every coefficient has it.
    eq = {0: [1], **dict(enumerate(coeffs, start=1))}
    got = m.replace_sint(0, [to_module({0: [1]}), to_module(eq)])
    want = ref.replace_sint(0, [{0: [1]}, eq])
    assert [from_module(e) for e in got] == [from_ref(e) for e in want]


@pytest.mark.parametrize("u", [[1], [-1], [-2, 1]], ids=["u=1", "u=-1", "u=d-2"])
@pytest.mark.parametrize("q", [[1], [-1], [3, -1]], ids=["q=1", "q=-1", "q=3-d"])
def test_unit_multipliers(u, q):
    # u * eq - q * pivot takes shortcuts when u or q is 1 or -1; every
    # combination of them, with terms of the pivot alone, of the equation
    # alone and shared ones, and coefficients too large for a word in FLINT,
    # must give the full formula.
    pivot = {0: u, 1: [2, 1], 2: [3], 4: [-(2**63), 1]}
    eq = {0: q, 2: [5, 1], 3: [-7, 2**62 + 1], 4: [1]}
    got = m.replace_sint(0, [to_module(pivot), to_module(eq)])
    want = ref.replace_sint(0, [pivot, eq])
    assert [from_module(e) for e in got] == [from_ref(e) for e in want]


@pytest.mark.parametrize(
    "s, pivot, eq",
    [
        (0, {0: [1], 5: [2]}, {0: [1], 1: [2], 2: [3], 7: [4]}),
        (0, {0: [-1], 5: [1], 6: [1, 1], 8: [3]}, {0: [2], 1: [1], 2: [3], 3: [1], 4: [5], 9: [7]}),
        (0, {0: [1], 2: [3]}, {0: [1], 2: [3], 3: [1, 1], 4: [2]}),
        (0, {0: [1], 2: [3], 3: [1], 6: [2]}, {0: [1], 1: [5], 2: [3], 3: [1], 4: [2], 5: [1], 7: [1]}),
        (3, {1: [1], 3: [-1], 4: [2], 9: [1]}, {0: [1], 1: [1], 2: [1, 1], 3: [2, 1], 5: [1], 8: [3]}),
        (0, {0: [1], 8: [1], 9: [2]}, {0: [1, 1], 1: [2], 2: [1], 3: [5]}),
        (5, {-2: [1], 5: [1]}, {1: [1], 2: [1], 5: [1], 6: [2]}),
        (0, {0: [1], 1: [-(2**62)], 4: [-(2**63), 1]}, {0: [3], 1: [2**62], 2: [1], 3: [2**62 + 1]}),
    ],
    ids=["one-added", "rows-grow", "shared-cancels", "cancels-after-an-added-term",
         "integral-inside-the-row", "added-at-the-end", "added-at-the-front", "large-coefficients"],
)
def test_long_equation_short_pivot(s, pivot, eq):
    # u = ±1 and an equation longer than the pivot: the terms it keeps
    # change places by the terms added and dropped before them.
    got = m.replace_sint(s, [to_module(pivot), to_module(eq)])
    want = ref.replace_sint(s, [pivot, eq])
    assert [from_module(e) for e in got] == [from_ref(e) for e in want]


D1 = [-1, 1]  # d - 1
D2 = [-2, 1]  # d - 2


@pytest.mark.parametrize(
    "qs",
    [
        [ref.mul(D1, [5, 1]), ref.mul(D1, [7, 1])],
        [ref.mul(D1, [5, 1]), ref.mul(D1, D2)],
        [ref.mul(D1, [5, 1]), ref.mul([-4, 4], [3, 1])],
        [ref.mul(D1, [5, 1]), [3, 1], ref.mul(D1, [7, 1])],
    ],
    ids=["same-factor", "larger-factor", "same-factor-and-an-integer", "factor-then-none"],
)
def test_common_factor_of_pivot_and_equation(qs):
    # One pivot, u = 2(d-1)(d-2), eliminates its integral from equations in
    # turn, each with its own q sharing a factor with u: the factor divided
    # out of u and q must be their whole gcd, also when it is the factor of
    # the previous equation times more.
    u = ref.mul([2], ref.mul(D1, D2))
    pivot = {0: u, 1: [1, 1], 3: [2]}
    eqs = [{0: q, 1: [k, 1], 2: [1, k]} for k, q in enumerate(qs, start=3)]
    got = m.replace_sint(0, [to_module(pivot)] + [to_module(eq) for eq in eqs])
    want = ref.replace_sint(0, [pivot] + eqs)
    assert [from_module(e) for e in got] == [from_ref(e) for e in want]


@pytest.mark.parametrize(
    "ibps",
    [
        # The first elimination leaves {1: -1, 2: d-1, 3: 2d-2}, a constant
        # proving the gcd; the second removes that constant.
        [{0: [1]}, {0: [1], 1: [-1], 2: [-1, 1], 3: [-2, 2]}, {1: [1], 4: [-5, 5]}],
        # The first leaves {1: d^2+1, 2: d+3, 3: d+5}, coprime by the terms 2
        # and 3; the second multiplies them by d-1.
        [{0: [1]}, {0: [1], 1: [1, 0, 1], 2: [3, 1], 3: [5, 1]}, {1: [-1, 1], 4: [-7, 7]}],
        # The first leaves {1: d^2+1, 2: d+3, 3: d-1}, coprime by the terms 2
        # and 3; the second changes term 2 into -(2d+1)(d-1).
        [{0: [1]}, {0: [1], 1: [1, 0, 1], 2: [3, 1], 3: [-1, 1]}, {1: [1], 2: [2], 4: [-1, 1]}],
    ],
    ids=["proof-by-the-eliminated-term", "proof-multiplied-by-u", "proof-by-a-pivot-term"],
)
def test_gcd_proof_carried_to_the_next_elimination(ibps):
    # An equation remembers which of its coefficients proved their gcd a
    # constant; the next elimination may rely on that only while those
    # coefficients stay as they were, up to a constant factor.
    got = m.solve_ibps([to_module(eq) for eq in ibps], verbose=False)
    want, _ = ref.solve_ibps(ibps)
    assert_rows_equal(got, want)
