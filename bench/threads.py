"""Benchmark: solve_ibps on one thread and on two (IBP_SOLVER_THREADS).

    python -m bench.threads [--families sunrise,prop2l,prop3l] [--max-seconds 60]
                            [--preload LIBRARY] [--malloc] [--beyond prop3l:2,1]

For every family of the generator and every size of its ladder, a fresh
process solves the system with IBP_SOLVER_THREADS=1 and another with =2,
taking turns, each the best of a few runs; each reports its time, its CPU
time, its peak resident memory and a digest of the result (the two must be
equal).  A family's ladder stops after the first size whose one-thread solve
takes more than --max-seconds.  Results: threads.json and threads.md in the
output folder; the machine's load average is recorded beside them, since
other work on the machine makes the two-thread figures worse.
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
import ibp_solver
from ibpkit import families
if "," in sys.argv[3]:  # seeds beyond the ladder: dots,numerator_power
    dots, power = (int(x) for x in sys.argv[3].split(","))
    problem = families.FAMILIES[sys.argv[2]].family.generate(dots, power)
else:
    problem = families.generate(sys.argv[2], int(sys.argv[3]))
system = families.to_flint(problem.equations)
repeat = float(sys.argv[4])
times, cpu, spent = [], [], 0.0
while not times or (spent < repeat and len(times) < 5):
    rows = None
    c0 = time.process_time(); t0 = time.perf_counter()
    rows = ibp_solver.solve_ibps(system, False)
    times.append(time.perf_counter() - t0); cpu.append(time.process_time() - c0)
    spent += times[-1]
digest = hashlib.sha256(repr(rows).encode()).hexdigest()[:16]
best = min(range(len(times)), key=times.__getitem__)
print(json.dumps({"equations": len(system), "solve_s": times[best], "cpu_s": cpu[best],
                  "cpu_best_s": min(cpu),
                  "runs": len(times), "digest": digest,
                  "peak_rss_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024}))
"""


def measure(family: str, size: int | str, threads: int, repeat: float, preload: str = "",
            heap: str = "") -> dict:
    env = dict(os.environ, IBP_SOLVER_THREADS=str(threads), IBP_SOLVER_HEAP=heap)
    if preload:
        env["LD_PRELOAD"] = preload
    out = subprocess.run([sys.executable, "-c", CHILD, str(ROOT), family, str(size), str(repeat)],
                         env=env, capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


def main(argv=None) -> int:
    from ibpkit import families

    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--families", default="tadpole,bubble,sunrise,prop2l,prop3l")
    ap.add_argument("--max-seconds", type=float, default=60.0,
                    help="stop a family's ladder after a one-thread solve longer than this")
    ap.add_argument("--min-seconds", type=float, default=0.01,
                    help="leave out sizes whose one-thread solve is shorter than this")
    ap.add_argument("--repeat-seconds", type=float, default=2.0)
    ap.add_argument("--turns", type=int, default=2, help="alternating measurements of each")
    ap.add_argument("--beyond", default="",
                    help="seeds past a family's ladder, e.g. prop3l:2,1;prop3l:2,2")
    ap.add_argument("--preload", default="",
                    help="an allocator library (e.g. jemalloc's) also measured with LD_PRELOAD")
    ap.add_argument("--malloc", action="store_true",
                    help="also measure the core's numbers and rows on malloc (IBP_SOLVER_HEAP=malloc)")
    ap.add_argument("--out", type=Path, default=ROOT / "bench" / "results")
    args = ap.parse_args(argv)

    records = []
    ladder = [(f, s) for f in args.families.split(",") for s in families.FAMILIES[f].sizes]
    ladder += [tuple(item.split(":")) for item in args.beyond.split(";") if item]
    stopped = set()
    for family, size in ladder:
        if family in stopped:
            continue
        configs = [(1, "", ""), (2, "", "")]
        if args.preload:
            configs += [(1, args.preload, ""), (2, args.preload, "")]
        if args.malloc:
            configs += [(1, "", "malloc"), (2, "", "malloc")]
        best = {}
        for _ in range(args.turns):
            for threads, preload, heap in configs:
                fig = measure(family, size, threads, args.repeat_seconds, preload, heap)
                key = (threads, preload, heap)
                if key not in best or fig["solve_s"] < best[key]["solve_s"]:
                    best[key] = fig
            if best[1, "", ""]["solve_s"] < args.min_seconds:
                break
        one, two = best[1, "", ""], best[2, "", ""]
        if len({fig["digest"] for fig in best.values()}) != 1:
            print(f"{family} {size}: results differ between runs", flush=True)
            return 1
        rec = {"family": family, "size": size, "equations": one["equations"],
               "one": one, "two": two, "speedup": one["solve_s"] / two["solve_s"],
               "memory_ratio": two["peak_rss_mb"] / one["peak_rss_mb"],
               "load": os.getloadavg()[0]}
        line = (f"{family} {size}: {one['equations']} eqs, 1 thread {one['solve_s']:.3g} s, "
                f"2 threads {two['solve_s']:.3g} s ({rec['speedup']:.2f}x), peak "
                f"{one['peak_rss_mb']:.0f} / {two['peak_rss_mb']:.0f} MB")
        if args.malloc:
            rec["malloc"] = {"one": best[1, "", "malloc"], "two": best[2, "", "malloc"]}
            m1, m2 = best[1, "", "malloc"]["solve_s"], best[2, "", "malloc"]["solve_s"]
            line += (f"; on malloc: 1 thread {m1:.3g} s, 2 threads {m2:.3g} s "
                     f"({m1 / m2:.2f}x its 1 thread)")
        if args.preload:
            rec["preload"] = {"library": args.preload, "one": best[1, args.preload, ""],
                              "two": best[2, args.preload, ""]}
            p1, p2 = best[1, args.preload, ""]["solve_s"], best[2, args.preload, ""]["solve_s"]
            line += (f"; preloaded: 1 thread {p1:.3g} s ({one['solve_s'] / p1:.2f}x), "
                     f"2 threads {p2:.3g} s ({one['solve_s'] / p2:.2f}x, {p1 / p2:.2f}x "
                     f"its 1 thread)")
        records.append(rec)
        print(line + f", load {rec['load']:.1f}", flush=True)
        if one["solve_s"] > args.max_seconds:
            stopped.add(family)

    args.out.mkdir(parents=True, exist_ok=True)
    (args.out / "threads.json").write_text(json.dumps(records, indent=1))
    lines = [
        "# solve_ibps on one thread and on two",
        "",
        f"{time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}; {os.cpu_count()} cores. "
        "Wall-clock seconds, best of a few runs in alternating fresh processes; "
        "peak resident memory of each process; load: the machine's 1-minute load average "
        "at the end of the measurement (other work on the machine takes cores from the "
        "two-thread runs).",
        "",
        "| family | size | equations | 1 thread s | 2 threads s | speedup | peak MB 1 | "
        "peak MB 2 | memory 2 / 1 | load |" + (
            " preloaded 1 thread s | preloaded 2 threads s | 2 preloaded / 1 plain | "
            "2 / 1 preloaded |" if args.preload else ""),
        "|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|" + ("--:|--:|--:|--:|" if args.preload else ""),
    ]
    if args.malloc:
        lines[-2] += " malloc heap 1 thread s | malloc heap 2 threads s | 2 / 1 on malloc |"
        lines[-1] += "--:|--:|--:|"
        lines[2:2] = ["The core's heap: mimalloc (IBP_SOLVER_HEAP unset); malloc heap: "
                      "IBP_SOLVER_HEAP=malloc, in the same run.", ""]
    if args.preload:
        lines[2:2] = [f"Preloaded: LD_PRELOAD={args.preload} in the same run.", ""]
    for r in records:
        if r["one"]["solve_s"] < args.min_seconds:
            continue
        lines.append(
            f"| {r['family']} | {r['size']} | {r['equations']} | {r['one']['solve_s']:.3g} | "
            f"{r['two']['solve_s']:.3g} | {r['speedup']:.2f} | {r['one']['peak_rss_mb']:.0f} | "
            f"{r['two']['peak_rss_mb']:.0f} | {r['memory_ratio']:.2f} | {r['load']:.1f} |" + (
                f" {r['preload']['one']['solve_s']:.3g} | {r['preload']['two']['solve_s']:.3g} | "
                f"{r['one']['solve_s'] / r['preload']['two']['solve_s']:.2f} | "
                f"{r['preload']['one']['solve_s'] / r['preload']['two']['solve_s']:.2f} |"
                if "preload" in r else "") + (
                f" {r['malloc']['one']['solve_s']:.3g} | {r['malloc']['two']['solve_s']:.3g} | "
                f"{r['malloc']['one']['solve_s'] / r['malloc']['two']['solve_s']:.2f} |"
                if "malloc" in r else ""))
    (args.out / "threads.md").write_text("\n".join(lines) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
