"""Messages about parameters: said in the library's names (``str``) or in those
of another front (``said``: the command line's options), so that no layer below
the command line names its options."""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any


class Worded:
    """A message about parameters, said in the library's names (``str``) or in
    those of another front (``said``: the command line's options). The template
    names each parameter as ``{parameter}``; everything else in it is literal
    (see ``lit``)."""

    fn: str
    template: str
    # The library's words for a parameter where its name alone would not say it.
    words: Mapping[str, str] = {}

    def said(self, names: Mapping[str, str] | None = None) -> str:
        return self.template.format_map(_Names({**self.words, **(names or {})}))


class _Names(dict[str, str]):
    def __missing__(self, key: str) -> str:
        return key


class Note(Worded, str):
    """A note added to an exception (``add_note``) that names parameters: ``str``
    in the library's words, ``said`` in another front's."""

    def __new__(cls, template: str, words: Mapping[str, str] | None = None) -> Note:
        note = super().__new__(cls, template.format_map(_Names(words or {})))
        note.fn, note.template, note.words = "", template, dict(words or {})
        return note


def lit(value: Any) -> str:
    """A value (a path, a message) put in a message about parameters as it is."""
    return str(value).replace("{", "{{").replace("}", "}}")
