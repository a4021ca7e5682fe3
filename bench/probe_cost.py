#!/usr/bin/env python3
"""What one probe costs: the Python probe of an earlier revision beside the
native one, on the same programs, in the same run.

    python bench/probe_cost.py [--quick] [--baseline REV]

Run it through `scripts/bench.sh --probe`. "python" is the probe of git
revision REV (default: the last one whose probe was Python):
quillo_agent/waiting/probe.py with far_ends.py and relayed_terminal.py beside it,
read with `git show` into a temporary package. "native" is this checkout's
`quillo_agent.waiting.probe.probe` (the C++ probe of quillo_agent._engine and the
Observation made of its answer). Each program runs in a quillo_agent
Session; once both probes see it in the expected state, they take turns,
round by round (the order alternating), each round a run of back-to-back
probes. The table gives the median over rounds of the time per probe, and
the spread (min - max over rounds).

  gdb at its prompt          gdb (gdb profile) polling its terminal and its
                             own event pipes (three threads)
  gdb, inferior in a read    gdb running a program that blocks in read(2):
                             the inferior is the foreground group
  bash at its prompt         bash --norc (bash profile)
  node at its prompt         node -i: epoll, a thread pool, its signal pipe
  sudo followed              sudo -u nobody sh -c 'read a': the probe follows
                             sudo's pseudo-terminal to sh (needs root)
  script followed            script -q -c 'read a' /dev/null: the same
                             through script

A second table shows why the native probe keeps the interpreter lock while
it runs: beside a Python thread that never blocks, a call that lets go of
the lock for as long as a probe takes (`time.sleep(0.00004)`: 40 µs) finds
it taken when it is done, and waits for that thread to give it back, up to
the switch interval (5 ms) and more; the probe, holding it, does not.
"""

from __future__ import annotations

import argparse
import importlib
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from pathlib import Path
from typing import Any

ROOT = Path(__file__).resolve().parent.parent
# The last revision whose probe was Python.
DEFAULT_BASELINE = "02e4661"
PYTHON_FILES = ("probe.py", "far_ends.py", "relayed_terminal.py")
# The program behind each relay: a prompt, then a read of one line.
INNER = 'printf "Q? "; read a; echo answer=[$a]'


def load_python_probe(rev: str, into: Path) -> Callable[[int, str], Any]:
    """The probe function of revision `rev`, as package `python_probe`."""
    package = into / "python_probe"
    package.mkdir()
    (package / "__init__.py").write_text("")
    for name in PYTHON_FILES:
        text = subprocess.run(
            ["git", "-C", str(ROOT), "show", f"{rev}:quillo_agent/{name}"],
            check=True, capture_output=True, text=True,
        ).stdout
        (package / name).write_text(text)
    sys.path.insert(0, str(into))
    try:
        return importlib.import_module("python_probe.probe").probe
    finally:
        sys.path.remove(str(into))


def compile_termwait(into: Path) -> str:
    target = into / "termwait"
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        raise SystemExit("probe_cost: a C compiler is needed for the gdb inferior")
    subprocess.run([cc, "-O1", "-o", str(target), str(ROOT / "tests/fixtures/termwait.c")],
                   check=True)
    return str(target)


@contextmanager
def program(name: str, termwait: str) -> Iterator[Any]:
    """A Session running the program of row `name`, waiting for input."""
    from quillo_agent import Session

    relay_env = {"SHELL": "/bin/sh"}
    if name == "gdb at its prompt":
        s = Session(profile="gdb")
        first = lambda: s.start(timeout_ms=30_000)  # noqa: E731
    elif name == "gdb, inferior in a read":
        s = Session(["gdb", "-q", termwait], profile="gdb")

        def first():
            s.start(timeout_ms=30_000)
            return s.send("run read", timeout_ms=30_000)
    elif name == "bash at its prompt":
        s = Session(profile="bash")
        first = lambda: s.start(timeout_ms=30_000)  # noqa: E731
    elif name == "node at its prompt":
        s = Session(["node", "-i"], markers=[])
        first = lambda: s.start(timeout_ms=30_000)  # noqa: E731
    elif name == "sudo followed":
        s = Session(["sudo", "-u", "nobody", "sh", "-c", INNER], markers=[], env=relay_env)
        first = lambda: s.start(timeout_ms=30_000)  # noqa: E731
    else:
        s = Session(["script", "-q", "-c", INNER, "/dev/null"], markers=[], env=relay_env)
        first = lambda: s.start(timeout_ms=30_000)  # noqa: E731
    with s:
        reply = first()
        if not reply.ready or reply.waiting_for_input is not True:
            raise SystemExit(f"probe_cost: {name} does not wait for input: {reply!r}")
        yield s


def needs(name: str) -> str | None:
    """Why row `name` cannot run here, or None."""
    tool = {"gdb at its prompt": "gdb", "gdb, inferior in a read": "gdb",
            "bash at its prompt": "bash", "node at its prompt": "node",
            "sudo followed": "sudo", "script followed": "script"}[name]
    if shutil.which(tool) is None:
        return f"{tool} is not installed"
    if name == "sudo followed" and os.geteuid() != 0:
        return "sudo to another user without a password needs root"
    return None


def leader_and_terminal(s: Any) -> tuple[int, str]:
    """The session's child and its terminal, as the session's own probe sees them."""
    watch = s._program.watch
    return watch.child, watch.tty


def per_probe(probe: Callable[[int, str], Any], leader: int, tty: str, count: int) -> float:
    started = time.perf_counter()
    for _ in range(count):
        probe(leader, tty)
    return (time.perf_counter() - started) / count * 1e6


def measure_row(name: str, probes: dict[str, Callable[[int, str], Any]], termwait: str,
                rounds: int, count: int) -> dict[str, list[float]]:
    with program(name, termwait) as s:
        leader, tty = leader_and_terminal(s)
        seen = {label: probe(leader, tty) for label, probe in probes.items()}
        states = {(o.state.value, o.program) for o in seen.values()}
        if len(states) != 1:
            raise SystemExit(f"probe_cost: the probes disagree on {name}: {seen}")
        figures: dict[str, list[float]] = {label: [] for label in probes}
        labels = list(probes)
        for r in range(rounds):
            for label in labels if r % 2 == 0 else reversed(labels):
                figures[label].append(per_probe(probes[label], leader, tty, count))
        return figures


def lock_row(call: Callable[[], Any], beside: Callable[[threading.Event], None] | None,
             count: int) -> tuple[float, float, float]:
    """p50, p90 and p99 (µs) of `call`, alone or beside a thread running `beside`."""
    stop = threading.Event()
    thread = threading.Thread(target=beside, args=(stop,)) if beside else None
    if thread:
        thread.start()
        time.sleep(0.05)  # the thread is under way
    times = []
    try:
        for _ in range(count):
            started = time.perf_counter()
            call()
            times.append((time.perf_counter() - started) * 1e6)
    finally:
        stop.set()
        if thread:
            thread.join()
    times.sort()
    at = lambda q: times[min(len(times) - 1, int(len(times) * q))]  # noqa: E731
    return statistics.median(times), at(0.9), at(0.99)


def spin(stop: threading.Event) -> None:
    while not stop.is_set():
        sum(range(100))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="fewer rounds")
    parser.add_argument("--baseline", default=DEFAULT_BASELINE,
                        help=f"the revision of the Python probe (default {DEFAULT_BASELINE})")
    args = parser.parse_args()
    rounds, count = (5, 200) if args.quick else (15, 500)
    os.environ.pop("DEBUGINFOD_URLS", None)

    import quillo_agent.waiting.probe

    with tempfile.TemporaryDirectory(prefix="probe-cost-") as work:
        python_probe = load_python_probe(args.baseline, Path(work))
        termwait = compile_termwait(Path(work))
        probes = {"python": python_probe, "native": quillo_agent.waiting.probe.probe}
        print(f"probe_cost: python probe of {args.baseline}, native probe of this checkout; "
              f"{rounds} rounds of {count} probes per row; load average "
              f"{os.getloadavg()[0]:.2f} at the start\n")
        print("| Program | python µs | native µs | python / native |")
        print("|---|---|---|---|")
        rows = ["gdb at its prompt", "gdb, inferior in a read", "bash at its prompt",
                "node at its prompt", "sudo followed", "script followed"]
        for name in rows:
            why = needs(name)
            if why:
                print(f"| {name} | skipped: {why} | | |")
                continue
            figures = measure_row(name, probes, termwait, rounds, count)
            cells = []
            for label in probes:
                values = figures[label]
                cells.append(f"{statistics.median(values):.1f} "
                             f"({min(values):.1f} – {max(values):.1f})")
            ratio = statistics.median(figures["python"]) / statistics.median(figures["native"])
            print(f"| {name} | {cells[0]} | {cells[1]} | {ratio:.1f}× |", flush=True)

        print("\n| The interpreter lock | p50 µs | p90 µs | p99 µs |")
        print("|---|---|---|---|")
        with program("gdb at its prompt", termwait) as s:
            leader, tty = leader_and_terminal(s)
            calls = {
                "native probe (holds the lock)": lambda: quillo_agent.waiting.probe.probe(leader, tty),
                "time.sleep(0.00004) (lets go of it for 40 µs)": lambda: time.sleep(0.00004),
            }
            for beside_label, beside in (("alone", None), ("beside a spinning thread", spin)):
                for label, call in calls.items():
                    p50, p90, p99 = lock_row(call, beside, count * 2)
                    print(f"| {label}, {beside_label} | {p50:.1f} | {p90:.1f} | {p99:.1f} |",
                          flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
