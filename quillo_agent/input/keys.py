"""Key names as tmux's `send-keys` takes them, parsed into the small form the
native engine encodes for the program's terminal modes.

    parse_key("Enter")      -> Key("Enter")
    parse_key("C-c")        -> Key("c", ctrl=True)
    parse_key("C-M-Left")   -> Key("Left", ctrl=True, meta=True)
    parse_key("^x")         -> Key("x", ctrl=True)
    parse_key("S-Tab")      -> Key("Tab", shift=True)     (so does "BTab")
    parse_key("Space")      -> Key(" ")
    parse_key("ls -l")      -> Text("ls -l")              (not a key name: typed)

A key is one of KEY_NAMES or a single character, with the modifiers Ctrl
(`C-`, or `^` in front), Meta/Alt (`M-`) and Shift (`S-`), in any order and
either case. Key names are matched without regard to case, and tmux's other
names are accepted for them: Insert (IC), Delete (DC), NPage and PgDn
(PageDown), PPage and PgUp (PageUp), BTab (S-Tab), Space (the character " ").
Anything else without a modifier prefix is literal text, typed as it stands;
text that must not be read as a key name ("end", "C-x") is the engine's
literal mode's to send.

Errors are ValueError: an empty string, a modifier prefix with nothing or an
unknown name after it, and the Ctrl combinations a terminal cannot send (Ctrl
with an ASCII character other than a letter, @ [ \\ ] ^ _ ? Space, or the
digits and punctuation tmux sends as extended keys).
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from .._engine import Engine

__all__ = ["KEY_NAMES", "Key", "Text", "encoded", "parse_key", "parse_keys"]

# The named keys, as the engine knows them.
KEY_NAMES: tuple[str, ...] = (
    "Enter", "Tab", "Escape", "BSpace",
    "Up", "Down", "Left", "Right",
    "Home", "End", "PageUp", "PageDown", "IC", "DC",
    *(f"F{n}" for n in range(1, 13)),
    *(f"KP{n}" for n in range(10)),
    "KP/", "KP*", "KP-", "KP+", "KP.", "KPEnter",
)

# Every name tmux accepts, lowercased: (the key, whether it implies Shift).
_NAMES: dict[str, tuple[str, bool]] = {name.lower(): (name, False) for name in KEY_NAMES}
_NAMES.update({
    "insert": ("IC", False),
    "delete": ("DC", False),
    "npage": ("PageDown", False),
    "pgdn": ("PageDown", False),
    "ppage": ("PageUp", False),
    "pgup": ("PageUp", False),
    "btab": ("Tab", True),
    "space": (" ", False),
})

_MODIFIERS = {"c": "ctrl", "m": "meta", "s": "shift"}

# With Ctrl, the ASCII characters that have a C0 control (letters, @ [ \ ] ^ _,
# Space, ?), and those tmux sends as extended keys.
_CTRL_CHARS = frozenset(
    [chr(c) for c in range(ord("a"), ord("z") + 1)]
    + [chr(c) for c in range(ord("@"), ord("_") + 1)]
    + list(" ?")
    + list("!#()+,-.0123456789:;<=>'")
)


@dataclass(frozen=True)
class Key:
    """One key press: `key` is one of KEY_NAMES or a single character."""

    key: str
    ctrl: bool = False
    meta: bool = False
    shift: bool = False


@dataclass(frozen=True)
class Text:
    """Literal text, typed as it stands."""

    text: str


def parse_key(name: str) -> Key | Text:
    """The key (or literal text) a tmux key string stands for."""
    if not isinstance(name, str):
        raise TypeError(f"a key is a str, not {type(name).__name__}")
    if name == "":
        raise ValueError("empty key: give a key name such as 'Enter' or 'C-c', or text")
    mods = {"ctrl": False, "meta": False, "shift": False}
    rest = name
    if rest.startswith("^") and len(rest) > 1:
        mods["ctrl"] = True
        rest = rest[1:]
    while len(rest) >= 2 and rest[1] == "-" and rest[0].lower() in _MODIFIERS:
        mods[_MODIFIERS[rest[0].lower()]] = True
        rest = rest[2:]
    modified = rest != name
    if len(rest) == 1:
        if modified:
            _check_combination(name, rest, mods["ctrl"])
        return Key(rest, **mods)
    known = _NAMES.get(rest.lower())
    if known is not None:
        key, shift = known
        if key == " " and modified:
            _check_combination(name, key, mods["ctrl"])
        mods["shift"] = mods["shift"] or shift
        return Key(key, **mods)
    if modified:
        after = repr(rest) if rest else "nothing"
        raise ValueError(
            f"unknown key {name!r}: a modifier prefix is followed by {after}, not a key name "
            f"or a single character"
        )
    return Text(name)


def parse_keys(names: list[str] | tuple[str, ...]) -> list[Key | Text]:
    """parse_key() of each, in order."""
    return [parse_key(n) for n in names]


def encoded(engine: Engine, item: Key | Text, paste: bool = False) -> bytes:
    """The bytes a key (or text, typed or pasted) sends in the terminal's
    current modes: the `keys` call's encoding, and the watch page's."""
    if isinstance(item, Text):
        return engine.encode_text(item.text, paste)
    mods = {"ctrl": item.ctrl, "meta": item.meta, "shift": item.shift}
    if len(item.key) == 1:
        return engine.encode_char(ord(item.key), **mods)
    return engine.encode_key(item.key, **mods)


def _check_combination(name: str, char: str, ctrl: bool) -> None:
    code = ord(char)
    if code < 0x20 or code == 0x7F:
        raise ValueError(f"unknown key {name!r}: modifiers apply to printable characters only")
    if ctrl and code < 0x80 and char not in _CTRL_CHARS:
        raise ValueError(f"unknown key {name!r}: a terminal has no Ctrl combination with {char!r}")
