"""Input lines longer than a terminal in canonical mode holds.

A terminal in canonical mode (the line discipline's default: the program reads
whole lines and has no line editor of its own) holds at most
`CANONICAL_LINE_MAX` bytes of one line; the kernel drops every byte after
that until the line feed, and the program reads a different line than the
one sent. So before a long line is written the terminal's mode is read
(`Terminal.input_state`), and where it is canonical:

- a shell profile (sh, bash) gets the line written to a memory file (see
  `ShellScripts`: never on disk) and runs it in the current shell with
  `. FILE`, so `cd`, variables and functions behave as if typed; but only
  when the shell itself reads the line at its primary prompt (see
  `calls.Exchange`): a line the shell would take as part of a
  command begun earlier (its continuation prompt), or as input for its
  `read`, or that another program reads, is refused like anywhere else. A
  text that is one command with a here-document (`here_document`) is run
  from a file as a whole, since the shell reads all of it before running
  any of it. A file is closed after the first call that ends with the
  program ready again (and when the session closes);
- every other reader refuses it with `LineTooLong` before the line is
  written.

Programs in raw mode (their own line editor: gdb, the Python REPL) get long
lines as they are.
"""

from __future__ import annotations

import os
import shlex
from collections.abc import Sequence

from ..sessions.errors import InputRefused
from ..sessions.launcher import shell_word

__all__ = [
    "CANONICAL_LINE_MAX",
    "MEMORY_FILE_NAME",
    "LineTooLong",
    "ShellScripts",
    "first_long_line",
    "here_document",
]

# The name a long input's memory file shows (in /proc/PID/fd: "/memfd:NAME").
MEMORY_FILE_NAME = "quillo-input"

# The most bytes of one line (without its line feed) a canonical terminal keeps:
# the line discipline's 4,096-byte buffer, less the line feed.
CANONICAL_LINE_MAX = 4095


class LineTooLong(InputRefused):
    """A line longer than the program's terminal holds; it was not sent.

    `reply`: what the call took before it refused (the reply of the lines
    before it that were sent), or None when it took nothing."""


def first_long_line(lines: Sequence[str]) -> int | None:
    """The index of the first line longer than CANONICAL_LINE_MAX bytes, or None."""
    for i, line in enumerate(lines):
        if len(line) > CANONICAL_LINE_MAX // 4 and len(line.encode()) > CANONICAL_LINE_MAX:
            return i
    return None


def refusal(
    lines: Sequence[str], index: int, program: str, sent: int = 0, shell: bool = False
) -> LineTooLong:
    size = len(lines[index].encode())
    where = f"line {index + 1} of {len(lines)}" if len(lines) > 1 else "the line"
    done = (
        f"; the {sent} line(s) before it were sent (their output is in the history)"
        if sent
        else "; nothing was sent"
    )
    how = (
        " (the shell runs a long line from a file only when it reads it itself, "
        "at its primary prompt)"
        if shell
        else ""
    )
    return LineTooLong(
        f"{where} is {size:,} bytes, more than the {CANONICAL_LINE_MAX:,} bytes a terminal "
        f"holds for one line in canonical mode: {program} reads whole lines from its "
        f"terminal, so it would get only the first {CANONICAL_LINE_MAX:,}{how}{done}"
    )


# First-line tokens that may leave a command open past its here-document
# (a compound command, a substitution, a pipe or list that goes on, a
# keyword): such a text is not taken as one command.
_OPEN_ENDED = frozenset(
    {"(", ")", "{", "}", "((", "))", "[[", "]]", "!", "if", "then", "else", "elif", "fi",
     "case", "esac", "for", "select", "while", "until", "do", "done", "in", "function"}
)
_CONTINUED = ("|", "||", "&&", "|&")


def here_document(lines: Sequence[str]) -> bool:
    """Whether `lines` are one simple command with one here-document: the
    first line holds the only `<<WORD` and nothing that can leave a command
    open (see `_OPEN_ENDED`), the last line is WORD and no line between is.

    A shell reads such a text whole (the body at its continuation prompt)
    before it runs any of it, so running it from a file is the same as
    typing it. Any other shape is not recognised (its lines go one at a
    time)."""
    if len(lines) < 2 or "`" in lines[0]:
        return False
    lexer = shlex.shlex(lines[0], posix=True, punctuation_chars=True)
    lexer.whitespace_split = True
    lexer.commenters = ""
    try:
        tokens = list(lexer)
    except ValueError:  # an unclosed quote or a final backslash: it goes on
        return False
    openers = [i for i, token in enumerate(tokens) if token in ("<<", "<<-")]
    if len(openers) != 1 or openers[0] + 1 >= len(tokens) or tokens[-1] in _CONTINUED:
        return False
    if any(token in _OPEN_ENDED or token.endswith("$") for token in tokens):
        return False  # `$` before `(`: a substitution
    word = tokens[openers[0] + 1]
    strip_tabs = tokens[openers[0]] == "<<-"
    if word.startswith("-") and lines[0].find("<<-") >= 0:  # `<<-WORD` as the lexer splits it
        word, strip_tabs = word[1:], True
    if not word:
        return False

    def closes(line: str) -> bool:
        return (line.lstrip("\t") if strip_tabs else line) == word

    return closes(lines[-1]) and not any(closes(line) for line in lines[1:-1])


class ShellScripts:
    """Long input for a shell, held in memory only: each text is a memory file
    (`memfd_create`: never on disk, gone once closed, so nothing of it is
    left anywhere should this process be killed) that the shell runs with
    `. /proc/PID/fd/N`, PID this process. A file is closed once the shell is
    ready again (it has read it), and every one when the session closes.
    `prompt` is the shell's primary prompt (None: not known, so no line is
    run from a file)."""

    def __init__(self, prompt: str | None) -> None:
        self.prompt = prompt or None
        self.pending: list[int] = []  # the memory files' descriptors

    def command_for(self, lines: Sequence[str]) -> str:
        fd = os.memfd_create(MEMORY_FILE_NAME, os.MFD_CLOEXEC)
        try:
            data = ("\n".join(lines) + "\n").encode()
            view = memoryview(data)
            while view:
                view = view[os.write(fd, view) :]
        except BaseException:
            os.close(fd)
            raise
        self.pending.append(fd)
        return ". " + shell_word(f"/proc/{os.getpid()}/fd/{fd}")

    def remove_read(self) -> None:
        """Closes the files written so far: the program is ready for input
        again, so the shell has read each of them."""
        for fd in self.pending:
            os.close(fd)
        self.pending.clear()

    def remove_all(self) -> None:
        """Closes every file (the session closes)."""
        self.remove_read()

    def __del__(self) -> None:
        self.remove_read()
