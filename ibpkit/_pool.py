"""The local pool of reduce_many: worker processes of this machine, started by multiprocessing's forkserver.

The pool takes systems round after round (``ibpkit.reduce`` asks for its
points so), its workers waiting in between. A worker process that dies is
replaced and its system started again, up to ``attempts`` times in all
(``ibpkit.many.ATTEMPTS``). The workers end with the process that started
them, however it ends.
"""

from __future__ import annotations

import ctypes
import multiprocessing
import os
import signal
import sys
import threading
from collections import deque
from collections.abc import Callable, Mapping
from multiprocessing.connection import Connection, wait
from typing import Any

from ._data import gc_paused
from ._systems import System, WorkerDied, deliver, portable, solve_system
from .equations import Row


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


def _pool_worker(conn: Connection) -> None:
    signal.signal(signal.SIGINT, signal.SIG_IGN)  # Ctrl-C is the driver's to handle: it ends the workers
    _die_with_parent()
    _die_with_driver()
    while True:
        try:
            with gc_paused():  # the equations: many small lists and dicts, no cycles
                task = conn.recv()
        except EOFError:
            return
        except Exception as e:  # the task did not unpickle, a callable from a module this process cannot import
            conn.send(("error", portable(e)))
            continue
        if task is None:
            return
        try:
            reply: tuple[str, object] = ("ok", solve_system(*task))
        except BaseException as e:  # KeyboardInterrupt or SystemExit of a callable too: the system's failure
            reply = ("error", portable(e))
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


# The exit status of a worker whose start ran the main module, which called
# reduce_many (or reduce) again: a script without the __main__ guard.
UNGUARDED_EXIT = 86

UNGUARDED = (
    "the pool's worker processes start by importing the main module, as multiprocessing's forkserver and spawn "
    "start methods do, and importing it calls ibpkit.reduce_many or ibpkit.reduce again, which would start "
    "workers of their own. Guard the call, and the script's other top-level work, with the idiom of the main "
    "module:\n\n    if __name__ == \"__main__\":\n        ...")


def refuse_while_starting() -> None:
    """Ends this process at once if it is a worker importing the main module as it starts.

    multiprocessing runs a script's top level again in every worker it
    starts by forkserver or spawn; a pool started from there would never
    end. The worker leaves with ``UNGUARDED_EXIT``, which tells the driver
    what happened (it raises ``UNGUARDED``), and a line on its standard
    error for whoever sees it.
    """
    if getattr(multiprocessing.current_process(), "_inheriting", False):
        try:
            print("ibpkit: a worker process, starting, ran the main module's call of reduce_many or reduce again: "
                  "guard it with if __name__ == \"__main__\":", file=sys.stderr, flush=True)
        finally:
            os._exit(UNGUARDED_EXIT)


def _main_is_importable() -> None:
    """``RuntimeError`` where the main module was read from a path that is no
    file (a script piped in: ``python - < script.py`` has ``'<stdin>'``):
    every worker would die importing it as it starts."""
    main = sys.modules.get("__main__")
    path = getattr(main, "__file__", None)
    if getattr(main, "__spec__", None) is not None or not isinstance(path, str):
        return  # run as a module (-m), or interactive, or -c: nothing to import by path
    original = getattr(multiprocessing.process, "ORIGINAL_DIR", None)  # where multiprocessing resolves it
    if not os.path.isabs(path) and isinstance(original, str):
        path = os.path.join(original, path)
    if not os.path.isfile(path):
        raise RuntimeError(f"the pool's worker processes start by importing the main module, and this one was "
                           f"read from {getattr(main, '__file__', None)!r}, which is no file: save the script to a "
                           f"file and run that (under if __name__ == \"__main__\":), or give reduce_many a Dask "
                           f"client")


class Pool:
    """Worker processes of this machine, which take systems round after round until closed.

    A round (``run``) hands out its systems, the largest first, starting
    workers as the round needs them up to ``processes``; the workers wait
    between rounds. A worker process that dies is replaced and its system
    started again, up to ``tries`` times in all. An exception in a round
    (Ctrl-C, an error of a callback) ends every worker before it propagates;
    so does ``close``, and the workers end with this process however it ends.
    """

    def __init__(self, processes: int, tries: int) -> None:
        _main_is_importable()
        self.ctx = _context()
        self.processes, self.tries = processes, tries
        self.workers: list[_Worker] = []

    def __enter__(self) -> Pool:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def close(self) -> None:
        workers, self.workers = self.workers, []
        for w in workers:
            if w.task is None:
                w.stop()
            else:
                w.process.kill()
        for w in workers:
            w.end()

    def run(self, todo: list[str], systems: Mapping[str, System], threads: str | None, digest: bool,
            finished: Callable[[str, list[Row], str | None], None],
            failed: Callable[[str, BaseException], None]) -> None:
        """Solves the systems ``todo`` (names in ``systems``), each reported to ``finished`` or ``failed``."""
        try:
            self._run(todo, systems, threads, digest, finished, failed)
        except BaseException:
            self.close()
            raise

    def _start(self) -> _Worker:
        worker = _Worker(self.ctx)
        self.workers.append(worker)
        return worker

    def _run(self, todo: list[str], systems: Mapping[str, System], threads: str | None, digest: bool,
             finished: Callable[[str, list[Row], str | None], None],
             failed: Callable[[str, BaseException], None]) -> None:
        queue = deque(todo)
        attempts = dict.fromkeys(todo, 0)
        for w in [w for w in self.workers if not w.process.is_alive()]:  # ended while the pool waited
            w.end()
            self.workers.remove(w)

        def give(worker: _Worker) -> None:
            """The next task to an idle worker, which waits for the next round when there is none."""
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

        while len(self.workers) < min(self.processes, len(queue)):
            self._start()
        for w in self.workers:
            give(w)
        while any(w.task is not None for w in self.workers):
            busy = [w for w in self.workers if w.task is not None]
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
                    w.task = None
                    w.end()
                    self.workers.remove(w)
                    if w.process.exitcode == UNGUARDED_EXIT:
                        raise RuntimeError(UNGUARDED)
                    attempts[name] += 1
                    how = _exit_status(w.process.exitcode)
                    if attempts[name] >= self.tries:
                        failed(name, WorkerDied(
                            f"the worker process reducing system {name!r} died ({how}) on each of "
                            f"{self.tries} attempts"))
                    else:
                        queue.appendleft(name)
                    if queue:
                        give(self._start())
                    continue
                w.task = None
                give(w)  # its next system first: the worker solves while these rows are read and saved
                deliver(reply, name, finished, failed)
                del reply
