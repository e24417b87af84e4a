"""ibpkit.preload: finding a thread-caching allocator, and the core on one."""

import os
import subprocess
import sys

import pytest

from ibpkit import preload

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def run(args, **env):
    path = os.pathsep.join(filter(None, [ROOT, os.environ.get("PYTHONPATH")]))
    return subprocess.run([sys.executable, *args], capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, PYTHONPATH=path, **env))


@pytest.mark.parametrize("present, found", [
    (["libtcmalloc_minimal.so.4", "libjemalloc.so.2"], "libjemalloc.so.2"),
    (["libtcmalloc.so.4", "libtcmalloc_minimal.so.4"], "libtcmalloc_minimal.so.4"),
    (["libjemalloc.so"], None),  # the development link is not a library to preload
    ([], None),
])
def test_find_prefers_jemalloc(tmp_path, present, found):
    first, second = tmp_path / "a", tmp_path / "b"
    first.mkdir()
    second.mkdir()
    for i, name in enumerate(present):
        ((first, second)[i % 2] / name).write_bytes(b"")
    result = preload.find([first, second])
    assert (result and os.path.basename(result)) == found


def test_command_line():
    out = run(["-m", "ibpkit.preload"])
    path = preload.find()
    if path is None:
        assert out.returncode == 1 and "apt-get install libjemalloc2" in out.stderr
    else:
        assert out.returncode == 0 and out.stdout == path + "\n"
    assert run(["-m", "ibpkit.preload", "--bad"]).returncode == 2
    check = run(["-m", "ibpkit.preload", "--check"], LD_PRELOAD="")
    assert check.stdout == "the C library's malloc\n"


SOLVE = r"""
import hashlib, sys
import ibp_solver
from ibpkit import families, preload
system = families.to_flint(families.generate("prop2l", 5).equations)
rows = ibp_solver.solve_ibps(system, False)
print(preload.active(), hashlib.sha256(repr(rows).encode()).hexdigest())
"""


def test_core_on_a_preloaded_allocator_gives_the_same_rows():
    path = preload.find()
    if path is None:
        pytest.skip("no thread-caching allocator installed")
    plain = run(["-c", SOLVE], IBP_SOLVER_THREADS="1", LD_PRELOAD="")
    preloaded = run(["-c", SOLVE], IBP_SOLVER_THREADS="2", LD_PRELOAD=path)
    assert plain.returncode == 0 and preloaded.returncode == 0, preloaded.stderr
    assert plain.stdout.split()[0] == "None"
    assert preloaded.stdout.split()[0] == os.path.basename(path)
    assert preloaded.stdout.split()[1] == plain.stdout.split()[1]
