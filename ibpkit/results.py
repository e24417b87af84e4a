"""Result files: the rows of one reduced system, saved so that a rerun can skip it.

The format, version 1, is one JSON object in UTF-8 (ASCII only), on one line:

    {"format": "ibpkit-rows", "version": 1, "name": NAME,
     "system_sha256": HEX or null, "rows": ROWS, "sha256": HEX}

- ``name`` is the system's name (any string);
- ``rows`` are the rows of ``solve_ibps`` as plain data, each row
  ``[pivot, [[index, COEFFS], ...]]`` with the terms in ascending order of
  index and ``COEFFS`` the coefficients lowest degree first, ``[]`` for zero.
  A coefficient is a JSON integer, or, when its absolute value is 2**1024 or
  more (so that no reader meets a limit on the length of decimal integers), a
  string of hexadecimal digits with a sign, ``"0x1f..."`` or ``"-0x1f..."``;
- ``system_sha256`` is the SHA-256 of the system's equations in a canonical
  form (``system_digest``), or null when it is not known;
- ``sha256`` is the SHA-256 (hexadecimal) of the canonical JSON text of the
  object without its ``sha256`` member: keys sorted, no spaces
  (``json.dumps(obj, sort_keys=True, separators=(",", ":"))``).

A file is written to a temporary file in the same directory, flushed to disk,
then renamed over its name and the directory flushed, so that a reader sees
either no file or a whole one. A file that does not parse, lacks a member,
names another format or version, or fails its checksum is refused
(``ResultFileError``); nothing in it is used.
"""

from __future__ import annotations

import hashlib
import json
import os
import re
import tempfile
from collections.abc import Iterable, Mapping, Sequence
from pathlib import Path

from .equations import Row

__all__ = [
    "FORMAT",
    "VERSION",
    "ResultFileError",
    "file_name",
    "read_rows",
    "system_digest",
    "write_rows",
]

FORMAT = "ibpkit-rows"
VERSION = 1
_BIG = 1 << 1024
_STEM_CHARS = re.compile(r"[^A-Za-z0-9_.-]+")
_STEM_MAX = 64


class ResultFileError(ValueError):
    """A result file that cannot be used: truncated, corrupt or of another format."""

    __module__ = "ibpkit"


def file_name(name: str) -> str:
    """The file name of a system's results: a safe stem of the name and a hash of it.

    The stem keeps letters, digits, ``_``, ``-`` and ``.`` (other runs of
    characters become ``_``, leading dots are dropped, at most 64 characters);
    32 hexadecimal digits of the SHA-256 of the name follow, so distinct
    names give distinct files and no name leaves the directory.
    """
    if not isinstance(name, str):
        raise TypeError(f"a system name is a str, not a {type(name).__name__}: {name!r}")
    stem = _STEM_CHARS.sub("_", name).lstrip(".")[:_STEM_MAX] or "system"
    digest = hashlib.sha256(name.encode("utf-8", "surrogatepass")).hexdigest()[:32]
    return f"{stem}.{digest}.json"


def _encode(c: int) -> int | str:
    if -_BIG < c < _BIG:
        return c
    return f"{'-' if c < 0 else ''}{abs(c):#x}"


def _decode(c: object) -> int:
    if type(c) is int:
        return c
    if isinstance(c, str) and re.fullmatch(r"-?0x[0-9a-f]+", c):
        value = int(c, 16)
        if abs(value) >= _BIG:
            return value
    raise ResultFileError(f"{c!r} is not a coefficient")


def _canonical(obj: object) -> bytes:
    return json.dumps(obj, sort_keys=True, separators=(",", ":"), ensure_ascii=True, allow_nan=False).encode()


def system_digest(equations: Iterable[Mapping[int, Sequence[int]]]) -> str:
    """SHA-256 (hexadecimal) of checked plain-data equations, in their order.

    Terms count in the order they are given; coefficients as given, trailing
    zeros included.
    """
    h = hashlib.sha256()
    for eq in equations:
        h.update(_canonical([[k, [_encode(c) for c in coeffs]] for k, coeffs in eq.items()]))
        h.update(b"\n")
    return h.hexdigest()


def _document(name: str, rows: Sequence[Row], system_sha256: str | None) -> dict[str, object]:
    return {
        "format": FORMAT,
        "version": VERSION,
        "name": name,
        "system_sha256": system_sha256,
        "rows": [[pivot, [[k, [_encode(c) for c in coeffs]] for k, coeffs in sorted(eq.items())]]
                 for pivot, eq in rows],
    }


def write_rows(path: str | os.PathLike[str], name: str, rows: Sequence[Row], *,
               system_sha256: str | None = None) -> None:
    """Writes the rows of system ``name`` to ``path``, atomically (see the module's doc)."""
    path = Path(path)
    doc = _document(name, rows, system_sha256)
    doc["sha256"] = hashlib.sha256(_canonical(doc)).hexdigest()
    data = _canonical(doc) + b"\n"
    fd, tmp = tempfile.mkstemp(dir=path.parent, prefix=f".{path.name}.", suffix=".tmp")
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise
    dir_fd = os.open(path.parent, os.O_RDONLY)
    try:
        os.fsync(dir_fd)
    finally:
        os.close(dir_fd)


def read_rows(path: str | os.PathLike[str]) -> tuple[str, list[Row], str | None]:
    """(name, rows, system_sha256) from a result file; ``ResultFileError`` if it is not whole and sound.

    The rows are as ``solve_ibps`` gives them, in plain data: a list of
    tuples ``(pivot, {index: [ints]})``, keys in ascending order.
    """
    try:
        with open(path, "rb") as f:
            doc = json.loads(f.read())
    except (ValueError, UnicodeDecodeError) as e:  # JSONDecodeError, too long an integer
        raise ResultFileError(f"not a whole JSON document ({e})") from None
    if not isinstance(doc, dict):
        raise ResultFileError("not a JSON object")
    if doc.get("format") != FORMAT:
        raise ResultFileError(f"format {doc.get('format')!r}, not {FORMAT!r}")
    if doc.get("version") != VERSION:
        raise ResultFileError(f"format version {doc.get('version')!r}, and this ibpkit reads version {VERSION}")
    expected = set(_document("", [], None)) | {"sha256"}
    if set(doc) != expected:
        raise ResultFileError(f"members {sorted(doc)}, not {sorted(expected)}")
    checksum = doc.pop("sha256")
    if hashlib.sha256(_canonical(doc)).hexdigest() != checksum:
        raise ResultFileError("the checksum does not match the contents")
    name, rows, system_sha256 = doc["name"], doc["rows"], doc["system_sha256"]
    if not isinstance(name, str) or not (system_sha256 is None or isinstance(system_sha256, str)):
        raise ResultFileError("a malformed name or system digest")
    try:
        plain = [(_index(p), {_index(k): [_decode(c) for c in cs] for k, cs in terms}) for p, terms in rows]
    except (TypeError, ValueError) as e:
        raise ResultFileError(f"malformed rows ({e})") from None
    return name, plain, system_sha256


def _index(value: object) -> int:
    if type(value) is not int or not -(1 << 31) <= value < (1 << 31):
        raise ResultFileError(f"{value!r} is not an index")
    return value
