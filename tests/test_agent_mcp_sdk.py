"""The MCP SDK's private attributes quillo-mcp reaches for (`mcp_sdk`) are
there, with the shape used: a new SDK that moves one fails here, by name,
not in a client's session."""

from __future__ import annotations

import contextlib
from typing import Any

import anyio
import pytest

pytest.importorskip("mcp", reason="the mcp extra (in requirements-dev.txt)")
from mcp import Client  # noqa: E402
from mcp.server.connection import Connection  # noqa: E402
from mcp.server.lowlevel.server import Server  # noqa: E402
from mcp.server.mcpserver import Context, MCPServer  # noqa: E402
from mcp.server.streamable_http import StreamableHTTPServerTransport  # noqa: E402

from quillo_agent.mcp_server import sdk as mcp_sdk  # noqa: E402


def test_the_protocol_server_under_an_mcpserver():
    server = MCPServer("probe")
    lowlevel = mcp_sdk.lowlevel_server(server)
    assert isinstance(lowlevel, Server)
    # What mcp_stdio uses of it.
    assert callable(lowlevel.run) and callable(lowlevel.create_initialization_options)
    assert lowlevel.create_initialization_options().server_name == "probe"


def test_the_connection_of_a_request():
    server = MCPServer("probe")
    seen: list[Any] = []

    @server.tool()
    async def connection(ctx: Context[Any, Any]) -> str:
        found = mcp_sdk.request_connection(ctx)
        seen.append(found)
        return type(found).__name__

    async def main() -> None:
        async with Client(server) as client:
            result = await client.call_tool("connection", {})
            assert not result.is_error, result

    anyio.run(main)
    (found,) = seen
    # What mcp_http.Clients uses of it.
    assert isinstance(found, Connection)
    assert isinstance(found.exit_stack, contextlib.AsyncExitStack)
    assert hasattr(found, "session_id")


def test_the_transports_of_the_http_sessions():
    server = MCPServer("probe")
    server.streamable_http_app()
    transports = mcp_sdk.http_transports(server)
    assert transports == {}
    # What mcp_http.grace_renewer uses of each: the idle scope, None until it serves.
    transport = StreamableHTTPServerTransport("an-id", idle_timeout=5.0)
    assert hasattr(transport, "idle_scope") and transport.idle_scope is None


@pytest.mark.parametrize(
    "reach, attribute",
    [
        (lambda: mcp_sdk.lowlevel_server(object()), "_lowlevel_server"),
        (lambda: mcp_sdk.http_transports(type("S", (), {"session_manager": object()})()),
         "_server_instances"),
    ],
    ids=["lowlevel-server", "http-transports"],
)
def test_a_missing_attribute_is_an_error_that_says_what_needs_it(reach, attribute):
    with pytest.raises(RuntimeError, match="this version of the mcp SDK") as refused:
        reach()
    assert attribute in str(refused.value)
