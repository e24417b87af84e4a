"""Progress lines reach the console whatever reads it, and never hold up
the call or a Ctrl-C.

A verbose call writes its progress to file descriptor 1 while holding the
interpreter lock.  In a Jupyter kernel fd 1 is a pipe that a Python thread of
the kernel itself drains; a write that fills that pipe must let the lock go
until the reader has made room, or the call and the kernel wait for each
other for ever.  The bytes must be exactly those a terminal or file gets.
"""

import os
import queue
import signal
import subprocess
import sys
import textwrap
import time

import pytest

TESTS = os.path.dirname(os.path.abspath(__file__))

# A chain of equations whose reduction prints well over a pipe's 64 KiB of
# progress (one "Rows solved" line per row).
CHAIN = "[{i: FlintPoly(1), i + 1: FlintPoly(1)} for i in range(%d)]"

SOLVE = "from ibp_solver import FlintPoly, solve_ibps\nrows = solve_ibps(%s)\n"


def console_bytes(code):
    """What `code` writes to fd 1 when that is a file."""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, timeout=120,
                         check=True)
    return out.stdout


IN_PROCESS_READER = """
import os, sys, threading
r, w = os.pipe()
os.dup2(w, 1)
chunks = []
def drain():
    while chunk := os.read(r, 65536):
        chunks.append(chunk)
reader = threading.Thread(target=drain, daemon=True)
reader.start()
%s
os.close(1)
os.close(w)
reader.join()
with open(sys.argv[1], "wb") as f:
    f.write(b"".join(chunks))
"""


@pytest.mark.parametrize("equations", [3000, 20000])
def test_progress_into_a_pipe_drained_by_a_thread_of_the_same_process(equations, tmp_path):
    code = SOLVE % (CHAIN % equations)
    received = tmp_path / "received"
    subprocess.run([sys.executable, "-c", IN_PROCESS_READER % code, str(received)],
                   timeout=60, check=True)
    expected = console_bytes(code)
    assert len(expected) > 65536
    assert received.read_bytes() == expected


def test_ctrl_c_while_the_console_does_not_read(tmp_path):
    """`python solve.py | sleep 60`: the progress write blocks on a full pipe,
    and Ctrl-C still ends the call (without the check in the blocked write
    it would wait for the reader forever)."""
    import select

    code = ("import signal, sys\n"
            "signal.signal(signal.SIGINT, signal.default_int_handler)\n"
            "print('start', file=sys.stderr, flush=True)\n" + SOLVE % (CHAIN % 20000))
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
    try:
        assert child.stderr.readline() == b"start\n"
        # The same pipe opened for writing here: once it takes no write, the
        # child's progress write waits for the reader.
        pipe = os.open(f"/proc/{child.pid}/fd/1", os.O_WRONLY | os.O_NONBLOCK)
        try:
            full = select.poll()
            full.register(pipe, select.POLLOUT)
            deadline = time.monotonic() + 120
            while full.poll(0):
                assert child.poll() is None and time.monotonic() < deadline, "the pipe never filled"
                time.sleep(0.01)
        finally:
            os.close(pipe)
        child.send_signal(signal.SIGINT)
        child.wait(timeout=60)
        err = child.stderr.read().decode()
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        child.stdout.close()
        child.stderr.close()
    assert "KeyboardInterrupt" in err


def test_verbose_solve_in_a_jupyter_kernel(tmp_path):
    """A real ipykernel: the call completes, and the notebook receives
    exactly the bytes a terminal gets."""
    manager_module = pytest.importorskip("jupyter_client.manager")
    pytest.importorskip("ipykernel")
    code = SOLVE % (CHAIN % 15000)
    expected = console_bytes(code).decode()

    # ipykernel leaves fd 1 alone under pytest (PYTEST_CURRENT_TEST); a
    # notebook's kernel takes it over.
    env = {k: v for k, v in os.environ.items() if k != "PYTEST_CURRENT_TEST"}
    km, kc = manager_module.start_new_kernel(kernel_name="python3", startup_timeout=180,
                                             env=env, stdout=subprocess.DEVNULL,
                                             stderr=subprocess.DEVNULL)
    try:
        request = kc.execute(code)
        received = []
        idle = False
        deadline = time.monotonic() + 300
        # The kernel forwards fd 1 from a thread of its own, so its last
        # bytes may follow the reply: wait for all of them (or for a quiet
        # spell after the reply, which fails the comparison below).
        while not idle or sum(map(len, received)) < len(expected):
            assert time.monotonic() < deadline, "no reply from the kernel"
            try:
                msg = kc.get_iopub_msg(timeout=10 if idle else max(1, deadline - time.monotonic()))
            except queue.Empty:
                if idle:
                    break
                continue
            kind, content = msg["msg_type"], msg["content"]
            if msg["parent_header"].get("msg_id") != request:
                continue
            if kind == "stream" and content["name"] == "stdout":
                received.append(content["text"])
            elif kind == "error":
                pytest.fail("\n".join(content["traceback"]))
            elif kind == "status" and content["execution_state"] == "idle":
                idle = True
        text = "".join(received)
        at = next((i for i, (a, b) in enumerate(zip(text, expected)) if a != b),
                  min(len(text), len(expected)))
        # Compared by hand: pytest's diff of two 400 kB texts is unreadable.
        assert text == expected, (len(text), len(expected), at, text[at - 80:at + 80],
                                  expected[at - 80:at + 80])
    finally:
        kc.stop_channels()
        km.shutdown_kernel(now=True)


@pytest.fixture
def progress_pipe(monkeypatch):
    """IBP_SOLVER_PROGRESS_FD pointing at a pipe; a thread of this process
    reads it and notes when each piece arrived."""
    import threading

    r, w = os.pipe()
    monkeypatch.setenv("IBP_SOLVER_PROGRESS_FD", str(w))
    pieces = []

    def read():
        while chunk := os.read(r, 65536):
            pieces.append((time.monotonic(), chunk))

    reader = threading.Thread(target=read, daemon=True)
    reader.start()

    open_ends = [w, r]

    def finish():
        while open_ends:
            os.close(open_ends.pop(0))  # the write end first: the reader sees its end
            reader.join(timeout=10)
        return pieces

    finish.pieces = pieces
    yield finish
    finish()


def test_progress_to_another_descriptor_arrives_while_the_call_runs(progress_pipe, capfd):
    import signal

    import ibp_solver
    from stress_systems import random_system

    system = random_system(1, 50, 60, degree=2)  # about a second
    capfd.readouterr()
    expected = repr(ibp_solver.solve_ibps(system, False))
    # Halfway through the call (by the CPU time it used: the profiling
    # timer's handler runs at one of the call's checks), the reader thread
    # has text: the call wrote it as it went.  The handler waits for it,
    # letting the reader run; text kept back to the end never comes.
    received_mid_call = []

    def midway(signum, frame):
        deadline = time.monotonic() + 60
        while not progress_pipe.pieces and time.monotonic() < deadline:
            time.sleep(0.01)
        received_mid_call.append(len(progress_pipe.pieces))

    old = signal.signal(signal.SIGPROF, midway)
    try:
        signal.setitimer(signal.ITIMER_PROF, 0.3)
        rows = ibp_solver.solve_ibps(system)
    finally:
        signal.setitimer(signal.ITIMER_PROF, 0)
        signal.signal(signal.SIGPROF, old)
    pieces = progress_pipe()
    assert capfd.readouterr().out == ""  # nothing on fd 1
    assert repr(rows) == expected
    assert received_mid_call and received_mid_call[0] > 0, "no progress reached the descriptor mid-call"

    received = b"".join(chunk for _, chunk in pieces)
    os.environ.pop("IBP_SOLVER_PROGRESS_FD")
    capfd.readouterr()
    assert repr(ibp_solver.solve_ibps(system)) == repr(rows)
    assert received == capfd.readouterr().out.encode()


def _read_only(path):
    def open_it(tmp_path):
        return os.open(path or tmp_path, os.O_RDONLY)
    return open_it


@pytest.mark.parametrize(
    "value",
    ["abc", "-1", "1.5", " 3", "99999", "1" * 20, "", _read_only("/dev/null"), _read_only(None)],
    ids=["abc", "-1", "1.5", "space", "99999", "long", "empty", "read-only", "directory"],
)
@pytest.mark.parametrize("verbose", [True, False])
def test_progress_descriptor_must_be_open_for_writing(value, verbose, monkeypatch, capfd, tmp_path):
    # Refused before any work, verbose or not; the empty value is not taken
    # for an unset one, and a descriptor that cannot be written is not
    # taken for one whose progress may be dropped.
    import ibp_solver

    fd = value(tmp_path) if callable(value) else None
    try:
        monkeypatch.setenv("IBP_SOLVER_PROGRESS_FD", value if fd is None else str(fd))
        system = [{1: ibp_solver.FlintPoly(1), 2: ibp_solver.FlintPoly(2)}]
        with pytest.raises(ValueError, match="IBP_SOLVER_PROGRESS_FD") as caught:
            ibp_solver.solve_ibps(system, verbose)
        if fd is not None:
            assert "reading only" in str(caught.value)
    finally:
        if fd is not None:
            os.close(fd)
    assert capfd.readouterr().out == ""
