"""A person at a session's keyboard (Session.take_keyboard, type_as_person,
hand_back): the calls that type are refused while a person holds it and one
running ends at once, those that look go on; what the person types reaches
the program, bounded; the next reply says a person typed, once; the history
has what the program printed meanwhile; the person's program is never
paused for want of an agent's read."""

from __future__ import annotations

import asyncio
import threading

import pytest

from agent_probe import wait_for
from quillo_agent import Session, SessionError
from quillo_agent.sessions.errors import KeyboardHeld
from quillo_agent.sessions.session import MAX_PERSON_INPUT_BYTES, MIN_MEMORY_BYTES

PROMPT = "__quillo_ready__$ "


@pytest.fixture
def sh():
    with Session(profile="sh") as session:
        assert session.start().ready
        yield session


# Each call that types, as the agent would make it while a person holds the keyboard.
TYPING = [
    pytest.param(lambda s: s.send("echo agent"), "send", id="send"),
    pytest.param(lambda s: s.keys(["C-l"]), "keys", id="keys"),
    pytest.param(lambda s: s.interrupt(), "interrupt", id="interrupt"),
    pytest.param(lambda s: s.reset(), "reset", id="reset"),
    pytest.param(lambda s: s.resize(30, 100), "resize", id="resize"),
    pytest.param(lambda s: asyncio.run(s.asend("echo agent")), "send", id="asend"),
    pytest.param(lambda s: asyncio.run(s.akeys(["Enter"])), "keys", id="akeys"),
    pytest.param(lambda s: asyncio.run(s.ainterrupt()), "interrupt", id="ainterrupt"),
]


@pytest.mark.parametrize("typing, what", TYPING)
def test_a_call_that_types_is_refused_while_a_person_holds_the_keyboard(sh, typing, what):
    pid = sh.status().pid
    sh.take_keyboard("person 1")
    with pytest.raises(KeyboardHeld) as refused:
        typing(sh)
    message = str(refused.value)
    assert message.startswith(f"person 1 holds the keyboard (since ") and " UTC)" in message
    assert f"so {what} is not typed" in message and "try again once it is handed back" in message
    assert refused.value.holder == "person 1"
    # Nothing reached the program: no reset, no size change, the same shell.
    assert sh.status().pid == pid and sh.screen().rows == 24
    assert "agent" not in sh.history()
    sh.hand_back()
    assert "agent" in sh.send("echo agent").text


@pytest.mark.parametrize(
    "look",
    [
        pytest.param(lambda s: s.read(timeout_ms=200), id="read"),
        pytest.param(lambda s: s.drain(), id="drain"),
        pytest.param(lambda s: s.screen(), id="screen"),
        pytest.param(lambda s: s.status(), id="status"),
        pytest.param(lambda s: s.history_text(), id="history"),
    ],
)
def test_the_calls_that_look_work_while_a_person_holds_the_keyboard(sh, look):
    sh.take_keyboard("person 1")
    assert look(sh) is not None
    status = sh.status()
    assert status.keyboard == "person 1" and status.keyboard_since.endswith("Z")


def test_a_running_call_that_types_ends_at_once_when_a_person_takes_over(sh):
    replies = []
    sending = threading.Thread(target=lambda: replies.append(sh.send("sleep 30", timeout_ms=60_000)))
    sending.start()
    wait_for(lambda: sh.status().program == "sleep", "the send runs sleep")
    sh.take_keyboard("person 1")
    sending.join(30)
    (reply,) = replies
    assert reply.interrupted and not reply.ready and reply.keyboard == "person 1"


def test_a_running_read_goes_on_when_a_person_takes_over(sh):
    assert sh.send("sleep 600", timeout_ms=300).timed_out
    replies = []
    reading = threading.Thread(target=lambda: replies.append(sh.read(timeout_ms=60_000)))
    reading.start()
    wait_for(lambda: sh.status().busy, "the read runs")
    sh.take_keyboard("person 1")
    assert reading.is_alive()
    sh.type_as_person(b"\x03")  # the person stops the sleep: the read sees the prompt
    reading.join(60)
    (reply,) = replies
    assert reply.ready and not reply.interrupted and reply.text.endswith(PROMPT), reply
    assert reply.keyboard == "person 1" and reply.person_typed


def test_what_a_person_types_reaches_the_program_and_the_next_reply_says_so_once(sh):
    sh.take_keyboard("person 1")
    assert sh.type_as_person("echo HUMAN$((6*7))\r") == len("echo HUMAN$((6*7))\r")
    wait_for(lambda: "HUMAN42" in sh.screen().lines[0], "the person's command ran")
    assert sh.typed_in_hold == len("echo HUMAN$((6*7))\r")
    hold = sh.hand_back()
    assert hold is not None and hold.holder == "person 1" and sh.keyboard is None
    # The history has what the program printed while the person held it;
    # the next reply does not repeat it, and says a person typed.
    assert "HUMAN42" in sh.history()
    first = sh.send("echo agent")
    assert first.person_typed and "HUMAN42" not in first.text and "agent" in first.text
    assert not sh.send("echo again").person_typed


def test_a_person_may_type_only_while_holding_the_keyboard(sh):
    with pytest.raises(SessionError, match="no person holds the keyboard"):
        sh.type_as_person(b"echo nobody\r")
    sh.take_keyboard("person 1")
    sh.hand_back()
    with pytest.raises(SessionError, match="no person holds the keyboard"):
        asyncio.run(sh.atype_as_person(b"echo nobody\r"))
    assert "nobody" not in sh.history()


def test_one_person_holds_the_keyboard_at_a_time(sh):
    first = sh.take_keyboard("person 1")
    assert sh.take_keyboard("person 1") == first  # taking it again changes nothing
    with pytest.raises(KeyboardHeld, match="person 1 holds the keyboard"):
        sh.take_keyboard("person 2")
    with pytest.raises(KeyboardHeld, match="person 1 holds the keyboard"):
        sh.hand_back("person 2")
    assert sh.keyboard == first
    assert sh.hand_back("person 1") == first
    assert sh.hand_back() is None  # nobody holds it now
    assert sh.take_keyboard("person 2").holder == "person 2"


@pytest.mark.parametrize(
    "holder, error",
    [("", ValueError), ("   ", ValueError), ("x" * 101, ValueError), ("a\nb", ValueError),
     (7, TypeError)],
    ids=["empty", "blank", "too-long", "control-character", "not-a-str"],
)
def test_a_holder_is_a_short_printable_name(sh, holder, error):
    with pytest.raises(error):
        sh.take_keyboard(holder)
    assert sh.keyboard is None


@pytest.mark.parametrize(
    "size, refused",
    [(MAX_PERSON_INPUT_BYTES, False), (MAX_PERSON_INPUT_BYTES + 1, True)],
    ids=["at-the-bound", "beyond"],
)
def test_a_person_types_at_most_the_bound_at_a_time(bins, size, refused):
    # sink reads and throws away whatever it gets: the whole input is taken.
    with Session([bins["sink"]], probe=False) as session:
        session.take_keyboard("person 1")
        data = b"x" * (size - 1) + b"\n"
        if refused:
            with pytest.raises(ValueError, match="at most 65,536 bytes"):
                session.type_as_person(data)
            assert session.typed_in_hold == 0
        else:
            assert asyncio.run(session.atype_as_person(data, timeout_ms=30_000)) == size


def test_keys_the_program_does_not_take_in_time_are_counted_not_waited_for():
    # A program that reads nothing, its terminal raw (a canonical one drops
    # what a full line does not hold): the input queue fills, and the write
    # gives up at its timeout with what went in.
    with Session(["sh", "-c", "stty raw -echo; echo RAW; exec sleep 600"], probe=False) as session:
        wait_for(lambda: "RAW" in session.screen().lines[0], "the terminal is raw")
        session.take_keyboard("person 1")
        written = session.type_as_person(b"x" * MAX_PERSON_INPUT_BYTES, timeout_ms=50)
        assert 0 < written < MAX_PERSON_INPUT_BYTES
        assert session.typed_in_hold == written


def test_a_persons_flood_is_not_paused_for_want_of_an_agents_read():
    # The smallest share: the session holds 64 KiB of text not taken, and a
    # program past it is paused, as at a terminal nobody reads.
    with Session(profile="sh", memory_bytes=MIN_MEMORY_BYTES) as session:
        assert session.start().ready
        session.take_keyboard("person 1")
        session.type_as_person(b"head -c 2000000 /dev/zero | tr '\\0' x; echo; echo FLOOD''DONE\r")
        wait_for(lambda: session._program.engine.held(), "the flood reaches the bound")

        def done() -> bool:
            session.flow_while_held()  # as the watch page does as it polls
            return any("FLOODDONE" in line for line in session.screen().lines)

        wait_for(done, "the flood runs to its end")
        session.hand_back()
        assert "FLOODDONE" in session.history()
        reply = session.send("echo agent")
        assert reply.person_typed and reply.text.startswith("agent"), reply
