"""How a call collects output and decides that it is done.

A call waits in slices of at most `SLICE_MS` (a `Pause` its driver waits
out, see `driving.py`; it ends early as soon as output arrives or the
session is woken). After each slice it looks at

- what it was asked to stop for: an `interrupt` waiting behind it, the
  session closing, or its caller gone (`Stop`): it ends there, at once when
  the asker woke the session, at most one slice late otherwise;
- the program's exit and the call's deadline;
- readiness, decided in one place (`readiness.py`) by one set of rules: the
  probe where it can tell (the program waits for input, the input sent to it
  taken, and nothing it printed still on its way), else the markers, else
  quiet time.

The text is kept in a `ClippedText`: a call is bounded by time, not by a
byte count, and holds only the head and tail it will return.
"""

from __future__ import annotations

import time
from collections.abc import Callable
from dataclasses import dataclass

from .._engine import Engine
from ..sessions.keyboard import Keyboard
from ..text.clipped_text import ClippedText
from .driving import CallRun, Pause
from .outcome import Outcome, Stop
from ..waiting.probe import Observation, State
from ..waiting.readiness import Readiness, Watch

__all__ = [
    "Stop",
    "Progress",
    "Outcome",
    "CallContext",
    "collect",
    "take_queued",
    "take_all_queued",
    "SLICE_MS",
    "TAKE_EARLY_BYTES",
    "PROGRESS_EVERY_S",
]

# The longest single wait of a call: how late it notices, at worst, that it
# should stop (an interrupt, a close, a caller gone) when nobody woke it.
SLICE_MS = 25
# Text waiting to be taken beyond which a call takes it before it ends (a
# flood; so does one whose program is held at its session's bound): below it
# the text stays with the line rules until the end, so a line rewritten in
# place comes back once, as it stands.
TAKE_EARLY_BYTES = 256 * 1024
# How often a long call reports progress (to a caller that asked for it).
PROGRESS_EVERY_S = 1.0


@dataclass(frozen=True, slots=True)
class Progress:
    """What a long call has done so far."""

    elapsed_ms: float
    received_chars: int
    last_line: str


@dataclass(slots=True)
class CallContext:
    """What a call runs with."""

    engine: Engine
    watch: Watch
    markers: tuple[str, ...]  # the non-empty ready markers; empty: quiet waits
    stop: Callable[[], Stop | None]
    progress: Callable[[Progress], None] | None = None
    # When progress is next due: kept across the collects of one call (one
    # per line of a multi-line send), so the pace is the call's, not a line's.
    next_progress: float | None = None
    # The engine's redraws_taken() when the call began: one taken since, and
    # still shown, makes the reply the screen (see calls._reply).
    redraws: int = 0
    # Who holds the session's keyboard, for the reply (None: a bare context).
    keyboard: Keyboard | None = None


def take_queued(ctx: CallContext, out: ClippedText) -> bool:
    """Takes the text made since the last take, without waiting. True if
    there was any."""
    text = ctx.engine.take_text()
    out.add(text)
    return bool(text)


def take_all_queued(ctx: CallContext, out: ClippedText) -> None:
    """Takes everything made so far."""
    take_queued(ctx, out)


def collect(
    ctx: CallContext,
    out: ClippedText,
    deadline: float,
    settle_ms: int,
    quiet_ms: int,
    started: float | None = None,
) -> CallRun[Outcome]:
    """Collects into `out` until the program waits for input, exits, the
    deadline (`time.monotonic()` value) passes or the call is asked to stop.

    The text is taken when the call ends, so a line the program rewrites in
    place (a progress line) comes back as it stands then; earlier only where
    the markers must read it, or when much is waiting (a flood:
    TAKE_EARLY_BYTES). `settle_ms` and `quiet_ms` apply only where the probe
    cannot tell (or is off): see `readiness.py`."""
    engine = ctx.engine
    begun = time.monotonic() if started is None else started
    if ctx.next_progress is None:
        ctx.next_progress = begun + PROGRESS_EVERY_S
    judge = Readiness(ctx.watch, ctx.markers, settle_ms, quiet_ms, begun)
    received = engine.received()
    if engine.pending():
        # Output that came while the call wrote (a quick answer) is the
        # call's first: quiet time counts from now, not from a later burst.
        judge.output(time.monotonic())

    while True:
        stop = ctx.stop()
        if stop is not None:
            take_all_queued(ctx, out)  # what it collected, in the reply or the history
            return Outcome(stopped=stop, observation=judge.seen)
        now = time.monotonic()
        if now >= deadline:
            break
        until = min(deadline, now + SLICE_MS / 1000, judge.due(now))
        if ctx.progress is not None:
            until = min(until, ctx.next_progress)
        yield Pause(until)
        now = time.monotonic()
        fresh = engine.received()
        if fresh != received:
            received = fresh
            judge.output(now)
        if judge.reads_text or engine.pending() >= TAKE_EARLY_BYTES or engine.held():
            before = out.total
            if take_queued(ctx, out):
                judge.text(now, out, before)
        if ctx.progress is not None and now >= ctx.next_progress:
            ctx.next_progress = now + PROGRESS_EVERY_S
            ctx.progress(Progress((now - begun) * 1000, out.total + engine.pending(), _shown(ctx)))
        stop = ctx.stop()
        if stop is not None:
            take_all_queued(ctx, out)
            return Outcome(stopped=stop, observation=judge.seen)
        if not engine.alive():
            yield from _collect_after_exit(ctx, out, deadline)
            return Outcome(exited=True, observation=Observation(State.EXITED))
        outcome = judge.decide(now, out)
        if outcome is not None:
            if outcome.ready:
                take_all_queued(ctx, out)
            return outcome

    return judge.at_deadline(out, lambda: take_all_queued(ctx, out))


def _shown(ctx: CallContext, limit: int = 120) -> str:
    """The last line with something on it, as the screen shows it now, at or
    above the cursor (a progress line as it stands), at most `limit`
    characters of its end."""
    shot = ctx.engine.snapshot()
    for line in reversed(shot["lines"][: shot["cursor_row"] + 1]):
        line = line.rstrip()
        if line:
            return line if len(line) <= limit else "…" + line[len(line) - limit + 1 :]
    return ""


def _collect_after_exit(ctx: CallContext, out: ClippedText, deadline: float) -> CallRun[None]:
    """Takes what an exited program printed before it ended. Its last output
    may still be on its way: the call goes on until the reader has seen the
    terminal's end, or, where another process still holds the terminal open,
    until nothing is on its way."""
    engine = ctx.engine
    while ctx.stop() is None:
        if engine.ended() or not engine.in_flight():
            take_all_queued(ctx, out)
            return
        now = time.monotonic()
        if now >= deadline:
            take_all_queued(ctx, out)
            return
        yield Pause(min(deadline, now + SLICE_MS / 1000))
    take_all_queued(ctx, out)
