"""The probe's parts and bounds: how it reads the lines of /proc, its system
call tables, each bound at its edge, the descriptors it keeps open between
probes (a process number used again is read afresh), and the threads whose
state it reads only where the answer needs it."""

from __future__ import annotations

import errno
import os
import subprocess
from pathlib import Path

import pytest

from agent_private import (
    KEPT_FILES_BOUND,
    in_flight,
    kept_files,
    native_probe,
    parse_stat,
    parse_syscall_line,
    probe_settings,
    pts_index,
    submit,
    syscall_table,
    watch,
    write_line,
)
from agent_probe import all_children, descendants, wait_for
from quillo_agent import Session
from quillo_agent.waiting.probe import MAX_EPOLL_DEPTH, MAX_PROCESSES, session_leader_terminal

pytestmark = pytest.mark.filterwarnings("error::pytest.PytestUnraisableExceptionWarning")

# ---------------------------------------------------------------- the lines of /proc

STAT_LINES = [
    ("plain", b"1234 (bash) S 1000 1234 1234 34817 1240 4194560 1 2 3\n",
     ("bash", "S", 1000, 1234, 34817, 1240, 4194560)),
    ("name-with-parens-and-spaces", b"77 (a) b (c)) T 1 77 77 0 -1 4 0\n",
     ("a) b (c)", "T", 1, 77, 0, -1, 4)),
    ("empty-name", b"5 () R 1 5 5 0 -1 0\n", ("", "R", 1, 5, 0, -1, 0)),
    ("name-not-utf8", b"9 (\xffx) S 1 9 9 0 -1 0\n", ("\ufffdx", "S", 1, 9, 0, -1, 0)),
    ("cut-short", b"1234 (bash) S 1000 1234 1234 34817 1240\n", None),
    ("no-name", b"1234 bash S 1 2 3 4 5 6 7\n", None),
    ("not-numbers", b"1 (x) S a b c d e f\n", None),
]


@pytest.mark.parametrize("line, fields", [c[1:] for c in STAT_LINES], ids=[c[0] for c in STAT_LINES])
def test_a_stat_line_is_read_from_the_last_parenthesis(line, fields):
    assert parse_stat(line) == fields


ARGS = (0x3, 0x55D0C0DE0000, 0x2000, 0x0, 0x0, 0x0)
SYSCALL_LINES = [
    ("running", b"running\n", ("running",)),
    ("empty", b"", ("running",)),
    ("outside-a-call", b"-1 0x7ffc8f2e1a40 0x7f3a2c0e1b2a\n", ("outside",)),
    ("read", b"0 0x3 0x55d0c0de0000 0x2000 0x0 0x0 0x0 0x7ffc8f2e1a40 0x7f3a2c0e1b2a\n",
     ("call", 0, ARGS, False)),
    ("32-bit", b"3 0x3 0x55d0c0de0000 0x2000 0x0 0x0 0x0 0xffd0e4a0 0xf7f1c549\n",
     ("call", 3, ARGS, True)),
    ("stack-just-below-4GiB", b"0 0x3 0x55d0c0de0000 0x2000 0x0 0x0 0x0 0xffffffff 0x1\n",
     ("call", 0, ARGS, True)),
    ("stack-at-4GiB", b"0 0x3 0x55d0c0de0000 0x2000 0x0 0x0 0x0 0x100000000 0x1\n",
     ("call", 0, ARGS, False)),
    ("no-stack", b"0 0x3 0x55d0c0de0000 0x2000 0x0 0x0 0x0\n", ("call", 0, ARGS, False)),
    ("cut-short", b"7 0x1 0x2\n", None),
    ("not-a-number", b"x 0x1 0x2 0x3 0x4 0x5 0x6 0x7 0x8\n", None),
    ("not-hex", b"7 0xzz 0x0 0x0 0x0 0x0 0x0 0x7ffc 0x7f\n", None),
]


@pytest.mark.parametrize("line, read", [c[1:] for c in SYSCALL_LINES],
                         ids=[c[0] for c in SYSCALL_LINES])
def test_a_system_call_line_and_a_32_bit_process(line, read):
    assert parse_syscall_line(line) == read


def tty_nr(major: int, minor: int) -> int:
    """The encoding of /proc/PID/stat's tty_nr (the kernel's new_encode_dev)."""
    return (minor & 0xFF) | (major << 8) | ((minor & ~0xFF) << 12)


@pytest.mark.parametrize(
    "major, minor, index",
    [(136, 0, 0), (136, 5, 5), (136, 300, 300), (137, 0, 256), (143, 255, 2047),
     (4, 1, None), (0, 0, None), (144, 0, None)],
)
def test_the_pseudo_terminal_of_a_tty_nr(major, minor, index):
    assert pts_index(tty_nr(major, minor)) == index


@pytest.mark.parametrize(
    "machine, nr, name",
    [("x86_64", 0, "read"), ("x86_64", 7, "poll"), ("x86_64", 232, "epoll_wait"),
     ("x86_64", 441, "epoll_pwait2"), ("x86_64", 500, None), ("aarch64", 63, "read"),
     ("aarch64", 22, "epoll_pwait"), ("aarch64", 7, None), ("riscv64", 63, None)],
)
def test_system_call_names_by_architecture(machine, nr, name):
    assert syscall_table(machine).get(nr) == name


def test_the_controlling_terminal_of_a_process(bins):
    with Session([bins["termwait"], "read"], markers=[]) as s:
        assert session_leader_terminal(watch(s).child) == watch(s).tty
    loose = subprocess.Popen(["sleep", "30"], stdin=subprocess.DEVNULL, start_new_session=True)
    try:
        assert session_leader_terminal(loose.pid) is None  # a session of its own, no terminal
    finally:
        loose.kill()
        loose.wait()
    assert session_leader_terminal(loose.pid) is None  # gone


def test_the_relayed_terminal_check_says_why_it_cannot_tell():
    master, child = os.openpty()
    try:
        inner = os.ttyname(child)
        # A number no descriptor has (the check's own come and go at the lowest free ones).
        with pytest.raises(OSError) as no_master:
            in_flight(os.getpid(), 1 << 20, inner)
        assert no_master.value.errno == errno.EBADF
        # The longest path the probe builds is 127 bytes: a longer one is refused, not cut.
        for length, code in ((127, errno.ENOENT), (128, errno.ENAMETOOLONG)):
            missing = "/dev/pts/" + "x" * (length - len("/dev/pts/"))
            with pytest.raises(OSError) as no_terminal:
                in_flight(os.getpid(), master, missing)
            assert no_terminal.value.errno == code, length
    finally:
        os.close(master)
        os.close(child)


def test_a_refusal_that_raises_is_raised_by_the_probe(bins):
    def refused(path: str) -> bool:
        raise ZeroDivisionError(path)

    with Session([bins["termwait"], "read"], markers=[]) as s:
        with pytest.raises(ZeroDivisionError):
            native_probe(watch(s).child, watch(s).tty, refused=refused)
        assert native_probe(watch(s).child, watch(s).tty)[0] in {"waiting", "running"}


# ---------------------------------------------------------------- each bound at its edge


def settled_state(s: Session, state: str) -> None:
    """Waits until the probe, with its own bounds, says `state` (the program has begun its wait)."""
    wait_for(lambda: s.status().state == state, f"the probe says {state}")


# (id, termwait's arguments, the state with the probe's own bounds, test settings,
#  the state then, what the reason says)
BOUNDS = [
    ("poll-at-the-bound", ["poll"], "waiting", dict(max_polled_fds=2), "waiting", None),
    ("poll-beyond-it", ["poll"], "waiting", dict(max_polled_fds=1), "unknown",
     "it waits on more than 1 descriptors"),
    ("select-at-the-bound", ["select"], "waiting", dict(max_polled_fds=1), "waiting", None),
    ("select-beyond-it", ["select"], "waiting", dict(max_polled_fds=0), "unknown",
     "it waits on more than 0 descriptors"),
    ("epolls-as-deep-as-followed", ["nested-epoll", str(MAX_EPOLL_DEPTH + 1)], "waiting", {},
     "waiting", None),
    ("epolls-deeper", ["nested-epoll", str(MAX_EPOLL_DEPTH + 2)], "blocked", {}, "blocked", None),
    ("epoll-entries-at-the-bound", ["nested-epoll", "4"], "waiting", dict(max_polled_fds=4),
     "waiting", None),
    ("epoll-entries-beyond-it", ["nested-epoll", "4"], "waiting", dict(max_polled_fds=3),
     "unknown", "it waits on more than 3 descriptors"),
    ("threads-at-the-bound", ["thread"], "waiting", dict(max_threads=2), "waiting", None),
    ("threads-beyond-it", ["thread"], "waiting", dict(max_threads=1), "unknown",
     "more than 1 threads"),
]


@pytest.mark.parametrize("args, own, settings, state, reason", [b[1:] for b in BOUNDS],
                         ids=[b[0] for b in BOUNDS])
def test_each_bound_of_a_wait_at_its_edge(args, own, settings, state, reason, bins, monkeypatch):
    with Session([bins["termwait"], *args], markers=[]) as s:
        settled_state(s, own)
        probe_settings(monkeypatch, **settings)
        status = s.status()
        assert status.state == state, status
        # A process the walk may not list is named by its number only.
        assert status.program == (None if "threads" in (reason or "") else "termwait"), status
        assert reason is None or reason in status.reason, status
        if own == "blocked":
            assert status.call in {"epoll_wait", "epoll_pwait"}, status


@pytest.mark.parametrize("spare, state", [(0, "waiting"), (-1, "unknown")],
                         ids=["table-at-the-bound", "table-beyond-it"])
def test_the_descriptor_table_looked_through_for_a_pipes_other_end(spare, state, bins,
                                                                   monkeypatch):
    # The pipe's write end is far from its read end: found only by looking
    # through the whole table, which must fit the bound.
    with Session([bins["termrelay"], "self-pipe"], markers=[]) as s:
        assert s.read(timeout_ms=10_000).text == "ready\n"
        settled_state(s, "waiting")
        table = len(os.listdir(f"/proc/{s.status().pid}/fd"))
        probe_settings(monkeypatch, max_scanned_fds=table + spare)
        status = s.status()
        assert status.state == state, status
        if state == "unknown":
            assert "relays the terminal to a pipe" in status.reason, status


@pytest.mark.parametrize("bound, state", [(3, "blocked"), (2, "unknown")],
                         ids=["tree-at-the-bound", "tree-beyond-it"])
def test_the_walk_of_the_tree_at_its_bound(bound, state, monkeypatch):
    with Session(profile="bash") as s:
        s.start()
        s.send("sleep 30 | sleep 30", timeout_ms=300)
        wait_for(lambda: len(descendants(watch(s).child)) == 2, "both sleeps have started")
        settled_state(s, "blocked")
        probe_settings(monkeypatch, max_processes=bound)
        status = s.status()
        assert status.state == state, status
        if state == "unknown":
            assert f"more than {bound} processes" in status.reason, status
        assert s.interrupt().ready


def test_a_children_list_longer_than_one_read_is_read_in_pieces(bins, monkeypatch):
    # 900 children, the last one spinning: their list in /proc is longer than
    # one small file. Within the default bound the parent is seen waiting
    # (the walk stops before the spinning child); with a bigger one, the last
    # child of the list is found, and the group is at work.
    with Session([bins["manychildren"], "900"], markers=[]) as s:
        assert s.read(timeout_ms=30_000).text == "ready\n"
        leader = watch(s).child
        wait_for(lambda: len(all_children(leader)) == 900, "every child has started")
        assert len(Path(f"/proc/{leader}/task/{leader}/children").read_bytes()) > 4096
        assert 900 > MAX_PROCESSES
        status = s.status()
        assert status.state == "waiting" and status.pid == leader, status
        probe_settings(monkeypatch, max_processes=1000)
        status = s.status()
        assert status.state == "running" and status.pid != leader, status


# ---------------------------------------------------------------- kept descriptors


def test_kept_descriptors_stay_within_their_bound_and_go_with_their_session():
    before = kept_files()
    sessions = [Session(["cat"], markers=[]) for _ in range(14)]
    try:
        for s in sessions:
            assert s.start().ready
        counts = []
        for s in sessions:
            assert s.status().state == "waiting"
            counts.append(kept_files())
        # Each cat's probe keeps five: past the bound, probes open and close.
        assert max(counts) == KEPT_FILES_BOUND, counts
        assert all(s.status().state == "waiting" for s in sessions)
    finally:
        for s in sessions:
            s.close()
    assert kept_files() == before


def test_a_session_not_probed_for_a_while_gives_its_descriptors_back():
    with Session(["cat"], markers=[]) as idle, Session(["cat"], markers=[]) as busy:
        idle.start()
        busy.start()
        assert idle.status().state == "waiting"
        assert kept_files(watch(idle).child) > 0
        # The busy session's probes close the idle one's descriptors once
        # that one has not been probed for a while.
        wait_for(lambda: busy.status().state == "waiting"
                 and kept_files(watch(idle).child) == 0,
                 "the idle session's descriptors are closed")
        assert kept_files(watch(busy).child) > 0
        assert idle.status().state == "waiting"
        assert kept_files(watch(idle).child) > 0


def test_a_process_number_used_again_is_read_afresh(bins):
    # The probe keeps descriptors of a child's /proc files; the child ends and
    # a new process gets its number, with a spinning child of its own. The
    # kept descriptors of the old one must not stand for the new one.
    if int(Path("/proc/sys/kernel/pid_max").read_text()) > 65536:
        pytest.skip("going round every process number takes too long with this pid_max")
    with Session([bins["pidreuse"]], markers=[]) as s:
        first = s.read(timeout_ms=10_000)
        assert first.ready and first.text.startswith("child "), first
        number = int(first.text.split()[1])
        assert s.status().state == "waiting"  # the child's files are kept now
        assert kept_files(watch(s).child) > 0
        submit(s, lambda ctx: write_line(ctx, "again")).result()
        # Facts from /proc alone: no probe runs before the number is back.
        wait_for(lambda: len(all_children(number)) == 1, "the number is back, with a child",
                 ceiling_s=120)
        status = s.status()
        assert status.state == "running" and status.program == "pidreuse", status


# ---------------------------------------------------------------- states read late


def call_in(pid: int, tid: int) -> str | None:
    """The system call thread `tid` is blocked in, from /proc alone."""
    try:
        first = Path(f"/proc/{pid}/task/{tid}/syscall").read_text().split()[0]
    except (OSError, IndexError):
        return None
    return syscall_table(os.uname().machine).get(int(first)) if first.isdigit() else None


def thread_state(pid: int, tid: int) -> str | None:
    try:
        return Path(f"/proc/{pid}/task/{tid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return None


def stopped_thread(bins, tid: int):
    """Holds thread `tid` stopped (ptrace) until the returned release() is called."""
    stop = os.eventfd(0)
    holder = subprocess.Popen(
        [bins["threadstop"], str(tid), f"/proc/{os.getpid()}/fdinfo/{stop}"],
        stdout=subprocess.PIPE, text=True,
    )
    said = holder.stdout
    assert said is not None and said.readline() == "stopped\n"

    def release() -> None:
        os.eventfd_write(stop, 1)
        assert said.read() == "released\n"
        assert holder.wait(30) == 0
        os.close(stop)

    return release


# (threadwait's mode, the thread held stopped, the state, the call)
LATE_STATES = [
    ("sleepers", None, "blocked", "rt_sigtimedwait"),
    ("sleepers", "second", "blocked", "rt_sigtimedwait"),
    ("sleepers", "main", "blocked", "clock_nanosleep"),
    ("sleeper-main-exits", None, "blocked", "clock_nanosleep"),
    ("sleeper-main-exits", "second", "stopped", "clock_nanosleep"),
]


@pytest.mark.parametrize("mode, held, state, call", LATE_STATES,
                         ids=[f"{m}-{h or 'none'}-held" for m, h, _, _ in LATE_STATES])
def test_a_thread_blocked_elsewhere_is_judged_by_its_state_where_it_counts(mode, held, state,
                                                                          call, bins):
    # The state of a thread blocked in a call that is no input wait is read
    # only where the answer needs it: a stopped main thread leaves the
    # answer to the other one, which must then be read.
    with Session([bins["threadwait"], mode], markers=[]) as s:
        # It never waits for input: each read ends at its (short) deadline.
        output: list[str] = []
        wait_for(lambda: output.append(s.read(timeout_ms=50).text) or "".join(output) == "ready\n",
                 "it is ready")
        leader = watch(s).child
        wait_for(lambda: len(os.listdir(f"/proc/{leader}/task")) == 2, "both threads run")
        second = next(int(t) for t in os.listdir(f"/proc/{leader}/task") if int(t) != leader)
        main_done = ((lambda: call_in(leader, leader) == "rt_sigtimedwait") if mode == "sleepers"
                     else (lambda: thread_state(leader, leader) == "Z"))
        wait_for(lambda: call_in(leader, second) == "clock_nanosleep" and main_done(),
                 "both threads are in their calls")
        release = stopped_thread(bins, leader if held == "main" else second) if held else None
        try:
            status = s.status()
            assert status.state == state and status.call == call, status
        finally:
            if release:
                release()
