"""Benchmark: the Laporta seeding in the core against the Python loop, beside the solve.

    python -m bench.generate [--systems prop2l:3,2;prop2l:4,3;prop2l:5,4;prop3l:2,3] [--runs 3]

For every system, fresh processes take turns to define the family from its
definition and generate the system (``Family(...)`` then ``generate``) with
the core (``ibpkit._seeding``) and with the Python loop it replaces
(``laporta._system``), each the best of a few runs in CPU seconds, and to
solve it on one thread (``ibpkit.solve(..., threads=1)``, once).  Each
reports a digest of its system: the two generations must give the same.
Results: generate.json in the output folder, rendered into the
documentation's Benchmarks page (``bench.report``).
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

CHILD = r"""
import hashlib, json, resource, sys, time
sys.path.insert(0, sys.argv[1])
import ibpkit
from ibpkit import Family, _seeding, families
name, (dots, power), how, runs = sys.argv[2], map(int, sys.argv[3].split(",")), sys.argv[4], int(sys.argv[5])
definition = families.FAMILIES[name].family.definition()
if how == "python":
    _seeding.system = lambda *arguments: None  # laporta's own loop
best = None
for _ in range(runs):
    problem = None
    c0 = time.process_time()
    problem = Family(**definition).generate(dots, power)
    spent = time.process_time() - c0
    best = spent if best is None else min(best, spent)
out = {"equations": len(problem.equations), "integrals": len(problem.integrals),
       "digest": hashlib.sha256(repr((problem.equations, problem.integrals, problem.targets)).encode()).hexdigest()[:16]}
if how == "solve":
    c0 = time.process_time()
    ibpkit.solve(problem.equations, threads=1)
    out["solve_s"] = time.process_time() - c0
else:
    out["generate_s"] = best
out["peak_rss_mb"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
print(json.dumps(out))
"""

SYSTEMS = "prop2l:3,2;prop2l:4,3;prop2l:5,4;prop3l:2,3"


def measure(name: str, bounds: str, how: str, runs: int) -> dict:
    out = subprocess.run([sys.executable, "-c", CHILD, str(ROOT), name, bounds, how, str(runs)],
                         capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--systems", default=SYSTEMS, help=f"FAMILY:DOTS,POWER;... (default {SYSTEMS})")
    parser.add_argument("--runs", type=int, default=3, help="generations per process; the best counts")
    parser.add_argument("--out", type=Path, default=ROOT / "bench" / "results")
    args = parser.parse_args(argv)
    records = []
    for item in args.systems.split(";"):
        name, bounds = item.split(":")
        equations = None
        record: dict = {"system": f"{name} {bounds}"}
        for how in ("core", "python", "solve"):
            # the large systems once: the Python loop alone takes minutes
            runs = 1 if equations is not None and equations > 100_000 else args.runs
            result = measure(name, bounds, how, runs)
            equations = result["equations"]
            record.setdefault("equations", equations)
            record.setdefault("integrals", result["integrals"])
            if record.setdefault("digest", result["digest"]) != result["digest"]:
                raise SystemExit(f"{item}: the {how} run made another system")
            record[f"{how}_s"] = result["solve_s" if how == "solve" else "generate_s"]
            record[f"{how}_peak_rss_mb"] = result["peak_rss_mb"]
            print(f"{item} {how}: {record[f'{how}_s']:.3f} s", flush=True)
        records.append(record)
    data = {
        "measured": (f"{time.strftime('%Y-%m-%d')}, CPU seconds, on one core of a shared 2-core machine "
                     f"(load average {os.getloadavg()[0]:.1f} at the end); generation the best of "
                     f"{args.runs} runs (one for systems past 100,000 equations), the solve once"),
        "systems": records,
    }
    args.out.mkdir(parents=True, exist_ok=True)
    (args.out / "generate.json").write_text(json.dumps(data, indent=1) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
