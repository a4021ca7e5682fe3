#!/usr/bin/env python3
"""An agent's gdb session through quillo-mcp, printed call by call.

    python examples/mcp_transcript.py          (or: scripts/demo.sh)

The script compiles a small C program (cc -g -O0) into a temporary
directory, starts `quillo-mcp` (the one beside this Python, else the one on
PATH) over stdio and drives it with the MCP SDK's own client, as an agent's
MCP client would: gdb starts, a breakpoint is set, the program runs and waits
for a line of input (it prints no prompt), gets one, stops at the
breakpoint, finishes the function and prints its answer; a `continue` into a
loop that never ends comes back at its deadline, and `interrupt` (Ctrl-C)
brings gdb's prompt back.

Each call is printed as the tool's name and its arguments in JSON, and each
reply as the fields of its structured content that are set (those that are
false, 0 or null are left out, and the text, shown next), then its text
content as a model reads it, indented: the program's text as printed, then
the reply's status line. README.md shows one run of it.

The exit status is 0 only if the session went as described.
"""

from __future__ import annotations

import asyncio
import json
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path
from typing import Any, NoReturn

from mcp import ClientSession
from mcp.client.stdio import StdioServerParameters, stdio_client
from mcp.types import TextContent

PROGRAM = r"""#include <stdio.h>
#include <string.h>

static int vowels(const char *s)
{
    int n = 0;
    for (; *s; s++)
        n += strchr("aeiou", *s) != NULL;
    return n;
}

int main(void)
{
    char line[256];
    if (!fgets(line, sizeof line, stdin))
        return 1;
    line[strcspn(line, "\n")] = '\0';
    printf("%s: %d vowels\n", line, vowels(line));
    fflush(stdout);
    for (volatile unsigned long spins = 0;; spins++)
        ;
}
"""

# Calls normally answer in milliseconds; gdb's start and the program's first
# run get more than the server's default deadline (10 s) on a machine under load.
START_MS = 30_000
SPIN_MS = 1_000  # how long to let the endless loop run before interrupting it


def fail(message: str) -> NoReturn:
    raise SystemExit(f"mcp_transcript: {message}")


def show_call(tool: str, arguments: dict[str, Any]) -> None:
    print(f"\n→ {tool} {json.dumps(arguments)}")


def show_reply(reply: dict[str, Any], text: str) -> None:
    fields: list[str] = []
    for name, value in reply.items():
        if name in ("text", "elapsed_ms") or value in (False, 0, None):
            continue
        fields.append(name if value is True else f"{name}={json.dumps(value)}")
    if "elapsed_ms" in reply:
        fields.append(f"{reply['elapsed_ms']:.0f} ms")
    print(f"← {' '.join(fields)}")
    for line in text.split("\n"):
        print(f"  {line}")


async def call(client: ClientSession, tool: str, **arguments: Any) -> dict[str, Any]:
    show_call(tool, arguments)
    result = await client.call_tool(tool, arguments)
    if result.is_error or result.structured_content is None:
        fail(f"{tool} failed: {result.content}")
    reply: dict[str, Any] = result.structured_content
    text = "".join(block.text for block in result.content if isinstance(block, TextContent))
    show_reply(reply, text)
    return reply


def server() -> StdioServerParameters:
    here = Path(sys.executable).parent / "quillo-mcp"
    command = str(here) if here.exists() else shutil.which("quillo-mcp")
    if command is None:
        fail("quillo-mcp is not installed (scripts/setup.sh installs it into .venv)")
    return StdioServerParameters(command=command, args=[], env=dict(os.environ))


async def session(work: Path) -> None:
    async with stdio_client(server()) as (read, write):
        async with ClientSession(read, write) as client:
            await client.initialize()
            r = await call(client, "start", argv=["gdb", "-q", "./vowels"], cwd=str(work),
                           profile="gdb", timeout_ms=START_MS)
            if not r["ready"] or not r["text"].endswith("(gdb) "):
                fail("gdb did not show its prompt")
            sid = r["session"]
            await call(client, "send", session=sid, input="break vowels")

            r = await call(client, "send", session=sid, input="run", timeout_ms=START_MS)
            if r["waiting_program"] != "vowels":
                fail("the program does not wait for its line")
            r = await call(client, "send", session=sid, input="quillo")
            if "Breakpoint 1, vowels" not in r["text"]:
                fail("the program did not stop at the breakpoint")
            r = await call(client, "send", session=sid, input="finish")
            if "Value returned is $1 = 3" not in r["text"]:
                fail("finish did not show 3")

            r = await call(client, "send", session=sid, input="continue", timeout_ms=SPIN_MS)
            if not r["timed_out"] or "quillo: 3 vowels" not in r["text"]:
                fail("the program did not print its answer and spin")
            r = await call(client, "interrupt", session=sid)
            if "SIGINT" not in r["text"] or not r["text"].endswith("(gdb) "):
                fail("Ctrl-C did not bring gdb's prompt back")
            await call(client, "close", session=sid)


def compile_program(work: Path) -> None:
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        fail("no C compiler (cc or gcc) on PATH")
    (work / "vowels.c").write_text(PROGRAM)
    # Compiled inside the directory, so gdb names the source "vowels.c".
    subprocess.run([cc, "-g", "-O0", "-o", "vowels", "vowels.c"], cwd=work, check=True)


def main() -> int:
    with tempfile.TemporaryDirectory(prefix="quillo-") as tmp:
        work = Path(tmp)
        compile_program(work)
        print(f"# quillo-mcp over stdio, driven by the MCP SDK's ClientSession; in {work}:")
        print("# vowels.c, built with cc -g -O0, reads a line and counts its vowels, then spins")
        asyncio.run(session(work))
    return 0


if __name__ == "__main__":
    sys.exit(main())
