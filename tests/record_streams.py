#!/usr/bin/env python3
"""Records the byte streams that tests/test_agent_screen.py and
tests/test_agent_line_text.py replay: real programs (vim, top, less, man,
gdb's TUI, bash's line editor ...) run in an 80x24 tmux pane with
TERM=xterm-256color, their output taken raw with `pipe-pane -O`, and keys sent
with `send-keys`. After each step, once the output has settled, it notes how
far the stream had come and what tmux itself shows (rows, cursor, alternate
screen, title): an independent emulator's view that the tests hold ours to.

    python3 tests/record_streams.py [NAME ...]     (all when none given)

Writes tests/data/NAME.bin (the raw output) and tests/data/NAME.json (the
steps). Run once, by hand; the tests never run it. The recordings depend on
the programs' versions (noted in the JSON), so a new recording may need the
tests' expectations looked at again.
"""

from __future__ import annotations

import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

DATA = Path(__file__).resolve().parent / "data"
SOCKET = f"quillo-record-{os.getpid()}"
ROWS, COLS = 24, 80
SETTLE_POLLS = 6        # the stream and the screen unchanged this many polls running
POLL_SECONDS = 0.1
CEILING_SECONDS = 30.0  # a step that never settles fails the recording

INVENTORY_C = """\
#include <stdio.h>

struct item { const char *name; int count; };

static int total(const struct item *items, int n) {
  int sum = 0;
  for (int i = 0; i < n; i++) sum += items[i].count;
  return sum;
}

int main(void) {
  struct item items[] = {{"bolts", 40}, {"nuts", 25}, {"washers", 12}};
  printf("total %d\\n", total(items, 3));
  return 0;
}
"""

FIVE_LINES = "alpha one\nbravo two\ncharlie three\ndelta four\necho five\n"


# The DEC line-drawing set (ESC ( 0) for 0x60..0x7E, as Unicode.
LINE_DRAWING = dict(zip(range(0x60, 0x7F), (
    "\u25c6\u2592\u2409\u240c\u240d\u240a\u00b0\u00b1\u2424\u240b\u2518\u2510\u250c\u2514"
    "\u253c\u23ba\u23bb\u2500\u23bc\u23bd\u251c\u2524\u2534\u252c\u2502\u2a7d\u2a7e\u03c0"
    "\u2260\u00a3\u00b7")))
SGR = re.compile(r"\x1b\[[0-9;:]*m")


def plain_rows(capture: str) -> list[str]:
    """The rows of `capture-pane -e` as text: SGR sequences gone, and the
    line-drawing cells (between SO and SI, which may span rows) as the
    characters they show."""
    out, drawing = [], False
    for ch in SGR.sub("", capture):
        if ch == "\x0e":
            drawing = True
        elif ch == "\x0f":
            drawing = False
        else:
            out.append(LINE_DRAWING.get(ord(ch), ch) if drawing else ch)
    return "".join(out).split("\n")


def tmux(*args: str, check: bool = True) -> str:
    out = subprocess.run(["tmux", "-L", SOCKET, "-f", "/dev/null", *args],
                         capture_output=True, text=True, check=check)
    return out.stdout


def versions() -> dict[str, str]:
    def first_line(cmd: list[str]) -> str:
        try:
            out = subprocess.run(cmd, capture_output=True, text=True)
            return (out.stdout or out.stderr).splitlines()[0]
        except (OSError, IndexError):
            return "?"
    return {"tmux": first_line(["tmux", "-V"]), "vim": first_line(["vim", "--version"]),
            "less": first_line(["less", "--version"]), "gdb": first_line(["gdb", "--version"]),
            "bash": first_line(["bash", "--version"]), "top": first_line(["top", "-h"])}


class Recording:
    """One program in a fresh pane, its output going to `raw`."""

    def __init__(self, name: str, command: str, work: Path, env: dict[str, str]):
        self.name = name
        self.raw = work / f"{name}.bin"
        self.raw.write_bytes(b"")
        start = work / f"{name}.start"
        exports = " ".join(f"{k}={shlex.quote(v)}" for k, v in env.items())
        # The program starts only once the pipe is in place: nothing is missed.
        script = (f"while [ ! -e {shlex.quote(str(start))} ]; do sleep 0.05; done; "
                  f"cd {shlex.quote(str(work))}; exec env -i {exports} {command}")
        tmux("new-session", "-d", "-s", name, "-x", str(COLS), "-y", str(ROWS), "sh", "-c", script)
        tmux("set-option", "-t", name, "status", "off")
        tmux("set-option", "-t", name, "remain-on-exit", "on")
        tmux("resize-window", "-t", name, "-x", str(COLS), "-y", str(ROWS))
        tmux("pipe-pane", "-O", "-t", name, f"cat >> {shlex.quote(str(self.raw))}")
        start.touch()
        self.steps: list[dict] = []

    def view(self) -> dict:
        rows = plain_rows(tmux("capture-pane", "-p", "-e", "-t", self.name))[:ROWS]
        rows += [""] * (ROWS - len(rows))
        fields = tmux("display-message", "-p", "-t", self.name,
                      "#{cursor_y}\t#{cursor_x}\t#{alternate_on}\t#{pane_title}").rstrip("\n")
        y, x, alt, title = fields.split("\t", 3)
        return {"lines": [r.rstrip(" ") for r in rows], "cursor": [int(y), int(x)],
                "alternate_screen": alt == "1", "title": title}

    def settle(self, marker: str | None) -> dict:
        """Waits until `marker` is on the screen and nothing changes any more."""
        deadline = time.monotonic() + CEILING_SECONDS
        last, still = None, 0
        while True:
            state = (self.raw.stat().st_size, self.view())
            if state == last and (marker is None or any(marker in r for r in state[1]["lines"])):
                still += 1
                if still >= SETTLE_POLLS:
                    return state[1]
            else:
                still = 0
            last = state
            if time.monotonic() > deadline:
                raise SystemExit(f"{self.name}: no settled screen with {marker!r}:\n"
                                 + "\n".join(state[1]["lines"]))
            time.sleep(POLL_SECONDS)

    def step(self, label: str, marker: str | None) -> None:
        view = self.settle(marker)
        view = {"label": label, "offset": self.raw.stat().st_size, **view}
        self.steps.append(view)
        print(f"{self.name}: {label} at byte {view['offset']}", file=sys.stderr)

    def keys(self, *keys: str, literal: bool = False) -> None:
        tmux("send-keys", "-t", self.name, *(["-l"] if literal else []), "--", *keys)

    def save(self) -> None:
        tmux("kill-session", "-t", self.name)
        DATA.mkdir(exist_ok=True)
        shutil.copyfile(self.raw, DATA / f"{self.name}.bin")
        meta = {"command_rows": ROWS, "command_cols": COLS, "versions": versions(),
                "steps": self.steps}
        (DATA / f"{self.name}.json").write_text(json.dumps(meta, indent=1, ensure_ascii=False) + "\n")


def base_env(home: Path) -> dict[str, str]:
    return {"TERM": "xterm-256color", "HOME": str(home), "LANG": "C.UTF-8", "LC_ALL": "C.UTF-8",
            "PATH": "/usr/local/bin:/usr/bin:/bin", "LESSHISTFILE": "-", "COLUMNS": str(COLS),
            "LINES": str(ROWS)}


def hold(command: str) -> str:
    """`command` in a shell that stays (silent) after it, so the pane lives on."""
    return f"sh -c {shlex.quote(command + '; exec sleep 600')}"


def record_vim(work: Path, env: dict[str, str]) -> Recording:
    (work / "five.txt").write_text(FIVE_LINES)
    r = Recording("vim", hold("vim -u NONE -i NONE -n -N five.txt"), work, env)
    r.step("opened", "five.txt")
    r.keys("d", "d")
    r.step("after dd", "bravo two")
    r.keys(":q!", "Enter")
    r.step("quit", None)
    return r


def record_top(work: Path, env: dict[str, str]) -> Recording:
    r = Recording("top", hold("top -d 30"), work, env)
    r.step("first frame", "PID")
    r.keys("q")
    r.step("quit", None)
    return r


def record_less(work: Path, env: dict[str, str]) -> Recording:
    (work / "numbers.txt").write_text("".join(f"line {n:03d} of the numbered file\n" for n in range(1, 101)))
    r = Recording("less", hold("less numbers.txt"), work, env)
    r.step("opened", "line 001")
    r.keys("NPage")
    r.step("page down", "line 024")
    r.keys("/", "line 05", "Enter")
    r.step("searched", "line 050")
    r.keys("q")
    r.step("quit", None)
    return r


def record_man(work: Path, env: dict[str, str]) -> Recording:
    man_env = dict(env, MANPAGER="cat", PAGER="cat", GROFF_NO_SGR="1", MAN_KEEP_FORMATTING="1",
                   MANWIDTH=str(COLS))
    r = Recording("man", hold("man 1 true; echo MAN-DONE"), work, man_env)
    r.step("printed", "MAN-DONE")
    return r


def record_gdb(work: Path, env: dict[str, str]) -> Recording:
    (work / "inventory.c").write_text(INVENTORY_C)
    subprocess.run(["cc", "-g", "-O0", "-o", str(work / "inventory"), str(work / "inventory.c")],
                   check=True)
    r = Recording("gdb_tui", hold("gdb -q -nx ./inventory"), work, env)
    r.step("prompt", "(gdb)")
    r.keys("layout src", "Enter")
    r.step("layout src", "total(items, 3)")
    return r


def record_progress(work: Path, env: dict[str, str]) -> Recording:
    loop = "for i in 33 66 99; do printf 'progress %d%%\\r' $i; done; printf '\\ndone\\n'"
    r = Recording("progress", hold(loop), work, env)
    r.step("finished", "done")
    return r


def record_tput(work: Path, env: dict[str, str]) -> Recording:
    r = Recording("tput_plain", hold("tput sgr0; echo plain"), work, env)
    r.step("printed", "plain")
    return r


def record_readline(work: Path, env: dict[str, str]) -> Recording:
    bash_env = dict(env, PS1="$ ", INPUTRC="/etc/inputrc")
    r = Recording("readline", "bash --norc --noprofile", work, bash_env)
    r.step("prompt", "$")
    words = " ".join(f"w{n:02d}" for n in range(1, 24))  # 91 columns typed
    r.keys(f"echo {words}", literal=True)
    r.step("typed", "w23")
    r.keys("Home")
    for _ in range(5):
        r.keys("Right")
    r.keys("START-", literal=True)
    r.step("inserted at the start", "START-w01")
    r.keys("End")
    r.keys("BSpace", "BSpace", "BSpace")
    r.keys("-END", literal=True)
    r.keys("Left", "Left", "Left", "Left")
    r.keys("C-k")
    r.step("edited the end", None)
    r.keys("Enter")
    r.step("ran", "w22")
    r.keys("exit", "Enter")
    return r


def record_readline_margin(work: Path, env: dict[str, str]) -> Recording:
    """A command line exactly as wide as the terminal, then typing past the
    margin and erasing back across it: bash moves down and up through a row
    the line no longer reaches."""
    bash_env = dict(env, PS1="$ ", INPUTRC="/etc/inputrc")
    r = Recording("readline_margin", "bash --norc --noprofile", work, bash_env)
    r.step("prompt", "$")
    r.keys("echo " + "x" * 73, literal=True)  # 80 columns with the prompt
    r.step("typed to the margin", None)
    r.keys("yz", literal=True)
    r.step("typed past it", "yz")
    r.keys("BSpace", "BSpace", "BSpace")
    r.step("erased across it", None)
    r.keys("Enter")
    r.step("ran", None)
    r.keys("exit", "Enter")
    return r


def record_python_repl(work: Path, env: dict[str, str]) -> Recording:
    """Python 3.13's REPL, which redraws its whole input line on every key."""
    found = sorted(Path.home().glob(".pyenv/versions/3.13*/bin/python3.13"))
    found += [p for p in (Path("/usr/local/bin/python3.13"), Path("/usr/bin/python3.13")) if p.exists()]
    if not found:
        raise SystemExit("python_repl: no python3.13 here (pyenv's or /usr)")
    python = str(found[0])
    r = Recording("python_repl", f"{python} -q", work, env)
    r.step("prompt", ">>>")
    r.keys("print('hello')", literal=True)
    r.keys("Enter")
    r.step("printed", "hello")
    r.keys("for i in range(3):", literal=True)
    r.keys("Enter")
    r.keys("print(i * 11)", literal=True)
    r.keys("Enter", "Enter")
    r.step("looped", "22")
    r.keys("x = 'abcdef'", literal=True)
    r.keys("Left", "Left", "BSpace", "Enter")
    r.keys("x", literal=True)
    r.keys("Enter")
    r.step("edited", "'abcdf'")
    return r


def record_node_preview(work: Path, env: dict[str, str]) -> Recording:
    """node's REPL typed into a key at a time: it draws a preview of the
    result on the line below the input and erases it at each key."""
    r = Recording("node_preview", "node", work, env)
    r.step("prompt", ">")
    for key in "[1,2,3].map(x => x * 2)":
        r.keys(key, literal=True)
    r.step("typed", "[ 2, 4, 6 ]")
    r.keys("Enter")
    r.step("ran", "> ")
    return r


def record_title(work: Path, env: dict[str, str]) -> Recording:
    r = Recording("title", hold("printf '\\033]0;quillo window title\\007'; echo titled"), work, env)
    r.step("titled", "titled")
    return r


RECORDERS = {
    "vim": record_vim, "top": record_top, "less": record_less, "man": record_man,
    "gdb_tui": record_gdb, "progress": record_progress, "tput_plain": record_tput,
    "readline": record_readline, "readline_margin": record_readline_margin,
    "python_repl": record_python_repl, "node_preview": record_node_preview, "title": record_title,
}


def main() -> None:
    wanted = sys.argv[1:] or list(RECORDERS)
    unknown = [w for w in wanted if w not in RECORDERS]
    if unknown:
        raise SystemExit(f"unknown recordings {unknown}; known: {list(RECORDERS)}")
    with tempfile.TemporaryDirectory(prefix="quillo-record-") as tmp:
        work = Path(tmp)
        home = work / "home"
        home.mkdir()
        env = base_env(home)
        try:
            for name in wanted:
                RECORDERS[name](work, env).save()
        finally:
            tmux("kill-server", check=False)


if __name__ == "__main__":
    main()
