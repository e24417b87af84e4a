"""Benchmark: more threads than cores.

    python -m bench.oversubscribed [--systems prop3l:3,prop2l:8] [--counts 1,2,4,8,16]

Every system is solved in fresh processes with IBP_SOLVER_THREADS set to
each count in turn, each the best of a few runs (bench.threads measures
them the same way), and the times are printed beside their ratio to one
thread.  Counts above the cores this process may run on show what asking
for too many threads costs: a container whose CPU quota is below its
affinity, or a pool of processes each given every core.
"""

from __future__ import annotations

import argparse
import os

from bench.threads import measure


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--systems", default="prop3l:3,prop2l:8")
    ap.add_argument("--counts", default="1,2,4,8,16")
    ap.add_argument("--turns", type=int, default=2)
    ap.add_argument("--repeat-seconds", type=float, default=1.0)
    args = ap.parse_args(argv)
    counts = [int(c) for c in args.counts.split(",")]
    print(f"{len(os.sched_getaffinity(0))} cores")
    for item in args.systems.split(","):
        family, size = item.split(":")
        best: dict[int, float] = {}
        digests = set()
        for _ in range(args.turns):
            for threads in counts:
                fig = measure(family, int(size), threads, args.repeat_seconds)
                best[threads] = min(best.get(threads, fig["solve_s"]), fig["solve_s"])
                digests.add(fig["digest"])
        if len(digests) != 1:
            print(f"{family} {size}: results differ between thread counts")
            return 1
        one = best.get(1, best[counts[0]])
        print(f"{family} {size}: " + ", ".join(
            f"{t} threads {best[t]:.3g} s ({one / best[t]:.2f}x)" for t in counts), flush=True)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
