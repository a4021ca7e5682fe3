"""When a call is done: one set of rules, in one place.

Three sources can tell, each implemented once:

- the probe (`Watch`, over `probe.py` and the engine's view of the
  terminal): the program waits for input, and two more facts hold: the
  input sent to it has been taken (none is left in the terminal's input
  queue), and nothing it printed before it blocked is still on its way (the
  terminal holds no unread output and the reader holds no read it has not
  handed on). Then the call is ready, with or without a prompt, at once;
- the markers: where the probe cannot tell, a marker seen in the output
  ends the call once the output has been quiet for `SETTLE_QUIET_MS` or
  `settle_ms` has passed since; the reply is ready if the text ends with a
  marker;
- quiet time: where the probe cannot tell and there are no markers, the
  call ends once output has begun and stayed quiet for `quiet_ms`;
- a prompt's look: where the probe cannot tell, whatever the markers, the
  call ends once output has stayed quiet for `PROMPT_QUIET_MS` with the
  cursor on a line that has text (a line without its newline: `Password: `
  of a set-user-ID `su` the probe may not inspect, a prompt at the far end
  of `ssh`). A program that went quiet after a whole line (su's newline
  during its PAM delay) is not ended by it.

`Readiness` combines them: the probe decides whenever it can (its answer is
not UNKNOWN); only then do the markers or quiet time. `Pacer` says when the
probe looks: often at the start of a call and after each new burst of
output, seldom while a program works on without a word.
"""

from __future__ import annotations

import time
from collections.abc import Callable

from .._engine import Engine, EngineError
from ..text.clipped_text import ClippedText
from ..running.outcome import Outcome
from .probe import Observation, State, probe

__all__ = [
    "Watch",
    "Pacer",
    "Readiness",
    "PROBE_MIN_MS",
    "PROBE_MAX_MS",
    "BURST_SILENCE_MS",
    "EMPTY_GROUP_MS",
    "SETTLE_QUIET_MS",
    "PROMPT_QUIET_MS",
    "SHORT_TIMER_MS",
    "TIMER_GRACE_MS",
]

# The probe's pace while a call waits for a busy program: the first probe after
# PROBE_MIN_MS, then every tenth of the time the call has waited so far, at
# most every PROBE_MAX_MS. A marker at the end of the output is probed at once.
PROBE_MIN_MS = 1
PROBE_MAX_MS = 50
# Output after at least this much silence (or a call's first output) is a
# new burst: the program may have printed its answer and be about to block,
# so the probe looks at once, then 0.25, 1, 4 and 16 ms later (each pause four
# times the last) until that pace is no faster than the call's own. Output
# that streams with shorter pauses does not restart it, so a flood is probed
# at the call's pace, and a program printing in bursts is probed at most 5
# times more per burst (and EAGER_PROBES more for pieces that follow).
BURST_SILENCE_MS = 50
# The first EAGER_PROBES pieces of output of a burst that come after a probe
# saw the program running, or waiting with output still on its way, are each
# probed at once: a program often prints its answer and then its prompt in two
# writes (gdb), and the second is where it waits. Beyond them the burst's pace holds, so a flood costs at most this
# many probes more per burst.
EAGER_PROBES = 8
# How long the foreground process group may have no live process in the
# session's tree before the probe's answer is "unknown" (markers and quiet
# time decide) rather than "running": a shell hands its terminal between
# jobs within a moment; a group outside the session's tree stays away.
EMPTY_GROUP_MS = 200
# A program that waits for input with a timeout of at most this long waits on
# a timer of its own (a key sequence's timeout after ESC, node's pending
# `await` or `setTimeout`): the call gives it up to TIMER_GRACE_MS to fire
# before it ends, and then says it ends with the timer pending.
SHORT_TIMER_MS = 1000
TIMER_GRACE_MS = 1500
# Where the probe cannot tell: after a marker, the output must stay quiet this
# long (or `settle_ms` pass) before the call ends, as the core's settle phase.
SETTLE_QUIET_MS = 25
# Where the probe cannot tell: quiet this long at a line without its newline
# ends the call, whatever the markers (a prompt they do not know).
PROMPT_QUIET_MS = 500


class Watch:
    """The probe's view of one session's program: its process, its terminal,
    and the checks that turn "blocked reading the terminal" into "waiting,
    its input and all its output taken". Any thread may use it."""

    def __init__(self, engine: Engine, enabled: bool) -> None:
        self.engine = engine
        self.enabled = enabled
        self.child = engine.pid
        self.tty = engine.tty
        # The foreground group first seen without a live process: (pgid, when).
        self._empty_since: tuple[int, float] | None = None

    def observe(self) -> Observation:
        seen = probe(self.child, self.tty)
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
        output it printed may still be on its way (None: it does not wait).

        WAITING is only reported once its input has been taken. The input
        check comes first: it runs the terminal's pending work, which may
        hand the program input and wake it, so the program is looked at
        after it (every thread of the group: the one that read the line may
        be back in its read while another works on it), and one look is
        enough."""
        try:
            pending = self.engine.input_state()[0]  # (pending, iflag, lflag, cc)
        except EngineError:
            return Observation(State.UNKNOWN, reason="the terminal cannot be opened"), None
        seen = self.observe()
        if seen.state is not State.WAITING:
            return seen, None
        if pending:
            return Observation(State.RUNNING, seen.pid, seen.program), None
        return seen, self.engine.in_flight()

    def status(self) -> tuple[Observation, bool]:
        """What the program does now, and whether output arrived that no call
        has taken."""
        seen = self.observe()
        return seen, self.engine.pending() > 0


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
        self._eager = 0  # pieces of output of this burst still probed at once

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
        self._burst_ms = PROBE_MIN_MS / 4
        self._eager = EAGER_PROBES
        self.due = now

    def more(self, now: float) -> None:
        """More output of the same burst, after a probe saw the program
        running: probe at once, the first EAGER_PROBES times."""
        if self._eager > 0:
            self._eager -= 1
            self.due = min(self.due, now)

    def soon(self, now: float) -> None:
        self.due = now + PROBE_MIN_MS / 1000


class Readiness:
    """The rules of one collect: what it has seen, when it wants to look,
    and whether the call is done."""

    def __init__(
        self, watch: Watch, markers: tuple[str, ...], settle_ms: int, quiet_ms: int, begun: float
    ) -> None:
        self.watch = watch
        self.markers = markers
        self.settle_ms = settle_ms
        self.quiet_ms = quiet_ms
        self.begun = begun
        self.pacer = Pacer(begun) if watch.enabled else None
        self.seen: Observation | None = None  # the probe's last word
        self.last_output: float | None = None
        self.matched_at: float | None = None  # where the probe cannot tell: a marker was seen
        self.timer_since: float | None = None  # first seen waiting on a short timer of its own
        self._longest = max((len(m) for m in markers), default=0)

    def due(self, now: float) -> float:
        """When the rules next want to look, whatever arrives."""
        due = float("inf")
        if self.pacer is not None:
            due = self.pacer.due
        if self.matched_at is not None:
            due = min(due, self.matched_at + self.settle_ms / 1000)
        if self.last_output is not None and not self._probe_decides():
            due = min(due, self.last_output + PROMPT_QUIET_MS / 1000)
        return due

    def _probe_decides(self) -> bool:
        return self.pacer is not None and (self.seen is None or self.seen.state is not State.UNKNOWN)

    def output(self, now: float) -> None:
        """Output arrived."""
        silent = self.last_output is None or now - self.last_output >= BURST_SILENCE_MS / 1000
        self.last_output = now
        if self.pacer is None:
            return
        if silent:
            self.pacer.burst(now)
        elif self.seen is not None and self.seen.state is not State.UNKNOWN:
            # It was running, or waiting with its last output on its way:
            # this piece may be what it waited to print.
            self.pacer.more(now)

    @property
    def reads_text(self) -> bool:
        """Whether the rules read the text as it comes: the markers do, where
        they decide (the probe is off, or cannot tell)."""
        if not self.markers:
            return False
        return self.pacer is None or (self.seen is not None and self.seen.state is State.UNKNOWN)

    def text(self, now: float, out: ClippedText, before: int) -> None:
        """Text was taken: `out` held `before` characters until now."""
        if self.markers and self.matched_at is None:
            # A marker may span the old end and the new text.
            fresh = out.suffix(out.total - before + self._longest - 1)
            if any(m in fresh for m in self.markers):
                self.matched_at = now

    def decide(self, now: float, out: ClippedText) -> Outcome | None:
        """The call's outcome if it is done now, else None."""
        if self.pacer is not None:
            if now >= self.pacer.due:
                self.pacer.probed(now)
                self.seen, in_flight = self.watch.settled()
                if self.seen.state is State.WAITING:
                    if in_flight:
                        self.pacer.soon(now)  # its last output is on its way: take it, look again
                    elif not self._on_its_timer(now):
                        return Outcome(ready=True, observation=self.seen)
            if self.seen is None or self.seen.state is not State.UNKNOWN:
                return None

        # The probe cannot tell (or is off): markers and quiet time decide.
        if self._at_a_prompt(now):
            self._take_rest(out)
            return Outcome(ready=True, observation=self.seen)
        if self.markers:
            if self.matched_at is not None and (
                now - (self.last_output or now) >= SETTLE_QUIET_MS / 1000
                or now >= self.matched_at + self.settle_ms / 1000
            ):
                self._take_rest(out)
                return Outcome(ready=out.endswith(self.markers), observation=self.seen)
        elif self.last_output is not None and now - self.last_output >= self.quiet_ms / 1000:
            self._take_rest(out)
            return Outcome(ready=True, observation=self.seen)
        return None

    def _at_a_prompt(self, now: float) -> bool:
        """Quiet for PROMPT_QUIET_MS with the cursor after text on its line."""
        if self.last_output is None or now - self.last_output < PROMPT_QUIET_MS / 1000:
            return False
        return self.watch.engine.cursor_line().strip() != ""

    def _on_its_timer(self, now: float) -> bool:
        """Whether a program seen waiting still gets time for a short timer of
        its own to fire (see SHORT_TIMER_MS)."""
        seen = self.seen
        if seen is None or seen.timeout_ms is None or seen.timeout_ms > SHORT_TIMER_MS:
            return False
        if self.timer_since is None:
            self.timer_since = now
        return now - self.timer_since < TIMER_GRACE_MS / 1000

    def at_deadline(self, out: ClippedText, take_all: Callable[[], None]) -> Outcome:
        """The deadline passed. A program that waits just now, all its output
        taken, is ready, not late; one whose output is still arriving is still
        at work."""
        seen = self.seen
        if self.pacer is not None:
            seen, in_flight = self.watch.settled()
            if seen.state is State.WAITING:
                if not in_flight:
                    take_all()
                    return Outcome(ready=True, observation=seen)
                seen = Observation(State.RUNNING, seen.pid, seen.program)
        self._take_rest(out)
        outcome = Outcome(observation=seen)
        if seen is None or seen.state is State.UNKNOWN:
            outcome.ready = bool(self.markers) and out.endswith(self.markers)
        outcome.timed_out = not outcome.ready
        return outcome

    def _take_rest(self, out: ClippedText) -> None:
        """Takes the text made so far, unless the program's output is still on
        its way: what comes after the call ends is the next call's."""
        engine = self.watch.engine
        if not engine.in_flight():
            out.add(engine.take_text())
