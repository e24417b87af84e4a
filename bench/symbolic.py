"""Families with two scales reduced symbolically: ibpkit.reduce on one and two processes, the peer, SymPy.

Three families with two kinematic symbols each (``TWO_SCALE``): the one-loop
bubble with one massive line (s, msq), the massless one-loop box (s, t) and
the two-loop self-energy with one massive line (s, msq), each at a few seed
bounds.  Every measurement runs in a fresh process:

- ``ibpkit.reduce(problem, processes=1)`` and ``processes=2``: wall seconds
  and the CPU seconds of the driver (the process that calls reduce: it builds
  each point's system, reads its relations and reconstructs).  The CPU of the
  point solves is measured by solving the same points again in the driver's
  process, one thread, after the reduction (the workers' own solves, less
  their start-up and the transfer of plain data); the driver's share is
  ``driver / (driver + solves)``.  Beside the points solved (and rejected),
  the fewest points the degrees of the result need: the dense count of the
  reconstruction's worst component (``binomial(n + dn, n) + binomial(n + dd,
  n) - 1`` for total degrees dn, dd in n symbols), plus its agreeing point
  and its own checks (reduce's checks at fresh points solve nothing); also
  with one symbol set to 1.
- the peer, Symbolica's ``reduce_laporta`` (one core), given the same
  propagators, the same symbols and the same targets: its time and its
  residual integrals.
- SymPy's exact linear algebra, ``DomainMatrix.rref`` over
  ``QQ.frac_field(d, *symbols)``, on the same system (its equations with their
  coefficients in the symbols, interpolated from the systems at points, each
  equation divided there by a coefficient free of the symbols, and checked at
  others), columns in the solver's order: its relations of the
  targets are checked to be ibpkit's, and its CPU seconds set beside
  ibpkit's wall seconds on one process.  Under a time limit per run.

    python -m bench.symbolic                                  # bench/results/symbolic.json
    python -m bench.symbolic --quick --out /tmp/symbolic.json # smallest sizes, no peer
    python -m bench.symbolic --families box --sympy-timeout 300
    python -m bench.symbolic --families se2l1m --sizes 4 --kinds ibpkit-1,sympy --out /tmp/symbolic.json
"""

from __future__ import annotations

import argparse
import json
import random
import sys
import time
from dataclasses import dataclass
from fractions import Fraction
from itertools import product
from math import comb, gcd, lcm
from pathlib import Path
from typing import Any

import ibpkit
from bench.end_to_end import in_fresh_process, peer_family, solves_cpu

ROOT = Path(__file__).resolve().parent.parent
RESULTS = ROOT / "bench" / "results" / "symbolic.json"
KINDS = ("ibpkit-1", "ibpkit-2", "symbolica", "sympy")


@dataclass(frozen=True)
class TwoScale:
    """A family with two symbols, its seed bounds (dots, numerator power) by
    size, and its number of masters where the literature gives it."""

    family: ibpkit.Family
    description: str
    ladder: tuple[tuple[int, int], ...]
    known_masters: int | None
    masters_reference: str


TWO_SCALE: dict[str, TwoScale] = {
    "bubble1m": TwoScale(
        ibpkit.Family(["l"], ["p"], ["l^2 + msq", "(l - p)^2"], kinematics={"p^2": "s"}, symbols=["s", "msq"],
                      name="bubble1m"),
        "one-loop bubble with one massive line",
        ((2, 0), (4, 1), (6, 2)),
        2, "the bubble I(1,1) and the tadpole I(1,0)",
    ),
    "box": TwoScale(
        ibpkit.Family(["l"], ["p1", "p2", "p3"], ["l^2", "(l + p1)^2", "(l + p1 + p2)^2", "(l + p1 + p2 + p3)^2"],
                      kinematics={"p1^2": 0, "p2^2": 0, "p3^2": 0, "p1*p2": "s/2", "p2*p3": "t/2",
                                  "p1*p3": "-(s + t)/2"},
                      symbols=["s", "t"], name="box"),
        "massless one-loop box, (p1 + p2)^2 = s, (p2 + p3)^2 = t",
        ((2, 1), (3, 2), (4, 2), (5, 3)),
        3, "the box I(1,1,1,1) and the s- and t-channel bubbles",
    ),
    "se2l1m": TwoScale(
        ibpkit.Family(["l1", "l2"], ["p"], ["l1^2 + msq", "l2^2", "(l1 - p)^2", "(l2 - p)^2", "(l1 - l2)^2"],
                      kinematics={"p^2": "s"}, symbols=["s", "msq"], name="se2l1m"),
        "two-loop self-energy, five lines, one massive",
        ((1, 0), (2, 0), (2, 1), (3, 2)),
        None, "",
    ),
}
QUICK = {"bubble1m": 1, "box": 1}  # family -> the sizes of the smoke test (1 .. n)


def problem(name: str, size: int) -> Any:
    """The symbolic problem of a two-scale family at a size (1, 2, ...)."""
    entry = TWO_SCALE[name]
    dots, numerator_power = entry.ladder[size - 1]
    return entry.family.generate(dots, numerator_power)


# --- the degrees of a result: the fewest points they need -----------------------------------------------


def _components(coefficient: Any, d: Any, symbols: list[Any]) -> list[tuple[int, int]]:
    """The total degrees in the symbols of each component of a coefficient:
    every d-coefficient of its numerator and denominator, the denominator
    made monic in d, each cancelled."""
    import sympy

    num, den = sympy.fraction(sympy.cancel(sympy.together(coefficient)))
    num_d, den_d = sympy.Poly(num, d), sympy.Poly(den, d)
    lead = den_d.LC()
    parts = list(num_d.all_coeffs()) + list(den_d.all_coeffs())[1:]
    out = []
    for part in parts:
        if part == 0:
            continue
        n, m = sympy.fraction(sympy.cancel(part / lead))
        out.append((sympy.Poly(n, *symbols).total_degree() if symbols else 0,
                    sympy.Poly(m, *symbols).total_degree() if symbols else 0))
    return out


def fewest_points(relations: dict, symbols: tuple[str, ...], checks: int = 2, set_to_one: str | None = None) -> int:
    """The points a dense reconstruction of these relations needs at least:
    the unknown coefficients of the worst component, its agreeing point and
    the reconstruction's own checks.  With ``set_to_one``, the count for the
    relations with that symbol set to 1 (one symbol fewer)."""
    import sympy

    d = sympy.Symbol("d")
    names = [s for s in symbols if s != set_to_one]
    syms = [sympy.Symbol(s) for s in names]
    n = len(syms)
    worst = 1
    for terms in relations.values():
        for coefficient in terms.values():
            c = sympy.sympify(coefficient)
            if set_to_one is not None:
                c = c.subs(sympy.Symbol(set_to_one), 1)
            for dn, dd in _components(c, d, syms):
                worst = max(worst, comb(n + dn, n) + comb(n + dd, n) - 1)
    # The checks at fresh points after the reconstruction are modular: no point is solved for them.
    if set_to_one is not None:  # the homogeneous path: its own check
        return worst + 1 + 1
    return worst + 1 + checks


# --- ibpkit ------------------------------------------------------------------------------------------------


def _ibpkit(name: str, size: int, processes: int) -> dict:
    import sympy  # noqa: F401  (imported before the clock starts)

    p = problem(name, size)
    w0, c0 = time.perf_counter(), time.process_time()
    reduction = ibpkit.reduce(p, processes=processes)
    wall, driver = time.perf_counter() - w0, time.process_time() - c0
    solves = solves_cpu(p, reduction.points.solved + reduction.points.rejected)
    symbols = p.symbols
    return {
        "processes": processes, "integrals": len(p.integrals), "targets": len(p.targets),
        "wall_s": wall, "driver_cpu_s": driver, "solves_cpu_s": solves,
        "driver_share": driver / (driver + solves),
        "points": len(reduction.points.solved), "rejected": len(reduction.points.rejected),
        "fewest_points": fewest_points(reduction.relations, symbols),
        "fewest_points_one_set_to_1": fewest_points(reduction.relations, symbols, set_to_one=symbols[-1]),
        "masters": [list(m) for m in reduction.masters],
    }


# --- the peer ----------------------------------------------------------------------------------------------


def _scalar_product(key: str) -> tuple[str, str]:
    if key.endswith("^2"):
        return key[:-2], key[:-2]
    a, b = key.replace(".", "*").split("*")
    return a, b


def _symbolica(name: str, size: int) -> dict:
    from symbolica.community import hepkit as hep

    p = problem(name, size)
    family = TWO_SCALE[name].family
    targets = [list(p.integrals[t]) for t in p.targets]  # not timed: handed over as a user writes them
    c0 = time.process_time()
    products = {_scalar_product(key): str(value) for key, value in family.kinematics.items()}
    integrals = peer_family(family, products, [str(m) for m in family.mass_terms])
    solution = hep.IBPFamily(integrals, name=name).reduce_laporta(targets, max_targets=max(1024, 8 * len(targets)))
    return {"cpu_s": time.process_time() - c0, "residuals": sorted(solution.residuals)}


# --- SymPy: the same system over QQ(d, symbols) -------------------------------------------------------------


def symbolic_equations(p: Any, seed: int = 1) -> list[dict[int, dict[tuple[int, ...], Fraction]]]:
    """The equations of a symbolic problem with their coefficients as
    polynomials ``{(d power, *symbol powers): rational}``: interpolated in the
    symbols from the systems at random points (total degree 1, 2, ... until two
    further points agree exactly).  ``RuntimeError`` if none up to degree 4 does.

    Each point's system holds an equation scaled to integers without common
    factor, a scale that depends on the point.  So each equation is first
    divided, at every point, by the same one of its coefficients, one that does
    not depend on the symbols (tried smallest first at the first point: a
    coefficient that holds a symbol is large there); each quotient is then a
    polynomial in the symbols, interpolated and checked at the further points.
    The result is scaled to integers without common factor, its sign that of
    the systems: at a point it is the system's equation times a positive integer.
    """
    n = len(p.symbols)
    rng = random.Random(seed)

    def at(values: tuple[int, ...]) -> list[dict[int, list[int]]]:
        return p.at(dict(zip(p.symbols, values))).equations

    for degree in range(1, 5):
        monomials = [m for m in product(range(degree + 1), repeat=n) if sum(m) <= degree]
        points = [tuple(rng.randrange(1 << 10, 1 << 20) for _ in range(n)) for _ in range(len(monomials) + 2)]
        systems = [at(x) for x in points]
        if len({len(s) for s in systems}) != 1:
            raise RuntimeError("the systems at two points have different numbers of equations")
        inverse = _inverse([[Fraction(_monomial(x, m)) for m in monomials] for x in points[:-2]])
        checks = [[_monomial(x, m) for m in monomials] for x in points[-2:]]
        equations = []
        for rows in zip(*systems):
            equation = _interpolated(rows, monomials, inverse, checks)
            if equation is None:
                break
            equations.append(equation)
        else:
            return equations
    raise RuntimeError("the equations, each divided by one of its coefficients, are no polynomials of total "
                       "degree <= 4 in the symbols")


def _interpolated(rows: tuple[dict[int, list[int]], ...], monomials: list[tuple[int, ...]],
                  inverse: list[list[Fraction]], checks: list[list[int]],
                  ) -> dict[int, dict[tuple[int, ...], Fraction]] | None:
    """One equation from its values at the points (the last two to check):
    divided at each point by a coefficient that does not depend on the
    symbols, interpolated, scaled to integers; None if no coefficient gives
    quotients that agree at the checks."""
    values = {(k, j): [Fraction(r[k][j]) if k in r and j < len(r[k]) else Fraction(0) for r in rows]
              for k in set().union(*rows) for j in range(max(len(r.get(k, [])) for r in rows))}
    values = {key: v for key, v in values.items() if any(v)}
    references = sorted((key for key, v in values.items() if all(v)), key=lambda key: abs(values[key][0]))
    for reference in references:
        scale = values[reference]
        equation: dict[int, dict[tuple[int, ...], Fraction]] = {}
        for (k, j), v in values.items():
            quotients = [a / b for a, b in zip(v, scale)]
            coefficients = [sum((c * q for c, q in zip(row, quotients[:-2])), Fraction(0)) for row in inverse]
            if any(sum((c * x for c, x in zip(coefficients, check)), Fraction(0)) != q
                   for check, q in zip(checks, quotients[-2:])):
                break
            terms = {(j, *m): c for m, c in zip(monomials, coefficients) if c}
            if terms:
                equation.setdefault(k, {}).update(terms)
        else:
            everything = [c for poly in equation.values() for c in poly.values()]
            common = lcm(*(c.denominator for c in everything)) / Fraction(gcd(*(c.numerator for c in everything)))
            if scale[0] < 0:
                common = -common
            return {k: {m: c * common for m, c in poly.items()} for k, poly in sorted(equation.items())}
    return None


def _inverse(matrix: list[list[Fraction]]) -> list[list[Fraction]]:
    """The inverse of a square matrix of rationals (ValueError if singular)."""
    from ibpkit._linear import reduce_rows

    size = len(matrix)
    rows = [list(row) + [Fraction(int(i == j)) for j in range(size)] for i, row in enumerate(matrix)]
    if len(reduce_rows(rows, size)) < size:
        raise ValueError("the points give a singular system")
    return [row[size:] for row in rows]


def _monomial(x: tuple[int, ...], m: tuple[int, ...]) -> int:
    out = 1
    for v, e in zip(x, m):
        out *= v**e
    return out


def sympy_relations(p: Any, equations: list[dict[int, dict[tuple[int, ...], Fraction]]]) -> tuple[float, dict]:
    """The rref of the system over QQ(d, symbols), columns in ascending
    integral order as the solver eliminates: its CPU seconds and the
    targets' relations ``{target: {integral: element of the field}}``."""
    from sympy import QQ, symbols as make_symbols
    from sympy.polys.matrices import DomainMatrix

    gens = make_symbols(["d", *p.symbols])
    field = QQ.frac_field(*gens)
    ring = field.field.ring
    columns = sorted({k for eq in equations for k in eq})
    where = {k: j for j, k in enumerate(columns)}
    rows = {}
    for i, eq in enumerate(equations):
        rows[i] = {where[k]: field.field.field_new(ring.from_dict({m: QQ(c.numerator, c.denominator)
                                                                   for m, c in poly.items()}))
                   for k, poly in eq.items()}
    matrix = DomainMatrix(rows, (len(equations), len(columns)), field)
    c0 = time.process_time()
    reduced, pivots = matrix.rref()
    seconds = time.process_time() - c0
    reduced_rows = reduced.to_sparse().rep
    by_pivot = {columns[j]: reduced_rows[i] for i, j in enumerate(pivots)}
    relations = {}
    for t in p.targets:
        row = by_pivot.get(t)
        if row is None:
            relations[p.integrals[t]] = {p.integrals[t]: field.one}
        else:
            relations[p.integrals[t]] = {p.integrals[columns[j]]: -v for j, v in row.items() if columns[j] != t}
    return seconds, relations


def differences(p: Any, ours: dict, theirs: dict) -> list[str]:
    """Where SymPy's relations differ from ibpkit's (exactly, in the field)."""
    from sympy import QQ, symbols as make_symbols

    field = QQ.frac_field(*make_symbols(["d", *p.symbols]))
    out = []
    for target, terms in ours.items():
        mine = {m: field.from_sympy(c) for m, c in terms.items()}
        other = {m: c for m, c in theirs.get(target, {}).items() if c}
        if mine != other:
            out.append(f"the relation of {target}")
    return out


def _sympy(name: str, size: int) -> dict:
    p = problem(name, size)
    equations = symbolic_equations(p)
    seconds, theirs = sympy_relations(p, equations)
    ours = ibpkit.reduce(p, processes=1).relations
    return {"equations": len(equations), "cpu_s": seconds, "differences": differences(p, ours, theirs)}


# --- the runs ----------------------------------------------------------------------------------------------


def _one(kind: str, name: str, size: int) -> dict:
    if kind.startswith("ibpkit-"):
        return _ibpkit(name, size, int(kind.split("-")[1]))
    if kind == "symbolica":
        return _symbolica(name, size)
    return _sympy(name, size)


def _measure(kind: str, name: str, size: int, timeout: float) -> dict:
    return in_fresh_process("bench.symbolic", kind, name, size, timeout)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--families", default=",".join(TWO_SCALE))
    parser.add_argument("--sizes", default="", help="comma-separated sizes (default: the whole ladder)")
    parser.add_argument("--kinds", default="", help=f"comma-separated, of {', '.join(KINDS)} (default: all)")
    parser.add_argument("--quick", action="store_true", help="the smallest sizes of two families, without the peer")
    parser.add_argument("--timeout", type=float, default=600.0, help="seconds an ibpkit or peer run may take")
    parser.add_argument("--sympy-timeout", type=float, default=600.0, help="seconds a SymPy run may take")
    parser.add_argument("--no-peer", action="store_true", help="leave Symbolica out")
    parser.add_argument("--out", type=Path, default=RESULTS)
    parser.add_argument("--one", nargs=3, metavar=("KIND", "FAMILY", "SIZE"), help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.one:
        kind, name, size = args.one
        print(json.dumps(_one(kind, name, int(size))))
        return 0

    from bench.run import machine_info

    kinds = [k for k in KINDS if not (k == "symbolica" and (args.no_peer or args.quick))]
    if args.kinds:
        unknown = set(args.kinds.split(",")) - set(KINDS)
        if unknown:
            parser.error(f"--kinds: {', '.join(sorted(unknown))} not of {', '.join(KINDS)}")
        kinds = [k for k in kinds if k in args.kinds.split(",")]
    names = list(QUICK) if args.quick else args.families.split(",")
    systems, problems = [], []
    for name in names:
        entry = TWO_SCALE[name]
        sympy_stopped = False
        sizes = range(1, (QUICK[name] if args.quick else len(entry.ladder)) + 1)
        if args.sizes:
            sizes = [int(s) for s in args.sizes.split(",")]
            if not all(1 <= s <= len(entry.ladder) for s in sizes):
                parser.error(f"--sizes: {name} has sizes 1 ... {len(entry.ladder)}")
        for size in sizes:
            dots, numerator_power = entry.ladder[size - 1]
            record: dict = {"family": name, "size": size, "dots": dots, "numerator_power": numerator_power,
                            "known_masters": entry.known_masters}
            for kind in kinds:
                if kind == "sympy" and sympy_stopped:
                    record[kind] = {"stopped": "stopped at a smaller size"}
                    continue
                record[kind] = _measure(kind, name, size, args.sympy_timeout if kind == "sympy" else args.timeout)
                if kind == "sympy" and "stopped" in record[kind]:
                    sympy_stopped = True
            one, two = record.get("ibpkit-1", {}), record.get("ibpkit-2", {})
            if "wall_s" in one and "wall_s" in two:
                record["speedup"] = one["wall_s"] / two["wall_s"]
                if one["masters"] != two["masters"]:
                    problems.append(f"{name} {size}: the masters differ between one and two processes")
            sympy_run = record.get("sympy", {})
            if "cpu_s" in sympy_run and "wall_s" in one:
                record["sympy_ratio"] = sympy_run["cpu_s"] / one["wall_s"]
                if sympy_run["differences"]:
                    problems.append(f"{name} {size}: SymPy's relations differ: {sympy_run['differences'][:3]}")
            for kind in kinds:
                if "stopped" in record[kind] and not kind == "sympy":
                    problems.append(f"{name} {size}: {kind} {record[kind]['stopped']}")
            systems.append(record)
            print(f"{name} {size}: " + ", ".join(f"{k} {_brief(record[k])}" for k in kinds), flush=True)
    args.out.write_text(json.dumps({
        "measured": f"{time.strftime('%Y-%m-%d')}; every run in a fresh process, once; ibpkit in wall seconds "
                    "of reduce and CPU seconds of its driver, the points' solves again in-process on one thread; "
                    f"the peer in CPU seconds on one core, limited to {args.timeout:.0f} s; SymPy's rref in CPU "
                    f"seconds, limited to {args.sympy_timeout:.0f} s",
        "machine": machine_info(), "peer": _peer_version(), "systems": systems, "problems": problems,
    }, indent=1) + "\n")
    for line in problems:
        print("PROBLEM:", line)
    print(f"wrote {args.out}")
    return 1 if problems else 0


def _brief(run: dict) -> str:
    if "stopped" in run:
        return run["stopped"]
    return f"{run['wall_s' if 'wall_s' in run else 'cpu_s']:.2f} s"


def _peer_version() -> str:
    from importlib.metadata import PackageNotFoundError, version

    try:
        return f"symbolica {version('symbolica')}"
    except PackageNotFoundError:
        return "symbolica not installed"


if __name__ == "__main__":
    sys.exit(main())
