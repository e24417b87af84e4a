"""ibpkit.solve: the rows of solve_ibps in plain data, progress as numbers
that arrive while the call runs, on the calling thread, and threads that are
the call's own; no descriptor, thread or variable of the process touched on
any path."""

import json
import os
import re
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

import ibpkit

ibp_solver = pytest.importorskip("ibp_solver")
from stress_systems import random_system  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent


@pytest.fixture(scope="module")
def system():
    """Plain equations whose reduction takes about a second."""
    return ibpkit.from_flint(random_system(1, 50, 60, degree=2))


def _open_descriptors():
    return sorted(os.listdir("/proc/self/fd"))


def _native_threads():
    """Threads of this process, the core's workers included."""
    with open("/proc/self/status") as f:
        return int(next(line for line in f if line.startswith("Threads:")).split()[1])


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


def test_reports_are_the_numbers_of_the_console_lines(system, capfd):
    # Every report passed on is a line solve_ibps prints, with the same
    # numbers: the headers as done 0, a forward pass as the blocks it left
    # alone, the rows solved as they are.
    capfd.readouterr()
    ibp_solver.solve_ibps(ibpkit.to_flint(system))
    console = capfd.readouterr().out
    lines = {("forward", 0, int(n)) for n in re.findall(r"forward elimination on (\d+) blocks", console)}
    lines |= {("back", 0, int(n)) for n in re.findall(r"back substitution on (\d+) rows", console)}
    lines |= {("forward", int(b) - int(a), int(b)) for a, b in re.findall(r"Blocks left: (\d+) / (\d+)", console)}
    lines |= {("back", int(a), int(b)) for a, b in re.findall(r"Rows solved: (\d+) / (\d+)", console)}
    reports = []
    ibpkit.solve(system, progress=lambda *r: reports.append(r))
    assert set(reports) <= lines and len(reports) >= 4


def test_bars_on_stderr_in_a_terminal(capfd):
    pytest.importorskip("tqdm")
    rows = ibpkit.solve([{1: [1], 2: [-2, 1]}, {2: [1], 3: [1]}], progress=True)
    assert rows == [(2, {2: [1], 3: [1]}), (1, {1: [1], 3: [2, -1]})]
    out, err = capfd.readouterr()
    assert out == ""
    assert "Forward elimination: 100%" in err and "2/2" in err and "Back substitution: 100%" in err


# A chain of 3000 equations: its back substitution is long enough to run on
# the threads asked for, whose workers are there when the last row is reported.
CHAIN = [{i: [1], i + 1: [1]} for i in range(3000)]


@pytest.mark.parametrize(
    "variable, threads, workers",
    [("1", 2, True), ("nonsense", 3, True), ("2", 1, False), ("2", None, True), (None, None, False)],
    ids=["argument-over-variable", "variable-not-read", "one-thread", "variable-when-none", "default"],
)
def test_threads_are_the_calls_own(variable, threads, workers, monkeypatch):
    # threads is an argument of the call: the environment is never changed,
    # and read only when threads is None.
    if variable is None:
        monkeypatch.delenv("IBP_SOLVER_THREADS", raising=False)
    else:
        monkeypatch.setenv("IBP_SOLVER_THREADS", variable)
    environment = dict(os.environ)
    baseline = _native_threads()
    seen = []

    def report(phase, done, total):
        assert dict(os.environ) == environment
        seen.append(_native_threads())

    rows = ibpkit.solve(CHAIN, threads=threads, progress=report)
    assert len(rows) == 3000 and dict(os.environ) == environment
    assert (max(seen) > baseline) is workers
    assert _native_threads() == baseline


def test_a_bad_threads_variable_is_read_only_when_threads_is_none(monkeypatch):
    monkeypatch.setenv("IBP_SOLVER_THREADS", "nonsense")
    with pytest.raises(ValueError, match="IBP_SOLVER_THREADS"):
        ibpkit.solve([{1: [1], 2: [1]}])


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


@pytest.mark.parametrize(
    "path", ["ctrl-c-in-the-function", "ctrl-c-in-the-work", "the-function-raises", "the-function-solves"])
def test_every_path_leaves_the_process_as_it_was(path, system, monkeypatch):
    # Ctrl-C (SIGINT sent from the progress function after its third call,
    # or a timer's signal while the core works) and an exception of the
    # function (its own, or the RuntimeError of a solve it starts, which
    # would share the buffers of the call it reports on) stop the solve: the
    # exception is raised at once, the function is never called again, and
    # no descriptor, thread or variable is left.
    monkeypatch.setenv("IBP_SOLVER_PROGRESS_FD", "mine")
    monkeypatch.setenv("IBP_SOLVER_THREADS", "1")
    fds, threads = _open_descriptors(), threading.enumerate()
    events = []

    def report(*e):
        events.append(e)
        if path == "ctrl-c-in-the-function" and len(events) == 3:
            os.kill(os.getpid(), signal.SIGINT)
        if path == "the-function-raises" and len(events) == 2:
            raise ZeroDivisionError("from the progress function")
        if path == "the-function-solves" and len(events) == 2:
            ibpkit.solve(system[:3])

    old = _interrupt_after(0.3) if path == "ctrl-c-in-the-work" else None
    try:
        with pytest.raises(BaseException) as caught:
            ibpkit.solve(system, threads=2, progress=report)
        calls = len(events)
    finally:
        if old is not None:
            signal.setitimer(signal.ITIMER_REAL, 0)
            signal.signal(signal.SIGALRM, old)
    assert caught.type is {"the-function-raises": ZeroDivisionError,
                           "the-function-solves": RuntimeError}.get(path, KeyboardInterrupt)
    assert calls == {"ctrl-c-in-the-work": calls, "ctrl-c-in-the-function": 3}.get(path, 2)
    ibpkit.solve(system[:10])  # another call, without progress
    assert len(events) == calls
    assert os.environ["IBP_SOLVER_PROGRESS_FD"] == "mine" and os.environ["IBP_SOLVER_THREADS"] == "1"
    assert threading.enumerate() == threads and _open_descriptors() == fds


# A plain script (no notebook, no pytest): the progress function notes the
# CPU time its thread has spent at every report, and the script notes it
# before and after the call.  Reports that arrive while the solve runs come
# while much of the solve's work is still to be done; reports held back to
# the end of the call (as a thread that must wait for the interpreter lock
# would deliver them) come with none left.
LIVE_SCRIPT = """
import json, threading, time
import ibpkit
from stress_systems import random_system
equations = ibpkit.from_flint(random_system(1, 50, 60, degree=2))
reports = []
def note(phase, done, total):
    reports.append((phase, done, total, time.thread_time(), threading.get_ident()))
started = time.thread_time()
ibpkit.solve(equations, progress=note)
print(json.dumps(dict(started=started, returned=time.thread_time(), caller=threading.get_ident(),
                      reports=reports)))
"""


def test_progress_of_a_plain_script_arrives_while_the_solve_runs():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(ROOT), str(ROOT / "tests"), env.get("PYTHONPATH")]))
    out = subprocess.run([sys.executable, "-c", LIVE_SCRIPT], env=env, capture_output=True, timeout=120,
                         check=True, text=True).stdout
    run = json.loads(out)
    started, returned, reports = run["started"], run["returned"], run["reports"]
    assert {r[4] for r in reports} == {run["caller"]}  # on the calling thread
    forward = [r for r in reports if r[0] == "forward"]
    # At least half of the forward reports while a fifth of the call's work
    # (its thread's CPU time) was still to come: forward elimination is
    # about the first 70 % of it.
    early = [r for r in forward if r[3] < returned - (returned - started) / 5]
    assert len(forward) >= 3 and len(early) >= len(forward) / 2, (started, returned, forward)


def test_calls_in_two_threads_keep_their_progress_apart(capfd):
    # One thread solves with a progress function while another prints the
    # progress of solve_ibps: the function sees only its own call's
    # numbers, and the other call's text goes to fd 1, every byte of it.
    a = ibpkit.from_flint(random_system(5, 30, 36, degree=1))
    b = [{i: ibp_solver.FlintPoly(1), i + 1: ibp_solver.FlintPoly(2)} for i in range(7)]
    capfd.readouterr()
    ibp_solver.solve_ibps(b)
    b_bytes = capfd.readouterr().out
    totals = []
    ibpkit.solve(a, progress=lambda p, d, t: totals.append(t))
    a_totals = set(totals)
    assert a_totals.isdisjoint({8, 7})  # b's blocks and rows
    totals.clear()

    finished = threading.Event()
    b_calls = []
    errors = []

    def print_b():
        try:
            while not finished.is_set() or len(b_calls) < 20:
                ibp_solver.solve_ibps(b)
                b_calls.append(1)
        except BaseException as e:  # seen by the assertions below
            errors.append(e)

    other = threading.Thread(target=print_b)
    other.start()
    try:
        for _ in range(20):
            ibpkit.solve(a, progress=lambda p, d, t: totals.append(t))
    finally:
        finished.set()
        other.join(timeout=120)
    assert not other.is_alive() and errors == []
    assert set(totals) == a_totals
    assert capfd.readouterr().out == b_bytes * len(b_calls)
