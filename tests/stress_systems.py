"""Systems and helpers shared by the interrupt, leak, thread and scale tests."""

import os
import random

from ibp_solver import FlintPoly
from helpers import poly_mul


def random_system(seed, n_eqs, n_ints, terms=6, degree=1):
    """A dense random system: `n_eqs` equations over `n_ints` integrals, each
    with `terms` terms whose coefficients have the given degree in d.  With
    more integrals than equations the reduced rows keep several integrals
    each, and their coefficients grow with every elimination."""
    rng = random.Random(seed)
    system = []
    for _ in range(n_eqs):
        keys = rng.sample(range(n_ints), terms)
        system.append({
            k: FlintPoly([rng.randint(-5, 5) for _ in range(degree)] + [rng.choice([1, -1, 2])])
            for k in keys
        })
    return system


def triangular_rows(seed, n_rows, n_masters, terms=6):
    """Rows as forward elimination leaves them: pivots n_rows - 1 down to 0,
    each row holding its pivot and `terms` random larger integrals, pivots
    of earlier rows or masters.  Back substitution fills the rows up with
    masters and lets their coefficients grow."""
    rng = random.Random(seed)

    def coeff():
        return FlintPoly([rng.randint(-5, 5), rng.choice([1, -1, 2])])

    rows = []
    for pivot in range(n_rows - 1, -1, -1):
        later = range(pivot + 1, n_rows + n_masters)
        keys = rng.sample(later, min(terms, len(later)))
        rows.append((pivot, {pivot: coeff(), **{k: coeff() for k in keys}}))
    return rows


def snapshot(value):
    """Everything a call could change in a nested argument: types, order,
    lengths, keys, object identities and the polynomial values."""
    if isinstance(value, FlintPoly):
        return ("poly", id(value), str(value))
    if isinstance(value, dict):
        return ("dict", id(value), [(k, snapshot(v)) for k, v in value.items()])
    if isinstance(value, (list, tuple)):
        return (type(value).__name__, id(value), [snapshot(v) for v in value])
    return (type(value).__name__, value)


def as_text(result):
    """A result with every polynomial printed: equal texts mean equal results."""
    return repr(result)


def _masters(i, base, n_masters):
    """The two distinct master integrals of block i."""
    m1 = base + i % n_masters
    m2 = base + (i * 7 + 1) % n_masters
    if m2 == m1:
        m2 = base + (i + 1) % n_masters
    return m1, m2


def scale_system(n_blocks, n_masters=1000):
    """A system of 11 * n_blocks terms whose reduction is cheap.

    For every i in range(n_blocks) there are three equations:
      - a "top" equation in integral i, integral n_blocks + i and two masters;
      - the same equation times (d + 1 + i % 5), which the forward pass
        cancels completely against the first;
      - a "middle" equation in integral n_blocks + i and two masters.
    Masters are the integrals from 2 * n_blocks on; they are no row's pivot.
    Forward elimination needs one reducing pass; back substitution only has
    to put each middle row into its top row.
    """
    base = 2 * n_blocks
    system = []
    for i in range(n_blocks):
        m1, m2 = _masters(i, base, n_masters)
        top = {i: [1, 1], n_blocks + i: [1], m1: [0, 2], m2: [-1]}
        factor = [1 + i % 5, 1]
        system.append({k: FlintPoly(c) for k, c in top.items()})
        system.append({k: FlintPoly(poly_mul(c, factor)) for k, c in top.items()})
        system.append({n_blocks + i: FlintPoly([2, 1]), m2: FlintPoly(1), m1: FlintPoly(3)})
    return system


def check_scale_solution(rows, n_blocks, n_masters=1000):
    """Compares the reduction of scale_system(n_blocks) with its known form:
    one row per top and middle integral, in decreasing pivot order, each
    relating its pivot to its two masters only."""
    base = 2 * n_blocks
    assert len(rows) == base
    for pivot, eq in rows:
        i = pivot % n_blocks
        m1, m2 = _masters(i, base, n_masters)
        coeffs = {k: c.get_coeffs() for k, c in eq.items()}
        if pivot < n_blocks:  # top row, its middle integral substituted
            expected = {pivot: [2, 3, 1], m1: [-3, 4, 2], m2: [-3, -1]}
        else:
            expected = {pivot: [2, 1], m1: [3], m2: [1]}
        assert coeffs == expected, (pivot, coeffs)
        assert list(eq) == sorted(eq)
    assert [p for p, _ in rows] == list(range(base - 1, -1, -1))


def rss_bytes():
    """Resident memory of this process, from /proc/self/statm."""
    with open("/proc/self/statm") as f:
        pages = int(f.read().split()[1])
    return pages * os.sysconf("SC_PAGE_SIZE")
