"""Who holds a session's keyboard: its calls (the agent's), or a person who
took it over.

While a person holds it, the session's calls that type are refused with
`KeyboardHeld` (`send`, `keys`, `interrupt`, `reset`, `start`'s start-up
lines) and a call of theirs already running ends at its next step, before
it types anything more: a person typing and an agent typing into the same
program at once would leave neither knowing what the program got. The
calls that only look (`read`, `screen`, `status`, `history`) go on as
usual. What the person types is written by `Session.type_as_person`; the
first reply after it says so (`Reply.person_typed`), once.
"""

from __future__ import annotations

import threading
from dataclasses import dataclass
from datetime import datetime, timezone

from .errors import KeyboardHeld, SessionError

__all__ = ["Hold", "Keyboard", "MAX_HOLDER_CHARS"]

# A holder's name is shown in tool errors and status lines: a label, not a text.
MAX_HOLDER_CHARS = 100


@dataclass(frozen=True, slots=True)
class Hold:
    """A person holding the keyboard: who, and since when (UTC)."""

    holder: str
    since: datetime

    def since_text(self) -> str:
        """The time it was taken, as a person reads a clock: 12:03:04 UTC."""
        return self.since.strftime("%H:%M:%S UTC")

    def since_iso(self) -> str:
        return self.since.isoformat(timespec="seconds").replace("+00:00", "Z")

    def refusal(self, what: str) -> KeyboardHeld:
        return KeyboardHeld(
            f"{self.holder} holds the keyboard (since {self.since_text()}), so {what} is not "
            "typed: read, status, screen and history work; try again once it is handed back",
            self.holder,
            self.since,
        )


def _check_holder(holder: object) -> str:
    if not isinstance(holder, str):
        raise TypeError(f"holder must be a str, not {type(holder).__name__}")
    if not holder.strip() or len(holder) > MAX_HOLDER_CHARS or not holder.isprintable():
        raise ValueError(
            f"holder must be a name of 1 to {MAX_HOLDER_CHARS} printable characters, "
            f"got {holder!r}"
        )
    return holder


class Keyboard:
    """One session's keyboard. Thread-safe: a person's page takes and types
    on the server's event loop while the session's calls run anywhere."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._hold: Hold | None = None
        self._typed = False  # a person typed since the last reply
        self._typed_in_hold = 0  # bytes the person typed under the current hold

    @property
    def hold(self) -> Hold | None:
        return self._hold

    def take(self, holder: str) -> tuple[Hold, bool]:
        """Gives the keyboard to `holder`; returns the hold and whether it is
        new (False: `holder` held it already). Another person's hold refuses
        it (`KeyboardHeld`): a hold is handed back before it changes hands."""
        holder = _check_holder(holder)
        with self._lock:
            if self._hold is not None:
                if self._hold.holder != holder:
                    raise self._hold.refusal("the keyboard is not given")
                return self._hold, False
            self._hold = Hold(holder, datetime.now(timezone.utc))
            self._typed_in_hold = 0
            return self._hold, True

    def hand_back(self, holder: str | None = None) -> Hold | None:
        """Returns the keyboard to the session's calls; returns the hold that
        ended (None: nobody held it). With `holder`, only that person's hold
        ends: another's is refused (`KeyboardHeld`)."""
        with self._lock:
            hold = self._hold
            if hold is not None and holder is not None and hold.holder != holder:
                raise hold.refusal("the keyboard is not handed back")
            self._hold = None
            return hold

    def check_person(self) -> Hold:
        """The hold a person types under; SessionError when nobody holds it."""
        hold = self._hold
        if hold is None:
            raise SessionError(
                "no person holds the keyboard: take it over first (the session's calls type "
                "now)"
            )
        return hold

    def typing(self) -> None:
        """A person's input is about to be written: the program may act on
        it before the write returns, so the next reply must say so from now."""
        with self._lock:
            self._typed = True

    def typed(self, count: int) -> None:
        """`count` bytes of a person's input were written to the program."""
        with self._lock:
            self._typed_in_hold += count

    @property
    def typed_in_hold(self) -> int:
        """Bytes the person typed under the current (or the last) hold."""
        return self._typed_in_hold

    def take_typed(self) -> bool:
        """Whether a person typed since the last time this was asked (the
        last reply), and forgets it."""
        with self._lock:
            typed, self._typed = self._typed, False
            return typed
