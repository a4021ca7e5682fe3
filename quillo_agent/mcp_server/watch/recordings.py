"""The recordings the watch page lists and serves: the regular files directly
in the record directory, nothing else.

A name from a request is never joined to a path and opened as such: it must
be one of the names a listing of the directory gives now (no `/`, not `.`
or `..`, no leading dot), and it is opened relative to the directory's own
descriptor with `O_NOFOLLOW` (a symbolic link is refused, not followed) and
served only if that descriptor is a regular file. A file that changes
between the listing and the open is what the open finds: a link put in its
place is refused there.

Bounds: a listing shows the newest `MAX_LISTED_RECORDINGS` files; a
download is read in `CHUNK_BYTES` pieces off the event loop.
"""

from __future__ import annotations

import os
import stat
from collections.abc import Iterator
from dataclasses import dataclass

__all__ = [
    "CHUNK_BYTES",
    "MAX_LISTED_RECORDINGS",
    "Recording",
    "RecordingFile",
    "list_recordings",
    "open_recording",
]

MAX_LISTED_RECORDINGS = 200
CHUNK_BYTES = 64 * 1024


@dataclass(frozen=True, slots=True)
class Recording:
    name: str
    size: int
    modified: float  # seconds since the epoch


def _listed_name(name: str) -> bool:
    return bool(name) and not name.startswith(".") and "/" not in name and name.isprintable()


def list_recordings(directory: str | None) -> list[Recording]:
    """The regular files directly in `directory` (not links, not
    directories), newest first; [] without a directory or where it cannot
    be read."""
    if directory is None:
        return []
    found: list[Recording] = []
    try:
        with os.scandir(directory) as entries:
            for entry in entries:
                if not _listed_name(entry.name) or not entry.is_file(follow_symlinks=False):
                    continue
                try:
                    st = entry.stat(follow_symlinks=False)
                except OSError:
                    continue
                found.append(Recording(entry.name, st.st_size, st.st_mtime))
    except OSError:
        return []
    found.sort(key=lambda r: (-r.modified, r.name))
    return found[:MAX_LISTED_RECORDINGS]


class RecordingFile:
    """An open recording: its size, and its bytes in chunks (close it, or
    read it to the end)."""

    def __init__(self, fd: int, size: int) -> None:
        self._fd = fd
        self.size = size

    def chunks(self) -> Iterator[bytes]:
        try:
            while chunk := os.read(self._fd, CHUNK_BYTES):
                yield chunk
        finally:
            self.close()

    def close(self) -> None:
        if self._fd >= 0:
            os.close(self._fd)
            self._fd = -1


def open_recording(directory: str | None, name: str) -> RecordingFile | None:
    """The recording `name` in `directory`, open; None where there is no
    such regular file directly in it (a link, a directory, a device, a name
    with a path in it, a file that is gone)."""
    if directory is None or not _listed_name(name) or name in (".", ".."):
        return None
    try:
        dir_fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    except OSError:
        return None
    try:
        fd = os.open(
            name,
            os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC | os.O_NONBLOCK | os.O_NOCTTY,
            dir_fd=dir_fd,
        )
    except OSError:
        return None
    finally:
        os.close(dir_fd)
    try:
        st = os.fstat(fd)
    except OSError:
        os.close(fd)
        return None
    if not stat.S_ISREG(st.st_mode):
        os.close(fd)
        return None
    return RecordingFile(fd, st.st_size)
