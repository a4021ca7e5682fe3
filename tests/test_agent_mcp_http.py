"""quillo-mcp --http end to end: a real server on a free loopback port and the
SDK's own streamable_http_client. Without the right bearer token nothing is
served or started; with it, gdb answers; a client sees and touches only its
own sessions, within its own bound; a client that leaves (DELETE, or killed)
leaves no child once the grace has passed; the server's exit ends every
child; Host and Origin are checked; the token file must be private."""

from __future__ import annotations

import asyncio
import ctypes
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import textwrap
import time
from contextlib import asynccontextmanager, contextmanager
from dataclasses import dataclass
from pathlib import Path

import pytest

import quillo_agent
from agent_calls import build_debuggee, call, error, run
from agent_probe import descendants, wait_for
from conftest import process_state, quillo_mcp

mcp = pytest.importorskip("mcp", reason="the mcp extra (in requirements-dev.txt)")
import httpx2  # noqa: E402
from mcp import ClientSession  # noqa: E402
from mcp.client.streamable_http import streamable_http_client  # noqa: E402

SERVER = quillo_mcp()
pytestmark = pytest.mark.skipif(SERVER is None, reason="quillo-mcp is not installed beside python")

TOKEN = "test-token-for-quillo-mcp-0123456789"
# Hang guards (a server that does not come up, exit or let go), not timings.
CEILING_S = 60.0


@dataclass
class Server:
    proc: subprocess.Popen
    url: str
    log: Path

    @property
    def pid(self) -> int:
        return self.proc.pid

    def stderr(self) -> str:
        return self.log.read_text()


def server_env(**extra: str) -> dict[str, str]:
    """The server's environment: it imports the quillo_agent this test does
    (a checkout's, not an older installed copy)."""
    env = {k: v for k, v in os.environ.items() if k not in ("DEBUGINFOD_URLS", "QUILLO_MCP_TOKEN")}
    here = os.path.dirname(os.path.dirname(os.path.abspath(quillo_agent.__file__)))
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [here, env.get("PYTHONPATH")]))
    env.update(extra)
    return env


@contextmanager
def http_server(tmp_path: Path, *args: str, token: str | None = TOKEN):
    """`quillo-mcp --http` on a free port (with `token` in QUILLO_MCP_TOKEN,
    unless None); its standard error in a file, checked for tracebacks at the end."""
    log = tmp_path / f"server-{time.monotonic_ns()}.err"
    env = server_env(**({} if token is None else {"QUILLO_MCP_TOKEN": token}))
    with log.open("w") as err:
        proc = subprocess.Popen(
            [SERVER, "--http", "--port", "0", *args],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err, env=env,
            start_new_session=True,
        )
    try:
        found: list[str] = []

        def listening() -> bool:
            assert proc.poll() is None, log.read_text()
            found[:] = re.findall(r"serving MCP at (http://\S+/mcp)", log.read_text())
            return bool(found)

        wait_for(listening, "the server prints its address", CEILING_S)
        yield Server(proc, found[0], log)
    finally:
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=CEILING_S)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
    assert "Traceback" not in log.read_text()


def http_client_for(token: str | None, statuses: list[int] | None = None, **headers: str):
    if token is not None:
        headers["Authorization"] = f"Bearer {token}"

    async def record(response: httpx2.Response) -> None:
        if statuses is not None:
            statuses.append(response.status_code)

    return httpx2.AsyncClient(
        headers=headers, timeout=httpx2.Timeout(30, read=300),
        event_hooks={"response": [record]},
    )


@asynccontextmanager
async def client(url: str, token: str | None = TOKEN, statuses: list[int] | None = None,
                 message_handler=None):
    async with http_client_for(token, statuses) as http:
        async with streamable_http_client(url, http_client=http) as (read, write):
            async with ClientSession(read, write, message_handler=message_handler) as session:
                await session.initialize()
                yield session


def gone(pids: set[int]) -> bool:
    return all(process_state(p) in (None, "Z") for p in pids)


@pytest.fixture(scope="module")
def debuggee(tmp_path_factory) -> Path:
    return build_debuggee(tmp_path_factory.mktemp("debuggee"))


START = {"jsonrpc": "2.0", "id": 1, "method": "tools/call",
         "params": {"name": "start", "arguments": {"profile": "sh"}}}
INITIALIZE = {"jsonrpc": "2.0", "id": 1, "method": "initialize",
              "params": {"protocolVersion": "2025-11-25", "capabilities": {},
                         "clientInfo": {"name": "raw", "version": "0"}}}
MCP_HEADERS = {"Content-Type": "application/json", "Accept": "application/json, text/event-stream"}


@pytest.mark.parametrize(
    "authorization",
    [None, "Bearer wrong-token-0123456789abcdef", f"Basic {TOKEN}", f"Bearer {TOKEN}x",
     f"Bearer {TOKEN[:-1]}"],
    ids=["none", "wrong", "not-bearer", "longer", "shorter"],
)
def test_without_the_right_token_nothing_is_served_or_started(authorization, tmp_path):
    headers = {} if authorization is None else {"Authorization": authorization}
    with http_server(tmp_path) as server:
        async def main() -> None:
            statuses: list[int] = []
            async with http_client_for(None, statuses, **headers) as http:
                with pytest.raises(Exception):
                    async with streamable_http_client(server.url, http_client=http) as (r, w):
                        async with ClientSession(r, w) as c:
                            await c.initialize()
                            await c.call_tool("start", {"profile": "sh"})
                assert statuses and set(statuses) == {401}, statuses
                # Straight to a tool, with a made-up MCP session: refused as well.
                for body in (INITIALIZE, START):
                    r = await http.post(
                        server.url, json=body, headers={**MCP_HEADERS, "Mcp-Session-Id": "0" * 32}
                    )
                    assert r.status_code == 401 and r.headers["www-authenticate"].startswith("Bearer")
            assert descendants(server.pid) == set()
            async with client(server.url) as c:
                assert (await call(c, "list"))["sessions"] == []

        run(main())


@pytest.mark.parametrize("source", ["generated", "environment", "file"])
def test_the_right_token_drives_gdb(source, tmp_path):
    args: list[str] = []
    token = TOKEN
    if source == "file":
        secret = tmp_path / "token"
        secret.write_text(TOKEN + "\nthe first line is the token\n")
        secret.chmod(0o600)
        args = ["--token-file", str(secret)]
    with http_server(tmp_path, *args, token=TOKEN if source == "environment" else None) as server:
        if source == "generated":
            (token,) = re.findall(r"bearer token \(generated for this run\): (\S+)", server.stderr())
            assert len(token) >= 32 and server.stderr().count(token) == 1

        async def main() -> None:
            async with client(server.url, token) as c:
                r = await call(c, "start", profile="gdb", timeout_ms=30_000)
                assert r["ready"] and r["text"].endswith("(gdb) "), r
                assert (await call(c, "send", session=r["session"], input="print 1+1"))["text"] == (
                    "\n$1 = 2\n(gdb) "
                )
                # The programs do not inherit the token.
                sh = (await call(c, "start", profile="sh"))["session"]
                r = await call(c, "send", session=sh, input="echo token=${QUILLO_MCP_TOKEN-unset}")
                assert "token=unset" in r["text"], r

        run(main())


@pytest.mark.parametrize(
    "content, mode, message",
    [
        (TOKEN, 0o644, "is open to group or others (mode 0644); make it private: chmod 600"),
        (TOKEN, 0o640, "(mode 0640)"),
        (TOKEN, 0o606, "(mode 0606)"),
        ("short", 0o600, "has 5 characters; it needs 16 to 1024"),
        ("two words here, long enough", 0o600, "not printable ASCII (or a space)"),
    ],
)
def test_an_unusable_token_file_is_refused(content, mode, message, tmp_path):
    secret = tmp_path / "token"
    secret.write_text(content)
    secret.chmod(mode)
    done = subprocess.run(
        [SERVER, "--http", "--port", "0", "--token-file", str(secret)],
        capture_output=True, text=True, env=server_env(), timeout=CEILING_S,
    )
    assert done.returncode == 2 and message in done.stderr, done.stderr
    assert "serving" not in done.stderr and content not in done.stderr


# A path that is no regular file, and what the refusal says.
ODD_TOKEN_PATHS = [
    pytest.param("directory", "is a directory: give a regular file", id="directory"),
    pytest.param("fifo", "is a FIFO (named pipe)", id="fifo"),
    pytest.param("missing", "cannot read the token file", id="missing"),
    pytest.param("unreadable", "Permission denied", id="unreadable"),
]


@pytest.mark.parametrize("kind, message", ODD_TOKEN_PATHS)
def test_an_odd_token_path_is_refused_in_a_line(kind, message, tmp_path):
    path = tmp_path / "token"
    if kind == "directory":
        path.mkdir(mode=0o700)
    elif kind == "fifo":
        os.mkfifo(path, 0o600)  # opened to read, it would wait for a writer
    elif kind == "unreadable":
        if os.geteuid() == 0:
            pytest.skip("root reads any file")
        path.write_text(TOKEN)
        path.chmod(0o200)
    done = subprocess.run(
        [SERVER, "--http", "--port", "0", "--token-file", str(path)],
        capture_output=True, text=True, env=server_env(), timeout=CEILING_S,
    )
    assert done.returncode == 2, done.stderr
    # One line, no traceback.
    assert done.stderr.startswith("quillo-mcp: the token file") or \
        done.stderr.startswith("quillo-mcp: cannot read the token file"), done.stderr
    assert message in done.stderr and done.stderr.count("\n") == 1, done.stderr


SESSION_TOOLS = [
    ("send", {"input": "echo hi"}),
    ("read", {"wait": False}),
    ("interrupt", {}),
    ("history", {}),
    ("status", {}),
    ("reset", {}),
    ("close", {}),
]


def test_a_client_sees_and_touches_only_its_own_sessions_within_its_bound(tmp_path):
    with http_server(tmp_path, "--max-sessions", "3", "--max-sessions-per-client", "2") as server:
        async def main() -> None:
            async with client(server.url) as a, client(server.url) as b:
                mine = (await call(a, "start", profile="sh"))["session"]
                for tool, arguments in SESSION_TOOLS:
                    other = await error(b, tool, session=mine, **arguments)
                    never = await error(b, tool, session="s999", **arguments)
                    assert "unknown session" in other and other == never.replace("s999", mine), tool
                listed = await call(b, "list")
                assert listed == {"sessions": [], "max_sessions": 2}
                # A's session is untouched.
                assert "hi" in (await call(a, "send", session=mine, input="echo hi"))["text"]
                assert [s["session"] for s in (await call(a, "list"))["sessions"]] == [mine]

                await call(a, "start", profile="sh")
                assert "2 sessions of this client are live" in await error(a, "start", profile="sh")
                theirs = (await call(b, "start", profile="sh"))["session"]
                assert "3 sessions are live" in await error(b, "start", profile="sh")
                assert "unknown session" in await error(a, "close", session=theirs)
                await call(b, "close", session=theirs)
                await call(b, "start", profile="sh")

        run(main())


# A client as a process of its own, so that the test can kill it: starts gdb
# on a spinning inferior and a shell over HTTP, has the shell run a 50 s
# command in a call that is still running when it says so, then waits.
CLIENT = """
import asyncio, json, os, sys
import httpx2
from mcp import ClientSession
from mcp.client.streamable_http import streamable_http_client

async def main():
    url, token, debuggee, started = sys.argv[1:5]
    http = httpx2.AsyncClient(headers={"Authorization": "Bearer " + token},
                              timeout=httpx2.Timeout(30, read=300))
    async with http, streamable_http_client(url, http_client=http) as (read, write):
        async with ClientSession(read, write) as c:
            await c.initialize()
            gdb = (await c.call_tool("start", {"argv": ["gdb", "-q", debuggee], "profile": "gdb",
                                               "timeout_ms": 30000})).structured_content
            await c.call_tool("send", {"session": gdb["session"], "input": "run", "timeout_ms": 500})
            sh = (await c.call_tool("start", {"profile": "sh"})).structured_content
            running = asyncio.create_task(c.call_tool("send", {
                "session": sh["session"], "input": f"touch {started}; sleep 50",
                "timeout_ms": 50000}))
            while not os.path.exists(started):
                await asyncio.sleep(0.01)
            print(json.dumps({"started": True}), flush=True)
            await asyncio.sleep(3600)

asyncio.run(main())
"""
# Bounds, well below the running call's 50 s, in which a client's sessions
# end or the server exits: neither waits for the call.
BEFORE_THE_CALL_ENDS_S = 30.0


def write_client(tmp_path: Path) -> Path:
    script = tmp_path / "client.py"
    script.write_text(textwrap.dedent(CLIENT))
    return script


@contextmanager
def client_process(tmp_path: Path, server: Server, debuggee: Path):
    proc = subprocess.Popen(
        [sys.executable, str(write_client(tmp_path)), server.url, TOKEN, str(debuggee),
         str(tmp_path / "started")],
        stdout=subprocess.PIPE, text=True, env=server_env(), start_new_session=True,
    )
    try:
        assert proc.stdout.readline(), "the client reported nothing"
        yield proc
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait()


def test_a_killed_client_leaves_no_child_once_the_grace_has_passed(debuggee, tmp_path):
    with http_server(tmp_path, "--client-grace-s", "1") as server:
        with client_process(tmp_path, server, debuggee) as proc:
            tree = descendants(server.pid)
            # gdb and its inferior, sh and its sleep.
            assert len(tree) >= 4, tree
            proc.send_signal(signal.SIGKILL)
            proc.wait(timeout=CEILING_S)
        wait_for(lambda: gone(tree) and descendants(server.pid) == set(),
                 "the killed client's children end", BEFORE_THE_CALL_ENDS_S)

        async def main() -> None:
            async with client(server.url) as c:
                assert (await call(c, "list"))["sessions"] == []
                assert (await call(c, "start", profile="sh"))["ready"]

        run(main())


def test_a_client_that_ends_its_session_leaves_no_child_at_once(tmp_path):
    # The longest grace: the sessions end on the client's DELETE, not after it.
    with http_server(tmp_path, "--client-grace-s", "30") as server:
        async def main() -> None:
            async with client(server.url) as c:
                await call(c, "start", profile="sh")
                await call(c, "start", profile="python")
                tree = descendants(server.pid)
                assert len(tree) >= 2, tree
            return tree

        tree = run(main())
        wait_for(lambda: gone(tree), "the sessions end after the DELETE", 20.0)


# (the signal, the server's exit status after it)
EXIT_SIGNALS = pytest.mark.parametrize(
    "sig, status",
    [(signal.SIGTERM, 128 + signal.SIGTERM), (signal.SIGHUP, 128 + signal.SIGHUP),
     (signal.SIGINT, 0)],
    ids=["SIGTERM", "SIGHUP", "SIGINT"],
)


@EXIT_SIGNALS
def test_the_server_exit_ends_every_child(sig, status, debuggee, tmp_path):
    with http_server(tmp_path) as server:
        with client_process(tmp_path, server, debuggee):
            tree = descendants(server.pid)
            assert len(tree) >= 4, tree
            # The client is still connected, its GET stream open, a call running.
            server.proc.send_signal(sig)
            assert server.proc.wait(timeout=BEFORE_THE_CALL_ENDS_S) == status
            wait_for(lambda: gone(tree), "every child ends with the server", CEILING_S)


@pytest.mark.parametrize(
    "headers, status",
    [
        ({"Host": "evil.example"}, 421),
        ({"Host": "evil.example:80"}, 421),
        ({"Origin": "http://evil.example"}, 403),
        ({"Origin": "http://localhost:3000"}, 200),
        ({"Host": "localhost"}, 200),
        ({}, 200),
        # A name is compared whole: these begin with an accepted name and a colon.
        ({"Origin": "http://127.0.0.1:8000.evil.example"}, 403),
        ({"Origin": "http://localhost:evil.example"}, 403),
        ({"Origin": "http://localhost:99999"}, 403),
        ({"Origin": "http://localhost:3000/path"}, 403),
        ({"Host": "127.0.0.1:8000.evil.example"}, 421),
        ({"Host": "localhost:80:80"}, 421),
        ({"Host": "[::1]:8000.evil.example"}, 421),
    ],
)
def test_host_and_origin_are_checked(headers, status, tmp_path):
    with http_server(tmp_path) as server:
        async def main() -> None:
            async with http_client_for(TOKEN) as http:
                r = await http.post(server.url, json=INITIALIZE, headers={**MCP_HEADERS, **headers})
                assert r.status_code == status, r.text

        run(main())


def global_ipv4_addresses() -> list[str]:
    """This machine's IPv4 addresses beyond loopback, as `ip` lists them ([] without it)."""
    if shutil.which("ip") is None:
        return []
    listed = subprocess.run(["ip", "-o", "-4", "addr", "show", "scope", "global"],
                            capture_output=True, text=True, check=True).stdout
    return re.findall(r"\binet (\d+\.\d+\.\d+\.\d+)/", listed)


def test_listening_beyond_loopback_is_warned_about_and_still_needs_the_token(tmp_path):
    addresses = global_ipv4_addresses()
    with http_server(tmp_path, "--host", "0.0.0.0") as server:
        warning = server.stderr()
        assert "warning: listening on 0.0.0.0, not on loopback" in warning
        # It says that a client elsewhere is refused until --allow-host names
        # the address it uses, and which addresses those may be.
        assert "is refused with HTTP 421 (Invalid Host header) until it is given" in warning
        assert all(f"--allow-host {a}" in warning for a in addresses), warning
        # The address printed is one a client can use as it is.
        assert server.url.startswith("http://127.0.0.1:"), server.url
        port = server.url.split(":")[2].split("/")[0]

        async def main() -> None:
            async with http_client_for(None) as http:
                r = await http.post(server.url, json=INITIALIZE, headers=MCP_HEADERS)
                assert r.status_code == 401
            async with client(server.url) as c:
                assert (await call(c, "list"))["sessions"] == []
            for address in addresses:
                async with http_client_for(TOKEN) as http:
                    r = await http.post(f"http://{address}:{port}/mcp", json=INITIALIZE,
                                        headers=MCP_HEADERS)
                    assert r.status_code == 421, (address, r.text)

        run(main())
    if not addresses:
        return
    with http_server(tmp_path, "--host", "0.0.0.0", "--allow-host", addresses[0]) as server:
        assert f"--allow-host {addresses[0]}" not in server.stderr()
        port = server.url.split(":")[2].split("/")[0]

        async def allowed() -> None:
            async with client(f"http://{addresses[0]}:{port}/mcp") as c:
                assert (await call(c, "list"))["sessions"] == []

        run(allowed())


def test_one_client_more_than_max_clients_gets_503_until_one_leaves(tmp_path):
    with http_server(tmp_path, "--max-clients", "2") as server:
        async def initialize() -> int:
            async with http_client_for(TOKEN) as http:
                r = await http.post(server.url, json=INITIALIZE, headers=MCP_HEADERS)
                if r.status_code == 200:
                    await http.delete(server.url, headers={
                        **MCP_HEADERS, "Mcp-Session-Id": r.headers["mcp-session-id"]})
                return r.status_code

        async def main() -> None:
            async with client(server.url) as a:
                async with client(server.url):
                    assert await initialize() == 503
                    assert (await call(a, "list"))["sessions"] == []
                assert await initialize() == 200

        run(main())


def test_progress_reaches_the_client_that_asked_over_http(tmp_path):
    notified: list[object] = []

    async def everything(message: object) -> None:
        if isinstance(message, mcp.types.ProgressNotification):
            notified.append(message)

    with http_server(tmp_path) as server:
        async def main() -> None:
            async with client(server.url, message_handler=everything) as c:
                sid = (await call(c, "start", profile="sh"))["session"]
                ticks = "for i in 1 2 3; do echo tick $i; sleep 1; done"
                assert (await call(c, "send", session=sid, input=ticks))["ready"]
                assert notified == []
                seen: list[str | None] = []

                async def progress(done: float, total: float | None, message: str | None) -> None:
                    seen.append(message)

                result = await c.call_tool("send", {"session": sid, "input": ticks},
                                           progress_callback=progress)
                assert result.structured_content["ready"], result
                assert any("tick" in (m or "") for m in seen), seen
                assert len(notified) == len(seen)

        run(main())


def server_socket(pid: int, peer: tuple[str, int]) -> socket.socket:
    """A duplicate of the socket process `pid` holds for its connection with
    `peer` (pidfd_getfd); skips where the kernel does not allow it."""
    libc = ctypes.CDLL(None, use_errno=True)
    pidfd = os.pidfd_open(pid)
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                if not os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:"):
                    continue
            except FileNotFoundError:
                continue
            got = libc.syscall(PIDFD_GETFD, pidfd, int(fd), 0)
            if got < 0:
                pytest.skip(f"pidfd_getfd: {os.strerror(ctypes.get_errno())}")
            sock = socket.socket(fileno=got)
            try:
                if sock.type == socket.SOCK_STREAM and sock.getpeername() == peer:
                    return sock
            except OSError:
                pass
            sock.close()
    finally:
        os.close(pidfd)
    raise AssertionError(f"no socket of process {pid} is connected to {peer}")


PIDFD_GETFD = 438  # the system call's number, the same on every Linux architecture


def test_an_accepted_connection_notices_a_vanished_peer_in_time(tmp_path):
    from quillo_agent.mcp_server import http as mcp_http

    with http_server(tmp_path) as server:
        host, port = re.match(r"http://([^:/]+):(\d+)/", server.url).groups()
        with socket.create_connection((host, int(port)), timeout=CEILING_S) as conn:
            conn.sendall(b"GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            assert conn.recv(12) == b"HTTP/1.1 401"  # accepted, served
            with server_socket(server.pid, conn.getsockname()) as accepted:
                tcp = [accepted.getsockopt(socket.IPPROTO_TCP, o) for o in (
                    socket.TCP_KEEPIDLE, socket.TCP_KEEPINTVL, socket.TCP_KEEPCNT,
                    socket.TCP_USER_TIMEOUT)]
                assert accepted.getsockopt(socket.SOL_SOCKET, socket.SO_KEEPALIVE) == 1
        assert tcp == [mcp_http.KEEPALIVE_IDLE_S, mcp_http.KEEPALIVE_INTERVAL_S,
                       mcp_http.KEEPALIVE_PROBES, mcp_http.USER_TIMEOUT_S * 1000]
        # Noticed, and the grace passed, within the 30 s promised.
        assert mcp_http.CONNECTION_LOSS_S + mcp_http.CLIENT_GRACE_S <= 30


# Runs in a network namespace of its own (`unshare -rn`): the server and a
# client on its loopback; once the client's call runs, loopback goes down, so
# the client vanishes without a FIN or a reset, as on a host crash.
VANISHING = """
import json, os, re, subprocess, sys, time
server_program, log, client_script, token, debuggee, started = sys.argv[1:7]
subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
with open(log, "w") as err:
    server = subprocess.Popen([server_program, "--http", "--port", "0", "--client-grace-s", "1"],
                              stdin=subprocess.DEVNULL, stderr=err)
deadline = time.monotonic() + 60
while not (url := re.findall(r"serving MCP at (http://\\S+/mcp)", open(log).read())):
    assert server.poll() is None and time.monotonic() < deadline, open(log).read()
    time.sleep(0.05)
client = subprocess.Popen([sys.executable, client_script, url[0], token, debuggee, started],
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
try:
    assert client.stdout.readline(), "the client reported nothing"
    subprocess.run(["ip", "link", "set", "lo", "down"], check=True)
    print(json.dumps({"server": server.pid}), flush=True)
    sys.stdin.read()  # until the test is done
finally:
    client.kill()
    server.terminate()
    server.wait()
    client.wait()
"""


def can_unshare_network() -> bool:
    if shutil.which("unshare") is None or shutil.which("ip") is None:
        return False
    return subprocess.run(["unshare", "-rn", "ip", "link", "set", "lo", "up"],
                          capture_output=True).returncode == 0


@pytest.mark.skipif(not can_unshare_network(), reason="needs unshare -rn (a network namespace) and ip")
def test_a_client_whose_network_vanishes_leaves_no_child(debuggee, tmp_path):
    driver = tmp_path / "vanishing.py"
    driver.write_text(textwrap.dedent(VANISHING))
    log = tmp_path / "server.err"
    proc = subprocess.Popen(
        ["unshare", "-rn", sys.executable, str(driver), SERVER, str(log),
         str(write_client(tmp_path)), TOKEN, str(debuggee), str(tmp_path / "started")],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
        env=server_env(QUILLO_MCP_TOKEN=TOKEN), start_new_session=True,
    )
    try:
        line = proc.stdout.readline()
        assert line, f"the driver reported nothing: {log.read_text() if log.exists() else ''}"
        server = json.loads(line)["server"]
        tree = descendants(server)
        # gdb and its inferior, sh and its sleep.
        assert len(tree) >= 4, tree
        # Without keepalive the server would wait for TCP's retransmissions
        # (a quarter of an hour); with it, the loss and the grace take seconds.
        wait_for(lambda: gone(tree), "the vanished client's children end", BEFORE_THE_CALL_ENDS_S)
        assert process_state(server) not in (None, "Z"), "the server did not outlive its client"
    finally:
        proc.stdin.close()
        try:
            proc.wait(timeout=CEILING_S)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    assert "Traceback" not in log.read_text()


def test_single_exchange_requests_get_no_session(tmp_path):
    """A client of the sessionless protocol era cannot start a session: it
    would have no owner, and no end."""
    with http_server(tmp_path) as server:
        async def main() -> None:
            async with http_client_for(TOKEN) as http:
                async with streamable_http_client(server.url, http_client=http) as (r, w):
                    async with ClientSession(r, w) as c:
                        await c.discover()
                        for tool, arguments in (("start", {"profile": "sh"}), ("list", {})):
                            assert "keeps sessions per MCP session" in await error(c, tool, **arguments)
            assert descendants(server.pid) == set()

        run(main())


def test_the_printed_address_accepts_at_once(tmp_path):
    # A client that connects as soon as the address is printed is queued, not
    # refused, while the server is still starting.
    with http_server(tmp_path) as server:
        host, port = re.match(r"http://([^:/]+):(\d+)/", server.url).groups()
        socket.create_connection((host, int(port)), timeout=CEILING_S).close()


@EXIT_SIGNALS
def test_a_signal_as_the_address_is_printed_stops_the_server_cleanly(sig, status):
    # The address is printed before uvicorn is serving; a signal in between
    # used to raise into the building of its event loop (a traceback and a
    # coroutine never awaited on standard error). Sent the moment the line
    # is there, it lands in that window most times; a few runs make it sure.
    env = server_env(QUILLO_MCP_TOKEN=TOKEN)
    for _ in range(3):
        proc = subprocess.Popen([SERVER, "--http", "--port", "0"], stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env,
                                start_new_session=True)
        try:
            printed = b""
            while b"serving MCP at" not in printed:
                chunk = proc.stderr.read1()
                assert chunk, printed.decode(errors="replace")
                printed += chunk
            proc.send_signal(sig)
            _, rest = proc.communicate(timeout=CEILING_S)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()
        log = (printed + rest).decode(errors="replace")
        assert proc.returncode == status, log
        assert "Traceback" not in log and "Warning" not in log, log


def test_stdio_options_of_http_are_refused_without_it():
    done = subprocess.run([SERVER, "--port", "8000"], capture_output=True, text=True,
                          env=server_env(), timeout=CEILING_S)
    assert done.returncode == 2 and "--port: only with --http" in done.stderr


def address(server: Server) -> tuple[str, int]:
    host, port = re.match(r"http://([^:/]+):(\d+)/", server.url).groups()
    return host, int(port)


def server_fds(pid: int) -> int:
    return len(os.listdir(f"/proc/{pid}/fd"))


# What a slowloris connection sends, a byte at a time: a request head that never ends.
PARTIAL_HEAD = b"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nX-Slow: "
# The pace of its bytes: the behaviour of the flood, not a wait for anything.
TRICKLE_S = 0.5


class Flood:
    """`size` connections without the token, half of them silent and half
    sending a head slowly; each one the server closes is opened again, as a
    slowloris does. `closed` counts the closes the server made."""

    def __init__(self, server: Server, size: int) -> None:
        self.where = address(server)
        self.size = size
        self.open = 0
        self.closed = 0
        self.tasks: list[asyncio.Task] = []

    async def __aenter__(self) -> Flood:
        self.tasks = [asyncio.create_task(self._connection(i % 2 == 1)) for i in range(self.size)]
        await wait_until(lambda: self.open == self.size, "the flood is connected")
        return self

    async def __aexit__(self, *exc: object) -> None:
        for task in self.tasks:
            task.cancel()
        await asyncio.gather(*self.tasks, return_exceptions=True)

    async def _connection(self, slow: bool) -> None:
        while True:
            reader, writer = await asyncio.open_connection(*self.where)
            self.open += 1
            trickle = asyncio.create_task(self._trickle(writer)) if slow else None
            try:
                while await reader.read(65536):
                    pass
                self.closed += 1
            except ConnectionError:
                self.closed += 1
            finally:
                self.open -= 1
                if trickle is not None:
                    trickle.cancel()
                writer.close()

    @staticmethod
    async def _trickle(writer: asyncio.StreamWriter) -> None:
        for byte in PARTIAL_HEAD:
            writer.write(bytes([byte]))
            await writer.drain()
            await asyncio.sleep(TRICKLE_S)


async def wait_until(condition, what: str, ceiling_s: float = CEILING_S) -> None:
    """Polls `condition` on the event loop until it holds; fails at the ceiling."""
    deadline = time.monotonic() + ceiling_s
    while not condition():
        assert time.monotonic() < deadline, f"timed out waiting for: {what}"
        await asyncio.sleep(0.01)


# Descriptors a server may hold once serving beyond those it held when it
# printed its address (its event loop's), far below a flood's.
FEW_FDS = 16
# (connections in the flood, closes by the server it lasts for: each connection
# is closed at the header bound and comes again)
FLOODS = [
    pytest.param(100, 100, id="fast"),
    pytest.param(100, 1_200, id="long", marks=pytest.mark.long),
]


@pytest.mark.parametrize("size, closes", FLOODS)
def test_a_slowloris_flood_without_the_token_does_not_stop_a_token_holder(size, closes, tmp_path):
    from quillo_agent.mcp_server.http_admission import MAX_UNAUTHENTICATED_CONNECTIONS

    # The flood fits in the room for connections without the token: nothing
    # but the header bound closes them.
    assert size <= MAX_UNAUTHENTICATED_CONNECTIONS
    with http_server(tmp_path) as server:
        idle_fds = server_fds(server.pid)

        async def main() -> None:
            statuses: list[int] = []
            async with Flood(server, size) as flood:
                async with client(server.url, statuses=statuses) as c:
                    sid = (await call(c, "start", profile="sh"))["session"]
                    calls = 0
                    while flood.closed < closes:
                        r = await call(c, "send", session=sid, input=f"echo call-{calls}")
                        assert f"call-{calls}\n" in r["text"], r
                        calls += 1
                    # Connected again, the whole flood, and a call still goes through.
                    await wait_until(lambda: flood.open == size, "the flood is back")
                    assert "again\n" in (await call(c, "send", session=sid, input="echo again"))["text"]
            assert calls > 0 and 503 not in statuses and 401 not in statuses, statuses

        run(main())
        # Every connection of the flood is gone from the server too (a few
        # descriptors more than before: uvicorn had not yet started then).
        wait_for(lambda: server_fds(server.pid) <= idle_fds + FEW_FDS,
                 "the server lets go of the flood", CEILING_S)


def raw_connection(server: Server, sent: bytes) -> socket.socket:
    conn = socket.create_connection(address(server), timeout=CEILING_S)
    conn.sendall(sent)
    return conn


def until_closed(conn: socket.socket) -> bytes:
    """What the server sends until it closes the connection (a hang guard catches one it keeps)."""
    received = b""
    while chunk := conn.recv(65536):
        received += chunk
    return received


def authorised_head(token: str = TOKEN, **fields: str) -> bytes:
    lines = ["POST /mcp HTTP/1.1", "Host: 127.0.0.1", f"Authorization: Bearer {token}",
             "Content-Type: application/json", "Accept: application/json, text/event-stream",
             *(f"{k.replace('_', '-')}: {v}" for k, v in fields.items())]
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


# What a connection sends, and the start of what the server answers before it
# closes the connection (nothing: closed at the header bound).
WITHOUT_A_WHOLE_HEAD = [
    pytest.param(b"", b"", id="nothing"),
    pytest.param(b"POST /mcp HT", b"", id="part-of-the-request-line"),
    pytest.param(PARTIAL_HEAD, b"", id="part-of-the-headers"),
    pytest.param(b"GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", b"HTTP/1.1 401 ", id="no-token"),
    pytest.param(authorised_head("wrong-token-0123456789abcdef"), b"HTTP/1.1 401 ", id="wrong-token"),
    pytest.param(b"GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Long: " + b"a" * 20_000,
                 b"HTTP/1.1 431 ", id="head-beyond-the-bound"),
]


@pytest.fixture(scope="module")
def guarded_server(tmp_path_factory):
    with http_server(tmp_path_factory.mktemp("guarded")) as server:
        yield server


@pytest.mark.parametrize("sent, answer", WITHOUT_A_WHOLE_HEAD)
def test_a_connection_without_a_whole_head_with_the_token_is_closed(guarded_server, sent, answer):
    with raw_connection(guarded_server, sent) as conn:
        received = until_closed(conn)
    assert received.startswith(answer) and (answer or received == b""), received[:200]
    if answer:
        # Said to end the connection, which it does at once.
        assert b"\r\nconnection: close\r\n" in received.lower(), received
    if answer == b"HTTP/1.1 401 ":
        assert b'www-authenticate: Bearer error="invalid_token"' in received, received


def test_a_connection_with_the_token_is_not_held_to_the_header_bound(guarded_server):
    # Through at once: its body may come as slowly as it likes, as before.
    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "ping"}).encode()
    with raw_connection(guarded_server, authorised_head(Content_Length=str(len(body)))) as slow, \
            raw_connection(guarded_server, b"") as silent:
        assert until_closed(silent) == b""  # the header bound has passed
        slow.sendall(body)
        answer = slow.recv(65536)
    # No MCP session named: the SDK's own answer to a ping that is no initialize.
    assert answer.startswith(b"HTTP/1.1 400 "), answer[:200]


def test_the_oldest_connection_without_the_token_makes_room(tmp_path):
    from quillo_agent.mcp_server.http_admission import MAX_UNAUTHENTICATED_CONNECTIONS as ROOM

    # A header bound far off: only the room closes connections here.
    with http_server(tmp_path, "--header-timeout-s", "60") as server:
        waiting = [raw_connection(server, b"") for _ in range(ROOM)]
        try:
            waiting += [raw_connection(server, b""), raw_connection(server, b"GET /mcp HTTP/1.1\r\n")]
            # The two oldest make room for the two late ones; every other one stays.
            assert until_closed(waiting[0]) == b"" and until_closed(waiting[1]) == b""
            for conn in waiting[2:]:
                conn.setblocking(False)
                with pytest.raises(BlockingIOError):
                    conn.recv(1)

            async def holder() -> None:
                async with client(server.url) as c:
                    assert (await call(c, "list"))["sessions"] == []

            # A token holder gets through though the room is full.
            run(holder())
        finally:
            for conn in waiting:
                conn.close()


async def rpc(http: httpx2.AsyncClient, url: str, body: dict, session: str | None = None,
              version: str | None = None) -> tuple[int, dict | None, httpx2.Headers]:
    """A raw JSON-RPC request over a connection of its own (Connection: close):
    (HTTP status, the JSON-RPC answer if any, the response headers)."""
    headers = {**MCP_HEADERS, "Connection": "close"}
    if session is not None:
        headers["Mcp-Session-Id"] = session
    if version is not None:
        headers["Mcp-Protocol-Version"] = version
    r = await http.post(url, json=body, headers=headers)
    answer = None
    if r.status_code == 200:
        text = r.text
        if r.headers.get("content-type", "").startswith("text/event-stream"):
            text = next(line[5:] for line in text.splitlines() if line.startswith("data:"))
        answer = json.loads(text)
    return r.status_code, answer, r.headers


async def raw_client(http: httpx2.AsyncClient, url: str) -> tuple[str, str]:
    """A client without a GET stream: (its MCP session id, the protocol version)."""
    status, answer, headers = await rpc(http, url, INITIALIZE)
    assert status == 200, (status, answer)
    session, version = headers["mcp-session-id"], answer["result"]["protocolVersion"]
    status, _, _ = await rpc(http, url, {"jsonrpc": "2.0", "method": "notifications/initialized"},
                             session, version)
    assert status == 202, status
    return session, version


def test_a_client_refused_for_want_of_a_slot_keeps_its_sessions(tmp_path):
    """Another client holds every slot for connections with the token; this
    one's requests are refused with 503 for longer than the grace, yet its
    sessions stay: a refused request is a sign of life. A third client, silent
    meanwhile, shows that the grace has passed."""
    from quillo_agent.mcp_server.http import CONNECTIONS_PER_CLIENT

    clients = 3
    slots = CONNECTIONS_PER_CLIENT * clients
    with http_server(tmp_path, "--max-clients", str(clients), "--client-grace-s", "5") as server:
        async def tool(http, client, name: str, **arguments) -> tuple[int, dict | None]:
            body = {"jsonrpc": "2.0", "id": 2, "method": "tools/call",
                    "params": {"name": name, "arguments": arguments}}
            status, answer, _ = await rpc(http, server.url, body, *client)
            return status, answer and answer["result"]["structuredContent"]

        async def shell_of(http, client) -> int:
            status, started = await tool(http, client, "start", profile="sh")
            assert status == 200 and started["ready"], started
            status, now = await tool(http, client, "status", session=started["session"])
            return now["pid"]

        def alive(pid: int) -> bool:
            return process_state(pid) not in (None, "Z")

        ping = {"jsonrpc": "2.0", "id": 3, "method": "ping"}

        async def main() -> None:
            async with http_client_for(TOKEN) as http:
                refused = await raw_client(http, server.url)
                mine = await shell_of(http, refused)
                # Its grace ends after the refused client's would.
                silent = await raw_client(http, server.url)
                witness = await shell_of(http, silent)
                holder, version = await raw_client(http, server.url)
                # Every slot held by requests with the token whose bodies come
                # only at the end, until one more request is refused; the probe
                # is the holder's own, it keeps nobody else's grace.
                holds: list[socket.socket] = []
                try:
                    while (await rpc(http, server.url, ping, holder, version))[0] != 503:
                        assert len(holds) < 2 * slots, "no request is refused"
                        holds.append(raw_connection(server, authorised_head(
                            Content_Length=str(len(HELD_BODY)), Mcp_Session_Id=holder,
                            Mcp_Protocol_Version=version)))
                    statuses: list[int] = []
                    while alive(witness):
                        statuses.append((await rpc(http, server.url, ping, *refused))[0])
                        # The holder stays alive too (refused as well), so that
                        # its held requests find their session at the end.
                        await rpc(http, server.url, ping, holder, version)
                        await asyncio.sleep(PING_EVERY_S)
                    assert statuses and set(statuses) == {503}, statuses
                    assert alive(mine), "the refused client lost its shell to the grace"
                finally:
                    # Each held request ends as a request, not as a client gone mid-body.
                    for conn in holds:
                        conn.sendall(HELD_BODY)
                    for conn in holds:
                        with conn:
                            assert conn.recv(12) == b"HTTP/1.1 200"
                deadline = time.monotonic() + CEILING_S
                # The slots come free as the server sees the holds closed.
                while (listed := await tool(http, refused, "list"))[0] != 200:
                    assert time.monotonic() < deadline, listed
                    await asyncio.sleep(PING_EVERY_S)
                assert [s["alive"] for s in listed[1]["sessions"]] == [True], listed

        run(main())


# The pace of a client's requests while it is refused (its behaviour, not a wait).
PING_EVERY_S = 0.1
# The body of a request that holds a slot until it is sent.
HELD_BODY = json.dumps({"jsonrpc": "2.0", "id": 9, "method": "ping"}).encode()
