"""Long input arrives whole or is refused: a terminal in canonical mode keeps
4,095 bytes of one line and drops the rest, so shells get long commands from
a file and other whole-line readers refuse them before anything is sent."""

from __future__ import annotations

import os
import shutil
import sys
from pathlib import Path

import pytest

from agent_private import held, scripts_files, watch
from quillo_agent import LineTooLong, Session
from quillo_agent.input.long_lines import CANONICAL_LINE_MAX
from quillo_agent.waiting.probe import Observation, State
from quillo_agent.sessions.profiles import SHELL_PS1

pytestmark = pytest.mark.filterwarnings("error::pytest.PytestUnraisableExceptionWarning")


def input_files(s: Session) -> list[str]:
    """The shell's long-input files that exist now."""
    return scripts_files(s)


@pytest.mark.parametrize("profile", ["bash", "sh"])
def test_shells_run_long_commands_whole(profile, tmp_path):
    with Session(profile=profile) as s:
        assert s.start().ready
        for size in (CANONICAL_LINE_MAX, 6_000, 100_000):
            reply = s.send(f"echo {'z' * size} | wc -c")
            assert reply.text == f"{size + 1}\n{SHELL_PS1}", reply.text[:200]
            assert input_files(s) == []
        # Run in the shell itself: a cd and a variable stay.
        target = tmp_path / "there"
        target.mkdir()
        s.send(f"cd {target}; kept=yes; : {'y' * 5_000}")
        assert s.send("pwd; echo $kept").text == f"{target}\nyes\n{SHELL_PS1}"
        # In a text of several lines, a long one the shell reads at its prompt runs from a file.
        reply = s.send(f"n=0\nfor w in {'w ' * 3_000}; do n=$((n+1)); done\necho $n")
        assert reply.ready and reply.text.endswith(f"3000\n{SHELL_PS1}"), reply.text[-200:]
        in_use = input_files(s)
    assert not any(held(path) for path in in_use)


@pytest.mark.parametrize("profile", ["bash", "sh"])
@pytest.mark.parametrize("back", ["interrupt", "read"])
def test_a_long_commands_file_goes_once_the_shell_is_back(profile, back, tmp_path):
    # A long command still running when its call ends keeps its file; the
    # first call that finds the shell ready again removes it, whatever call.
    with Session(profile=profile) as s:
        assert s.start().ready
        stuck = s.send(f"sleep 0.5; : {'s' * 5_000}", timeout_ms=100)
        assert stuck.timed_out and len(input_files(s)) == 1
        reply = s.interrupt() if back == "interrupt" else s.read(20_000)
        assert reply.ready and reply.text.endswith(SHELL_PS1), reply
        assert input_files(s) == []
        stuck = s.send(f"sleep 30; : {'s' * 5_000}", timeout_ms=100)
        assert stuck.timed_out and len(input_files(s)) == 1
        in_use = input_files(s)
    # A file still in use goes when the session closes.
    assert not any(held(path) for path in in_use)


def here_document(body: str) -> str:
    return f"cat > f <<'EOF'\n{body}\nEOF"


# The shell is left reading a line some other way, then a long line comes:
# what leaves it there, the program named in the refusal, the lines that
# finish it (and the output they leave in f).
NOT_AT_ITS_PROMPT = [
    ("cat", "cat > f", "cat", ["short"], "short\n"),
    ("read", "read -r v", None, ["short", 'printf "%s\\n" "$v" > f'], "short\n"),
    ("here-document", "cat > f <<'EOF'", None, ["short", "EOF"], "short\n"),
    ("compound", "for w in a b", None, ["do echo $w short >> f", "done"], "a short\nb short\n"),
]


@pytest.mark.parametrize("profile", ["bash", "sh"])
@pytest.mark.parametrize(
    "opener, reader, finish, written", [c[1:] for c in NOT_AT_ITS_PROMPT],
    ids=[c[0] for c in NOT_AT_ITS_PROMPT],
)
def test_shells_refuse_a_long_line_they_would_not_run_themselves(
    profile, opener, reader, finish, written, tmp_path
):
    # Only the shell at its primary prompt runs a long line from a file; a
    # long line for cat, for the shell's own `read`, or inside a command the
    # shell is still reading would arrive as `. FILE`: it is refused instead.
    with Session(profile=profile, cwd=str(tmp_path)) as s:
        assert s.start().ready
        assert s.send(opener).ready
        with pytest.raises(LineTooLong) as refused:
            s.send("x" * 6_000)
        message = str(refused.value)
        assert f"{reader or profile} reads whole lines" in message, message
        assert "nothing was sent" in message and refused.value.reply is None
        assert input_files(s) == []
        # Nothing of it arrived: the next short line arrives alone.
        for line in finish:
            assert s.send(line).ready
        if reader == "cat":
            assert s.interrupt().text.endswith(SHELL_PS1)
        assert (tmp_path / "f").read_text() == written
        # Back at its prompt, the shell runs long lines again.
        assert s.send(f"echo {'z' * 6_000} | wc -c").text == f"6001\n{SHELL_PS1}"


def test_a_long_line_after_input_typed_ahead_to_a_busy_shell_is_refused(tmp_path):
    # `read -r v` is written while the shell is busy: when the shell comes
    # back to its prompt (printing it) and then reads that line, it waits in
    # its `read`, with its prompt the last thing it printed. A long line now
    # is the `read`'s, not a command.
    with Session(profile="bash", cwd=str(tmp_path)) as s:
        assert s.start().ready
        # Busy until the next line has reached the terminal.
        busy = s.send("until read -t 0; do sleep 0.01; done", timeout_ms=100)
        assert busy.timed_out
        assert s.send("read -r v").ready
        with pytest.raises(LineTooLong, match="bash reads whole lines"):
            s.send("x" * 6_000)
        s.send("short")
        assert s.send('echo "[$v]"').text == f"[short]\n{SHELL_PS1}"


def test_a_shell_seen_busy_for_a_moment_still_runs_a_long_command(monkeypatch):
    # A shell left waiting by the last call can look busy for a moment (its
    # read woken for nothing, the reader thread between two polls): it is
    # looked at again before a long line is judged.
    with Session(profile="bash") as s:
        assert s.start().ready
        view = watch(s)
        settled = view.settled
        glances = [(Observation(State.RUNNING, view.child, "bash"), None)] * 2
        monkeypatch.setattr(view, "settled", lambda: glances.pop() if glances else settled())
        reply = s.send(f"echo {'z' * 6_000} | wc -c")
        assert reply.text == f"6001\n{SHELL_PS1}" and not glances, reply


@pytest.mark.parametrize("profile", ["bash", "sh"])
def test_shells_refuse_long_lines_where_the_probe_cannot_tell(profile):
    with Session(profile=profile, probe=False) as s:
        assert s.start().ready
        with pytest.raises(LineTooLong, match=f"{profile} reads whole lines"):
            s.send("echo " + "z" * 6_000)
        assert s.send("echo ok").text == f"ok\n{SHELL_PS1}"


# Texts of several lines with a long one (LONG): run as typed, line by line,
# except a here-document that is the whole text, which the shell reads
# whole before it runs any of it. `refused_at`: the line refused (None: it
# runs); `closing`: what ends what the sent lines left open.
SEVERAL_LINES = [
    ("here-document", here_document("LONG"), None, []),
    ("here-document-strip-tabs", "cat > f <<-EOF\n\tLONG\n\tEOF", None, []),
    ("long-first-line", "echo LONG > f\necho more >> f", None, []),
    ("input-for-cat", "cat > f\nLONG", 2, ["^C"]),
    ("here-document-then-more", here_document("LONG") + "\necho more", 2, ["EOF"]),
    ("compound", "if true\nthen echo LONG > f\nfi", 2, ["fi"]),
]


@pytest.mark.parametrize("profile", ["bash", "sh"])
@pytest.mark.parametrize(
    "text, refused_at, closing", [c[1:] for c in SEVERAL_LINES], ids=[c[0] for c in SEVERAL_LINES]
)
def test_several_lines_with_a_long_one(profile, text, refused_at, closing, tmp_path):
    long = "q" * 6_000
    lines = text.replace("LONG", long).split("\n")
    with Session(profile=profile, cwd=str(tmp_path)) as s:
        assert s.start().ready
        if refused_at is None:
            reply = s.send("\n".join(lines))
            assert reply.ready and reply.text.endswith(SHELL_PS1), reply.text[-200:]
            assert (tmp_path / "f").read_text().split("\n")[0] == long
            return
        with pytest.raises(LineTooLong) as refused:
            s.send("\n".join(lines))
        message = str(refused.value)
        sent = refused_at - 1
        assert f"line {refused_at} of {len(lines)}" in message, message
        assert f"the {sent} line(s) before it were sent" in message, message
        # The reply of the lines sent comes with the refusal.
        partial = refused.value.reply
        assert partial is not None and partial.ready and partial.unsent_lines == len(lines) - sent
        for line in closing:
            s.interrupt() if line == "^C" else s.send(line)
        assert s.send("echo ok").text.endswith(f"ok\n{SHELL_PS1}")
        f = tmp_path / "f"
        assert not f.exists() or long not in f.read_text()
        assert input_files(s) == []


READERS = [
    ("c-fgets", "fgets", "got: short\n"),
    ("c-read", "read", "got: short\n"),
    ("python-readline", "readline", "got 6\n"),
]


@pytest.mark.parametrize("name, program, answer", READERS, ids=[r[0] for r in READERS])
def test_whole_line_readers_refuse_a_long_line(name, program, answer, bins):
    argv = (
        [sys.executable, "-c",
         "import sys\nwhile True: print('got', len(sys.stdin.readline()), flush=True)"]
        if program == "readline"
        else [bins["termwait"], program]
    )
    with Session(argv, markers=[]) as s:
        assert s.start().ready
        for text in ("x" * 6_000, "ok\n" + "x" * 6_000):
            with pytest.raises(LineTooLong) as refused:
                s.send(text)
            message = str(refused.value)
            assert "6,000 bytes" in message and "4,095" in message, message
            assert "nothing was sent" in message and "reads whole lines" in message
        # Nothing of the refused texts reached the program: the next line arrives alone.
        reply = s.send("short")
        assert reply.ready and reply.text == answer, reply
        # The edge: a line of exactly the limit goes through whole; one more byte does not.
        edge = s.send("y" * CANONICAL_LINE_MAX)
        whole = f"got: {'y' * CANONICAL_LINE_MAX}\n" if program != "readline" else "got 4096\n"
        assert edge.ready and edge.text == whole, edge.text[-40:]
        with pytest.raises(LineTooLong):
            s.send("y" * (CANONICAL_LINE_MAX + 1))
        # The limit is in bytes: two-byte characters reach it at half the characters.
        # (A reply is cleaned slice by slice, so a character cut between two
        # slices can show as U+FFFD there; the history has it whole.)
        fits = "é" * (CANONICAL_LINE_MAX // 2) + "y"
        assert s.send(fits).ready
        whole = f"got: {fits}\n" if program != "readline" else f"got {len(fits) + 1}\n"
        assert s.history().endswith(whole), s.history()[-40:]
        with pytest.raises(LineTooLong, match="4,096 bytes"):
            s.send("é" * (CANONICAL_LINE_MAX // 2 + 1))
        assert s.send("short").text == answer


@pytest.mark.parametrize(
    "profile, line, answer",
    [
        ("gdb", f"echo {'q' * 6_000}\\n", "q" * 6_000 + "\n(gdb) "),
        ("python", f"len('{'q' * 6_000}')", "6000\n>>> "),
    ],
    ids=["gdb", "python"],
)
def test_line_editors_take_long_lines(profile, line, answer, monkeypatch):
    if profile == "gdb" and shutil.which("gdb") is None:
        pytest.skip("gdb is not installed (scripts/setup.sh installs it)")
    monkeypatch.delenv("DEBUGINFOD_URLS", raising=False)
    with Session(profile=profile) as s:
        assert s.start().ready
        reply = s.send(line)
        assert reply.ready and reply.text.endswith(answer), reply.text[-100:]
