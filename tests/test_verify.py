"""ibpkit.verify, and the files that hold rows: rows that lie are refused on save and on load,
a saved definition that does not make a family (or asks for too much) is refused at once."""

import json
import signal
import sys
import threading
import time

import pytest
from helpers import hang_guard

import ibp_solver
import ibpkit
from ibpkit import families
from ibpkit.results import file_name, read_rows, write_rows


@pytest.fixture(scope="module")
def solved():
    """(problem, rows as plain data) of a few built-in systems."""
    out = {}
    for name, size in [("bubble", 2), ("sunrise", 2), ("prop2l", 2)]:
        problem = families.generate(name, size)
        out[name] = problem, ibpkit.solve(problem.equations)
    return out


def _rows_of(rows):
    return [(pivot, {k: list(c) for k, c in eq.items()}) for pivot, eq in rows]


def test_a_reduction_passes_in_either_form(solved):
    for problem, rows in solved.values():
        report = ibpkit.verify(problem.equations, rows)
        assert (report.equations, report.rows) == (len(problem.equations), len(rows))
        assert report.prime.bit_length() == 62 and len(report.points) == 1
        flint_rows = ibp_solver.solve_ibps(ibpkit.to_flint(problem.equations), verbose=False)
        ibpkit.verify(ibpkit.to_flint(problem.equations), flint_rows)
        # a row scaled by a polynomial, and the rows in another order, are a reduction all the same
        scaled = [(p, {k: [0, *c] for k, c in eq.items()}) for p, eq in reversed(rows)]
        ibpkit.verify(problem.equations, scaled)
    problem, rows = solved["bubble"]
    assert ibpkit.verify(problem.equations, rows, seed=7) == ibpkit.verify(problem.equations, rows, seed=7)
    before = _rows_of(rows)
    ibpkit.verify(problem.equations, rows)
    assert rows == before  # nothing given is modified


def _changed_digit(problem, rows):
    """A digit of the row of the target (2, 1) changed: (3 - d) becomes (4 - d)."""
    t = problem.index((2, 1))
    return [(p, {k: ([c[0] + 1, *c[1:]] if p == t and k != t else c) for k, c in eq.items()}) for p, eq in rows]


def _master_said_to_vanish(problem, rows):
    """A master set to zero everywhere, consistently: every equation still follows from the rows."""
    (master,) = {k for _, eq in rows for k in eq} - {p for p, _ in rows}
    return [(p, {k: c for k, c in eq.items() if k != master}) for p, eq in rows] + [(master, {master: [1]})]


def _not_reduced(problem, rows):
    """A row plus another row: still a combination, but it holds another row's pivot."""
    (p0, eq0), (p1, eq1) = rows[0], rows[1]
    added = dict(eq0)
    for k, c in eq1.items():
        added[k] = [a + b for a, b in zip(added.get(k, [0] * len(c)) + [0] * len(c), c + [0] * len(added.get(k, [])))]
    return [(p0, added)] + rows[1:]


LIES = {
    "changed-digit": (_changed_digit, r"equation \d+ does not follow from the rows"),
    "one-coefficient": (lambda pr, rows: [(p, {k: [c[0] * 2 + 1] if k != p and c else c for k, c in eq.items()})
                                          if n == 3 else (p, eq) for n, (p, eq) in enumerate(rows)],
                        "does not follow from the rows"),
    "no-rows": (lambda pr, rows: [], "does not follow from the rows"),
    "dropped-row": (lambda pr, rows: rows[:2] + rows[3:], "does not follow from the rows"),
    "master-vanishes": (_master_said_to_vanish, r"1 of \d+ rows do not follow from the equations"),
    "not-reduced": (_not_reduced, r"row 0 \(pivot \d+\) is not reduced: it holds integral \d+, the pivot of row 1"),
    "same-pivot-twice": (lambda pr, rows: rows + rows[:1], r"rows 0 and \d+ have the same pivot"),
    "pivot-missing": (lambda pr, rows: [(rows[0][0], {k: c for k, c in rows[0][1].items() if k != rows[0][0]})]
                      + rows[1:], r"row 0 \(pivot \d+\) does not hold its pivot"),
    "pivot-past-every-index": (lambda pr, rows: [(2**40, rows[0][1])] + rows[1:],
                               r"row 0 \(pivot 1099511627776\) does not hold its pivot"),
    "changed-by-2**80": (lambda pr, rows: [(p, {k: [c[0] + 2**80, *c[1:]] if k != p and c else c
                                                for k, c in eq.items()}) if n == 3 else (p, eq)
                                           for n, (p, eq) in enumerate(rows)],
                         "does not follow from the rows"),
}


@pytest.mark.parametrize("lie", LIES)
def test_rows_that_lie_are_named(solved, lie):
    make, message = LIES[lie]
    problem, rows = solved["bubble"]
    with pytest.raises(ibpkit.VerificationError, match=message):
        ibpkit.verify(problem.equations, make(problem, _rows_of(rows)))


class Int(int):
    """An integer that is not an int: such data is checked and copied before the modular check."""


SAME_ROWS = {
    "tuples": lambda eqs, rows: (tuple({k: tuple(c) for k, c in eq.items()} for eq in eqs),
                                 [[p, eq] for p, eq in rows]),
    "int-subclass": lambda eqs, rows: ([{k: [Int(x) for x in c] for k, c in eq.items()} for eq in eqs], rows),
    "scaled-by-2**70+1": lambda eqs, rows: (eqs, [(p, {k: [x * (2**70 + 1) for x in c] for k, c in eq.items()})
                                                  for p, eq in rows]),
    "generator": lambda eqs, rows: (eqs, (row for row in rows)),
}


@pytest.mark.parametrize("form", SAME_ROWS)
def test_other_forms_of_the_same_rows_pass_with_the_same_draws(solved, form):
    problem, rows = solved["sunrise"]
    equations, given = SAME_ROWS[form](problem.equations, rows)
    assert ibpkit.verify(equations, given, seed=3) == ibpkit.verify(problem.equations, rows, seed=3)


def _one_equation_holding_every_pivot(n):
    """Rows I_i = -(i + 1) I_n and equations that take a check of many seconds (on the Markowitz path)."""
    rows = [(i, {i: [1], n: [i + 1]}) for i in range(n)]
    equations = [{**{i: [1] for i in range(n)}, n: [n * (n + 1) // 2]}]
    equations += [{0: [1], j: [1], n: [j + 2]} for j in range(1, n)]
    return equations, rows


def test_ctrl_c_stops_a_long_check_that_lets_other_threads_run():
    """The check runs without the interpreter lock and looks for signals.  Two interrupts
    (SIGPROF, after 0.1 and 0.3 CPU seconds of a check of seconds, 3 on a free core) are
    handled inside it, the second ends it soon after; between them, another thread, which
    takes the lock only when it is let go (the switch interval is longer than the test),
    has counted."""
    equations, rows = _one_equation_holding_every_pivot(40_000)
    ticks, stop, seen = [0], threading.Event(), []

    def count():
        while not stop.is_set():
            ticks[0] += 1
            time.sleep(0.0005)

    def interrupted(*_):
        seen.append(ticks[0])
        if len(seen) == 1:
            signal.setitimer(signal.ITIMER_PROF, 0.2)
        else:
            raise KeyboardInterrupt

    counter = threading.Thread(target=count)
    old, interval = signal.signal(signal.SIGPROF, interrupted), sys.getswitchinterval()
    sys.setswitchinterval(60)
    counter.start()
    try:
        start = time.thread_time()
        signal.setitimer(signal.ITIMER_PROF, 0.1)
        with pytest.raises(KeyboardInterrupt):
            ibp_solver._check_modular(equations, rows, 2**61 - 1, 12345, 678)
        spent = time.thread_time() - start
    finally:
        signal.setitimer(signal.ITIMER_PROF, 0)
        signal.signal(signal.SIGPROF, old)
        stop.set()
        counter.join()
        sys.setswitchinterval(interval)
    assert len(seen) == 2 and seen[1] > seen[0] and spent < 1.5
    assert ibpkit.verify(*_one_equation_holding_every_pivot(50)).rows == 50  # the module still works


@pytest.mark.parametrize("prime, point, weight, error", [
    (2**61 - 3, 1, 1, ValueError),  # not a prime
    (2**61 - 1, 2**61 - 1, 1, ValueError),
    (2**61 - 1, 1, 0, ValueError),
    (2**61 - 1, -1, 1, TypeError),
    (2**64 + 13, 1, 1, TypeError),
], ids=["composite", "point-past-prime", "weight-zero", "negative-point", "past-64-bits"])
def test_the_modular_check_refuses_bad_numbers(prime, point, weight, error):
    with pytest.raises(error):
        ibp_solver._check_modular([{1: [1]}], [(1, {1: [1]})], prime, point, weight)


def test_rows_of_another_system_fail(solved):
    (p2, rows2), (p3, rows3) = solved["sunrise"], solved["prop2l"]
    for equations, rows in [(p2.equations, rows3), (p3.equations, rows2), (p2.equations, rows2[::2])]:
        with pytest.raises(ibpkit.VerificationError):
            ibpkit.verify(equations, rows)


@pytest.mark.parametrize("rows, error", [
    ({1: {1: [1]}}, TypeError),
    ([(1, {1: [0.5]})], TypeError),
    ([(1.0, {1: [1]})], TypeError),
    ([(1, {1: [1]}, 2)], TypeError),
], ids=["mapping", "float-coefficient", "float-pivot", "triple"])
def test_what_is_not_rows_raises_type_error(rows, error):
    with pytest.raises(error):
        ibpkit.verify([{1: [1]}], rows)


# ---- Problem.save and Problem.load -------------------------------------------------------------


def test_save_refuses_rows_that_do_not_solve_the_problem(solved, tmp_path):
    path = tmp_path / "p.json"
    problem, rows = solved["bubble"]
    larger = families.generate("bubble", 3)
    for bad in (rows, [], _changed_digit(problem, _rows_of(rows))):
        target = problem if bad is not rows else larger
        with pytest.raises(ibpkit.VerificationError):
            target.save(path, bad)
        assert not path.exists() and list(tmp_path.iterdir()) == []


def _resaved(path, change):
    """The file with its rows or definition changed and its checksum made right again."""
    name, rows, digest = read_rows(path)
    name, rows = change(json.loads(name), rows)
    write_rows(path, name if isinstance(name, str) else json.dumps(name), rows, system_sha256=digest)


@pytest.mark.parametrize("change, message", [
    (lambda d, rows: (d, []), "not a reduction"),
    (lambda d, rows: (d, rows[:-1]), "not a reduction"),
    (lambda d, rows: (d, _changed_digit(families.generate("bubble", 2), rows)), "not a reduction"),
    (lambda d, rows: ({**d, "family": {**d["family"], "kinematics": {"p^2": "1/0"}}}, rows),
     "'1/0' has a zero denominator"),
    (lambda d, rows: ({**d, "dots": 10**30}, rows), r"dots is 1000000000000000000000000000000, not an int in"),
    (lambda d, rows: ({**d, "numerator_power": 5000, "dots": 5000}, rows), r"ask for up to .* equations"),
    (lambda d, rows: ({**d, "family": {**d["family"], "kinematics": {"p^2": "1e999999999"}}}, rows),
     "not an integer or a fraction"),
    (lambda d, rows: ({**d, "family": {**d["family"], "propagators": ["l^3", "(l - p)^2"]}}, rows),
     "its definition does not make a family"),
    (lambda d, rows: ({**d, "family": {**d["family"], "propagators": ["l^2"] * 40}}, rows),
     "propagators are not a list of at most 20"),
    (lambda d, rows: ({**d, "family": ["bubble"]}, rows), "is not a family's definition"),
    (lambda d, rows: ({**d, "dots": True}, rows), "dots is True"),
    (lambda d, rows: ("[" * 100_000 + "]" * 100_000, rows), "holds no saved reduction of a family"),
], ids=["no-rows", "dropped-row", "changed-digit", "kinematics-1/0", "huge-dots", "huge-estimate",
        "huge-exponent", "not-a-family", "too-many-propagators", "family-a-list", "dots-bool",
        "nested-too-deep"])
def test_load_refuses_a_file_whose_rows_or_definition_fail(solved, tmp_path, change, message):
    problem, rows = solved["bubble"]
    path = tmp_path / "bubble.json"
    problem.save(path, rows)
    _resaved(path, change)
    with hang_guard(), pytest.raises(ibpkit.ResultFileError, match=message) as caught:
        ibpkit.Problem.load(path)
    assert repr(str(path)) in str(caught.value)


# ---- reduce_many's results directory -------------------------------------------------------------


def test_the_store_puts_aside_a_file_whose_rows_lie_and_solves_again(solved, tmp_path):
    problem, rows = solved["bubble"]
    systems = {"b": problem.equations}
    assert ibpkit.reduce_many(systems, processes=1, results_dir=tmp_path) == {"b": rows}
    path = tmp_path / file_name("b")
    name, saved, digest = read_rows(path)
    lie = _changed_digit(problem, saved)
    write_rows(path, name, lie, system_sha256=digest)  # checksum and digest as a good file's
    with pytest.warns(ibpkit.ResultFileWarning, match=r"'b' is not used: its rows are not a reduction"):
        assert ibpkit.reduce_many(systems, processes=1, results_dir=tmp_path) == {"b": rows}
    (aside,) = [p for p in tmp_path.iterdir() if p.name.startswith(path.name + ".unverified-")]
    assert read_rows(aside)[1] == lie and read_rows(path)[1] == rows
