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

import ibp_solver

from ._data import threads_value
from ._progress import Bars, Progress, sink
from .equations import EquationsIn, Row, rows_from_flint, to_flint

__all__ = ["heap", "solve"]

THREADS_VARIABLE = "IBP_SOLVER_THREADS"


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
      and rows on mimalloc (``ibpkit.heap``);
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
    value = None if threads is None else threads_value(threads)
    given = None if value is None else value if value == "auto" else int(value)
    report = sink(progress)
    try:
        rows = ibp_solver._solve(system, progress=report, threads=given)
    finally:
        if isinstance(report, Bars):
            report.close()
    return rows_from_flint(rows)


def heap() -> str:
    """What the core's numbers and rows live on in this process:
    ``"mimalloc 2.0.9"`` (the version found) where mimalloc's library is
    installed (Debian and Ubuntu: ``apt-get install libmimalloc2.0``), else
    ``"malloc"`` (the C library's).

    The core opens mimalloc privately, for its own blocks only: it replaces
    no allocator of the process.  ``IBP_SOLVER_HEAP=malloc``, read when
    ``ibp_solver`` is imported, keeps the core on malloc.  When another
    extension loaded FLINT or GMP before ``ibp_solver`` was imported, their
    numbers stay on malloc (it may hold numbers malloc made), and only the
    rows are on mimalloc: the text then says so."""
    return str(getattr(ibp_solver, "_heap"))
