"""Control characters in `send`: each reaches the program as that byte or
its line is refused with an error naming it, never edited on the way; a
carriage return and line feed is one line end; Ctrl-S stops nothing."""

from __future__ import annotations

import pytest

from quillo_agent import ControlCharacter, Session
from quillo_agent.sessions.profiles import SHELL_PS1

pytestmark = pytest.mark.filterwarnings("error::pytest.PytestUnraisableExceptionWarning")

# Every control character a line can hold (a line feed ends it, a NUL cannot
# be in a shell's argument), DEL included.
CONTROLS = [b for b in range(1, 0x20) if b != 0x0A] + [0x7F]


@pytest.fixture(scope="module")
def sh():
    s = Session(profile="sh")
    assert s.start().ready
    yield s
    s.close()


@pytest.mark.parametrize("byte", CONTROLS, ids=[f"0x{b:02x}" for b in CONTROLS])
def test_a_line_reading_program_gets_each_control_character_as_it_is(sh, byte):
    char = chr(byte)
    reply = sh.send(f"printf '%s' 'a{char}b' | od -An -tx1")
    assert reply.ready, reply
    assert reply.text.split() == ["61", f"{byte:02x}", "62", *SHELL_PS1.split()], reply.text


def test_ctrl_s_in_a_line_stops_no_output(sh):
    assert sh.send("printf '%s\\n' 'x\x13y' | wc -c").text == f"4\n{SHELL_PS1}"
    # The terminal still shows what comes after.
    assert sh.send("echo after").text == f"after\n{SHELL_PS1}"


@pytest.mark.parametrize("text, expected", [
    ("echo one\r\necho two\r\n", f"one\n{SHELL_PS1}two\n{SHELL_PS1}"),
    ("printf '%s' 'a\rb' | od -An -tx1", f" 61 0d 62\n{SHELL_PS1}"),  # a lone one is a byte
])
def test_a_carriage_return_and_line_feed_is_one_line_end(sh, text, expected):
    assert sh.send(text).text == expected


def test_a_here_document_with_crlf_line_ends_writes_no_blank_lines(sh, tmp_path):
    target = tmp_path / "doc"
    reply = sh.send(f"cat > {target} <<'EOF'\r\none\r\ntwo\r\nEOF\r\n")
    assert reply.ready, reply
    assert target.read_text() == "one\ntwo\n"


def test_a_python_block_with_crlf_line_ends_runs():
    with Session(profile="python") as py:
        assert py.start().ready
        reply = py.send("def f(x):\r\n    return x + 1\r\n\r\nprint(f(41))\r\n")
        assert reply.ready and "42\n>>> " in reply.text and "Error" not in reply.text, reply


def test_a_signal_character_a_program_cannot_get_is_refused_and_nothing_is_sent():
    with Session(profile="python") as py:
        assert py.start().ready
        with pytest.raises(ControlCharacter) as refused:
            py.send("x = 'a\x03b'")
        message = str(refused.value)
        assert "0x03 (Ctrl-C)" in message and "interrupt (SIGINT)" in message, message
        assert "nothing was sent" in message
        # Lines before it are sent, and said so.
        with pytest.raises(ControlCharacter) as refused:
            py.send("y = 1\nz = '\x1c'")
        assert "line 2 of 2" in str(refused.value)
        assert refused.value.reply is not None and refused.value.reply.ready
        reply = py.send("print(y, 'x' in dir())")
        assert reply.text == "1 False\n>>> ", reply
