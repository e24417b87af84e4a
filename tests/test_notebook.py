"""The example notebook, run by a real Jupyter kernel, and progress bars that
reach a notebook while the solve runs, not after it."""

import base64
import datetime
import os
import subprocess
import time
from pathlib import Path

import pytest

pytest.importorskip("ipykernel")
pytest.importorskip("ipywidgets")
pytest.importorskip("tqdm")

ROOT = Path(__file__).resolve().parent.parent


def _kernel_env():
    # ipykernel leaves fd 1 alone under pytest (PYTEST_CURRENT_TEST); a
    # notebook's kernel takes it over.  The kernel imports ibpkit from here.
    env = {k: v for k, v in os.environ.items() if k != "PYTEST_CURRENT_TEST"}
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(ROOT), str(ROOT / "tests"), env.get("PYTHONPATH")]))
    return env


def test_example_notebook_runs_and_shows_masters_relations_and_a_plot(tmp_path):
    nbformat = pytest.importorskip("nbformat")
    nbclient = pytest.importorskip("nbclient")
    pytest.importorskip("matplotlib")
    nb = nbformat.read(ROOT / "examples" / "family.ipynb", as_version=4)
    assert all(not c.get("outputs") for c in nb.cells if c.cell_type == "code")  # kept without outputs
    client = nbclient.NotebookClient(nb, timeout=600, kernel_name="python3",
                                     resources={"metadata": {"path": str(tmp_path)}})
    client.execute(env=_kernel_env())
    outputs = [o for c in nb.cells if c.cell_type == "code" for o in c.outputs]
    assert not [o for o in outputs if o.output_type == "error" or o.get("name") == "stderr"]
    text = "".join(o.get("text", "") + o.get("data", {}).get("text/plain", "") for o in outputs)
    assert "5713 equations in 2196 integrals; 231 targets; 4 symmetry permutations" in text
    assert "['I(1,1,1,1,0)', 'I(0,1,1,0,1)']" in text
    assert "I(1,1,1,1,0) x -2*(d - 3)/(d - 4)\nI(0,1,1,0,1) x 2*(3*d - 10)*(3*d - 8)/(d - 4)**2\n" in text
    bars = [o for o in outputs if "application/vnd.jupyter.widget-view+json" in o.get("data", {})]
    assert [b.data["text/plain"].split(":")[0] for b in bars] == ["Forward elimination", "Back substitution"]
    (png,) = [o.data["image/png"] for o in outputs if "image/png" in o.get("data", {})]
    assert base64.b64decode(png).startswith(b"\x89PNG") and len(png) > 10000


LIVE = """\
import time
import ibpkit
from stress_systems import random_system
equations = ibpkit.from_flint(random_system(1, 68, 78, degree=2))  # about 2.5 s
started = time.time()
rows = ibpkit.solve(equations, progress=True)
solved = time.time()
print("times", started, solved, flush=True)
"""


def test_progress_reaches_the_notebook_while_the_solve_runs():
    manager = pytest.importorskip("jupyter_client.manager")
    km, kc = manager.start_new_kernel(kernel_name="python3", startup_timeout=300, env=_kernel_env(),
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        msg_id = kc.execute(LIVE)
        arrived = []
        deadline = time.monotonic() + 600
        while True:
            assert time.monotonic() < deadline, "no reply from the kernel"
            msg = kc.get_iopub_msg(timeout=max(1, deadline - time.monotonic()))
            if msg["parent_header"].get("msg_id") != msg_id:
                continue
            arrived.append(msg)
            kind, content = msg["msg_type"], msg["content"]
            if kind == "error":
                pytest.fail("\n".join(content["traceback"]))
            if kind == "status" and content["execution_state"] == "idle":
                break
        reply = kc.get_shell_msg(timeout=60)
        assert reply["content"]["status"] == "ok"
    finally:
        kc.stop_channels()
        km.shutdown_kernel(now=True)

    # When each message was made, by the kernel's clock (the header's date):
    # what matters is whether the kernel sent the bar's moves while the solve
    # ran, not when this process, busy or not, got round to reading them.
    def made(msg):
        date = msg["header"]["date"]
        if isinstance(date, str):
            date = datetime.datetime.fromisoformat(date.replace("Z", "+00:00"))
        return date.timestamp()

    (times,) = [m["content"]["text"].split() for m in arrived
                if m["msg_type"] == "stream" and m["content"]["text"].startswith("times")]
    started, solved = float(times[1]), float(times[2])
    # The bars are widgets: each move is a comm message setting the number
    # of a progress widget (its label, an HTML widget, takes text).
    values = [(made(m), m["content"]["data"]["state"]["value"]) for m in arrived
              if m["msg_type"] == "comm_msg" and "value" in m["content"]["data"].get("state", {})]
    values = [(t, v) for t, v in values if type(v) in (int, float)]
    during = [t for t, v in values if started < t < solved and v > 0]
    assert len(during) >= 3, [round(t - started, 2) for t, _ in values]
