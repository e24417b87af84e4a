"""Bad input never crashes the interpreter.

tests/fuzz_worker.py calls every function and constructor with wrong types,
out-of-range integers, floats, None, strings, wrong shapes, huge and deeply
nested containers, odd sequences and mappings and FlintPoly subclasses.  It
runs in a subprocess: a crash there fails this test with the worker's report
and the faulthandler traceback instead of ending the test run.
"""

import os
import pathlib
import subprocess
import sys

import pytest

WORKER = pathlib.Path(__file__).with_name("fuzz_worker.py")
SEED = 20261215
ROUNDS = 60


# Python's debug allocator fills freed memory, so that a read of an object
# freed during a conversion (a key's __index__ emptying the dict being read)
# fails loudly instead of reading stale data.
@pytest.mark.parametrize("allocator", ["default", "debug"])
def test_every_call_returns_or_raises(allocator):
    env = dict(os.environ)
    if allocator == "debug":
        env["PYTHONMALLOC"] = "debug"
    proc = subprocess.run(
        [sys.executable, "-X", "faulthandler", str(WORKER), str(SEED), str(ROUNDS)],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, timeout=600, env=env)
    assert proc.returncode == 0, f"worker exit status {proc.returncode}\n{proc.stderr}"
    assert "failures: 0" in proc.stderr
