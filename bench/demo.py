"""The main job: a physicist's two-loop family, written as strings, reduced to masters.

    python -m bench.demo [--dots N] [--numerator-power N]

Defines the two-loop massless propagator family with ibpkit.Family, seeds
its IBP system, reduces it with ibpkit.solve on every core this process may
run on (a live progress bar on the way) and prints the master integrals and the reduced relations of a few
targets, as rational functions of d.
"""

from __future__ import annotations

import argparse
import os
import sys
import time

import sympy

import ibpkit

DOTS, NUMERATOR_POWER = 4, 3  # about a second of solving
SHOWN = 3  # relations printed

FAMILY = ibpkit.Family(
    loops=["l1", "l2"],
    externals=["p"],
    propagators=["l1^2", "l2^2", "(l1 - p)^2", "(l2 - p)^2", "(l1 - l2)^2"],
    kinematics={"p^2": 1},
    name="two-loop massless propagator",
)
LITERATURE_MASTERS = 2  # Chetyrkin, Tkachov, Nucl. Phys. B192 (1981) 159


def relation_text(family: ibpkit.Family, target, terms) -> str:
    """``I(...) = c1 * I(...) + ...``, one term a line, coefficients factored."""
    left = family.integral_name(target) + " = "
    lines = []
    for master, c in terms.items():
        c = sympy.factor(c)
        negative = c.could_extract_minus_sign()
        size = -c if negative else c
        term = family.integral_name(master)
        if size != 1:
            term = (f"({size})" if size.is_Add else str(size)) + " * " + term
        sign = ("-" if negative else "") if not lines else ("- " if negative else "+ ")
        lines.append(sign + term)
    if not lines:
        return left + "0"
    pad = " " * (len(left) - 2)
    return left + lines[0] + "".join("\n" + pad + line for line in lines[1:])


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dots", type=int, default=DOTS, help=f"extra powers of the seeds (default {DOTS})")
    parser.add_argument("--numerator-power", type=int, default=NUMERATOR_POWER,
                        help=f"numerator power of the seeds (default {NUMERATOR_POWER})")
    args = parser.parse_args(argv)

    print(f"Family: {FAMILY.name}")
    for k, text in enumerate(FAMILY.propagators, 1):
        print(f"    D{k} = {text}")
    print(f"    with p^2 = {FAMILY.kinematics['p^2']}; symmetries found: {len(FAMILY.symmetry_group())} "
          f"permutations of the lines")
    problem = FAMILY.generate(args.dots, args.numerator_power)
    print(f"Seeds up to {args.dots} dots and numerator power {args.numerator_power}: "
          f"{len(problem.equations)} equations in {len(problem.integrals)} integrals, "
          f"{len(problem.targets)} targets")
    print()
    sys.stdout.flush()

    start = time.perf_counter()
    rows = ibpkit.solve(problem.equations, threads="auto", progress=True)
    elapsed = time.perf_counter() - start
    sys.stderr.flush()
    print()

    masters = problem.masters(rows)
    print(f"Reduced to {len(rows)} rows; the targets need {len(masters)} master integrals "
          f"(literature: {LITERATURE_MASTERS}):")
    for m in masters:
        print(f"    {FAMILY.integral_name(m)}")
    print()
    # The top integral with every line once, one with a dot, one with a
    # numerator; a relation that reads the same as one shown (a symmetric
    # image) is skipped.
    targets = {problem.integrals[t] for t in problem.targets}
    picked = [(1, 1, 1, 1, 1), (2, 1, 1, 1, 1), (1, 1, 1, 1, -1), (1, 1, 1, 0, 1), (1, 1, 1, 1, 2)]
    relations = problem.relations(rows, targets=[t for t in picked if t in targets])
    print("Reduced relations:")
    shown: set[str] = set()
    for target, terms in relations.items():
        if len(shown) == SHOWN:
            break
        text = relation_text(FAMILY, target, terms)
        rhs = text.split(" = ", 1)[1]
        if rhs in shown:
            continue
        shown.add(rhs)
        print("  " + text.replace("\n", "\n  "))
    print()
    print(f"ibpkit.solve took {elapsed:.2f} s on {len(os.sched_getaffinity(0))} threads "
          f"(numbers and rows on {ibpkit.heap()})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
