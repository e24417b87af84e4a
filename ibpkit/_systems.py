"""The systems that reduce_many hands out, the task each worker runs on one, and how such a run fails.

Shared by the local pool (``ibpkit._pool``), the Dask runner
(``ibpkit._dask``) and the results directory (``ibpkit._store``); the public
names are exported from ``ibpkit.many`` and ``ibpkit``.
"""

from __future__ import annotations

import os
import pickle
import traceback
from collections.abc import Callable, Mapping, Sequence
from typing import Any, SupportsIndex, Union

from ._data import gc_paused
from .equations import Row, check_equations, flint_of_checked, rows_from_flint
from .results import system_digest
from .solve import THREADS_VARIABLE

EquationsData = Sequence[Mapping[int, Sequence[SupportsIndex]]]
System = Union[EquationsData, Callable[[], EquationsData]]


class ResultFileWarning(UserWarning):
    """A file in results_dir that could not be used: it is kept aside and the system solved again."""

    __module__ = "ibpkit"


class WorkerDied(RuntimeError):
    """The worker process that was reducing a system died on every attempt."""

    __module__ = "ibpkit"


class SystemsFailed(Exception):
    """Some systems could not be reduced, or their results not saved; every other one was reduced and saved.

    ``failures`` maps each failed system's name to its exception; ``results``
    maps every reduced system's name to its rows, as ``reduce_many`` would
    have returned them. A system that was reduced but whose file could not be
    written is in both: its rows in ``results``, the ``OSError`` of the write
    in ``failures`` (``unsaved`` lists such systems).
    """

    __module__ = "ibpkit"

    def __init__(self, failures: Mapping[str, BaseException], results: Mapping[str, list[Row]]):
        self.failures = dict(failures)
        self.results = dict(results)
        self.unsaved = [name for name in self.failures if name in self.results]
        total = len(self.failures.keys() | self.results.keys())
        failed = len(self.failures) - len(self.unsaved)
        if not self.unsaved:
            head = f"{failed} of {total} systems failed (the others were reduced):"
        else:
            unsaved = len(self.unsaved)
            head = (f"{failed} of {total} systems failed and {unsaved}" if failed else f"{unsaved} of {total} systems")
            head += f" {'was' if unsaved == 1 else 'were'} reduced but could not be saved (their rows are in .results):"
        lines = [head]
        for name, exc in self.failures.items():
            text = str(exc).strip().replace("\n", " ")
            if len(text) > 400:
                text = text[:400] + " ..."
            saved = "reduced, not saved: " if name in self.results else ""
            lines.append(f"  {name!r}: {saved}{type(exc).__name__}: {text}")
        super().__init__("\n".join(lines))

    def __reduce__(self) -> tuple[Any, ...]:
        return (type(self), (self.failures, self.results))


def solve_system(name: str, system: System, threads: int | str | None = None,
                 digest: bool = False) -> tuple[list[Row], str | None]:
    """Reduces one system in this process: (rows as plain data, digest of its equations or None).

    This is the task every worker runs. ``system`` is a list of plain-data
    equations or a zero-argument callable returning one; ``threads``, when
    given, is IBP_SOLVER_THREADS while the system is built and solved (and
    is set back after). Unlike ``ibpkit.solve``, no lock keeps two such
    calls apart: a Dask worker that runs tasks in several threads runs them
    at once, all with the same value.
    """
    import ibp_solver

    before = os.environ.get(THREADS_VARIABLE)
    if threads is not None:
        os.environ[THREADS_VARIABLE] = str(threads)  # read by the module when a call starts
    try:
        equations = system() if callable(system) else system
        with gc_paused():  # as in to_flint: from the checked copy to the rows, no cycles anywhere
            checked = check_equations(equations, system=name)
            rows = rows_from_flint(ibp_solver.solve_ibps(flint_of_checked(checked), verbose=False))
            return rows, system_digest(checked) if digest else None
    finally:
        if threads is not None:
            if before is None:
                os.environ.pop(THREADS_VARIABLE, None)
            else:
                os.environ[THREADS_VARIABLE] = before


def portable(exc: BaseException) -> BaseException:
    """exc, or a RuntimeError that tells it, when exc cannot be pickled; with the worker's traceback."""
    try:
        exc.add_note("".join(traceback.format_exception(exc)).rstrip())
        pickle.loads(pickle.dumps(exc))
        return exc
    except Exception:
        return RuntimeError(f"{type(exc).__name__}: {exc}")


def deliver(packed: bytes, name: str, finished: Callable[[str, list[Row], str | None], None],
             failed: Callable[[str, BaseException], None]) -> None:
    """Hands a worker's packed reply for system ``name`` to ``finished`` (rows, digest) or ``failed``."""
    with gc_paused():  # the rows: many small lists and dicts, no cycles
        kind, payload = pickle.loads(packed)
    del packed
    if kind == "ok":
        rows, system_sha256 = payload
        finished(name, rows, system_sha256)
    else:
        failed(name, payload)
