"""Ctrl-C during a long reduction.

An interrupt arrives while the main thread is inside a reduction that would
run for many seconds; the call must end with KeyboardInterrupt soon after,
leave the caller's objects as they were and leave the module working.  A
SIGINT handler that does not raise must not change the result.

The module holds the interpreter lock for the whole call, so a Python timer
thread could only run once the call is over.  The interrupts therefore come
from outside the interpreter: a SIGINT sent by another process, as a
terminal's Ctrl-C is, and the kernel's profiling timer, whose SIGPROF is
handled like SIGINT.

Delays and latencies are counted in the CPU time this process has used, not
in seconds on the clock: the work a call does between two checks is the
same whatever else the machine runs, while the time on the clock is not.
"""

import gc
import os
import signal
import subprocess
import sys
import time

import pytest

import ibp_solver
from stress_systems import random_system, rss_bytes, snapshot, triangular_rows

DELAY = 0.3  # CPU seconds into the call before the interrupt
# The CPU seconds from the interrupt to the KeyboardInterrupt: far below the
# many seconds the interrupted calls would otherwise run, and far above the
# time between two checks.
MAX_LATENCY = 1.5

# Sends signal argv[3] to process argv[1] once that process has used
# argv[2] CPU seconds more than when it was told to go (a line on stdin),
# and prints the process's CPU time at the moment of sending.
KILLER = """
import os, sys, time
pid, delay, signum = int(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3])
tick = os.sysconf("SC_CLK_TCK")

def cpu():
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / tick  # utime + stime

print("ready", flush=True)
sys.stdin.readline()
start = cpu()
while cpu() < start + delay:
    time.sleep(0.005)
sent = cpu()
os.kill(pid, signum)
print(sent, flush=True)
"""


class SignalFromProcess:
    """Another process sends `signum` to this one once this one has used
    `delay` CPU seconds more than when go() was called (by the constructor,
    unless `go` is false)."""

    def __init__(self, delay, signum=signal.SIGINT, go=True):
        self.child = subprocess.Popen(
            [sys.executable, "-c", KILLER, str(os.getpid()), str(delay), str(int(signum))],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if self.child.stdout.readline() != "ready\n":
            self.close()
            raise RuntimeError("the signalling process did not start")
        if go:
            self.go()

    def go(self):
        self.child.stdin.write("go\n")
        self.child.stdin.flush()

    def wait(self):
        # A call that returned before the signal: use CPU until it comes.
        while self.child.poll() is None:
            sum(range(10000))

    def fired_at(self):
        return float(self.child.stdout.read())

    def close(self):
        if self.child.poll() is None:
            self.child.kill()
        self.child.wait()
        self.child.stdin.close()
        self.child.stdout.close()


class CtrlC(SignalFromProcess):
    """SIGINT from another process, raising KeyboardInterrupt as it does in
    an interactive session, even where the interpreter started with SIGINT
    ignored (as a job that a shell starts in the background does)."""

    def __init__(self, delay):
        self.old = signal.signal(signal.SIGINT, signal.default_int_handler)
        try:
            super().__init__(delay)
        except BaseException:
            signal.signal(signal.SIGINT, self.old)
            raise

    def close(self):
        try:
            super().close()
        finally:
            signal.signal(signal.SIGINT, self.old)


class ProfilingTimer:
    """SIGPROF after `delay` CPU seconds of this process, raising
    KeyboardInterrupt as SIGINT does."""

    def __init__(self, delay):
        self.old = signal.signal(signal.SIGPROF, signal.default_int_handler)
        self.start = time.process_time()
        self.delay = delay
        signal.setitimer(signal.ITIMER_PROF, delay)

    def wait(self):
        # A call that returned before the timer: use CPU until it fires.
        while time.process_time() < self.start + self.delay + 1.0:
            sum(range(10000))

    def fired_at(self):
        return self.start + self.delay

    def close(self):
        signal.setitimer(signal.ITIMER_PROF, 0)
        signal.signal(signal.SIGPROF, self.old)


TRIGGERS = {"SIGINT": CtrlC, "itimer": ProfilingTimer}


def run_interrupted(call, delay, trigger):
    """Runs call() with an interrupt after `delay` CPU seconds; returns the
    CPU seconds from the interrupt to the KeyboardInterrupt."""
    interrupt = TRIGGERS[trigger](delay)
    returned = False
    try:
        with pytest.raises(KeyboardInterrupt):
            call()
            # An interrupt that only arrives once the call has returned (a
            # call that never checks, or one that finished too soon) is
            # raised here, still inside the `with`.
            returned = True
            interrupt.wait()
        latency = time.process_time() - interrupt.fired_at()
    finally:
        interrupt.close()
    assert not returned, "the call ran to its end instead of being interrupted"
    return latency


@pytest.fixture(scope="module")
def long_inputs():
    """Arguments on which each function runs for many seconds (well over
    ten, while forward elimination of 70 of these equations takes three)."""
    system = random_system(1, 110, 120, degree=2)
    return {
        "solve_ibps": system,
        "gauss_fwd_elim": ibp_solver.ibps_to_blocks(system),
        "gauss_bwd_elim": triangular_rows(1, 1500, 30),
    }


@pytest.fixture(scope="module")
def small_case():
    system = random_system(3, 12, 15)
    return system, repr(ibp_solver.solve_ibps(system, False))


@pytest.mark.parametrize("trigger", sorted(TRIGGERS))
@pytest.mark.parametrize("function", ["solve_ibps", "gauss_fwd_elim", "gauss_bwd_elim"])
def test_ctrl_c_ends_a_long_reduction(function, trigger, long_inputs, small_case, capfd):
    args = long_inputs[function]
    before = snapshot(args)
    func = getattr(ibp_solver, function)

    latency = run_interrupted(lambda: func(args), DELAY, trigger)

    assert latency < MAX_LATENCY
    assert snapshot(args) == before
    system, expected = small_case
    assert repr(ibp_solver.solve_ibps(system, False)) == expected
    capfd.readouterr()


def test_signal_handler_that_returns_changes_nothing(capfd):
    """A SIGINT whose handler does not raise: the check returns and the
    reduction goes on to the same result and the same output."""
    system = random_system(1, 50, 60, degree=2)  # about a second or more
    expected = repr(ibp_solver.solve_ibps(system))
    expected_out = capfd.readouterr().out
    received = []
    old = signal.signal(signal.SIGINT, lambda signum, frame: received.append(time.monotonic()))
    sender = SignalFromProcess(0.05)
    try:
        result = repr(ibp_solver.solve_ibps(system))
        returned = time.monotonic()
        sender.wait()
    finally:
        sender.close()
        signal.signal(signal.SIGINT, old)
    assert len(received) == 1 and received[0] < returned, "the signal came after the call"
    assert result == expected
    assert capfd.readouterr().out == expected_out


def test_interrupted_calls_release_their_memory(long_inputs):
    system = long_inputs["solve_ibps"]

    def rss_after(rounds):
        for _ in range(rounds):
            run_interrupted(lambda: ibp_solver.solve_ibps(system, False), 0.05, "itimer")
        gc.collect()
        return rss_bytes()

    rss_after(5)  # warm-up: allocator pools, caches
    first = rss_after(15)
    second = rss_after(15)
    # Each round builds and drops a full copy of the system and part of its
    # reduction (hundreds of kilobytes); keeping them would grow the second
    # window by megabytes.
    assert second - first < 2 * 2**20


class InterruptingKey:
    """A key whose __index__ raises, as a Ctrl-C arriving in it does."""

    def __init__(self, value, exc=KeyboardInterrupt):
        self.value = value
        self.exc = exc

    def __index__(self):
        raise self.exc

    def __hash__(self):
        return self.value


def _equation(exc):
    return {InterruptingKey(1, exc): ibp_solver.FlintPoly(1), 2: ibp_solver.FlintPoly(3)}


INTERRUPTED_CONVERSIONS = {
    "solve_ibps": lambda e: ibp_solver.solve_ibps([_equation(e)], False),
    "replace_sint (s)": lambda e: ibp_solver.replace_sint(InterruptingKey(1, e), []),
    "replace_sint (equation key)": lambda e: ibp_solver.replace_sint(1, [_equation(e)]),
    "ibps_to_blocks": lambda e: ibp_solver.ibps_to_blocks([_equation(e)]),
    "gauss_fwd_elim (block key)": lambda e: ibp_solver.gauss_fwd_elim(
        [(InterruptingKey(1, e), [{1: ibp_solver.FlintPoly(1)}])], False),
    "gauss_bwd_elim (pivot)": lambda e: ibp_solver.gauss_bwd_elim(
        [(InterruptingKey(1, e), {1: ibp_solver.FlintPoly(1)})], False),
    "gauss_bwd_elim (equation key)": lambda e: ibp_solver.gauss_bwd_elim(
        [(1, _equation(e))], False),
}


@pytest.mark.parametrize("call", INTERRUPTED_CONVERSIONS.values(), ids=INTERRUPTED_CONVERSIONS)
def test_interrupt_raised_while_arguments_convert_propagates(call):
    for exc in (KeyboardInterrupt, MemoryError):
        with pytest.raises(exc):
            call(exc)
    # A key that merely fails to convert is still a TypeError.
    with pytest.raises(TypeError):
        call(ValueError)


def test_ctrl_c_during_slow_key_conversion_is_not_lost():
    """SIGINT while the keys' own __index__ runs: the interrupt ends the call
    instead of vanishing into a "does not convert"."""
    sender = SignalFromProcess(0, go=False)
    deadline = []

    class SlowKey:
        def __init__(self, i):
            self.i = i

        def __index__(self):
            if self.i == 100 and not deadline:
                deadline.append(time.monotonic() + 60)
                sender.go()
            # From the 100th key on, each key waits for the signal: the
            # conversion cannot end before it comes.
            while deadline and time.monotonic() < deadline[0]:
                time.sleep(0.01)
            return self.i

        def __hash__(self):
            return self.i

    system = [{SlowKey(i): ibp_solver.FlintPoly(1), SlowKey(i + 1): ibp_solver.FlintPoly(1)}
              for i in range(300)]
    old = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        with pytest.raises(KeyboardInterrupt):
            ibp_solver.solve_ibps(system, False)
    finally:
        signal.signal(signal.SIGINT, old)
        sender.close()
    assert deadline, "the conversion never reached the key that asks for the signal"


WORKER_THREAD_CALL = """
import os, signal, sys, threading, time
sys.path.insert(0, sys.argv[1])
import ibp_solver
from stress_systems import random_system
signal.signal(signal.SIGINT, signal.default_int_handler)
system = random_system(1, 110, 120, degree=2)  # many seconds
done = threading.Event()
def work():
    ibp_solver.solve_ibps(system, False)
    done.set()
started = time.process_time()
threading.Thread(target=work, daemon=True).start()
while time.process_time() < started + 0.3:  # the thread is well into the call
    time.sleep(0.01)
try:
    sent = time.process_time()
    os.kill(os.getpid(), signal.SIGINT)
    done.wait()
    print("no interrupt, done:", done.is_set())
except KeyboardInterrupt:
    print("latency", time.process_time() - sent, "worker still running:", not done.is_set())
"""


def test_ctrl_c_reaches_main_thread_while_another_thread_reduces(tmp_path):
    """A reduction running in another thread (asyncio.to_thread, thread
    pools) does not hold up the main thread's KeyboardInterrupt; the call
    itself, which no signal reaches, runs on, and the interpreter still
    exits cleanly with that daemon thread inside the call."""
    tests_dir = os.path.dirname(os.path.abspath(__file__))
    proc = subprocess.run([sys.executable, "-c", WORKER_THREAD_CALL, tests_dir],
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    words = proc.stdout.split()
    assert words[0] == "latency", proc.stdout
    assert float(words[1]) < MAX_LATENCY
    assert words[-1] == "True"
