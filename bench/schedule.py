"""The speedup of forward elimination on many cores, simulated from the
measured work of every block.

    python -m bench.schedule prop3l 3 [--cores 2,8,16,64,128]

bench/block_work.cpp (built here with g++ against src/) reduces the system
on one thread and reports the CPU seconds of every block of every pass, of
the whole forward elimination and of back substitution.  The simulation then
schedules every pass as the core does: a pass of fewer than
tuning::parallel_min_pass_rows rows stays on one thread; a larger one is cut into
parts of consecutive blocks of at least tuning::rows_per_part rows, which the
cores take in order, each part going to the core that is free first; the
pass ends when its last part does; the pivots' last normalisations are
measured and scheduled in the same way, as one more pass of one-row blocks.
The rest of forward elimination's time, mostly regrouping the equations
after each block reduction, is shared out over the passes in proportion to
their rows: in a pass split into parts the calling thread (one of the
cores) regroups each part as soon as it and the parts before it are done,
and takes a part itself whenever the next part in order is not done yet;
in the other passes it is serial.  Back substitution is counted as serial,
which understates the gain a little: it is split over the threads too, but
its work was not measured per row.
Memory bandwidth and caches are not modelled.
"""

from __future__ import annotations

import argparse
import heapq
import json
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
TOOL = ROOT / "build" / "bench" / "block_work"
PARALLEL_MIN_PASS_ROWS = 256  # tuning::parallel_min_pass_rows
ROWS_PER_PART = 64  # tuning::rows_per_part


def build_tool() -> Path:
    sources = [str(p) for p in sorted((ROOT / "src").glob("poly/*.cpp"))]
    sources += [str(p) for p in sorted((ROOT / "src").glob("ibp/*.cpp"))]
    newest = max(Path(s).stat().st_mtime for s in sources + [str(ROOT / "bench" / "block_work.cpp")])
    if not TOOL.exists() or TOOL.stat().st_mtime < newest:
        TOOL.parent.mkdir(parents=True, exist_ok=True)
        subprocess.run(["g++", "-O2", "-std=c++17", f"-I{ROOT / 'src'}",
                        str(ROOT / "bench" / "block_work.cpp"), *sources,
                        "-lflint", "-lgmp", "-lpthread", "-o", str(TOOL)], check=True)
    return TOOL


def write_system(equations, path: Path) -> None:
    with open(path, "w") as f:
        f.write(f"{len(equations)}\n")
        for eq in equations:
            parts = [str(len(eq))]
            for k, coeffs in eq.items():
                coeffs = list(coeffs) if isinstance(coeffs, (list, tuple)) else [coeffs]
                parts += [str(k), str(len(coeffs))] + [str(int(c)) for c in coeffs]
            f.write(" ".join(parts) + "\n")


def measure(family: str, size: int) -> dict:
    from ibpkit import families
    from ibpkit.equations import check_equations

    problem = families.generate(family, size)
    equations = check_equations(problem.equations)
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "system.txt"
        write_system(equations, path)
        out = subprocess.run([str(build_tool()), str(path)], capture_output=True, text=True,
                             check=True)
    work = json.loads(out.stdout)
    work["equations"] = len(equations)
    return work


def split_parts(blocks: list[list[float]]) -> list[tuple[int, float]]:
    """The parts of a pass as the core cuts them: (rows, work) each."""
    parts, part_rows, part_work = [], 0, 0.0
    for r, s in blocks:
        part_rows += r
        part_work += s
        if part_rows >= ROWS_PER_PART:
            parts.append((part_rows, part_work))
            part_rows, part_work = 0, 0.0
    if part_rows:
        parts.append((part_rows, part_work))
    return parts


def pass_time(blocks: list[list[float]], regroup: float, cores: int) -> float:
    """The time of one pass on `cores` cores, as the core schedules it:
    the blocks' work and the pass's share of regrouping (regroup)."""
    rows = sum(r for r, _ in blocks)
    total = sum(s for _, s in blocks)
    if cores == 1 or rows < PARALLEL_MIN_PASS_ROWS or len(blocks) < 2:
        return total + regroup
    parts = split_parts(blocks)
    # Core 0 is the calling thread: when free it regroups the next part in
    # order if that part is done, otherwise takes the next part, otherwise
    # waits for the next part in order.  The workers take parts when free.
    done = [None] * len(parts)
    workers = [0.0] * (cores - 1)
    heapq.heapify(workers)
    caller, taken, regrouped = 0.0, 0, 0
    while regrouped < len(parts):
        # Workers free before the caller take the next parts.
        while taken < len(parts) and workers and workers[0] <= caller:
            start = heapq.heappop(workers)
            done[taken] = start + parts[taken][1]
            heapq.heappush(workers, done[taken])
            taken += 1
        if done[regrouped] is not None and done[regrouped] <= caller:
            caller += regroup * parts[regrouped][0] / rows
            regrouped += 1
        elif taken < len(parts):
            done[taken] = caller + parts[taken][1]
            caller = done[taken]
            taken += 1
        else:
            nxt = done[regrouped]
            if nxt is None:  # a worker takes it when free
                nxt = workers[0]
            caller = max(caller, nxt)
    return max([caller] + [t for t in done if t is not None])


def simulate(work: dict, cores: int) -> dict:
    blocks_total = sum(s for p in work["passes"] for _, s in p)
    serial = max(0.0, work["forward_s"] - blocks_total)
    rows_total = sum(r for p in work["passes"] for r, _ in p) or 1
    forward = sum(pass_time(p, serial * sum(r for r, _ in p) / rows_total, cores)
                  for p in work["passes"])
    one = work["forward_s"] + work["backward_s"]
    return {"cores": cores, "forward_s": forward,
            "forward_speedup": work["forward_s"] / forward,
            "solve_speedup": one / (forward + work["backward_s"])}


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("family")
    ap.add_argument("size", type=int)
    ap.add_argument("--cores", default="2,8,16,64,128")
    ap.add_argument("--json", type=Path, default=None, help="also write the figures here")
    args = ap.parse_args(argv)
    sys.path.insert(0, str(ROOT))
    work = measure(args.family, args.size)
    blocks = sum(len(p) for p in work["passes"])
    print(f"{args.family} {args.size}: {work['equations']} equations, {len(work['passes'])} passes, "
          f"{blocks} block reductions; forward {work['forward_s']:.3g} s (blocks "
          f"{sum(s for p in work['passes'] for _, s in p):.3g} s), back substitution "
          f"{work['backward_s']:.3g} s (CPU, one thread)")
    results = []
    for cores in (int(c) for c in args.cores.split(",")):
        r = simulate(work, cores)
        results.append(r)
        print(f"  {cores:4d} cores: forward {r['forward_s']:.3g} s, forward {r['forward_speedup']:.2f}x, "
              f"solve {r['solve_speedup']:.2f}x")
    if args.json:
        args.json.write_text(json.dumps({"family": args.family, "size": args.size,
                                         "equations": work["equations"],
                                         "forward_s": work["forward_s"],
                                         "backward_s": work["backward_s"],
                                         "simulated": results}, indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
