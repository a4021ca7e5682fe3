"""How a session's program is launched: its argv, working directory and
environment, checked before anything starts.

Everything that can be checked before the child starts is checked here, so a
program that cannot be started is a `LaunchError` that names it and says why,
instead of a shell's message in the session's output. The program is looked
up as execvp would, in the child's PATH, and runs with argv[0] set to its
resolved absolute path; the other arguments, the working directory and the
environment reach it exactly as given (the engine execs it directly: no
shell, no script, no file on disk).

A signal the host ignores stays ignored in every program it starts, through
`exec`: a host started by `nohup` ignores SIGHUP, one started in the
background by a script ignores SIGINT and SIGQUIT, and its program would then
shrug off Ctrl-C, Ctrl-backslash and the hang-up at close. The engine gives
the program `TERMINAL_SIGNALS` at their default action, and no signal
blocked, whatever the host ignores or blocks.
"""

from __future__ import annotations

import os
import re
import shutil
import signal
from collections.abc import Mapping, Sequence

__all__ = [
    "ENV_NAME_PATTERN",
    "LaunchError",
    "Launcher",
    "resolve_program",
    "shell_word",
    "TERMINAL_SIGNALS",
]

# Names the shell can assign and export. Anything else is refused, rather
# than silently passed to the program in some other form.
ENV_NAME_PATTERN = "[A-Za-z_][A-Za-z0-9_]*"
_ENV_NAME = re.compile(ENV_NAME_PATTERN + r"\Z")
# Signals a program on a terminal is sent by a person (Ctrl-C, Ctrl-\) and by
# the session's close (the hang-up, then SIGTERM): the program gets them with
# their default action even where the host ignores them.
TERMINAL_SIGNALS = (signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGTERM)


class LaunchError(Exception):
    """The program cannot be started; the message names it and says why."""


def shell_word(word: str) -> str:
    """`word` as one single-quoted shell word, taken literally by sh."""
    return "'" + word.replace("'", "'\\''") + "'"


def _check_text(what: str, value: object) -> str:
    if not isinstance(value, str):
        raise TypeError(f"{what} must be a str, not {type(value).__name__}")
    if "\0" in value:
        raise ValueError(f"{what} contains a NUL character: {value!r}")
    return value


def resolve_program(program: str, cwd: str, path: str | None) -> str:
    """The absolute path `program` runs as, or LaunchError saying why not.

    A name with a slash is taken relative to `cwd`; a bare name is looked up
    in `path` (the child's PATH, os.defpath when unset), as execvp does.
    """
    if not program:
        raise LaunchError("Failed to start '': the program name is empty")
    if "/" in program:
        full = os.path.normpath(os.path.join(cwd, program))
        if not os.path.exists(full):
            raise LaunchError(f"Failed to start {program!r}: {full} does not exist")
        if os.path.isdir(full):
            raise LaunchError(f"Failed to start {program!r}: {full} is a directory")
        if not os.access(full, os.X_OK):
            raise LaunchError(f"Failed to start {program!r}: {full} is not executable")
        return full
    search = os.defpath if path is None else path
    found = shutil.which(program, path=search)
    if found is None:
        raise LaunchError(f"Failed to start {program!r}: not found on PATH ({search})")
    return os.path.join(cwd, found) if not os.path.isabs(found) else found


class Launcher:
    """One program's argv, working directory and environment, checked.

    `program` is the resolved absolute path, `argv` what the program gets
    (argv[0] is `program`), `cwd` the absolute working directory and `env`
    the child's whole environment as "NAME=value" entries: the host's, with
    `env` set and `unset_env` removed.
    """

    def __init__(
        self,
        argv: Sequence[str],
        cwd: str | None = None,
        env: Mapping[str, str] | None = None,
        unset_env: Sequence[str] = (),
    ) -> None:
        if isinstance(argv, (str, bytes)) or not isinstance(argv, Sequence):
            raise TypeError(f"argv must be a list of str, not {type(argv).__name__}")
        args = [_check_text(f"argv[{i}]", a) for i, a in enumerate(argv)]
        if not args:
            raise ValueError("argv is empty: it needs at least the program")
        env = dict(env or {})
        for name, value in env.items():
            self._check_name(name)
            _check_text(f"env[{name!r}]", value)
        unset = list(unset_env)
        for name in unset:
            self._check_name(name)

        if cwd is None:
            where = os.getcwd()
        else:
            where = os.path.abspath(_check_text("cwd", cwd))
            if not os.path.isdir(where):
                raise LaunchError(
                    f"Failed to start {args[0]!r}: working directory {cwd!r} is not a directory"
                )
        merged = {k: v for k, v in os.environ.items() if k not in unset}
        merged.update(env)
        self.program = resolve_program(args[0], where, merged.get("PATH"))
        self.argv = [self.program, *args[1:]]
        self.cwd = where
        self.env = [f"{name}={value}" for name, value in merged.items()]

    @staticmethod
    def _check_name(name: object) -> None:
        if not isinstance(name, str) or not _ENV_NAME.match(name):
            raise ValueError(
                f"environment variable name {name!r} is not a shell name ([A-Za-z_][A-Za-z0-9_]*)"
            )
