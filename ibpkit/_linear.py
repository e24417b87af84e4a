"""Gauss-Jordan elimination over the rationals."""

from __future__ import annotations

from fractions import Fraction


def reduce_rows(rows: list[list[Fraction]], columns: int) -> list[int]:
    """Brings ``rows`` to reduced echelon form on their first ``columns`` columns, in place.

    Returns the pivot columns, in order: row i (i below their count) has 1
    in the i-th pivot column and 0 in every other pivot column; the rows
    after those are 0 in the first ``columns`` columns.  Columns past
    ``columns`` (the right side, an identity beside a matrix) are carried
    along with the row operations.
    """
    n = len(rows)
    pivots: list[int] = []
    r = 0
    for c in range(columns):
        piv = next((i for i in range(r, n) if rows[i][c] != 0), None)
        if piv is None:
            continue
        rows[r], rows[piv] = rows[piv], rows[r]
        pv = rows[r][c]
        rows[r] = [x / pv for x in rows[r]]
        for i in range(n):
            if i != r and rows[i][c] != 0:
                f = rows[i][c]
                rows[i] = [x - f * y for x, y in zip(rows[i], rows[r])]
        pivots.append(c)
        r += 1
    return pivots
