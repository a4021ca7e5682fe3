"""What the program on a session's terminal is doing right now, read from /proc.

The terminal knows its foreground process group (`tpgid` in the session
leader's `/proc/<pid>/stat`); that group is the one the next line of input
goes to. For each thread of each process in it, `/proc/<pid>/task/<tid>/syscall`
shows the system call the thread is blocked in and its arguments. A thread
waits for input when it is blocked

- in `read` or `readv` on the terminal;
- in `poll`/`ppoll` with the terminal in its descriptor array for input, or in
  `select`/`pselect6` with the terminal in its read set (both sets are in the
  process's memory, read through `/proc/<pid>/mem`);
- in `epoll_wait`/`epoll_pwait`/`epoll_pwait2` on an epoll whose interest list
  (`/proc/<pid>/fdinfo/<epfd>`) holds the terminal for input (nested epolls
  are followed a few levels down).

"The terminal" is any descriptor linking to the session's pseudo-terminal
(`/dev/pts/N`) or to `/dev/tty`, which in a process of the terminal's own
session is the same terminal, so a program that opens it itself counts too.

Some programs wait on the terminal only to copy what comes to somewhere
else: a relay. Its wait says nothing about whether the program behind it
waits, and the next line goes on to that one.

- A process that waits on the terminal while one of its waits for input
  holds the master of another pseudo-terminal (`/dev/ptmx`; its fdinfo
  names the terminal's index) is a pseudo-terminal relay: sudo (with
  `use_pty`), `su --pty`, `script`. It is followed: the answer is the inner
  terminal's, judged the same way by its own foreground group (`tpgid` of
  any process of the session's tree whose controlling terminal it is), and
  names the program there. A relay inside a relay is followed too, up to
  `MAX_RELAY_DEPTH` relays deep. Where the program behind waits, bytes still
  on their way through the inner terminal (input the relay wrote that the
  program has not read, output it printed that the relay has not read:
  `relayed_terminal.py`) or a relay woken meanwhile make the answer RUNNING.
- A process that waits on the terminal while one of its waits for input
  (the same one, or another thread's) holds a pipe or socket whose other
  end it does not hold (`far_ends.py`) relays to something the probe cannot
  see: ssh, nc, socat, and Go programs such as `docker exec -it` and
  `kubectl exec -it`, which read the terminal on one thread while another
  polls the connection. The answer is UNKNOWN, with a reason naming the
  relay, whatever else of the group waits. Pipes and socket pairs whose both
  ends the process holds are its own (gdb's event pipes, node's signal pipe,
  an asyncio loop's self-socket) and change nothing.

A thread that waits is not the whole story: a program may read its terminal
on one thread while another works on the line it read last. So the group is
WAITING only while none of its threads is running; a thread on a processor
makes it RUNNING, and the caller looks again later. The price: a program
whose other thread spins for good while one waits for input looks busy.

`probe` is a pure function of the session leader's pid, the terminal's path
and /proc. It never guesses: a process it may not inspect (a set-user-ID
program, a stricter ptrace policy, /proc mounted with `hidepid`), a 32-bit
process whose system call numbers it does not know, or an architecture
without a table here makes the answer `UNKNOWN` unless some other thread is
plainly waiting. A foreground group none of whose processes is in the
leader's tree is reported RUNNING with `empty_group` set: a shell hands its
terminal between jobs that way for a moment, and the caller decides how long
that may last (`call_loop.Watch`). One probe of gdb with an inferior reads
about twenty small files; a wait with pipes of its own, a few more.
"""

from __future__ import annotations

import collections
import enum
import os
import platform
import struct
from collections.abc import Iterator
from dataclasses import dataclass, field

from .far_ends import leads_elsewhere
from .relayed_terminal import in_flight

__all__ = [
    "State",
    "Observation",
    "probe",
    "session_leader_terminal",
    "MAX_PROCESSES",
    "MAX_RELAY_DEPTH",
]

# The most processes one probe looks at (the leader's tree is walked breadth
# first); a bigger tree makes the answer UNKNOWN unless a waiter was found.
MAX_PROCESSES = 256
# The most descriptors read from a poll array or a select set.
MAX_POLLED_FDS = 4096
# How deep nested epolls are followed.
MAX_EPOLL_DEPTH = 3
# How many pseudo-terminal relays inside one another are followed (sudo run
# inside `script` is two); a deeper one makes the answer UNKNOWN.
MAX_RELAY_DEPTH = 4


class State(str, enum.Enum):
    """What the foreground program is doing."""

    WAITING = "waiting"  # blocked reading the terminal: it waits for input
    RUNNING = "running"  # on a processor, or about to be
    BLOCKED = "blocked"  # blocked in another system call (sleep, wait, a pipe ...)
    STOPPED = "stopped"  # stopped by a signal or a debugger
    EXITED = "exited"  # the session's program has ended
    UNKNOWN = "unknown"  # it could not be inspected


@dataclass(frozen=True, slots=True)
class Observation:
    """One probe's answer: the state, and the process and call it is about.

    For WAITING: the waiting process (`pid`, `program` as in `ps`) and the call
    it waits in (`read`, `poll`, `pselect6`, `epoll_wait` ...); behind a
    pseudo-terminal relay, the program on the inner terminal. For RUNNING,
    BLOCKED and STOPPED: the first such process of the foreground group
    (`call`: the system call it is blocked in, for BLOCKED and STOPPED). For
    UNKNOWN: `reason` says why. `tid` is the waiting thread. `empty_group`:
    the foreground process group's id when no live process of it was found
    in the session's tree (the answer is then RUNNING, for now).
    """

    state: State
    pid: int | None = None
    program: str | None = None
    call: str | None = None
    reason: str | None = None
    tid: int | None = None
    empty_group: int | None = None

    @property
    def waiting(self) -> bool | None:
        """True when waiting for input, None when unknown, else False."""
        if self.state is State.UNKNOWN:
            return None
        return self.state is State.WAITING


# System call numbers, per architecture. Only these are read as input waits;
# the names are for BLOCKED answers.
_READS = {"read", "readv"}
_POLLS = {"poll", "ppoll"}
_SELECTS = {"select", "pselect6"}
_EPOLLS = {"epoll_wait", "epoll_pwait", "epoll_pwait2"}
# Waits for input from a socket: never from the terminal, but from a relay's peer.
_RECEIVES = {"recvfrom", "recvmsg"}

_X86_64 = {
    0: "read", 1: "write", 2: "open", 3: "close", 7: "poll", 16: "ioctl", 17: "pread64",
    18: "pwrite64", 19: "readv", 20: "writev", 23: "select", 24: "sched_yield", 26: "msync",
    34: "pause", 35: "nanosleep", 40: "sendfile", 42: "connect", 43: "accept", 44: "sendto",
    45: "recvfrom", 46: "sendmsg", 47: "recvmsg", 56: "clone", 57: "fork", 58: "vfork",
    59: "execve", 61: "wait4", 62: "kill", 65: "semop", 69: "msgsnd", 70: "msgrcv",
    72: "fcntl", 73: "flock", 74: "fsync", 75: "fdatasync", 101: "ptrace", 128: "rt_sigtimedwait",
    130: "rt_sigsuspend", 162: "sync", 200: "tkill", 202: "futex", 220: "semtimedop",
    230: "clock_nanosleep", 232: "epoll_wait", 234: "tgkill", 243: "mq_timedreceive",
    247: "waitid", 257: "openat", 262: "newfstatat", 270: "pselect6", 271: "ppoll",
    275: "splice", 281: "epoll_pwait", 288: "accept4", 295: "preadv", 296: "pwritev",
    299: "recvmmsg", 307: "sendmmsg", 318: "getrandom", 332: "statx", 426: "io_uring_enter",
    435: "clone3", 441: "epoll_pwait2", 449: "futex_waitv",
}
_AARCH64 = {
    22: "epoll_pwait", 25: "fcntl", 29: "ioctl", 32: "flock", 56: "openat", 57: "close",
    63: "read", 64: "write", 65: "readv", 66: "writev", 67: "pread64", 68: "pwrite64",
    69: "preadv", 70: "pwritev", 71: "sendfile", 72: "pselect6", 73: "ppoll", 76: "splice",
    79: "newfstatat", 81: "sync", 82: "fsync", 83: "fdatasync", 95: "waitid", 98: "futex",
    101: "nanosleep", 115: "clock_nanosleep", 117: "ptrace", 124: "sched_yield", 129: "kill",
    130: "tkill", 131: "tgkill", 133: "rt_sigsuspend", 137: "rt_sigtimedwait",
    183: "mq_timedreceive", 188: "msgrcv", 189: "msgsnd", 192: "semtimedop", 193: "semop",
    202: "accept", 203: "connect", 206: "sendto", 207: "recvfrom", 211: "sendmsg",
    212: "recvmsg", 220: "clone", 221: "execve", 227: "msync", 242: "accept4",
    243: "recvmmsg", 260: "wait4", 269: "sendmmsg", 278: "getrandom", 291: "statx",
    426: "io_uring_enter", 435: "clone3", 441: "epoll_pwait2", 449: "futex_waitv",
}
_TABLES = {"x86_64": _X86_64, "aarch64": _AARCH64}
_SYSCALLS: dict[int, str] | None = _TABLES.get(platform.machine())

_POLLIN_ANY = 0x0001 | 0x0002 | 0x0040  # POLLIN, POLLPRI, POLLRDNORM
_EPOLLIN_ANY = 0x0001 | 0x0002 | 0x0040


def _read(path: str, size: int = 4096) -> bytes:
    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    try:
        return os.read(fd, size)
    finally:
        os.close(fd)


@dataclass(slots=True)
class _Stat:
    comm: str
    state: str
    ppid: int
    pgrp: int
    tty_nr: int
    tpgid: int


def _stat(path: str) -> _Stat:
    raw = _read(path).decode("utf-8", "replace")
    close = raw.rindex(")")
    comm = raw[raw.index("(") + 1 : close]
    f = raw[close + 2 :].split()
    return _Stat(comm, f[0], int(f[1]), int(f[2]), int(f[4]), int(f[5]))


def _pts_index(tty_nr: int) -> int | None:
    """N of `/dev/pts/N` for a `tty_nr` of /proc/<pid>/stat; None for another terminal."""
    major = (tty_nr >> 8) & 0xFFF
    minor = (tty_nr & 0xFF) | ((tty_nr >> 12) & 0xFFF00)
    if not 136 <= major <= 143:  # UNIX98_PTY_SLAVE_MAJOR and the majors after it
        return None
    return (major - 136) * 256 + minor


def session_leader_terminal(pid: int) -> str | None:
    """The path of the controlling terminal of process `pid` (a pseudo-terminal
    `/dev/pts/N`), or None if it has none or is gone."""
    try:
        index = _pts_index(_stat(f"/proc/{pid}/stat").tty_nr)
    except (OSError, ValueError, IndexError):
        return None
    return None if index is None else f"/dev/pts/{index}"


class _Denied(Exception):
    """A process or thread that may not be inspected."""


@dataclass(slots=True)
class _Member:
    """One process of the leader's tree, as the walk read it."""

    pid: int
    stat: _Stat
    tids: list[str]


class _Tree:
    """Every process of the leader's tree, walked breadth first, once per probe:
    the foreground group of the session's terminal and of each terminal a
    relay leads to are found in it.

    A process whose state or children may not be read (/proc mounted with
    `hidepid`) might be in a group or lead to one that is: `denied` says
    so, and the walk goes on with the rest."""

    def __init__(self, leader: int, head: _Stat) -> None:
        self.processes: list[_Member] = []
        self.truncated = False
        self.denied: str | None = None
        todo = collections.deque([leader])
        seen = 0
        while todo:
            pid = todo.popleft()
            seen += 1
            if seen > MAX_PROCESSES:
                self.truncated = True
                return
            try:
                st = head if pid == leader else _stat(f"/proc/{pid}/stat")
                tids = os.listdir(f"/proc/{pid}/task")
            except (FileNotFoundError, ProcessLookupError):
                continue  # gone meanwhile
            except PermissionError as e:
                self.denied = self.denied or f"cannot inspect process {pid}: {e}"
                continue
            self.processes.append(_Member(pid, st, tids))
            for tid in tids:
                try:
                    todo.extend(int(c) for c in _read(f"/proc/{pid}/task/{tid}/children").split())
                except (FileNotFoundError, ProcessLookupError):
                    continue
                except PermissionError as e:
                    if self.denied is None:
                        self.denied = f"cannot list the children of {st.comm} ({pid}): {e}"

    def group(self, pgid: int) -> list[_Member]:
        return [p for p in self.processes if p.stat.pgrp == pgid]

    def foreground_of(self, index: int) -> int | None:
        """The foreground group of `/dev/pts/<index>`, as a process of the tree
        whose controlling terminal it is sees it; None if there is none."""
        for p in self.processes:
            if _pts_index(p.stat.tty_nr) == index:
                return p.stat.tpgid
        return None


class _Process:
    """One process of a foreground group: its threads and descriptors.
    `stat` (the process's, read during this probe) stands for its main
    thread's state; without it each thread's own is read. Descriptors and
    memory are looked up through the thread at hand (`task`, its /proc
    directory): a main thread that has ended shows neither."""

    def __init__(
        self, pid: int, terminal: str, stat: _Stat | None = None, tids: list[str] | None = None
    ) -> None:
        self.pid = pid
        self.stat = stat
        self.terminal = terminal
        self.terminals = (terminal, "/dev/tty")
        self._tids = tids

    @property
    def comm(self) -> str | None:
        return self.stat.comm if self.stat else None

    def threads(self) -> Iterator[int]:
        try:
            names = self._tids if self._tids is not None else os.listdir(f"/proc/{self.pid}/task")
        except (FileNotFoundError, ProcessLookupError):
            return
        except PermissionError as e:
            raise _Denied(str(e)) from e
        tids = sorted(int(t) for t in names)
        # The main thread first: its call is the one worth naming.
        if self.pid in tids:
            tids.remove(self.pid)
            tids.insert(0, self.pid)
        yield from tids

    def link(self, task: str, fd: int) -> str | None:
        """What descriptor `fd` links to; None if it is closed (or the thread gone)."""
        try:
            return os.readlink(f"{task}/fd/{fd}")
        except (FileNotFoundError, ProcessLookupError):
            return None
        except PermissionError as e:
            raise _Denied(str(e)) from e

    def is_terminal(self, task: str, fd: int) -> bool:
        return self.link(task, fd) in self.terminals

    def memory(self, task: str, address: int, size: int) -> bytes:
        try:
            fd = os.open(f"{task}/mem", os.O_RDONLY | os.O_CLOEXEC)
        except PermissionError as e:
            raise _Denied(f"its memory: {e}") from e
        try:
            return os.pread(fd, size, address)
        except OSError:
            return b""  # an address that is not mapped (any more)
        finally:
            os.close(fd)

    def polled(self, task: str, array: int, count: int) -> list[int]:
        """The descriptors of a poll array waited on for input."""
        count = min(count, MAX_POLLED_FDS)
        raw = self.memory(task, array, 8 * count)
        return [
            fd
            for fd, events, _ in struct.iter_unpack("=ihh", raw[: len(raw) // 8 * 8])
            if fd >= 0 and events & _POLLIN_ANY
        ]

    def selected(self, task: str, nfds: int, readfds: int) -> list[int]:
        """The descriptors of a select read set."""
        if readfds == 0 or nfds <= 0:
            return []
        nfds = min(nfds, MAX_POLLED_FDS)
        raw = self.memory(task, readfds, (nfds + 63) // 64 * 8)
        return [
            byte_index * 8 + bit
            for byte_index, byte in enumerate(raw)
            if byte
            for bit in range(8)
            if byte >> bit & 1 and byte_index * 8 + bit < nfds
        ]

    def epolled(self, task: str, epfd: int, depth: int = 0) -> list[int]:
        """The descriptors an epoll (and the epolls in it, a few levels down)
        is interested in for input."""
        try:
            info = _read(f"{task}/fdinfo/{epfd}", 65536).decode("ascii", "replace")
        except (FileNotFoundError, ProcessLookupError):
            return []
        except PermissionError as e:
            raise _Denied(str(e)) from e
        found: list[int] = []
        for line in info.splitlines():
            if not line.startswith("tfd:"):
                continue
            words = line.split()
            fd, events = int(words[1]), int(words[3], 16)
            if not events & _EPOLLIN_ANY:
                continue
            if depth < MAX_EPOLL_DEPTH and self._is_epoll(task, fd):
                found.extend(self.epolled(task, fd, depth + 1))
            else:
                found.append(fd)
        return found

    def _is_epoll(self, task: str, fd: int) -> bool:
        try:
            return os.readlink(f"{task}/fd/{fd}") == "anon_inode:[eventpoll]"
        except OSError:
            return False

    def tty_index(self, fd: int) -> int | None:
        """N of the `/dev/pts/N` whose master descriptor `fd` is."""
        try:
            info = _read(f"/proc/{self.pid}/fdinfo/{fd}")
        except (FileNotFoundError, ProcessLookupError):
            return None
        except PermissionError as e:
            raise _Denied(str(e)) from e
        for line in info.splitlines():
            if line.startswith(b"tty-index:"):
                return int(line.split()[1])
        return None

    def parked(self, tid: int, nr: int) -> bool:
        """Whether thread `tid` is still asleep in system call `nr`."""
        base = f"/proc/{self.pid}/task/{tid}"
        try:
            state = _stat(f"{base}/stat").state
            line = _read(f"{base}/syscall").split(maxsplit=1)
        except (OSError, ValueError, IndexError):
            return False
        return state != "R" and bool(line) and line[0] == str(nr).encode()


_MASTERS = ("/dev/ptmx", "/dev/pts/ptmx")


@dataclass(slots=True)
class _Thread:
    state: str  # the thread's state letter (R, S, D, T, t ...)
    call: str | None  # the system call it is blocked in; None when running
    waiting: bool  # it waits for input from the terminal
    nr: int = -1  # the system call's number
    # What else it waits for input from: masters of pseudo-terminals, and
    # pipes and sockets (descriptor, link).
    masters: list[int] = field(default_factory=list)
    feeds: list[tuple[int, str]] = field(default_factory=list)


def _wait(process: _Process, task: str, nr: int, state: str, name: str, fds: list[int]) -> _Thread:
    thread = _Thread(state, name, False, nr)
    for fd in fds:
        link = process.link(task, fd)
        if link is None:
            continue
        if link in process.terminals:
            thread.waiting = True
        elif link in _MASTERS:
            thread.masters.append(fd)
        elif link.startswith(("pipe:", "socket:")):
            thread.feeds.append((fd, link))
    return thread


def _thread(process: _Process, tid: int, table: dict[int, str]) -> _Thread | None:
    """What one thread does, or None if it is gone."""
    base = f"/proc/{process.pid}/task/{tid}"
    try:
        if tid == process.pid and process.stat is not None:
            state = process.stat.state
        else:
            state = _stat(f"{base}/stat").state
        if state in "ZX":
            return None  # ended (a main thread that called pthread_exit, say)
        line = _read(f"{base}/syscall").decode("ascii", "replace").split()
    except (FileNotFoundError, ProcessLookupError):
        return None
    except PermissionError as e:
        raise _Denied(str(e)) from e
    if not line or line[0] == "running" or state == "R":
        return _Thread(state, None, False)
    nr = int(line[0])
    if nr < 0:
        return _Thread(state, None, False)  # not in a system call
    args = [int(a, 16) for a in line[1:7]]
    if len(line) >= 8 and int(line[7], 16) < 1 << 32:
        # A stack below 4 GiB: a 32-bit process, whose call numbers are another table's.
        raise _Denied("a 32-bit process")
    name = table.get(nr, f"syscall {nr}")
    if state in "Tt":
        return _Thread(state, name, False, nr)
    if name in _READS or name in _RECEIVES:
        fds = [args[0]]
    elif name in _POLLS:
        fds = process.polled(base, args[0], args[1])
    elif name in _SELECTS:
        fds = process.selected(base, args[0], args[1])
    elif name in _EPOLLS:
        fds = process.epolled(base, args[0])
    else:
        return _Thread(state, name, False, nr)
    thread = _wait(process, base, nr, state, name, fds)
    if name in _RECEIVES:
        thread.waiting = False  # a terminal is read, not received from
    return thread


def _has_live_thread(pid: int) -> bool:
    """Whether a process whose main thread has ended (a zombie leader) still
    has a thread that runs: `pthread_exit` in `main` leaves the rest going."""
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except (FileNotFoundError, ProcessLookupError):
        return False
    except PermissionError:
        return True  # cannot tell: let the threads' own answers decide
    for tid in tids:
        try:
            if _stat(f"/proc/{pid}/task/{tid}/stat").state not in "ZX":
                return True
        except (FileNotFoundError, ProcessLookupError):
            continue
        except (PermissionError, ValueError, IndexError):
            return True
    return False


_SLOTS = {
    State.WAITING: "waiting",
    State.RUNNING: "running",
    State.BLOCKED: "blocked",
    State.STOPPED: "stopped",
}


class _Answers:
    """The first answer of each kind found in a foreground group."""

    def __init__(self) -> None:
        self.waiting: Observation | None = None
        self.running: Observation | None = None
        self.blocked: Observation | None = None
        self.stopped: Observation | None = None
        self.denied: Observation | None = None
        # What a relay leads to that cannot be judged: beats everything.
        self.relayed: Observation | None = None

    def add(self, seen: Observation) -> None:
        slot = _SLOTS.get(seen.state, "relayed")
        if getattr(self, slot) is None:
            setattr(self, slot, seen)


def _relayed_elsewhere(process: _Process, threads: list[tuple[int, _Thread]]) -> str | None:
    """Why process `process`, which waits on the terminal, relays it to a
    pipe or socket whose other end it does not hold; None if it does not."""
    for tid, thread in threads:
        task = f"/proc/{process.pid}/task/{tid}"
        for fd, link in thread.feeds:
            if leads_elsewhere(task, fd, link):
                kind = link.split(":", 1)[0]
                return (
                    f"{process.comm} ({process.pid}) relays the terminal to a {kind} "
                    f"({link}, descriptor {fd}): what waits behind it cannot be seen"
                )
    return None


def _follow(
    tree: _Tree,
    process: _Process,
    threads: list[tuple[int, _Thread]],
    call: str | None,
    depth: int,
) -> Observation:
    """What the program behind pseudo-terminal relay `process` does."""
    pid, comm = process.pid, process.comm
    indices: dict[int, int] = {}
    for _, thread in threads:
        for fd in thread.masters:
            index = process.tty_index(fd)
            if index is not None:
                indices.setdefault(index, fd)
    if len(indices) != 1:
        what = "an unknown pseudo-terminal" if not indices else f"{len(indices)} pseudo-terminals"
        return Observation(
            State.UNKNOWN, pid, comm, call, reason=f"{comm} ({pid}) relays the terminal to {what}"
        )
    (index, master), = indices.items()
    inner = f"/dev/pts/{index}"
    if depth >= MAX_RELAY_DEPTH:
        return Observation(
            State.UNKNOWN, pid, comm, call,
            reason=f"{comm} ({pid}) relays the terminal to {inner}, "
            f"more than {MAX_RELAY_DEPTH} relays deep",
        )
    tpgid = tree.foreground_of(index)
    if tpgid is None or tpgid <= 0:
        whom = "no foreground process group" if tpgid is not None else "no process of the session"
        return Observation(
            State.UNKNOWN, pid, comm, call,
            reason=f"{comm} ({pid}) relays the terminal to {inner}, which has {whom}",
        )
    seen = _judge(tree, tpgid, inner, depth + 1)
    if seen is None:
        return Observation(State.RUNNING, pid, comm, empty_group=tpgid)
    if seen.state is not State.WAITING:
        return seen
    try:
        moving = in_flight(pid, master, inner)
    except OSError as e:
        return Observation(
            State.UNKNOWN, pid, comm, call,
            reason=f"cannot check the terminal {inner} that {comm} ({pid}) relays to: {e}",
        )
    # Woken meanwhile: it has bytes to copy that the checks above did not see.
    awake = not all(process.parked(tid, t.nr) for tid, t in threads if t.waiting or t.masters)
    if moving or awake:
        return Observation(State.RUNNING, seen.pid, seen.program)
    return seen


def _judge(tree: _Tree, tpgid: int, terminal: str, depth: int) -> Observation | None:
    """What foreground group `tpgid` of `terminal` does; None when none of
    its processes is alive in the tree."""
    answers = _Answers()
    assert _SYSCALLS is not None
    for member in tree.group(tpgid):
        process = _Process(member.pid, terminal, member.stat, member.tids)
        pid, comm = process.pid, process.comm
        threads: list[tuple[int, _Thread]] = []
        try:
            # The threads read before one that may not be inspected still count.
            for tid in process.threads():
                thread = _thread(process, tid, _SYSCALLS)
                if thread is not None:
                    threads.append((tid, thread))
        except _Denied as e:
            answers.denied = answers.denied or Observation(
                State.UNKNOWN, pid, comm, reason=f"cannot inspect {comm} ({pid}): {e}"
            )
        try:
            readers = [t for _, t in threads if t.waiting]
            relay = bool(readers) and any(t.masters for _, t in threads)
            if relay:
                answers.add(_follow(tree, process, threads, readers[0].call, depth))
            elsewhere = _relayed_elsewhere(process, threads) if readers and not relay else None
            for tid, thread in threads:
                if relay and (thread.waiting or thread.masters):
                    continue  # the relay's own waits: followed above
                if thread.waiting and elsewhere:
                    answers.add(Observation(
                        State.UNKNOWN, pid, comm, thread.call, reason=elsewhere, tid=tid
                    ))
                elif thread.waiting:
                    answers.add(Observation(State.WAITING, pid, comm, thread.call, tid=tid))
                elif thread.state in "Tt":
                    answers.add(Observation(State.STOPPED, pid, comm, thread.call))
                elif thread.call is None:
                    answers.add(Observation(State.RUNNING, pid, comm))
                else:
                    answers.add(Observation(State.BLOCKED, pid, comm, thread.call))
        except _Denied as e:
            answers.denied = answers.denied or Observation(
                State.UNKNOWN, pid, comm, reason=f"cannot inspect {comm} ({pid}): {e}"
            )
    if answers.relayed:
        return answers.relayed
    # A thread on a processor may be working on what a waiting one just read.
    if answers.waiting and not answers.running:
        return answers.waiting
    if answers.denied:
        return answers.denied
    if tree.denied:
        return Observation(State.UNKNOWN, reason=tree.denied)
    if tree.truncated:
        return Observation(State.UNKNOWN, reason=f"more than {MAX_PROCESSES} processes")
    return answers.running or answers.blocked or answers.stopped


def probe(leader: int, terminal: str) -> Observation:
    """What the foreground program on `terminal` does now.

    `leader` is the session leader (the session's child process); `terminal`
    the path of its pseudo-terminal (`session_leader_terminal(leader)`).
    """
    try:
        head = _stat(f"/proc/{leader}/stat")
    except (FileNotFoundError, ProcessLookupError):
        return Observation(State.EXITED)
    except PermissionError as e:
        return Observation(State.UNKNOWN, leader, reason=f"cannot read the program's state: {e}")
    if head.state in "ZX" and not _has_live_thread(leader):
        return Observation(State.EXITED, leader, head.comm)
    if _SYSCALLS is None:
        return Observation(State.UNKNOWN, reason=f"no system call table for {platform.machine()}")
    if head.tpgid <= 0:
        return Observation(State.UNKNOWN, leader, head.comm, reason="no foreground process group")
    found = _judge(_Tree(leader, head), head.tpgid, terminal, 0)
    if found is not None:
        return found
    # No live member: a group changing hands (a shell between jobs), or one
    # whose processes are not in the session's tree.
    return Observation(State.RUNNING, leader, head.comm, empty_group=head.tpgid)
