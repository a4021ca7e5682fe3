#!/usr/bin/env python3
"""What recording a session costs: a 5 MB flood through a session, without
and with `record=`, in one run.

    python bench/recording.py [--quick] [--runs N]

Each run starts `sh` (profile sh), then times one `send("cat FILE")` until
the prompt is back: the whole agent path (reader, raw history, line text,
the reply), and with a recording also every output event written to its
file. The screen follows in the background (see `Output`): it may still be
catching up when the reply comes, so each run also times the flood until
`screen()` has brought it up to date, the whole of the flood's work. And
the CPU time this process spent until then (all its threads: the reader,
the screen's, the caller's; not the programs'), which the machine's other
load moves far less than the wall time. Unrecorded and recorded runs
alternate, the order flipping each round; each row gives, for each
measure, the medians unrecorded and recorded, and the median of the paired
ratios (recorded over unrecorded, run by run).

Two floods: 5,000,000 bytes of base64 text (76-character lines, as
`head -c 3750000 /dev/urandom | base64` prints), and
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
from pathlib import Path

from quillo_agent import Session

sys.path.insert(0, str(Path(__file__).resolve().parent))
from engine import busy_cores  # noqa: E402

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


MEASURES = ("reply", "screen", "cpu")


def one_flood(flood: Path, record: Path | None, gap_s: float) -> tuple[dict[str, float], int]:
    """Seconds until the reply, until the screen is current, and of this
    process's CPU time until then; and the recording's size."""
    with Session(["sh"], profile="sh", record=record) as s:
        assert s.start().ready
        s.screen()
        if gap_s:
            time.sleep(gap_s)
        t, cpu = time.perf_counter(), time.process_time()
        reply = s.send(f"cat {flood}", CALL_TIMEOUT_MS, max_chars=1_000)
        replied = time.perf_counter() - t
        s.screen()
        took = {"reply": replied, "screen": time.perf_counter() - t,
                "cpu": time.process_time() - cpu}
        assert reply.ready and not reply.timed_out, reply
        state = s.recording
    size = 0
    if record is not None:
        assert state is not None and state.stopped is None, state
        size = record.stat().st_size
        record.unlink()
    return took, size


def rounds(flood: Path, work: Path, runs: int, gap_s: float) -> dict[str, list[float]]:
    out: dict[str, list[float]] = {"size": []}
    for i in range(runs):
        took = {}
        for who in (("plain", "recorded") if i % 2 else ("recorded", "plain")):
            record = work / f"run{i}.cast" if who == "recorded" else None
            took[who], size = one_flood(flood, record, gap_s)
            if size:
                out["size"].append(size)
        for measure in MEASURES:
            plain, recorded = took["plain"][measure], took["recorded"][measure]
            out.setdefault(f"plain {measure}", []).append(plain)
            out.setdefault(f"recorded {measure}", []).append(recorded)
            out.setdefault(f"ratio {measure}", []).append(recorded / plain)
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
    print("| flood | condition | until the reply, ms: unrecorded | recorded | ratio | "
          "until the screen is current, ms: unrecorded | recorded | ratio | "
          "CPU until then, ms: unrecorded | recorded | ratio | recording |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|")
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
                for measure in MEASURES:
                    cells += [ms(statistics.median(out[f"plain {measure}"])),
                              ms(statistics.median(out[f"recorded {measure}"])),
                              f"{statistics.median(out[f'ratio {measure}']):.2f}x"]
                print(f"| {name} | {label} | {' | '.join(cells)} | "
                      f"{statistics.median(out['size']) / 1e6:.1f} MB |", flush=True)
        peer = asciinema_rec(files["base64 text"], work, runs)
        print(f"\nasciinema 2.4 `rec -c 'cat FILE'` of the base64 flood: "
              f"{ms(statistics.median(peer))} ms median (its own terminal, no agent path)")
    print(f"load average at end: {os.getloadavg()}")


if __name__ == "__main__":
    main()
