"""Many independent systems, reduced on a local process pool or a Dask cluster, resumably.

``reduce_many`` hands each system to a worker process as plain data (or as a
zero-argument callable that builds it there), has it reduced by
``solve_ibps`` with ``verbose=False`` and gets its rows back as plain data.
Without a Dask client the workers are a pool of processes of this machine,
started with multiprocessing's forkserver method (so, as with Dask's
LocalCluster, a script that calls it keeps its top-level work under
``if __name__ == "__main__":``). A worker process that dies is replaced and
its system started again, up to ``ATTEMPTS`` times in all; with a client,
Dask does the same (its ``distributed.scheduler.allowed-failures``). The
pool's workers end with the process that started them, however it ends.
"""

from __future__ import annotations

import os
from collections.abc import Callable, Iterable, Mapping
from typing import Any, Union

from ._dask import run_dask
from ._data import article, threads_value
from ._pool import Pool, refuse_while_starting
from ._progress import Tally
from ._store import Store
from ._systems import ResultFileWarning, System, SystemsFailed, WorkerDied, solve_system
from .equations import Row

__all__ = ["ATTEMPTS", "ResultFileWarning", "SystemsFailed", "WorkerDied", "reduce_many", "solve_system"]

ATTEMPTS = 3  # tries of a system whose worker process dies under it (the pool; Dask has its own setting)

Progress = Union[bool, None, Callable[[str, int, int], object]]


# ---- the entry point -------------------------------------------------------------


def _positive(value: object, what: str) -> int | None:
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{what} is an int or None, not {value!r}")
    if value < 1:
        raise ValueError(f"{what} must be at least 1, not {value}")
    return value


def _cores() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # not Linux
        return os.cpu_count() or 1


def _order(todo: Iterable[str], systems: Mapping[str, System]) -> list[str]:
    """Callables first, in the order given; then lists of equations, largest first."""
    todo = list(todo)
    return sorted(todo, key=lambda n: (0, 0) if callable(systems[n]) else (1, -len(systems[n])))  # type: ignore[arg-type]


def _names(systems: object) -> list[str]:
    """The names of a mapping of systems; TypeError for anything else."""
    if not isinstance(systems, Mapping):
        raise TypeError(f"systems is a mapping from names to systems, not {article(type(systems).__name__)}")
    names = list(systems)
    for name in names:
        if not isinstance(name, str):
            raise TypeError(f"a system name is a str, not {article(type(name).__name__)}: {name!r}")
    return names


def reduce_many(systems: Mapping[str, System], *, client: Any = None, processes: int | None = None,
                results_dir: str | os.PathLike[str] | None = None, progress: Progress = None,
                threads: int | str | None = None) -> dict[str, list[Row]]:
    """Reduces many independent systems in parallel; returns ``{name: rows}``.

    ``systems`` maps a name (a str) to a system: a list of plain-data
    equations ``{index: [c0, c1, ...]}``, or a picklable zero-argument callable
    that builds that list on the worker. Each system's rows are those of
    ``solve_ibps`` on it, as plain data (see ``ibpkit.rows_from_flint``); the
    result keeps the order of ``systems``.

    - ``client``: a ``dask.distributed.Client``; the systems run as tasks on
      its cluster. Without one they run on a pool of ``processes`` worker
      processes of this machine (default: the cores this process may use).
    - ``results_dir``: every finished system is written there at once (see
      ``ibpkit.results`` for the format); a rerun loads the systems found
      there and solves only the rest. A file that cannot be used (or that
      is no regular file) is renamed aside with a ``ResultFileWarning`` and
      its system solved again; so is one whose rows are not a reduction of
      the system's equations (``ibpkit.verify``, in this process), when the
      system is given as a list of equations. A system given as a callable
      is built on a worker only, so its file is taken as its checksum and
      name vouch for it. A directory that cannot be created or written to
      raises ``OSError`` before any work.
    - ``progress``: True shows a tqdm bar of systems done; a callable is
      called as ``progress(name, done, total)`` as each system is done
      (loaded, solved or failed).
    - ``threads``: the core's threads for each solve, a number or "auto"
      (IBP_SOLVER_THREADS, set in the worker process while it reduces the
      system); by default the workers' environment decides.

    A system that fails (bad input, a callable that raises, a worker that
    died on every attempt) does not stop the others: once they are done and
    saved, ``SystemsFailed`` names every failed system and why. So does a
    system whose result could not be written to ``results_dir``: its rows
    are in the exception's ``results`` all the same. The pool's workers end
    with this process, however it ends.
    """
    _names(systems)
    with Session(client=client, processes=processes, results_dir=results_dir, threads=threads,
                 progress=progress) as session:
        return session.run(systems)


class Session:
    """What ``reduce_many`` sets up, kept for many calls: its results directory and its pool of workers.

    The arguments are ``reduce_many``'s, checked here; each ``run(systems)``
    is one call of it, on the same workers (a pool of this machine's
    processes started for the first system to solve, or the client's
    cluster) until ``close``. ``loaded`` names the systems of the last run
    that were loaded from the results directory.
    """

    def __init__(self, *, client: Any = None, processes: int | None = None,
                 results_dir: str | os.PathLike[str] | None = None, progress: Progress = None,
                 threads: int | str | None = None) -> None:
        processes = _positive(processes, "processes")
        self.threads = None if threads is None else threads_value(threads)
        if client is not None and processes is not None:
            raise ValueError("processes sets the size of the local pool; a client's cluster has its own workers")
        if not (progress is None or isinstance(progress, bool) or callable(progress)):
            raise TypeError(f"progress is a bool, None or a callable, not {article(type(progress).__name__)}")
        if client is not None and not callable(getattr(client, "submit", None)):
            raise TypeError(f"client is a dask.distributed.Client, not {article(type(client).__name__)}")
        if client is None:
            refuse_while_starting()
        self.client, self.processes, self.progress = client, processes, progress
        self.store = Store(results_dir) if results_dir is not None else None
        self.pool: Pool | None = None
        self.loaded: set[str] = set()

    def __enter__(self) -> Session:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def close(self) -> None:
        """Ends the pool's workers (a client's cluster is the caller's)."""
        if self.pool is not None:
            self.pool.close()
            self.pool = None

    def run(self, systems: Mapping[str, System]) -> dict[str, list[Row]]:
        """``reduce_many(systems, ...)`` with this session's arguments."""
        names = _names(systems)
        store = self.store
        results: dict[str, list[Row]] = {}
        failures: dict[str, BaseException] = {}
        reporter = Tally(self.progress, len(names))
        self.loaded = set()

        def finished(name: str, rows: list[Row], digest: str | None) -> None:
            results[name] = rows  # whatever becomes of its file, a result is returned
            if store is not None:
                try:
                    store.save(name, rows, digest)
                except OSError as e:  # a full disk, a directory made read-only: reported, and the run goes on
                    failures[name] = e
            reporter.update(name)

        def failed(name: str, exc: BaseException) -> None:
            failures[name] = exc
            reporter.update(name)

        try:
            todo = []
            for name in names:
                system = systems[name]
                loaded = store.load(name, system) if store is not None else None
                if loaded is not None:
                    results[name] = loaded
                    self.loaded.add(name)
                    reporter.update(name)
                elif callable(system) or isinstance(system, (list, tuple)):
                    todo.append(name)
                else:
                    failed(name, TypeError(
                        f"system {name!r}: a system is a list of equations or a callable that builds one, "
                        f"not {article(type(system).__name__)}"))
            todo = _order(todo, systems)
            if todo and self.client is None:
                if self.pool is None:
                    self.pool = Pool(self.processes or _cores(), ATTEMPTS)
                self.pool.run(todo, systems, self.threads, store is not None, finished, failed)
            elif todo:
                run_dask(self.client, todo, systems, self.threads, store is not None, finished, failed)
        finally:
            reporter.close()
        for name in names:
            if name not in results and name not in failures:  # never a silent gap in the result
                failures[name] = RuntimeError(f"system {name!r} was neither reduced nor reported as failed")
        if failures:
            raise SystemsFailed({n: failures[n] for n in names if n in failures},
                                {n: results[n] for n in names if n in results})
        return {name: results[name] for name in names}
