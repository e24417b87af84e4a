"""Bad input never crashes the interpreter.

tests/fuzz_worker.py calls every function and constructor with wrong types,
out-of-range integers, floats, None, strings, wrong shapes, huge and deeply
nested containers, odd sequences and mappings and FlintPoly subclasses.  It
runs in a subprocess: a crash there fails this test with the worker's report
and the faulthandler traceback instead of ending the test run.
"""

import pathlib
import subprocess
import sys

WORKER = pathlib.Path(__file__).with_name("fuzz_worker.py")
SEED = 20261215
ROUNDS = 60


def test_every_call_returns_or_raises():
    proc = subprocess.run(
        [sys.executable, "-X", "faulthandler", str(WORKER), str(SEED), str(ROUNDS)],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, timeout=600)
    assert proc.returncode == 0, f"worker exit status {proc.returncode}\n{proc.stderr}"
    assert "failures: 0" in proc.stderr
