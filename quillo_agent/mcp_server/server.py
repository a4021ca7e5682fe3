"""`quillo-mcp`: sessions as MCP tools, over stdio (the default) or Streamable HTTP.

The tools are a table (`mcp_tools.TOOLS`): start, send, read, interrupt,
reset, history, list, status, close, each with its title, its behaviour
hints, its arguments with their ranges and descriptions, and the model of
its structured content. `build_server` makes the SDK's tools of it; the
server's state (the sessions, the limits, the clients) is one
`ServerState`, which the server's lifespan hands to every tool and whose
sessions it closes at the end.

Each call that reads returns its structured content (every field of
`Reply`, see `quillo_agent.sessions.reply` for how each is decided) and, for a model,
text content: the program's text as printed, then one status line (see
`mcp_replies`). A call that lasts longer than about a second sends progress
notifications about once a second to a client that asked for them (a
progress token): the time so far, the characters received and the last
line of output. A request the client cancels stops its call at once (the
session is free for the next); `interrupt` and `close` do not wait for a
running call.

Arguments the schema refuses (a negative timeout, a wrong type, an unknown
profile, an argument the tool does not take ...) are a tool error that
names the argument and says what is wrong, and nothing is logged beyond a
line at INFO; the tool does not run. Bad input (an unknown session, a
program that cannot be started, a session whose program has exited) is a
tool error; the server keeps serving. When the client disconnects (end of
standard input) or the server gets SIGTERM or SIGHUP, every session is
closed: each child ends.

Limits (`Limits`, command-line options of `quillo-mcp`): live sessions,
each call's deadline, characters per reply, memory. `--http` serves the
same tools over the SDK's Streamable HTTP transport, for several clients at
once, each seeing only its own sessions, behind a bearer token: see
`quillo_agent.mcp_server.http`.

Needs the `mcp` extra: `pip install "quillo[mcp]"`.
"""

from __future__ import annotations

import argparse
import asyncio
import inspect
import os
import signal
import sys
from collections.abc import AsyncIterator, Callable
from contextlib import asynccontextmanager
from types import FrameType
from typing import Annotated, Any

import anyio
from pydantic import ValidationError

from mcp.server.mcpserver import Context, MCPServer
from mcp.server.mcpserver.exceptions import ToolError, UnexpectedToolError
from mcp.server.mcpserver.tools import Tool
from mcp.types import CallToolResult, InputRequiredResult

from . import http as mcp_http

from . import stdio as mcp_stdio
from ..sessions.limits import Limits
from ..sessions.manager import SessionManager
from .replies import CallReply
from .tools import REQUIRED, TOOLS, ServerState, ToolCall, ToolSpec
from ..sessions.profiles import PROFILES
from ..text.quoted import clipped, quoted

__all__ = ["MAX_ERROR_CHARS", "MAX_LISTED_PROBLEMS", "ToolReply", "build_server", "main"]

# The structured content of send, read, interrupt and reset.
ToolReply = CallReply

# The request context the SDK passes to a tool (not an argument).
Ctx = Context[ServerState, Any]

# The problems, or unknown argument names, one argument error lists; the rest
# are counted. A list of a million wrong items is one mistake.
MAX_LISTED_PROBLEMS = 10
# The longest tool error: values are quoted within `quoted.MAX_QUOTED_CHARS`,
# and this bounds a message from code that quotes a value some other way.
MAX_ERROR_CHARS = 2_000

INSTRUCTIONS = (
    "Drive interactive terminal programs (gdb, pdb, Python, shells, any program that reads "
    "its terminal). `start` a session, `send` a line and get the reply up to the moment the "
    "program waits for input again, prompt or not. Each reply's text is the program's output "
    "as printed, then one status line in brackets: `[ready: waiting for input in gdb]`, "
    "`[timed out after 10 s: ...]`, `[exited]`; its structured content has every field "
    "(`ready`, `waiting_program`, `timed_out`, `exited`, ...). `send` is for programs that "
    "read lines (shells, debuggers, REPLs): it presses Enter after each line. `keys` presses "
    "keys without Enter (Escape, Up, Tab, C-c, PageDown, F1, or text): use it for full-screen "
    "programs (vim, less, man, top, htop, gdb's TUI) and a shell's line editor. While a "
    "program draws a screen (vim, less, top), a reply's text is that screen as a person "
    "sees it (the status line says so): read it as a screen, not as a log. `screen` shows "
    "the screen at any time without sending anything. To leave vim: keys [\"Escape\", \":q!\", "
    "\"Enter\"]; less, man, top, htop: [\"q\"]. Use `status` to see what the program is "
    "doing, `interrupt` (Ctrl-C) for one that does not come back, and `history` to page "
    "through or search (a regular expression) all its output so far."
)


def _loc(loc: tuple[int | str, ...]) -> str:
    """A pydantic error location the way the launcher names values: env['A'], argv[0]."""
    out = str(loc[0])
    for part in loc[1:]:
        out += " (the name)" if part == "[key]" else f"[{quoted(part)}]"
    return out


def _listed(shown: list[str], total: int) -> list[str]:
    """The first MAX_LISTED_PROBLEMS of `shown`, and how many of `total` are left out."""
    left_out = total - min(len(shown), MAX_LISTED_PROBLEMS)
    return shown[:MAX_LISTED_PROBLEMS] + ([f"and {left_out:,} more"] if left_out else [])


def _argument_errors(tool: str, error: ValidationError) -> str:
    problems = []
    for e in error.errors()[:MAX_LISTED_PROBLEMS]:
        problem = f"{_loc(e['loc'])}: {e['msg']}"
        if e["type"] != "missing":
            problem += f" (got {quoted(e['input'])})"
        problems.append(problem)
    return f"invalid arguments for {tool}: " + "; ".join(_listed(problems, error.error_count()))


def _sdk_tool(spec: ToolSpec) -> Tool:
    """The SDK's tool for a row of the table: a function whose signature is the
    row's arguments (the SDK builds the input schema and the argument check
    from it) and whose result is the row's model (the output schema)."""

    async def run(ctx: Ctx, **arguments: Any) -> CallToolResult:
        return await spec.run(ToolCall(ctx.request_context.lifespan_context, ctx), **arguments)

    keyword = inspect.Parameter.KEYWORD_ONLY
    parameters = [inspect.Parameter("ctx", keyword, annotation=Ctx)] + [
        inspect.Parameter(
            a.name,
            keyword,
            annotation=a.type,
            default=inspect.Parameter.empty if a.default is REQUIRED else a.default,
        )
        for a in spec.arguments
    ]
    setattr(
        run,
        "__signature__",
        inspect.Signature(parameters, return_annotation=Annotated[CallToolResult, spec.output]),
    )
    run.__name__ = run.__qualname__ = spec.name
    tool = Tool.from_function(
        run,
        name=spec.name,
        title=spec.title,
        description=spec.description,
        context_kwarg="ctx",
        annotations=spec.annotations,
        structured_output=True,
    )
    # A tool takes no argument beyond its schema's, and its schema says so:
    # a misspelt optional argument is an error, not a silent default.
    tool.parameters["additionalProperties"] = False
    return tool


class _Server(MCPServer[ServerState]):
    """The SDK's server, with argument errors that name the argument in a line
    (not pydantic's whole report), and an argument a tool does not take
    refused by name."""

    _arguments = {spec.name: frozenset(a.name for a in spec.arguments) for spec in TOOLS}
    # What the tools share (build_server sets it): the watch page looks at it too.
    state: ServerState

    async def call_tool(
        self, name: str, arguments: dict[str, Any], context: Context[ServerState, Any] | None = None
    ) -> CallToolResult | InputRequiredResult:
        known = self._arguments.get(name)
        unknown = sorted(set(arguments) - known) if known is not None else []
        if unknown:
            named = _listed([quoted(u) for u in unknown[:MAX_LISTED_PROBLEMS]], len(unknown))
            raise ToolError(
                f"invalid arguments for {clipped(name)}: {', '.join(named)}: no such "
                f"argument (it takes: {', '.join(sorted(known or ())) or 'none'})"
            )
        try:
            return await super().call_tool(name, arguments, context)
        except UnexpectedToolError:
            raise
        except ToolError as e:
            # The SDK's argument check: its cause is the pydantic error.
            if isinstance(e.__cause__, ValidationError):
                raise ToolError(_argument_errors(name, e.__cause__)) from e.__cause__
            if len(str(e)) > MAX_ERROR_CHARS:
                raise ToolError(clipped(str(e), MAX_ERROR_CHARS)) from e
            raise


def build_server(
    limits: Limits | None = None,
    *,
    http: mcp_http.HttpOptions | None = None,
    probe: bool = True,
    record_dir: str | None = None,
) -> tuple[MCPServer[ServerState], SessionManager]:
    """The server and the manager holding its sessions (close it when done;
    the server's lifespan closes them too when it ends).

    With `http`, the server is for HTTP: every request needs its token, and
    each MCP session is a client that owns the sessions it starts. `probe=False`
    starts every session without the probe of the terminal's state (readiness
    by markers and quiet time only). With `record_dir` (an existing
    directory), every session is recorded there as an asciicast file named
    by its id and start time (see `SessionManager`), of at most
    `limits.max_recording_mb`."""
    limits = limits or Limits()
    per_client = min(limits.max_sessions_per_client, limits.max_sessions) if http else None
    manager = SessionManager(
        limits.max_sessions,
        per_client,
        max_exited=limits.max_exited,
        memory_bytes=limits.max_memory_mb * 1024 * 1024,
        record_dir=record_dir,
        max_recording_bytes=limits.max_recording_mb * 1024 * 1024,
    )
    state = ServerState(
        manager=manager,
        limits=limits,
        clients=mcp_http.Clients(manager, per_client=http is not None),
        probe=probe,
        max_sessions=per_client or limits.max_sessions,
        record_dir=record_dir,
    )

    @asynccontextmanager
    async def lifespan(server: MCPServer[ServerState]) -> AsyncIterator[ServerState]:
        try:
            yield state
        finally:
            await asyncio.get_running_loop().run_in_executor(None, manager.close_all)

    server = _Server(
        "quillo",
        instructions=INSTRUCTIONS,
        tools=[_sdk_tool(spec) for spec in TOOLS],
        lifespan=lifespan,
        log_level="WARNING",
        **(mcp_http.auth_arguments(http) if http else {}),
    )
    server.state = state
    return server, manager


def _seconds_up_to(most: float) -> Callable[[str], float]:
    def seconds(text: str) -> float:
        value = float(text)
        if not 0 < value <= most:
            raise argparse.ArgumentTypeError(f"must be more than 0 and at most {most:g}")
        return value

    return seconds


# Options that mean something only over HTTP (default None: not given).
_HTTP_ONLY = ("host", "port", "token_file", "allow_host", "max_sessions_per_client", "max_clients")
# Flags that mean something only over HTTP (default False: not given).
_HTTP_ONLY_FLAGS = ("no_watch",)


def _parser() -> argparse.ArgumentParser:
    """The command line of `quillo-mcp`: every option says what it bounds and its default."""
    defaults = Limits()
    parser = argparse.ArgumentParser(
        prog="quillo-mcp",
        description="An MCP server (stdio, or Streamable HTTP with --http) that drives "
        f"terminal programs through quillo. Profiles: {', '.join(PROFILES)}.",
    )
    parser.add_argument(
        "--max-sessions",
        type=int,
        metavar="N",
        default=defaults.max_sessions,
        help="live sessions at once; one more start is a tool error (default %(default)s)",
    )
    parser.add_argument(
        "--default-timeout-ms",
        type=int,
        metavar="MS",
        default=defaults.default_timeout_ms,
        help="a call's deadline when it gives no timeout_ms (default %(default)s)",
    )
    parser.add_argument(
        "--max-timeout-ms",
        type=int,
        metavar="MS",
        default=defaults.max_timeout_ms,
        help="the longest deadline a call may ask for; a longer one is lowered to it "
        "(default %(default)s, below the 60 s request timeout of common clients)",
    )
    parser.add_argument(
        "--max-chars",
        type=int,
        metavar="N",
        default=defaults.max_chars,
        help="characters of text one call returns; a longer text keeps its first and last "
        "halves around a mark saying how many were cut, and the whole text stays in the "
        "history (default %(default)s)",
    )
    parser.add_argument(
        "--max-memory-mb",
        type=int,
        metavar="MB",
        default=defaults.max_memory_mb,
        help="what all sessions hold of their programs' output, unread and in their "
        "histories; each session gets an equal share, and a program whose output nobody "
        "reads is paused at it, as at a terminal (default %(default)s)",
    )
    parser.add_argument(
        "--max-exited",
        type=int,
        metavar="N",
        default=defaults.max_exited,
        help="sessions whose program has exited kept with their history until closed; they "
        "do not count against --max-sessions, and the oldest goes beyond this "
        "(default %(default)s)",
    )
    parser.add_argument(
        "--record",
        metavar="DIR",
        dest="record_dir",
        help="record every session as an asciicast file in DIR (created, mode 0700, if "
        "missing), named by its id and its start time in UTC, e.g. "
        "s1-20250101T120000Z.cast; play one with `asciinema play FILE` (default: no recording)",
    )
    parser.add_argument(
        "--max-recording-mb",
        type=int,
        metavar="MB",
        default=defaults.max_recording_mb,
        help="what one session's recording may take; past it the recording stops with a "
        "marker saying so, and the session goes on (default %(default)s)",
    )
    parser.add_argument(
        "--no-probe",
        action="store_true",
        help="decide readiness by prompt markers and quiet output only, without reading "
        "what the program does from /proc (default: read it)",
    )
    http = parser.add_argument_group("HTTP (each client an MCP session of its own)")
    http.add_argument(
        "--http",
        action="store_true",
        help="serve over Streamable HTTP, at the path /mcp, instead of stdio (default: stdio)",
    )
    http.add_argument(
        "--host",
        help=f"address to listen on (default {mcp_http.DEFAULT_HOST}; any other is warned about)",
    )
    http.add_argument(
        "--port",
        type=int,
        help=f"port (default {mcp_http.DEFAULT_PORT}; 0 picks a free one)",
    )
    http.add_argument(
        "--token-file",
        metavar="FILE",
        help="the bearer token, the first line of a file only its owner may read "
        f"(default: ${mcp_http.TOKEN_ENV}, else one is generated and printed)",
    )
    http.add_argument(
        "--allow-host",
        action="append",
        metavar="NAME",
        help="also accept this name in the Host header and the Origin (a proxy's public "
        "name); repeatable (default: only loopback names and the address listened on)",
    )
    http.add_argument(
        "--max-sessions-per-client",
        type=int,
        metavar="N",
        help=f"live sessions one client may hold (default {defaults.max_sessions_per_client}, "
        "at most --max-sessions)",
    )
    http.add_argument(
        "--max-clients",
        type=int,
        metavar="N",
        help=f"MCP sessions at once (default {defaults.max_clients}); one more gets HTTP 503",
    )
    http.add_argument(
        "--no-watch",
        action="store_true",
        help="do not serve the watch page at /watch, where a person who gives the token "
        "watches every session live and may take a keyboard over (default: serve it)",
    )
    # How long a client may be gone before its sessions end (shorter for tests).
    http.add_argument(
        "--client-grace-s",
        type=_seconds_up_to(mcp_http.MAX_CLIENT_GRACE_S),
        default=mcp_http.CLIENT_GRACE_S,
        help=argparse.SUPPRESS,
    )
    # How long a connection may take to show the token (other values for tests).
    http.add_argument(
        "--header-timeout-s",
        type=_seconds_up_to(mcp_http.MAX_HEADER_TIMEOUT_S),
        default=mcp_http.HEADER_TIMEOUT_S,
        help=argparse.SUPPRESS,
    )
    return parser


def _arguments(argv: list[str] | None) -> tuple[argparse.Namespace, Limits]:
    defaults = Limits()
    parser = _parser()
    args = parser.parse_args(argv)
    if not args.http:
        given = [f"--{n.replace('_', '-')}" for n in _HTTP_ONLY if getattr(args, n) is not None]
        given += [f"--{n.replace('_', '-')}" for n in _HTTP_ONLY_FLAGS if getattr(args, n)]
        if given:
            parser.error(f"{', '.join(given)}: only with --http")
    if args.port is not None and not 0 <= args.port <= 65535:
        parser.error(f"--port: {args.port} is not a port number")
    try:
        limits = Limits(
            max_sessions=args.max_sessions,
            max_sessions_per_client=_or(
                args.max_sessions_per_client, defaults.max_sessions_per_client
            ),
            max_clients=_or(args.max_clients, defaults.max_clients),
            default_timeout_ms=args.default_timeout_ms,
            max_timeout_ms=args.max_timeout_ms,
            max_chars=args.max_chars,
            max_memory_mb=args.max_memory_mb,
            max_exited=args.max_exited,
            max_recording_mb=args.max_recording_mb,
        )
    except ValueError as e:
        parser.error(str(e))
    return args, limits


def _record_dir(path: str) -> str:
    """`path` as an absolute directory for the recordings, made (mode 0700) if
    missing; OSError if it cannot be."""
    where = os.path.abspath(path)
    if not os.path.isdir(where):
        try:
            os.makedirs(where, 0o700)
        except FileExistsError:
            raise NotADirectoryError(f"{where} is not a directory") from None
    return where


def _or(value: int | None, default: int) -> int:
    return default if value is None else value


def _exit_on_signal(signum: int, frame: FrameType | None) -> None:
    raise SystemExit(128 + signum)


def main(argv: list[str] | None = None) -> int:
    # Read once, and kept from the programs the sessions start.
    env_token = os.environ.pop(mcp_http.TOKEN_ENV, None)
    args, limits = _arguments(argv)
    http: mcp_http.HttpOptions | None = None
    generated = False
    if args.http:
        try:
            token, generated = mcp_http.load_token(args.token_file, env_token)
        except mcp_http.TokenError as e:
            sys.stderr.write(f"quillo-mcp: {e}\n")
            return 2
        http = mcp_http.HttpOptions(
            token=token,
            host=args.host if args.host is not None else mcp_http.DEFAULT_HOST,
            port=args.port if args.port is not None else mcp_http.DEFAULT_PORT,
            allowed_hosts=tuple(args.allow_host or ()),
            client_grace_s=args.client_grace_s,
            header_timeout_s=args.header_timeout_s,
            watch=not args.no_watch,
        )
    record_dir = None
    if args.record_dir is not None:
        try:
            record_dir = _record_dir(args.record_dir)
        except OSError as e:
            sys.stderr.write(f"quillo-mcp: --record: {e}\n")
            return 2
    server, manager = build_server(
        limits, http=http, probe=not args.no_probe, record_dir=record_dir
    )
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, _exit_on_signal)
    try:
        if http is None:
            anyio.run(mcp_stdio.serve_stdio, server)
        else:
            state = server.state  # type: ignore[attr-defined]
            watched = (manager, state.clients, getattr(state, "record_dir", None))
            mcp_http.serve(
                server, http, limits.max_clients, generated, manager.close_all, watched
            )
    except KeyboardInterrupt:
        pass
    finally:
        manager.close_all()
    return 0


if __name__ == "__main__":
    sys.exit(main())
