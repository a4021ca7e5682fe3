"""Programs that relay the terminal: the probe follows a pseudo-terminal
relay (sudo, su --pty, script) to the program behind it, and calls one that
relays to a pipe or socket unknown, while programs that wait on pipes and
sockets of their own are still seen waiting."""

from __future__ import annotations

import array
import fcntl
import os
import select
import shlex
import shutil
import termios

import pytest

from agent_private import in_flight, probe_settings, watch
from agent_probe import wait_for
from agent_remote import Remote
from quillo_agent import Session
from quillo_agent.waiting.probe import session_leader_terminal

pytestmark = pytest.mark.filterwarnings("error::pytest.PytestUnraisableExceptionWarning")

# The program behind each relay: a prompt, then a read of one line.
INNER = 'printf "Q? "; read a; echo answer=[$a]'


def needs(program: str, root: bool = False) -> None:
    if shutil.which(program) is None:
        pytest.skip(f"{program} is not installed (scripts/setup.sh installs it)")
    if root and os.geteuid() != 0:
        pytest.skip(f"{program} to another user without a password needs root")


def nested(command: str) -> str:
    return f"script -q -c {shlex.quote(command)} /dev/null"


# (id, the relay's argv, what it needs, whether it needs root)
PTY_RELAYS = [
    ("script", ["script", "-q", "-c", INNER, "/dev/null"], "script", False),
    ("su-pty", ["su", "--pty", "-s", "/bin/sh", "nobody", "-c", INNER], "su", True),
    # Debian's sudoers sets use_pty: sudo runs the command on a terminal of its own.
    ("sudo", ["sudo", "-u", "nobody", "sh", "-c", INNER], "sudo", True),
    ("script-in-script", ["script", "-q", "-c", nested(INNER), "/dev/null"], "script", False),
    ("sudo-in-script", ["script", "-q", "-c", "sudo -u nobody sh -c " + shlex.quote(INNER),
                        "/dev/null"], "sudo", True),
]
# script runs its command with $SHELL.
RELAY_ENV = {"SHELL": "/bin/sh"}


@pytest.mark.parametrize("argv, program, root", [r[1:] for r in PTY_RELAYS],
                         ids=[r[0] for r in PTY_RELAYS])
def test_the_program_behind_a_pseudo_terminal_relay_is_the_one_seen(argv, program, root):
    needs(program, root)
    with Session(argv, markers=[], env=RELAY_ENV) as s:
        first = s.start(timeout_ms=20_000)
        assert first.ready and first.waiting_for_input is True, first
        assert first.text == "Q? " and first.waiting_program == "sh", first
        status = s.status()
        assert status.state == "waiting" and status.program == "sh" and status.call == "read"
        # The program on the relay's own terminal, not on the session's.
        assert session_leader_terminal(status.pid) != watch(s).tty
        reply = s.send("hello", timeout_ms=20_000)
        assert "answer=[hello]" in reply.text, reply


# (id, the command behind `script`, the state, the program named)
BEHIND = [
    ("sleeping", "exec sleep 60", "blocked", "sleep"),
    ("spinning", "while :; do :; done", "running", "sh"),
]


@pytest.mark.parametrize("command, state, program", [b[1:] for b in BEHIND],
                         ids=[b[0] for b in BEHIND])
def test_what_the_program_behind_a_relay_does_is_what_the_status_says(command, state, program):
    needs("script")
    with Session(["script", "-q", "-c", command, "/dev/null"], markers=[], env=RELAY_ENV) as s:
        wait_for(lambda: s.status().program == program, f"{program} behind script is seen")
        status = s.status()
        assert status.state == state, status
        reply = s.read(timeout_ms=300)
        assert reply.timed_out and reply.waiting_for_input is False, reply


@pytest.mark.parametrize("depth, state", [(1, "unknown"), (2, "waiting")])
def test_relays_inside_relays_are_followed_as_deep_as_the_bound(depth, state, monkeypatch):
    needs("script")
    probe_settings(monkeypatch, max_relay_depth=depth)
    with Session(["script", "-q", "-c", nested(INNER), "/dev/null"], markers=[],
                 env=RELAY_ENV) as s:
        # While the inner script starts, its terminal has nobody yet: wait for its program.
        wait_for(lambda: s.read(timeout_ms=100).text.endswith("Q? ") or s.status().program == "sh"
                 or "relays deep" in (s.status().reason or ""), "the innermost program starts")
        status = s.status()
        assert status.state == state, status
        if state == "unknown":
            assert f"more than {depth} relays deep" in status.reason, status
            assert status.program == "script", status
        else:
            assert status.program == "sh", status


@pytest.mark.parametrize(
    "moving, state, reason",
    [("input", "running", None), ("output", "running", None),
     (OSError(1, "Operation not permitted"), "unknown", "cannot check the terminal /dev/pts/")],
    ids=["input-on-its-way", "output-on-its-way", "cannot-check"],
)
def test_bytes_on_their_way_through_the_relay_keep_it_from_waiting(moving, state, reason,
                                                                    monkeypatch):
    needs("script")
    with Session(["script", "-q", "-c", INNER, "/dev/null"], markers=[], env=RELAY_ENV) as s:
        assert s.start(timeout_ms=20_000).waiting_program == "sh"
        probe_settings(monkeypatch, in_flight=moving)
        status = s.status()
        assert status.state == state, status
        assert reason is None or reason in status.reason, status


def test_in_flight_sees_each_direction_of_a_real_pseudo_terminal():
    # This process is the relay: it holds the master of a terminal it made.
    master, child = os.openpty()
    try:
        inner = os.ttyname(child)
        mode = termios.tcgetattr(child)
        mode[3] &= ~termios.ECHO  # no echo: input alone, then output alone
        termios.tcsetattr(child, termios.TCSANOW, mode)
        assert in_flight(os.getpid(), master, inner) is None
        os.write(master, b"line\n")  # the relay wrote input the program has not read
        assert in_flight(os.getpid(), master, inner) == "input"
        os.read(child, 100)
        assert in_flight(os.getpid(), master, inner) is None
        os.write(child, b"answer")  # the program printed what the relay has not read
        assert in_flight(os.getpid(), master, inner) == "output"
        select.select([master], [], [], 30)
        os.read(master, 100)
        assert in_flight(os.getpid(), master, inner) is None
        count = array.array("i", [0])
        fcntl.ioctl(master, termios.FIONREAD, count)
        assert count[0] == 0, "the check reads nothing"
    finally:
        os.close(master)
        os.close(child)


# (how termrelay waits, the state, what the reason names)
FIXTURE_RELAYS = [
    ("pipe", "unknown", "relays the terminal to a pipe"),
    ("socket", "unknown", "relays the terminal to a socket"),
    ("thread-socket", "unknown", "relays the terminal to a socket"),
    ("self-pipe", "waiting", None),
    ("self-socket", "waiting", None),
    ("thread-self-socket", "waiting", None),
    # A listening Unix socket has no peer: nothing relays through it; any
    # other socket may lead anywhere.
    ("unix-listen", "waiting", None),
    ("tcp-listen", "unknown", "relays the terminal to a socket"),
]


@pytest.mark.parametrize("how, state, reason", FIXTURE_RELAYS, ids=[f[0] for f in FIXTURE_RELAYS])
def test_a_pipe_or_socket_beside_the_terminal_is_a_relay_only_if_it_leads_elsewhere(
    how, state, reason, bins
):
    with Session([bins["termrelay"], how], markers=[]) as s:
        assert s.read(timeout_ms=10_000).text == "ready\n"
        wait_for(lambda: s.status().state in {"waiting", "unknown"}, "it waits")
        status = s.status()
        assert status.state == state and status.program == "termrelay", status
        assert reason is None or reason in status.reason, status
        reply = s.send("one", timeout_ms=10_000)
        # Where the probe cannot tell, quiet time ends the call.
        assert reply.ready and reply.text == "got: one\n", reply
        assert reply.waiting_for_input is (None if state == "unknown" else True), reply


@pytest.fixture
def remote():
    server = Remote()
    yield server
    server.close()


SOCKET_RELAYS = [
    ("nc", lambda port: ["nc", "127.0.0.1", str(port)]),
    ("socat", lambda port: ["socat", "-", f"TCP:127.0.0.1:{port}"]),
]


@pytest.mark.parametrize("program, argv", SOCKET_RELAYS, ids=[r[0] for r in SOCKET_RELAYS])
def test_a_program_relaying_the_terminal_to_a_connection_is_unknown(program, argv, remote):
    needs(program)
    with Session(argv(remote.port), markers=["remote> "]) as s:
        first = s.start(timeout_ms=20_000)
        # The markers decide: the probe cannot see what waits at the far end.
        assert first.ready and first.text == "remote> " and first.waiting_for_input is None, first
        status = s.status()
        assert status.state == "unknown" and status.program == program, status
        assert f"{program} ({status.pid}) relays the terminal to a socket" in status.reason
        reply = s.send("hello", timeout_ms=20_000)
        assert reply.ready and reply.waiting_for_input is None, reply
        assert reply.text.endswith("remote got hello\nremote> "), reply
        assert remote.lines == ["hello"]
