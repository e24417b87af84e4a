"""Many systems at once: ibpkit.reduce_many against a serial loop of solve_ibps.

    python -m bench.many [--processes 2] [--rounds 5] [--ladder FILE] [--out bench/results/many.json]

The family ladder: every size of every built-in family whose reduction on
one thread takes from --min to --max seconds (measured here, in a serial
loop). Each round times the ladder in two forms:

- data: the systems given as plain data (generated beforehand, untimed);
  serial is a loop of to_flint, solve_ibps and rows_from_flint in this
  process, against which reduce_many ships every system to a worker and its
  rows back;
- built: the systems given as callables that generate them, on the worker;
  serial is a loop of generation, to_flint, solve_ibps and rows_from_flint;

each by reduce_many on a pool of N processes and on a LocalCluster of N
single-threaded worker processes, and checks that every run gives the same
rows. Each run has the machine to itself: the LocalCluster is started just
before its run, with ibpkit imported on its workers, and closed after it,
outside the clock (its user starts a cluster once for all their calls), and
no cluster idles beside the serial loop or the pool (an idle LocalCluster of
two workers takes about a tenth of a core). The pool's start-up is in its
time, since reduce_many starts a pool on every call.

The runs take turns, round after round (serial, pool, cluster, then the
other way round in the next round), so that a change of the machine's load
falls on all of them alike; each round's speedups are against its own serial
loop, the summary is their median, and each round records the load average
at its start. Each run also records the share of the machine's CPU that
other jobs took meanwhile (/proc/stat against this process tree), and the
summary gives the median of the speedups whose two runs were left alone
enough, besides the median of all. "tail" is the time from the last system's progress report
(its rows are back) to the return of reduce_many: the time spent ending the
pool or releasing the tasks. --ladder FILE takes the ladder of an earlier
output file instead of finding it again.
"""

from __future__ import annotations

import argparse
import contextlib
import functools
import importlib
import json
import os
import statistics
import sys
import time
from pathlib import Path

import ibp_solver
import ibpkit
from ibpkit import families

SIZE_LIMIT = 30.0
# A speedup counts as measured undisturbed when other jobs (and the
# hypervisor's steal) took at most this share of the machine's CPU during
# both of its runs.
QUIET_SHARE = 0.05


def equations(family: str, size: int) -> list:
    """The plain-data equations of a built-in family's system (a worker builds them)."""
    return families.generate(family, size).equations


def serial(systems: dict) -> tuple[dict, dict]:
    """Rows and seconds of each system, one after the other in this process."""
    rows, seconds = {}, {}
    for name, system in systems.items():
        start = time.perf_counter()
        eqs = system() if callable(system) else system
        rows[name] = ibpkit.rows_from_flint(ibp_solver.solve_ibps(ibpkit.to_flint(eqs), verbose=False))
        seconds[name] = time.perf_counter() - start
    return rows, seconds


def ladder(low: float, high: float) -> tuple[dict, dict]:
    """The systems of the ladder and their serial times, found size by size."""
    systems, seconds = {}, {}
    for family in families.FAMILIES:
        for size in families.FAMILIES[family].sizes:
            name = f"{family} {size}"
            equations = families.generate(family, size).equations
            _, t = serial({name: equations})
            print(f"  {name}: {len(equations)} equations, {t[name]:.3g} s", flush=True)
            if t[name] > high:
                break
            if t[name] >= low:
                systems[name], seconds[name] = equations, t[name]
    return systems, seconds


def tree_cpu() -> float:
    """CPU seconds of this process and all its descendants, living or reaped by them (Linux /proc)."""
    tick = os.sysconf("SC_CLK_TCK")
    parent, cpu = {}, {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        parent[int(entry)] = int(fields[1])
        cpu[int(entry)] = sum(int(x) for x in fields[11:15]) / tick  # utime stime cutime cstime
    me, total = os.getpid(), 0.0
    for pid in cpu:
        p = pid
        while p not in (0, 1) and p != me:
            p = parent.get(p, 0)
        if p == me:
            total += cpu[pid]
    return total


def machine_cpu() -> float:
    """CPU seconds the whole machine has been busy since it started, all cores (Linux /proc/stat)."""
    with open("/proc/stat") as f:
        fields = [int(x) for x in f.readline().split()[1:]]
    user, nice, system, _idle, _iowait, irq, softirq, steal = fields[:8]
    return (user + nice + system + irq + softirq + steal) / os.sysconf("SC_CLK_TCK")


def timed(call) -> tuple[object, float, float, float, float]:
    """call()'s result, its wall time, the CPU time of this process tree, the tail, and the CPU
    time of everything else on the machine meanwhile (other jobs, and the hypervisor's steal)."""
    last = [0.0]

    def progress(name, done, total):
        last[0] = time.perf_counter()

    cpu, busy, start = tree_cpu(), machine_cpu(), time.perf_counter()
    result = call(progress)
    end = time.perf_counter()
    mine = tree_cpu() - cpu
    return result, end - start, mine, end - (last[0] or end), max(0.0, machine_cpu() - busy - mine)


@contextlib.contextmanager
def local_cluster(workers: int):
    """A Client of a LocalCluster of single-threaded worker processes, ibpkit imported on each."""
    from distributed import Client, LocalCluster

    with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                      dashboard_address="127.0.0.1:0") as cluster, Client(cluster) as client:
        client.wait_for_workers(workers, timeout=120)
        client.run(importlib.import_module, "ibpkit.many")
        yield client


def quiet(record: dict, speedup: str) -> bool:
    """Whether other jobs left both runs of a speedup (form_where_speedup) alone enough."""
    form, where = speedup.split("_")[:2]
    return max(record[f"{form}_serial_others"], record[f"{form}_{where}_others"]) <= QUIET_SHARE


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--processes", type=int, default=2, help="pool processes and Dask workers (default 2)")
    ap.add_argument("--rounds", type=int, default=5, help="rounds of all the runs (default 5)")
    ap.add_argument("--min", type=float, default=0.05, help="shortest serial solve in the ladder, s")
    ap.add_argument("--max", type=float, default=SIZE_LIMIT, help="longest serial solve in the ladder, s")
    ap.add_argument("--no-dask", action="store_true", help="leave out the LocalCluster")
    ap.add_argument("--ladder", type=Path, help="an earlier output file whose ladder to take")
    ap.add_argument("--out", type=Path, default=Path("bench/results/many.json"))
    args = ap.parse_args(argv)
    os.environ.pop("IBP_SOLVER_THREADS", None)  # one thread per solve, in every run

    if args.ladder is not None:
        earlier = json.loads(args.ladder.read_text())["ladder"]
        systems = {name: families.generate(name.split()[0], int(name.split()[1])).equations for name in earlier}
        first = {name: earlier[name]["serial_s"] for name in earlier}
    else:
        print("finding the ladder (serial solve times):", flush=True)
        systems, first = ladder(args.min, args.max)
    print(f"ladder: {len(systems)} systems, {sum(first.values()):.2f} s serial", flush=True)

    # Callables start in the order given: the longest first.
    built = {}
    for name in sorted(systems, key=first.__getitem__, reverse=True):
        family, size = name.split()
        built[name] = functools.partial(equations, family, int(size))
    runs = ["serial", "pool"] + ([] if args.no_dask else ["dask"])
    if not args.no_dask:
        print("each LocalCluster is started before its run and closed after it: neither is in the times",
              flush=True)
    cores = len(os.sched_getaffinity(0))
    rounds = []
    for r in range(args.rounds):
        record = {"load_average_1min": os.getloadavg()[0]}
        for form, given in (("data", systems), ("built", built)):
            rows = {}
            for where in runs if r % 2 == 0 else runs[::-1]:
                key = f"{form}_{where}"
                if where == "serial":
                    cpu = time.process_time()
                    (rows[where], _), wall, _, _, others = timed(lambda progress: serial(given))
                    record[f"{key}_s"], record[f"{key}_cpu_s"] = wall, time.process_time() - cpu
                elif where == "pool":
                    rows[where], wall, cpu, tail, others = timed(
                        lambda progress: ibpkit.reduce_many(given, processes=args.processes, progress=progress))
                    record[f"{key}_s"], record[f"{key}_cpu_s"], record[f"{key}_tail_s"] = wall, cpu, tail
                else:
                    with local_cluster(args.processes) as client:
                        rows[where], wall, cpu, tail, others = timed(
                            lambda progress: ibpkit.reduce_many(given, client=client, progress=progress))
                    record[f"{key}_s"], record[f"{key}_cpu_s"], record[f"{key}_tail_s"] = wall, cpu, tail
                # The share of the machine's CPU that other jobs took meanwhile.
                record[f"{key}_others"] = others / (cores * wall)
            for where in runs[1:]:
                assert rows[where] == rows["serial"], f"{where}'s rows ({form}) differ from solve_ibps's"
                key = f"{form}_{where}"
                record[f"{key}_speedup"] = record[f"{form}_serial_s"] / record[f"{key}_s"]
                # Work done, against the serial loop's: 1 means no cost for going parallel.
                record[f"{key}_cpu_ratio"] = record[f"{key}_cpu_s"] / max(record[f"{form}_serial_cpu_s"], 1e-3)
        print(f"round {r + 1}: " + ", ".join(f"{k} {v:.3g}" for k, v in record.items()), flush=True)
        print(f"round {r + 1} speedups (load {record['load_average_1min']:.2f}; * : other jobs took more than "
              f"{100 * QUIET_SHARE:.0f} % of the CPU): " + ", ".join(
                  f"{k[:-8]} {v:.2f}{'' if quiet(record, k) else '*'}"
                  for k, v in record.items() if k.endswith("_speedup")), flush=True)
        rounds.append(record)

    summary = {k: statistics.median(r[k] for r in rounds) for k in rounds[0]}
    best = {k: (max if k.endswith("speedup") else min)(r[k] for r in rounds) for k in rounds[0]}
    speedups = [k for k in rounds[0] if k.endswith("_speedup")]
    quiet_speedups = {k: [r[k] for r in rounds if quiet(r, k)] for k in speedups}
    result = {
        "processes": args.processes,
        "cores": cores,
        "load_average": os.getloadavg(),
        "ladder": {name: {"equations": len(systems[name]), "serial_s": first[name]} for name in systems},
        "rounds": rounds,
        "median": summary,
        "best": best,
        "quiet_share": QUIET_SHARE,
        "quiet_speedups": quiet_speedups,
        "median_of_quiet": {k: statistics.median(v) if v else None for k, v in quiet_speedups.items()},
    }
    args.out.parent.mkdir(parents=True, exist_ok=True)
    args.out.write_text(json.dumps(result, indent=1) + "\n")
    print("median: " + ", ".join(f"{k} {v:.3g}" for k, v in summary.items()))
    print("best:   " + ", ".join(f"{k} {v:.3g}" for k, v in best.items()))
    print("median speedups, all rounds: " + ", ".join(f"{k[:-8]} {summary[k]:.2f}" for k in speedups))
    print(f"median speedups, runs where other jobs took at most {100 * QUIET_SHARE:.0f} % of the CPU: " + ", ".join(
        f"{k[:-8]} {statistics.median(v):.2f} (of {len(v)})" if v else f"{k[:-8]} none" for k, v in quiet_speedups.items()))
    print(f"written to {args.out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
