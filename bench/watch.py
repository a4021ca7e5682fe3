#!/usr/bin/env python3
"""From a program's write to the watch page showing it, measured in the browser.

    python bench/watch.py [--quick] [--writes N]

Starts `quillo-mcp --http` on a free loopback port, an MCP client (the
SDK's) as the agent, and headless Chromium (Debian's chromium and
chromedriver, through selenium) as the person, logged in on the watch page
and watching the session. The session runs a small program that, once told
to go, prints `MARK <n> <wall time in ms>` lines, each stamped just before
its write. A MutationObserver on the page's terminal records `Date.now()`
when each mark first shows in the DOM: the latency is the arrival minus the
stamp, both on the machine's one wall clock.

Rows, each over its writes: p50, p90 and the worst, in ms:
  steady: a write every 100 ms;
  after an idle gap: a write after 1.5 s of nothing each;
  both cores busy: a write every 100 ms beside one `yes > /dev/null` per core.

A second table, in process (no browser): what a frame carries when it
holds only the rows that changed, beside a frame of the whole screen, as
JSON bytes, for a line typed at a prompt (one row changes a key), output
that scrolls (every row moves), and `top` (most rows redrawn each second).

The page's own pace sets the floor: the server looks at the screen every
`watch.stream.POLL_S` (25 ms), so a write waits 12.5 ms for it on average,
then a frame's making, its send and the page's drawing.
"""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import os
import re
import secrets
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from collections.abc import Iterator
from pathlib import Path

import httpx2
from mcp import ClientSession
from mcp.client.streamable_http import streamable_http_client
from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.wait import WebDriverWait

ROOT = Path(__file__).resolve().parent.parent
CEILING_S = 60.0

# The program the session runs: waits for "go", then prints its marks.
PROGRAM = r"""
import sys, time
count, gap = int(sys.argv[1]), float(sys.argv[2])
sys.stdout.write("ready> ")
sys.stdout.flush()
sys.stdin.readline()
for n in range(count):
    time.sleep(gap)
    sys.stdout.write(f"MARK {n} {time.time() * 1000:.3f}\n")
    sys.stdout.flush()
sys.stdout.write("ready> ")
sys.stdout.flush()
sys.stdin.readline()
"""

# Records, for each mark, when it first shows in the page's terminal.
OBSERVER = r"""
window.marks = {};
const terminal = document.getElementById("terminal");
const scan = () => {
  const now = Date.now();
  for (const m of terminal.textContent.matchAll(/MARK (\d+) (\d+\.\d+)/g)) {
    if (!(m[1] in window.marks)) window.marks[m[1]] = [now, parseFloat(m[2])];
  }
};
new MutationObserver(scan).observe(terminal, {childList: true, subtree: true, characterData: true});
"""


def percentile(values: list[float], q: float) -> float:
    ordered = sorted(values)
    return ordered[max(0, min(len(ordered) - 1, round(q / 100 * len(ordered) + 0.5) - 1))]


@contextlib.contextmanager
def busy_cores(n: int) -> Iterator[None]:
    procs = [subprocess.Popen(["sh", "-c", "exec yes > /dev/null"]) for _ in range(n)]
    try:
        yield
    finally:
        for proc in procs:
            proc.kill()
            proc.wait()


@contextlib.contextmanager
def server(token: str, log: Path) -> Iterator[str]:
    """quillo-mcp --http on a free port; its base URL."""
    program = shutil.which("quillo-mcp", path=os.path.dirname(sys.executable))
    if program is None:
        sys.exit("bench/watch.py: quillo-mcp is not installed beside this python")
    env = {**os.environ, "QUILLO_MCP_TOKEN": token}
    with log.open("w") as err:
        proc = subprocess.Popen([program, "--http", "--port", "0"], stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=err, env=env)
    try:
        end = time.monotonic() + CEILING_S
        while not (found := re.findall(r"serving MCP at (http://\S+)/mcp", log.read_text())):
            if proc.poll() is not None or time.monotonic() > end:
                sys.exit(f"bench/watch.py: the server did not start:\n{log.read_text()}")
            time.sleep(0.05)
        yield found[0]
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=CEILING_S)


def browser() -> webdriver.Chrome:
    chromium = shutil.which("chromium") or "/usr/bin/chromium"
    driver = shutil.which("chromedriver") or "/usr/bin/chromedriver"
    if not (os.access(chromium, os.X_OK) and os.access(driver, os.X_OK)):
        sys.exit("bench/watch.py: needs Debian's chromium and chromium-driver "
                 "(scripts/bench.sh --watch installs them)")
    options = Options()
    options.binary_location = chromium
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu",
                     "--disable-dev-shm-usage", "--window-size=1400,900"):
        options.add_argument(argument)
    return webdriver.Chrome(service=Service(driver), options=options)


async def one_row(c: ClientSession, page: webdriver.Chrome, script: Path, count: int,
                  gap: float) -> list[float]:
    """Starts the program, watches it in the page, and returns each mark's latency (ms)."""
    started = await c.call_tool("start", {"argv": [sys.executable, "-u", str(script), str(count),
                                                   str(gap)], "timeout_ms": 10_000})
    sid = started.structured_content["session"]
    try:
        WebDriverWait(page, CEILING_S).until(lambda d: d.find_elements(
            By.CSS_SELECTOR, f'#sessions tr[data-session="{sid}"] button'))
        page.find_element(By.CSS_SELECTOR, f'#sessions tr[data-session="{sid}"] button').click()
        WebDriverWait(page, CEILING_S).until(lambda d: "ready>" in d.find_element(
            By.ID, "terminal").text)
        page.execute_script(OBSERVER)
        await c.call_tool("send", {"session": sid, "input": "go", "timeout_ms": 100})
        end = time.monotonic() + CEILING_S + count * gap
        while (seen := page.execute_script("return Object.keys(window.marks).length")) < count:
            if time.monotonic() > end:
                sys.exit(f"bench/watch.py: only {seen} of {count} marks reached the page")
            await asyncio.sleep(0.1)
        marks = page.execute_script("return window.marks")
        return [arrived - stamped for arrived, stamped in marks.values()]
    finally:
        await c.call_tool("close", {"session": sid})


def frame_sizes(frames_per_row: int) -> list[tuple[str, float, float, float]]:
    """(workload, mean JSON bytes of a changed-rows frame, of a whole-screen
    frame, mean ms to make a changed-rows frame) for three workloads."""
    import json

    from quillo_agent import Session
    from quillo_agent.mcp_server.watch.frames import Frames

    def measure(session: Session, step) -> tuple[float, float, float]:
        changed, whole = Frames("s"), Frames("s")
        sizes: list[tuple[int, int]] = []
        spent: list[float] = []
        last = session.screen_changes()
        changed.next(session.styled_screen())
        for _ in range(frames_per_row):
            step()
            end = time.monotonic() + CEILING_S
            while session.screen_changes() == last:
                if time.monotonic() > end:
                    sys.exit("bench/watch.py: the screen did not change")
                time.sleep(0.002)
            screen = session.styled_screen()
            last = screen.changes
            began = time.perf_counter()
            frame = changed.next(screen)
            spent.append((time.perf_counter() - began) * 1000)
            whole._rows = None  # every frame whole
            sizes.append((len(json.dumps(frame)), len(json.dumps(whole.next(screen)))))
        return (statistics.mean(a for a, _ in sizes), statistics.mean(b for _, b in sizes),
                statistics.mean(spent))

    def started(argv: list[str]) -> Session:
        session = Session(argv, probe=False)
        end = time.monotonic() + CEILING_S
        while not any("READY" in line for line in session.screen().lines):
            if time.monotonic() > end:
                sys.exit(f"bench/watch.py: {argv} did not start")
            time.sleep(0.01)
        return session

    rows = []
    with started(["sh", "-c", "stty echo; echo READY; exec cat"]) as typing:
        engine = typing._program.engine
        rows.append(("a line typed at a prompt, a key a frame",
                     *measure(typing, lambda: engine.write(b"x", 1000))))
    with started(["sh", "-c", "echo READY; exec cat"]) as scrolling:
        engine = scrolling._program.engine
        lines = iter(range(1_000_000))

        def line() -> None:
            engine.write(f"line {next(lines)} of output that scrolls\n".encode(), 1000)

        for _ in range(30):
            line()
        rows.append(("output that scrolls, a line a frame", *measure(scrolling, line)))
    with started(["sh", "-c", "echo READY; sleep 0.5; exec top -d 0.2"]) as top:
        rows.append(("top, a refresh a frame", *measure(top, lambda: None)))
    return rows


async def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="fewer writes")
    parser.add_argument("--writes", type=int, default=50, help="writes per steady row")
    args = parser.parse_args()
    writes = 20 if args.quick else args.writes
    idle_writes = 8 if args.quick else 15
    token = secrets.token_urlsafe(32)
    with tempfile.TemporaryDirectory(prefix="quillo-watch-bench-") as work:
        script = Path(work) / "marks.py"
        script.write_text(PROGRAM)
        with server(token, Path(work) / "server.err") as base:
            page = browser()
            try:
                page.get(base + "/watch")
                WebDriverWait(page, CEILING_S).until(
                    lambda d: d.find_element(By.ID, "token").is_displayed())
                page.find_element(By.ID, "token").send_keys(token)
                page.find_element(By.CSS_SELECTOR, "#login-form button").click()
                WebDriverWait(page, CEILING_S).until(
                    lambda d: d.find_element(By.ID, "main").is_displayed())
                headers = {"Authorization": f"Bearer {token}"}
                async with httpx2.AsyncClient(headers=headers, timeout=60) as http:
                    async with streamable_http_client(base + "/mcp", http_client=http) as (r, w):
                        async with ClientSession(r, w) as c:
                            await c.initialize()
                            rows = [("steady, a write every 100 ms",
                                     await one_row(c, page, script, writes, 0.1)),
                                    ("after an idle gap of 1.5 s",
                                     await one_row(c, page, script, idle_writes, 1.5))]
                            with busy_cores(os.cpu_count() or 2):
                                rows.append(("both cores busy, a write every 100 ms",
                                             await one_row(c, page, script, writes, 0.1)))
            finally:
                page.quit()
    sizes = frame_sizes(10 if args.quick else 30)
    load = os.getloadavg()[0]
    print(f"From a program's write to the watch page showing it (load average {load:.1f}, "
          f"{os.cpu_count()} cores)\n")
    print("| Row | writes | p50 ms | p90 ms | worst ms |")
    print("|---|---|---|---|---|")
    for name, latencies in rows:
        print(f"| {name} | {len(latencies)} | {statistics.median(latencies):.1f} | "
              f"{percentile(latencies, 90):.1f} | {max(latencies):.1f} |")
    print("\nWhat a frame carries (JSON bytes, mean), and the time to make one\n")
    print("| Workload | changed rows | whole screen | ratio | ms to make |")
    print("|---|---|---|---|---|")
    for name, changed, whole, ms in sizes:
        print(f"| {name} | {changed:,.0f} | {whole:,.0f} | {whole / changed:.1f}x | {ms:.2f} |")


if __name__ == "__main__":
    asyncio.run(main())
