"""The results directory of reduce_many: a file per system, loaded before the run and written as each finishes."""

from __future__ import annotations

import errno
import os
import stat
import warnings
from datetime import datetime, timezone
from pathlib import Path

from ._systems import ResultFileWarning
from .equations import Row, check_equations
from .results import ResultFileError, create_temporary, file_kind, file_name, read_rows, system_digest, write_rows
from .verify import VerificationError, verify_checked


class Store:
    """The results directory: a file per system, loaded before the run and written as each system finishes."""

    def __init__(self, directory: str | os.PathLike[str]):
        self.dir = Path(directory)
        self.blocked: dict[str, OSError] = {}  # systems whose unusable file could not be put aside
        _writable_directory(self.dir)

    def path(self, name: str) -> Path:
        path = self.dir / file_name(name)
        assert path.parent == self.dir
        return path

    def load(self, name: str, system: object) -> list[Row] | None:
        """The saved rows of a system, or None (a file that cannot be used is put aside).

        Only a regular file is opened: anything else at the path (a
        directory, a FIFO, a device, a symbolic link) is put aside unread.
        """
        path = self.path(name)
        try:
            mode = os.lstat(path).st_mode
        except FileNotFoundError:
            return None
        except OSError as e:  # not even looked at: solved again, and not written over whatever is there
            self.blocked[name] = OSError(e.errno, f"results file {str(path)!r} cannot be looked at ({e.strerror}): "
                                                  f"the result is not written over it")
            return None
        if not stat.S_ISREG(mode):
            self._put_aside(path, name, "corrupt", f"it is {file_kind(mode)}, not a regular file")
            return None
        try:
            saved_name, rows, saved_digest = read_rows(path)
        except (ResultFileError, OSError) as e:
            self._put_aside(path, name, "corrupt", f"it cannot be used: {e}")
            return None
        if saved_name != name:
            self._put_aside(path, name, "other", f"it holds the results of system {saved_name!r}")
            return None
        if isinstance(system, (list, tuple)):  # a callable's equations are only ever built on a worker
            try:
                checked = check_equations(system, system=name)
            except (TypeError, ValueError):
                return None  # the system fails before anything is written; the file stays
            if saved_digest is not None and system_digest(checked) != saved_digest:
                self._put_aside(path, name, "replaced", "it holds the results of other equations than the system's")
                return None
            try:
                verify_checked(checked, rows)
            except VerificationError as e:
                self._put_aside(path, name, "unverified", f"its rows are not a reduction of the system ({e})")
                return None
        return rows

    def _put_aside(self, path: Path, name: str, why: str, reason: str) -> None:
        """Renames the file aside; if it cannot be, the system's result is never written over it."""
        stamp = datetime.now(timezone.utc).strftime("%Y%m%dT%H%M%SZ")
        aside = path.with_name(f"{path.name}.{why}-{stamp}")
        n = 0
        while os.path.lexists(aside):
            n += 1
            aside = path.with_name(f"{path.name}.{why}-{stamp}-{n}")
        try:
            os.rename(path, aside)
        except OSError as e:
            self.blocked[name] = OSError(e.errno, f"results file {str(path)!r} is not used ({reason}) and could not "
                                                  f"be put aside ({e.strerror}): the result is not written over it")
            return
        warnings.warn(
            f"results file {str(path)!r} of system {name!r} is not used: {reason}; "
            f"it is kept as {aside.name!r} and the system is solved again",
            ResultFileWarning,
            stacklevel=4,
        )

    def save(self, name: str, rows: list[Row], digest: str | None) -> None:
        """Writes a system's file; OSError if it cannot be written (or must not be: see _put_aside)."""
        if name in self.blocked:
            raise self.blocked[name]
        write_rows(self.path(name), name, rows, system_sha256=digest)


def _writable_directory(directory: Path) -> None:
    """Makes sure that results go to ``directory``: creates it if need be, and tries a file in it.

    Otherwise an OSError that names it, before any work is done.
    """
    where = f"results_dir {str(directory)!r}"
    try:
        directory.mkdir(parents=True, exist_ok=True)
    except FileExistsError:  # something that is not a directory
        raise NotADirectoryError(errno.ENOTDIR, f"{where} exists and is not a directory") from None
    except OSError as e:
        raise OSError(e.errno, f"{where} cannot be created: {e.strerror or e}") from e
    try:
        fd, probe = create_temporary(directory, "ibpkit-probe")
    except OSError as e:
        raise OSError(e.errno, f"{where} cannot be written to: {e.strerror or e}") from e
    os.close(fd)
    os.unlink(probe)
