"""How a call waits: the two faces over one call.

A call (`calls.py`) is a generator. Whenever it must wait it yields what for,
and whoever drives it does the waiting and sends back the result:

- `Pause(until)`: until output is pending, the engine is woken (an
  interrupt or a close asks the running call to look up), the program's
  output has ended, or the `time.monotonic()` instant `until`; sends None;
- `Write(data, until)`: writes what the terminal accepts of `data` before
  `until`, waiting for room in its input queue; sends the count written (0
  once the session is closed);
- `Offload(work)`: runs `work()`, which may block for a while (ending a
  program), where it holds nobody up: on this thread for the blocking
  face, on a worker thread for the coroutine face; sends its result.

The engine is looked up afresh at every step (`holder.engine`): a reset
gives the session a new one in the middle of its call.

`drive` runs a call on the calling thread: its waits block in the engine
with the interpreter lock released. `drive_async` runs it on the running
event loop: its waits are the loop's own (the engine's notify descriptor
and the terminal's writability), so a coroutine caller costs no thread and
no hand-over between threads. Either way the call's code is the same.

A driver that stops early (an exception in the caller's thread, a cancelled
task) closes the generator, so the call's own cleanup runs.
"""

from __future__ import annotations

import asyncio
import time
from collections.abc import Callable, Generator
from dataclasses import dataclass
from typing import Any, Protocol, TypeVar

from .._engine import Engine, EngineError

__all__ = [
    "Pause",
    "Write",
    "Offload",
    "Step",
    "CallRun",
    "EngineHolder",
    "drive",
    "drive_async",
    "write_async",
]

T = TypeVar("T")


@dataclass(frozen=True, slots=True)
class Pause:
    """Wait until output is pending, a wake, the output's end, or `until`."""

    until: float


@dataclass(frozen=True, slots=True)
class Write:
    """Write what the terminal takes of `data` before `until`."""

    data: bytes
    until: float


@dataclass(frozen=True, slots=True)
class Offload:
    """Run `work()` where a blocking call holds nobody up."""

    work: Callable[[], Any]


class EngineHolder(Protocol):
    engine: Engine


Step = Pause | Write | Offload
# A call: yields steps, receives their results, returns its value.
CallRun = Generator[Step, Any, T]


def _ms_left(until: float) -> float:
    return max(0.0, (until - time.monotonic()) * 1000)


def drive(run: CallRun[T], holder: EngineHolder) -> T:
    """Runs `run` to its end on this thread."""
    try:
        step = next(run)
        while True:
            result: Any = None
            if isinstance(step, Pause):
                holder.engine.wait(_ms_left(step.until))
            elif isinstance(step, Write):
                try:
                    result, _ = holder.engine.write(step.data, _ms_left(step.until))
                except EngineError:
                    if not holder.engine.closed():
                        raise
                    result = 0
            else:
                result = step.work()
            step = run.send(result)
    except StopIteration as done:
        return done.value  # type: ignore[no-any-return]
    finally:
        run.close()


async def drive_async(run: CallRun[T], holder: EngineHolder) -> T:
    """Runs `run` to its end on the running event loop."""
    loop = asyncio.get_running_loop()
    try:
        step = next(run)
        while True:
            result: Any = None
            if isinstance(step, Pause):
                await _pause(loop, holder.engine, step.until)
            elif isinstance(step, Write):
                try:
                    result = await _write(loop, holder.engine, step)
                except EngineError:
                    if not holder.engine.closed():
                        raise
                    result = 0
            else:
                result = await loop.run_in_executor(None, step.work)
            step = run.send(result)
    except StopIteration as done:
        return done.value  # type: ignore[no-any-return]
    finally:
        run.close()


async def _until_ready(
    loop: asyncio.AbstractEventLoop,
    watch: Callable[[int, Callable[[], None]], None],
    unwatch: Callable[[int], object],
    fd: int,
    left: float,
) -> None:
    """Until the loop finds `fd` ready (`watch`: add_reader or add_writer) or
    `left` seconds have passed, whichever comes first."""
    woken = loop.create_future()

    def wake() -> None:
        if not woken.done():
            woken.set_result(None)

    watch(fd, wake)
    timer = loop.call_later(left, wake)
    try:
        await woken
    finally:
        timer.cancel()
        unwatch(fd)


async def _pause(loop: asyncio.AbstractEventLoop, engine: Engine, until: float) -> None:
    if engine.ready_or_arm():
        return
    left = until - time.monotonic()
    if left <= 0:
        return
    try:
        await _until_ready(loop, loop.add_reader, loop.remove_reader, engine.fileno(), left)
    finally:
        engine.clear_notify()


async def write_async(engine: Engine, data: bytes, until: float, *, person: bool = False) -> int:
    """Writes what the terminal takes of `data` before the `time.monotonic()`
    instant `until`, on the running event loop, which it never blocks;
    returns the count written. `person`: a person typed it (the recording
    tells it apart)."""
    return await _write(asyncio.get_running_loop(), engine, Write(data, until), person=person)


async def _write(
    loop: asyncio.AbstractEventLoop, engine: Engine, step: Write, *, person: bool = False
) -> int:
    """Writes without blocking the loop: what the terminal takes now, then
    again each time its input queue has room, until `step.until`."""
    data = memoryview(step.data)
    done = 0
    while True:
        written, _ = engine.write(data[done:], 0, person=person)
        done += written
        left = step.until - time.monotonic()
        if done >= len(data) or left <= 0:
            return done
        fd = engine.write_fileno()
        if fd < 0:
            return done  # closed
        await _until_ready(loop, loop.add_writer, loop.remove_writer, fd, left)
