"""LineText: a program's output as text under the terminal's line rules.

Each rule in src/agent/line_text.hpp has its rows in the tables below; the
recorded streams of real programs (tests/record_streams.py) show them
together; the bounds are tried at their edges; and any input, split anywhere,
gives the text it gives whole.
"""

from __future__ import annotations

import json
from pathlib import Path

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

DATA = Path(__file__).parent / "data"
ESC = b"\x1b"
CSI = b"\x1b["


def text_of(hooks, data: bytes, cols: int = 80) -> str:
    lt = hooks.LineText(cols)
    lt.feed(data)
    return lt.take()


# (output, text): the whole output fed at once, taken once, on 80 columns.
RULES = [
    # Carriage return and backspace overwrite.
    pytest.param(b"progress 33%\rprogress 66%\rprogress 99%\n", "progress 99%\n", id="cr-progress"),
    pytest.param(b"long progress line\rshort\n", "shortprogress line\n", id="cr-overwrites-only-what-it-writes"),
    pytest.param(b"exit s \bignal\n", "exit signal\n", id="space-backspace-then-text"),
    pytest.param(b"ab \b\n", "ab\n", id="space-backspace-at-end-leaves-nothing"),
    pytest.param(b"ab\b \b\n", "a\n", id="terminal-erase-echo"),
    pytest.param(b"abc  \b\bd\n", "abcd\n", id="backed-over-blanks-after-new-text"),
    pytest.param(b"ab \bc \n", "abc \n", id="space-written-after-backing-stays"),
    pytest.param(b">>> " + CSI + b"4D" + CSI + b"4C", ">>> ", id="backed-over-then-passed-again"),
    pytest.param(b"ab \b\r\n", "ab\n", id="backed-over-space-stays-out-after-cr"),
    pytest.param(b"N\bNA\bAM\bME\bE\n", "NAME\n", id="overstrike-bold"),
    pytest.param(b"_\bt_\br_\bu_\be\n", "true\n", id="overstrike-underline"),
    pytest.param(b"\bx\n", "x\n", id="backspace-at-row-start-stays"),
    # Trailing blanks.
    pytest.param(b"$ ", "$ ", id="prompt-keeps-its-space"),
    pytest.param(b"$ \r\n", "$ \n", id="prompt-space-kept-through-crlf"),
    pytest.param(b"text   \r\n", "text   \n", id="written-trailing-spaces-kept"),
    pytest.param(b"a" + CSI + b"5C\n", "a\n", id="skipped-cells-at-end-are-nothing"),
    pytest.param(b"a" + CSI + b"5Cb\n", "a     b\n", id="skipped-cells-inside-are-blanks"),
    # Line ends.
    pytest.param(b"one\r\ntwo\r\n\r\nfour\n", "one\ntwo\n\nfour\n", id="crlf-and-empty-line"),
    pytest.param(b"a\x0bb\x0cc\n", "a\nb\nc\n", id="vt-ff-as-line-feed"),
    # Erasing and editing inside the row.
    pytest.param(b"hello" + CSI + b"3D" + CSI + b"K\n", "he\n", id="el-0"),
    pytest.param(b"hello" + CSI + b"2D" + CSI + b"1K\n", "    o\n", id="el-1"),
    pytest.param(b"hello" + CSI + b"2K\n", "\n", id="el-2"),
    pytest.param(b"hello" + CSI + b"4D" + CSI + b"2X\n", "h  lo\n", id="ech"),
    pytest.param(b"hello" + CSI + b"4D" + CSI + b"2P\n", "hlo\n", id="dch"),
    pytest.param(b"hello" + CSI + b"4D" + CSI + b"2@XY\n", "hXYello\n", id="ich"),
    pytest.param(b"hello" + CSI + b"2GX\n", "hXllo\n", id="cha"),
    pytest.param(b"hello" + CSI + b"2`X\n", "hXllo\n", id="hpa"),
    pytest.param(b"hello\r" + CSI + b"2aX\n", "heXlo\n", id="hpr"),
    pytest.param(b"hello" + CSI + b"3D" + CSI + b"J\n", "he\n", id="ed-0"),
    pytest.param(b"hello" + CSI + b"2D" + CSI + b"1J\n", "    o\n", id="ed-1"),
    pytest.param(b"a" + CSI + b"3b\n", "aaaa\n", id="rep"),
    pytest.param(b"progress: \x1b7 50%\x1b8 60%\n", "progress:  60%\n", id="decsc-decrc-same-line"),
    pytest.param(b"progress: " + CSI + b"s 50%" + CSI + b"u 60%\n", "progress:  60%\n", id="scosc-scorc"),
    # What leaves the line ends it.
    pytest.param(b"abc" + CSI + b"Ax\n", "abc\n   x\n", id="cuu-past-the-line"),
    # Back up into the line LF ended, from the empty line after it.
    pytest.param(b"abc\r\n" + CSI + b"A" + CSI + b"3C" + CSI + b"K\r\nnext\n", "abc\nnext\n",
                 id="back-into-the-line-above-unchanged"),
    pytest.param(b"abc\r\n" + CSI + b"AX\r\nnext\n", "Xbc\nnext\n", id="back-into-the-line-above-changed"),
    pytest.param(b"abc\r\n\x1bMd\n", "dbc\n", id="ri-back-into-the-line-above"),
    pytest.param(b"abc\r\nx" + CSI + b"Ay\n", "ayc\nx", id="up-from-a-line-with-text"),
    pytest.param(b"abc\r\n\r\n" + CSI + b"2Ax\n", "xbc\n\n", id="up-two-lines"),
    pytest.param(b"one\r\ntwo\r\n" + CSI + b"2A" + CSI + b"2K1\r\n" + CSI + b"2K2\r\n" + CSI + b"2K3\r\n",
                 "1\n2\n3\n", id="multi-line-progress-redrawn"),
    pytest.param(b"> ab\r\n[preview]" + CSI + b"A\r" + CSI + b"4C" + CSI + b"B" + CSI + b"2K" + CSI + b"Ac\r\r\nresult\r\n",
                 "> abc\nresult\n", id="preview-line-below-erased"),
    pytest.param(b"abc\r\nxyz" + CSI + b"A" + CSI + b"J", "abc\n", id="ed-0-reaches-the-lines-below"),
    pytest.param(b"abc" + CSI + b"Bx\n", "abc\n   x\n", id="cud-past-the-line"),
    pytest.param(b"abc" + CSI + b"5;3Hx\n", "abc\n  x\n", id="cup"),
    pytest.param(b"abc" + CSI + b"7dx\n", "abc\n   x\n", id="vpa"),
    pytest.param(b"abc\x1b7\ndef\x1b8x\n", "abc\ndef\n   x\n", id="decrc-into-an-earlier-line"),
    pytest.param(b"$ ls\r\n" + CSI + b"H" + CSI + b"2J" + CSI + b"3J$ ", "$ ls\n$ ", id="clear-leaves-nothing"),
    pytest.param(b"abc" + CSI + b"2Jx\n", "abc\n   x\n", id="ed-2-keeps-the-text"),
    pytest.param(b"abc" + CSI + b"Sx\n", "abc\n   x\n", id="su"),
    pytest.param(b"abc" + CSI + b"Lx\n", "abc\nx\n", id="il"),
    pytest.param(b"abc\x1bcx\n", "abc\nx\n", id="ris"),
    # Tabs.
    pytest.param(b"a\tb\n", "a\tb\n", id="tab-kept"),
    pytest.param(b"abc\t\n", "abc\t\n", id="tab-at-end-kept"),
    pytest.param(b"a\tb\r" + CSI + b"3CX\n", "a  X    b\n", id="tab-overwritten-becomes-blanks"),
    pytest.param(b"abcdefghij\r\tX\n", "abcdefghXj\n", id="tab-inside-text-only-moves"),
    pytest.param(b"a\t\b\bX\n", "a     X\n", id="tab-cell-overwritten-after-backspace"),
    pytest.param(b"ab" + CSI + b"2Ix\n", "ab\t\tx\n", id="cht"),
    pytest.param(b"abcdefghijk" + CSI + b"ZX\n", "abcdefghXjk\n", id="cbt"),
    # Other controls and characters.
    pytest.param(b"a\x07b\x00c\x7fd\x01e\x1a\n", "abcde\n", id="c0-and-del-leave-nothing"),
    pytest.param(b"a\xc2\x85b\xc2\x9bc\n", "abc\n", id="c1-from-utf8-leave-nothing"),
    pytest.param(b"a\xffb\n", "a\ufffdb\n", id="invalid-utf8"),
    pytest.param(b"a\xe2\x82\n", "a\ufffd\n", id="truncated-utf8-before-control"),
    pytest.param(b"\xed\xa0\x80\n", "\ufffd\ufffd\ufffd\n", id="surrogate-bytes"),
    pytest.param("e\u0301t\u00e9\n".encode(), "e\u0301t\u00e9\n", id="combining-mark-joins"),
    pytest.param("\u0301x\n".encode(), "\u0301x\n", id="mark-with-nothing-before"),
    pytest.param("\u4e2d\u6587\rX\n".encode(), "X \u6587\n", id="wide-half-overwritten"),
    pytest.param("\u4e2d\u6587\r".encode() + CSI + b"CX\n", " X\u6587\n", id="wide-second-half-overwritten"),
    pytest.param("ab\U0001F600c\n".encode(), "ab\U0001F600c\n", id="emoji"),
    pytest.param(b"\x1b(0lqk\x1b(B q\n", "\u250c\u2500\u2510 q\n", id="dec-line-drawing"),
    pytest.param(b"\x1b)0\x0eqx\x0fqx\n", "\u2500\u2502qx\n", id="shift-out-g1"),
    # Escapes leave nothing.
    pytest.param(b"\x1b(Bplain\n", "plain\n", id="charset-designation"),
    pytest.param(CSI + b"01;32mgreen" + CSI + b"0m text\n", "green text\n", id="sgr"),
    pytest.param(CSI + b"?2004h(gdb) ", "(gdb) ", id="private-mode"),
    pytest.param(b"\x1b]0;title\x07prompt$ ", "prompt$ ", id="osc-bel"),
    pytest.param(b"\x1b]8;;file\x1b\\link\x1b]8;;\x1b\\\n", "link\n", id="osc-st-hyperlink"),
    pytest.param(b"\x1bPq#0\x07data\x1b\\end\n", "end\n", id="dcs-ignores-bel"),
    pytest.param(b"a\x1b_apc\x1b\\b\x1b^pm\x07pm\x1b\\c\x1bXsos\x1b\\d\n", "abcd\n", id="apc-pm-sos"),
    pytest.param(b"\x1b]0;a\x1bxb\n", "b\n", id="osc-ended-by-another-escape"),
    pytest.param(b"\x1b=\x1b>\x1b#8\x1bNx\n", "x\n", id="two-and-three-byte-escapes"),
    pytest.param(b"a" + CSI + b"3\x18b\n", "ab\n", id="can-cancels"),
    pytest.param(b"ab" + CSI + b"1\x08DX\n", "Xb\n", id="c0-inside-csi-acts"),
    pytest.param(CSI + b">c" + CSI + b"?25l" + CSI + b"!p" + CSI + b"6nok\n", "ok\n", id="queries-and-modes"),
    pytest.param(b"\x9b31mx\n", "\ufffd31mx\n", id="8-bit-csi-is-not-one"),
]


@pytest.mark.parametrize(("data", "text"), RULES)
def test_rules(hooks, data, text):
    assert text_of(hooks, data) == text


# (cols, output, text): where the terminal's width matters.
WRAPPED = [
    pytest.param(80, b"a" * 100 + b"\rX\n", "a" * 80 + "X" + "a" * 19 + "\n", id="cr-to-physical-row-start"),
    pytest.param(80, b"a" * 80 + b"\rX\n", "X" + "a" * 79 + "\n", id="cr-with-pending-wrap"),
    pytest.param(80, b"a" * 81 + b"\b\b\bc\n", "a" * 80 + "c\n", id="bs-stops-at-row-start"),
    pytest.param(80, b"a" * 80 + b"\bc\n", "a" * 78 + "ca\n", id="bs-from-pending-wrap"),
    pytest.param(10, b"0123456789abcdefghij" + CSI + b"AX", "012345678Xabcdefghij", id="cuu-within"),
    # The first LF goes down to the second row, which is still the line's.
    pytest.param(10, b"0123456789abcdefghij" + CSI + b"AX\n\n", "012345678Xabcdefghij\n", id="lf-down-then-out"),
    pytest.param(10, b"0123456789abc" + CSI + b"A" + CSI + b"BX\n", "0123456789abcX\n", id="cud-within"),
    pytest.param(10, b"0123456789ab" + CSI + b"A\r\nX\n", "0123456789Xb\n", id="lf-moves-down-within"),
    pytest.param(10, b"0123456789ab" + CSI + b"2AX\n", "0123456789ab\n  X\n", id="cuu-past-first-row"),
    pytest.param(10, b"0123456789abc" + CSI + b"A" + CSI + b"K", "012       abc", id="el-on-an-upper-row"),
    pytest.param(10, b"0123456789abc\r" + CSI + b"P\n", "0123456789bc\n", id="dch-on-the-last-row"),
    pytest.param(10, b"0123456789abc" + CSI + b"A\r" + CSI + b"P", "123456789 abc", id="dch-shifts-its-row-only"),
    pytest.param(10, b"0123456789abc" + CSI + b"A\r" + CSI + b"@X", "X012345678abc", id="ich-drops-past-row-end"),
    pytest.param(10, b"abcd\tx\n", "abcd\tx\n", id="tab-within-row"),
    pytest.param(10, b"abcdefgh\tx\n", "abcdefgh\tx\n", id="tab-stops-at-last-column"),
    pytest.param(10, b"abcdefghi\tx\n", "abcdefghix\n", id="tab-at-last-column-stays"),
    pytest.param(10, b"abcdefghij\tx\n", "abcdefghijx\n", id="tab-keeps-a-pending-wrap"),
    pytest.param(5, "abcd\u4e2d\n".encode(), "abcd\u4e2d\n", id="wide-wraps-whole"),
    pytest.param(5, "abcd\u4e2d\r\rX\n".encode(), "abcdX\n", id="wide-on-next-row"),
    pytest.param(10, b"x" * 10 + b"y" * 5 + b"\r" + CSI + b"A" + CSI + b"3b", "yyy" + "x" * 7 + "y" * 5, id="rep-repeats-the-last-character"),
]


@pytest.mark.parametrize(("cols", "data", "text"), WRAPPED)
def test_rows_of_a_wrapped_line(hooks, cols, data, text):
    assert text_of(hooks, data, cols) == text


# ------------------------------------------------------------------ takes

# (pieces, takes): the output in pieces, each followed by a take.
TAKES = [
    pytest.param([b"(gdb) ", b"run\r\n", b"(gdb) "], ["(gdb) ", "run\n", "(gdb) "], id="prompt-at-once"),
    pytest.param([b"progress 33%", b"\rprogress 66%", b"\rprogress 99%\n"],
                 ["progress 33%", "\nprogress 66%", "\nprogress 99%\n"], id="overwrite-after-take-restarts"),
    pytest.param([b"(gdb) ", b"\r(gdb) ", b"x\n"], ["(gdb) ", "", "x\n"], id="same-text-again-is-no-change"),
    pytest.param([b"abc", b"\r" + CSI + b"K", b"\n"], ["abc", "", "\n"], id="erased-after-take"),
    pytest.param([b"abc", b"\r" + CSI + b"Kxy", b"\n"], ["abc", "\nxy", "\n"], id="erased-and-rewritten"),
    pytest.param([b"abc", b"def", b"\n"], ["abc", "def", "\n"], id="appended-after-take"),
    pytest.param([b"ab ", b"\b", b"c\n"], ["ab ", "", "\nabc\n"], id="taken-space-overwritten"),
    pytest.param([b"abc", CSI + b"H"], ["abc", "\n"], id="taken-line-ended-by-a-move"),
    pytest.param([b"", CSI + b"H", b""], ["", "", ""], id="nothing-at-all"),
    pytest.param([b"abc\r\n", CSI + b"A" + CSI + b"3C\r\n", b"X"], ["abc\n", "", "X"],
                 id="back-up-into-a-taken-line-and-down"),
    pytest.param([b"abc\r\n", CSI + b"AX", b"\r\n"], ["abc\n", "Xbc\n", ""], id="taken-line-changed-after-its-end"),
    pytest.param([b"abc\r\nxyz", CSI + b"AX", b"\r\n"], ["abc\nxyz", "\nabcX\n", ""], id="line-above-changed-after-the-one-below-showed"),
]


@pytest.mark.parametrize(("pieces", "takes"), TAKES)
def test_takes(hooks, pieces, takes):
    lt = hooks.LineText(80)
    got = []
    for piece in pieces:
        lt.feed(piece)
        pending = lt.pending_bytes()
        got.append(lt.take())
        assert pending == len(got[-1].encode())
    assert got == takes
    assert lt.pending_bytes() == 0


# ------------------------------------------------------------------ recordings


def recording(name: str) -> tuple[bytes, list[dict]]:
    return (DATA / f"{name}.bin").read_bytes(), json.loads((DATA / f"{name}.json").read_text())["steps"]


READLINE_LINE = "$ echo START-w01 " + " ".join(f"w{n:02d}" for n in range(2, 23)) + " "
RECORDED = [
    pytest.param("progress", "progress 99%\ndone\n", id="progress"),
    pytest.param("tput_plain", "plain\n", id="tput-sgr0"),
    pytest.param("title", "titled\n", id="osc-title"),
    pytest.param("readline", f"{READLINE_LINE}\n{READLINE_LINE[7:-1]}\n$ exit\nexit\n", id="readline-editing"),
    pytest.param("readline_margin", f"$ echo {'x' * 72}\n{'x' * 72}\n$ exit\nexit\n", id="readline-at-the-margin"),
    pytest.param("python_repl", "\n>>> print('hello')\nhello\n>>> for i in range(3):\n...     print(i * 11)\n"
                 "...\n0\n11\n22\n>>> x = 'abcdf'\n>>> x\n'abcdf'\n>>> ", id="python-3.13-repl"),
]


@pytest.mark.parametrize(("name", "text"), RECORDED)
def test_recorded_programs(hooks, name, text):
    data, _ = recording(name)
    assert text_of(hooks, data) == text


def test_recorded_node_preview_leaves_the_result_only(hooks):
    data, steps = recording("node_preview")
    assert b"\x1b[2K" in data  # the preview line was drawn and erased at each key
    lines = text_of(hooks, data).split("\n")
    assert lines[0].startswith("Welcome to Node.js")
    assert lines[2:] == ["> [1,2,3].map(x => x * 2)", "[ 2, 4, 6 ]", "> "]


def test_recorded_man_page_overstrike(hooks):
    data, _ = recording("man")
    assert b"\b" in data  # the recording does overstrike
    text = text_of(hooks, data)
    lines = text.split("\n")
    assert lines[:6] == [
        "TRUE(1)                          User Commands                         TRUE(1)",
        "",
        "NAME",
        "       true - do nothing, successfully",
        "",
        "SYNOPSIS",
    ]
    assert lines[6] == "       true [ignored command line arguments]"
    assert "DESCRIPTION" in lines and "AUTHOR" in lines
    assert "\b" not in text and "NNAAMMEE" not in text and "_i_g" not in text
    assert lines[-2:] == ["MAN-DONE", ""]


def test_recorded_readline_taken_at_every_step(hooks):
    # Taken as an agent would between its keys: the edits of text already
    # taken come back as the line as it then stood, and the command line is
    # whole in the last of them.
    data, steps = recording("readline")
    lt = hooks.LineText(80)
    pos, takes = 0, []
    for step in steps:
        lt.feed(data[pos:step["offset"]])
        pos = step["offset"]
        takes.append(lt.take())
    lt.feed(data[pos:])
    takes.append(lt.take())
    assert takes[0] == "$ "
    assert takes[1] == "echo " + " ".join(f"w{n:02d}" for n in range(1, 24))
    assert takes[2].startswith("\n$ echo START-w01 w02")
    assert takes[3] == f"\n{READLINE_LINE}"
    assert takes[4] == f"\n{READLINE_LINE[7:-1]}\n$ "
    assert takes[5] == "exit\nexit\n"


def test_prompt_of_a_recorded_gdb_comes_back_at_once(hooks):
    data, steps = recording("gdb_tui")
    lt = hooks.LineText(80)
    lt.feed(data[: steps[0]["offset"]])
    assert lt.take().endswith("(gdb) ")


# ------------------------------------------------------------------ bounds


@pytest.fixture(scope="module")
def limits(hooks):
    return hooks.SCREEN_LIMITS


@pytest.mark.parametrize(
    ("unit", "over"),
    [
        pytest.param("a", 0, id="ascii-exactly-the-bound"),
        pytest.param("a", 1, id="ascii-one-byte-over"),
        pytest.param("\u00e9", 0, id="two-byte-exactly"),
        pytest.param("\u00e9", 1, id="two-byte-one-over"),
    ],
)
def test_line_bound_in_bytes(hooks, limits, unit, over):
    width = len(unit.encode())
    fit = limits["line_max_bytes"] // width
    text = unit * (fit + over)
    got = text_of(hooks, text.encode() + b"\n")
    if over:
        assert got == unit * fit + "\n" + unit * over + "\n"
    else:
        assert got == text + "\n"


@pytest.mark.parametrize("over", [0, 1])
def test_line_bound_in_columns(hooks, limits, over):
    # On 9 columns "y\tx" fills a row (the tab takes 7 columns and one byte),
    # so the columns run out before the bytes. The row that crosses the bound
    # is cut before its tab, which starts the next line.
    rows_fit = limits["line_max_columns"] // 9
    rows = rows_fit + (3 if over else 0)
    data = b"\tx" + b"y\tx" * (rows - 1) + b"\n"
    got = text_of(hooks, data, cols=9)
    if over:
        first = "\tx" + "y\tx" * (rows_fit - 1) + "y"
        assert got == first + "\n" + "\tx" + "y\tx" * 2 + "\n"
    else:
        assert got == data.decode()


@pytest.mark.parametrize(("up", "text"), [
    pytest.param(16, "".join(f"l{i:02d}\n" for i in range(17)).replace("l01", "X01"), id="top-of-the-window"),
    pytest.param(17, "".join(f"l{i:02d}\n" for i in range(17)) + "X", id="past-it"),
])
def test_window_of_lines_above(hooks, limits, up, text):
    assert limits["held_lines"] == 16
    data = b"".join(b"l%02d\r\n" % i for i in range(17)) + CSI + b"%dAX" % up
    assert text_of(hooks, data) == text


@pytest.mark.parametrize(("up", "reached"), [(600, True), (601, False)], ids=["last-line-held", "first-left"])
def test_window_cell_bound(hooks, limits, up, reached):
    # Two lines of 600 rows at 1000 columns: together past the bound, so the
    # first leaves the window when the second joins it.
    assert limits["held_cells"] < 1_200_000
    n = 600_000
    data = b"a" * n + b"\r\n" + b"b" * n + b"\r\n" + CSI + b"%dAX" % up
    got = text_of(hooks, data, cols=1000)
    if reached:
        assert got == "a" * n + "\n" + "X" + "b" * (n - 1) + "\n"
    else:
        assert got == "a" * n + "\n" + "b" * n + "\n" + "X"


def test_line_bound_counts_bytes_across_feeds(hooks, limits):
    lt = hooks.LineText(80)
    chunk = b"b" * 4096
    total = limits["line_max_bytes"] + 10
    fed = 0
    while fed < total:
        n = min(len(chunk), total - fed)
        lt.feed(chunk[:n])
        fed += n
    text = lt.take()
    assert text == "b" * limits["line_max_bytes"] + "\n" + "b" * 10


def test_pending_bytes_counts_text_not_yet_taken(hooks):
    lt = hooks.LineText(80)
    assert lt.pending_bytes() == 0
    lt.feed("caf\u00e9 ".encode())
    assert lt.pending_bytes() == 6
    lt.feed(b"\b")
    assert lt.pending_bytes() == 5  # the space backed over is not text
    lt.feed(b"\r\n")
    assert lt.pending_bytes() == 6
    assert lt.take() == "caf\u00e9\n"


# (output, redraws): what begins a screen drawn anew (the cursor sent to the
# first row, the whole screen erased), and what does not.
REDRAWS = [
    pytest.param(CSI + b"H", 1, id="cup-home"),
    pytest.param(CSI + b"1;1H", 1, id="cup-row-1"),
    pytest.param(CSI + b";40H", 1, id="cup-row-default-any-column"),
    pytest.param(CSI + b"1f", 1, id="hvp-row-1"),
    pytest.param(CSI + b"2J", 1, id="ed-2"),
    pytest.param(CSI + b"H" + CSI + b"2J" + CSI + b"3J", 2, id="clear"),
    pytest.param(CSI + b"2;1H", 0, id="cup-row-2"),
    pytest.param(CSI + b"24;1H", 0, id="cup-bottom-row"),
    pytest.param(CSI + b"J" + CSI + b"1J" + CSI + b"3J", 0, id="ed-0-1-3"),
    pytest.param(CSI + b"1d" + CSI + b"1G" + CSI + b"A", 0, id="vpa-cha-cuu"),
    pytest.param(CSI + b"?1H" + CSI + b"1 H", 0, id="private-or-intermediate"),
    pytest.param(b"top\r\n" + CSI + b"H" + b"top again" + CSI + b"H", 2, id="frames"),
]


@pytest.mark.parametrize("data, redraws", REDRAWS)
def test_redraws_are_counted(hooks, data, redraws):
    lt = hooks.LineText(80)
    lt.feed(data)
    assert lt.redraws() == redraws
    lt.take()
    assert lt.redraws() == redraws  # a count of the output, not of a take


@pytest.mark.parametrize("cols", [1, 0, -1, 1001])
def test_bad_widths(hooks, cols):
    with pytest.raises(ValueError, match="cols must be between 2 and 1000"):
        hooks.LineText(cols)
    lt = hooks.LineText(80)
    with pytest.raises(ValueError, match="cols"):
        lt.resize(cols)


def test_resize_changes_where_rows_begin(hooks):
    # At 80 columns CR would go back to column 0; at 10 the cursor (column
    # 35) is in the row that starts at 30.
    lt = hooks.LineText(80)
    lt.feed(b"a" * 35)
    lt.resize(10)
    lt.feed(b"\rX\n")
    assert lt.take() == "a" * 30 + "X" + "a" * 4 + "\n"


# ------------------------------------------------------------------ any input

ALPHABET = [b"a", b"b", b" ", b"\r", b"\n", b"\b", b"\t", ESC, b"[", b"]", b"P", b"_", b"\\", b"\x07",
            b"(", b"0", b"B", b"1", b";", b"m", b"K", b"C", b"D", b"A", b"H", b"J", b"P", b"@", b"X",
            b"\xc3", b"\xa9", b"\xe4\xb8\xad", b"\xcc\x81", b"\xff", b"\x18", b"\x0e", b"\x0f", b"7", b"8"]
SEQUENCES = [CSI + b"K", CSI + b"2D", CSI + b"A", CSI + b"B", CSI + b"3P", CSI + b"2@", CSI + b"H",
             CSI + b"1;31m", b"\x1b]0;t\x07", b"\x1b(0", b"\x1b(B", b"\x1b7", b"\x1b8", "\u4e2d".encode()]
pieces = st.lists(st.one_of(st.sampled_from(ALPHABET), st.sampled_from(SEQUENCES),
                            st.binary(max_size=8)), max_size=60).map(b"".join)
PROPERTY = settings(max_examples=300, deadline=None)


@PROPERTY
@given(data=pieces, cuts=st.lists(st.integers(0, 400), max_size=8), cols=st.sampled_from([3, 10, 80]))
def test_split_anywhere_gives_the_same_text(hooks, data, cuts, cols):
    whole = text_of(hooks, data, cols)
    lt = hooks.LineText(cols)
    last = 0
    for cut in sorted(c for c in cuts if c <= len(data)):
        lt.feed(data[last:cut])
        last = cut
    lt.feed(data[last:])
    assert lt.take() == whole


@PROPERTY
@given(data=pieces, cuts=st.lists(st.integers(0, 400), max_size=8), cols=st.sampled_from([3, 10, 80]))
def test_takes_between_pieces_are_counted_and_end_alike(hooks, data, cuts, cols):
    # Taking along the way changes only where text already taken was
    # rewritten; the count of pending bytes is always exact, and what comes
    # after the last line end is the same.
    lt = hooks.LineText(cols)
    last, taken = 0, []
    for cut in sorted(c for c in cuts if c <= len(data)) + [len(data)]:
        lt.feed(data[last:cut])
        last = cut
        pending = lt.pending_bytes()
        taken.append(lt.take())
        assert pending == len(taken[-1].encode())
    assert all("\x1b" not in t and "\r" not in t and "\b" not in t for t in taken)
