"""The watch page of `quillo-mcp --http`, at `/watch`: a person watches any
session's terminal live, takes its keyboard over and hands it back.

Routes (everything else under /watch is 404):

| request | needs | what |
|---|---|---|
| GET /watch | nothing (public) | the page (no session content), and the login form's CSRF cookie |
| GET /watch/static/watch.js, watch.css | nothing (public) | its script and style sheet |
| POST /watch/login | the token, the login form's CSRF value | a login: its cookie |
| POST /watch/logout | login, CSRF | ends the login (and its holds) |
| GET /watch/api/state | login | the person, the CSRF token, sessions, recordings |
| POST /watch/api/sessions/{id}/take | login, CSRF | takes the keyboard |
| POST /watch/api/sessions/{id}/hand-back | login, CSRF | hands it back |
| GET /watch/api/recordings/{name} | login | a recording, as an attachment |
| WebSocket /watch/ws | login, own Origin | the live view and the keys (`watch.stream`) |

"login" is a live login's cookie (`watch.logins`): without one, or with a
forged or expired one, a request gets 401 and nothing else. "CSRF" is the
login's CSRF token in an `X-CSRF-Token` header: without it, or with another,
a POST gets 403 and changes nothing. A POST or WebSocket whose Origin is
another site's (not this server's own origin: the scheme and the Host the
request names) gets 403, a WebSocket without an Origin too. The Host header
is checked as for /mcp (`http_names`). The connection gate
(`http_admission`) lets a request under /watch through with a login's cookie
as it lets one through with the bearer token, and the public ones only
whole; this application checks again, as every request on a kept-alive
connection is not the gate's.

Every answer carries the page's Content-Security-Policy (its own script and
styles only, nothing from elsewhere, no frames), `X-Content-Type-Options:
nosniff`, `Referrer-Policy: no-referrer` and `Cache-Control: no-store`; the
public ones also `Connection: close`.
"""

from __future__ import annotations

import json
import re
from importlib import resources
from typing import Any
from urllib.parse import quote

from starlette.applications import Starlette
from starlette.requests import ClientDisconnect, Request
from starlette.responses import JSONResponse, Response, StreamingResponse
from starlette.routing import Route, WebSocketRoute
from starlette.types import ASGIApp, Message, Receive, Scope, Send
from starlette.websockets import WebSocket

from ...sessions.errors import KeyboardHeld, SessionClosed, SessionError
from ..http_admission import MAX_PUBLIC_BODY_BYTES
from ..http_names import names_the_server
from .board import UnknownSession, WatchBoard
from .logins import (
    COOKIE,
    LOGIN_CSRF_COOKIE,
    LOGIN_CSRF_LIFETIME_S,
    Login,
    Logins,
    cookie_value,
    new_login_csrf,
    same_secret,
    well_formed,
)
from .recordings import open_recording
from .stream import serve_page

__all__ = ["CSP", "PATH", "WatchDoor", "WatchPage", "is_watch_path"]

PATH = "/watch"
CSP = (
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "img-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'"
)
_SECURITY_HEADERS = {
    "content-security-policy": CSP,
    "x-content-type-options": "nosniff",
    "referrer-policy": "no-referrer",
    "cache-control": "no-store",
    "x-frame-options": "DENY",
}
# The requests served without a login, exactly as sent (see http_admission).
_PUBLIC = frozenset(
    {
        ("GET", PATH),
        ("GET", PATH + "/"),
        ("GET", PATH + "/static/watch.js"),
        ("GET", PATH + "/static/watch.css"),
        ("POST", PATH + "/login"),
    }
)
_STATIC = {"watch.js": "text/javascript; charset=utf-8", "watch.css": "text/css; charset=utf-8"}
_CSRF_HEADER = "x-csrf-token"
_SESSION_ID = re.compile(r"s[0-9]{1,18}")
# A login's body, whoever sends it: the gate's bound on a public request's.
_MAX_LOGIN_BODY = MAX_PUBLIC_BODY_BYTES


def is_watch_path(path: str) -> bool:
    return path == PATH or path.startswith(PATH + "/")


def _asset(name: str) -> bytes:
    return resources.files(__package__).joinpath("static", name).read_bytes()


def _nothing(status: int, message: str) -> JSONResponse:
    """An answer that says what is wrong and holds nothing of any session."""
    return JSONResponse({"error": message}, status_code=status)


async def _bounded_body(request: Request, most: int) -> bytes | None:
    """The request's body, or None past `most` bytes (read no further); an
    empty one where the client left before sending it all."""
    body = bytearray()
    try:
        async for chunk in request.stream():
            body += chunk
            if len(body) > most:
                return None
    except ClientDisconnect:
        return b""  # nobody will read the answer
    return bytes(body)


def own_origin(origin: str | None, host: str | None) -> bool:
    """Whether `origin` is this server's own origin as the request names it:
    http or https, and exactly the authority in its Host header."""
    if not origin or not host:
        return False
    scheme, separator, authority = origin.partition("://")
    return (
        separator == "://"
        and scheme in ("http", "https")
        and authority.lower() == host.lower()
    )


class WatchDoor:
    """What the connection gate lets in for the page (`http_admission.Door`)."""

    def __init__(self, logins: Logins) -> None:
        self._logins = logins

    def admits(self, method: str, path: str, cookie: str | None) -> bool:
        return is_watch_path(path) and self._logins.find(cookie_value(cookie, COOKIE)) is not None

    def public(self, method: str, path: str) -> bool:
        return (method, path) in _PUBLIC


class WatchPage:
    """The page's application and its state: `app` is ASGI, for requests
    whose path is under /watch (`is_watch_path`)."""

    def __init__(self, board: WatchBoard, logins: Logins, names: frozenset[str]) -> None:
        self.board = board
        self.logins = logins
        self.names = names
        logins.on_end = board.login_ended
        self.door = WatchDoor(logins)
        self._page = _asset("watch.html").decode("utf-8")
        self._static = {name: _asset(name) for name in _STATIC}
        routes = [
            Route(PATH, self.page, methods=["GET"]),
            Route(PATH + "/", self.page, methods=["GET"]),
            Route(PATH + "/static/{name}", self.static, methods=["GET"]),
            Route(PATH + "/login", self.login, methods=["POST"]),
            Route(PATH + "/logout", self.logout, methods=["POST"]),
            Route(PATH + "/api/state", self.state, methods=["GET"]),
            Route(PATH + "/api/sessions/{sid}/take", self.take, methods=["POST"]),
            Route(PATH + "/api/sessions/{sid}/hand-back", self.hand_back, methods=["POST"]),
            Route(PATH + "/api/recordings/{name}", self.recording, methods=["GET"]),
            WebSocketRoute(PATH + "/ws", self.websocket),
        ]
        self.app: ASGIApp = _Secured(Starlette(routes=routes))

    # ---- public

    async def page(self, request: Request) -> Response:
        csrf = request.cookies.get(LOGIN_CSRF_COOKIE)
        if not well_formed(csrf):
            csrf = new_login_csrf()
        assert csrf is not None
        response = Response(
            self._page.replace("{{login_csrf}}", csrf),
            media_type="text/html; charset=utf-8"
        )
        self._cookie(response, request, LOGIN_CSRF_COOKIE, csrf, LOGIN_CSRF_LIFETIME_S)
        return response

    async def static(self, request: Request) -> Response:
        name = request.path_params["name"]
        if name not in _STATIC:
            return _nothing(404, "not found")
        return Response(self._static[name], media_type=_STATIC[name])

    async def login(self, request: Request) -> Response:
        """The token, from the page's form: a login's cookie, or 401 and nothing."""
        refused = self._foreign(request)
        if refused is not None:
            return refused
        if request.headers.get("content-type", "").split(";")[0].strip() != "application/json":
            return _nothing(415, "send the login as application/json")
        body = await _bounded_body(request, _MAX_LOGIN_BODY)
        if body is None:
            return _nothing(413, f"a login is at most {_MAX_LOGIN_BODY:,} bytes")
        try:
            given = json.loads(body)
        except ValueError:
            given = None
        if not isinstance(given, dict):
            return _nothing(400, "send {\"token\": ..., \"csrf\": ...}")
        csrf, token = given.get("csrf"), given.get("token")
        expected = request.cookies.get(LOGIN_CSRF_COOKIE)
        if not isinstance(csrf, str) or not well_formed(expected) or not same_secret(csrf, expected):
            return _nothing(403, "the login form is stale: load the page again")
        if not isinstance(token, str) or not self.logins.token_matches(token):
            return _nothing(401, "wrong token")
        value, login = self.logins.start()
        response = JSONResponse({"person": login.person})
        self._cookie(response, request, COOKIE, value, self.logins.lifetime_s)
        response.delete_cookie(LOGIN_CSRF_COOKIE, path=PATH, httponly=True, samesite="strict")
        return response

    # ---- with a login

    def _login(self, request: Request) -> Login | None:
        return self.logins.find(request.cookies.get(COOKIE))

    def _foreign(self, request: Request) -> Response | None:
        """403 for a request from another site's page (its Origin)."""
        origin = request.headers.get("origin")
        if origin is not None and not own_origin(origin, request.headers.get("host")):
            return _nothing(403, "a request from another site")
        return None

    def _changing(self, request: Request) -> Login | Response:
        """The login of a POST that changes something, with its CSRF token."""
        login = self._login(request)
        if login is None:
            return _nothing(401, "log in first")
        refused = self._foreign(request)
        if refused is not None:
            return refused
        if not login.csrf_matches(request.headers.get(_CSRF_HEADER)):
            return _nothing(403, "missing or wrong CSRF token")
        return login

    async def logout(self, request: Request) -> Response:
        login = self._changing(request)
        if isinstance(login, Response):
            return login
        self.logins.end(request.cookies.get(COOKIE))
        response = JSONResponse({"logged_out": True})
        response.delete_cookie(COOKIE, path=PATH, httponly=True, samesite="strict")
        return response

    async def state(self, request: Request) -> Response:
        login = self._login(request)
        if login is None:
            return _nothing(401, "log in first")
        return JSONResponse(
            {
                "person": login.person,
                "csrf": login.csrf,
                "expires_in_s": self.logins.seconds_left(login),
                **self.board.listing(),
            }
        )

    async def take(self, request: Request) -> Response:
        return self._keyboard(request, take=True)

    async def hand_back(self, request: Request) -> Response:
        return self._keyboard(request, take=False)

    def _keyboard(self, request: Request, take: bool) -> Response:
        login = self._changing(request)
        if isinstance(login, Response):
            return login
        sid = request.path_params["sid"]
        if not _SESSION_ID.fullmatch(sid):
            return _nothing(404, "no such session")
        try:
            if take:
                hold = self.board.take(sid, login)
            else:
                ended = self.board.hand_back(sid, login)
                return JSONResponse({"session": sid, "keyboard": None, "was_held": ended is not None})
        except UnknownSession:
            return _nothing(404, f"no session {sid}")
        except KeyboardHeld as e:
            return _nothing(409, str(e))
        except SessionClosed:
            return _nothing(410, f"{sid} is closed")
        except SessionError as e:
            return _nothing(409, str(e))
        return JSONResponse({"session": sid, "keyboard": hold.holder, "since": hold.since_iso()})

    async def recording(self, request: Request) -> Response:
        if self._login(request) is None:
            return _nothing(401, "log in first")
        name = request.path_params["name"]
        opened = open_recording(self.board.record_dir, name)
        if opened is None:
            return _nothing(404, "no such recording")
        ascii_name = re.sub(r"[^A-Za-z0-9._-]", "_", name)
        return StreamingResponse(
            opened.chunks(),
            media_type="application/x-asciicast",
            headers={
                "content-disposition": f"attachment; filename=\"{ascii_name}\"; "
                f"filename*=UTF-8''{quote(name, safe='')}",
                "content-length": str(opened.size),
            },
        )

    async def websocket(self, ws: WebSocket) -> None:
        if not names_the_server(ws.headers.get("host"), self.names) or not own_origin(
            ws.headers.get("origin"), ws.headers.get("host")
        ):
            await ws.close(1008, "a WebSocket from another origin")  # HTTP 403 before accept
            return
        login = self.logins.find(ws.cookies.get(COOKIE))
        if login is None:
            await ws.close(1008, "log in first")
            return
        await serve_page(ws, self.board, self.logins, login)

    def _cookie(
        self, response: Response, request: Request, name: str, value: str, max_age: float
    ) -> None:
        secure = request.url.scheme == "https" or request.headers.get(
            "origin", ""
        ).startswith("https://")
        response.set_cookie(
            name,
            value,
            max_age=int(max_age),
            path=PATH,
            httponly=True,
            samesite="strict",
            secure=secure,
        )


class _Secured:
    """Puts the page's security headers on every HTTP answer under /watch,
    and `Connection: close` on the answers to public requests (the gate let
    them through without a login: their connection is not kept)."""

    def __init__(self, app: ASGIApp) -> None:
        self._app = app

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] != "http":
            await self._app(scope, receive, send)
            return
        extra = dict(_SECURITY_HEADERS)
        if (scope["method"], scope.get("raw_path", b"").decode("latin-1")) in _PUBLIC:
            extra["connection"] = "close"

        async def secured(message: Message) -> None:
            if message["type"] == "http.response.start":
                headers: list[Any] = [
                    (k, v)
                    for k, v in message.get("headers", [])
                    if k.decode("latin-1").lower() not in extra
                ]
                headers += [(k.encode(), v.encode()) for k, v in extra.items()]
                message = {**message, "headers": headers}
            await send(message)

        await self._app(scope, receive, secured)


class WatchAndMcp:
    """The server's ASGI application: /watch to the page, the rest (and the
    lifespan) to the SDK's."""

    def __init__(self, mcp: ASGIApp, watch: ASGIApp) -> None:
        self._mcp = mcp
        self._watch = watch

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] in ("http", "websocket") and is_watch_path(scope["path"]):
            await self._watch(scope, receive, send)
        else:
            await self._mcp(scope, receive, send)
