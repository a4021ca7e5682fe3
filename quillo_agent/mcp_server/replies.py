"""What quillo-mcp's tools return: structured content for programs, and text
content a model reads.

The structured content holds every field. Those of a call's reply are
`Reply`'s own and those of `status` are `Status`'s, derived from the
dataclasses with their descriptions (`CallReply`, `StatusReply`): a field
added there reaches the tools as it is.

The text content is the program's text as it printed it (newlines and tabs
as they are, not escaped in JSON), then one status line in brackets, on a
line of its own:

- the state: `ready: waiting for input in gdb` (`ready` where no program is
  named: a marker or quiet output decided), `timed out after 10 s: not
  ready; read to wait longer, interrupt to stop it`, `exited`,
  `interrupted: an interrupt or a close ended this call`, or `not ready`
  (a read that did not wait, or an interrupt that did not);
- then, where they apply: the profile a start got (`profile python`, or
  `no profile`), `a person typed in between; see history` and `person 1
  holds the keyboard: ...` (the watch page's take over), `2 lines not sent`, `1,234 bytes of a line not written`,
  and `12,345 characters cut from the middle`, followed by `see history`
  while the history holds all the session's output, else by how much of the
  oldest output it has lost.

The other tools' text is a short summary in the same bracketed form (the
history's page is its text, then its status line).
"""

from __future__ import annotations

import dataclasses
from collections.abc import Sequence
from typing import Any, get_type_hints

from mcp.types import CallToolResult, TextContent
from pydantic import BaseModel, Field, create_model

from ..text.history_pages import HistoryPage
from ..text.quoted import quoted
from ..waiting.readiness import SHORT_TIMER_MS
from ..sessions.reply import Reply, ScreenView, Status

__all__ = [
    "CallReply",
    "Closed",
    "Resized",
    "ScreenReply",
    "resized_result",
    "screen_result",
    "HistoryReply",
    "SessionInfo",
    "SessionList",
    "StartReply",
    "StatusReply",
    "call_result",
    "closed_result",
    "history_result",
    "list_result",
    "start_result",
    "status_result",
]

SESSION = "The session's id, as start gave it (s1, s2, ...)."
HISTORY_LOST = (
    "Characters of the program's oldest text that the session's history no longer holds (0: "
    "it holds all of it)."
)


def _fields_of(source: type[Any]) -> dict[str, Any]:
    """Each field of the dataclass `source` as a pydantic field, with its
    description (every field is always present in a reply: none has a default)."""
    hints = get_type_hints(source)
    fields = {}
    for f in dataclasses.fields(source):
        if "description" not in f.metadata:
            raise TypeError(f"{source.__name__}.{f.name} needs a description (reply.described)")
        fields[f.name] = (hints[f.name], Field(description=f.metadata["description"]))
    return fields


CallReply: type[BaseModel] = create_model(
    "CallReply",
    __doc__="What send, read, interrupt and reset return: the program's text and how the call "
    "ended.",
    session=(str, Field(description=SESSION)),
    **_fields_of(Reply),
    history_lost_chars=(int, Field(description=HISTORY_LOST)),
)
StartReply: type[BaseModel] = create_model(
    "StartReply",
    __doc__="What start returns: the program's first output, how the wait ended, and the "
    "profile the session got.",
    __base__=CallReply,
    profile=(
        str | None,
        Field(
            description="The profile the session got: the one asked for, or the one of a "
            "program the profiles know (argv ['python3'] gets python), else null."
        ),
    ),
)
ScreenReply: type[BaseModel] = create_model(
    "ScreenReply",
    __doc__="What a person sees on the session's terminal now, and what the program is doing.",
    session=(str, Field(description=SESSION)),
    **{name: spec for name, spec in _fields_of(ScreenView).items() if name != "status"},
    **_fields_of(Status),
)
Resized: type[BaseModel] = create_model(
    "Resized",
    __doc__="The terminal's new size.",
    session=(str, Field(description=SESSION)),
    rows=(int, Field(description="The terminal's height now.")),
    cols=(int, Field(description="The terminal's width now.")),
)
StatusReply: type[BaseModel] = create_model(
    "StatusReply",
    __doc__="What the program is doing now, read without sending or taking anything.",
    session=(str, Field(description=SESSION)),
    **_fields_of(Status),
)


class HistoryReply(BaseModel):
    """A page of the session's history and where it stands in it."""

    session: str = Field(description=SESSION)
    text: str = Field(
        description="The page: characters from start; or whole lines, as printed; or, for a "
        "search, each line as NUMBER:TEXT for a match and NUMBER-TEXT for context, with -- "
        "between groups."
    )
    lines: int = Field(description="Lines the history holds.")
    total_chars: int = Field(description="Characters the history holds.")
    lost_chars: int = Field(description=HISTORY_LOST)
    start: int | None = Field(description="By characters: the first character shown, else null.")
    next_start: int | None = Field(
        description="By characters: the start of the next page, or null at the end."
    )
    first_line: int | None = Field(
        description="By lines or search: the first line of the range (from 1), else null."
    )
    last_line: int | None = Field(
        description="By lines or search: the last line of the range, else null."
    )
    next_line: int | None = Field(
        description="By lines: the first line not shown; by search: the first matching line "
        "not shown (give it as first_line for the next page); null when all was shown."
    )
    matches: int | None = Field(
        description="By search: how many lines of the range match, all of them; else null."
    )


class SessionInfo(BaseModel):
    """One session."""

    session: str = Field(description=SESSION)
    argv: list[str] = Field(description="The program and its arguments, as started.")
    profile: str | None = Field(description="The session's profile, or null.")
    alive: bool = Field(description="The program is still running.")


class SessionList(BaseModel):
    """The sessions of this client."""

    sessions: list[SessionInfo] = Field(
        description="The sessions, oldest first: live ones, and exited ones kept with their "
        "history until closed."
    )
    max_sessions: int = Field(description="The most live sessions this client may hold.")


class Closed(BaseModel):
    """A session closed."""

    session: str = Field(description=SESSION)
    closed: bool = Field(description="Always true: the program and its terminal are gone.")


def _result(text: str, line: str, structured: dict[str, Any]) -> CallToolResult:
    """`text`, then the bracketed `line` on a line of its own."""
    joint = "" if not text or text.endswith("\n") else "\n"
    return CallToolResult(
        content=[TextContent(type="text", text=f"{text}{joint}[{line}]")],
        structured_content=structured,
    )


def _count(n: int, one: str, many: str | None = None) -> str:
    return f"{n:,} {one if n == 1 else (many or one + 's')}"


def _seconds(ms: int) -> str:
    return f"{ms / 1000:g} s"


def _state(reply: Reply, deadline_ms: int) -> str:
    if reply.exited:
        return "exited"
    if reply.interrupted and reply.keyboard is not None:
        return f"interrupted: {reply.keyboard} took the keyboard"
    if reply.interrupted:
        return "interrupted: an interrupt or a close ended this call"
    if reply.ready:
        if reply.waiting_program:
            return f"ready: waiting for input in {reply.waiting_program}"
        return "ready"
    if reply.timed_out:
        return (
            f"timed out after {_seconds(deadline_ms)}: not ready; read to wait longer, "
            "interrupt to stop it"
        )
    return "not ready"


def _history_lost(lost: int) -> str:
    return f"the history has lost the oldest {_count(lost, 'character')} of output"


def status_line(
    reply: Reply, deadline_ms: int, history_lost: int, notes: Sequence[str] = ()
) -> str:
    """The reply's status line, without its brackets (see the module doc)."""
    parts = [_state(reply, deadline_ms), *notes]
    if reply.person_typed:
        parts.append("a person typed in between; see history")
    if reply.keyboard is not None:
        parts.append(
            f"{reply.keyboard} holds the keyboard: send, keys and interrupt wait until it is "
            "handed back"
        )
    if reply.screen:
        parts.append("the text is the screen (a full-screen program)")
    if reply.input_taken is False:
        parts.append("the program has not read all the keys yet")
    if reply.ready and reply.timer_ms is not None and reply.timer_ms <= SHORT_TIMER_MS:
        parts.append(f"it wakes by itself within {reply.timer_ms:,} ms: read again for what follows")
    if reply.unsent_lines:
        parts.append(f"{_count(reply.unsent_lines, 'line')} not sent")
    if reply.unwritten_bytes:
        parts.append(f"{_count(reply.unwritten_bytes, 'byte')} of a line not written")
    if reply.cut_chars:
        parts.append(f"{_count(reply.cut_chars, 'character')} cut from the middle")
        parts.append(_history_lost(history_lost) if history_lost else "see history")
    return "; ".join(parts)


def _call_result(
    session: str,
    reply: Reply,
    deadline_ms: int,
    history_lost: int,
    extra: dict[str, Any],
    notes: Sequence[str] = (),
) -> CallToolResult:
    structured = {
        "session": session,
        **reply.as_dict(),
        "elapsed_ms": round(reply.elapsed_ms, 3),
        "history_lost_chars": history_lost,
        **extra,
    }
    return _result(reply.text, status_line(reply, deadline_ms, history_lost, notes), structured)


def call_result(session: str, reply: Reply, deadline_ms: int, history_lost: int) -> CallToolResult:
    """The reply of send, read, interrupt or reset."""
    return _call_result(session, reply, deadline_ms, history_lost, {})


def start_result(
    session: str, reply: Reply, deadline_ms: int, history_lost: int, profile: str | None
) -> CallToolResult:
    """The reply of start, with the profile the session got."""
    note = f"profile {profile}" if profile else "no profile"
    return _call_result(
        session, reply, deadline_ms, history_lost, {"profile": profile}, [note]
    )


def screen_result(session: str, view: ScreenView) -> CallToolResult:
    """The screen's rows as the text, then where the cursor is and what the
    program does."""
    fields = view.as_dict()
    del fields["status"]
    where = (
        f"{view.rows}x{view.cols}{', alternate screen' if view.alternate_screen else ''}; "
        f"cursor at row {view.cursor_row}, column {view.cursor_col}"
    )
    if view.title:
        where += f"; title {quoted(view.title)}"
    if view.scrollback:
        where += f"; {_count(len(view.scrollback), 'line')} of scrollback first"
    text = "\n".join([*view.scrollback, *view.lines]).rstrip("\n")
    return _result(text, f"{where}; {_status_words(view.status)}",
                   {"session": session, **fields, **view.status.as_dict()})


def resized_result(session: str, rows: int, cols: int) -> CallToolResult:
    return _result("", f"resized to {rows}x{cols}", {"session": session, "rows": rows, "cols": cols})


def _status_words(status: Status) -> str:
    line = status.state
    if status.program:
        line += f": {status.program}"
        if status.pid is not None:
            line += f" (pid {status.pid})"
    if status.call:
        line += f" in {status.call}"
    if status.reason:
        line += f" ({status.reason})"
    if status.keyboard is not None:
        since = (status.keyboard_since or "").replace("T", " ").replace("Z", " UTC")
        line += f"; {status.keyboard} holds the keyboard (since {since})"
    return line


def status_result(session: str, status: Status) -> CallToolResult:
    line = _status_words(status)
    waiting = {True: "output waiting", False: "no output waiting", None: "output waiting: unknown"}
    line += f"; {waiting[status.output_waiting]}"
    if status.busy:
        line += "; a call is running"
    return _result("", line, {"session": session, **status.as_dict()})


def _range(first: int | None, last: int | None) -> str:
    return f"{first:,}" if first == last else f"{first:,}-{last:,}"


def history_result(session: str, page: HistoryPage, search: str | None) -> CallToolResult:
    fields = dataclasses.asdict(page)
    fields["lines"] = fields.pop("line_count")
    if page.start is not None:
        line = (
            f"characters {page.start:,}-{page.start + len(page.text):,} of "
            f"{page.total_chars:,} ({_count(page.line_count, 'line')})"
        )
        more = f"start={page.next_start}" if page.next_start is not None else None
    else:
        shown_to = page.next_line - 1 if page.next_line is not None else page.last_line
        if search is None:
            line = f"lines {_range(page.first_line, shown_to)} of {page.line_count:,}"
        else:
            found = _count(page.matches, "matching line") if page.matches else "no matching line"
            line = (
                f"{found} for {quoted(search)} in lines "
                f"{_range(page.first_line, page.last_line)} of {page.line_count:,}"
            )
        more = f"first_line={page.next_line}" if page.next_line is not None else None
    if more:
        line += f"; more from {more}"
    if page.lost_chars:
        line += f"; {_history_lost(page.lost_chars)}"
    return _result(page.text, line, {"session": session, **fields})


def list_result(sessions: list[SessionInfo], max_sessions: int) -> CallToolResult:
    rows = [
        f"{s.session}  {' '.join(s.argv)}  ({s.profile or 'no profile'}; "
        f"{'alive' if s.alive else 'exited'})"
        for s in sessions
    ]
    live = sum(1 for s in sessions if s.alive)
    line = f"{_count(len(sessions), 'session')}, {live:,} live of at most {max_sessions:,}"
    structured = SessionList(sessions=sessions, max_sessions=max_sessions).model_dump()
    return _result("\n".join(rows), line, structured)


def closed_result(session: str) -> CallToolResult:
    return _result("", f"closed {session}", {"session": session, "closed": True})
