"""reduce_many: a local pool and a real Dask LocalCluster, faults, resume, result files."""

import ctypes
import functools
import hashlib
import json
import multiprocessing
import os
import random
import signal
import stat
import subprocess
import sys
import textwrap
import threading
import time
import warnings
from fractions import Fraction
from pathlib import Path
from types import SimpleNamespace

import pytest

import ibp_solver
import ibpkit
from ibpkit import families
from ibpkit.results import file_name, read_rows, write_rows

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent  # a driver script imports this checkout's ibpkit, as the tests do


# ---- systems, and callables that build them on a worker ------------------------


def build(family, size):
    return families.generate(family, size).equations


def big_system():
    """A small system whose coefficients run past 64 bits, and past 2**1024 after reduction."""
    rng = random.Random(5)
    return [{rng.randrange(12): [rng.randint(-(1 << 600), 1 << 600) for _ in range(2)] for _ in range(3)}
            for _ in range(8)]


class Logged:
    """Builds a generated system, and notes in a log file that it was built (so: solved)."""

    def __init__(self, log, family, size):
        self.log, self.family, self.size = str(log), family, size

    def __call__(self):
        with open(self.log, "a") as f:
            f.write(f"{self.family} {self.size} {os.getpid()}\n")
        return build(self.family, self.size)


class LoggedThenStuck(Logged):
    """Notes in the log that it started, then never returns a system: the
    run can only end by being stopped."""

    def __call__(self):
        super().__call__()
        time.sleep(3600)
        raise AssertionError("a stuck system was left to run for an hour")


class KillOnce:
    """Kills the worker process it runs in the first time (a marker file remembers), then builds."""

    def __init__(self, marker, family, size):
        self.marker, self.family, self.size = str(marker), family, size

    def __call__(self):
        if not os.path.exists(self.marker):
            open(self.marker, "w").close()
            os.kill(os.getpid(), signal.SIGKILL)
        return build(self.family, self.size)


def kill_always():
    os.kill(os.getpid(), signal.SIGKILL)


def raise_value_error():
    raise ValueError("no such family here")


class Raises:
    """Raises exc_type(*args), and notes in a log file each time it is called."""

    def __init__(self, log, exc_type, *args):
        self.log, self.exc_type, self.args = str(log), exc_type, args

    def __call__(self):
        with open(self.log, "a") as f:
            f.write("called\n")
        raise self.exc_type(*self.args)


SIZES = [("prop2l", 2), ("sunrise", 3), ("bubble", 4), ("tadpole", 3), ("prop2l", 3)]


@pytest.fixture(scope="module")
def expected():
    """Every system of SIZES and the big one, solved serially with solve_ibps."""
    systems = {f"{f} {s}": build(f, s) for f, s in SIZES}
    systems["big"] = big_system()
    return {name: ibpkit.rows_from_flint(ibp_solver.solve_ibps(ibpkit.to_flint(eqs), verbose=False))
            for name, eqs in systems.items()}


@pytest.fixture(scope="module")
def client():
    distributed = pytest.importorskip("distributed")
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                       host="127.0.0.1", dashboard_address="127.0.0.1:0")
    client = distributed.Client(cluster)
    yield client
    client.close()
    cluster.close()


@pytest.fixture(params=["pool", "dask"])
def run(request):
    """reduce_many on a pool of two processes, or on the LocalCluster of two worker processes."""
    if request.param == "pool":
        return functools.partial(ibpkit.reduce_many, processes=2)
    client = request.getfixturevalue("client")
    deadline = time.monotonic() + 120  # the nannies restart the workers a fault test killed
    while len(client.scheduler_info()["workers"]) < 2:
        assert time.monotonic() < deadline, "the LocalCluster's workers did not come back"
        time.sleep(0.1)
    return functools.partial(ibpkit.reduce_many, client=client)


# ---- results ------------------------------------------------------------------------


def test_results_are_those_of_solve_ibps(run, expected, tmp_path):
    systems = {f"{f} {s}": build(f, s) for f, s in SIZES[:3]}
    systems.update({f"{f} {s}": functools.partial(build, f, s) for f, s in SIZES[3:]})
    systems["big"] = big_system()
    before = repr(systems)
    seen = []
    got = run(systems, progress=lambda name, done, total: seen.append((name, done, total)),
              results_dir=tmp_path / "results")
    assert got == expected and list(got) == list(systems)
    assert all(type(p) is int and type(eq) is dict for rows in got.values() for p, eq in rows)
    assert sorted(n for n, _, _ in seen) == sorted(systems)
    assert [(d, t) for _, d, t in seen] == [(i, len(systems)) for i in range(1, len(systems) + 1)]
    assert repr(systems) == before
    # Every system is saved, and a rerun gives the same from the files alone.
    assert len(list((tmp_path / "results").iterdir())) == len(systems)
    assert ibpkit.reduce_many({n: kill_always for n in systems}, results_dir=tmp_path / "results") == expected
    # A truncated file is solved again, here as in the other tests.
    _truncate(tmp_path / "results" / file_name("big"))
    with pytest.warns(ibpkit.ResultFileWarning, match="of system 'big' is not used"):
        assert run(systems, results_dir=tmp_path / "results") == expected


def test_bad_systems_are_named_while_the_others_land(run, expected, tmp_path):
    good = {f"{f} {s}": build(f, s) for f, s in SIZES[:2]}
    bad = {
        "fraction": [{1: [1]}, {7: [0, Fraction(7, 2)]}],
        "float index": [{1.5: [1]}],
        "not a system": 42,
        "builder raises": raise_value_error,
        "flintpoly": [{1: ibp_solver.FlintPoly(3)}],
    }
    with pytest.raises(ibpkit.SystemsFailed) as info:
        run({**bad, **good}, results_dir=tmp_path)
    failed = info.value
    assert list(failed.failures) == list(bad) and failed.results == {n: expected[n] for n in good}
    text = str(failed)
    assert text.startswith("5 of 7 systems failed")
    assert "'fraction': TypeError: system 'fraction', equation 1, index 7: the coefficient of d^1" in text
    assert "'builder raises': ValueError: no such family here" in text
    assert all(f"{name!r}:" in text for name in bad)
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(file_name(n) for n in good)


def test_keyboard_interrupt_or_system_exit_of_a_callable_fails_its_system_once(run, expected, tmp_path):
    # On a worker they are the system's failure like any other exception:
    # not a worker's death, not tried again, not the driver's Ctrl-C.
    systems = {"interrupted": Raises(tmp_path / "interrupted.log", KeyboardInterrupt, "stop here"),
               "exits": Raises(tmp_path / "exits.log", SystemExit, 3),
               "prop2l 2": functools.partial(build, "prop2l", 2)}
    with pytest.raises(ibpkit.SystemsFailed) as info:
        run(systems)
    failures = info.value.failures
    assert list(failures) == ["interrupted", "exits"] and info.value.results == {"prop2l 2": expected["prop2l 2"]}
    assert type(failures["interrupted"]) is KeyboardInterrupt and str(failures["interrupted"]) == "stop here"
    assert type(failures["exits"]) is SystemExit and failures["exits"].args == (3,)  # (Dask's tblib drops .code)
    assert (tmp_path / "interrupted.log").read_text() == (tmp_path / "exits.log").read_text() == "called\n"
    assert "'interrupted': KeyboardInterrupt: stop here" in str(info.value)


def test_a_system_that_cannot_be_pickled_fails_alone(expected):
    with pytest.raises(ibpkit.SystemsFailed, match="'lambda': TypeError: system 'lambda' cannot be sent"):
        ibpkit.reduce_many({"lambda": lambda: [], "prop2l 2": build("prop2l", 2)}, processes=1)


def threads_seen():
    """A system of one equation whose index is the worker's IBP_SOLVER_THREADS."""
    return [{int(os.environ.get("IBP_SOLVER_THREADS", "0")): [1]}]


def test_threads_reach_the_workers_and_progress_true_draws_a_bar(run, capsys):
    got = run({"a": threads_seen, "b": threads_seen}, threads=3, progress=True)
    assert got == {"a": [(3, {3: [1]})], "b": [(3, {3: [1]})]}
    err = capsys.readouterr().err
    assert "systems: 100%" in err and "2/2" in err


# ---- faults ----------------------------------------------------------------------------


def test_a_worker_killed_mid_run_loses_nothing(run, expected, tmp_path):
    systems = {f"{f} {s}": functools.partial(build, f, s) for f, s in SIZES}
    systems["prop2l 3"] = KillOnce(tmp_path / "killed", "prop2l", 3)
    got = run(systems)
    assert (tmp_path / "killed").exists()
    assert got == {n: expected[n] for n in systems}


@pytest.mark.timeout(300)  # a retry loop that never gives up ends here
def test_a_system_that_kills_every_worker_fails_without_a_hang(expected):
    with pytest.raises(ibpkit.SystemsFailed) as info:
        ibpkit.reduce_many({"killer": kill_always, "prop2l 2": functools.partial(build, "prop2l", 2)}, processes=2)
    assert list(info.value.failures) == ["killer"] and info.value.results == {"prop2l 2": expected["prop2l 2"]}
    assert isinstance(info.value.failures["killer"], ibpkit.WorkerDied)
    assert "'killer': WorkerDied: the worker process reducing system 'killer' died (signal SIGKILL) " \
           "on each of 3 attempts" in str(info.value)


class KilledOnce:
    """Fails as a task that Dask gave up on (KilledWorker) the first time, then builds."""

    def __init__(self, marker, family, size):
        self.marker, self.family, self.size = str(marker), family, size

    def __call__(self):
        from distributed.scheduler import KilledWorker

        if not os.path.exists(self.marker):
            open(self.marker, "w").close()
            raise KilledWorker("a task", SimpleNamespace(address="tcp://127.0.0.1:1"), 3)
        return build(self.family, self.size)


def killed_always():
    from distributed.scheduler import KilledWorker

    raise KilledWorker("a task", SimpleNamespace(address="tcp://127.0.0.1:1"), 3)


def test_dask_runs_the_systems_of_killed_workers_again_alone(client, expected, tmp_path):
    # Dask charges a worker's death to every task the worker held: such systems
    # get a second run, alone, and only one that fails again is reported.
    # (Killing real workers again and again is left to the pool's test: a
    # nanny restarting under a stream of kills is Dask's own business.)
    systems = {"bystander": KilledOnce(tmp_path / "once", "prop2l", 2), "culprit": killed_always,
               "sunrise 3": functools.partial(build, "sunrise", 3)}
    with pytest.raises(ibpkit.SystemsFailed) as info:
        ibpkit.reduce_many(systems, client=client)
    assert list(info.value.failures) == ["culprit"]
    assert type(info.value.failures["culprit"]).__name__ == "KilledWorker"
    assert info.value.results == {"bystander": expected["prop2l 2"], "sunrise 3": expected["sunrise 3"]}


def test_dask_waits_for_a_cluster_that_has_no_worker_yet(expected):
    # As a dask-jobqueue cluster whose jobs are still queued: the systems are
    # handed out as threads appear, not all to the first one nor never.
    distributed = pytest.importorskip("distributed")
    import threading

    systems = {f"{f} {s}": functools.partial(build, f, s) for f, s in SIZES}
    with distributed.LocalCluster(n_workers=0, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address="127.0.0.1:0") as cluster, distributed.Client(cluster) as c:
        got = {}
        runner = threading.Thread(target=lambda: got.update(ibpkit.reduce_many(systems, client=c)), daemon=True)
        runner.start()
        time.sleep(1.5)
        assert runner.is_alive() and not got
        cluster.scale(2)
        runner.join(120)
        assert not runner.is_alive(), "reduce_many did not finish once the workers came"
    assert got == {n: expected[n] for n in systems}


def test_an_error_in_the_driver_ends_the_workers(tmp_path):
    def stop(name, done, total):
        raise KeyboardInterrupt

    systems = {f"{f} {s}": functools.partial(build, f, s) for f, s in SIZES}
    with pytest.raises(KeyboardInterrupt):
        ibpkit.reduce_many(systems, processes=2, progress=stop)
    assert [p for p in multiprocessing.active_children() if p.name == "ibpkit-worker"] == []


_CTRL_C = textwrap.dedent("""
    import os, signal, sys
    signal.signal(signal.SIGINT, signal.default_int_handler)  # even where started with SIGINT ignored
    sys.path[:0] = [{tests!r}, {root!r}]
    import ibpkit
    from test_many import LoggedThenStuck

    if __name__ == "__main__":
        systems = {{f"prop3l 4 #{{i}}": LoggedThenStuck({log!r}, "prop3l", 4) for i in range(4)}}
        try:
            ibpkit.reduce_many(systems, processes=2)
        except KeyboardInterrupt:
            print("KeyboardInterrupt", flush=True)
""")


def test_ctrl_c_stops_the_driver_and_its_workers_at_once(tmp_path):
    log = tmp_path / "built.log"
    script = tmp_path / "driver.py"
    script.write_text(_CTRL_C.format(tests=str(HERE), root=str(ROOT), log=str(log)))
    proc = subprocess.Popen([sys.executable, str(script)], stdout=subprocess.PIPE, text=True,
                            start_new_session=True)
    deadline = time.monotonic() + 300
    while not (log.exists() and len(log.read_text().splitlines()) >= 2):  # both workers at work
        assert time.monotonic() < deadline and proc.poll() is None
        time.sleep(0.05)
    os.killpg(proc.pid, signal.SIGINT)  # what a terminal's Ctrl-C does: the whole process group
    # The systems never end by themselves: the run ends only if Ctrl-C stops
    # the driver and its workers at once.
    out, _ = proc.communicate(timeout=120)
    assert out.strip() == "KeyboardInterrupt"
    assert len(log.read_text().splitlines()) == 2, "a system was started after Ctrl-C"
    for line in log.read_text().splitlines():
        _wait_gone(int(line.split()[-1]))


_DRIVER = textwrap.dedent("""
    import os, signal, sys
    sys.path[:0] = [{tests!r}, {root!r}]
    import ibpkit
    from test_many import Logged, SIZES
    systems = {{f"{{f}} {{s}}": Logged({log!r}, f, s) for f, s in SIZES}}

    def progress(name, done, total):
        if done == 2:
            os.kill(os.getpid(), signal.SIGKILL)   # the driver dies, as under a cluster's time limit

    if __name__ == "__main__":
        if {address!r}:
            from distributed import Client
            where = dict(client=Client({address!r}))
        else:
            where = dict(processes=1)
        ibpkit.reduce_many(systems, results_dir={results!r}, progress=progress, **where)
""")


def test_a_killed_driver_resumes_without_recomputing(run, expected, tmp_path):
    results, log = tmp_path / "results", tmp_path / "built.log"
    address = getattr(run.keywords.get("client"), "scheduler", None)
    address = address.address if address is not None else ""
    script = tmp_path / "driver.py"
    script.write_text(_DRIVER.format(tests=str(HERE), root=str(ROOT), log=str(log), results=str(results),
                                     address=address))
    proc = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=120)
    assert proc.returncode == -signal.SIGKILL, proc.stderr
    saved = {p.name: p.stat() for p in results.iterdir()}
    assert len(saved) >= 2
    first = log.read_text().split("\n")[:-1]
    for pid in {int(line.split()[-1]) for line in first}:  # the pool's workers died with their driver
        if not address:
            _wait_gone(pid)

    log.write_text("")
    systems = {f"{f} {s}": Logged(log, f, s) for f, s in SIZES}
    got = run(systems, results_dir=results)
    assert got == {n: expected[n] for n in systems}
    solved = {" ".join(line.split()[:2]) for line in log.read_text().splitlines()}
    loaded = {n for n in systems if file_name(n) in saved}
    assert solved == set(systems) - loaded, "a saved system was computed again"
    for name, stat in saved.items():  # not rewritten
        now = (results / name).stat()
        assert (now.st_ino, now.st_mtime_ns, now.st_size) == (stat.st_ino, stat.st_mtime_ns, stat.st_size)
    assert len(list(results.iterdir())) == len(systems)


class Linger:
    """Notes its worker's pid in a file, then keeps the worker busy for ten minutes.

    Busy in Python, or in C holding the interpreter lock throughout, as a
    reduction in the compiled core does.
    """

    def __init__(self, marker, how):
        self.marker, self.how = str(marker), how

    def __call__(self):
        with open(self.marker + ".tmp", "w") as f:
            f.write(str(os.getpid()))
        os.replace(self.marker + ".tmp", self.marker)
        if self.how == "python":
            deadline = time.monotonic() + 600
            while time.monotonic() < deadline:
                pass
        else:
            ctypes.PyDLL(None).sleep(600)  # PyDLL: the call keeps the interpreter lock
        return [{1: [1]}]


_LINGER = textwrap.dedent("""
    import sys
    sys.path[:0] = [{tests!r}, {root!r}]
    import ibpkit
    from test_many import Linger

    if __name__ == "__main__":
        ibpkit.reduce_many({{"busy": Linger({marker!r}, {how!r})}}, processes=1)
""")


def _session(sid):
    """The processes of session sid that are still running (zombies aside): {pid: state}."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()  # state, ppid, pgrp, session, ...
        except OSError:
            continue
        if int(fields[3]) == sid and fields[0] not in "ZX":
            found[int(entry)] = fields[0]
    return found


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc")
@pytest.mark.parametrize("how", ["python", "holding-the-lock"])
def test_the_workers_and_the_fork_server_end_with_a_killed_driver(how, tmp_path):
    # The worker is the fork server's child, not the driver's; yet it ends
    # when the driver is killed, whatever it is running, and the fork server
    # with it: nothing of the run is left.
    marker = tmp_path / "started"
    script = tmp_path / "driver.py"
    script.write_text(_LINGER.format(tests=str(HERE), root=str(ROOT), marker=str(marker), how=how))
    with open(tmp_path / "stderr", "w") as err:
        proc = subprocess.Popen([sys.executable, str(script)], stdout=subprocess.DEVNULL, stderr=err,
                                start_new_session=True)
    try:
        deadline = time.monotonic() + 60
        while not marker.exists():
            assert time.monotonic() < deadline and proc.poll() is None, (tmp_path / "stderr").read_text()
            time.sleep(0.05)
        worker = int(marker.read_text())
        run = _session(proc.pid)
        assert {proc.pid, worker} < set(run) and len(run) >= 3, run  # the driver, the fork server, the worker
        proc.kill()
        proc.wait(30)
        deadline = time.monotonic() + 60
        while _session(proc.pid):
            assert time.monotonic() < deadline, f"processes of the run outlived its killed driver: {_session(proc.pid)}"
            time.sleep(0.05)
    finally:
        for pid in _session(proc.pid):
            os.kill(pid, signal.SIGKILL)
        proc.kill()
        proc.wait()


def _wait_gone(pid):
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return
        time.sleep(0.05)
    pytest.fail(f"worker process {pid} outlived its killed driver")


# ---- the results directory -----------------------------------------------------------


def _truncate(path):
    data = path.read_bytes()
    path.write_bytes(data[: len(data) // 2])


def _flip_a_digit(path):
    text = path.read_text()
    i = text.index('"rows":[[') + 20
    digit = next(j for j in range(i, len(text)) if text[j].isdigit() and text[j] != "0")
    path.write_text(text[:digit] + str(int(text[digit]) % 9 + 1) + text[digit + 1:])


def _newer_version(path):
    doc = json.loads(path.read_text())
    doc["version"] = 2
    path.write_text(json.dumps(doc))


def _another_systems_file(path):
    other = path.with_name(file_name("sunrise 3"))
    path.write_bytes(other.read_bytes())


@pytest.mark.parametrize("damage", [
    _truncate,
    _flip_a_digit,
    _newer_version,
    _another_systems_file,
    lambda p: p.write_bytes(b""),
    lambda p: p.write_bytes(b"\x00\xff garbage"),
    lambda p: p.write_text('{"format": "ibpkit-rows", "version": 1}'),
    lambda p: p.write_text("[" * 100000 + "]" * 100000),
], ids=["truncated", "flipped-digit", "newer-version", "another-system", "empty", "garbage", "members-missing",
        "deeply-nested"])
def test_a_damaged_file_is_kept_aside_and_solved_again(damage, expected, tmp_path):
    systems = {n: build(n.split()[0], int(n.split()[1])) for n in ("prop2l 2", "sunrise 3")}
    ibpkit.reduce_many(systems, processes=1, results_dir=tmp_path)
    path = tmp_path / file_name("prop2l 2")
    damage(path)
    damaged = path.read_bytes()
    with pytest.warns(ibpkit.ResultFileWarning, match=rf"results file '.*{path.name}' of system 'prop2l 2' is not used"):
        got = ibpkit.reduce_many(systems, processes=1, results_dir=tmp_path)
    assert got == {n: expected[n] for n in systems}
    (aside,) = [p for p in tmp_path.iterdir() if p.name.startswith(path.name + ".")]
    assert aside.read_bytes() == damaged
    assert read_rows(path)[:2] == ("prop2l 2", expected["prop2l 2"])


def _within(seconds, call):
    """call(), in a thread: fails, rather than hangs, if it has not returned after seconds."""
    outcome = []

    def target():
        try:
            outcome.append(("ok", call()))
        except BaseException as e:
            outcome.append(("error", e))

    thread = threading.Thread(target=target, daemon=True)
    thread.start()
    thread.join(seconds)
    assert outcome, f"no answer after {seconds} s: a hang"
    kind, value = outcome[0]
    if kind == "error":
        raise value
    return value


def _fifo(path):
    os.mkfifo(path)


def _directory(path):
    (path / "inside").mkdir(parents=True)


def _link_to_a_fifo(path):
    os.mkfifo(path.with_name("fifo"))
    path.symlink_to("fifo")


@pytest.mark.parametrize("make", [_fifo, _directory, _link_to_a_fifo], ids=["fifo", "directory", "symlink"])
def test_what_is_not_a_regular_file_is_put_aside_unopened(make, expected, tmp_path):
    systems = {"prop2l 2": build("prop2l", 2)}
    path = tmp_path / file_name("prop2l 2")
    make(path)
    kind = stat.S_IFMT(path.lstat().st_mode)

    def call():
        with warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always")
            return ibpkit.reduce_many(systems, processes=1, results_dir=tmp_path), seen

    got, seen = _within(120, call)
    assert got == {"prop2l 2": expected["prop2l 2"]}
    (warning,) = [w for w in seen if issubclass(w.category, ibpkit.ResultFileWarning)]
    assert "of system 'prop2l 2' is not used: it is a" in str(warning.message)
    (aside,) = [p for p in tmp_path.iterdir() if p.name.startswith(path.name + ".corrupt-")]
    assert stat.S_IFMT(aside.lstat().st_mode) == kind  # moved as it was
    assert read_rows(path)[:2] == ("prop2l 2", expected["prop2l 2"])


def test_a_file_that_cannot_be_put_aside_is_never_written_over(expected, tmp_path, monkeypatch):
    path = tmp_path / file_name("prop2l 2")
    path.write_bytes(b"garbage")

    def refuse(src, dst):
        raise PermissionError(13, "Permission denied")

    monkeypatch.setattr(os, "rename", refuse)
    with pytest.raises(ibpkit.SystemsFailed) as info:
        ibpkit.reduce_many({"prop2l 2": build("prop2l", 2)}, processes=1, results_dir=tmp_path)
    assert info.value.results == {"prop2l 2": expected["prop2l 2"]} and info.value.unsaved == ["prop2l 2"]
    assert isinstance(info.value.failures["prop2l 2"], PermissionError)
    assert "is not used (it cannot be used: not a whole JSON document" in str(info.value)
    assert "could not be put aside (Permission denied): the result is not written over it" in str(info.value)
    assert [p.name for p in tmp_path.iterdir()] == [path.name] and path.read_bytes() == b"garbage"


def test_a_file_of_other_equations_under_the_same_name_is_kept_aside(expected, tmp_path):
    ibpkit.reduce_many({"s": build("prop2l", 2)}, processes=1, results_dir=tmp_path)
    with pytest.warns(ibpkit.ResultFileWarning, match="other equations"):
        got = ibpkit.reduce_many({"s": build("sunrise", 3)}, processes=1, results_dir=tmp_path)
    assert got == {"s": expected["sunrise 3"]} and len(list(tmp_path.iterdir())) == 2


HOSTILE = ["../escape", "../../etc/passwd", "/abs/path", "..", ".", "", "a/b\\c", "x" * 5000, "é漢字🙂",
           "nul\x00byte", "line\nbreak", "\ud800", "CON", ".hidden", "same?", "same*", "same_"]


def test_hostile_names_stay_inside_results_dir_and_apart(tmp_path):
    results = tmp_path / "deep" / "results"
    systems = {name: [{1: [i + 1], 2: [1, 1]}] for i, name in enumerate(HOSTILE)}
    got = ibpkit.reduce_many(systems, processes=2, results_dir=results)
    files = sorted(p for p in tmp_path.rglob("*") if p.is_file())
    assert len(files) == len(HOSTILE) and all(p.parent == results for p in files)
    assert {read_rows(p)[0] for p in files} == set(HOSTILE)
    assert all(len(p.name) < 120 and not p.name.startswith(".") for p in files)
    assert ibpkit.reduce_many({n: kill_always for n in HOSTILE}, results_dir=results) == got


def test_the_file_format_is_as_documented(tmp_path):
    huge = 3 ** 700  # past 2**1024: written as hexadecimal text
    rows = [(5, {5: [2], 9: [-huge, 0, 1]}), (2, {2: [], 9: [7]})]
    path = tmp_path / "r.json"
    write_rows(path, "name", rows, system_sha256="ab" * 32)
    raw = path.read_bytes()
    assert raw.endswith(b"\n") and raw.count(b"\n") == 1 and raw.isascii()
    doc = json.loads(raw)
    checksum = doc.pop("sha256")
    assert checksum == hashlib.sha256(json.dumps(doc, sort_keys=True, separators=(",", ":")).encode()).hexdigest()
    assert doc == {"format": "ibpkit-rows", "version": 1, "name": "name", "system_sha256": "ab" * 32,
                   "rows": [[5, [[5, [2]], [9, [f"-{huge:#x}", 0, 1]]]], [2, [[2, []], [9, [7]]]]]}
    assert read_rows(path) == ("name", rows, "ab" * 32)
    assert [p.name for p in tmp_path.iterdir()] == ["r.json"]  # no temporary file left


def _resealed(change, separators=(",", ":")):
    """A damage: the document changed by change(doc), with a checksum that matches, written with separators."""
    def damage(path):
        doc = json.loads(path.read_text())
        del doc["sha256"]
        change(doc)
        doc["sha256"] = hashlib.sha256(json.dumps(doc, sort_keys=True, separators=(",", ":")).encode()).hexdigest()
        path.write_text(json.dumps(doc, sort_keys=True, separators=separators) + "\n")
    return damage


def _set(key, value):
    return lambda doc: doc.__setitem__(key, value)


def _first_terms(change):
    return lambda doc: change(doc["rows"][0][1])


def _first_coefficients(change):
    return lambda doc: change(doc["rows"][0][1][0][1])


@pytest.mark.parametrize("damage, message", [
    (_resealed(_set("version", 1.0)), "format version 1.0,"),
    (_resealed(_set("version", True)), "format version True,"),
    (_resealed(_first_terms(list.reverse)), "index 5 after 9 .the terms are in strictly ascending order"),
    (_resealed(_first_terms(lambda terms: terms.append(terms[-1]))), "index 9 after 9"),
    (_resealed(_first_coefficients(lambda cs: cs.append(0))), "a trailing zero coefficient"),
    (_resealed(_first_coefficients(lambda cs: cs.__setitem__(0, "0x2"))), "'0x2' is not a coefficient"),
    (_resealed(_first_coefficients(lambda cs: cs.__setitem__(0, 1 << 1100))), "is not a coefficient"),
    (_resealed(_first_coefficients(lambda cs: cs.__setitem__(0, float("nan")))), "a number that JSON does not hold"),
    (_resealed(_first_terms(lambda terms: terms.__setitem__(0, {"5": [2]}))), "malformed term"),
    (_resealed(lambda doc: None, separators=(", ", ": ")), "not in the form written"),
    (lambda p: p.write_text("[" * 100000 + "]" * 100000), "nested"),
    (lambda p: p.write_text("{" * 100000), "nested"),
    (lambda p: p.write_bytes(p.read_bytes().replace(b'"name"', '"nämé"'.encode())), "not ASCII"),
    (lambda p: (p.unlink(), os.mkfifo(p)), "not a regular file but a FIFO"),
    (lambda p: (p.unlink(), p.mkdir()), "not a regular file but a directory"),
], ids=["version-float", "version-bool", "terms-descending", "index-repeated", "trailing-zero", "small-as-hex",
        "big-as-int", "nan", "term-object", "spaces", "nested-arrays", "nested-objects", "not-ascii", "fifo",
        "directory"])
def test_read_rows_takes_only_the_form_it_writes(damage, message, tmp_path):
    path = tmp_path / "r.json"
    write_rows(path, "name", [(5, {5: [2], 9: [-7, 0, 1]}), (2, {2: [], 9: [7]})])
    damage(path)
    with pytest.raises(ibpkit.ResultFileError, match=message):
        _within(60, lambda: read_rows(path))


@pytest.mark.parametrize("umask", [0o022, 0o002, 0o077])
def test_result_files_follow_the_umask(umask, tmp_path):
    old = os.umask(umask)
    try:
        write_rows(tmp_path / "r.json", "name", [(1, {1: [1, 0, 0], 2: [0]})])  # trailing zeros are not written
    finally:
        os.umask(old)
    assert stat.S_IMODE((tmp_path / "r.json").stat().st_mode) == 0o666 & ~umask
    assert read_rows(tmp_path / "r.json")[1] == [(1, {1: [1], 2: []})]


def test_problem_load_refuses_deep_nesting_and_what_is_not_a_file(tmp_path):
    path = tmp_path / "deep.json"
    write_rows(path, "[" * 100000 + "]" * 100000, [(1, {1: [1]})])  # a whole file, whose name nests deep
    with pytest.raises(ibpkit.ResultFileError, match="holds no saved reduction of a family"):
        ibpkit.Problem.load(path)
    os.mkfifo(tmp_path / "fifo")
    with pytest.raises(ibpkit.ResultFileError, match="not a regular file but a FIFO"):
        _within(60, lambda: ibpkit.Problem.load(tmp_path / "fifo"))


# ---- a results_dir that cannot be written ----------------------------------------------


def _cannot_create(directory, monkeypatch):
    def refuse(*args, **kwargs):
        raise PermissionError(13, "Permission denied")

    monkeypatch.setattr(ibpkit._store, "create_temporary", refuse)  # as in a directory of someone else's


@pytest.mark.parametrize("where, prepare, exc, message", [
    ("file", lambda d, m: d.write_text(""), NotADirectoryError, "exists and is not a directory"),
    ("file/sub", lambda d, m: d.parent.write_text(""), NotADirectoryError, "cannot be created: Not a directory"),
    ("read-only", lambda d, m: (d.mkdir(), _cannot_create(d, m)), PermissionError,
     "cannot be written to: Permission denied"),
], ids=["a-file", "under-a-file", "not-writable"])
def test_a_results_dir_that_cannot_be_used_raises_before_any_work(where, prepare, exc, message, tmp_path,
                                                                     monkeypatch):
    results = tmp_path / where
    prepare(results, monkeypatch)
    log = tmp_path / "built.log"
    with pytest.raises(exc, match=rf"results_dir '{tmp_path}/{where}' {message}"):
        ibpkit.reduce_many({"a": Logged(log, "prop2l", 2)}, processes=1, results_dir=results)
    assert not log.exists()


def test_a_result_that_cannot_be_saved_is_returned_and_reported(run, expected, tmp_path):
    # After the first system lands, a directory takes the place of every other
    # one's file: their writes fail as on a full disk or a directory made
    # read-only meanwhile. The run goes on; every result is returned.
    results = tmp_path / "results"
    systems = {f"{f} {s}": functools.partial(build, f, s) for f, s in SIZES[:3]}
    done = []

    def take_the_others_places(name, count, total):
        done.append(name)
        for other in systems:
            if other not in done:
                (results / file_name(other) / "taken").mkdir(parents=True, exist_ok=True)

    with pytest.raises(ibpkit.SystemsFailed) as info:
        run(systems, results_dir=results, progress=take_the_others_places)
    failed = info.value
    first, others = done[0], [n for n in systems if n != done[0]]
    assert failed.results == {n: expected[n] for n in systems}
    assert list(failed.failures) == failed.unsaved == others
    assert all(isinstance(e, IsADirectoryError) for e in failed.failures.values())
    text = str(failed)
    assert text.startswith("2 of 3 systems were reduced but could not be saved (their rows are in .results):")
    assert all(f"{name!r}: reduced, not saved: IsADirectoryError: [Errno 21]" in text for name in others)
    assert read_rows(results / file_name(first))[:2] == (first, expected[first])
    assert sorted(p.name for p in results.iterdir()) == sorted(file_name(n) for n in systems)  # no temporary file


# ---- arguments ------------------------------------------------------------------------


@pytest.mark.parametrize("kwargs, exc, message", [
    (dict(systems=[[{1: [1]}]]), TypeError, "systems is a mapping"),
    (dict(systems={1: []}), TypeError, "a system name is a str, not an int: 1"),
    (dict(processes=0), ValueError, "processes must be at least 1"),
    (dict(processes=True), TypeError, "processes is an int"),
    (dict(processes=1.5), TypeError, "processes is an int"),
    (dict(threads=0), ValueError, "threads is at least 1"),
    (dict(threads="many"), TypeError, "threads is a number of threads or 'auto'"),
    (dict(progress="yes"), TypeError, "progress is a bool"),
    (dict(client=object()), TypeError, "client is a dask.distributed.Client"),
], ids=["list", "int-name", "processes-0", "processes-bool", "processes-float", "threads-0", "threads-str", "progress-str",
        "client-object"])
def test_bad_arguments_raise_before_any_work(kwargs, exc, message):
    kwargs = {"systems": {"a": kill_always}, **kwargs}
    with pytest.raises(exc, match=message):
        ibpkit.reduce_many(**kwargs)
