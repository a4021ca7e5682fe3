#!/usr/bin/env python3
"""What recording a session costs: a 5 MB flood through a session, without
and with `record=`, in one run.

    python bench/recording.py [--quick] [--runs N]

Each run starts `sh` (profile sh), then times one `send("cat FILE")` until
the prompt is back: the whole agent path (reader, raw history, line text,
screen, the reply), and with a recording also every output event written to
its file. Unrecorded and recorded runs alternate, the order flipping each
round; each row gives the median wall time of each, the ratio of the
medians and the median of the paired ratios, and the same for the CPU time
this process spent meanwhile (all its threads: the reader, the screen's, the
caller's; not the programs'), which the machine's other load moves far less. Two floods: 5,000,000 bytes of base64 text
(76-character lines, as `head -c 3750000 /dev/urandom | base64` prints), and
5,000,000 random bytes (every byte value: the most escaping and U+FFFD a
recording does). Three conditions: back to back; after a 0.5 s idle gap
before each timed call; with both cores busy (one `yes > /dev/null` per
core). Beside them, asciinema 2.4's own recorder (`asciinema rec -c "cat
FILE"`, its own terminal, from requirements-dev.txt) records the same base64
flood, as a peer's figure from the same run.
"""

from __future__ import annotations

import argparse
import base64
import contextlib
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time
from collections.abc import Iterator
from pathlib import Path

from quillo_agent import Session

FLOOD_BYTES = 5_000_000
IDLE_S = 0.5
CALL_TIMEOUT_MS = 120_000


def floods(work: Path) -> dict[str, Path]:
    rng = random.Random(1)
    text = base64.encodebytes(rng.randbytes(FLOOD_BYTES * 3 // 4 + 100))[:FLOOD_BYTES]
    raw = rng.randbytes(FLOOD_BYTES)
    out = {}
    for name, data in (("base64 text", text), ("random bytes", raw)):
        path = work / name.replace(" ", "-")
        path.write_bytes(data)
        out[name] = path
    return out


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


def one_flood(flood: Path, record: Path | None, gap_s: float) -> tuple[float, float, int]:
    """Seconds of wall time and of this process's CPU time for the flood's
    call, and the recording's size."""
    with Session(["sh"], profile="sh", record=record) as s:
        assert s.start().ready
        if gap_s:
            time.sleep(gap_s)
        t, cpu = time.perf_counter(), time.process_time()
        reply = s.send(f"cat {flood}", CALL_TIMEOUT_MS, max_chars=1_000)
        took, cpu = time.perf_counter() - t, time.process_time() - cpu
        assert reply.ready and not reply.timed_out, reply
        state = s.recording
    size = 0
    if record is not None:
        assert state is not None and state.stopped is None, state
        size = record.stat().st_size
        record.unlink()
    return took, cpu, size


def rounds(flood: Path, work: Path, runs: int, gap_s: float) -> dict[str, list[float]]:
    out: dict[str, list[float]] = {k: [] for k in (
        "plain", "recorded", "ratio", "plain cpu", "recorded cpu", "cpu ratio", "size")}
    for i in range(runs):
        for who in (("plain", "recorded") if i % 2 else ("recorded", "plain")):
            record = work / f"run{i}.cast" if who == "recorded" else None
            took, cpu, size = one_flood(flood, record, gap_s)
            out[who].append(took)
            out[f"{who} cpu"].append(cpu)
            if size:
                out["size"].append(size)
        out["ratio"].append(out["recorded"][-1] / out["plain"][-1])
        out["cpu ratio"].append(out["recorded cpu"][-1] / out["plain cpu"][-1])
    return out


def asciinema_rec(flood: Path, work: Path, runs: int) -> list[float]:
    """asciinema 2.4 recording `cat FILE` on a terminal of its own."""
    times = []
    for i in range(runs):
        cast = work / f"asciinema{i}.cast"
        t = time.perf_counter()
        subprocess.run(
            [sys.executable, "-m", "asciinema", "rec", "-q", "-c", f"cat {flood}", str(cast)],
            check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            start_new_session=True, env=dict(os.environ, ASCIINEMA_CONFIG_HOME=str(work)),
        )
        times.append(time.perf_counter() - t)
        cast.unlink()
    return times


def ms(seconds: float) -> str:
    return f"{seconds * 1e3:.0f}"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--runs", type=int)
    args = parser.parse_args()
    runs = args.runs or (5 if args.quick else 11)

    print(f"load average at start: {os.getloadavg()}; {runs} runs per case, "
          f"{FLOOD_BYTES:,} bytes per flood\n")
    print("| flood | condition | wall ms: unrecorded | recorded | ratio | paired ratio | "
          "CPU ms: unrecorded | recorded | ratio | paired ratio | recording |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    with tempfile.TemporaryDirectory(prefix="quillo-bench-recording-") as tmp:
        work = Path(tmp)
        files = floods(work)
        cases = [("back to back", 0.0, 0), (f"after a {IDLE_S:g} s idle gap", IDLE_S, 0),
                 ("both cores busy", 0.0, os.cpu_count() or 2)]
        for name, flood in files.items():
            one_flood(flood, None, 0.0)  # the page cache holds the file from here
            for label, gap, busy in cases:
                with busy_cores(busy) if busy else contextlib.nullcontext():
                    out = rounds(flood, work, runs, gap)
                cells = []
                for kind in ("", " cpu"):
                    plain = statistics.median(out["plain" + kind])
                    recorded = statistics.median(out["recorded" + kind])
                    paired = statistics.median(out[kind.strip() + " ratio" if kind else "ratio"])
                    cells += [ms(plain), ms(recorded), f"{recorded / plain:.2f}x", f"{paired:.2f}x"]
                print(f"| {name} | {label} | {' | '.join(cells)} | "
                      f"{statistics.median(out['size']) / 1e6:.1f} MB |", flush=True)
        peer = asciinema_rec(files["base64 text"], work, runs)
        print(f"\nasciinema 2.4 `rec -c 'cat FILE'` of the base64 flood: "
              f"{ms(statistics.median(peer))} ms median (its own terminal, no agent path)")
    print(f"load average at end: {os.getloadavg()}")


if __name__ == "__main__":
    main()
