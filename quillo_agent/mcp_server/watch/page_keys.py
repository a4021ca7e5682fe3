"""A person's keys from the watch page, as the `keys` tool would press them.

The page sends each keydown as one JSON message, already in tmux's names
(its script maps the browser's `KeyboardEvent.key`: ArrowUp is Up,
Backspace is BSpace, Delete is DC ...):

    {"key": "Up"}                       a named key (input.keys.KEY_NAMES)
    {"key": "c", "ctrl": true}          a character with modifiers
    {"key": "Tab", "shift": true}       (meta: Alt)
    {"text": "ls"}                      typed text (a character with no modifier)
    {"paste": "many\\nlines"}           pasted text: bracketed where the program asked

Each becomes the `Key` or `Text` that `input.keys.parse_key` makes of the
same tmux name, so the page's keys are encoded exactly as the agent's are
(`input.keys.encoded`, in the terminal's current modes). Anything else is a
`ValueError` that says what is wrong, and nothing is typed.
"""

from __future__ import annotations

from typing import Any

from ...input.keys import KEY_NAMES, Key, Text, parse_key

__all__ = ["MAX_TEXT_CHARS", "key_of"]

# Text or a paste in one message: the page sends a paste whole, and a paste
# beyond this is refused (the session writes at most its own bound at once).
MAX_TEXT_CHARS = 32 * 1024

_NAMES = frozenset(KEY_NAMES)
_MODIFIERS = (("ctrl", "C-"), ("meta", "M-"), ("shift", "S-"))


def key_of(message: dict[str, Any]) -> tuple[Key | Text, bool]:
    """The key (or text) a message from the page stands for, and whether it
    is pasted."""
    for kind in ("text", "paste"):
        if kind in message:
            text = message[kind]
            if not isinstance(text, str) or not text:
                raise ValueError(f"{kind} must be a non-empty string")
            if len(text) > MAX_TEXT_CHARS:
                raise ValueError(
                    f"{kind} of {len(text):,} characters: at most {MAX_TEXT_CHARS:,} at once"
                )
            return Text(text), kind == "paste"
    name = message.get("key")
    if not isinstance(name, str) or not (name in _NAMES or len(name) == 1):
        raise ValueError(f"unknown key {name!r}")
    prefix = ""
    for field, mark in _MODIFIERS:
        value = message.get(field, False)
        if not isinstance(value, bool):
            raise ValueError(f"{field} must be true or false")
        if value:
            prefix += mark
    if not prefix and len(name) == 1:
        return Text(name), False  # a character typed as it stands
    key = parse_key(prefix + name)  # ValueError for a combination no terminal sends
    if not isinstance(key, Key):
        raise ValueError(f"unknown key {name!r}")
    return key, False
