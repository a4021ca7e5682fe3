"""Nothing waits behind a call nobody wants: an interrupt, a cancelled or
abandoned call and a close reach a session within one slice of a running
call, and no output is lost between the replies."""

from __future__ import annotations

import asyncio
import dataclasses
import re
import signal
import threading
import time

import pytest

from agent_probe import wait_for
from quillo_agent import Session, SessionManager
from quillo_agent.running import calls
from quillo_agent.running.call_loop import Stop
from quillo_agent.running.calls import Waits
from quillo_agent.sessions.profiles import SHELL_PS1
from agent_private import history_of, submit
from quillo_agent.sessions.session import CLOSE_WAIT_S

pytestmark = pytest.mark.filterwarnings("error::pytest.PytestUnraisableExceptionWarning")

# Each running command here would run for this long: anything that ends well
# before it was ended by what the test did, not by the command.
LONG_S = 20


@pytest.fixture
def bash():
    s = Session(profile="bash")
    assert s.start().ready
    yield s
    s.close()


def test_cancel_then_interrupt_does_not_wait_for_the_cancelled_call(bash, tmp_path):
    started = tmp_path / "started"

    async def main() -> tuple[float, object]:
        task = asyncio.create_task(
            bash.asend(f"printf 'be%sun\\n' g; touch {started}; sleep {LONG_S}", timeout_ms=50_000)
        )
        while not started.exists():
            await asyncio.sleep(0.01)
        # A Ctrl-C while bash still forks the job is bash's to lose: wait
        # until the job itself runs.
        while bash.status().program != "sleep":
            await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        t0 = time.monotonic()
        reply = await bash.ainterrupt()
        return time.monotonic() - t0, reply

    took, reply = asyncio.run(main())
    assert reply.ready and reply.text.endswith(SHELL_PS1), reply
    assert took < LONG_S / 2, took
    # The cancelled call's output is kept.
    assert "begun\n" in bash.history()


def test_interrupt_ends_another_callers_running_call(bash, tmp_path):
    started = tmp_path / "started"
    replies = {}

    def spin() -> None:
        command = f"for i in 1 2 3; do echo n$i; done; touch {started}; while :; do :; done"
        replies["spin"] = bash.send(command, timeout_ms=40_000)

    caller = threading.Thread(target=spin)
    caller.start()
    wait_for(started.exists, "the spinning command runs")
    t0 = time.monotonic()
    replies["interrupt"] = bash.interrupt()
    took = time.monotonic() - t0
    caller.join(timeout=30)
    spun, back = replies["spin"], replies["interrupt"]
    assert spun.interrupted and not spun.ready and not spun.timed_out, spun
    assert back.ready and not back.interrupted and back.text.endswith(SHELL_PS1), back
    assert took < LONG_S / 2, took
    # Every byte is in one reply or the other, in order, once.
    both = spun.text + back.text
    assert both.count("n1\nn2\nn3\n") == 1 and both.index("n3") < both.index(SHELL_PS1)
    assert bash.send("echo after").text == f"after\n{SHELL_PS1}"


def test_nothing_is_lost_or_repeated_between_an_interrupted_call_and_the_interrupt(
    bash, tmp_path
):
    # A program printing without pause: every number it printed is in the
    # interrupted call's reply or the interrupt's, in order, once each.
    started = tmp_path / "started"
    replies = {}

    def count() -> None:
        command = f"touch {started}; i=0; while :; do i=$((i+1)); echo N$i; done"
        replies["count"] = bash.send(command, timeout_ms=40_000, max_chars=100_000_000)

    caller = threading.Thread(target=count)
    caller.start()
    wait_for(started.exists, "the counter runs")
    replies["interrupt"] = bash.interrupt(max_chars=100_000_000)
    caller.join(timeout=30)
    counted, back = replies["count"], replies["interrupt"]
    assert counted.interrupted and back.ready and back.text.endswith(SHELL_PS1), (counted, back)
    assert counted.cut_chars == back.cut_chars == 0
    numbers = [int(n) for n in re.findall(r"N(\d+)\n", counted.text + back.text)]
    assert numbers and numbers == list(range(1, len(numbers) + 1)), numbers[:5]
    assert [int(n) for n in re.findall(r"N(\d+)\n", bash.history())] == numbers


def test_a_blocking_call_abandoned_by_keyboard_interrupt_frees_the_session(
    bash, tmp_path, request
):
    started = tmp_path / "started"
    main = threading.main_thread().ident
    assert threading.current_thread().ident == main
    # Python installs its SIGINT handler only where SIGINT was not ignored at
    # start (a run in the background of a script ignores it): install it here.
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    request.addfinalizer(lambda: signal.signal(signal.SIGINT, previous))

    def press_ctrl_c() -> None:
        wait_for(started.exists, "the long command runs")
        # A Ctrl-C while bash still forks the job is bash's to lose.
        wait_for(lambda: bash.status().program == "sleep", "the job itself runs")
        signal.pthread_kill(main, signal.SIGINT)

    presser = threading.Thread(target=press_ctrl_c)
    presser.start()
    with pytest.raises(KeyboardInterrupt):
        bash.send(f"printf 'be%sun\\n' g; touch {started}; sleep {LONG_S}", timeout_ms=50_000)
    presser.join()
    t0 = time.monotonic()
    wait_for(lambda: not bash.status().busy, "the abandoned call ends")
    reply = bash.interrupt()
    assert reply.ready and reply.text.endswith(SHELL_PS1), reply
    assert time.monotonic() - t0 < LONG_S / 2
    # What the abandoned call collected is kept.
    assert "begun\n" in bash.history()


@pytest.mark.parametrize("how", ["session", "manager"])
def test_close_during_a_long_call_returns_at_once(how, tmp_path):
    started = tmp_path / "started"
    manager = SessionManager()
    _, s = manager.open(profile="bash")
    assert s.start().ready
    replies = []
    caller = threading.Thread(
        target=lambda: replies.append(s.send(f"touch {started}; sleep 50", timeout_ms=50_000))
    )
    caller.start()
    wait_for(started.exists, "the long command runs")
    t0 = time.monotonic()
    s.close() if how == "session" else manager.close_all()
    took = time.monotonic() - t0
    caller.join(timeout=30)
    # The running call ends at its next slice and the core's close is quick
    # (normally a few milliseconds); CLOSE_WAIT_S is only the fallback.
    assert took < CLOSE_WAIT_S / 4, took
    assert replies and replies[0].interrupted and not replies[0].timed_out, replies


def stop_once(history_says):
    """A call's stop check that also says INTERRUPT once the history shows
    `history_says`: a stop that comes true just after a given reply."""

    def wrap(call):
        def run(ctx):
            own = ctx.stop

            def stop():
                return Stop.INTERRUPT if history_says(history_of(ctx)) else own()

            return call(dataclasses.replace(ctx, stop=stop))

        return run

    return wrap


WAITS = Waits(timeout_ms=20_000)

# A stop that comes true after one reply: no line is written after it. The
# call that it stops (on a started session, but for `start`), when it comes
# true, the text that would have come of a line written after it, and the
# lines the reply reports unsent.
STOPPED_BETWEEN_LINES = [
    ("send", "sh", calls.send_call(["echo one", "echo two"], WAITS), "one\n", "two", 1),
    ("start-up", "sh", calls.start_call(["echo one", "echo two"], WAITS), "one\n", "two", 1),
    # The empty line that ends a block sent as one piece.
    ("block-end", "python",
     calls.send_call(["for i in range(2):", "    print('x%d' % i)"], WAITS, "... "),
     "... ... ", "x0", 0),
]


@pytest.mark.parametrize(
    "profile, call, after, never, unsent", [c[1:] for c in STOPPED_BETWEEN_LINES],
    ids=[c[0] for c in STOPPED_BETWEEN_LINES],
)
def test_a_stopped_call_writes_no_more_lines(request, profile, call, after, never, unsent):
    with Session(profile=profile) as s:
        if request.node.callspec.id != "start-up":
            assert s.start().ready
        run = stop_once(lambda history: after in history)(call)
        reply = submit(s, run).result(timeout=60)
        assert reply.interrupted and reply.unsent_lines == unsent, reply
        # Had a line been written, its output would come now.
        assert s.read(5_000).ready
        assert never not in s.history()
