"""The installed type stubs against the compiled module.

stubtest (run by ``make test``) checks that the stubs and the module name the
same objects, but it cannot see the parameters of pybind11 functions, which
carry their signatures only in their docstrings.  These tests read those
signatures and hold the stubs to them, and check that mypy rejects mistakes
that the module rejects at run time.
"""

from __future__ import annotations

import ast
import re
import runpy
from pathlib import Path

import pytest

import ibp_solver

HERE = Path(__file__).parent
FUNCTIONS = ["ibps_to_blocks", "replace_sint", "gauss_fwd_elim", "gauss_bwd_elim", "solve_ibps"]
METHODS = ["__init__", "__repr__", "__str__", "get_coeffs"]


@pytest.fixture(scope="module")
def stub() -> ast.Module:
    # The wheel installs the stub-only package beside the extension module.
    path = Path(ibp_solver.__file__).parent / "ibp_solver-stubs" / "__init__.pyi"
    assert path.is_file(), f"the stubs are not installed beside the module: {path}"
    return ast.parse(path.read_text())


def _split_top_level(text: str) -> list[str]:
    parts, depth, start = [], 0, 0
    for i, ch in enumerate(text):
        if ch == "[":
            depth += 1
        elif ch == "]":
            depth -= 1
        elif ch == "," and depth == 0:
            parts.append(text[start:i])
            start = i + 1
    if text[start:].strip():
        parts.append(text[start:])
    return [p.strip() for p in parts]


def _norm(type_text: str) -> str:
    """A type in a form shared by pybind11's text and the stubs.

    Both integer spellings mean a C integer argument; a result list is the
    same whether or not the element type is given.
    """
    t = re.sub(r"\b(collections\.abc|typing|ibp_solver)\.", "", type_text)
    t = t.replace(" ", "").replace("SupportsInt|SupportsIndex", "int")
    return re.sub(r"\bSupportsIndex\b", "int", t)


# One parameter: (name or None when positional-only, type, default text or None).
Param = tuple[str | None, str, str | None]


def _runtime_signatures(obj: object, name: str) -> list[tuple[list[Param], str]]:
    """The signatures pybind11 wrote into obj's docstring, overloads in order."""
    doc = obj.__doc__ or ""
    pattern = rf"^(?:\d+\. )?{re.escape(name)}\((.*)\) -> (.+)$"
    sigs = []
    for params_text, ret in re.findall(pattern, doc, flags=re.M):
        params: list[Param] = []
        for p in _split_top_level(params_text):
            m = re.fullmatch(r"(\w+): (.+?)(?: = (.+))?", p)
            assert m, p
            pname, ptype, default = m.groups()
            if pname == "self":
                continue
            params.append((None if re.fullmatch(r"arg\d+", pname) else pname, _norm(ptype), default))
        sigs.append((params, _norm(ret)))
    return sigs


def _aliases(stub: ast.Module) -> dict[str, str]:
    return {
        node.target.id: ast.unparse(node.value)
        for node in stub.body
        if isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name)
    }


def _expand(text: str, aliases: dict[str, str]) -> str:
    for _ in range(len(aliases) + 1):
        text = re.sub(r"\b_\w+\b", lambda m: aliases.get(m.group(0), m.group(0)), text)
    return text


def _stub_signatures(stub: ast.Module, scope: str | None, name: str) -> list[tuple[list[Param], str]]:
    body = stub.body
    if scope is not None:
        (cls,) = [n for n in body if isinstance(n, ast.ClassDef) and n.name == scope]
        body = cls.body
    aliases = _aliases(stub)
    sigs = []
    for fn in body:
        if not (isinstance(fn, ast.FunctionDef) and fn.name == name):
            continue
        args = fn.args
        assert not (args.vararg or args.kwarg or args.kwonlyargs), f"{name} takes extra arguments"
        positional = args.posonlyargs + args.args
        defaults: list[ast.expr | None] = [None] * (len(positional) - len(args.defaults))
        defaults += args.defaults
        params: list[Param] = []
        for i, (arg, default) in enumerate(zip(positional, defaults)):
            if scope is not None and i == 0:
                continue  # self
            assert arg.annotation is not None, f"{name}: {arg.arg} has no type"
            params.append((
                None if arg in args.posonlyargs else arg.arg,
                _norm(_expand(ast.unparse(arg.annotation), aliases)),
                None if default is None else ast.unparse(default),
            ))
        assert fn.returns is not None, f"{name} has no result type"
        sigs.append((params, _norm(_expand(ast.unparse(fn.returns), aliases))))
    return sigs


def _assert_same(stub_sigs: list, runtime_sigs: list) -> None:
    assert len(stub_sigs) == len(runtime_sigs), "number of overloads differs"
    for (s_params, s_ret), (r_params, r_ret) in zip(stub_sigs, runtime_sigs):
        assert s_params == r_params
        # pybind11 prints a py::list result as a bare "list".
        assert s_ret == r_ret or (r_ret == "list" and s_ret.startswith("list["))


@pytest.mark.parametrize("name", FUNCTIONS)
def test_function_signature_matches_module(stub: ast.Module, name: str) -> None:
    runtime = _runtime_signatures(getattr(ibp_solver, name), name)
    assert runtime, f"no signature found in the docstring of {name}"
    _assert_same(_stub_signatures(stub, None, name), runtime)


@pytest.mark.parametrize("name", METHODS)
def test_flintpoly_signature_matches_module(stub: ast.Module, name: str) -> None:
    runtime = _runtime_signatures(getattr(ibp_solver.FlintPoly, name), name)
    assert runtime, f"no signature found in the docstring of FlintPoly.{name}"
    _assert_same(_stub_signatures(stub, "FlintPoly", name), runtime)


def test_example_program_runs(capsys: pytest.CaptureFixture[str]) -> None:
    runpy.run_path(str(HERE / "example.py"), run_name="__main__")
    assert capsys.readouterr().out.splitlines() == [
        "2 2 [-2]",
        "2 3 [-2, 1]",
        "1 1 [8]",
        "1 3 [-8, 6, -1]",
    ]


# ---- calls the stubs reject ------------------------------------------------

REJECTED = HERE / "rejected.py"
_TAG = re.compile(r"^(?P<code>.+?)  # E: (?P<error>[\w-]+)$")


def _rejected_lines() -> list[tuple[int, str, str]]:
    lines = REJECTED.read_text().splitlines()
    return [
        (no, m["code"], m["error"])
        for no, line in enumerate(lines, start=1)
        if (m := _TAG.match(line))
    ]


@pytest.fixture(scope="module")
def mypy_errors(tmp_path_factory: pytest.TempPathFactory) -> dict[int, set[str]]:
    api = pytest.importorskip("mypy.api")
    cache = tmp_path_factory.mktemp("mypy-cache")
    out, err, _ = api.run(["--strict", "--cache-dir", str(cache), "--no-pretty", str(REJECTED)])
    assert not err, err
    errors: dict[int, set[str]] = {}
    for m in re.finditer(r"^.+?:(\d+): error: .*\[([\w-]+)\]$", out, flags=re.M):
        errors.setdefault(int(m[1]), set()).add(m[2])
    return errors


def test_mypy_reports_nothing_untagged(mypy_errors: dict[int, set[str]]) -> None:
    tagged = {no for no, _, _ in _rejected_lines()}
    assert set(mypy_errors) == tagged


@pytest.mark.parametrize(
    ("line", "code", "error"), _rejected_lines(), ids=[code for _, code, _ in _rejected_lines()]
)
def test_mypy_rejects_what_the_module_rejects(
    mypy_errors: dict[int, set[str]], line: int, code: str, error: str
) -> None:
    assert error in mypy_errors.get(line, set()), f"mypy accepts line {line}: {code}"
    scene: dict[str, object] = {}
    first_tagged = min(no for no, _, _ in _rejected_lines())
    exec("\n".join(REJECTED.read_text().splitlines()[: first_tagged - 1]), scene)
    with pytest.raises(TypeError):
        exec(code, scene)
