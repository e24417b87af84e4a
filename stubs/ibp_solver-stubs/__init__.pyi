"""Symbolic IBP solver"""

# Type information for the compiled module ibp_solver, installed next to it as
# the stub-only package ibp_solver-stubs.
#
# Argument types describe what the bindings convert, kept to what a type
# checker can express safely:
# - integral indices and constants are C `int` (32-bit), coefficient list
#   elements C `long` (64-bit); both take any object with __index__ (int,
#   bool, numpy integers) and refuse floats, hence SupportsIndex.  Objects
#   with only __int__ (Fraction, Decimal) get through too, truncated, so the
#   stubs leave them out.  Dictionary keys are plain `int`, since Mapping is
#   invariant in its key type;
# - any sequence but str and bytes is accepted in place of a list (a type
#   checker cannot tell bytes from Sequence[int], so FlintPoly(b"...") passes
#   the checker and fails at run time), and any mapping in place of a dict;
# - a block or a row may be any two-item sequence; the stubs ask for a tuple.
# Results are always new lists, tuples and dicts.

from collections.abc import Callable, Mapping, Sequence
from typing import SupportsIndex, TypeAlias, overload


class _pybind11_type(type):
    """pybind11's metaclass of every class it binds."""

class FlintPoly(metaclass=_pybind11_type):
    """A polynomial with integer coefficients of any size, printed in x."""

    @overload
    def __init__(self) -> None:
        """The zero polynomial."""

    @overload
    def __init__(self, n: SupportsIndex, /) -> None:
        """The constant polynomial n, a signed 32-bit integer."""

    @overload
    def __init__(self, coeffs: Sequence[SupportsIndex], /) -> None:
        """The polynomial sum(coeffs[i] * x**i); elements are signed 64-bit integers."""

    def __repr__(self) -> str: ...
    def __str__(self) -> str: ...
    def get_coeffs(self) -> list[int]:
        """Returns the coefficients of the polynomial as a list, where the index is the exponent"""

# What the functions accept.
#: One equation: integral index -> coefficient.
_IbpIn: TypeAlias = Mapping[int, FlintPoly]
#: A block: its key and its equations.
_IbpBlockIn: TypeAlias = tuple[SupportsIndex, Sequence[_IbpIn]]
#: A pivot row: the integral the equation is solved for, and the equation.
_PivotIbpIn: TypeAlias = tuple[SupportsIndex, _IbpIn]

# What the functions return.
_Ibp: TypeAlias = dict[int, FlintPoly]
_IbpBlock: TypeAlias = tuple[int, list[_Ibp]]
_PivotIbp: TypeAlias = tuple[int, _Ibp]

def ibps_to_blocks(ibps: Sequence[_IbpIn], /) -> list[_IbpBlock]:
    """Groups IBP equations"""

def replace_sint(s: SupportsIndex, ibps: Sequence[_IbpIn], /) -> list[_Ibp]:
    """Replaces variables in the system"""

def gauss_fwd_elim(blocked_ibps: Sequence[_IbpBlockIn], verbose: bool = True) -> list[_PivotIbp]:
    """Forward elimination of Gauss"""

def gauss_bwd_elim(fwd_ibps: Sequence[_PivotIbpIn], verbose: bool = True) -> list[_PivotIbp]:
    """Back substitution of Gauss"""

def solve_ibps(ibps: Sequence[_IbpIn], verbose: bool = True) -> list[_PivotIbp]:
    """Performs the entire process of solving IBP equations"""

def _solve(
    ibps: Sequence[_IbpIn],
    *,
    progress: Callable[[str, int, int], object] | None = None,
    threads: SupportsIndex | str | None = None,
) -> list[_PivotIbp]:
    """solve_ibps(ibps, verbose=False), with progress(phase, done, total) called as the work goes on (phase 'forward' or 'back') and the given threads (None: IBP_SOLVER_THREADS)"""

class _Seeding(metaclass=_pybind11_type):
    """The IBP system of a family's seeds (see ibpkit.laporta): expand(end) the seeds in steps, finish(), then read equations(begin, end), integrals() and targets()"""

    def __init__(
        self,
        positions: SupportsIndex,
        lines: SupportsIndex,
        zero_line_sectors: bytes,
        operators: Sequence[
            tuple[
                SupportsIndex,
                Sequence[tuple[SupportsIndex, Sequence[tuple[Sequence[tuple[SupportsIndex, SupportsIndex]], SupportsIndex]]]],
            ]
        ],
        symmetries: Sequence[Sequence[SupportsIndex]],
        dots: SupportsIndex,
        numerator_power: SupportsIndex,
        max_seeds: SupportsIndex,
        lowered_sectors: bytes = ...,
        lowered_bounds: tuple[SupportsIndex, SupportsIndex] = ...,
    ) -> None: ...
    @property
    def seeds(self) -> int: ...
    @property
    def expanded(self) -> int: ...
    @property
    def equation_count(self) -> int: ...
    def expand(self, end: SupportsIndex) -> None:
        """The IBP equations of the seeds from the last expanded up to end"""
    def finish(self) -> None:
        """The symmetry equations, and the integrals numbered"""
    def equations(self, begin: SupportsIndex, end: SupportsIndex) -> list[dict[int, list[int]]]:
        """The equations [begin, end) as dicts {integral index: [c0, c1]} (c0 + c1 d, without trailing zeros)"""
    def integrals(self) -> dict[int, tuple[int, ...]]:
        """{index: exponent tuple} of every integral of the equations"""
    def targets(self) -> list[int]:
        """The indices of the targets, sorted"""

def _check_modular(
    equations: object, rows: object, prime: int, point: int, weight: int
) -> tuple[object, ...] | None:
    """ibpkit.verify's check of rows against equations, plain data both, at point modulo prime with the weights weight**n: a tuple (verdict, ...), or None for data not made of lists or tuples, dicts and ints (to be checked first)"""

def _modular_relations(
    equations: object, targets: object, prime: int, point: int
) -> dict[int, dict[int, int]] | None:
    """ibpkit's relations of targets modulo prime, with d at point: {target: {master: coefficient}} of the reduced equations, plain data, or None for data not made of lists or tuples, dicts and ints (to be checked first)"""
