"""The core's heap: mimalloc, opened privately, beside the process's malloc.

Each case runs in a fresh interpreter, since what matters is the state of
a process from the moment ibp_solver is imported.
"""

import os
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def interpreter(code, **env):
    path = os.pathsep.join(filter(None, [ROOT, os.environ.get("PYTHONPATH")]))
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=300, env=dict(os.environ, PYTHONPATH=path, LD_PRELOAD="", **env))


def run(code):
    out = interpreter(code)
    assert out.returncode == 0, out.stderr[-3000:]
    return out.stdout


def test_core_runs_on_mimalloc_and_leaves_the_process_allocator_alone():
    # C++ libraries imported afterwards (numpy's tables are built with
    # operator new at import) must keep the C library's malloc and new:
    # mimalloc's library exports both, and must not stand in for them.
    out = run(r"""
import ctypes
import ibp_solver
import ibpkit
from ibpkit import families
import numpy
assert int(numpy.arange(10**5).sum()) == 10**5 * (10**5 - 1) // 2
libc = ctypes.CDLL("libc.so.6")
process = ctypes.CDLL(None)
assert ctypes.cast(process.malloc, ctypes.c_void_p).value == \
    ctypes.cast(libc.malloc, ctypes.c_void_p).value
system = families.to_flint(families.generate("prop2l", 3).equations)
ibp_solver.solve_ibps(system, False)
print(ibpkit.heap())
""")
    assert out.startswith("mimalloc 2.") and "numbers on malloc" not in out


# Numbers the C library's malloc made before ibp_solver was imported (by a
# library sharing GMP with it) are grown and freed through the functions
# ibp_solver installs; so are numbers made after.  GMP was loaded first, so
# the numbers stay on malloc and only the rows are on mimalloc.
FOREIGN_NUMBERS = r"""
import ctypes, ctypes.util
gmp = ctypes.CDLL(ctypes.util.find_library("gmp"))

class Mpz(ctypes.Structure):
    _fields_ = [("alloc", ctypes.c_int), ("size", ctypes.c_int), ("d", ctypes.c_void_p)]

def numbers(count):
    made = [Mpz() for _ in range(count)]
    for i, z in enumerate(made):
        gmp.__gmpz_init(ctypes.byref(z))
        gmp.__gmpz_ui_pow_ui(ctypes.byref(z), 3, 200 + 7 * i)
    return made

def digits(z):
    return gmp.__gmpz_sizeinbase(ctypes.byref(z), 10)

before = numbers(200)
import ibp_solver
from ibpkit import families
after = numbers(200)
system = families.to_flint(families.generate("prop2l", 3).equations)
rows = ibp_solver.solve_ibps(system, False)
for z in before + after:
    size = digits(z)
    gmp.__gmpz_mul(ctypes.byref(z), ctypes.byref(z), ctypes.byref(z))   # grows the digits
    assert digits(z) > size
    gmp.__gmpz_realloc2(ctypes.byref(z), ctypes.c_ulong(64))          # shrinks them
for z in before + after:
    gmp.__gmpz_clear(ctypes.byref(z))
import ibpkit
print(len(rows) == len(ibp_solver.solve_ibps(system, False)), ibpkit.heap())
"""


def test_numbers_made_before_the_import_are_grown_and_freed():
    out = run(FOREIGN_NUMBERS)
    assert out.startswith("True mimalloc 2.")
    assert out.endswith(" (rows; FLINT's and GMP's numbers on malloc)\n")


@pytest.mark.parametrize("value, heap", [("", "mimalloc"), ("mimalloc", "mimalloc"),
                                         ("malloc", "malloc"), ("jemalloc", None), ("Malloc", None)])
def test_heap_variable(value, heap):
    out = interpreter("import ibp_solver\nimport ibpkit\nprint(ibpkit.heap())",
                      IBP_SOLVER_HEAP=value)
    if heap is None:
        assert out.returncode == 1
        assert f"ImportError: IBP_SOLVER_HEAP='{value}': expected 'mimalloc' or 'malloc'" in out.stderr
    else:
        assert out.returncode == 0 and out.stdout.split()[0] == heap, out.stderr
