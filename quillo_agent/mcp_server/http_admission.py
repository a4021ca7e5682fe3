"""Which TCP connections `quillo-mcp --http` lets through to uvicorn: those
that show the bearer token (or, for the watch page, a login's cookie), and
none for long before they do.

Uvicorn serves a connection from the moment it is accepted, sets no time
limit on a request's head, and counts every open connection against its
concurrency limit. So a process without the token could hold every slot by
connecting and sending nothing, or a header a second (slowloris), and every
token holder would get 503 for as long as it liked. Here a connection is
handed to uvicorn only once it has sent a whole request head (request line
and headers) that carries the token; until then it is not uvicorn's and
takes none of its slots. The bounds:

- `HEADER_TIMEOUT_S`: a connection that has not sent such a head this long
  after it was accepted is closed, however slowly it was sending one.
- `MAX_UNAUTHENTICATED_CONNECTIONS`: connections not yet let through, at
  most; one more closes the oldest of them. Holding connections keeps nobody
  out: a newcomer is at risk only from that many more arriving before its
  head is read, and what a client sent with its connection (any HTTP client
  sends its request at once) is read as the connection is accepted, before
  it counts.
- `MAX_HEAD_BYTES`: the longest request head read before the token is seen
  (h11's own bound on a head); a longer one gets 431 and the connection ends.
- A head without the token gets 401, as the SDK's bearer check answers it,
  and the connection ends: an unauthorised request never reaches uvicorn,
  where it could hold a slot with a body sent slowly.
- The watch page (`Door`): a request under `/watch` with a live login's
  cookie is let through as one with the token is, but counted apart: at
  most `max_watch` such connections are uvicorn's at once (one more gets
  503), and they take none of the token holders' slots. The
  only requests let through with neither are the page's public ones (the
  login page, its script and style sheet, the login POST: `Door.public`),
  and only once the whole request, body included (at most
  `MAX_PUBLIC_BODY_BYTES`, sized by Content-Length), has arrived within the
  same `HEADER_TIMEOUT_S`: uvicorn gets it complete, answers it at once and
  closes the connection (the answers say `Connection: close`). At most
  `MAX_PUBLIC_SERVED` such connections are uvicorn's at once, and they never
  count against the token holders' slots; one more gets 503.
- `max_admitted`: connections let through at once (uvicorn's, and so the
  token holders'; `mcp_http.CONNECTIONS_PER_CLIENT` per allowed client).
  One more with the token gets 503, and the MCP session it names is told
  (`on_refused`): a request refused for want of a slot is still a sign of
  its client's life.

A refused connection is answered, then half-closed, and what the client
still sends is read and dropped until it closes too or the head's time is
up: closing with unread data would reset the connection, and the client
could lose the answer. Once through, a connection is uvicorn's as before:
its keep-alive timeout, and every request checked again by the SDK.
"""

from __future__ import annotations

import asyncio
import hmac
import json
import logging
import os
import re
from collections.abc import Callable
from typing import Any, Protocol

__all__ = [
    "HEADER_TIMEOUT_S",
    "MAX_HEAD_BYTES",
    "MAX_PUBLIC_BODY_BYTES",
    "MAX_PUBLIC_SERVED",
    "MAX_UNAUTHENTICATED_CONNECTIONS",
    "Admission",
    "Door",
]

# Time from a connection's accept to a whole request head with the token:
# a client on the far side of the world sends it within a second; a
# connection still without one after this is not a client being slow.
HEADER_TIMEOUT_S = 5.0
# Connections accepted and not yet through. Each costs a descriptor and at
# most MAX_HEAD_BYTES; with the connections let through and the sessions'
# terminals, they stay well within the usual limit of 1,024 descriptors.
MAX_UNAUTHENTICATED_CONNECTIONS = 128
# h11's own bound on an incomplete head (its DEFAULT_MAX_INCOMPLETE_EVENT_SIZE).
MAX_HEAD_BYTES = 16 * 1024
# The body of a public request (the watch page's login form: a token of at
# most 1,024 characters and a CSRF value, form-encoded).
MAX_PUBLIC_BODY_BYTES = 4 * 1024
# Public requests (no token, no login) that uvicorn serves at once: each is
# whole when it gets there and is answered and closed at once.
MAX_PUBLIC_SERVED = 8

# The end of a request head: a blank line (h11 takes a bare line feed too).
_HEAD_END = re.compile(rb"\r?\n\r?\n")

_log = logging.getLogger(__name__)


def _response(status: str, body: bytes, content_type: bytes, *extra: bytes) -> bytes:
    head = [
        b"HTTP/1.1 " + status.encode("ascii"),
        b"content-type: " + content_type,
        b"content-length: " + str(len(body)).encode("ascii"),
        *extra,
        b"connection: close",
    ]
    return b"\r\n".join(head) + b"\r\n\r\n" + body


# As the SDK's RequireAuthMiddleware answers a request without the token.
_UNAUTHORISED = _response(
    "401 Unauthorized",
    json.dumps({"error": "invalid_token", "error_description": "Authentication required"}).encode(),
    b"application/json",
    b'www-authenticate: Bearer error="invalid_token", error_description="Authentication required"',
)
# As uvicorn answers beyond its concurrency limit.
_UNAVAILABLE = _response(
    "503 Service Unavailable", b"Service Unavailable", b"text/plain; charset=utf-8",
    b"retry-after: 1",
)
_TOO_LARGE = _response(
    "431 Request Header Fields Too Large", b"Request Header Fields Too Large",
    b"text/plain; charset=utf-8",
)
_BODY_TOO_LARGE = _response(
    "413 Content Too Large", b"Content Too Large", b"text/plain; charset=utf-8",
)
# A public request whose body length is not given by Content-Length.
_LENGTH_REQUIRED = _response(
    "411 Length Required", b"Length Required", b"text/plain; charset=utf-8",
)


class Door(Protocol):
    """What the watch page lets in without the bearer token."""

    def admits(self, method: str, path: str, cookie: str | None) -> bool:
        """A request of a live login (its Cookie header) to a path of the page."""
        ...

    def public(self, method: str, path: str) -> bool:
        """One of the page's public requests: the login page and its files,
        the login POST."""
        ...


class _Public:
    """The verdict on a public request: let through once `length` bytes of
    body have arrived after its head."""

    def __init__(self, length: int) -> None:
        self.length = length


class _Served:
    """Connections let through of one kind, until uvicorn closes them."""

    def __init__(self) -> None:
        self._transports: set[asyncio.BaseTransport] = set()

    def add(self, transport: asyncio.BaseTransport) -> None:
        self._transports.add(transport)

    def count(self) -> int:
        self._transports = {t for t in self._transports if not t.is_closing()}
        return len(self._transports)


# The verdict on a request of a login (its cookie): let through, counted as one.
_LOGGED_IN = object()

class Admission:
    """The gate of one server: its token, its bounds, the connections waiting.

    `protocol(served_by)` is what uvicorn's `Config(http=...)` takes: each
    connection gets a gate of its own, which builds `served_by` (uvicorn's
    protocol class) for it once it is let through. `on_refused(session_id)`
    is called on the event loop for a request with the token refused for
    want of a slot that names an MCP session."""

    def __init__(
        self,
        token: str,
        max_admitted: int,
        on_refused: Callable[[str], None],
        header_timeout_s: float = HEADER_TIMEOUT_S,
        max_unauthenticated: int = MAX_UNAUTHENTICATED_CONNECTIONS,
        door: Door | None = None,
        max_public: int = MAX_PUBLIC_SERVED,
        max_watch: int = 0,
    ) -> None:
        self._token = token.encode("ascii")
        self.max_admitted = max_admitted
        self._on_refused = on_refused
        self.header_timeout_s = header_timeout_s
        self.max_unauthenticated = max_unauthenticated
        self._door = door
        self.max_public = max_public
        self.max_watch = max_watch
        # Connections not yet through, oldest first (a dict keeps the order of entry).
        self._waiting: dict[_Gate, None] = {}
        # Public requests and logins' requests let through, until uvicorn
        # closes their connection.
        self._public = _Served()
        self._logged_in = _Served()
        self._closed = False

    def protocol(self, served_by: type[asyncio.Protocol]) -> Callable[..., asyncio.Protocol]:
        def gate(**uvicorn: Any) -> asyncio.Protocol:
            return _Gate(self, served_by, uvicorn)

        return gate

    def close(self) -> None:
        """Ends every connection not yet through, and any accepted from now on
        (the server is stopping: they would only keep it waiting)."""
        self._closed = True
        for gate in list(self._waiting):
            gate.drop()

    def _enter(self, gate: _Gate) -> None:
        while len(self._waiting) >= self.max_unauthenticated:
            oldest = next(iter(self._waiting))
            _log.debug("closed a connection without the token: %d others wait",
                       self.max_unauthenticated)
            oldest.drop()
        self._waiting[gate] = None

    def _leave(self, gate: _Gate) -> None:
        self._waiting.pop(gate, None)

    def _verdict(self, head: bytes, connections: int) -> bytes | _Public | object | None:
        """None to let the connection through (the token), `_LOGGED_IN` (a
        login's cookie), a `_Public` to let it through once its body is
        here, else the answer that refuses it."""
        fields = _fields(
            head,
            (b"authorization", b"mcp-session-id", b"cookie", b"content-length",
             b"transfer-encoding"),
        )
        public = self._public.count()
        logged_in = self._logged_in.count()
        admitted = connections - public - logged_in
        if not self._authorised(fields.get(b"authorization")):
            method, path = _request_line(head)
            door = self._door
            if door is None:
                return _UNAUTHORISED
            cookie = fields.get(b"cookie")
            if door.admits(method, path, cookie.decode("latin-1") if cookie is not None else None):
                return _UNAVAILABLE if logged_in >= self.max_watch else _LOGGED_IN
            if not door.public(method, path):
                return _UNAUTHORISED
            if public >= self.max_public:
                _log.warning("refused a public request: %d are served (the bound)", public)
                return _UNAVAILABLE
            length = fields.get(b"content-length", b"0")
            if b"transfer-encoding" in fields or not length.isdigit():
                return _LENGTH_REQUIRED
            if int(length) > MAX_PUBLIC_BODY_BYTES:
                return _BODY_TOO_LARGE
            return _Public(int(length))
        if admitted >= self.max_admitted:
            session = fields.get(b"mcp-session-id")
            _log.warning("refused a request with the token: %d connections are open (the "
                         "bound)", self.max_admitted)
            if session:
                self._on_refused(session.decode("latin-1"))
            return _UNAVAILABLE
        return None

    def _authorised(self, value: bytes | None) -> bool:
        # As the SDK's BearerAuthBackend reads the header: "Bearer " in any
        # case, then the token, which our verifier compares whole.
        if value is None or value[:7].lower() != b"bearer ":
            return False
        return hmac.compare_digest(value[7:], self._token)


class _Gate(asyncio.Protocol):
    """One connection until it is let through (then uvicorn's protocol takes
    the transport over) or refused."""

    def __init__(
        self, admission: Admission, served_by: type[asyncio.Protocol], uvicorn: dict[str, Any]
    ) -> None:
        self._admission = admission
        self._served_by = served_by
        self._uvicorn = uvicorn
        self._transport: asyncio.Transport | None = None
        self._head = bytearray()
        self._timer: asyncio.TimerHandle | None = None
        self._through = False
        self._answered = False  # refused: what the client still sends is dropped
        self._body_end: int | None = None  # a public request: its end, once known

    def connection_made(self, transport: asyncio.BaseTransport) -> None:
        assert isinstance(transport, asyncio.Transport)
        self._transport = transport
        if self._admission._closed:
            transport.abort()
            return
        self._timer = asyncio.get_running_loop().call_later(
            self._admission.header_timeout_s, self.drop
        )
        sent = _already_sent(transport)
        if sent:
            self.data_received(sent)
        if not self._through:
            self._admission._enter(self)

    def data_received(self, data: bytes) -> None:
        if self._answered:
            return
        self._head += data
        if self._body_end is not None:
            if len(self._head) >= self._body_end:
                self._let_through(self._admission._public)
            return
        found = _HEAD_END.search(self._head)
        if found is None or found.end() > MAX_HEAD_BYTES:
            if len(self._head) > MAX_HEAD_BYTES:
                self._refuse(_TOO_LARGE)
            return
        connections = self._uvicorn["server_state"].connections
        verdict = self._admission._verdict(bytes(self._head[: found.end()]), len(connections))
        if verdict is None:
            self._let_through()
        elif verdict is _LOGGED_IN:
            self._let_through(self._admission._logged_in)
        elif isinstance(verdict, _Public):
            # Whole before it is uvicorn's: a body sent slowly holds no slot.
            self._body_end = found.end() + verdict.length
            if len(self._head) >= self._body_end:
                self._let_through(self._admission._public)
        else:
            assert isinstance(verdict, bytes)
            self._refuse(verdict)

    def eof_received(self) -> bool | None:
        return None  # the transport closes: no head will come now

    def connection_lost(self, exc: Exception | None) -> None:
        self._stop_timer()
        self._admission._leave(self)

    def drop(self) -> None:
        """Ends the connection now (its time is up, or younger ones need the room)."""
        self._stop_timer()
        self._admission._leave(self)
        if self._transport is not None:
            self._transport.abort()

    def _let_through(self, kind: _Served | None = None) -> None:
        """Hands the connection to uvicorn; `kind`: counted apart from the
        token holders' (a public request's, a login's)."""
        transport = self._transport
        assert transport is not None
        self._stop_timer()
        self._admission._leave(self)
        self._through = True
        if kind is not None:
            kind.add(transport)
        served = self._served_by(**self._uvicorn)
        transport.set_protocol(served)
        served.connection_made(transport)
        served.data_received(bytes(self._head))
        self._head.clear()

    def _refuse(self, answer: bytes) -> None:
        transport = self._transport
        assert transport is not None
        self._answered = True
        self._head.clear()
        transport.write(answer)
        if transport.can_write_eof():
            try:
                transport.write_eof()
            except OSError:
                # The client is gone already (it sent its request and closed):
                # nothing is left to half-close.
                transport.abort()

    def _stop_timer(self) -> None:
        if self._timer is not None:
            self._timer.cancel()
            self._timer = None


def _already_sent(transport: asyncio.Transport) -> bytes:
    """What the client sent with its connection, read as it is accepted.

    asyncio reads a new connection only from the next turn of its loop on;
    by then a burst of other connections could have pushed this one out of
    the waiting room. A plain TCP socket (no TLS here) is read directly, as
    asyncio would, without blocking."""
    if transport.get_extra_info("sslcontext") is not None:
        return b""
    sock = transport.get_extra_info("socket")
    if sock is None:
        return b""
    try:
        return os.read(sock.fileno(), MAX_HEAD_BYTES + 1)
    except OSError:
        return b""  # nothing yet, or an error the transport meets on its own read


def _request_line(head: bytes) -> tuple[str, str]:
    """The method and the path (the target without its query) of a request
    head, as sent: nothing is decoded, so a path the door knows is exactly
    the one the application routes."""
    line = head.split(b"\n", 1)[0].rstrip(b"\r").decode("latin-1")
    method, _, rest = line.partition(" ")
    target = rest.rpartition(" ")[0] if rest.count(" ") else rest
    return method, target.partition("?")[0]


def _fields(head: bytes, names: tuple[bytes, ...]) -> dict[bytes, bytes]:
    """The first value of each header in `names` (lower case) in a request head."""
    found: dict[bytes, bytes] = {}
    for line in head.split(b"\n")[1:]:
        name, colon, value = line.rstrip(b"\r").partition(b":")
        name = name.lower()
        if colon and name in names and name not in found:
            found[name] = value.strip(b" \t")
    return found
