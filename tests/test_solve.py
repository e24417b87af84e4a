"""ibpkit.solve: the rows of solve_ibps in plain data, progress that arrives
while the call runs, and an environment, threads and descriptors left as they
were on every path."""

import os
import signal
import threading
import time

import pytest

import ibpkit
from ibpkit.solve import ProgressParser

ibp_solver = pytest.importorskip("ibp_solver")
from stress_systems import random_system  # noqa: E402


@pytest.fixture(scope="module")
def system():
    """Plain equations whose reduction takes about a second."""
    return ibpkit.from_flint(random_system(1, 50, 60, degree=2))


def _open_descriptors():
    return sorted(os.listdir("/proc/self/fd"))


def _followers():
    return [t for t in threading.enumerate() if t.name == "ibpkit-progress"]


def test_rows_and_live_progress(system, capfd):
    expected = ibpkit.rows_from_flint(ibp_solver.solve_ibps(ibpkit.to_flint(system), verbose=False))
    before = repr(system)
    events = []
    started = time.monotonic()
    rows = ibpkit.solve(system, progress=lambda *e: events.append((time.monotonic(), *e)))
    returned = time.monotonic()
    assert rows == expected and repr(system) == before
    assert capfd.readouterr().out == ""  # the progress went to the function, not the console
    phases = [e[1] for e in events]
    assert phases == sorted(phases, key=["forward", "back"].index) and set(phases) == {"forward", "back"}
    for phase in ("forward", "back"):
        done = [(d, t) for _, p, d, t in events if p == phase]
        assert done[0][0] == 0 and done[-1][0] == done[-1][1] > 0
    solved = [d for _, p, d, _ in events if p == "back"]  # blocks left may grow; rows only go up
    assert solved == sorted(solved)
    # followed while the call ran: the first report well before it returned
    assert events[0][0] < started + (returned - started) / 2
    assert len([e for e in events if e[0] < returned - 0.1]) >= 3
    assert ibpkit.solve(system) == expected  # no progress at all


def test_bars_on_stderr_in_a_terminal(capfd):
    pytest.importorskip("tqdm")
    rows = ibpkit.solve([{1: [1], 2: [-2, 1]}, {2: [1], 3: [1]}], progress=True)
    assert rows == [(2, {2: [1], 3: [1]}), (1, {1: [1], 3: [2, -1]})]
    out, err = capfd.readouterr()
    assert out == ""
    assert "Forward elimination: 100%" in err and "2/2" in err and "Back substitution: 100%" in err


def test_threads_set_for_the_call_only(monkeypatch):
    seen = []
    original = ibp_solver.solve_ibps

    def solve_ibps(*args, **kwargs):
        seen.append(os.environ.get("IBP_SOLVER_THREADS"))
        return original(*args, **kwargs)

    monkeypatch.setattr(ibp_solver, "solve_ibps", solve_ibps)
    monkeypatch.setenv("IBP_SOLVER_THREADS", "1")
    ibpkit.solve([{1: [1], 2: [1]}], threads=2, progress=lambda *e: None)
    assert os.environ["IBP_SOLVER_THREADS"] == "1"
    monkeypatch.delenv("IBP_SOLVER_THREADS")
    ibpkit.solve([{1: [1], 2: [1]}], threads="auto")
    ibpkit.solve([{1: [1], 2: [1]}])
    assert "IBP_SOLVER_THREADS" not in os.environ
    assert seen == ["2", "auto", None]


@pytest.mark.parametrize(
    "kwargs, error",
    [(dict(threads=0), ValueError), (dict(threads=1025), ValueError), (dict(threads=True), TypeError),
     (dict(threads="all"), TypeError), (dict(threads=1.5), TypeError), (dict(progress="yes"), TypeError)],
    ids=["threads-0", "threads-1025", "threads-bool", "threads-str", "threads-float", "progress-str"],
)
def test_bad_arguments_raise(kwargs, error):
    with pytest.raises(error):
        ibpkit.solve([{1: [1]}], **kwargs)


def _interrupt_after(delay):
    def raise_interrupt(signum, frame):
        raise KeyboardInterrupt

    old = signal.signal(signal.SIGALRM, raise_interrupt)
    signal.setitimer(signal.ITIMER_REAL, delay)
    return old


@pytest.mark.parametrize("path", ["ctrl-c", "progress-function-raises"])
def test_every_path_restores_the_environment_and_ends_the_reader(path, system, monkeypatch):
    monkeypatch.setenv("IBP_SOLVER_PROGRESS_FD", "mine")
    monkeypatch.setenv("IBP_SOLVER_THREADS", "1")
    fds = _open_descriptors()
    events = []

    def report(*e):
        events.append(e)
        if path == "progress-function-raises" and len(events) == 2:
            raise ZeroDivisionError("from the progress function")

    old = _interrupt_after(0.3) if path == "ctrl-c" else None
    try:
        with pytest.raises((KeyboardInterrupt, ZeroDivisionError)) as caught:
            ibpkit.solve(system, threads=2, progress=report)
    finally:
        if old is not None:
            signal.setitimer(signal.ITIMER_REAL, 0)
            signal.signal(signal.SIGALRM, old)
    assert caught.type is (ZeroDivisionError if path == "progress-function-raises" else KeyboardInterrupt)
    if path == "progress-function-raises":
        assert len(events) == 2  # not called again after it raised
    assert os.environ["IBP_SOLVER_PROGRESS_FD"] == "mine" and os.environ["IBP_SOLVER_THREADS"] == "1"
    assert _followers() == [] and _open_descriptors() == fds


def test_progress_parser_takes_pieces_of_any_size():
    text = (b"Performing forward elimination on 12 blocks...\n\rBlocks left: 11 / 12    "
            b"\rBlocks left: 0 / 12    \n\nPerforming back substitution on 10 rows...\n"
            b"\rRows solved: 1 / 10    \rRows solved: 10 / 10    ")
    whole, pieces = [], []
    ProgressParser(lambda *e: whole.append(e)).feed(text)
    parser = ProgressParser(lambda *e: pieces.append(e))
    for i in range(len(text)):
        parser.feed(text[i:i + 1])
    assert whole == pieces == [("forward", 0, 12), ("forward", 1, 12), ("forward", 12, 12),
                               ("back", 0, 10), ("back", 1, 10), ("back", 10, 10)]
