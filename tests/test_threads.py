"""Several Python threads calling the module at once.

Each thread works on a system of its own, calling every function many times;
every result must equal what a lone call gives.  The module holds the
interpreter lock for each whole call, so calls from different threads take
turns; the test checks that nothing one call leaves behind changes another.
"""

import threading

import pytest

import ibp_solver
from ibp_solver import FlintPoly
from stress_systems import random_system

N_THREADS = 6
ROUNDS = 10


def run_all(system):
    """Every function once, with results printed so they compare as text."""
    blocks = ibp_solver.ibps_to_blocks(system)
    fwd = ibp_solver.gauss_fwd_elim(blocks, False)
    polys = [FlintPoly(c.get_coeffs()) for eq in system for c in eq.values()]
    return repr((
        blocks,
        ibp_solver.replace_sint(blocks[-1][0], system),
        fwd,
        ibp_solver.gauss_bwd_elim(fwd, verbose=False),
        ibp_solver.solve_ibps(system, False),
        [p.get_coeffs() for p in polys],
    ))


@pytest.fixture(scope="module")
def systems():
    return [random_system(100 + i, 10 + i, 14 + i, degree=1 + i % 2) for i in range(N_THREADS)]


def test_threads_get_the_results_of_lone_calls(systems):
    expected = [run_all(s) for s in systems]
    results = [[] for _ in systems]
    errors = []
    start = threading.Barrier(N_THREADS)

    def work(i):
        try:
            start.wait()
            for _ in range(ROUNDS):
                results[i].append(run_all(systems[i]))
        except BaseException as exc:  # noqa: BLE001 - reported below
            errors.append(exc)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(N_THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()

    assert errors == []
    for i, got in enumerate(results):
        assert len(got) == ROUNDS
        assert all(r == expected[i] for r in got), f"thread {i} got a different result"


def test_shared_input_read_by_many_threads(systems):
    """All threads reduce the same caller objects: none may change them."""
    system = systems[-1]
    before = repr(system)
    expected = repr(ibp_solver.solve_ibps(system, False))
    results = []

    def work():
        for _ in range(ROUNDS):
            results.append(repr(ibp_solver.solve_ibps(system, False)))

    threads = [threading.Thread(target=work) for _ in range(N_THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [expected] * (N_THREADS * ROUNDS)
    assert repr(system) == before
