"""The module entry, the registered names and the conversion rules at the boundary."""

import glob
import os
import subprocess
import sys

import pytest

import ibp_solver
from ibp_solver import FlintPoly, gauss_bwd_elim, gauss_fwd_elim, ibps_to_blocks, replace_sint, solve_ibps
from helpers import eq, expected, plain, polys_in


def test_module_doc_and_names():
    assert ibp_solver.__doc__ == "Symbolic IBP solver"
    for name in ["FlintPoly", "ibps_to_blocks", "replace_sint", "gauss_fwd_elim", "gauss_bwd_elim", "solve_ibps"]:
        assert hasattr(ibp_solver, name)


@pytest.mark.parametrize(
    "func, signature, text",
    [
        (ibps_to_blocks, "ibps_to_blocks(arg0: ", "Groups IBP equations"),
        (replace_sint, "replace_sint(arg0: ", "Replaces variables in the system"),
        (gauss_fwd_elim, "gauss_fwd_elim(blocked_ibps: ", "Forward elimination of Gauss"),
        (gauss_bwd_elim, "gauss_bwd_elim(fwd_ibps: ", "Back substitution of Gauss"),
        (solve_ibps, "solve_ibps(ibps: ", "Performs the entire process of solving IBP equations"),
    ],
    ids=lambda v: getattr(v, "__name__", None),
)
def test_function_docstrings(func, signature, text):
    doc = func.__doc__
    assert doc.startswith(signature)
    assert doc.rstrip().endswith(text)
    if func in (gauss_fwd_elim, gauss_bwd_elim, solve_ibps):
        assert "verbose: bool = True" in doc


def _other_minor_pythons():
    found = []
    for pattern in ["/usr/bin/python3.[0-9]*", "/root/.pyenv/versions/3.*/bin/python3.[0-9]*"]:
        for path in sorted(glob.glob(pattern)):
            base = os.path.basename(path)
            minor = base.removeprefix("python3.")
            # Older interpreters lack symbols the module links against, so the
            # loader fails before the module's own check can run; newer ones may too.
            if minor.isdigit() and int(minor) > 11 and os.access(path, os.X_OK):
                found.append(path)
    return found


def test_import_refused_by_another_interpreter_version():
    others = _other_minor_pythons()
    if not others:
        pytest.skip("no Python newer than 3.11 (3.12, 3.13, ...) is installed on this machine")
    code = (
        "import importlib.util, sys\n"
        "spec = importlib.util.spec_from_file_location('ibp_solver', sys.argv[1])\n"
        "try:\n"
        "    importlib.util.module_from_spec(spec)\n"
        "except ImportError as e:\n"
        "    expected = ('Python version mismatch: module was compiled for Python 3.11, '\n"
        "                'but the interpreter version is incompatible: ' + sys.version + '.')\n"
        "    print('OK' if str(e) == expected else 'WRONG MESSAGE: ' + str(e))\n"
        "else:\n"
        "    print('IMPORTED')\n"
    )
    checked = []
    for python in others:
        out = subprocess.run([python, "-c", code, ibp_solver.__file__], capture_output=True, text=True, timeout=60)
        if "undefined symbol" in out.stdout:
            continue  # the dynamic loader refused the file before the module ran
        assert out.stdout.strip() == "OK", (python, out.stdout, out.stderr)
        checked.append(python)
    if not checked:
        pytest.skip(f"every other interpreter found ({others}) fails to load the file at all")


A = {1: 1, 2: 1}
B = {1: 1, 3: 1}


def test_sequences_and_pairs_accepted_in_any_form():
    as_tuple = ibps_to_blocks((eq(A), eq(B)))
    assert plain(as_tuple) == expected([(1, [A, B])])
    blocks_as_lists = [[1, (eq(A), eq(B))]]
    assert plain(gauss_fwd_elim(blocks_as_lists, False)) == expected([(2, {2: -1, 3: 1}), (1, A)])
    rows_as_lists = [[3, eq({3: 1, 5: 1})], (2, eq({2: 1, 3: 1}))]
    assert plain(gauss_bwd_elim(rows_as_lists, verbose=False)) == expected([(3, {3: 1, 5: 1}), (2, {2: 1, 5: -1})])


@pytest.mark.parametrize(
    "call",
    [
        lambda: ibps_to_blocks([{2**31: FlintPoly(1)}]),
        lambda: ibps_to_blocks([{1.0: FlintPoly(1)}]),
        lambda: ibps_to_blocks([{1: None}]),
        lambda: ibps_to_blocks([{1: 1}]),
        lambda: ibps_to_blocks("abc"),
        lambda: ibps_to_blocks([{1: FlintPoly(1)}], []),
        lambda: ibps_to_blocks(ibps=[]),
        lambda: replace_sint(1, ibps=[]),
        lambda: replace_sint(s=1, ibps=[]),
        lambda: replace_sint(2**31, []),
        lambda: replace_sint([]),
        lambda: gauss_fwd_elim([(1, [eq(A)], 2)]),
        lambda: gauss_fwd_elim([(1,)]),
        lambda: gauss_bwd_elim([(1, eq(A), None)]),
        lambda: gauss_fwd_elim([], verbose="yes"),
        lambda: solve_ibps([], False, True),
        lambda: solve_ibps([], verbos=False),
        lambda: solve_ibps(),
    ],
    ids=[
        "key-2**31", "float-key", "None-value", "int-value", "str-system", "extra-arg",
        "kw-ibps_to_blocks", "kw-replace_sint", "kw-both", "s-2**31", "missing-arg",
        "three-item-block", "one-item-block", "three-item-row", "verbose-str", "extra-positional",
        "unknown-keyword", "no-args",
    ],
)
def test_arguments_that_do_not_convert_raise_type_error(call, capfd):
    with pytest.raises(TypeError):
        call()
    assert capfd.readouterr().out == ""


def test_positional_calls_and_verbose_none(capfd):
    assert ibps_to_blocks([]) == []
    assert replace_sint(1, []) == []
    assert solve_ibps([], None) == []
    assert gauss_fwd_elim(blocked_ibps=[], verbose=False) == []
    assert capfd.readouterr().out == ""


def test_keys_come_back_ascending_and_results_are_new_objects():
    unordered = {9: FlintPoly(1), -3: FlintPoly([0, 1]), 4: FlintPoly(2)}
    caller = [unordered, {5: FlintPoly(7)}]
    before = plain(caller)
    before_ids = {id(p) for p in polys_in(caller)}
    results = [
        ibps_to_blocks(caller),
        replace_sint(100, [{}] + caller),
        gauss_fwd_elim([(0, caller)], False),
        gauss_bwd_elim([(k, e) for k, e in zip([-3, 5], caller)], False),
        solve_ibps(caller, False),
    ]
    for result in results:
        out = list(polys_in(result))
        assert out and not {id(p) for p in out} & before_ids
        assert all(type(p) is FlintPoly for p in out)
    assert list(results[0][1][1][0]) == [-3, 4, 9]
    assert list(results[1][0]) == [-3, 4, 9]
    assert plain(caller) == before
    assert list(caller[0]) == [9, -3, 4]


def test_subclass_coefficients_accepted_and_mappings_converted():
    class Coefficient(FlintPoly):
        pass

    from types import MappingProxyType

    system = [MappingProxyType({1: Coefficient(1), 2: Coefficient([0, 1])})]
    (row,) = solve_ibps(system, False)
    assert plain(row) == expected((1, {1: 1, 2: [0, 1]}))
    assert type(row[1][1]) is FlintPoly


class _Dict(dict):
    pass


class _Key(int):
    pass


@pytest.mark.parametrize(
    "shape",
    [
        lambda eqs: eqs,
        lambda eqs: tuple(eqs),
        lambda eqs: eqs[:-1] + [_Dict(eqs[-1])],
        lambda eqs: [dict(reversed(list(e.items()))) for e in eqs],
        lambda eqs: eqs[:-1] + [{_Key(k): v for k, v in eqs[-1].items()}],
    ],
    ids=["list-of-dicts", "tuple", "dict-subclass-last", "keys-descending", "int-subclass-keys"],
)
def test_every_container_shape_gives_the_same_result(shape):
    system = [
        {2**31 - 1: FlintPoly(1), -(2**31): FlintPoly([1, 1]), 0: FlintPoly(3)},
        {0: FlintPoly(2), 5: FlintPoly([0, 2])},
        {-(2**31): FlintPoly([2, 2]), 5: FlintPoly(1), 7: FlintPoly(-1)},
    ]
    want = plain(solve_ibps(system, False))
    assert plain(solve_ibps(shape(system), False)) == want
    assert plain(ibps_to_blocks(shape(system))) == plain(ibps_to_blocks(system))
    assert plain(replace_sint(0, shape(system))) == plain(replace_sint(0, system))


@pytest.mark.parametrize("key", [2**31, -(2**31) - 1, 2**64])
def test_keys_beyond_int_refused_after_valid_equations(key):
    system = [{1: FlintPoly(1)}, {key: FlintPoly(1)}]
    with pytest.raises(TypeError):
        solve_ibps(system, False)
