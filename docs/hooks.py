"""MkDocs hooks of the documentation site.

A page asks for a table of measurements with a line of its own,
``<!-- bench: NAME -->``; the table is rendered at build time by
``bench.report.docs_table`` from the JSON files of ``bench/results/``, so a
figure is written down in one place only.  The benchmark's plot is taken
into the site from the same folder.
"""

from __future__ import annotations

import re
import sys
from pathlib import Path

from mkdocs.structure.files import File, Files

ROOT = Path(__file__).resolve().parent.parent
RESULTS = ROOT / "bench" / "results"
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))

from bench import report  # noqa: E402

MARKER = re.compile(r"^<!-- bench: ([a-z-]+) -->$", re.MULTILINE)


def on_files(files: Files, config) -> Files:  # noqa: ANN001
    files.append(File.generated(config, "bench/results.png", abs_src_path=str(RESULTS / "results.png")))
    return files


def on_page_markdown(markdown: str, page, config, files) -> str:  # noqa: ANN001
    return MARKER.sub(lambda m: report.docs_table(m.group(1), RESULTS), markdown)
