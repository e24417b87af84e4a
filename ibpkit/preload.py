"""Memory allocators for reductions on several threads.

With ``IBP_SOLVER_THREADS`` above 1, the threads allocate and free small
blocks at a high rate, and a block one thread made is often freed by
another.  glibc's malloc (the C library's, which Python uses unless told
otherwise) takes a lock of the arena the block came from for that, and the
threads spend their time waiting for each other: measured on two cores, two
threads were slower than one.

The core therefore keeps its numbers and rows on mimalloc, which frees a
block from another thread without a lock, wherever mimalloc's library is
installed (Debian and Ubuntu: ``apt-get install libmimalloc2.0``).  It
opens the library for itself only: the process's malloc stays what it was.
``heap()`` says what the core uses in this process;
``IBP_SOLVER_HEAP=malloc``, read when ``ibp_solver`` is imported, keeps the
core on malloc (to look at its blocks with valgrind, say).

A thread-caching allocator for the whole process (jemalloc, tcmalloc)
serves the rest: the conversions from and to Python objects and the
scratch of each thread.  It replaces malloc only when it is loaded before
the program starts, with the ``LD_PRELOAD`` environment variable::

    LD_PRELOAD=$(python -m ibpkit.preload) IBP_SOLVER_THREADS=auto python reduce.py

``python -m ibpkit.preload`` prints the path of the first such library it
finds on this machine (Debian and Ubuntu: ``apt-get install libjemalloc2``),
or says on stderr that there is none and exits with status 1.
``python -m ibpkit.preload --check`` says which allocator its own
interpreter runs on, so that ``LD_PRELOAD=... python -m ibpkit.preload
--check`` shows whether a preload works.  In Python, ``find()`` gives the
path and ``active()`` the allocator loaded in this process.
"""

from __future__ import annotations

import os
import sys
import sysconfig
from pathlib import Path

__all__ = ["LIBRARIES", "find", "active", "heap"]

#: Thread-caching allocators, by file name, in order of preference.
LIBRARIES = (
    "libjemalloc.so.2",
    "libtcmalloc_minimal.so.4",
    "libtcmalloc.so.4",
)


def _library_dirs() -> list[Path]:
    dirs = []
    multiarch = sysconfig.get_config_var("MULTIARCH")
    for base in ("/usr/local/lib", "/usr/lib", "/lib", "/usr/lib64", "/lib64"):
        if multiarch:
            dirs.append(Path(base) / multiarch)
        dirs.append(Path(base))
    return dirs


def find(dirs: list[Path] | None = None) -> str | None:
    """The path of the first thread-caching allocator found, or None.

    Looks for each of ``LIBRARIES`` in turn in the system's library
    folders (or in ``dirs``)."""
    for name in LIBRARIES:
        for folder in _library_dirs() if dirs is None else dirs:
            path = Path(folder) / name
            if path.is_file():
                return str(path)
    return None


def active() -> str | None:
    """The file name of the thread-caching allocator loaded in this process,
    or None when it runs on the C library's malloc."""
    try:
        maps = Path("/proc/self/maps").read_text()
    except OSError:
        return None
    loaded = {os.path.basename(line.split()[-1]) for line in maps.splitlines()
              if len(line.split()) >= 6}
    for name in LIBRARIES:
        if name in loaded:
            return name
    return None


def heap() -> str:
    """What the core's numbers and rows live on in this process (imports
    ``ibp_solver``): ``"mimalloc 2.0.9"`` (the version found) where
    mimalloc's library is installed (Debian and Ubuntu: ``apt-get install
    libmimalloc2.0``), else ``"malloc"`` (the C library's, or the preloaded
    allocator's).

    The core opens mimalloc privately, for its own blocks only: it replaces
    no allocator of the process, and a preload still serves the rest.  When
    another extension loaded FLINT or GMP before ``ibp_solver`` was
    imported, their numbers stay on malloc (it may hold numbers malloc
    made), and only the rows are on mimalloc: the text then says so."""
    import ibp_solver

    return str(getattr(ibp_solver, "_heap"))


def main(argv: list[str] | None = None) -> int:
    args = sys.argv[1:] if argv is None else argv
    if args == ["--check"]:
        name = active()
        print(name if name else "the C library's malloc")
        return 0
    if args:
        print("usage: python -m ibpkit.preload [--check]", file=sys.stderr)
        return 2
    path = find()
    if path is None:
        print("no thread-caching allocator found (looked for "
              f"{', '.join(LIBRARIES)}); on Debian or Ubuntu: apt-get install libjemalloc2",
              file=sys.stderr)
        return 1
    print(path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
