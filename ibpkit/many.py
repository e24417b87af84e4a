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

import ctypes
import errno
import multiprocessing
import os
import pickle
import signal
import stat
import threading
import time
import traceback
import uuid
import warnings
from collections import deque
from collections.abc import Callable, Iterable, Mapping, Sequence
from datetime import datetime, timezone
from multiprocessing.connection import Connection, wait
from pathlib import Path
from queue import Empty, SimpleQueue
from typing import Any, SupportsIndex, Union

from .equations import Row, _a, _flint_of_checked, _gc_paused, check_equations, rows_from_flint
from .results import ResultFileError, _create_temporary, _kind, file_name, read_rows, system_digest, write_rows
from .solve import THREADS_VARIABLE, _threads_value
from .verify import VerificationError, _verify

__all__ = ["ATTEMPTS", "ResultFileWarning", "SystemsFailed", "WorkerDied", "reduce_many", "solve_system"]

ATTEMPTS = 3  # tries of a system whose worker process dies under it (the pool; Dask has its own setting)

EquationsData = Sequence[Mapping[int, Sequence[SupportsIndex]]]
System = Union[EquationsData, Callable[[], EquationsData]]
Progress = Union[bool, None, Callable[[str, int, int], object]]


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
        with _gc_paused():  # as in to_flint: from the checked copy to the rows, no cycles anywhere
            checked = check_equations(equations, system=name)
            rows = rows_from_flint(ibp_solver.solve_ibps(_flint_of_checked(checked), verbose=False))
            return rows, system_digest(checked) if digest else None
    finally:
        if threads is not None:
            if before is None:
                os.environ.pop(THREADS_VARIABLE, None)
            else:
                os.environ[THREADS_VARIABLE] = before


def _solve_packed(name: str, system: bytes | Callable[[], EquationsData], threads: str | None,
                  digest: bool) -> bytes:
    """solve_system for a Dask task: the equations, if given, and the result travel pickled whole.

    The result is ("ok", (rows, digest)), or ("error", exception) for a
    KeyboardInterrupt or SystemExit of the system's callable: raised in a
    task, those would stop the Dask worker itself rather than fail the task.
    """
    if isinstance(system, bytes):
        with _gc_paused():
            equations = pickle.loads(system)
    else:
        equations = system
    try:
        result: tuple[str, object] = ("ok", solve_system(name, equations, threads, digest))
    except (KeyboardInterrupt, SystemExit) as e:
        result = ("error", _portable(e))
    return pickle.dumps(result, protocol=pickle.HIGHEST_PROTOCOL)


# ---- the results directory ---------------------------------------------------


class _Store:
    """The results directory: a file per system, loaded before the run and written as each system finishes."""

    def __init__(self, directory: str | os.PathLike[str]):
        self.dir = Path(directory)
        self.blocked: dict[str, OSError] = {}  # systems whose unusable file could not be put aside
        _writable_directory(self.dir)

    def path(self, name: str) -> Path:
        path = self.dir / file_name(name)
        assert path.parent == self.dir
        return path

    def load(self, name: str, system: object) -> list[Row] | None:
        """The saved rows of a system, or None (a file that cannot be used is put aside).

        Only a regular file is opened: anything else at the path (a
        directory, a FIFO, a device, a symbolic link) is put aside unread.
        """
        path = self.path(name)
        try:
            mode = os.lstat(path).st_mode
        except FileNotFoundError:
            return None
        except OSError as e:  # not even looked at: solved again, and not written over whatever is there
            self.blocked[name] = OSError(e.errno, f"results file {str(path)!r} cannot be looked at ({e.strerror}): "
                                                  f"the result is not written over it")
            return None
        if not stat.S_ISREG(mode):
            self._put_aside(path, name, "corrupt", f"it is {_kind(mode)}, not a regular file")
            return None
        try:
            saved_name, rows, saved_digest = read_rows(path)
        except (ResultFileError, OSError) as e:
            self._put_aside(path, name, "corrupt", f"it cannot be used: {e}")
            return None
        if saved_name != name:
            self._put_aside(path, name, "other", f"it holds the results of system {saved_name!r}")
            return None
        if isinstance(system, (list, tuple)):  # a callable's equations are only ever built on a worker
            try:
                checked = check_equations(system, system=name)
            except (TypeError, ValueError):
                return None  # the system fails before anything is written; the file stays
            if saved_digest is not None and system_digest(checked) != saved_digest:
                self._put_aside(path, name, "replaced", "it holds the results of other equations than the system's")
                return None
            try:
                _verify(checked, rows)
            except VerificationError as e:
                self._put_aside(path, name, "unverified", f"its rows are not a reduction of the system ({e})")
                return None
        return rows

    def _put_aside(self, path: Path, name: str, why: str, reason: str) -> None:
        """Renames the file aside; if it cannot be, the system's result is never written over it."""
        stamp = datetime.now(timezone.utc).strftime("%Y%m%dT%H%M%SZ")
        aside = path.with_name(f"{path.name}.{why}-{stamp}")
        n = 0
        while os.path.lexists(aside):
            n += 1
            aside = path.with_name(f"{path.name}.{why}-{stamp}-{n}")
        try:
            os.rename(path, aside)
        except OSError as e:
            self.blocked[name] = OSError(e.errno, f"results file {str(path)!r} is not used ({reason}) and could not "
                                                  f"be put aside ({e.strerror}): the result is not written over it")
            return
        warnings.warn(
            f"results file {str(path)!r} of system {name!r} is not used: {reason}; "
            f"it is kept as {aside.name!r} and the system is solved again",
            ResultFileWarning,
            stacklevel=4,
        )

    def save(self, name: str, rows: list[Row], digest: str | None) -> None:
        """Writes a system's file; OSError if it cannot be written (or must not be: see _put_aside)."""
        if name in self.blocked:
            raise self.blocked[name]
        write_rows(self.path(name), name, rows, system_sha256=digest)


def _writable_directory(directory: Path) -> None:
    """Makes sure that results go to ``directory``: creates it if need be, and tries a file in it.

    Otherwise an OSError that names it, before any work is done.
    """
    where = f"results_dir {str(directory)!r}"
    try:
        directory.mkdir(parents=True, exist_ok=True)
    except FileExistsError:  # something that is not a directory
        raise NotADirectoryError(errno.ENOTDIR, f"{where} exists and is not a directory") from None
    except OSError as e:
        raise OSError(e.errno, f"{where} cannot be created: {e.strerror or e}") from e
    try:
        fd, probe = _create_temporary(directory, "ibpkit-probe")
    except OSError as e:
        raise OSError(e.errno, f"{where} cannot be written to: {e.strerror or e}") from e
    os.close(fd)
    os.unlink(probe)


# ---- progress ----------------------------------------------------------------


class _Progress:
    def __init__(self, progress: Progress, total: int):
        self.total, self.done = total, 0
        self.callback = None if progress is None or isinstance(progress, bool) else progress
        self.bar = None
        if progress is True:
            try:
                from tqdm.auto import tqdm  # type: ignore[import-untyped,unused-ignore]
            except ImportError as e:
                raise ImportError('progress=True needs tqdm: pip install tqdm (or the package\'s "family" extra)') from e
            self.bar = tqdm(total=total, desc="systems", unit="system")

    def update(self, name: str) -> None:
        self.done += 1
        if self.bar is not None:
            self.bar.update(1)
        if self.callback is not None:
            self.callback(name, self.done, self.total)

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()


# ---- the local pool ----------------------------------------------------------


def _die_with_parent() -> None:
    """Linux: the kernel kills this process when its parent (the fork server) ends."""
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


def _die_with_driver() -> None:
    """Ends this worker when the process that started it, the driver, ends, however it ends.

    The worker's parent is the fork server, which outlives a killed driver
    (and which this worker keeps alive, holding its liveness pipe), so the
    parent's death tells nothing. multiprocessing gives the worker instead
    the read end of a pipe whose write end only the driver holds: its
    ``parent_process().sentinel``, at end of file once the driver is gone.
    On Linux the kernel then sends this process SIGKILL (the pipe's owner
    signal, O_ASYNC), whatever it is doing: a reduction in the compiled core
    holds the interpreter lock throughout, so no Python thread could act.
    Elsewhere a thread waits for the pipe and ends the process, which takes
    effect once the interpreter lock is free (between two systems).
    """
    parent = multiprocessing.parent_process()
    if parent is None:
        return
    sentinel = parent.sentinel
    try:
        import fcntl

        fcntl.fcntl(sentinel, fcntl.F_SETOWN, os.getpid())
        fcntl.fcntl(sentinel, fcntl.F_SETSIG, signal.SIGKILL)  # type: ignore[attr-defined,unused-ignore]
        fcntl.fcntl(sentinel, fcntl.F_SETFL, fcntl.fcntl(sentinel, fcntl.F_GETFL) | os.O_ASYNC)
    except (ImportError, AttributeError, OSError):
        def watch() -> None:
            wait([sentinel])
            os._exit(1)

        threading.Thread(target=watch, name="ibpkit-driver-watch", daemon=True).start()
    if wait([sentinel], timeout=0):  # the driver ended before the signal was armed
        os._exit(1)


def _portable(exc: BaseException) -> BaseException:
    """exc, or a RuntimeError that tells it, when exc cannot be pickled; with the worker's traceback."""
    try:
        exc.add_note("".join(traceback.format_exception(exc)).rstrip())
        pickle.loads(pickle.dumps(exc))
        return exc
    except Exception:
        return RuntimeError(f"{type(exc).__name__}: {exc}")


def _pool_worker(conn: Connection) -> None:
    signal.signal(signal.SIGINT, signal.SIG_IGN)  # Ctrl-C is the driver's to handle: it ends the workers
    _die_with_parent()
    _die_with_driver()
    while True:
        try:
            with _gc_paused():  # the equations: many small lists and dicts, no cycles
                task = conn.recv()
        except EOFError:
            return
        except Exception as e:  # the task did not unpickle, a callable from a module this process cannot import
            conn.send(("error", _portable(e)))
            continue
        if task is None:
            return
        try:
            reply: tuple[str, object] = ("ok", solve_system(*task))
        except BaseException as e:  # KeyboardInterrupt or SystemExit of a callable too: the system's failure
            reply = ("error", _portable(e))
        conn.send(reply)


class _Worker:
    def __init__(self, ctx: Any):
        self.conn, child = ctx.Pipe()
        self.process = ctx.Process(target=_pool_worker, args=(child,), daemon=True,
                                   name="ibpkit-worker")
        self.process.start()
        child.close()
        self.task: str | None = None

    def stop(self) -> None:
        try:
            self.conn.send(None)
        except OSError:
            pass

    def end(self) -> None:
        if self.process.is_alive():
            self.process.join(0.5)
        if self.process.is_alive():
            self.process.kill()
            self.process.join(5)
        self.conn.close()


def _exit_status(code: int | None) -> str:
    if code is not None and code < 0:
        try:
            return f"signal {signal.Signals(-code).name}"
        except ValueError:
            return f"signal {-code}"
    return f"exit code {code}"


def _context() -> Any:
    """multiprocessing's forkserver context where there is one (Linux, macOS), else spawn.

    The fork server's imports are left as they are: it imports modules by
    name on its own path (Python 3.11 ignores the caller's sys.path there),
    so a module it imported could be another copy of ibpkit than the
    caller's; each worker imports ibpkit itself, from the caller's path.
    """
    if "forkserver" not in multiprocessing.get_all_start_methods():
        return multiprocessing.get_context("spawn")
    return multiprocessing.get_context("forkserver")


def _run_pool(todo: list[str], systems: Mapping[str, System], processes: int, threads: str | None,
              digest: bool, finished: Callable[[str, list[Row], str | None], None],
              failed: Callable[[str, BaseException], None]) -> None:
    ctx = _context()
    queue = deque(todo)
    attempts = dict.fromkeys(todo, 0)
    workers: list[_Worker] = []

    def give(worker: _Worker) -> None:
        """The next task to an idle worker; stops it when there is none."""
        while queue:
            name = queue.popleft()
            try:
                worker.conn.send((name, systems[name], threads, digest))
            except OSError:
                pass  # the worker is gone: the loop below finds it dead and tries the system again
            except Exception as e:  # pickling failed before anything was sent
                failed(name, TypeError(f"system {name!r} cannot be sent to a worker process: {e}"))
                continue
            worker.task = name
            return
        worker.stop()

    try:
        for _ in range(min(processes, len(queue))):
            workers.append(_Worker(ctx))
        for w in workers:
            give(w)
        while any(w.task is not None for w in workers):
            busy = [w for w in workers if w.task is not None]
            ready = set(wait([w.conn for w in busy] + [w.process.sentinel for w in busy]))
            for w in busy:
                if w.conn not in ready and w.process.sentinel not in ready:
                    continue
                name = w.task
                assert name is not None
                try:
                    reply = w.conn.recv_bytes()
                except (EOFError, OSError):
                    reply = None
                if reply is None:
                    w.end()
                    workers.remove(w)
                    attempts[name] += 1
                    how = _exit_status(w.process.exitcode)
                    if attempts[name] >= ATTEMPTS:
                        failed(name, WorkerDied(
                            f"the worker process reducing system {name!r} died ({how}) on each of {ATTEMPTS} attempts"))
                    else:
                        queue.appendleft(name)
                    if queue:
                        fresh = _Worker(ctx)
                        workers.append(fresh)
                        give(fresh)
                    continue
                w.task = None
                give(w)  # its next system first: the worker solves while these rows are read and saved
                with _gc_paused():  # the rows: many small lists and dicts, no cycles
                    kind, payload = pickle.loads(reply)
                del reply
                if kind == "ok":
                    rows, system_sha256 = payload
                    finished(name, rows, system_sha256)
                else:
                    failed(name, payload)
    finally:
        for w in workers:
            if w.task is None:
                w.stop()
            else:
                w.process.kill()
        for w in workers:
            w.end()


# ---- a Dask cluster ------------------------------------------------------------


def _cluster_threads(client: Any) -> int:
    """The worker threads of the client's cluster now (at least 1: a cluster still starting gets one task)."""
    return max(1, sum(int(n) for n in client.nthreads().values()))


def _run_dask(client: Any, todo: list[str], systems: Mapping[str, System], threads: str | None, digest: bool,
              finished: Callable[[str, list[Row], str | None], None],
              failed: Callable[[str, BaseException], None]) -> None:
    from distributed.scheduler import KilledWorker

    # A system's equations travel inside its task, as one pickled block:
    # Dask serializes nested lists and dicts item by item, some fifty times
    # slower than pickle does the whole (2.4 s against 0.05 s for prop2l 7),
    # and the same holds for the rows coming back. Inside the task rather
    # than scattered beforehand, since a task runs where its data is, and
    # scatter deals the systems out in turn, the largest ones to whichever
    # worker comes up, busy or not.
    #
    # No more tasks are in the cluster than it has threads, so that each one
    # starts on the first thread that is free, in the order of todo (the
    # largest systems first) and the last ones do not wait behind a long
    # one: the scheduler on its own gives a one-thread worker two tasks at
    # once (its worker-saturation) and places tasks by guessed durations when
    # there are few of them. The threads are counted again at most once a
    # second (and at least every second), for a cluster that grows (an
    # adaptive dask-jobqueue cluster).
    run = uuid.uuid4().hex
    done: SimpleQueue[Any] = SimpleQueue()
    running: dict[Any, str] = {}
    submitted = 0

    def submit(name: str) -> None:
        nonlocal submitted
        system = systems[name]
        try:
            task = system if callable(system) else pickle.dumps(system, protocol=pickle.HIGHEST_PROTOCOL)
            with warnings.catch_warnings():
                # One system's equations in a task is what is meant here,
                # however large; Dask's advice to scatter them does not apply.
                warnings.filterwarnings("ignore", message="Sending large graph", category=UserWarning)
                future = client.submit(_solve_packed, name, task, threads, digest,
                                       key=f"ibpkit-solve-{run}-{submitted}", pure=False)
        except Exception as e:
            failed(name, TypeError(f"system {name!r} cannot be sent to a worker: {e}"))
            return
        submitted += 1
        running[future] = name
        future.add_done_callback(done.put)  # called in the client's thread

    def collect(future: Any, name: str, killed: list[str] | None) -> None:
        if future.status == "finished":
            packed = future.result()
            with _gc_paused():  # the rows: many small lists and dicts, no cycles
                kind, payload = pickle.loads(packed)
            del packed
            if kind == "ok":
                rows, system_sha256 = payload
                finished(name, rows, system_sha256)
            else:
                failed(name, payload)
        else:
            try:
                exc = future.exception()
            except BaseException as e:  # a cancelled future raises its CancelledError
                exc = e
            # No exception: the task was lost with its worker; that counts
            # as a worker's death too.
            if killed is not None and (exc is None or isinstance(exc, KilledWorker)):
                killed.append(name)
            else:
                failed(name, exc if exc is not None else RuntimeError(
                    f"system {name!r} was lost with a worker of the cluster "
                    f"(task status {future.status!r})"))
        future.release()

    def run_all(names: list[str], killed: list[str] | None, at_once: int | None) -> None:
        waiting = deque(names)
        counted = [0, -1.0]  # the cluster's threads, and when they were counted (a round trip to the scheduler)

        def top_up() -> None:
            if at_once is None and time.monotonic() - counted[1] >= 1.0:
                counted[:] = [_cluster_threads(client), time.monotonic()]
            limit = at_once or int(counted[0])
            while waiting and len(running) < limit:
                submit(waiting.popleft())

        top_up()
        while running:
            try:
                future = done.get(timeout=1.0)
            except Empty:
                top_up()  # the cluster may have grown
                continue
            if future not in running:
                continue
            name = running.pop(future)
            top_up()  # the next system first: a thread solves while these rows are fetched, read and saved
            collect(future, name, killed)

    try:
        killed: list[str] = []
        run_all(todo, killed, None)
        # Dask counts a worker's death against every task the worker held, so a
        # system that kills its workers can take others with it: those run
        # again, one at a time, and only the culprit fails.
        run_all(killed, None, 1)
    finally:
        if running:
            client.cancel(list(running))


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
    if not isinstance(systems, Mapping):
        raise TypeError(f"systems is a mapping from names to systems, not {_a(type(systems).__name__)}")
    names = list(systems)
    for name in names:
        if not isinstance(name, str):
            raise TypeError(f"a system name is a str, not {_a(type(name).__name__)}: {name!r}")
    processes = _positive(processes, "processes")
    threads_value = None if threads is None else _threads_value(threads)
    if client is not None and processes is not None:
        raise ValueError("processes sets the size of the local pool; a client's cluster has its own workers")
    if not (progress is None or isinstance(progress, bool) or callable(progress)):
        raise TypeError(f"progress is a bool, None or a callable, not {_a(type(progress).__name__)}")
    if client is not None and not callable(getattr(client, "submit", None)):
        raise TypeError(f"client is a dask.distributed.Client, not {_a(type(client).__name__)}")

    store = _Store(results_dir) if results_dir is not None else None
    results: dict[str, list[Row]] = {}
    failures: dict[str, BaseException] = {}
    reporter = _Progress(progress, len(names))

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
                reporter.update(name)
            elif callable(system) or isinstance(system, (list, tuple)):
                todo.append(name)
            else:
                failed(name, TypeError(
                    f"system {name!r}: a system is a list of equations or a callable that builds one, "
                    f"not {_a(type(system).__name__)}"))
        todo = _order(todo, systems)
        if todo and client is None:
            pool = processes or _cores()
            _run_pool(todo, systems, pool, threads_value, store is not None, finished, failed)
        elif todo:
            _run_dask(client, todo, systems, threads_value, store is not None, finished, failed)
    finally:
        reporter.close()
    for name in names:
        if name not in results and name not in failures:  # never a silent gap in the result
            failures[name] = RuntimeError(f"system {name!r} was neither reduced nor reported as failed")
    if failures:
        raise SystemsFailed({n: failures[n] for n in names if n in failures},
                            {n: results[n] for n in names if n in results})
    return {name: results[name] for name in names}
