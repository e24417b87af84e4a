"""Problem.relations: SymPy's own cancellation against FLINT's, after the solve.

    python -m bench.relations_speed [--repeat 3] [--out bench/results/relations.json]

For each system (a family seeded with (dots, numerator power), generated,
then reduced by ibpkit.solve on one thread), in CPU seconds:

- generate and solve, the best of --repeat, for scale;
- the relations read as they were before FLINT cancelled them (a sympy.Poly
  per coefficient, its gcd, exact quotients and as_expr: ``sympy_poly_relations``
  below), as they are now (``form="sympy"``) and in integer form
  (``form="integer"``): the best of --repeat calls in this process, SymPy's
  caches warm;
- the first call of each in a fresh process, the import of SymPy (where it
  is used) and its cold caches included: what a user waits for after a solve
  in a new session, and the import of SymPy alone in a fresh process. The
  rows go to the fresh process as JSON.

Every run checks that the relations of ``form="sympy"`` are those of the
SymPy route, expression for expression (``srepr``), and exits 1 otherwise.
"""

from __future__ import annotations

import argparse
import datetime
import importlib
import json
import os
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable
from pathlib import Path
from typing import Any

import ibpkit
from ibpkit import Family, families

PROP2L = families.FAMILIES["prop2l"].family
VACUUM = Family(["l1", "l2"], [], ["l1^2 + 1", "l2^2", "(l1 - l2)^2"], name="two-loop vacuum, one massive line")

# name -> (family, dots, numerator power)
SYSTEMS: dict[str, tuple[Family, int, int]] = {
    "prop2l, seeds (3, 2)": (PROP2L, 3, 2),
    "prop2l, seeds (4, 3)": (PROP2L, 4, 3),
    "vacuum with one massive line, seeds (8, 0)": (VACUUM, 8, 0),
    "prop2l, seeds (5, 4)": (PROP2L, 5, 4),
}
METHODS = ("sympy_poly", "sympy", "integer")


def sympy_poly_relations(problem: ibpkit.Problem, rows: list[ibpkit.Row]) -> dict[Any, Any]:
    """The relations of every target as Problem.relations read them before
    FLINT: SymPy's polynomials for the gcd, the quotients and the expressions."""
    import sympy  # type: ignore[import-untyped]

    plain = problem._rows(rows)
    d = sympy.Symbol("d")
    out: dict[Any, Any] = {}
    for t in problem.targets:
        row = plain.get(t)
        if row is None:
            out[problem.integrals[t]] = {problem.integrals[t]: sympy.Integer(1)}
            continue
        lead = sympy.Poly(row[t][::-1], d, domain="ZZ")
        terms = {}
        for key in sorted(row):
            if key != t and row[key]:
                num = -sympy.Poly(row[key][::-1], d, domain="ZZ")
                common = num.gcd(lead)
                n, m = num.exquo(common), lead.exquo(common)
                if m.LC() < 0:
                    n, m = -n, -m
                terms[problem.integrals[key]] = n.as_expr() / m.as_expr()
        out[problem.integrals[t]] = terms
    return out


def relations_by(method: str) -> Callable[[ibpkit.Problem, list[ibpkit.Row]], Any]:
    if method == "sympy_poly":
        return sympy_poly_relations
    return lambda problem, rows: problem.relations(rows, form=method)


def cpu_seconds(call: Callable[[], Any]) -> tuple[float, Any]:
    start = time.process_time()
    result = call()
    return time.process_time() - start, result


def best(call: Callable[[], Any], repeat: int) -> tuple[float, Any]:
    runs = [cpu_seconds(call) for _ in range(repeat)]
    return min(s for s, _ in runs), runs[-1][1]


def first_call(name: str, method: str, rows_file: Path) -> float:
    """The CPU seconds of the first call of ``method`` in a fresh process."""
    out = subprocess.run([sys.executable, "-m", "bench.relations_speed", "--child", name, method, str(rows_file)],
                         capture_output=True, text=True, check=True, cwd=Path(__file__).resolve().parent.parent)
    return float(json.loads(out.stdout)["first_s"])


def child(name: str, method: str, rows_file: str) -> None:
    family, dots, power = SYSTEMS[name]
    problem = family.generate(dots, power)
    rows = [(int(p), {int(k): c for k, c in eq.items()}) for p, eq in json.loads(Path(rows_file).read_text())]
    assert "sympy" not in sys.modules, "SymPy imported before the call"
    if method == "import_sympy":
        seconds, _ = cpu_seconds(lambda: importlib.import_module("sympy"))
    else:
        seconds, _ = cpu_seconds(lambda: relations_by(method)(problem, rows))
    print(json.dumps({"first_s": seconds}))


def measure(name: str, repeat: int, scratch: Path) -> tuple[dict[str, Any], str | None]:
    import sympy

    family, dots, power = SYSTEMS[name]
    generate_s, problem = best(lambda: family.generate(dots, power), repeat)
    solve_s, rows = best(lambda: ibpkit.solve(problem.equations, threads=1), repeat)
    rows_file = scratch / "rows.json"
    rows_file.write_text(json.dumps(rows))
    record: dict[str, Any] = {"system": name, "equations": len(problem.equations), "targets": len(problem.targets),
                              "generate_s": round(generate_s, 4), "solve_s": round(solve_s, 4)}
    results = {}
    for method in METHODS:
        seconds, results[method] = best(lambda: relations_by(method)(problem, rows), repeat)
        record[f"{method}_s"] = round(seconds, 4)
    for method in (*METHODS, "import_sympy"):
        record[f"{method}_first_s"] = round(min(first_call(name, method, rows_file) for _ in range(repeat)), 4)
    old, new = results["sympy_poly"], results["sympy"]
    record["terms"] = sum(len(terms) for terms in new.values())
    same = list(old) == list(new) and all(
        list(old[t]) == list(new[t]) and all(sympy.srepr(old[t][m]) == sympy.srepr(new[t][m]) for m in old[t])
        for t in old)
    return record, None if same else f"{name}: form='sympy' differs from the SymPy route"


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3, help="calls (and fresh processes) per figure, best taken")
    parser.add_argument("--systems", default=";".join(SYSTEMS), help="names of SYSTEMS, separated by ';'")
    parser.add_argument("--out", type=Path, default=Path(__file__).parent / "results" / "relations.json")
    parser.add_argument("--child", nargs=3, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.child:
        child(*args.child)
        return 0
    records, problems = [], []
    with tempfile.TemporaryDirectory() as scratch:
        for name in args.systems.split(";"):
            record, problem = measure(name, args.repeat, Path(scratch))
            print(json.dumps(record), flush=True)
            records.append(record)
            if problem:
                problems.append(problem)
    now = datetime.datetime.now(datetime.timezone.utc)
    data = {"measured": f"{now:%Y-%m-%d %H:%M} UTC, CPU seconds, best of {args.repeat}, "
                        f"load average {os.getloadavg()[0]:.1f} at the end",
            "systems": records, "problems": problems}
    args.out.parent.mkdir(parents=True, exist_ok=True)
    args.out.write_text(json.dumps(data, indent=1) + "\n")
    for problem in problems:
        print(problem, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
