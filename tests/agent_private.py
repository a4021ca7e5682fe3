"""The one place where the agent layer's tests reach into private names of
a `Session`: running a call of their own in the session's turn, the queue
of calls, the probe's view of the program, and the shell's long-input files.
Everything else goes through the public surface."""

from __future__ import annotations

import concurrent.futures
import os
import threading
from collections.abc import Callable
from typing import Any

from quillo_agent import Session
from quillo_agent.call_loop import CallContext
from quillo_agent.driving import drive
from quillo_agent.long_lines import MEMORY_FILE_NAME
from quillo_agent.readiness import Watch

__all__ = ["Watch", "submit", "write_line", "history_of", "queued", "busy", "watch", "scripts_files", "held"]
from quillo_agent.session import _Call
from quillo_agent.turns import Ticket


def _as_call(run: Callable[[CallContext], Any]):
    """A plain function of the call's context as a call (a generator that
    never waits), unless it is one already."""

    def call(ctx: CallContext):
        result = run(ctx)
        if hasattr(result, "send") and hasattr(result, "throw"):
            return (yield from result)
        return result

    return call


def submit(s: Session, run: Callable[[CallContext], Any], urgent: bool = False):
    """Runs `run(ctx)` as a call of `s`, in its turn, on a thread of its own.
    The call has its place in line when this returns; the future holds its
    result."""
    future: concurrent.futures.Future[Any] = concurrent.futures.Future()
    ticket = Ticket(urgent=urgent)
    s._turns.enqueue(ticket)

    def body() -> None:
        try:
            s._turns.wait(ticket)
            try:
                ctx = s._context(ticket, _Call(_as_call(run)))
                future.set_result(drive(_as_call(run)(ctx), ctx))
            finally:
                s._turns.release(ticket)
        except BaseException as e:  # noqa: BLE001 - handed to the future
            future.set_exception(e)

    threading.Thread(target=body, daemon=True).start()
    return future


def write_line(ctx: CallContext, line: str) -> None:
    """Writes `line` and a line feed to the program, collecting nothing."""
    data = line.encode() + b"\n"
    written, _ = ctx.engine.write(data, 10_000)
    assert written == len(data), (written, len(data))


def history_of(ctx: CallContext) -> str:
    return ctx.engine.history()[0]


def queued(s: Session) -> int:
    return len(s._turns.queue)


def busy(s: Session) -> bool:
    return s._turns.busy()


def watch(s: Session) -> Watch:
    return s._program.watch


def scripts_files(s: Session) -> list[str]:
    """The paths the shell runs the session's long-input memory files by,
    of those held now."""
    scripts = s._scripts
    if scripts is None:
        return []
    return [f"/proc/{os.getpid()}/fd/{fd}" for fd in scripts.pending]


def held(path: str) -> bool:
    """Whether `path` (from scripts_files) is still a long-input memory file."""
    try:
        return os.readlink(path).startswith(f"/memfd:{MEMORY_FILE_NAME}")
    except OSError:
        return False
