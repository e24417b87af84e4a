"""Two builds of the module on the same solves: instructions and CPU time.

    python -m bench.compare_builds BEFORE_DIR AFTER_DIR [--systems sunrise:5,prop2l:7]
                                   [--turns 5] [--no-callgrind] [--out FILE.json]

Each folder holds a built ibp_solver (a build/dev, say).  For every system of
the generator, on one thread: the instructions solve_rows executes, counted
by valgrind's callgrind (the same on a loaded machine, where times are not),
and the CPU time of the solve, the best of a few solves per process in
processes of the two builds taking turns.  Both builds must give the same
rows.  Prints a line per system and writes the figures as JSON.
"""

from __future__ import annotations

import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

CHILD = r"""
import hashlib, json, sys, time
import ibp_solver
from ibpkit import families
system = families.to_flint(families.generate(sys.argv[1], int(sys.argv[2])).equations)
cpu = []
for _ in range(int(sys.argv[3])):
    c0 = time.process_time()
    rows = ibp_solver.solve_ibps(system, False)
    cpu.append(time.process_time() - c0)
print(json.dumps({"equations": len(system), "cpu_s": min(cpu),
                  "digest": hashlib.sha256(repr(rows).encode()).hexdigest()[:16]}))
"""


def _env(build: Path) -> dict:
    return dict(os.environ, PYTHONPATH=f"{build}{os.pathsep}{ROOT}", IBP_SOLVER_THREADS="1")


def cpu_time(build: Path, family: str, size: int, solves: int) -> dict:
    out = subprocess.run([sys.executable, "-c", CHILD, family, str(size), str(solves)],
                         env=_env(build), capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


def instructions(build: Path, family: str, size: int) -> int:
    with tempfile.TemporaryDirectory() as tmp:
        profile = Path(tmp) / "callgrind.out"
        subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={profile}",
                        "--toggle-collect=*solve_rows*", sys.executable, "-c", CHILD, family,
                        str(size), "1"], env=_env(build), capture_output=True, text=True,
                       check=True)
        summary = re.search(r"^summary:\s*(\d+)", profile.read_text(), re.MULTILINE)
        return int(summary.group(1))


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("before", type=Path)
    ap.add_argument("after", type=Path)
    ap.add_argument("--systems", default="sunrise:5,prop2l:7")
    ap.add_argument("--turns", type=int, default=5, help="processes of each build, taking turns")
    ap.add_argument("--solves", type=int, default=3, help="solves per process")
    ap.add_argument("--no-callgrind", action="store_true")
    ap.add_argument("--out", type=Path)
    args = ap.parse_args(argv)

    records = []
    for item in args.systems.split(","):
        family, size = item.split(":")
        rec = {"system": f"{family} {size}"}
        best: dict[str, dict] = {}
        for _ in range(args.turns):
            for label, build in (("before", args.before), ("after", args.after)):
                fig = cpu_time(build, family, int(size), args.solves)
                if label not in best or fig["cpu_s"] < best[label]["cpu_s"]:
                    best[label] = fig
        if best["before"]["digest"] != best["after"]["digest"]:
            print(f"{rec['system']}: the builds give different rows", flush=True)
            return 1
        rec["equations"] = best["before"]["equations"]
        rec["cpu_s"] = {label: fig["cpu_s"] for label, fig in best.items()}
        line = (f"{rec['system']}: {rec['equations']} eqs, CPU {rec['cpu_s']['before']:.4g} s "
                f"before, {rec['cpu_s']['after']:.4g} s after "
                f"({rec['cpu_s']['after'] / rec['cpu_s']['before']:.3f})")
        if not args.no_callgrind:
            rec["instructions"] = {label: instructions(build, family, int(size))
                                   for label, build in (("before", args.before),
                                                        ("after", args.after))}
            ratio = rec["instructions"]["after"] / rec["instructions"]["before"]
            line += (f"; instructions {rec['instructions']['before']:,} before, "
                     f"{rec['instructions']['after']:,} after ({ratio:.4f})")
        records.append(rec)
        print(line, flush=True)
    if args.out:
        args.out.write_text(json.dumps(records, indent=1) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
