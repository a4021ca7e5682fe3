"""quillo_agent sessions: usable from any thread and from asyncio, one call
at a time, waiting in parallel across sessions, honest reply status,
cancellation that never wedges, and nothing left behind when they end."""

from __future__ import annotations

import asyncio
import dataclasses
import gc
import json
import os
import re
import shutil
import subprocess
import sys
import textwrap
import threading
from pathlib import Path

import pytest

from agent_probe import all_children, wait_for
from conftest import agent_child, open_fds, process_state, python_env, thread_count
from quillo_agent import ProgramExited, Profile, Session, SessionBusy, SessionClosed
from quillo_agent.waiting.probe import Observation, State
from quillo_agent.sessions.profiles import PROFILES, SHELL_PS1
from quillo_agent.running import calls
from quillo_agent.running.calls import Waits
from agent_private import busy, held, queued, scripts_files, submit, watch, write_line
from quillo_agent.sessions.session import MAX_PENDING_CALLS, MAX_PENDING_INTERRUPTS

# A Quillo released on a thread other than its session's cannot be torn down
# and is reported as unraisable: that must never happen here.
pytestmark = pytest.mark.filterwarnings("error::pytest.PytestUnraisableExceptionWarning")


def agent_threads() -> list[str]:
    return [t.name for t in threading.enumerate() if t.name.startswith("quillo_agent")]


@pytest.fixture
def sh():
    s = Session(profile="sh")
    assert s.start().ready
    yield s
    s.close()


@pytest.mark.smoke
def test_one_session_from_three_threads_and_asyncio(sh):
    # Calls from anywhere run one at a time: each reply holds exactly its own
    # command's output and ends at the prompt.
    replies: dict[str, str] = {}

    def worker(name: str) -> None:
        for i in range(20):
            token = f"{name}-{i}"
            reply = sh.send(f"echo {token}")
            assert reply.ready, reply
            replies[token] = reply.text

    threads = [threading.Thread(target=worker, args=(f"t{n}",)) for n in range(3)]
    for t in threads:
        t.start()

    async def from_asyncio() -> None:
        got = await asyncio.gather(*(sh.asend(f"echo a-{i}") for i in range(20)))
        for i, reply in enumerate(got):
            replies[f"a-{i}"] = reply.text

    asyncio.run(from_asyncio())
    for t in threads:
        t.join()
    assert len(replies) == 80
    for token, text in replies.items():
        assert text == f"{token}\n{SHELL_PS1}", token


def test_sessions_wait_in_parallel(tmp_path):
    # Session a's command ends only once session b's command has run: if a's
    # wait held up b (or the interpreter lock), a would time out instead.
    flag = tmp_path / "flag"

    async def main() -> tuple:
        async with Session(profile="sh") as a, Session(profile="sh") as b:
            await asyncio.gather(a.astart(), b.astart())
            waiting = a.asend(
                f"while [ ! -e {flag} ]; do sleep 0.01; done; echo a-done", timeout_ms=20_000
            )
            release = b.asend(f"sleep 0.2; touch {flag}; echo b-done")
            return await asyncio.gather(waiting, release)

    a_reply, b_reply = asyncio.run(main())
    assert a_reply.ready and "a-done" in a_reply.text, a_reply
    assert b_reply.ready and "b-done" in b_reply.text, b_reply


@pytest.mark.parametrize(
    "argv, markers, action, expect",
    [
        (["sh", "-i"], None, ("send", "echo hi"), dict(ready=True, exited=False, timed_out=False)),
        (["sh", "-i"], None, ("send", "sleep 5", 300), dict(ready=False, exited=False, timed_out=True)),
        (["sh", "-i"], None, ("send", "exit 3"), dict(ready=False, exited=True, timed_out=False)),
        # A program that waits for input is ready at once, output or not.
        (["sh", "-i"], None, ("read", 5_000), dict(ready=True, exited=False, timed_out=False)),
        (["sh", "-i"], None, ("drain",), dict(ready=True, exited=False, timed_out=False)),
        (["cat"], [], ("send", "quiet"), dict(ready=True, exited=False, timed_out=False)),
        (["cat"], [], ("read", 5_000), dict(ready=True, exited=False, timed_out=False)),
        (["sleep", "30"], [], ("read", 200), dict(ready=False, exited=False, timed_out=True)),
    ],
    ids=["prompt", "deadline", "exit", "read-idle", "drain-idle", "quiet", "quiet-idle", "busy"],
)
def test_reply_status(argv, markers, action, expect):
    with Session(argv, profile="sh", markers=markers) as s:
        if markers is None:
            assert s.start().ready
        name, *args = action
        reply = getattr(s, name)(*args)
        if name == "send" and expect["exited"]:
            # The exit may be seen a moment after the wait ended.
            wait_for(lambda: not s.is_alive(), "the shell exits")
            reply = s.read(1_000)
            # Input for a program that is gone is refused, not silently lost.
            for late in (lambda: s.send("echo late"), s.interrupt):
                with pytest.raises(ProgramExited):
                    late()
        got = dict(ready=reply.ready, exited=reply.exited, timed_out=reply.timed_out)
        assert got == expect, reply
        if reply.timed_out:
            assert reply.elapsed_ms >= args[-1]


@pytest.mark.parametrize("in_flight, ready", [(None, False), (True, False), (False, True)])
def test_drain_is_ready_only_once_nothing_can_be_on_its_way(sh, monkeypatch, in_flight, ready):
    # Where the terminal cannot say whether output is still on its way
    # (None), a waiting program is not taken as ready.
    view = watch(sh)
    seen = Observation(State.WAITING, view.child, "sh", "read")
    monkeypatch.setattr(view, "settled", lambda: (seen, in_flight))
    assert sh.drain().ready is ready


def test_an_error_raised_on_the_session_thread_holds_no_quillo(monkeypatch):
    reported: list[str] = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: reported.append(str(u.exc_value)))
    s = Session(profile="sh")
    s.start()
    s.send("exit")
    wait_for(lambda: not s.is_alive(), "the shell exits")
    with pytest.raises(ProgramExited) as caught:
        s.send("echo late")
    s.close()
    # The traceback came from the session's thread; dropping it here must not
    # release that thread's Quillo.
    del caught
    gc.collect()
    assert reported == []


def test_a_timed_out_program_is_interrupted_back_to_its_prompt(sh):
    assert sh.send("sleep 30", timeout_ms=300).timed_out
    reply = sh.interrupt()
    assert reply.ready and reply.text.endswith(SHELL_PS1), reply
    assert sh.send("echo after").text == f"after\n{SHELL_PS1}"


def test_multi_line_input_goes_line_by_line(sh):
    reply = sh.send("for i in 1 2 3\ndo\n  echo n$i\ndone\n")
    assert reply.ready and reply.unsent_lines == 0
    assert reply.text.endswith(f"n1\nn2\nn3\n{SHELL_PS1}")
    # A line that does not come back stops the rest from being sent.
    stuck = sh.send("sleep 30\necho never", timeout_ms=300)
    assert stuck.timed_out and stuck.unsent_lines == 1
    assert sh.interrupt().ready
    assert "never" not in sh.send("echo check").text


def test_cancelled_await_leaves_the_session_usable(sh, tmp_path):
    started = tmp_path / "started"
    queued = tmp_path / "queued"

    async def main() -> str:
        running = asyncio.create_task(sh.asend(f"touch {started}; sleep 0.5; printf 'la%se\\n' t"))
        waiting = asyncio.create_task(sh.asend(f"touch {queued}"))
        while not started.exists():
            await asyncio.sleep(0.01)
        running.cancel()  # stops at its next slice; the shell's command goes on
        waiting.cancel()  # had not started: never runs
        for task in (running, waiting):
            with pytest.raises(asyncio.CancelledError):
                await task
        return (await sh.asend("echo next", timeout_ms=10_000)).text

    # What the cancelled command went on to print comes with the next reply.
    assert asyncio.run(main()) == f"late\n{SHELL_PS1}next\n{SHELL_PS1}"
    assert not queued.exists()
    assert "late\n" in sh.history()


def test_cancelled_await_then_close_leaves_nothing(tmp_path):
    before = set(agent_threads())
    s = Session(profile="sh")
    s.start()
    started = tmp_path / "started"

    async def main() -> None:
        task = asyncio.create_task(s.asend(f"touch {started}; sleep 30"))
        while not started.exists():
            await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        s.interrupt(timeout_ms=0)  # the sleep ends, so the running call does
        await s.aclose()

    asyncio.run(main())
    assert s.closed
    assert set(agent_threads()) == before
    with pytest.raises(SessionClosed):
        s.send("echo more")


def test_close_cancels_queued_calls(sh, tmp_path):
    started = tmp_path / "started"
    outcomes: list[str] = []

    def call(cmd: str) -> None:
        try:
            sh.send(cmd)
            outcomes.append("ran")
        except SessionClosed:
            outcomes.append("closed")

    first = threading.Thread(target=call, args=(f"touch {started}; sleep 30",))
    first.start()
    wait_for(started.exists, "the first call runs")
    rest = [threading.Thread(target=call, args=("echo queued",)) for _ in range(3)]
    for t in rest:
        t.start()
    wait_for(lambda: queued(sh) == 3, "three calls are queued")
    sh.close()
    for t in [first, *rest]:
        t.join()
    assert sorted(outcomes) == ["closed", "closed", "closed", "ran"]


def test_too_many_queued_calls_is_an_error(sh, tmp_path):
    started = tmp_path / "started"
    first = submit(sh, calls.send_call([f"touch {started}; sleep 0.5"], Waits(10_000)))
    wait_for(started.exists, "the first call runs")
    futures = [submit(sh, lambda ctx: ctx.engine.alive()) for _ in range(MAX_PENDING_CALLS)]
    with pytest.raises(SessionBusy):
        sh.send("echo one too many")
    assert all(f.result(timeout=30) is not None for f in [first, *futures])
    assert sh.send("echo fine").ready


def hold_the_session(s: Session):
    """Holds the session's thread in a call until `release` is set; the call
    returns what its stop check said then."""
    release = threading.Event()

    def run(ctx):
        release.wait(30)
        return ctx.stop()

    held = submit(s, run)
    wait_for(lambda: busy(s), "the holding call runs")
    return release, held


async def until(condition, what: str) -> None:
    for _ in range(3000):
        if condition():
            return
        await asyncio.sleep(0.01)
    raise AssertionError(f"still not true after 30 s: {what}")


def test_interrupts_and_withdrawn_calls_do_not_fill_the_queue(sh):
    release, held = hold_the_session(sh)

    async def main() -> None:
        waiting = [asyncio.create_task(sh.asend(f"echo q{i}")) for i in range(MAX_PENDING_CALLS)]
        await until(lambda: queued(sh) == MAX_PENDING_CALLS, "the calls are queued")
        with pytest.raises(SessionBusy, match="calls"):
            await sh.asend("echo one too many")
        # Interrupts have room of their own, and a bound of their own.
        interrupts = [asyncio.create_task(sh.ainterrupt()) for _ in range(MAX_PENDING_INTERRUPTS)]
        await until(lambda: queued(sh) == MAX_PENDING_CALLS + MAX_PENDING_INTERRUPTS, "queued")
        with pytest.raises(SessionBusy, match="interrupts"):
            await sh.ainterrupt()
        # Calls whose callers are gone leave the queue at once.
        for task in waiting:
            task.cancel()
        await asyncio.gather(*waiting, return_exceptions=True)
        assert queued(sh) == MAX_PENDING_INTERRUPTS
        later = asyncio.create_task(sh.asend("echo later"))
        await until(lambda: queued(sh) == MAX_PENDING_INTERRUPTS + 1, "the later call is queued")
        release.set()
        # Each interrupt but the last is ended by the next, as a running call is.
        *ended, last = await asyncio.gather(*interrupts)
        assert all(r.interrupted for r in ended) and last.ready, (ended, last)
        assert (await later).text == f"later\n{SHELL_PS1}"

    asyncio.run(main())
    assert held.result(timeout=30) is not None  # the interrupts stopped it


def test_a_withdrawn_interrupt_does_not_stop_the_running_call(sh):
    release, held = hold_the_session(sh)

    async def main() -> None:
        task = asyncio.create_task(sh.ainterrupt())
        await until(lambda: queued(sh) == 1, "the interrupt is queued")
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    release.set()
    assert held.result(timeout=30) is None
    assert sh.send("echo after").text == f"after\n{SHELL_PS1}"


def os_threads_named(prefix: str) -> list[str]:
    names = []
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/comm") as f:
                names.append(f.read().strip())
        except OSError:
            pass
    return [n for n in names if n.startswith(prefix)]


@pytest.mark.smoke
def test_close_gc_and_context_end_everything(tmp_path):
    # A session thread joined by an earlier test may still be leaving the
    # kernel's task list: the count starts once none is left.
    # One session first: the process's one screen thread starts with the
    # first session and stays; sessions' own threads are their readers.
    with Session(["echo", "warm-up"], markers=[]) as warm:
        warm.read(timeout_ms=10_000)
    del warm
    gc.collect()
    wait_for(lambda: not os_threads_named("quillo_output"), "earlier sessions' threads are gone")
    fds, threads = open_fds(), thread_count()
    for ending in ("close", "with", "gc"):
        s = Session(profile="sh")
        pid = int(s.start() and s.send("echo $$").text.split()[0])
        # A long line still running holds one of the session's input files.
        assert s.send(f"sleep 30; : {'x' * 5_000}", timeout_ms=100).timed_out
        in_use = scripts_files(s)
        assert len(in_use) == 1 and held(in_use[0])
        if ending == "close":
            s.close()
        elif ending == "with":
            with s:
                pass
        else:
            del s
            gc.collect()
        wait_for(lambda: process_state(pid) is None, f"{ending}: the child is gone")
        assert not any(held(path) for path in in_use), ending
    wait_for(lambda: thread_count() == threads, "threads back to the start")
    assert open_fds() == fds
    assert all_children() == set()


def test_interpreter_exit_ends_every_session(tmp_path):
    # The host never closes its sessions; its exit must still end them.
    program = textwrap.dedent(
        """
        import json, sys
        from quillo_agent import Session
        sessions = [Session(profile="sh") for _ in range(3)]
        pids = [int((s.start(), s.send("echo $$"))[1].text.split()[0]) for s in sessions]
        print(json.dumps({"pids": pids}))
        """
    )
    done = subprocess.run(
        [sys.executable, "-c", agent_child(program)],
        env=python_env(),
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert done.returncode == 0, done.stderr
    got = json.loads(done.stdout)
    for pid in got["pids"]:
        wait_for(lambda: process_state(pid) in (None, "Z"), f"child {pid} ends")


@pytest.mark.parametrize(
    "profile, lines, expect",
    [
        ("gdb", ["show pagination", "show confirm", "show width"], ["is off", "is off", "unlimited"]),
        ("gdb", ["show environment DEBUGINFOD_URLS"], ['"DEBUGINFOD_URLS" not defined']),
        ("python", ["import os; print(os.environ['PYTHON_BASIC_REPL'])"], ["1\n>>> "]),
        # A block sent as one piece runs, with or without its final line feed.
        ("python", ["def f(x):\n    return x * 2\n", "f(21)"], [">>> ", "42\n>>> "]),
        ("python", ["for i in range(2):\n    print(i)", "if True:"], ["0\n1\n>>> ", "... "]),
        ("sh", ["if true\nthen echo yes\nfi"], [f"yes\n{SHELL_PS1}"]),
        ("bash", ["echo $BASH_VERSION | cut -c1", "echo 'multi\nline'"], ["5\n", "multi\nline\n"]),
    ],
    ids=["gdb-settings", "gdb-debuginfod", "python-env", "python-block", "python-block-no-lf", "sh",
         "bash"],
)
def test_profiles(profile, lines, expect, monkeypatch):
    monkeypatch.setenv("DEBUGINFOD_URLS", "https://debuginfod.invalid")
    with Session(profile=profile) as s:
        assert s.start().ready
        for line, want in zip(lines, expect):
            reply = s.send(line)
            assert reply.ready and want in reply.text, (line, reply)


def without_prompts(text: str) -> str:
    return re.sub(r"^((>>>|\.\.\.) )+", "", text, flags=re.M)


# Agents send a block and the statement after it as one piece, as they would
# write them in a file; a person at the REPL types an empty line between.
BLOCKS = [
    ("block-then-statement", "for i in range(2):\n    print(i)\nprint('after')", "0\n1\nafter\n"),
    ("if-else", "x = 5\nif x > 3:\n    print('big')\nelse:\n    print('small')\nprint('done')",
     "big\ndone\n"),
    ("try-except-finally",
     "try:\n    1/0\nexcept ZeroDivisionError:\n    print('caught')\nfinally:\n    print('fin')\n"
     "print('next')", "caught\nfin\nnext\n"),
    ("nested-then-dedent",
     "def f(n):\n    for i in range(n):\n        if i % 2:\n            print('odd', i)\n"
     "    return n\nprint(f(3))", "odd 1\n3\n"),
    # Inside open brackets and strings an empty line would change the text.
    ("brackets-at-column-0", "print(\n    'a',\n'b'\n)\nprint('c')", "a b\nc\n"),
    ("triple-quoted", 's = """a\nb\n  c\nd"""\nprint(repr(s))', "'a\\nb\\n  c\\nd'\n"),
    ("decorators",
     "import functools\n@functools.lru_cache\ndef g(x):\n    return x * 2\n"
     "@functools.lru_cache\ndef h(x):\n    return x + 1\nprint(g(2), h(2))", "4 3\n"),
    ("comment-then-statement", "if True:\n    pass\n# a comment\nprint('c')", "c\n"),
    ("block-at-the-end", "for i in range(2):\n    print(i)", "0\n1\n"),
]


@pytest.mark.parametrize("text, output", [b[1:] for b in BLOCKS], ids=[b[0] for b in BLOCKS])
def test_python_blocks_sent_as_one_piece(text, output):
    with Session(profile="python") as s:
        assert s.start().ready
        reply = s.send(text)
        assert reply.ready and reply.unsent_lines == 0, reply
        assert reply.text.endswith(">>> ") and without_prompts(reply.text) == output, reply.text


def test_python_leaves_a_block_begun_by_an_earlier_send_alone():
    # What the REPL holds from an earlier send is not known here: no empty
    # line is added to it (here it would become part of the string).
    with Session(profile="python") as s:
        assert s.start().ready
        assert s.send('s = """a').text == "... "
        reply = s.send('b\nc"""\nprint(repr(s))')
        assert without_prompts(reply.text) == "'a\\nb\\nc'\n", reply.text


def test_python_blocks_are_left_alone_with_finish_blocks_at_off():
    plain = dataclasses.replace(PROFILES["python"], finish_blocks_at=None)
    with Session(profile=plain) as s:
        assert s.start().ready
        reply = s.send("for i in range(2):\n    print(i)\nprint('after')")
        assert "SyntaxError" in reply.text, reply.text


def pdb_python() -> str | None:
    """An interpreter whose pdb takes statements over several lines (3.13 and later)."""
    for name in (sys.executable, "python3.13", "python3.14"):
        path = shutil.which(name)
        if path is None:
            continue
        done = subprocess.run([path, "-c", "import sys; print(sys.version_info >= (3, 13))"],
                              capture_output=True, text=True, timeout=60)
        if done.returncode == 0 and done.stdout.strip() == "True":
            return path
    return None


def test_pdb_blocks_sent_as_one_piece(tmp_path):
    python = pdb_python()
    if python is None:
        pytest.skip("no Python 3.13 or later: its pdb takes statements over several lines")
    script = tmp_path / "target.py"
    script.write_text("x = 40\n")
    with Session([python, "-m", "pdb", str(script)], profile="pdb") as s:
        assert s.start().ready
        reply = s.send("for i in range(2):\n    print('n', i)\np 'after'")
        assert reply.ready and "n 0\nn 1\n(Pdb) 'after'\n(Pdb) " in reply.text, reply.text


def test_pdb_profile(tmp_path):
    script = tmp_path / "target.py"
    script.write_text("x = 40\ny = x + 2\nprint('y is', y)\n")
    with Session([sys.executable, "-m", "pdb", str(script)], profile="pdb") as s:
        assert s.start().text.endswith("(Pdb) ")
        s.send("next")
        assert s.send("p x").text == "40\n(Pdb) "


def test_a_users_own_profile(tmp_path):
    mine = Profile(
        name="mine",
        argv=("sh", "-i"),
        markers=("mine> ",),
        env={"PS1": "mine> ", "GREETING": "hi"},
        startup=("echo started $GREETING",),
    )
    with Session(profile=mine) as s:
        # The start-up line's reply is in the history, not in the start reply.
        assert s.start().text == "mine> "
        assert "started hi\nmine> " in s.history()
        assert s.send("echo ok").text == "ok\nmine> "


def test_progress_keeps_its_pace_across_the_lines_of_a_send(sh):
    # Each line's wait is its own collect; progress is paced by the call, so
    # a send of many short lines reports about once a second, not once a line.
    reports = []
    reply = sh.send("\n".join(["sleep 0.03"] * 100), timeout_ms=120_000, progress=reports.append)
    assert reply.ready and reply.unsent_lines == 0, reply
    seconds = reply.elapsed_ms / 1000
    assert seconds > 2  # 100 sleeps of 30 ms at the least
    assert 1 <= len(reports) <= seconds + 1, (len(reports), seconds)
    assert [r.elapsed_ms for r in reports] == sorted(r.elapsed_ms for r in reports)
