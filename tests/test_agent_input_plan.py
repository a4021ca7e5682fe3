"""How each line of a `send` is typed, decided without a terminal: the
decision (`input_plan.decide`) as tables of situations, and the bytes a line
with control characters becomes in each terminal mode."""

from __future__ import annotations

import termios

import pytest

from quillo_agent import ControlCharacter, LineTooLong
from quillo_agent.input.input_plan import (
    Situation,
    decide,
    encode,
    finish_with_empty_line,
    refuse_whole_text,
)
from quillo_agent.waiting.terminal_modes import Modes

LONG = "echo " + "z" * 5_000
DOC = [f"cat > f <<'EOF'", "z" * 5_000, "EOF"]


def cc(**chars: int) -> bytes:
    values = bytearray(32)
    defaults = {"VINTR": 3, "VQUIT": 0x1C, "VERASE": 0x7F, "VKILL": 0x15, "VEOF": 4,
                "VSTART": 0x11, "VSTOP": 0x13, "VSUSP": 0x1A, "VREPRINT": 0x12,
                "VWERASE": 0x17, "VLNEXT": 0x16}
    for name, value in {**defaults, **chars}.items():
        values[getattr(termios, name)] = value
    return bytes(values)


COOKED = Modes(0, termios.ICRNL, termios.ICANON | termios.ISIG | termios.IEXTEN, cc())
NO_IEXTEN = Modes(0, termios.ICRNL, termios.ICANON | termios.ISIG, cc())
RAW_WITH_SIGNALS = Modes(0, 0, termios.ISIG, cc())  # a line editor's mode (readline)
RAW = Modes(0, 0, 0, cc())  # a full-screen program's mode
WITH_IXON = Modes(0, termios.IXON | termios.ICRNL, termios.ICANON | termios.ISIG, cc())


# (id, situation, end the block first, run from these lines, refused with)
DECISIONS = [
    ("a plain line", Situation(["ls"], 0), False, None, None),
    ("long, the shell at its prompt",
     Situation([LONG], 0, canonical=True, shell=True, at_prompt=True), False, (LONG,), None),
    ("long, the shell reads it elsewhere",
     Situation([LONG], 0, canonical=True, shell=True, at_prompt=False), False, None, LineTooLong),
    ("long, not a shell", Situation([LONG], 0, canonical=True), False, None, LineTooLong),
    ("long, a raw terminal takes it", Situation([LONG], 0, canonical=False), False, None, None),
    ("a here-document, run whole",
     Situation(DOC, 0, canonical=True, shell=True, at_prompt=True, whole=True),
     False, tuple(DOC), None),
    ("a block ends before a statement",
     Situation(["for i in x:", "    pass", "print(1)"], 2, finish_block_at="... ",
               block=["for i in x:", "    pass"]), True, None, None),
    ("no end before else",
     Situation(["if x:", "    pass", "else:"], 2, finish_block_at="... ",
               block=["if x:", "    pass"]), False, None, None),
    ("no end inside brackets",
     Situation(["x = (1,", "2)"], 1, finish_block_at="... ", block=["x = (1,"]),
     False, None, None),
    ("a block begun before the call is left alone",
     Situation(["print(1)"], 0, finish_block_at="... ", block=None), False, None, None),
    ("Ctrl-C where it cannot be quoted",
     Situation(["a\x03b"], 0, modes=RAW_WITH_SIGNALS), False, None, ControlCharacter),
]


@pytest.mark.parametrize("situation, end_first, from_file, refused",
                         [d[1:] for d in DECISIONS], ids=[d[0] for d in DECISIONS])
def test_the_decision_for_each_situation(situation, end_first, from_file, refused):
    typing = decide(situation)
    assert typing.end_block_first is end_first
    assert typing.from_file == from_file
    if refused is None:
        assert typing.refused is None
        if from_file is None:
            assert typing.data == encode(situation)
    else:
        assert isinstance(typing.refused, refused), typing


# (id, modes, line, what is written, or the refusal's words)
ENCODINGS = [
    ("no control characters", COOKED, "abc", b"abc"),
    ("a tab goes as it is", COOKED, "a\tb", b"a\tb"),
    ("Ctrl-C quoted in a cooked line", COOKED, "a\x03b", b"a\x16\x03b"),
    ("Ctrl-U (erase line) quoted", COOKED, "a\x15b", b"a\x16\x15b"),
    ("Ctrl-V itself quoted", COOKED, "a\x16b", b"a\x16\x16b"),
    ("a lone carriage return quoted", COOKED, "a\rb", b"a\x16\rb"),
    ("Ctrl-D (end of file) quoted", COOKED, "a\x04b", b"a\x16\x04b"),
    ("DEL (erase) quoted", COOKED, "a\x7fb", b"a\x16\x7fb"),
    ("a byte the terminal ignores goes as it is", COOKED, "a\x01b", b"a\x01b"),
    ("Ctrl-S is plain with flow control off", COOKED, "a\x13b", b"a\x13b"),
    ("Ctrl-S quoted with flow control on", WITH_IXON, "a\x13b", "0x13 (Ctrl-S)"),
    ("no Ctrl-V without IEXTEN", NO_IEXTEN, "a\x15b", "0x15 (Ctrl-U)"),
    ("a line editor gets its own keys", RAW_WITH_SIGNALS, "a\x15b\x01", b"a\x15b\x01"),
    ("but never a signal", RAW_WITH_SIGNALS, "a\x1cb", "0x1c (Ctrl-\\)"),
    ("a raw terminal takes everything", RAW, "a\x03\x15\r\x1a", b"a\x03\x15\r\x1a"),
]


@pytest.mark.parametrize("modes, line, expected", [e[1:] for e in ENCODINGS],
                         ids=[e[0] for e in ENCODINGS])
def test_a_control_character_is_delivered_or_refused(modes, line, expected):
    got = encode(Situation([line], 0, modes=modes, reader="prog"))
    if isinstance(expected, bytes):
        assert got == expected
    else:
        assert isinstance(got, ControlCharacter)
        assert expected in str(got) and "prog's terminal" in str(got), str(got)


def test_a_refusal_says_which_line_and_what_was_sent():
    got = encode(Situation(["ok", "a\x03"], 1, modes=RAW_WITH_SIGNALS))
    assert isinstance(got, ControlCharacter)
    assert "line 2 of 2" in str(got) and "the 1 line(s) before it were sent" in str(got)
    assert "an interrupt (SIGINT)" in str(got)


@pytest.mark.parametrize("lines, shell, canonical, refused", [
    ([LONG], False, True, True),
    ([LONG], True, True, False),  # a shell decides line by line
    ([LONG], False, False, False),  # a raw terminal takes it
    (["short"], False, True, False),
])
def test_a_text_with_a_long_line_is_refused_whole_by_other_programs(lines, shell, canonical,
                                                                     refused):
    got = refuse_whole_text(lines, shell, canonical, "cat")
    assert (got is not None) is refused


@pytest.mark.parametrize("finish, lines, at_it, expected", [
    ("... ", ["def f():", "    pass"], True, True),
    ("... ", ["x = 1"], True, False),  # one line: the caller typed it so
    ("... ", ["def f():", "    pass"], False, False),
    (None, ["a", "b"], True, False),
])
def test_a_block_left_open_is_run_with_one_empty_line(finish, lines, at_it, expected):
    assert finish_with_empty_line(finish, lines, at_it) is expected


CLASS = ["class P:", "    def a(self):", "        return 1", "", "    def b(self):",
         "        return 2", "", "", "p = P()"]
# (id, lines, what is typed)
BLANK_LINES = [
    ("between methods: dropped; before column 0: kept", CLASS,
     ["class P:", "    def a(self):", "        return 1", "    def b(self):",
      "        return 2", "", "", "p = P()"]),
    ("between paragraphs of a function",
     ["def f():", "    a = 1", "", "    return a"], ["def f():", "    a = 1", "    return a"]),
    ("a blank line with spaces counts as blank",
     ["def f():", "    a = 1", "    ", "    return a"], ["def f():", "    a = 1", "    return a"]),
    ("inside a string it stays",
     ['s = """', "", '    x"""'], ['s = """', "", '    x"""']),
    ("at the top level it stays", ["x = 1", "", "y = 2"], ["x = 1", "", "y = 2"]),
    ("not Python: left alone", ["p x", "", "  n"], ["p x", "", "  n"]),
    ("an unclosed string: left alone", ["s = '''", "", "  x"], ["s = '''", "", "  x"]),
]


@pytest.mark.parametrize("lines, typed", [b[1:] for b in BLANK_LINES],
                         ids=[b[0] for b in BLANK_LINES])
def test_blank_lines_inside_a_block_are_not_typed(lines, typed):
    from quillo_agent.input.python_blocks import without_blank_lines_inside_blocks

    assert without_blank_lines_inside_blocks(lines) == typed


@pytest.mark.parametrize("argv, profile", [
    (["python3"], "python"),
    (["/usr/bin/python3.11", "-q"], "python"),
    (["python3", "-m", "pdb", "x.py"], "pdb"),
    (["python3", "x.py"], None),
    (["python3", "-c", "print(1)"], None),
    (["gdb", "-q", "./a.out"], "gdb"),
    (["bash"], "bash"),
    (["bash", "-c", "ls"], None),
    (["bash", "script.sh"], None),
    (["sh", "-i"], "sh"),
    (["dash"], "sh"),
    (["cat"], None),
    (["node"], None),
])
def test_a_profile_is_chosen_from_the_program(argv, profile):
    from quillo_agent.sessions.profiles import profile_for

    got = profile_for(argv)
    assert (got.name if got else None) == profile
