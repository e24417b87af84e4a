"""Benchmark: smaller seed sets chosen from the targets, against the full Laporta seeding.

``Family.generate(dots, numerator_power)`` seeds every integral of every
non-zero sector within the bounds; its targets are the seeds of
(dots - 1, numerator_power - 1).  Here the same targets are reduced from
subsets of those seeds, each a rule on the seed's exponents:

- ``full``: every seed (the system ``generate`` makes);
- ``target-sectors``: seeds in the subsectors of some target's sector;
- ``l1-1``: seeds within L1 distance 1 of some target (the region of
  (dots, numerator_power - 1) with that of (dots - 1, numerator_power));
- ``below-top-dots`` / ``below-top-numerators`` / ``below-top-both``: the
  full bounds in the top sectors of the targets, one dot / one numerator
  power / one of each fewer in every sector below them;
- ``below-top-min1``: as ``below-top-both``, but keeping a numerator
  power of 1 below the top sectors where the bounds have one;
- ``graded``: one dot or one numerator power fewer per line a sector lacks
  from the top sector, alternating, never below the targets' bounds;
- ``graded-both``: one dot and one numerator power fewer per line a sector
  lacks from the top sector, down to no seeds (targets of deep sectors
  left unseeded);
- ``top-l1-1``: ``l1-1`` in the top sectors, only the targets below them.

Each set's equations are made by ``laporta``'s Python loop from its seeds
(the same equations, in the same order, as the core makes for them: the
full set is checked against ``generate``) and numbered as ``generate``
numbers them.  Its solve (``ibpkit.solve``, one thread) is timed in CPU
seconds, best of ``--runs`` rounds in which the sets take turns; its relations for the targets
(``form="integer"``) are compared exactly with those of the full system,
and its masters with the family's known count.  The total counts the
generation as ``generate`` of the full system (what a filter behind the
core's seeding would cost at most); ``generate_python_s`` is that of the
set by the Python loop.

    python -m bench.target_seeds [--systems prop2l:7,prop2l:9,prop3l:4] [--runs 3]

Results: bench/results/target_seeds.json.
"""

from __future__ import annotations

import argparse
import json
import sys
import time
from collections.abc import Callable
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
RESULTS = ROOT / "bench" / "results" / "target_seeds.json"

Exps = tuple[int, ...]
Rule = Callable[[Exps], bool]


def _shape(fam, a: Exps) -> tuple[int, int, int]:
    """(sector mask, dots, numerator power) of an integral."""
    from ibpkit.laporta import sector_mask

    dots = sum(x - 1 for x in a if x > 0)
    nums = -sum(x for x in a if x < 0)
    return sector_mask(a), dots, nums


def seed_rules(fam, dots: int, nums: int, targets: list[Exps]) -> dict[str, Rule]:
    """The seed sets measured, each a rule on a seed of the full region."""
    tdots, tnums = max(dots - 1, 0), max(nums - 1, 0)
    target_sectors = {_shape(fam, t)[0] for t in targets}
    tops = [s for s in target_sectors if not any(s != u and s & u == s for u in target_sectors)]
    target_set = set(targets)

    def below(mask: int) -> int:
        """Lines a sector lacks from the nearest top sector above it (None: above no top)."""
        gaps = [bin(top & ~mask).count("1") for top in tops if mask & top == mask]
        return min(gaps) if gaps else -1

    def subsector(a: Exps) -> bool:
        mask = _shape(fam, a)[0]
        return any(mask & s == mask for s in target_sectors)

    def l1_one(a: Exps) -> bool:
        if a in target_set:
            return True
        for k in range(len(a)):
            for step in (-1, 1):
                b = a[:k] + (a[k] + step,) + a[k + 1:]
                if b in target_set:
                    return True
        return False

    def shrunk(fewer_dots: int, fewer_nums: int) -> Rule:
        def rule(a: Exps) -> bool:
            mask, d, n = _shape(fam, a)
            if below(mask) == 0:
                return True
            return d <= max(dots - fewer_dots, tdots) and n <= max(nums - fewer_nums, tnums)
        return rule

    def shrunk_min1(a: Exps) -> bool:
        mask, d, n = _shape(fam, a)
        return below(mask) == 0 or (d <= tdots and n <= max(nums - 1, min(nums, 1)))

    def graded(a: Exps) -> bool:
        mask, d, n = _shape(fam, a)
        gap = max(below(mask), 0)
        return (d <= max(dots - (gap + 1) // 2, tdots)
                and n <= max(nums - gap // 2, tnums))

    def top_near(a: Exps) -> bool:
        mask = _shape(fam, a)[0]
        return l1_one(a) if below(mask) == 0 else a in target_set

    def graded_both(a: Exps) -> bool:
        mask, d, n = _shape(fam, a)
        gap = max(below(mask), 0)
        return d <= dots - gap and n <= nums - gap

    return {
        "full": lambda a: True,
        "target-sectors": subsector,
        "l1-1": l1_one,
        "below-top-dots": shrunk(1, 0),
        "below-top-numerators": shrunk(0, 1),
        "below-top-both": shrunk(1, 1),
        "below-top-min1": shrunk_min1,
        "graded": graded,
        "graded-both": graded_both,
        "top-l1-1": top_near,
    }


def system_of(fam, seeds: list[Exps], targets: list[Exps]):
    """The Problem of these seeds (in the full region's order), numbered as
    ``generate`` numbers its integrals, with the given targets."""
    from ibpkit import laporta
    from ibpkit.problem import Problem

    zero = fam.zero_sectors()
    operators = laporta._moves(fam)
    raw = []
    for seed in seeds:
        raw.extend(laporta._ibp_equations(seed, zero, operators))
    raw.extend(laporta._symmetry_equations(fam, seeds))
    integrals: set[Exps] = set()
    for eq in raw:
        integrals.update(eq)
    order = sorted(integrals, key=laporta.complexity_key)
    index = {a: i for i, a in enumerate(order)}
    equations = [{index[a]: eq[a] for a in sorted(eq, key=index.__getitem__)} for eq in raw]
    return Problem(family=fam, dots=0, numerator_power=0, equations=equations,
                   integrals=dict(enumerate(order)), targets=sorted(index[t] for t in targets if t in index))


def measure(name: str, size: int, runs: int, only: list[str] | None) -> dict:
    import ibpkit
    from ibpkit import laporta
    from ibpkit.families import FAMILIES

    builtin = FAMILIES[name]
    fam = builtin.family
    dots, nums = builtin.seed_bounds(size)
    generate_s = float("inf")
    for _ in range(runs):
        c0 = time.process_time()
        full = fam.generate(dots, nums)
        generate_s = min(generate_s, time.process_time() - c0)
    targets = [full.integrals[t] for t in full.targets]
    region = laporta._region(fam, dots, nums)
    rules = seed_rules(fam, dots, nums, targets)
    entry: dict = {"family": name, "size": size, "dots": dots, "numerator_power": nums,
                   "targets": len(targets), "known_masters": builtin.known_masters,
                   "generate_full_s": generate_s, "sets": {}}
    problems = {}
    for label, rule in rules.items():
        if only and label not in only and label != "full":
            continue
        seeds = [a for a in region if rule(a)]
        python_s = float("inf")
        for _ in range(min(runs, 2)):
            c0 = time.process_time()
            problem = system_of(fam, seeds, targets)
            python_s = min(python_s, time.process_time() - c0)
        if label == "full":
            assert problem.equations == full.equations and problem.integrals == full.integrals, \
                "the Python loop's full system differs from generate's"
        held = set(problem.integrals.values())
        problems[label] = (problem, [t for t in targets if t in held], len(seeds), python_s)
    # The sets take turns, round after round, so that a change of the
    # machine's load falls on all of them alike.
    solve_s = dict.fromkeys(problems, float("inf"))
    relations_s = dict.fromkeys(problems, float("inf"))
    relations = {}
    for _ in range(runs):
        for label, (problem, present, _, _) in problems.items():
            c0 = time.process_time()
            rows = ibpkit.solve(problem.equations, threads=1)
            c1 = time.process_time()
            relations[label] = problem.relations(rows, present, form="integer")
            c2 = time.process_time()
            solve_s[label] = min(solve_s[label], c1 - c0)
            relations_s[label] = min(relations_s[label], c2 - c1)
    reference = relations["full"]
    for label, (problem, present, seeds, python_s) in problems.items():
        got_relations = relations[label]
        masters = sorted({m for terms in got_relations.values() for m in terms})
        same = got_relations == reference
        differing = sum(got_relations.get(t) != reference.get(t) for t in reference)
        missing = len(targets) - len(present)
        entry["sets"][label] = {
            "seeds": seeds, "equations": len(problem.equations), "integrals": len(problem.integrals),
            "generate_python_s": python_s, "solve_s": solve_s[label], "relations_s": relations_s[label],
            "total_s": generate_s + solve_s[label] + relations_s[label],
            "masters": len(masters), "relations_equal": same, "targets_differing": differing,
            "targets_absent": missing}
        print(f"{name} {size} {label:22} seeds {seeds:6} eqs {len(problem.equations):6} "
              f"solve {solve_s[label]:7.3f} s  masters {len(masters)}  same {same} "
              f"({differing} differ, {missing} absent)", flush=True)
    return entry


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--systems", default="prop2l:7,prop2l:9,prop3l:4")
    parser.add_argument("--runs", type=int, default=3, help="rounds of solves; the fastest of each set is kept")
    parser.add_argument("--sets", default="", help="comma-separated set names (default: all)")
    parser.add_argument("--out", type=Path, default=RESULTS)
    args = parser.parse_args(argv)

    from bench.run import machine_info

    only = [s for s in args.sets.split(",") if s] or None
    systems = []
    for item in args.systems.split(","):
        name, size = item.split(":")
        systems.append(measure(name, int(size), args.runs, only))
    args.out.write_text(json.dumps({
        "measured": f"CPU seconds, one process, one thread; solve and relations best of {args.runs}; "
                    "total_s counts generate of the full system for every set",
        "machine": machine_info(), "systems": systems,
    }, indent=1) + "\n")
    print(f"wrote {args.out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
