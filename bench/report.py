"""The benchmark's Markdown table and plot, made from its JSON figures."""

from __future__ import annotations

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


def markdown(results: dict) -> str:
    machine, settings = results["machine"], results["settings"]
    kinds = (["baseline"] if settings.get("baseline_python") else []) + list(settings["peers"])
    head = ["family", "size", "equations", "integrals", "masters", "ours s",
            "blocks s", "fwd s", "bwd s", "in / out s", "peak MB"]
    for kind in kinds:
        head += [f"{kind} s", f"{kind} / ours"]
    lines = [
        "# Benchmark: solve_ibps against its peers",
        "",
        f"{machine['date']}; {machine['cpu']}, {machine['cores']} cores, "
        f"{machine['memory_gb']} GB; Python {machine['python']}, FLINT {machine['flint']}.",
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

    lines += ["", "## Where the peers stop", ""]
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
