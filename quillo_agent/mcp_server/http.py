"""`quillo-mcp --http`: the MCP server over Streamable HTTP, locked down.

The transport is the SDK's own: `MCPServer.streamable_http_app` (its
Streamable HTTP transport and session manager, stateful, at `/mcp`) served
by uvicorn. What this module adds:

- Address: 127.0.0.1 unless `--host` says otherwise; a non-loopback address
  gets a warning on standard error, which also names the Host headers the
  server accepts (any other gets 421: a client elsewhere needs --allow-host).
- A bearer token on every request, checked by the SDK's bearer middleware
  through a `TokenVerifier` that compares in constant time. It comes from
  `--token-file` (a file only its owner may read or write), else from the
  `QUILLO_MCP_TOKEN` environment variable (removed from the environment the
  programs inherit), else it is generated and printed once to standard error.
  A request without it, or with another, gets 401 before the MCP layer sees
  it: no MCP session, no tool.
- Connections: one is handed to uvicorn only once it has sent a whole
  request head with the token (`http_admission`): within `HEADER_TIMEOUT_S`
  of its accept, else it is closed; at most `MAX_UNAUTHENTICATED_CONNECTIONS`
  wait for that (one more closes the oldest). So connections without the
  token, idle or slow, take none of the token holders' slots
  (`CONNECTIONS_PER_CLIENT` per allowed client; one more with the token
  gets 503). A request with the token refused for want of a slot counts as
  a sign of life of the MCP session it names: its grace starts again.
- DNS-rebinding protection: the Host header, and the Origin a browser
  sends, must name a loopback name or an address the server was told about,
  compared whole (`http_names`), then the SDK's own check.
- Clients: each MCP session is one, and owns the sessions it starts (see
  `Clients`). When it ends, its sessions are closed: at once after its
  DELETE; `CLIENT_GRACE_S` after it last had a request in flight or its GET
  stream open (the SDK's idle rule, which is how a client whose connection
  is gone is noticed: TCP keepalive and a user timeout end a connection
  whose peer vanished without a word, see `CONNECTION_LOSS_S`); and as soon
  as the server gets its signal to exit.

- The watch page (`watch.app`): at /watch, unless `HttpOptions.watch` is
  False, a person who gives the token watches every session live and may
  take a keyboard over. The gate lets a login's cookie through for it, on
  connections counted apart (`WATCH_CONNECTIONS`), and its public requests
  only whole; the page checks every request again.

What it does not protect against is said in the README ("Over HTTP"): the
token holder gets a shell; there is no TLS.
"""

from __future__ import annotations

import asyncio
import hmac
import ipaddress
import math
import os
import secrets
import signal
import socket
import stat
import sys
import threading
import warnings
from collections.abc import Callable
from dataclasses import dataclass
from types import FrameType
from typing import Any

from pydantic import AnyHttpUrl

from mcp.server.auth.provider import AccessToken
from mcp.server.auth.settings import AuthSettings
from mcp.server.mcpserver import Context, MCPServer
from mcp.server.mcpserver.exceptions import ToolError
from mcp.server.session import ServerSession
from mcp.shared.exceptions import MCPDeprecationWarning
from mcp.types import LoggingLevel
from mcp.server.transport_security import TransportSecuritySettings

from .http_admission import HEADER_TIMEOUT_S, MAX_UNAUTHENTICATED_CONNECTIONS, Admission
from .http_names import NamesChecked
from ..sessions.manager import SessionManager
from .sdk import http_transports, request_connection

__all__ = [
    "CLIENT_GRACE_S",
    "CONNECTION_LOSS_S",
    "CONNECTIONS_PER_CLIENT",
    "HEADER_TIMEOUT_S",
    "MAX_UNAUTHENTICATED_CONNECTIONS",
    "MAX_CLIENT_GRACE_S",
    "ClientInfo",
    "Clients",
    "HttpOptions",
    "TOKEN_ENV",
    "TokenError",
    "load_token",
    "serve",
]

# How long an MCP session may have no request in flight and no GET stream
# open (its client is gone, or silent) before it ends and its sessions are
# closed. With the time a vanished client's connection takes to end
# (CONNECTION_LOSS_S, below) it stays within 30 s, closing included (each
# session's close is a signal to its child, all at once). MAX_CLIENT_GRACE_S:
# the most the (hidden, for tests) --client-grace-s may ask for.
CLIENT_GRACE_S = 20.0
MAX_CLIENT_GRACE_S = 30.0
# uvicorn's wait, at exit, for open connections (GET streams) to end.
SHUTDOWN_GRACE_S = 3
# A connection whose client is gone without a word (host crash, network
# drop, NAT expiry) ends by TCP's own means, set on the listening socket (the
# connections it accepts inherit them): after KEEPALIVE_IDLE_S with nothing
# received, a probe every KEEPALIVE_INTERVAL_S; and data (a reply, the SDK's
# SSE ping every 15 s) unacknowledged for USER_TIMEOUT_S ends it, which ends
# the keepalive probing at the same point. A quiet connection ends
# USER_TIMEOUT_S after its peer went silent, one with data in flight at most
# CONNECTION_LOSS_S after: its GET stream then closes, and the idle rule
# (CLIENT_GRACE_S) ends its MCP session and sessions, within 30 s in all. The
# cost: a network that loses every packet for USER_TIMEOUT_S drops the
# connection; the MCP session outlives it by the grace (the SDK's client
# opens its GET stream again), but a reply in flight on it is lost (it is in
# the history).
KEEPALIVE_IDLE_S = 2
KEEPALIVE_INTERVAL_S = 1
KEEPALIVE_PROBES = 2
USER_TIMEOUT_S = KEEPALIVE_IDLE_S + KEEPALIVE_PROBES * KEEPALIVE_INTERVAL_S
CONNECTION_LOSS_S = 2 * USER_TIMEOUT_S
# HTTP connections with the token served at once, per allowed client (a GET
# stream and a few calls in parallel); beyond, one more gets 503. Connections
# that have not shown the token are bounded apart (http_admission).
CONNECTIONS_PER_CLIENT = 4
# Apart from them, the watch page's logged-in browsers: each page's
# WebSocket (watch.board.MAX_WATCHERS) and the few requests beside it; one
# more gets 503.
WATCH_CONNECTIONS = 16
# The most the (hidden, for tests) --header-timeout-s may ask for.
MAX_HEADER_TIMEOUT_S = 60.0

DEFAULT_HOST = "127.0.0.1"
DEFAULT_PORT = 8000
PATH = "/mcp"  # the SDK's default Streamable HTTP path

TOKEN_ENV = "QUILLO_MCP_TOKEN"
MIN_TOKEN_CHARS = 16
MAX_TOKEN_CHARS = 1024
GENERATED_TOKEN_BYTES = 32  # secrets.token_urlsafe: 43 characters

_LOOPBACK_NAMES = ("127.0.0.1", "localhost", "[::1]")
_WILDCARDS = ("", "0.0.0.0", "::")
# The signals that end the server (SIGINT: Ctrl-C in the terminal that started it).
_EXIT_SIGNALS = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)


class TokenError(Exception):
    """The token given cannot be used; the message says why (never the token)."""


@dataclass(frozen=True)
class HttpOptions:
    """Where and how the HTTP server listens."""

    token: str
    host: str = DEFAULT_HOST
    port: int = DEFAULT_PORT
    # Further Host header names (and Origin hosts) to accept, e.g. a TLS
    # proxy's public name.
    allowed_hosts: tuple[str, ...] = ()
    client_grace_s: float = CLIENT_GRACE_S
    header_timeout_s: float = HEADER_TIMEOUT_S
    # The watch page at /watch (a person watches the sessions, takes a
    # keyboard over); False: not served (404 like any unknown path).
    watch: bool = True
    # Where the recordings the watch page lists are, unless the server's
    # state names a record_dir; None: none are listed.
    record_dir: str | None = None


def is_loopback(host: str) -> bool:
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def _url_host(host: str) -> str:
    return f"[{host}]" if ":" in host and not host.startswith("[") else host


def local_addresses(ipv6: bool) -> list[str]:
    """This machine's own addresses other than loopback (IPv6: global ones,
    as a client elsewhere would use them), from /proc; [] where it cannot tell."""
    found: list[str] = []
    try:
        with open("/proc/net/fib_trie", encoding="ascii") as f:
            lines = f.read().splitlines()
    except OSError:
        lines = []
    # A local address is a leaf "|-- ADDR" followed by "/32 host LOCAL".
    for leaf, kind in zip(lines, lines[1:]):
        if leaf.strip().startswith("|-- ") and kind.split() == ["/32", "host", "LOCAL"]:
            found.append(leaf.strip()[4:])
    if ipv6:
        try:
            with open("/proc/net/if_inet6", encoding="ascii") as f:
                rows = [line.split() for line in f]
        except OSError:
            rows = []
        for row in rows:
            if len(row) >= 4 and row[3] == "00":  # scope: global
                found.append(str(ipaddress.IPv6Address(bytes.fromhex(row[0]))))
    return [a for a in dict.fromkeys(found) if not ipaddress.ip_address(a).is_loopback]


def check_token(token: str, where: str) -> str:
    if not MIN_TOKEN_CHARS <= len(token) <= MAX_TOKEN_CHARS:
        raise TokenError(
            f"the token from {where} has {len(token)} characters; "
            f"it needs {MIN_TOKEN_CHARS} to {MAX_TOKEN_CHARS}"
        )
    if not all("!" <= c <= "~" for c in token):
        raise TokenError(
            f"the token from {where} has a character that is not printable ASCII "
            "(or a space); an HTTP header cannot carry it as is"
        )
    return token


# What a path that is no regular file is, for the error that refuses it.
_FILE_KINDS = (
    (stat.S_ISDIR, "a directory"),
    (stat.S_ISFIFO, "a FIFO (named pipe)"),
    (stat.S_ISSOCK, "a socket"),
    (stat.S_ISCHR, "a character device"),
    (stat.S_ISBLK, "a block device"),
)


def read_token_file(path: str) -> str:
    """The token in `path`: a regular file that only its owner may read or
    write (as ssh wants of a private key), its first line without the line end."""
    try:
        # Non-blocking: opening a FIFO to read would wait for a writer; nothing
        # is read before the file is known to be a regular one.
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC | os.O_NOCTTY | os.O_NONBLOCK)
    except OSError as e:
        raise TokenError(f"cannot read the token file {path}: {e.strerror}") from e
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode):
            kind = next((k for test, k in _FILE_KINDS if test(st.st_mode)), "not a regular file")
            raise TokenError(
                f"the token file {path} is {kind}: give a regular file holding the token"
            )
        if st.st_mode & 0o077:
            raise TokenError(
                f"the token file {path} is open to group or others "
                f"(mode {stat.S_IMODE(st.st_mode):04o}); make it private: chmod 600 {path}"
            )
        with os.fdopen(os.dup(fd), "rb") as f:
            data = f.read(MAX_TOKEN_CHARS + 2)
    except OSError as e:
        raise TokenError(f"cannot read the token file {path}: {e.strerror}") from e
    finally:
        os.close(fd)
    try:
        text = data.decode("ascii")
    except UnicodeDecodeError as e:
        raise TokenError(f"the token file {path} is not ASCII text") from e
    lines = text.splitlines()
    return check_token(lines[0] if lines else "", path)


def load_token(token_file: str | None, from_environment: str | None) -> tuple[str, bool]:
    """(the token, whether it was generated): from the file, else the value
    of the environment variable, else a new one."""
    if token_file is not None:
        return read_token_file(token_file), False
    if from_environment is not None:
        return check_token(from_environment, TOKEN_ENV), False
    return secrets.token_urlsafe(GENERATED_TOKEN_BYTES), True


class BearerToken:
    """The SDK's `TokenVerifier` for one shared secret, compared in constant time."""

    def __init__(self, token: str) -> None:
        self._token = token.encode("ascii")

    async def verify_token(self, token: str) -> AccessToken | None:
        if hmac.compare_digest(token.encode("utf-8", "replace"), self._token):
            return AccessToken(token=token, client_id="quillo-mcp", scopes=[])
        return None


def auth_arguments(options: HttpOptions) -> dict[str, Any]:
    """`MCPServer` arguments that make every HTTP request need the token.

    The SDK's auth is built for OAuth: AuthSettings needs an issuer URL. With
    no authorization server provider and no resource server URL, nothing is
    published from it (no OAuth routes, no protected resource metadata), so
    it just names this server. What remains is the part that fits: the
    bearer middleware asking our TokenVerifier, and a plain 401 otherwise.
    """
    return {
        "token_verifier": BearerToken(options.token),
        "auth": AuthSettings(
            issuer_url=AnyHttpUrl(f"http://{_url_host(options.host or DEFAULT_HOST)}"),
            resource_server_url=None,
        ),
    }


def _accepted_names(options: HttpOptions) -> list[str]:
    """The names a request may give the server by: the loopback names, the
    address it listens on (unless a wildcard), and those of --allow-host."""
    names = list(_LOOPBACK_NAMES)
    if options.host not in _WILDCARDS:
        names.append(_url_host(options.host))
    names += [_url_host(h) for h in options.allowed_hosts]
    return list(dict.fromkeys(names))


def transport_security(options: HttpOptions) -> TransportSecuritySettings:
    """The SDK's DNS-rebinding protection: a request must name, in its Host
    header (and in its Origin, when a browser sends one), a loopback name, the
    address the server listens on, or one given by --allow-host. It matches
    "NAME:*" as a prefix; `http_names.NamesChecked`, in front of it, compares
    whole, so this one sees only what passed that."""
    names = _accepted_names(options)
    origins = [f"{scheme}://{n}" for n in names for scheme in ("http", "https")]
    return TransportSecuritySettings(
        enable_dns_rebinding_protection=True,
        # Each name without a port (behind a proxy on 80 or 443) and with any.
        allowed_hosts=[h for n in names for h in (n, f"{n}:*")],
        allowed_origins=[o for origin in origins for o in (origin, f"{origin}:*")],
    )


def grace_renewer(server: MCPServer[Any], grace_s: float) -> Callable[[str], None]:
    """What to do with a request with the token that was refused for want of
    a connection slot and names MCP session `session_id`: its client is alive
    (the server, not the client, kept the request from being served), so the
    session's grace starts again, as after a request served. Without this, a
    client whose requests the server refuses for a while loses its sessions
    to the grace meanwhile."""
    # Each MCP session's transport carries the grace as its idle_scope's deadline.
    transports = http_transports(server)

    def renew(session_id: str) -> None:
        transport = transports.get(session_id)
        scope = transport.idle_scope if transport is not None else None
        # deadline inf: a request of its is being served, nothing runs out.
        if scope is None or scope.cancel_called or scope.deadline == math.inf:
            return
        # anyio's clock on asyncio is the loop's.
        scope.deadline = max(scope.deadline, asyncio.get_running_loop().time() + grace_s)

    return renew


@dataclass(frozen=True)
class ClientInfo:
    """An MCP client as the watch page shows it: its MCP session's id and
    the name and version it gave in its initialize."""

    id: str | None
    name: str

    def short(self) -> str:
        return f"{self.name} ({self.id[:8]})" if self.id else self.name


class Clients:
    """Who a tool call comes from, as the owner of the sessions it starts.

    Over stdio the server has one client: the owner is always None. Over
    HTTP each MCP session is a client of its own, owning what it starts, and
    seeing nothing else. When an MCP session ends (its DELETE, the idle rule,
    the server's exit) the SDK unwinds its connection's exit stack, where the
    session's first call put the closing of its sessions.

    Each client's `ServerSession` is kept from its first call to its end, so
    that the server can tell it, unasked, what happens to its sessions (a
    person took the keyboard): a log notification (`tell`) on its standalone
    stream.
    """

    def __init__(self, manager: SessionManager, per_client: bool) -> None:
        self._manager = manager
        self._per_client = per_client
        self._watched: set[str] = set()  # MCP sessions whose end closes their sessions
        self._peers: dict[str | None, ServerSession] = {}
        self._infos: dict[str | None, ClientInfo] = {}

    def owner(self, ctx: Context[Any, Any]) -> str | None:
        if not self._per_client:
            self._remember(None, ctx)
            return None
        connection = request_connection(ctx)
        client = connection.session_id
        if client is None:
            raise ToolError(
                "quillo-mcp over HTTP keeps sessions per MCP session: connect with the "
                "initialize handshake (which gives an Mcp-Session-Id), not with "
                "single-exchange requests"
            )
        if client not in self._watched:
            self._watched.add(client)
            self._remember(client, ctx)
            connection.exit_stack.push_async_callback(self._ended, client)
        return client

    def _remember(self, client: str | None, ctx: Context[Any, Any]) -> None:
        if client in self._peers:
            return
        session = ctx.request_context.session
        self._peers[client] = session
        params = session.client_params
        info = params.client_info if params is not None else None
        name = f"{info.name} {info.version}".strip() if info is not None else "an MCP client"
        self._infos[client] = ClientInfo(client, name)

    def info(self, client: str | None) -> ClientInfo:
        """What is known of `client` (unknown once it has ended)."""
        return self._infos.get(client) or ClientInfo(client, "a client that has left")

    async def tell(self, client: str | None, level: LoggingLevel, message: str) -> bool:
        """Sends `message` to `client` as a log notification (logger
        "quillo"); False where it is gone or its stream is closed."""
        peer = self._peers.get(client)
        if peer is None:
            return False
        try:
            # Deprecated from the 2026-07-28 protocol on (where the SDK drops
            # it); the clients of the initialize handshake, which quillo-mcp
            # serves, take it as before.
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", MCPDeprecationWarning)
                sending = peer.send_log_message(level, message, logger="quillo")
            await sending
        except Exception:  # noqa: BLE001 - a client gone mid-way is no error of the server's
            return False
        return True

    async def _ended(self, client: str) -> None:
        self._watched.discard(client)
        self._peers.pop(client, None)
        self._infos.pop(client, None)
        await self._manager.aclose_owner(client)


def _printed_url(host: str, port: int) -> str:
    """A URL that accepts: a wildcard address is no name a client can use (the
    Host check refuses it), so it is shown as loopback, with what it is."""
    if host in _WILDCARDS:
        loopback = "[::1]" if host == "::" else "127.0.0.1"
        every = "IPv6 and IPv4" if host == "::" else "IPv4"
        where = f"listening on every {every} address, {host or '0.0.0.0'}"
        return f"http://{loopback}:{port}{PATH} ({where})"
    return f"http://{_url_host(host)}:{port}{PATH}"


def _beyond_loopback(options: HttpOptions) -> str:
    """The warning for an address beyond loopback: who can reach it, and which
    names its clients must use (any other gets 421 from the Host check)."""
    host = options.host
    accepted = _accepted_names(options)
    others = (
        [_url_host(a) for a in local_addresses(ipv6=host == "::")]
        if host in _WILDCARDS
        else []
    )
    others = [a for a in others if a not in accepted]
    example = " ".join(f"--allow-host {a}" for a in others) or "--allow-host NAME"
    shown = f" (this machine's addresses: {', '.join(others)})" if others else ""
    return (
        f"quillo-mcp: warning: listening on {host or '0.0.0.0'}, not on loopback: anyone "
        "who can reach this port and has the token can run any program as this user, and "
        "the traffic (token included) is not encrypted; put a TLS proxy or an SSH tunnel "
        "in front\n"
        f"quillo-mcp: a request must name the server, in its Host header, by one of: "
        f"{', '.join(accepted)}; a client from another machine or container that uses any "
        f"other name or address{shown} is refused with HTTP 421 (Invalid Host header) "
        f"until it is given, e.g. {example}\n"
    )


def notice_vanished_peers(sock: socket.socket) -> None:
    """TCP keepalive and a user timeout on the listening socket `sock`, which
    Linux copies to every connection it accepts (see CONNECTION_LOSS_S)."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_KEEPALIVE, 1)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPIDLE, KEEPALIVE_IDLE_S)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPINTVL, KEEPALIVE_INTERVAL_S)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPCNT, KEEPALIVE_PROBES)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_USER_TIMEOUT, USER_TIMEOUT_S * 1000)


def _notice(options: HttpOptions, port: int, generated_token: bool) -> str:
    """What the server says on standard error once it listens: its address,
    a generated token, and the warning for an address beyond loopback."""
    notice = f"quillo-mcp: serving MCP at {_printed_url(options.host, port)}\n"
    if generated_token:
        notice += f"quillo-mcp: bearer token (generated for this run): {options.token}\n"
    if not is_loopback(options.host):
        notice += _beyond_loopback(options)
    return notice


def _ws_max_size() -> int:
    from .watch.stream import MAX_MESSAGE_BYTES

    return MAX_MESSAGE_BYTES


def _watch_page(
    options: HttpOptions,
    watched: tuple[SessionManager, Clients, str | None],
    names: list[str],
) -> Any:
    """The watch page for this server (watch.app.WatchPage)."""
    from .watch.app import WatchPage
    from .watch.board import WatchBoard
    from .watch.logins import Logins

    manager, clients, record_dir = watched
    board = WatchBoard(manager, clients, record_dir or options.record_dir)
    return WatchPage(board, Logins(options.token), frozenset(names))


def serve(
    server: MCPServer[Any],
    options: HttpOptions,
    max_clients: int,
    generated_token: bool,
    close_sessions: Callable[[], None],
    watched: tuple[SessionManager, Clients, str | None] | None = None,
) -> None:
    """Serves until SIGTERM, SIGINT or SIGHUP. Once the server has stopped,
    the signal goes to the handler that was there before (`main`'s: SystemExit
    for SIGTERM and SIGHUP, KeyboardInterrupt for SIGINT), as uvicorn does
    with the ones it sees itself.

    From the moment the address is printed, an exit signal only asks the
    server to stop, wherever it lands: one that came while uvicorn was still
    starting (before its own handlers) must not raise into the middle of
    building its event loop. Uvicorn then starts, finds it should stop, and
    stops as after any signal.

    `close_sessions` runs, on a thread of its own, as soon as the signal
    arrives: the children end then, not after uvicorn's wait for open
    connections (SHUTDOWN_GRACE_S), and a call still running gets its reply
    (interrupted) while its connection is open. It has ended when this returns.

    `watched`: the sessions, their clients and the server state's record
    directory, for the watch page (`options.watch`)."""
    import uvicorn
    from uvicorn.protocols.http.auto import AutoHTTPProtocol

    app: Any = server.streamable_http_app(
        streamable_http_path=PATH,
        session_idle_timeout=options.client_grace_s,
        max_sessions=max_clients,
        transport_security=transport_security(options),
        host=options.host,
    )
    names = _accepted_names(options)
    page = _watch_page(options, watched, names) if options.watch and watched else None
    if page is not None:
        from .watch.app import WatchAndMcp

        app = WatchAndMcp(app, page.app)
    admission = Admission(
        options.token,
        max_admitted=CONNECTIONS_PER_CLIENT * max_clients,
        on_refused=grace_renewer(server, options.client_grace_s),
        header_timeout_s=options.header_timeout_s,
        door=page.door if page is not None else None,
        max_watch=WATCH_CONNECTIONS,
    )
    config = uvicorn.Config(
        NamesChecked(app, names),
        host=options.host,
        port=options.port,
        log_level="warning",
        timeout_graceful_shutdown=SHUTDOWN_GRACE_S,
        # The admission bounds the connections served (uvicorn's limit would
        # count those without the token too).
        http=admission.protocol(AutoHTTPProtocol),  # type: ignore[arg-type]
        ws="auto" if page is not None else "none",
        ws_max_size=_ws_max_size(),
    )
    closer = threading.Thread(target=close_sessions, name="quillo_agent:exit")

    class Server(uvicorn.Server):
        def handle_exit(self, sig: int, frame: FrameType | None) -> None:
            super().handle_exit(sig, frame)
            if closer.ident is None:  # the first signal; a second one changes nothing here
                closer.start()

        async def shutdown(self, sockets: list[socket.socket] | None = None) -> None:
            admission.close()  # uvicorn waits only for the connections it serves
            if page is not None:
                page.board.close()
            await super().shutdown(sockets)

    userver = Server(config)
    received: list[int] = []

    def on_exit_signal(signum: int, frame: FrameType | None) -> None:
        if signum not in received:
            received.append(signum)
        userver.handle_exit(signum, frame)

    # Bound and listening before serving, so that the address printed is one
    # that accepts: a client that connects at once waits in the backlog while
    # uvicorn starts, instead of being refused.
    with config.bind_socket() as sock:
        notice_vanished_peers(sock)
        sock.listen(config.backlog)
        # While it serves, uvicorn puts its own handlers over SIGTERM and
        # SIGINT; after, it puts these back and raises what it caught again,
        # which lands here and is seen once.
        previous = {sig: signal.signal(sig, on_exit_signal) for sig in _EXIT_SIGNALS}
        try:
            # One write: whoever sees the address sees the token and the warning too.
            sys.stderr.write(_notice(options, sock.getsockname()[1], generated_token))
            sys.stderr.flush()
            userver.run(sockets=[sock])
        finally:
            for sig, handler in previous.items():
                signal.signal(sig, handler)
            if closer.ident is not None:
                closer.join()
    for signum in received:
        signal.raise_signal(signum)  # the handler that was there before decides
