"""ibpkit: the companion package of ibp_solver, in pure Python.

- ``ibpkit.equations``: equations and results as plain data
  (``{index: [c0, c1, ...]}`` of Python ints) and their FlintPoly forms;
- ``ibpkit.Family``: a Feynman-integral family written as strings
  (``"(l1 - p)^2"``); ``Family.generate`` seeds its IBP system (a
  ``Problem``), whose ``masters`` and ``relations`` read a reduction;
- ``ibpkit.families``: the five built-in families, defined the same way;
- ``ibpkit.solve``: one reduction in plain data, with live progress bars;
- ``ibpkit.verify``: checks that rows are a reduction of their equations
  (modulo a random prime at a random d), in a fraction of a solve's time;
- ``ibpkit.reduce_many``: many systems on a local process pool or a Dask
  cluster, saved as they finish (``ibpkit.results``) so that a rerun resumes;
- ``ibpkit.reduce``: a problem whose family has symbols (``s``, ``msq``)
  reduced exactly, by solves at points and reconstruction
  (``ibpkit.reconstruct``), its relations rational in d and the symbols.
- ``ibpkit.heap``: what the core's numbers and rows live on (mimalloc where
  its library is installed).
"""

from __future__ import annotations

from .equations import (
    Equation,
    EquationsIn,
    Row,
    check_equations,
    from_flint,
    rows_from_flint,
    rows_to_flint,
    to_flint,
)
from .family import Family
from .many import ResultFileWarning, SystemsFailed, WorkerDied, reduce_many
from .problem import Problem, SymbolicProblem
from .reconstruct import ReconstructionError
from .reduction import Reduction, reduce
from .results import ResultFileError
from .solve import heap, solve
from .verify import Verification, VerificationError, verify

__all__ = [
    "Equation",
    "EquationsIn",
    "Family",
    "Problem",
    "Reduction",
    "ReconstructionError",
    "ResultFileError",
    "ResultFileWarning",
    "Row",
    "SymbolicProblem",
    "SystemsFailed",
    "Verification",
    "VerificationError",
    "WorkerDied",
    "check_equations",
    "from_flint",
    "heap",
    "reduce",
    "reduce_many",
    "rows_from_flint",
    "rows_to_flint",
    "solve",
    "to_flint",
    "verify",
]
