"""ibpkit in layers: each module imports only modules of the layers below its own and uses no other module's private names."""

from __future__ import annotations

import ast
import importlib
import pkgutil
from pathlib import Path

import pytest

import ibpkit

PACKAGE = Path(ibpkit.__file__).parent

# Bottom up; a module imports only modules of the layers below its own.
LAYERS = [
    ["_data", "_linear", "_progress", "_tokens", "reconstruct"],  # plain data, Gauss-Jordan, progress bars, tokens, reconstruction
    ["invariants"],  # polynomials in the symbols of a family
    ["_homogeneity"],  # relations of symbols of mass dimension 2 from the ratios of the symbols
    ["equations", "momenta", "symanzik"],  # plain data and its FlintPoly forms; momenta; Symanzik polynomials
    ["results", "verify", "_relations"],  # result files; checks that rows are a reduction; relations read from rows
    ["_modular"],  # relations of targets modulo a prime at one value of d
    ["family"],
    ["_seeding"],  # the seeding in the core, fed by laporta
    ["problem"],  # a generated system and what its reduction says; saved and loaded as a result file
    ["laporta"],  # the seeding, which builds a problem of a family
    ["families"],
    ["solve"],
    ["_systems"],  # reduce_many's systems and the task a worker runs on one
    ["_store", "_pool", "_dask"],
    ["many"],
    ["reduction"],  # a problem with symbols reduced by reconstruction from points
    ["__init__"],
]
RANK = {module: rank for rank, layer in enumerate(LAYERS) for module in layer}

# The imports that go up, each made only when a function runs (or for the type
# checker alone), never when the module is imported.
UPWARD = {
    ("family", "laporta"): "Family.generate hands its work to Laporta generation",
    ("family", "problem"): "the type that Family.generate returns, for the type checker",
}


def _modules() -> list[str]:
    return ["__init__"] + [info.name for info in pkgutil.iter_modules([str(PACKAGE)])]


def _sources() -> dict[str, str]:
    return {module: (PACKAGE / f"{module}.py").read_text() for module in _modules()}


def _imports(tree: ast.Module) -> list[tuple[str, list[str], bool]]:
    """(ibpkit module, names taken from it, made when the module is imported) of every import."""
    out = []

    def visit(node: ast.AST, at_import: bool) -> None:
        for child in ast.iter_child_nodes(node):
            top = at_import
            if isinstance(child, (ast.FunctionDef, ast.AsyncFunctionDef, ast.Lambda)):
                top = False
            elif isinstance(child, ast.If) and "TYPE_CHECKING" in ast.unparse(child.test):
                top = False
            if isinstance(child, ast.ImportFrom):
                names = [alias.name for alias in child.names]
                if child.level == 1 and child.module:
                    out.append((child.module, names, top))
                elif child.level == 1:  # from . import x
                    out.extend((name, [], top) for name in names)
                elif child.module and child.module.split(".")[0] == "ibpkit":
                    parts = child.module.split(".")
                    out.append((parts[1] if len(parts) > 1 else "__init__", names, top))
            elif isinstance(child, ast.Import):
                for alias in child.names:
                    parts = alias.name.split(".")
                    if parts[0] == "ibpkit":
                        out.append((parts[1] if len(parts) > 1 else "__init__", [], top))
            visit(child, top)

    visit(tree, True)
    return out


def _private_names(tree: ast.Module) -> set[str]:
    """The private names a module defines: functions, classes, methods, variables, arguments, its own attributes."""
    names = set()
    for node in ast.walk(tree):
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
            names.add(node.name)
        elif isinstance(node, ast.Name) and isinstance(node.ctx, ast.Store):
            names.add(node.id)
        elif (isinstance(node, ast.Attribute) and isinstance(node.ctx, ast.Store)
              and isinstance(node.value, ast.Name) and node.value.id in ("self", "cls")):
            names.add(node.attr)
        elif isinstance(node, ast.arg):
            names.add(node.arg)
    return {n for n in names if n.startswith("_") and not n.endswith("__")}


def _faults(sources: dict[str, str]) -> list[str]:
    """What breaks the layering in these module sources: an import of a module not below, a private name of another."""
    trees = {module: ast.parse(text, filename=f"{module}.py") for module, text in sources.items()}
    private = {module: _private_names(tree) for module, tree in trees.items()}
    faults = []
    for module, tree in trees.items():
        for imported, names, at_import in _imports(tree):
            if imported not in RANK:
                faults.append(f"{module} imports {imported}, which is in no layer")
            elif RANK[imported] >= RANK[module] and ((module, imported) not in UPWARD or at_import):
                faults.append(f"{module} imports {imported}, of a layer not below it")
            taken = [name for name in names if name.startswith("_")]
            if taken:
                faults.append(f"{module} imports the private {', '.join(taken)} of {imported}")
        elsewhere = set().union(*(names for m, names in private.items() if m != module)) - private[module]
        for node in ast.walk(tree):
            if (isinstance(node, ast.Attribute) and node.attr in elsewhere
                    and not (isinstance(node.value, ast.Name) and node.value.id == "ibp_solver")):
                faults.append(f"{module}, line {node.lineno}: {ast.unparse(node)} is another module's private name")
    return faults


def test_every_module_is_in_a_layer_and_imports_alone():
    assert sorted(_modules()) == sorted(RANK)
    for module in _modules():
        importlib.import_module("ibpkit" if module == "__init__" else f"ibpkit.{module}")


def test_modules_import_only_below_and_use_no_other_modules_private_names():
    assert _faults(_sources()) == []


@pytest.mark.parametrize(
    "sources, fault",
    [
        ({"family": "from .laporta import generate\n"}, "family imports laporta, of a layer not below it"),
        ({"family": "import ibpkit.laporta\n"}, "family imports laporta, of a layer not below it"),
        ({"equations": "def f():\n    from . import verify\n"}, "equations imports verify, of a layer not below"),
        ({"solve": "from ._nowhere import x\n"}, "solve imports _nowhere, which is in no layer"),
        ({"many": "from .solve import _threads_value\n"}, "many imports the private _threads_value of solve"),
        ({"family": "class Family:\n    def __init__(self):\n        self._spmap = {}\n",
          "laporta": "def ops(fam):\n    fam._ops = 1\n    return fam._spmap\n"},
         "laporta, line 3: fam._spmap is another module's private name"),
        ({"family": "class Family:\n    def __init__(self):\n        self._ops = None\n",
          "laporta": "def ops(fam):\n    fam._ops = []\n"},
         "laporta, line 2: fam._ops is another module's private name"),
    ],
)
def test_the_faults_of_the_old_layout_are_found(sources, fault):
    assert any(f.startswith(fault) for f in _faults(sources)), _faults(sources)
