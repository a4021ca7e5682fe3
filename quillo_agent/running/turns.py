"""Whose turn it is on a session: one call runs at a time, in the order
asked, and an interrupt goes first.

A call runs on its caller's own thread (the blocking face) or task (the
coroutine face); `Turns` only says when. A caller whose turn it is at once
(nothing runs, nothing waits) goes on without any hand-over between threads;
one that must wait is queued and woken when its turn comes, on its own
thread or event loop.

Bounds: at most `MAX_PENDING_CALLS` calls and, apart from them,
`MAX_PENDING_INTERRUPTS` interrupts wait behind the running one (a further
one raises `SessionBusy`); a caller that gives up (a cancelled task, an
exception in a waiting thread) leaves the queue at once and counts no more.
An interrupt queued behind a running call wakes it (`wake`), so it ends at
once with `interrupted`.
"""

from __future__ import annotations

import asyncio
import collections
import threading
from collections.abc import Callable
from dataclasses import dataclass, field

from ..sessions.errors import SessionBusy, SessionClosed, SessionError
from .outcome import Stop

__all__ = ["Ticket", "Turns", "MAX_PENDING_CALLS", "MAX_PENDING_INTERRUPTS"]

MAX_PENDING_CALLS = 32  # calls that may wait behind the running one
# Interrupts that may wait besides them: an interrupt is never refused
# because ordinary calls fill the queue.
MAX_PENDING_INTERRUPTS = 4


@dataclass(eq=False)
class Ticket:
    """One call's place in line."""

    urgent: bool = False  # an interrupt: goes first, and stops the running call
    abandoned: bool = False  # its caller is gone
    granted: bool = False
    cancelled: bool = False  # the session closed before its turn
    thread: int | None = None  # the thread it runs on, once granted
    _event: threading.Event | None = field(default=None, repr=False)
    _future: asyncio.Future[None] | None = field(default=None, repr=False)
    _loop: asyncio.AbstractEventLoop | None = field(default=None, repr=False)


class Turns:
    """The queue of one session's calls. `wake` nudges the running call
    (the engine's wake) when an interrupt or a close wants it to look up."""

    def __init__(self, wake: Callable[[], None]) -> None:
        self._wake = wake
        self._lock = threading.Lock()
        self.queue: collections.deque[Ticket] = collections.deque()
        self.urgent_waiting = 0  # interrupts queued that have not begun
        self.running: Ticket | None = None
        self.closing = False

    # ---- taking a turn

    def _enter(self, ticket: Ticket) -> bool:
        """Queues `ticket`, or grants it at once; True if granted. Lock held."""
        if self.closing:
            raise SessionClosed("the session is closed")
        if ticket.urgent and self.urgent_waiting >= MAX_PENDING_INTERRUPTS:
            raise SessionBusy(
                f"{MAX_PENDING_INTERRUPTS} interrupts are already waiting on this session"
            )
        if not ticket.urgent and len(self.queue) - self.urgent_waiting >= MAX_PENDING_CALLS:
            raise SessionBusy(f"{MAX_PENDING_CALLS} calls are already waiting on this session")
        if self.running is None and not self.queue:
            self._grant(ticket)
            return True
        if ticket.urgent:
            # Behind earlier interrupts, ahead of everything else.
            self.queue.insert(self.urgent_waiting, ticket)
            self.urgent_waiting += 1
        else:
            self.queue.append(ticket)
        return False

    def _grant(self, ticket: Ticket) -> None:
        ticket.granted = True
        self.running = ticket

    def enqueue(self, ticket: Ticket) -> None:
        """Takes `ticket`'s place in line (or its turn, if free) for a caller
        that will wait on a thread (`wait`)."""
        with self._lock:
            if self.running is not None and self.running.thread == threading.get_ident():
                raise SessionError(
                    "a session call cannot be made while this thread runs another call "
                    "of the same session"
                )
            if not self._enter(ticket):
                ticket._event = threading.Event()
                if ticket.urgent:
                    self._wake()

    def try_acquire(self, ticket: Ticket) -> bool:
        """Takes the turn for `ticket` if nothing runs or waits; never queues."""
        with self._lock:
            if self.closing or self.running is not None or self.queue:
                return False
            self._grant(ticket)
            ticket.thread = threading.get_ident()
            return True

    def acquire(self, ticket: Ticket) -> None:
        """Waits on this thread for `ticket`'s turn."""
        self.enqueue(ticket)
        self.wait(ticket)

    def wait(self, ticket: Ticket) -> None:
        """Waits on this thread for the turn of an enqueued `ticket`."""
        if ticket._event is not None:
            try:
                ticket._event.wait()
            except BaseException:
                self.withdraw(ticket)
                raise
        if ticket.cancelled:
            raise SessionClosed("the session was closed before the call ran")
        ticket.thread = threading.get_ident()

    async def aacquire(self, ticket: Ticket) -> None:
        """Waits on the running event loop for `ticket`'s turn."""
        with self._lock:
            if not self._enter(ticket):
                ticket._loop = asyncio.get_running_loop()
                ticket._future = ticket._loop.create_future()
                if ticket.urgent:
                    self._wake()
        if ticket._future is not None:
            try:
                await ticket._future
            except asyncio.CancelledError:
                self.withdraw(ticket)
                raise
        if ticket.cancelled:
            raise SessionClosed("the session was closed before the call ran")
        ticket.thread = threading.get_ident()

    def withdraw(self, ticket: Ticket) -> None:
        """Its caller is gone: a queued ticket leaves the queue (an interrupt
        then no longer stops the running call); a granted one passes its turn on."""
        with self._lock:
            ticket.abandoned = True
            if ticket.granted:
                if self.running is ticket:
                    self._pass_on()
                return
            try:
                self.queue.remove(ticket)
            except ValueError:
                return
            if ticket.urgent:
                self.urgent_waiting -= 1

    def release(self, ticket: Ticket) -> None:
        """The running call is done: the next in line goes on."""
        with self._lock:
            if self.running is ticket:
                self._pass_on()

    def _pass_on(self) -> None:
        self.running = None
        if not self.queue:
            return
        ticket = self.queue.popleft()
        if ticket.urgent:
            self.urgent_waiting -= 1
        self._grant(ticket)
        _signal(ticket)

    # ---- the running call's view

    def stop_reason(self, ticket: Ticket) -> Stop | None:
        if self.closing:
            return Stop.CLOSE
        if ticket.abandoned:
            return Stop.ABANDONED
        if self.urgent_waiting:
            return Stop.INTERRUPT
        return None

    def busy(self) -> bool:
        return self.running is not None

    def close(self) -> None:
        """No more calls: queued ones raise SessionClosed; the running one is
        woken and ends at once (its reply says `interrupted`)."""
        with self._lock:
            if self.closing:
                return
            self.closing = True
            waiting = list(self.queue)
            self.queue.clear()
            self.urgent_waiting = 0
        for ticket in waiting:
            ticket.cancelled = True
            _signal(ticket)
        self._wake()


def _signal(ticket: Ticket) -> None:
    """Wakes a queued caller: its thread, or its task on its loop."""
    if ticket._event is not None:
        ticket._event.set()
    elif ticket._future is not None and ticket._loop is not None:
        future = ticket._future

        def wake() -> None:
            if not future.done():
                future.set_result(None)

        try:
            ticket._loop.call_soon_threadsafe(wake)
        except RuntimeError:
            pass  # its loop is closed: nobody waits any more
