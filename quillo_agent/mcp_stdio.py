"""quillo-mcp's standard input and output, read and written on the event loop.

The SDK's stdio transport reads and writes the process's standard streams
through worker threads (anyio's `wrap_file`): every message crosses threads
several times, a millisecond or more per tool call on a small machine. Its
`stdio_server` takes any async line source and writer instead; these are
asyncio pipes on private duplicates of descriptors 0 and 1. While they serve,
descriptor 0 reads /dev/null and 1 writes to standard error, as the SDK's own
transport arranges, so nothing else in the process can corrupt the wire; both
are restored when the server ends.

A message (one line of JSON) may be at most `MAX_MESSAGE_BYTES`; a longer
line is read to its end without being kept and refused with a JSON-RPC error
(`MESSAGE_TOO_LONG`), so the client is not left waiting for an answer, and the
server goes on.
"""

from __future__ import annotations

import asyncio
import contextlib
import json
import logging
import os
from collections.abc import AsyncIterator
from typing import Any

from mcp.server.stdio import stdio_server

__all__ = ["MAX_MESSAGE_BYTES", "MESSAGE_TOO_LONG", "serve_stdio"]

# The longest message a client may send: far above any tool call (an input of
# several megabytes), a bound on what one line can make the server hold.
MAX_MESSAGE_BYTES = 16 * 1024 * 1024

# JSON-RPC's "Invalid Request": the answer to a message over the bound.
MESSAGE_TOO_LONG = -32600

# How much of a refused message is kept to find the request's id in.
_ID_SEARCH_BYTES = 64 * 1024

_log = logging.getLogger(__name__)


class _Lines:
    """The client's messages: lines of standard input, read on the event loop.

    A line over the bound is answered on `writer` with an error instead.
    """

    def __init__(self, reader: asyncio.StreamReader, writer: _Writer) -> None:
        self._reader = reader
        self._writer = writer

    def __aiter__(self) -> _Lines:
        return self

    async def __anext__(self) -> str:
        while True:
            try:
                line = await self._reader.readuntil(b"\n")
            except asyncio.IncompleteReadError as end:
                if not end.partial:
                    raise StopAsyncIteration from None
                line = end.partial
            except asyncio.LimitOverrunError as over:
                await self._refuse_line(over.consumed)
                continue
            return line.decode("utf-8", "replace")

    async def _refuse_line(self, consumed: int) -> None:
        head = await self._reader.readexactly(min(consumed, _ID_SEARCH_BYTES))
        await self._skip_line()
        request_id = _request_id(head.decode("utf-8", "replace"))
        _log.warning("refused a message longer than %d bytes (id %s)", MAX_MESSAGE_BYTES,
                     json.dumps(request_id))
        error = {"code": MESSAGE_TOO_LONG,
                 "message": f"message longer than {MAX_MESSAGE_BYTES} bytes"}
        await self._writer.write(json.dumps({"jsonrpc": "2.0", "id": request_id,
                                             "error": error}) + "\n")
        await self._writer.flush()

    async def _skip_line(self) -> None:
        while True:
            try:
                await self._reader.readuntil(b"\n")
                return
            except asyncio.LimitOverrunError as e:
                await self._reader.readexactly(e.consumed)
            except asyncio.IncompleteReadError:
                return


def _request_id(head: str) -> int | str | None:
    """The top-level "id" of the JSON object that `head` begins, if it lies in `head`.

    The members are decoded in order up to the first one cut off by the end of
    `head` (a request's long member is its params, which clients write after its
    id); None when the id is not among them, as JSON-RPC answers a request whose
    id cannot be told.
    """
    decoder = json.JSONDecoder()
    at = _after_space(head, 0)
    if not head.startswith("{", at):
        return None
    at += 1
    try:
        while True:
            key, at = decoder.raw_decode(head, _after_space(head, at))
            at = _after_space(head, at)
            if not isinstance(key, str):
                return None
            if not head.startswith(":", at):
                return None
            value, at = decoder.raw_decode(head, _after_space(head, at + 1))
            if at >= len(head):
                return None  # a number or literal may go on past the head
            if key == "id":
                return value if isinstance(value, (int, str)) and not isinstance(value, bool) else None
            at = _after_space(head, at)
            if not head.startswith(",", at):
                return None
            at += 1
    except ValueError:
        return None


def _after_space(text: str, at: int) -> int:
    while at < len(text) and text[at] in " \t\r\n":
        at += 1
    return at


class _Writer:
    """The server's messages, written to standard output on the event loop."""

    def __init__(self, writer: asyncio.StreamWriter) -> None:
        self._writer = writer

    async def write(self, text: str) -> None:
        self._writer.write(text.encode("utf-8"))

    async def flush(self) -> None:
        await self._writer.drain()


@contextlib.contextmanager
def _claimed(fd: int, stand_in: int) -> Any:
    """A private duplicate of `fd`, with `fd` pointing at `stand_in` meanwhile."""
    private = os.dup(fd)
    os.set_inheritable(private, False)
    saved = os.dup(fd)
    try:
        os.dup2(stand_in, fd)
        yield private
    finally:
        os.dup2(saved, fd)
        os.close(saved)


@contextlib.asynccontextmanager
async def _pipes() -> AsyncIterator[tuple[_Lines, _Writer]]:
    loop = asyncio.get_running_loop()
    devnull = os.open(os.devnull, os.O_RDONLY | os.O_CLOEXEC)
    try:
        with _claimed(0, devnull) as stdin_fd, _claimed(1, 2) as stdout_fd:
            reader = asyncio.StreamReader(limit=MAX_MESSAGE_BYTES)
            read_transport, _ = await loop.connect_read_pipe(
                lambda: asyncio.StreamReaderProtocol(reader), os.fdopen(stdin_fd, "rb", 0)
            )
            write_transport, protocol = await loop.connect_write_pipe(
                asyncio.streams.FlowControlMixin, os.fdopen(stdout_fd, "wb", 0)
            )
            writer = asyncio.StreamWriter(write_transport, protocol, None, loop)
            try:
                out = _Writer(writer)
                yield _Lines(reader, out), out
            finally:
                read_transport.close()
                write_transport.close()
    finally:
        os.close(devnull)


async def serve_stdio(server: Any) -> None:
    """Runs the SDK's server `server` (an `MCPServer`) over standard input and output."""
    lowlevel = server._lowlevel_server
    async with _pipes() as (lines, writer):
        async with stdio_server(stdin=lines, stdout=writer) as (read_stream, write_stream):  # type: ignore[arg-type]
            await lowlevel.run(read_stream, write_stream, lowlevel.create_initialization_options())
