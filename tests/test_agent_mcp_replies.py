"""quillo-mcp's replies as a model reads them, through the SDK's client over
stdio: the text content is the program's text as printed, then one status
line; a start says which profile the session got; a cut reply says how much
the history has lost; the history tool pages by lines and searches; every
field and argument of every schema has a description; the hints are the
ones docs/mcp-server.md states."""

from __future__ import annotations

import re
from pathlib import Path

import pytest

import dataclasses

from agent_calls import build_debuggee, call, error, run
from quillo_agent.sessions.profiles import SHELL_PS1
from quillo_agent.sessions.reply import Reply, Status

pytest.importorskip("mcp", reason="the mcp extra (in requirements-dev.txt)")
from test_agent_mcp import SERVER, client  # noqa: E402

pytestmark = pytest.mark.skipif(SERVER is None, reason="quillo-mcp is not installed beside python")

DOCS = Path(__file__).resolve().parent.parent / "docs" / "mcp-server.md"


async def text_and_fields(c, tool: str, **arguments) -> tuple[str, dict]:
    """The reply's text content and its structured content."""
    result = await c.call_tool(tool, arguments)
    assert not result.is_error, result.content
    (content,) = result.content
    return content.text, result.structured_content


def with_line(text: str, status: str) -> str:
    """`text` as printed, then `status` on a line of its own."""
    return text + ("" if not text or text.endswith("\n") else "\n") + status


def test_the_reply_models_hold_every_field_of_reply_and_status():
    from quillo_agent.mcp_server.replies import CallReply, StartReply, StatusReply

    reply = [f.name for f in dataclasses.fields(Reply)]
    assert list(CallReply.model_fields) == ["session", *reply, "history_lost_chars"]
    assert list(StartReply.model_fields) == ["session", *reply, "history_lost_chars", "profile"]
    assert list(StatusReply.model_fields) == ["session", *(f.name for f in dataclasses.fields(Status))]


def test_a_field_without_a_description_is_refused_when_the_models_are_made():
    from quillo_agent.mcp_server.replies import _fields_of

    @dataclasses.dataclass
    class Undescribed:
        text: str

    with pytest.raises(TypeError, match="Undescribed.text needs a description"):
        _fields_of(Undescribed)


def _reply(**fields) -> Reply:
    return Reply(**{"text": "", "ready": False, "exited": False, "timed_out": False,
                    "elapsed_ms": 1.0, **fields})


# (the reply, the history's loss, the notes before the rest, the status line)
LINES = [
    pytest.param(_reply(ready=True, waiting_program="gdb"), 0, (),
                 "ready: waiting for input in gdb", id="ready"),
    pytest.param(_reply(ready=True), 0, (), "ready", id="ready-unnamed"),
    pytest.param(_reply(timed_out=True), 0, (),
                 "timed out after 2.5 s: not ready; read to wait longer, interrupt to stop it",
                 id="timed-out"),
    pytest.param(_reply(exited=True, cut_chars=5), 0, (),
                 "exited; 5 characters cut from the middle; see history", id="exited-cut"),
    pytest.param(_reply(interrupted=True, unwritten_bytes=4096), 0, (),
                 "interrupted: an interrupt or a close ended this call; 4,096 bytes of a line "
                 "not written", id="interrupted"),
    pytest.param(_reply(), 0, (), "not ready", id="not-ready"),
    pytest.param(_reply(ready=True, unsent_lines=1), 0, ("profile sh",),
                 "ready; profile sh; 1 line not sent", id="noted"),
    pytest.param(_reply(ready=True, cut_chars=12_345), 1_234_567, (),
                 "ready; 12,345 characters cut from the middle; the history has lost the oldest "
                 "1,234,567 characters of output", id="cut-history-lost"),
]


@pytest.mark.parametrize("reply, lost, notes, line", LINES)
def test_the_status_line_says_the_state_then_what_applies(reply, lost, notes, line):
    from quillo_agent.mcp_server.replies import status_line

    assert status_line(reply, 2_500, lost, notes) == line


def test_a_backtrace_reaches_the_model_as_printed_with_its_status_line(tmp_path):
    debuggee = build_debuggee(tmp_path)

    async def main() -> None:
        async with client() as c:
            sid = (await call(c, "start", argv=["gdb", "-q", debuggee.name],
                              cwd=str(debuggee.parent), timeout_ms=30_000))["session"]
            await call(c, "send", session=sid, input="break square")
            await call(c, "send", session=sid, input="run", timeout_ms=30_000)
            text, fields = await text_and_fields(c, "send", session=sid, input="bt")
            # Real newlines, not JSON's escapes: the frames are lines of their own.
            assert re.search(r"^#0  square \(x=7\) at spin\.c:\d+\n#1  .*main \(\) at spin\.c",
                             text, re.M), text
            assert "\\n" not in text and '"text"' not in text, text
            assert text == fields["text"] + "\n[ready: waiting for input in gdb]", text
            # A source line keeps its tab.
            text, _ = await text_and_fields(c, "send", session=sid, input="list square")
            assert re.search(r"^\d+\tint square\(int x\)", text, re.M), text

    run(main())


# (what is sent, its deadline, the status line of its reply): the shell
# profile, so the text ends at a known prompt.
STATUS_LINES = [
    pytest.param("echo hi", None, r"\[ready: waiting for input in (sh|dash)\]", id="ready"),
    pytest.param("sleep 5", 300,
                 r"\[timed out after 0\.3 s: not ready; read to wait longer, interrupt to stop it\]",
                 id="timed-out"),
    pytest.param("sleep 5\necho two\necho three", 300,
                 r"\[timed out after 0\.3 s: not ready; read to wait longer, interrupt to stop "
                 r"it; 2 lines not sent\]", id="lines-not-sent"),
    pytest.param("exit 3", None, r"\[exited\]", id="exited"),
]


@pytest.mark.parametrize("input, timeout_ms, line", STATUS_LINES)
def test_a_reply_ends_with_one_status_line(input, timeout_ms, line):
    async def main() -> None:
        async with client() as c:
            sid = (await call(c, "start", profile="sh"))["session"]
            arguments = {"timeout_ms": timeout_ms} if timeout_ms is not None else {}
            text, fields = await text_and_fields(c, "send", session=sid, input=input, **arguments)
            status = text.rpartition("\n")[2]
            assert re.fullmatch(line, status), text
            # Before it, the program's text exactly.
            assert text == with_line(fields["text"], status), (text, fields["text"])

    run(main())


def test_a_read_that_does_not_wait_and_a_status_say_so():
    async def main() -> None:
        async with client() as c:
            sid = (await call(c, "start", profile="sh"))["session"]
            assert (await call(c, "send", session=sid, input="sleep 5", timeout_ms=200))["timed_out"]
            text, fields = await text_and_fields(c, "read", session=sid, wait=False)
            assert text.endswith("[not ready]") and not fields["ready"], text
            text, fields = await text_and_fields(c, "status", session=sid)
            assert fields["busy"] is False and fields["state"] in ("blocked", "running"), fields
            assert text.startswith(f"[{fields['state']}: ") and text.endswith("]"), text
            text, _ = await text_and_fields(c, "list")
            assert text.startswith(f"{sid}  sh -i  (sh; alive)\n[1 session, 1 live of at most"), text
            text, _ = await text_and_fields(c, "close", session=sid)
            assert text == f"[closed {sid}]"

    run(main())


# (start's arguments, the profile the session gets): the one asked for, the
# one of a program the profiles know, or none.
PROFILES_GIVEN = [
    pytest.param({"argv": ["python3"]}, "python", id="python3-argv"),
    pytest.param({"argv": ["python3", "-q"]}, "python", id="python3-quiet"),
    pytest.param({"profile": "sh"}, "sh", id="asked"),
    pytest.param({"argv": ["bc", "-q"], "markers": []}, None, id="unknown-program"),
    pytest.param({"argv": ["python3"], "markers": [">>> "]}, None, id="own-markers"),
]


@pytest.mark.parametrize("arguments, profile", PROFILES_GIVEN)
def test_start_says_which_profile_the_session_got(arguments, profile):
    async def main() -> None:
        async with client() as c:
            text, fields = await text_and_fields(c, "start", **arguments)
            assert fields["profile"] == profile and fields["ready"], fields
            note = f"profile {profile}" if profile else "no profile"
            assert text.endswith(f"; {note}]"), text
            (listed,) = (await call(c, "list"))["sessions"]
            assert listed["profile"] == profile

    run(main())


def test_a_pep8_class_runs_in_the_profile_python3_gets():
    # Blank lines between methods, as in a file: at the REPL they would end
    # the class early; the profile leaves them out.
    source = (
        "class Stack:\n"
        "    def __init__(self):\n"
        "        self.items = []\n"
        "\n"
        "    def push(self, item):\n"
        "        self.items.append(item)\n"
        "        return self\n"
        "\n"
        "    def top(self):\n"
        "        return self.items[-1]\n"
        "\n"
        "\n"
        "print(Stack().push(41).push(42).top())\n"
    )

    async def main() -> None:
        async with client() as c:
            start = await call(c, "start", argv=["python3"])
            assert start["profile"] == "python", start
            text, fields = await text_and_fields(c, "send", session=start["session"], input=source)
            assert fields["ready"] and fields["unsent_lines"] == 0, fields
            assert "Error" not in fields["text"] and "42\n>>> " in fields["text"], fields["text"]
            assert text.endswith(">>> \n[ready: waiting for input in python3]"), text

    run(main())


# (lines printed, whether the history has lost output by the reply's end):
# a reply over --max-chars says how many characters it cut, and what the
# history holds of them.
CUTS = [
    pytest.param(1_000, False, id="history-holds-it"),
    pytest.param(800_000, True, id="5-MB-history-lost"),  # 5.3 MB, beyond the history's 4 MiB
]


@pytest.mark.parametrize("lines, lost", CUTS)
def test_a_cut_reply_says_how_much_the_history_lost(lines, lost):
    async def main() -> None:
        async with client("--max-chars", "1000") as c:
            sid = (await call(c, "start", profile="sh"))["session"]
            text, fields = await text_and_fields(c, "send", session=sid, input=f"seq 1 {lines}",
                                                 timeout_ms=50_000)
            assert fields["ready"] and fields["cut_chars"] > 0, {**fields, "text": None}
            cut = f"{fields['cut_chars']:,} characters cut"
            assert f"[... {cut} here ...]" in text and "whole text" not in text, text
            status = text.rpartition("\n")[2]
            page = await call(c, "history", session=sid)
            if lost:
                gone = fields["history_lost_chars"]
                assert gone > 0 and page["lost_chars"] >= gone, (gone, page["lost_chars"])
                assert status.endswith(
                    f"; {cut} from the middle; the history has lost the oldest {gone:,} characters "
                    "of output]"), status
            else:
                assert fields["history_lost_chars"] == 0 and page["lost_chars"] == 0
                assert status.endswith(f"; {cut} from the middle; see history]"), status
            # The line "2" is in the history, unless the history lost it.
            found = await call(c, "history", session=sid, search="^2$")
            assert found["matches"] == (0 if lost else 1), found

    run(main())


PRINTED = "alpha one\nbeta two\ngamma three\ndelta four\nepsilon five\nzeta six"
# (the history's arguments beside the session, with {N} standing for the
# number of the line "alpha one", and the text of the page): a search, with
# context, within a range, and a range of lines.
HISTORY_PAGES = [
    pytest.param({"search": "^(beta|delta)"}, "{1}:beta two\n--\n{3}:delta four", 2,
                 id="search"),
    pytest.param({"search": "^delta", "context": 1},
                 "{2}-gamma three\n{3}:delta four\n{4}-epsilon five", 1, id="search-with-context"),
    pytest.param({"search": "(?i)^(ALPHA|ZETA)", "first_line": "{0}", "last_line": "{4}"},
                 "{0}:alpha one", 1, id="search-in-a-range"),
    pytest.param({"first_line": "{1}", "last_line": "{2}"}, "beta two\ngamma three", None,
                 id="range"),
]


def _numbered(value, base: int):
    if isinstance(value, str):
        return value.format(*(base + i for i in range(6)))
    return value


@pytest.mark.parametrize("arguments, page, matches", HISTORY_PAGES)
def test_history_finds_lines_by_search_and_by_range(arguments, page, matches):
    async def main() -> None:
        async with client() as c:
            sid = (await call(c, "start", profile="sh"))["session"]
            # After a line end: the prompt before the command is the start of its line.
            printed = PRINTED.replace("\n", "\\n")
            await call(c, "send", session=sid, input=f"printf '\\n{printed}\\n'")
            found = await call(c, "history", session=sid, search="^alpha one$")
            assert found["matches"] == 1, found
            base = int(found["text"].split(":")[0])
            given = {k: int(_numbered(v, base)) if k.endswith("_line") else v
                     for k, v in arguments.items()}
            text, fields = await text_and_fields(c, "history", session=sid, **given)
            assert fields["text"] == _numbered(page, base), fields
            assert fields["matches"] == matches and fields["lost_chars"] == 0, fields
            assert fields["lines"] == base + 6 and fields["text"].count("\n") < 6, fields
            assert text.startswith(fields["text"] + "\n[") and "of " in text, text

    run(main())


# (the history's arguments, what its error says)
HISTORY_ERRORS = [
    pytest.param({"search": "("}, "search: bad regular expression '(': missing ), unterminated",
                 id="bad-pattern"),
    pytest.param({"start": 5, "first_line": 1}, "start pages by characters", id="start-and-lines"),
    pytest.param({"context": 2}, "context goes with search", id="context-alone"),
    pytest.param({"first_line": 10_000}, "first_line 10000 is beyond the history's", id="beyond"),
    pytest.param({"first_line": 3, "last_line": 2}, "last_line 2 is before first_line 3",
                 id="backwards"),
    pytest.param({"search": "x", "context": 21}, "context: Input should be less than or equal to 20",
                 id="context-beyond-its-bound"),
]


@pytest.mark.parametrize("arguments, says", HISTORY_ERRORS)
def test_a_bad_history_request_is_a_tool_error_naming_it(arguments, says):
    async def main() -> None:
        async with client() as c:
            sid = (await call(c, "start", profile="sh"))["session"]
            await call(c, "send", session=sid, input="seq 1 5")
            message = await error(c, "history", session=sid, **arguments)
            assert says in message, message
            # The session is still there.
            assert (await call(c, "send", session=sid, input="echo ok"))["text"] == f"ok\n{SHELL_PS1}"

    run(main())


def test_a_search_returns_at_most_its_bound_of_matches_and_counts_them_all():
    from quillo_agent.text.history_text import MAX_HISTORY_MATCHES

    async def main() -> None:
        async with client() as c:
            sid = (await call(c, "start", profile="sh"))["session"]
            count = MAX_HISTORY_MATCHES + 5
            await call(c, "send", session=sid, input=f"seq 1 {count} | sed 's/^/hit /'")
            found = await call(c, "history", session=sid, search=r"hit \d+$")
            assert found["matches"] == count, found["matches"]
            shown = found["text"].split("\n")
            assert len(shown) == MAX_HISTORY_MATCHES and shown[-1].endswith(
                f":hit {MAX_HISTORY_MATCHES}"), shown[-3:]
            rest = await call(c, "history", session=sid, search=r"hit \d+$",
                              first_line=found["next_line"])
            assert rest["text"].split("\n")[0].endswith(f":hit {MAX_HISTORY_MATCHES + 1}")
            assert rest["matches"] == 5 and rest["next_line"] is None, rest

    run(main())


def _undescribed(schema: dict, where: str, defs: dict) -> tuple[list[str], int]:
    """(the fields of `schema` without a description, how many fields it has),
    nested objects, items and $defs included."""
    missing, seen = [], 0
    for name, field in schema.get("properties", {}).items():
        seen += 1
        if not field.get("description"):
            missing.append(f"{where}.{name}")
        for nested in [field, field.get("items", {}), *field.get("anyOf", [])]:
            ref = nested.get("$ref") or nested.get("items", {}).get("$ref")
            if ref:
                target = ref.rsplit("/", 1)[1]
                more, count = _undescribed(defs[target], f"{where}.{name}", defs)
                missing += more
                seen += count
    return missing, seen


def test_every_field_and_argument_of_every_schema_has_a_description():
    async def main() -> None:
        async with client() as c:
            tools = (await c.list_tools()).tools
        missing, seen = [], 0
        for tool in tools:
            assert tool.description, tool.name
            for kind, schema in (("input", tool.input_schema), ("output", tool.output_schema)):
                assert schema is not None, (tool.name, kind)
                more, count = _undescribed(schema, f"{tool.name}.{kind}", schema.get("$defs", {}))
                missing += more
                seen += count
        assert missing == []
        # The walk saw the fields (each tool has an output schema; list's nests one).
        assert seen >= 100, seen

    run(main())


def documented_hints() -> dict[str, tuple[bool, bool, bool, bool]]:
    """docs/mcp-server.md's table of hints: tool(s) | read-only | destructive |
    idempotent | open-world."""
    yes = {"yes": True, "no": False}
    hints = {}
    for row in re.findall(r"^\| ([`\w, ]+) \| (yes|no) \| (yes|no) \| (yes|no) \| (yes|no) \|$",
                          DOCS.read_text(), re.M):
        for tool in re.findall(r"`(\w+)`", row[0]):
            hints[tool] = tuple(yes[v] for v in row[1:])
    return hints


def test_the_hints_are_the_ones_the_documentation_states():
    async def main() -> None:
        async with client() as c:
            tools = (await c.list_tools()).tools
        seen = {t.name: (t.annotations.read_only_hint, t.annotations.destructive_hint,
                         t.annotations.idempotent_hint, t.annotations.open_world_hint)
                for t in tools}
        assert len(seen) == 12 and seen == documented_hints()

    run(main())
