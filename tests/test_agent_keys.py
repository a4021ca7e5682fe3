"""Keys: tmux key names parsed (quillo_agent.input.keys) and encoded for the
program's terminal modes by libvterm's keyboard functions on the Screen's
emulator (src/agent/keys.cpp)."""

from __future__ import annotations

import pytest

from quillo_agent.input.keys import KEY_NAMES, Key, Text, parse_key, parse_keys

CSI = b"\x1b["
DECCKM = CSI + b"?1h"
KEYPAD = b"\x1b="
BRACKETED = CSI + b"?2004h"

# ------------------------------------------------------------------ parsing

PARSED = [
    pytest.param("Enter", Key("Enter"), id="name"),
    pytest.param("enter", Key("Enter"), id="name-any-case"),
    pytest.param("a", Key("a"), id="character"),
    pytest.param("\u00e9", Key("\u00e9"), id="unicode-character"),
    pytest.param("C-c", Key("c", ctrl=True), id="ctrl"),
    pytest.param("c-c", Key("c", ctrl=True), id="ctrl-lowercase-prefix"),
    pytest.param("^c", Key("c", ctrl=True), id="caret-ctrl"),
    pytest.param("^", Key("^"), id="caret-alone"),
    pytest.param("C-[", Key("[", ctrl=True), id="ctrl-bracket"),
    pytest.param("C-?", Key("?", ctrl=True), id="ctrl-question"),
    pytest.param("C-Space", Key(" ", ctrl=True), id="ctrl-space"),
    pytest.param("C-1", Key("1", ctrl=True), id="ctrl-digit"),
    pytest.param("M-x", Key("x", meta=True), id="meta"),
    pytest.param("M-\u00e9", Key("\u00e9", meta=True), id="meta-unicode"),
    pytest.param("C-\u00e9", Key("\u00e9", ctrl=True), id="ctrl-unicode"),
    pytest.param("S-a", Key("a", shift=True), id="shift-char"),
    pytest.param("C-M-Left", Key("Left", ctrl=True, meta=True), id="ctrl-meta-name"),
    pytest.param("M-C-S-F5", Key("F5", ctrl=True, meta=True, shift=True), id="all-three"),
    pytest.param("S-Tab", Key("Tab", shift=True), id="shift-tab"),
    pytest.param("BTab", Key("Tab", shift=True), id="btab"),
    pytest.param("M-BTab", Key("Tab", meta=True, shift=True), id="meta-btab"),
    pytest.param("Space", Key(" "), id="space"),
    pytest.param("BSpace", Key("BSpace"), id="bspace"),
    pytest.param("Escape", Key("Escape"), id="escape"),
    pytest.param("IC", Key("IC"), id="ic"),
    pytest.param("Insert", Key("IC"), id="insert"),
    pytest.param("DC", Key("DC"), id="dc"),
    pytest.param("Delete", Key("DC"), id="delete"),
    pytest.param("NPage", Key("PageDown"), id="npage"),
    pytest.param("PgDn", Key("PageDown"), id="pgdn"),
    pytest.param("PPage", Key("PageUp"), id="ppage"),
    pytest.param("PgUp", Key("PageUp"), id="pgup"),
    pytest.param("F12", Key("F12"), id="f12"),
    pytest.param("KPEnter", Key("KPEnter"), id="keypad-enter"),
    pytest.param("KP*", Key("KP*"), id="keypad-star"),
    pytest.param("kp0", Key("KP0"), id="keypad-digit-any-case"),
    pytest.param("-", Key("-"), id="dash"),
    pytest.param("C--", Key("-", ctrl=True), id="ctrl-dash"),
    pytest.param("ls -l", Text("ls -l"), id="text"),
    pytest.param("F13", Text("F13"), id="not-a-name-is-text"),
    pytest.param("x-y", Text("x-y"), id="not-a-modifier-prefix"),
    pytest.param("hello world\n", Text("hello world\n"), id="text-with-newline"),
]


@pytest.mark.parametrize(("name", "key"), PARSED)
def test_parse(name, key):
    assert parse_key(name) == key


ERRORS = [
    pytest.param("", "empty key", id="empty"),
    pytest.param("C-", "followed by nothing", id="prefix-alone"),
    pytest.param("M-S-", "followed by nothing", id="prefixes-alone"),
    pytest.param("C-Foo", "followed by 'Foo'", id="unknown-name"),
    pytest.param("C-enterr", "followed by 'enterr'", id="misspelt-name"),
    pytest.param("S-expression", "followed by 'expression'", id="text-that-looks-modified"),
    pytest.param("C-~", "no Ctrl combination with '~'", id="ctrl-tilde"),
    pytest.param("C-{", "no Ctrl combination", id="ctrl-brace"),
    pytest.param("^%", "no Ctrl combination", id="caret-percent"),
    pytest.param("M-\x01", "printable characters only", id="modified-control"),
]


@pytest.mark.parametrize(("name", "message"), ERRORS)
def test_parse_errors(name, message):
    with pytest.raises(ValueError, match=message):
        parse_key(name)


def test_parse_keys_in_order():
    assert parse_keys(["C-a", "text", "Enter"]) == [Key("a", ctrl=True), Text("text"), Key("Enter")]


def test_parse_rejects_non_str():
    with pytest.raises(TypeError):
        parse_key(b"Enter")  # type: ignore[arg-type]


# ------------------------------------------------------------------ encoding


def press(hooks, key: Key, modes: bytes = b"") -> bytes:
    screen = hooks.Screen(24, 80)
    screen.feed(modes)
    out = screen.press(key.key, ctrl=key.ctrl, meta=key.meta, shift=key.shift)
    assert screen.take_replies() == b""  # key presses are not the terminal's answers
    return out


ENCODED = [
    # Ctrl gives the C0 control.
    pytest.param("C-c", b"", b"\x03", id="ctrl-c"),
    pytest.param("C-d", b"", b"\x04", id="ctrl-d"),
    pytest.param("C-C", b"", b"\x03", id="ctrl-capital-c"),
    pytest.param("C-[", b"", b"\x1b", id="ctrl-bracket-is-esc"),
    pytest.param("C-i", b"", b"\t", id="ctrl-i-is-tab"),
    pytest.param("C-m", b"", b"\r", id="ctrl-m-is-cr"),
    pytest.param("C-\\", b"", b"\x1c", id="ctrl-backslash"),
    pytest.param("C-_", b"", b"\x1f", id="ctrl-underscore"),
    pytest.param("C-@", b"", b"\x00", id="ctrl-at"),
    pytest.param("C-Space", b"", b"\x00", id="ctrl-space"),
    pytest.param("C-?", b"", b"\x7f", id="ctrl-question-is-del"),
    pytest.param("C-1", b"", CSI + b"49;5u", id="ctrl-digit-csi-u"),
    pytest.param("C-\u00e9", b"", CSI + b"233;5u", id="ctrl-unicode-csi-u"),
    pytest.param("C-M-x", b"", b"\x1b\x18", id="ctrl-meta-x"),
    # Meta puts ESC before.
    pytest.param("M-x", b"", b"\x1bx", id="meta-x"),
    pytest.param("M-\u00e9", b"", "\x1b\u00e9".encode(), id="meta-unicode"),
    pytest.param("M-Enter", b"", b"\x1b\r", id="meta-enter"),
    pytest.param("M-Escape", b"", b"\x1b\x1b", id="meta-escape"),
    # Shift.
    pytest.param("S-a", b"", b"A", id="shift-letter"),
    pytest.param("S-1", b"", b"1", id="shift-digit-as-is"),
    pytest.param("S-Space", b"", b" ", id="shift-space"),
    pytest.param("S-Tab", b"", CSI + b"Z", id="shift-tab"),
    # Characters and simple keys.
    pytest.param("a", b"", b"a", id="letter"),
    pytest.param("\u4e2d", b"", "\u4e2d".encode(), id="wide-character"),
    pytest.param("Space", b"", b" ", id="space"),
    pytest.param("Enter", b"", b"\r", id="enter"),
    pytest.param("Enter", CSI + b"20h", b"\r\n", id="enter-in-newline-mode"),
    pytest.param("Tab", b"", b"\t", id="tab"),
    pytest.param("Escape", b"", b"\x1b", id="escape"),
    pytest.param("BSpace", b"", b"\x7f", id="bspace"),
    # Cursor keys follow DECCKM.
    pytest.param("Up", b"", CSI + b"A", id="up"),
    pytest.param("Up", DECCKM, b"\x1bOA", id="up-application"),
    pytest.param("Down", b"", CSI + b"B", id="down"),
    pytest.param("Right", DECCKM, b"\x1bOC", id="right-application"),
    pytest.param("Left", b"", CSI + b"D", id="left"),
    pytest.param("Home", b"", CSI + b"H", id="home"),
    pytest.param("Home", DECCKM, b"\x1bOH", id="home-application"),
    pytest.param("End", b"", CSI + b"F", id="end"),
    pytest.param("C-Up", b"", CSI + b"1;5A", id="ctrl-up"),
    pytest.param("C-Up", DECCKM, CSI + b"1;5A", id="ctrl-up-application"),
    pytest.param("C-M-Left", b"", CSI + b"1;7D", id="ctrl-meta-left"),
    pytest.param("S-Right", b"", CSI + b"1;2C", id="shift-right"),
    # Editing keys and function keys.
    pytest.param("IC", b"", CSI + b"2~", id="insert"),
    pytest.param("DC", b"", CSI + b"3~", id="delete"),
    pytest.param("PageUp", b"", CSI + b"5~", id="page-up"),
    pytest.param("PageDown", b"", CSI + b"6~", id="page-down"),
    pytest.param("S-PageDown", b"", CSI + b"6;2~", id="shift-page-down"),
    pytest.param("F1", b"", b"\x1bOP", id="f1"),
    pytest.param("F4", b"", b"\x1bOS", id="f4"),
    pytest.param("F5", b"", CSI + b"15~", id="f5"),
    pytest.param("F12", b"", CSI + b"24~", id="f12"),
    pytest.param("C-F5", b"", CSI + b"15;5~", id="ctrl-f5"),
    pytest.param("S-F1", b"", CSI + b"1;2P", id="shift-f1"),
    # The keypad follows DECKPAM.
    pytest.param("KP5", b"", b"5", id="keypad-numeric"),
    pytest.param("KP5", KEYPAD, b"\x1bOu", id="keypad-application"),
    pytest.param("KP*", b"", b"*", id="keypad-star"),
    pytest.param("KP.", KEYPAD, b"\x1bOn", id="keypad-period-application"),
    pytest.param("KPEnter", b"", b"\r", id="keypad-enter-numeric"),
    pytest.param("KPEnter", KEYPAD, b"\x1bOM", id="keypad-enter-application"),
]


@pytest.mark.parametrize(("name", "modes", "expected"), ENCODED)
def test_encode(hooks, name, modes, expected):
    key = parse_key(name)
    assert isinstance(key, Key)
    assert press(hooks, key, modes) == expected


@pytest.mark.parametrize("name", KEY_NAMES)
def test_every_parsed_name_is_encoded(hooks, name):
    key = parse_key(name)
    assert key == Key(name)
    assert press(hooks, key) != b""


def test_encoder_refuses_what_is_no_key(hooks):
    screen = hooks.Screen(24, 80)
    with pytest.raises(ValueError, match="not a key name"):
        screen.press("Return")
    with pytest.raises(ValueError, match="not a Unicode character"):
        screen.press("\ud800")


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        pytest.param("ls -l", b"ls -l", id="ascii"),
        pytest.param("caf\u00e9 \u4e2d", "caf\u00e9 \u4e2d".encode(), id="unicode"),
        pytest.param("a\tb\r", b"a\tb\r", id="controls-as-they-are"),
        pytest.param("", b"", id="empty"),
    ],
)
def test_typed_text(hooks, text, expected):
    screen = hooks.Screen(24, 80)
    screen.feed(BRACKETED + DECCKM)  # modes change nothing for typed text
    assert screen.type_text(text) == expected


@pytest.mark.parametrize(
    ("text", "modes", "expected"),
    [
        pytest.param("echo hi", b"", b"echo hi", id="plain"),
        pytest.param("echo hi", BRACKETED, CSI + b"200~echo hi" + CSI + b"201~", id="bracketed"),
        pytest.param("a\nb\r\nc", b"", b"a\rb\rc", id="line-ends-become-cr"),
        pytest.param("a\nb", BRACKETED, CSI + b"200~a\rb" + CSI + b"201~", id="bracketed-line-ends"),
        pytest.param("x\x1b[201~y", BRACKETED, CSI + b"200~xy" + CSI + b"201~", id="end-marker-taken-out"),
        pytest.param("x\x1b[201", BRACKETED, CSI + b"200~x\x1b[201" + CSI + b"201~", id="partial-marker-kept"),
        pytest.param("", BRACKETED, CSI + b"200~" + CSI + b"201~", id="empty"),
        pytest.param("echo hi", BRACKETED + CSI + b"?2004l", b"echo hi", id="turned-off-again"),
    ],
)
def test_paste(hooks, text, modes, expected):
    screen = hooks.Screen(24, 80)
    screen.feed(modes)
    assert screen.paste(text) == expected
    assert screen.take_replies() == b""
