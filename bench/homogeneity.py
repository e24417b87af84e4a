"""Points and driver CPU of ibpkit.reduce with and without dimensional homogeneity, in the same run.

Families whose symbols all have mass dimension 2 are reconstructed where the last symbol is 1, in
the other symbols only, and homogenised.  Each case is reduced that way and again by the full
reconstruction in every symbol (the path of a family that is not homogeneous, forced here), on a
pool of one worker process.  Recorded per path: the points solved (reconstruction and checks) and
rejected, the CPU seconds of this process (the driver: generating every point's equations, reading
its relations, reconstructing, checking; the solves run in the worker), the wall time; and whether
the two paths gave the same relations (they must: both are canonical).

    python -m bench.homogeneity [--quick | --small] [--out bench/results/homogeneity.json]
"""

from __future__ import annotations

import argparse
import json
import time
from collections.abc import Callable
from pathlib import Path
from typing import Any
from unittest import mock

import ibpkit
from ibpkit import Family
from ibpkit.families import FAMILIES

BUBBLE: dict[str, Any] = dict(loops=["l"], externals=["p"], propagators=["l^2 + msq", "(l - p)^2 + msq"],
              kinematics={"p^2": "s"}, symbols=["s", "msq"])
BOX: dict[str, Any] = dict(loops=["l"], externals=["p1", "p2", "p3"], symbols=["s", "t"],
           propagators=["l^2", "(l - p1)^2", "(l - p1 - p2)^2", "(l - p1 - p2 - p3)^2"],
           kinematics={"p1^2": 0, "p2^2": 0, "p3^2": 0, "p1*p2": "s/2", "p2*p3": "t/2", "p1*p3": "-(s + t)/2"})


def _prop2l() -> Family:
    definition = FAMILIES["prop2l"].family.definition()
    return Family(**dict(definition, kinematics={"p^2": "s"}, symbols=["s"]))


def _bubble(size: int) -> Callable[[], ibpkit.Problem]:
    return lambda: Family(**BUBBLE).generate(*FAMILIES["bubble"].seed_bounds(size))


# name -> the problem; the bubble's and prop2l's sizes are those of their built-in ladders
CASES: dict[str, Callable[[], ibpkit.Problem]] = {
    "massive bubble (s, msq), size 3": _bubble(3),
    "massive bubble (s, msq), size 5": _bubble(5),
    "massless prop2l (s), size 5": lambda: _prop2l().generate(*FAMILIES["prop2l"].seed_bounds(5)),
    "massless box (s, t), dots 2, numerator power 1": lambda: Family(**BOX).generate(2, 1),
}
LARGE = ["massive bubble (s, msq), size 5"]
QUICK = ["massless box (s, t), dots 2, numerator power 1"]


def _run(problem: ibpkit.Problem) -> tuple[ibpkit.Reduction, dict[str, Any]]:
    cpu, wall = time.process_time(), time.perf_counter()
    reduction = ibpkit.reduce(problem, processes=1)
    cpu, wall = time.process_time() - cpu, time.perf_counter() - wall
    return reduction, {"points": len(reduction.points.solved), "rejected": len(reduction.points.rejected),
                       "driver_cpu_s": round(cpu, 2), "wall_s": round(wall, 2)}


def measure(name: str) -> dict[str, Any]:
    problem = CASES[name]()
    homogeneous, fast = _run(problem)
    with mock.patch("ibpkit.reduction.homogeneous", lambda values, symbols: False):
        full, slow = _run(problem)
    return {"case": name, "symbols": list(problem.symbols), "masters": len(full.masters),
            "same_relations": homogeneous.relations == full.relations and homogeneous.masters == full.masters,
            "homogeneous": fast, "full": slow,
            "points_ratio": round(slow["points"] / fast["points"], 1),
            "driver_cpu_ratio": round(slow["driver_cpu_s"] / max(fast["driver_cpu_s"], 0.01), 1)}


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="the smallest case only")
    parser.add_argument("--small", action="store_true", help="all but the bubble of size 5 (whose full "
                        "reconstruction takes tens of minutes)")
    parser.add_argument("--out", type=Path, default=Path(__file__).parent / "results" / "homogeneity.json")
    args = parser.parse_args(argv)
    rows = []
    names = QUICK if args.quick else [n for n in CASES if not (args.small and n in LARGE)]
    for name in names:
        row = measure(name)
        print(json.dumps(row), flush=True)
        rows.append(row)
    args.out.write_text(json.dumps({
        "measured": time.strftime("%Y-%m-%d") + ", one run each on a pool of one worker, a shared 2-core machine",
        "cases": rows,
    }, indent=1) + "\n")
    return 0 if all(row["same_relations"] for row in rows) else 1


if __name__ == "__main__":
    raise SystemExit(main())
