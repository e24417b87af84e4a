"""Share of instructions per shared object in a callgrind profile.

    valgrind --tool=callgrind --callgrind-out-file=cg.out \
        --toggle-collect='*solve_rows*' python bench/profile_solve.py banded 500
    python bench/callgrind_split.py cg.out

Reads callgrind's own output file.  Prints the self cost of every object
file (the instructions executed in its code), then two figures for the
arithmetic:

- FLINT + GMP, self: instructions executed in the code of libflint and libgmp;
- inside FLINT + GMP calls: instructions executed from entering a FLINT or
  GMP function until it returns, which also counts the memory management
  (malloc, free) those functions do for their results and temporaries;
- FLINT's inline functions: the instructions of functions defined in
  FLINT's headers (fmpz_set_si, _fmpz_demote, ...) that the compiler
  inlined into the module;
- the module's own arithmetic kernels: the self cost of its modular gcd
  proof (ModularGcd), which works on residues modulo a prime without calling
  FLINT, and of the differences, scalar multiples and exact quotients of
  short polynomials (src/poly/short_poly_ops.h), which do word-size
  coefficients themselves and call FLINT for the rest.
"""

import collections
import re
import sys

ARITH = ("libflint", "libgmp")
OWN_ARITH_FUNCTIONS = ("ModularGcd",)
OWN_ARITH_FILES = ("short_poly_ops.h",)
FLINT_HEADERS = "/flint/"


def short(obj):
    return obj.rsplit("/", 1)[-1] if obj else "(no object named)"


def is_arith(obj):
    return short(obj).startswith(ARITH)


def parse(path):
    """(self cost by object, inclusive cost of calls into FLINT/GMP from other
    code, self cost of FLINT's inline functions in the module, self cost of
    the module's own arithmetic kernels, total)."""
    names = {}  # compressed ids: "ob" and "fn" name spaces
    ob_re = re.compile(r"^\((\d+)\)(?:\s+(.*))?$")

    def name(space, text):
        m = ob_re.match(text.strip())
        if not m:
            return text.strip()
        key = (space, m.group(1))
        if m.group(2) is not None:
            names[key] = m.group(2)
        return names.get(key, "")

    self_cost = collections.Counter()
    into_arith = 0
    flint_inline = 0
    own_arith = 0
    fn = ""
    fl = ""
    source = ""  # the source file of the cost lines that follow
    ob = ""
    cob = None
    pending_call = False
    with open(path) as f:
        for line in f:
            if not line or line[0] == "\n":
                continue
            c = line[0]
            if c.isdigit() or c in "+-*":
                cost = int(line.split()[-1]) if len(line.split()) > 1 else 0
                if pending_call:
                    callee = ob if cob is None else cob
                    if is_arith(callee) and not is_arith(ob):
                        into_arith += cost
                    pending_call = False
                    cob = None
                else:
                    self_cost[short(ob)] += cost
                    if is_arith(ob):
                        pass
                    elif FLINT_HEADERS in source:
                        flint_inline += cost
                    elif any(f in fn for f in OWN_ARITH_FUNCTIONS) or source.endswith(OWN_ARITH_FILES):
                        own_arith += cost
                continue
            key, _, value = line.rstrip("\n").partition("=")
            if key == "ob":
                ob = name("ob", value)
                cob = None
            elif key == "cob":
                cob = name("ob", value)
            elif key == "calls":
                pending_call = True
            elif key == "fn":
                fn = name("fn", value)
                source = fl
                cob = None
            elif key == "cfn":
                name("fn", value)  # records the name of a compressed id
            elif key == "fl":
                fl = source = name("fl", value)
            elif key in ("fi", "fe"):
                source = name("fl", value)
            elif key in ("cfi", "cfl"):
                name("fl", value)  # records the name of a compressed id
    total = sum(self_cost.values())
    return self_cost, into_arith, flint_inline, own_arith, total


def main():
    self_cost, into_arith, flint_inline, own_arith, total = parse(sys.argv[1])
    for obj, ir in self_cost.most_common(12):
        print(f"{100 * ir / total:6.2f}%  {ir:>15,}  {obj}")
    arith = sum(ir for obj, ir in self_cost.items() if obj.startswith(ARITH))
    print(f"{100 * arith / total:6.2f}%  FLINT + GMP, self, of {total:,} instructions")
    print(f"{100 * into_arith / total:6.2f}%  inside FLINT + GMP calls (with their malloc/free)")
    print(f"{100 * flint_inline / total:6.2f}%  FLINT's inline functions, inlined into the module")
    print(f"{100 * own_arith / total:6.2f}%  the module's own arithmetic kernels, self")


if __name__ == "__main__":
    main()
