"""The peers: what a user would run instead of the solver on the same system.

Both see the system as a matrix with one row per equation and one column per
integral, columns in ascending integral order, so the integral with the
smallest index is eliminated first, as in the solver, and the reduced rows
correspond one to one.
"""

from __future__ import annotations

import os
import shutil
import subprocess
from pathlib import Path

from bench.relations import Solution, from_matrix_rows, trim

HERE = Path(__file__).resolve().parent
FLINT_SOURCE = HERE / "flint_dense.cpp"
FLINT_BINARY = HERE / "build" / "flint_dense"

Equations = list[dict[int, list[int]]]


def columns_of(equations: Equations) -> list[int]:
    """The integrals of the system in ascending order (the matrix columns)."""
    cols = set()
    for eq in equations:
        cols.update(k for k, c in eq.items() if any(c))
    return sorted(cols)


# --- SymPy: sparse DomainMatrix over ZZ[d], fraction-free reduction ----------


def sympy_matrix(equations: Equations):
    """The system as a sparse DomainMatrix over ZZ[d], and its columns."""
    from sympy import ZZ, symbols
    from sympy.polys.matrices import DomainMatrix

    ring = ZZ[symbols("d")]
    cols = columns_of(equations)
    where = {k: j for j, k in enumerate(cols)}
    rows = {}
    for i, eq in enumerate(equations):
        row = {}
        for k, coeffs in eq.items():
            c = trim(coeffs)
            if c:
                row[where[k]] = ring.ring.from_list(c[::-1])
        if row:
            rows[i] = row
    return DomainMatrix(rows, (len(equations), len(cols)), ring), cols


def _poly_coeffs(element) -> list[int]:
    """Coefficients (constant term first) of an element of ZZ[d]."""
    coeffs = [0] * (element.degree() + 1) if element else []
    for (power,), c in element.terms():
        coeffs[power] = int(c)
    return coeffs


def sympy_rref(matrix):
    """Fraction-free reduced row echelon form of a sparse DomainMatrix.

    Uses rref_den (SymPy >= 1.13); older SymPy only offers rref over the
    field of fractions (see rref_over_fraction_field).
    Returns the reduced rows as a list of {column: element of ZZ[d]}.
    """
    if not hasattr(matrix, "rref_den"):
        return rref_over_fraction_field(matrix)
    reduced = matrix.rref_den()[0]
    return [dict(row) for _, row in sorted(reduced.to_sparse().rep.items())]


def rref_over_fraction_field(matrix):
    """Reduced rows over QQ(d), each cleared of its denominators, as a list
    of {column: element of ZZ[d]} (the fallback for SymPy 1.12)."""
    ring = matrix.domain
    field = ring.get_field()
    reduced, _ = matrix.convert_to(field).rref()
    rows = []
    for _, row in sorted(reduced.to_sparse().rep.items()):
        den = ring.one
        for value in row.values():
            den = ring.lcm(den, field.denom(value))
        rows.append({j: field.numer(v) * ring.exquo(den, field.denom(v)) for j, v in row.items()})
    return rows


def sympy_solution(rows, cols: list[int]) -> Solution:
    return from_matrix_rows(
        ({j: _poly_coeffs(v) for j, v in row.items()} for row in rows), cols
    )


# --- FLINT: dense fmpz_poly_mat_rref in a small C++ program -------------------


def flint_binary(build: bool = True) -> Path | None:
    """The FLINT peer program, compiled with g++ when missing or stale.

    Returns None when it is missing and cannot be built (no compiler).
    """
    fresh = FLINT_BINARY.exists() and FLINT_BINARY.stat().st_mtime >= FLINT_SOURCE.stat().st_mtime
    if fresh or not build:
        return FLINT_BINARY if FLINT_BINARY.exists() else None
    cxx = os.environ.get("CXX") or shutil.which("g++") or shutil.which("c++")
    if cxx is None:
        return None
    FLINT_BINARY.parent.mkdir(parents=True, exist_ok=True)
    subprocess.run(
        [cxx, "-O2", "-std=c++17", "-o", str(FLINT_BINARY), str(FLINT_SOURCE), "-lflint", "-lgmp"],
        check=True,
    )
    return FLINT_BINARY


def write_flint_input(equations: Equations, path: Path) -> list[int]:
    """Writes the system in the FLINT peer's text format; returns the columns."""
    cols = columns_of(equations)
    where = {k: j for j, k in enumerate(cols)}
    with open(path, "w") as out:
        out.write(f"{len(equations)} {len(cols)}\n")
        for eq in equations:
            terms = [(where[k], trim(c)) for k, c in sorted(eq.items())]
            terms = [(j, c) for j, c in terms if c]
            out.write(str(len(terms)))
            for j, c in terms:
                out.write(f" {j} {len(c)} " + " ".join(map(str, c)))
            out.write("\n")
    return cols


def _read_poly(tokens, pos: int) -> tuple[list[int], int]:
    n = int(tokens[pos])
    return [int(t) for t in tokens[pos + 1 : pos + 1 + n]], pos + 1 + n


def read_flint_output(path: Path, cols: list[int]) -> tuple[dict, Solution]:
    """Parses the FLINT peer's output: (figures, solution)."""
    with open(path) as f:
        lines = f.read().splitlines()
    figures = {}
    for line in lines[:3]:
        key, value = line.split()
        figures[key] = float(value) if key == "seconds" else int(value)
    rows = []
    for line in lines[4 : 4 + figures["rank"]]:
        tokens = line.split()
        pos, row = 1, {}
        for _ in range(int(tokens[0])):
            j = int(tokens[pos])
            row[j], pos = _read_poly(tokens, pos + 1)
        rows.append(row)
    return figures, from_matrix_rows(rows, cols)


def dense_bytes(n_rows: int, n_cols: int, equations: Equations) -> int:
    """A lower bound for the memory of the dense reduction.

    FLINT holds the input and the result as full matrices of fmpz_poly
    structs (24 bytes each, zero or not); the reduction fills every entry
    right of the pivots with a polynomial at least as long as the longest
    input coefficient, 8 bytes per coefficient.
    """
    longest = max((len(trim(c)) for eq in equations for c in eq.values()), default=1)
    return n_rows * n_cols * (2 * 24 + 8 * longest)
