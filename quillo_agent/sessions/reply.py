"""What a session call returns: the text and what is known about how it ended.

Each field's description (its `description` metadata, which `quillo-mcp`
publishes in its output schemas) says how it is decided; `ready` in more
detail: where the probe can tell (see `probe.py`), that is what it saw: a
thread of the foreground program blocked reading the terminal, its input
taken and all its output taken. Where it cannot (a process it may not
inspect, or `probe=False`), as the core's waits decide: with ready markers,
the text *ends with* one of them; without markers, the output went quiet
before the deadline with the program alive. Writes go in slices between the
call's looks, so a deadline or an interrupt acts while a long line is still
being written to a program that reads it slowly (`unwritten_bytes`).

Where this can be wrong:

- The probe sees system calls, not intentions. A program that polls its
  terminal while it works (a progress display that checks for a key) looks
  waiting, and so does node while a top-level `await` or a timer is pending
  (its epoll wait then has the timer's timeout, as its idle prompt has one
  of its own): the call ends at the echo, the result comes in a later call.
  Only a thread on a processor counts as at work: a thread back in its read
  while another sleeps or waits before it answers looks waiting. One that
  waits for input by other means (non-blocking reads between sleeps,
  io_uring, a helper process outside the foreground group) looks busy, and
  its calls run to the deadline; so does a program with a thread that
  spins for good while another waits for input.
- A marker text printed as ordinary output at the very end of a reply makes
  `ready` True only where the probe cannot tell.
- `exited` is a snapshot: a program may exit right after it was taken.
"""

from __future__ import annotations

from dataclasses import asdict, dataclass, field

__all__ = ["Reply", "Status", "ScreenView", "described"]


def described(description: str) -> dict[str, str]:
    """A dataclass field's metadata: its description."""
    return {"description": description}


@dataclass(frozen=True, slots=True)
class Reply:
    """The text of one call and the status derived for it (see module doc)."""

    text: str = field(
        metadata=described(
            "What the program printed during the call, as lines under the terminal's own rules "
            "(a carriage return or backspace overwrites, escape sequences leave nothing), or, "
            "with screen, the screen as shown; a text longer than the call's bound keeps its "
            "head and tail around a cut marker."
        ),
    )
    ready: bool = field(
        metadata=described(
            "The program waits for input now: the probe saw the foreground program blocked "
            "reading the terminal with all its output taken, or (where the probe cannot tell) "
            "the text ends with a ready marker, or the output went quiet (for 0.5 s at a line "
            "without its newline: a prompt)."
        ),
    )
    exited: bool = field(metadata=described("The program had exited when the call ended."))
    timed_out: bool = field(
        metadata=described(
            "The call's deadline passed before the program was ready; never with ready, "
            "exited or interrupted."
        ),
    )
    elapsed_ms: float = field(
        metadata=described(
            "Wall time of the call once its turn came, in milliseconds (time queued behind "
            "other calls is not included)."
        ),
    )
    unsent_lines: int = field(
        metadata=described(
            "Lines of a multi-line input not sent because an earlier line's reply was not "
            "ready, or the call was asked to stop (0 for every other call)."
        ),
        default=0,
    )
    waiting_for_input: bool | None = field(
        metadata=described(
            "The probe's answer: true (waiting), false (running, blocked in another call, "
            "stopped, exited; also at a deadline where it waits but its output still "
            "arrives), null (it cannot tell)."
        ),
        default=None,
    )
    waiting_program: str | None = field(
        metadata=described(
            "The name of the process that waits for input (under gdb, the inferior's when it "
            "is the one reading), else null."
        ),
        default=None,
    )
    interrupted: bool = field(
        metadata=described(
            "The call was ended before it was done, by an interrupt asked meanwhile or by the "
            "session closing; its text is what it had."
        ),
        default=False,
    )
    cut_chars: int = field(
        metadata=described(
            "Characters cut from the middle of a text longer than the call's bound."
        ),
        default=0,
    )
    unwritten_bytes: int = field(
        metadata=described(
            "Bytes of the input not written because the call ended (its deadline, an "
            "interrupt, a close) while a line was being written: the program holds the first "
            "part of that line, without its line end (an interrupt clears it)."
        ),
        default=0,
    )
    screen: bool = field(
        metadata=described(
            "The text is the screen as a person sees it now (its rows, trailing blanks "
            "trimmed), not the program's output as lines: the program draws a screen instead "
            "of writing lines, on the alternate screen (vim, less, htop, man, gdb's TUI) or "
            "anew on the main one during the call (top, clear: the cursor sent to the first "
            "row or the whole screen erased, and no line scrolled off since). What it drew is "
            "in the history as lines."
        ),
        default=False,
    )
    input_taken: bool | None = field(
        metadata=described(
            "For keys: the program has read every byte of the keys (none is left in the "
            "terminal's input queue); false: some are still unread, so they are not done yet. "
            "Null for other calls."
        ),
        default=None,
    )
    timer_ms: int | None = field(
        metadata=described(
            "The program waits for input, but with a timeout of its own: it wakes by itself "
            "within this many milliseconds and may print then (node's REPL always has one, "
            "about 8 s; a pending await or setTimeout shows as the time until it fires; vim's "
            "updatetime, 4 s). A timer of at most 1 s was given 1.5 s to fire before the call "
            "ended; where what it does next matters, read again. Null: no timeout."
        ),
        default=None,
    )
    person_typed: bool = field(
        metadata=described(
            "A person typed into the program (from the watch page, holding the keyboard) since "
            "the previous reply: the program may be elsewhere than that reply left it. What it "
            "printed meanwhile is in the history, not in this text."
        ),
        default=False,
    )
    keyboard: str | None = field(
        metadata=described(
            "Who holds the keyboard now: null while the session's calls type; else the person "
            "who took it over (send, keys and interrupt are refused until it is handed back; "
            "a call that types and was running when it was taken ends with interrupted)."
        ),
        default=None,
    )

    def as_dict(self) -> dict[str, object]:
        return asdict(self)


@dataclass(frozen=True, slots=True)
class Status:
    """What the program is doing right now, read without sending or taking
    anything (each field's description says what it holds)."""

    state: str = field(
        metadata=described(
            'What the program is doing: "waiting" (for input), "running", "blocked" (in '
            'another system call, named in call), "stopped", "exited" or "unknown" (reason '
            "says why)."
        ),
    )
    program: str | None = field(
        metadata=described(
            "The foreground process the state is about (the one waiting, when one is)."
        ),
    )
    pid: int | None = field(metadata=described("That process's id."))
    call: str | None = field(metadata=described("The system call it waits or is blocked in."))
    output_waiting: bool | None = field(
        metadata=described(
            "Output arrived that no call has taken yet (null: cannot tell, e.g. while a call "
            "is taking output)."
        ),
    )
    busy: bool = field(
        metadata=described("A call is running on the session now (it takes the output).")
    )
    reason: str | None = field(
        metadata=described("Why the state is unknown, else null."), default=None
    )
    keyboard: str | None = field(
        metadata=described(
            "Who holds the keyboard: null while the session's calls type; else the person who "
            "took it over from the watch page (send, keys and interrupt are refused until it is "
            "handed back)."
        ),
        default=None,
    )
    keyboard_since: str | None = field(
        metadata=described(
            "When that person took the keyboard, UTC, ISO 8601 (2025-01-31T12:03:04Z); else "
            "null."
        ),
        default=None,
    )

    def as_dict(self) -> dict[str, object]:
        return asdict(self)


@dataclass(frozen=True, slots=True)
class ScreenView:
    """What a person sees on the session's terminal now, and what the program
    is doing (each field's description says what it holds)."""

    lines: list[str] = field(
        metadata=described("The rows of the screen, top to bottom, trailing blanks trimmed.")
    )
    cursor_row: int = field(metadata=described("The cursor's row, counted from 0."))
    cursor_col: int = field(metadata=described("The cursor's column, counted from 0."))
    cursor_visible: bool = field(metadata=described("Whether the program shows the cursor."))
    rows: int = field(metadata=described("The terminal's height."))
    cols: int = field(metadata=described("The terminal's width."))
    alternate_screen: bool = field(
        metadata=described(
            "The program is on the alternate screen (a full-screen program: vim, less, htop, "
            "htop, man, gdb's TUI)."
        )
    )
    title: str = field(metadata=described("The window title the program set, or empty."))
    scrollback: list[str] = field(
        metadata=described(
            "Lines that scrolled off the top of the main screen, oldest first (as many as "
            "were asked for, at most the session keeps)."
        )
    )
    status: Status = field(metadata=described("What the program is doing, as status says."))

    def as_dict(self) -> dict[str, object]:
        return asdict(self)
