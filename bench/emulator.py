#!/usr/bin/env python3
"""The agent layer's terminal views beside pyte: throughput on the same bytes,
and the memory of a session's screen.

    python bench/emulator.py [--quick] [--repeats N] [--size BYTES] [--json FILE]

Run it through `scripts/bench.sh --emulator`, which builds the private hooks
module (the Screen and LineText are C++ without a public binding yet). pyte is
installed from PyPI into a venv of its own (build/peers/pyte-venv, at the
version pinned below; skipped when the venv already holds it) and run there
as a black box, in a subprocess, over the very bytes the others get.

Workloads, each about --size bytes (default 1.3 MB), fed in 4 KiB pieces as a
reader thread would:
  coloured  a debugger's coloured context display (bench/run.py's), line by line
  top       the recorded frame of `top` (tests/data/top.bin) again and again:
            a full-screen program redrawing
  plain     base64 lines

Rows: Screen.feed (libvterm behind its guard, 80x24, full scrollback),
LineText.feed + take (the text with the line rules, as a str), the core's
cleaner (hooks.sanitize, as a str), pyte.Screen + pyte.ByteStream (80x24).
MB/s is the median of the repeats (min and max beside it); the last column is
the ratio to pyte on the same bytes. Memory: the heap a Screen holds with its
scrollback full, for lines of several kinds, and pyte's HistoryScreen with as
many lines of history (tracemalloc).
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import textwrap
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
PEERS_DIR = ROOT / "build" / "peers"
PYTE_VENV = PEERS_DIR / "pyte-venv"
PYTE_PIN = "pyte==0.8.2"
WORKDIR = ROOT / "build" / "bench-emulator"
PIECE = 4096
ROWS, COLS = 24, 80

sys.path.insert(0, str(HERE))
from run import coloured_output, plain_output  # noqa: E402


def progress(msg: str) -> None:
    print(f"emulator: {msg}", file=sys.stderr, flush=True)


def top_frames(size: int) -> bytes:
    frame = (ROOT / "tests" / "data" / "top.bin").read_bytes()
    return (frame * (size // len(frame) + 1))[:size]


WORKLOADS = {"coloured": coloured_output, "top": top_frames, "plain": plain_output}


def ensure_pyte() -> Path:
    python = PYTE_VENV / "bin" / "python"
    stamp = PYTE_VENV / "bench-pins.txt"
    if python.exists() and stamp.exists() and stamp.read_text() == PYTE_PIN + "\n":
        if subprocess.run([str(python), "-c", "import pyte"], capture_output=True).returncode == 0:
            return python
    progress(f"installing {PYTE_PIN} into {PYTE_VENV}")
    subprocess.run([sys.executable, "-m", "venv", "--clear", str(PYTE_VENV)], check=True)
    subprocess.run([str(python), "-m", "pip", "install", "-q", PYTE_PIN], check=True)
    stamp.write_text(PYTE_PIN + "\n")
    return python


# Runs in pyte's venv: feeds each file in pieces into a fresh screen per
# repeat, prints the seconds of each; then the memory of a full HistoryScreen.
PYTE_WORKER = textwrap.dedent("""
    import json, sys, time, tracemalloc
    from importlib.metadata import version
    import pyte
    files, repeats, piece, rows, cols, history_lines, line = json.loads(sys.argv[1])
    out = {"version": version("pyte"), "times": {}}
    for name, path in files.items():
        data = open(path, "rb").read()
        warm = pyte.ByteStream(pyte.Screen(cols, rows))
        warm.feed(data[:65536])  # first-use costs are not throughput
        times = []
        for _ in range(repeats):
            screen = pyte.Screen(cols, rows)
            stream = pyte.ByteStream(screen)
            t0 = time.perf_counter()
            for i in range(0, len(data), piece):
                stream.feed(data[i:i + piece])
            times.append(time.perf_counter() - t0)
        out["times"][name] = times
    tracemalloc.start()
    screen = pyte.HistoryScreen(cols, rows, history=history_lines)
    stream = pyte.ByteStream(screen)
    stream.feed((line + "\\r\\n").encode() * (history_lines + rows))
    out["history_bytes"] = tracemalloc.get_traced_memory()[0]
    print(json.dumps(out))
""")


def run_pyte(python: Path, files: dict[str, str], repeats: int, history: int, line: str) -> dict:
    args = json.dumps([files, repeats, PIECE, ROWS, COLS, history, line])
    proc = subprocess.run([str(python), "-c", PYTE_WORKER, args], capture_output=True, text=True,
                          timeout=3600)
    if proc.returncode != 0:
        raise SystemExit(f"emulator: pyte failed:\n{proc.stderr}")
    return json.loads(proc.stdout.strip().splitlines()[-1])


def timed(fn, data: bytes, repeats: int) -> list[float]:
    fn(data)  # warm caches and the allocator
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn(data)
        times.append(time.perf_counter() - t0)
    return times


def ours(hooks, repeats: int, data: bytes) -> dict[str, list[float]]:
    """Seconds of each of `repeats` runs of our three on `data`."""
    limits = hooks.SCREEN_LIMITS

    def screen_feed(d: bytes) -> None:
        screen = hooks.Screen(ROWS, COLS, limits["scrollback_lines"])
        for i in range(0, len(d), PIECE):
            piece = d[i:i + PIECE]
            taken = screen.feed(piece)
            while taken < len(piece):  # answers to queries waiting: the engine writes them back
                screen.take_replies()
                taken += screen.feed(piece[taken:])

    def line_text(d: bytes) -> None:
        lt = hooks.LineText(COLS)
        for i in range(0, len(d), PIECE):
            lt.feed(d[i:i + PIECE])
            lt.take()

    def sanitize(d: bytes) -> None:
        for i in range(0, len(d), PIECE):
            hooks.sanitize(d[i:i + PIECE])

    return {"Screen.feed (libvterm)": timed(screen_feed, data, repeats),
            "LineText.feed + take": timed(line_text, data, repeats),
            "sanitize (core cleaner)": timed(sanitize, data, repeats)}


MEMORY_LINES = {
    "ASCII": "x" * COLS,
    "box drawing": "\u2500" * COLS,
    "CJK (wide)": "\u4e2d" * (COLS // 2),
    "five marks a cell": "e\u0301\u0302\u0303\u0304\u0305" * COLS,
}


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="fewer repeats")
    ap.add_argument("--repeats", type=int, help="runs per figure (default 5, --quick 2)")
    ap.add_argument("--size", type=int, default=1_300_000, help="bytes per workload")
    ap.add_argument("--json", type=Path, help="also write every raw figure to this file")
    args = ap.parse_args()
    repeats = args.repeats or (2 if args.quick else 5)

    import _quillo_testhooks as hooks

    WORKDIR.mkdir(parents=True, exist_ok=True)
    data = {name: make(args.size) for name, make in WORKLOADS.items()}
    files = {}
    for name, blob in data.items():
        path = WORKDIR / f"{name}.bin"
        path.write_bytes(blob)
        files[name] = str(path)

    python = ensure_pyte()
    limits = hooks.SCREEN_LIMITS
    history = limits["scrollback_lines"]
    # One repeat of everything at a time, pyte's and ours in turn, so that a
    # change in the machine's load falls on both alike.
    peer_times: dict[str, list[float]] = {name: [] for name in data}
    mine_times: dict[str, dict[str, list[float]]] = {name: {} for name in data}
    peer: dict = {}
    for r in range(repeats):
        progress(f"repeat {r + 1} of {repeats} ...")
        peer = run_pyte(python, files, 1, history, MEMORY_LINES["ASCII"])
        for name, blob in data.items():
            peer_times[name] += peer["times"][name]
            for impl, times in ours(hooks, 1, blob).items():
                mine_times[name].setdefault(impl, []).extend(times)

    rows, raw = [], {"size": args.size, "repeats": repeats, "piece": PIECE,
                     "pyte": {"version": peer["version"], "times": peer_times,
                              "history_bytes": peer["history_bytes"]},
                     "ours": mine_times}
    for name, blob in data.items():
        mine = mine_times[name]
        pyte_mbs = len(blob) / statistics.median(peer_times[name]) / 1e6
        for impl, times in [*mine.items(), ("pyte Screen + ByteStream", peer_times[name])]:
            mbs = [len(blob) / t / 1e6 for t in times]
            rows.append((name, impl, statistics.median(mbs), min(mbs), max(mbs),
                         statistics.median(mbs) / pyte_mbs))

    memory = {kind: hooks.screen_heap_bytes(ROWS, COLS, history, ((line + "\r\n") * (history + ROWS)).encode())
              for kind, line in MEMORY_LINES.items()}
    raw["memory"] = memory

    load = open("/proc/loadavg").read().split()[:3]
    print(f"Throughput, {args.size / 1e6:.1f} MB a workload in {PIECE}-byte pieces, median of {repeats} "
          f"(min-max); {os.cpu_count()} cores, load {' '.join(load)}; pyte {peer['version']}")
    print(f"{'workload':<9} {'implementation':<26} {'MB/s':>9} {'min-max':>17} {'x pyte':>8}")
    for name, impl, med, lo, hi, ratio in rows:
        print(f"{name:<9} {impl:<26} {med:>9.2f} {f'{lo:.2f}-{hi:.2f}':>17} {ratio:>8.1f}")
    print()
    print(f"Memory of a {COLS}x{ROWS} Screen with its scrollback full ({history} lines, "
          f"at most {limits['max_scrollback_bytes'] // 1024} KiB of text):")
    for kind, size in memory.items():
        print(f"  {kind:<18} {size / 1024:8.0f} KiB")
    print(f"  pyte HistoryScreen, {history} ASCII lines of history: {peer['history_bytes'] / 1024:.0f} KiB")
    if args.json:
        args.json.write_text(json.dumps(raw, indent=1))


if __name__ == "__main__":
    main()
