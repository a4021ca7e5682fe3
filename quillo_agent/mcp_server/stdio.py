"""quillo-mcp's standard input and output, read and written on the event loop.

The SDK's stdio transport reads and writes the process's standard streams
through worker threads (anyio's `wrap_file`): every message crosses threads
several times, a millisecond or more per tool call on a small machine. Here
they are asyncio pipes on private duplicates of descriptors 0 and 1. While
they serve, descriptor 0 reads /dev/null and 1 writes to standard error, as
the SDK's own transport arranges, so nothing else in the process can corrupt
the wire; both are restored when the server ends.

Each line is read into a message as the SDK's transport reads it (its own
JSON-RPC model, one parse). A line that is no message the server takes is
answered with its JSON-RPC error (-32700, -32600 or -32602) under its id,
or under id null where the id cannot be told, and logged in one line on
standard error; a malformed notification or response is logged and not
answered (see `jsonrpc_refusal`). The SDK's transport drops such a line
without a word, and a client waits for an answer until its own timeout.

A message (one line of JSON) may be at most `MAX_MESSAGE_BYTES`; a longer
line is read to its end without being kept and refused with a JSON-RPC error
(`MESSAGE_TOO_LONG`), so the client is not left waiting for an answer, and the
server goes on.
"""

from __future__ import annotations

import asyncio
import contextlib
import logging
import os
from collections.abc import AsyncIterator
from typing import Any

import anyio
from anyio.streams.memory import MemoryObjectReceiveStream, MemoryObjectSendStream
from mcp.server.mcpserver import MCPServer
from mcp.shared.message import SessionMessage
from mcp_types import JSONRPCNotification, jsonrpc_message_adapter

from .jsonrpc_refusal import INVALID_REQUEST, Refusal, refusal, stray_id
from .sdk import lowlevel_server
from .jsonrpc_refusal import request_id as _request_id

__all__ = ["MAX_MESSAGE_BYTES", "MESSAGE_TOO_LONG", "serve_stdio"]

# The longest message a client may send: far above any tool call (an input of
# several megabytes), a bound on what one line can make the server hold.
MAX_MESSAGE_BYTES = 16 * 1024 * 1024

# JSON-RPC's "Invalid Request": the answer to a message over the bound.
MESSAGE_TOO_LONG = INVALID_REQUEST

# How much of a refused message is kept to find the request's id in.
_ID_SEARCH_BYTES = 64 * 1024

_log = logging.getLogger(__name__)


class _Writer:
    """The server's messages, written to standard output on the event loop."""

    def __init__(self, writer: asyncio.StreamWriter) -> None:
        self._writer = writer

    async def write(self, text: str) -> None:
        self._writer.write(text.encode("utf-8"))

    async def flush(self) -> None:
        await self._writer.drain()

    async def refuse(self, refused: Refusal) -> None:
        """Answers a refused message, if JSON-RPC answers it at all."""
        reply = refused.reply()
        if reply is not None:
            await self.write(reply + "\n")
            await self.flush()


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
        refused = Refusal(
            MESSAGE_TOO_LONG,
            f"message longer than {MAX_MESSAGE_BYTES} bytes",
            (_request_id(head.decode("utf-8", "replace")),),
        )
        _log.warning("refused a message longer than %d bytes %s", MAX_MESSAGE_BYTES,
                     refused.described())
        await self._writer.refuse(refused)

    async def _skip_line(self) -> None:
        while True:
            try:
                await self._reader.readuntil(b"\n")
                return
            except asyncio.LimitOverrunError as e:
                await self._reader.readexactly(e.consumed)
            except asyncio.IncompleteReadError:
                return


async def _read(
    lines: _Lines, writer: _Writer, to_server: MemoryObjectSendStream[SessionMessage | Exception]
) -> None:
    """Each line to the server as a message, or answered here as the error it is."""
    async with to_server:
        async for line in lines:
            try:
                message = jsonrpc_message_adapter.validate_json(line, by_name=False)
            except Exception:
                refused: Refusal | None = refusal(line)
            else:
                refused = stray_id(line) if isinstance(message, JSONRPCNotification) else None
            if refused is None:
                await to_server.send(SessionMessage(message))
            else:
                _log.warning("refused a malformed message %s", refused.described())
                await writer.refuse(refused)


async def _write(from_server: MemoryObjectReceiveStream[SessionMessage], writer: _Writer) -> None:
    async with from_server:
        async for session_message in from_server:
            text = session_message.message.model_dump_json(by_alias=True, exclude_unset=True)
            await writer.write(text + "\n")
            await writer.flush()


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


async def serve_stdio(server: MCPServer[Any]) -> None:
    """Runs the SDK's server `server` (an `MCPServer`) over standard input and output."""
    lowlevel = lowlevel_server(server)
    async with _pipes() as (lines, writer):
        # As the SDK's stdio transport: no buffer, so a line is read only once
        # the server has taken the one before.
        to_server, from_client = anyio.create_memory_object_stream[SessionMessage | Exception](0)
        to_client, from_server = anyio.create_memory_object_stream[SessionMessage](0)
        async with anyio.create_task_group() as tasks:
            tasks.start_soon(_read, lines, writer, to_server)
            tasks.start_soon(_write, from_server, writer)
            await lowlevel.run(from_client, to_client, lowlevel.create_initialization_options())
