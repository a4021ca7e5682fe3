"""quillo-mcp end to end: the SDK's own client over stdio, the server a real
subprocess, driving a real gdb, a Python REPL and a shell; the tools' titles
and hints as a client sees them; every bad argument is a tool error naming
it, with no traceback in the server's log; a killed client leaves no child
behind."""

from __future__ import annotations

import asyncio
import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import textwrap
import threading
import time
from contextlib import asynccontextmanager
from pathlib import Path

import pytest

import quillo_agent
from agent_calls import build_debuggee, call, error, run
from agent_probe import all_children, descendants, wait_for
from agent_remote import Remote
from conftest import SANITIZED, process_state, quillo_mcp
from quillo_agent.sessions.profiles import SHELL_PS1

mcp = pytest.importorskip("mcp", reason="the mcp extra (in requirements-dev.txt)")
from mcp import ClientSession  # noqa: E402
from mcp.client.stdio import StdioServerParameters, stdio_client  # noqa: E402

SERVER = quillo_mcp()
# A hang guard for a close (its signal sequence takes well under a second).
CLOSE_GUARD_S = 10
pytestmark = pytest.mark.skipif(SERVER is None, reason="quillo-mcp is not installed beside python")



@pytest.fixture(scope="module")
def debuggee(tmp_path_factory) -> Path:
    return build_debuggee(tmp_path_factory.mktemp("debuggee"))


def server_env() -> dict[str, str]:
    """The server's environment: it imports the quillo_agent this test does
    (a checkout's, not an older installed copy)."""
    env = {k: v for k, v in os.environ.items() if k != "DEBUGINFOD_URLS"}
    here = os.path.dirname(os.path.dirname(os.path.abspath(quillo_agent.__file__)))
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [here, env.get("PYTHONPATH")]))
    return env


def server_params(*args: str) -> StdioServerParameters:
    return StdioServerParameters(command=SERVER, args=list(args), env=server_env())


@asynccontextmanager
async def client(*args: str, errlog=sys.stderr, message_handler=None):
    async with stdio_client(server_params(*args), errlog=errlog) as (read, write):
        async with ClientSession(read, write, message_handler=message_handler) as session:
            await session.initialize()
            yield session


async def busy_ends(c, sid: str) -> None:
    """Polls `status` until the session runs no call (a ceiling catches a hang)."""
    deadline = time.monotonic() + 30
    while (await call(c, "status", session=sid))["busy"]:
        assert time.monotonic() < deadline, "the session is still busy"
        await asyncio.sleep(0.02)


@pytest.mark.smoke
def test_gdb_break_run_print_bt_and_ctrl_c(debuggee):
    async def main() -> None:
        async with client() as c:
            r = await call(
                c, "start", argv=["gdb", "-q", debuggee.name], cwd=str(debuggee.parent),
                profile="gdb", timeout_ms=30_000,
            )
            assert r["ready"] and r["text"].endswith("(gdb) "), r
            sid = r["session"]
            assert "Breakpoint 1 at" in (await call(c, "send", session=sid, input="break square"))["text"]
            r = await call(c, "send", session=sid, input="run", timeout_ms=30_000)
            assert r["ready"] and "Breakpoint 1, square (x=7)" in r["text"], r
            r = await call(c, "send", session=sid, input="print x")
            assert r["text"] == "\n$1 = 7\n(gdb) ", r
            r = await call(c, "send", session=sid, input="bt")
            assert "#0  square (x=7)" in r["text"] and "#1" in r["text"] and "main" in r["text"]
            r = await call(c, "send", session=sid, input="continue", timeout_ms=1_000)
            assert r["timed_out"] and not r["ready"] and not r["exited"], r
            assert "value=49" in r["text"]
            r = await call(c, "interrupt", session=sid)
            assert r["ready"] and "SIGINT" in r["text"] and r["text"].endswith("(gdb) "), r
            assert (await call(c, "send", session=sid, input="print spin"))["text"] == "\n$2 = 1\n(gdb) "
            assert (await call(c, "close", session=sid)) == {"session": sid, "closed": True}

    run(main())


def test_replies_end_when_the_program_waits_prompt_or_not(bins):
    # gdb runs a program that reads without a prompt: the reply comes when it
    # waits and names it; bc without a profile answers a line at once.
    async def main() -> None:
        async with client() as c:
            gdb = await call(c, "start", argv=["gdb", "-q", bins["termwait"]], profile="gdb",
                             timeout_ms=30_000)
            # The start reply holds the banner and one prompt, not the start-up lines'.
            assert gdb["text"].count("(gdb) ") == 1 and gdb["waiting_program"] == "gdb", gdb
            sid = gdb["session"]
            r = await call(c, "send", session=sid, input="run read", timeout_ms=30_000)
            assert r["ready"] and r["waiting_for_input"] and not r["timed_out"], r
            assert r["waiting_program"] == "termwait"
            status = await call(c, "status", session=sid)
            assert status["state"] == "waiting" and status["program"] == "termwait"
            assert status["call"] == "read" and status["busy"] is False, status
            r = await call(c, "send", session=sid, input="hello")
            assert r["ready"] and r["text"] == "got: hello\n", r
            bc = (await call(c, "start", argv=["bc", "-q"], markers=[]))["session"]
            r = await call(c, "send", session=bc, input="6*7")
            assert r["ready"] and r["waiting_program"] == "bc" and "42" in r["text"], r

    run(main())


# Behind the relay: works a while, then prompts and reads one line.
RELAYED = 'sleep 2; printf "Q? "; read a; echo answer=[$a]'
# (id, the relay run from bash, the program it needs, whether it needs root)
MCP_RELAYS = [
    ("script", f"script -q -c {shlex.quote(RELAYED)} /dev/null", "script", False),
    ("su-pty", f"su --pty -s /bin/sh nobody -c {shlex.quote(RELAYED)}", "su", True),
    ("sudo", f"sudo -u nobody sh -c {shlex.quote(RELAYED)}", "sudo", True),
]


@pytest.mark.parametrize("command, program, root", [r[1:] for r in MCP_RELAYS],
                         ids=[r[0] for r in MCP_RELAYS])
def test_a_relayed_program_gets_the_agents_line_only_once_it_waits(command, program, root):
    # The reply comes when the program behind the relay reads, and names it;
    # the next line goes to it, and the one after the relay ends to bash.
    if shutil.which(program) is None:
        pytest.skip(f"{program} is not installed (scripts/setup.sh installs it)")
    if root and os.geteuid() != 0:
        pytest.skip(f"{program} to another user without a password needs root")

    async def main() -> None:
        async with client() as c:
            sid = (await call(c, "start", profile="bash", env={"SHELL": "/bin/sh"}))["session"]
            r = await call(c, "send", session=sid, input=command, timeout_ms=30_000)
            assert r["ready"] and r["text"].endswith("Q? ") and r["waiting_program"] == "sh", r
            status = await call(c, "status", session=sid)
            assert status["state"] == "waiting" and status["program"] == "sh", status
            r = await call(c, "send", session=sid, input="echo meant-for-sh", timeout_ms=30_000)
            assert "answer=[echo meant-for-sh]" in r["text"] and r["text"].endswith(SHELL_PS1), r
            assert r["ready"] and r["waiting_program"] == "bash", r
            r = await call(c, "send", session=sid, input="echo meant-for-bash")
            assert r["text"] == f"meant-for-bash\n{SHELL_PS1}", r

    run(main())


def test_a_socket_relay_is_unknown_and_its_calls_end_at_its_prompt():
    # nc copies the terminal to a connection: what waits at the far end
    # cannot be seen, so bash's prompt marker cannot tell either; the far
    # end's prompt (quiet at a line without its newline) ends the call.
    if shutil.which("nc") is None:
        pytest.skip("nc is not installed (scripts/setup.sh installs netcat-openbsd)")
    remote = Remote()

    async def main() -> None:
        async with client() as c:
            sid = (await call(c, "start", profile="bash"))["session"]
            r = await call(c, "send", session=sid, input=f"nc 127.0.0.1 {remote.port}",
                           timeout_ms=30_000)
            assert r["ready"] and r["waiting_for_input"] is None, r
            assert r["text"].endswith("remote> "), r
            status = await call(c, "status", session=sid)
            assert status["state"] == "unknown" and status["program"] == "nc", status
            assert "relays the terminal to a socket" in status["reason"], status
            r = await call(c, "send", session=sid, input="hello", timeout_ms=30_000)
            assert r["ready"] and r["text"].endswith("remote got hello\nremote> "), r
            # Quiet after a whole line (a password check's delay) is no prompt.
            r = await call(c, "send", session=sid, input="pause", timeout_ms=2_000)
            assert r["timed_out"] and r["text"].endswith("working\n"), r
            remote.resume.set()
            r = await call(c, "read", session=sid, timeout_ms=30_000)
            assert r["ready"] and r["text"] == "remote> ", r
            assert remote.lines == ["hello", "pause"]
            r = await call(c, "interrupt", session=sid)
            assert r["ready"] and r["text"].endswith(SHELL_PS1), r
            r = await call(c, "send", session=sid, input="echo back-in-bash")
            assert r["text"] == f"back-in-bash\n{SHELL_PS1}" and r["waiting_program"] == "bash", r

    try:
        run(main())
    finally:
        remote.close()


def test_progress_cancel_interrupt_and_close_through_the_client(tmp_path):
    started = tmp_path / "started"
    notified: list[object] = []

    async def everything(message: object) -> None:
        if isinstance(message, mcp.types.ProgressNotification):
            notified.append(message)

    async def main() -> None:
        async with client(message_handler=everything) as c:
            sid = (await call(c, "start", profile="bash"))["session"]
            ticks = "for i in 1 2 3; do echo tick $i; sleep 1; done"
            # A long call sends no progress to a client that did not ask (no token).
            assert (await call(c, "send", session=sid, input=ticks))["ready"]
            assert notified == []
            # One that asks gets progress with the output so far.
            seen: list[tuple[float, float | None, str | None]] = []

            async def progress(done: float, total: float | None, message: str | None) -> None:
                seen.append((done, total, message))

            result = await c.call_tool(
                "send", {"session": sid, "input": ticks}, progress_callback=progress,
            )
            assert result.structured_content["ready"], result
            assert seen and all(total == 10.0 for _, total, _ in seen), seen
            assert any("tick" in (message or "") for _, _, message in seen), seen
            assert [done for done, _, _ in seen] == sorted(done for done, _, _ in seen)
            assert len(notified) == len(seen)  # the handler sees every progress notification

            # A request the client cancels stops its call by itself: the
            # session is free while the shell still sleeps.
            task = asyncio.create_task(c.call_tool(
                "send", {"session": sid, "input": f"printf 'be%sun\\n' g; touch {started}; sleep 20",
                         "timeout_ms": 50_000}))
            while not started.exists():
                await asyncio.sleep(0.01)
            # A Ctrl-C while bash still forks the job is bash's to lose.
            while (await call(c, "status", session=sid))["program"] != "sleep":
                await asyncio.sleep(0.01)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
            await busy_ends(c, sid)
            t0 = time.monotonic()
            back = await call(c, "interrupt", session=sid)
            assert back["ready"] and back["text"].endswith("__quillo_ready__$ "), back
            assert time.monotonic() - t0 < 10
            assert "__quillo_ready__$ begun\n" in (await call(c, "history", session=sid))["text"]

            # An interrupt while another request's call spins: both come back.
            started.unlink()
            spinning = asyncio.create_task(call(
                c, "send", session=sid, timeout_ms=40_000,
                input=f"echo one; touch {started}; while :; do :; done"))
            while not started.exists():
                await asyncio.sleep(0.01)
            back = await call(c, "interrupt", session=sid)
            spun = await spinning
            assert spun["interrupted"] and not spun["ready"] and not spun["timed_out"], spun
            assert "one" in spun["text"] and back["ready"], back

            # Close does not wait for a running call's deadline.
            started.unlink()
            running = asyncio.create_task(call(
                c, "send", session=sid, timeout_ms=50_000, input=f"touch {started}; sleep 50"))
            while not started.exists():
                await asyncio.sleep(0.01)
            t0 = time.monotonic()
            await call(c, "close", session=sid)
            assert time.monotonic() - t0 < 10
            assert (await running)["interrupted"]

    run(main())


def test_profiles_without_traps_and_long_lines_through_the_client():
    async def main() -> None:
        async with client() as c:
            py = (await call(c, "start", profile="python"))["session"]
            for block in ("def f(x):\n    return 3 * x\n", "def g(x):\n    return 4 * x"):
                r = await call(c, "send", session=py, input=block)
                assert r["ready"] and r["text"].endswith(">>> "), r
            assert (await call(c, "send", session=py, input="f(2) + g(3)"))["text"] == "18\n>>> "

            # Environment that would move a shell's prompt is refused, by name.
            for profile, changes, refusal in (
                ("bash", {"env": {"PS1": "$ "}}, "env sets PS1, which the bash profile's"),
                ("bash", {"unset_env": ["PS1"]}, "unset_env removes PS1, which the bash"),
                ("bash", {"env": {"PROMPT_COMMAND": "PS1='x$ '"}}, "env sets PROMPT_COMMAND"),
                ("sh", {"env": {"ENV": "/dev/null"}}, "env sets ENV, which the sh profile"),
            ):
                message = await error(c, "start", profile=profile, **changes)
                assert f"start: {refusal}" in message, message
            assert [s["session"] for s in (await call(c, "list"))["sessions"]] == [py]

            # A command far longer than a terminal's line runs whole, from a
            # memory file of the server's (never on disk), closed once it has run.
            sh = (await call(c, "start", profile="bash"))["session"]
            r = await call(c, "send", session=sh,
                           input=f"echo {'z' * 100_000} | wc -c; echo \"from=$BASH_SOURCE\"")
            count, source, prompt = r["text"].split("\n")
            assert (count, prompt) == ("100001", "__quillo_ready__$ "), r
            assert re.fullmatch(r"from=/proc/\d+/fd/\d+", source), source
            path = source.removeprefix("from=")
            assert not os.path.exists(path) or "memfd" not in os.readlink(path), source
            await call(c, "close", session=sh)
            cat = (await call(c, "start", argv=["cat"], markers=[]))["session"]
            message = await error(c, "send", session=cat, input="x" * 6_000)
            assert "6,000 bytes" in message and "4,095" in message and "cat" in message, message

    run(main())


def test_python_repl_shell_and_two_sessions_in_parallel(tmp_path):
    flag = tmp_path / "flag"

    async def main() -> None:
        async with client() as c:
            py = (await call(c, "start", profile="python"))["session"]
            r = await call(c, "send", session=py, input="def twice(x):\n    return 2 * x\n\n")
            assert r["ready"] and r["text"].endswith(">>> "), r
            assert (await call(c, "send", session=py, input="twice(21)"))["text"] == "42\n>>> "

            sh = (await call(c, "start", profile="bash"))["session"]
            r = await call(c, "send", session=sh, input="for w in one two\ndo\n  echo w=$w\ndone")
            assert r["ready"] and "w=one\nw=two\n" in r["text"], r

            # The shell waits for a file the REPL writes: only parallel calls finish.
            waiting = call(
                c, "send", session=sh, timeout_ms=20_000,
                input=f"while [ ! -e {flag} ]; do sleep 0.01; done; echo released",
            )
            release = call(
                c, "send", session=py, input=f"import time; time.sleep(0.2); open({str(flag)!r}, 'w').close()"
            )
            a, b = await asyncio.gather(waiting, release)
            assert a["ready"] and "released" in a["text"], a
            assert b["ready"], b

            listed = await call(c, "list")
            assert [(s["session"], s["profile"], s["alive"]) for s in listed["sessions"]] == [
                (py, "python", True), (sh, "bash", True),
            ]
            page = await call(c, "history", session=py)
            assert "42" in page["text"] and page["next_start"] is None

    run(main())


def test_bad_input_is_a_tool_error_and_the_server_keeps_serving():
    async def main() -> None:
        async with client("--max-sessions", "1", "--max-chars", "100") as c:
            assert "unknown session 's99'" in await error(c, "send", session="s99", input="x")
            assert "'no-such-program-qa': not found on PATH" in await error(
                c, "start", argv=["no-such-program-qa"]
            )

            sid = (await call(c, "start", profile="sh"))["session"]
            assert "limit" in await error(c, "start", profile="sh")
            # A reply over the limit: head and tail around a marker, all in the history.
            r = await call(c, "send", session=sid, input="seq 1 1000")
            assert r["cut_chars"] > 0 and len(r["text"]) < 300
            assert r["text"].startswith("1\n2\n") and "characters cut" in r["text"]
            assert r["text"].endswith("999\n1000\n__quillo_ready__$ ")
            pages, start = [], 0
            while start is not None:
                page = await call(c, "history", session=sid, start=start)
                pages.append(page["text"])
                start = page["next_start"]
            assert "\n".join(str(i) for i in range(1, 1001)) in "".join(pages)

            # A dead session: its program exited; reads say so, close still works.
            await call(c, "send", session=sid, input="exit")
            deadline = time.monotonic() + 30
            while not (await call(c, "read", session=sid, wait=False))["exited"]:
                assert time.monotonic() < deadline
                await asyncio.sleep(0.05)
            assert "the program has exited" in await error(c, "send", session=sid, input="echo")
            assert "the program has exited" in await error(c, "interrupt", session=sid)
            await call(c, "close", session=sid)
            assert "unknown session" in await error(c, "close", session=sid)
            assert (await call(c, "list"))["sessions"] == []
            # Still serving.
            assert (await call(c, "start", profile="sh"))["ready"]

    run(main())


# What a client sees of each tool: title, then the hints readOnly,
# destructive, idempotent, openWorld (docs/mcp-server.md's table). read takes
# the output it returns (a second read gets other output); interrupt's Ctrl-C
# ends a shell's job or a script's work.
TOOL_SURFACE = {
    "start": ("Start a program", False, True, False, True),
    "send": ("Send input", False, True, False, True),
    "keys": ("Press keys", False, True, False, True),
    "screen": ("See the screen", True, False, True, False),
    "resize": ("Resize the terminal", False, False, True, False),
    "read": ("Read output", False, False, False, False),
    "interrupt": ("Interrupt (Ctrl-C)", False, True, False, False),
    "reset": ("Restart the program", False, True, False, True),
    "history": ("Output history", True, False, True, False),
    "list": ("List sessions", True, False, True, False),
    "status": ("What the program is doing", True, False, True, False),
    "close": ("Close a session", False, True, True, False),
}


def test_tools_publish_titles_hints_and_closed_schemas():
    async def main() -> None:
        async with client() as c:
            tools = (await c.list_tools()).tools
        seen = {}
        for t in tools:
            a = t.annotations
            seen[t.name] = (t.title, a.read_only_hint, a.destructive_hint, a.idempotent_hint,
                            a.open_world_hint)
            assert t.input_schema["additionalProperties"] is False, t.name
        assert seen == TOOL_SURFACE
        schema = {t.name: t.input_schema["properties"] for t in tools}
        int_range = {"type": "integer", "minimum": 0, "maximum": 2**53 - 1}
        for name in ("start", "send", "keys", "read", "interrupt", "reset"):
            assert int_range in schema[name]["timeout_ms"]["anyOf"], name
        assert {k: schema["history"]["start"][k] for k in int_range} == int_range
        assert {"type": "string", "enum": ["gdb", "python", "pdb", "sh", "bash"]} in schema[
            "start"]["profile"]["anyOf"]

    run(main())


VALID_TIMEOUT = "timeout_ms: Input should be a valid integer"
# Per tool: arguments the schema (or, for values only a start can judge, the
# launcher) refuses, and what the error says. Each names the argument.
BAD_ARGUMENTS = {
    "start": [
        ({"argv": "sh -i"}, "argv: Input should be a valid list (got 'sh -i')"),
        ({"argv": [1, 2]}, "argv[0]: Input should be a valid string (got 1); argv[1]"),
        ({"argv": []}, "argv: List should have at least 1 item"),
        ({"argv": ["sh\0"]}, "argv[0] contains a NUL character"),
        ({"profile": "nope"}, "profile: Input should be 'gdb', 'python', 'pdb', 'sh' or 'bash'"),
        ({"profile": 3}, "profile: Input should be 'gdb'"),
        ({"cwd": 5}, "cwd: Input should be a valid string"),
        ({"argv": ["sh"], "cwd": "/no/such/dir-qa"}, "working directory '/no/such/dir-qa'"),
        ({"env": "A=1"}, "env: Input should be a valid dictionary"),
        ({"env": {"A": 1}}, "env['A']: Input should be a valid string (got 1)"),
        ({"env": {"A=B": "1"}}, "env['A=B'] (the name): String should match pattern"),
        ({"argv": ["sh"], "env": {"A": "x\0y"}}, "env['A'] contains a NUL character"),
        ({"unset_env": "PATH"}, "unset_env: Input should be a valid list"),
        ({"unset_env": ["NO SUCH"]}, "unset_env[0]: String should match pattern"),
        ({"markers": "(gdb) "}, "markers: Input should be a valid list"),
        ({"markers": [""]}, "markers[0]: String should have at least 1 character"),
        ({"timeout_ms": -1}, "timeout_ms: Input should be greater than or equal to 0 (got -1)"),
        ({"timeout_ms": "soon"}, VALID_TIMEOUT),
        ({"timeout_ms": "500"}, VALID_TIMEOUT),
        ({"timeout_ms": 1.5}, VALID_TIMEOUT),
        ({"timeout_ms": True}, VALID_TIMEOUT),
        ({"timeout_ms": 10**30}, "timeout_ms: Input should be less than or equal to 9007199254740991"),
        ({"profile": "sh", "timeout": 500}, "'timeout': no such argument (it takes: argv, cols, cwd,"),
        ({"rows": 0}, "rows: Input should be greater than or equal to 1"),
        ({"cols": 1}, "cols: Input should be greater than or equal to 2"),
        ({"cols": 1001}, "cols: Input should be less than or equal to 1000"),
        ({"term": ""}, "term: String should have at least 1 character"),
    ],
    "send": [
        ({"input": "x"}, "session: Field required"),
        ({"session": "s1"}, "input: Field required"),
        ({"session": 1, "input": "x"}, "session: Input should be a valid string (got 1)"),
        ({"session": "s1", "input": ["x"]}, "input: Input should be a valid string"),
        ({"session": "s1", "input": "x", "timeout_ms": -5}, "timeout_ms: Input should be greater"),
        ({"session": "s1", "input": "x", "enter": "no"}, "enter: Input should be a valid boolean"),
    ],
    "keys": [
        ({"session": "s1"}, "keys: Field required"),
        ({"session": "s1", "keys": "Escape"}, "keys: Input should be a valid list"),
        ({"session": "s1", "keys": []}, "keys: List should have at least 1 item"),
        ({"session": "s1", "keys": [""]}, "keys[0]: String should have at least 1 character"),
        ({"session": "s1", "keys": ["q"], "paste": 1}, "paste: Input should be a valid boolean"),
    ],
    "screen": [
        ({}, "session: Field required"),
        ({"session": "s1", "scrollback": -1}, "scrollback: Input should be greater than or equal"),
        ({"session": "s1", "scrollback": 10**6}, "scrollback: Input should be less than or equal"),
    ],
    "resize": [
        ({"session": "s1", "rows": 24}, "cols: Field required"),
        ({"session": "s1", "rows": 0, "cols": 80}, "rows: Input should be greater than or equal to 1"),
        ({"session": "s1", "rows": 24, "cols": 1}, "cols: Input should be greater than or equal"),
        ({"session": "s1", "rows": 501, "cols": 80}, "rows: Input should be less than or equal to 500"),
    ],
    "read": [
        ({}, "session: Field required"),
        ({"session": "s1", "wait": "no"}, "wait: Input should be a valid boolean"),
        ({"session": "s1", "wait": 0}, "wait: Input should be a valid boolean"),
        ({"session": "s1", "timeout_ms": -1}, "timeout_ms: Input should be greater"),
    ],
    "interrupt": [
        ({"session": None}, "session: Input should be a valid string"),
        ({"session": "s1", "timeout_ms": [1]}, VALID_TIMEOUT),
    ],
    "reset": [
        ({}, "session: Field required"),
        ({"session": "s1", "timeout_ms": 2**53}, "timeout_ms: Input should be less than or equal"),
    ],
    "history": [
        ({"start": 0}, "session: Field required"),
        ({"session": "s1", "start": -1}, "start: Input should be greater than or equal to 0"),
        ({"session": "s1", "start": "0"}, "start: Input should be a valid integer"),
        ({"session": "s1", "start": 10**30}, "start: Input should be less than or equal"),
    ],
    "list": [
        ({"session": "s1"}, "'session': no such argument (it takes: none)"),
    ],
    "status": [
        ({}, "session: Field required"),
        ({"session": 7}, "session: Input should be a valid string (got 7)"),
        ({"session": "s1", "wait": True}, "'wait': no such argument (it takes: session)"),
    ],
    "close": [
        ({}, "session: Field required"),
        ({"session": ["s1"]}, "session: Input should be a valid string"),
        ({"sesion": "s1"}, "'sesion': no such argument (it takes: session)"),
    ],
}


@pytest.mark.parametrize("tool", list(BAD_ARGUMENTS))
def test_every_bad_argument_is_a_tool_error_naming_it_and_runs_nothing(tool, tmp_path):
    errors = tmp_path / "stderr"

    async def main() -> None:
        with errors.open("w") as log:
            async with client(errlog=log) as c:
                (server,) = [
                    p for p in all_children() if b"quillo-mcp" in Path(f"/proc/{p}/cmdline").read_bytes()
                ]
                wrong = []
                for arguments, expected in BAD_ARGUMENTS[tool]:
                    result = await c.call_tool(tool, arguments)
                    text = result.content[0].text if result.content else ""
                    if not result.is_error or expected not in text:
                        wrong.append((arguments, result.is_error, text))
                assert wrong == []
                # Nothing ran: no session, no child; and the server still serves.
                assert (await call(c, "list"))["sessions"] == []
                assert descendants(server) == set()
                assert (await call(c, "start", profile="sh"))["ready"]

    run(main())
    assert "Traceback" not in errors.read_text()


def server_resources(pid: int) -> tuple[list[str], list[str]]:
    """(names of the server's sessions' reader threads, its terminal and pidfd descriptors)."""
    threads = []
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            name = Path(f"/proc/{pid}/task/{tid}/comm").read_text().strip()
        except (FileNotFoundError, ProcessLookupError):
            continue
        if name.startswith("quillo_output"):
            threads.append(name)
    fds = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except FileNotFoundError:
            continue
        if "ptmx" in target or "/dev/pts/" in target or "pidfd" in target:
            fds.append(target)
    return threads, fds


# The client, run as its own process so that the test can kill it: starts
# gdb on a spinning inferior, a REPL and a shell, reports the server's process
# tree, then waits to be killed.
CLIENT = """
import asyncio, json, os, sys
from pathlib import Path
from mcp import ClientSession
from mcp.client.stdio import StdioServerParameters, stdio_client

async def main():
    params = StdioServerParameters(command=sys.argv[1], env=dict(os.environ))
    async with stdio_client(params) as (read, write):
        async with ClientSession(read, write) as c:
            await c.initialize()
            gdb = (await c.call_tool("start", {"argv": ["gdb", "-q", sys.argv[2]], "profile": "gdb",
                                               "timeout_ms": 30000})).structured_content
            await c.call_tool("send", {"session": gdb["session"], "input": "run", "timeout_ms": 500})
            await c.call_tool("start", {"profile": "python"})
            await c.call_tool("start", {"profile": "sh"})
            me = os.getpid()
            server = int(Path(f"/proc/{me}/task/{me}/children").read_text().split()[0])
            print(json.dumps({"server": server}), flush=True)
            await asyncio.sleep(3600)

asyncio.run(main())
"""


def test_closing_sessions_frees_them_and_a_killed_client_leaves_no_child(debuggee, tmp_path):
    script = tmp_path / "client.py"
    script.write_text(textwrap.dedent(CLIENT))
    env = server_env()
    proc = subprocess.Popen(
        [sys.executable, str(script), SERVER, str(debuggee)],
        stdout=subprocess.PIPE, text=True, env=env, start_new_session=True,
    )
    try:
        line = proc.stdout.readline()
        assert line, "the client reported nothing"
        server = json.loads(line)["server"]
        tree = descendants(server)
        threads, fds = server_resources(server)
        # gdb and its inferior, python, sh: at least four processes; a reader
        # thread per session, a terminal per session.
        assert len(tree) >= 4, tree
        assert len(threads) >= 3 and len(fds) >= 3, (threads, fds)
        assert any(Path(f"/proc/{p}/exe").resolve() == debuggee for p in tree if process_state(p))
        proc.send_signal(signal.SIGKILL)
        proc.wait(timeout=30)

        deadline = time.monotonic() + 60
        left = [p for p in tree | {server} if process_state(p) not in (None, "Z")]
        while left and time.monotonic() < deadline:
            time.sleep(0.05)
            left = [p for p in tree | {server} if process_state(p) not in (None, "Z")]
        assert left == [], f"still running after the client was killed: {left}"
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


@pytest.mark.parametrize("how, status", [("end of input", 0), ("SIGTERM", 128 + signal.SIGTERM)])
def test_the_server_exits_at_once_with_a_call_running_and_leaves_no_child(how, status, tmp_path):
    # Raw JSON-RPC, so that nothing on the client's side waits for the call.
    from mcp_types import LATEST_PROTOCOL_VERSION

    started = tmp_path / "started"
    proc = subprocess.Popen([SERVER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            env=server_env(), start_new_session=True)
    try:
        def request(request_id: int, method: str, params: dict) -> None:
            proc.stdin.write(json.dumps({"jsonrpc": "2.0", "id": request_id, "method": method,
                                         "params": params}).encode() + b"\n")
            proc.stdin.flush()

        def answer(request_id: int) -> dict:
            while True:
                line = proc.stdout.readline()
                assert line, "the server closed its output"
                if json.loads(line).get("id") == request_id:
                    return json.loads(line)

        request(1, "initialize", {"protocolVersion": LATEST_PROTOCOL_VERSION, "capabilities": {},
                                  "clientInfo": {"name": "raw", "version": "1"}})
        answer(1)
        proc.stdin.write(b'{"jsonrpc": "2.0", "method": "notifications/initialized"}\n')
        request(2, "tools/call", {"name": "start", "arguments": {"profile": "sh"}})
        sid = answer(2)["result"]["structuredContent"]["session"]
        request(3, "tools/call", {"name": "send", "arguments": {
            "session": sid, "input": f"touch {started}; sleep 50", "timeout_ms": 50_000}})
        wait_for(started.exists, "the shell runs the command", 60)
        tree = descendants(proc.pid)
        assert tree, "the shell is not the server's"
        if how == "SIGTERM":
            proc.send_signal(signal.SIGTERM)
        else:
            proc.stdin.close()
        # Well below the call's 50 s: the server does not wait for it.
        assert proc.wait(timeout=30) == status
        wait_for(lambda: all(process_state(p) in (None, "Z") for p in tree),
                 "every child ends with the server", 30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stdin.close()
        proc.stdout.close()


def test_close_tool_leaves_no_thread_or_descriptor_in_the_server(debuggee):
    async def main() -> None:
        async with client() as c:
            (server,) = [
                p for p in all_children() if b"quillo-mcp" in Path(f"/proc/{p}/cmdline").read_bytes()
            ]
            ids = [
                (await call(c, "start", argv=["gdb", "-q", str(debuggee)], profile="gdb",
                            timeout_ms=30_000))["session"],
                (await call(c, "start", profile="python"))["session"],
                (await call(c, "start", profile="sh"))["session"],
            ]
            await call(c, "send", session=ids[0], input="run", timeout_ms=500)
            tree = descendants(server)
            assert len(tree) >= 4
            assert server_resources(server) != ([], [])
            for sid in ids:
                await call(c, "close", session=sid)
            assert server_resources(server) == ([], [])
            assert [p for p in tree if process_state(p) not in (None, "Z")] == []
            assert descendants(server) == set()

    run(main())


def test_a_message_beyond_the_bound_is_refused_and_the_server_goes_on(tmp_path):
    # Raw JSON-RPC over the server's pipes: one line longer than the bound.
    from mcp_types import LATEST_PROTOCOL_VERSION

    from quillo_agent.mcp_server.stdio import MAX_MESSAGE_BYTES, MESSAGE_TOO_LONG

    errors = tmp_path / "stderr"
    with errors.open("w") as log:
        proc = subprocess.Popen([SERVER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=log, env=server_params().env)
        # A server that never answers is killed, so a missing answer fails the
        # test instead of hanging it.
        watchdog = threading.Timer(120, proc.kill)
        watchdog.start()
        try:
            def send(message: dict) -> None:
                proc.stdin.write(json.dumps({"jsonrpc": "2.0", **message}).encode() + b"\n")
                proc.stdin.flush()

            def answer(request_id: int) -> dict:
                while True:
                    line = proc.stdout.readline()
                    assert line, "the server closed its output"
                    message = json.loads(line)
                    if message.get("id") == request_id:
                        return message

            send({"id": 1, "method": "initialize", "params": {
                "protocolVersion": LATEST_PROTOCOL_VERSION, "capabilities": {},
                "clientInfo": {"name": "raw", "version": "1"}}})
            assert "result" in answer(1)
            send({"method": "notifications/initialized"})
            proc.stdin.write(b'{"jsonrpc": "2.0", "id": 2, "method": "' + b"x" * MAX_MESSAGE_BYTES + b'"}\n')
            refused = answer(2)
            assert refused["error"]["code"] == MESSAGE_TOO_LONG
            assert str(MAX_MESSAGE_BYTES) in refused["error"]["message"]
            send({"id": 3, "method": "tools/list"})
            tools = answer(3)["result"]["tools"]
            assert "send" in {t["name"] for t in tools}
        finally:
            proc.stdin.close()
            assert proc.wait(timeout=30) == 0
            watchdog.cancel()
    assert "refused a message longer than" in errors.read_text()
    assert "Traceback" not in errors.read_text()


@pytest.mark.parametrize(("head", "request_id"), [
    pytest.param('{"jsonrpc": "2.0", "id": 7, "method": "tools/call", "params": {"a', 7, id="number"),
    pytest.param(' {"id":"r-1","params":{"id": 5, "x": "', "r-1", id="string-before-params"),
    pytest.param('{"jsonrpc":"2.0","method":"tools/call","params":{"id": 5, "input": "xx', None,
                 id="cut-before-id-nested-id-ignored"),
    pytest.param('{"jsonrpc": "2.0", "id": 12', None, id="number-at-the-cut"),
    pytest.param('{"id": true, "method": "x', None, id="not-an-id-type"),
    pytest.param('{"id": null, "method": "x', None, id="null"),
    pytest.param('[{"id": 1, "method": "x', None, id="not-an-object"),
    pytest.param('{"jsonrpc" "2.0", "id": 1, "m', None, id="malformed"),
])
def test_the_id_of_a_refused_message_is_found_at_its_top_level(head, request_id):
    from quillo_agent.mcp_server.stdio import _request_id

    assert _request_id(head) == request_id


@pytest.mark.parametrize("stop", ["deadline", "interrupt"])
def test_a_long_line_to_a_slow_reader_honours_the_deadline_and_an_interrupt(stop):
    # The Python REPL takes a 10 MB line a little at a time. The write goes in
    # slices between the call's looks: its deadline and an interrupt act
    # while most of the line is still unwritten, and the reply says how much.
    line = "len('" + "x" * 10_000_000 + "')"
    deadline_ms = 3_000 if stop == "deadline" else 50_000

    async def main() -> None:
        async with client() as c:
            sid = (await call(c, "start", profile="python"))["session"]
            sending = asyncio.create_task(
                call(c, "send", session=sid, input=line, timeout_ms=deadline_ms))
            if stop == "interrupt":
                await asyncio.sleep(0)  # the send is on its way: its call may not have begun
                while not (await call(c, "status", session=sid))["busy"]:
                    await asyncio.sleep(0.01)
                back = await call(c, "interrupt", session=sid, timeout_ms=10_000)
                assert back["ready"], back
            r = await sending
            assert r["unwritten_bytes"] > 0 and not r["ready"], {**r, "text": r["text"][-200:]}
            assert r["timed_out"] if stop == "deadline" else r["interrupted"], r["elapsed_ms"]
            # A hang guard, far above the deadline: the old way took 43 s here.
            assert r["elapsed_ms"] < 20_000, r["elapsed_ms"]
            t0 = time.monotonic()
            await call(c, "close", session=sid)
            assert time.monotonic() - t0 < CLOSE_GUARD_S

    run(main())


# (the server's options, exited sessions made, how many of them are kept,
# live sessions possible beside them)
EXITED_BOUNDS = [
    pytest.param((), 8, 8, 8, id="defaults-8-exited"),
    pytest.param(("--max-sessions", "2", "--max-exited", "3"), 5, 3, 2, id="beyond-the-bound"),
]


@pytest.mark.parametrize("options, exited, kept, live", EXITED_BOUNDS)
def test_exited_sessions_do_not_count_as_live_and_the_oldest_go_beyond_their_bound(
    options, exited, kept, live
):
    async def main() -> None:
        async with client(*options) as c:
            done = []
            for _ in range(exited):
                r = await call(c, "start", argv=["true"], markers=[])
                assert r["exited"], r
                done.append(r["session"])
            # The exited starts leave every live session possible.
            running = [(await call(c, "start", argv=["cat"], markers=[]))["session"]
                       for _ in range(live)]
            message = await error(c, "start", argv=["cat"], markers=[])
            assert f"{live} sessions are live" in message, message
            listed = {s["session"]: s for s in (await call(c, "list"))["sessions"]}
            # The newest exited ones are kept, with their history.
            assert set(listed) == {*done[-kept:], *running}, listed
            assert all(not listed[sid]["alive"] for sid in done[-kept:])
            if kept < exited:
                assert "unknown session" in await error(c, "history", session=done[0])
            await call(c, "history", session=done[-1])

    run(main())


@pytest.mark.skipif(SANITIZED, reason="a sanitizer's shadow memory and quarantine count in RSS")
def test_unread_output_of_many_sessions_stays_within_the_memory_bound():
    # 50 sessions of `yes` that nobody reads: each is paused by back-pressure
    # at its share of --max-memory-mb, and the server's memory stays bounded.
    sessions, memory_mb = 50, 512

    async def main() -> None:
        async with client("--max-sessions", str(sessions), "--max-memory-mb",
                          str(memory_mb)) as c:
            sids = [(await call(c, "start", argv=["yes"], markers=[], timeout_ms=0))["session"]
                    for _ in range(sessions)]
            first = await call(c, "status", session=sids[0])
            server = parent_of(first["pid"])
            deadline = time.monotonic() + 120
            while True:
                states = [(await call(c, "status", session=sid))["call"] for sid in sids]
                if all(state == "write" for state in states):
                    break  # every `yes` is blocked writing: its session holds its share
                assert time.monotonic() < deadline, states
                await asyncio.sleep(0.5)
            rss_mb = process_rss_mb(server)
            print(f"server RSS with {sessions} unread sessions: {rss_mb:.0f} MiB")
            assert rss_mb < memory_mb + 256, rss_mb  # the shares, plus the server itself
            for sid in sids:
                await call(c, "close", session=sid)

    run(main())


def parent_of(pid: int) -> int:
    return int(Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[1])


def process_rss_mb(pid: int) -> float:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    raise AssertionError(f"no VmRSS for {pid}")


class RawServer:
    """quillo-mcp over its own pipes, spoken to line by line (its standard
    error in `log`); what it answers is read on a thread of its own, so that a
    missing answer fails a test at the ceiling instead of hanging it."""

    CEILING_S = 60

    def __init__(self, log: Path) -> None:
        import queue

        self.log = log
        with log.open("w") as err:
            self.proc = subprocess.Popen([SERVER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                         stderr=err, env=server_env(), start_new_session=True)
        self.answers: queue.Queue[bytes] = queue.Queue()
        self.syncs = 0
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self) -> None:
        for line in self.proc.stdout:
            self.answers.put(line)

    def send(self, line: bytes) -> None:
        self.proc.stdin.write(line + b"\n")
        self.proc.stdin.flush()

    def answers_to(self, line: bytes) -> list:
        """Everything the server answers to `line`: what it writes before its
        answer to a ping sent right after (it reads a line only once it has
        dealt with the one before)."""
        self.syncs += 1
        sync = f"sync-{self.syncs}"
        self.send(line)
        self.send(json.dumps({"jsonrpc": "2.0", "id": sync, "method": "ping"}).encode())
        seen = []
        while True:
            message = json.loads(self.answers.get(timeout=self.CEILING_S))
            if isinstance(message, dict) and message.get("id") == sync:
                assert message.get("result") == {}, message
                return seen
            seen.append(message)

    def close(self) -> int:
        self.proc.stdin.close()
        try:
            return self.proc.wait(timeout=self.CEILING_S)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()


@pytest.fixture(scope="module")
def raw_server(tmp_path_factory):
    from mcp_types import LATEST_PROTOCOL_VERSION

    server = RawServer(tmp_path_factory.mktemp("raw") / "stderr")
    answered = server.answers_to(json.dumps({
        "jsonrpc": "2.0", "id": 0, "method": "initialize",
        "params": {"protocolVersion": LATEST_PROTOCOL_VERSION, "capabilities": {},
                   "clientInfo": {"name": "raw", "version": "1"}}}).encode())
    assert [m.get("id") for m in answered] == [0] and "result" in answered[0], answered
    assert server.answers_to(b'{"jsonrpc": "2.0", "method": "notifications/initialized"}') == []
    yield server
    assert server.close() == 0
    assert "Traceback" not in server.log.read_text()


NO_ANSWER = None
DEEP = "[" * 5_000 + "]" * 5_000
# A line the SDK cannot take, and what answers it: (code, id, a part of the
# message), or NO_ANSWER for a notification or a response, which JSON-RPC
# never answers. Each is logged in one line all the same.
MALFORMED = [
    pytest.param(b'{"jsonrpc": "2.0", "id": 1, "method": "tools/li', (-32700, 1, "Parse error: EOF"),
                 id="truncated"),
    pytest.param(b'{"jsonrpc": "2.0", "method": "tools/call", "params": {"name": "st',
                 (-32700, None, "Parse error"), id="truncated-before-the-id"),
    pytest.param(b'', (-32700, None, "Parse error"), id="empty-line"),
    pytest.param(f'{{"jsonrpc": "2.0", "id": 3, "method": "ping", "params": {{"a": {DEEP}}}}}'.encode(),
                 (-32700, 3, "recursion limit"), id="nested-5000-levels"),
    pytest.param(b'{"jsonrpc": "2.0", "id": 4, "method": "pi\\ud800ng"}', (-32700, 4, "Parse error"),
                 id="lone-surrogate-in-the-method"),
    pytest.param(b'{"jsonrpc": "2.0", "id": 5, "method": "tools/call", "params": {"name": "list", '
                 b'"arguments": {"x": "\\ud800"}}}', (-32700, 5, "Parse error"),
                 id="lone-surrogate-in-a-parameter"),
    pytest.param(b'{"jsonrpc": "1.0", "id": 6, "method": "ping"}',
                 (-32600, 6, 'jsonrpc must be "2.0" (got \'1.0\')'), id="jsonrpc-1.0"),
    pytest.param(b'{"id": 7, "method": "ping"}', (-32600, 7, "jsonrpc must be"),
                 id="jsonrpc-missing"),
    pytest.param(b'{"jsonrpc": "2.0", "id": 1.5, "method": "ping"}',
                 (-32600, None, "id must be a string or an integer (got 1.5)"), id="id-a-fraction"),
    pytest.param(b'{"jsonrpc": "2.0", "id": null, "method": "ping"}',
                 (-32600, None, "id must be a string or an integer (got None)"), id="id-null"),
    pytest.param(b'{"jsonrpc": "2.0", "id": [9], "method": "ping"}',
                 (-32600, None, "id must be"), id="id-an-array"),
    pytest.param(b'{"jsonrpc": "2.0", "id": 10}', (-32600, 10, "method is missing"),
                 id="method-missing"),
    pytest.param(b'{"jsonrpc": "2.0", "id": 11, "method": 5}',
                 (-32600, 11, "method must be a string (got 5)"), id="method-not-a-string"),
    pytest.param(b'{"jsonrpc": "2.0", "id": 12, "method": "tools/list", "params": 5}',
                 (-32602, 12, "params must be an object (got 5)"), id="params-a-number"),
    pytest.param(b'{"jsonrpc": "2.0", "id": "p", "method": "tools/list", "params": "all"}',
                 (-32602, "p", "params must be an object (got 'all')"), id="params-a-string"),
    pytest.param(b'{"jsonrpc": "2.0", "id": 14, "method": "tools/list", "params": [1]}',
                 (-32602, 14, "params must be an object"), id="params-an-array"),
    pytest.param(b'"tools/list"', (-32600, None, "a message is a JSON object"), id="a-string"),
    pytest.param(b'{"jsonrpc": "2.0", "method": "notifications/x", "params": 5}', NO_ANSWER,
                 id="notification-with-bad-params"),
    pytest.param(b'{"jsonrpc": "2.0", "method": "notifications/x", "params": {"a": "\\udc00"}}',
                 NO_ANSWER, id="notification-with-a-lone-surrogate"),
    pytest.param(b'{"jsonrpc": "2.0", "id": 15, "result": 5}', NO_ANSWER, id="response-malformed"),
]


@pytest.mark.parametrize("line, answer", MALFORMED)
def test_a_malformed_message_gets_its_error_and_one_log_line(raw_server, line, answer):
    logged = raw_server.log.read_text().count("\n")
    answers = raw_server.answers_to(line)
    if answer is NO_ANSWER:
        assert answers == []
    else:
        code, request_id, message = answer
        assert len(answers) == 1, answers
        (error,) = answers
        assert error["jsonrpc"] == "2.0" and error["id"] == request_id, error
        assert error["error"]["code"] == code and message in error["error"]["message"], error
    new = raw_server.log.read_text().splitlines()[logged:]
    assert len(new) == 1 and new[0].startswith("refused a malformed message"), new


def test_a_batch_gets_an_error_for_each_request_in_it(raw_server):
    logged = raw_server.log.read_text().count("\n")
    batch = [{"jsonrpc": "2.0", "id": 21, "method": "ping"},
             {"jsonrpc": "2.0", "method": "notifications/initialized"},
             {"jsonrpc": "2.0", "id": "b", "method": "tools/list"},
             {"jsonrpc": "2.0", "id": 1.5, "method": "ping"}]
    (answer,) = raw_server.answers_to(json.dumps(batch).encode())
    # One array, as JSON-RPC answers a batch: the notification gets nothing.
    assert [(e["id"], e["error"]["code"]) for e in answer] == [(21, -32600), ("b", -32600),
                                                              (None, -32600)], answer
    assert "batches are not supported" in answer[0]["error"]["message"]
    # A batch of notifications only is answered by nothing at all; an empty one by one error.
    assert raw_server.answers_to(json.dumps(batch[1:2]).encode()) == []
    (empty,) = raw_server.answers_to(b"[]")
    assert empty["id"] is None and empty["error"]["code"] == -32600, empty
    new = raw_server.log.read_text().splitlines()[logged:]
    assert len(new) == 3 and all(n.startswith("refused a malformed message") for n in new), new


def test_a_notification_whose_params_hold_an_id_is_served_as_before(raw_server):
    # Only an id member of the message itself makes a request of it.
    logged = raw_server.log.read_text().count("\n")
    line = {"jsonrpc": "2.0", "method": "notifications/cancelled",
            "params": {"requestId": 99, "id": 3, "reason": "gone"}}
    assert raw_server.answers_to(json.dumps(line).encode()) == []
    assert raw_server.log.read_text().count("\n") == logged


MEGA = "x" * 1_000_000
# A value a million characters long, wherever a tool error quotes one: the
# error shows its start and its length, not the value (once, or twice).
LONG_VALUES = [
    pytest.param("send", {"session": MEGA, "input": "x"}, "unknown session", id="unknown-session"),
    pytest.param("status", {"session": MEGA}, "unknown session", id="unknown-session-status"),
    pytest.param("start", {"argv": MEGA}, "argv: Input should be a valid list", id="wrong-type"),
    pytest.param("start", {"env": {MEGA + "=": "1"}}, "(the name): String should match pattern",
                 id="bad-name"),
    pytest.param("list", {MEGA: 1}, "no such argument", id="unknown-argument"),
    pytest.param("start", {"argv": ["sh\0" + MEGA]}, "contains a NUL character",
                 id="quoted-by-the-launcher"),
    pytest.param("no-such-tool-" + MEGA, {}, "Unknown tool", id="unknown-tool"),
]


@pytest.mark.parametrize("tool, arguments, says", LONG_VALUES)
def test_a_long_value_in_an_error_is_cut_to_its_start_and_length(tool, arguments, says):
    from quillo_agent.mcp_server.server import MAX_ERROR_CHARS

    async def main() -> None:
        async with client() as c:
            message = await error(c, tool, **arguments)
            assert says in message and "(1,000,0" in message, message[:500]
            assert len(message) <= MAX_ERROR_CHARS + 100, len(message)

    run(main())


def test_many_wrong_items_are_counted_not_listed():
    async def main() -> None:
        async with client() as c:
            many = await error(c, "start", argv=list(range(100_000)))
            assert "argv[9]: Input should be a valid string (got 9); and 99,990 more" in many, many
            assert "argv[10]" not in many
            names = {f"extra{i}": 1 for i in range(1_000)}
            unknown = await error(c, "list", **names)
            assert "'extra106', and 990 more: no such argument" in unknown, unknown

    run(main())


def files_holding(needle: bytes, roots: list[Path], since: float) -> list[str]:
    """Regular files under `roots` changed since `since` whose content holds `needle`."""
    found = []
    for root in roots:
        for dirpath, _, names in os.walk(root):
            for name in names:
                path = Path(dirpath, name)
                try:
                    if not path.is_file() or path.stat().st_mtime < since:
                        continue
                    with path.open("rb") as f:
                        if needle in f.read(64 << 20):
                            found.append(str(path))
                except OSError:
                    continue  # gone meanwhile, or not ours to read
    return found


def test_a_killed_server_leaves_no_secret_on_disk(tmp_path, monkeypatch):
    # The environment a session was started with, and a line long enough to
    # be run from a file by the shell, hold secrets; SIGKILL gives the server
    # no chance to clean up, so nothing of them may have been written.
    private = tmp_path / "tmp"
    private.mkdir()
    monkeypatch.setenv("TMPDIR", str(private))
    key, password = "api-key-5b1f0e", "pass-word-77c2a9"
    long_line = f"x={'y' * 5000}; echo done-{password}"
    since = time.time() - 1
    killed = []

    async def main() -> None:
        before = set(all_children())
        async with client() as c:
            (server,) = [p for p in set(all_children()) - before
                         if b"quillo-mcp" in Path(f"/proc/{p}/cmdline").read_bytes()]
            sid = (await call(c, "start", profile="bash", env={"API_KEY": key}))["session"]
            r = await call(c, "send", session=sid, input='echo "k=$API_KEY"')
            assert f"k={key}" in r["text"], r
            r = await call(c, "send", session=sid, input=long_line)
            assert f"done-{password}" in r["text"], r
            os.kill(server, signal.SIGKILL)
            killed.append(server)
            wait_for(lambda: process_state(server) in (None, "Z"), "the server to die")

    try:
        run(main())
    except Exception:
        if not killed:
            raise
        # else the client lost its server mid-session: that is the point
    roots = [private, Path("/dev/shm"), Path(tempfile_root())]
    for secret in (key, password):
        assert files_holding(secret.encode(), roots, since) == [], secret


def tempfile_root() -> str:
    """The temporary directory a process without TMPDIR uses."""
    env = {k: v for k, v in os.environ.items() if k != "TMPDIR"}
    return subprocess.run([sys.executable, "-c", "import tempfile; print(tempfile.gettempdir())"],
                          env=env, capture_output=True, text=True, check=True).stdout.strip()


def test_with_record_every_started_session_leaves_its_file(tmp_path):
    from asciicast import asciinema_cat, read_cast

    where = tmp_path / "casts"  # not there yet: the server makes it, for its user only

    async def main() -> None:
        async with client("--record", str(where), "--max-recording-mb", "1") as c:
            first = await call(c, "start", argv=["sh"], profile="sh")
            second = await call(c, "start", argv=["sh"], profile="sh")
            for reply, word in ((first, "first"), (second, "second")):
                await call(c, "send", session=reply["session"], input=f"echo {word}")
            await call(c, "resize", session=first["session"], rows=30, cols=100)
            await call(c, "close", session=first["session"])
            # The second ends with the server, when the client goes.
            os.rename(where, tmp_path / "gone")
            refused = await error(c, "start", argv=["sh"], profile="sh")
            assert re.search(
                r"start: Failed to start 'sh': cannot record to \S+/casts/s3-\w+\.cast: "
                r"No such file or directory$", refused
            ), refused
            os.rename(tmp_path / "gone", where)

    run(main())
    assert where.stat().st_mode & 0o777 == 0o700
    casts = sorted(where.iterdir())
    assert [re.fullmatch(r"(s\d)-\d{8}T\d{6}Z\.cast", p.name)[1] for p in casts] == ["s1", "s2"]
    for path, word, outline in (
        (casts[0], "first",
         [("m", "start"), ("m", "send: echo first"), ("m", "resize: 100x30"), ("r", "100x30"),
          ("m", "close"), ("m", "killed by signal 1")]),
        (casts[1], "second",
         [("m", "start"), ("m", "send: echo second"), ("m", "close"),
          ("m", "killed by signal 1")]),
    ):
        cast = read_cast(path)
        assert cast.outline() == outline
        assert f"{word}\r\n" in asciinema_cat(path, tmp_path)
        assert path.stat().st_mode & 0o777 == 0o600
