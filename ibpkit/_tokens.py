"""The tokens of the strings a family is written in, and a reader that walks them.

Propagators, scalar products and polynomials in the symbols are all written
with the same words: operators, names and runs of decimal digits, blanks
between them ignored. ``Tokens`` splits a string into ``(kind, value)``
pairs, kind ``"op"``, ``"name"`` or ``"int"`` (``**`` read as ``^``), and
lets a parser look at the next one (``peek``) or consume it (``take``);
``what`` starts every error message.
"""

from __future__ import annotations

import re

__all__ = ["Token", "Tokens"]

Token = tuple[str, str]

_NAME_OR_DIGITS = r"([A-Za-z_][A-Za-z0-9_]*)|([0-9]+)"
_PATTERNS = {
    False: re.compile(r"\s*(?:(\*\*|[-+*/^()])|" + _NAME_OR_DIGITS + ")"),
    True: re.compile(r"\s*(?:(\*\*|[-+*/^().])|" + _NAME_OR_DIGITS + ")"),
}


class Tokens:
    """The tokens of ``text``; ``dot`` makes ``.`` an operator (``p1.p2``).

    ValueError naming the first character that starts no token.
    """

    def __init__(self, text: str, what: str, *, dot: bool = False) -> None:
        self.what = what
        self.tokens: list[Token] = []
        pattern = _PATTERNS[dot]
        pos, text = 0, text.rstrip()
        while pos < len(text):
            m = pattern.match(text, pos)
            if m is None:
                raise ValueError(f"{what}: unexpected character {text[pos:].lstrip()[0]!r}")
            op, name, digits = m.groups()
            self.tokens.append(("op", "^" if op == "**" else op) if op else ("name", name) if name else ("int", digits))
            pos = m.end()
        self.pos = 0

    def peek(self) -> Token | None:
        """The next token, None at the end."""
        return self.tokens[self.pos] if self.pos < len(self.tokens) else None

    def take(self) -> Token:
        """The next token, consumed; ValueError at the end."""
        tok = self.peek()
        if tok is None:
            raise ValueError(f"{self.what}: ends too early")
        self.pos += 1
        return tok

    def rest(self) -> list[Token]:
        """The tokens not yet taken."""
        return self.tokens[self.pos:]
