"""ibpkit._modular.modular_relations: the relations of targets with d at one value modulo a prime
are the exact reduction's relations evaluated there."""

import copy
import random
import signal

import pytest
from helpers import hang_guard

import ibp_solver
import ibpkit
from ibpkit import Family, families
from ibpkit._modular import modular_relations, random_prime_and_point

BUBBLE1M = Family(["l"], ["p"], ["l^2 + msq", "(l - p)^2"], kinematics={"p^2": "s"}, symbols=["s", "msq"])


@pytest.fixture(scope="module")
def systems():
    """name -> (problem, exact rows): a two-loop massless propagator, a massive sunrise, and a
    massive bubble with dots and numerators at numbers."""
    problems = {
        "prop2l": families.generate("prop2l", 3),
        "sunrise": families.generate("sunrise", 3),
        "bubble1m": BUBBLE1M.generate(4, 2).at({"s": 7, "msq": 3}),
    }
    return {name: (problem, ibpkit.solve(problem.equations)) for name, problem in problems.items()}


def _at(quotient, prime, point):
    """A (numerator, denominator) pair of coefficient lists at point modulo prime."""
    numerator, denominator = (sum(c * pow(point, k, prime) for k, c in enumerate(coeffs)) % prime
                              for coeffs in quotient)
    return numerator * pow(denominator, -1, prime) % prime


@pytest.mark.parametrize("name", ["prop2l", "sunrise", "bubble1m"])
@pytest.mark.parametrize("seed", [1, 2])
def test_the_relations_are_the_exact_ones_at_the_point(systems, name, seed):
    """Every integral of the system, targets or not, in a shuffled order: the exact relations
    (Problem.relations of ibpkit.solve's rows) evaluated at the same d modulo the same prime,
    and the masters that the targets need."""
    problem, rows = systems[name]
    rng = random.Random(seed)
    prime, point = random_prime_and_point(rng)
    wanted = list(problem.integrals)
    rng.shuffle(wanted)
    got = modular_relations(problem.equations, wanted, prime=prime, point=point)
    exact = problem.relations(rows, [problem.integrals[i] for i in wanted], form="integer")
    expected = {}
    for target in wanted:
        terms = {problem.index(m): _at(q, prime, point) for m, q in exact[problem.integrals[target]].items()}
        expected[target] = {m: c for m, c in terms.items() if c}
    assert got == expected
    masters = {problem.index(m) for m in problem.masters(rows)}
    assert {m for t in problem.targets for m in got[t]} == masters


def test_other_forms_of_the_same_data_give_the_same_relations(systems):
    """FlintPoly coefficients, tuples, a generator of targets with repeats, NumPy-like integers:
    checked and copied first, the same answer; nothing given is modified."""
    problem, _ = systems["bubble1m"]
    prime, point = random_prime_and_point(random.Random(3))
    targets = list(problem.targets)
    want = modular_relations(problem.equations, targets, prime=prime, point=point)

    class Index(int):  # an integer that is no exact int
        pass

    tuples = tuple({k: tuple(c) for k, c in eq.items()} for eq in problem.equations)
    before = copy.deepcopy(tuples)
    for equations, wanted in [(ibpkit.to_flint(problem.equations), targets),
                              (tuples, (t for t in targets + targets[:3])),
                              ([{Index(k): c for k, c in eq.items()} for eq in problem.equations],
                               [Index(t) for t in targets])]:
        assert modular_relations(equations, wanted, prime=Index(prime), point=point) == want
    assert tuples == before


def test_masters_and_vanishing_targets_of_a_small_system():
    """I0 = I1 = d I2 (I2 a master), I3 = 0; a target asked twice is answered once."""
    equations = [{1: [1], 2: [0, -1]}, {0: [1], 1: [-1]}, {3: [5]}, {0: [2], 1: [-2]}]
    assert modular_relations(equations, [3, 2, 1, 0, 1], prime=101, point=7) == {
        0: {2: 7}, 1: {2: 7}, 2: {2: 1}, 3: {}}
    # d = 0: I1 - d I2 loses its last term, so I1 = I0 = 0 there (a special point).
    assert modular_relations(equations, [0], prime=101, point=0) == {0: {}}


@pytest.mark.parametrize("arguments, error, message", [
    (dict(prime=100), ValueError, "must be a prime"),
    (dict(prime=2), ValueError, "must be a prime"),
    (dict(prime=2**63 + 29), ValueError, "must be a prime"),
    (dict(prime=101.0), TypeError, "integers"),
    (dict(point=101), ValueError, "the point must be from 0"),
    (dict(point=-1), ValueError, "the point must be from 0"),
    (dict(targets=[5]), ValueError, "target 5 is no integral"),
    (dict(targets=[2**31]), ValueError, "target 2147483648 is no integral"),
    (dict(targets=[True]), TypeError, "a target is an integral index"),
    (dict(targets="12"), TypeError, "targets are a list"),
    (dict(equations={0: [1]}), TypeError, "a system is a list of equations"),
    (dict(equations=[{0: [0.5]}]), TypeError, "not an integer"),
    (dict(equations=[{0: [1], 1: {2: 3}}]), TypeError, "equation 0"),
], ids=["composite", "two", "past-63-bits", "float-prime", "point-past-prime", "negative-point",
        "absent-target", "target-past-an-index", "bool-target", "string-targets", "dict-system",
        "float-coefficient", "dict-coefficients"])
def test_bad_input_raises_a_clear_error(arguments, error, message):
    call = dict(equations=[{0: [1], 1: [-1]}], targets=[0], prime=101, point=5) | arguments
    equations, targets = call.pop("equations"), call.pop("targets")
    with pytest.raises(error, match=message):
        modular_relations(equations, targets, **call)


def test_ctrl_c_stops_a_long_elimination():
    """One equation holding every integral and many that lead with the same one: an elimination
    of minutes, which KeyboardInterrupt (raised by a SIGPROF handler after 0.1 CPU seconds)
    ends."""
    n = 40_000
    equations = [{i: [1] for i in range(n + 1)}] + [{0: [1], j: [1], n: [j + 2]} for j in range(1, n)]

    def interrupted(*_):
        raise KeyboardInterrupt

    old = signal.signal(signal.SIGPROF, interrupted)
    try:
        with hang_guard(120), pytest.raises(KeyboardInterrupt):
            signal.setitimer(signal.ITIMER_PROF, 0.1)
            ibp_solver._modular_relations(equations, [0], 2**61 - 1, 12345)
    finally:
        signal.setitimer(signal.ITIMER_PROF, 0)
        signal.signal(signal.SIGPROF, old)
    assert modular_relations(equations[:1], [0], prime=101, point=1) == {0: {i: 100 for i in range(1, n + 1)}}
