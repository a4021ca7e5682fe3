"""How a call's collecting ended, and why a call may be asked to end early."""

from __future__ import annotations

import enum
from dataclasses import dataclass

from ..waiting.probe import Observation

__all__ = ["Stop", "Outcome"]


class Stop(enum.Enum):
    """Why a call is asked to end before it is done."""

    INTERRUPT = "interrupt"  # an interrupt() waits behind it
    CLOSE = "close"  # the session is closing
    ABANDONED = "abandoned"  # its caller is gone (cancelled, KeyboardInterrupt)
    HELD = "held"  # a person took the keyboard from a call that types


@dataclass(slots=True)
class Outcome:
    """How a call's collecting ended."""

    ready: bool = False
    exited: bool = False
    timed_out: bool = False
    stopped: Stop | None = None
    observation: Observation | None = None  # the probe's last word, if it spoke
    unwritten: int = 0  # bytes of the line being written that were not written
