"""Whether bytes are still on their way through a pseudo-terminal that a
relay (sudo, su --pty, script) copies to and from.

The session's own terminal is checked by `terminal.py`: the input sent has
been taken, and the output printed has reached the session. Through a relay
each byte passes one more terminal, whose buffers a worker thread of the
kernel moves on a moment after each write, just like the session's:

- **input**: the relay has written the line into the inner terminal, but the
  program on it has not read it yet. The inner terminal's child end
  (`/dev/pts/M`) is opened for a moment (never as a controlling terminal),
  polled (which runs the pending buffer work) and asked how many bytes of
  input wait in it (FIONREAD).
- **output**: the program printed and blocked, but the relay has not read
  what it printed from the inner terminal's master. The relay's master
  descriptor is borrowed (`pidfd_getfd`, Linux 5.6, with the same right to
  trace the relay that reading its memory needs), polled without being read,
  and closed at once; the relay's own descriptor is not touched.

Either one still in flight means the relay, or the program behind it, is
about to move, so the program does not wait yet.
"""

from __future__ import annotations

import array
import ctypes
import fcntl
import os
import select
import termios

__all__ = ["in_flight"]

_PIDFD_GETFD = 438  # the same number on every architecture
_libc = ctypes.CDLL(None, use_errno=True)
_libc.syscall.restype = ctypes.c_long


def _borrow(pid: int, fd: int) -> int:
    """A descriptor of this process for process `pid`'s descriptor `fd` (close-on-exec)."""
    pidfd = os.pidfd_open(pid)
    try:
        got = _libc.syscall(
            ctypes.c_long(_PIDFD_GETFD), ctypes.c_long(pidfd), ctypes.c_long(fd), ctypes.c_long(0)
        )
        if got < 0:
            code = ctypes.get_errno()
            raise OSError(code, os.strerror(code))
        return int(got)
    finally:
        os.close(pidfd)


def _input_waits(path: str) -> bool:
    fd = os.open(path, os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK | os.O_CLOEXEC)
    try:
        poller = select.poll()
        poller.register(fd, select.POLLIN)
        poller.poll(0)  # runs the terminal's pending buffer work
        count = array.array("i", [0])
        fcntl.ioctl(fd, termios.FIONREAD, count)
        return count[0] > 0
    finally:
        os.close(fd)


def _output_waits(relay: int, master: int) -> bool:
    fd = _borrow(relay, master)
    try:
        poller = select.poll()
        poller.register(fd, select.POLLIN)
        return bool(poller.poll(0))  # unread output, or a hang-up the relay has yet to see
    finally:
        os.close(fd)


def in_flight(relay: int, master: int, inner: str) -> str | None:
    """Which bytes are still on their way between relay process `relay`
    (whose descriptor `master` is the master of terminal `inner`, a
    `/dev/pts/M` path) and the program on `inner`: "input", "output" or None.
    Raises OSError when either cannot be checked."""
    if _input_waits(inner):
        return "input"
    if _output_waits(relay, master):
        return "output"
    return None
