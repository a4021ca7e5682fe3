"""The watch page's view of the server: every session with its client, who
holds its keyboard, and the people whose pages are open.

A person takes a session's keyboard (`take`) and hands it back
(`hand_back`); each change is told to the MCP client that owns the session,
as a log notification (level warning when taken, info when handed back,
logger "quillo"), and shows in its `status` (`keyboard`). A hold ends, and
the keyboard goes back to the agent, when its person hands it back, logs
out, or their login ends; and when no page of theirs has been open for
`HOLD_WITHOUT_PAGE_S` (a closed tab must not keep an agent out for good).

Bounds: `MAX_WATCHERS` pages (WebSockets) open at once, all browsers
together; the sessions list is made at most every `SESSIONS_EVERY_S`
(it asks each session's probe for its state), whoever asks.
"""

from __future__ import annotations

import asyncio
import collections
import time
from collections.abc import Awaitable
from datetime import datetime, timezone
from typing import Any

from ...sessions.errors import SessionError
from ...sessions.keyboard import Hold
from ...sessions.manager import SessionManager
from ...sessions.session import Session
from ..http import Clients
from .logins import Login
from .recordings import list_recordings

__all__ = ["HOLD_WITHOUT_PAGE_S", "MAX_WATCHERS", "SESSIONS_EVERY_S", "UnknownSession", "WatchBoard"]

# Pages open at once (each a WebSocket), all browsers together.
MAX_WATCHERS = 8
# A hold whose person has had no page open this long is handed back.
HOLD_WITHOUT_PAGE_S = 60.0
# The sessions list is made at most this often (a probe per session), and
# this is how late a page sees a session come, go or change state.
SESSIONS_EVERY_S = 0.5

# A session's state as the page names it (Status.state: waiting, running,
# blocked, stopped, exited, unknown).
_STATES = {
    "waiting": "waiting for input",
    "running": "running",
    "blocked": "running",
    "stopped": "stopped",
    "exited": "exited",
}


class UnknownSession(LookupError):
    """No session has this id (closed, or never started)."""


def _clock_time(moment: datetime) -> str:
    return moment.strftime("%H:%M:%S UTC")


class WatchBoard:
    """The page's state in one server: used on its event loop only."""

    def __init__(
        self,
        manager: SessionManager,
        clients: Clients,
        record_dir: str | None = None,
        max_watchers: int = MAX_WATCHERS,
        hold_without_page_s: float = HOLD_WITHOUT_PAGE_S,
    ) -> None:
        self._manager = manager
        self._clients = clients
        self.record_dir = record_dir
        self.max_watchers = max_watchers
        self.hold_without_page_s = hold_without_page_s
        self._pages: collections.Counter[str] = collections.Counter()  # open pages by person
        self._orphans: dict[str, asyncio.TimerHandle] = {}
        self._listed: tuple[float, dict[str, Any]] | None = None
        self._tasks: set[asyncio.Task[Any]] = set()

    # ---- what the page shows

    def session(self, sid: str) -> Session:
        for listed, session, _ in self._manager.entries():
            if listed == sid:
                return session
        raise UnknownSession(sid)

    def listing(self) -> dict[str, Any]:
        """Every session (id, argv, state, client, keyboard) and the
        recordings, made at most every SESSIONS_EVERY_S, and at once after a
        take or a hand back."""
        now = time.monotonic()
        if self._listed is not None and now - self._listed[0] < SESSIONS_EVERY_S:
            return self._listed[1]
        listed = {
            "sessions": [self._row(sid, s, owner) for sid, s, owner in self._manager.entries()],
            "recordings": self._recordings(),
        }
        self._listed = (now, listed)
        return listed

    def _row(self, sid: str, session: Session, owner: str | None) -> dict[str, Any]:
        hold = session.keyboard
        try:
            status = session.status()
            state = _STATES.get(status.state, "unknown") if session.is_alive() else "exited"
        except (SessionError, RuntimeError):  # closed meanwhile (RuntimeError: the engine's)
            state = "closed"
        client = self._clients.info(owner)
        return {
            "id": sid,
            "argv": session.argv,
            "state": state,
            "client": client.name,
            "client_id": client.id,
            "keyboard": hold.holder if hold is not None else None,
            "keyboard_since": hold.since_iso() if hold is not None else None,
        }

    def _recordings(self) -> list[dict[str, Any]]:
        return [
            {"name": r.name, "size": r.size, "modified": int(r.modified)}
            for r in list_recordings(self.record_dir)
        ]

    def flow_held(self) -> None:
        """Keeps the output of every held session flowing into its history
        (`Session.flow_while_held`): a person's program is not paused for
        want of an agent's read, whichever session their page shows."""
        for _, session, _ in self._manager.entries():
            if session.keyboard is not None:
                session.flow_while_held()

    # ---- the keyboard

    def take(self, sid: str, login: Login) -> Hold:
        """Gives `sid`'s keyboard to `login`'s person and tells its client.
        UnknownSession, or a SessionError (KeyboardHeld: another person
        holds it; SessionClosed)."""
        session = self.session(sid)
        hold = session.take_keyboard(login.person)
        self._listed = None
        self._watch_orphan(login.person)
        self._tell(
            sid,
            "warning",
            f"{login.person} took the keyboard of {sid} from the watch page at "
            f"{hold.since_text()}: send, keys and interrupt are refused until it is handed "
            "back; read, status, screen and history work",
        )
        return hold

    def hand_back(self, sid: str, login: Login) -> Hold | None:
        """Gives `sid`'s keyboard back to its agent, if `login`'s person
        holds it (another's hold raises KeyboardHeld)."""
        session = self.session(sid)
        return self._hand_back(sid, session, login.person, "")

    def _hand_back(self, sid: str, session: Session, person: str, why: str) -> Hold | None:
        hold = session.hand_back(person)
        self._listed = None
        if hold is not None:
            typed = session.typed_in_hold
            what = (
                f"a person typed in between ({typed:,} bytes): the history has what the "
                "program printed"
                if typed
                else "nothing was typed"
            )
            self._tell(
                sid,
                "info",
                f"{person} handed the keyboard of {sid} back at "
                f"{_clock_time(datetime.now(timezone.utc))}{why}: {what}; send, keys and "
                "interrupt work again",
            )
        return hold

    def hand_back_all(self, person: str, why: str) -> None:
        """Every hold of `person` ends (their login ended, their pages closed)."""
        for sid, session, _ in self._manager.entries():
            hold = session.keyboard
            if hold is not None and hold.holder == person:
                try:
                    self._hand_back(sid, session, person, why)
                except SessionError:
                    pass  # closed meanwhile, or handed back already

    def login_ended(self, login: Login) -> None:
        self.hand_back_all(login.person, " (their login ended)")

    def _tell(self, sid: str, level: Any, message: str) -> None:
        owner = next((o for s, _, o in self._manager.entries() if s == sid), None)
        self._spawn(self._clients.tell(owner, level, message))

    def _spawn(self, work: Awaitable[Any]) -> None:
        task: asyncio.Task[Any] = asyncio.ensure_future(work)
        self._tasks.add(task)
        task.add_done_callback(self._tasks.discard)

    # ---- pages open

    def page_opened(self, person: str) -> bool:
        """A page of `person` opened; False (refused) beyond MAX_WATCHERS."""
        if sum(self._pages.values()) >= self.max_watchers:
            return False
        self._pages[person] += 1
        orphan = self._orphans.pop(person, None)
        if orphan is not None:
            orphan.cancel()
        return True

    def page_closed(self, person: str) -> None:
        self._pages[person] -= 1
        if self._pages[person] <= 0:
            del self._pages[person]
        self._watch_orphan(person)

    def _watch_orphan(self, person: str) -> None:
        """With no page of `person` open, their holds end after the grace."""
        if self._pages[person] > 0 or person in self._orphans:
            return

        def fire() -> None:
            self._orphans.pop(person, None)
            if self._pages[person] <= 0:
                self.hand_back_all(person, " (no page of theirs was open)")

        loop = asyncio.get_running_loop()
        self._orphans[person] = loop.call_later(self.hold_without_page_s, fire)

    def close(self) -> None:
        for timer in self._orphans.values():
            timer.cancel()
        self._orphans.clear()
