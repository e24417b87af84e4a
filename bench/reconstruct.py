"""Points and time of ibpkit.reconstruct on random rational functions of d and the symbols.

For each shape (number of symbols, total degrees of numerator and denominator in the symbols,
degrees in d, number of keys) a Reconstruction runs against a stand-in for the point solves: every
d-coefficient of every key is a dense random polynomial in the symbols, with 60-bit integer
coefficients, or 60-bit over 40-bit rationals each with its own denominator (a worst case: the
values at a point then carry the product of all those denominators).  Recorded: the points used, beside the fewest the method can use (one per
unknown coefficient of a dense function, plus the agreeing point and the checks) and beside plain
Cuyt-Lee (every line solved for all its pieces); the CPU seconds spent in the reconstruction itself
(the stand-in's evaluation left out), in total and per point.

    python -m bench.reconstruct [--quick] [--out bench/results/reconstruct.json]
"""

from __future__ import annotations

import argparse
import json
import random
import time
from fractions import Fraction
from math import comb
from pathlib import Path

from ibpkit.reconstruct import RationalFunction, Reconstruction

# (symbols, numerator degree, denominator degree, d degree of numerator, of denominator, keys, batch,
#  coefficients: "int" 60-bit integers, "rational" 60-bit over 40-bit rationals, each its own denominator)
Shape = tuple[int, int, int, int, int, int, int, str]
SHAPES: list[Shape] = [
    (1, 8, 8, 20, 6, 4, 1, "int"),
    (1, 8, 8, 20, 6, 4, 1, "rational"),
    (1, 8, 2, 20, 6, 4, 8, "int"),
    (2, 4, 4, 4, 2, 4, 1, "int"),
    (2, 8, 8, 4, 2, 2, 1, "int"),
    (2, 8, 8, 4, 2, 2, 1, "rational"),
    (2, 8, 8, 4, 2, 2, 8, "int"),
    (3, 4, 4, 4, 2, 2, 1, "int"),
    (3, 8, 8, 2, 1, 1, 1, "int"),
]
QUICK: list[Shape] = [(1, 8, 8, 20, 6, 4, 1, "int"), (2, 4, 4, 4, 2, 4, 1, "rational"), (3, 4, 4, 2, 1, 1, 4, "int")]


def _dense(rng: random.Random, n: int, degree: int, d_power: int, rational: bool) -> dict[tuple[int, ...], Fraction]:
    monomials: list[tuple[int, ...]] = [()]
    for _ in range(n):
        monomials = [m + (e,) for m in monomials for e in range(degree + 1 - sum(m))]
    return {
        (d_power, *m): Fraction(rng.randrange(-(1 << 60), 1 << 60) or 1, rng.randrange(1, 1 << 40) if rational else 1)
        for m in monomials
    }


def function(rng: random.Random, n: int, dn: int, dd: int, d_num: int, d_den: int, rational: bool) -> RationalFunction:
    num: dict[tuple[int, ...], Fraction] = {}
    den: dict[tuple[int, ...], Fraction] = {}
    for i in range(d_num + 1):
        num.update(_dense(rng, n, dn, i, rational))
    for j in range(d_den + 1):
        den.update(_dense(rng, n, dd, j, rational))
    lead = den[max(den)]
    return RationalFunction({m: c / lead for m, c in num.items()}, {m: c / lead for m, c in den.items()})


def measure(shape: Shape, seed: int = 0) -> dict[str, object]:
    n, dn, dd, d_num, d_den, keys, batch, kind = shape
    rng = random.Random(f"bench/{shape}")
    functions = {k: function(rng, n, dn, dd, d_num, d_den, kind == "rational") for k in range(keys)}
    evaluating = 0.0

    def solve(point: dict[str, int | Fraction]) -> dict[object, tuple[list[Fraction], list[Fraction]]]:
        nonlocal evaluating
        start = time.process_time()
        values = tuple(point.values())
        out: dict[object, tuple[list[Fraction], list[Fraction]]] = {k: f.at(values) for k, f in functions.items()}
        evaluating += time.process_time() - start
        return out

    rec = Reconstruction([f"x{i}" for i in range(n)], seed=seed)
    start = time.process_time()
    result = rec.run(solve, batch=batch)
    total = time.process_time() - start
    assert result == functions, "the reconstruction is not exact"
    checks, agree = rec.checks, 1
    fewest = comb(n + dn, n) + comb(n + dd, n) - 1 + agree + checks
    lines = comb(n - 1 + max(dn, dd), n - 1)
    return {
        "symbols": n,
        "degrees": f"{dn}/{dd}",
        "d_degrees": f"{d_num}/{d_den}",
        "keys": keys,
        "coefficients": kind,
        "batch": batch,
        "points": rec.used,
        "fewest": fewest,
        "plain_cuyt_lee": (dn + dd + 1) * lines + agree + checks,
        "attempts": rec.attempts,
        "reconstruct_cpu_s": round(total - evaluating, 3),
        "per_point_ms": round(1000 * (total - evaluating) / rec.used, 2),
    }


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="a few small shapes only")
    parser.add_argument("--out", type=Path, default=Path(__file__).parent / "results" / "reconstruct.json")
    args = parser.parse_args(argv)
    rows = []
    for shape in QUICK if args.quick else SHAPES:
        row = measure(shape)
        print(json.dumps(row), flush=True)
        rows.append(row)
    args.out.write_text(
        json.dumps(
            {
                "measured": time.strftime("%Y-%m-%d") + ", CPU seconds of the reconstruction alone (the stand-in "
                "solves left out), one run each, a shared 2-core machine",
                "shapes": rows,
            },
            indent=1,
        )
        + "\n"
    )
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
