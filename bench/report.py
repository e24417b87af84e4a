"""The benchmark's Markdown table and plot, made from its JSON figures."""

from __future__ import annotations

import math
from pathlib import Path

PEER_TITLES = {"sympy": "SymPy sparse rref_den", "flint": "FLINT dense rref",
               "baseline": "baseline build", "ours": "solve_ibps"}


def _t(seconds: float) -> str:
    if seconds >= 100:
        return f"{seconds:.0f}"
    if seconds >= 0.01:
        return f"{seconds:.3g}"
    return f"{seconds:.2g}"


def _peer_cells(entry: dict | None) -> list[str]:
    if entry is None:
        return ["", ""]
    if "stopped" in entry:
        return [entry["stopped"], "–"]
    mark = "" if entry.get("agrees", True) else " DISAGREES"
    ratio = entry["ratio"]
    return [_t(entry["solve_s"]) + mark, f"{ratio:.0f}" if ratio >= 100 else f"{ratio:.3g}"]


def _kinds(results: dict) -> list[str]:
    settings = results["settings"]
    return (["baseline"] if settings.get("baseline_python") else []) + list(settings["peers"])


def machine_line(results: dict) -> str:
    """When and where the benchmark ran, in one line."""
    machine = results["machine"]
    return (f"{machine['date']}; {machine['cpu']}, {machine['cores']} cores, "
            f"{machine['memory_gb']} GB; Python {machine['python']}, FLINT {machine['flint']}.")


def systems_table(results: dict) -> list[str]:
    """The lines of the table of every system: our times, phases, memory, the peers."""
    kinds = _kinds(results)
    head = ["family", "size", "equations", "integrals", "masters", "ours s",
            "blocks s", "fwd s", "bwd s", "in / out s", "peak MB"]
    for kind in kinds:
        head += [f"{kind} s", f"{kind} / ours"]
    lines = [
        "| " + " | ".join(head) + " |",
        "|" + "|".join("---" if i < 1 else "--:" for i in range(len(head))) + "|",
    ]
    for rec in results["systems"]:
        ours = rec["ours"]
        row = [rec["family"], str(rec["size"]), str(rec["equations"]), str(rec["integrals"])]
        if "stopped" in ours:
            row += ["", ours["stopped"]] + [""] * 5
        else:
            masters = str(rec["masters"])
            if rec.get("known_masters") and rec["known_masters"] != rec["masters"]:
                masters += f" (known {rec['known_masters']})"
            row += [masters, _t(ours["solve_s"]), _t(ours["blocks_s"]), _t(ours["fwd_s"]),
                    _t(ours["bwd_s"]), f"{_t(ours['convert_in_s'])} / {_t(ours['convert_out_s'])}",
                    f"{ours['peak_rss_mb']:.0f}"]
        for kind in kinds:
            row += _peer_cells(rec.get(kind))
        lines.append("| " + " | ".join(row) + " |")
    return lines


def stops_list(results: dict) -> list[str]:
    """Where each peer's ladder of sizes stops, one list item per family and peer."""
    kinds = _kinds(results)
    lines = []
    for family, stops in results["stops"].items():
        if "ours" in stops:
            s = stops["ours"]
            lines.append(f"- {family}, solve_ibps: ladder ends at size {s['size']}: {s['reason']}")
        for kind in kinds:
            if kind in stops:
                s = stops[kind]
                lines.append(f"- {family}, {PEER_TITLES[kind]}: from size {s['size']}: {s['reason']}")
            else:
                lines.append(f"- {family}, {PEER_TITLES[kind]}: finished every size")
    return lines


def markdown(results: dict) -> str:
    settings = results["settings"]
    lines = [
        "# Benchmark: solve_ibps against its peers",
        "",
        machine_line(results),
        "",
        "Times are wall-clock seconds of the reduction alone (best of repeated runs "
        "for short ones); phases are timed in separate calls; in / out is the "
        "conversion of the system to FlintPoly and of the result back to Python ints; "
        "peak MB is the peak resident memory of the process that solved. "
        f"Peers: {', '.join(PEER_TITLES[k] for k in settings['peers'])}, "
        f"each limited to {settings['timeout_s']:g} s "
        f"(FLINT also to {settings['memory_limit_gb']:g} GB); a ratio above 1 means "
        "the peer is slower. Every peer's relations were checked against ours (the same "
        "relation for every pivot integral, up to a factor in Q(d)); a disagreement "
        "is listed under Failures and fails the run.",
        "",
    ]
    lines += systems_table(results)
    lines += ["", "## Where the peers stop", ""] + stops_list(results)
    if results.get("problems"):
        lines += ["", "## Failures", ""] + [f"- {p}" for p in results["problems"]]
    return "\n".join(lines) + "\n"


def plot(results: dict, path: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    styles = {"ours": "-", "baseline": "-.", "sympy": "--", "flint": ":"}
    markers = {"ours": "o", "baseline": "D", "sympy": "s", "flint": "^"}
    families = list(dict.fromkeys(r["family"] for r in results["systems"]))
    colours = plt.get_cmap("tab10")
    fig, ax = plt.subplots(figsize=(9, 6))
    for i, family in enumerate(families):
        recs = [r for r in results["systems"] if r["family"] == family]
        for kind in styles:
            pts = [(r["equations"], r[kind]["solve_s"]) for r in recs
                   if kind in r and "solve_s" in r[kind]]
            if not pts:
                continue
            xs, ys = zip(*pts)
            label = f"{family}: {'ours' if kind == 'ours' else PEER_TITLES[kind]}"
            ax.plot(xs, ys, linestyle=styles[kind], marker=markers[kind], color=colours(i),
                    label=label, markersize=4)
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel("number of equations")
    ax.set_ylabel("time of the reduction [s]")
    machine = results["machine"]
    ax.set_title("IBP reduction: solve_ibps against SymPy and FLINT\n"
                 f"{machine['cpu']}, {machine['cores']} cores; {machine['date']}", fontsize=10)
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=7, ncol=2)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


# The tables of the documentation site (docs/hooks.py renders them at build
# time from the JSON files of bench/results/, so every figure there has one
# source).

def _system_name(family: str, size: int | str) -> str:
    if isinstance(size, str):
        return f"{family}, seeds ({size.replace(',', ', ')})"
    return f"{family} {size}"


def _ratio_range(values: list[float]) -> str:
    return f"{min(values):.2f} to {max(values):.2f}"


def threads_table(records: list[dict], min_seconds: float = 0.1) -> list[str]:
    """One thread against two (and the core on malloc, when measured), systems
    whose one-thread solve takes at least min_seconds."""
    malloc = any("malloc" in r for r in records)
    head = ["system", "equations", "1 thread s", "2 threads s", "2 threads / 1", "peak MB, 1 thread"]
    if malloc:
        head += ["on malloc: 1 thread s", "on malloc: 2 threads / 1", "on malloc: peak MB"]
    lines = ["| " + " | ".join(head) + " |", "|---|" + "--:|" * (len(head) - 1)]
    for r in records:
        if r["one"]["solve_s"] < min_seconds:
            continue
        row = [_system_name(r["family"], r["size"]), f"{r['equations']:,}", _t(r["one"]["solve_s"]),
               _t(r["two"]["solve_s"]), f"{r['speedup']:.2f}", f"{r['one']['peak_rss_mb']:.0f}"]
        if malloc:
            m = r["malloc"]
            row += [_t(m["one"]["solve_s"]), f"{m['one']['solve_s'] / m['two']['solve_s']:.2f}",
                    f"{m['one']['peak_rss_mb']:.0f}"]
        lines.append("| " + " | ".join(row) + " |")
    return lines


def threads_summary(records: list[dict], min_seconds: float = 0.1) -> list[str]:
    """The core's heap against malloc over the rows of threads_table, in one sentence."""
    rows = [r for r in records if r["one"]["solve_s"] >= min_seconds and "malloc" in r]
    one = [r["malloc"]["one"]["solve_s"] / r["one"]["solve_s"] for r in rows]
    two = [r["malloc"]["one"]["solve_s"] / r["two"]["solve_s"] for r in rows]
    peak = [r["one"]["peak_rss_mb"] / r["malloc"]["one"]["peak_rss_mb"] for r in rows]
    memory = [r["memory_ratio"] for r in rows]
    return [f"On mimalloc one thread is {_ratio_range(one)} times as fast as on malloc, "
            f"two threads {_ratio_range(two)} times as fast as one thread on malloc, "
            f"and the peak memory of the process is {_ratio_range(peak)} times that on "
            f"malloc; two threads take at most {max(memory):.2f} times the memory of one here."]


def seeded_table(*record_lists: list[dict]) -> list[str]:
    """The systems seeded past the built-in ladders (sizes given as seeds)."""
    lines = ["| system | equations | 1 thread s | 2 threads s | 2 threads / 1 | peak MB, 1 / 2 threads | "
             "memory, 2 threads / 1 |", "|---|--:|--:|--:|--:|--:|--:|"]
    for records in record_lists:
        for r in records:
            if not isinstance(r["size"], str):
                continue
            lines.append(f"| {_system_name(r['family'], r['size'])} | {r['equations']:,} | "
                         f"{_t(r['one']['solve_s'])} | {_t(r['two']['solve_s'])} | {r['speedup']:.2f} | "
                         f"{r['one']['peak_rss_mb']:,.0f} / {r['two']['peak_rss_mb']:,.0f} | "
                         f"{r['memory_ratio']:.2f} |")
    return lines


def growth_table(*record_lists: list[dict]) -> list[str]:
    """How time and peak memory grow with the number of equations n, step by
    step from each family's largest built-in size through its seeded sizes:
    the exponent e of n^e between two systems; memory counted above the
    interpreter's own (the smallest peak of all the records)."""
    import math

    records = [r for records in record_lists for r in records]
    base = min(r["one"]["peak_rss_mb"] for r in records)
    lines = ["| from | to | time: exponent of n | peak memory: exponent of n |",
             "|---|---|--:|--:|"]
    for family in dict.fromkeys(r["family"] for r in records):
        own = [r for r in records if r["family"] == family]
        built_in = [r for r in own if not isinstance(r["size"], str)]
        seeded = [r for r in own if isinstance(r["size"], str)]
        if not built_in or not seeded:
            continue
        chain = [max(built_in, key=lambda r: r["equations"])] + seeded
        for a, b in zip(chain, chain[1:]):
            n = math.log(b["equations"] / a["equations"])
            time = math.log(b["one"]["solve_s"] / a["one"]["solve_s"]) / n
            memory = math.log((b["one"]["peak_rss_mb"] - base) / (a["one"]["peak_rss_mb"] - base)) / n
            lines.append(f"| {_system_name(family, a['size'])} ({a['equations']:,}) | "
                         f"{_system_name(family, b['size'])} ({b['equations']:,}) | {time:.2f} | {memory:.2f} |")
    return lines


def schedule_table(schedules: list[dict], threads: list[dict]) -> list[str]:
    """Speedups of the whole solve simulated for many cores, beside two cores measured."""
    cores = [s["cores"] for s in schedules[0]["simulated"]]
    head = ["system", "2 cores, measured"] + [
        f"{c} cores, simulated" if c == 2 else str(c) for c in cores]
    lines = ["| " + " | ".join(head) + " |", "|---|" + "--:|" * (len(head) - 1)]
    measured = {(r["family"], r["size"]): r["speedup"] for r in threads}
    for s in schedules:
        two = measured.get((s["family"], s["size"]))
        row = [_system_name(s["family"], s["size"]), "" if two is None else f"{two:.2f}"]
        row += [f"{sim['solve_speedup']:.2f}" for sim in s["simulated"]]
        lines.append("| " + " | ".join(row) + " |")
    return lines


MANY_COLUMNS = {"data_pool_speedup": "plain data, pool", "data_dask_speedup": "plain data, LocalCluster",
                "built_pool_speedup": "built on the workers, pool",
                "built_dask_speedup": "built on the workers, LocalCluster"}


def many_table(runs: dict[str, dict]) -> list[str]:
    """reduce_many against a serial loop: the median speedup of the undisturbed rounds of each run."""
    head = ["run", "systems", "serial s", "rounds"] + list(MANY_COLUMNS.values())
    lines = ["| " + " | ".join(head) + " |", "|---|" + "--:|" * (len(head) - 1)]
    for name, run in runs.items():
        ladder = run["ladder"]
        quiet = run["median_of_quiet"]
        row = [name, str(len(ladder)), f"{sum(s['serial_s'] for s in ladder.values()):.3g}",
               str(len(run["rounds"]))]
        row += [f"{quiet[key]:.2f}" if quiet.get(key) is not None else "–" for key in MANY_COLUMNS]
        lines.append("| " + " | ".join(row) + " |")
    return lines


def verify_table(data: dict) -> list[str]:
    """ibpkit.verify, and the relations of the targets modulo a prime, against the solve of the same system."""
    out = [f"Measured {data['measured']}.", "",
           "| system | equations | rows | solve | verify | checked input | verify / solve | targets | relations |",
           "|---|--:|--:|--:|--:|--:|--:|--:|--:|"]
    for r in data["systems"]:
        relations = f"{r['targets']:,} | {r['relations_s']:.4f}" if "relations_s" in r else "— | —"
        out.append(f"| {r['system']} | {r['equations']:,} | {r['rows']:,} | {r['solve_s']:.3f} | "
                   f"{r['verify_s']:.4f} | {r['checked_input_s']:.4f} | {r['verify_s'] / r['solve_s']:.3f} | "
                   f"{relations} |")
    return out


def end_to_end_table(data: dict) -> list[str]:
    """ibpkit from a family's strings to its relations, beside Symbolica's reducer."""
    out = [f"Measured {data['measured']}; {data['peer']}; {data['machine']['cpu']}, {data['machine']['date']}.", "",
           "| system | seeds (dots, numerator power) | equations | targets | family + generate | solve | "
           "relations | ibpkit total | seeds=\"top\": equations, total (masters) | peer | peer, p² symbolic | "
           "ibpkit, p² symbolic (wall) | peer / ibpkit (all, top) | masters (peer's residuals, literature) |",
           "|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|"]

    def seconds(run: dict | None) -> str:
        if run is None:
            return "–"
        return run["stopped"] if "stopped" in run else f"{run['total_s']:.2f}"

    for r in data["systems"]:
        ours, peer = r["ibpkit"], r["symbolica"]
        symbolic = r.get("symbolica-symbolic")
        top = r.get("ibpkit-top")
        ratio = f"{peer['total_s'] / ours['total_s']:.2f}" if "total_s" in peer else "–"
        if top is not None and "total_s" in top and "total_s" in peer:
            ratio += f", {peer['total_s'] / top['total_s']:.2f}"
        top_cell = (f"{top['equations']:,}, {top['total_s']:.2f} ({len(top['masters'])})"
                    if top is not None and "total_s" in top else "–")
        residuals = len(peer["residuals"]) if "residuals" in peer else "–"
        ours_symbolic = r.get("ibpkit-symbolic")
        symbolic_cell = seconds(ours_symbolic)
        if ours_symbolic is not None and "wall_s" in ours_symbolic:
            symbolic_cell += f" ({ours_symbolic['wall_s']:.2f})"
        out.append(f"| {r['family']} {r['size']} | {ours['dots']}, {ours['numerator_power']} | "
                   f"{ours['equations']:,} | {ours['targets']:,} | {ours['family_s'] + ours['generate_s']:.2f} | "
                   f"{ours['solve_s']:.2f} | {ours['relations_s']:.2f} | {ours['total_s']:.2f} | {top_cell} | "
                   f"{seconds(peer)} | {seconds(symbolic)} | {symbolic_cell} | {ratio} | "
                   f"{len(ours['masters'])} ({residuals}, {r['known_masters']}) |")
    return out


def _stopped_or(run: dict | None) -> str | None:
    """The cell of a run that did not finish (or was not made), else None."""
    if run is None:
        return "–"
    return run["stopped"] if "stopped" in run else None


def symbolic_table(data: dict) -> list[str]:
    """Families with two symbols: ibpkit.reduce on one and two processes, its
    points, the peer and SymPy's rref over the field of d and the symbols."""
    out = [f"Measured {data['measured']}; {data['peer']}; {data['machine']['cpu']}, {data['machine']['cores']} cores.",
           "",
           "| system | seeds (dots, numerator power) | integrals | targets | 1 process, wall | 2 processes, wall | "
           "speedup | driver CPU | points' solves CPU | driver share | points (dense count; one symbol set to 1) | "
           "peer | SymPy rref | SymPy / ibpkit | masters (peer's residuals, literature) |",
           "|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|"]
    for r in data["systems"]:
        one, two, peer, sym = r["ibpkit-1"], r["ibpkit-2"], r.get("symbolica"), r.get("sympy")
        name = f"{r['family']} {r['size']} | {r['dots']}, {r['numerator_power']}"
        if "stopped" in one:
            out.append(f"| {name} | | | {one['stopped']} |" + " |" * 11)
            continue
        two_cell = _stopped_or(two) or _t(two["wall_s"])
        speedup = f"{r['speedup']:.2f}" if "speedup" in r else "–"
        peer_cell = _stopped_or(peer) or _t(peer["cpu_s"])
        sym_cell = _stopped_or(sym) or (_t(sym["cpu_s"]) + (" DIFFERS" if sym["differences"] else ""))
        ratio = f"{r['sympy_ratio']:.3g}" if "sympy_ratio" in r else "–"
        residuals = len(peer["residuals"]) if peer is not None and "residuals" in peer else "–"
        known = r["known_masters"] if r["known_masters"] is not None else "–"
        rejected = f", {one['rejected']} rejected" if one["rejected"] else ""
        out.append(f"| {name} | {one['integrals']:,} | {one['targets']:,} | {_t(one['wall_s'])} | {two_cell} | "
                   f"{speedup} | {_t(one['driver_cpu_s'])} | {_t(one['solves_cpu_s'])} | "
                   f"{100 * one['driver_share']:.0f} % | {one['points']}{rejected} ({one['fewest_points']}; "
                   f"{one['fewest_points_one_set_to_1']}) | {peer_cell} | {sym_cell} | {ratio} | "
                   f"{len(one['masters'])} ({residuals}, {known}) |")
    return out


def symbolic_points_table(data: dict) -> list[str]:
    """What the points of a symbolic reduction cost, and how many a family needs."""
    out = ["| system | integrals | points solved | dense count | with one symbol set to 1 | "
           "solve per point, ms CPU | driver per point, ms CPU | 1 process, wall s |",
           "|---|--:|--:|--:|--:|--:|--:|--:|"]
    for r in data["systems"]:
        one = r["ibpkit-1"]
        if "stopped" in one:
            continue
        points = one["points"] + one["rejected"]
        out.append(f"| {r['family']} ({r['dots']}, {r['numerator_power']}) | {one['integrals']:,} | "
                   f"{one['points']} | {one['fewest_points']} | {one['fewest_points_one_set_to_1']} | "
                   f"{_t(1000 * one['solves_cpu_s'] / points)} | {_t(1000 * one['driver_cpu_s'] / points)} | "
                   f"{_t(one['wall_s'])} |")
    return out


def relations_table(data: dict) -> list[str]:
    """Problem.relations, before and now, against the generation and the solve
    of the same system: calls in a process that made them before (SymPy's
    caches warm)."""
    out = [f"Measured {data['measured']}.", "",
           "| system | equations | targets | generate | solve | relations before | now, SymPy | now, integer "
           "| before / now | now, SymPy / solve |",
           "|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|"]
    for r in data["systems"]:
        out.append(f"| {r['system']} | {r['equations']:,} | {r['targets']:,} | {_t(r['generate_s'])} | "
                   f"{_t(r['solve_s'])} | {_t(r['sympy_poly_s'])} | {_t(r['sympy_s'])} | {_t(r['integer_s'])} | "
                   f"{r['sympy_poly_s'] / r['sympy_s']:.1f} | {r['sympy_s'] / r['solve_s']:.2f} |")
    return out


def relations_first_table(data: dict) -> list[str]:
    """The first call of Problem.relations in a fresh process, and the import of SymPy alone."""
    out = ["| system | relations before | now, SymPy | now, integer | import of SymPy alone |",
           "|---|--:|--:|--:|--:|"]
    for r in data["systems"]:
        out.append(f"| {r['system']} | {_t(r['sympy_poly_first_s'])} | {_t(r['sympy_first_s'])} | "
                   f"{_t(r['integer_first_s'])} | {_t(r['import_sympy_first_s'])} |")
    return out


def generate_table(data: dict) -> list[str]:
    """Family + generate with the seeding in the core and in Python, beside the solve."""
    out = [f"Measured {data['measured']}.", "",
           "| system (dots, numerator power) | equations | Python loop | core | speedup | solve (1 thread) "
           "| core / solve | peak MB: Python loop / core / solve |",
           "|---|--:|--:|--:|--:|--:|--:|--:|"]
    for r in data["systems"]:
        name, bounds = r["system"].split(" ")
        out.append(f"| {name} ({bounds.replace(',', ', ')}) | {r['equations']:,} | {_t(r['python_s'])} | "
                   f"{_t(r['core_s'])} | {r['python_s'] / r['core_s']:.1f} | {_t(r['solve_s'])} | "
                   f"{r['core_s'] / r['solve_s']:.2f} | {r['python_peak_rss_mb']:,.0f} / "
                   f"{r['core_peak_rss_mb']:,.0f} / {r['solve_peak_rss_mb']:,.0f} |")
    return out


def preload_table(data: dict, min_cpu_seconds: float = 0.04) -> list[str]:
    """jemalloc preloaded (LD_PRELOAD) against the default heap, both with the
    core on mimalloc, on one thread and on two: the time ratios, preloaded
    over default (above 1: slower preloaded)."""
    records = [r for r in data["records"] if r["one"]["cpu_best_s"] >= min_cpu_seconds]
    out = [f"Measured {data['measured']}.", "",
           "| system | equations | 1 thread CPU s | preloaded | ratio | 1 thread wall s | "
           "preloaded | ratio | 2 threads wall s | preloaded | ratio | 2 threads CPU ratio |",
           "|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|"]
    ratios: dict[str, list[float]] = {"cpu1": [], "wall1": [], "wall2": [], "cpu2": []}
    for r in records:
        one, two, p1, p2 = r["one"], r["two"], r["preload"]["one"], r["preload"]["two"]
        row = {"cpu1": p1["cpu_best_s"] / one["cpu_best_s"], "wall1": p1["solve_s"] / one["solve_s"],
               "wall2": p2["solve_s"] / two["solve_s"], "cpu2": p2["cpu_best_s"] / two["cpu_best_s"]}
        for key, value in row.items():
            ratios[key].append(value)
        out.append(f"| {_system_name(r['family'], r['size'])} | {r['equations']:,} | "
                   f"{_t(one['cpu_best_s'])} | {_t(p1['cpu_best_s'])} | {row['cpu1']:.2f} | "
                   f"{_t(one['solve_s'])} | {_t(p1['solve_s'])} | {row['wall1']:.2f} | "
                   f"{_t(two['solve_s'])} | {_t(p2['solve_s'])} | {row['wall2']:.2f} | "
                   f"{row['cpu2']:.2f} |")

    def mean(values: list[float]) -> str:
        return f"{math.exp(sum(map(math.log, values)) / len(values)):.3f}"

    out += ["", f"Geometric means of the ratios: one thread {mean(ratios['cpu1'])} in CPU "
            f"time and {mean(ratios['wall1'])} in wall time; two threads {mean(ratios['wall2'])} "
            f"in wall time and {mean(ratios['cpu2'])} in CPU time."]
    if "two_threads" in data:
        out += ["", f"Two threads again, {data['two_threads_measured']}:", "",
                "| system | equations | 2 threads wall s | preloaded | ratio |", "|---|--:|--:|--:|--:|"]
        for r in data["two_threads"]:
            plain, pre = r["default"]["solve_s"], r["preloaded"]["solve_s"]
            out.append(f"| {_system_name(r['family'], r['size'])} | {r['equations']:,} | {_t(plain)} | "
                       f"{_t(pre)} | {pre / plain:.2f} |")
    return out


def reconstruct_table(data: dict) -> list[str]:
    """ibpkit.reconstruct against a stand-in for the point solves: points and CPU by shape."""
    out = [f"Measured {data['measured']}.", "",
           "| symbols | degrees | in d | keys | coefficients | batch | points | fewest | plain Cuyt-Lee "
           "| CPU (s) | per point |",
           "|--:|--:|--:|--:|---|--:|--:|--:|--:|--:|--:|"]
    for r in data["shapes"]:
        out.append(f"| {r['symbols']} | {r['degrees']} | {r['d_degrees']} | {r['keys']} | {r['coefficients']} | "
                   f"{r['batch']} | {r['points']} | {r['fewest']} | {r['plain_cuyt_lee']} | "
                   f"{_t(r['reconstruct_cpu_s'])} | {r['per_point_ms']:.1f} ms |")
    return out


def reconstruct_reduce_table(data: dict) -> list[str]:
    """ibpkit.reduce of a family: the reconstruction's CPU against the point solves'."""
    out = ["| family | size | points | point solves (s) | reconstruction (s) | rest of the driver (s) "
           "| reconstruction's share |",
           "|---|--:|--:|--:|--:|--:|--:|"]
    for r in data["reduce"]:
        out.append(f"| {r['family']} | {r['size']} | {r['points']} | {_t(r['point_solves_cpu_s'])} | "
                   f"{_t(r['reconstruction_cpu_s'])} | {_t(r['rest_of_driver_cpu_s'])} | "
                   f"{100 * r['reconstruction_share']:.0f} % |")
    return out


def docs_table(name: str, results_dir: Path) -> str:
    """The Markdown of one table of the documentation site, by name, from the
    JSON files in results_dir."""
    import json

    def load(file: str):  # noqa: ANN202
        return json.loads((results_dir / file).read_text())

    if name == "systems":
        return "\n".join(systems_table(load("results.json")))
    if name == "systems-machine":
        return machine_line(load("results.json"))
    if name == "stops":
        return "\n".join(stops_list(load("results.json")))
    if name == "threads":
        return "\n".join(threads_table(load("threads.json")))
    if name == "threads-summary":
        return "\n".join(threads_summary(load("threads.json")))
    if name == "seeded":
        return "\n".join(seeded_table(load("threads-minute.json"), load("threads-beyond.json")))
    if name == "growth":
        return "\n".join(growth_table(load("threads-minute.json"), load("threads-beyond.json")))
    if name == "schedule":
        schedules = [load(f"schedule-{s}.json") for s in ("sunrise-7", "prop2l-9", "prop3l-4")]
        return "\n".join(schedule_table(schedules, load("threads.json")))
    if name == "many":
        return "\n".join(many_table({"many-mimalloc.json": load("many-mimalloc.json"),
                                     "many.json": load("many.json")}))
    if name == "verify":
        return "\n".join(verify_table(load("verify.json")))
    if name == "end-to-end":
        return "\n".join(end_to_end_table(load("end_to_end.json")))
    if name == "symbolic":
        return "\n".join(symbolic_table(load("symbolic.json")))
    if name == "symbolic-points":
        return "\n".join(symbolic_points_table(load("symbolic.json")))
    if name == "relations":
        return "\n".join(relations_table(load("relations.json")))
    if name == "relations-first":
        return "\n".join(relations_first_table(load("relations.json")))
    if name == "generate":
        return "\n".join(generate_table(load("generate.json")))
    if name == "reconstruct":
        return "\n".join(reconstruct_table(load("reconstruct.json")))
    if name == "reconstruct-reduce":
        return "\n".join(reconstruct_reduce_table(load("reconstruct.json")))
    if name == "preload":
        return "\n".join(preload_table(load("jemalloc.json")))
    raise KeyError(f"no table named {name!r}")
