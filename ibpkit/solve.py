"""One reduction in plain data, on as many threads as asked, with live progress.

``solve(equations, *, threads=None, progress=None)`` gives the rows of
``ibp_solver.solve_ibps`` as plain data.  The module reports the progress as
numbers, ``(phase, done, total)``, to a function of ours that it calls on the
calling thread between two pieces of its work while the call runs; that
function drives tqdm bars or is the caller's own.  The solve runs in the
calling thread, so Ctrl-C stops it as it stops ``solve_ibps``, and the
number of threads is an argument of the call: nothing here touches the
process's environment, so calls in several threads never see each other's
threads or progress.
"""

from __future__ import annotations

import importlib
from collections.abc import Callable
from typing import Any

import ibp_solver

from .equations import EquationsIn, Row, rows_from_flint, to_flint

__all__ = ["solve"]

Progress = Callable[[str, int, int], object]

THREADS_VARIABLE = "IBP_SOLVER_THREADS"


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
            # Redrawn every 0.1 s while reports come (miniters=1: tqdm's
            # own estimate of the pace skips redraws when done jumps).
            self._bar = self._tqdm(total=total, desc=label, unit=unit, mininterval=0.1, miniters=1)
            self._phase = phase
        if done > self._bar.n:
            self._bar.update(done - self._bar.n)

    def close(self) -> None:
        if self._bar is not None:
            self._bar.close()
            self._bar = None


def _threads_value(threads: object) -> str:
    """threads (a number or "auto") as IBP_SOLVER_THREADS takes it."""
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
      this process may run on), for this call only; ``None`` takes the
      module's variable ``IBP_SOLVER_THREADS`` as the module's own functions
      do (unset: one thread).  Threads gain where the core keeps its numbers
      and rows on mimalloc (``ibpkit.preload.heap``);
    - ``progress``: ``True`` shows tqdm bars (forward elimination in blocks,
      back substitution in rows) that move while the call runs, in a
      terminal (on stderr) and in a notebook (as widgets where ipywidgets is
      installed); a function is called as ``progress(phase, done, total)``,
      phase ``"forward"`` or ``"back"``, in the calling thread while the
      call runs: first ``(phase, 0, total)`` as each phase starts, last
      ``(phase, total, total)`` as it ends, and between them at most about
      every 50 ms (``done`` of a forward pass counts the blocks the pass
      left alone: it may go down, even below 0).  What the function raises
      (KeyboardInterrupt included) stops the solve and is raised here at
      once; the function is never called after that.  No progress text goes
      to the console either way, and ``IBP_SOLVER_PROGRESS_FD`` is not read.

    Nothing here changes the process's environment: calls in several threads
    run side by side, each with its own threads and progress.
    """
    system = to_flint(equations)
    value = None if threads is None else _threads_value(threads)
    threads_value = None if value is None else value if value == "auto" else int(value)
    if progress is None or progress is False:
        return rows_from_flint(ibp_solver._solve(system, threads=threads_value))
    if progress is True:
        bars = _Bars()
        try:
            rows = ibp_solver._solve(system, progress=bars, threads=threads_value)
        finally:
            bars.close()
    elif callable(progress):
        rows = ibp_solver._solve(system, progress=progress, threads=threads_value)
    else:
        raise TypeError(f"progress is True, False, None or a function (phase, done, total), not {progress!r}")
    return rows_from_flint(rows)
