"""How a piece of input is typed: one pure decision per line, then a short
executor (`calls.py`) carries it out.

For each line of a `send`, given what is known when it is its turn (who
reads it, the terminal's mode, the REPL block it would join), the decision
is one of:

- write the line;
- end the REPL's block with an empty line first, then write it (the rules
  are in `python_blocks.py`);
- run it (or the whole text, a here-document) from a file, in a shell that
  reads it at its primary prompt (the rules are in `long_lines.py`);
- refuse it (`LineTooLong`), before anything of it is written.

A control character in a line reaches the program as that byte, or the line
is refused (`ControlCharacter`), never silently edited: where the terminal
would act on it (Ctrl-C as an interrupt, Ctrl-U erasing the line, a
carriage return mapped to a line end ...), it is quoted with the terminal's
Ctrl-V where the line discipline honours that (canonical mode with IEXTEN),
and refused anywhere else. A tab and a control character the terminal does
not act on go as they are.

Nothing here writes, waits or looks at a terminal: every fact comes in the
`Situation`, so each rule is tested as a table of situations.
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass

import re

from ..sessions.errors import ControlCharacter, InputRefused, SessionError
from .long_lines import first_long_line, refusal
from .python_blocks import ends_block_before, starts_at_column_0
from ..waiting.terminal_modes import Modes, control_name

_CONTROL = re.compile(r"[\x00-\x08\x0a-\x1f\x7f]")

__all__ = [
    "Situation",
    "Typing",
    "decide",
    "encode",
    "has_controls",
    "refuse_whole_text",
    "finish_with_empty_line",
]


@dataclass(frozen=True, slots=True)
class Situation:
    """What is known when line `index` of `lines` is to be typed."""

    lines: Sequence[str]
    index: int
    # The terminal collects whole lines (ICANON); None when it was not asked
    # (the line is not long).
    canonical: bool | None = None
    # A shell that can run long input from a file (the sh and bash profiles).
    shell: bool = False
    # That shell itself waits for this line at its primary prompt.
    at_prompt: bool = False
    # The whole text is one command with a here-document (`here_document`).
    whole: bool = False
    # The REPL's continuation prompt (python, pdb), and the block it holds
    # there: None while a block begun before this call may be open.
    finish_block_at: str | None = None
    block: Sequence[str] | None = None
    reader: str = "the program"  # who reads the line, for a refusal's message
    # The terminal's modes, asked for a line with control characters.
    modes: Modes | None = None

    @property
    def line(self) -> str:
        return self.lines[self.index]

    @property
    def long(self) -> bool:
        return first_long_line([self.line]) is not None

    @property
    def needs_mode(self) -> bool:
        """Whether the decision depends on the terminal's mode."""
        return self.long or (self.whole and self.index == 0)


@dataclass(frozen=True, slots=True)
class Typing:
    """What to do with one line."""

    end_block_first: bool = False  # type an empty line first
    # Run these lines from a file instead of typing them (a shell's `. FILE`).
    from_file: tuple[str, ...] | None = None
    refused: InputRefused | None = None
    # What is written for the line (its line feed not included).
    data: bytes = b""


def has_controls(line: str) -> bool:
    """Whether `line` holds a control character other than a tab."""
    return _CONTROL.search(line) is not None


def encode(s: Situation) -> bytes | ControlCharacter:
    """The bytes that bring line `s.index` to the program as it is, or why
    they cannot."""
    data = s.line.encode()
    if s.modes is None or not has_controls(s.line):
        return data
    quote = s.modes.quotes
    out = bytearray()
    for column, byte in enumerate(data):
        if (byte < 0x20 and byte != 0x09) or byte == 0x7F:
            if s.modes.acts_on(byte):
                if quote is None:
                    where = f"line {s.index + 1} of {len(s.lines)}" if len(s.lines) > 1 else "the line"
                    sent = (
                        f"; the {s.index} line(s) before it were sent (their output is in the history)"
                        if s.index
                        else "; nothing was sent"
                    )
                    return ControlCharacter(
                        f"{where} holds the control character {control_name(byte)} at byte "
                        f"{column}, which {s.reader}'s terminal would take as "
                        f"{s.modes.what_it_does(byte)} instead of passing it on, and cannot quote "
                        f"in its mode: press it as a key (the keys call, e.g. C-c), or use "
                        f"interrupt for Ctrl-C{sent}"
                    )
                out.append(quote)
        out.append(byte)
    return bytes(out)


def decide(s: Situation) -> Typing:
    end_first = bool(
        s.block
        and s.finish_block_at
        and starts_at_column_0(s.line)
        and ends_block_before(s.block, s.line)
    )
    if s.needs_mode and s.canonical:
        whole = s.whole and s.index == 0
        if whole and s.at_prompt and s.shell:
            return Typing(end_first, from_file=tuple(s.lines))
        if s.long and s.at_prompt and s.shell:
            return Typing(end_first, from_file=(s.line,))
        if s.long:
            return Typing(
                end_first,
                refused=refusal(s.lines, s.index, s.reader, sent=s.index, shell=s.shell),
            )
    data = encode(s)
    if isinstance(data, ControlCharacter):
        return Typing(end_first, refused=data)
    return Typing(end_first, data=data)


def refuse_whole_text(
    lines: Sequence[str], shell: bool, canonical: bool | None, reader: str
) -> SessionError | None:
    """A program other than a shell that reads whole lines refuses a text
    with a long line before anything of it is written."""
    long = first_long_line(lines)
    if shell or long is None or not canonical:
        return None
    return refusal(lines, long, reader)


def finish_with_empty_line(finish_block_at: str | None, lines: Sequence[str], at_it: bool) -> bool:
    """Whether a text sent as one piece that left the REPL at its
    continuation prompt gets the empty line that runs the block."""
    return bool(finish_block_at) and len(lines) > 1 and at_it
