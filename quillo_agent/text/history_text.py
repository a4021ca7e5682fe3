"""A session's history as numbered lines: a range of them, and a search.

The history holds the newest text only (`_engine.DEFAULT_HISTORY_BYTES`
of it by default); `HistoryText` is one snapshot of it with what it
no longer holds (`lost_chars`), so a caller can tell whether a line it looks
for may be gone. Lines are numbered from 1 in the history as it stands: once
the history has lost output, line 1 is the oldest line it still holds (its
start may be cut), and numbers move on as more is lost.

A search is Python's `re.search` on each line. It reports every matching
line of the range it searched by count, and returns at most
`MAX_HISTORY_MATCHES` of them, each with up to `MAX_CONTEXT_LINES` lines
of context on either side; `next_line` says where the next page of
matches starts. A pattern is run by Python's `re` without a time bound: one
that backtracks without end (`(a+)+$` on a long line of `a`) holds the
thread it runs on.
"""

from __future__ import annotations

import re
from dataclasses import dataclass

from .quoted import quoted

__all__ = [
    "HistoryLine",
    "HistorySearch",
    "HistoryText",
    "MAX_CONTEXT_LINES",
    "MAX_HISTORY_MATCHES",
]

# Matching lines one search returns; the count covers all of them.
MAX_HISTORY_MATCHES = 100
# Lines of context one search shows on either side of a match.
MAX_CONTEXT_LINES = 20


@dataclass(frozen=True, slots=True)
class HistoryLine:
    """A line of the history: its number (from 1), its text (no line end),
    and whether the search matched it (False: context, or no search)."""

    number: int
    text: str
    match: bool = False


@dataclass(frozen=True, slots=True)
class HistorySearch:
    """What a search found in lines `first_line` to `last_line`.

    - `lines`: the matching lines returned (at most `max_matches`) and their
      context, in order;
    - `matches`: how many lines of that range match, all of them;
    - `next_line`: the first matching line not returned, or None."""

    lines: list[HistoryLine]
    matches: int
    first_line: int
    last_line: int
    next_line: int | None


class HistoryText:
    """The history at one moment: `text` (the program's lines) and
    `lost_chars`, the characters before it that it no longer holds."""

    def __init__(self, text: str, lost_chars: int = 0) -> None:
        self.text = text
        self.lost_chars = lost_chars
        rows = text.split("\n")
        if rows[-1] == "":
            rows.pop()  # the line end of the last line, not a line of its own
        self._rows = rows
        # Where each line starts in `text`.
        self._starts: list[int] = []
        at = 0
        for row in rows:
            self._starts.append(at)
            at += len(row) + 1

    @property
    def line_count(self) -> int:
        return len(self._rows)

    def line_start(self, number: int) -> int:
        """The character of `text` at which line `number` starts."""
        return self._starts[number - 1]

    def _range(self, first: int, last: int | None) -> tuple[int, int]:
        """(first, last), checked and with `last` at most the last line."""
        count = self.line_count
        if isinstance(first, bool) or not isinstance(first, int) or first < 1:
            raise ValueError(f"first_line must be an int of at least 1, got {quoted(first)}")
        if last is not None and (isinstance(last, bool) or not isinstance(last, int)):
            raise ValueError(f"last_line must be an int or None, got {quoted(last)}")
        if first > max(count, 1):
            raise ValueError(f"first_line {first} is beyond the history's {count:,} lines")
        if last is not None and last < first:
            raise ValueError(f"last_line {last} is before first_line {first}")
        return first, count if last is None else min(last, count)

    def lines(self, first: int = 1, last: int | None = None) -> list[HistoryLine]:
        """Lines `first` to `last` (both included; None: to the end)."""
        first, last = self._range(first, last)
        return [HistoryLine(n, self._rows[n - 1]) for n in range(first, last + 1)]

    def search(
        self,
        pattern: str | re.Pattern[str],
        *,
        context: int = 0,
        first_line: int = 1,
        last_line: int | None = None,
        max_matches: int = MAX_HISTORY_MATCHES,
    ) -> HistorySearch:
        """The lines of `first_line` to `last_line` in which `pattern` (a regular
        expression) is found, with `context` lines on either side of each
        (context may lie outside the range). ValueError names a bad pattern
        or a bad bound."""
        if isinstance(pattern, str):
            source = pattern
            try:
                pattern = re.compile(source)
            except re.error as e:
                raise ValueError(f"search: bad regular expression {quoted(source)}: {e}") from e
        if isinstance(context, bool) or not isinstance(context, int):
            raise ValueError(f"context must be an int, got {quoted(context)}")
        if not 0 <= context <= MAX_CONTEXT_LINES:
            raise ValueError(f"context must be from 0 to {MAX_CONTEXT_LINES}, got {context}")
        if isinstance(max_matches, bool) or not isinstance(max_matches, int) or max_matches < 1:
            raise ValueError(f"max_matches must be an int of at least 1, got {quoted(max_matches)}")
        first, last = self._range(first_line, last_line)
        rows = self._rows
        found = [n for n in range(first, last + 1) if pattern.search(rows[n - 1])]
        shown = found[:max_matches]
        matched = set(found)
        numbers: list[int] = []
        for n in shown:
            start = max(n - context, 1, numbers[-1] + 1 if numbers else 1)
            numbers.extend(range(start, min(n + context, len(rows)) + 1))
        return HistorySearch(
            lines=[HistoryLine(n, rows[n - 1], n in matched) for n in numbers],
            matches=len(found),
            first_line=first,
            last_line=last,
            next_line=found[max_matches] if len(found) > max_matches else None,
        )
