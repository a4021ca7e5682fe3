#!/usr/bin/env python3
"""What the terminal emulator under quillo_agent costs: a flood through a
session beside the old path, one `screen` call through quillo-mcp, and the
memory of a session with its scrollback full, beside pexpect's.

    python bench/screen.py [--quick] [--only flood,screen,memory] [--rounds N]
                           [--sessions N] [--old COMMIT]

Run it through `scripts/bench.sh --screen`: quillo and its agent engine are
the Release build that scripts/setup.sh installs into .venv.

flood   `cat` of a 5 MB file of coloured text lines (bench/run.py's debugger
        display, LF line ends) to a shell whose prompt is `(gdb) `, through
        three sessions of the same shell, round by round interleaved: the
        bare core (`Quillo.send_and_read_until_ready(settle_ms=0)`), the old
        agent layer (quillo_agent at COMMIT, default the last one before the
        engine, as bench/engine.py extracts it: no emulator) and this
        checkout's `Session.send`, whose session feeds every byte to the
        emulator as well; for the last, the reply alone and the reply plus a
        `screen()` that finds the emulator caught up. Each after a 0.5 s idle
        gap too, and with both cores busy (one `yes > /dev/null` per core).
screen  one `screen` call to quillo-mcp over stdio (the SDK's own client) on
        a session of `top -d 1`, at 80x24 and at 200x60, interleaved with a
        `status` call on the same session (the same protocol, no screen):
        p50 and p99 over the rounds, back to back, after a 50 ms idle gap,
        and with both cores busy.
memory  resident memory of a process that holds N live sessions of that
        shell, each having printed 1,200 lines of 79 characters (its
        scrollback of 1,000 lines full), per session: quillo_agent, the bare
        core, and pexpect (installed from PyPI into a venv of its own,
        build/peers/pexpect-venv, and run there as a black box). The
        children's own memory is not counted.
"""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import importlib
import json
import os
import statistics
import subprocess
import sys
import textwrap
import time
from pathlib import Path
from typing import Any

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE))
from engine import busy_cores, extract_old, p  # noqa: E402
from run import coloured_output  # noqa: E402

WORKDIR = ROOT / "build" / "bench-screen"
PEXPECT_VENV = ROOT / "build" / "peers" / "pexpect-venv"
PEXPECT_PIN = "pexpect==4.9.0"
PROMPT = "(gdb) "
FLOOD_BYTES = 5_000_000
IDLE_S = 0.5
SCREEN_IDLE_S = 0.05
# What each session of the memory figure prints: more lines than its
# scrollback keeps.
MEMORY_LINES, MEMORY_COLS = 1200, 79


def progress(msg: str) -> None:
    print(f"screen: {msg}", file=sys.stderr, flush=True)


def prepare() -> dict[str, Path]:
    WORKDIR.mkdir(parents=True, exist_ok=True)
    shell = WORKDIR / "gdbsh"
    shell.write_text(f"#!/bin/sh\nPS1='{PROMPT}' exec sh -i\n")
    shell.chmod(0o755)
    flood = WORKDIR / "flood.txt"
    if not flood.exists() or flood.stat().st_size < FLOOD_BYTES * 0.9:
        data = coloured_output(FLOOD_BYTES).replace(b"\r\n", b"\n")
        flood.write_bytes(data[: data.rfind(b"\n") + 1])  # whole lines: the prompt on its own
    lines = WORKDIR / "lines.txt"
    lines.write_text("".join(f"{n:06d} " + "x" * (MEMORY_COLS - 7) + "\n"
                             for n in range(MEMORY_LINES)))
    return {"shell": shell, "flood": flood, "lines": lines}


def row(name: str, values: list[float]) -> str:
    return (f"| {name} | {statistics.median(values):.1f} | {p(values, 90):.1f} | "
            f"{max(values):.1f} |")


# ---------------------------------------------------------------- flood

def flood_rounds(files: dict[str, Path], old_agent: Any, rounds: int, gap_s: float,
                 ) -> dict[str, list[float]]:
    import quillo

    import quillo_agent

    shell, flood = str(files["shell"]), files["flood"]
    size = flood.stat().st_size
    line = f"cat {flood}"
    core = quillo.Quillo(shell, True, [PROMPT])
    core.read_until_ready(timeout_ms=30_000)
    old = old_agent.Session([shell], markers=[PROMPT])
    new = quillo_agent.Session([shell], markers=[PROMPT])
    out: dict[str, list[float]] = {k: [] for k in ("core", "old", "new", "new+screen")}

    def run_core() -> None:
        text = core.send_and_read_until_ready(line, timeout_ms=120_000, settle_ms=0,
                                              max_output_bytes=2 * size + 2**20)
        assert text.endswith(PROMPT) and len(text) > size // 2, len(text)

    def run_old() -> None:
        reply = old.send(line, timeout_ms=120_000)
        assert reply.ready and reply.text.endswith(PROMPT), reply.text[-80:]

    def run_new() -> float:
        t = time.perf_counter()
        reply = new.send(line, timeout_ms=120_000)
        took = (time.perf_counter() - t) * 1e3
        assert reply.ready and reply.text.endswith(PROMPT), reply.text[-80:]
        shot = new.screen()  # the emulator has every byte of the flood
        assert shot.lines[shot.cursor_row] == PROMPT.rstrip(), shot.lines
        return took

    try:
        assert old.start().ready and new.start().ready
        for run in (run_core, run_old, run_new):  # first-use costs are not the figure
            run()
        order = ["core", "old", "new"]
        for i in range(rounds):
            for who in order[i % 3:] + order[: i % 3]:
                if gap_s:
                    time.sleep(gap_s)
                t = time.perf_counter()
                if who == "core":
                    run_core()
                elif who == "old":
                    run_old()
                else:
                    out["new"].append(run_new())
                took = (time.perf_counter() - t) * 1e3
                out["new+screen" if who == "new" else who].append(took)
    finally:
        core.close()
        old.close()
        new.close()
    return out


def flood(files: dict[str, Path], old_commit: str, rounds: int) -> list[str]:
    old_path = extract_old(old_commit)
    sys.path.insert(0, str(old_path))
    old_agent = importlib.import_module("quillo_agent_old")
    size = files["flood"].stat().st_size
    print(f"\nFlood: `cat` of {size / 1e6:.1f} MB of coloured lines, ms; old: quillo_agent at "
          f"{old_commit}; {rounds} rounds per case\n")
    print("| 5 MB flood | p50 ms | p90 ms | worst ms |")
    print("|---|---|---|---|")
    summary = []
    cases = [("back to back", 0.0, 0, rounds),
             (f"after a {IDLE_S:g} s idle gap", IDLE_S, 0, rounds),
             ("both cores busy", 0.0, os.cpu_count() or 2, rounds)]
    for label, gap, busy, n in cases:
        progress(f"flood, {label} ...")
        with busy_cores(busy) if busy else contextlib.nullcontext():
            out = flood_rounds(files, old_agent, n, gap)
        for who, name in (("core", "bare core (Quillo, settle_ms=0)"),
                          ("old", f"old Session.send ({old_commit}, no emulator)"),
                          ("new", "new Session.send (with the emulator)"),
                          ("new+screen", "new Session.send + screen() caught up")):
            print(row(f"{label}: {name}", out[who]))
        core = statistics.median(out["core"])
        summary.append(
            f"{label}: new/core {statistics.median(out['new']) / core:.2f}x, "
            f"with the screen caught up {statistics.median(out['new+screen']) / core:.2f}x, "
            f"old/core {statistics.median(out['old']) / core:.2f}x")
    return summary


# ---------------------------------------------------------------- screen calls

async def screen_rounds(rows: int, cols: int, rounds: int, gap_s: float) -> dict[str, list[float]]:
    from mcp import ClientSession
    from mcp.client.stdio import StdioServerParameters, stdio_client

    params = StdioServerParameters(
        command=sys.executable,
        args=["-c", "from quillo_agent.mcp_server.server import main; main()"],
        env=dict(os.environ))
    out: dict[str, list[float]] = {"screen": [], "status": []}
    async with contextlib.AsyncExitStack() as stack:
        read, write = await stack.enter_async_context(
            stdio_client(params, errlog=open(os.devnull, "w")))
        c = await stack.enter_async_context(ClientSession(read, write))
        await c.initialize()
        r = await c.call_tool("start", {"argv": ["top", "-d", "1"], "rows": rows, "cols": cols,
                                        "timeout_ms": 30_000})
        assert r.structured_content and r.structured_content["ready"], r
        sid = r.structured_content["session"]
        deadline = time.monotonic() + 30
        while True:
            r = await c.call_tool("screen", {"session": sid})
            lines = r.structured_content["lines"]
            if len(lines) == rows and lines[1].startswith("Tasks:"):
                break
            assert time.monotonic() < deadline, lines
            await asyncio.sleep(0.05)
        for _ in range(20):
            await c.call_tool("screen", {"session": sid})
            await c.call_tool("status", {"session": sid})
        for i in range(rounds):
            for tool in ("screen", "status") if i % 2 else ("status", "screen"):
                if gap_s:
                    await asyncio.sleep(gap_s)
                t = time.perf_counter()
                r = await c.call_tool(tool, {"session": sid})
                out[tool].append((time.perf_counter() - t) * 1e3)
                assert not r.is_error and r.structured_content is not None, r
                if tool == "screen":
                    assert r.structured_content["rows"] == rows, r.structured_content
        await c.call_tool("close", {"session": sid})
    return out


def screen_calls(rounds: int) -> list[str]:
    print(f"\nOne MCP call over stdio on a session of `top -d 1`, ms; {rounds} rounds per row\n")
    print("| call | p50 ms | p99 ms | worst ms |")
    print("|---|---|---|---|")
    summary = []
    for rows, cols in ((24, 80), (60, 200)):
        for label, gap, busy in (("back to back", 0.0, 0),
                                 (f"after a {SCREEN_IDLE_S * 1000:g} ms idle gap", SCREEN_IDLE_S, 0),
                                 ("both cores busy", 0.0, os.cpu_count() or 2)):
            progress(f"screen {cols}x{rows}, {label} ...")
            with busy_cores(busy) if busy else contextlib.nullcontext():
                out = asyncio.run(screen_rounds(rows, cols, rounds, gap))
            for tool in ("screen", "status"):
                v = out[tool]
                print(f"| {cols}x{rows}, {label}: {tool} | {statistics.median(v):.3f} | "
                      f"{p(v, 99):.3f} | {max(v):.3f} |")
            summary.append(f"screen {cols}x{rows}, {label}: p50 "
                           f"{statistics.median(out['screen']):.3f} ms (status "
                           f"{statistics.median(out['status']):.3f} ms)")
    return summary


# ---------------------------------------------------------------- memory

# Each runs in a fresh interpreter and prints one JSON object: resident
# memory before and after N sessions that each printed the lines.
MEMORY_WORKER = textwrap.dedent("""
    import gc, json, os, sys, threading
    kind, shell, lines, n, prompt = json.loads(sys.argv[1])

    def rss():
        for line in open("/proc/self/status"):
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024

    if kind == "quillo_agent":
        import quillo_agent
        def open_one():
            s = quillo_agent.Session([shell], markers=[prompt])
            assert s.start().ready
            r = s.send("cat " + lines, timeout_ms=60_000)
            assert r.ready, r
            return s
        def check(s):
            assert len(s.screen(1000).scrollback) == 1000
    elif kind == "core":
        import quillo
        def open_one():
            q = quillo.Quillo(shell, True, [prompt])
            q.read_until_ready(timeout_ms=30_000)
            q.send_and_read_until_ready("cat " + lines, timeout_ms=60_000, settle_ms=0)
            return q
        def check(s):
            pass
    else:
        import pexpect
        def open_one():
            child = pexpect.spawn(shell, encoding="utf-8")
            child.expect_exact(prompt)
            child.sendline("cat " + lines)
            child.expect_exact(prompt, timeout=60)
            return child
        def check(s):
            pass
    keep = [open_one()]  # first-use costs (imports, thread pools) are not a session's
    gc.collect()
    before = rss()
    keep += [open_one() for _ in range(n)]
    for s in keep:
        check(s)
    gc.collect()
    after = rss()
    print(json.dumps({"before": before, "after": after, "n": n,
                      "threads": threading.active_count()}))
""")


def ensure_pexpect() -> Path:
    python = PEXPECT_VENV / "bin" / "python"
    stamp = PEXPECT_VENV / "bench-pins.txt"
    if python.exists() and stamp.exists() and stamp.read_text() == PEXPECT_PIN + "\n":
        if subprocess.run([str(python), "-c", "import pexpect"], capture_output=True).returncode == 0:
            return python
    progress(f"installing {PEXPECT_PIN} into {PEXPECT_VENV}")
    subprocess.run([sys.executable, "-m", "venv", "--clear", str(PEXPECT_VENV)], check=True)
    subprocess.run([str(python), "-m", "pip", "install", "-q", PEXPECT_PIN], check=True)
    stamp.write_text(PEXPECT_PIN + "\n")
    return python


def memory(files: dict[str, Path], sessions: int) -> list[str]:
    pexpect_python = ensure_pexpect()
    print(f"\nResident memory per live session, {sessions} sessions in one process, each "
          f"having printed {MEMORY_LINES:,} lines of {MEMORY_COLS} characters\n")
    print("| sessions of | per session | process before | after |")
    print("|---|---|---|---|")
    summary = []
    for kind, python in (("quillo_agent", sys.executable), ("core", sys.executable),
                         ("pexpect", str(pexpect_python))):
        progress(f"memory, {kind} ...")
        args = json.dumps([kind, str(files["shell"]), str(files["lines"]), sessions, PROMPT])
        proc = subprocess.run([python, "-c", MEMORY_WORKER, args], capture_output=True,
                              text=True, timeout=1200, env=dict(os.environ))
        if proc.returncode != 0:
            raise SystemExit(f"screen: the {kind} worker failed:\n{proc.stderr}")
        got = json.loads(proc.stdout.strip().splitlines()[-1])
        per = (got["after"] - got["before"]) / got["n"]
        name = {"quillo_agent": "quillo_agent Session (emulator, scrollback full)",
                "core": "quillo core (Quillo)", "pexpect": f"pexpect ({PEXPECT_PIN})"}[kind]
        print(f"| {name} | {per / 1024:,.0f} KiB | {got['before'] / 2**20:.1f} MiB | "
              f"{got['after'] / 2**20:.1f} MiB |")
        summary.append(f"memory per session, {name}: {per / 1024:,.0f} KiB")
    return summary


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--only", default="flood,screen,memory")
    ap.add_argument("--rounds", type=int, help="flood rounds per case (default 15, --quick 5)")
    ap.add_argument("--calls", type=int, default=200, help="screen calls per row")
    ap.add_argument("--sessions", type=int, help="sessions for the memory (default 40, --quick 10)")
    ap.add_argument("--old", default="dbe426e")
    args = ap.parse_args()
    only = set(args.only.split(","))
    files = prepare()
    print(f"load average at start: {' '.join(open('/proc/loadavg').read().split()[:3])}; "
          f"{os.cpu_count()} cores")
    summary = []
    if "flood" in only:
        summary += flood(files, args.old, args.rounds or (5 if args.quick else 15))
    if "screen" in only:
        summary += screen_calls(args.calls)
    if "memory" in only:
        summary += memory(files, args.sessions or (10 if args.quick else 40))
    print()
    for line in summary:
        print(line)
    print(f"load average at end: {' '.join(open('/proc/loadavg').read().split()[:3])}")


if __name__ == "__main__":
    main()
