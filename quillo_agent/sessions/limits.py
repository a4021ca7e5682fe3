"""The limits a shared deployment (the MCP server) puts on sessions and replies."""

from __future__ import annotations

from dataclasses import dataclass

__all__ = ["Limits"]


@dataclass(frozen=True)
class Limits:
    """Each bound with its default.

    - `max_sessions` (8): live sessions at once; one more start is refused.
    - `max_sessions_per_client` (4): live sessions one client may hold, over
      HTTP, where several clients share the server (at most `max_sessions`
      apply in any case); over stdio the one client has `max_sessions`.
    - `max_clients` (16): MCP sessions (clients) an HTTP server holds at once;
      one more is refused with HTTP 503 until one ends.
    - `default_timeout_ms` (10 s): a call's deadline when the caller gives none.
    - `max_timeout_ms` (50 s): the most any call may ask for (larger values
      are lowered to it), below the 60 s request timeout of common MCP clients.
    - `max_chars` (20,000): characters of text returned by one call; a longer
      text keeps its head and tail around `clipped_text.CUT_MARKER`.
    - `max_memory_mb` (1,024): what all sessions hold of their programs'
      output, unread and in their histories, live and kept exited ones
      together (see `SessionManager`): each gets an equal share, so a program
      whose output nobody reads is paused by back-pressure at its share, as
      at a terminal, and nothing is dropped.
    - `max_exited` (8): sessions whose program has exited that are kept, with
      their history, until closed; they do not count against `max_sessions`,
      and beyond this bound the oldest is closed.
    - `max_recording_mb` (64): what one session's recording may take, where
      sessions are recorded; past it the recording stops with a marker
      saying so, and the session goes on.
    """

    max_sessions: int = 8
    max_sessions_per_client: int = 4
    max_clients: int = 16
    default_timeout_ms: int = 10_000
    max_timeout_ms: int = 50_000
    max_chars: int = 20_000
    max_memory_mb: int = 1_024
    max_exited: int = 8
    max_recording_mb: int = 64

    def __post_init__(self) -> None:
        for name in (
            "max_sessions",
            "max_sessions_per_client",
            "max_clients",
            "default_timeout_ms",
            "max_timeout_ms",
            "max_chars",
            "max_memory_mb",
            "max_exited",
            "max_recording_mb",
        ):
            if getattr(self, name) < 1:
                raise ValueError(f"{name} must be at least 1")

    def timeout(self, timeout_ms: int | None) -> int:
        """The deadline a call gets for the `timeout_ms` it asked for."""
        if timeout_ms is None:
            return min(self.default_timeout_ms, self.max_timeout_ms)
        if timeout_ms < 0:
            raise ValueError(f"timeout_ms must not be negative, got {timeout_ms}")
        return min(timeout_ms, self.max_timeout_ms)

