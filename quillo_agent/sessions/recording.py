"""A session recorded as an asciicast file (version 2, what `asciinema play`
and `asciinema cat` read).

The engine writes the file as the session goes (`src/agent/recording.hpp`):
its header (the terminal's size, the start's time, the command, a title,
TERM), every byte of output with its time (`"o"`, valid UTF-8: a character
split between two reads is held until it is whole, ill-formed bytes are
U+FFFD), the input (`"i"`), each resize (`"r"`, `COLSxROWS`), and markers
(`"m"`): one at each call the agent makes (`call_marker`: its name and its
text within `MAX_MARKER_CHARS`), and the program's exit (`exit 0`, `killed by
signal 9`) after its last output. Input a person typed is told apart by a
marker: an `"i"` event is a person's exactly when the last marker before it
is `PERSON_MARKER` ("person typed"); the agent's input after a person's
follows `AGENT_MARKER` ("agent typed") or a call's marker.

The file is created with mode 0600, never through a symbolic link and never
over an existing file; a path that cannot be created is a `LaunchError`
before the program starts. It holds at most `max_bytes` (default
`MAX_RECORDING_BYTES`, 64 MiB) and one last marker of at most
`MAX_STOP_MARKER_BYTES`: an event that would pass the bound is not written,
and the recording ends with a marker saying so; a failed write (a full disk)
ends it the same way. The session goes on either way, and
`Session.recording` says why it stopped.
"""

from __future__ import annotations

import os
import shlex
from collections.abc import Sequence
from dataclasses import dataclass

from .. import _engine
from ..text.quoted import clipped
from .launcher import LaunchError

__all__ = [
    "AGENT_MARKER",
    "MAX_MARKER_CHARS",
    "MAX_RECORDING_BYTES",
    "MAX_STOP_MARKER_BYTES",
    "MIN_RECORDING_BYTES",
    "PERSON_MARKER",
    "RecordingState",
    "call_marker",
    "open_recording",
]

MAX_RECORDING_BYTES: int = _engine.MAX_RECORDING_BYTES
MIN_RECORDING_BYTES: int = _engine.MIN_RECORDING_BYTES
MAX_STOP_MARKER_BYTES: int = _engine.MAX_STOP_MARKER_BYTES
# A call's text in its marker, in characters (the engine's own bound on a
# marker, MAX_MARKER_BYTES, holds it with room to spare).
MAX_MARKER_CHARS = 200
PERSON_MARKER = "person typed"
AGENT_MARKER = "agent typed"


@dataclass(frozen=True, slots=True)
class RecordingState:
    """Where a session is recorded and how far: `path`, the `bytes` written
    so far, its bound `max_bytes`, `stopped` (why it ended early: its bound
    was reached, or a write failed; None while it records, and after a close
    in order) and `closed`."""

    path: str
    bytes: int
    max_bytes: int
    stopped: str | None
    closed: bool


def _shown(text: str) -> str:
    """`text` on one line: control characters as Python writes them (\\n, \\x1b)."""
    return "".join(repr(c)[1:-1] if c < " " or c == "\x7f" else c for c in text)


def call_marker(name: str, text: str | None = None) -> str:
    """A call's marker: its name, then its text on one line within
    MAX_MARKER_CHARS characters (`send: print(1+1)`)."""
    if text is None:
        return name
    # Only what can be shown is looked at: a long text costs nothing more.
    shown = _shown(text[: MAX_MARKER_CHARS + 1])
    if len(text) > MAX_MARKER_CHARS or len(shown) > MAX_MARKER_CHARS:
        shown = f"{shown[:MAX_MARKER_CHARS]}... ({len(text):,} characters)"
    return f"{name}: {shown}"


def _env_term(env: Sequence[str]) -> str:
    for entry in env:
        if entry.startswith("TERM="):
            return entry[len("TERM=") :]
    return ""


def open_recording(
    path: str | os.PathLike[str],
    *,
    argv: Sequence[str],
    env: Sequence[str],
    rows: int,
    cols: int,
    max_bytes: int,
) -> _engine.Recording:
    """Creates the recording at `path` and writes its header, or raises
    LaunchError saying why it cannot (a symbolic link, an existing file, a
    directory that is not there), ValueError for a bound below
    MIN_RECORDING_BYTES."""
    where = os.fspath(path)
    if not isinstance(where, str):
        raise TypeError(f"record must be a str or an os.PathLike of str, not {type(where).__name__}")
    if not isinstance(max_bytes, int) or isinstance(max_bytes, bool) or max_bytes < MIN_RECORDING_BYTES:
        raise ValueError(
            f"max_recording_bytes must be an int of at least {MIN_RECORDING_BYTES}, "
            f"got {max_bytes!r}"
        )
    command = shlex.join(argv)
    try:
        return _engine.Recording(
            where,
            cols=cols,
            rows=rows,
            command=command,
            title=f"quillo: {clipped(command)}",
            term=_env_term(env),
            max_bytes=max_bytes,
        )
    except OSError as e:
        raise LaunchError(f"Failed to start {argv[0]!r}: {e.strerror}") from None
