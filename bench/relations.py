"""Reduced relations in a solver-independent form, and the check that two
solvers reduced a system to the same relations.

A solution is a dict {pivot integral: {integral: coefficients}}, with the
coefficients of every polynomial in d listed from the constant term up as
Python ints and zero coefficients left out.  Each row relates its pivot to
integrals that are no row's pivot.  Two rows for the same pivot state the same
relation when they are proportional over Q(d): for every integral k,
c_k * r_pivot == r_k * c_pivot as polynomials.
"""

from __future__ import annotations

Poly = list[int]
Solution = dict[int, dict[int, Poly]]


def trim(coeffs) -> Poly:
    """The coefficient list without trailing zeros (the zero polynomial is [])."""
    out = [int(c) for c in coeffs]
    while out and out[-1] == 0:
        out.pop()
    return out


def from_solver(rows) -> Solution:
    """Converts the result of solve_ibps (or gauss_bwd_elim) into a Solution."""
    solution: Solution = {}
    for pivot, eq in rows:
        row = {}
        for k, poly in eq.items():
            coeffs = trim(poly.get_coeffs())
            if coeffs:
                row[int(k)] = coeffs
        solution[int(pivot)] = row
    return solution


def from_matrix_rows(rows, columns: list[int]) -> Solution:
    """Converts rows of a reduced row echelon form into a Solution.

    `rows` is an iterable of {column: coefficients}; `columns[j]` is the
    integral of column j.  The pivot of a row is its first non-zero column.
    """
    solution: Solution = {}
    for row in rows:
        entries = {columns[j]: trim(c) for j, c in row.items()}
        entries = {k: c for k, c in entries.items() if c}
        if entries:
            solution[min(entries)] = entries
    return solution


def _value(coeffs: Poly, shift: int) -> int:
    """The polynomial evaluated at 2**shift (Horner with shifts)."""
    value = 0
    for c in reversed(coeffs):
        value = (value << shift) + c
    return value


def _max_bits(row: dict[int, Poly]) -> tuple[int, int]:
    bits = max((abs(c).bit_length() for p in row.values() for c in p), default=0)
    length = max((len(p) for p in row.values()), default=0)
    return bits, length


def same_relation(ours: dict[int, Poly], theirs: dict[int, Poly], pivot: int) -> str | None:
    """None when the two rows are proportional over Q(d), else the reason.

    Equality of the cross products is decided exactly by evaluating both sides
    at d = 2**B, with B chosen so that every coefficient of the difference of
    the products lies strictly inside (-2**(B-1), 2**(B-1)); such a polynomial
    vanishes at 2**B only if it is zero.
    """
    if set(ours) != set(theirs):
        only_ours = sorted(set(ours) - set(theirs))
        only_theirs = sorted(set(theirs) - set(ours))
        return f"different integrals: only ours {only_ours[:5]}, only theirs {only_theirs[:5]}"
    if pivot not in ours:
        return "pivot integral missing from the row"
    bits_o, len_o = _max_bits(ours)
    bits_t, len_t = _max_bits(theirs)
    shift = bits_o + bits_t + max(len_o, len_t).bit_length() + 2
    op = _value(ours[pivot], shift)
    tp = _value(theirs[pivot], shift)
    for k in sorted(ours):
        if _value(ours[k], shift) * tp != _value(theirs[k], shift) * op:
            return f"coefficient of integral {k} differs"
    return None


def compare(ours: Solution, theirs: Solution, limit: int = 5) -> list[str]:
    """Every disagreement between two solutions (at most `limit`), [] if none."""
    problems = []
    if set(ours) != set(theirs):
        missing = sorted(set(ours) - set(theirs))
        extra = sorted(set(theirs) - set(ours))
        problems.append(
            f"pivots differ: {len(missing)} only ours {missing[:5]}, "
            f"{len(extra)} only theirs {extra[:5]}"
        )
    for pivot in sorted(set(ours) & set(theirs)):
        if len(problems) >= limit:
            break
        reason = same_relation(ours[pivot], theirs[pivot], pivot)
        if reason is not None:
            problems.append(f"row of pivot {pivot}: {reason}")
    return problems
