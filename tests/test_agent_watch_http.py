"""The watch page of a real `quillo-mcp --http`, over plain HTTP and
WebSockets (no browser): the page and its files are public and hold no
session content; everything else needs a login, which needs the token;
a POST without the login's CSRF token changes nothing; a WebSocket from
another origin is refused; the answers carry the page's security headers;
the gate lets a public request through only whole; recordings are served
as attachments and nothing beside them."""

from __future__ import annotations

import asyncio
import json
import re
import secrets

import pytest

from agent_calls import call, run

pytest.importorskip("mcp", reason="the mcp extra (in requirements-dev.txt)")
websockets = pytest.importorskip("websockets", reason="the mcp extra (in pyproject.toml)")
import httpx2  # noqa: E402
from websockets.asyncio.client import connect  # noqa: E402
from websockets.exceptions import InvalidStatus  # noqa: E402

from test_agent_mcp_http import SERVER, TOKEN, client, http_server  # noqa: E402

pytestmark = pytest.mark.skipif(SERVER is None, reason="quillo-mcp is not installed beside python")

CSP = (
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "img-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'"
)
SECRET = "SECRET" + "MARK"  # printed by a session; never in an answer without a login


def base(server) -> str:
    return server.url.removesuffix("/mcp")


def host(server) -> str:
    return base(server).removeprefix("http://")


def browser(**headers: str) -> httpx2.AsyncClient:
    """An HTTP client that keeps cookies, as a browser does."""
    return httpx2.AsyncClient(headers=headers, timeout=httpx2.Timeout(30))


async def log_in(http: httpx2.AsyncClient, server) -> str:
    """Logs `http` in with the token; returns the login's CSRF token."""
    page = await http.get(base(server) + "/watch")
    (login_csrf,) = re.findall(r'name="quillo-login-csrf" content="([^"]+)"', page.text)
    r = await http.post(base(server) + "/watch/login", json={"token": TOKEN, "csrf": login_csrf})
    assert r.status_code == 200, r.text
    state = await http.get(base(server) + "/watch/api/state")
    assert state.status_code == 200
    return state.json()["csrf"]


async def started_secret(c) -> str:
    sid = (await call(c, "start", profile="sh"))["session"]
    assert SECRET in (await call(c, "send", session=sid, input=f"echo {SECRET}"))["text"]
    return sid


@pytest.mark.parametrize(
    "path, kind",
    [("/watch", "text/html"), ("/watch/static/watch.js", "text/javascript"),
     ("/watch/static/watch.css", "text/css")],
    ids=["page", "script", "style-sheet"],
)
def test_the_page_and_its_files_are_public_and_hold_no_session(path, kind, tmp_path):
    with http_server(tmp_path) as server:
        async def main() -> None:
            async with client(server.url) as c:
                sid = await started_secret(c)
                async with browser() as http:
                    r = await http.get(base(server) + path)
                assert r.status_code == 200 and r.headers["content-type"].startswith(kind)
                assert r.headers["content-security-policy"] == CSP
                assert r.headers["x-content-type-options"] == "nosniff"
                assert r.headers["referrer-policy"] == "no-referrer"
                assert r.headers["cache-control"] == "no-store"
                assert r.headers["connection"] == "close"
                assert SECRET not in r.text and f">{sid}<" not in r.text

        run(main())


# The data of the page, each as an unauthenticated browser would ask for it.
DATA = [
    pytest.param("GET", "/watch/api/state", id="state"),
    pytest.param("POST", "/watch/api/sessions/s1/take", id="take"),
    pytest.param("POST", "/watch/api/sessions/s1/hand-back", id="hand-back"),
    pytest.param("GET", "/watch/api/recordings/s1.cast", id="recording"),
    pytest.param("POST", "/watch/logout", id="logout"),
    pytest.param("GET", "/watch/ws", id="websocket-path"),
]
COOKIES = [
    pytest.param(None, id="no-cookie"),
    pytest.param(secrets.token_urlsafe(32), id="forged"),
    pytest.param("../../etc/passwd", id="malformed"),
]


@pytest.mark.parametrize("cookie", COOKIES)
def test_without_a_login_the_data_gets_401_and_nothing_else(cookie, tmp_path):
    with http_server(tmp_path) as server:
        async def main() -> None:
            async with client(server.url) as c:
                sid = await started_secret(c)
                headers = {"Cookie": f"quillo_watch={cookie}"} if cookie else {}
                async with browser(**headers) as http:
                    for method, path in [p.values for p in DATA]:
                        r = await http.request(method, base(server) + path)
                        assert r.status_code == 401, (path, r.status_code, r.text)
                        assert SECRET not in r.text and sid not in r.text, (path, r.text)
                    # Nor does the bearer token stand for a login.
                    r = await http.get(base(server) + "/watch/api/state",
                                       headers={"Authorization": f"Bearer {TOKEN}"})
                    assert r.status_code == 401 and SECRET not in r.text
                    # A WebSocket: refused at its handshake.
                    with pytest.raises(InvalidStatus) as refused:
                        async with connect(f"ws://{host(server)}/watch/ws",
                                           origin=base(server), additional_headers=headers):
                            pass
                    assert refused.value.response.status_code == 401
                    assert SECRET.encode() not in refused.value.response.body
                assert (await call(c, "status", session=sid))["keyboard"] is None

        run(main())


@pytest.mark.parametrize(
    "body, status",
    [
        pytest.param({"token": "wrong-token-0123456789abcdef"}, 401, id="wrong-token"),
        pytest.param({"token": TOKEN + "x"}, 401, id="longer-token"),
        pytest.param({"token": TOKEN, "csrf": "x" * 43}, 403, id="wrong-login-csrf"),
        pytest.param({"token": TOKEN, "csrf": None}, 403, id="no-login-csrf"),
    ],
)
def test_a_failed_login_gives_no_cookie(body, status, tmp_path):
    with http_server(tmp_path) as server:
        async def main() -> None:
            async with browser() as http:
                page = await http.get(base(server) + "/watch")
                (login_csrf,) = re.findall(r'content="([^"]+)"', page.text.split("csrf")[1])
                given = {"csrf": login_csrf, **body}
                r = await http.post(base(server) + "/watch/login", json=given)
                assert r.status_code == status, r.text
                assert "quillo_watch" not in r.headers.get("set-cookie", "")
                assert "quillo_watch" not in http.cookies
                assert (await http.get(base(server) + "/watch/api/state")).status_code == 401
                if status == 401:
                    assert r.json() == {"error": "wrong token"}

        run(main())


def test_a_login_gives_a_cookie_scripts_cannot_read_nor_other_sites_send(tmp_path):
    with http_server(tmp_path) as server:
        async def main() -> None:
            async with browser() as http:
                page = await http.get(base(server) + "/watch")
                (login_csrf,) = re.findall(r'name="quillo-login-csrf" content="([^"]+)"', page.text)
                # A form post (not JSON) is not taken: no site's form can log a browser in.
                r = await http.post(base(server) + "/watch/login",
                                    data={"token": TOKEN, "csrf": login_csrf})
                assert r.status_code == 415 and "quillo_watch" not in http.cookies
                r = await http.post(base(server) + "/watch/login",
                                    json={"token": TOKEN, "csrf": login_csrf})
                cookie = next(c for c in r.headers.get_list("set-cookie")
                              if c.startswith("quillo_watch="))
                value = cookie.split(";")[0].split("=", 1)[1]
                assert len(value) == 43 and TOKEN not in cookie
                attributes = {a.strip().lower() for a in cookie.split(";")[1:]}
                assert {"httponly", "samesite=strict", "path=/watch",
                        "max-age=43200"} <= attributes, attributes
                state = (await http.get(base(server) + "/watch/api/state")).json()
                assert state["person"] == "person 1" and 43100 < state["expires_in_s"] <= 43200
                # A log out ends the login for good.
                r = await http.post(base(server) + "/watch/logout",
                                    headers={"X-CSRF-Token": state["csrf"]})
                assert r.status_code == 200
                async with browser(Cookie=f"quillo_watch={value}") as replay:
                    assert (await replay.get(base(server) + "/watch/api/state")).status_code == 401

        run(main())


# (the headers a POST carries besides the login's cookie, its status)
POSTS = [
    pytest.param(lambda csrf, server: {}, 403, id="no-csrf-token"),
    pytest.param(lambda csrf, server: {"X-CSRF-Token": "x" * 43}, 403, id="wrong-csrf-token"),
    pytest.param(lambda csrf, server: {"X-CSRF-Token": csrf, "Origin": "http://evil.example"},
                 403, id="foreign-origin"),
    pytest.param(lambda csrf, server: {"X-CSRF-Token": csrf, "Origin": base(server)}, 200,
                 id="csrf-token-and-own-origin"),
    pytest.param(lambda csrf, server: {"X-CSRF-Token": csrf}, 200, id="csrf-token-no-origin"),
]


@pytest.mark.parametrize("headers, status", POSTS)
def test_a_post_without_the_csrf_token_changes_nothing(headers, status, tmp_path):
    with http_server(tmp_path) as server:
        async def main() -> None:
            async with client(server.url) as c:
                sid = await started_secret(c)
                async with browser() as http:
                    csrf = await log_in(http, server)
                    given = headers(csrf, server)
                    for path in (f"/watch/api/sessions/{sid}/take", "/watch/logout"):
                        r = await http.post(base(server) + path, headers=given)
                        assert r.status_code == status, (path, r.text)
                        if path.endswith("/take"):
                            held = (await call(c, "status", session=sid))["keyboard"]
                            assert held == ("person 1" if status == 200 else None)
                    still = (await http.get(base(server) + "/watch/api/state")).status_code
                    assert still == (401 if status == 200 else 200)  # logged out, or not

        run(main())


def test_the_keyboard_of_an_unknown_or_anothers_session_is_not_given(tmp_path):
    with http_server(tmp_path) as server:
        async def main() -> None:
            async with client(server.url) as c:
                sid = await started_secret(c)
                async with browser() as one, browser() as two:
                    first, second = await log_in(one, server), await log_in(two, server)
                    take = f"/watch/api/sessions/{sid}/take"
                    r = await one.post(base(server) + "/watch/api/sessions/s99/take",
                                       headers={"X-CSRF-Token": first})
                    assert r.status_code == 404
                    assert (await one.post(base(server) + take,
                                           headers={"X-CSRF-Token": first})).status_code == 200
                    # Another person's login: neither its take nor its hand back passes.
                    for path in (take, f"/watch/api/sessions/{sid}/hand-back"):
                        r = await two.post(base(server) + path, headers={"X-CSRF-Token": second})
                        assert r.status_code == 409 and "person 1 holds the keyboard" in r.text
                    # One login's CSRF token is not another's.
                    r = await two.post(base(server) + f"/watch/api/sessions/{sid}/hand-back",
                                       headers={"X-CSRF-Token": first})
                    assert r.status_code == 403
                    assert (await call(c, "status", session=sid))["keyboard"] == "person 1"

        run(main())


@pytest.mark.parametrize(
    "origin, status",
    [("http://evil.example", 403), ("http://127.0.0.1:1", 403), ("null", 403), (None, 403),
     ("own", 101)],
    ids=["another-site", "another-port", "null", "no-origin", "own"],
)
def test_a_websocket_from_another_origin_is_refused(origin, status, tmp_path):
    with http_server(tmp_path) as server:
        async def main() -> None:
            async with client(server.url) as c:
                await started_secret(c)
                async with browser() as http:
                    await log_in(http, server)
                    cookie = f"quillo_watch={http.cookies['quillo_watch']}"
                given = base(server) if origin == "own" else origin
                opening = connect(f"ws://{host(server)}/watch/ws", origin=given,
                                  additional_headers={"Cookie": cookie})
                if status != 101:
                    with pytest.raises(InvalidStatus) as refused:
                        async with opening:
                            pass
                    assert refused.value.response.status_code == status
                    assert SECRET.encode() not in refused.value.response.body
                    return
                async with opening as ws:
                    hello = json.loads(await ws.recv())
                    listed = json.loads(await ws.recv())
                    assert hello == {"type": "hello", "person": "person 1"}
                    assert listed["type"] == "sessions" and listed["sessions"][0]["id"] == "s1"

        run(main())


def test_a_public_request_reaches_the_server_only_whole(tmp_path):
    from quillo_agent.mcp_server.http_admission import MAX_PUBLIC_BODY_BYTES

    with http_server(tmp_path, "--header-timeout-s", "1") as server:
        address = host(server).split(":")
        port = int(address[1])

        async def exchange(request: bytes) -> bytes:
            reader, writer = await asyncio.open_connection("127.0.0.1", port)
            writer.write(request)
            await writer.drain()
            answer = await asyncio.wait_for(reader.read(), 30)
            writer.close()
            return answer

        def login(length: int, body: bytes) -> bytes:
            return (b"POST /watch/login HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                    b"Content-Type: application/json\r\nContent-Length: "
                    + str(length).encode() + b"\r\n\r\n" + body)

        async def main() -> None:
            # A body that never arrives whole: closed at the head's time, unanswered.
            assert await exchange(login(100, b'{"token": ')) == b""
            # A body over the bound: refused before any of it is read; at the bound, read.
            too_large = await exchange(login(MAX_PUBLIC_BODY_BYTES + 1, b""))
            assert too_large.startswith(b"HTTP/1.1 413")
            at_bound = await exchange(login(MAX_PUBLIC_BODY_BYTES, b" " * MAX_PUBLIC_BODY_BYTES))
            assert at_bound.startswith(b"HTTP/1.1 400"), at_bound[:40]  # read whole: no JSON in it
            # Chunked: no length to wait for.
            chunked = await exchange(b"POST /watch/login HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                     b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n")
            assert chunked.startswith(b"HTTP/1.1 411")
            # Whole: answered (here, for want of the login form's cookie).
            whole = await exchange(login(2, b"{}"))
            assert whole.startswith(b"HTTP/1.1 403") and b"connection: close" in whole.lower()
            # A path that is no public one, and no login: 401 from the gate.
            other = await exchange(b"GET /watch/api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            assert other.startswith(b"HTTP/1.1 401")

        run(main())


@pytest.mark.parametrize(
    "headers, status",
    [({"Host": "evil.example"}, 421), ({"Host": "127.0.0.1.evil.example"}, 421),
     ({"Origin": "http://evil.example"}, 403)],
    ids=["host", "host-prefix", "origin"],
)
def test_the_page_checks_host_and_origin_as_mcp_does(headers, status, tmp_path):
    with http_server(tmp_path) as server:
        async def main() -> None:
            async with browser(**headers) as http:
                r = await http.get(base(server) + "/watch")
                assert r.status_code == status

        run(main())


def test_no_page_with_no_watch(tmp_path):
    with http_server(tmp_path, "--no-watch") as server:
        async def main() -> None:
            async with browser() as http:
                assert (await http.get(base(server) + "/watch")).status_code == 401
                r = await http.get(base(server) + "/watch", headers={"Authorization": f"Bearer {TOKEN}"})
                assert r.status_code == 404

        run(main())


# ------------------------------------------------------------------ recordings (the app itself)


async def asgi(app, method: str, path: str, headers: dict[str, str]) -> tuple[int, dict, bytes]:
    """One HTTP request to an ASGI app, in process: its status, headers and body."""
    scope = {
        "type": "http", "asgi": {"version": "3.0"}, "http_version": "1.1", "method": method,
        "scheme": "http", "path": path, "raw_path": path.encode(), "query_string": b"",
        "root_path": "", "headers": [(k.lower().encode(), v.encode()) for k, v in headers.items()],
        "client": ("127.0.0.1", 1), "server": ("127.0.0.1", 8000),
    }
    sent: list[dict] = []
    requests = [{"type": "http.request", "body": b"", "more_body": False}]

    async def receive() -> dict:
        if requests:
            return requests.pop()
        await asyncio.Event().wait()  # the client stays: no disconnect until the answer ends
        raise AssertionError("unreachable")

    async def send(message: dict) -> None:
        sent.append(message)

    await app(scope, receive, send)
    start = next(m for m in sent if m["type"] == "http.response.start")
    body = b"".join(m.get("body", b"") for m in sent if m["type"] == "http.response.body")
    return start["status"], {k.decode(): v.decode() for k, v in start["headers"]}, body


def test_recordings_are_listed_and_served_as_attachments_with_a_login(tmp_path):
    from quillo_agent.mcp_server.http import Clients
    from quillo_agent.mcp_server.watch.app import WatchPage
    from quillo_agent.mcp_server.watch.board import WatchBoard
    from quillo_agent.mcp_server.watch.logins import Logins
    from quillo_agent.sessions.manager import SessionManager

    records = tmp_path / "records"
    records.mkdir()
    (records / "s1 é.cast").write_bytes(b'{"version": 2, "width": 80, "height": 24}\n')
    (tmp_path / "outside.cast").write_text("outside")
    (records / "link.cast").symlink_to(tmp_path / "outside.cast")

    async def main() -> None:
        with SessionManager() as manager:
            logins = Logins(TOKEN)
            page = WatchPage(WatchBoard(manager, Clients(manager, True), str(records)), logins,
                             frozenset({"127.0.0.1"}))
            value, _ = logins.start()
            cookie = {"Cookie": f"quillo_watch={value}", "Host": "127.0.0.1"}
            status, headers, body = await asgi(page.app, "GET", "/watch/api/state", cookie)
            assert [r["name"] for r in json.loads(body)["recordings"]] == ["s1 é.cast"]
            status, headers, body = await asgi(
                page.app, "GET", "/watch/api/recordings/s1 é.cast", cookie)
            assert status == 200 and body.startswith(b'{"version": 2')
            assert headers["content-disposition"] == (
                "attachment; filename=\"s1__.cast\"; filename*=UTF-8''s1%20%C3%A9.cast")
            assert headers["content-type"] == "application/x-asciicast"
            assert headers["x-content-type-options"] == "nosniff"
            for name in ("link.cast", "..", "%2e%2e", "../outside.cast", "outside.cast"):
                status, _, body = await asgi(page.app, "GET", f"/watch/api/recordings/{name}", cookie)
                assert status == 404 and b"outside" not in body, name
            status, _, body = await asgi(
                page.app, "GET", "/watch/api/recordings/s1 é.cast", {"Host": "127.0.0.1"})
            assert status == 401 and b"version" not in body

    asyncio.run(main())



def test_logged_in_browsers_hold_at_most_their_own_connections(tmp_path):
    """Logged-in browsers' connections are bounded apart from the token
    holders': WATCH_CONNECTIONS of them held open (a POST whose body is late)
    make one more 503, and an MCP client still gets through."""
    from quillo_agent.mcp_server.http import WATCH_CONNECTIONS
    from test_agent_mcp_http import raw_connection

    with http_server(tmp_path) as server:
        async def main() -> None:
            async with browser() as http:
                await log_in(http, server)
                cookie = f"quillo_watch={http.cookies['quillo_watch']}"
            # A login form whose body is late: the server waits for it, the connection open.
            late = (f"POST /watch/login HTTP/1.1\r\nHost: {host(server)}\r\nCookie: {cookie}\r\n"
                    "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n").encode()
            holds = [raw_connection(server, late) for _ in range(WATCH_CONNECTIONS)]
            try:
                async with browser(Cookie=cookie) as http:
                    end = asyncio.get_running_loop().time() + 30
                    # The holds reach the server in turn; then one more is refused.
                    while (r := await http.get(base(server) + "/watch/api/state")).status_code != 503:
                        assert asyncio.get_running_loop().time() < end, r.status_code
                        await asyncio.sleep(0.05)
                async with client(server.url) as c:
                    assert (await call(c, "list"))["sessions"] == []
            finally:
                for conn in holds:
                    conn.close()

        run(main())


def test_a_page_that_stops_reading_holds_nothing_up_and_is_dropped(tmp_path):
    """A page that reads nothing while its session's screen changes fast: the
    server's other pages and its MCP clients go on, and once a send to it
    has waited SEND_TIMEOUT_S, the page is dropped and its slot is free:
    MAX_WATCHERS pages open again."""
    from websockets.exceptions import ConnectionClosed

    from quillo_agent.mcp_server.watch.board import MAX_WATCHERS

    with http_server(tmp_path) as server:
        async def page(cookie: str, **options):
            return await connect(f"ws://{host(server)}/watch/ws", origin=base(server),
                                 additional_headers={"Cookie": cookie}, **options)

        async def until_screen(ws, marker: str) -> None:
            end = asyncio.get_running_loop().time() + 30
            while True:
                assert asyncio.get_running_loop().time() < end, f"{marker} never shown"
                message = json.loads(await asyncio.wait_for(ws.recv(), 30))
                if message["type"] == "screen" and marker in json.dumps(message["rows"]):
                    return

        async def main() -> None:
            async with client(server.url) as c, browser() as http:
                await log_in(http, server)
                cookie = f"quillo_watch={http.cookies['quillo_watch']}"
                busy = (await call(c, "start", profile="sh"))["session"]
                quiet = (await call(c, "start", profile="sh"))["session"]
                # A big screen, every row of it moving a hundred times a second.
                await call(c, "resize", session=busy, rows=200, cols=400)
                await call(c, "send", session=busy, timeout_ms=200,
                           input="i=0; while :; do printf '%0390d\\n' $i; i=$((i+1)); sleep 0.01; done")
                slow = await page(cookie, max_queue=1)
                await slow.send(json.dumps({"watch": busy}))
                # Meanwhile another page, and the agent, are served as usual.
                other = await page(cookie)
                await other.send(json.dumps({"watch": quiet}))
                await call(c, "send", session=quiet, input="echo QUIET''MARK")
                await until_screen(other, "QUIETMARK")
                assert (await call(c, "status", session=quiet))["state"] == "waiting"
                await other.close()
                # The slow page is dropped: all MAX_WATCHERS slots open again.
                end = asyncio.get_running_loop().time() + 60
                while True:
                    assert asyncio.get_running_loop().time() < end, "the slow page holds its slot"
                    opened = [await page(cookie) for _ in range(MAX_WATCHERS)]
                    hellos = []
                    for ws in opened:
                        try:
                            hellos.append(json.loads(await asyncio.wait_for(ws.recv(), 30)))
                        except ConnectionClosed:
                            hellos.append(None)
                    for ws in opened:
                        await ws.close()
                    if all(h is not None and h["type"] == "hello" for h in hellos):
                        break
                    await asyncio.sleep(0.2)
                slow.transport.abort()
                await call(c, "interrupt", session=busy)

        run(main())
