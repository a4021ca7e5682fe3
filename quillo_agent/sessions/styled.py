"""The screen with its colours, as the watch page draws it."""

from __future__ import annotations

from dataclasses import dataclass
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from .._engine import StyledRun

__all__ = ["StyledScreen"]


@dataclass(frozen=True, slots=True)
class StyledScreen:
    """The screen a person sees now: each row as runs of equally styled
    cells (`(col, width, text, fg, bg, flags)`: colours None for the
    default, a palette index, or (r, g, b); flags bold 1, italic 2,
    underline 4, reverse 8), the cursor, the size, the alternate screen and
    the title. `changes` is the screen's change count it was taken at
    (`Session.screen_changes()`): a later count means a later screen."""

    rows: list[list[StyledRun]]  # noqa: F821 (a name of the stub)
    cursor_row: int
    cursor_col: int
    cursor_visible: bool
    rows_count: int
    cols: int
    alternate_screen: bool
    title: str
    changes: int
