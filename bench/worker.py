"""One measurement in a fresh process, so that its peak memory is its own.

    python -m bench.worker KIND SYSTEM OUT SOLUTION [--repeat-seconds S]

KIND is ours, sympy or flint; SYSTEM is a pickle of the equations (a list of
{integral: coefficient list}); the figures go to OUT as JSON and the reduced
relations to SOLUTION as a pickle of a Solution (see bench.relations).
Run from the repository root, so it also runs under another Python
environment holding an older build of the module.
"""

from __future__ import annotations

import argparse
import json
import pickle
import resource
import sys
import tempfile
import time
from pathlib import Path

from bench import peers
from bench.relations import from_solver


def peak_rss_mb() -> float:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def best_time(fn, repeat_seconds: float, max_runs: int = 5):
    """Runs fn until repeat_seconds have passed (at most max_runs times);
    returns (shortest time, last result).  A call shorter than a millisecond
    is also timed in batches of calls, as timeit does, so that the figure is
    the time of one call and not that of the clock and a cold cache."""
    times, spent, result = [], 0.0, None
    while not times or (spent < repeat_seconds and len(times) < max_runs):
        result = None  # let the previous result go before the next run
        start = time.perf_counter()
        result = fn()
        elapsed = time.perf_counter() - start
        times.append(elapsed)
        spent += elapsed
    best = min(times)
    if repeat_seconds > 0 and best < 1e-3:
        # Batches of about 10 ms for a quarter of the repeat time (at least
        # max_runs of them): on a shared machine the best of a handful can
        # still be a disturbed one.
        batch = max(1, int(0.01 / max(best, 1e-7)))
        batches = max(max_runs, int(0.25 * repeat_seconds / 0.01))
        for _ in range(batches):
            start = time.perf_counter()
            for _ in range(batch):
                fn()
            best = min(best, (time.perf_counter() - start) / batch)
    return best, result


def run_ours(equations, repeat_seconds: float) -> tuple[dict, dict]:
    import ibp_solver
    from ibp_solver import FlintPoly

    figures = {"peak_rss_mb_start": peak_rss_mb()}
    start = time.perf_counter()
    system = [{k: FlintPoly(c) for k, c in eq.items()} for eq in equations]
    figures["convert_in_s"] = time.perf_counter() - start
    figures["peak_rss_mb_before_solve"] = peak_rss_mb()

    figures["solve_s"], rows = best_time(
        lambda: ibp_solver.solve_ibps(system, verbose=False), repeat_seconds
    )
    figures["peak_rss_mb"] = peak_rss_mb()

    figures["blocks_s"], blocks = best_time(
        lambda: ibp_solver.ibps_to_blocks(system), repeat_seconds
    )
    figures["fwd_s"], fwd = best_time(
        lambda: ibp_solver.gauss_fwd_elim(blocks, verbose=False), repeat_seconds
    )
    figures["bwd_s"], _ = best_time(
        lambda: ibp_solver.gauss_bwd_elim(fwd, verbose=False), repeat_seconds
    )
    start = time.perf_counter()
    solution = from_solver(rows)
    figures["convert_out_s"] = time.perf_counter() - start
    return figures, solution


def run_sympy(equations, repeat_seconds: float) -> tuple[dict, dict]:
    import sympy

    figures = {"sympy_version": sympy.__version__}
    start = time.perf_counter()
    matrix, cols = peers.sympy_matrix(equations)
    figures["convert_in_s"] = time.perf_counter() - start
    figures["solve_s"], rows = best_time(lambda: peers.sympy_rref(matrix), repeat_seconds)
    figures["peak_rss_mb"] = peak_rss_mb()
    figures["method"] = "rref_den" if hasattr(matrix, "rref_den") else "rref over the fraction field"
    return figures, peers.sympy_solution(rows, cols)


def run_flint(equations, repeat_seconds: float) -> tuple[dict, dict]:
    import subprocess

    binary = peers.flint_binary(build=False)
    if binary is None:
        raise SystemExit("the FLINT peer program is not built")
    with tempfile.TemporaryDirectory(prefix="flint_dense_") as tmp:
        inp, out = Path(tmp) / "in.txt", Path(tmp) / "out.txt"
        cols = peers.write_flint_input(equations, inp)
        subprocess.run([str(binary), str(inp), str(out)], check=True)
        raw, solution = peers.read_flint_output(out, cols)
    figures = {"solve_s": raw["seconds"], "peak_rss_mb": raw["maxrss_kb"] / 1024.0}
    return figures, solution


RUNNERS = {"ours": run_ours, "sympy": run_sympy, "flint": run_flint}


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("kind", choices=sorted(RUNNERS))
    parser.add_argument("system", type=Path)
    parser.add_argument("out", type=Path)
    parser.add_argument("solution", type=Path)
    parser.add_argument("--repeat-seconds", type=float, default=1.0)
    args = parser.parse_args(argv)

    with open(args.system, "rb") as f:
        equations = pickle.load(f)
    figures, solution = RUNNERS[args.kind](equations, args.repeat_seconds)
    figures["python"] = sys.executable
    with open(args.solution, "wb") as f:
        pickle.dump(solution, f, protocol=pickle.HIGHEST_PROTOCOL)
    args.out.write_text(json.dumps(figures, sort_keys=True))
    return 0


if __name__ == "__main__":
    sys.exit(main())
