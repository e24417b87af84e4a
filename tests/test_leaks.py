"""Repeated calls keep the process's memory flat.

Every function and method is called a few hundred times on a mid-size
system; the resident memory of a later window of calls is compared with the
level reached after an earlier one.  Each call converts and drops hundreds of
polynomials, so a leak of any per-call structure grows the later window by
megabytes, far above the allocator's noise.
"""

import gc
import os
import subprocess
import sys

import pytest

import ibp_solver
from ibp_solver import FlintPoly
from stress_systems import random_system, rss_bytes, scale_system

CALLS = 300
WARM_UP = 100  # calls before the reference level is taken
MAX_GROWTH = 1 << 20  # bytes over the last CALLS - WARM_UP calls


@pytest.fixture(scope="module")
def system():
    # Many short equations, and a few whose coefficients grow, on integrals
    # of their own.
    dense = [{k + 5000: c for k, c in eq.items()} for eq in random_system(5, 10, 14, degree=2)]
    return scale_system(10) + dense


@pytest.fixture(scope="module")
def blocks(system):
    return ibp_solver.ibps_to_blocks(system)


@pytest.fixture(scope="module")
def rows(blocks):
    return ibp_solver.gauss_fwd_elim(blocks, False)


# Coefficients that fill the signed 64-bit range.
BIG = [3**200 % 2**63 - 2**62, -(2**63), 2**63 - 1] * 100


def _multi_limb_poly():
    """A polynomial with coefficients beyond 64 bits: only the elimination
    can make one."""
    p = FlintPoly([2**62 + 1, 3, 2**61] * 10)
    q = FlintPoly([2**62 - 1] * 20)
    eq = ibp_solver.replace_sint(0, [{0: p, 1: q, 2: FlintPoly(1)}, {0: q, 1: p}])[0]
    return eq[1]


CASES = {
    # Small objects are made many times per call so that a leak of one of
    # them per construction shows.
    "FlintPoly()": lambda s, b, r: [FlintPoly() for _ in range(1000)],
    "FlintPoly(int)": lambda s, b, r: [FlintPoly(-123456 + i) for i in range(1000)],
    "FlintPoly(list)": lambda s, b, r: [FlintPoly(BIG) for _ in range(10)],
    "repr+str": lambda s, b, r: [repr(p) + str(p) for eq in s for p in eq.values()],
    "get_coeffs": lambda s, b, r: [p.get_coeffs() for eq in s for p in eq.values()],
    "get_coeffs_multi_limb": lambda s, b, r: [p.get_coeffs() for p in [_multi_limb_poly()] * 50],
    "ibps_to_blocks": lambda s, b, r: ibp_solver.ibps_to_blocks(s),
    "replace_sint": lambda s, b, r: ibp_solver.replace_sint(b[-1][0], s),
    "gauss_fwd_elim": lambda s, b, r: ibp_solver.gauss_fwd_elim(b, False),
    "gauss_bwd_elim": lambda s, b, r: ibp_solver.gauss_bwd_elim(r, False),
    "solve_ibps": lambda s, b, r: ibp_solver.solve_ibps(s, False),
    "solve_ibps_verbose": lambda s, b, r: ibp_solver.solve_ibps(s),
}


def _rejected(call):
    try:
        call()
    except TypeError:
        return
    raise AssertionError("not rejected")


# Conversions that fail at the last item, after everything before it has
# been converted and must be released.
ERROR_CASES = {
    "TypeError_last_value": lambda s, b, r: _rejected(
        lambda: ibp_solver.solve_ibps(s + [{1: None}], False)),
    "TypeError_last_key": lambda s, b, r: _rejected(
        lambda: ibp_solver.ibps_to_blocks(s + [{2**31: FlintPoly(1)}])),
    "TypeError_last_row": lambda s, b, r: _rejected(
        lambda: ibp_solver.gauss_bwd_elim(r + [(1, {1: FlintPoly(1)}, 3)], False)),
    "TypeError_last_block": lambda s, b, r: _rejected(
        lambda: ibp_solver.gauss_fwd_elim(b + [(1, "x")], False)),
    "TypeError_poly_list": lambda s, b, r: _rejected(lambda: FlintPoly(BIG + [2**63])),
}


@pytest.mark.parametrize("call", list({**CASES, **ERROR_CASES}.values()),
                         ids=list({**CASES, **ERROR_CASES}))
def test_memory_stays_flat(call, system, blocks, rows, capfd):
    levels = []
    for i in range(CALLS):
        call(system, blocks, rows)
        if i + 1 == WARM_UP or i + 1 == CALLS:
            gc.collect()
            levels.append(rss_bytes())
        if i % 50 == 0:
            capfd.readouterr()  # progress lines of the verbose case
    growth = levels[1] - levels[0]
    assert growth < MAX_GROWTH, f"{growth} bytes more after {CALLS - WARM_UP} calls"


# A call on a few very long equations or coefficients grows its working
# buffers (and FLINT's list of free big integers) to their size; all of that
# goes back when the call ends.  The big integers of a result go back to that
# list when the result is dropped, so they are given back by the next call.
# Each case runs in a fresh interpreter, with its input made before the first
# level is taken and held until the last.
LARGE_CALLS = {
    # Two equations of 3,000,001 terms.
    "solve_ibps": """
one = FlintPoly(1)
a = {i: one for i in range(3_000_001)}
b = {i: FlintPoly(2) for i in range(1, 3_000_002)}
b[0] = FlintPoly(3)
call = lambda: ibp_solver.solve_ibps([a, b], False)
""",
    # Two coefficients of 10^7 terms, whose products are big integers.
    "replace_sint": """
p = FlintPoly(list(range(1, 10**7 + 1)))
q = FlintPoly(list(range(2, 10**7 + 2)))
call = lambda: ibp_solver.replace_sint(0, [{0: p, 1: FlintPoly(1)}, {0: q, 1: p}])
""",
}

LARGE_CALL_SCRIPT = """
import ctypes, gc
import ibp_solver
from ibp_solver import FlintPoly
from stress_systems import rss_bytes
trim = ctypes.CDLL("libc.so.6").malloc_trim
def level():
    gc.collect()
    trim(0)
    return rss_bytes()
{setup}
before = level()
result = call()
del result
after_large = level()
ibp_solver.solve_ibps([{{0: FlintPoly(1), 1: FlintPoly(2)}}, {{0: FlintPoly(3)}}], False)
print(before, after_large, level())
"""


def large_call_levels(setup, threads="1"):
    """The memory level before the call, after it, and after a small call."""
    tests = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, IBP_SOLVER_THREADS=threads)
    proc = subprocess.run([sys.executable, "-c", LARGE_CALL_SCRIPT.format(setup=setup)],
                          capture_output=True, text=True, cwd=tests, env=env, timeout=600)
    assert proc.returncode == 0, proc.stderr
    return tuple(map(int, proc.stdout.split()))


@pytest.mark.parametrize("setup", list(LARGE_CALLS.values()), ids=list(LARGE_CALLS))
def test_large_call_gives_its_memory_back(setup):
    before, after_large, after_small = large_call_levels(setup)
    # The buffers of these calls take 70 MiB to 1 GiB; what is left is noise.
    slack = 24 << 20
    if "solve" in setup:
        assert after_large - before < slack, (before, after_large)
    assert after_small - before < slack, (before, after_small)


THREADED_SOLVE = """
from ibpkit import families
system = families.to_flint(families.generate("prop3l", 4).equations)
ibp_solver.solve_ibps(system[:50], False)
call = lambda: ibp_solver.solve_ibps(system, False)
"""


@pytest.mark.parametrize("threads", ["1", "2"])
def test_threaded_solve_leaves_no_pages_behind(threads):
    # The rows of a solve are freed by the calling thread after its workers
    # have ended: the heap must hand those pages back then, not keep them
    # for a later call (on two threads they once stayed, 24 to 34 MiB of a
    # 65 MiB process after this system).
    before, after, _ = large_call_levels(THREADED_SOLVE, threads)
    assert after - before < 12 << 20, (before, after)
