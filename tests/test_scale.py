"""A million terms: conversion, grouping and the solve stay near linear.

tests/scale_run.py builds a system of 1,001,000 terms whose reduction is
cheap, runs ibps_to_blocks, both phases and solve_ibps on it and checks every
reduced row against its known form.  It runs in a subprocess so that its
memory is returned at once; the time limit only catches work that grows with
the square of the input (such a run would take hours), it is no benchmark:
run the script itself for the figures.
"""

import pathlib
import subprocess
import sys

SCRIPT = pathlib.Path(__file__).with_name("scale_run.py")


def test_million_term_system_is_reduced_exactly():
    proc = subprocess.run([sys.executable, str(SCRIPT), "91000"], capture_output=True, text=True,
                          timeout=300)
    assert proc.returncode == 0, proc.stderr
    assert "1001000 terms" in proc.stdout
