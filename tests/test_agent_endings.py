"""Ending a session ends everything in it: a job that ignores the hang-up
(and Ctrl-C and SIGTERM), and a job run from a long-input file, are gone
after `close`, after the client's end of input, and after the server's
SIGTERM. The client runs as a child subreaper, so every orphan comes back to
it and none can hide."""

from __future__ import annotations

import json
import subprocess
import sys
import textwrap

import pytest

from test_agent_mcp import SERVER, server_env

pytestmark = pytest.mark.skipif(SERVER is None, reason="quillo-mcp is not installed beside python")

CLIENT = r'''
import asyncio, ctypes, json, os, signal, sys, time
from mcp import ClientSession
from mcp.client.stdio import StdioServerParameters, stdio_client

PR_SET_CHILD_SUBREAPER = 36
ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
server, how, command = sys.argv[1], sys.argv[2], sys.argv[3]


def descendants():
    """Every live process below this one (orphans come back to a subreaper)."""
    found, todo = [], [os.getpid()]
    while todo:
        pid = todo.pop()
        try:
            tids = os.listdir(f"/proc/{pid}/task")
        except FileNotFoundError:
            continue
        for tid in tids:
            try:
                with open(f"/proc/{pid}/task/{tid}/children") as f:
                    kids = [int(k) for k in f.read().split()]
            except FileNotFoundError:
                continue
            for kid in kids:
                try:
                    with open(f"/proc/{kid}/stat") as f:
                        state = f.read().rsplit(")", 1)[1].split()[0]
                except FileNotFoundError:
                    continue
                if state != "Z":
                    found.append(kid)
                todo.append(kid)
    return found


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def reap():
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


async def main():
    params = StdioServerParameters(command=server, args=[], env=dict(os.environ))
    job = None
    async with stdio_client(params) as (read, write):
        async with ClientSession(read, write) as c:
            await c.initialize()
            started = await c.call_tool("start", {"profile": "bash"})
            sid = started.structured_content["session"]
            r = await c.call_tool("send", {"session": sid, "input": command, "timeout_ms": 20000})
            text = r.structured_content["text"]
            job = int(text.split("JOB=")[1].split()[0])
            if how == "close":
                await c.call_tool("close", {"session": sid})
            elif how == "sigterm":
                # The server is this client's one child (stdio_client started it).
                with open(f"/proc/{os.getpid()}/task/{os.getpid()}/children") as f:
                    (server_pid,) = [int(p) for p in f.read().split()]
                os.kill(server_pid, signal.SIGTERM)
                deadline = time.monotonic() + 30
                while os.path.exists(f"/proc/{server_pid}") and time.monotonic() < deadline:
                    reap()
                    await asyncio.sleep(0.05)
            if how == "close":
                # Gone while the server and its client go on.
                deadline = time.monotonic() + 30
                while alive(job) and time.monotonic() < deadline:
                    reap()
                    await asyncio.sleep(0.05)
                print(json.dumps({"job": job, "job_alive_after_close": alive(job)}), flush=True)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        reap()
        if not descendants():
            break
        time.sleep(0.05)
    print(json.dumps({"job": job, "left": descendants()}), flush=True)


try:
    asyncio.run(main())
except BaseException as e:  # the sigterm case ends the transport under the client
    reap()
    deadline = time.monotonic() + 30
    while descendants() and time.monotonic() < deadline:
        reap()
        time.sleep(0.05)
    print(json.dumps({"job": None, "left": descendants(), "error": repr(e)}), flush=True)
'''

# (id, the command, run in the bash profile: it starts a job that prints JOB=pid)
JOBS = [
    ("ignores-hangup",
     "sh -c 'trap \"\" HUP INT TERM; exec sleep 300' & echo JOB=$!"),
    # The whole line runs from the long-input file (". FILE").
    ("from-the-long-input-file",
     f"sh -c 'trap \"\" HUP; exec sleep 300' & echo JOB=$!; : {'x' * 5_000}"),
]


@pytest.mark.parametrize("how", ["close", "eof", "sigterm"])
@pytest.mark.parametrize("command", [j[1] for j in JOBS], ids=[j[0] for j in JOBS])
def test_ending_a_session_leaves_no_process_behind(command, how, tmp_path):
    script = tmp_path / "client.py"
    script.write_text(textwrap.dedent(CLIENT))
    done = subprocess.run(
        [sys.executable, str(script), SERVER, how, command],
        env=server_env(), capture_output=True, text=True, timeout=120,
    )
    lines = [json.loads(line) for line in done.stdout.splitlines() if line.startswith("{")]
    assert lines, done.stderr[-3000:]
    if how == "close":
        assert lines[0].get("job_alive_after_close") is False, (lines, done.stderr[-3000:])
    assert lines[-1]["left"] == [], (lines, done.stderr[-3000:])
