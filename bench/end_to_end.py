"""From a family written as strings to its relations, end to end, beside Symbolica's reducer.

What a physicist waits for: the family defined, its equations generated,
solved on one thread, and the targets' relations read as rational functions
of d.  The peer, Symbolica's ``hepkit.IBPFamily(...).reduce_laporta(targets)``
(one core without a license), is given the same propagators, kinematics and
targets; it seeds and solves on its own.  It is asked once with the
kinematics as numbers, as ibpkit gets them, and once with p^2 = s symbolic
where the family has an external momentum.  ibpkit runs twice: with every
seed of the bounds (``seeds="all"``, the default) and with the smaller set
``seeds="top"`` (the full bounds only in the top sectors), whose relations of
the targets are the same on every built-in system (lab notes).

Every measurement runs in a fresh process (nothing cached from a run before)
and is timed in CPU seconds of that process, which a busy machine does not
stretch; a family's ladder stops at the first size where the peer does not
finish within the time limit.  The masters of ibpkit are set beside the
peer's residuals (which it does not claim minimal) and the literature's count.

    python -m bench.end_to_end                        # every family, bench/results/end_to_end.json
    python -m bench.end_to_end --families prop2l --sizes 5,7 --timeout 600
"""

from __future__ import annotations

import argparse
import json
import subprocess
import sys
import time
from pathlib import Path
from typing import Any

ROOT = Path(__file__).resolve().parent.parent
RESULTS = ROOT / "bench" / "results" / "end_to_end.json"
FAMILY_ORDER = ("tadpole", "bubble", "sunrise", "prop2l", "prop3l")
KINDS = ("ibpkit", "ibpkit-top", "symbolica", "symbolica-symbolic", "ibpkit-symbolic")
SYMBOLIC_NOTE = (" (ibpkit with p^2 symbolic: the CPU of the process calling reduce plus its points' solves "
                 "again in it, one worker process)")


def _ibpkit(name: str, size: int, seeds: str = "all") -> dict:
    import sympy  # noqa: F401  (imported before the clock starts, as the peer is)

    import ibpkit
    from ibpkit.families import FAMILIES

    builtin = FAMILIES[name]
    dots, numerator_power = builtin.seed_bounds(size)
    source = builtin.family
    t0 = time.process_time()
    family = ibpkit.Family(list(source.loops), list(source.externals), list(source.propagators),
                           numerators=list(source.numerators), kinematics=dict(source.kinematics),
                           symmetries=source.symmetries, name=name)
    t1 = time.process_time()
    problem = family.generate(dots, numerator_power, seeds=seeds)
    t2 = time.process_time()
    rows = ibpkit.solve(problem.equations, threads=1)
    t3 = time.process_time()
    relations = problem.relations(rows)
    t4 = time.process_time()
    masters = sorted({m for terms in relations.values() for m in terms})
    return {"equations": len(problem.equations), "targets": len(problem.targets),
            "dots": dots, "numerator_power": numerator_power,
            "family_s": t1 - t0, "generate_s": t2 - t1, "solve_s": t3 - t2, "relations_s": t4 - t3,
            "total_s": t4 - t0, "masters": [list(m) for m in masters]}


def _ibpkit_symbolic(name: str, size: int) -> dict:
    """ibpkit.reduce of the family with p^2 = s symbolic, on one worker process.

    The driver's CPU seconds plus those of the points' solves, solved again in
    this process on one thread after the reduction (the worker's CPU is not
    this process's); the wall seconds of reduce beside them."""
    import sympy  # noqa: F401  (imported before the clock starts, as the peer is)

    import ibpkit
    from ibpkit.families import FAMILIES

    builtin = FAMILIES[name]
    dots, numerator_power = builtin.seed_bounds(size)
    source = builtin.family
    externals = list(source.externals)
    kinematics = {}
    for i, p in enumerate(externals):
        for j in range(i, len(externals)):
            key = f"{p}^2" if i == j else f"{p}*{externals[j]}"
            kinematics[key] = f"({source.gram[i][j]})*s"
    w0, c0 = time.perf_counter(), time.process_time()
    family = ibpkit.Family(list(source.loops), externals, list(source.propagators),
                           numerators=list(source.numerators), kinematics=kinematics,
                           symmetries=source.symmetries, symbols=["s"], name=name)
    problem = family.generate(dots, numerator_power)
    reduction = ibpkit.reduce(problem, processes=1)
    wall, driver = time.perf_counter() - w0, time.process_time() - c0
    solves = solves_cpu(problem, reduction.points.solved + reduction.points.rejected)
    return {"total_s": driver + solves, "driver_s": driver, "solves_s": solves, "wall_s": wall,
            "points": len(reduction.points.solved), "masters": [list(m) for m in reduction.masters]}


def peer_family(source: Any, scalar_products: dict[tuple[str, str], str], mass_terms: list[str]) -> Any:
    """Symbolica's ``IntegralFamily`` of an ibpkit family: its loops,
    externals and lines, with the external scalar products ``{(p, q):
    expression}`` and each line's mass term given as strings."""
    from symbolica import E, S
    from symbolica.community import hepkit as hep

    momenta = [S(n) for n in (*source.loops, *source.externals)]
    kinematics = hep.Kinematics(S("d"), momenta=momenta)
    for (p, q), value in scalar_products.items():
        kinematics = kinematics.with_scalar_product(S(p), S(q), E(value))
    denominators = []
    for vector, mass in zip(source.momenta, mass_terms):
        line = E("0")
        for c, m in zip(vector, momenta):
            if c:
                line = line + c * m
        denominators.append(kinematics.scalar_product(line, line) + E(mass))
    return hep.IntegralFamily([S(n) for n in source.loops], [S(n) for n in source.externals], denominators,
                              kinematics=kinematics)


def solves_cpu(problem: Any, points: list[dict]) -> float:
    """CPU seconds of solving a symbolic problem at these points here, one
    thread each (a point where the family degenerates was never solved)."""
    import ibpkit

    seconds = 0.0
    for point in points:
        try:
            equations = problem.at(point).equations
        except ValueError:
            continue
        c = time.process_time()
        ibpkit.solve(equations, threads=1)
        seconds += time.process_time() - c
    return seconds


def _symbolica(name: str, size: int, symbolic: bool) -> dict:
    from symbolica.community import hepkit as hep

    from ibpkit.families import FAMILIES

    builtin = FAMILIES[name]
    source = builtin.family
    dots, numerator_power = builtin.seed_bounds(size)
    # The targets ibpkit reduces, as exponent tuples (not timed: the peer is
    # handed them as a user would write them down).
    problem = source.generate(dots, numerator_power)
    targets = [list(problem.integrals[t]) for t in problem.targets]
    t0 = time.process_time()
    externals = list(source.externals)
    products = {(p, q): f"({source.gram[i][j]})*s" if symbolic else str(source.gram[i][j])
                for i, p in enumerate(externals) for j, q in enumerate(externals) if i <= j}
    family = peer_family(source, products, [str(m) for m in source.masses])
    solution = hep.IBPFamily(family, name=name).reduce_laporta(targets, max_targets=max(1024, 8 * len(targets)))
    t1 = time.process_time()
    return {"targets": len(targets), "total_s": t1 - t0, "residuals": sorted(solution.residuals)}


def _one(kind: str, name: str, size: int) -> dict:
    if kind == "ibpkit":
        return _ibpkit(name, size)
    if kind == "ibpkit-top":
        return _ibpkit(name, size, seeds="top")
    if kind == "ibpkit-symbolic":
        return _ibpkit_symbolic(name, size)
    return _symbolica(name, size, symbolic=kind == "symbolica-symbolic")


def _measure(kind: str, name: str, size: int, timeout: float) -> dict:
    return in_fresh_process("bench.end_to_end", kind, name, size, timeout)


def in_fresh_process(module: str, kind: str, name: str, size: int, timeout: float) -> dict:
    """One measurement, ``python -m module --one kind name size``, in a fresh
    process: the JSON of its last line, or {"stopped": reason} if it did not finish."""
    cmd = [sys.executable, "-m", module, "--one", kind, name, str(size)]
    try:
        done = subprocess.run(cmd, cwd=ROOT, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return {"stopped": f"over {timeout:.0f} s"}
    if done.returncode != 0:
        return {"stopped": f"failed: {done.stderr.strip().splitlines()[-1] if done.stderr.strip() else done.returncode}"}
    return json.loads(done.stdout.strip().splitlines()[-1])


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--families", default=",".join(FAMILY_ORDER))
    parser.add_argument("--sizes", default="", help="comma-separated sizes (default: the whole ladder)")
    parser.add_argument("--timeout", type=float, default=600.0, help="seconds a peer run may take")
    parser.add_argument("--kinds", default="", help=f"comma-separated, of {', '.join(KINDS)} (default: all)")
    parser.add_argument("--merge", action="store_true",
                        help="keep the measurements of --out and replace only those made now")
    parser.add_argument("--repeat", type=int, default=1, help="runs of each measurement; the fastest is kept")
    parser.add_argument("--out", type=Path, default=RESULTS)
    parser.add_argument("--one", nargs=3, metavar=("KIND", "FAMILY", "SIZE"), help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.one:
        kind, name, size = args.one
        print(json.dumps(_one(kind, name, int(size))))
        return 0

    from bench.run import machine_info
    from ibpkit.families import FAMILIES

    import symbolica  # noqa: F401  (the peer: pip install ".[bench]")

    previous: dict[tuple[str, int], dict] = {}
    if args.merge and args.out.exists():
        previous = {(r["family"], r["size"]): r for r in json.loads(args.out.read_text())["systems"]}
    measured: dict[tuple[str, int], dict] = dict(previous)
    for name in args.families.split(","):
        builtin = FAMILIES[name]
        if args.sizes:
            sizes = [int(s) for s in args.sizes.split(",")]
        elif previous:
            sizes = [s for (f, s) in previous if f == name]
        else:
            sizes = builtin.sizes
        kinds = KINDS if builtin.family.externals else KINDS[:3]
        if args.kinds:
            kinds = tuple(k for k in kinds if k in args.kinds.split(","))
        for size in sizes:
            entry: dict = dict(previous.get((name, size), {"family": name, "size": size}))
            entry["known_masters"] = builtin.known_masters
            for kind in kinds:
                best: dict | None = None
                for _ in range(args.repeat):
                    got = _measure(kind, name, size, args.timeout)
                    if "stopped" in got or best is None or got["total_s"] < best["total_s"]:
                        best = got
                    if "stopped" in got:
                        break
                entry[kind] = best
            measured[(name, size)] = entry
            line = f"{name} {size}: " + ", ".join(
                f"{k} {entry[k].get('total_s', entry[k].get('stopped'))}" for k in kinds)
            print(line, flush=True)
            if "stopped" in entry.get("symbolica", {}):
                break
    header = {"measured": f"CPU seconds of a fresh process per measurement, one thread{SYMBOLIC_NOTE}; "
                          f"best of {args.repeat}; the peer limited to {args.timeout:.0f} s",
              "machine": machine_info(), "peer": f"symbolica {_version('symbolica')}"}
    if previous:  # the runs kept are described as they were, those made now added
        old = json.loads(args.out.read_text())
        header = {key: old[key] for key in header}
        kinds_now = args.kinds.split(",") if args.kinds else list(KINDS)
        header["measured"] += (f"; {', '.join(kinds_now)} measured on {time.strftime('%Y-%m-%d')}, "
                               f"best of {args.repeat}, limited to {args.timeout:.0f} s")
        if "ibpkit-symbolic" in kinds_now and SYMBOLIC_NOTE not in header["measured"]:
            header["measured"] += SYMBOLIC_NOTE
    args.out.write_text(json.dumps({**header, "systems": list(measured.values())}, indent=1) + "\n")
    print(f"wrote {args.out}")
    return 0


def _version(package: str) -> str:
    from importlib.metadata import version

    return version(package)


if __name__ == "__main__":
    sys.exit(main())
