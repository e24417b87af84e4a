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

The polynomials of a sector are those of the whole family with the Feynman
parameters of the other lines set to zero, so the monomials of G of a sector
are the monomials of G of all the lines that hold no other line; and a sector
below a zero sector is zero (w restricted to it grades its monomials, a subset
of the larger sector's).  ``zero_line_sectors`` uses both to decide every
sector without computing each sector's polynomials or testing each in turn.
"""

from __future__ import annotations

from fractions import Fraction
from collections.abc import Callable
from itertools import permutations
from math import gcd
from typing import Any

from ._linear import reduce_rows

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
    reduce_rows(rows, nvars)
    # Inconsistent exactly when a row reads 0 = non-zero.
    return all(any(x != 0 for x in row[:-1]) or row[-1] == 0 for row in rows)


def sector_is_zero(family: Any, sector: tuple[int, ...]) -> bool:
    """The zero sector rule of this module (see the module docstring)."""
    if not sector:
        return True
    u, f = symanzik(family, sector)
    g = _add(u, f)
    return _has_affine_grading(sorted(g), len(sector))


def _graded(points: list[tuple[tuple[int, int], ...]], width: int) -> bool:
    """_has_affine_grading over ints, for points given sparse as ((k, e), ...).

    The rows (alpha, 1) that are needed go into reduced echelon form, whose
    solution with the free entries 0 is a candidate w (kept as W / den, W
    ints).  A point that W grades is set aside without any reduction, and
    checked again against each later candidate; a point it does not grade
    either joins the rows or reduces to (0, ..., 0, c != 0): no w exists.
    """
    rows: list[list[int]] = []  # reduced echelon form, the last entry the right side
    pivots: list[int] = []
    scaled = [0] * width
    den = 0  # no candidate yet
    queue = points
    while True:
        waiting: list[tuple[tuple[int, int], ...]] = []
        changed = False
        for pt in queue:
            if den and sum(scaled[k] * e for k, e in pt) == den:
                waiting.append(pt)
                continue
            row = [0] * (width + 1)
            for k, e in pt:
                row[k] = e
            row[width] = 1
            for c, b in zip(pivots, rows):
                x = row[c]
                if x:
                    p = b[c]
                    row = [p * r - x * y for r, y in zip(row, b)]
            lead = next((c for c in range(width + 1) if row[c]), None)
            if lead is None:
                continue
            if lead == width:
                return False
            g = 0
            for x in row:
                g = gcd(g, x)
            if row[lead] < 0:
                g = -g
            row = [x // g for x in row]
            for i, b in enumerate(rows):
                x = b[lead]
                if x:
                    b = [row[lead] * y - x * r for y, r in zip(b, row)]
                    g = 0
                    for y in b:
                        g = gcd(g, y)
                    if b[pivots[i]] < 0:
                        g = -g
                    rows[i] = [y // g for y in b]
            rows.append(row)
            pivots.append(lead)
            # the candidate: w_c = right side / pivot entry, over a common denominator
            den = 1
            for c, b in zip(pivots, rows):
                den = den * b[c] // gcd(den, b[c])
            scaled = [0] * width
            for c, b in zip(pivots, rows):
                scaled[c] = b[width] * (den // b[c])
            changed = True
        if not changed:
            return True
        queue = waiting


def zero_line_sectors(family: Any, progress: Callable[[int, int], None] | None = None) -> set[int]:
    """Bit masks (bit k = line k) of the sectors of the lines that the zero
    sector rule finds zero: the same answer as ``sector_is_zero`` sector by sector.

    Sectors are walked upwards (every sector after those below it): one with
    a non-zero sector below it is non-zero; the others are decided on the
    monomials of G of all the lines that they hold, read from a bit set per
    line, with no further arithmetic when those monomials are all of one
    degree (of U alone or of F alone: w = (1/degree, ...) grades them).
    ``progress(done, total)`` is called now and then with the sectors decided.
    """
    n = family.n_lines
    u, f = symanzik(family, tuple(range(n)))
    points = sorted(_add(u, f))
    degree = [sum(pt) for pt in points]
    sparse = [tuple((k, e) for k, e in enumerate(pt) if e) for pt in points]
    every = (1 << len(points)) - 1
    # used[k]: the monomials holding x_k; of_degree[g]: the monomials of degree g > 0
    used = [0] * n
    of_degree: dict[int, int] = {}
    for i, pt in enumerate(points):
        for k, e in enumerate(pt):
            if e:
                used[k] |= 1 << i
        if degree[i] > 0:
            of_degree[degree[i]] = of_degree.get(degree[i], 0) | 1 << i
    homogeneous = list(of_degree.values())
    # the monomials holding any line of a mask, from tables over 8 lines at a time
    chunks = []
    for start in range(0, n, 8):
        width = min(8, n - start)
        table = [0] * (1 << width)
        for m in range(1, 1 << width):
            low = m & -m
            table[m] = table[m ^ low] | used[start + low.bit_length() - 1]
        chunks.append((start, (1 << width) - 1, table))

    def _sector_graded(mask: int) -> bool:
        held = every
        outside = ~mask
        for start, bits, table in chunks:
            held &= ~table[outside >> start & bits]
        if held == 0 or any(held & ~same == 0 for same in homogeneous):
            return True  # no monomial (G = 0) or all of one degree
        found = bin(held)[:1:-1]  # bit i of held at position i
        sub = []
        i = found.find("1")
        while i >= 0:
            sub.append(sparse[i])
            i = found.find("1", i + 1)
        return _graded(sub, n)

    # Sets of sectors are ints with bit `mask` for sector `mask`.  level[s]:
    # the sectors of s lines; without[k]: the sectors without line k.
    total = 1 << n
    level = [1]  # the empty sector
    for k in range(n):
        # the sectors of the first k + 1 lines: those of the first k, with line k or without
        level = [a | b << (1 << k) for a, b in zip(level + [0], [0] + level)]
    without = []
    for k in range(n):
        pattern, span = (1 << (1 << k)) - 1, 1 << (k + 1)
        while span < total:
            pattern |= pattern << span
            span *= 2
        without.append(pattern)
    nonzero = 0
    done = 1
    for size in range(1, n + 1):
        if progress is not None:
            progress(done, total)
        # above a non-zero sector of one line less: non-zero
        above = 0
        for k in range(n):
            above |= (nonzero & without[k]) << (1 << k)
        nonzero |= above & level[size]
        rest = level[size] & ~above
        found = bytearray(total // 8 + 1)
        bits = bin(rest)[:1:-1]  # bit i of rest at position i
        mask = bits.find("1")
        while mask >= 0:
            if not _sector_graded(mask):
                found[mask >> 3] |= 1 << (mask & 7)
            mask = bits.find("1", mask + 1)
        nonzero |= int.from_bytes(found, "little")
        done += level[size].bit_count()
    bits = bin(((1 << total) - 1) & ~nonzero)[:1:-1]
    zero = {mask for mask, bit in enumerate(bits) if bit == "1"}
    if progress is not None:
        progress(total, total)
    return zero
