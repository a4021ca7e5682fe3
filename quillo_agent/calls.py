"""What each session call does on the session's thread: what it writes first,
how it collects (`call_loop.collect`) and the reply it makes of that.

Each builder returns a function of the call's `CallContext`; the session
queues it and runs it on its thread (`session.py`), so every call is written
once here whatever face (blocking or coroutine) it is called through.
"""

from __future__ import annotations

import codeop
import re
import time
from collections.abc import Callable, Sequence
from dataclasses import dataclass

from quillo import Quillo

from .call_loop import PROBE_MIN_MS, CallContext, Outcome, collect, take_all_queued, take_queued
from .clipped_text import ClippedText
from .errors import ProgramExited
from .long_lines import ShellScripts, first_long_line, here_document, refusal
from .probe import Observation, State
from .reply import Reply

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
    "DRAIN_BYTES",
    "DEFAULT_MAX_CHARS",
    "DEFAULT_SETTLE_MS",
    "DEFAULT_QUIET_MS",
    "EXCHANGE_TAIL_CHARS",
    "RECHECK_MS",
]

# Characters of text one call returns at most when the caller sets no bound.
DEFAULT_MAX_CHARS = 2_000_000
# Where the probe cannot tell: the core's settle and quiet times.
DEFAULT_SETTLE_MS = 200
DEFAULT_QUIET_MS = 80
# A drain takes at most this many raw bytes (the core's read_available default).
DRAIN_BYTES = 65_536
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


Call = Callable[[CallContext], Reply]


class Exchange:
    """What a session last wrote to its program and what came back, across
    calls: enough to know at which prompt the program reads the next line.
    Kept on the session's thread; `scripts` is a shell's long input.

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


# Lines that go on with the compound statement before them.
_CONTINUATIONS = re.compile(r"(else|elif|except|finally)\b")
_NOT_PYTHON = (SyntaxError, ValueError, OverflowError, RecursionError)


def _reply(
    ctx: CallContext, out: ClippedText, outcome: Outcome, started: float, unsent: int = 0
) -> Reply:
    seen = outcome.observation
    waiting = seen.waiting if ctx.watch.enabled and seen is not None else None
    if outcome.exited:
        waiting = False
    return Reply(
        text=out.value(),
        ready=outcome.ready,
        exited=outcome.exited or not ctx.quillo.is_alive(),
        timed_out=outcome.timed_out and not outcome.ready,
        elapsed_ms=(time.monotonic() - started) * 1000,
        unsent_lines=unsent,
        waiting_for_input=waiting,
        waiting_program=seen.program if seen is not None and seen.state is State.WAITING else None,
        interrupted=outcome.stopped is not None,
        cut_chars=out.cut,
    )


def _check_alive(q: Quillo) -> None:
    if not q.is_alive():
        raise ProgramExited("the program has exited: reset or close the session")


def _canonical(ctx: CallContext) -> bool:
    """Whether the terminal collects whole lines now; True when it cannot be told."""
    terminal = ctx.watch.terminal
    state = terminal.input_state() if terminal is not None else None
    return state is None or state.canonical


def _reader_name(ctx: CallContext, program: str) -> str:
    seen = ctx.watch.observe()
    return seen.program if seen.program else program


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
) -> Outcome:
    before = out.total
    outcome = collect(ctx, out, deadline, waits.settle_ms, waits.quiet_ms, started)
    _noted(exchange, out, before)
    return outcome


def _waiting_reader(
    ctx: CallContext, out: ClippedText, exchange: Exchange | None, expected: bool
) -> Observation | None:
    """The program that waits for the next line, once all it printed has been
    taken (what is queued is taken into `out` here, before the line is
    written); None when it is busy or cannot be told. `expected`: it was
    last seen so, and may be looked at again for up to RECHECK_MS."""
    if not ctx.watch.enabled:
        return None
    terminal = ctx.watch.terminal
    # Where the host's end is not found, whether output is on its way is
    # never known: looking again would not tell.
    expected = expected and terminal is not None and bool(terminal.masters)
    until = time.monotonic() + (RECHECK_MS / 1000 if expected else 0)
    while True:
        seen, in_flight = ctx.watch.settled()
        if seen.state is State.WAITING and in_flight is False:
            break
        if time.monotonic() >= until or ctx.stop() is not None:
            return None
        time.sleep(PROBE_MIN_MS / 1000)
    before = out.total
    take_all_queued(ctx, out)
    _noted(exchange, out, before)
    return seen


def _ends_block_before(block: Sequence[str], line: str) -> bool:
    """Whether a REPL holding `block` at its continuation prompt needs the
    empty line a person would type before `line` (which starts at column 0):
    one empty line makes the block a complete statement, and `line` cannot go
    on with it (it is not `else:`, `except ...:` and the like). Never inside
    open brackets or a triple-quoted string: the block is not complete there,
    and an empty line would become part of the text."""
    if _CONTINUATIONS.match(line):
        return False
    source = "\n".join(block)
    try:
        if codeop.compile_command(source + "\n", "<input>", "single") is None:
            return False
    except _NOT_PYTHON:
        return False  # not Python the block ends cleanly (a pdb command, an error)
    try:
        codeop.compile_command(source + "\n" + line, "<input>", "single")
    except _NOT_PYTHON:
        return True
    return False


def _send_lines(
    ctx: CallContext,
    out: ClippedText,
    lines: Sequence[str],
    waits: Waits,
    started: float,
    finish_block_at: str | None = None,
    program: str = "the program",
    exchange: Exchange | None = None,
) -> tuple[Outcome, int]:
    """Writes each line and collects until it is ready; stops at the first
    line whose reply is not, and before any write once the call is asked to
    stop. Returns the last outcome and the lines not sent.

    A long line on a canonical terminal is run from a file when the shell
    (`exchange.scripts`) reads it at its primary prompt, and refused
    otherwise (`LineTooLong`, with the reply of the lines before it). With
    `finish_block_at` (a REPL's continuation prompt), a line at column 0 that
    cannot go on with a block the REPL holds gets the empty line that ends the
    block first, and a text that leaves the REPL there gets one at the end.
    """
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
            reader = _waiting_reader(ctx, out, exchange, expected)
        else:
            reader = _found_waiting(outcome)
        if i == 0 and finish_block_at and exchange is not None:
            others = [m for m in ctx.markers if m != finish_block_at]
            block = [] if reader is not None and any(exchange.at(m) for m in others) else None
        if block and finish_block_at and line[:1] not in ("", " ", "\t"):
            if _ends_block_before(block, line):
                outcome, written = _line(
                    ctx, out, "", deadline, waits, started, exchange, reader is not None
                )
                if not written or not outcome.ready:
                    return outcome, len(lines) - i
                block, reader = [], _found_waiting(outcome)
        text, ran_whole = line, False
        if (long or (whole and i == 0)) and _canonical(ctx):
            at_prompt = (
                scripts is not None
                and exchange is not None
                and reader is not None
                and reader.pid == ctx.watch.child
                and exchange.at(scripts.prompt)
            )
            if whole and at_prompt and scripts is not None:
                text, ran_whole = scripts.command_for(lines), True
            elif long and at_prompt and scripts is not None:
                text = scripts.command_for([line])
            elif long:
                error = refusal(
                    lines, i, _reader_name(ctx, program), sent=i, shell=scripts is not None
                )
                if i or out.total:
                    error.reply = _reply(ctx, out, outcome, started, len(lines) - i)
                raise error
        outcome, written = _line(
            ctx, out, text, deadline, waits, started, exchange, reader is not None
        )
        if not written:
            return outcome, len(lines) - i
        if not outcome.ready:
            return outcome, len(lines) - i - 1
        if ran_whole:
            return outcome, 0
        if finish_block_at and out.endswith((finish_block_at,)):
            block = None if block is None else [*block, line]
        else:
            block = []
    # A block sent as one piece that leaves the REPL at its continuation
    # prompt is ended with one empty line, as a person would press Enter.
    if finish_block_at and len(lines) > 1 and out.endswith((finish_block_at,)):
        clean = _found_waiting(outcome) is not None
        outcome, _ = _line(ctx, out, "", deadline, waits, started, exchange, clean)
    return outcome, 0


def _found_waiting(outcome: Outcome) -> Observation | None:
    """The program a ready reply found waiting (the probe's word), if any."""
    seen = outcome.observation
    return seen if outcome.ready and seen is not None and seen.state is State.WAITING else None


def _line(
    ctx: CallContext,
    out: ClippedText,
    text: str,
    deadline: float,
    waits: Waits,
    started: float,
    exchange: Exchange | None,
    clean: bool,
) -> tuple[Outcome, bool]:
    """Writes one line, unless the call is asked to stop, and collects its
    reply. Returns the outcome and whether the line was written."""
    stop = ctx.stop()
    if stop is not None:
        return Outcome(stopped=stop), False
    if exchange is not None:
        exchange.wrote(clean)
    ctx.quillo.send_and_read_until_ready(text, timeout_ms=0)
    return _collect(ctx, out, deadline, waits, started, exchange), True


def send_call(
    lines: Sequence[str],
    waits: Waits,
    finish_block_at: str | None = None,
    exchange: Exchange | None = None,
    program: str = "the program",
) -> Call:
    """Sends `lines`. A line longer than a canonical terminal holds is run
    from a file by a shell (`exchange.scripts`) that reads it at its primary
    prompt; anything else refuses it (`LineTooLong`): a program other than a
    shell before anything of the text is written."""

    def call(ctx: CallContext) -> Reply:
        _check_alive(ctx.quillo)
        started = time.monotonic()
        out = ClippedText(waits.max_chars)
        long = first_long_line(lines)
        shell = exchange is not None and exchange.scripts is not None
        if not shell and long is not None and _canonical(ctx):
            raise refusal(lines, long, _reader_name(ctx, program))
        outcome, unsent = _send_lines(
            ctx, out, lines, waits, started, finish_block_at, program, exchange
        )
        _ended(exchange, outcome)
        return _reply(ctx, out, outcome, started, unsent)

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
    def call(ctx: CallContext) -> Reply:
        started = time.monotonic()
        out = ClippedText(waits.max_chars)
        outcome = _collect(ctx, out, waits.deadline(started), waits, None, exchange)
        _ended(exchange, outcome)
        return _reply(ctx, out, outcome, started)

    return call


def drain_call(max_chars: int = DEFAULT_MAX_CHARS, exchange: Exchange | None = None) -> Call:
    """What is queued now (at most DRAIN_BYTES raw bytes), without waiting."""

    def call(ctx: CallContext) -> Reply:
        started = time.monotonic()
        out = ClippedText(max_chars)
        take_queued(ctx, out, DRAIN_BYTES)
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

    return call


def interrupt_call(waits: Waits, exchange: Exchange | None = None) -> Call:
    """Ctrl-C, then collecting as `read` does (no wait with timeout_ms=0)."""

    def call(ctx: CallContext) -> Reply:
        _check_alive(ctx.quillo)
        started = time.monotonic()
        if exchange is not None:
            exchange.wrote(True)  # Ctrl-C empties the terminal's input: nothing is typed ahead
        ctx.quillo.send_ctrl_c()
        out = ClippedText(waits.max_chars)
        if waits.timeout_ms == 0:
            return _reply(ctx, out, Outcome(), started)
        outcome = _collect(ctx, out, waits.deadline(started), waits, None, exchange)
        _ended(exchange, outcome)
        return _reply(ctx, out, outcome, started)

    return call


def start_call(
    startup: Sequence[str], waits: Waits, exchange: Exchange | None = None
) -> Call:
    """Waits for the first prompt, then sends the start-up lines. The reply
    holds the first wait's text (the banner and one prompt); the start-up
    lines' own replies stay in the history, unless one is not ready."""

    def call(ctx: CallContext) -> Reply:
        started = time.monotonic()
        out = ClippedText(waits.max_chars)
        outcome = _collect(ctx, out, waits.deadline(started), waits, None, exchange)
        if not startup or not outcome.ready:
            _ended(exchange, outcome)
            return _reply(ctx, out, outcome, started)
        echoes = ClippedText(waits.max_chars)
        outcome, unsent = _send_lines(ctx, echoes, startup, waits, started, exchange=exchange)
        if not outcome.ready:
            out.add(echoes.value())
        _ended(exchange, outcome)
        return _reply(ctx, out, outcome, started, unsent)

    return call


def reset_call(
    startup: Sequence[str],
    waits: Waits,
    restarted: Callable[[], None],
    exchange: Exchange | None = None,
) -> Call:
    """Ends the program, starts it again, then does what `start` does."""
    start = start_call(startup, waits, exchange)

    def call(ctx: CallContext) -> Reply:
        ctx.quillo.reset()
        restarted()
        if exchange is not None:
            if exchange.scripts is not None:
                exchange.scripts.remove_read()  # the shell that had them is gone
            exchange.restarted()
            # What the new program printed as it started may be in the history only.
            exchange.took(ctx.quillo.get_history()[-EXCHANGE_TAIL_CHARS:])
        return start(ctx)

    return call
