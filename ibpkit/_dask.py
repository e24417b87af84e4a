"""The Dask runner of reduce_many: each system a task on the cluster of a dask.distributed Client."""

from __future__ import annotations

import pickle
import time
import uuid
import warnings
from collections import deque
from collections.abc import Callable, Mapping
from queue import Empty, SimpleQueue
from typing import Any

from ._data import gc_paused
from ._systems import EquationsData, System, deliver, portable, solve_system
from .equations import Row


def _solve_packed(name: str, system: bytes | Callable[[], EquationsData], threads: str | None,
                  digest: bool) -> bytes:
    """solve_system for a Dask task: the equations, if given, and the result travel pickled whole.

    The result is ("ok", (rows, digest)), or ("error", exception) for a
    KeyboardInterrupt or SystemExit of the system's callable: raised in a
    task, those would stop the Dask worker itself rather than fail the task.
    """
    if isinstance(system, bytes):
        with gc_paused():
            equations = pickle.loads(system)
    else:
        equations = system
    try:
        result: tuple[str, object] = ("ok", solve_system(name, equations, threads, digest))
    except (KeyboardInterrupt, SystemExit) as e:
        result = ("error", portable(e))
    return pickle.dumps(result, protocol=pickle.HIGHEST_PROTOCOL)


def _cluster_threads(client: Any) -> int:
    """The worker threads of the client's cluster now (at least 1: a cluster still starting gets one task)."""
    return max(1, sum(int(n) for n in client.nthreads().values()))


def run_dask(client: Any, todo: list[str], systems: Mapping[str, System], threads: str | None, digest: bool,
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
            deliver(future.result(), name, finished, failed)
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
