"""ibpkit.reconstruct: rational functions of d and the symbols rebuilt exactly from point values,
with the number of points the method promises, rejected points replaced, inconsistent data named,
and a bound that ends in an error instead of a loop."""

import random
from fractions import Fraction
from math import comb

import pytest
import sympy
from helpers import hang_guard

from ibpkit.reconstruct import RationalFunction, Reconstruction, ReconstructionError, to_sympy


def big(rng):
    """A rational of some 60 bits over 40, either sign."""
    return Fraction(rng.randrange(-(1 << 60), 1 << 60) or 1, rng.randrange(1, 1 << 40))


def random_poly(rng, n, degree, d_degree, terms=None):
    """A polynomial over (d, *symbols) with terms of total symbol degree up to `degree` (that degree
    reached) and d degree up to `d_degree` (reached); dense in the symbols unless `terms` is given."""
    monomials = [()]
    for _ in range(n):
        monomials = [m + (e,) for m in monomials for e in range(degree + 1 - sum(m))]
    if terms is not None:
        monomials = [m for m in monomials if sum(m) == degree][:1] + rng.sample(monomials, min(terms, len(monomials)))
    poly = {(rng.randrange(d_degree + 1), *m): big(rng) for m in monomials}
    poly[(d_degree, *rng.choice(monomials))] = big(rng)
    return poly


def canonical(num, den):
    """The RationalFunction form of coprime num/den: the denominator's lexicographically largest term 1."""
    lead = den[max(den)]
    return RationalFunction({m: c / lead for m, c in num.items() if c}, {m: c / lead for m, c in den.items()})


def solver(functions, singular=()):
    """A stand-in for the point solves: each key's value at a point in the per-point form
    (lists in d, here neither cancelled nor monic: the reconstruction makes them so)."""

    def solve(point):
        if point in singular:
            return None
        values = tuple(point.values())
        out = {}
        for key, f in functions.items():
            num, den = f.at(values)
            out[key] = (num, den)
        return out

    return solve


SHAPES = {
    # name: (symbols, [(numerator, denominator) as (symbol degree, d degree, terms)])
    "1-symbol-deg8-d20": (1, [((8, 20, None), (8, 6, None)), ((3, 2, None), (5, 4, None))]),
    "1-symbol-polynomial": (1, [((8, 3, None), (0, 0, None))]),
    "2-symbols-deg8-sparse": (2, [((8, 4, 6), (7, 3, 5))]),
    "2-symbols-dense": (2, [((4, 2, None), (3, 1, None)), ((2, 1, None), (4, 2, None))]),
    "3-symbols-sparse": (3, [((6, 3, 5), (5, 2, 4))]),
    "3-symbols-deg8-sparse": (3, [((8, 4, 6), (8, 2, 5))]),
    "3-symbols-dense": (3, [((3, 2, None), (3, 1, None))]),
}


def shape_functions(name, seed=0):
    n, specs = SHAPES[name]
    rng = random.Random(f"{name}/{seed}")
    functions = {}
    for i, ((dn, ddn, tn), (dd, ddd, td)) in enumerate(specs):
        num = random_poly(rng, n, dn, ddn, tn)
        den = random_poly(rng, n, dd, ddd, td) if (dd, ddd) != (0, 0) else {(0,) * (n + 1): Fraction(1)}
        functions[("target", i)] = canonical(num, den)
    return n, functions


@pytest.mark.parametrize("name", SHAPES)
def test_random_functions_are_reconstructed_exactly(name):
    n, functions = shape_functions(name)
    rec = Reconstruction([f"x{i}" for i in range(n)], seed=3)
    with hang_guard(120):
        assert rec.run(solver(functions), batch=3) == functions
    assert rec.attempts == 1 and rec.needed() == 0


SPECIAL = {
    "zero": ({}, {(0, 0, 0): 1}),
    "constant-in-symbols": ({(0, 0, 0): -4, (1, 0, 0): 1}, {(0, 0, 0): -3, (1, 0, 0): 1}),
    "polynomial": ({(2, 1, 0): 3, (0, 0, 2): Fraction(-5, 7), (0, 0, 0): 1}, {(0, 0, 0): 1}),
    # no component carries the whole denominator: s t over the lcm of s and t
    "split-denominator": ({(0, 0, 1): 1, (1, 1, 0): 1}, {(0, 1, 1): 1}),
    "pole-at-zero": ({(0, 0, 0): 1}, {(1, 1, 0): 1, (0, 0, 3): -2}),
}


def test_zero_constants_polynomials_and_shared_denominators():
    functions = {k: canonical({m: Fraction(c) for m, c in num.items()}, {m: Fraction(c) for m, c in den.items()})
                 for k, (num, den) in SPECIAL.items()}
    rec = Reconstruction(["s", "t"], seed=1)
    assert rec.run(solver(functions)) == functions
    s, t, d = sympy.symbols("s t d")
    assert rec.sympy("split-denominator") == (d * s + t) / (s * t)
    assert rec.sympy("zero") == 0
    assert to_sympy(rec.result()["constant-in-symbols"], rec.variables) == (d - 4) / (d - 3)


def test_same_seed_same_points_and_result_any_seed_same_result():
    _, functions = shape_functions("2-symbols-dense")
    runs = []
    for seed in (5, 5, 6):
        rec = Reconstruction(["a", "b"], seed=seed)
        asked = []

        def solve(point, inner=solver(functions)):
            asked.append(point)
            return inner(point)

        runs.append((rec.run(solve, batch=2), asked))
    assert runs[0] == runs[1]
    assert runs[2][0] == runs[0][0] and runs[2][1] != runs[0][1]


def dense_count(n, dn, dd):
    return comb(n + dn, n) + comb(n + dd, n) - 1


@pytest.mark.parametrize("n, dn, dd", [(1, 8, 8), (1, 5, 2), (2, 4, 4), (2, 3, 5), (3, 3, 3), (2, 6, 0)])
def test_points_used_are_the_unknowns_plus_the_checks(n, dn, dd):
    """One point per unknown coefficient of a dense function, one agreeing point, two checks."""
    rng = random.Random(f"{n}/{dn}/{dd}")
    in_d = lambda poly, factor: {(e, *m[1:]): c * f for m, c in poly.items() for e, f in enumerate(factor)}
    num = in_d(random_poly(rng, n, dn, 0), [-1, 3, 1])  # times d^2 + 3 d - 1
    den = in_d(random_poly(rng, n, dd, 0), [-5, 1]) if dd else {(0,) * (n + 1): Fraction(1)}
    functions = {"f": canonical(num, den)}
    rec = Reconstruction([f"x{i}" for i in range(n)], seed=0)
    with hang_guard(120):
        assert rec.run(solver(functions)) == functions
    assert rec.used == dense_count(n, dn, dd) + 1 + 2
    assert rec.attempts == 1


def test_batches_spend_at_most_a_batch_more():
    _, functions = shape_functions("2-symbols-dense")
    serial = Reconstruction(["a", "b"], seed=2)
    serial.run(solver(functions))
    batched = Reconstruction(["a", "b"], seed=2)
    assert batched.run(solver(functions), batch=4) == functions
    assert serial.used <= batched.used <= serial.used + 4


def test_rejected_points_are_replaced_never_used():
    _, functions = shape_functions("2-symbols-dense")
    clean = Reconstruction(["a", "b"], seed=4)
    clean.run(solver(functions))
    rec = Reconstruction(["a", "b"], seed=4)
    rejected = []
    inner = solver(functions)

    def solve(point):
        # the 2nd point (first line), the 30th (the grid) and the last ones (checks) are singular
        if len(rejected) < 3 and rec.used in (2, 30) or (rec.needed() == 0 and len(rejected) < 4):
            rejected.append(point)
            return None
        return inner(point)

    assert rec.run(solve) == functions
    assert len(rejected) == 4 and rec.used == clean.used + 4
    with pytest.raises(ValueError, match="not handed out"):
        rec.add(rejected[0], inner(rejected[0]))


def test_inconsistent_keys_are_named_and_the_point_can_be_replaced():
    functions = {"a": canonical({(1, 1): Fraction(1)}, {(0, 0): Fraction(1), (0, 1): Fraction(2)}),
                 "b": canonical({(0, 2): Fraction(3)}, {(1, 0): Fraction(1), (0, 0): Fraction(1)})}
    inner = solver(functions)
    rec = Reconstruction(["s"], seed=0)
    first, second, third = rec.points(3)
    values = inner(first)
    rec.add(first, values)
    missing = {"a": inner(second)["a"]}
    with pytest.raises(ValueError, match=rf"key 'b' is present at point {{'s': {first['s']}}} "
                                         rf"but absent at point {{'s': {second['s']}}}"):
        rec.add(second, missing)
    with pytest.raises(ValueError, match=r"key 'c' is present at point .* but absent"):
        rec.add(second, {**inner(second), "c": ([1], [1])})
    dropped = {**inner(third), "a": ([0], [1])}  # the numerator vanishes at this point
    with pytest.raises(ValueError, match=r"key 'a' has degrees -1/0 in d at point .* but 1/0"):
        rec.add(third, dropped)
    rec.reject(second)
    rec.add(third, inner(third))
    assert rec.run(inner) == functions
    assert values == inner(first)  # the caller's lists are untouched


def test_the_bound_on_points_is_an_error_not_a_loop():
    def not_rational(point):
        x = point["s"]
        return {"f": ([pow(3, x % 1000, 1 << 89)], [1])}

    rec = Reconstruction(["s"], seed=0, max_points=40)
    with hang_guard(), pytest.raises(ReconstructionError, match="max_points=40"):
        rec.run(not_rational, batch=3)
    assert rec.used == 40
    _, functions = shape_functions("3-symbols-dense")
    rec = Reconstruction(["a", "b", "c"], seed=0, max_points=30)
    with hang_guard(), pytest.raises(ReconstructionError, match="more known to be needed"):
        rec.run(solver(functions))


def test_disagreeing_data_starts_again_then_gives_up():
    """Values that are not one function: each attempt fails its checks, none is returned."""
    functions = {"f": canonical({(0, 1): Fraction(1)}, {(0, 0): Fraction(1), (0, 1): Fraction(1)})}
    inner = solver(functions)
    calls = []

    def drifting(point):
        calls.append(point)
        num, den = inner(point)["f"]
        return {"f": ([c * (2 if len(calls) % 5 == 0 else 1) for c in num], den)}  # every 5th is off

    rec = Reconstruction(["s"], seed=0, max_points=60)
    with hang_guard(), pytest.raises(ReconstructionError):
        rec.run(drifting)
    assert rec.attempts > 1 and not rec.done


@pytest.mark.parametrize("call, error, message", [
    (lambda r, p: r.add(p, {"f": ([0.5], [1])}), TypeError, "int or Fraction, not float"),
    (lambda r, p: r.add(p, {"f": ([1], [0, 0])}), ZeroDivisionError, "denominator is zero"),
    (lambda r, p: r.add(p, {"f": [1]}), TypeError, "pair"),
    (lambda r, p: r.add(p, {"f": (1, [1])}), TypeError, "pair"),
    (lambda r, p: r.add({"s": p["s"] + 1}, {"f": ([1], [1])}), ValueError, "not handed out"),
    (lambda r, p: r.add({"t": p["s"]}, {"f": ([1], [1])}), ValueError, "a value to each of"),
    (lambda r, p: r.points(0), ValueError, "k: at least 1"),
    (lambda r, p: r.result(), RuntimeError, "not done"),
], ids=["float", "zero-denominator", "not-a-pair", "not-lists", "unknown-point", "wrong-symbols", "no-points", "early-result"])
def test_bad_input_is_a_clear_error(call, error, message):
    rec = Reconstruction(["s"], seed=0)
    (point,) = rec.points(1)
    with pytest.raises(error, match=message):
        call(rec, point)
    rec.add(point, {"f": ([1, 2], [3])})  # the point is still there to add


@pytest.mark.parametrize("symbols", [[], "s", ["s", "s"], ["d"], [""], [1]])
def test_symbols_are_distinct_names(symbols):
    with pytest.raises(ValueError, match="symbols"):
        Reconstruction(symbols)


def test_values_are_cancelled_and_made_monic_at_each_point():
    """A point's form times a common factor in d, scaled: the same function comes out."""
    functions = {"f": canonical({(0, 1): Fraction(2), (1, 0): Fraction(1)}, {(1, 0): Fraction(1), (0, 2): Fraction(1)})}
    inner = solver(functions)

    def uncancelled(point):
        num, den = inner(point)["f"]
        factor = [point["s"] + 7, 1]  # d + s + 7
        mul = lambda p: [sum(p[i] * factor[k - i] for i in range(len(p)) if 0 <= k - i < 2) for k in range(len(p) + 1)]
        return {"f": ([c * 3 for c in mul(num)], [c * 3 for c in mul(den)])}

    assert Reconstruction(["s"], seed=0).run(uncancelled) == functions


def test_a_shift_on_a_pole_starts_again_and_still_ends_exact():
    """The lines all pass through one random point: a function with a pole there cannot be
    normalised on them, so a new shift is drawn and the points so far serve as checks."""
    shift = Reconstruction(["s", "t"], seed=9)._attempt.shift
    functions = {"f": canonical({(1, 0, 1): Fraction(1)},
                                {(0, 1, 0): Fraction(1), (0, 0, 1): Fraction(1), (0, 0, 0): Fraction(-sum(shift))})}
    rec = Reconstruction(["s", "t"], seed=9)
    assert rec.run(solver(functions)) == functions
    assert rec.attempts == 2


@pytest.mark.parametrize("name", ["1-symbol-deg8-d20", "2-symbols-dense"])
def test_no_point_is_handed_out_twice_when_draws_repeat(monkeypatch, name):
    """Draws from a narrow range repeat often: a point already used is drawn again, never handed
    out twice (which would stop the run with a point "already added")."""
    import ibpkit.reconstruct as reconstruct

    monkeypatch.setattr(reconstruct, "_LOW", 4)
    monkeypatch.setattr(reconstruct, "_HIGH", 40)
    n, functions = shape_functions(name, seed=3)
    inner = solver(functions)
    seen = []

    def solve(point):
        seen.append(tuple(point.values()))
        return inner(point)

    for seed in range(6):
        seen.clear()
        with hang_guard(120):
            assert Reconstruction(["s", "t", "u"][:n], seed=seed).run(solve) == functions
        assert len(seen) == len(set(seen))


def test_components_equal_at_the_first_points_part_later_and_each_comes_out_exact():
    """Components with equal values share an interpolator until their values part: two functions
    that agree at the first three points of the line, and a third equal to the first throughout."""
    first = [p["s"] for p in Reconstruction(["s"], seed=4).points(3)]
    s = lambda e: (0, e)  # noqa: E731  the monomial s**e (d to the power 0)
    same = canonical({s(0): Fraction(1)}, {s(1): Fraction(1), s(0): Fraction(1)})  # 1 / (s + 1)
    # 1/(s + 1) + (s - a)(s - b)(s - c): equal to it at the three points a, b, c
    a, b, c = first
    cubic = {s(3): 1, s(2): -(a + b + c), s(1): a * b + b * c + c * a, s(0): -a * b * c}
    num = {s(0): Fraction(1)}
    for e, k in cubic.items():  # times (s + 1)
        for e2, k2 in ((e[1] + 1, k), (e[1], k)):
            num[s(e2)] = num.get(s(e2), 0) + Fraction(k2)
    parting = canonical(num, {s(1): Fraction(1), s(0): Fraction(1)})
    functions = {"f": same, "g": parting, "h": same}
    with hang_guard(120):
        assert Reconstruction(["s"], seed=4).run(solver(functions)) == functions


# The primes of the first line's degree search, in the order they are tried.
PRIMES = [(1 << 61) - 1, (1 << 62) - 57, (1 << 62) - 87]


@pytest.mark.parametrize("n, scale", [
    (1, Fraction(1, PRIMES[0])),
    (1, Fraction(1, PRIMES[0] * PRIMES[1] * PRIMES[2])),
    (2, Fraction(3**400 * PRIMES[1], 7**300 * PRIMES[0])),
], ids=["first-prime", "every-listed-prime", "huge-two-symbols"])
def test_denominators_divisible_by_the_primes_and_huge_coefficients_cost_no_point(n, scale):
    """Every value on the first line carries the scale's denominator: the degree search moves to a
    prime that divides none, and the exact solves take the swollen numbers, for the same points."""
    rng = random.Random(f"scaled/{n}")
    num, den = random_poly(rng, n, 4, 2), random_poly(rng, n, 3, 1)
    plain = {"f": canonical(num, den), "g": canonical(den, num)}
    scaled = {"f": canonical({m: c * scale for m, c in num.items()}, den), "g": plain["g"]}
    runs = []
    for functions in (plain, scaled):
        rec = Reconstruction([f"x{i}" for i in range(n)], seed=1)
        with hang_guard(120):
            assert rec.run(solver(functions)) == functions
        runs.append((rec.used, rec.attempts))
    assert runs[1] == runs[0] and runs[0][1] == 1


def plain_sympy(function, names):
    """The SymPy expression built term by term through SymPy's own constructors."""
    gens = sympy.symbols(list(names))
    expr = lambda poly: sympy.Add(*(sympy.Rational(c.numerator, c.denominator)  # noqa: E731
                                    * sympy.Mul(*(g**e for g, e in zip(gens, m))) for m, c in poly.items()))
    return expr(function.numerator) / expr(function.denominator)


@pytest.mark.parametrize("num, den", [
    ({}, {(0, 0, 0): 1}),
    ({(0, 0, 0): Fraction(-3, 4)}, {(0, 0, 0): 1}),
    ({(0, 1, 0): 1}, {(0, 0, 0): 1}),
    ({(1, 0, 2): -1}, {(0, 1, 0): 1, (0, 0, 0): -2}),
    ({(2, 0, 0): 1, (0, 0, 0): 1}, {(0, 0, 3): 1}),
    ({(0, 0, 0): 5, (2, 1, 3): Fraction(-7, 3), (1, 0, 1): 1, (0, 1, 0): -1, (3, 3, 0): Fraction(1, 2)},
     {(1, 1, 0): 1, (0, 0, 1): Fraction(2, 5), (0, 0, 0): -1}),
], ids=["zero", "constant", "symbol", "monomial-over-binomial", "binomial-over-power", "mixed"])
def test_sympy_expressions_are_those_of_the_plain_construction(num, den):
    function = RationalFunction({m: Fraction(c) for m, c in num.items()}, {m: Fraction(c) for m, c in den.items()})
    got, expected = to_sympy(function, ("d", "s", "msq")), plain_sympy(function, ("d", "s", "msq"))
    assert got == expected and sympy.srepr(got) == sympy.srepr(expected)


def test_sympy_expressions_of_large_random_functions_are_those_of_the_plain_construction():
    _, functions = shape_functions("3-symbols-dense")
    for function in functions.values():
        got, expected = to_sympy(function, ("d", "a", "b", "c")), plain_sympy(function, ("d", "a", "b", "c"))
        assert got == expected and sympy.srepr(got) == sympy.srepr(expected)
