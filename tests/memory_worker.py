"""Runs a workload of the module under address-space limits and prints what
happened, as JSON on stdout.

    python memory_worker.py WORKLOAD POINTS

The workload's input is built once; each run is a forked child that sets
RLIMIT_AS to its current size plus an extra amount, calls the module, and
then, under the same limit, solves a small system.  The extra amounts: the
least power of two (in MiB) with which the call succeeds, found first, and
POINTS amounts evenly spread below it.  For each run the output holds the
extra amount, how the call ended ("result" with a digest that the first
unlimited run must match, or "MemoryError: message"), the small solve's
result, a digest of the call's input afterwards, the child's exit status
and what it wrote to stderr.
"""

import ctypes
import hashlib
import json
import os
import random
import resource
import sys
import tempfile

from ibp_solver import FlintPoly, replace_sint, solve_ibps


def digest(result):
    return hashlib.sha256(repr(result).encode()).hexdigest()[:16]


def input_digest(system):
    return digest([{k: c.get_coeffs() for k, c in eq.items()} for eq in system])


def big_replace():
    """replace_sint on an equation with a 200,000-term coefficient and 600
    with 400-term ones (enough for threads), a third of their coefficients
    beyond a machine word."""

    def big(n, shift):
        return FlintPoly([(2**63 - 1 - i) if i % 3 == 0 else (i + shift) % 1000 - 500
                          for i in range(n)])

    pivot = {1: FlintPoly(3), 3: FlintPoly([1, 1])}
    system = [pivot, {1: FlintPoly(5), 2: big(200_000, 0), 4: FlintPoly(1)}]
    system += [{1: FlintPoly(5 + i), 10 + i: big(400, i), 4: FlintPoly(1)} for i in range(600)]
    return (lambda: replace_sint(1, system)), system


def family(size=4):
    """A family solve: the two-loop massless propagator, size 4 (2,536 equations,
    enough for the threads to start)."""
    from ibpkit import families

    system = families.to_flint(families.generate("prop2l", size).equations)
    return (lambda: solve_ibps(system, verbose=False)), system


def swelling():
    """A dense random system whose coefficients grow with every elimination."""
    rng = random.Random(5)
    system = []
    for _ in range(24):
        keys = rng.sample(range(30), 8)
        system.append({k: FlintPoly([rng.randint(-9, 9), rng.randint(-9, 9), rng.choice([1, -1, 3])])
                       for k in keys})
    return (lambda: solve_ibps(system, verbose=False)), system


def constructors():
    """FlintPoly objects made from Python, of the class and of a subclass,
    all alive at once (pybind11 keeps a table of the subclass's)."""

    class Coefficient(FlintPoly):
        pass

    def call():
        polys = [cls([i, 2**62 + i]) for i in range(50_000) for cls in (FlintPoly, Coefficient)]
        return [p.get_coeffs() for p in polys[::997]]

    return call, []


WORKLOADS = {"big_replace": big_replace, "family": family, "swelling": swelling,
             "constructors": constructors}

SMALL = [{1: FlintPoly(2), 2: FlintPoly([-2, 1])}, {2: FlintPoly(3), 3: FlintPoly(1)}]


def vm_size():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmSize")


def run(call, inputs, extra):
    """One call in a child under the limit (None: no limit); afterwards, with
    the limit lifted, whether the call's input is as it was."""
    with tempfile.TemporaryFile() as err, tempfile.TemporaryFile() as out:
        sys.stdout.flush()
        pid = os.fork()
        if pid == 0:
            status = 1
            try:
                os.dup2(err.fileno(), 2)
                if extra is not None:
                    limit = vm_size() + extra
                    resource.setrlimit(resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))
                try:
                    outcome = "result " + digest(call())
                except MemoryError as e:
                    outcome = f"MemoryError: {e}"
                small = solve_ibps(SMALL, verbose=False)
                resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY,) * 2)
                record = {"outcome": outcome, "small": repr(small), "input": input_digest(inputs)}
                out.write(json.dumps(record).encode())
                out.flush()
                status = 0
            finally:
                os._exit(status)
        _, status = os.waitpid(pid, 0)
        out.seek(0)
        err.seek(0)
        record = json.loads(out.read() or b"{}")
        record.update(extra=extra, status=status, stderr=err.read().decode(errors="replace"))
        return record


def main():
    name, points = sys.argv[1], int(sys.argv[2])
    call, inputs = WORKLOADS[name]()
    if os.environ.get("IBP_SOLVER_THREADS", "1") not in ("", "1"):
        # Once the threads of a call have run, the C library keeps their
        # stacks for the next call's: the limited calls can start their
        # threads.  (With MALLOC_ARENA_MAX=1 they allocate from the same
        # memory as the calling thread, under the same limit.)
        family(2)[0]()
        ctypes.CDLL(None).malloc_trim(0)
    runs = [run(call, inputs, None)]
    mib = 1 << 20
    extra = mib
    while True:
        runs.append(run(call, inputs, extra))
        if not runs[-1].get("outcome", "").startswith("MemoryError") or extra > 1 << 34:
            break
        extra *= 2
    for i in range(points):
        runs.append(run(call, inputs, extra * i // points))
    print(json.dumps({"small": repr(solve_ibps(SMALL, verbose=False)), "input": input_digest(inputs),
                      "runs": runs}))


if __name__ == "__main__":
    main()
