"""ibpkit.verify against the solve of the same system.

    python -m bench.verify [--repeat 3] [--out bench/results/verify.json]

For each system of the ladder below: the CPU seconds of ``ibpkit.solve`` on
one thread, of ``ibpkit.verify`` on its equations and rows as plain data,
of the check on data checked already ("checked input":
``ibpkit.verify.verify_checked``, what ``Problem.save``, ``Problem.load``
and the results directory of ``reduce_many`` pay), and of the relations of
every target modulo a prime at one value of d (``relations``:
``ibpkit._modular.modular_relations``, the check of reconstructed relations
at a point that costs no exact solve).  The two-scale families of
``bench.symbolic`` come at numbers.  Each figure is the best of
--repeat runs in this one process, solve and verify taking turns, so that a
change of the machine's load falls on both; the docs render the file
(``<!-- bench: verify -->``).
"""

from __future__ import annotations

import argparse
import datetime
import gc
import json
import random
import time
from pathlib import Path

import ibpkit
from ibpkit import families
from ibpkit.equations import check_equations
from ibpkit._modular import modular_relations, random_prime_and_point
from ibpkit.verify import checked_rows, verify_checked

from . import symbolic

SYSTEMS = [("bubble", 6), ("sunrise", 6), ("sunrise", 7), ("prop2l", 5), ("prop2l", 7), ("prop2l", 9),
           ("prop3l", 2), ("prop3l", 4)]
AT_NUMBERS = [("box", 4, {"s": 1234567, "t": 1}), ("se2l1m", 4, {"s": 1234567, "msq": 1})]


def _cpu(function) -> float:
    gc.collect()
    start = time.process_time()
    function()
    return time.process_time() - start


def measure(system: str, problem: ibpkit.Problem, repeat: int) -> dict[str, object]:
    equations = problem.equations
    checked = check_equations(equations)
    rows = ibpkit.solve(equations, threads=1)
    checked_given = checked_rows(rows)
    prime, point = random_prime_and_point(random.Random(1))
    solve, verify, checked_input, relations = [], [], [], []
    for _ in range(repeat):
        solve.append(_cpu(lambda: ibpkit.solve(equations, threads=1)))
        verify.append(_cpu(lambda: ibpkit.verify(equations, rows)))
        checked_input.append(_cpu(lambda: verify_checked(checked, checked_given)))
        relations.append(_cpu(lambda: modular_relations(equations, problem.targets, prime=prime, point=point)))
    return {"system": system, "equations": len(equations), "rows": len(rows), "targets": len(problem.targets),
            "solve_s": round(min(solve), 3), "verify_s": round(min(verify), 4),
            "checked_input_s": round(min(checked_input), 4), "relations_s": round(min(relations), 4)}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--repeat", type=int, default=3, help="runs of each; the best counts")
    parser.add_argument("--out", type=Path, default=Path(__file__).parent / "results" / "verify.json")
    args = parser.parse_args()
    systems = []
    problems = [(f"{name} {size}", lambda name=name, size=size: families.generate(name, size))
                for name, size in SYSTEMS]
    problems += [(f"{name} {size} at numbers", lambda name=name, size=size, at=at: symbolic.problem(name, size).at(at))
                 for name, size, at in AT_NUMBERS]
    for system, make in problems:
        systems.append(measure(system, make(), args.repeat))
        print(json.dumps(systems[-1]), flush=True)
    today = datetime.date.today().isoformat()
    result = {"measured": f"{today}, CPU seconds, best of {args.repeat}, a shared 2-core machine under load; "
                          f"solve on one thread (ibpkit.solve), verify on its rows as plain data, "
                          f"relations of every target at one d modulo one prime",
              "systems": systems}
    args.out.write_text(json.dumps(result, indent=1) + "\n")


if __name__ == "__main__":
    main()
