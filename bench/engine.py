#!/usr/bin/env python3
"""quillo_agent on its own engine beside quillo_agent on the quillo module,
in one run: what a reply costs over the bare core's round trip.

    python bench/engine.py [--quick] [--rounds N] [--old COMMIT]

"old" is quillo_agent as it was at COMMIT (default: the last one before the
engine), extracted with `git archive` into build/bench-old and imported as
`quillo_agent_old`: its sessions stand on the `quillo` module (a thread per
session, /proc reads of its own process). "new" is this checkout's. Both
drive the same program with the same profile, round by round interleaved
with the bare core (`Quillo.send_and_read_until_ready(settle_ms=0)`), which
ends at the prompt with no probe at all.

Rows, each p50 and p90 in ms, and the p50 of the paired differences:
  gdb `print 1+1`, back to back;
  the same after a 0.5 s idle gap before each round;
  the same with both cores busy (one `yes > /dev/null` per core);
  an MCP `send` of `print 1+1` through quillo-mcp over stdio, old server and
  new, each with the SDK's own client.
"""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import importlib
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

from quillo import Quillo

import quillo_agent

ROOT = Path(__file__).resolve().parent.parent
OLD_COMMIT = "dbe426e"
PROMPT = "(gdb) "
IDLE_S = 0.5


def p(values: list[float], q: float) -> float:
    ordered = sorted(values)
    return ordered[max(0, min(len(ordered) - 1, round(q / 100 * len(ordered) + 0.5) - 1))]


def extract_old(commit: str) -> Path:
    """The old quillo_agent as package `quillo_agent_old` under build/bench-old/COMMIT."""
    where = ROOT / "build" / "bench-old" / commit
    package = where / "quillo_agent_old"
    if not package.exists():
        where.mkdir(parents=True, exist_ok=True)
        archive = subprocess.run(
            ["git", "-C", str(ROOT), "archive", commit, "quillo_agent"],
            check=True, capture_output=True,
        ).stdout
        subprocess.run(["tar", "-x", "-C", str(where)], input=archive, check=True)
        (where / "quillo_agent").rename(package)
    return where


@contextlib.contextmanager
def busy_cores(n: int) -> Iterator[None]:
    procs = [subprocess.Popen(["sh", "-c", "exec yes > /dev/null"]) for _ in range(n)]
    try:
        time.sleep(0.2)
        yield
    finally:
        for proc in procs:
            proc.kill()
            proc.wait()


def gdb_rounds(old_agent: Any, rounds: int, gap_s: float) -> dict[str, list[float]]:
    gdb = shutil.which("gdb")
    assert gdb, "gdb is needed"
    core = Quillo(gdb, True, [PROMPT])
    core.read_until_ready(timeout_ms=30_000)
    core.send_and_read_until_ready("set confirm off", settle_ms=0)
    old = old_agent.Session(["gdb", "-q", "-nx"], profile="gdb")
    new = quillo_agent.Session(["gdb", "-q", "-nx"], profile="gdb")
    runs: dict[str, Callable[[], str]] = {
        "core": lambda: core.send_and_read_until_ready("print 1+1", settle_ms=0),
        "old": lambda: old.send("print 1+1").text,
        "new": lambda: new.send("print 1+1").text,
    }
    out: dict[str, list[float]] = {k: [] for k in ("core", "old", "new", "old-core", "new-core")}
    try:
        assert old.start().ready and new.start().ready
        for _ in range(30):
            for run in runs.values():
                run()
        order = list(runs)
        for i in range(rounds):
            took = {}
            for who in order[i % 3:] + order[: i % 3]:
                if gap_s:
                    time.sleep(gap_s)
                t = time.perf_counter()
                text = runs[who]()
                took[who] = (time.perf_counter() - t) * 1e3
                assert "= 2" in text, (who, text)
            for who, ms in took.items():
                out[who].append(ms)
            out["old-core"].append(took["old"] - took["core"])
            out["new-core"].append(took["new"] - took["core"])
    finally:
        core.close()
        old.close()
        new.close()
    return out


async def mcp_rounds(old_path: Path, rounds: int) -> dict[str, list[float]]:
    from mcp import ClientSession
    from mcp.client.stdio import StdioServerParameters, stdio_client

    new_env = dict(os.environ)
    old_env = dict(os.environ, PYTHONPATH=str(old_path))
    servers = {
        "old": StdioServerParameters(
            command=sys.executable,
            args=["-c", "from quillo_agent_old.mcp_server import main; main()"], env=old_env),
        "new": StdioServerParameters(
            command=sys.executable,
            args=["-c", "from quillo_agent.mcp_server.server import main; main()"], env=new_env),
    }
    out: dict[str, list[float]] = {"old": [], "new": []}
    async with contextlib.AsyncExitStack() as stack:
        clients = {}
        sids = {}
        for name, params in servers.items():
            read, write = await stack.enter_async_context(
                stdio_client(params, errlog=open(os.devnull, "w")))
            c = await stack.enter_async_context(ClientSession(read, write))
            await c.initialize()
            r = await c.call_tool("start", {"argv": ["gdb", "-q", "-nx"], "profile": "gdb",
                                            "timeout_ms": 30_000})
            assert r.structured_content and r.structured_content["ready"], r
            clients[name], sids[name] = c, r.structured_content["session"]
            for _ in range(20):
                await c.call_tool("send", {"session": sids[name], "input": "print 1+1"})
        for i in range(rounds):
            for name in ("old", "new") if i % 2 else ("new", "old"):
                t = time.perf_counter()
                r = await clients[name].call_tool(
                    "send", {"session": sids[name], "input": "print 1+1"})
                out[name].append((time.perf_counter() - t) * 1e3)
                assert r.structured_content and "= 2" in r.structured_content["text"], r
        for name, c in clients.items():
            await c.call_tool("close", {"session": sids[name]})
    return out


def row(name: str, values: list[float]) -> str:
    return (f"| {name} | {statistics.median(values):.3f} | {p(values, 90):.3f} | "
            f"{max(values):.3f} |")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--rounds", type=int)
    parser.add_argument("--old", default=OLD_COMMIT)
    args = parser.parse_args()
    rounds = args.rounds or (100 if args.quick else 600)
    old_path = extract_old(args.old)
    sys.path.insert(0, str(old_path))
    old_agent = importlib.import_module("quillo_agent_old")

    print(f"old: quillo_agent at {args.old}; new: {Path(quillo_agent.__file__).parent}")
    print(f"load average at start: {os.getloadavg()}; {rounds} rounds per case\n")
    cases = [
        ("back to back", 0.0, 0, rounds),
        (f"after a {IDLE_S:g} s idle gap", IDLE_S, 0, max(10, rounds // 20)),
        ("both cores busy", 0.0, os.cpu_count() or 2, rounds),
    ]
    print("| gdb `print 1+1` | p50 ms | p90 ms | worst ms |")
    print("|---|---|---|---|")
    summary = []
    for label, gap, busy, n in cases:
        with busy_cores(busy) if busy else contextlib.nullcontext():
            out = gdb_rounds(old_agent, n, gap)
        for who, name in (("core", "bare core"), ("old", "old Session.send"),
                          ("new", "new Session.send"), ("old-core", "old overhead (paired)"),
                          ("new-core", "new overhead (paired)")):
            print(row(f"{label}: {name}", out[who]))
        summary.append((label, out))
    mcp = asyncio.run(mcp_rounds(old_path, max(50, rounds // 3)))
    print(row("MCP send over stdio: old quillo-mcp", mcp["old"]))
    print(row("MCP send over stdio: new quillo-mcp", mcp["new"]))
    print()
    for label, out in summary:
        core, new = statistics.median(out["core"]), statistics.median(out["new"])
        print(f"{label}: new overhead p50 {statistics.median(out['new-core']):.3f} ms "
              f"(old {statistics.median(out['old-core']):.3f}); new/core {new / core:.2f}x")
    print(f"MCP send p50: new {statistics.median(mcp['new']):.3f} ms, "
          f"old {statistics.median(mcp['old']):.3f} ms")
    print(f"load average at end: {os.getloadavg()}")


if __name__ == "__main__":
    main()
