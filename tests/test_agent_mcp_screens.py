"""Full-screen programs and keys through quillo-mcp, end to end: the SDK's
own client over stdio to a real server, driving vim, less, man, top, gdb's
TUI and bash's line editor with `keys`, reading them with `screen`, and
resizing their terminal. Every check is on exact content: a file on disk
byte for byte, a reply's whole text, the rows a screen shows. Where a
program redraws by itself, the test polls `screen` until it shows what it
must (under a ceiling that only catches a hang)."""

from __future__ import annotations

import asyncio
import re
import shutil
import time
from collections.abc import Callable
from dataclasses import dataclass, field
from pathlib import Path

import pytest

from agent_calls import build_debuggee, call, run
from quillo_agent.sessions.profiles import SHELL_PS1
from test_agent_mcp import SERVER, client

pytestmark = pytest.mark.skipif(SERVER is None, reason="quillo-mcp is not installed beside python")

# bash with readline on (the bash profile's own argv turns line editing off).
BASH = ["bash", "--norc", "--noprofile", "-i"]
# How long a poll of the screen waits for what must come: a hang guard.
SCREEN_CEILING_S = 30
# The escape sequences and their remnants a clean row never holds.
REMNANTS = re.compile(r"\x1b|\(B|\[\??\d[\d;]*[A-Za-z]|[\x00-\x08\x0b-\x1f\x7f]")


def needs(*programs: str) -> None:
    missing = [p for p in programs if shutil.which(p) is None]
    if missing:
        pytest.skip(f"not installed: {', '.join(missing)}")


def answer(text: str) -> str:
    """A shell's whole reply to a line that prints `text`: the line end its
    Enter gave, what it printed, and the next prompt."""
    return f"\n{text}\n{SHELL_PS1}"


async def screen_until(c, sid: str, shows: Callable[[list[str]], bool]) -> dict:
    """Polls `screen` until its rows satisfy `shows`; fails at the ceiling
    with the rows it saw last."""
    deadline = time.monotonic() + SCREEN_CEILING_S
    while True:
        shot = await call(c, "screen", session=sid)
        if shows(shot["lines"]):
            return shot
        assert time.monotonic() < deadline, shot["lines"]
        await asyncio.sleep(0.02)


def clean(rows: list[str]) -> None:
    for row in rows:
        assert not REMNANTS.search(row), row


# ----------------------------------------------------------------- vim

FIVE_LINES = b"one\ntwo\nthree\nfour\nfive\n"


@dataclass(frozen=True)
class Edit:
    options: tuple[str, ...]  # vim's options before the file
    keys: tuple[str, ...]
    result: bytes  # the file afterwards


EDITS = {
    # dd deletes "one"; o opens a line under "two".
    "no-vimrc": Edit(("-u", "NONE", "-N", "-i", "NONE"),
                     ("dd", "o", "new line", "Escape", ":wq", "Enter"),
                     b"two\nnew line\nthree\nfour\nfive\n"),
    "clean": Edit(("--clean", "-i", "NONE"),
                  ("G", "dd", "gg", "O", "first", "Escape", ":wq", "Enter"),
                  b"first\none\ntwo\nthree\nfour\n"),
    # The Escape that ends the insert, then a count and a motion: the keys
    # after a lone Escape are not read as one sequence with it.
    "escape-then-keys": Edit(("-u", "NONE", "-N", "-i", "NONE"),
                             ("A", "!", "Escape", "2j", "0", "x", ":wq", "Enter"),
                             b"one!\ntwo\nhree\nfour\nfive\n"),
}


@pytest.mark.parametrize("edit", EDITS.values(), ids=EDITS)
def test_vim_edits_a_file_through_keys(edit, tmp_path):
    needs("vim")
    (tmp_path / "five.txt").write_bytes(FIVE_LINES)

    async def main() -> None:
        async with client() as c:
            r = await call(c, "start", argv=["vim", *edit.options, "five.txt"],
                           cwd=str(tmp_path), timeout_ms=30_000)
            assert r["ready"] and r["screen"] and r["waiting_program"] == "vim", r
            rows = r["text"].split("\n")
            assert rows[:6] == ["one", "two", "three", "four", "five", "~"], rows
            assert rows[-1].startswith('"five.txt" 5L, 24B'), rows
            r = await call(c, "keys", session=r["session"], keys=list(edit.keys),
                           timeout_ms=30_000)
            assert r["exited"] and r["input_taken"], r

    run(main())
    assert (tmp_path / "five.txt").read_bytes() == edit.result


# ----------------------------------------------------------- less and man

LONG_FILE = "".join(f"line {n}\n" for n in range(1, 201))
MAN_PAGE = "\n".join(
    [".TH PAGES 1", ".SH NAME", "pages \\- a page to page through", ".SH DESCRIPTION"]
    + [f".PP\nParagraph {n}.{' The zebra is here.' if n == 45 else ''}" for n in range(1, 61)]
) + "\n"


@dataclass(frozen=True)
class Pager:
    files: dict[str, str]
    command: str  # typed at the shell
    program: str  # the process that waits in the pager
    first: Callable[[list[str]], bool]  # the first screen
    paged: Callable[[list[str]], bool]  # after PageDown
    search: str  # typed after /
    found: Callable[[list[str]], bool]  # after the search


PAGERS = {
    "less": Pager(
        {"long.txt": LONG_FILE}, "less long.txt", "less",
        lambda rows: rows[:23] == [f"line {n}" for n in range(1, 24)] and rows[23] == "long.txt",
        lambda rows: rows[:23] == [f"line {n}" for n in range(24, 47)] and rows[23] == ":",
        "line 150",
        lambda rows: rows[:23] == [f"line {n}" for n in range(150, 173)] and rows[23] == ":",
    ),
    "man": Pager(
        {"pages.1": MAN_PAGE}, "man -l pages.1", "pager",
        lambda rows: rows[0].startswith("PAGES(1)")
        and rows[3] == "       pages - a page to page through"
        and re.search(r"^ ?Manual page pages\.1 line 1\b", rows[23]) is not None,
        lambda rows: "PAGES(1)" not in rows[0]
        and re.search(r"^ ?Manual page pages\.1 line 24\b", rows[23]) is not None,
        "zebra",
        lambda rows: rows[0] == "       Paragraph 45. The zebra is here.",
    ),
}


@pytest.mark.parametrize("pager", PAGERS.values(), ids=PAGERS)
def test_a_pager_pages_searches_and_quits_leaving_nothing_for_the_shell(pager, tmp_path):
    needs(*pager.command.split()[:1])
    for name, text in pager.files.items():
        (tmp_path / name).write_text(text)

    async def main() -> None:
        async with client() as c:
            sid = (await call(c, "start", argv=BASH, cwd=str(tmp_path),
                              env={"MANWIDTH": "80"}))["session"]
            r = await call(c, "send", session=sid, input=pager.command, timeout_ms=30_000)
            assert r["ready"] and r["screen"] and r["waiting_program"] == pager.program, r
            assert pager.first(r["text"].split("\n")), r["text"]
            for keys, holds in ((["PageDown"], pager.paged),
                                ([f"/{pager.search}", "Enter"], pager.found)):
                r = await call(c, "keys", session=sid, keys=keys)
                assert r["ready"] and r["screen"] and r["input_taken"], r
                rows = r["text"].split("\n")
                assert holds(rows), rows
                clean(rows)
                assert (await call(c, "screen", session=sid))["lines"][: len(rows)] == rows
            r = await call(c, "keys", session=sid, keys=["q"])
            assert r["ready"] and not r["screen"] and r["input_taken"], r
            assert r["waiting_program"] == "bash" and r["text"] == f"\n{SHELL_PS1}", r
            status = await call(c, "status", session=sid)
            assert status["state"] == "waiting" and status["program"] == "bash", status
            assert status["output_waiting"] is False, status
            # A key left unread (a q, an escape's tail) would reach the shell's
            # next line and change its reply.
            r = await call(c, "send", session=sid, input="echo status=$? marker")
            assert r["text"] == answer("status=0 marker"), r

    run(main())


# ----------------------------------------------------------------- top

TOP_HEADER = (
    re.compile(r"top - \d\d:\d\d:\d\d up .*load average: \d+\.\d\d, \d+\.\d\d, \d+\.\d\d"),
    re.compile(r"Tasks: +\d+ total, +\d+ running, +\d+ sleeping, +\d+ stopped, +\d+ zombie"),
    re.compile(r"%Cpu\(s\): +\d+\.\d us, +\d+\.\d sy, +\d+\.\d ni, +\d+\.\d id, .* st"),
    re.compile(r"MiB Mem : .* total, .* free, .* used, .* buff/cache"),
    re.compile(r"MiB Swap: .* total, .* free, .* used\. .* avail Mem"),
)


def top_header(rows: list[str]) -> bool:
    """Whether `rows` begin with top's whole header, each row exactly as top
    writes it: nothing before or after it, no remnant of an escape."""
    return len(rows) > len(TOP_HEADER) and all(
        pattern.fullmatch(row) for pattern, row in zip(TOP_HEADER, rows)
    )


@pytest.mark.parametrize("rows, cols", [(24, 100), (60, 200)])
def test_top_shows_its_header_clean_in_the_screen_and_the_replies(rows, cols):
    needs("top")

    async def main() -> None:
        async with client() as c:
            r = await call(c, "start", argv=["top", "-d", "1"], rows=rows, cols=cols,
                           timeout_ms=30_000)
            sid = r["session"]
            assert r["ready"] and r["waiting_program"] == "top" and r["screen"], r
            assert top_header(r["text"].split("\n")), r["text"]
            # c shows each process's command line: top draws its screen anew.
            for keys in (["c"], ["c"]):
                r = await call(c, "keys", session=sid, keys=keys)
                assert r["ready"] and r["screen"] and r["input_taken"], r
                assert top_header(r["text"].split("\n")), r["text"]
                clean(r["text"].split("\n"))
            # Two of its own redraws, a second apart.
            for _ in range(2):
                before = (await call(c, "screen", session=sid))["lines"][0]
                shot = await screen_until(
                    c, sid, lambda now: now[0] != before and top_header(now))
                assert (shot["rows"], shot["cols"]) == (rows, cols), shot
                assert not shot["alternate_screen"], shot
                clean(shot["lines"])
            r = await call(c, "keys", session=sid, keys=["q"])
            assert r["exited"], r

    run(main())


# ---------------------------------------------------------------- gdb TUI

def test_gdb_tui_shows_the_current_line_and_tui_disable_brings_lines_back(tmp_path):
    program = build_debuggee(tmp_path)

    async def main() -> None:
        async with client() as c:
            r = await call(c, "start", argv=["gdb", "-q", program.name], cwd=str(tmp_path),
                           profile="gdb", timeout_ms=30_000)
            sid = r["session"]
            await call(c, "send", session=sid, input="break square")
            r = await call(c, "send", session=sid, input="run", timeout_ms=30_000)
            assert r["ready"] and "Breakpoint 1, square (x=7)" in r["text"], r
            r = await call(c, "send", session=sid, input="layout src")
            assert r["ready"] and r["screen"], r
            rows = r["text"].split("\n")
            current = [row for row in rows if re.fullmatch(
                r"│B\+> +4 +int square\(int x\) \{ return x \* x; \} +│", row)]
            assert len(current) == 1, rows
            # No other source line has the marker.
            assert [row for row in rows if row.startswith("│") and ">" in row[1:5]] == current
            shot = await call(c, "screen", session=sid)
            assert shot["alternate_screen"] and shot["lines"] == rows + [""] * (24 - len(rows))
            r = await call(c, "send", session=sid, input="tui disable")
            assert r["ready"] and not r["screen"], r
            r = await call(c, "send", session=sid, input="print 1+1")
            assert r["ready"] and not r["screen"] and r["text"] == "\n$1 = 2\n(gdb) ", r
            assert not (await call(c, "screen", session=sid))["alternate_screen"]

    run(main())


# ------------------------------------------------------- bash's line editor

@dataclass(frozen=True)
class ShellCase:
    files: dict[str, str] = field(default_factory=dict)
    start: dict = field(default_factory=dict)  # more arguments of start
    send: str | None = None  # a line sent
    keys: tuple[str, ...] = ()  # or keys pressed
    reply: str = ""  # the reply's whole text
    screen: bool = False  # ... which is the screen
    before: tuple[str, ...] = ()  # lines sent first


SHELL_CASES = {
    "tab-completes-a-file-name": ShellCase(
        files={"unique_name_1.txt": "tab content\n", "other.txt": "x\n"},
        keys=("cat uniq", "Tab", "Enter"), reply=answer("tab content")),
    "carriage-return-progress-is-one-line": ShellCase(
        send="for i in 1 2 3; do printf 'progress %d%%\\r' $((i*33)); sleep 0.1; done; echo",
        reply=answer("progress 99%")),
    "sgr0-leaves-nothing": ShellCase(send="tput sgr0; echo plain", reply=answer("plain")),
    "start-size-reaches-the-terminal": ShellCase(
        start={"rows": 40, "cols": 132}, send="stty size", reply=answer("40 132")),
    "ctrl-u-erases-what-was-typed": ShellCase(
        keys=("echo wrong", "C-u", "echo right", "Enter"), reply=answer("right")),
    # A program that draws on the main screen from its top (clear, top) gets
    # its screen as the reply, trailing blanks trimmed ...
    "clear-shows-the-screen": ShellCase(
        send="clear; echo drawn", reply=f"drawn\n{SHELL_PS1.rstrip()}", screen=True),
    "cursor-home-shows-the-screen": ShellCase(
        # "home" over the first prompt, the next prompt over "1".
        before=("seq 1 3",), send="tput cup 0 0; echo home",
        reply="\n".join(["home" + SHELL_PS1[4:].rstrip(), SHELL_PS1.rstrip(), "2", "3",
                         SHELL_PS1.rstrip()]), screen=True),
    # ... but not once its lines scroll, nor in a later call that drew nothing.
    "clear-then-scrolling-is-lines": ShellCase(
        send="clear; seq 1 30", reply=answer("\n".join(map(str, range(1, 31))))),
    "lines-after-a-clear-are-lines": ShellCase(
        before=("clear",), send="echo after", reply=answer("after")),
}


@pytest.mark.parametrize("case", SHELL_CASES.values(), ids=SHELL_CASES)
def test_bash_replies(case, tmp_path):
    needs("bash")
    for name, text in case.files.items():
        (tmp_path / name).write_text(text)

    async def main() -> None:
        async with client() as c:
            sid = (await call(c, "start", argv=BASH, cwd=str(tmp_path), **case.start))["session"]
            for line in case.before:
                assert (await call(c, "send", session=sid, input=line))["ready"]
            if case.send is not None:
                r = await call(c, "send", session=sid, input=case.send)
            else:
                r = await call(c, "keys", session=sid, keys=list(case.keys))
                assert r["input_taken"], r
            assert r["ready"] and r["screen"] is case.screen and r["text"] == case.reply, r

    run(main())


# What the terminal's cursor mode makes of Up: a line that sets it (or not),
# and the bytes a program then reads for Up.
CURSOR_MODES = {
    "normal": ("", "1b 5b 41"),
    "application": ("printf '\\e[?1h'; ", "1b 4f 41"),
}


@pytest.mark.parametrize("set_mode, up", CURSOR_MODES.values(), ids=CURSOR_MODES)
def test_up_recalls_the_last_command_in_either_cursor_mode(set_mode, up, bins):
    needs("bash")

    async def main() -> None:
        async with client() as c:
            sid = (await call(c, "start", argv=BASH))["session"]
            r = await call(c, "send", session=sid, input=f"{set_mode}echo first-$((40+2))")
            assert r["text"] == answer("first-42"), r
            r = await call(c, "keys", session=sid, keys=["Up", "Enter"])
            assert r["ready"] and r["input_taken"] and r["text"] == answer("first-42"), r
            # The same mode, as a program that prints what it reads sees it.
            r = await call(c, "send", session=sid, input=f"{set_mode}{bins['hexecho']}")
            assert r["ready"] and r["text"].endswith("(gdb) "), r
            r = await call(c, "keys", session=sid, keys=["Up", "Enter"])
            assert r["text"] == f"{up} 0a\n(gdb) ", r

    run(main())


# ------------------------------------------------------------ terminal size

@dataclass(frozen=True)
class Sized:
    argv: Callable[[dict[str, str]], list[str]]
    shows: Callable[[int, int], str]  # the row that shows rows x cols
    timeout_ms: int  # start's deadline: watch never waits for input


SIZED = {
    "sigwinch-fixture": Sized(lambda bins: [bins["winsize"]],
                              lambda rows, cols: f"rows {rows} cols {cols}", 30_000),
    "watch": Sized(lambda bins: ["watch", "-n", "0.2", "stty size"],
                   lambda rows, cols: f"{rows} {cols}", 300),
}


@pytest.mark.parametrize("sized", SIZED.values(), ids=SIZED)
def test_start_size_and_resize_reach_a_running_program(sized, bins):
    argv = sized.argv(bins)
    needs(argv[0])

    async def main() -> None:
        async with client() as c:
            r = await call(c, "start", argv=argv, rows=40, cols=132, timeout_ms=sized.timeout_ms)
            sid = r["session"]
            shot = await screen_until(c, sid, lambda rows: sized.shows(40, 132) in rows)
            assert (shot["rows"], shot["cols"]) == (40, 132), shot
            for rows, cols in ((30, 100), (50, 200)):
                assert await call(c, "resize", session=sid, rows=rows, cols=cols) == {
                    "session": sid, "rows": rows, "cols": cols}
                shot = await screen_until(c, sid, lambda lines: sized.shows(rows, cols) in lines)
                assert (shot["rows"], shot["cols"]) == (rows, cols), shot
            await call(c, "close", session=sid)

    run(main())
