"""What each session call does: what it writes, how it collects
(`call_loop.collect`) and the reply it makes of that.

Each call is a generator of its `CallContext` (see `driving.py`): the
session runs it through the blocking or the coroutine face, so every call is
written once here. How each line of a `send` is typed is decided by
`input_plan.decide` (pure) and carried out by `_type_line` here.
"""

from __future__ import annotations

import time
from collections.abc import Callable, Sequence
from dataclasses import dataclass

from .call_loop import SLICE_MS, CallContext, collect, take_all_queued, take_queued
from ..text.clipped_text import ClippedText
from .driving import CallRun, Offload, Pause, Write
from ..sessions.errors import ProgramExited
from .._engine import EngineError
from ..input.input_plan import Situation, decide, finish_with_empty_line, has_controls, refuse_whole_text
from ..input.keys import Key, Text, encoded
from ..input.long_lines import ShellScripts, first_long_line, here_document
from .outcome import Outcome
from ..waiting.probe import Observation, State
from ..input.python_blocks import block_after
from ..waiting.readiness import PROBE_MIN_MS
from ..sessions.reply import Reply
from ..waiting.terminal_modes import Modes, modes_of

__all__ = [
    "Waits",
    "Exchange",
    "ProgramExited",
    "start_call",
    "send_call",
    "read_call",
    "drain_call",
    "interrupt_call",
    "reset_call",
    "keys_call",
    "DEFAULT_MAX_CHARS",
    "DEFAULT_SETTLE_MS",
    "DEFAULT_QUIET_MS",
    "EXCHANGE_TAIL_CHARS",
    "RECHECK_MS",
]

# Characters of text one call returns at most when the caller sets no bound.
DEFAULT_MAX_CHARS = 2_000_000
# Where the probe cannot tell: the settle and quiet times.
DEFAULT_SETTLE_MS = 200
DEFAULT_QUIET_MS = 80
# The end of the session's output an `Exchange` keeps, to find a prompt there.
EXCHANGE_TAIL_CHARS = 1024
# A program the last call left waiting, all its output taken, is looked at
# again (every PROBE_MIN_MS) for at most this long before the next line is
# written, should it not look so at first: a read woken for nothing, a reader
# thread not yet back in its poll. Only then is the line written as to a
# busy program.
RECHECK_MS = 50


@dataclass(frozen=True, slots=True)
class Waits:
    """One call's bounds: its deadline for the whole call, the characters it
    returns, and (only where the probe cannot tell) the settle and quiet times."""

    timeout_ms: int
    max_chars: int = DEFAULT_MAX_CHARS
    settle_ms: int = DEFAULT_SETTLE_MS
    quiet_ms: int = DEFAULT_QUIET_MS

    def deadline(self, started: float) -> float:
        return started + self.timeout_ms / 1000


Call = Callable[[CallContext], CallRun[Reply]]


class Exchange:
    """What a session last wrote to its program and what came back, across
    calls: enough to know at which prompt the program reads the next line.
    `scripts` is a shell's long input.

    After a line written while its reader waited with all its output taken
    (or a Ctrl-C, which empties the terminal's input), output that ends with
    a prompt was printed once that line was dealt with, and a program prints
    its prompt just before it reads the next line: so it reads at that
    prompt (`at`). A line written to a busy program (it may be read after a
    prompt printed before it) or no output since the last line (a shell's
    `read` prints nothing) leaves it unknown until the next such answer."""

    def __init__(self, scripts: ShellScripts | None = None) -> None:
        self.scripts = scripts
        self._clean = True  # the last write went to a reader that waited, all taken
        self._answered = False  # output was taken since the last write
        self._tail = ""  # the end of the output taken
        self.rested = False  # the last call ended with the program waiting, all taken

    def wrote(self, clean: bool) -> None:
        """A line (or Ctrl-C) is about to be written; `clean`: its reader
        waited with all its output taken."""
        self._clean, self._answered, self.rested = clean, False, False

    def took(self, text: str) -> None:
        """Output was taken; `text` is its end."""
        self._answered = True
        self._tail = (self._tail + text)[-EXCHANGE_TAIL_CHARS:]

    def restarted(self) -> None:
        """A new program: nothing written to it yet, nothing taken."""
        self._clean, self._answered, self._tail, self.rested = True, False, "", False

    def at(self, prompt: str | None) -> bool:
        """Whether the program reads the next line at `prompt`, as far as the
        exchange tells (the caller checks that it waits now)."""
        return bool(prompt) and self._clean and self._answered and self._tail.endswith(prompt or "")


def _reply(
    ctx: CallContext,
    out: ClippedText,
    outcome: Outcome,
    started: float,
    unsent: int = 0,
    input_taken: bool | None = None,
) -> Reply:
    seen = outcome.observation
    waiting = seen.waiting if ctx.watch.enabled and seen is not None else None
    if outcome.exited:
        waiting = False
    screen = _draws_a_screen(ctx)
    text = "\n".join(ctx.engine.snapshot()["lines"]).rstrip("\n") if screen else out.value()
    keyboard = ctx.keyboard
    hold = keyboard.hold if keyboard is not None else None
    return Reply(
        text=text,
        ready=outcome.ready,
        exited=outcome.exited or not ctx.engine.alive(),
        timed_out=outcome.timed_out and not outcome.ready,
        elapsed_ms=(time.monotonic() - started) * 1000,
        unsent_lines=unsent,
        waiting_for_input=waiting,
        waiting_program=seen.program if seen is not None and seen.state is State.WAITING else None,
        interrupted=outcome.stopped is not None,
        cut_chars=out.cut,
        unwritten_bytes=outcome.unwritten,
        screen=screen,
        input_taken=input_taken,
        timer_ms=(
            seen.timeout_ms
            if outcome.ready and seen is not None and seen.state is State.WAITING
            else None
        ),
        person_typed=keyboard.take_typed() if keyboard is not None else False,
        keyboard=hold.holder if hold is not None else None,
    )


def _draws_a_screen(ctx: CallContext) -> bool:
    """Whether the program draws a screen, which is then its answer rather
    than its lines: it is on the alternate screen (vim, less), or the text
    this call took began a redraw of the main screen (the cursor sent to its
    first row, or the whole of it erased: top, `clear`) and no line has
    scrolled off the top since (`clear; seq 100` is lines again)."""
    engine = ctx.engine
    if engine.alternate_screen():
        return True
    return engine.redraws_taken() > ctx.redraws and engine.redraw_shown()


def _check_alive(ctx: CallContext) -> None:
    if not ctx.engine.alive():
        raise ProgramExited("the program has exited: reset or close the session")


def _modes(ctx: CallContext) -> Modes | None:
    """The terminal's modes now; None when they cannot be read (closed)."""
    try:
        return modes_of(ctx.engine)
    except EngineError:
        return None


def _canonical(ctx: CallContext) -> bool:
    """Whether the terminal collects whole lines now; True when it cannot be told."""
    modes = _modes(ctx)
    return modes is None or modes.canonical


def _reader_name(ctx: CallContext, program: str) -> str:
    seen = ctx.watch.observe() if ctx.watch.enabled else None
    return seen.program if seen is not None and seen.program else program


def _noted(exchange: Exchange | None, out: ClippedText, before: int) -> None:
    """Tells `exchange` about output taken into `out` since it held `before` characters."""
    if exchange is not None and out.total > before:
        exchange.took(out.suffix(min(out.total - before, EXCHANGE_TAIL_CHARS)))


def _collect(
    ctx: CallContext,
    out: ClippedText,
    deadline: float,
    waits: Waits,
    started: float | None,
    exchange: Exchange | None,
) -> CallRun[Outcome]:
    before = out.total
    outcome = yield from collect(ctx, out, deadline, waits.settle_ms, waits.quiet_ms, started)
    _noted(exchange, out, before)
    return outcome


def _waiting_reader(
    ctx: CallContext, out: ClippedText, exchange: Exchange | None, expected: bool
) -> CallRun[Observation | None]:
    """The program that waits for the next line, once all it printed has been
    taken (what is pending is taken into `out` here, before the line is
    written); None when it is busy or cannot be told. `expected`: it was
    last seen so, and may be looked at again for up to RECHECK_MS."""
    if not ctx.watch.enabled:
        return None
    until = time.monotonic() + (RECHECK_MS / 1000 if expected else 0)
    while True:
        seen, in_flight = ctx.watch.settled()
        if seen.state is State.WAITING and in_flight is False:
            break
        now = time.monotonic()
        if now >= until or ctx.stop() is not None:
            return None
        before = out.total
        take_all_queued(ctx, out)
        _noted(exchange, out, before)
        yield Pause(min(until, now + PROBE_MIN_MS / 1000))
    before = out.total
    take_all_queued(ctx, out)
    _noted(exchange, out, before)
    return seen


def _write(ctx: CallContext, data: bytes, deadline: float) -> CallRun[int]:
    """Writes `data` in slices of at most SLICE_MS, looking between them
    whether the call must stop; ends at the deadline. Returns the bytes the
    terminal accepted."""
    done = 0
    while done < len(data):
        now = time.monotonic()
        if ctx.stop() is not None or now >= deadline:
            break
        done += yield Write(data[done:], min(deadline, now + SLICE_MS / 1000))
    return done


def _found_waiting(outcome: Outcome) -> Observation | None:
    """The program a ready reply found waiting (the probe's word), if any."""
    seen = outcome.observation
    return seen if outcome.ready and seen is not None and seen.state is State.WAITING else None


def _line(
    ctx: CallContext,
    out: ClippedText,
    text: bytes,
    deadline: float,
    waits: Waits,
    started: float,
    exchange: Exchange | None,
    clean: bool,
    end: bytes = b"\n",
) -> CallRun[tuple[Outcome, bool]]:
    """Writes one line (`text` and its `end`, a line feed), unless the call is
    asked to stop, and collects its reply. Returns the outcome and whether
    the line was written."""
    stop = ctx.stop()
    if stop is not None:
        return Outcome(stopped=stop), False
    if exchange is not None:
        exchange.wrote(clean)
    data = text + end
    written = yield from _write(ctx, data, deadline)
    if written < len(data):
        stop = ctx.stop()
        outcome = Outcome(stopped=stop, timed_out=stop is None, unwritten=len(data) - written)
        return outcome, written > 0
    outcome = yield from _collect(ctx, out, deadline, waits, started, exchange)
    return outcome, True


def _send_lines(
    ctx: CallContext,
    out: ClippedText,
    lines: Sequence[str],
    waits: Waits,
    started: float,
    finish_block_at: str | None = None,
    program: str = "the program",
    exchange: Exchange | None = None,
    enter: bool = True,
) -> CallRun[tuple[Outcome, int]]:
    """Types each line as `input_plan.decide` says and collects until it is
    ready; stops at the first line whose reply is not, and before any write
    once the call is asked to stop. Returns the last outcome and the lines
    not sent. Without `enter`, the last line gets no line end."""
    deadline = waits.deadline(started)
    outcome = Outcome()
    scripts = exchange.scripts if exchange is not None else None
    whole = scripts is not None and first_long_line(lines) is not None and here_document(lines)
    # Who takes the first line is looked at before it is written where the
    # exchange depends on it (a shell's long lines, a REPL's blocks).
    look_first = exchange is not None and (scripts is not None or finish_block_at is not None)
    # The lines of the block the REPL holds at its continuation prompt; None
    # while that block may have begun before this call (it is left alone).
    block: list[str] | None = None
    for i, line in enumerate(lines):
        long = first_long_line([line]) is not None
        if look_first and exchange is not None and (i == 0 or (long and scripts is not None)):
            expected = exchange.rested if i == 0 else _found_waiting(outcome) is not None
            reader = yield from _waiting_reader(ctx, out, exchange, expected)
        else:
            reader = _found_waiting(outcome)
        if i == 0 and finish_block_at and exchange is not None:
            others = [m for m in ctx.markers if m != finish_block_at]
            block = [] if reader is not None and any(exchange.at(m) for m in others) else None
        situation = Situation(
            lines=lines,
            index=i,
            shell=scripts is not None,
            whole=whole,
            finish_block_at=finish_block_at,
            block=block,
        )
        if situation.needs_mode or has_controls(line):
            at_prompt = (
                scripts is not None
                and exchange is not None
                and reader is not None
                and reader.pid == ctx.watch.child
                and exchange.at(scripts.prompt)
            )
            situation = Situation(
                lines=lines,
                index=i,
                canonical=_canonical(ctx) if situation.needs_mode else None,
                shell=scripts is not None,
                at_prompt=at_prompt,
                whole=whole,
                finish_block_at=finish_block_at,
                block=block,
                reader=_reader_name(ctx, program) if long or has_controls(line) else program,
                modes=_modes(ctx) if has_controls(line) else None,
            )
        typing = decide(situation)
        if typing.end_block_first:
            outcome, written = yield from _line(
                ctx, out, b"", deadline, waits, started, exchange, reader is not None
            )
            if not written or not outcome.ready:
                return outcome, len(lines) - i
            block, reader = [], _found_waiting(outcome)
        if typing.refused is not None:
            error = typing.refused
            if i or out.total:
                error.reply = _reply(ctx, out, outcome, started, len(lines) - i)
            raise error
        text = typing.data
        if typing.from_file is not None and scripts is not None:
            text = scripts.command_for(typing.from_file).encode()
        end = b"\n" if enter or i + 1 < len(lines) else b""
        outcome, written = yield from _line(
            ctx, out, text, deadline, waits, started, exchange, reader is not None, end
        )
        if not written:
            return outcome, len(lines) - i
        if not outcome.ready:
            return outcome, len(lines) - i - 1
        if typing.from_file is not None and len(typing.from_file) > 1:
            return outcome, 0
        if finish_block_at:
            block = block_after(block, line, out.endswith((finish_block_at,)))
    if finish_with_empty_line(finish_block_at, lines, out.endswith((finish_block_at or "",))):
        clean = _found_waiting(outcome) is not None
        outcome, _ = yield from _line(ctx, out, b"", deadline, waits, started, exchange, clean)
    return outcome, 0


def send_call(
    lines: Sequence[str],
    waits: Waits,
    finish_block_at: str | None = None,
    exchange: Exchange | None = None,
    program: str = "the program",
    enter: bool = True,
) -> Call:
    """Sends `lines`. A line longer than a canonical terminal holds is run
    from a file by a shell (`exchange.scripts`) that reads it at its primary
    prompt; anything else refuses it (`LineTooLong`): a program other than a
    shell before anything of the text is written."""

    def call(ctx: CallContext) -> CallRun[Reply]:
        _check_alive(ctx)
        started = time.monotonic()
        out = ClippedText(waits.max_chars)
        shell = exchange is not None and exchange.scripts is not None
        if not shell and first_long_line(lines) is not None:
            refused = refuse_whole_text(lines, shell, _canonical(ctx), _reader_name(ctx, program))
            if refused is not None:
                raise refused
        outcome, unsent = yield from _send_lines(
            ctx, out, lines, waits, started, finish_block_at, program, exchange, enter
        )
        _ended(exchange, outcome)
        return _reply(ctx, out, outcome, started, unsent)

    return call


def keys_call(
    items: Sequence[Key | Text], waits: Waits, paste: bool = False, exchange: Exchange | None = None
) -> Call:
    """Presses `items` (keys, and text typed or, with `paste`, pasted), no
    Enter added, then waits for readiness as `send` does. Each is encoded
    for the terminal's modes when its turn comes. A lone Escape is pressed,
    then the call waits until the program has dealt with it (a program
    waits a moment after ESC for what may follow it, see
    `readiness.SHORT_TIMER_MS`), so that the keys after it are not read as
    one escape sequence with it. The reply says whether the program took
    every byte (`input_taken`)."""

    def call(ctx: CallContext) -> CallRun[Reply]:
        _check_alive(ctx)
        started = time.monotonic()
        deadline = waits.deadline(started)
        out = ClippedText(waits.max_chars)
        outcome = Outcome()
        pending = list(items)
        while pending:
            data = b""
            while pending:
                data += encoded(ctx.engine, pending.pop(0), paste)
                if data.endswith(b"\x1b") and not data.endswith(b"\x1b\x1b"):
                    break  # a lone ESC: the program deals with it first
            stop = ctx.stop()
            if stop is not None:
                outcome = Outcome(stopped=stop)
                break
            if exchange is not None:
                exchange.wrote(False)  # keys may leave the program anywhere
            written = yield from _write(ctx, data, deadline)
            if written < len(data):
                stop = ctx.stop()
                outcome = Outcome(stopped=stop, timed_out=stop is None, unwritten=len(data) - written)
                break
            outcome = yield from _collect(ctx, out, deadline, waits, started, exchange)
            if not outcome.ready:
                break
        modes = _modes(ctx)
        taken = modes.pending == 0 if modes is not None else None
        _ended(exchange, outcome)
        return _reply(ctx, out, outcome, started, input_taken=taken)

    return call


def _ended(exchange: Exchange | None, outcome: Outcome) -> None:
    """Notes how a call ended; a shell's long-input files are removed once
    the program is ready again."""
    if exchange is None:
        return
    exchange.rested = _found_waiting(outcome) is not None
    if exchange.scripts is not None and outcome.ready:
        exchange.scripts.remove_read()


def read_call(waits: Waits, exchange: Exchange | None = None) -> Call:
    def call(ctx: CallContext) -> CallRun[Reply]:
        started = time.monotonic()
        out = ClippedText(waits.max_chars)
        outcome = yield from _collect(ctx, out, waits.deadline(started), waits, None, exchange)
        _ended(exchange, outcome)
        return _reply(ctx, out, outcome, started)

    return call


def drain_call(max_chars: int = DEFAULT_MAX_CHARS, exchange: Exchange | None = None) -> Call:
    """The text made until now, without waiting."""

    def call(ctx: CallContext) -> CallRun[Reply]:
        started = time.monotonic()
        out = ClippedText(max_chars)
        take_queued(ctx, out)
        _noted(exchange, out, 0)
        outcome = Outcome()
        if ctx.watch.enabled:
            seen, in_flight = ctx.watch.settled()
            outcome.observation = seen
            # Ready only when nothing it printed can still be on its way.
            outcome.ready = seen.state is State.WAITING and in_flight is False
        elif ctx.markers:
            outcome.ready = out.endswith(ctx.markers)
        _ended(exchange, outcome)
        return _reply(ctx, out, outcome, started)
        yield  # a generator like every call, though it never waits

    return call


def _interrupt_byte(ctx: CallContext) -> bytes:
    """The terminal's own interrupt character (VINTR), Ctrl-C by default."""
    modes = _modes(ctx)
    return modes.interrupt if modes is not None else b"\x03"


def interrupt_call(waits: Waits, exchange: Exchange | None = None) -> Call:
    """Ctrl-C, then collecting as `read` does (no wait with timeout_ms=0)."""

    def call(ctx: CallContext) -> CallRun[Reply]:
        _check_alive(ctx)
        started = time.monotonic()
        if exchange is not None:
            exchange.wrote(True)  # Ctrl-C empties the terminal's input: nothing is typed ahead
        # The interrupt itself goes out whatever the deadline: one byte. An
        # input queue full of what the program has not read (a long line it
        # reads slowly) leaves it no room: that input is discarded, as Ctrl-C
        # discards it on a terminal that generates signals, and it goes in.
        data = _interrupt_byte(ctx)
        written = yield Write(data, time.monotonic() + SLICE_MS / 1000)
        if not written:
            try:
                ctx.engine.flush_input()
            except EngineError:
                pass  # closed: the write below finds it so
            yield Write(data, max(waits.deadline(started), time.monotonic() + SLICE_MS / 1000))
        out = ClippedText(waits.max_chars)
        if waits.timeout_ms == 0:
            return _reply(ctx, out, Outcome(), started)
        outcome = yield from _collect(ctx, out, waits.deadline(started), waits, None, exchange)
        _ended(exchange, outcome)
        return _reply(ctx, out, outcome, started)

    return call


def start_call(startup: Sequence[str], waits: Waits, exchange: Exchange | None = None) -> Call:
    """Waits for the first prompt, then sends the start-up lines. The reply
    holds the first wait's text (the banner and one prompt); the start-up
    lines' own replies stay in the history, unless one is not ready."""

    def call(ctx: CallContext) -> CallRun[Reply]:
        started = time.monotonic()
        out = ClippedText(waits.max_chars)
        outcome = yield from _collect(ctx, out, waits.deadline(started), waits, None, exchange)
        if not startup or not outcome.ready:
            _ended(exchange, outcome)
            return _reply(ctx, out, outcome, started)
        echoes = ClippedText(waits.max_chars)
        outcome, unsent = yield from _send_lines(
            ctx, echoes, startup, waits, started, exchange=exchange
        )
        if not outcome.ready:
            out.add(echoes.value())
        _ended(exchange, outcome)
        return _reply(ctx, out, outcome, started, unsent)

    return call


def reset_call(
    startup: Sequence[str],
    waits: Waits,
    respawn: Callable[[CallContext], None],
    exchange: Exchange | None = None,
) -> Call:
    """Ends the program, starts it again (`respawn` gives `ctx` the new
    engine), then does what `start` does."""
    start = start_call(startup, waits, exchange)

    def call(ctx: CallContext) -> CallRun[Reply]:
        # Ending the old program may take a moment (its signal sequence).
        yield Offload(lambda: respawn(ctx))
        if exchange is not None:
            if exchange.scripts is not None:
                exchange.scripts.remove_read()  # the shell that had them is gone
            exchange.restarted()
        return (yield from start(ctx))

    return call
