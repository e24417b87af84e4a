"""The benchmark machinery on the smallest systems: both peers must reduce
them to the relations the solver finds, the agreement check must reject any
relation that differs, and a disagreement must fail the benchmark run."""

import copy
import dataclasses
import json
import math
import subprocess
import sys

import pytest

import ibp_solver
from ibpkit import families
from bench import many, peers, relations, relations_speed, report, run
from bench import generate, many, peers, relations, report, run
from bench import homogeneity, many, peers, reconstruct, relations, report, run
from bench import end_to_end, symbolic
from helpers import poly_mul

QUICK_FAMILIES = "tadpole,bubble,sunrise,prop2l"  # prop3l starts too large for a test


@pytest.fixture(scope="module")
def flint_program():
    binary = peers.flint_binary()
    if binary is None:
        pytest.skip("no C++ compiler to build bench/flint_dense.cpp")
    return binary


@pytest.fixture(scope="module")
def prop2l():
    """The smallest two-loop propagator system and our reduction of it."""
    problem = families.generate("prop2l", families.FAMILIES["prop2l"].sizes[0])
    rows = ibp_solver.solve_ibps(families.to_flint(problem.equations), verbose=False)
    return problem.equations, relations.from_solver(rows)


@pytest.mark.parametrize("rref", [peers.sympy_rref, peers.rref_over_fraction_field],
                         ids=["rref_den", "fraction-field-fallback"])
def test_sympy_peer_agrees_with_solver(prop2l, rref):
    equations, ours = prop2l
    matrix, cols = peers.sympy_matrix(equations)
    theirs = peers.sympy_solution(rref(matrix), cols)
    assert relations.compare(ours, theirs) == []


def test_flint_peer_agrees_with_solver(prop2l, flint_program, tmp_path):
    equations, ours = prop2l
    cols = peers.write_flint_input(equations, tmp_path / "in.txt")
    subprocess.run([str(flint_program), str(tmp_path / "in.txt"), str(tmp_path / "out.txt")],
                   check=True)
    figures, theirs = peers.read_flint_output(tmp_path / "out.txt", cols)
    assert figures["rank"] == len(ours)
    assert relations.compare(ours, theirs) == []


def _first_pair(sol):
    """A pivot whose row has a term besides the pivot, and that term."""
    pivot = next(p for p in sorted(sol) if len(sol[p]) > 1)
    return pivot, next(k for k in sorted(sol[pivot]) if k != pivot)


def _scaled(sol):  # every row times its own factor in Z[d]: the same relations
    return {p: {k: poly_mul(c, [p % 5 + 1, -1, 2]) for k, c in row.items()} for p, row in sol.items()}


def _coefficient_changed(sol):
    pivot, k = _first_pair(sol)
    sol[pivot][k] = [sol[pivot][k][0] + 1] + sol[pivot][k][1:]
    return sol


def _term_dropped(sol):
    pivot, k = _first_pair(sol)
    del sol[pivot][k]
    return sol


def _term_added(sol):
    pivot, _ = _first_pair(sol)
    sol[pivot][max(max(r) for r in sol.values()) + 1] = [1]
    return sol


def _row_missing(sol):
    del sol[_first_pair(sol)[0]]
    return sol


def _pivot_coefficient_scaled(sol):  # the pivot alone scaled by d: another relation
    pivot, _ = _first_pair(sol)
    sol[pivot][pivot] = [0] + sol[pivot][pivot]
    return sol


@pytest.mark.parametrize(
    "change, agrees",
    [
        (_scaled, True),
        (_coefficient_changed, False),
        (_term_dropped, False),
        (_term_added, False),
        (_row_missing, False),
        (_pivot_coefficient_scaled, False),
    ],
    ids=lambda v: v.__name__.strip("_") if callable(v) else None,
)
def test_agreement_check_on_changed_solutions(prop2l, change, agrees):
    _, ours = prop2l
    theirs = change(copy.deepcopy(ours))
    assert (relations.compare(ours, theirs) == []) is agrees


@pytest.mark.parametrize(
    "ours, theirs, agrees",
    [
        # 2**64 is d evaluated at a fixed point 2**64: must still differ from d
        ({1: [1], 2: [0, 1]}, {1: [1], 2: [2**64]}, False),
        ({1: [1], 2: [0, 1]}, {1: [2**64], 2: [0, 2**64]}, True),
        ({1: [3, 1], 2: [-1]}, {1: [-9, 0, 1], 2: [3, -1]}, True),  # times (d - 3)
        ({1: [3, 1], 2: [-1]}, {1: [-9, 0, 1], 2: [-3, 1]}, False),
    ],
    ids=["huge-constant-vs-d", "huge-common-factor", "polynomial-factor", "sign-flipped"],
)
def test_same_relation_is_exact(ours, theirs, agrees):
    assert (relations.same_relation(ours, theirs, 1) is None) is agrees


@pytest.fixture(scope="module")
def quick_run(tmp_path_factory, flint_program):
    out = tmp_path_factory.mktemp("bench")
    code = run.main(["--quick", "--families", QUICK_FAMILIES, "--no-plot", "--out", str(out)])
    return code, json.loads((out / "results.json").read_text()), out


def test_quick_run_checks_both_peers(quick_run):
    code, results, out = quick_run
    assert code == 0 and results["problems"] == []
    assert [r["family"] for r in results["systems"]] == QUICK_FAMILIES.split(",")
    for rec in results["systems"]:
        for kind in ("sympy", "flint"):
            assert rec[kind]["agrees"] is True, (rec["family"], kind)
            assert rec[kind]["ratio"] > 0
    table = (out / "results.md").read_text()
    assert table.count("\n| prop2l |") == 1 and "sympy / ours" in table


def test_plot_of_quick_run(quick_run, tmp_path):
    pytest.importorskip("matplotlib")
    _, results, _ = quick_run
    report.plot(results, tmp_path / "plot.png")
    assert (tmp_path / "plot.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_run_fails_when_a_peer_disagrees(monkeypatch, flint_program, tmp_path):
    real_compare = run.compare

    def compare_perturbed(ours, theirs):
        return real_compare(ours, _coefficient_changed(copy.deepcopy(theirs)))

    monkeypatch.setattr(run, "compare", compare_perturbed)
    code = run.main(["--quick", "--families", "tadpole", "--peers", "flint", "--no-plot",
                     "--out", str(tmp_path)])
    results = json.loads((tmp_path / "results.json").read_text())
    assert code == 1
    assert results["systems"][0]["flint"]["agrees"] is False
    assert "flint disagrees" in results["problems"][0]
    assert "DISAGREES" in (tmp_path / "results.md").read_text()


def test_baseline_python_is_timed_and_checked(tmp_path):
    code = run.main(["--quick", "--families", "bubble", "--peers", "", "--no-plot",
                     "--baseline-python", sys.executable, "--out", str(tmp_path)])
    record = json.loads((tmp_path / "results.json").read_text())["systems"][0]
    assert code == 0
    assert record["baseline"]["agrees"] is True and record["baseline"]["solve_s"] > 0
    assert "| baseline s | baseline / ours |" in (tmp_path / "results.md").read_text()


@pytest.mark.parametrize(
    "history, n_next, limit, solves, skipped",
    [
        ([(100, 1.0)], 10_000, 1.0, 1, False),  # one size: nothing to extrapolate from
        ([(100, 0.01), (200, 0.1)], 10_000, 1.0, 1, False),  # too fast to extrapolate from
        ([(100, 1.0), (200, 4.0)], 400, 10.0, 1, False),  # predicted 16 s, within twice the limit
        ([(100, 1.0), (200, 4.0)], 800, 10.0, 1, True),  # predicted 64 s
        ([(100, 4.0), (200, 1.0)], 8000, 10.0, 1, True),  # faster at the larger size: linear, 40 s
        ([(100, 1.0), (200, 2.0)], 400, 10.0, 2, False),  # two solves of 4 s
        ([(100, 1.0), (200, 2.0)], 600, 10.0, 2, True),  # two solves of 6 s
    ],
    ids=["one-size", "too-fast", "within", "beyond", "noisy-decrease", "two-within", "two-beyond"],
)
def test_solver_is_skipped_where_predicted_too_slow(history, n_next, limit, solves, skipped):
    assert (run.skip_reason(history, n_next, limit, solves) is not None) is skipped


def test_flint_peer_is_skipped_when_dense_matrices_do_not_fit(flint_program, tmp_path):
    code = run.main(["--quick", "--families", "tadpole", "--peers", "flint", "--no-plot",
                     "--memory-limit-gb", "1e-6", "--out", str(tmp_path)])
    results = json.loads((tmp_path / "results.json").read_text())
    assert code == 0
    assert results["systems"][0]["flint"]["stopped"].startswith("dense matrices need")
    assert results["stops"]["tadpole"]["flint"]["size"] == 1


def test_demo_prints_masters_and_relations(capsys):
    from bench import demo

    assert demo.main(["--dots", "2", "--numerator-power", "1"]) == 0
    out, err = capsys.readouterr()
    assert "the targets need 2 master integrals (literature: 2):\n    I(1,1,1,1,0)\n    I(0,1,1,0,1)\n" in out
    assert "I(1,1,1,1,1) = -2*(d - 3)/(d - 4) * I(1,1,1,1,0)\n" in out
    assert "Back substitution: 100%" in err


def test_many_systems_bench_checks_every_run_against_the_serial_loop(tmp_path):
    # The smallest ladder, on the pool and on a LocalCluster, both forms, in
    # both orders of turns; each run's rows are checked against solve_ibps's
    # inside the bench. A second call takes the first one's ladder.
    out = tmp_path / "many.json"
    assert many.main(["--rounds", "2", "--min", "0", "--max", "0.003", "--out", str(out)]) == 0
    data = json.loads(out.read_text())
    assert data["ladder"] and set(data["median"]) >= {
        f"{form}_{where}_{what}" for form in ("data", "built") for where in ("pool", "dask")
        for what in ("s", "tail_s", "speedup")}
    assert len(data["rounds"]) == 2 and all("load_average_1min" in r and "data_pool_others" in r for r in data["rounds"])
    assert set(data["median_of_quiet"]) == {f"{form}_{where}_speedup" for form in ("data", "built") for where in ("pool", "dask")}
    again = tmp_path / "again.json"
    assert many.main(["--rounds", "1", "--no-dask", "--ladder", str(out), "--out", str(again)]) == 0
    assert json.loads(again.read_text())["ladder"] == data["ladder"]


@pytest.mark.parametrize("baseline_differs", [False, True], ids=["same", "baseline-differs"])
def test_relations_speed_checks_and_renders_its_tables(baseline_differs, monkeypatch, tmp_path):
    vacuum = "vacuum with one massive line, seeds (8, 0)"
    if baseline_differs:
        real = relations_speed.sympy_poly_relations

        def changed(problem, rows):
            out = real(problem, rows)
            target = next(t for t, terms in out.items() if terms)
            out[target] = {m: c + 1 for m, c in out[target].items()}
            return out

        monkeypatch.setattr(relations_speed, "sympy_poly_relations", changed)
    code = relations_speed.main(["--repeat", "1", "--systems", vacuum, "--out", str(tmp_path / "relations.json")])
    data = json.loads((tmp_path / "relations.json").read_text())
    assert code == int(baseline_differs) and bool(data["problems"]) is baseline_differs
    (record,) = data["systems"]
    assert record["system"] == vacuum and record["targets"] > 0 and record["terms"] > 0
    assert all(record[f"{m}_s"] > 0 and record[f"{m}_first_s"] > 0 for m in ("sympy_poly", "sympy", "integer"))
    tables = report.docs_table("relations", tmp_path) + report.docs_table("relations-first", tmp_path)
    assert tables.count(f"| {vacuum} |") == 2
def test_generation_bench_times_both_seedings_of_one_system_and_renders_them(tmp_path):
    # The bench stops where the core and the Python loop make different systems.
    assert generate.main(["--systems", "sunrise:2,1;bubble:3,0", "--runs", "1", "--out", str(tmp_path)]) == 0
    data = json.loads((tmp_path / "generate.json").read_text())
    assert [(r["system"], r["equations"]) for r in data["systems"]] == [("sunrise 2,1", 222), ("bubble 3,0", 20)]
    assert all(r[f"{how}_s"] > 0 for r in data["systems"] for how in ("core", "python", "solve"))
    assert "| sunrise (2, 1) | 222 |" in report.docs_table("generate", tmp_path)
def test_homogeneity_bench_compares_both_paths(tmp_path):
    out = tmp_path / "homogeneity.json"
    assert homogeneity.main(["--quick", "--out", str(out)]) == 0
    (case,) = json.loads(out.read_text())["cases"]
    assert case["same_relations"] and case["masters"] == 3
    assert case["homogeneous"]["points"] < case["full"]["points"]


def test_reconstruct_bench_uses_the_fewest_points_one_at_a_time(tmp_path):
    # Each shape's result is checked to be exact inside the bench.
    out = tmp_path / "reconstruct.json"
    assert reconstruct.main(["--quick", "--out", str(out)]) == 0
    shapes = json.loads(out.read_text())["shapes"]
    assert len(shapes) == len(reconstruct.QUICK)
    assert all(s["points"] == s["fewest"] < s["plain_cuyt_lee"] for s in shapes if s["batch"] == 1 and s["symbols"] > 1)
    assert all(s["fewest"] <= s["points"] <= s["fewest"] + s["batch"] for s in shapes)
    reduced = json.loads(out.read_text())["reduce"]
    assert [(r["family"], r["size"]) for r in reduced] == [("bubble, symbols s, msq", 3), ("bubble, symbols s", 5)]
    assert all(0 < r["reconstruction_share"] < 1 and r["points"] > 0 for r in reduced)
    assert "| bubble, symbols s | 5 |" in report.docs_table("reconstruct-reduce", tmp_path)
    assert "| 2 | 4/4 | 4/2 | 4 | rational | 1 |" in report.docs_table("reconstruct", tmp_path)


def test_symbolic_bench_quick_run_checks_sympy_against_ibpkit_and_renders_its_tables(tmp_path):
    out = tmp_path / "symbolic.json"
    assert symbolic.main(["--quick", "--out", str(out)]) == 0
    data = json.loads(out.read_text())
    assert data["problems"] == []
    assert [(r["family"], r["size"]) for r in data["systems"]] == [(f, 1) for f in symbolic.QUICK]
    for r in data["systems"]:
        one = r["ibpkit-1"]
        assert r["sympy"]["differences"] == [] and r["sympy_ratio"] > 0 and r["speedup"] > 0
        assert r["ibpkit-2"]["masters"] == one["masters"]
        assert len(one["masters"]) == r["known_masters"]
        assert one["points"] >= one["fewest_points_one_set_to_1"] and 0 < one["driver_share"] < 1
    assert report.docs_table("symbolic", tmp_path).count("\n| box 1 | 2, 1 |") == 1
    assert "| bubble1m (2, 0) |" in report.docs_table("symbolic-points", tmp_path)


class _ScaledAtEachPoint:
    """A symbolic problem whose systems at points hold each equation times a
    positive factor that depends on the point and the equation, as a system
    made integral without common factor does where its coefficients share one."""

    def __init__(self, problem):
        self.problem, self.symbols = problem, problem.symbols

    def at(self, values):
        numeric = self.problem.at(values)
        factor = sum(values.values())
        equations = [{k: [c * (1 + (factor + i) % 5) for c in cs] for k, cs in eq.items()}
                     for i, eq in enumerate(numeric.equations)]
        return dataclasses.replace(numeric, equations=equations)


@pytest.mark.parametrize("scaled", [False, True], ids=["as-generated", "scaled-at-each-point"])
@pytest.mark.parametrize("name", list(symbolic.TWO_SCALE))
def test_symbolic_equations_are_the_systems_at_a_fresh_point(name, scaled):
    problem = symbolic.problem(name, 1)
    equations = symbolic.symbolic_equations(_ScaledAtEachPoint(problem) if scaled else problem)
    for point in [(1009, 2003), (1000, 3000)]:  # the second: coefficients that share a factor there
        at = problem.at(dict(zip(problem.symbols, point)))
        evaluated = []
        for eq in equations:
            row = {}
            for k, poly in eq.items():
                coefficients = [0] * (1 + max(m[0] for m in poly))
                for (j, *powers), c in poly.items():
                    coefficients[j] += c * symbolic._monomial(point, tuple(powers))
                if any(coefficients):
                    row[k] = coefficients[:max(i for i, x in enumerate(coefficients) if x) + 1]
            content = math.gcd(*(int(c) for c in sum(row.values(), [])))  # > 0, the sign is the system's
            evaluated.append({k: [c / content for c in cs] for k, cs in row.items()})
        assert evaluated == at.equations


def _scaled_coefficient(relations):
    target = next(t for t, terms in relations.items() if any(m != t for m in terms))
    master = next(m for m in relations[target] if m != target)
    relations[target][master] = relations[target][master] * 2
    return relations


def _dropped_term(relations):
    target = next(t for t, terms in relations.items() if any(m != t for m in terms))
    del relations[target][next(m for m in relations[target] if m != target)]
    return relations


@pytest.fixture(scope="module")
def box_relations():
    """The box's smallest system, its relations from SymPy's rref (as SymPy expressions)."""
    problem = symbolic.problem("box", 1)
    _, theirs = symbolic.sympy_relations(problem, symbolic.symbolic_equations(problem))
    field = next(iter(next(iter(theirs.values())).values())).parent()
    return problem, theirs, {t: {m: field.to_sympy(c) for m, c in terms.items()} for t, terms in theirs.items()}


@pytest.mark.parametrize("change, same", [(lambda r: r, True), (_scaled_coefficient, False), (_dropped_term, False)],
                         ids=["same", "scaled-coefficient", "dropped-term"])
def test_symbolic_bench_finds_a_relation_that_differs(box_relations, change, same):
    problem, theirs, ours = box_relations
    assert (symbolic.differences(problem, change(copy.deepcopy(ours)), theirs) == []) is same


@pytest.mark.parametrize(
    "coefficient, set_to_one, fewest",
    [
        # plus the agreeing point and the reconstruction's own checks (2; 1 on the path with t = 1)
        ("(5 - d)/s", None, 3 + 3),  # components -1/s, 5/s: 1 + 3 - 1 unknowns
        ("(5 - d)/s", "t", 2 + 2),  # in s alone: 1 + 2 - 1
        ("(d*s**2 + t)/(d - 1)", None, 6 + 3),  # s**2 over 1: 6 + 1 - 1
        ("(4*d**2 - 32*d + 60)/(d*s*t**2 - 6*s*t**2)", None, 10 + 3),  # 1 over s*t**2: 1 + 10 - 1
    ],
)
def test_fewest_points_follow_the_degrees_of_the_worst_component(coefficient, set_to_one, fewest):
    relations = {(1, 1): {(1, 0): coefficient}}
    assert symbolic.fewest_points(relations, ("s", "t"), set_to_one=set_to_one) == fewest


@pytest.mark.parametrize("name, size", [("bubble", 2), ("prop2l", 1)])
def test_end_to_end_reduces_with_p2_symbolic_to_the_numeric_masters(name, size):
    symbolic_run = end_to_end._ibpkit_symbolic(name, size)
    assert sorted(symbolic_run["masters"]) == end_to_end._ibpkit(name, size)["masters"]
    assert symbolic_run["points"] > 0 and symbolic_run["total_s"] > symbolic_run["solves_s"] > 0



def test_end_to_end_merge_measures_the_columns_asked_for_and_keeps_the_rest(tmp_path):
    out = tmp_path / "end_to_end.json"
    kept = {"family": "tadpole", "size": 1, "known_masters": 1, "ibpkit": {"total_s": 9.0}}
    peer = {"total_s": 8.0, "residuals": [[1, 1]]}
    out.write_text(json.dumps({"measured": "before", "machine": {"cpu": "then"}, "peer": "symbolica 0",
                               "systems": [kept, {"family": "bubble", "size": 1, "symbolica": peer}]}))
    assert end_to_end.main(["--families", "bubble", "--kinds", "ibpkit", "--merge", "--out", str(out)]) == 0
    data = json.loads(out.read_text())
    assert data["measured"].startswith("before; ibpkit measured on ") and data["machine"] == {"cpu": "then"}
    tadpole, bubble = data["systems"]
    assert tadpole == kept and bubble["symbolica"] == peer and bubble["ibpkit"]["masters"] == [[1, 1]]
