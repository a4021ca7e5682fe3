"""The watch page of `quillo-mcp --http`: a person watches every session,
takes a session's keyboard over and hands it back (see docs/mcp-server.md)."""
