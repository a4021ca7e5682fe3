"""A set of named sessions, each with an owner, with bounds on how many are live."""

from __future__ import annotations

import asyncio
import collections
import datetime
import inspect
import itertools
import os
import threading
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

from .options import Given, checked_options, given_by, options_signature
from .recording import MAX_RECORDING_BYTES
from ..text.quoted import quoted
from .session import Session, SessionError

__all__ = [
    "SessionManager",
    "UnknownSession",
    "TooManySessions",
    "DEFAULT_MAX_SESSIONS",
    "DEFAULT_MAX_EXITED",
]

DEFAULT_MAX_SESSIONS = 8
# Sessions whose program has exited that are kept, with their history, until
# closed (the oldest is closed beyond it); they do not count as live.
DEFAULT_MAX_EXITED = 8


# The options `open` takes from its caller (argv is its own argument).
_OPEN_OPTIONS = tuple(o for o in given_by(Given.CALLER, Given.SERVER) if o.keyword_only)


class UnknownSession(SessionError):
    """No live session of this owner has this id."""


class TooManySessions(SessionError):
    """The manager, or this owner, already holds its maximum number of sessions."""


@dataclass(frozen=True, slots=True)
class _Entry:
    session: Session
    owner: str | None


class SessionManager:
    """Sessions by id ("s1", "s2", ...; an id is never reused), each with an owner.

    The owner is how the caller tells its clients apart (`quillo-mcp` over
    HTTP: the MCP session that started it); it is `None` unless given. A
    session exists only for its owner: for any other, `get` and `close` raise
    `UnknownSession` exactly as for an id that was never used, and `items`
    leaves it out.

    Bounds: `max_sessions` live sessions in all, and at most
    `max_sessions_per_owner` of them with the same owner (no such bound when
    None). A start in progress counts against both; a session whose program
    has exited does not: it is kept, with its history, until it is closed,
    and at most `max_exited` of them are (beyond that the oldest exited one
    is closed when a session starts). `memory_bytes` bounds what all sessions
    hold of their programs' output, unread and in their histories: each of
    the `max_sessions + max_exited` it may hold gets an equal share
    (`Session`'s `memory_bytes`).

    With `record_dir`, every session it starts is recorded there (unless
    the caller of `open` gives `record`), in a file named by its id and the
    time it started, in UTC: `s1-20250101T120000Z.cast`. Each recording
    holds at most `max_recording_bytes`, unless the caller of `open` gives
    its own. The directory must exist.

    Thread-safe. Closing the manager closes every session; so does the
    interpreter's exit, through each session's own exit hook.
    """

    def __init__(
        self,
        max_sessions: int = DEFAULT_MAX_SESSIONS,
        max_sessions_per_owner: int | None = None,
        *,
        max_exited: int = DEFAULT_MAX_EXITED,
        memory_bytes: int | None = None,
        record_dir: str | os.PathLike[str] | None = None,
        max_recording_bytes: int = MAX_RECORDING_BYTES,
    ) -> None:
        self.max_sessions = max_sessions
        self.record_dir = None if record_dir is None else os.fspath(record_dir)
        self.max_recording_bytes = max_recording_bytes
        self.max_sessions_per_owner = max_sessions_per_owner
        self.max_exited = max_exited
        self.session_memory = (
            None if memory_bytes is None else memory_bytes // (max_sessions + max_exited)
        )
        self._sessions: dict[str, _Entry] = {}
        self._lock = threading.Lock()
        self._ids = itertools.count(1)
        # Starts in progress, counted against the bounds, by owner.
        self._reserved: collections.Counter[str | None] = collections.Counter()

    def _count(self, owner: str | None) -> int:
        held = sum(1 for e in self._sessions.values() if e.owner == owner and e.session.is_alive())
        return held + self._reserved[owner]

    def _live(self) -> int:
        return sum(1 for e in self._sessions.values() if e.session.is_alive())

    def _closing_exited(self) -> list[Session]:
        """Takes the oldest exited sessions beyond `max_exited` out (lock held)."""
        exited = [sid for sid, e in self._sessions.items() if not e.session.is_alive()]
        doomed = exited[: max(0, len(exited) - self.max_exited)]
        return [self._sessions.pop(sid).session for sid in doomed]

    def open(
        self, argv: Sequence[str] | None = None, *, owner: str | None = None, **options: Any
    ) -> tuple[str, Session]:
        """Starts a session for `owner` and returns its id and itself.

        `options` are `Session`'s keyword arguments but `memory_bytes`, which
        the manager sets (see `quillo_agent.sessions.options`, and the signature)."""
        options = checked_options(options, _OPEN_OPTIONS, "open")
        with self._lock:
            if self._live() + self._reserved.total() >= self.max_sessions:
                raise TooManySessions(
                    f"{self.max_sessions} sessions are live (the limit); close one first"
                )
            per_owner = self.max_sessions_per_owner
            if per_owner is not None and self._count(owner) >= per_owner:
                raise TooManySessions(
                    f"{per_owner} sessions of this client are live (the per-client limit); "
                    "close one first"
                )
            self._reserved[owner] += 1
            # Taken now, so that a recording can be named by it; an id a start
            # that failed took is not used again.
            sid = f"s{next(self._ids)}"
        if self.record_dir is not None and options.get("record") is None:
            options["record"] = self._recording_path(sid)
        options.setdefault("max_recording_bytes", self.max_recording_bytes)
        try:
            session = Session(argv, **options, memory_bytes=self.session_memory)
        finally:
            with self._lock:
                self._reserved[owner] -= 1
        with self._lock:
            self._sessions[sid] = _Entry(session, owner)
            doomed = self._closing_exited()
        _close_in_parallel(doomed)
        return sid, session

    def _recording_path(self, sid: str) -> str:
        assert self.record_dir is not None
        started = datetime.datetime.now(datetime.timezone.utc).strftime("%Y%m%dT%H%M%SZ")
        return os.path.join(self.record_dir, f"{sid}-{started}.cast")

    def _unknown(self, sid: str, owner: str | None) -> UnknownSession:
        # Only the owner's own ids are named: another owner's are not its business.
        known = ", ".join(s for s, e in self._sessions.items() if e.owner == owner) or "none"
        return UnknownSession(f"unknown session {quoted(sid)} (live sessions: {known})")

    def get(self, sid: str, owner: str | None = None) -> Session:
        with self._lock:
            entry = self._sessions.get(sid)
            if entry is None or entry.owner != owner:
                raise self._unknown(sid, owner)
        return entry.session

    def items(self, owner: str | None = None) -> list[tuple[str, Session]]:
        """The owner's live sessions, oldest first."""
        with self._lock:
            return [(sid, e.session) for sid, e in self._sessions.items() if e.owner == owner]

    def entries(self) -> list[tuple[str, Session, str | None]]:
        """Every session of every owner, oldest first, with its owner: for
        the server's own views (the watch page), never a client's."""
        with self._lock:
            return [(sid, e.session, e.owner) for sid, e in self._sessions.items()]

    def close(self, sid: str, owner: str | None = None) -> None:
        with self._lock:
            entry = self._sessions.get(sid)
            if entry is None or entry.owner != owner:
                raise self._unknown(sid, owner)
            del self._sessions[sid]
        entry.session.close()

    async def aclose(self, sid: str, owner: str | None = None) -> None:
        await asyncio.get_running_loop().run_in_executor(None, self.close, sid, owner)

    def close_owner(self, owner: str | None) -> int:
        """Closes every session of `owner`, all at once; returns how many."""
        with self._lock:
            mine = [sid for sid, e in self._sessions.items() if e.owner == owner]
            sessions = [self._sessions.pop(sid).session for sid in mine]
        _close_in_parallel(sessions)
        return len(sessions)

    async def aclose_owner(self, owner: str | None) -> int:
        return await asyncio.get_running_loop().run_in_executor(None, self.close_owner, owner)

    def close_all(self) -> None:
        """Closes every session of every owner, all at once."""
        with self._lock:
            sessions = [e.session for e in self._sessions.values()]
            self._sessions.clear()
        _close_in_parallel(sessions)

    def __enter__(self) -> SessionManager:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close_all()


# `open`'s signature, for help() and inspect, as if its options were spelt out.
setattr(
    SessionManager.open,
    "__signature__",
    options_signature(
        given_by(Given.CALLER, Given.SERVER),
        leading=[
            inspect.Parameter("self", inspect.Parameter.POSITIONAL_OR_KEYWORD),
            inspect.Parameter(
                "owner", inspect.Parameter.KEYWORD_ONLY, default=None, annotation=str | None
            ),
        ],
    ),
)


def _close_in_parallel(sessions: list[Session]) -> None:
    """Each session closed on its own thread, so the slowest one bounds the wait."""
    closers = [threading.Thread(target=s.close, name="quillo_agent:close") for s in sessions]
    for t in closers:
        t.start()
    for t in closers:
        t.join()
