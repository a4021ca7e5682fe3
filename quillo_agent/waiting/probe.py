"""What the program on a session's terminal is doing right now, read from /proc.

This docstring holds the rules; the code is C++ (`src/agent/probe/`, one
file per part: the /proc reading, the descriptors kept between probes, the
system call tables, the walk of the process tree, what one thread waits on,
the far ends of pipes and sockets, the relayed terminal's check, and the
judgement), run as `quillo_agent._engine.probe`. This module gives it its
Python face.

The terminal knows its foreground process group (`tpgid` in the session
leader's `/proc/<pid>/stat`); that group is the one the next line of input
goes to. For each thread of each process in it, `/proc/<pid>/task/<tid>/syscall`
shows the system call the thread is blocked in and its arguments. A thread
waits for input when it is blocked

- in `read` or `readv` on the terminal;
- in `poll`/`ppoll` with the terminal in its descriptor array for input, or in
  `select`/`pselect6` with the terminal in its read set (both sets are in the
  process's memory, read with `process_vm_readv`, which needs the same right
  to trace the process as `/proc/<pid>/mem`);
- in `epoll_wait`/`epoll_pwait`/`epoll_pwait2` on an epoll whose interest list
  (`/proc/<pid>/fdinfo/<epfd>`) holds the terminal for input (nested epolls
  are followed `MAX_EPOLL_DEPTH` levels down).

One wait is read for at most `MAX_POLLED_FDS` descriptors (a poll array's
entries, a select set's bits, the entries of an epoll's interest list and of
the epolls in it); a wait on more cannot be judged, like a process that may
not be inspected.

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
  on their way through the inner terminal, or a relay woken meanwhile, make
  the answer RUNNING. Each byte through a relay passes one more terminal,
  whose buffers a worker thread of the kernel moves on a moment after each
  write, so both directions are checked:
  input the relay wrote that the program has not read (the inner
  terminal's child end is opened for a moment, never as a controlling
  terminal, polled, which runs the pending buffer work, and asked how many
  bytes of input wait in it: FIONREAD), and output the program printed
  that the relay has not read (the relay's master descriptor is borrowed
  with `pidfd_getfd`, Linux 5.6, which needs the same right to trace the
  relay that reading its memory does, polled without being read, and closed
  at once). Where that check fails, the answer is UNKNOWN.
- A process that waits on the terminal while one of its waits for input
  (the same one, or another thread's) holds a pipe or socket whose other
  end it does not hold relays to something the probe cannot
  see: ssh, nc, socat, and Go programs such as `docker exec -it` and
  `kubectl exec -it`, which read the terminal on one thread while another
  polls the connection. The answer is UNKNOWN, with a reason naming the
  relay, whatever else of the group waits. Pipes and socket pairs whose both
  ends the process holds are its own (gdb's event pipes, node's signal pipe,
  an asyncio loop's self-socket) and change nothing. The other end is held
  when, for a pipe, the process has a descriptor of the same pipe open for
  writing (/proc shows a descriptor's open mode as its link's permissions);
  for a Unix socket, when its peer (asked of the kernel's socket
  diagnostics, `NETLINK_SOCK_DIAG`, by inode) is one of the process's
  descriptors (a listening or unconnected Unix socket has no peer and
  leads nowhere); any other socket (TCP, UDP ...) leads elsewhere. The
  other end is looked for next to the descriptor first (`pipe()` and
  `socketpair()` hand out neighbouring numbers), then in the whole table, up
  to `MAX_SCANNED_FDS` descriptors; a bigger table counts as leading
  elsewhere, and so does one that cannot be looked through.

A thread that waits is not the whole story: a program may read its terminal
on one thread while another works on the line it read last. So the group is
WAITING only while none of its threads is running; a thread on a processor
makes it RUNNING, and the caller looks again later. The price: a program
whose other thread spins for good while one waits for input looks busy.

`probe` is a pure function of the session leader's pid, the terminal's path
and /proc. It never guesses: a process it may not inspect (a set-user-ID
program, a stricter ptrace policy, /proc mounted with `hidepid`), one with
more than `MAX_THREADS` threads, a 32-bit process whose system call numbers
it does not know, or an architecture without a table here makes the answer
`UNKNOWN` unless some other thread is plainly waiting. The leader's tree is
walked breadth first, at most `MAX_PROCESSES` processes; a bigger tree makes
the answer UNKNOWN unless a waiter was found. A foreground group none of
whose processes is in the leader's tree is reported RUNNING with
`empty_group` set: a shell hands its terminal between jobs that way for a
moment, and the caller decides how long that may last (`readiness.Watch`).
A session leader without a foreground group is UNKNOWN, unless it is
exiting (PF_EXITING in its stat flags: its last thread lets go of the
terminal on its way out, a moment before it is a zombie): then it has
EXITED.
One probe of gdb with an inferior reads about twenty small files; a wait
with pipes of its own, a few more.
"""

from __future__ import annotations

import enum
from dataclasses import dataclass
from typing import Any, Final

from .. import _engine

__all__ = [
    "State",
    "Observation",
    "probe",
    "session_leader_terminal",
    "MAX_PROCESSES",
    "MAX_RELAY_DEPTH",
]

# The probe's bounds (src/agent/probe/bounds.hpp says what each holds).
MAX_PROCESSES: Final = _engine.PROBE_MAX_PROCESSES
MAX_THREADS: Final = _engine.PROBE_MAX_THREADS
MAX_POLLED_FDS: Final = _engine.PROBE_MAX_POLLED_FDS
MAX_EPOLL_DEPTH: Final = _engine.PROBE_MAX_EPOLL_DEPTH
MAX_RELAY_DEPTH: Final = _engine.PROBE_MAX_RELAY_DEPTH
MAX_SCANNED_FDS: Final = _engine.PROBE_MAX_SCANNED_FDS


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
    `timeout_ms`, for WAITING: the timeout the program gave its wait, in
    milliseconds, as it asked for it (not what is left of it); None when it
    waits without one. A short one is a timer of the program's own: a key
    sequence's timeout (ESC waits for what may follow), node's pending
    `await`; see `readiness.py`.
    """

    state: State
    pid: int | None = None
    program: str | None = None
    call: str | None = None
    reason: str | None = None
    tid: int | None = None
    empty_group: int | None = None
    timeout_ms: int | None = None

    @property
    def waiting(self) -> bool | None:
        """True when waiting for input, None when unknown, else False."""
        if self.state is State.UNKNOWN:
            return None
        return self.state is State.WAITING


_STATES = {state.value: state for state in State}
_native_probe = _engine.probe
# Keywords of the native probe that only tests set (through
# tests/agent_private.py): a refusal of paths, smaller bounds, the relayed
# terminal's check's answer. Empty: the probe as it is.
_test_settings: dict[str, Any] = {}


def probe(leader: int, terminal: str) -> Observation:
    """What the foreground program on `terminal` does now.

    `leader` is the session leader (the session's child process); `terminal`
    the path of its pseudo-terminal (`session_leader_terminal(leader)`).
    """
    if _test_settings:
        state, pid, program, call, reason, tid, empty, timeout = _native_probe(
            leader, terminal, **_test_settings
        )
    else:
        state, pid, program, call, reason, tid, empty, timeout = _native_probe(leader, terminal)
    return Observation(_STATES[state], pid, program, call, reason, tid, empty, timeout)


def session_leader_terminal(pid: int) -> str | None:
    """The path of the controlling terminal of process `pid` (a pseudo-terminal
    `/dev/pts/N`), or None if it has none or is gone."""
    return _engine.terminal_of(pid)
