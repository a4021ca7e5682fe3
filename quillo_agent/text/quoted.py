"""A value the caller sent, quoted into an error message within a bound.

An error names the value it refuses (a session id, an argument, a name) so
that the caller sees which one; but the value is whatever the caller sent, a
megabyte as well as two characters, and an error that repeats it in full is
as long as the mistake. `quoted` shows at most `MAX_QUOTED_CHARS` characters
of the value's repr and, when it cuts, how long the value was; `clipped` does
the same for text shown as it is (an id in a prefix such as "send to s1", or
a whole message within a larger bound).
"""

from __future__ import annotations

__all__ = ["MAX_QUOTED_CHARS", "clipped", "quoted"]

# Enough to recognise any id, name or path a person would type; a value
# longer than this is a mistake whose length is the interesting part.
MAX_QUOTED_CHARS = 200


def quoted(value: object) -> str:
    """repr(value), cut after MAX_QUOTED_CHARS characters with its length said."""
    if isinstance(value, str):
        # Only the part shown is turned into its repr: a long string costs nothing more.
        text = repr(value[: MAX_QUOTED_CHARS + 1])
        if len(value) <= MAX_QUOTED_CHARS and len(text) <= MAX_QUOTED_CHARS:
            return text
        return f"{text[:MAX_QUOTED_CHARS]}... ({len(value):,} characters)"
    return clipped(repr(value))


def clipped(text: str, limit: int = MAX_QUOTED_CHARS) -> str:
    """`text` itself, cut after `limit` characters with its length said."""
    if len(text) <= limit:
        return text
    return f"{text[:limit]}... ({len(text):,} characters)"
