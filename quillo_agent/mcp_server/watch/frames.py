"""What the watch page is sent of a session's screen: rows of styled runs,
and only the rows that changed since the last frame.

The page has no terminal emulator of its own: the session's emulator (the
one behind the `screen` tool) has the screen, and the page draws each row
as text in spans. A frame is a JSON object:

    {"type": "screen", "session": "s1", "full": true,
     "size": [24, 80], "cursor": [row, col, visible], "alternate": false,
     "title": "...", "rows": {"0": [[col, width, text, fg, bg, flags], ...], ...}}

`fg` and `bg` are null (the terminal's default), a palette index 0-255, or
"#rrggbb"; `flags` bold 1, italic 2, underline 4, reverse 8. `rows` holds
every row in a full frame (the first one, and after a resize), else only the
rows that differ from the last frame sent: a shell's new line is one or two
rows, not the screen (a `top` refresh is most of it either way).
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

from ...sessions.styled import StyledScreen

__all__ = ["Frames", "runs_of"]

Run = list[Any]


def _colour(colour: int | tuple[int, int, int] | None) -> int | str | None:
    if isinstance(colour, tuple):
        red, green, blue = colour
        return f"#{red:02x}{green:02x}{blue:02x}"
    return colour


def runs_of(row: list[tuple[Any, ...]]) -> list[Run]:
    """A row of the engine's runs as the page takes them."""
    return [
        [col, width, text, _colour(fg), _colour(bg), flags]
        for col, width, text, fg, bg, flags in row
    ]


@dataclass
class Frames:
    """The frames of one watcher of one session: what it was sent last."""

    session: str
    _rows: list[list[Run]] | None = None
    _size: tuple[int, int] | None = None

    def next(self, screen: StyledScreen) -> dict[str, Any]:
        """The frame that brings the page from the last one to `screen`."""
        rows = [runs_of(row) for row in screen.rows]
        size = (screen.rows_count, screen.cols)
        full = self._rows is None or size != self._size or len(rows) != len(self._rows)
        if full:
            changed = dict(enumerate(rows))
        else:
            assert self._rows is not None
            changed = {i: row for i, (row, old) in enumerate(zip(rows, self._rows)) if row != old}
        self._rows, self._size = rows, size
        return {
            "type": "screen",
            "session": self.session,
            "full": full,
            "size": list(size),
            "cursor": [screen.cursor_row, screen.cursor_col, screen.cursor_visible],
            "alternate": screen.alternate_screen,
            "title": screen.title,
            "rows": {str(i): row for i, row in changed.items()},
        }
