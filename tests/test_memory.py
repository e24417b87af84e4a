"""Running out of memory ends a call with MemoryError, never the process.

tests/memory_worker.py runs each workload in forked children whose address
space is limited to their current size plus an extra amount, swept from
none up to the least power of two (in MiB) with which the call succeeds, so
that the allocation that fails lands all over the call: in the module's own
containers (std::bad_alloc), in FLINT's allocator, in GMP's (which draws on
the module's reserve, after which the reduction stops) and in Python's
objects for the result.  Every run must end with the call's result or a
MemoryError, the module must then solve a small system right under the same
limit, the call's input must be as it was, and nothing may reach stderr
(FLINT and GMP print there, or to stdout, before they abort).  At two
threads the family solve and replace_sint's 600 equations run on a worker
too, started under the limit.
"""

import functools
import json
import os
import pathlib
import subprocess
import sys

import pytest

WORKER = pathlib.Path(__file__).with_name("memory_worker.py")
WORKLOADS = ["big_replace", "family", "swelling", "constructors"]
POINTS = 16


@functools.lru_cache(maxsize=None)
def sweep(workload, threads, heap="mimalloc"):
    root = str(pathlib.Path(__file__).parents[1])
    path = os.pathsep.join(filter(None, [root, os.environ.get("PYTHONPATH")]))
    # One malloc arena: a worker thread's own arena would hold 64 MiB of
    # address space in reserve, and its allocations would not meet the limit.
    env = dict(os.environ, IBP_SOLVER_THREADS=threads, IBP_SOLVER_HEAP=heap, PYTHONPATH=path,
               MALLOC_ARENA_MAX="1")
    proc = subprocess.run([sys.executable, str(WORKER), workload, str(POINTS)], env=env,
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout)


@pytest.mark.parametrize("heap", ["mimalloc", "malloc"])
@pytest.mark.parametrize("threads", ["1", "2"])
@pytest.mark.parametrize("workload", WORKLOADS)
def test_every_run_ends_with_its_result_or_memory_error(workload, threads, heap):
    report = sweep(workload, threads, heap)
    unlimited, *limited = report["runs"]
    assert unlimited["outcome"].startswith("result ")
    for run in limited:
        assert run["status"] == 0, run
        assert run["stderr"] == "", run
        assert run["outcome"] == unlimited["outcome"] or run["outcome"].startswith("MemoryError"), run
        assert run["small"] == report["small"], run
        assert run["input"] == report["input"], run
    outcomes = {run["outcome"].split(":")[0] for run in limited}
    # The first limited run has 1 MiB more than the child held: a call that
    # succeeds even so fits in memory its heap had already taken from the
    # system (mimalloc keeps segments, and how much is left free in them
    # after the input is built varies from run to run), and no limit above
    # the child's size can make it fail.  Otherwise the sweep must have
    # made some run fail.
    if limited[0]["outcome"].startswith("MemoryError"):
        assert outcomes == {unlimited["outcome"], "MemoryError"}


def test_the_failing_allocation_lands_in_every_layer():
    # On malloc.  mimalloc takes memory from the system in segments of many
    # MiB, so that a limit on the address space mostly fails where a row or
    # a GMP number needs a new segment; what each layer does with a failure
    # is the same on either heap.
    messages = {run["outcome"] for workload in WORKLOADS
                for run in sweep(workload, "1", "malloc")["runs"]}
    layers = {
        "the module's containers": "MemoryError: std::bad_alloc",
        "FLINT": "MemoryError: out of memory: FLINT could not allocate",
        "GMP": "MemoryError: out of memory: GMP",
    }
    missed = [layer for layer, start in layers.items()
              if not any(message.startswith(start) for message in messages)]
    assert not missed, sorted(messages)
