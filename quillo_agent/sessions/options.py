"""A session's options, described once.

`Session.__init__` spells its keyword arguments out, for type checkers and
for `help()`; everything else that takes them is derived from `OPTIONS`:
`SessionManager.open` (its keyword arguments and its signature) and
`quillo-mcp`'s `start` tool (its arguments and their input schema). A test
holds `OPTIONS` and `Session.__init__` equal: a new option is a row here and
a keyword argument there, nothing more.

Each row says what the option is for Python (`type`, `default`), what a JSON
caller may give (`json`: a type whose `Annotated` metadata holds
`Constraint`s, turned into JSON Schema by the server), a description (the
tool's argument description), and who gives it (`Given`).
"""

from __future__ import annotations

import inspect
import os
from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from enum import Enum
from typing import Annotated, Any, Literal, get_args

from .. import _engine
from .launcher import ENV_NAME_PATTERN
from .profiles import PROFILES, Profile
from .recording import MAX_RECORDING_BYTES

__all__ = [
    "Constraint",
    "Given",
    "OPTIONS",
    "Option",
    "ProfileName",
    "given_by",
    "options_signature",
    "checked_options",
]


class Given(Enum):
    """Who gives an option a value."""

    CALLER = "caller"  # the caller of `SessionManager.open` and of the `start` tool
    SERVER = "server"  # the caller of `open`; `quillo-mcp` gives every session its own
    MANAGER = "manager"  # the manager, from its own bounds; no caller of `open`


@dataclass(frozen=True)
class Constraint:
    """A bound on a JSON value, in JSON Schema's terms: `min_length` (the
    characters of a string, the items of a list), `pattern` (a string, as an
    ECMAScript regular expression), `minimum` and `maximum` (an integer)."""

    min_length: int | None = None
    pattern: str | None = None
    minimum: int | None = None
    maximum: int | None = None


ProfileName = Literal["gdb", "python", "pdb", "sh", "bash"]
if set(get_args(ProfileName)) != set(PROFILES):
    raise RuntimeError("ProfileName must list exactly the names in PROFILES")

EnvName = Annotated[str, Constraint(pattern=f"^{ENV_NAME_PATTERN}$")]


@dataclass(frozen=True)
class Option:
    """One argument of `Session.__init__`."""

    name: str
    type: Any  # as Session.__init__ annotates it
    default: Any
    description: str
    json: Any = None  # what a JSON caller gives; None: the option is not a tool argument
    given: Given = Given.CALLER
    keyword_only: bool = True


OPTIONS: tuple[Option, ...] = (
    Option(
        "argv",
        Sequence[str] | None,
        None,
        "The program and its arguments, passed exactly (no shell); the program is looked up "
        "on PATH. Omitted: the profile's own argv.",
        json=Annotated[list[str], Constraint(min_length=1)] | None,
        keyword_only=False,
    ),
    Option(
        "profile",
        Profile | str | None,
        None,
        "How to drive the program: gdb, python, pdb, sh or bash (its prompts, environment and "
        "start-up lines, and its argv when none is given). Omitted: the profile of a program the "
        "profiles know (python3, python3 -m pdb, gdb, bash, sh), else none.",
        json=ProfileName | None,
    ),
    Option(
        "cwd",
        str | None,
        None,
        "The working directory (default: the server's).",
        json=str | None,
    ),
    Option(
        "env",
        Mapping[str, str] | None,
        None,
        "Environment variables to set for the program, on top of the profile's.",
        json=dict[EnvName, str] | None,
    ),
    Option(
        "unset_env",
        Sequence[str],
        (),
        "Environment variables to remove for the program, besides the profile's.",
        json=list[EnvName],
    ),
    Option(
        "markers",
        Sequence[str] | None,
        None,
        "Prompt strings that end a wait (they replace the profile's); [] means none: wait for "
        "the program to read, or for quiet output.",
        json=list[Annotated[str, Constraint(min_length=1)]] | None,
    ),
    Option(
        "rows",
        int,
        24,
        f"The terminal's height, 1 to {_engine.MAX_ROWS} rows.",
        json=Annotated[int, Constraint(minimum=1, maximum=_engine.MAX_ROWS)],
    ),
    Option(
        "cols",
        int,
        80,
        f"The terminal's width, {_engine.MIN_COLS} to {_engine.MAX_COLS} columns.",
        json=Annotated[int, Constraint(minimum=_engine.MIN_COLS, maximum=_engine.MAX_COLS)],
    ),
    Option(
        "term",
        str | None,
        None,
        "The TERM the program sees: default xterm-256color (a terminal the screen renders "
        "fully), unless env sets TERM.",
        json=Annotated[str, Constraint(min_length=1)] | None,
    ),
    Option(
        "probe",
        bool,
        True,
        "Whether readiness is read from the program's state in /proc (False: by markers and "
        "quiet output only).",
        given=Given.SERVER,
    ),
    Option(
        "memory_bytes",
        int | None,
        None,
        "What the session holds of the program's output, unread and in its history, in bytes.",
        given=Given.MANAGER,
    ),
    Option(
        "record",
        str | os.PathLike[str] | None,
        None,
        "Where to record the session as an asciicast file (created with mode 0600; a symbolic "
        "link or an existing file is refused); quillo-mcp --record names one per session.",
        given=Given.SERVER,
    ),
    Option(
        "max_recording_bytes",
        int,
        MAX_RECORDING_BYTES,
        "The most bytes the recording takes; past them it stops with a marker saying so, and "
        "the session goes on.",
        given=Given.SERVER,
    ),
)


def given_by(*who: Given) -> tuple[Option, ...]:
    """The options given by any of `who`, in table order."""
    return tuple(o for o in OPTIONS if o.given in who)


def options_signature(
    options: Sequence[Option], leading: Sequence[inspect.Parameter] = ()
) -> inspect.Signature:
    """A signature whose parameters are `leading`, then `options` (the one
    that is not keyword-only first, after the leading positional ones)."""
    def parameter(o: Option) -> inspect.Parameter:
        kind = inspect.Parameter.KEYWORD_ONLY if o.keyword_only else (
            inspect.Parameter.POSITIONAL_OR_KEYWORD
        )
        return inspect.Parameter(o.name, kind, default=o.default, annotation=o.type)

    parameters = [*leading, *(parameter(o) for o in options)]
    return inspect.Signature(sorted(parameters, key=lambda p: p.kind))


def checked_options(given: Mapping[str, Any], allowed: Sequence[Option], where: str) -> dict[str, Any]:
    """`given` as keyword arguments for `Session`, or TypeError naming an
    argument that `allowed` does not hold, as Python names one."""
    names = {o.name for o in allowed}
    for name in given:
        if name not in names:
            raise TypeError(f"{where}() got an unexpected keyword argument {name!r}")
    return dict(given)
