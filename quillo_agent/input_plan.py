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

Nothing here writes, waits or looks at a terminal: every fact comes in the
`Situation`, so each rule is tested as a table of situations.
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass

from .long_lines import LineTooLong, first_long_line, refusal
from .python_blocks import ends_block_before, starts_at_column_0

__all__ = ["Situation", "Typing", "decide", "refuse_whole_text", "finish_with_empty_line"]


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
    refused: LineTooLong | None = None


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
    return Typing(end_first)


def refuse_whole_text(
    lines: Sequence[str], shell: bool, canonical: bool | None, reader: str
) -> LineTooLong | None:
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
