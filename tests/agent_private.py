"""The one place where the agent layer's tests reach into private names of
a `Session`: running a call of their own in the session's turn, the queue
of calls, the probe's view of the program, and the shell's long-input files;
and of the probe: its test settings (refused paths, smaller bounds, the
relayed terminal's check's answer) and its parts in the native module.
Everything else goes through the public surface."""

from __future__ import annotations

import concurrent.futures
import os
import threading
from collections.abc import Callable
from typing import Any

import quillo_agent.waiting.probe
from quillo_agent import Session, _engine
from quillo_agent.running.call_loop import CallContext
from quillo_agent.running.driving import drive
from quillo_agent.input.long_lines import MEMORY_FILE_NAME
from quillo_agent.waiting.readiness import Watch

__all__ = [
    "Watch", "submit", "write_line", "history_of", "queued", "busy", "watch", "scripts_files",
    "held", "probe_settings", "in_flight", "syscall_table", "parse_stat",
    "parse_syscall_line", "pts_index", "native_probe", "kept_files", "KEPT_FILES_BOUND",
]
from quillo_agent.sessions.session import _Call
from quillo_agent.running.turns import Ticket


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
                ctx = s._context(ticket, _Call(_as_call(run), "test call"))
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


def probe_settings(monkeypatch, **settings) -> None:
    """Runs every probe with `settings` (keywords of the native probe:
    `refused`, a test of paths it may not read; `max_processes`,
    `max_threads`, `max_polled_fds`, `max_epoll_depth`, `max_relay_depth`,
    `max_scanned_fds`; `in_flight`, the relayed terminal's check's answer:
    "none", "input", "output" or an OSError) on top of those set already,
    until `monkeypatch` undoes it."""
    current = quillo_agent.waiting.probe._test_settings
    monkeypatch.setattr(quillo_agent.waiting.probe, "_test_settings", {**current, **settings})


def in_flight(relay: int, master: int, inner: str) -> str | None:
    """The relayed terminal's check: "input", "output" or None (OSError when it cannot tell)."""
    return _engine._in_flight(relay, master, inner)


def syscall_table(machine: str) -> dict[int, str]:
    """The probe's system call names by number for `machine` (uname's name)."""
    return _engine._syscall_table(machine)


def parse_stat(line: bytes) -> tuple[str, str, int, int, int, int, int] | None:
    """(comm, state, ppid, pgrp, tty_nr, tpgid, flags) of a /proc stat line, as the probe
    reads it."""
    return _engine._parse_stat(line)


def parse_syscall_line(line: bytes):
    """A /proc syscall line as the probe reads it: ("running",), ("outside",),
    ("call", nr, args, compat) or None."""
    return _engine._parse_syscall_line(line)


def pts_index(tty_nr: int) -> int | None:
    """N of /dev/pts/N for a stat line's tty_nr."""
    return _engine._pts_index(tty_nr)


def native_probe(leader: int, terminal: str, **settings):
    """The native probe's own answer: (state, pid, program, call, reason, tid, empty_group)."""
    return _engine.probe(leader, terminal, **settings)


def kept_files(leader: int | None = None) -> int:
    """How many descriptors the probes keep open between probes: all sessions
    together, or those of the session led by `leader`."""
    return _engine._kept_files(leader)


# The most descriptors probes keep open between probes.
KEPT_FILES_BOUND = _engine.PROBE_MAX_KEPT_FILES
