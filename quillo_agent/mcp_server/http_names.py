"""The Host and Origin headers of a request to `quillo-mcp --http`, compared whole.

A request must name the server, in its Host header and in the Origin a
browser sends, by one of the names it accepts, with any port or none: that
is what keeps a page that rebinds its own name to 127.0.0.1 out. The SDK's
DNS-rebinding check takes "NAME:*" for "NAME with any port" but tests it as a
prefix, so "http://127.0.0.1:8000.evil.example" (an origin of evil.example)
passes for "http://127.0.0.1:*". `NamesChecked` stands in front of the SDK's
app and splits each header into its parts: scheme (Origin: http or https),
a name that must be one of the accepted ones exactly, and a port that is a
number from 1 to 65535, or none. Anything else in the header refuses the
request: 421 for the Host, 403 for the Origin, with the SDK's own answers.
The SDK's check stays behind it and lets through all this lets through.
"""

from __future__ import annotations

import re
from collections.abc import Iterable

from starlette.datastructures import Headers
from starlette.responses import Response
from starlette.types import ASGIApp, Receive, Scope, Send

__all__ = ["NamesChecked", "names_the_server"]

_PORT = re.compile(r"[0-9]{1,5}")


class NamesChecked:
    """ASGI middleware: HTTP requests whose Host and Origin name the server
    by one of `names` (e.g. "127.0.0.1", "localhost", "[::1]") go on to `app`."""

    def __init__(self, app: ASGIApp, names: Iterable[str]) -> None:
        self._app = app
        self._names = frozenset(names)

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] == "websocket":
            # The watch page's socket: its Origin is checked by the page (its own only).
            if not names_the_server(Headers(scope=scope).get("host"), self._names):
                await send({"type": "websocket.close", "code": 1008})  # HTTP 403
                return
        if scope["type"] == "http":
            headers = Headers(scope=scope)
            if not names_the_server(headers.get("host"), self._names):
                await Response("Invalid Host header", status_code=421)(scope, receive, send)
                return
            origin = headers.get("origin")
            # Absent (or empty) for a request that is not a browser's cross-origin one.
            if origin and not _origin_names_the_server(origin, self._names):
                await Response("Invalid Origin header", status_code=403)(scope, receive, send)
                return
        await self._app(scope, receive, send)


def names_the_server(authority: str | None, names: frozenset[str]) -> bool:
    """Whether `authority` ("name", "name:port", "[v6]:port") is one of `names`
    with a valid port or none."""
    if not authority:
        return False
    if authority.startswith("["):
        end = authority.find("]") + 1
        if end == 0:
            return False
        name, rest = authority[:end], authority[end:]
    else:
        name, colon, port = authority.partition(":")
        rest = colon + port
    if rest and not (rest[0] == ":" and _PORT.fullmatch(rest[1:]) and 0 < int(rest[1:]) <= 65535):
        return False
    return name in names


def _origin_names_the_server(origin: str, names: frozenset[str]) -> bool:
    scheme, separator, authority = origin.partition("://")
    return scheme in ("http", "https") and bool(separator) and names_the_server(authority, names)
