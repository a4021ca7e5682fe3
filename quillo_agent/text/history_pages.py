"""Pages of a session's history within a bound of characters: by character
offset, by a range of lines, or by a search, each with where the next page
starts (`quillo-mcp`'s `history` tool).

- By characters: `max_chars` characters from `start`; `next_start` goes on.
- By lines: whole lines from `first_line`, as they are, while they fit;
  `next_line` goes on.
- By a search: the matching lines of the range and their context, as
  `grep -n` shows them (`12:` a match, `11-` context, `--` between groups),
  while they fit and at most `history_text.MAX_HISTORY_MATCHES` matches;
  `next_line` is the first match not shown.

A line too long for a page alone is shown as its start, with a note of how
much of it is left and the `start` that pages through it by characters.
"""

from __future__ import annotations

from collections.abc import Callable, Sequence
from dataclasses import dataclass

from .history_text import HistoryLine, HistorySearch, HistoryText

__all__ = ["HistoryPage", "character_page", "line_page", "search_page"]


@dataclass(frozen=True, slots=True)
class HistoryPage:
    """One page of the history and where it stands in it."""

    text: str
    line_count: int  # lines the history holds
    total_chars: int  # characters it holds
    lost_chars: int  # characters of text before it that it no longer holds
    start: int | None = None  # by characters: the first character shown
    next_start: int | None = None
    first_line: int | None = None  # by lines or search: the range of lines covered
    last_line: int | None = None
    next_line: int | None = None
    matches: int | None = None  # by search: matching lines in the range, all of them


def _page(history: HistoryText, text: str, **where: int | None) -> HistoryPage:
    return HistoryPage(
        text=text,
        line_count=history.line_count,
        total_chars=len(history.text),
        lost_chars=history.lost_chars,
        **where,
    )


def character_page(history: HistoryText, start: int, max_chars: int) -> HistoryPage:
    """`max_chars` characters of the history from character `start`."""
    total = len(history.text)
    end = min(total, start + max_chars)
    return _page(
        history,
        history.text[start:end],
        start=start,
        next_start=end if end < total else None,
    )


def _clipped(history: HistoryText, line: HistoryLine, shown: str, room: int) -> str:
    """`shown` (line `line`, rendered) cut to `room` characters, with a note of
    the rest of the line and where paging by characters takes it up."""
    prefix = len(shown) - len(line.text)
    head = max(room, prefix + 1)
    kept = head - prefix
    return (
        f"{shown[:head]}[... {len(line.text) - kept:,} more characters of line {line.number}; "
        f"start={history.line_start(line.number) + kept} pages through it]"
    )


def _fit(
    history: HistoryText,
    lines: Sequence[HistoryLine],
    render: Callable[[HistoryLine], str],
    max_chars: int,
    gap: Callable[[HistoryLine, HistoryLine], bool] = lambda a, b: False,
) -> tuple[str, int]:
    """(the rendered lines that fit in `max_chars`, one a line, with "--"
    where `gap` says lines between were left out; how many lines it shows).
    A first line too long alone is clipped."""
    parts: list[str] = []
    used = 0
    for i, line in enumerate(lines):
        shown = render(line)
        if i and gap(lines[i - 1], line):
            shown = "--\n" + shown
        cost = len(shown) + (1 if parts else 0)
        if used + cost > max_chars:
            if not parts:
                return _clipped(history, line, shown, max_chars), 1
            return "\n".join(parts), i
        parts.append(shown)
        used += cost
    return "\n".join(parts), len(lines)


def line_page(
    history: HistoryText, first_line: int, last_line: int | None, max_chars: int
) -> HistoryPage:
    """Lines `first_line` to `last_line` (None: the last), as many as fit."""
    lines = history.lines(first_line, last_line)
    text, shown = _fit(history, lines, lambda line: line.text, max_chars)
    last = lines[-1].number if lines else first_line - 1
    return _page(
        history,
        text,
        first_line=first_line,
        last_line=last,
        next_line=lines[shown].number if shown < len(lines) else None,
    )


def search_page(history: HistoryText, found: HistorySearch, max_chars: int) -> HistoryPage:
    """What `found` holds, as many lines as fit, in `grep -n`'s form."""
    lines = found.lines
    text, shown = _fit(
        history,
        lines,
        lambda line: f"{line.number}{':' if line.match else '-'}{line.text}",
        max_chars,
        gap=lambda a, b: b.number != a.number + 1,
    )
    left = [line.number for line in lines[shown:] if line.match]
    return _page(
        history,
        text,
        first_line=found.first_line,
        last_line=found.last_line,
        next_line=left[0] if left else found.next_line,
        matches=found.matches,
    )
