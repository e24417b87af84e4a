"""Progress shown as tqdm bars or handed to the caller's function.

A report of one call is ``(phase, done, total)``; ``Bars`` turns the reports
of one call into one bar per phase.  ``Tally`` counts the systems of
``reduce_many`` as they are done, on a bar or for the caller's function.
"""

from __future__ import annotations

import importlib
from collections.abc import Callable
from typing import Any

Progress = Callable[[str, int, int], object]


def tqdm_class(missing: str) -> Any:
    """tqdm.auto's bar (widgets in a notebook, text in a terminal); ImportError
    with the message ``missing`` where tqdm is not installed."""
    try:
        return importlib.import_module("tqdm.auto").tqdm
    except ImportError as e:
        raise ImportError(missing) from e


def sink(progress: object) -> Callable[[str, int, int], object] | None:
    """What a ``progress`` argument asks for: None (nothing), Bars (True) or the caller's function."""
    if progress is None or progress is False:
        return None
    if progress is True:
        return Bars()
    if callable(progress):
        return progress
    raise TypeError(f"progress is True, False, None or a function (phase, done, total), not {progress!r}")


class Bars:
    """tqdm bars (tqdm.auto: widgets in a notebook, text in a terminal), one per phase."""

    _LABELS = {
        "seeds": ("Generating equations", "seed"),
        "forward": ("Forward elimination", "block"),
        "back": ("Back substitution", "row"),
    }

    def __init__(self) -> None:
        self._tqdm = tqdm_class("progress=True shows tqdm bars: pip install tqdm "
                                "(ipywidgets too, for bars as widgets in a notebook)")
        self._phase: str | None = None
        self._bar: Any = None

    def __call__(self, phase: str, done: int, total: int) -> None:
        if phase != self._phase:
            self.close()
            label, unit = self._LABELS[phase]
            # Redrawn every 0.1 s while reports come (miniters=1: tqdm's
            # own estimate of the pace skips redraws when done jumps).
            self._bar = self._tqdm(total=total, desc=label, unit=unit, mininterval=0.1, miniters=1)
            self._phase = phase
        if done > self._bar.n:
            self._bar.update(done - self._bar.n)

    def close(self) -> None:
        if self._bar is not None:
            self._bar.close()
            self._bar = None


class Tally:
    """The systems done of ``total``: a tqdm bar (``progress`` True), calls
    ``progress(name, done, total)`` (a function), or nothing (None, False)."""

    def __init__(self, progress: bool | Progress | None, total: int):
        self.total, self.done = total, 0
        self.callback = None if progress is None or isinstance(progress, bool) else progress
        self.bar = None
        if progress is True:
            tqdm = tqdm_class('progress=True needs tqdm: pip install tqdm (or the package\'s "family" extra)')
            self.bar = tqdm(total=total, desc="systems", unit="system")

    def update(self, name: str) -> None:
        self.done += 1
        if self.bar is not None:
            self.bar.update(1)
        if self.callback is not None:
            self.callback(name, self.done, self.total)

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()
