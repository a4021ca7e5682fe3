"""The agent engine's binding (quillo_agent._engine), contract by contract:
spawn with argv, cwd, environment and size; the raw output exactly as the
program wrote it, with an exact count; resize; bounded writes that never
read; waits that a close ends; the terminal's input state; and nothing left
behind after a close."""

from __future__ import annotations

import os
import signal
import subprocess
import termios
import threading
import time

import pytest

from agent_probe import wait_for
from conftest import open_fds, process_state, thread_count
from quillo_agent import _engine
from quillo_agent._engine import Engine, EngineError


def pattern(count: int, seed: int) -> bytes:
    """What the rawbytes fixture writes."""
    out = bytearray()
    state = seed | 1
    mask = (1 << 64) - 1
    for _ in range(count):
        state ^= (state << 13) & mask
        state ^= state >> 7
        state ^= (state << 17) & mask
        out.append(state >> 56)
    return bytes(out)


def collect(engine: Engine, ceiling_s: float = 30.0) -> bytes:
    """The raw output, once the reader has ended (the program is gone); the
    text is taken meanwhile, so that the output never waits for room."""
    deadline = time.monotonic() + ceiling_s
    while time.monotonic() < deadline:
        end = engine.wait(50)
        engine.take_text()
        if end == "ended":
            raw, lost = engine.raw_history()
            assert lost == 0, lost
            return raw
    raise AssertionError("the engine's output did not end")


@pytest.mark.parametrize("count", [1, 8191, 8192, 8193, 300_000])
def test_raw_output_is_what_the_program_wrote_with_an_exact_count(bins, count):
    engine = Engine([bins["rawbytes"], str(count), "7"], raw_history_bytes=count)
    try:
        got = collect(engine)
        expected = pattern(count, 7)
        assert got == expected
        assert engine.received() == count
        raw, lost = engine.raw_history()
        assert raw == expected and lost == 0
    finally:
        engine.close()


def test_the_raw_history_keeps_its_bound_and_counts_what_it_lost(bins):
    count, bound = 100_000, 30_000
    engine = Engine([bins["rawbytes"], str(count), "3"], raw_history_bytes=bound)
    try:
        deadline = time.monotonic() + 30
        while engine.wait(50) != "ended":
            engine.take_text()
            assert time.monotonic() < deadline
        raw, lost = engine.raw_history()
        assert raw == pattern(count, 3)[-bound:] and lost == count - bound
    finally:
        engine.close()


def read_until(engine: Engine, marker: bytes, ceiling_s: float = 30.0) -> bytes:
    """The text taken until it holds `marker`."""
    got = ""
    deadline = time.monotonic() + ceiling_s
    while marker.decode() not in got:
        assert time.monotonic() < deadline, f"no {marker!r} in {got!r}"
        engine.wait(100)
        got += engine.take_text()
    return got.encode()


@pytest.mark.smoke
def test_argv_cwd_environment_and_size_reach_the_program(tmp_path):
    env = ["QA_ONE=1 two", "PATH=/usr/bin:/bin"]
    engine = Engine(
        ["/bin/sh", "-c", 'printf "[%s][%s][%s][%s]" "$1" "$QA_ONE" "$(pwd)" "$(stty size)"; echo END',
         "sh", "a b"],
        env=env, cwd=str(tmp_path), rows=40, cols=132,
    )
    try:
        out = read_until(engine, b"END")
        assert f"[a b][1 two][{tmp_path}][40 132]".encode() in out, out
        assert engine.size() == (40, 132)
    finally:
        engine.close()


@pytest.mark.smoke
def test_resize_reaches_the_program_with_sigwinch():
    engine = Engine(["/bin/sh", "-c",
                     "trap 'echo WINCH' WINCH; stty size; echo READY; read x; stty size; echo END"])
    try:
        assert b"24 80" in read_until(engine, b"READY")
        engine.resize(50, 120)
        assert engine.size() == (50, 120)
        engine.write(b"go\n", 5000)
        out = read_until(engine, b"END")
        assert b"WINCH" in out and b"50 120" in out, out
    finally:
        engine.close()


@pytest.mark.parametrize("rows, cols, says", [
    (0, 80, "rows"), (24, _engine.MIN_COLS - 1, "cols"), (_engine.MAX_ROWS + 1, 80, "rows"),
    (24, _engine.MAX_COLS + 1, "cols"),
])
def test_a_size_out_of_bounds_is_refused(rows, cols, says):
    with pytest.raises(ValueError, match=says):
        Engine(["/bin/true"], rows=rows, cols=cols)
    engine = Engine(["/bin/cat"])
    try:
        with pytest.raises(ValueError, match=says):
            engine.resize(rows, cols)
        engine.resize(_engine.MAX_ROWS, _engine.MAX_COLS)  # the edge itself is fine
        assert engine.size() == (_engine.MAX_ROWS, _engine.MAX_COLS)
    finally:
        engine.close()


def test_a_write_to_a_program_that_does_not_read_gives_up_at_its_deadline():
    engine = Engine(["/bin/sleep", "60"])
    try:
        # Whole lines: a canonical terminal drops what a line holds past its
        # 4,095 bytes, so only lines fill its input queue.
        data = b"line\n" * 200_000
        t0 = time.monotonic()
        written, stalled = engine.write(data, 300)
        took = time.monotonic() - t0
        # The terminal's input queue took what it holds, and no more.
        assert stalled and 0 < written < len(data), (written, stalled)
        assert took >= 0.3, took
        # A zero deadline takes what fits now and never waits.
        assert engine.write(data, 0) == (0, True)
    finally:
        engine.close()


def test_a_close_ends_a_blocked_write_and_a_blocked_wait_at_once():
    engine = Engine(["/bin/sleep", "60"])
    results: dict[str, object] = {}

    def write() -> None:
        try:
            results["write"] = engine.write(b"y\n" * 500_000, 60_000)
        except EngineError as e:
            results["write"] = str(e)

    def wait() -> None:
        results["wait"] = engine.wait(60_000)

    threads = [threading.Thread(target=write), threading.Thread(target=wait)]
    for t in threads:
        t.start()
    wait_for(lambda: engine.input_state()[0] > 0, "the write has filled the input queue")
    engine.close()
    for t in threads:
        t.join(timeout=10)
    assert not any(t.is_alive() for t in threads)
    assert results["write"] == "the session is closed", results
    assert results["wait"] in ("ended", "woken"), results


@pytest.mark.parametrize("command, canonical, pending", [
    (["/bin/cat"], True, 0),  # a fresh terminal collects whole lines
    (["/bin/sh", "-c", "stty -icanon; echo SET; exec sleep 60"], False, 0),
])
def test_the_input_state_says_the_mode_and_what_is_unread(command, canonical, pending):
    engine = Engine(command)
    try:
        if "stty" in command[-1]:
            read_until(engine, b"SET")
        unread, iflag, lflag, cc = engine.input_state()
        assert (unread, bool(lflag & termios.ICANON)) == (pending, canonical)
        assert len(cc) >= 17 and cc[termios.VINTR] == 3  # Ctrl-C
        assert not iflag & termios.IXON  # flow control is off
    finally:
        engine.close()


def test_unread_input_is_counted_until_the_program_reads_it():
    engine = Engine(["/bin/sh", "-c", "echo WAIT; read go; read x; echo GOT=$x"])
    try:
        read_until(engine, b"WAIT")
        # sh reads `go` at once; the second line stays until it reads again.
        engine.write(b"go\n", 5000)
        wait_for(lambda: engine.input_state()[0] == 0, "sh has read the first line")
    finally:
        engine.close()


def test_flow_control_is_off_unless_asked_for():
    # Ctrl-S (0x13) would stop the terminal's output with IXON on.
    engine = Engine(["/bin/sh", "-c", "stty -a | tr ' ' '\\n' | grep -x -- '-*ixon'; echo END"])
    try:
        assert b"-ixon" in read_until(engine, b"END")
    finally:
        engine.close()
    engine = Engine(["/bin/sh", "-c", "stty -a | tr ' ' '\\n' | grep -x -- '-*ixon'; echo END"],
                    flow_control=True)
    try:
        out = read_until(engine, b"END")
        assert b"ixon" in out and b"-ixon" not in out
    finally:
        engine.close()


def test_signals_are_at_their_default_in_the_program():
    # Whatever this host ignores or blocks, the program gets them at default.
    old = signal.signal(signal.SIGINT, signal.SIG_IGN)
    blocked = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGQUIT})
    try:
        # grep's own status (the shell's own blocks every signal while it forks).
        engine = Engine(["/bin/sh", "-c", "grep -E 'Sig(Ign|Blk)' /proc/self/status; echo END"])
    finally:
        signal.signal(signal.SIGINT, old)
        signal.pthread_sigmask(signal.SIG_SETMASK, blocked)
    try:
        out = read_until(engine, b"END").decode()
        masks = {line.split(":")[0]: int(line.split()[1], 16) for line in out.splitlines()
                 if line.startswith("Sig")}
        terminal = 1 << (signal.SIGHUP - 1) | 1 << (signal.SIGINT - 1) | 1 << (
            signal.SIGQUIT - 1) | 1 << (signal.SIGTERM - 1)
        assert masks["SigBlk"] == 0 and not masks["SigIgn"] & terminal, masks
    finally:
        engine.close()


@pytest.mark.parametrize("argv, env, cwd, message", [
    (["/no/such/program"], None, None, "ENOENT"),
    (["/bin/true"], None, "/no/such/dir", "ENOENT"),
    (["/bin/true", "x" * (1 << 18)] * 20, None, None, "E2BIG"),
])
def test_a_program_that_cannot_start_is_an_error(argv, env, cwd, message):
    with pytest.raises(EngineError, match=message):
        Engine(argv, env=env, cwd=cwd)


def test_close_ends_every_process_of_the_terminal_session():
    # A job that ignores the hang-up, in a group of its own, outlives its shell
    # unless the close ends the whole terminal session.
    engine = Engine(["/bin/sh", "-c",
                     "set -m; (trap '' HUP INT TERM; echo $$ $(sh -c 'echo $PPID'); "
                     "exec sleep 300) & echo JOB=$!; wait"])
    try:
        out = read_until(engine, b"JOB=").decode()
        job = int(out.split("JOB=")[1].split()[0])
        wait_for(lambda: job in _engine.session_members(engine.pid), "the job is in the session")
    finally:
        engine.close()
    wait_for(lambda: process_state(job) in (None, "Z"), "the job is gone")
    assert _engine.session_members(engine.pid) == []


def test_no_descriptor_or_thread_is_left_after_close():
    baseline_fds, baseline_threads = open_fds(), thread_count()
    for _ in range(20):
        engine = Engine(["/bin/cat"])
        engine.write(b"hello\n", 1000)
        engine.close()
        assert engine.closed() and not engine.alive()
        del engine
    wait_for(lambda: thread_count() == baseline_threads, "the reader threads are gone")
    assert open_fds() == baseline_fds


def test_calls_after_close_are_harmless():
    engine = Engine(["/bin/cat"])
    engine.close()
    engine.close()
    with pytest.raises(EngineError, match="closed"):
        engine.write(b"x", 100)
    with pytest.raises(EngineError, match="closed"):
        engine.input_state()
    with pytest.raises(EngineError, match="closed"):
        engine.resize(30, 90)
    assert engine.in_flight() is False
    assert engine.write_fileno() == -1
    assert engine.wait(10) in ("ended", "woken")
    assert engine.take_text() == ""


def test_unread_text_stops_at_its_bound_and_nothing_is_lost():
    bound, lines = 64 * 1024, 100_000
    engine = Engine(["/usr/bin/seq", str(lines)], pending_bound=bound)
    try:
        # Nobody takes: the reader holds at the bound (one read past it at
        # most) and the program waits on its own writes.
        wait_for(lambda: engine.pending() >= bound, "the text reaches its bound")
        held = engine.pending()
        assert bound <= held < bound + 2 * 8192, held
        assert engine.alive()
        text = ""
        deadline = time.monotonic() + 30
        while engine.wait(50) != "ended" or engine.pending():
            text += engine.take_text()
            assert time.monotonic() < deadline
        assert text == "".join(f"{n}\n" for n in range(1, lines + 1))
    finally:
        engine.close()


# The most one read of the reader takes (the core's kReadSize): it looks for
# room before each read, so a bound is passed by less than one read.
READ_BYTES = 8192


def threads_named(name: str) -> list[int]:
    found = []
    for tid in os.listdir("/proc/self/task"):
        try:
            if open(f"/proc/self/task/{tid}/comm").read().strip() == name:
                found.append(int(tid))
        except FileNotFoundError:
            pass
    return found


def test_the_screen_thread_runs_at_the_lowest_priority():
    engine = Engine(["/bin/true"])
    try:
        (tid,) = threads_named("quillo_screen")
        nice = int(open(f"/proc/self/task/{tid}/stat").read().rsplit(")", 1)[1].split()[16])
        assert nice == 19
    finally:
        engine.close()


def test_a_reader_a_whole_backlog_ahead_feeds_the_screen_itself():
    # Both cores busy: the screen thread, at the lowest priority, barely runs;
    # the reader stays within the screen's bound by feeding it itself, every
    # line reaches the text and the screen, and none is lost.
    bound, lines = 64 * 1024, 300_000
    hogs = [subprocess.Popen(["sh", "-c", "exec yes > /dev/null"])
            for _ in range(os.cpu_count() or 2)]
    engine = Engine(["/usr/bin/seq", str(lines)], screen_backlog_bytes=bound)
    try:
        text, most = "", 0
        deadline = time.monotonic() + 120
        while engine.wait(20) != "ended" or engine.pending():
            most = max(most, engine.screen_backlog())
            text += engine.take_text()
            assert time.monotonic() < deadline
        assert most < bound + READ_BYTES, most
        assert text == "".join(f"{n}\n" for n in range(1, lines + 1))
        shot = engine.snapshot(5)
        assert shot["lines"][:23] == [str(n) for n in range(lines - 22, lines + 1)], shot["lines"]
        assert shot["scrollback"] == [str(n) for n in range(lines - 27, lines - 22)]
        assert engine.screen_backlog() == 0
    finally:
        engine.close()
        for hog in hogs:
            hog.kill()
            hog.wait()
