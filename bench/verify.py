"""ibpkit.verify against the solve of the same system.

    python -m bench.verify [--repeat 3] [--out bench/results/verify.json]

For each system of the ladder below: the CPU seconds of ``ibpkit.solve`` on
one thread, of ``ibpkit.verify`` on its equations and rows as plain data,
and of the check on data checked already ("checked input":
``ibpkit.verify._verify``, what ``Problem.save``, ``Problem.load`` and the
results directory of ``reduce_many`` pay).  Each figure is the best of
--repeat runs in this one process, solve and verify taking turns, so that a
change of the machine's load falls on both; the docs render the file
(``<!-- bench: verify -->``).
"""

from __future__ import annotations

import argparse
import datetime
import gc
import json
import time
from pathlib import Path

import ibpkit
from ibpkit import families
from ibpkit.equations import check_equations
from ibpkit.verify import _verify

SYSTEMS = [("bubble", 6), ("sunrise", 6), ("sunrise", 7), ("prop2l", 5), ("prop2l", 7), ("prop2l", 9),
           ("prop3l", 2), ("prop3l", 4)]


def _cpu(function) -> float:
    gc.collect()
    start = time.process_time()
    function()
    return time.process_time() - start


def measure(name: str, size: int, repeat: int) -> dict[str, object]:
    equations = families.generate(name, size).equations
    checked = check_equations(equations)
    rows = ibpkit.solve(equations, threads=1)
    solve, verify, checked_input = [], [], []
    for _ in range(repeat):
        solve.append(_cpu(lambda: ibpkit.solve(equations, threads=1)))
        verify.append(_cpu(lambda: ibpkit.verify(equations, rows)))
        checked_input.append(_cpu(lambda: _verify(checked, rows)))
    return {"system": f"{name} {size}", "equations": len(equations), "rows": len(rows),
            "solve_s": round(min(solve), 3), "verify_s": round(min(verify), 4),
            "checked_input_s": round(min(checked_input), 4)}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--repeat", type=int, default=3, help="runs of each; the best counts")
    parser.add_argument("--out", type=Path, default=Path(__file__).parent / "results" / "verify.json")
    args = parser.parse_args()
    systems = []
    for name, size in SYSTEMS:
        systems.append(measure(name, size, args.repeat))
        print(json.dumps(systems[-1]), flush=True)
    today = datetime.date.today().isoformat()
    result = {"measured": f"{today}, CPU seconds, best of {args.repeat}, a shared 2-core machine under load; "
                          f"solve on one thread (ibpkit.solve), verify on its rows as plain data",
              "systems": systems}
    args.out.write_text(json.dumps(result, indent=1) + "\n")


if __name__ == "__main__":
    main()
