"""Marks the slow tests: whole files whose tests start kernels, clusters,
process pools, long reductions or sanitizer-scale sweeps.  `make check`
runs the rest against an incremental build; `make test` runs everything."""

from pathlib import Path

import pytest

SLOW_FILES = {
    "test_bench.py", "test_console.py", "test_fuzz.py", "test_heap.py", "test_interrupt.py", "test_leaks.py",
    "test_many.py", "test_memory.py", "test_notebook.py", "test_parallel.py", "test_reduce_runs.py", "test_scale.py",
    "test_symbolic.py",
}


def pytest_collection_modifyitems(config: pytest.Config, items: list[pytest.Item]) -> None:
    for item in items:
        if Path(str(item.fspath)).name in SLOW_FILES:
            item.add_marker(pytest.mark.slow)
