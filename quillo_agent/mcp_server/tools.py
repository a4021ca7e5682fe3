"""quillo-mcp's tools, as a table: each row a tool's name, title, hints,
arguments (each with its type, range and description), the model of its
structured content, and the function that runs it.

A tool's function gets a `ToolCall` (the server's state and the request)
and its arguments by name, and returns the `CallToolResult` that
`mcp_replies` makes. The `start` tool's arguments are the session options
that `quillo_agent.sessions.options` marks as the caller's and that JSON can carry,
with the types and ranges that table gives them; `mcp_server` turns the
table into the SDK's tools.

The hints (`ToolAnnotations`) say what each tool does to the world, for
clients that decide by them whether to ask before a call:

| tool | read-only | destructive | idempotent | open-world |
|---|---|---|---|---|
| start, send, keys, reset | no | yes | no | yes |
| read | no | no | no | no |
| resize | no | no | yes | no |
| interrupt | no | yes | no | no |
| close | no | yes | yes | no |
| history, list, status, screen | yes | no | yes | no |

start, send, keys and reset run or feed an arbitrary program (a shell, a
debugger), which may change or delete anything this user can and reach
anything. resize gives the terminal a size (the same size twice is one change).
read sends nothing, but takes the output it returns: the next
read does not get it again (the history keeps it). interrupt sends Ctrl-C,
which ends a shell's foreground job or a script's work. close ends the
program and forgets it; closing again changes nothing more.
"""

from __future__ import annotations

import asyncio
import functools
import inspect
import types
from collections.abc import Awaitable, Callable
from dataclasses import dataclass
from typing import Annotated, Any, Union, get_args, get_origin

from mcp.server.mcpserver import Context
from mcp.server.mcpserver.exceptions import ToolError
from mcp.types import CallToolResult, ToolAnnotations
from pydantic import BaseModel, Field

from ..text import history_pages
from .._engine import MAX_COLS, MAX_ROWS, MIN_COLS, SCROLLBACK_LINES
from ..running.call_loop import Progress
from ..text.history_text import MAX_CONTEXT_LINES, HistoryText
from ..sessions.launcher import LaunchError
from ..sessions.limits import Limits
from ..sessions.manager import SessionManager
from .http import Clients
from .replies import (
    CallReply,
    Closed,
    HistoryReply,
    Resized,
    ScreenReply,
    SessionInfo,
    SessionList,
    StartReply,
    StatusReply,
    call_result,
    closed_result,
    history_result,
    list_result,
    resized_result,
    screen_result,
    start_result,
    status_result,
)
from ..sessions.options import OPTIONS, Constraint, Given, Option
from ..text.quoted import clipped
from ..sessions.reply import Reply
from ..sessions.session import Session, SessionError

__all__ = ["MAX_JSON_INT", "REQUIRED", "TOOLS", "Argument", "ServerState", "ToolCall", "ToolSpec"]

# Integers stop at the largest one every JSON client holds exactly (a
# JavaScript number): anything above is a mistake, not a request.
MAX_JSON_INT = 2**53 - 1

# The request context the SDK passes to a tool (not an argument).
Ctx = Context[Any, Any]

# Failures that are the caller's to fix; anything else is a crash, logged.
_EXPECTED = (SessionError, LaunchError, ValueError, TypeError, RuntimeError, OSError)


@dataclass
class ServerState:
    """What the tools share: the sessions, the limits, who the clients are,
    whether sessions read the program's state from /proc, and where they
    are recorded."""

    manager: SessionManager
    limits: Limits
    clients: Clients
    probe: bool
    max_sessions: int  # the most live sessions one client may hold
    record_dir: str | None = None  # each session's asciicast file goes there (--record)


@dataclass(frozen=True)
class ToolCall:
    """One request to a tool: the server's state and the SDK's context."""

    state: ServerState
    ctx: Ctx

    @functools.cached_property
    def owner(self) -> str | None:
        return self.state.clients.owner(self.ctx)

    def session(self, sid: str) -> Session:
        return self.state.manager.get(sid, self.owner)

    def bounds(self, deadline_ms: int) -> dict[str, Any]:
        """A call's text bound and its progress reports."""
        return {"max_chars": self.state.limits.max_chars, "progress": self._progress(deadline_ms)}

    def _progress(self, deadline_ms: int) -> Callable[[Progress], None]:
        """Progress notifications for this request (none unless the client sent a
        progress token); called on the session's thread about once a second."""
        loop = asyncio.get_running_loop()
        ctx = self.ctx

        def report(p: Progress) -> None:
            message = f"{p.elapsed_ms / 1000:.1f} s, {p.received_chars:,} characters received"
            if p.last_line:
                message += f"; last line: {p.last_line}"
            update = ctx.report_progress(round(p.elapsed_ms / 1000, 1), deadline_ms / 1000, message)
            asyncio.run_coroutine_threadsafe(update, loop)

        return report


REQUIRED: Any = object()  # an argument without a default


@dataclass(frozen=True)
class Argument:
    """A tool's argument: its name, its type (pydantic: its range and its
    description in `Annotated` metadata) and its default."""

    name: str
    type: Any
    default: Any = REQUIRED


@dataclass(frozen=True)
class ToolSpec:
    """A row of the table: what the client sees of a tool, and what runs it."""

    name: str
    title: str
    annotations: ToolAnnotations
    run: Callable[..., Awaitable[CallToolResult]]
    arguments: tuple[Argument, ...]
    output: type[BaseModel]

    @property
    def description(self) -> str:
        """What the client's model reads of the tool: its function's doc."""
        return inspect.cleandoc(self.run.__doc__ or "")


def _described(type_: Any, description: str) -> Any:
    return Annotated[type_, Field(description=description)]


def _integer(low: int, high: int = MAX_JSON_INT) -> Any:
    """A JSON integer from `low` to `high`: not a string or a float that reads as one."""
    return Annotated[int, Field(strict=True, ge=low, le=high)]


SESSION = Argument("session", _described(str, "A session id that start returned, e.g. s1."))
TIMEOUT = Argument(
    "timeout_ms",
    _described(
        _integer(0) | None,
        "The call's deadline in ms (default and maximum: the server's limits; a larger value "
        "is lowered to the maximum).",
    ),
    None,
)
INPUT = Argument(
    "input",
    _described(
        str,
        "What to type. Each line is sent followed by Enter, one at a time, and each waits "
        "until the program is ready again (lines after one that is not ready are not sent); "
        "one final line end is dropped, and an empty string sends an empty line.",
    ),
)
ENTER = Argument(
    "enter",
    _described(
        Annotated[bool, Field(strict=True)],
        "false: type the last line without pressing Enter (to press keys, use keys).",
    ),
    True,
)
KEYS = Argument(
    "keys",
    _described(
        Annotated[list[Annotated[str, Field(min_length=1)]], Field(min_length=1)],
        "Keys pressed in order, no Enter added. Each is a key as tmux send-keys names it "
        "(Enter, Tab, Escape, BSpace, Up, Down, Left, Right, Home, End, PageUp, PageDown, IC, "
        "DC, F1 to F12, or one character, with C-, M- and S- in front: C-c, C-d, M-x, S-Tab), "
        "or else literal text, typed as it stands: [\"dd\", \"o\", \"new line\", \"Escape\", "
        "\":wq\", \"Enter\"].",
    ),
)
PASTE = Argument(
    "paste",
    _described(
        Annotated[bool, Field(strict=True)],
        "true: the text items are pasted, not typed (bracketed where the program asked for "
        "it: an editor then inserts them as they are, without indenting or running them).",
    ),
    False,
)
SCROLLBACK = Argument(
    "scrollback",
    _described(
        _integer(0, SCROLLBACK_LINES),
        "Also return up to this many lines that scrolled off the top (main screen only), "
        "before the screen's rows.",
    ),
    0,
)
ROWS = Argument("rows", _described(_integer(1, MAX_ROWS), "The terminal's new height."))
COLS = Argument("cols", _described(_integer(MIN_COLS, MAX_COLS), "The terminal's new width."))
WAIT = Argument(
    "wait",
    _described(
        Annotated[bool, Field(strict=True)],
        "true: wait until the program is ready (or the deadline); false: take the output "
        "there is now.",
    ),
    True,
)
HISTORY_START = Argument(
    "start",
    _described(
        _integer(0),
        "Page by characters: the first character to return (next_start pages on). Not with "
        "first_line, last_line or search.",
    ),
    0,
)
LINE = _integer(1) | None
FIRST_LINE = Argument(
    "first_line",
    _described(LINE, "Page by lines: the first line (from 1, in the history as it stands)."),
    None,
)
LAST_LINE = Argument(
    "last_line",
    _described(LINE, "Page by lines: the last line (default: the last the history holds)."),
    None,
)
SEARCH = Argument(
    "search",
    _described(
        Annotated[str, Field(min_length=1)] | None,
        "A regular expression (Python's re, case-sensitive; (?i) makes it not): only the "
        "lines it is found in are returned, with their numbers, within first_line and "
        "last_line.",
    ),
    None,
)
CONTEXT = Argument(
    "context",
    _described(
        _integer(0, MAX_CONTEXT_LINES),
        "With search: lines shown before and after each matching line.",
    ),
    0,
)


def _json_schema_type(type_: Any) -> Any:
    """An option's JSON type, its `Constraint`s made pydantic's: integers and
    booleans strict, an object whose names have a pattern closed to others."""
    origin = get_origin(type_)
    if origin is Annotated:
        base, *metadata = get_args(type_)
        bounds: dict[str, Any] = {}
        for m in metadata:
            if isinstance(m, Constraint):
                given = {
                    "min_length": m.min_length,
                    "pattern": m.pattern,
                    "ge": m.minimum,
                    "le": m.maximum,
                }
                bounds.update({k: v for k, v in given.items() if v is not None})
        return Annotated[_json_schema_type(base), Field(**bounds)]
    if origin in (Union, types.UnionType):
        return functools.reduce(lambda a, b: a | b, map(_json_schema_type, get_args(type_)))
    if origin is list:
        (item,) = get_args(type_)
        return types.GenericAlias(list, (_json_schema_type(item),))
    if origin is dict:
        key, value = get_args(type_)
        mapping = types.GenericAlias(dict, (_json_schema_type(key), _json_schema_type(value)))
        if get_origin(key) is Annotated:
            return Annotated[mapping, Field(json_schema_extra={"additionalProperties": False})]
        return mapping
    if type_ in (int, bool):
        return Annotated[type_, Field(strict=True)]
    return type_


def _option_argument(option: Option) -> Argument:
    default = list(option.default) if isinstance(option.default, tuple) else option.default
    return Argument(
        option.name, _described(_json_schema_type(option.json), option.description), default
    )


# The session options a start takes: the caller's, where JSON can carry them.
START_OPTIONS = tuple(o for o in OPTIONS if o.given is Given.CALLER and o.json is not None)


async def _guard(what: str, call: Awaitable[CallToolResult]) -> CallToolResult:
    try:
        return await call
    except _EXPECTED as e:
        raise ToolError(f"{what}: {e}") from e


async def start(call: ToolCall, timeout_ms: int | None, **options: Any) -> CallToolResult:
    """Start a program on a new terminal and wait until it waits for input (its
    first prompt), then run its profile's start-up lines.

    Give argv (the program and its arguments, no shell), a profile (gdb, python,
    pdb, sh, bash: prompts, environment, start-up lines, and argv when none is
    given), or both. A program the profiles know gets its profile by itself
    (argv ["python3"] gets python); the reply says which profile the session got."""
    state = call.state
    deadline = state.limits.timeout(timeout_ms)
    owner = call.owner

    async def run() -> CallToolResult:
        # Starting a program takes a few milliseconds: off the event loop,
        # so other clients' requests go on meanwhile.
        opened = functools.partial(state.manager.open, owner=owner, probe=state.probe, **options)
        loop = asyncio.get_running_loop()
        starting = loop.run_in_executor(None, opened)

        def unwanted(done: asyncio.Future[tuple[str, Session]]) -> None:
            if not done.cancelled() and done.exception() is None:
                loop.run_in_executor(None, state.manager.close, done.result()[0], owner)

        try:
            sid, session = await asyncio.shield(starting)
        except asyncio.CancelledError:
            # The client gave up while the program started: close it once it has.
            starting.add_done_callback(unwanted)
            raise
        try:
            reply = await session.astart(deadline, **call.bounds(deadline))
        except BaseException:
            await state.manager.aclose(sid, owner)
            raise
        profile = session.profile.name if session.profile else None
        return start_result(sid, reply, deadline, session.history_lost(), profile)

    return await _guard("start", run())


async def _on_session(
    call: ToolCall,
    sid: str,
    what: str,
    deadline: int,
    run: Callable[[Session], Awaitable[Reply]],
) -> CallToolResult:
    async def reply() -> CallToolResult:
        session = call.session(sid)
        done = await run(session)
        return call_result(sid, done, deadline, session.history_lost())

    return await _guard(f"{what} {clipped(sid)}", reply())


async def send(
    call: ToolCall, session: str, input: str, enter: bool, timeout_ms: int | None
) -> CallToolResult:
    """Type input into the program (each line followed by Enter) and wait until
    it waits for input again, prompt or not, or the deadline passes. For a
    program that reads lines (a shell, a debugger, a REPL). To press keys
    (Escape, arrows, Tab, Ctrl combinations) or drive a full-screen program
    (vim, less, top), use keys instead: send adds Enter after each line."""
    deadline = call.state.limits.timeout(timeout_ms)
    return await _on_session(
        call, session, "send to", deadline,
        lambda s: s.asend(input, deadline, enter=enter, **call.bounds(deadline)),
    )


async def keys(
    call: ToolCall, session: str, keys: list[str], paste: bool, timeout_ms: int | None
) -> CallToolResult:
    """Press keys, no Enter added, then wait until the program waits for input
    again. Use it for full-screen programs and for keys that are not text:
    vim (["dd", "o", "text", "Escape", ":wq", "Enter"]), less and man
    (["PageDown"], ["/word", "Enter"], ["q"]), top (["q"]), a shell's line
    editor (["Up"], ["Tab"]), Ctrl-D (["C-d"]). Keys are encoded as the
    program's terminal mode expects. input_taken says whether the program has
    read them all. While a program draws a screen (vim, less, top), the reply's
    text is the screen as shown (screen is true): read it as a person would.
    To leave vim: ["Escape", ":q!", "Enter"]; less, man, top: ["q"]."""
    deadline = call.state.limits.timeout(timeout_ms)
    return await _on_session(
        call, session, "keys to", deadline,
        lambda s: s.akeys(keys, deadline, paste=paste, **call.bounds(deadline)),
    )


async def screen(call: ToolCall, session: str, scrollback: int) -> CallToolResult:
    """What a person sees on the terminal now, without sending, taking or
    waiting: the rows as text (trailing blanks trimmed), the cursor, the size,
    whether the program is on the alternate screen (vim, less, htop), its
    window title, and what the program is doing (as status)."""

    async def run() -> CallToolResult:
        return screen_result(session, await call.session(session).ascreen(scrollback))

    return await _guard(f"screen of {clipped(session)}", run())


async def resize(call: ToolCall, session: str, rows: int, cols: int) -> CallToolResult:
    """Give the terminal a new size: the screen follows, and the program gets
    SIGWINCH (a full-screen program redraws; see screen)."""

    async def run() -> CallToolResult:
        await call.session(session).aresize(rows, cols)
        return resized_result(session, rows, cols)

    return await _guard(f"resize {clipped(session)}", run())


async def read(call: ToolCall, session: str, wait: bool, timeout_ms: int | None) -> CallToolResult:
    """Take the program's output without sending anything: wait until it waits for
    input (wait=true), or take what is there now (wait=false). Output a call
    returns is not returned again (the history keeps it)."""
    deadline = call.state.limits.timeout(timeout_ms)
    max_chars = call.state.limits.max_chars
    return await _on_session(
        call, session, "read", deadline,
        lambda s: (
            s.aread(deadline, **call.bounds(deadline)) if wait else s.adrain(max_chars=max_chars)
        ),
    )


async def interrupt(call: ToolCall, session: str, timeout_ms: int | None) -> CallToolResult:
    """Send Ctrl-C (SIGINT to the foreground program: a debugger stops its
    program, a REPL drops its line, a shell ends its job) and wait until the
    program waits for input. A call running on the session ends at once."""
    deadline = call.state.limits.timeout(timeout_ms)
    return await _on_session(
        call, session, "interrupt", deadline,
        lambda s: s.ainterrupt(deadline, **call.bounds(deadline)),
    )


async def reset(call: ToolCall, session: str, timeout_ms: int | None) -> CallToolResult:
    """End the program and start it again with the same argv, cwd and environment,
    as start does."""
    deadline = call.state.limits.timeout(timeout_ms)
    return await _on_session(
        call, session, "reset", deadline,
        lambda s: s.areset(deadline, **call.bounds(deadline)),
    )


async def history(
    call: ToolCall,
    session: str,
    start: int,
    first_line: int | None,
    last_line: int | None,
    search: str | None,
    context: int,
) -> CallToolResult:
    """The session's output so far, as far as its history holds it (the newest
    4 MiB of output at most; lost_chars says how much older output it has lost),
    in pages of at most the server's per-call characters: by characters from
    start; by lines, first_line to last_line; or only the lines a regular
    expression is found in (search), with their numbers and context lines
    around each."""
    max_chars = call.state.limits.max_chars
    by_lines = first_line is not None or last_line is not None or search is not None
    if start and by_lines:
        raise ToolError("history: start pages by characters; with lines or a search, give first_line")
    if context and search is None:
        raise ToolError("history: context goes with search")

    def page(held: HistoryText) -> history_pages.HistoryPage:
        if search is not None:
            found = held.search(
                search, context=context, first_line=first_line or 1, last_line=last_line
            )
            return history_pages.search_page(held, found, max_chars)
        if by_lines:
            return history_pages.line_page(held, first_line or 1, last_line, max_chars)
        return history_pages.character_page(held, start, max_chars)

    async def run() -> CallToolResult:
        held = await call.session(session).ahistory_text()
        # A search of megabytes takes a while: off the event loop.
        shown = await asyncio.get_running_loop().run_in_executor(None, page, held)
        return history_result(session, shown, search)

    return await _guard(f"history of {clipped(session)}", run())


async def list_sessions(call: ToolCall) -> CallToolResult:
    """The sessions of this client (over HTTP, each client sees only its own):
    live ones, and exited ones kept with their history until closed;
    max_sessions is the most live ones it may hold."""
    infos: list[SessionInfo] = []
    for sid, s in call.state.manager.items(call.owner):
        try:
            alive = await s.ais_alive()
        except SessionError:
            alive = False
        profile = s.profile.name if s.profile else None
        infos.append(SessionInfo(session=sid, argv=s.argv, profile=profile, alive=alive))
    return list_result(infos, call.state.max_sessions)


async def status(call: ToolCall, session: str) -> CallToolResult:
    """What the program is doing right now, without reading or sending anything
    and without waiting for a running call: its state (waiting for input,
    running, blocked in another call, stopped, exited, unknown), the
    foreground program and its system call, and whether output waits to be read."""

    async def run() -> CallToolResult:
        return status_result(session, await call.session(session).astatus())

    return await _guard(f"status of {clipped(session)}", run())


async def close(call: ToolCall, session: str) -> CallToolResult:
    """End the program and every process of its terminal, and forget the session."""

    async def run() -> CallToolResult:
        await call.state.manager.aclose(session, call.owner)
        return closed_result(session)

    return await _guard(f"close {clipped(session)}", run())


# A tool that runs or feeds an arbitrary program (see the module doc).
ARBITRARY_PROGRAM = ToolAnnotations(
    read_only_hint=False, destructive_hint=True, idempotent_hint=False, open_world_hint=True
)
# A tool that only looks.
LOOKS = ToolAnnotations(
    read_only_hint=True, destructive_hint=False, idempotent_hint=True, open_world_hint=False
)

TOOLS: tuple[ToolSpec, ...] = (
    ToolSpec(
        "start",
        "Start a program",
        ARBITRARY_PROGRAM,
        start,
        (*map(_option_argument, START_OPTIONS), TIMEOUT),
        StartReply,
    ),
    ToolSpec(
        "send", "Send input", ARBITRARY_PROGRAM, send, (SESSION, INPUT, ENTER, TIMEOUT), CallReply
    ),
    ToolSpec("keys", "Press keys", ARBITRARY_PROGRAM, keys, (SESSION, KEYS, PASTE, TIMEOUT),
             CallReply),
    ToolSpec("screen", "See the screen", LOOKS, screen, (SESSION, SCROLLBACK), ScreenReply),
    ToolSpec(
        "resize",
        "Resize the terminal",
        ToolAnnotations(
            read_only_hint=False,
            destructive_hint=False,
            idempotent_hint=True,
            open_world_hint=False,
        ),
        resize,
        (SESSION, ROWS, COLS),
        Resized,
    ),
    ToolSpec(
        "read",
        "Read output",
        ToolAnnotations(
            read_only_hint=False,
            destructive_hint=False,
            idempotent_hint=False,
            open_world_hint=False,
        ),
        read,
        (SESSION, WAIT, TIMEOUT),
        CallReply,
    ),
    ToolSpec(
        "interrupt",
        "Interrupt (Ctrl-C)",
        ToolAnnotations(
            read_only_hint=False,
            destructive_hint=True,
            idempotent_hint=False,
            open_world_hint=False,
        ),
        interrupt,
        (SESSION, TIMEOUT),
        CallReply,
    ),
    ToolSpec("reset", "Restart the program", ARBITRARY_PROGRAM, reset, (SESSION, TIMEOUT), CallReply),
    ToolSpec(
        "history",
        "Output history",
        LOOKS,
        history,
        (SESSION, HISTORY_START, FIRST_LINE, LAST_LINE, SEARCH, CONTEXT),
        HistoryReply,
    ),
    ToolSpec("list", "List sessions", LOOKS, list_sessions, (), SessionList),
    ToolSpec("status", "What the program is doing", LOOKS, status, (SESSION,), StatusReply),
    ToolSpec(
        "close",
        "Close a session",
        ToolAnnotations(
            read_only_hint=False,
            destructive_hint=True,
            idempotent_hint=True,
            open_world_hint=False,
        ),
        close,
        (SESSION,),
        Closed,
    ),
)
