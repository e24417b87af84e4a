"""One reduction in plain data, on as many threads as asked, with live progress.

``solve(equations, *, threads=None, progress=None)`` gives the rows of
``ibp_solver.solve_ibps`` as plain data.  With ``progress`` the module writes
its progress text into a pipe (the environment variable
``IBP_SOLVER_PROGRESS_FD``, read by the module at the start of the call) and
lets the interpreter lock go every few milliseconds, so that a thread here
reads the text while the call runs and drives tqdm bars or the caller's
function.  The solve itself runs in the calling thread, so Ctrl-C stops it as
it stops ``solve_ibps``.
"""

from __future__ import annotations

import importlib
import os
import re
import select
import threading
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from typing import Any

import ibp_solver

from .equations import EquationsIn, Row, rows_from_flint, to_flint

__all__ = ["solve"]

Progress = Callable[[str, int, int], object]

THREADS_VARIABLE = "IBP_SOLVER_THREADS"
PROGRESS_VARIABLE = "IBP_SOLVER_PROGRESS_FD"

# Calls that set a variable run one at a time: the environment is the
# process's, and the module reads it when a call starts.
_environment_lock = threading.Lock()

_FOLLOWER = "ibpkit-progress"

_EVENT = re.compile(
    rb"Performing forward elimination on (\d+) blocks\.\.\.\n"
    rb"|\rBlocks left: (\d+) / (\d+)    "
    rb"|Performing back substitution on (\d+) rows\.\.\.\n"
    rb"|\rRows solved: (\d+) / (\d+)    "
)


class ProgressParser:
    """Turns the module's progress bytes, in pieces of any size, into calls
    ``report(phase, done, total)``: phase ``"forward"`` (blocks eliminated)
    or ``"back"`` (rows solved)."""

    def __init__(self, report: Progress):
        self._report = report
        self._tail = b""

    def feed(self, data: bytes) -> None:
        text = self._tail + data
        end = 0
        for m in _EVENT.finditer(text):
            end = m.end()
            fwd, left, blocks, rows, solved, of = m.groups()
            if fwd is not None:
                self._report("forward", 0, int(fwd))
            elif left is not None:
                self._report("forward", int(blocks) - int(left), int(blocks))
            elif rows is not None:
                self._report("back", 0, int(rows))
            else:
                self._report("back", int(solved), int(of))
        # What follows the last event may be the start of the next one.
        self._tail = text[end:][-128:]


class _Bars:
    """tqdm bars (tqdm.auto: widgets in a notebook, text in a terminal), one per phase."""

    _LABELS = {"forward": ("Forward elimination", "block"), "back": ("Back substitution", "row")}

    def __init__(self) -> None:
        try:
            tqdm = importlib.import_module("tqdm.auto").tqdm
        except ImportError:
            raise ImportError("progress=True shows tqdm bars: pip install tqdm "
                              "(ipywidgets too, for bars as widgets in a notebook)") from None
        self._tqdm = tqdm
        self._phase: str | None = None
        self._bar: Any = None

    def __call__(self, phase: str, done: int, total: int) -> None:
        if phase != self._phase:
            self.close()
            label, unit = self._LABELS[phase]
            self._bar = self._tqdm(total=total, desc=label, unit=unit, mininterval=0.1)
            self._phase = phase
        if done > self._bar.n:
            self._bar.update(done - self._bar.n)

    def close(self) -> None:
        if self._bar is not None:
            self._bar.close()
            self._bar = None


class _Follower:
    """A thread that reads the pipe's read end and feeds the parser until
    ``stop`` is called and the pipe is empty; it never blocks for long, so
    it ends on every path, even where another process holds the write end."""

    def __init__(self, fd: int, report: Progress):
        self._fd = fd
        self._parser = ProgressParser(self._guarded(report))
        self._stopping = threading.Event()
        self.error: BaseException | None = None
        self._thread = threading.Thread(target=self._run, name=_FOLLOWER, daemon=True)

    def start(self) -> None:
        self._thread.start()

    def _guarded(self, report: Progress) -> Progress:
        def call(phase: str, done: int, total: int) -> None:
            if self.error is None:
                try:
                    report(phase, done, total)
                except BaseException as e:  # raised in the caller's thread after the solve
                    self.error = e

        return call

    def _run(self) -> None:
        while True:
            ready, _, _ = select.select([self._fd], [], [], 0.05)
            if ready:
                data = os.read(self._fd, 65536)
                if not data:
                    return
                self._parser.feed(data)
            elif self._stopping.is_set():
                return

    def stop(self) -> None:
        self._stopping.set()
        if self._thread.ident is not None:
            self._thread.join()


@contextmanager
def _environment(values: dict[str, str]) -> Iterator[None]:
    """The variables set for the block, each restored (or removed) after it."""
    if not values:
        yield
        return
    if threading.current_thread().name == _FOLLOWER:
        raise RuntimeError("a progress function cannot call ibpkit.solve with threads or progress: "
                           "the call it reports on holds the environment")
    with _environment_lock:
        saved = {k: os.environ.get(k) for k in values}
        try:
            os.environ.update(values)
            yield
        finally:
            for k, v in saved.items():
                if v is None:
                    os.environ.pop(k, None)
                else:
                    os.environ[k] = v


def _threads_value(threads: object) -> str:
    if isinstance(threads, bool):
        raise TypeError("threads is a number of threads or 'auto', not a bool")
    if isinstance(threads, int):
        if threads < 1:
            raise ValueError(f"threads is at least 1, got {threads}")
        if threads > 1024:
            raise ValueError(f"threads is at most 1024 (or 'auto'), got {threads}")
        return str(threads)
    if threads == "auto":
        return "auto"
    raise TypeError(f"threads is a number of threads or 'auto', not {threads!r}")


def solve(
    equations: EquationsIn,
    *,
    threads: int | str | None = None,
    progress: bool | Progress | None = None,
) -> list[Row]:
    """The rows of ``ibp_solver.solve_ibps(equations)`` as plain data.

    - ``equations``: plain data, ``[{index: [c0, c1, ...]}]`` (checked as
      ``ibpkit.to_flint`` checks them; the input is not modified);
    - ``threads``: a number of threads (1 to 1024) or ``"auto"`` (the cores
      this process may run on), as the module's variable
      ``IBP_SOLVER_THREADS`` takes it, set for this call only; ``None``
      leaves the variable as it is (unset: one thread).  Threads gain
      where the core keeps its numbers and rows on mimalloc
      (:func:`ibpkit.preload.heap`);
    - ``progress``: ``True`` shows tqdm bars (forward elimination in blocks,
      back substitution in rows) that move while the call runs, in a
      terminal (on stderr) and in a notebook (as widgets where ipywidgets is
      installed); a function is called as ``progress(phase, done, total)``,
      phase ``"forward"`` or ``"back"``, from a helper thread, while the call
      runs (an exception it raises is raised here after the call).  No
      progress text goes to the console either way.

    Calls that set ``threads`` or ``progress`` change the process's
    environment for their duration and so run one at a time.
    """
    system = to_flint(equations)
    values = {} if threads is None else {THREADS_VARIABLE: _threads_value(threads)}
    if progress is None or progress is False:
        with _environment(values):
            return rows_from_flint(ibp_solver.solve_ibps(system, verbose=False))
    if progress is True:
        sink: Any = _Bars()
    elif callable(progress):
        sink = progress
    else:
        raise TypeError(f"progress is True, False, None or a function (phase, done, total), not {progress!r}")
    read_end, write_end = os.pipe()
    follower = _Follower(read_end, sink)
    try:
        follower.start()
        with _environment({**values, PROGRESS_VARIABLE: str(write_end)}):
            rows = ibp_solver.solve_ibps(system, verbose=True)
    finally:
        os.close(write_end)
        follower.stop()
        os.close(read_end)
        if isinstance(sink, _Bars):
            sink.close()
    if follower.error is not None:
        raise follower.error
    return rows_from_flint(rows)
