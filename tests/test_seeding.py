"""The Laporta system made by the core (ibpkit._seeding, ibp_solver._Seeding)
against the one laporta makes in Python: the same equations in the same
order, the same numbering and targets, on families with symmetries of every
position and of the lines alone, numerators, masses, rational kinematics and
zero sectors; the families the core cannot hold left to Python; Ctrl-C
between its steps; bad input refused."""

import os
import signal
import types
from fractions import Fraction

import pytest

from ibpkit import Family, _seeding, families, laporta

ibp_solver = pytest.importorskip("ibp_solver")

BUILT_IN = families.FAMILIES

SYSTEMS = {
    "prop2l": (BUILT_IN["prop2l"].family, 3, 2),
    "prop3l": (BUILT_IN["prop3l"].family, 0, 1),
    "sunrise": (BUILT_IN["sunrise"].family, 4, 2),
    # symmetries of the lines alone, which skip seeds with numerator powers
    "sunrise with numerators": (
        Family(["l1", "l2"], ["p"], ["l1^2 + 1", "l2^2 + 1", "(l1 + l2 - p)^2 + 1"],
               numerators=["(l1 - p)^2", "(l2 - p)^2"], kinematics={"p^2": Fraction(1, 2)}), 2, 2),
    # masses and zero sectors
    "two-loop on shell": (
        Family(["l1", "l2"], ["p"], ["l1^2 + 1", "l2^2", "(l1 - p)^2", "(l2 - p)^2 + 1", "(l1 - l2)^2"],
               kinematics={"p^2": -1}), 2, 2),
    # rational kinematics: operators scaled by their denominators
    "one-loop box": (
        Family(["l"], ["p1", "p2", "p3"], ["l^2", "(l + p1)^2", "(l + p1 + p2)^2", "(l + p1 + p2 + p3)^2"],
               kinematics={"p1^2": 0, "p2^2": 0, "p3^2": 0, "p1*p2": 1, "p2*p3": Fraction(-1, 3),
                           "p1*p3": Fraction(-2, 3)}), 3, 1),
    "two tadpoles M=1/2 with a numerator": (
        Family(["l1", "l2"], [], ["l1^2 + 1/2", "l2^2 + 1/2"], numerators=["(l1 - l2)^2"]), 3, 2),
    "nothing seeded": (Family(["l"], [], ["l^2"]), 2, 0),  # scaleless: every sector is zero
}


def python_system(family, dots, power):
    return laporta._system(family, dots, power, family.zero_sectors(), laporta._moves(family), None)


def ordered(system):
    """Equations, integrals and targets with the order of every dict."""
    equations, integrals, targets = system
    return [list(eq.items()) for eq in equations], list(integrals.items()), targets


def _never(*args):
    raise AssertionError("the system is made in Python")


@pytest.mark.parametrize("name", SYSTEMS)
def test_the_core_makes_the_system_python_makes(monkeypatch, name):
    family, dots, power = SYSTEMS[name]
    reference = python_system(family, dots, power)
    assert (len(reference[0]) > 100) == (name != "nothing seeded")
    monkeypatch.setattr(laporta, "_system", _never)
    problem = family.generate(dots, power)
    assert ordered((problem.equations, problem.integrals, problem.targets)) == ordered(reference)


@pytest.mark.parametrize(
    "family, dots, power",
    [(Family(["k"], [], ["k^2 + " + "7" * 30]), 4, 0),  # coefficients past 64 bits
     (Family(["k"], ["q"], ["k^2", "(k + q)^2"], kinematics={"q^2": Fraction(1, 3**40)}), 3, 0),
     (Family(["k"], [], ["k^2 + 1"]), 3, 2**40)],  # a numerator power past what the core holds
    ids=["heavy mass", "tiny kinematics", "huge numerator power"],
)
def test_what_the_core_cannot_hold_is_made_in_python(family, dots, power):
    assert _seeding.system(family, dots, power, family.zero_sectors(), laporta._moves(family), laporta.MAX_SEEDS,
                           None, 100) is None
    problem = family.generate(dots, power)
    assert problem.equations and ordered((problem.equations, problem.integrals, problem.targets)) == ordered(
        python_system(family, dots, power))


@pytest.mark.parametrize("name, size", [("prop2l", 7), ("prop3l", 2)])
def test_top_seeds_give_a_smaller_system_with_the_same_relations(monkeypatch, name, size):
    """seeds="top" in the core and in the Python loop: the same system, with
    fewer equations than seeds="all" and the same integer relations for the
    same targets."""
    import ibpkit

    family = BUILT_IN[name].family
    dots, power = BUILT_IN[name].seed_bounds(size)
    # the top sectors: the non-zero sectors no other non-zero sector contains
    nonzero = [s for s in range(1 << family.n_lines) if s not in family.zero_sectors()]
    tops = {s for s in nonzero if not any(s != u and s & u == s for u in nonzero)}
    assert laporta._lowered(family, dots, power, "top")[0] == set(nonzero) - tops
    full = family.generate(dots, power)
    reference = laporta._system(family, dots, power, family.zero_sectors(), laporta._moves(family), None,
                                laporta._lowered(family, dots, power, "top"))
    with monkeypatch.context() as patch:
        patch.setattr(laporta, "_system", _never)
        top = family.generate(dots, power, seeds="top")
    assert ordered((top.equations, top.integrals, top.targets)) == ordered(reference)
    assert top.seeds == "top" and len(top.equations) < len(full.equations) / 2
    assert [top.integrals[t] for t in top.targets] == [full.integrals[t] for t in full.targets]
    relations = top.relations(ibpkit.solve(top.equations), form="integer")
    assert relations == full.relations(ibpkit.solve(full.equations), form="integer")


class _InterruptedSeeding:
    """ibp_solver._Seeding whose steps are counted, with Ctrl-C arriving during the second."""

    steps = 0

    def __init__(self, **arguments):
        self._seeding = ibp_solver._Seeding(**arguments)

    def __getattr__(self, name):
        return getattr(self._seeding, name)

    def expand(self, end):
        type(self).steps += 1
        if type(self).steps == 2:
            os.kill(os.getpid(), signal.SIGINT)  # pending while the core works
        self._seeding.expand(end)


def test_ctrl_c_stops_the_seeding_after_the_step_it_comes_in(monkeypatch):
    family, dots, power = SYSTEMS["prop2l"]
    monkeypatch.setattr(laporta, "_REPORT_EVERY", 100)
    monkeypatch.setattr(_seeding, "ibp_solver", types.SimpleNamespace(_Seeding=_InterruptedSeeding))
    reports = []
    with pytest.raises(KeyboardInterrupt):
        family.generate(dots, power, progress=lambda *report: reports.append(report))
    assert _InterruptedSeeding.steps == 2 and reports[-1][1] < reports[-1][2]
    monkeypatch.undo()
    assert ordered(laporta._seeding.system(family, dots, power, family.zero_sectors(), laporta._moves(family),
                                           laporta.MAX_SEEDS, None, 100)) == ordered(
        python_system(family, dots, power))


def _arguments(**changes):
    """The arguments of a small seeding (the bubble's operators), with changes."""
    family = BUILT_IN["bubble"].family
    arguments = dict(positions=2, lines=2, zero_line_sectors=bytes(m in family.zero_sectors() for m in range(4)),
                     operators=laporta._moves(family), symmetries=[], dots=2, numerator_power=0, max_seeds=100)
    return {**arguments, **changes}


@pytest.mark.parametrize(
    "changes, error, message",
    [
        (dict(positions=0), ValueError, r"^positions: expected 1 to 62, got 0"),
        (dict(lines=3), ValueError, r"^lines: expected 1 to 2, got 3"),
        (dict(zero_line_sectors=b"\0\0\0"), ValueError, r"one flag per mask of the lines, 4, got 3"),
        (dict(operators=[(0, [(2, [((), 1)])])]), ValueError, r"term is of position 2"),
        (dict(operators=[(0, [(0, [(((0, 2),), 1)])])]), ValueError, r"moves position 0 by 2"),
        (dict(operators=[(0, [(0, [(((5, 1),), 1)])])]), ValueError, r"moves position 5 by 1"),
        (dict(operators=[(0, [(0, [(((0, 1),) * 3, 1)])])]), ValueError, r"more moves than the 2 positions"),
        (dict(operators=[(2**63, [])]), TypeError, r"incompatible"),
        (dict(operators="no"), TypeError, r"incompatible"),
        (dict(symmetries=[[0, 0]]), ValueError, r"not a permutation"),
        (dict(symmetries=[[1, 0, 2]]), ValueError, r"not a permutation"),
        (dict(dots=-1), ValueError, r"dots and numerator power"),
        (dict(numerator_power=2**30), ValueError, r"dots and numerator power"),
        (dict(max_seeds=5), ValueError, r"the seeds would be more than 5"),
        (dict(lowered_sectors=b"\0"), ValueError, r"lowered sectors: expected none or one flag per mask"),
        (dict(lowered_sectors=b"\0\0\0\1", lowered_bounds=(3, 0)), ValueError, r"lowered bounds"),
        (dict(lowered_sectors=b"\0\0\0\1", lowered_bounds=(0, -1)), ValueError, r"lowered bounds"),
    ],
)
def test_a_bad_seeding_is_refused(changes, error, message):
    with pytest.raises(error, match=message):
        ibp_solver._Seeding(**_arguments(**changes))


def test_the_steps_go_in_order_and_coefficients_never_wrap():
    seeding = ibp_solver._Seeding(**_arguments())
    assert seeding.seeds == 6
    with pytest.raises(RuntimeError, match="not finished"):
        seeding.equations(0, 0)
    seeding.expand(2)
    for end in (1, 7):
        with pytest.raises(IndexError, match=f"the seeds end at {end}, not within 2 to 6"):
            seeding.expand(end)
    with pytest.raises(RuntimeError, match="4 seeds are not expanded"):
        seeding.finish()
    seeding.expand(6)
    seeding.finish()
    with pytest.raises(RuntimeError, match="finished"):
        seeding.finish()
    with pytest.raises(IndexError, match="equations 0 to 99 of"):
        seeding.equations(0, 99)
    assert seeding.equations(0, seeding.equation_count) == BUILT_IN["bubble"].family.generate(2, 0).equations
    # an operator's coefficient times an exponent past 64 bits
    huge = ibp_solver._Seeding(**_arguments(operators=[(0, [(0, [((), 2**62)])])]))
    with pytest.raises(OverflowError, match="passes 64 bits"):
        huge.expand(huge.seeds)
