"""Whether a pipe or socket that a process waits on leads to another process.

A program that waits on its terminal together with a pipe or socket may be
copying bytes between the two (ssh, nc, socat, docker exec): then the next
line of input goes on to whatever is at the far end, and the program's wait
says nothing about whether that one waits. But ordinary programs wait on
pipes and sockets of their own too: an event loop wakes itself through a
pipe or a socket pair whose both ends it holds (gdb's event pipes, libuv's
signal pipe in node, asyncio's self-socket in prompt_toolkit programs). So
an end leads elsewhere only when the process does not hold the other end:

- a pipe: the process holds no descriptor of the same pipe open for
  writing (/proc shows a descriptor's open mode as its link's permissions);
- a Unix socket: its peer (asked of the kernel's socket diagnostics,
  `NETLINK_SOCK_DIAG`, by inode) is not one of the process's descriptors;
  a listening or unconnected Unix socket has no peer and leads nowhere;
- any other socket (TCP, UDP ...) leads elsewhere.

The other end is looked for next to the descriptor first (`pipe()` and
`socketpair()` hand out neighbouring numbers), then in the whole table, up
to `MAX_SCANNED_FDS` descriptors; a bigger table counts as leading
elsewhere. Every answer reads /proc and the socket diagnostics only.
"""

from __future__ import annotations

import errno
import os
import socket
import stat
import struct

__all__ = ["leads_elsewhere", "MAX_SCANNED_FDS"]

# The most descriptors of one process looked through for the other end.
MAX_SCANNED_FDS = 4096

_NETLINK_SOCK_DIAG = 4
_SOCK_DIAG_BY_FAMILY = 20
_NLM_F_REQUEST = 0x1
_NLMSG_ERROR = 0x2
_UDIAG_SHOW_PEER = 0x4
_UNIX_DIAG_PEER = 2
_NO_COOKIE = 0xFFFFFFFF


def _inode(link: str) -> int:
    return int(link[link.index("[") + 1 : -1])


def _writes(task: str, fd: int) -> bool:
    # /proc shows each descriptor's open mode as its link's permissions.
    try:
        return bool(os.lstat(f"{task}/fd/{fd}").st_mode & stat.S_IWUSR)
    except OSError:
        return False


def _held(task: str, fd: int, link: str, writer: bool) -> bool | None:
    """Whether the process holds another descriptor linking to `link` (open
    for writing, if `writer`); None if its table could not be looked through."""

    def matches(other: int) -> bool:
        try:
            if os.readlink(f"{task}/fd/{other}") != link:
                return False
        except OSError:
            return False
        return not writer or _writes(task, other)

    for other in (fd + 1, fd - 1):
        if other >= 0 and matches(other):
            return True
    try:
        names = os.listdir(f"{task}/fd")
    except OSError:
        return None
    if len(names) > MAX_SCANNED_FDS:
        return None
    return any(matches(int(n)) for n in names if abs(int(n) - fd) > 1)


def _unix_peer(inode: int) -> int | None:
    """The inode of a Unix socket's peer; 0 for one without a peer; None
    when the kernel knows no Unix socket of that inode (another family)."""
    request = struct.pack("=BBHIIIII", socket.AF_UNIX, 0, 0, 0xFFFFFFFF, inode,
                          _UDIAG_SHOW_PEER, _NO_COOKIE, _NO_COOKIE)
    header = struct.pack("=IHHII", 16 + len(request), _SOCK_DIAG_BY_FAMILY, _NLM_F_REQUEST, 1, 0)
    with socket.socket(socket.AF_NETLINK, socket.SOCK_DGRAM | socket.SOCK_CLOEXEC,
                       _NETLINK_SOCK_DIAG) as diag:
        diag.send(header + request)
        answer = diag.recv(8192)
    length, kind = struct.unpack_from("=IH", answer)
    if kind == _NLMSG_ERROR:
        code = -struct.unpack_from("=i", answer, 16)[0]
        if code == errno.ENOENT:
            return None
        raise OSError(code, os.strerror(code))
    at = 16 + 16  # the netlink header, then struct unix_diag_msg
    while at + 4 <= min(length, len(answer)):
        size, attribute = struct.unpack_from("=HH", answer, at)
        if size < 4:
            break
        if attribute == _UNIX_DIAG_PEER:
            return int(struct.unpack_from("=I", answer, at + 4)[0])
        at += (size + 3) & ~3
    return 0


def leads_elsewhere(task: str, fd: int, link: str) -> bool:
    """Whether descriptor `fd` (linking to `link`, a `pipe:[N]` or
    `socket:[N]`) of the process at `task` (its /proc directory) leads to
    another process. When that cannot be told, it does."""
    if link.startswith("pipe:"):
        return _held(task, fd, link, writer=True) is not True
    if not link.startswith("socket:"):
        return False
    try:
        peer = _unix_peer(_inode(link))
    except (OSError, ValueError, struct.error):
        return True
    if peer is None:
        return True  # not a Unix socket: a connection to somewhere
    if peer == 0:
        return False  # listening, or unconnected: nothing relays through it
    return _held(task, fd, f"socket:[{peer}]", writer=False) is not True
