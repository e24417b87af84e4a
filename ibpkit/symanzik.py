"""Symanzik polynomials of a sector and the rule that decides which sectors vanish.

A sector is a set of propagators raised to positive powers.  Its integrals are
scaleless, hence zero in dimensional regularisation, exactly when the
Lee-Pomeransky polynomial G = U + F of the sector admits a rescaling of its
Feynman parameters x_k -> lambda^(w_k) x_k under which G -> lambda * G
(R. N. Lee, A. A. Pomeransky, JHEP 11 (2013) 165; the criterion used by
LiteRed to find zero sectors).  In terms of the monomials of G this is a
linear condition: the zero sector rule is

    a sector is zero  <=>  there is a rational vector w with  w . alpha = 1
                          for every exponent vector alpha of a monomial of G.

A sector whose lines leave a loop momentum unconstrained has U = 0 (hence
G = 0) and is zero by the same rule (the condition holds vacuously).

Polynomials in the Feynman parameters are dicts {exponent tuple: Fraction}.
"""

from __future__ import annotations

from fractions import Fraction
from itertools import permutations
from typing import Any

Poly = dict[tuple[int, ...], Fraction]


def _accumulate(out: Poly, mono: tuple[int, ...], c: Fraction) -> None:
    """out[mono] += c, keeping no zero coefficients."""
    v = out.get(mono, Fraction(0)) + c
    if v:
        out[mono] = v
    else:
        out.pop(mono, None)


def _add(a: Poly, b: Poly, sign: int = 1) -> Poly:
    out = dict(a)
    for mono, c in b.items():
        _accumulate(out, mono, sign * c)
    return out


def _mul(a: Poly, b: Poly) -> Poly:
    out: Poly = {}
    for ma, ca in a.items():
        for mb, cb in b.items():
            _accumulate(out, tuple(x + y for x, y in zip(ma, mb)), ca * cb)
    return out


def _perm_sign(perm: tuple[int, ...]) -> int:
    sign = 1
    seen = [False] * len(perm)
    for i in range(len(perm)):
        if seen[i]:
            continue
        j, length = i, 0
        while not seen[j]:
            seen[j] = True
            j = perm[j]
            length += 1
        if length % 2 == 0:
            sign = -sign
    return sign


def _det(m: list[list[Poly]], nvars: int) -> Poly:
    """Leibniz determinant; the matrices here are at most 3 x 3."""
    n = len(m)
    total: Poly = {}
    for perm in permutations(range(n)):
        term: Poly = {(0,) * nvars: Fraction(1)}
        for i in range(n):
            term = _mul(term, m[i][perm[i]])
            if not term:
                break
        if term:
            total = _add(total, term, _perm_sign(perm))
    return total


def _minor(m: list[list[Poly]], row: int, col: int) -> list[list[Poly]]:
    return [[m[i][j] for j in range(len(m)) if j != col] for i in range(len(m)) if i != row]


def symanzik(family: Any, sector: tuple[int, ...]) -> tuple[Poly, Poly]:
    """U and F of the sector (propagator positions in `sector`), Euclidean signs.

    sum_k x_k D_k = l^T A l + 2 B . l + C,   U = det A,
    F = U C - sum_ij adj(A)_ij (B_i . B_j),   both with non-negative monomials
    for Euclidean kinematics.
    """
    nl = len(family.loops)
    ne = len(family.externals)
    nv = len(sector)

    def var(v: int) -> Poly:
        e = [0] * nv
        e[v] = 1
        return {tuple(e): Fraction(1)}

    def scale(p: Poly, c: int | Fraction) -> Poly:
        return {m: c * v for m, v in p.items()} if c else {}

    a: list[list[Poly]] = [[{} for _ in range(nl)] for _ in range(nl)]
    b: list[list[Poly]] = [[{} for _ in range(ne)] for _ in range(nl)]
    c: Poly = {}
    for v, k in enumerate(sector):
        mom = family.momenta[k]
        x = var(v)
        loop, ext = mom[:nl], mom[nl:]
        for i in range(nl):
            for j in range(nl):
                a[i][j] = _add(a[i][j], scale(x, loop[i] * loop[j]))
            for e in range(ne):
                b[i][e] = _add(b[i][e], scale(x, loop[i] * ext[e]))
        const = family.masses[k] + sum(
            ext[e] * ext[f] * family.gram[e][f] for e in range(ne) for f in range(ne)
        )
        c = _add(c, scale(x, const))

    u = _det(a, nv)
    f = _mul(u, c)
    for i in range(nl):
        for j in range(nl):
            cof = _det(_minor(a, j, i), nv) if nl > 1 else {(0,) * nv: Fraction(1)}
            if (i + j) % 2:
                cof = scale(cof, -1)
            bb: Poly = {}
            for e in range(ne):
                for g in range(ne):
                    bb = _add(bb, scale(_mul(b[i][e], b[j][g]), family.gram[e][g]))
            f = _add(f, _mul(cof, bb), -1)
    return u, f


def _has_affine_grading(points: list[tuple[int, ...]], nvars: int) -> bool:
    """True when some rational w has w . alpha = 1 for every point alpha."""
    rows = [[Fraction(x) for x in pt] + [Fraction(1)] for pt in points]
    rank_row = 0
    for col in range(nvars):
        piv = next((r for r in range(rank_row, len(rows)) if rows[r][col] != 0), None)
        if piv is None:
            continue
        rows[rank_row], rows[piv] = rows[piv], rows[rank_row]
        pr = rows[rank_row]
        for r in range(len(rows)):
            if r != rank_row and rows[r][col] != 0:
                f = rows[r][col] / pr[col]
                rows[r] = [x - f * y for x, y in zip(rows[r], pr)]
        rank_row += 1
    # Inconsistent exactly when a row reads 0 = non-zero.
    return all(any(x != 0 for x in row[:-1]) or row[-1] == 0 for row in rows)


def sector_is_zero(family: Any, sector: tuple[int, ...]) -> bool:
    """The zero sector rule of this module (see the module docstring)."""
    if not sector:
        return True
    u, f = symanzik(family, sector)
    g = _add(u, f)
    return _has_affine_grading(sorted(g), len(sector))
