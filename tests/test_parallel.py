"""IBP_SOLVER_THREADS: the same results, key order and console bytes on any
number of threads.

Every call is made with 1 thread and again with 2, 3 and 4, and everything
observable is compared: the results as plain data (with the order of keys and
rows), and the bytes written to the console.  The systems are large enough
that forward passes, back substitution and replace_sint are split over the
threads (a pass of fewer than a few hundred rows stays on the calling
thread).
"""

import os
import random
import signal
import time

import pytest

import ibp_solver
from ibp_solver import FlintPoly
from helpers import plain
from stress_systems import rss_bytes, snapshot, triangular_rows

THREADS = [2, 3, 4]


def sparse_system(seed, n, width=3, terms=4, big=False, zeros=False):
    """n equations over about n integrals, each a few terms in a narrow band,
    with linear coefficients; big: some coefficients near 2^62, whose products pass 64 bits; zeros:
    some zero coefficients."""
    rng = random.Random(seed)
    system = []
    for _ in range(n):
        centre = rng.randrange(n)
        keys = sorted({centre + rng.randrange(width * 2 + 1) for _ in range(terms)})
        eq = {}
        for k in keys:
            coeffs = [rng.randint(-4, 4), rng.choice([1, -1, 2, 3])]
            if big and rng.random() < 0.2:
                coeffs = [c * (2**60 + rng.randrange(2**40)) for c in coeffs]
            if zeros and rng.random() < 0.05:
                coeffs = [0]
            eq[k] = FlintPoly(coeffs)
        system.append(eq)
    return system


def caller_blocks(system, seed):
    """Blocks as a caller might make them: the equations of each leading
    integral dealt into two blocks of that key, one of them after the
    others, so that equations of one leading integral meet only in the
    second pass."""
    rng = random.Random(seed)
    by_key = {}
    for eq in system:
        if eq:
            by_key.setdefault(min(eq), []).append(eq)
    blocks, late = [], []
    for key in sorted(by_key, reverse=True):
        eqs = by_key[key]
        cut = rng.randrange(len(eqs) + 1)
        blocks.append((key, eqs[:cut] or eqs))
        if cut and eqs[cut:]:
            late.append((key, eqs[cut:]))
    return blocks + late


CALLS = {
    "solve_ibps": lambda s: ibp_solver.solve_ibps(s),
    "solve_ibps_big": lambda s: ibp_solver.solve_ibps(sparse_system(11, 2500, width=4, big=True)),
    "solve_ibps_zeros": lambda s: ibp_solver.solve_ibps(sparse_system(12, 3000, zeros=True)),
    "gauss_fwd_elim_blocks": lambda s: ibp_solver.gauss_fwd_elim(ibp_solver.ibps_to_blocks(s)),
    "gauss_fwd_elim_caller_blocks": lambda s: ibp_solver.gauss_fwd_elim(caller_blocks(s, 5)),
    "gauss_bwd_elim_by_hand": lambda s: ibp_solver.gauss_bwd_elim(triangular_rows(3, 2500, 40, 2)),
    "gauss_bwd_elim_of_fwd": lambda s: ibp_solver.gauss_bwd_elim(
        ibp_solver.gauss_fwd_elim(ibp_solver.ibps_to_blocks(s), False)),
    "replace_sint": lambda s: ibp_solver.replace_sint(min(s[0]), [s[0]] + [
        {**eq, min(s[0]): FlintPoly([1, i % 5 - 2])} for i, eq in enumerate(s[1:])]),
}


@pytest.fixture(scope="module")
def system():
    return sparse_system(7, 3000)


def observe(call, system, capfd, threads, monkeypatch):
    monkeypatch.setenv("IBP_SOLVER_THREADS", str(threads))
    capfd.readouterr()
    result = plain(call(system))
    return result, capfd.readouterr()


@pytest.mark.parametrize("call", list(CALLS.values()), ids=list(CALLS))
def test_threads_give_the_single_thread_results_and_bytes(call, system, capfd, monkeypatch):
    before = snapshot(system)
    expected = observe(call, system, capfd, 1, monkeypatch)
    for threads in THREADS:
        assert observe(call, system, capfd, threads, monkeypatch) == expected, threads
    assert snapshot(system) == before


@pytest.mark.parametrize("value", ["", "1", "2", "auto", "1024"])
def test_accepted_thread_counts(value, system, monkeypatch):
    monkeypatch.delenv("IBP_SOLVER_THREADS", raising=False)
    expected = plain(ibp_solver.solve_ibps(system[:800], False))
    monkeypatch.setenv("IBP_SOLVER_THREADS", value)
    assert plain(ibp_solver.solve_ibps(system[:800], False)) == expected


@pytest.mark.parametrize("value", ["0", "-1", "+2", " 2", "2 ", "2.5", "two", "AUTO", "1025",
                                   "99999999999999999999", "\udcff"])
@pytest.mark.parametrize("function", ["replace_sint", "gauss_fwd_elim", "gauss_bwd_elim",
                                      "solve_ibps"])
def test_other_values_raise_before_any_work(value, function, capfd, monkeypatch):
    monkeypatch.setenv("IBP_SOLVER_THREADS", value)
    eq = {0: FlintPoly(1), 1: FlintPoly(2)}
    args = {
        "replace_sint": (0, [eq, eq]),
        "gauss_fwd_elim": ([(0, [eq, eq])],),
        "gauss_bwd_elim": ([(0, eq)],),
        "solve_ibps": ([eq, eq],),
    }[function]
    with pytest.raises(ValueError) as info:
        getattr(ibp_solver, function)(*args)
    assert "IBP_SOLVER_THREADS" in str(info.value)
    assert repr(value) in str(info.value)
    assert capfd.readouterr() == ("", "")


def thread_count():
    """Threads of this process, native ones included."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    raise AssertionError("no thread count")


def _interrupt(signum, frame):
    raise KeyboardInterrupt


def test_interrupted_calls_stop_every_worker(monkeypatch):
    # Ctrl-C (here the profiling timer's signal, handled as SIGINT is) in a
    # call on 3 threads: KeyboardInterrupt soon after, the workers joined
    # before the call returns, the system unchanged, memory flat over
    # repeated interrupted calls, the module usable after them.
    monkeypatch.setenv("IBP_SOLVER_THREADS", "3")
    system = sparse_system(21, 40000, width=6, terms=6)
    before = snapshot(system)
    threads = thread_count()
    levels = []
    # Times are the CPU seconds of the whole process (its three threads),
    # which the load of the machine does not stretch.
    old = signal.signal(signal.SIGPROF, _interrupt)
    try:
        for i, delay in enumerate([0.2, 0.6, 1.0] * 8):
            start = time.process_time()
            signal.setitimer(signal.ITIMER_PROF, delay)
            with pytest.raises(KeyboardInterrupt):
                ibp_solver.solve_ibps(system, False)
            late = time.process_time() - start - delay
            assert late < 3 * 1.5, (delay, late)
            assert thread_count() == threads
            if i % 3 == 2:
                levels.append(rss_bytes())
    finally:
        signal.setitimer(signal.ITIMER_PROF, 0)
        signal.signal(signal.SIGPROF, old)
    assert snapshot(system) == before
    if "libasan" not in os.environ.get("LD_PRELOAD", ""):
        # (AddressSanitizer holds freed memory back for a while.)  Between
        # calls the level moves by about 1 MiB, and by up to 15 MiB while
        # the heap's collection ran on a worker and left the calling
        # thread's pages (seen once past a bound of 12 MiB); a call that kept
        # even 2 MiB would add 42 MiB over the 21 calls between the first
        # level and the last.
        assert levels[-1] - levels[0] < 24 << 20, levels
    small = sparse_system(22, 900)
    expected = plain(ibp_solver.solve_ibps(small, False))
    monkeypatch.setenv("IBP_SOLVER_THREADS", "1")
    assert plain(ibp_solver.solve_ibps(small, False)) == expected


# Every family of the generator at a size whose passes are split over the
# threads (or, for the smallest families, the largest size they have).
FAMILY_SIZES = [("tadpole", 5), ("bubble", 5), ("sunrise", 5), ("prop2l", 5), ("prop3l", 2)]


@pytest.mark.parametrize("name, size", FAMILY_SIZES, ids=[f"{n}-{s}" for n, s in FAMILY_SIZES])
def test_families_on_two_threads(name, size, capfd, monkeypatch):
    from ibpkit import families
    system = families.to_flint(families.generate(name, size).equations)
    expected = observe(ibp_solver.solve_ibps, system, capfd, 1, monkeypatch)
    assert observe(ibp_solver.solve_ibps, system, capfd, 2, monkeypatch) == expected
