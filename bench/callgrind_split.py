"""Share of instructions per shared object in a callgrind profile.

    valgrind --tool=callgrind --callgrind-out-file=cg.out \
        --toggle-collect='*solve_ibps*' python bench/profile_solve.py banded 500
    python bench/callgrind_split.py cg.out

Sums the self cost of every function by the object file it lives in and
prints the shares, FLINT and GMP together on the last line.
"""

import collections
import re
import subprocess
import sys

out = subprocess.run(
    ["callgrind_annotate", "--inclusive=no", "--auto=no", "--threshold=100", sys.argv[1]],
    capture_output=True, text=True, check=True,
).stdout
line_re = re.compile(r"^\s*([\d,]+)\s+\(\s*[\d.]+%\)\s+(.*?)(?:\s+\[(.*)\])?$")
by_obj = collections.Counter()
total = 0
for line in out.splitlines():
    m = line_re.match(line)
    if not m or "PROGRAM TOTALS" in line:
        continue
    ir = int(m.group(1).replace(",", ""))
    # "[clone .isra.0]" and the like belong to the function name; an object
    # is a path.  Code inlined from headers in a debug build may come with no
    # object named: that is the profiled module's own code.
    obj = m.group(3) or ""
    obj = obj.rsplit("/", 1)[-1] if "/" in obj else "(no object named)"
    by_obj[obj] += ir
    total += ir
for obj, ir in by_obj.most_common(12):
    print(f"{100 * ir / total:6.2f}%  {ir:>15,}  {obj}")
arith = sum(ir for obj, ir in by_obj.items() if obj.startswith(("libflint", "libgmp")))
print(f"{100 * arith / total:6.2f}%  FLINT + GMP of {total:,} instructions")
