"""Python syntax colouring for a QTextDocument."""
from __future__ import annotations

import keyword
import re

from PySide6.QtGui import QColor, QFont, QSyntaxHighlighter, QTextCharFormat

THEMES = {
    "dark": {
        "keyword": "#569cd6",
        "builtin": "#4ec9b0",
        "string": "#ce9178",
        "comment": "#6a9955",
        "number": "#b5cea8",
        "def": "#dcdcaa",
    },
    "light": {
        "keyword": "#0000ff",
        "builtin": "#267f99",
        "string": "#a31515",
        "comment": "#008000",
        "number": "#098658",
        "def": "#795e26",
    },
}

_BUILTINS = ("print", "len", "range", "open", "int", "float", "str", "dict", "list", "tuple", "set", "None", "True", "False")

# Highlighters whose Python side must live as long as their document: callers
# construct them without keeping a reference.
_LIVE: dict[int, "Highlighter"] = {}

# Block states: inside a triple-quoted string opened with ''' (1) or """ (2).
_TRIPLES = {1: "'''", 2: '"""'}


def _fmt(color: str, bold: bool = False, italic: bool = False) -> QTextCharFormat:
    f = QTextCharFormat()
    f.setForeground(QColor(color))
    if bold:
        f.setFontWeight(QFont.Weight.Bold)
    f.setFontItalic(italic)
    return f


class Highlighter(QSyntaxHighlighter):
    """Colours Python source; attaches itself to `document`, which owns it."""

    def __init__(self, document, theme: str = "dark"):
        super().__init__(document)
        key = id(self)
        _LIVE[key] = self
        self.destroyed.connect(lambda *_: _LIVE.pop(key, None))
        colors = THEMES.get(theme, THEMES["dark"])
        self.theme = theme if theme in THEMES else "dark"
        self.formats = {
            "keyword": _fmt(colors["keyword"], bold=True),
            "builtin": _fmt(colors["builtin"]),
            "string": _fmt(colors["string"]),
            "comment": _fmt(colors["comment"], italic=True),
            "number": _fmt(colors["number"]),
            "def": _fmt(colors["def"]),
        }
        self.rules = [
            (re.compile(r"\b(?:%s)\b" % "|".join(keyword.kwlist)), "keyword"),
            (re.compile(r"\b(?:%s)\b" % "|".join(_BUILTINS)), "builtin"),
            (re.compile(r"\b\d+(?:\.\d*)?(?:[eE][+-]?\d+)?\b"), "number"),
            (re.compile(r"(?<=\bdef\s)\w+|(?<=\bclass\s)\w+"), "def"),
            (re.compile(r"'[^'\\\n]*(?:\\.[^'\\\n]*)*'|\"[^\"\\\n]*(?:\\.[^\"\\\n]*)*\""), "string"),
            (re.compile(r"#[^\n]*"), "comment"),
        ]

    def highlightBlock(self, text: str) -> None:
        for pattern, name in self.rules:
            for m in pattern.finditer(text):
                self.setFormat(m.start(), m.end() - m.start(), self.formats[name])
        self._triple_quotes(text)

    def _triple_quotes(self, text: str) -> None:
        self.setCurrentBlockState(0)
        start = 0
        state = self.previousBlockState()
        while True:
            if state in _TRIPLES:
                delim = _TRIPLES[state]
                end = text.find(delim, start)
                if end < 0:
                    self.setFormat(start, len(text) - start, self.formats["string"])
                    self.setCurrentBlockState(state)
                    return
                self.setFormat(start, end + 3 - start, self.formats["string"])
                start = end + 3
                state = 0
            positions = [(text.find(d, start), s) for s, d in _TRIPLES.items()]
            positions = [(p, s) for p, s in positions if p >= 0]
            if not positions:
                return
            pos, state = min(positions)
            self.setFormat(pos, 3, self.formats["string"])
            start = pos + 3
