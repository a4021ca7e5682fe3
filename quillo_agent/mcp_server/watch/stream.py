"""One watch page's WebSocket: the sessions list and the screen of the
session it watches, to the page; a person's keys, from it.

From the page (JSON text messages):

    {"watch": "s1"}      show this session's screen from now on (null: none)
    {"key": ...}, {"text": ...}, {"paste": ...}
                         typed into the watched session, whose keyboard this
                         page's person must hold (see `watch.page_keys`)

To the page:

    {"type": "sessions", "sessions": [...], "recordings": [...]}  when they change
    {"type": "screen", ...}        a frame (see `watch.frames`) when the screen changed
    {"type": "typed", "written": n, "of": m}   keys the program did not take in time
    {"type": "error", "message": "..."}

The screen is polled every `POLL_S` on the event loop: the screen's change
count (`Session.screen_changes()`) costs a lock and a look, and a frame is
made and sent only when it grew, so output reaches the page within a poll
and a send. There is no queue of frames: a frame is made from the screen as
it is when the last send is done, so a slow browser gets fewer frames, never
old ones, and never holds the session or the server up; a send that takes
longer than `SEND_TIMEOUT_S` (a browser that stopped reading) ends the
page: its slot (`watch.board.MAX_WATCHERS`) is free at once, and its
connection is closed, as much as it took of the last frame unsent. Keys are written as they come, in order, each waiting at
most `session.PERSON_WRITE_TIMEOUT_MS` for the program to take them, on the
event loop's own wait. An incoming message is at most `MAX_MESSAGE_BYTES`
(uvicorn closes the socket beyond).

Watching is read-only: a page types only into a session whose keyboard its
person took (a POST with the CSRF token, see `watch.app`).
"""

from __future__ import annotations

import asyncio
import json
import time
from typing import Any

from starlette.websockets import WebSocket, WebSocketDisconnect

from ...sessions.errors import SessionError
from .board import UnknownSession, WatchBoard
from .frames import Frames
from .page_keys import MAX_TEXT_CHARS, key_of
from .logins import Login, Logins

__all__ = ["MAX_MESSAGE_BYTES", "POLL_S", "SEND_TIMEOUT_S", "serve_page"]

# How often the watched screen's change count is looked at.
POLL_S = 0.025
# A send to the page that takes longer: the browser stopped reading.
SEND_TIMEOUT_S = 10.0
# The largest message from the page: a paste of MAX_TEXT_CHARS characters,
# each at most 6 bytes escaped in JSON, and the rest of the message.
MAX_MESSAGE_BYTES = 6 * MAX_TEXT_CHARS + 1024
# How often the page's login is checked (logged out, expired): it then closes.
LOGIN_EVERY_S = 1.0

# Close codes (the 4000s are the application's own).
CLOSE_LOGGED_OUT = 4401
CLOSE_TOO_MANY = 4429


class _Page:
    """One open page."""

    def __init__(self, ws: WebSocket, board: WatchBoard, logins: Logins, login: Login) -> None:
        self.ws = ws
        self.board = board
        self.logins = logins
        self.login = login
        self.watched: str | None = None
        self.frames: Frames | None = None
        self.changes = -1
        self.listed: Any = None
        self.sending = asyncio.Lock()

    async def send(self, message: dict[str, Any]) -> None:
        async with self.sending:
            await asyncio.wait_for(self.ws.send_text(json.dumps(message)), SEND_TIMEOUT_S)

    async def show(self) -> None:
        """Sends what changed: the sessions list, the watched screen."""
        listed = self.board.listing()
        if listed is not self.listed and listed != self.listed:
            self.listed = listed
            await self.send({"type": "sessions", **listed})
        self.board.flow_held()
        if self.watched is None or self.frames is None:
            return
        try:
            session = self.board.session(self.watched)
            changes = session.screen_changes()
            if changes == self.changes:
                return
            screen = session.styled_screen()
        except (UnknownSession, SessionError):
            await self.send({"type": "gone", "session": self.watched})
            self.watched, self.frames = None, None
            return
        self.changes = screen.changes
        await self.send(self.frames.next(screen))

    async def received(self, message: dict[str, Any]) -> None:
        if "watch" in message:
            sid = message["watch"]
            if sid is not None and not isinstance(sid, str):
                raise ValueError("watch takes a session id or null")
            self.watched = sid
            self.frames = Frames(sid) if sid is not None else None
            self.changes = -1
            return
        await self.type(message)

    async def type(self, message: dict[str, Any]) -> None:
        if self.watched is None:
            raise ValueError("no session is watched")
        session = self.board.session(self.watched)
        hold = session.keyboard
        if hold is None or hold.holder != self.login.person:
            raise ValueError(f"take over {self.watched} first: its keyboard is not yours")
        item, paste = key_of(message)
        data = session.encoded(item, paste)
        written = await session.atype_as_person(data)
        if written < len(data):
            await self.send({"type": "typed", "written": written, "of": len(data)})


async def serve_page(ws: WebSocket, board: WatchBoard, logins: Logins, login: Login) -> None:
    """Serves one page's WebSocket until it closes, its login ends, or it is
    too slow. The caller has checked its cookie and Origin."""
    if not board.page_opened(login.person):
        await ws.accept()  # so that the page sees why: a refused handshake says nothing
        await _close(ws, CLOSE_TOO_MANY, "too many pages are open")
        return
    try:
        await ws.accept()
        page = _Page(ws, board, logins, login)
        await page.send({"type": "hello", "person": login.person})
        reader = asyncio.ensure_future(_read(page))
        try:
            await _poll(page, reader)
        finally:
            reader.cancel()
            await asyncio.gather(reader, return_exceptions=True)
    except (WebSocketDisconnect, asyncio.TimeoutError, OSError, RuntimeError):
        # A page that stopped reading is left to uvicorn, which closes the
        # connection once the application is done: a close frame would wait
        # for room behind the frames it did not read.
        pass
    finally:
        board.page_closed(login.person)


async def _poll(page: _Page, reader: asyncio.Future[None]) -> None:
    checked = time.monotonic()
    while not reader.done():
        now = time.monotonic()
        if now - checked >= LOGIN_EVERY_S:
            checked = now
            if not page.logins.alive(page.login):
                await _close(page.ws, CLOSE_LOGGED_OUT, "the login ended")
                return
        await page.show()
        await asyncio.wait({reader}, timeout=POLL_S)
    reader.result()  # a disconnect ends the page here


async def _read(page: _Page) -> None:
    while True:
        received = await page.ws.receive()
        if received["type"] == "websocket.disconnect":
            raise WebSocketDisconnect(received.get("code", 1000))
        try:
            text = received.get("text")
            if text is None:
                raise ValueError("a message is JSON text, not bytes")
            message = json.loads(text)
            if not isinstance(message, dict):
                raise ValueError("a message is a JSON object")
            await page.received(message)
        except (ValueError, UnknownSession, SessionError) as e:
            await page.send({"type": "error", "message": str(e) or type(e).__name__})


async def _close(ws: WebSocket, code: int, reason: str) -> None:
    """Closes with `code`, unless the page does not read (then the
    connection is left to end as the page's WebSocket ends)."""
    try:
        await asyncio.wait_for(ws.close(code, reason), SEND_TIMEOUT_S)
    except (RuntimeError, OSError, asyncio.TimeoutError):
        pass  # closed already, or nobody reads

