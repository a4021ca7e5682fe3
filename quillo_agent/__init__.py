"""quillo for agents: sessions with argv, cwd and env that any thread or
coroutine can use, replies with status, the screen and keys of a terminal,
program profiles, and (with the `mcp` extra) the `quillo-mcp` server.

The package, by concern:

- `_engine` (native): the program on its terminal, its output (text, raw
  bytes, the screen) and its input (bounded writes, key encoding);
- `sessions`: a session and its faces (`session`), its options, launch,
  profiles, replies, errors, and many sessions under bounds (`manager`,
  `limits`);
- `running`: how a call runs (its turn on the session, the drivers that
  write and wait, how it collects its text and decides it is done);
- `waiting`: whether the program waits for input (the probe of its process,
  the terminal's modes, readiness);
- `input`: what to type and how (line plans, Python blocks, key names, long
  lines);
- `text`: text within bounds (clipping, quoting, the history as pages and
  numbered lines);
- `mcp_server`: `quillo-mcp`, its tools as a table, replies, stdio and HTTP.
"""

from .sessions.launcher import LaunchError, Launcher
from .sessions.limits import Limits
from .input.long_lines import LineTooLong
from .sessions.manager import SessionManager, TooManySessions, UnknownSession
from .sessions.profiles import PROFILES, Profile, get_profile
from .running.call_loop import Progress
from .sessions.errors import (
    ControlCharacter,
    InputRefused,
    KeyboardHeld,
    ProgramExited,
    SessionBusy,
    SessionClosed,
    SessionError,
)
from .waiting.probe import Observation, State
from .sessions.reply import Reply, Status
from .sessions.session import Session

__all__ = [
    "ControlCharacter",
    "InputRefused",
    "KeyboardHeld",
    "LaunchError",
    "Observation",
    "Launcher",
    "Limits",
    "LineTooLong",
    "PROFILES",
    "ProgramExited",
    "Profile",
    "Progress",
    "Reply",
    "Session",
    "SessionBusy",
    "SessionClosed",
    "SessionError",
    "SessionManager",
    "State",
    "Status",
    "TooManySessions",
    "UnknownSession",
    "get_profile",
]
