"""ibpkit: installed with the module, plain data in and out, integers only."""

import gc
import os
import random
import subprocess
import sys
from decimal import Decimal
from fractions import Fraction
from pathlib import Path

import pytest
import sympy

import ibp_solver
import ibpkit
import reference as ref

ROOT = Path(__file__).resolve().parent.parent


def test_installed_beside_the_module_and_importable_outside_the_repository(tmp_path):
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    code = (
        "import os, ibp_solver, ibpkit, ibpkit.families; "
        "print(ibpkit.__file__); print(ibp_solver.__file__); "
        "print(os.path.isfile(os.path.join(os.path.dirname(ibpkit.__file__), 'py.typed')))"
    )
    out = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env,
                         capture_output=True, text=True, check=True).stdout.split()
    kit, module, typed = Path(out[0]), Path(out[1]), out[2]
    assert ROOT not in kit.parents, "ibpkit imported from the repository, not the install"
    assert kit.parent.parent == module.parent and typed == "True"


def _random_equations(rng, bits):
    return [
        {rng.randrange(-40, 40): [rng.randint(-(1 << bits), 1 << bits) for _ in range(rng.randint(1, 4))]
         for _ in range(rng.randint(1, 5))}
        for _ in range(12)
    ]


@pytest.mark.parametrize("bits", [3, 62, 63, 64, 200, 3000])
def test_equations_of_any_size_round_trip_and_solve_as_the_reference_does(bits):
    rng = random.Random(bits)
    equations = _random_equations(rng, bits)
    equations[0][7] = [-(1 << 63), 1 << 63, 0, 0]  # the edges of a word, and trailing zeros
    before = repr(equations)
    trimmed = [{k: ref.trim(c) for k, c in eq.items()} for eq in equations]
    flint = ibpkit.to_flint(equations)
    assert ibpkit.from_flint(flint) == trimmed
    rows = ibpkit.rows_from_flint(ibp_solver.solve_ibps(flint, verbose=False))
    expected, _ = ref.solve_ibps(trimmed, verbose=False)
    assert rows == [(p, dict(sorted(eq.items()))) for p, eq in expected]
    assert all(type(p) is int and type(c) is list for p, eq in rows for c in eq.values())
    assert ibpkit.rows_from_flint(ibpkit.rows_to_flint(rows)) == rows
    assert repr(equations) == before


def test_integers_of_other_types_are_taken_as_ints():
    np = pytest.importorskip("numpy")
    (eq,) = ibpkit.check_equations([{np.int32(3): (np.int64(-2), sympy.Integer(5))}])
    assert eq == {3: [-2, 5]} and all(type(x) is int for x in [*eq, *eq[3]])


class _SameIndex:
    def __init__(self, tag):
        self.tag = tag

    def __index__(self):
        return 4


@pytest.mark.parametrize(
    "equations, exc, message",
    [
        ([{1: [1]}, {7: [0, Fraction(7, 2)]}], TypeError, r"equation 1, index 7: the coefficient of d\^1 .*Fraction"),
        ([{1: [1]}, {7: [Decimal("2.9")]}], TypeError, r"equation 1, index 7: .*Decimal"),
        ([{1: [1]}, {7: [2.0]}], TypeError, r"equation 1, index 7: .*float"),
        ([{1: [1]}, {7: [sympy.Rational(7, 3)]}], TypeError, r"equation 1, index 7: .*Rational"),
        ([{7: [1, True]}], TypeError, r"equation 0, index 7: .*bool"),
        ([{7: ["3"]}], TypeError, r"equation 0, index 7: .*str"),
        ([{7: 3}], TypeError, r"equation 0, index 7: coefficients are a list of ints, lowest degree first, not an int"),
        ([{7: ibp_solver.FlintPoly(3)}], TypeError, r"equation 0, index 7: coefficients are a list"),
        ([{Fraction(7, 1): [1]}], TypeError, r"equation 0: an index .*Fraction"),
        ([{True: [1]}], TypeError, r"equation 0: an index .*bool"),
        ([{1 << 31: [1]}], ValueError, r"equation 0: index 2147483648 is outside"),
        ([{_SameIndex(1): [1], _SameIndex(2): [2]}], ValueError, "equation 0: two keys are index 4"),
        ([[(1, [1])]], TypeError, "equation 0: an equation is a dict"),
        ({1: [1]}, TypeError, "a system is a list of equations"),
        (iter([{1: [1]}]), TypeError, "a system is a list of equations"),
    ],
    ids=["fraction", "decimal", "float", "sympy-rational", "bool", "str", "bare-int", "flintpoly",
         "fraction-index", "bool-index", "index-range", "same-index", "not-a-dict", "dict-system",
         "iterator-system"],
)
def test_non_integers_and_malformed_equations_are_named(equations, exc, message):
    with pytest.raises(exc, match=f"^system 'box'(, |: ){message}"):
        ibpkit.to_flint(equations, system="box")
    with pytest.raises(exc):
        ibpkit.check_equations(equations)


@pytest.mark.parametrize("collecting", [True, False], ids=["gc-on", "gc-off"])
def test_conversions_leave_the_garbage_collector_as_they_found_it(collecting):
    # The conversions pause the cyclic collector while they build their many
    # small objects: a failure half-way must not leave it off, and a caller's
    # own pause must not be ended by them.
    good = [{1: [1, 2]}, {2: [1 << 100]}]
    try:
        (gc.enable if collecting else gc.disable)()
        rows = ibp_solver.solve_ibps(ibpkit.to_flint(good), verbose=False)
        assert ibpkit.rows_from_flint(rows) and gc.isenabled() is collecting
        assert ibpkit.from_flint(ibpkit.to_flint(good)) == good and gc.isenabled() is collecting
        for bad in ([{1: [1]}, {7: [2.0]}], [{1 << 31: [1]}]):
            with pytest.raises((TypeError, ValueError)):
                ibpkit.to_flint(bad)
            assert gc.isenabled() is collecting
    finally:
        gc.enable()


def test_flintpoly_truncates_what_the_plain_path_refuses():
    # The module's own conversion table: objects with __int__ are cut (the API reference says so).
    assert ibp_solver.FlintPoly([Fraction(1, 2), Fraction(7, 2)]).get_coeffs() == [0, 3]
    with pytest.raises(TypeError):
        ibpkit.to_flint([{1: [Fraction(1, 2), Fraction(7, 2)]}])
