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

A file is written to a temporary file in the same directory (created, as any
file, with the permissions the umask leaves of ``rw-rw-rw-``), flushed to
disk, then renamed over its name and the directory flushed, so that a reader
sees either no file or a whole one.

A reader takes only what a writer writes, byte for byte: the canonical text
above and its newline, the terms of each row in strictly ascending order of
index, no coefficient with a trailing zero, each number in the one form
given above (``"version": 1``, not ``1.0`` nor ``true``). Anything else, and
whatever is not a regular file (a directory, a FIFO, a device: these are
never opened to be read), is refused with ``ResultFileError``; nothing in it
is used.
"""

from __future__ import annotations

import hashlib
import json
import os
import re
import secrets
import stat
from collections.abc import Iterable, Mapping, Sequence
from pathlib import Path
from typing import Any

from ._data import article, is_index, trimmed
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
_DEPTH = 6  # how deep the arrays and objects of a result file nest: {"rows": [[p, [[k, [c]]]]]}
# A JSON string, or what remains of the text from an unterminated one: each
# match runs to a closing quote or to the end, so stripping them is linear.
_STRING = re.compile(rb'"(?:[^"\\]++|\\.)*+(?:"|\\?\Z)', re.DOTALL)
_NOT_BRACKETS = bytes(b for b in range(256) if b not in b"[]{}")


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
        raise TypeError(f"a system name is a str, not {article(type(name).__name__)}: {name!r}")
    stem = _STEM_CHARS.sub("_", name).lstrip(".")[:_STEM_MAX] or "system"
    digest = hashlib.sha256(name.encode("utf-8", "surrogatepass")).hexdigest()[:32]
    return f"{stem}.{digest}.json"


def encode_integer(c: int) -> int | str:
    """An integer's JSON form: itself, or hexadecimal text from 2**1024 on (see the module's doc)."""
    if -_BIG < c < _BIG:
        return c
    return f"{'-' if c < 0 else ''}{abs(c):#x}"


def decode_integer(c: object) -> int:
    """A coefficient from its JSON form, which must be the one encode_integer gives."""
    if type(c) is int:
        if -_BIG < c < _BIG:
            return c
    elif isinstance(c, str) and re.fullmatch(r"-?0x[1-9a-f][0-9a-f]*", c):
        value = int(c, 16)
        if abs(value) >= _BIG:
            return value
    raise ResultFileError(f"{c!r} is not a coefficient in the form written")


def _nested_at_most(data: bytes, depth: int) -> bool:
    """Whether the arrays and objects of JSON text ``data`` nest no deeper than 2 * depth.

    Exact for text that nests only arrays or only objects, as deep as
    ``depth``; enough either way to keep a parser's recursion small. Strings
    are left out, and so are the numbers and words, which hold no brackets.
    """
    brackets = _STRING.sub(b"", data).translate(None, _NOT_BRACKETS)
    for _ in range(depth):
        if not brackets:
            break
        brackets = brackets.replace(b"[]", b"").replace(b"{}", b"")
    return not brackets


def loads_shallow(text: str | bytes, depth: int) -> object:
    """json.loads for text that must nest at most ``depth`` deep; ``ResultFileError`` for anything else.

    Deeper text is refused before it is parsed: the parser recurses once per
    level, and deep enough text would exhaust the interpreter's stack.
    """
    data = text.encode("utf-8", "surrogatepass") if isinstance(text, str) else text
    if not _nested_at_most(data, depth):
        raise ResultFileError(f"not JSON nested at most {depth} deep")
    try:
        return json.loads(data)
    except (ValueError, UnicodeDecodeError, RecursionError) as e:  # JSONDecodeError, too long an integer
        raise ResultFileError(f"not a whole JSON document ({e})") from None


def file_kind(mode: int) -> str:
    kinds = [(stat.S_ISDIR, "a directory"), (stat.S_ISFIFO, "a FIFO"), (stat.S_ISCHR, "a character device"),
             (stat.S_ISBLK, "a block device"), (stat.S_ISSOCK, "a socket"), (stat.S_ISLNK, "a symbolic link")]
    return next((what for test, what in kinds if test(mode)), "not a regular file")


def _read_regular(path: str | os.PathLike[str]) -> bytes:
    """The contents of the regular file at ``path`` (symbolic links followed).

    Anything else is refused (``ResultFileError``) without being opened to be
    read, where opening alone can block (a FIFO) or act (a device); the open
    does not block either, should such a thing replace the file meanwhile.
    """
    mode = os.stat(path).st_mode
    if not stat.S_ISREG(mode):
        raise ResultFileError(f"not a regular file but {file_kind(mode)}")
    with open(os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC), "rb") as f:
        mode = os.fstat(f.fileno()).st_mode
        if not stat.S_ISREG(mode):
            raise ResultFileError(f"not a regular file but {file_kind(mode)}")
        return f.read()


def create_temporary(directory: str | os.PathLike[str], stem: str) -> tuple[int, str]:
    """A new file in ``directory`` for writing, named ``.STEM.RANDOM.tmp``: (descriptor, path).

    Its permissions are those the umask leaves of rw-rw-rw-, as for any file
    the user creates.
    """
    for _ in range(100):
        path = os.path.join(directory, f".{stem}.{secrets.token_hex(6)}.tmp")
        try:
            return os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666), path
        except FileExistsError:
            continue
    raise FileExistsError(f"no free name for a temporary file in {os.fspath(directory)!r}")


def _canonical(obj: object) -> bytes:
    return json.dumps(obj, sort_keys=True, separators=(",", ":"), ensure_ascii=True, allow_nan=False).encode()


def system_digest(equations: Iterable[Mapping[int, Sequence[int]]]) -> str:
    """SHA-256 (hexadecimal) of checked plain-data equations, in their order.

    Terms count in the order they are given; coefficients as given, trailing
    zeros included.
    """
    h = hashlib.sha256()
    for eq in equations:
        h.update(_canonical([[k, [encode_integer(c) for c in coeffs]] for k, coeffs in eq.items()]))
        h.update(b"\n")
    return h.hexdigest()


def _document(name: str, rows: Sequence[Row], system_sha256: str | None) -> dict[str, object]:
    return {
        "format": FORMAT,
        "version": VERSION,
        "name": name,
        "system_sha256": system_sha256,
        "rows": [[pivot, [[k, [encode_integer(c) for c in trimmed(coeffs)]] for k, coeffs in sorted(eq.items())]]
                 for pivot, eq in rows],
    }


def write_document(path: str | os.PathLike[str], doc: Mapping[str, object]) -> None:
    """Writes ``doc`` with its ``sha256`` member to ``path`` as canonical JSON, atomically.

    The form and the writing are those of a result file (see the module's
    doc): a temporary file in the same directory, flushed, renamed over
    ``path``, the directory flushed.
    """
    path = Path(path)
    doc = dict(doc)
    doc["sha256"] = hashlib.sha256(_canonical(doc)).hexdigest()
    data = _canonical(doc) + b"\n"
    fd, tmp = create_temporary(path.parent, path.name)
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


def write_rows(path: str | os.PathLike[str], name: str, rows: Sequence[Row], *,
               system_sha256: str | None = None) -> None:
    """Writes the rows of system ``name`` to ``path``, atomically (see the module's doc)."""
    write_document(path, _document(name, rows, system_sha256))


def read_document(path: str | os.PathLike[str], kind: str, version: int, members: Iterable[str],
                  depth: int) -> dict[str, Any]:
    """The members of a file that ``write_document`` wrote, its ``sha256`` checked and dropped.

    Only that form is taken: format ``kind`` of ``version``, exactly
    ``members`` (and ``sha256``), nested at most ``depth`` deep, canonical
    byte for byte; ``ResultFileError`` for anything else, and for what is
    not a regular file (see ``_read_regular``).
    """
    data = _read_regular(path)
    if not data.isascii():
        raise ResultFileError("not ASCII text")
    doc = loads_shallow(data, depth)
    if not isinstance(doc, dict):
        raise ResultFileError("not a JSON object")
    if doc.get("format") != kind:
        raise ResultFileError(f"format {doc.get('format')!r}, not {kind!r}")
    found = doc.get("version")
    if type(found) is not int or found != version:
        raise ResultFileError(f"format version {found!r}, and this ibpkit reads version {version}")
    expected = set(members) | {"format", "version", "sha256"}
    if set(doc) != expected:
        raise ResultFileError(f"members {sorted(doc)}, not {sorted(expected)}")
    checksum = doc.pop("sha256")
    try:
        canonical = _canonical(doc)
    except ValueError as e:  # NaN or an infinity
        raise ResultFileError(f"a number that JSON does not hold ({e})") from None
    if not isinstance(checksum, str) or hashlib.sha256(canonical).hexdigest() != checksum:
        raise ResultFileError("the checksum does not match the contents")
    if data != _canonical({**doc, "sha256": checksum}) + b"\n":
        raise ResultFileError("not in the form written (spacing, order of members or forms of numbers differ)")
    return doc


def read_rows(path: str | os.PathLike[str]) -> tuple[str, list[Row], str | None]:
    """(name, rows, system_sha256) from a result file; ``ResultFileError`` if it is not whole and sound.

    The rows are as ``solve_ibps`` gives them, in plain data: a list of
    tuples ``(pivot, {index: [ints]})``, keys in ascending order. Only the
    canonical form that ``write_rows`` writes is taken (see the module's
    doc); a path where there is no file raises the ``OSError`` of the attempt.
    """
    doc = read_document(path, FORMAT, VERSION, _document("", [], None), _DEPTH)
    name, rows, system_sha256 = doc["name"], doc["rows"], doc["system_sha256"]
    if not isinstance(name, str) or not (system_sha256 is None or isinstance(system_sha256, str)):
        raise ResultFileError("a malformed name or system digest")
    if type(rows) is not list:
        raise ResultFileError("malformed rows (not a list)")
    return name, [_row(row) for row in rows], system_sha256


def _row(row: object) -> Row:
    """A row from its JSON form, which must be the one _document gives."""
    if type(row) is not list or len(row) != 2 or type(row[1]) is not list:
        raise ResultFileError(f"malformed row {_short(row)}: not [pivot, [[index, coefficients], ...]]")
    pivot, terms = _index(row[0]), row[1]
    eq: dict[int, list[int]] = {}
    last = None
    for term in terms:
        if type(term) is not list or len(term) != 2 or type(term[1]) is not list:
            raise ResultFileError(f"row of pivot {pivot}: malformed term {_short(term)}")
        k = _index(term[0])
        if last is not None and k <= last:
            raise ResultFileError(f"row of pivot {pivot}: index {k} after {last} (the terms are in strictly "
                                  f"ascending order of index)")
        coeffs = [decode_integer(c) for c in term[1]]
        if coeffs and coeffs[-1] == 0:
            raise ResultFileError(f"row of pivot {pivot}, index {k}: a trailing zero coefficient")
        eq[k] = coeffs
        last = k
    return pivot, eq


def _short(value: object) -> str:
    text = repr(value)
    return text if len(text) <= 80 else text[:80] + "..."


def _index(value: object) -> int:
    if type(value) is not int or not is_index(value):
        raise ResultFileError(f"{value!r} is not an index")
    return value
