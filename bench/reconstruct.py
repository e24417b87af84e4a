"""Points and time of ibpkit.reconstruct on random rational functions of d and the symbols.

For each shape (number of symbols, total degrees of numerator and denominator in the symbols,
degrees in d, number of keys) a Reconstruction runs against a stand-in for the point solves: every
d-coefficient of every key is a dense random polynomial in the symbols, with 60-bit integer
coefficients, or 60-bit over 40-bit rationals each with its own denominator (a worst case: the
values at a point then carry the product of all those denominators).  Recorded: the points used, beside the fewest the method can use (one per
unknown coefficient of a dense function, plus the agreeing point and the checks) and beside plain
Cuyt-Lee (every line solved for all its pieces); the CPU seconds spent in the reconstruction itself
(the stand-in's evaluation left out), in total and per point.

Then ``ibpkit.reduce`` of the massive bubble and sunrise, with their two scales ``s`` and ``msq`` as
symbols or with ``s`` alone (``msq = 1``), in a pool of one worker: the driver's CPU seconds, split into the
reconstruction (``Reconstruction`` and the SymPy expressions) and the rest (the problems at the points,
their relations, the pool), against the CPU of the point solves (measured in this process on a sample of
the points, times their number).  The reconstruction's share is of the sum of the two.

    python -m bench.reconstruct [--quick] [--out bench/results/reconstruct.json]
"""

from __future__ import annotations

import argparse
import json
import random
import time
from collections.abc import Callable, Iterator
from contextlib import ExitStack, contextmanager
from fractions import Fraction
from math import comb
from pathlib import Path
from typing import Any
from unittest import mock

import ibpkit
import ibpkit.reduction
from ibpkit.reconstruct import RationalFunction, Reconstruction, to_sympy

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


# (family, symbols, size): a family of massive lines reduced with these symbols (msq = 1 when it is
# no symbol)
REDUCE: list[tuple[str, tuple[str, ...], int]] = [
    ("bubble", ("s", "msq"), 3), ("bubble", ("s", "msq"), 5), ("bubble", ("s", "msq"), 7),
    ("bubble", ("s",), 5), ("bubble", ("s",), 9), ("sunrise", ("s", "msq"), 3), ("sunrise", ("s", "msq"), 4),
]
QUICK_REDUCE: list[tuple[str, tuple[str, ...], int]] = [("bubble", ("s", "msq"), 3), ("bubble", ("s",), 5)]


def massive(name: str, symbols: tuple[str, ...]) -> ibpkit.Family:
    """The one-loop bubble or the two-loop sunrise with a momentum p through it, p^2 = s, every line of mass msq."""
    m = "msq" if "msq" in symbols else "1"
    if name == "bubble":
        return ibpkit.Family(["l"], ["p"], [f"l^2 + {m}", f"(l - p)^2 + {m}"], kinematics={"p^2": "s"},
                             symbols=list(symbols))
    return ibpkit.Family(["l1", "l2"], ["p"], [f"l1^2 + {m}", f"l2^2 + {m}", f"(l1 + l2 - p)^2 + {m}"],
                         numerators=["(l1 - p)^2", "(l2 - p)^2"], kinematics={"p^2": "s"}, symbols=list(symbols))


@contextmanager
def _timed(spent: list[float], targets: list[tuple[Any, str]], points: list[dict[str, Any]]) -> Iterator[None]:
    """Adds the CPU seconds of the calls of ``targets`` (object, attribute) to ``spent[0]``; keeps
    the points given to ``Reconstruction.add``."""

    def timing(function: Callable[..., Any], record: bool) -> Callable[..., Any]:
        def timed(*args: Any, **kwargs: Any) -> Any:
            if record:
                points.append(dict(args[1]))
            start = time.process_time()
            try:
                return function(*args, **kwargs)
            finally:
                spent[0] += time.process_time() - start

        return timed

    with ExitStack() as stack:
        for owner, name in targets:
            wrapped = timing(getattr(owner, name), owner is Reconstruction and name == "add")
            stack.enter_context(mock.patch.object(owner, name, wrapped))
        yield


def measure_reduce(name: str, symbols: tuple[str, ...], size: int) -> dict[str, object]:
    problem = massive(name, symbols).generate(size, 0)
    # SymPy's first expressions in a process cost it some tenths of a second whoever makes them: paid here.
    to_sympy(RationalFunction({(1, 1): Fraction(1)}, {(0, 0): Fraction(1)}), ("d", "x"))
    spent, points = [0.0], []
    targets = [(Reconstruction, "add"), (Reconstruction, "points"), (Reconstruction, "result"),
               (ibpkit.reduction, "to_sympy")]
    with _timed(spent, targets, points):
        start = time.process_time()
        reduction = ibpkit.reduce(problem, processes=1)
        driver = time.process_time() - start
    solved = reduction.points.solved  # every symbol given (the reconstruction's may lack one set to 1)
    sample = random.Random(0).sample(solved, min(8, len(solved)))
    start = time.process_time()
    for point in sample:
        ibpkit.solve(problem.at(point).equations)
    solves = (time.process_time() - start) / len(sample) * (len(reduction.points.solved) + len(reduction.points.rejected))
    return {
        "family": f"{name}, symbols {', '.join(symbols)}",
        "size": size,
        "points": len(reduction.points.solved),
        "point_solves_cpu_s": round(solves, 3),
        "reconstruction_cpu_s": round(spent[0], 3),
        "rest_of_driver_cpu_s": round(driver - spent[0], 3),
        "reconstruction_share": round(spent[0] / (driver + solves), 3),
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
    reduced = []
    for name, symbols, size in QUICK_REDUCE if args.quick else REDUCE:
        run = measure_reduce(name, symbols, size)
        print(json.dumps(run), flush=True)
        reduced.append(run)
    args.out.write_text(
        json.dumps(
            {
                "measured": time.strftime("%Y-%m-%d") + ", CPU seconds, one run each, a shared 2-core machine; "
                "against the stand-in, of the reconstruction alone (the stand-in's evaluations left out)",
                "shapes": rows,
                "reduce": reduced,
            },
            indent=1,
        )
        + "\n"
    )
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
