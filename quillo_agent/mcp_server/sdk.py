"""The MCP SDK's private attributes that quillo-mcp needs, in one place.

Each is reached for because (mcp 2.3) the SDK gives no public way to what
quillo-mcp needs, and each is checked for the shape used: a changed SDK is
a `RuntimeError` naming what is missing, never a wrong object used.
`tests/test_agent_mcp_sdk.py` looks at every one against the installed SDK.

- `lowlevel_server`: `MCPServer._lowlevel_server`, the protocol server that
  `mcp_stdio` runs over its own pipes (the SDK's own in-memory transport
  reaches for it the same way).
- `request_connection`: `ServerSession._connection`, the client's
  `Connection`, whose documented `exit_stack` closes an HTTP client's
  sessions when its MCP session ends (`mcp_http.Clients`).
- `http_transports`: `StreamableHTTPSessionManager._server_instances`, each
  MCP session's transport by id, whose documented `idle_scope` carries the
  grace of a client the server refused (`mcp_http.grace_renewer`).
"""

from __future__ import annotations

from typing import Any

from mcp.server.connection import Connection
from mcp.server.lowlevel.server import Server
from mcp.server.mcpserver import Context, MCPServer
from mcp.server.streamable_http import StreamableHTTPServerTransport

__all__ = ["http_transports", "lowlevel_server", "request_connection"]


def lowlevel_server(server: MCPServer[Any]) -> Server[Any]:
    """The protocol server under `server`."""
    lowlevel = getattr(server, "_lowlevel_server", None)
    if not isinstance(lowlevel, Server):
        raise RuntimeError(
            "this version of the mcp SDK keeps no protocol server in MCPServer._lowlevel_server, "
            "which quillo-mcp needs to serve stdio"
        )
    return lowlevel


def request_connection(ctx: Context[Any, Any]) -> Connection:
    """The connection of the client whose request `ctx` is."""
    connection = getattr(ctx.request_context.session, "_connection", None)
    if not isinstance(connection, Connection):
        raise RuntimeError(
            "this version of the mcp SDK keeps no Connection in ServerSession._connection, "
            "which quillo-mcp --http needs to tell its clients apart"
        )
    return connection


def http_transports(server: MCPServer[Any]) -> dict[str, StreamableHTTPServerTransport]:
    """Each MCP session's Streamable HTTP transport, by session id, as the
    server's session manager holds them (live: it changes as sessions come
    and go). Call it once `server.streamable_http_app()` has made the manager."""
    transports = getattr(server.session_manager, "_server_instances", None)
    if not isinstance(transports, dict):
        raise RuntimeError(
            "this version of the mcp SDK keeps no transports in "
            "StreamableHTTPSessionManager._server_instances, which quillo-mcp --http needs to "
            "keep a refused client's sessions"
        )
    return transports
