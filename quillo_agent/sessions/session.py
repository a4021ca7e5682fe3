"""A session that any thread and any asyncio task can use.

A `Session` runs one program on a pseudo-terminal through the agent
engine (`quillo_agent._engine`: the program, its reader thread and its
output, usable from any thread). Every call is defined once (`calls.py`)
and runs on its caller: the blocking face on the calling thread (its waits
block in the engine with the interpreter lock released), the coroutine
face (prefix `a`) on the calling task's event loop (its waits are the
loop's own, on the engine's descriptors): no thread of the session's own,
and no hand-over between threads (see `driving.py`). Calls run one at a
time, in the order asked; an `interrupt` goes ahead of the queue
(`turns.py`). Many sessions wait in parallel.

A running call collects in slices of at most `SLICE_MS` (`call_loop.py`)
and ends when something else needs the session:

- an `interrupt()`: the call returns what it collected with `interrupted`
  set, then Ctrl-C is written and the interrupt waits for readiness;
- its caller gone (a cancelled `await`, a blocking call abandoned by
  `KeyboardInterrupt`): it ends there, its text is dropped, though it is in
  `history()`, and the next call runs at once (the input it sent is not
  taken back);
- `close()`: the call returns as for an interrupt and the session closes.

An interrupt or a close wakes the running call, so it ends at once.

Bounds: at most `MAX_PENDING_CALLS` calls and, apart from them,
`MAX_PENDING_INTERRUPTS` interrupts wait behind the running one (a further
one raises `SessionBusy`); each call is bounded by its own `timeout_ms`,
its writes included (they are cut into slices, see `calls._write`).

Every session is closed when `close()` is called, when it is garbage
collected, and at interpreter exit (an `atexit` hook): its program and every
process of its terminal session are ended, its reader thread joined.
"""

from __future__ import annotations

import asyncio
import atexit
import functools
import os
import threading
import time
import weakref
from collections.abc import Callable, Coroutine, Mapping, Sequence
from dataclasses import dataclass
from typing import Any, Concatenate, Generic, ParamSpec, TypeVar

from ..running import calls
from .._engine import (
    SCROLLBACK_LINES,
    Recording,
    MAX_COLS,
    MAX_ROWS,
    MIN_COLS,
    DEFAULT_HISTORY_BYTES,
    DEFAULT_PENDING_BOUND,
    DEFAULT_RAW_HISTORY_BYTES,
    DEFAULT_SCREEN_BACKLOG,
    Engine,
    EngineError,
)
from ..running.call_loop import CallContext, Progress
from ..running.calls import DEFAULT_QUIET_MS, DEFAULT_SETTLE_MS, Waits
from ..running.driving import CallRun, drive, drive_async, write_async
from ..running.outcome import Stop
from .errors import KeyboardHeld, ProgramExited, SessionBusy, SessionClosed, SessionError
from .keyboard import Hold, Keyboard
from ..text.history_text import MAX_HISTORY_MATCHES, HistorySearch, HistoryText
from .launcher import LaunchError, Launcher
from .recording import MAX_RECORDING_BYTES, RecordingState, call_marker, open_recording
from ..input.long_lines import ShellScripts
from .profiles import Profile, get_profile, profile_for
from ..input.python_blocks import without_blank_lines_inside_blocks
from ..waiting.readiness import Watch
from ..input.keys import Key, Text, encoded, parse_keys
from .reply import Reply, ScreenView, Status
from .styled import StyledScreen
from ..running.turns import MAX_PENDING_CALLS, MAX_PENDING_INTERRUPTS, Ticket, Turns

__all__ = [
    "Session",
    "SessionError",
    "SessionClosed",
    "SessionBusy",
    "ProgramExited",
    "KeyboardHeld",
    "Hold",
    "DEFAULT_TIMEOUT_MS",
    "START_TIMEOUT_MS",
    "MAX_PENDING_CALLS",
    "MAX_PENDING_INTERRUPTS",
    "CLOSE_WAIT_S",
    "MIN_MEMORY_BYTES",
    "DEFAULT_TERM",
    "PERSON_WRITE_TIMEOUT_MS",
    "MAX_PERSON_INPUT_BYTES",
]

T = TypeVar("T")
P = ParamSpec("P")
S = TypeVar("S", bound="Session")

DEFAULT_TIMEOUT_MS = 20_000  # a call's deadline when none is given
START_TIMEOUT_MS = 15_000  # the wait for the first prompt and the start-up lines
# The TERM a session's program sees unless the caller sets one: a terminal
# whose every sequence the screen renders.
DEFAULT_TERM = "xterm-256color"
# The least memory a session may be given (memory_bytes): its history and
# a few reads of unread output.
MIN_MEMORY_BYTES = 256 * 1024
# The longest close() takes: the program's signal sequence (0.4 s), then the
# rest of its terminal session's (0.4 s), each with its wait for a killed
# process to go (5 s and 2 s: only a process stuck in the kernel needs them).
CLOSE_WAIT_S = 10.0
# A person's keystrokes (type_as_person) wait this long at most for room in
# the terminal's input queue: a program that does not read its input takes
# no more, and the rest is not typed (the count written says how much was).
PERSON_WRITE_TIMEOUT_MS = 2_000
# The most one type_as_person writes: a paste of a page of text, not a file.
MAX_PERSON_INPUT_BYTES = 64 * 1024


@dataclass(eq=False)
class _Call(Generic[T]):
    """A call as asked: what runs, and how it takes its turn."""

    run: Callable[[CallContext], CallRun[T]]
    mark: str  # its marker in the session's recording
    urgent: bool = False  # an interrupt: goes first, and stops the running call
    progress: Callable[[Progress], None] | None = None
    # What it types ("send", "keys" ...), refused while a person holds the
    # keyboard; None: it only looks.
    types: str | None = None


class _Program:
    """The session's program as it runs now: its engine and the probe's view
    of it (a reset replaces both), and the session's recording, if any.
    Shared with the session's finalizer, which must not hold the session
    itself."""

    def __init__(self, engine: Engine, watch: Watch, recording: Recording | None) -> None:
        self.engine = engine
        self.watch = watch
        self.recording = recording

    def close(self) -> None:
        self.engine.close()
        # After the engine: the program's exit is the recording's last event.
        if self.recording is not None:
            self.recording.close()

    def wake(self) -> None:
        self.engine.wake()


def _check_size(rows: object, cols: object) -> None:
    for name, value, low, high in (
        ("rows", rows, 1, MAX_ROWS),
        ("cols", cols, MIN_COLS, MAX_COLS),
    ):
        if not isinstance(value, int) or isinstance(value, bool) or not low <= value <= high:
            raise ValueError(f"{name} must be an int from {low} to {high}, got {value!r}")


def _output_bounds(memory_bytes: int | None) -> dict[str, int]:
    """The engine's bounds of what a session holds of its program's output,
    for `memory_bytes` in all: a quarter for the text history, an eighth for
    the raw history, a quarter for the text not taken yet and the rest for
    the output the screen has not caught up with, each at most its default."""
    defaults = {
        "history_bytes": DEFAULT_HISTORY_BYTES,
        "raw_history_bytes": DEFAULT_RAW_HISTORY_BYTES,
        "pending_bound": DEFAULT_PENDING_BOUND,
        "screen_backlog_bytes": DEFAULT_SCREEN_BACKLOG,
    }
    if memory_bytes is None:
        return defaults
    shares = {"history_bytes": 4, "raw_history_bytes": 8, "pending_bound": 4}
    bounds = {name: min(defaults[name], memory_bytes // part) for name, part in shares.items()}
    bounds["screen_backlog_bytes"] = min(
        DEFAULT_SCREEN_BACKLOG, memory_bytes - sum(bounds.values())
    )
    return bounds


def _is_str_list(value: object) -> bool:
    return isinstance(value, (list, tuple)) and all(isinstance(v, str) for v in value)


def _env_fits(profile: Profile, env: Mapping[str, str], unset_env: Sequence[str]) -> bool:
    try:
        profile.check_env(env, unset_env)
    except ValueError:
        return False
    return True


def _blocking(
    build: Callable[Concatenate[S, P], _Call[T]],
) -> Callable[Concatenate[S, P], T]:
    """The blocking face of a call: its turn, then its run, on this thread."""

    @functools.wraps(build)
    def face(self: S, /, *args: P.args, **kwargs: P.kwargs) -> T:
        return self._run(build(self, *args, **kwargs))

    face.__name__ = face.__qualname__ = build.__name__.lstrip("_")
    return face


def _coroutine(
    build: Callable[Concatenate[S, P], _Call[T]],
) -> Callable[Concatenate[S, P], Coroutine[Any, Any, T]]:
    """The coroutine face of a call: its turn, then its run, on this event loop."""

    @functools.wraps(build)
    async def face(self: S, /, *args: P.args, **kwargs: P.kwargs) -> T:
        return await self._arun(build(self, *args, **kwargs))

    face.__name__ = face.__qualname__ = "a" + build.__name__.lstrip("_")
    return face


def _in_a_thread(
    method: Callable[Concatenate[S, P], T],
) -> Callable[Concatenate[S, P], Coroutine[Any, Any, T]]:
    """The coroutine face of a read that takes longer than an event loop
    should stand still (a search of megabytes): the method on a worker thread."""

    @functools.wraps(method)
    async def face(self: S, /, *args: P.args, **kwargs: P.kwargs) -> T:
        run = functools.partial(method, self, *args, **kwargs)
        return await asyncio.get_running_loop().run_in_executor(None, run)

    face.__name__ = face.__qualname__ = "a" + method.__name__
    return face


_live: weakref.WeakSet[Session] = weakref.WeakSet()


@atexit.register
def _close_all_at_exit() -> None:
    for session in list(_live):
        session.close()


class Session:
    """One program on a pseudo-terminal, driven from any thread or coroutine.

    `argv` is the program and its arguments (the program looked up on PATH,
    the child's PATH if `env` sets one); `cwd` the working directory; `env`
    variables to set and `unset_env` names to remove in the child's
    environment, on top of `profile`'s. `profile` (a `Profile` or a built-in
    name) supplies the default argv, the markers and start-up lines;
    `markers` replaces its markers (an empty list means none). With neither
    a profile nor markers, a program a profile knows at its prompt gets that
    profile (`profiles.profile_for`: `python3`, `python3 -m pdb ...`, `gdb`,
    `bash`, `sh`); `profile` says which, if any. `probe=False`
    turns off the probe of the terminal's state (`probe.py`): readiness is
    then decided by markers and quiet time only. `memory_bytes` bounds what
    the session holds of the program's output, unread and in its history
    (at most 8 MiB unread and 4 MiB of history by default); a program whose
    output nobody takes is paused at the bound, and nothing is dropped.
    `record` is a path at which the session is recorded as an asciicast
    file (see `recording.py`: `asciinema play` plays it), created before
    the program starts (mode 0600; a symbolic link or an existing file is
    refused), of at most `max_recording_bytes` (the recording stops there,
    the session goes on; `recording` tells). Raises `LaunchError` if the
    program cannot be started or its recording cannot be created,
    `TypeError` or `ValueError` for bad arguments. The child is running on return; call `start()` (or
    `astart()`) to wait for its first prompt and run the profile's start-up
    lines.
    """

    def __init__(
        self,
        argv: Sequence[str] | None = None,
        *,
        profile: Profile | str | None = None,
        cwd: str | None = None,
        env: Mapping[str, str] | None = None,
        unset_env: Sequence[str] = (),
        markers: Sequence[str] | None = None,
        rows: int = 24,
        cols: int = 80,
        term: str | None = None,
        probe: bool = True,
        memory_bytes: int | None = None,
        record: str | os.PathLike[str] | None = None,
        max_recording_bytes: int = MAX_RECORDING_BYTES,
    ) -> None:
        if memory_bytes is not None and (
            not isinstance(memory_bytes, int) or memory_bytes < MIN_MEMORY_BYTES
        ):
            raise ValueError(
                f"memory_bytes must be an int of at least {MIN_MEMORY_BYTES}, got {memory_bytes!r}"
            )
        if isinstance(profile, str):
            profile = get_profile(profile)
        if profile is None and markers is None and argv is not None:
            # A program the profiles know, started without one: its profile,
            # unless the caller's environment changes would break its markers.
            guess = profile_for(list(argv)) if _is_str_list(argv) else None
            if guess is not None and _env_fits(guess, env or {}, unset_env):
                profile = guess
        if argv is None:
            if profile is None or profile.argv is None:
                raise ValueError("argv is required (the profile has no default argv)")
            argv = profile.argv
        if markers is not None and (
            isinstance(markers, str) or not all(isinstance(m, str) for m in markers)
        ):
            raise TypeError("markers must be a list of str")
        if not isinstance(probe, bool):
            raise TypeError(f"probe must be a bool, not {type(probe).__name__}")
        _check_size(rows, cols)
        if term is not None and (not isinstance(term, str) or not term or "\0" in term):
            raise ValueError(f"term must be a non-empty str, got {term!r}")
        if profile is not None and markers is None:
            profile.check_env(env or {}, unset_env)
        self.profile = profile
        self.markers: list[str] = list(
            markers if markers is not None else (profile.markers if profile else ())
        )
        # A terminal the screen renders fully, unless the caller says otherwise.
        terminal = {"TERM": term or DEFAULT_TERM}
        if env and "TERM" in env and term is None:
            terminal = {}
        merged_env = {**terminal, **(profile.env if profile else {}), **(env or {})}
        merged_unset = [*(profile.unset_env if profile else ()), *unset_env]
        merged_unset = [n for n in merged_unset if n not in (env or {})]
        self.launcher = Launcher(argv, cwd=cwd, env=merged_env, unset_env=merged_unset)
        self.argv = list(argv)
        self.cwd = cwd
        self._program_name = os.path.basename(self.launcher.program)
        self._probe = probe
        self._size = (rows, cols)
        self._bounds = _output_bounds(memory_bytes)
        # The markers that end a wait; empty ones would end it at every chunk.
        self._markers = tuple(m for m in self.markers if m)
        self._scripts = (
            # The first marker is the shell's primary prompt (PS1).
            ShellScripts(self.markers[0] if self.markers else None)
            if profile and profile.long_lines_run_as_file
            else None
        )
        self._exchange = calls.Exchange(self._scripts)
        self._keyboard = Keyboard()
        recording = None
        if record is not None:
            # Before the program: a path refused starts nothing.
            recording = open_recording(
                record,
                argv=self.argv,
                env=self.launcher.env,
                rows=rows,
                cols=cols,
                max_bytes=max_recording_bytes,
            )
        self._recording = recording
        try:
            self._program = _Program(*self._spawn(), recording)
        except BaseException:
            if recording is not None:
                recording.close()
            raise
        self._turns = Turns(self._program.wake)
        self._finalizer = weakref.finalize(self, self._program.close)
        _live.add(self)

    def _spawn(self) -> tuple[Engine, Watch]:
        launcher = self.launcher
        try:
            engine = Engine(
                launcher.argv,
                env=launcher.env,
                cwd=launcher.cwd,
                rows=self._size[0],
                cols=self._size[1],
                pending_bound=self._bounds["pending_bound"],
                history_bytes=self._bounds["history_bytes"],
                raw_history_bytes=self._bounds["raw_history_bytes"],
                screen_backlog_bytes=self._bounds["screen_backlog_bytes"],
                recording=self._recording,
            )
        except EngineError as e:
            if self._recording is not None:
                self._recording.marker(call_marker("start failed", str(e)))
            raise LaunchError(f"Failed to start {self.argv[0]!r}: {e}") from e
        return engine, Watch(engine, self._probe)

    def _respawn(self, ctx: CallContext) -> None:
        """Ends the program and starts it again, for a reset running as `ctx`."""
        program = self._program
        program.engine.close()
        program.engine, program.watch = self._spawn()
        ctx.engine, ctx.watch, ctx.redraws = program.engine, program.watch, 0

    # ---- running calls

    def _context(self, ticket: Ticket, call: _Call[Any]) -> CallContext:
        turns = self._turns
        engine = self._program.engine
        keyboard = self._keyboard

        def stop() -> Stop | None:
            reason = turns.stop_reason(ticket)
            if reason is None and call.types is not None and keyboard.hold is not None:
                return Stop.HELD
            return reason

        return CallContext(
            engine,
            self._program.watch,
            self._markers,
            stop,
            call.progress,
            redraws=engine.redraws_taken(),
            keyboard=keyboard,
        )

    def _refuse_if_held(self, call: _Call[Any]) -> None:
        hold = self._keyboard.hold
        if call.types is not None and hold is not None:
            raise hold.refusal(call.types)

    def _mark(self, text: str) -> None:
        """A marker in the session's recording, if it has one."""
        if self._recording is not None:
            self._recording.marker(text)

    def _run(self, call: _Call[T]) -> T:
        self._refuse_if_held(call)
        ticket = Ticket(urgent=call.urgent)
        self._turns.acquire(ticket)
        try:
            # A person may have taken the keyboard while the call waited its turn.
            self._refuse_if_held(call)
            self._mark(call.mark)
            return drive(call.run(ctx := self._context(ticket, call)), ctx)
        except BaseException:
            ticket.abandoned = True
            raise
        finally:
            self._turns.release(ticket)

    async def _arun(self, call: _Call[T]) -> T:
        self._refuse_if_held(call)
        ticket = Ticket(urgent=call.urgent)
        await self._turns.aacquire(ticket)
        try:
            self._refuse_if_held(call)
            self._mark(call.mark)
            return await drive_async(call.run(ctx := self._context(ticket, call)), ctx)
        except BaseException:
            ticket.abandoned = True
            raise
        finally:
            self._turns.release(ticket)

    def _waits(
        self,
        timeout_ms: int,
        settle_ms: int | None,
        quiet_ms: int | None,
        max_chars: int | None,
    ) -> Waits:
        values = {"timeout_ms": timeout_ms, "settle_ms": settle_ms, "quiet_ms": quiet_ms}
        for name, value in values.items():
            if value is not None and (not isinstance(value, int) or value < 0):
                raise ValueError(f"{name} must be an int of at least 0, got {value!r}")
        if max_chars is not None and (not isinstance(max_chars, int) or max_chars < 1):
            raise ValueError(f"max_chars must be an int of at least 1, got {max_chars!r}")
        return Waits(
            timeout_ms,
            max_chars if max_chars is not None else calls.DEFAULT_MAX_CHARS,
            settle_ms if settle_ms is not None else DEFAULT_SETTLE_MS,
            quiet_ms if quiet_ms is not None else DEFAULT_QUIET_MS,
        )

    def _startup(self) -> tuple[str, ...]:
        return self.profile.startup if self.profile else ()

    # ---- the calls: each defined once, its two faces derived below

    def _start(
        self,
        timeout_ms: int = START_TIMEOUT_MS,
        *,
        max_chars: int | None = None,
        progress: Callable[[Progress], None] | None = None,
    ) -> _Call[Reply]:
        """Waits for the first prompt, then sends the profile's start-up lines.

        The reply holds the program's first output (its banner and one
        prompt); the start-up lines' replies are in the history."""
        waits = self._waits(timeout_ms, None, None, max_chars)
        startup = self._startup()
        return _Call(
            calls.start_call(startup, waits, self._exchange),
            "start",
            progress=progress,
            types="start" if startup else None,
        )

    def _send(
        self,
        text: str,
        timeout_ms: int = DEFAULT_TIMEOUT_MS,
        *,
        settle_ms: int | None = None,
        quiet_ms: int | None = None,
        max_chars: int | None = None,
        progress: Callable[[Progress], None] | None = None,
        enter: bool = True,
    ) -> _Call[Reply]:
        """Sends `text` and waits until the program is ready again.

        `text` is split at line ends ("\\n", or "\\r\\n" as one; one final line
        end is dropped, so "x\\n" sends the same as "x"; "" sends an empty
        line) and sent one line
        at a time, each followed by a line feed and a wait for readiness, so a
        continuation prompt ("... ", PS2) ends each line's wait. If a line's
        reply is not ready, or once the call is asked to stop, the lines after
        it are not sent (`unsent_lines`). A profile with `finish_blocks_at`
        (python, pdb) types blocks as a person would: the empty line that ends
        a block before a statement at column 0, one more when a multi-line
        text leaves the program at that prompt, and none for a blank line
        inside a block (between methods), so a block runs as from a file. A
        line longer than a terminal in canonical mode holds (4,095 bytes) is
        run from a file by the shell
        profiles when the shell reads it at its primary prompt, and refused
        (`LineTooLong`) anywhere else: by other programs before anything of
        the text is sent (see `long_lines.py`). A control character reaches
        the program as that byte (quoted with Ctrl-V where the terminal would
        act on it), or its line is refused (`ControlCharacter`) where it
        cannot be quoted (see `input_plan.py`).
        `enter=False` leaves the last line without its line end: typed, not
        entered (to press keys without Enter, see `keys`).
        `timeout_ms` bounds the whole call, writing included; `max_chars` the
        text returned (head and tail around a cut marker). `settle_ms` and
        `quiet_ms` apply only where the probe cannot tell. `progress` is
        called about once a second while the call lasts. Raises
        `ProgramExited` if the program had exited before anything was sent.
        """
        if not isinstance(text, str):
            raise TypeError(f"input must be a str, not {type(text).__name__}")
        text = text.replace("\r\n", "\n")  # one line end, whichever the caller wrote
        lines = (text[:-1] if text.endswith("\n") else text).split("\n")
        waits = self._waits(timeout_ms, settle_ms, quiet_ms, max_chars)
        finish = self.profile.finish_blocks_at if self.profile else None
        if finish:
            lines = without_blank_lines_inside_blocks(lines)
        if not isinstance(enter, bool):
            raise TypeError(f"enter must be a bool, not {type(enter).__name__}")
        call = calls.send_call(lines, waits, finish, self._exchange, self._program_name, enter)
        mark = call_marker("send" if enter else "send (no Enter)", text)
        return _Call(call, mark, progress=progress, types="send")

    def _keys(
        self,
        keys: Sequence[str],
        timeout_ms: int = DEFAULT_TIMEOUT_MS,
        *,
        paste: bool = False,
        settle_ms: int | None = None,
        quiet_ms: int | None = None,
        max_chars: int | None = None,
        progress: Callable[[Progress], None] | None = None,
    ) -> _Call[Reply]:
        """Presses keys, with no Enter added, then waits until the program is
        ready again, as `send` does.

        Each item of `keys` is a key as tmux's `send-keys` names it (`Enter`,
        `Tab`, `Escape`, `BSpace`, `Up`, `Down`, `Left`, `Right`, `Home`, `End`,
        `PageUp`, `PageDown`, `IC`, `DC`, `F1` to `F12`, a single character,
        each with `C-`, `M-` and `S-` in front: `C-c`, `M-x`, `S-Tab`), or
        else literal text, typed as it stands (see `keys.py`). Each is encoded
        as the terminal's current modes expect (the arrows follow the
        program's application cursor mode). With `paste`, the text items are
        pasted instead of typed: wrapped in bracketed-paste marks where the
        program turned that on. The reply's `input_taken` says whether the
        program has read every byte; its text is the screen where the
        program draws one (`screen`: on the alternate screen, or anew on the
        main one, as top does)."""
        if isinstance(keys, (str, bytes)) or not isinstance(keys, Sequence):
            raise TypeError(f"keys must be a list of str, not {type(keys).__name__}")
        if not keys:
            raise ValueError("keys is empty: give at least one key or text")
        items = parse_keys(list(keys))
        if not isinstance(paste, bool):
            raise TypeError(f"paste must be a bool, not {type(paste).__name__}")
        waits = self._waits(timeout_ms, settle_ms, quiet_ms, max_chars)
        mark = call_marker("keys (paste)" if paste else "keys", " ".join(keys))
        call = calls.keys_call(items, waits, paste, self._exchange)
        return _Call(call, mark, progress=progress, types="keys")

    def _read(
        self,
        timeout_ms: int = DEFAULT_TIMEOUT_MS,
        *,
        settle_ms: int | None = None,
        quiet_ms: int | None = None,
        max_chars: int | None = None,
        progress: Callable[[Progress], None] | None = None,
    ) -> _Call[Reply]:
        """Waits until the program is ready (or the deadline), sending nothing."""
        waits = self._waits(timeout_ms, settle_ms, quiet_ms, max_chars)
        return _Call(calls.read_call(waits, self._exchange), "read", progress=progress)

    def _drain(self, *, max_chars: int | None = None) -> _Call[Reply]:
        """Takes the output pending right now (at most 64 KiB), without waiting."""
        waits = self._waits(0, None, None, max_chars)
        return _Call(calls.drain_call(waits.max_chars, self._exchange), "drain")

    def _interrupt(
        self,
        timeout_ms: int = DEFAULT_TIMEOUT_MS,
        *,
        max_chars: int | None = None,
        progress: Callable[[Progress], None] | None = None,
    ) -> _Call[Reply]:
        """Sends Ctrl-C, then waits for readiness (`timeout_ms=0`: no wait).

        It goes ahead of every queued call, and a call running when it is
        asked ends at once (its reply says `interrupted`), so Ctrl-C is
        written right away. Raises `ProgramExited` if the program has
        exited."""
        waits = self._waits(timeout_ms, None, None, max_chars)
        call = calls.interrupt_call(waits, self._exchange)
        return _Call(call, "interrupt", urgent=True, progress=progress, types="interrupt")

    def _reset(
        self,
        timeout_ms: int = START_TIMEOUT_MS,
        *,
        max_chars: int | None = None,
        progress: Callable[[Progress], None] | None = None,
    ) -> _Call[Reply]:
        """Ends the program, starts it again (same argv, cwd, env), runs `start`."""
        waits = self._waits(timeout_ms, None, None, max_chars)
        call = calls.reset_call(self._startup(), waits, self._respawn, self._exchange)
        return _Call(call, "reset", progress=progress, types="reset")

    start = _blocking(_start)
    astart = _coroutine(_start)
    send = _blocking(_send)
    asend = _coroutine(_send)
    read = _blocking(_read)
    aread = _coroutine(_read)
    drain = _blocking(_drain)
    adrain = _coroutine(_drain)
    interrupt = _blocking(_interrupt)
    ainterrupt = _coroutine(_interrupt)
    reset = _blocking(_reset)
    areset = _coroutine(_reset)
    keys = _blocking(_keys)
    akeys = _coroutine(_keys)

    # ---- reads of the session's state: any thread, never queued

    def history(self) -> str:
        """Everything the program printed that is still kept (the last 4 MiB
        of its raw output), cleaned."""
        return self._program.engine.history()[0]

    async def ahistory(self) -> str:
        return self.history()

    def history_lost(self) -> int:
        """How much of the program's text `history()` no longer holds (the
        oldest, beyond its bound), in characters."""
        return int(self._program.engine.history_lost())

    def history_text(self) -> HistoryText:
        """The history now and what it has lost, in one snapshot, as numbered
        lines: a range of them, a search (see `history_text.py`)."""
        text, lost = self._program.engine.history()
        return HistoryText(text, int(lost))

    async def ahistory_text(self) -> HistoryText:
        return self.history_text()

    def search_history(
        self,
        pattern: str,
        *,
        context: int = 0,
        first_line: int = 1,
        last_line: int | None = None,
        max_matches: int = MAX_HISTORY_MATCHES,
    ) -> HistorySearch:
        """The lines of the history (`first_line` to `last_line`, from 1) in
        which the regular expression `pattern` is found, at most
        `max_matches` of them, each with `context` lines on either side,
        and how many match in all. ValueError names a bad pattern or bound."""
        return self.history_text().search(
            pattern,
            context=context,
            first_line=first_line,
            last_line=last_line,
            max_matches=max_matches,
        )

    asearch_history = _in_a_thread(search_history)

    def is_alive(self) -> bool:
        return bool(self._program.engine.alive())

    async def ais_alive(self) -> bool:
        return self.is_alive()

    def screen(self, scrollback: int = 0) -> ScreenView:
        """What a person sees on the terminal now, without sending, taking or
        waiting (a running call goes on): its rows, the cursor, the size,
        whether the program is on the alternate screen, its title, and what
        the program is doing (`status()`). `scrollback` adds up to that many
        of the lines that scrolled off the top (at most `SCROLLBACK_LINES`)."""
        if not isinstance(scrollback, int) or not 0 <= scrollback <= SCROLLBACK_LINES:
            raise ValueError(
                f"scrollback must be an int from 0 to {SCROLLBACK_LINES}, got {scrollback!r}"
            )
        status = self.status()
        shot = self._program.engine.snapshot(scrollback)
        return ScreenView(
            lines=shot["lines"],
            cursor_row=shot["cursor_row"],
            cursor_col=shot["cursor_col"],
            cursor_visible=shot["cursor_visible"],
            rows=shot["rows"],
            cols=shot["cols"],
            alternate_screen=shot["alternate_screen"],
            title=shot["title"],
            scrollback=shot["scrollback"],
            status=status,
        )

    async def ascreen(self, scrollback: int = 0) -> ScreenView:
        return self.screen(scrollback)

    def screen_changes(self) -> int:
        """A count that grows with every change of the screen: cheap to poll,
        to know whether `styled_screen()` would show anything new."""
        try:
            return int(self._program.engine.screen_changes())
        except EngineError as e:
            raise SessionError(str(e)) from None

    def styled_screen(self) -> StyledScreen:
        """The screen with its colours and its cursor (see `StyledScreen`),
        without the program's status: for a page that draws it, often."""
        engine = self._program.engine
        try:
            changes = int(engine.screen_changes())  # first: a change after it shows later
            rows = engine.styled()
            shot = engine.snapshot()
        except EngineError as e:
            raise SessionError(str(e)) from None
        return StyledScreen(
            rows=rows,
            cursor_row=shot["cursor_row"],
            cursor_col=shot["cursor_col"],
            cursor_visible=shot["cursor_visible"],
            rows_count=shot["rows"],
            cols=shot["cols"],
            alternate_screen=shot["alternate_screen"],
            title=shot["title"],
            changes=changes,
        )

    def resize(self, rows: int, cols: int) -> None:
        """Gives the terminal a new size: the screen follows, and the program
        gets SIGWINCH (and redraws, if it draws a screen). A reset keeps it."""
        if self.closed:
            raise SessionClosed("the session is closed")
        _check_size(rows, cols)
        hold = self._keyboard.hold
        if hold is not None:
            raise hold.refusal("resize")
        self._mark(call_marker("resize", f"{cols}x{rows}"))
        try:
            self._program.engine.resize(rows, cols)
        except EngineError as e:
            raise SessionError(str(e)) from None
        self._size = (rows, cols)

    async def aresize(self, rows: int, cols: int) -> None:
        self.resize(rows, cols)

    def status(self) -> Status:
        """What the program is doing right now, without sending or taking
        anything and without waiting for a running call."""
        if self.closed:
            raise SessionClosed("the session is closed")
        watch = self._program.watch
        busy = self._turns.busy()
        hold = self._keyboard.hold
        keyboard = {
            "keyboard": hold.holder if hold is not None else None,
            "keyboard_since": hold.since_iso() if hold is not None else None,
        }
        if not watch.enabled:
            return Status(
                "unknown", None, None, None, None, busy, reason="the probe is off", **keyboard
            )
        seen, waiting = watch.status()
        return Status(
            seen.state.value, seen.program, seen.pid, seen.call, waiting, busy, seen.reason,
            **keyboard,
        )

    async def astatus(self) -> Status:
        return self.status()

    @property
    def recording(self) -> RecordingState | None:
        """Where the session is recorded (`record`) and how far: the bytes
        written, the bound, and why the recording stopped early, if it did;
        None for a session not recorded."""
        if self._recording is None:
            return None
        state = self._recording.state()
        return RecordingState(
            path=state["path"],
            bytes=state["bytes"],
            max_bytes=state["max_bytes"],
            stopped=state["stopped"],
            closed=state["closed"],
        )

    # ---- a person at the keyboard

    @property
    def keyboard(self) -> Hold | None:
        """The person who holds the keyboard and since when, or None while
        the session's calls type."""
        return self._keyboard.hold

    @property
    def typed_in_hold(self) -> int:
        """Bytes a person typed under the current hold (or the last one,
        once handed back)."""
        return self._keyboard.typed_in_hold

    def take_keyboard(self, holder: str) -> Hold:
        """Gives the keyboard to the person `holder` (a name shown to the
        agent: "person 1"), until `hand_back`.

        From now on the calls that type (`send`, `keys`, `interrupt`,
        `reset`, `start`'s start-up lines) and `resize` raise `KeyboardHeld`;
        one that types and is running now ends at once, before it types
        anything more (its reply says `interrupted`, and `keyboard`); the
        calls that look (`read`, `drain`, `screen`, `status`, `history`) go
        on as usual. What the person types goes through `type_as_person`.
        Taking it again by the same person changes nothing; another person's
        hold refuses it (`KeyboardHeld`)."""
        if self.closed:
            raise SessionClosed("the session is closed")
        hold, new = self._keyboard.take(holder)
        if new:
            self._mark(call_marker("take over", holder))
            self._program.wake()  # a call that types looks up now, not a slice later
        return hold

    def hand_back(self, holder: str | None = None) -> Hold | None:
        """Returns the keyboard to the session's calls and returns the hold
        that ended (None: nobody held it). With `holder`, only that
        person's hold ends (another's raises `KeyboardHeld`).

        What the program printed while the person held it goes to the
        history, not to a later reply (a `read` running meanwhile takes what
        it sees); the next reply says the person typed (`person_typed`), and
        the next line is typed as to a program whose state is not known from
        the last reply."""
        hold = self._keyboard.hand_back(holder)
        if hold is not None:
            self._mark(call_marker("hand back", hold.holder))
            self._exchange.wrote(False)  # the person may have left it anywhere
            self._take_output_as_held()
        return hold

    def type_as_person(
        self, data: bytes | str, timeout_ms: float = PERSON_WRITE_TIMEOUT_MS
    ) -> int:
        """Writes what the person who holds the keyboard typed (already
        encoded for the terminal: see `input.keys.encoded`), waiting at most
        `timeout_ms` for the program to take it; returns the bytes written.
        Everything a person types into a session goes through here (or
        `atype_as_person`). SessionError when nobody holds the keyboard;
        ProgramExited when the program has exited."""
        payload = self._person_input(data, timeout_ms)
        try:
            written, _ = self._program.engine.write(payload, timeout_ms, person=True)
        except EngineError as e:
            raise SessionError(str(e)) from None
        return self._person_typed(payload, written)

    async def atype_as_person(
        self, data: bytes | str, timeout_ms: float = PERSON_WRITE_TIMEOUT_MS
    ) -> int:
        """`type_as_person` on the running event loop, which it never blocks:
        it waits for room in the terminal's input queue as the loop's own wait."""
        payload = self._person_input(data, timeout_ms)
        until = time.monotonic() + timeout_ms / 1000
        try:
            written = await write_async(self._program.engine, payload, until, person=True)
        except EngineError as e:
            raise SessionError(str(e)) from None
        return self._person_typed(payload, written)

    def encoded(self, item: Key | Text, paste: bool = False) -> bytes:
        """The bytes a key (or text, typed or pasted) sends in the terminal's
        modes now, as the `keys` call encodes it: for `type_as_person`."""
        try:
            return encoded(self._program.engine, item, paste)
        except EngineError as e:
            raise SessionError(str(e)) from None

    def _person_input(self, data: bytes | str, timeout_ms: float) -> bytes:
        if isinstance(data, str):
            data = data.encode("utf-8", "surrogateescape")
        if not isinstance(data, (bytes, bytearray)):
            raise TypeError(f"data must be bytes or str, not {type(data).__name__}")
        if len(data) > MAX_PERSON_INPUT_BYTES:
            raise ValueError(
                f"a person's input is at most {MAX_PERSON_INPUT_BYTES:,} bytes at a time, "
                f"got {len(data):,}"
            )
        if not isinstance(timeout_ms, (int, float)) or timeout_ms < 0:
            raise ValueError(f"timeout_ms must be a number of at least 0, got {timeout_ms!r}")
        if self.closed:
            raise SessionClosed("the session is closed")
        self._keyboard.check_person()
        if not self._program.engine.alive():
            raise ProgramExited("the program has exited")
        self._keyboard.typing()
        return bytes(data)

    def _person_typed(self, data: bytes, written: int) -> int:
        """The one place a person's input has been written: `data[:written]`."""
        self._keyboard.typed(written)
        self._take_output_as_held()
        return written

    def flow_while_held(self) -> None:
        """While a person holds the keyboard: takes the output no call takes
        off the session's queue into the history, so that the history is
        current for the agent and the person's program is never paused at
        the session's bound for want of an agent's read. Cheap when there is
        nothing to take: the watch page calls it as it polls."""
        if self._keyboard.hold is not None:
            self._take_output_as_held()

    def _take_output_as_held(self) -> None:
        """Takes the output waiting into the history where no call runs (a
        running call takes it itself, into its reply)."""
        engine = self._program.engine
        try:
            if engine.pending() == 0 and not engine.held():
                return
        except EngineError:
            return
        ticket = Ticket()
        if not self._turns.try_acquire(ticket):
            return
        try:
            self._program.engine.take_text()
        except EngineError:
            pass  # closed meanwhile: nothing left to take
        finally:
            self._turns.release(ticket)

    # ---- closing

    @property
    def closed(self) -> bool:
        return self._turns.closing

    def close(self) -> None:
        """Ends the program and every process of its terminal session.

        Queued calls are cancelled (they raise `SessionClosed`); a running
        call ends at once (its reply says `interrupted`). Calling it again
        does nothing.
        """
        if not self.closed:
            self._mark("close")
        self._turns.close()
        self._finalizer()
        if self._scripts is not None:
            self._scripts.remove_all()
        _live.discard(self)

    async def aclose(self) -> None:
        await asyncio.get_running_loop().run_in_executor(None, self.close)

    def __enter__(self) -> Session:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    async def __aenter__(self) -> Session:
        return self

    async def __aexit__(self, *exc: object) -> None:
        await self.aclose()

    def __repr__(self) -> str:
        state = "closed" if self.closed else "open"
        return f"<Session {self.argv!r} {state}>"
