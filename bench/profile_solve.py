"""Time one solve_ibps call on a synthetic or generated IBP-like system.

    python bench/profile_solve.py banded 300          # synthetic banded system
    python bench/profile_solve.py prop2l 3            # a system of ibpkit.families

Prints one line: system, size, equations, seconds (best of --repeat),
peak resident memory of this process in MiB, and a digest of the result so
runs of two builds can be checked for identical answers.  The synthetic
systems are sparse and banded with small linear coefficients in d, so their
reduction makes the coefficients grow as real IBP reductions do.
"""

import argparse
import hashlib
import random
import resource
import sys
import time
from pathlib import Path

import ibp_solver

sys.path.insert(1, str(Path(__file__).resolve().parent.parent))  # ibpkit, when not installed


def banded(n, seed=1, width=4, terms=5):
    """n equations over about n integrals, each a few terms in a narrow band."""
    rng = random.Random(seed)
    system = []
    for _ in range(n):
        centre = rng.randrange(n)
        keys = {centre + rng.randrange(width * 2 + 1) for _ in range(terms)}
        eq = {}
        for k in sorted(keys):
            coeffs = [rng.randint(-4, 4), rng.randint(-3, 3)]
            if not any(coeffs):
                coeffs = [1]
            eq[k] = ibp_solver.FlintPoly(coeffs)
        system.append(eq)
    return system


def generated(kind, size):
    from ibpkit import families

    problem = families.generate(kind, size)
    return families.to_flint(problem.equations)


def digest(result):
    h = hashlib.sha256()
    for pivot, eq in result:
        h.update(repr((pivot, [(k, v.get_coeffs()) for k, v in eq.items()])).encode())
    return h.hexdigest()[:16]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("kind", help="banded, or a family of ibpkit.families such as prop2l")
    ap.add_argument("size", type=int)
    ap.add_argument("--repeat", type=int, default=1)
    args = ap.parse_args()
    system = banded(args.size) if args.kind == "banded" else generated(args.kind, args.size)
    best = float("inf")
    for _ in range(args.repeat):
        start = time.perf_counter()
        result = ibp_solver.solve_ibps(system, verbose=False)
        best = min(best, time.perf_counter() - start)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(f"{args.kind} size={args.size} eqs={len(system)} rows={len(result)} "
          f"time={best:.3f}s peak={peak:.1f}MiB digest={digest(result)}")


if __name__ == "__main__":
    main()
