"""Benchmark: the solver against SymPy and FLINT on real IBP systems.

    python -m bench.run [--quick] [--timeout SECONDS] [--baseline-python PATH] ...

For every family of the generator and every size of its ladder this
generates the system, then in a fresh process each:
  - ours:   solve_ibps, and its three phases one by one (verbose off),
            with the conversion of the system in and of the result out,
            and the peak resident memory of the process;
  - sympy:  SymPy's sparse DomainMatrix over ZZ[d], fraction-free rref_den;
  - flint:  FLINT's dense fmpz_poly_mat_rref (bench/flint_dense.cpp);
  - baseline (optional): ours again under another Python environment,
            e.g. one holding an earlier build of the module.
Every peer's reduced relations are checked against ours (the same relation
for every pivot integral, up to a factor in Q(d)); a disagreement makes the
run fail. A peer that runs out of time or memory on a family is not run on
that family's larger sizes.

Results: results.json (raw figures), results.md (table) and results.png
(time against number of equations) in the output folder.
"""

from __future__ import annotations

import argparse
import collections
import datetime
import json
import math
import os
import pickle
import platform
import re
import resource
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from bench import peers
from bench.relations import compare

ROOT = Path(__file__).resolve().parent.parent
PEERS = ("sympy", "flint")


def machine_info() -> dict:
    cpu = platform.processor() or platform.machine()
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    mem_gb = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / 2**30
    flint_version = ""
    try:
        found = re.search(r'#define FLINT_VERSION "([^"]+)"',
                          Path("/usr/include/flint/flint.h").read_text())
        flint_version = found.group(1) if found else ""
    except OSError:
        pass
    return {
        "cpu": cpu,
        "cores": os.cpu_count(),
        "memory_gb": round(mem_gb, 1),
        "python": platform.python_version(),
        "flint": flint_version.strip(),
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
    }


def available_memory_bytes() -> int:
    try:
        for line in Path("/proc/meminfo").read_text().splitlines():
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) * 1024
    except OSError:
        pass
    return os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") // 2


class Outcome:
    """What a worker process left: its figures and solution, or why it did not finish."""

    def __init__(self, figures=None, solution=None, stopped=None):
        self.figures, self.solution, self.stopped = figures, solution, stopped


def run_worker(python: str, kind: str, system: Path, workdir: Path, timeout: float | None,
               repeat_seconds: float, memory_limit: int | None = None) -> Outcome:
    """Runs one bench.worker process (in its own process group, so that a
    timeout also ends any program it started) and collects its output."""
    tag = "baseline" if python != sys.executable else kind
    out, solution = workdir / f"{tag}.json", workdir / f"{tag}.pkl"
    for path in (out, solution):
        path.unlink(missing_ok=True)

    def limit_memory():
        if memory_limit is not None:
            resource.setrlimit(resource.RLIMIT_AS, (memory_limit, memory_limit))

    cmd = [python, "-m", "bench.worker", kind, str(system), str(out), str(solution),
           "--repeat-seconds", str(repeat_seconds)]
    proc = subprocess.Popen(cmd, cwd=ROOT, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, start_new_session=True, preexec_fn=limit_memory)
    try:
        _, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.communicate()
        return Outcome(stopped=f"timeout after {timeout:g} s")
    if proc.returncode != 0:
        lines = [line for line in err.strip().splitlines() if line.strip()]
        last = lines[-1] if lines else f"exit status {proc.returncode}"
        if memory_limit is not None and ("MemoryError" in err or "alloc" in err.lower()
                                         or proc.returncode in (-6, -9, 134, 137)):
            return Outcome(stopped=f"out of memory (limit {memory_limit / 2**30:.1f} GB)")
        return Outcome(stopped=f"failed: {last[:200]}")
    with open(solution, "rb") as f:
        sol = pickle.load(f)
    return Outcome(json.loads(out.read_text()), sol)


def predicted_seconds(history: list[tuple[int, float]], n_next: int) -> float | None:
    """A solver's time on n_next equations, extrapolated from its last two
    sizes in the family by a power law (exponent between 1 and 4); None when
    there are fewer than two sizes or the last took under half a second,
    too short to extrapolate from."""
    if len(history) < 2 or history[-1][1] < 0.5:
        return None
    (n0, t0), (n1, t1) = history[-2:]
    if n1 <= n0 or t0 <= 0:
        return None
    exponent = math.log(t1 / t0) / math.log(n1 / n0) if t1 > t0 else 1.0
    exponent = min(max(exponent, 1.0), 4.0)
    return t1 * (n_next / n1) ** exponent


def skip_reason(history, n_next: int, limit: float, solves: int = 1) -> str | None:
    """Why a solver is not run on n_next equations: its predicted time for
    `solves` solves exceeds the time limit.  A single solve gets a margin of
    two, as the prediction is rough; our worker, which solves twice (whole,
    then phase by phase), gets none."""
    guess = predicted_seconds(history, n_next)
    if guess is None:
        return None
    if solves == 1 and guess > 2 * limit:
        return f"predicted {guess:.0f} s from the smaller sizes (limit {limit:g} s)"
    if solves > 1 and solves * guess > limit:
        return (f"predicted {guess:.0f} s a solve from the smaller sizes, "
                f"{solves} solves within the limit of {limit:g} s")
    return None


class _Coeffs:
    """Stands in for a FlintPoly of a solution read back from a worker."""

    def __init__(self, coeffs):
        self._coeffs = coeffs

    def get_coeffs(self):
        return list(self._coeffs)


def _as_rows(solution) -> list:
    """A Solution in the shape solve_ibps returns, for families.masters."""
    return [(p, {k: _Coeffs(c) for k, c in row.items()}) for p, row in sorted(solution.items(), reverse=True)]


def bench_system(family: str, size: int, args, stopped: dict, history: dict,
                 workdir: Path) -> tuple[dict, list[str]]:
    """Measures one system; returns its record and any disagreements found.

    `stopped` maps each solver that stopped on this family to (size, reason);
    `history` maps each solver to its (equations, seconds) on smaller sizes."""
    from ibpkit import families

    start = time.perf_counter()
    problem = families.generate(family, size)
    generate_s = time.perf_counter() - start
    equations = problem.equations
    cols = peers.columns_of(equations)
    system = workdir / "system.pkl"
    with open(system, "wb") as f:
        pickle.dump(equations, f, protocol=pickle.HIGHEST_PROTOCOL)

    record = {"family": family, "size": size, "equations": len(equations),
              "integrals": len(cols), "generate_s": generate_s}
    problems = []
    print(f"{family} size {size}: {len(equations)} equations, {len(cols)} integrals", flush=True)

    reason = skip_reason(history["ours"], len(equations), args.ours_timeout, solves=2)
    ours = (Outcome(stopped=reason) if reason else
            run_worker(sys.executable, "ours", system, workdir, args.ours_timeout, args.repeat_seconds))
    if ours.stopped:
        # Running out of time ends the family's ladder here; anything else
        # (a crash, an exception) fails the run.
        record["ours"] = {"stopped": ours.stopped}
        stopped["ours"] = (size, ours.stopped)
        if not ours.stopped.startswith(("timeout", "predicted")):
            problems.append(f"{family} {size}: our solve failed: {ours.stopped}")
        print(f"  ours: {ours.stopped}", flush=True)
        return record, problems
    record["pivots"] = len(ours.solution)
    record["masters"] = len(families.masters(problem, _as_rows(ours.solution)))
    record["ours"] = ours.figures
    history["ours"].append((len(equations), ours.figures["solve_s"]))
    print(f"  ours: {ours.figures['solve_s']:.3g} s, {record['masters']} masters", flush=True)

    contenders = [("baseline", args.baseline_python)] if args.baseline_python else []
    contenders += [(kind, sys.executable) for kind in PEERS if kind in args.peers]
    for kind, python in contenders:
        if kind in stopped:
            record[kind] = {"stopped": "not run"}
            continue
        memory_limit = None
        if kind == "flint":
            need = peers.dense_bytes(len(equations), len(cols), equations)
            memory_limit = int(args.memory_limit_gb * 2**30)
            if need > memory_limit:
                reason = (f"dense matrices need at least {need / 2**30:.1f} GB "
                          f"(limit {args.memory_limit_gb:g} GB)")
                record[kind] = {"stopped": reason, "estimated_bytes": need}
                stopped[kind] = (size, reason)
                print(f"  {kind}: skipped, {reason}", flush=True)
                continue
        timeout = args.ours_timeout if kind == "baseline" else args.timeout
        reason = skip_reason(history[kind], len(equations), timeout,
                             solves=2 if kind == "baseline" else 1)
        worker_kind = "ours" if kind == "baseline" else kind
        outcome = (Outcome(stopped=reason) if reason else
                   run_worker(python, worker_kind, system, workdir, timeout, args.repeat_seconds,
                              memory_limit))
        if outcome.stopped:
            record[kind] = {"stopped": outcome.stopped}
            stopped[kind] = (size, outcome.stopped)
            if outcome.stopped.startswith("failed"):
                problems.append(f"{family} {size}: {kind} failed: {outcome.stopped}")
            print(f"  {kind}: {outcome.stopped}", flush=True)
            continue
        found = compare(ours.solution, outcome.solution)
        outcome.figures["agrees"] = not found
        outcome.figures["ratio"] = outcome.figures["solve_s"] / max(ours.figures["solve_s"], 1e-9)
        record[kind] = outcome.figures
        history[kind].append((len(equations), outcome.figures["solve_s"]))
        problems += [f"{family} {size}: {kind} disagrees: {p}" for p in found]
        verdict = "agrees" if not found else "DISAGREES"
        print(f"  {kind}: {outcome.figures['solve_s']:.3g} s "
              f"({outcome.figures['ratio']:.3g}x ours), {verdict}", flush=True)
    return record, problems


def parse_args(argv=None):
    parser = argparse.ArgumentParser(
        description="Benchmark solve_ibps against SymPy and FLINT on generated IBP systems.")
    parser.add_argument("--families", default="",
                        help="comma-separated families (default: all)")
    parser.add_argument("--max-sizes", type=int, default=0,
                        help="only the first N sizes of each family's ladder (default: all)")
    parser.add_argument("--quick", action="store_true",
                        help="smallest size of each family only, no repeats (for tests)")
    parser.add_argument("--timeout", type=float, default=60.0,
                        help="time limit in seconds of one peer solve (default 60)")
    parser.add_argument("--ours-timeout", type=float, default=300.0,
                        help="time limit in seconds of our solve of one system, phases included (default 300)")
    parser.add_argument("--memory-limit-gb", type=float, default=None,
                        help="memory limit of the dense FLINT peer (default: half the available memory)")
    parser.add_argument("--peers", default=",".join(PEERS),
                        help="comma-separated peers to run (default: sympy,flint)")
    parser.add_argument("--baseline-python", default=None,
                        help="also time our solve under this Python (e.g. a venv with an earlier build)")
    parser.add_argument("--repeat-seconds", type=float, default=1.0,
                        help="repeat short solves for this long and keep the best time (default 1)")
    parser.add_argument("--no-plot", action="store_true", help="leave out the PNG plot")
    parser.add_argument("--out", type=Path, default=ROOT / "bench" / "results",
                        help="output folder (default bench/results)")
    args = parser.parse_args(argv)
    args.peers = [p for p in args.peers.split(",") if p]
    unknown = set(args.peers) - set(PEERS)
    if unknown:
        parser.error(f"unknown peers: {sorted(unknown)}")
    if args.quick:
        args.max_sizes, args.repeat_seconds = 1, 0.0
    if args.memory_limit_gb is None:
        args.memory_limit_gb = round(available_memory_bytes() / 2 / 2**30, 1)
    return args


def main(argv=None) -> int:
    args = parse_args(argv)
    from ibpkit import families
    from bench import report

    names = [n for n in args.families.split(",") if n] or list(families.FAMILIES)
    unknown = [n for n in names if n not in families.FAMILIES]
    if unknown:
        print(f"unknown families: {unknown}; known: {list(families.FAMILIES)}", file=sys.stderr)
        return 2
    if "flint" in args.peers and peers.flint_binary() is None:
        print("no C++ compiler: the FLINT peer is left out", file=sys.stderr)
        args.peers.remove("flint")

    results = {"machine": machine_info(), "settings": {
        "timeout_s": args.timeout, "memory_limit_gb": args.memory_limit_gb,
        "repeat_seconds": args.repeat_seconds, "peers": args.peers,
        "baseline_python": args.baseline_python}, "systems": [], "stops": {}}
    problems = []
    with tempfile.TemporaryDirectory(prefix="ibp_bench_") as tmp:
        for name in names:
            sizes = list(families.FAMILIES[name].sizes)
            if args.max_sizes:
                sizes = sizes[: args.max_sizes]
            stopped: dict = {}
            history = collections.defaultdict(list)
            for size in sizes:
                if "ours" in stopped:
                    break
                record, found = bench_system(name, size, args, stopped, history, Path(tmp))
                record["known_masters"] = families.FAMILIES[name].known_masters
                results["systems"].append(record)
                problems += found
            results["stops"][name] = {k: {"size": s, "reason": r} for k, (s, r) in sorted(stopped.items())}

    results["problems"] = problems
    args.out.mkdir(parents=True, exist_ok=True)
    (args.out / "results.json").write_text(json.dumps(results, indent=1, sort_keys=True) + "\n")
    (args.out / "results.md").write_text(report.markdown(results))
    if not args.no_plot:
        report.plot(results, args.out / "results.png")
    print(f"results in {args.out}")
    for p in problems:
        print("FAILED:", p, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
