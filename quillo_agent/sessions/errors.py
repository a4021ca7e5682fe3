"""The exceptions a session raises."""

from __future__ import annotations

from datetime import datetime
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from .reply import Reply

__all__ = [
    "SessionError",
    "SessionClosed",
    "SessionBusy",
    "ProgramExited",
    "InputRefused",
    "ControlCharacter",
    "KeyboardHeld",
]


class SessionError(Exception):
    """A session cannot do what was asked."""


class SessionClosed(SessionError):
    """The session is closed (or closing); nothing more runs on it."""


class SessionBusy(SessionError):
    """Too many calls are already queued on this session."""


class KeyboardHeld(SessionError):
    """A person holds the session's keyboard (took it over from the watch
    page): calls that type are refused until it is handed back; those that
    only look work. `holder` names the person, `since` is when (UTC)."""

    def __init__(self, message: str, holder: str, since: datetime) -> None:
        super().__init__(message)
        self.holder = holder
        self.since = since


class ProgramExited(SessionError):
    """The program had already exited when input was to be sent to it."""


class InputRefused(SessionError):
    """A line of a `send` the program would not get as it is; nothing of it
    was sent.

    `reply`: what the call took before it refused (the reply of the lines
    before it that were sent), or None when it took nothing."""

    def __init__(self, message: str, reply: Reply | None = None) -> None:
        super().__init__(message)
        self.reply = reply


class ControlCharacter(InputRefused):
    """A control character in a `send` that the terminal would act on
    instead of passing it to the program (Ctrl-C in a line, say), and that
    cannot be quoted there."""
