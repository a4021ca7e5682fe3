"""The per-session launcher: the one program path a `Quillo` runs.

A `Quillo` starts exactly one program name, with no arguments and the host's
working directory and environment. To give a session an argv, a cwd and
environment changes, each session gets a private launcher: a directory made
by `tempfile.mkdtemp` (mode 0700, readable by this user only) holding one
executable `/bin/sh` script that changes directory, applies the environment
changes and `exec`s the program with the arguments, each one single-quoted, so
the shell performs no word splitting, globbing or expansion on any of them.
The shell is replaced by the program at once, so it costs one `exec` at start
and nothing afterwards.

Everything that can be checked before the child starts is checked here, so a
program that cannot be started is a `LaunchError` that names it and says why,
instead of a shell's message in the session's output.

A signal the host ignores stays ignored in every program it starts, through
`exec`: a host started by `nohup` ignores SIGHUP, one started in the
background by a script ignores SIGINT and SIGQUIT, and its program would then
shrug off Ctrl-C, Ctrl-backslash and the hang-up at close. A shell cannot undo
that (a signal ignored when it starts stays ignored), so where the host
ignores one of `TERMINAL_SIGNALS` the script execs the program through
`env --default-signal` (GNU coreutils 8.31 and later), which gives them back
their default action; where `env` cannot, they stay as the host has them.
"""

from __future__ import annotations

import functools
import os
import re
import shutil
import signal
import stat
import subprocess
import tempfile
import weakref
from collections.abc import Mapping, Sequence

__all__ = ["LaunchError", "Launcher", "resolve_program", "shell_word", "TERMINAL_SIGNALS"]

# Names the shell can assign and export. Anything else is refused, rather
# than silently passed to the program in some other form.
_ENV_NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_]*\Z")
SCRIPT_NAME = "launch"
# Signals a program on a terminal is sent by a person (Ctrl-C, Ctrl-\) and by
# the session's close (the hang-up, then SIGTERM): the program gets them with
# their default action even where the host ignores them.
TERMINAL_SIGNALS = (signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGTERM)
# The longest wait for the one-time check that `env` can reset signals.
_ENV_CHECK_S = 10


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


def _ignored_terminal_signals() -> list[signal.Signals]:
    """The TERMINAL_SIGNALS this process ignores, which its children inherit."""
    return [sig for sig in TERMINAL_SIGNALS if signal.getsignal(sig) == signal.SIG_IGN]


@functools.cache
def _signal_resetting_env() -> str | None:
    """The path of an `env` that takes --default-signal, or None. Checked once."""
    env = shutil.which("env", path=os.defpath)
    if env is None:
        return None
    try:
        done = subprocess.run(
            [env, "--default-signal=INT", "true"],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            timeout=_ENV_CHECK_S,
            check=False,
        )
    except (OSError, subprocess.SubprocessError):
        return None
    return env if done.returncode == 0 else None


def _exec_prefix(program: str) -> list[str]:
    """What the script execs the program through: nothing, or an `env` that
    gives the signals the host ignores back their default action. (`env`
    would take a program path holding "=" for a variable: such a path goes
    without.)"""
    ignored = _ignored_terminal_signals()
    if not ignored or "=" in program:
        return []
    env = _signal_resetting_env()
    if env is None:
        return []
    names = ",".join(sig.name.removeprefix("SIG") for sig in ignored)
    return [env, f"--default-signal={names}", "--"]


class Launcher:
    """A private launcher script for one argv, cwd and environment change.

    `path` is the program to give `Quillo`. The script stays until `remove()`
    (or garbage collection, or interpreter exit) because `Quillo.reset()` runs
    it again. The program runs with argv[0] set to its resolved absolute path;
    the other arguments arrive exactly as given.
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
        if "PATH" in env:
            path: str | None = env["PATH"]
        elif "PATH" in unset:
            path = None
        else:
            path = os.environ.get("PATH")
        self.program = resolve_program(args[0], where, path)
        self.argv = [self.program, *args[1:]]

        lines = ["#!/bin/sh", f"cd {shell_word(where)} || exit 126"]
        lines += [f"unset {name}" for name in unset if name not in env]
        lines += [f"{name}={shell_word(value)}; export {name}" for name, value in env.items()]
        exec_argv = [*_exec_prefix(self.program), *self.argv]
        lines.append("exec " + " ".join(shell_word(a) for a in exec_argv))
        script = "\n".join(lines) + "\n"

        self.directory = tempfile.mkdtemp(prefix="quillo-agent-")
        self._finalizer = weakref.finalize(self, shutil.rmtree, self.directory, True)
        try:
            self.path = os.path.join(self.directory, SCRIPT_NAME)
            fd = os.open(self.path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o700)
            with os.fdopen(fd, "w", encoding="utf-8") as f:
                f.write(script)
            os.chmod(self.path, stat.S_IRWXU)
        except BaseException:
            self.remove()
            raise

    @staticmethod
    def _check_name(name: object) -> None:
        if not isinstance(name, str) or not _ENV_NAME.match(name):
            raise ValueError(
                f"environment variable name {name!r} is not a shell name ([A-Za-z_][A-Za-z0-9_]*)"
            )

    def remove(self) -> None:
        """Deletes the launcher directory; later calls do nothing."""
        self._finalizer()

    @property
    def removed(self) -> bool:
        return not self._finalizer.alive
