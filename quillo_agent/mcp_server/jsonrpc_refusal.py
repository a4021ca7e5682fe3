"""Why a line from the client is not a message the server takes, and the
answer JSON-RPC 2.0 gives it.

The SDK's reader turns a line into a request, a notification or a response,
or refuses it. A refused line is judged here, once, on the slow path:

- -32700 (parse error): the line is no JSON the SDK reads: cut short, empty,
  nested deeper than its parser goes, or a string with a lone surrogate
  (`\\ud800`, no Unicode text).
- -32600 (invalid request): JSON, but no request: a batch (an array; MCP
  takes one message a line), a value that is no object, `jsonrpc` other than
  "2.0", an id that is neither a string nor an integer (null included, as MCP
  wants), a missing `method` or one that is no string.
- -32602 (invalid params): a request whose `params` is no object.

The answer goes under the request's id. Where the id cannot be told (the
line is cut before it, or the id is of no usable type), it goes under id
null, as JSON-RPC prescribes. A notification (a method and no id) and a
response (a result or an error, no method) are never answered, however
malformed: JSON-RPC answers neither. A batch is answered by an array with one
error for each of its members that is not a notification or a response
(nothing at all if every member is one), as JSON-RPC answers batches.

The SDK takes a message with an id of no usable type (`"id": 1.5`, `null`,
`true`) for a notification and drops the id: `stray_id` catches those, which
a client sent as requests and waits on.
"""

from __future__ import annotations

import json
from dataclasses import dataclass
from typing import Any

import pydantic_core

from ..text.quoted import clipped, quoted

__all__ = [
    "INVALID_PARAMS",
    "INVALID_REQUEST",
    "PARSE_ERROR",
    "Refusal",
    "refusal",
    "request_id",
    "stray_id",
]

PARSE_ERROR = -32700
INVALID_REQUEST = -32600
INVALID_PARAMS = -32602

RequestId = int | str


@dataclass(frozen=True)
class Refusal:
    """A message refused: the error, and the ids it is answered under."""

    code: int
    message: str
    # One id (None: null) for a single message; none when nothing is answered
    # (a notification, a response, a batch of those).
    ids: tuple[RequestId | None, ...]
    batch: bool = False

    def reply(self) -> str | None:
        """The line that answers it (without its line end), or None."""
        if not self.ids:
            return None
        errors = [
            {"jsonrpc": "2.0", "id": i, "error": {"code": self.code, "message": self.message}}
            for i in self.ids
        ]
        return json.dumps(errors if self.batch else errors[0])

    def described(self) -> str:
        """The refusal in one line, for the log: who is answered, and why."""
        if not self.ids:
            who = "a notification or a response: not answered"
        elif self.batch:
            who = "a batch; ids " + ", ".join(clipped(json.dumps(i)) for i in self.ids[:10])
        else:
            who = f"id {clipped(json.dumps(self.ids[0]))}"
        return f"({who}): {self.code} {self.message}"


def refusal(line: str) -> Refusal:
    """What is wrong with `line`, a line the SDK's reader refused."""
    line = line.rstrip("\r\n")  # where the parser stops, it is the line's end
    try:
        message = pydantic_core.from_json(line)
    except ValueError as e:
        return _unparsable(line, str(e))
    return _malformed(message)


def stray_id(line: str) -> Refusal | None:
    """For a line the SDK read as a notification: the refusal of its "id"
    member, which makes it a request the SDK cannot answer; None if it has none."""
    message = pydantic_core.from_json(line)
    if isinstance(message, dict) and "id" in message:
        return _malformed(message)
    return None


def _unparsable(line: str, why: str) -> Refusal:
    error = f"Parse error: {why}"
    try:
        # Python's reader takes what the SDK's does not (a lone surrogate), and
        # so can tell a notification, which is not answered, from a request.
        message = json.loads(line)
    except (ValueError, RecursionError):
        return Refusal(PARSE_ERROR, error, (request_id(line),))
    if isinstance(message, dict):
        return Refusal(PARSE_ERROR, error, _answered(message))
    return Refusal(PARSE_ERROR, error, (None,))


def _usable_id(value: object) -> RequestId | None:
    if isinstance(value, str) or (isinstance(value, int) and not isinstance(value, bool)):
        return value
    return None


def _unanswered(message: dict[str, Any]) -> bool:
    """A notification (a method that is a string, no id) or a response
    (a result or an error, no method): JSON-RPC answers neither."""
    if "id" not in message and isinstance(message.get("method"), str):
        return True
    return "method" not in message and ("result" in message or "error" in message)


def _answered(message: dict[str, Any]) -> tuple[RequestId | None, ...]:
    return () if _unanswered(message) else (_usable_id(message.get("id")),)


def _malformed(message: object) -> Refusal:
    if isinstance(message, list):
        return _batch(message)
    if not isinstance(message, dict):
        return Refusal(
            INVALID_REQUEST,
            f"Invalid Request: a message is a JSON object, not {quoted(message)}",
            (None,),
        )
    code, error = _problem(message)
    return Refusal(code, error, _answered(message))


def _problem(message: dict[str, Any]) -> tuple[int, str]:
    """The first thing wrong with `message`, in the order a reader meets them."""
    if "id" in message and _usable_id(message["id"]) is None:
        got = quoted(message["id"])
        return INVALID_REQUEST, f"Invalid Request: id must be a string or an integer (got {got})"
    if message.get("jsonrpc") != "2.0":
        got = f"got {quoted(message['jsonrpc'])}" if "jsonrpc" in message else "it is missing"
        return INVALID_REQUEST, f'Invalid Request: jsonrpc must be "2.0" ({got})'
    if "method" not in message:
        if "result" in message or "error" in message:
            return INVALID_REQUEST, "Invalid Request: a response the server cannot read"
        return INVALID_REQUEST, "Invalid Request: method is missing"
    if not isinstance(message["method"], str):
        got = quoted(message["method"])
        return INVALID_REQUEST, f"Invalid Request: method must be a string (got {got})"
    params = message.get("params")
    if params is not None and not isinstance(params, dict):
        got = quoted(params)
        return INVALID_PARAMS, f"Invalid params: params must be an object (got {got})"
    return INVALID_REQUEST, "Invalid Request: not a JSON-RPC 2.0 message the server reads"


def _batch(members: list[Any]) -> Refusal:
    if not members:
        return Refusal(INVALID_REQUEST, "Invalid Request: an empty batch", (None,))
    ids = tuple(
        i
        for member in members
        for i in (_answered(member) if isinstance(member, dict) else (None,))
    )
    return Refusal(
        INVALID_REQUEST,
        "Invalid Request: batches are not supported; send each message on a line of its own",
        ids,
        batch=True,
    )


def request_id(head: str) -> RequestId | None:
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
                return _usable_id(value)
            at = _after_space(head, at)
            if not head.startswith(",", at):
                return None
            at += 1
    except (ValueError, RecursionError):
        return None


def _after_space(text: str, at: int) -> int:
    while at < len(text) and text[at] in " \t\r\n":
        at += 1
    return at
