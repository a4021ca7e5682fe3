"""Reading the asciicast files sessions record, and asciinema (PyPI's, 2.4,
from requirements-dev.txt) as the player that must accept them."""

from __future__ import annotations

import json
import os
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

from quillo_agent.sessions.recording import PERSON_MARKER

# A hang guard for one run of asciinema, not a speed check.
ASCIINEMA_CEILING_S = 60


@dataclass(frozen=True)
class Cast:
    header: dict
    events: list[list]

    def of(self, code: str) -> list:
        return [e[2] for e in self.events if e[1] == code]

    def output(self) -> str:
        return "".join(self.of("o"))

    def markers(self) -> list[str]:
        return self.of("m")

    def inputs(self) -> list[tuple[str, str]]:
        """Each input event as (who, text): a person's exactly when the last
        marker before it says so."""
        who, out = "agent", []
        for _, code, text in self.events:
            if code == "m":
                who = "person" if text == PERSON_MARKER else "agent"
            elif code == "i":
                out.append((who, text))
        return out

    def outline(self) -> list[tuple[str, str]]:
        """The events that are not output or input, in order."""
        return [(e[1], e[2]) for e in self.events if e[1] in ("m", "r")]


def read_cast(path: str | Path) -> Cast:
    """The file's header and events; each line must be JSON on its own, the
    times never going back."""
    # Split at line feeds only, as players do: a line may hold U+2028 or U+0085.
    text = Path(path).read_text(encoding="utf-8")
    assert text.endswith("\n"), "the last line is cut short"
    lines = text[:-1].split("\n")
    header = json.loads(lines[0])
    events = [json.loads(line) for line in lines[1:]]
    times = [e[0] for e in events]
    assert times == sorted(times), "the events' times go back"
    assert all(len(e) == 3 and isinstance(e[2], str) for e in events), events
    return Cast(header, events)


def asciinema(*args: str, home: Path) -> subprocess.CompletedProcess[bytes]:
    """asciinema ARGS, in a session of its own (no terminal to set raw), its
    configuration under `home`."""
    env = dict(os.environ, ASCIINEMA_CONFIG_HOME=str(home))
    return subprocess.run(
        [sys.executable, "-m", "asciinema", *args],
        capture_output=True,
        env=env,
        start_new_session=True,
        timeout=ASCIINEMA_CEILING_S,
    )


def asciinema_cat(path: str | Path, home: Path) -> str:
    """What `asciinema cat` prints of the file: it must accept it."""
    done = asciinema("cat", str(path), home=home)
    assert done.returncode == 0, done.stderr.decode(errors="replace")
    return done.stdout.decode("utf-8")


def asciinema_play(path: str | Path, home: Path, stream: str = "o") -> str:
    """What `asciinema play` prints of the file's `stream` (o or i), with no
    pause longer than a millisecond: it must play it to its end."""
    done = asciinema("play", "-i", "0.001", "--stream", stream, str(path), home=home)
    assert done.returncode == 0, done.stderr.decode(errors="replace")
    return done.stdout.decode("utf-8")
