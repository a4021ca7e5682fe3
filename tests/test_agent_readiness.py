"""Knowing when the program waits for input: the probe sees each way a real
program blocks on its terminal, never mistakes a busy one for a waiting one,
says so when it cannot see, and the calls end the moment the program waits,
with everything it printed before."""

from __future__ import annotations

import os
import re
import shutil
import sys
import textwrap
import time
from pathlib import Path

import pytest

from agent_probe import wait_for
from conftest import process_state
from quillo_agent import Observation, Session, State
from quillo_agent.waiting.readiness import EAGER_PROBES, PROBE_MAX_MS, Pacer
from quillo_agent.sessions.profiles import SHELL_PS1
from agent_private import Watch, probe_settings, submit, syscall_table, watch, write_line

pytestmark = pytest.mark.filterwarnings("error::pytest.PytestUnraisableExceptionWarning")

PY = sys.executable


def wait_for_state(s: Session, states: set[str]) -> str:
    """The first of `states` that `s.status()` reports (the program may still be starting)."""
    found: list[str] = []
    wait_for(lambda: found.append(s.status().state) or found[-1] in states, f"a state in {states}")
    return found[-1]


def needs(program: str) -> None:
    if shutil.which(program) is None:
        pytest.skip(f"{program} is not installed (scripts/setup.sh installs it)")


# (id, Session keywords, the calls a waiting thread may be in, a line, what it answers)
WAITERS = [
    ("gdb", dict(profile="gdb"), {"poll"}, "print 6 * 7", "$1 = 42"),
    ("python-input", dict(argv=[PY, "-c", "print('got', input())"], markers=[]),
     {"read"}, "hello", "got hello"),
    ("python-repl-basic", dict(profile="python", argv=[PY, "-q", "-i"]),
     {"pselect6", "read"}, "6 * 7", "42"),
    ("python-repl-default", dict(argv=[PY, "-q", "-i"], markers=[], unset_env=["PYTHON_BASIC_REPL"]),
     {"pselect6", "read", "poll"}, "6 * 7", "42"),
    ("bash", dict(profile="bash"), {"read"}, "echo $((6 * 7))", "42"),
    ("bash-readline", dict(argv=["bash", "--norc", "--noprofile", "-i"], markers=[]),
     {"pselect6"}, "echo $((6 * 7))", "42"),
    ("dash", dict(profile="sh"), {"read"}, "echo $((6 * 7))", "42"),
    ("node", dict(argv=["node", "-i"], markers=[]), {"epoll_pwait", "epoll_wait"}, "6 * 7", "42"),
    ("sqlite3", dict(argv=["sqlite3"], markers=[]), {"pselect6", "read"}, "select 6 * 7;", "42"),
    ("bc", dict(argv=["bc", "-q"], markers=[]), {"pselect6", "read"}, "6 * 7", "42"),
    ("cat", dict(argv=["cat"], markers=[]), {"read"}, "hello", "hello"),
    ("pdb", dict(argv=[PY, "-m", "pdb", "-m", "this"], markers=[]),
     {"pselect6", "read", "poll"}, "p 6 * 7", "42"),
    # The REPL reads on a thread; the event loop waits on a socket pair of its own.
    ("python-asyncio-repl", dict(argv=[PY, "-q", "-m", "asyncio"], markers=[]),
     {"pselect6", "read", "poll"}, "6 * 7", "42"),
]
# (fixture, its argument, the calls it may wait in)
FIXTURE_WAITS = [("termwait", "read", {"read"}), ("termwait", "fgets", {"read"}),
                 ("termwait", "poll", {"poll"}), ("termwait", "select", {"pselect6", "select"}),
                 ("termwait", "epoll", {"epoll_wait", "epoll_pwait"}),
                 ("termwait", "thread", {"read"}), ("termwait", "tty", {"read"}),
                 # The main thread has ended (pthread_exit); the process lives on.
                 ("threadwait", "main-exits", {"read"})]


@pytest.mark.parametrize("name, kw, calls, line, answer", WAITERS, ids=[w[0] for w in WAITERS])
def test_real_programs_are_seen_waiting(name, kw, calls, line, answer, monkeypatch):
    program = (kw.get("argv") or {"gdb": ["gdb"], "bash": ["bash"], "sh": ["sh"]}[kw["profile"]])[0]
    needs(program)
    monkeypatch.delenv("DEBUGINFOD_URLS", raising=False)
    with Session(**kw) as s:
        first = s.start(timeout_ms=20_000)
        assert first.ready and first.waiting_for_input is True and not first.timed_out, first
        status = s.status()
        assert status.state == "waiting" and status.call in calls, status
        assert status.program == first.waiting_program and not status.busy
        reply = s.send(line, timeout_ms=20_000)
        assert answer in reply.text, reply
        if name != "python-input":  # that one exits after its line
            assert reply.ready and reply.waiting_for_input is True, reply


@pytest.mark.parametrize(
    "program, method, calls", FIXTURE_WAITS, ids=[f"{p}-{m}" for p, m, _ in FIXTURE_WAITS]
)
def test_each_way_of_waiting_on_the_terminal(program, method, calls, bins):
    # A program without a prompt that blocks in `method`: the call ends as
    # soon as it waits, and the reply says in which call.
    with Session([bins[program], method], markers=[]) as s:
        first = s.start()
        assert first.ready and first.waiting_program == program, first
        status = s.status()
        assert status.state == "waiting" and status.call in calls, status
        for word in ("one", "two"):
            reply = s.send(word)
            assert reply.ready and reply.text == f"got: {word}\n", reply


@pytest.mark.parametrize("method", ["read", "fgets"])
def test_gdb_inferior_waiting_without_a_prompt(method, bins, monkeypatch):
    monkeypatch.delenv("DEBUGINFOD_URLS", raising=False)
    needs("gdb")
    with Session(["gdb", "-q", bins["termwait"]], profile="gdb") as s:
        assert s.start().text.endswith("(gdb) ")
        run = s.send(f"run {method}", timeout_ms=20_000)
        assert run.ready and not run.timed_out and not run.text.endswith("(gdb) "), run
        assert run.waiting_program == "termwait", run
        status = s.status()
        assert status.state == "waiting" and status.program == "termwait", status
        reply = s.send("to the inferior")
        assert reply.ready and reply.text == "got: to the inferior\n", reply
        assert reply.waiting_program == "termwait", reply
        back = s.interrupt()
        assert back.ready and back.text.endswith("(gdb) ") and back.waiting_program == "gdb", back


THREADED_READER = f"""#!{PY} -u
import queue, sys, threading, time
lines = queue.Queue()
def read():
    for line in sys.stdin:
        lines.put(line.strip())
threading.Thread(target=read, daemon=True).start()
while True:
    line = lines.get()
    end = time.monotonic() + 0.3
    while time.monotonic() < end:
        pass
    print("got:", line)
"""


@pytest.mark.parametrize("program", ["python", "c"])
def test_a_thread_back_in_its_read_does_not_end_the_call_while_another_works(
    program, bins, tmp_path
):
    # One thread reads each line and is back in its read at once; another
    # works 0.3 s on the line before it answers. The program waits for
    # input only once the worker is done: the reply holds the answer.
    if program == "python":
        path = tmp_path / "threaded_reader"
        path.write_text(THREADED_READER)
        path.chmod(0o755)
        argv = [str(path)]
    else:
        argv = [bins["threadwait"], "busy-main"]
    with Session(argv, markers=[]) as s:
        s.start()
        for word in ("one", "two"):
            reply = s.send(word)
            assert reply.ready and reply.text == f"got: {word}\n", reply


# (id, the program, the states it shows, the calls it may show)
STATES = [
    ("spinning", [PY, "-c", "while True: pass"], "running", {None}),
    ("sleeping", ["sleep", "60"], "blocked", {"clock_nanosleep", "nanosleep"}),
    ("stopped-itself", [PY, "-c", "import os, signal; os.kill(os.getpid(), signal.SIGSTOP)"],
     "stopped", {"kill"}),
    ("exited", [PY, "-c", "import time; time.sleep(0.3)"], "exited", {None}),
]


@pytest.mark.parametrize("argv, state, calls", [s[1:] for s in STATES], ids=[s[0] for s in STATES])
def test_status_names_what_a_program_does_when_it_does_not_wait(argv, state, calls):
    with Session(argv, markers=[]) as s:
        assert wait_for_state(s, {state, "waiting", "unknown"}) == state
        status = s.status()
        assert status.state == state and status.call in calls, status


def test_the_system_call_tables_match_the_kernels_numbers():
    # The names of BLOCKED and STOPPED answers, and which calls are input
    # waits, come from these tables; the system headers have the numbers.
    headers = {
        "x86_64": ("/usr/include/x86_64-linux-gnu/asm/unistd_64.h", r"#define __NR_(\w+) (\d+)"),
        "aarch64": ("/usr/include/asm-generic/unistd.h", r"#define __NR(?:3264)?_(\w+) (\d+)"),
    }
    checked = 0
    for table, (header, pattern) in headers.items():
        if not os.path.exists(header):
            continue
        numbers: dict[str, int] = {}
        for name, number in re.findall(pattern, Path(header).read_text()):
            numbers.setdefault(name, int(number))
        numbers.setdefault("newfstatat", numbers.get("fstatat", -1))
        wrong = {nr: name for nr, name in syscall_table(table).items()
                 if numbers.get(name) != nr}
        assert syscall_table(table) and not wrong, (table, wrong)
        checked += 1
    if not checked:
        pytest.skip("no kernel system call header installed")


BUSY = [
    ("spinning", [PY, "-c", "while True: pass"]),
    ("sleeping", ["sleep", "60"]),
    ("printing", [PY, "-c", "import sys\nwhile True: sys.stdout.write('x' * 100 + '\\n')"]),
    ("pausing-between-lines", [PY, "-u", "-c", "import time\nwhile True: print('tick'); time.sleep(0.02)"]),
]


@pytest.mark.parametrize("argv", [b[1] for b in BUSY], ids=[b[0] for b in BUSY])
def test_busy_programs_are_never_seen_waiting(argv):
    with Session(argv, markers=[]) as s:
        reply = s.read(timeout_ms=400)
        assert not reply.ready and reply.timed_out and reply.waiting_for_input is False, reply
        seen = set()
        deadline = time.monotonic() + 0.5
        while time.monotonic() < deadline or len(seen) == 0:
            seen.add(s.status().state)
        assert "waiting" not in seen and "unknown" not in seen, seen


def test_a_job_stopped_for_reading_leaves_the_shell_as_the_one_waiting():
    with Session(profile="bash") as s:
        s.start()
        # bash may report "[1]+ Stopped  cat" before its next prompt, so the
        # pid is taken from the job line, not from the reply's last words.
        text = s.send("cat & echo $!").text
        found = re.search(r"^\[1\] (\d+)$", text, re.MULTILINE)
        assert found, text
        pid = int(found.group(1))
        wait_for(lambda: process_state(pid) == "T", "the background cat is stopped by SIGTTIN")
        # Its SIGCHLD wakes the shell for a moment: ask once the shell sleeps again.
        wait_for(lambda: process_state(watch(s).child) == "S", "the shell is back in its read")
        status = s.status()
        assert status.state == "waiting" and status.program == "bash" and status.pid != pid
        assert "Stopped" in s.send("jobs").text
        s.send(f"kill -9 {pid}")


def test_a_shell_command_is_waited_for_however_it_pauses(tmp_path):
    # A prompt printed in the middle of the output, or at its end while the
    # command goes on, does not end the call: the probe sees the shell busy.
    with Session(profile="bash") as s:
        s.start()
        for show in ("echo", "printf"):
            reply = s.send(f"{show} '{SHELL_PS1}'; sleep 0.3; echo after")
            assert reply.ready and reply.text.endswith(f"after\n{SHELL_PS1}"), reply


def test_everything_printed_before_the_wait_is_in_one_reply(script):
    # 1 MB of numbered lines, then a wait for input without a prompt.
    child = script(
        """
        import sys
        for i in range(100_000):
            sys.stdout.write(f"{i:09d}\\n")
        sys.stdout.flush()
        input()
        """
    )
    with Session([child], markers=[]) as s:
        reply = s.start(timeout_ms=60_000)
        assert reply.ready and reply.cut_chars == 0, reply.text[-200:]
        lines = reply.text.split("\n")
        assert lines[:-1] == [f"{i:09d}" for i in range(100_000)] and lines[-1] == ""


def test_a_flood_then_interrupt_brings_the_prompt_back_in_one_call():
    with Session(profile="bash") as s:
        s.start()
        # A bound any machine's `yes` passes within the call, sanitizers included.
        flood = s.send("yes", timeout_ms=1_500, max_chars=200_000)
        assert flood.timed_out and flood.cut_chars > 0, flood.cut_chars
        assert len(flood.text) < 210_000  # head and tail within the bound
        back = s.interrupt(timeout_ms=30_000)
        assert back.ready and back.text.endswith(SHELL_PS1), back.text[-200:]
        assert s.send("echo after").text == f"after\n{SHELL_PS1}"


@pytest.fixture
def deny(monkeypatch):
    """deny(refused) makes the probe's reads of /proc files for which
    `refused(path)` is true fail as a set-user-ID program's or `hidepid` would."""

    def install(refused) -> None:
        probe_settings(monkeypatch, refused=refused)

    return install


@pytest.fixture
def denied(deny):
    """The probe may not read any thread's system call, as for a set-user-ID program."""
    deny(lambda path: path.endswith("/syscall"))


def test_a_program_that_cannot_be_inspected_is_unknown_and_waits_fall_back(denied, script):
    with Session(profile="bash") as s:
        assert s.start().ready
        status = s.status()
        assert status.state == "unknown" and "Permission denied" in status.reason, status
        # Marker waits as the core's: a prompt at the end, then quiet.
        reply = s.send("echo hi")
        assert reply.ready and reply.text == f"hi\n{SHELL_PS1}" and reply.waiting_for_input is None
        # A program printing a marker text and going on looks ready: the old way's blind spot.
        early = s.send(f"printf '{SHELL_PS1}'; sleep 0.5; echo late")
        assert early.ready and early.waiting_for_input is None and "late" not in early.text
    quiet = script("print('first', flush=True)\ninput()\n")
    with Session([quiet], markers=[]) as s:
        reply = s.read(timeout_ms=10_000)
        assert reply.ready and reply.text == "first\n" and reply.waiting_for_input is None, reply


def test_probe_off_decides_by_markers_and_quiet_only():
    with Session(profile="bash", probe=False) as s:
        assert s.start().ready
        assert s.status().state == "unknown"
        reply = s.send("echo hi")
        assert reply.ready and reply.text == f"hi\n{SHELL_PS1}" and reply.waiting_for_input is None
        # Without output there is nothing to decide by: the deadline.
        idle = s.read(timeout_ms=300)
        assert idle.timed_out and not idle.ready


def write_without_a_call(s: Session, line: str) -> None:
    """Sends `line` with nothing collecting the answer."""
    submit(s, lambda ctx: write_line(ctx, line)).result()


ANSWERS = """
import sys, time
print("banner")
print("ready> ", end="")
for line in sys.stdin:
    if line.strip() == "slow":
        print("working")
        time.sleep(0.8)
        print("done")
    else:
        print("got", line.strip())
    print("ready> ", end="")
"""


def end_waiting(s: Session) -> None:
    reply = s.send("a")
    assert reply.ready and reply.waiting_for_input is True, reply


def end_at_the_deadline(s: Session) -> None:
    reply = s.send("slow", timeout_ms=300)
    assert reply.timed_out and reply.text == "working\n", reply


def end_by_the_markers(s: Session) -> None:
    reply = s.send("a")
    assert reply.ready and reply.waiting_for_input is None and reply.text == "got a\nready> ", reply


def end_a_drain(s: Session) -> None:
    write_without_a_call(s, "a")
    # The answer is written in pieces: the whole of it is there once the
    # program waits again.
    wait_for(lambda: (st := s.status()).output_waiting and st.state == "waiting",
             "the status sees the unread answer, and the program waiting")
    assert s.drain().text == "got a\nready> "


CALL_ENDINGS = [
    ("waiting", end_waiting, False),
    ("deadline", end_at_the_deadline, False),
    ("markers", end_by_the_markers, True),
    ("drain", end_a_drain, False),
]


@pytest.mark.parametrize(
    "end, probe_denied", [c[1:] for c in CALL_ENDINGS], ids=[c[0] for c in CALL_ENDINGS]
)
def test_status_says_whether_output_waits_after_every_kind_of_call(end, probe_denied, script, deny):
    if probe_denied:
        deny(lambda path: path.endswith("/syscall"))
    with Session([script(ANSWERS)], markers=["ready> "]) as s:
        # Before any call: the banner has arrived and nobody took it.
        wait_for(lambda: s.status().output_waiting is True, "the banner is seen unread")
        assert s.start().ready
        assert s.status().output_waiting is False
        end(s)
        assert s.status().output_waiting is False, "a call took everything there was"
        # The program prints what no call collects ("done" after "slow").
        write_without_a_call(s, "b")
        wait_for(lambda: s.status().output_waiting, "the status sees the unread answer")
        assert "got b\nready> " in s.read(timeout_ms=5_000).text
        assert s.status().output_waiting is False


def test_a_foreground_group_outside_the_sessions_tree_falls_back_to_quiet_time(script):
    # The program's grandchild leaves the tree (its parent ends) and takes
    # the terminal: a foreground group the probe cannot see. After a short
    # while the answer is "unknown" and quiet time decides.
    child = script(
        """
        import os, signal, sys, time
        pid = os.fork()
        if pid == 0:
            middle = os.getpid()
            if os.fork():
                os._exit(0)
            # Out of the tree first (its parent gone), then the terminal.
            while os.getppid() == middle:
                time.sleep(0.001)
            os.setpgid(0, 0)
            signal.signal(signal.SIGTTOU, signal.SIG_IGN)
            os.tcsetpgrp(0, os.getpgrp())
            signal.alarm(60)
            print("away")
            for line in sys.stdin:
                print("got", line.strip())
            os._exit(0)
        os.waitpid(pid, 0)
        signal.pause()
        """
    )
    with Session([child], markers=[]) as s:
        first = s.start(timeout_ms=10_000)
        assert first.ready and not first.timed_out and first.text == "away\n", first
        assert first.waiting_for_input is None, first
        status = s.status()
        assert status.state == "unknown" and "foreground process group" in status.reason, status
        reply = s.send("hi", timeout_ms=10_000)
        assert reply.ready and reply.text == "got hi\n", reply


def test_a_deadline_never_says_waiting_with_output_still_on_its_way(monkeypatch):
    # The probe sees the program waiting, and its output always on its way:
    # the call runs to its deadline, and does not say the program waits.
    def settled(self):
        return Observation(State.WAITING, 1, "cat", "read", tid=1), True

    with Session(["cat"], markers=[]) as s:
        assert s.start().ready
        monkeypatch.setattr(Watch, "settled", settled)
        reply = s.send("hello", timeout_ms=300)
        assert reply.timed_out and not reply.ready and reply.waiting_for_input is False, reply


def not_the_leaders(s: Session, name: str):
    """A test for paths of process `name` files of any process but the session's own child."""
    leader = f"/proc/{watch(s).child}/"
    return lambda path: path.endswith(name) and not path.startswith(leader)


@pytest.mark.parametrize("refused", ["/children", "/stat"])
def test_a_process_the_walk_may_not_read_makes_the_answer_unknown(refused, deny):
    # /proc mounted with hidepid: the shell's own files can be read, its
    # job's (or the list of its children) cannot. The job cannot be judged,
    # so markers and quiet time decide while it runs.
    with Session(profile="bash") as s:
        assert s.start().ready
        deny(not_the_leaders(s, refused) if refused == "/stat" else lambda p: p.endswith(refused))
        assert s.status().state == "waiting"  # the shell is the one to read its own files
        busy = s.send("sleep 30", timeout_ms=300)
        assert busy.timed_out and busy.waiting_for_input is None, busy
        status = s.status()
        assert status.state == "unknown" and "Permission denied" in status.reason, status
        back = s.interrupt()
        assert back.ready and back.text.endswith(SHELL_PS1), back
        reply = s.send("echo hi")
        assert reply.ready and reply.text == f"hi\n{SHELL_PS1}", reply


@pytest.mark.parametrize(
    "method, state",
    [("read", "waiting"), ("epoll", "waiting"), ("poll", "unknown"), ("select", "unknown")],
)
def test_without_the_programs_memory_only_poll_and_select_waits_are_unknown(
    method, state, bins, deny
):
    # A policy that refuses /proc/<pid>/mem but not the system call: the sets
    # of poll and select are in the program's memory; read and epoll need none.
    deny(lambda path: path.endswith("/mem"))
    with Session([bins["termwait"], method], markers=[]) as s:
        s.read(timeout_ms=2_000)
        assert wait_for_state(s, {"waiting", "unknown"}) == state


def test_a_foreground_group_beyond_the_bound_is_unknown(monkeypatch):
    # A pipeline of three processes with the walk bounded at two: the probe
    # says it cannot tell rather than judge from part of the group.
    with Session(profile="bash") as s:
        s.start()
        s.send("sleep 30 | sleep 30 | sleep 30", timeout_ms=300)
        probe_settings(monkeypatch, max_processes=2)
        status = s.status()
        assert status.state == "unknown" and "more than 2 processes" in status.reason, status
        monkeypatch.undo()
        assert s.status().state == "blocked"
        assert s.interrupt().ready


@pytest.mark.parametrize(
    "bursts, pauses_ms",
    [
        # A call's start: every millisecond, then a tenth of the time waited.
        ([], [1, 1, 1]),
        # After 2 s of silence, output: looked at once, then after 0.25, 1, 4
        # and 16 ms, then at the call's own pace again.
        ([2.0], [0, 0.25, 1, 4, 16, PROBE_MAX_MS, PROBE_MAX_MS]),
    ],
    ids=["call-start", "burst-after-2s"],
)
def test_the_probe_looks_soon_after_a_call_starts_and_after_a_burst(bursts, pauses_ms):
    pacer = Pacer(0.0)
    now = 0.0
    if bursts:
        now = bursts[0]
        pacer.probed(now - 0.001)
        pacer.burst(now)
    seen = []
    for _ in pauses_ms:
        seen.append(round((pacer.due - now) * 1000, 2))
        now = max(now, pacer.due)
        pacer.probed(now)
    assert seen == pauses_ms


@pytest.mark.parametrize("pieces", [1, EAGER_PROBES, EAGER_PROBES + 3])
def test_more_output_of_a_burst_is_probed_at_once_a_bounded_number_of_times(pieces):
    # gdb prints its answer, and its prompt in a second write: the probe that
    # saw it running after the first must not make the second wait for the
    # burst's next step. A flood of pieces gets at most EAGER_PROBES of them.
    pacer = Pacer(0.0)
    now = 2.0
    pacer.burst(now)
    at_once = 0
    for _ in range(pieces):
        pacer.probed(now)  # it saw the program running
        now += 0.0002  # the next piece, well within the burst's first step
        pacer.more(now)
        if pacer.due <= now:
            at_once += 1
    assert at_once == min(pieces, EAGER_PROBES)  # beyond them, the burst's pace


def test_a_flood_is_probed_at_the_calls_pace_not_at_each_chunk(monkeypatch):
    # Output without a pause is one burst: after its first few probes the
    # probe runs at the call's pace (every 50 ms at most), however many
    # chunks arrive.
    probes = []
    real = Watch.settled

    def settled(self):
        probes.append(time.monotonic())
        return real(self)

    with Session(profile="bash") as s:
        s.start()
        monkeypatch.setattr(Watch, "settled", settled)
        flood = s.send("yes", timeout_ms=2_000)
        monkeypatch.undo()
        assert flood.timed_out, flood.text[-100:]
        # 2 s at one probe per 50 ms, the first tenth faster: about 60.
        assert len(probes) < 150, len(probes)
        assert s.interrupt(timeout_ms=30_000).ready


@pytest.mark.parametrize(
    "argv, markers, text",
    [
        # Quiet time decides: output that came before the call is its first.
        (["sh", "-c", "echo early; exec sleep 100"], [], "early\n"),
        # A prompt the markers do not know: quiet at a line without its newline.
        (["sh", "-c", "printf 'Password: '; exec sleep 100"], ["$ "], "Password: "),
    ],
)
def test_output_waiting_before_a_call_where_the_probe_cannot_tell(argv, markers, text):
    with Session(argv, markers=markers, probe=False) as s:
        engine = watch(s).engine
        wait_for(lambda: engine.pending() == len(text), "the output to arrive")
        reply = s.read(timeout_ms=30_000)
        assert reply.ready and not reply.timed_out and reply.text == text, reply
