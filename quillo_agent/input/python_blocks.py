"""Python blocks typed as a person would type them at a REPL.

A REPL (Python's `>>>`, pdb from Python 3.13) reads a compound statement
over several lines at its continuation prompt and runs it at the first empty
line. A person who pastes a block followed by a statement at column 0 types
that empty line first; a text sent as one piece must get it too, or the
statement becomes part of the block (a SyntaxError). The rules:

- before a line at column 0, the block the REPL holds gets the empty line
  that ends it when one empty line makes it a complete statement and the
  line cannot go on with it (`else:`, `except ...:` and the like can);
- never inside open brackets or a triple-quoted string: the block is not
  complete there, and an empty line would become part of the text;
- a text that leaves the REPL at its continuation prompt gets one empty
  line at the end;
- a blank line inside a block, written the PEP 8 way (between the methods
  of a class, between paragraphs of a function), is not typed: it would end
  the block there.

The block is tracked across the lines of one send (`BlockState`); a block
that may have begun before the call is left alone.
"""

from __future__ import annotations

import codeop
import io
import re
import tokenize
from collections.abc import Sequence

__all__ = [
    "ends_block_before",
    "starts_at_column_0",
    "block_after",
    "without_blank_lines_inside_blocks",
]

# Lines that go on with the compound statement before them.
_CONTINUATIONS = re.compile(r"(else|elif|except|finally)\b")
_NOT_PYTHON = (SyntaxError, ValueError, OverflowError, RecursionError)


def starts_at_column_0(line: str) -> bool:
    return line[:1] not in ("", " ", "\t")


def ends_block_before(block: Sequence[str], line: str) -> bool:
    """Whether a REPL holding `block` at its continuation prompt needs the
    empty line a person would type before `line` (which starts at column 0)."""
    if _CONTINUATIONS.match(line):
        return False
    source = "\n".join(block)
    try:
        if codeop.compile_command(source + "\n", "<input>", "single") is None:
            return False
    except _NOT_PYTHON:
        return False  # not Python the block ends cleanly (a pdb command, an error)
    try:
        codeop.compile_command(source + "\n" + line, "<input>", "single")
    except _NOT_PYTHON:
        return True
    return False


def block_after(block: list[str] | None, line: str, at_continuation: bool) -> list[str] | None:
    """The block the REPL holds after `line` was answered: the lines so far
    while it is at its continuation prompt (None stays None: a block begun
    before the call is not ours to end), else none."""
    if not at_continuation:
        return []
    return None if block is None else [*block, line]


def without_blank_lines_inside_blocks(lines: Sequence[str]) -> list[str]:
    """`lines` without the blank lines that a file may hold inside a block
    (between two methods of a class, between paragraphs of a function): at
    a REPL's continuation prompt an empty line ends the block, and the rest
    of it would then fail (IndentationError). A blank line is dropped when
    the next non-blank line is indented (it goes on with the block); one
    before a line at column 0 stays (it ends the block, as it would anyway).
    Blank lines inside a string stay as they are. Text that is not Python
    (a pdb command, a syntax error) is left alone."""
    source = "\n".join(lines) + "\n"
    blank_rows: set[int] = set()  # 1-based rows of blank lines outside strings
    try:
        compile(source, "<input>", "exec", dont_inherit=True)
        for token in tokenize.generate_tokens(io.StringIO(source).readline):
            if token.type == tokenize.NL and not token.line.strip():
                blank_rows.add(token.start[0])
    except (tokenize.TokenError, *_NOT_PYTHON):
        return list(lines)
    kept: list[str] = []
    for i, line in enumerate(lines):
        if i + 1 in blank_rows:
            following = next((later for later in lines[i + 1 :] if later.strip()), None)
            if following is not None and following[:1] in (" ", "\t"):
                continue
        kept.append(line)
    return kept
