"""FlintPoly: construction, printing, exact coefficients, copies, arithmetic via the core."""

import gc
import weakref

import pytest

import ibp_solver
from ibp_solver import FlintPoly


@pytest.mark.parametrize(
    "make",
    [FlintPoly, lambda: FlintPoly(0), lambda: FlintPoly([]), lambda: FlintPoly([0, 0, 0])],
    ids=["no-arg", "int-0", "empty-list", "zeros"],
)
def test_zero_polynomial_forms(make):
    p = make()
    assert p.get_coeffs() == []
    assert str(p) == repr(p) == "0"


@pytest.mark.parametrize(
    "arg, coeffs, text",
    [
        ([1, 0, 3], [1, 0, 3], "3*x^2+1"),
        ([5, 0, 0], [5], "5"),
        ([0, 0, 2], [0, 0, 2], "2*x^2"),
        ([1, 2, 1], [1, 2, 1], "x^2+2*x+1"),
        ([-2, -2], [-2, -2], "-2*x-2"),
        ([0, -1], [0, -1], "-x"),
        (-7, [-7], "-7"),
        (2**31 - 1, [2**31 - 1], str(2**31 - 1)),
        (-(2**31), [-(2**31)], str(-(2**31))),
        ([2**63 - 1, -(2**63)], [2**63 - 1, -(2**63)], f"{-(2**63)}*x+{2**63 - 1}"),
        (True, [1], "1"),
    ],
    ids=lambda v: repr(v)[:20],
)
def test_round_trip_and_text(arg, coeffs, text):
    p = FlintPoly(arg)
    assert p.get_coeffs() == coeffs
    assert all(type(c) is int for c in p.get_coeffs())
    assert str(p) == repr(p) == text


@pytest.mark.parametrize(
    "arg",
    [2**31, -(2**31) - 1, 1.0, [1.0], "12", [2**63], [-(2**63) - 1], None, [None], ["1"], b"12"],
    ids=repr,
)
def test_out_of_range_or_wrong_type_is_type_error(arg):
    with pytest.raises(TypeError):
        FlintPoly(arg)


def test_get_coeffs_returns_a_new_list_each_time():
    p = FlintPoly([1, 2])
    first = p.get_coeffs()
    first.append(99)
    assert p.get_coeffs() == [1, 2]


def test_list_of_polys_prints_bare_strings():
    assert str([FlintPoly([1, 1]), FlintPoly(0)]) == "[x+1, 0]"


def test_no_dynamic_attributes_but_subclassable():
    p = FlintPoly(1)
    with pytest.raises(AttributeError):
        p.value = 3

    class Mine(FlintPoly):
        pass

    assert Mine([0, 1]).get_coeffs() == [0, 1]


def _returned(coeffs):
    """A FlintPoly object made by the module for a result, of value coeffs."""
    pivot = {1: FlintPoly(1)}
    eq = {1: FlintPoly(1), 2: FlintPoly(coeffs), 3: FlintPoly(1)}
    return ibp_solver.replace_sint(1, [pivot, eq])[0][2]


MAKERS = {"constructed": FlintPoly, "returned": _returned}


@pytest.mark.parametrize("made", MAKERS)
def test_objects_never_change_after_construction(made):
    p = MAKERS[made]([0, 0, 0, 1])
    p.__init__([9])  # a second __init__ on a constructed object is ignored
    assert p.get_coeffs() == [0, 0, 0, 1]


@pytest.mark.parametrize("made", MAKERS)
def test_weak_references_end_with_the_object(made):
    p = MAKERS[made]([5, 1])
    ref = weakref.ref(p)
    assert ref() is p
    del p
    gc.collect()
    assert ref() is None


def test_python_face():
    assert FlintPoly.__doc__ is None
    assert "Returns the coefficients of the polynomial as a list, where the index is the exponent" in (
        FlintPoly.get_coeffs.__doc__
    )
    own = {n for n in vars(FlintPoly) if not n.startswith("_pybind11")}
    assert {"__init__", "__repr__", "__str__", "get_coeffs"} <= own
    assert not {"__add__", "__mul__", "__sub__", "__eq__", "__hash__", "__getstate__"} & own
    p, q = FlintPoly(1), FlintPoly(1)
    assert p != q and p == p  # identity comparison


@pytest.mark.parametrize(
    "n",
    [0, 1, -1, 2**31 - 1, -(2**31), 2**62 - 1, 2**62, -(2**62), 2**63 - 1, -(2**63)],
)
def test_boundary_coefficients_read_back(n):
    assert FlintPoly([0, n]).get_coeffs() == ([0, n] if n else [])
