"""A deliberately plain model of the five reduction functions.

Coefficients are polynomials held as lists of Python ints, lowest degree
first, with no zero at the top (the zero polynomial is []).  Nothing here is
clever: every step follows the definition of the algorithm literally, so the
compiled module can be checked against it term by term and byte by byte.
Each function that the module lets print returns its console output as a
string next to its result.
"""

from math import gcd as int_gcd


# --- polynomial arithmetic over Z -------------------------------------------

def trim(a):
    a = list(a)
    while a and a[-1] == 0:
        a.pop()
    return a


def mul(a, b):
    if not a or not b:
        return []
    out = [0] * (len(a) + len(b) - 1)
    for i, x in enumerate(a):
        for j, y in enumerate(b):
            out[i + j] += x * y
    return trim(out)


def sub(a, b):
    n = max(len(a), len(b))
    return trim([(a[i] if i < len(a) else 0) - (b[i] if i < len(b) else 0)
                 for i in range(n)])


def scale(a, c):
    return trim([c * x for x in a])


def content(a):
    g = 0
    for x in a:
        g = int_gcd(g, x)
    return g


def primitive(a):
    c = content(a)
    return [x // c for x in a] if c else []


def prem(a, b):
    """Pseudo-remainder of a by b (b non-zero)."""
    r = list(a)
    lb, db = b[-1], len(b) - 1
    while r and len(r) - 1 >= db:
        lr, shift = r[-1], len(r) - 1 - db
        r = sub(scale(r, lb), [0] * shift + scale(b, lr))
    return r


def poly_gcd(a, b):
    """Greatest common divisor in Z[x] with a positive leading coefficient."""
    if not a and not b:
        return []
    c = int_gcd(content(a), content(b))
    a, b = primitive(a), primitive(b)
    if len(a) < len(b):
        a, b = b, a
    while b:
        a, b = b, primitive(prem(a, b))
    g = scale(a, c)
    return scale(g, -1) if g[-1] < 0 else g


def div_exact(a, b):
    """Quotient of a by b, which must divide a exactly."""
    a = list(a)
    q = [0] * max(len(a) - len(b) + 1, 0)
    while a and len(a) >= len(b):
        shift = len(a) - len(b)
        c, rem = divmod(a[-1], b[-1])
        assert rem == 0, "inexact division"
        q[shift] = c
        a = sub(a, [0] * shift + scale(b, c))
    assert not a, "inexact division"
    return trim(q)


# --- the algorithms ----------------------------------------------------------

def _sorted(eq):
    return {k: eq[k] for k in sorted(eq)}


def replace_sint(s, ibps):
    if len(ibps) < 2:
        return []
    pivot = _sorted(ibps[0])
    u = pivot.get(s, [])
    out = []
    for eq in ibps[1:]:
        if s not in eq:
            out.append(_sorted(eq))
            continue
        e = dict(eq)
        q = e.pop(s)
        for k, pk in pivot.items():
            if k == s:
                continue
            if k in e:
                c = sub(mul(u, e[k]), mul(q, pk))
                if c:
                    e[k] = c
                else:
                    del e[k]
            else:
                e[k] = mul(mul(q, pk), [-1])
        for k in e:
            if k not in pivot:
                e[k] = mul(e[k], u)
        e = _sorted(e)
        if len(e) >= 2:
            keys = list(e)
            g = e[keys[0]]
            for k in keys[1:]:
                g = poly_gcd(g, e[k])
            if g:  # an all-zero combination is kept as it is
                e = {k: div_exact(c, g) for k, c in e.items()}
            out.append(e)
        elif len(e) == 1:
            out.append({next(iter(e)): [1]})
    return out


def ibps_to_blocks(ibps):
    grouped = {}
    for eq in ibps:
        if eq:
            grouped.setdefault(min(eq), []).append(_sorted(eq))
    return [(k, grouped[k]) for k in sorted(grouped, reverse=True)]


def gauss_fwd_elim(blocked_ibps, verbose=True):
    out = []
    total = len(blocked_ibps)
    blocks = [(k, list(eqs)) for k, eqs in blocked_ibps]
    while True:
        next_pass, count, done = [], 0, True
        for key, eqs in blocks:
            if len(eqs) <= 1:
                next_pass.extend(eqs)
                continue
            count += 1
            next_pass.append(eqs[0])
            next_pass.extend(replace_sint(key, eqs))
            done = False
        if verbose:
            out.append(f"\rBlocks left: {count} / {total}    ")
        blocks = ibps_to_blocks(next_pass)
        if done and all(len(eqs) <= 1 for _, eqs in blocks):
            break
    result = [(k, _sorted(eqs[0])) for k, eqs in blocks]
    if verbose:
        out.append("\n")
    return result, "".join(out)


def gauss_bwd_elim(fwd_ibps, verbose=True):
    out = []
    result = [(p, _sorted(eq)) for p, eq in fwd_ibps]
    n = len(result)
    for k in range(n):
        w = result[k][1]
        for i in range(k):
            reduced = replace_sint(result[i][0], [result[i][1], w])
            if reduced:
                w = reduced[0]
        result[k] = (result[k][0], w)
        if verbose:
            out.append(f"\rRows solved: {k + 1} / {n}    ")
    return result, "".join(out)


def solve_ibps(ibps, verbose=True):
    blocks = ibps_to_blocks(ibps)
    out = []
    if verbose:
        out.append(f"Performing forward elimination on {len(blocks)} blocks...\n")
    pivots, text = gauss_fwd_elim(blocks, verbose)
    out.append(text)
    if verbose:
        out.append(f"\nPerforming back substitution on {len(pivots)} rows...\n")
    result, text = gauss_bwd_elim(pivots, verbose)
    out.append(text)
    return result, "".join(out)
