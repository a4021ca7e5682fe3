"""How a call collects output and decides that it is done.

A call runs on the session's thread in short slices of the core's own wait
(`read_until_ready` with a deadline of at most `SLICE_MS`, ending early at a
chunk that holds a ready marker). Between slices it looks at

- what it was asked to stop for: an `interrupt` waiting behind it, the
  session closing, or its caller gone (`Stop`): it ends there, at most one
  slice late;
- whether the program waits for input (the probe, paced by `Pacer`: often
  at the start of a call and after each new burst of output, seldom while
  a program works on without a word), which ends it at once: with or
  without a prompt, and with no settle time;
- the program's exit, its deadline, and (only where the probe cannot tell)
  the markers and the quiet time, which decide the way the core's own waits
  do.

A program that waits is only "done" once two more facts hold (see
`terminal.py`): the input sent to it has been taken, and every byte it printed
before it blocked has been taken from the terminal and the session's queue,
so nothing it wrote before waiting is left for the next call.

The text is kept in a `ClippedText`: a call is bounded by time, not by a
byte count, and holds only the head and tail it will return.

Every call that ends with nothing of the program's output in flight takes
what is left in the queue and notes the reader's byte count (`Rest`), so a
status query on any thread can tell whether output arrived since.
"""

from __future__ import annotations

import enum
import math
import os
import threading
import time
from collections.abc import Callable
from dataclasses import dataclass

from quillo import Quillo

from .clipped_text import ClippedText
from .probe import Observation, State, probe
from .terminal import Terminal

__all__ = [
    "Stop",
    "Progress",
    "Outcome",
    "Watch",
    "Rest",
    "Pacer",
    "CallContext",
    "collect",
    "SLICE_MS",
    "SLICE_CAP_BYTES",
    "PROBE_MIN_MS",
    "PROBE_MAX_MS",
    "PROGRESS_EVERY_S",
    "SETTLE_QUIET_MS",
    "UNSEEN_QUIET_MS",
    "BURST_SILENCE_MS",
    "EMPTY_GROUP_MS",
    "REST_READS",
    "take_queued",
    "take_all_queued",
]

# The longest single wait of the core: how late a call notices that it should
# stop (an interrupt, a close, a caller gone).
SLICE_MS = 25
# Raw bytes one slice takes at most; a call goes on past it.
SLICE_CAP_BYTES = 1 << 20
# The probe's pace while a call waits for a busy program: the first probe after
# PROBE_MIN_MS, then every tenth of the time the call has waited so far, at
# most every PROBE_MAX_MS. A marker at the end of the output is probed at once.
PROBE_MIN_MS = 1
PROBE_MAX_MS = 50
# Output after at least this much silence (or a call's first output) is a
# new burst: the program may have printed its answer and be about to block,
# so the probe looks at once, then 1, 4 and 16 ms later (each pause four
# times the last) until that pace is no faster than the call's own. Output
# that streams with shorter pauses does not restart it, so a flood is probed
# at the call's pace, and a program printing in bursts is probed at most 4
# times more per burst.
BURST_SILENCE_MS = 50
# How long the foreground process group may have no live process in the
# session's tree before the probe's answer is "unknown" (markers and quiet
# time decide) rather than "running": a shell hands its terminal between
# jobs within a moment; a group outside the session's tree stays away.
EMPTY_GROUP_MS = 200
# How often a long call reports progress (to a caller that asked for it).
PROGRESS_EVERY_S = 1.0
# Where the probe cannot tell: after a marker, the output must stay quiet this
# long (or `settle_ms` pass) before the call ends, as the core's settle phase.
SETTLE_QUIET_MS = 25
# A program that waits, where the host's end of its terminal cannot be found
# (a kernel without the terminal index in fdinfo): its output must have been
# quiet this long before the call ends.
UNSEEN_QUIET_MS = 5
# Raw bytes one read of the rest of the queue takes at most.
_DRAIN_BYTES = 1 << 20
# A call that ends without the program waiting (its deadline, or the markers
# and quiet time deciding) takes at most this many reads of the rest of the
# queue, and only when nothing is in flight; what a program prints after
# that stays queued for the next call.
REST_READS = 4


class Stop(enum.Enum):
    """Why a call is asked to end before it is done."""

    INTERRUPT = "interrupt"  # an interrupt() waits behind it
    CLOSE = "close"  # the session is closing
    ABANDONED = "abandoned"  # its caller is gone (cancelled, KeyboardInterrupt)


@dataclass(frozen=True, slots=True)
class Progress:
    """What a long call has done so far."""

    elapsed_ms: float
    received_chars: int
    last_line: str


@dataclass(slots=True)
class Outcome:
    """How a call's collecting ended."""

    ready: bool = False
    exited: bool = False
    timed_out: bool = False
    stopped: Stop | None = None
    observation: Observation | None = None  # the probe's last word, if it spoke


@dataclass(frozen=True, slots=True)
class Rest:
    """What the session's calls have taken of the reader's output.

    `count`: the reader thread's byte count at a moment when everything it
    had read had been taken from the queue. `exact`: no call has taken
    output since, so whatever the reader counts beyond `count` is waiting
    in the queue; once a call takes again (it runs now, or ended with output
    in flight) `count` is only a lower bound."""

    count: int
    exact: bool


class Watch:
    """The probe's view of one session: its child, its terminal, and the
    checks that turn "blocked reading the terminal" into "waiting, and all
    its output taken". Lives on the session's thread; `refresh()` after every
    start (the child of a reset is another process). `status()` is the one
    method for other threads: it reads /proc only."""

    def __init__(self, enabled: bool) -> None:
        self.enabled = enabled
        self.child: int | None = None
        self.terminal: Terminal | None = None
        self.rest: Rest | None = None  # replaced whole, never changed in place
        self._started = False
        # The foreground group first seen without a live process: (pgid, when).
        self._empty_since: tuple[int, float] | None = None

    def refresh(self) -> None:
        """Finds the session's child: the one child of this (the session's) thread."""
        self.rest = None  # a reset took what the new reader read first: unknown
        self.child, self.terminal = None, None
        self._empty_since = None
        try:
            with open(f"/proc/self/task/{threading.get_native_id()}/children", "rb") as f:
                children = [int(c) for c in f.read().split()]
        except OSError:
            return
        if children:
            self.child = max(children)  # the newest, should an old one linger
            self.terminal = Terminal(self.child)
            self.terminal.find_reader()
            if not self._started:
                self.rest = Rest(0, True)  # a new session: no read has taken anything
        self._started = True

    def observe(self) -> Observation:
        return self._observe(self.child, self.terminal)

    def _observe(self, child: int | None, terminal: Terminal | None) -> Observation:
        if child is None or terminal is None or terminal.path is None:
            return Observation(State.UNKNOWN, reason="the session's program was not found")
        seen = probe(child, terminal.path)
        if seen.empty_group is None:
            self._empty_since = None
            return seen
        now = time.monotonic()
        since = self._empty_since
        if since is None or since[0] != seen.empty_group:
            self._empty_since = (seen.empty_group, now)
        elif now - since[1] >= EMPTY_GROUP_MS / 1000:
            return Observation(
                State.UNKNOWN,
                reason=f"the foreground process group {seen.empty_group} has no process "
                "in the session's tree",
                empty_group=seen.empty_group,
            )
        return seen

    def settled(self) -> tuple[Observation, bool | None]:
        """What the program does and, for a program that waits, whether
        output it printed may still be on its way (None: cannot be told).

        WAITING is only reported once its input has been taken: the input
        check runs the terminal's pending work, which may wake the program,
        so the program is looked at again after it (every thread of the
        group: the one that read the line may be back in its read while
        another works on it)."""
        seen = self.observe()
        if seen.state is not State.WAITING:
            return seen, None
        assert self.terminal is not None
        state = self.terminal.input_state()
        if state is None:
            return Observation(State.UNKNOWN, reason="the terminal cannot be opened"), None
        if state.pending:
            return Observation(State.RUNNING, seen.pid, seen.program), None
        again = self.observe()
        if again.state is not State.WAITING:
            return again, None
        return again, self.terminal.output_in_flight()

    def status(self) -> tuple[Observation, bool | None]:
        """What the program does now and whether output arrived that no call
        has taken (None: cannot be told), for a status query on any thread.

        It reads /proc only, never the session's descriptors: the reader's
        byte count against the last `Rest`. Bytes still in the terminal that
        the reader has not read are not counted: it reads them within a
        moment, or is held by a full queue, which is then not empty. The
        child, terminal and `Rest` are taken once; an answer that a reset
        overtook (the child gone, the terminal replaced) is None."""
        child, terminal, rest = self.child, self.terminal, self.rest
        seen = self._observe(child, terminal)
        if seen.state is State.EXITED or terminal is None or rest is None:
            return seen, None
        received = terminal.received()
        if received is None or received < rest.count:
            return seen, None
        waiting = received > rest.count if rest.exact or received == rest.count else None
        if self.terminal is not terminal or not _not_reaped(terminal.child):
            return seen, None
        return seen, waiting

    def taking(self) -> None:
        """A call is about to take output: `rest.count` is a lower bound from now on."""
        rest = self.rest
        if rest is not None and rest.exact:
            self.rest = Rest(rest.count, False)


def _not_reaped(pid: int) -> bool:
    """Whether process `pid` is still there: a reset ends and reaps the old
    child before it starts the new one and its reader."""
    return os.path.exists(f"/proc/{pid}")


class Pacer:
    """When the probe is due: soon after a call starts, then less often the
    longer the program stays busy, so a session waiting on a busy program
    costs little; and soon again after each new burst of output (see
    BURST_SILENCE_MS), so a program that answers after long silent work is
    seen waiting within a few milliseconds of its answer."""

    def __init__(self, started: float) -> None:
        self.started = started
        self.due = started + PROBE_MIN_MS / 1000
        self._burst_ms: float | None = None  # the next pause of a burst's pace

    def probed(self, now: float) -> None:
        pause_ms = min(PROBE_MAX_MS, max(PROBE_MIN_MS, (now - self.started) * 1000 / 10))
        if self._burst_ms is not None:
            if self._burst_ms < pause_ms:
                pause_ms, self._burst_ms = self._burst_ms, self._burst_ms * 4
            else:
                self._burst_ms = None
        self.due = now + pause_ms / 1000

    def burst(self, now: float) -> None:
        """New output after silence: probe at once, then at the burst's pace."""
        self._burst_ms = PROBE_MIN_MS
        self.due = now

    def soon(self, now: float) -> None:
        self.due = now + PROBE_MIN_MS / 1000


@dataclass(slots=True)
class CallContext:
    """What a call runs with on the session's thread."""

    quillo: Quillo
    watch: Watch
    markers: tuple[str, ...]  # the non-empty ready markers; empty: quiet waits
    stop: Callable[[], Stop | None]
    progress: Callable[[Progress], None] | None = None
    # When progress is next due: kept across the collects of one call (one
    # per line of a multi-line send), so the pace is the call's, not a line's.
    next_progress: float | None = None


def _drain(q: Quillo, out: ClippedText) -> None:
    while piece := q.read_available(_DRAIN_BYTES):
        out.add(piece)


def collect(
    ctx: CallContext,
    out: ClippedText,
    deadline: float,
    settle_ms: int,
    quiet_ms: int,
    started: float | None = None,
) -> Outcome:
    """Collects into `out` until the program waits for input, exits, the
    deadline (`time.monotonic()` value) passes or the call is asked to stop.

    `settle_ms` and `quiet_ms` apply only where the probe cannot tell (or is
    off): then a marker found in the output ends the call once the output has
    been quiet for `SETTLE_QUIET_MS` or `settle_ms` has passed since, and
    without markers the call ends once output has begun and stayed quiet for
    `quiet_ms`, as the core's own waits decide.
    """
    q, watch, markers = ctx.quillo, ctx.watch, ctx.markers
    begun = time.monotonic() if started is None else started
    pacer = Pacer(begun)
    if ctx.next_progress is None:
        ctx.next_progress = begun + PROGRESS_EVERY_S
    next_progress = ctx.next_progress
    longest = max((len(m) for m in markers), default=0)
    last_output: float | None = None
    matched_at: float | None = None  # where the probe cannot tell: a marker was seen
    seen: Observation | None = None
    outcome = Outcome()
    watch.taking()

    while True:
        stop = ctx.stop()
        if stop is not None:
            outcome.stopped, outcome.observation = stop, seen
            return outcome
        now = time.monotonic()
        if now >= deadline:
            break
        until = min(deadline, now + SLICE_MS / 1000)
        if watch.enabled:
            until = min(until, pacer.due)
        if ctx.progress is not None:
            until = min(until, next_progress)
        if matched_at is not None:
            until = min(until, matched_at + settle_ms / 1000)
        slice_ms = max(1, math.ceil((until - now) * 1000))
        # After silence the next output is a new burst: the program may have
        # answered and be about to wait. Without markers such a slice ends at
        # its first chunk (the quiet wait returns there); with markers, at a
        # marker or at the slice's end. Output streaming on fills whole slices.
        silent = last_output is None or now - last_output >= BURST_SILENCE_MS / 1000
        at_first_chunk = watch.enabled and not markers and silent
        piece = q.read_until_ready(
            timeout_ms=slice_ms,
            max_output_bytes=SLICE_CAP_BYTES,
            settle_ms=0,
            quiet_ms=0 if at_first_chunk else slice_ms,
        )
        now = time.monotonic()
        before = ""
        if piece:
            if markers and matched_at is None:
                before = out.suffix(longest - 1)
            out.add(piece)
            last_output = now
            if silent:
                pacer.burst(now)
        if ctx.progress is not None and now >= next_progress:
            next_progress = ctx.next_progress = now + PROGRESS_EVERY_S
            ctx.progress(Progress((now - begun) * 1000, out.total, out.last_line()))
        if not q.is_alive():
            _collect_after_exit(ctx, out, deadline)
            outcome.exited = True
            outcome.observation = Observation(State.EXITED)
            return outcome

        if markers and matched_at is None and piece and any(m in before + piece for m in markers):
            matched_at = now

        if watch.enabled:
            if now >= pacer.due or (piece and markers and out.endswith(markers)):
                pacer.probed(now)
                seen, in_flight = watch.settled()
                if seen.state is State.WAITING:
                    if _all_taken(in_flight, last_output, now, begun):
                        _finish_waiting(q, watch, out)
                        outcome.ready, outcome.observation = True, seen
                        return outcome
                    pacer.soon(now)  # its last output is on its way: take it, look again
            if seen is None or seen.state is not State.UNKNOWN:
                continue

        # The probe cannot tell (or is off): markers and quiet time decide.
        if markers:
            if matched_at is not None and (
                now - (last_output or now) >= SETTLE_QUIET_MS / 1000
                or now >= matched_at + settle_ms / 1000
            ):
                _take_rest(q, watch, out)
                outcome.ready = out.endswith(markers)
                outcome.observation = seen
                return outcome
        elif last_output is not None and now - last_output >= quiet_ms / 1000:
            _take_rest(q, watch, out)
            outcome.ready = True
            outcome.observation = seen
            return outcome

    # The deadline. A program that waits just now, all its output taken, is
    # ready, not late; one whose output is still arriving is still at work.
    if watch.enabled:
        seen, in_flight = watch.settled()
        if seen.state is State.WAITING:
            if _all_taken(in_flight, last_output, time.monotonic(), begun):
                _finish_waiting(q, watch, out)
                outcome.ready, outcome.observation = True, seen
                return outcome
            seen = Observation(State.RUNNING, seen.pid, seen.program)
    _take_rest(q, watch, out)
    outcome.observation = seen
    if seen is None or seen.state is State.UNKNOWN:
        outcome.ready = bool(markers) and out.endswith(markers)
    outcome.timed_out = not outcome.ready
    return outcome


def _collect_after_exit(ctx: CallContext, out: ClippedText, deadline: float) -> None:
    """Takes what an exited program printed before it ended. Its last output
    may still be on its way: the call goes on until the reader has seen the
    terminal's end (a slice then returns at once, empty), or, where another
    process still holds the terminal open, until nothing is on its way."""
    q, terminal = ctx.quillo, ctx.watch.terminal
    while ctx.stop() is None:
        now = time.monotonic()
        if now >= deadline:
            return
        slice_ms = max(1, min(SLICE_MS, math.ceil((deadline - now) * 1000)))
        piece = q.read_until_ready(
            timeout_ms=slice_ms, max_output_bytes=SLICE_CAP_BYTES, settle_ms=0, quiet_ms=slice_ms
        )
        if piece:
            out.add(piece)
            continue
        if time.monotonic() - now < slice_ms / 2000:
            return  # the reader is gone and the queue empty: all of it was taken
        if terminal is not None and not terminal.output_in_flight():
            _drain(q, out)
            return


def _all_taken(in_flight: bool | None, last_output: float | None, now: float, begun: float) -> bool:
    """Whether a waiting program's output has all been taken: as the terminal
    says, or, where its host end cannot be found, once the output (or the
    call, before any output) has been quiet for UNSEEN_QUIET_MS."""
    if in_flight is None:
        return now - (begun if last_output is None else last_output) >= UNSEEN_QUIET_MS / 1000
    return not in_flight


def _finish_waiting(q: Quillo, watch: Watch, out: ClippedText) -> None:
    """Takes the rest of the queue of a program that waits: nothing is on
    its way (the caller checked, or judged so by quiet time), so all of it."""
    _take_rest(q, watch, out, reads=None, always=True)


def _take_rest(
    q: Quillo,
    watch: Watch,
    out: ClippedText,
    reads: int | None = REST_READS,
    read_bytes: int = _DRAIN_BYTES,
    always: bool = False,
) -> None:
    """Takes what the queue holds where nothing of the program's output is
    in flight, or `always` (`reads` reads of at most `read_bytes`; None:
    until it is empty), and notes the reader's count as the new `Rest` when
    that was everything it had read.

    The order makes the count exact: the count first, then the reader found
    parked in its poll (so every byte counted was queued by then), then the
    queue emptied, then the count again unchanged (nothing read meanwhile
    that a read might have taken too). A read of the whole queue is
    recognised by an empty read, or, after a `Rest` no call has taken since,
    by a queue (count minus `Rest`) no larger than what the reads may take."""
    terminal = watch.terminal
    before = watch.rest
    watch.taking()
    count = terminal.received() if watch.enabled and terminal is not None else None
    parked = count is not None and terminal is not None and terminal.output_in_flight() is False
    if not (parked or always):
        return  # the program is printing: what comes is the next call's
    emptied = False
    done = 0
    while reads is None or done < reads:
        piece = q.read_available(read_bytes)
        done += 1
        if not piece:
            emptied = True
            break
        out.add(piece)
    if not parked or count is None or terminal is None:
        return
    within = (
        before is not None
        and before.exact
        and reads is not None
        and 0 <= count - before.count <= reads * read_bytes
    )
    if (emptied or within) and terminal.received() == count:
        watch.rest = Rest(count, True)


def take_all_queued(ctx: CallContext, out: ClippedText) -> None:
    """Takes everything queued, from a program found waiting with nothing of
    its output in flight, and keeps the session's `Rest` up to date."""
    _finish_waiting(ctx.quillo, ctx.watch, out)


def take_queued(ctx: CallContext, out: ClippedText, max_bytes: int) -> None:
    """Takes the output queued now, at most `max_bytes` raw bytes, without
    waiting (a drain), and keeps the session's `Rest` up to date."""
    _take_rest(ctx.quillo, ctx.watch, out, reads=1, read_bytes=max_bytes, always=True)
