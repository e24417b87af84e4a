"""ibpkit.reduce run on one pool, on a Dask cluster, resumed, interrupted, saved and loaded."""

import json
import os
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

import ibpkit
from ibpkit import Family
from ibpkit.families import FAMILIES
from ibpkit.many import Session
from ibpkit.results import write_rows
from test_many import _resealed, _session, _wait_gone, client  # noqa: F401 (client: a fixture)

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent

BUBBLE = dict(loops=["l"], externals=["p"], propagators=["l^2 + msq", "(l - p)^2 + msq"],
              kinematics={"p^2": "s"}, symbols=["s", "msq"])


@pytest.fixture(scope="module")
def problem():
    return Family(**BUBBLE).generate(2, 0)


@pytest.fixture(scope="module")
def serial(problem):
    return ibpkit.reduce(problem, processes=1)


# ---- where the points are solved -------------------------------------------------------


@pytest.mark.parametrize("where", ["pool of 2", "dask"])
def test_a_pool_or_a_cluster_gives_the_serial_relations_and_a_rerun_solves_no_point(where, problem, serial,
                                                                                    tmp_path, request):
    options = dict(processes=2) if where == "pool of 2" else dict(client=request.getfixturevalue("client"))
    first = ibpkit.reduce(problem, results_dir=tmp_path, **options)
    assert (first.masters, first.relations) == (serial.masters, serial.relations)
    assert first.points.solved and not first.points.loaded
    again = ibpkit.reduce(problem, processes=1, results_dir=tmp_path)
    assert again.points.solved == [] and again.relations == serial.relations
    # a batch of two may solve a point more than one at a time needs, never one it would not ask for
    assert set(map(str, again.points.loaded)) <= set(map(str, first.points.solved))


def pid_system():
    """A system of one equation whose index is the process id of the worker that builds it."""
    return [{os.getpid(): [1]}]


def test_a_session_keeps_its_workers_from_round_to_round():
    with Session(processes=1) as session:
        pids = {next(iter(session.run({f"round {i}": pid_system})[f"round {i}"]))[0] for i in range(3)}
        assert len(pids) == 1 and pids != {os.getpid()}
    _wait_gone(pids.pop())


# ---- a script: Ctrl-C, and the main module's guard -------------------------------------

_CTRL_C = textwrap.dedent("""
    import multiprocessing, os, signal, sys, time
    signal.signal(signal.SIGINT, signal.default_int_handler)  # even where started with SIGINT ignored
    sys.path[:0] = [{tests!r}, {root!r}]
    import ibpkit
    from ibpkit import Family
    from test_many import LoggedThenStuck

    def note_workers_and_wait(point, done, total):  # the driver busy between two rounds
        with open({log!r}, "a") as f:
            for p in multiprocessing.active_children():
                f.write(f"worker {{p.pid}}\\n")
        time.sleep(600)

    if __name__ == "__main__":
        if {when!r} == "during a round":  # each point a system that never ends
            solve = ibpkit.many.Session.run
            ibpkit.many.Session.run = lambda self, systems: solve(
                self, {{n: LoggedThenStuck({log!r}, "prop2l", 2) for n in systems}})
        progress = note_workers_and_wait if {when!r} == "between rounds" else None
        problem = Family(["l"], ["p"], ["l^2 + msq", "(l - p)^2 + msq"], kinematics={{"p^2": "s"}},
                         symbols=["s", "msq"]).generate(2, 0)
        try:
            ibpkit.reduce(problem, processes=2, progress=progress)
        except KeyboardInterrupt:
            print("KeyboardInterrupt", flush=True)
""")


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc")
@pytest.mark.parametrize("when", ["during a round", "between rounds"])
def test_ctrl_c_stops_a_reduce_and_leaves_no_process(when, tmp_path):
    log = tmp_path / "workers.log"
    script = tmp_path / "driver.py"
    script.write_text(_CTRL_C.format(tests=str(HERE), root=str(ROOT), log=str(log), when=when))
    proc = subprocess.Popen([sys.executable, str(script)], stdout=subprocess.PIPE, text=True, start_new_session=True)
    try:
        deadline = time.monotonic() + 300
        while not (log.exists() and len(log.read_text().splitlines()) >= 2):  # both workers started
            assert time.monotonic() < deadline and proc.poll() is None
            time.sleep(0.05)
        os.killpg(proc.pid, signal.SIGINT)  # what a terminal's Ctrl-C does: the whole process group
        out, _ = proc.communicate(timeout=120)
        assert out.strip() == "KeyboardInterrupt"
        for line in log.read_text().splitlines():
            _wait_gone(int(line.split()[-1]))
        deadline = time.monotonic() + 60
        while _session(proc.pid):  # the fork server too
            assert time.monotonic() < deadline, f"processes outlived the interrupted run: {_session(proc.pid)}"
            time.sleep(0.05)
    finally:
        for pid in _session(proc.pid):
            os.kill(pid, signal.SIGKILL)
        proc.kill()
        proc.wait()


_UNGUARDED = textwrap.dedent("""
    import sys
    sys.path[:0] = [{root!r}]
    import ibpkit
    from ibpkit import Family

    problem = Family(["l"], ["p"], ["l^2 + msq", "(l - p)^2 + msq"], kinematics={{"p^2": "s"}},
                     symbols=["s", "msq"]).generate(1, 0)
    {call}
""")


@pytest.mark.parametrize("call", [
    "ibpkit.reduce(problem, processes=2)",
    "ibpkit.reduce_many({'a': problem.at({'s': 3, 'msq': 5}).equations}, processes=1)",
], ids=["reduce", "reduce_many"])
def test_an_unguarded_script_gets_one_error_naming_the_guard(call, tmp_path):
    script = tmp_path / "unguarded.py"
    script.write_text(_UNGUARDED.format(root=str(ROOT), call=call))
    proc = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=300,
                          start_new_session=True)
    assert proc.returncode == 1
    last = proc.stderr[proc.stderr.rindex("Traceback"):]
    assert "RuntimeError: the pool's worker processes start by importing the main module" in last
    assert 'if __name__ == "__main__":' in last and "WorkerDied" not in proc.stderr


def test_a_script_piped_in_gets_one_error_naming_a_file():
    # its main module is "<stdin>": the workers could not import it as they start
    script = _UNGUARDED.format(root=str(ROOT), call="ibpkit.reduce(problem, processes=1)")
    proc = subprocess.run([sys.executable, "-"], input=script, capture_output=True, text=True, timeout=300,
                          start_new_session=True)
    assert proc.returncode == 1
    last = proc.stderr[proc.stderr.rindex("Traceback"):]
    assert "RuntimeError: the pool's worker processes start by importing the main module, and this one was " \
           "read from '<stdin>', which is no file" in last
    assert "WorkerDied" not in proc.stderr


# ---- saved and loaded -------------------------------------------------------------------


@pytest.fixture(scope="module")
def reductions(serial):
    return {"symbols": serial, "numbers": ibpkit.reduce(FAMILIES["sunrise"].family.generate(1, 1), processes=1)}


@pytest.mark.parametrize("kind", ["symbols", "numbers"])
def test_a_saved_reduction_loads_equal(kind, reductions, tmp_path):
    reduction = reductions[kind]
    path = tmp_path / "r.json"
    reduction.save(path)
    loaded = ibpkit.Reduction.load(path)
    assert loaded == reduction and loaded.problem is not reduction.problem
    assert loaded.relations == reduction.relations and loaded.points == reduction.points
    assert all(type(v) is type(w) for p, q in zip(loaded.points.solved, reduction.points.solved)
               for v, w in zip(p.values(), q.values()))
    raw = path.read_bytes()
    assert raw.isascii() and raw.count(b"\n") == 1 and json.loads(raw)["format"] == "ibpkit-reduction"
    assert [p.name for p in tmp_path.iterdir()] == ["r.json"]  # no temporary file left


def test_a_saved_file_is_never_replaced_unasked(reductions, tmp_path):
    path = tmp_path / "r.json"
    path.write_text("mine")
    with pytest.raises(FileExistsError, match="pass overwrite=True"):
        reductions["symbols"].save(path)
    assert path.read_text() == "mine"
    reductions["numbers"].save(path, overwrite=True)
    assert ibpkit.Reduction.load(path) == reductions["numbers"] != reductions["symbols"]


def _first_coefficient(doc):
    return doc["relations"][0][1][0][1]


@pytest.mark.parametrize("damage, message", [
    (lambda p: p.write_bytes(p.read_bytes()[:100]), "not JSON"),
    (lambda p: p.write_text(p.read_text().replace('"masters":[[1,1]', '"masters":[[1,2]')), "checksum"),
    (lambda p: write_rows(p, "rows", [(1, {1: [1]})]), "format 'ibpkit-rows', not 'ibpkit-reduction'"),
    (lambda p: (p.unlink(), p.mkdir()), "not a regular file but a directory"),
    (_resealed(lambda doc: doc["masters"].append([7, 7])), r"master \(7, 7\) is no integral of the problem"),
    (_resealed(lambda doc: _first_coefficient(doc).__setitem__(1, [])), "denominator is zero"),
    (_resealed(lambda doc: _first_coefficient(doc)[0].append([[9, 9, 9], [1, 0]])), "not a fraction in lowest"),
    (_resealed(lambda doc: _first_coefficient(doc)[0].append([[0, 0], [1, 1]])), "not a list of 3 integers"),
    (_resealed(lambda doc: doc["points"]["solved"][0].pop("s")), "does not give the symbols s, msq"),
    (_resealed(lambda doc: doc["problem"]["family"].pop("symbols")), r"'s' is not an integer or a fraction"),
    (_resealed(lambda doc: doc["problem"].__setitem__("dots", 10**6)), "not a problem's definition: dots is"),
], ids=["truncated", "edited", "rows-file", "directory", "foreign-master", "zero-denominator", "zero-fraction",
        "short-monomial", "point-missing-symbol", "no-symbols", "huge-dots"])
def test_a_damaged_or_foreign_file_is_refused_naming_the_cause(damage, message, reductions, tmp_path):
    path = tmp_path / "r.json"
    reductions["symbols"].save(path)
    damage(path)
    with pytest.raises(ibpkit.ResultFileError, match=message):
        ibpkit.Reduction.load(path)
