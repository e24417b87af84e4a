"""The main job: reduce the two-loop massless propagator family to masters.

    python -m bench.demo [--size N]

Generates the IBP system of the family by Laporta seeding, reduces it with
solve_ibps (its progress shows on the way) and prints the master integrals
and the reduced relations of the first targets, as rational functions of d.
"""

from __future__ import annotations

import argparse
import sys
import time

import sympy

import ibp_solver
from ibpkit import families

FAMILY = "prop2l"
SIZE = 7  # a few seconds of solving
SHOWN = 3  # relations printed


def rational(num: list[int], den: list[int], d: sympy.Symbol) -> sympy.Expr:
    """num(d)/den(d), cancelled and factored (coefficients constant term first)."""
    def poly(c):
        return sympy.Poly(list(reversed(c)), d).as_expr()

    return sympy.factor(sympy.cancel(poly(num) / poly(den)))


def relation(problem, pivot: int, row: dict, d: sympy.Symbol) -> str:
    """The row solved for its pivot, one term a line:
    I(...) = c1 * I(...) + ..., with c_j = -row[j] / row[pivot]."""
    lead = row[pivot].get_coeffs()
    left = families.integral_name(problem, pivot) + " = "
    lines = []
    for key in sorted(row):
        coeffs = row[key].get_coeffs()
        if key == pivot or not coeffs:
            continue
        c = rational([-x for x in coeffs], lead, d)
        negative = c.could_extract_minus_sign()
        size = -c if negative else c
        term = families.integral_name(problem, key)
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
    family = families.FAMILIES[FAMILY]
    parser.add_argument("--size", type=int, default=SIZE, choices=family.sizes,
                        help=f"seeding size (default {SIZE})")
    args = parser.parse_args(argv)

    problem = families.generate(FAMILY, args.size)
    print(f"Family {FAMILY}: {family.description}")
    print(f"Seeding size {args.size}: {len(problem.equations)} equations "
          f"in {len(problem.integrals)} integrals")
    print()
    sys.stdout.flush()  # the solver writes its progress to the C-level stdout

    system = families.to_flint(problem.equations)
    start = time.perf_counter()
    rows = ibp_solver.solve_ibps(system)
    elapsed = time.perf_counter() - start
    print()
    print()

    solved = dict(rows)
    masters = families.masters(problem, rows)
    print(f"Reduced to {len(rows)} pivot integrals; the targets need "
          f"{len(masters)} master integrals (literature: {family.known_masters}):")
    for m in masters:
        print(f"    {families.integral_name(problem, m)}")
    print()
    d = sympy.Symbol("d")
    # The top integral with every line once, then the targets; a relation
    # that reads the same as one shown already (a symmetric image) is skipped.
    top = [k for k, a in sorted(problem.integrals.items()) if all(x == 1 for x in a)]
    print("Reduced relations:")
    shown: set[str] = set()
    for t in dict.fromkeys(top + list(problem.targets)):
        if t not in solved or len(shown) == SHOWN:
            continue
        text = relation(problem, t, solved[t], d)
        rhs = text.split(" = ", 1)[1]
        if rhs in shown:
            continue
        shown.add(rhs)
        print("  " + text.replace("\n", "\n  "))
    print()
    print(f"solve_ibps took {elapsed:.2f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
