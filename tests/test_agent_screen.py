"""Screen: the terminal emulator over libvterm.

The recorded streams of real programs (tests/record_streams.py) are replayed
and held to what tmux, an independent emulator, showed at each step, and to
facts about the programs written out by hand; then the snapshot's parts, the
styled rows, the answers to queries, the modes, the change counter and the
bounds at their edges, and what guards libvterm 0.1.4 against its own faults.
"""

from __future__ import annotations

import json
from pathlib import Path

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

DATA = Path(__file__).parent / "data"
CSI = b"\x1b["
RECORDINGS = sorted(p.stem for p in DATA.glob("*.json"))
FIVE = ["alpha one", "bravo two", "charlie three", "delta four", "echo five"]
MiB = 1024 * 1024


@pytest.fixture(scope="module")
def limits(hooks):
    return hooks.SCREEN_LIMITS


def replay(hooks, name: str):
    """Yields (step, snapshot) for each recorded step of `name`, on one screen."""
    raw = (DATA / f"{name}.bin").read_bytes()
    meta = json.loads((DATA / f"{name}.json").read_text())
    screen = hooks.Screen(meta["command_rows"], meta["command_cols"])
    pos = 0
    for step in meta["steps"]:
        assert screen.feed(raw[pos:step["offset"]]) == step["offset"] - pos
        pos = step["offset"]
        yield step, screen


def screen_with(hooks, data: bytes, rows: int = 24, cols: int = 80, scrollback: int | None = None):
    screen = hooks.Screen(rows, cols) if scrollback is None else hooks.Screen(rows, cols, scrollback)
    assert screen.feed(data) == len(data)
    return screen


# ------------------------------------------------------------------ recordings


@pytest.mark.parametrize("name", RECORDINGS)
def test_recording_shows_what_tmux_showed(hooks, name):
    for step, screen in replay(hooks, name):
        snap = screen.snapshot()
        where = f"{name}, {step['label']}"
        assert snap["lines"] == step["lines"], where
        # tmux puts the cursor one past the last column while a wrap is
        # pending; libvterm keeps it on the last column, where it is drawn.
        row, col = step["cursor"]
        assert (snap["cursor_row"], snap["cursor_col"]) == (row, min(col, snap["cols"] - 1)), where
        assert snap["alternate_screen"] == step["alternate_screen"], where


def snapshots(hooks, name: str) -> dict[str, dict]:
    out = {}
    for step, screen in replay(hooks, name):
        out[step["label"]] = {**screen.snapshot(), "styled": screen.styled()}
    return out


def test_vim_opens_a_file_and_deletes_a_line(hooks):
    s = snapshots(hooks, "vim")
    opened, deleted, quit_ = s["opened"], s["after dd"], s["quit"]
    assert opened["alternate_screen"] and deleted["alternate_screen"]
    assert opened["lines"][:5] == FIVE
    assert opened["lines"][5:23] == ["~"] * 18
    assert opened["lines"][23].startswith('"five.txt" 5L')
    assert (opened["cursor_row"], opened["cursor_col"]) == (0, 0)
    assert deleted["lines"][:4] == FIVE[1:]
    assert deleted["lines"][4] == "~"
    assert not quit_["alternate_screen"]
    assert "alpha one" not in quit_["lines"]


def test_top_frame_has_clean_rows(hooks):
    frame = snapshots(hooks, "top")["first frame"]
    lines = frame["lines"]
    assert lines[0].startswith("top - ")
    assert lines[1].startswith("Tasks:")
    assert lines[6].split() == ["PID", "USER", "PR", "NI", "VIRT", "RES", "SHR", "S", "%CPU", "%MEM",
                                "TIME+", "COMMAND"]
    # Each process row is its twelve fields and nothing else (no stray "B"
    # of an ESC ( B).
    for row in lines[7:]:
        fields = row.split()
        assert len(fields) == 12 and fields[0].isdigit() and fields[7] in "RSDIZT", row


def test_less_pages_and_searches(hooks):
    s = snapshots(hooks, "less")
    assert s["opened"]["lines"][:23] == [f"line {n:03d} of the numbered file" for n in range(1, 24)]
    assert s["opened"]["lines"][23].startswith("numbers.txt")
    assert s["page down"]["lines"][0] == "line 024 of the numbered file"
    assert s["page down"]["lines"][23] == ":"
    searched = s["searched"]
    assert searched["lines"][0] == "line 050 of the numbered file"
    # less shows each match in reverse video.
    first_row = searched["styled"][0]
    assert first_row[0]["text"] == "line 05" and first_row[0]["reverse"]
    assert first_row[1]["text"] == "0 of the numbered file" and not first_row[1]["reverse"]
    assert not s["quit"]["alternate_screen"]


def test_man_overstrike_shows_plain_letters(hooks):
    # The headings are written letter, backspace, letter again.
    lines = snapshots(hooks, "man")["printed"]["lines"]
    assert "AUTHOR" in lines and "REPORTING BUGS" in lines


def test_gdb_tui_draws_boxes(hooks):
    tui = snapshots(hooks, "gdb_tui")["layout src"]
    lines = tui["lines"]
    assert tui["alternate_screen"]
    assert lines[0][0] == "\u250c" and lines[0][-1] == "\u2510" and "inventory.c" in lines[0]
    assert lines[1] == "\u2502        5  static int total(const struct item *items, int n) {" + " " * 16 + "\u2502"
    assert all(line[0] == line[-1] == "\u2502" for line in lines[1:14])
    assert lines[14] == "\u2514" + "\u2500" * 78 + "\u2518"
    assert lines[15].startswith("exec No process In:") and lines[16] == "(gdb)"


@pytest.mark.parametrize(
    ("name", "lines"),
    [
        pytest.param("progress", ["progress 99%", "done"], id="progress-loop"),
        pytest.param("tput_plain", ["plain"], id="tput-sgr0"),
        pytest.param("title", ["titled"], id="title"),
    ],
)
def test_line_programs(hooks, name, lines):
    last = list(snapshots(hooks, name).values())[-1]
    assert last["lines"][: len(lines)] == lines
    assert last["lines"][len(lines):] == [""] * (24 - len(lines))


def test_readline_edits_a_wrapped_line(hooks):
    s = snapshots(hooks, "readline")
    words = [f"w{n:02d}" for n in range(1, 24)]
    typed = "$ echo " + " ".join(words)
    assert s["typed"]["lines"][:2] == [typed[:80], typed[80:]]
    assert (s["typed"]["cursor_row"], s["typed"]["cursor_col"]) == (1, len(typed) - 80)
    edited = "$ echo START-" + " ".join(words[:-1]) + " "
    assert s["inserted at the start"]["cursor_col"] == len("$ echo START-")
    assert s["edited the end"]["lines"][:2] == [edited[:80], edited[80:].rstrip()]
    assert s["ran"]["lines"][2:5] == [("START-" + " ".join(words[:-1]))[:80],
                                      ("START-" + " ".join(words[:-1]))[80:], "$"]


def test_title_from_osc(hooks):
    assert snapshots(hooks, "title")["titled"]["title"] == "quillo window title"


# ------------------------------------------------------------------ snapshot


@pytest.mark.parametrize(
    ("data", "row", "col", "line"),
    [
        pytest.param(b"", 0, 0, "", id="empty"),
        pytest.param(b"abc", 0, 3, "abc", id="text"),
        pytest.param(b"abc   ", 0, 6, "abc", id="trailing-blanks-trimmed"),
        pytest.param("\u4e2d\u6587x".encode(), 0, 5, "\u4e2d\u6587x", id="wide-once"),
        pytest.param("e\u0301".encode(), 0, 1, "e\u0301", id="combining"),
        pytest.param(b"a\xffb", 0, 3, "a\ufffdb", id="invalid-utf8"),
        pytest.param(b"a" * 80, 0, 79, "a" * 80, id="pending-wrap-on-last-column"),
        pytest.param(CSI + b"5;10Hx", 4, 10, "", id="cursor-position"),
        pytest.param(b"\x1b(0lqk\x1b(B", 0, 3, "\u250c\u2500\u2510", id="line-drawing"),
    ],
)
def test_rows_and_cursor(hooks, data, row, col, line):
    snap = screen_with(hooks, data).snapshot()
    assert (snap["cursor_row"], snap["cursor_col"]) == (row, col)
    assert snap["lines"][0] == line
    assert len(snap["lines"]) == 24 and (snap["rows"], snap["cols"]) == (24, 80)


@pytest.mark.parametrize(
    ("data", "visible"),
    [(b"", True), (CSI + b"?25l", False), (CSI + b"?25l" + CSI + b"?25h", True)],
    ids=["default", "hidden", "shown-again"],
)
def test_cursor_visibility(hooks, data, visible):
    assert screen_with(hooks, data).snapshot()["cursor_visible"] is visible


def test_alternate_screen_keeps_the_main_one(hooks):
    screen = screen_with(hooks, b"main text")
    screen.feed(CSI + b"?1049h" + CSI + b"Halt text")
    snap = screen.snapshot()
    assert snap["alternate_screen"] and snap["lines"][0] == "alt text"
    screen.feed(CSI + b"?1049l")
    snap = screen.snapshot()
    assert not snap["alternate_screen"] and snap["lines"][0] == "main text"


# ------------------------------------------------------------------ styled


def run_at(screen, row: int, col: int) -> dict:
    return next(r for r in screen.styled()[row] if r["col"] <= col < r["col"] + r["width"])


@pytest.mark.parametrize(
    ("sgr", "field", "value"),
    [
        pytest.param(b"31", "fg", 1, id="fg-index"),
        pytest.param(b"97", "fg", 15, id="fg-bright"),
        pytest.param(b"38;5;208", "fg", 208, id="fg-256"),
        pytest.param(b"38;2;1;2;3", "fg", (1, 2, 3), id="fg-rgb"),
        pytest.param(b"44", "bg", 4, id="bg-index"),
        pytest.param(b"48;2;10;20;30", "bg", (10, 20, 30), id="bg-rgb"),
        pytest.param(b"1", "bold", True, id="bold"),
        pytest.param(b"3", "italic", True, id="italic"),
        pytest.param(b"4", "underline", True, id="underline"),
        pytest.param(b"7", "reverse", True, id="reverse"),
        pytest.param(b"0", "fg", None, id="default-fg"),
        pytest.param(b"0", "bold", False, id="plain"),
    ],
)
def test_styled_attributes(hooks, sgr, field, value):
    screen = screen_with(hooks, b"ab" + CSI + sgr + b"m" + b"cd" + CSI + b"0mef")
    rows = screen.styled()
    assert [r["text"] for r in rows[0]] == (["abcdef"] if sgr == b"0" else ["ab", "cd", "ef"])
    assert run_at(screen, 0, 2)[field] == value


def test_styled_runs_place_wide_characters_and_trailing_backgrounds(hooks):
    screen = screen_with(hooks, "a\u4e2db".encode() + CSI + b"44m  " + CSI + b"0m   ")
    row = screen.styled()[0]
    assert [(r["col"], r["width"], r["text"]) for r in row] == [(0, 4, "a\u4e2db"), (4, 2, "  ")]
    assert row[1]["bg"] == 4
    assert screen.styled()[1] == []


# ------------------------------------------------------------------ scrollback


def numbered(n: int, start: int = 0) -> bytes:
    return b"".join(b"line %d\r\n" % i for i in range(start, start + n))


@pytest.mark.parametrize(
    ("kept", "pushed", "asked", "expected"),
    [
        pytest.param(5, 3, 10, [0, 1, 2], id="fewer-than-kept"),
        pytest.param(5, 5, 10, [0, 1, 2, 3, 4], id="exactly-kept"),
        pytest.param(5, 6, 10, [1, 2, 3, 4, 5], id="one-over-drops-the-oldest"),
        pytest.param(5, 20, 2, [18, 19], id="the-newest-asked-for"),
        pytest.param(5, 20, 0, [], id="none-asked"),
        pytest.param(0, 20, 10, [], id="none-kept"),
    ],
)
def test_scrollback_count(hooks, kept, pushed, asked, expected):
    # 24 rows: the 23 lines after the pushed ones (and the empty last row)
    # stay on the screen.
    screen = screen_with(hooks, numbered(pushed + 23), scrollback=kept)
    snap = screen.snapshot(scrollback=asked)
    assert snap["scrollback"] == [f"line {i}" for i in expected]
    assert snap["lines"][0] == f"line {pushed}"


def test_scrollback_takes_main_screen_lines_only(hooks):
    screen = screen_with(hooks, numbered(30), scrollback=100)
    before = screen.snapshot(scrollback=100)["scrollback"]
    screen.feed(CSI + b"?1049h" + numbered(50, start=100) + CSI + b"?1049l")
    assert screen.snapshot(scrollback=100)["scrollback"] == before == [f"line {i}" for i in range(7)]


@pytest.mark.parametrize("over", [0, 1])
def test_scrollback_byte_bound(hooks, limits, over):
    # Numbered lines of 199 bytes on 200 columns, each counting 199 and the
    # per-line overhead; 23 line feeds after them push the last ones off too.
    cost = 199 + limits["line_overhead_bytes"]
    fit = limits["max_scrollback_bytes"] // cost
    lines = [b"%06d" % i + b"x" * 193 for i in range(fit + over)]
    screen = screen_with(hooks, b"\r\n".join(lines) + b"\r\n" * 24, cols=200, scrollback=100_000)
    kept = screen.snapshot(scrollback=100_000)["scrollback"]
    assert kept == [line.decode() for line in lines[over:]]


@pytest.mark.parametrize(
    ("before", "size", "after", "cursor", "line"),
    [
        # libvterm would leave the cursor on row -1 here and write outside its rows.
        pytest.param(b"L\x1bM", (1, 2), CSI + b"Jx", (0, 1), "Lx", id="cursor-pushed-above-the-screen"),
        # ... and restore a saved cursor outside the new size.
        pytest.param(CSI + b"20;20H\x1b7", (5, 5), b"\x1b8X", (4, 4), "", id="saved-cursor-outside"),
        # ... and keep scrolling margins outside it.
        pytest.param(CSI + b"10;20r" + CSI + b"H", (5, 5), CSI + b"Lab", (0, 2), "ab", id="margins-outside"),
        pytest.param(CSI + b"?69h" + CSI + b"30;40s", (5, 5), CSI + b"@cd", (0, 2), "cd", id="side-margins-outside"),
        # A sequence the resize falls inside is dropped; what follows is text.
        pytest.param(CSI + b"3", (5, 5), b"1mX", (0, 3), "1mX", id="sequence-cut-by-resize"),
    ],
)
def test_resize_leaves_libvterm_within_the_new_size(hooks, before, size, after, cursor, line):
    screen = screen_with(hooks, before, rows=24, cols=80)
    screen.resize(*size)
    screen.feed(after)
    snap = screen.snapshot()
    assert (snap["cursor_row"], snap["cursor_col"]) == cursor
    assert line in snap["lines"]


def test_shrinking_pushes_the_top_rows(hooks):
    screen = screen_with(hooks, numbered(24)[:-2], scrollback=100)  # cursor on the last row
    screen.resize(10, 80)
    snap = screen.snapshot(scrollback=100)
    assert (snap["rows"], snap["cols"]) == (10, 80)
    assert snap["scrollback"] == [f"line {i}" for i in range(14)]
    assert snap["lines"][0] == "line 14" and snap["lines"][9] == "line 23"


# ------------------------------------------------------------------ answers


@pytest.mark.parametrize(
    ("query", "answer"),
    [
        pytest.param(CSI + b"c", b"\x1b[?1;2c", id="da1"),
        pytest.param(CSI + b">c", b"\x1b[>0;100;0c", id="da2"),
        pytest.param(b"abc" + CSI + b"6n", b"\x1b[1;4R", id="cursor-position-report"),
        pytest.param(CSI + b"5n", b"\x1b[0n", id="status-report"),
        pytest.param(CSI + b"?1h" + CSI + b"?1$p", b"\x1b[?1;1$y", id="decrqm"),
        pytest.param(CSI + b"1m" + b"\x1bP$qm\x1b\\", b"\x1bP1$r1m\x1b\\", id="decrqss-sgr"),
        pytest.param(b"plain text" + CSI + b"31m", b"", id="nothing-asked"),
    ],
)
def test_answers_to_queries(hooks, query, answer):
    screen = screen_with(hooks, query)
    assert screen.take_replies() == answer
    assert screen.take_replies() == b""


def test_query_split_across_feeds(hooks):
    screen = hooks.Screen(24, 80)
    for piece in (b"\x1b", b"[", b"6", b"n"):
        assert screen.feed(piece) == 1
    assert screen.take_replies() == b"\x1b[1;1R"


def test_answers_bound(hooks, limits):
    # Each DA1 query (3 bytes) is answered with 7: feed() stops right after
    # the query that brings the answers to the bound, and takes the rest
    # once they are taken. Nothing is lost.
    bound = limits["max_reply_bytes"]
    answer = b"\x1b[?1;2c"
    queries = -(-bound // len(answer))  # the query that reaches the bound
    data = CSI + b"c" + b"x" + (CSI + b"c") * (queries + 50)
    screen = hooks.Screen(24, 80)
    taken = screen.feed(data)
    assert taken == 4 + 3 * (queries - 1)
    assert screen.pending_reply_bytes() == queries * len(answer) >= bound
    assert screen.feed(data[taken:]) == 0  # nothing more while they wait
    replies = screen.take_replies()
    assert screen.feed(data[taken:]) == len(data) - taken
    replies += screen.take_replies()
    assert replies == answer * (queries + 51)


# ------------------------------------------------------------------ modes


@pytest.mark.parametrize(
    ("data", "modes"),
    [
        pytest.param(b"", (False, False, False), id="defaults"),
        pytest.param(CSI + b"?1h", (True, False, False), id="decckm"),
        pytest.param(CSI + b"?1h" + CSI + b"?1l", (False, False, False), id="decckm-off"),
        pytest.param(CSI + b"?2004h", (False, True, False), id="bracketed-paste"),
        pytest.param(b"\x1b=", (False, False, True), id="keypad-application"),
        pytest.param(b"\x1b=\x1b>", (False, False, False), id="keypad-numeric"),
        pytest.param(CSI + b"?1h" + CSI + b"?2004h\x1b=\x1bc", (False, False, False), id="reset"),
    ],
)
def test_key_modes(hooks, data, modes):
    screen = hooks.Screen(24, 80)
    for i in range(len(data)):  # byte by byte: the modes follow any split
        screen.feed(data[i:i + 1])
    got = screen.key_modes()
    assert (got["application_cursor"], got["bracketed_paste"], got["application_keypad"]) == modes
    assert screen.take_replies() == b""  # reading them answers nothing


# ------------------------------------------------------------------ changes


@pytest.mark.parametrize(
    ("data", "bumps"),
    [
        pytest.param(b"", 0, id="nothing"),
        pytest.param(b"text", 1, id="text"),
        pytest.param(CSI + b"5;5H", 1, id="cursor-move"),
        pytest.param(b"\x1b]2;t\x07", 1, id="title"),
        pytest.param(CSI + b"?25l", 1, id="cursor-hidden"),
        pytest.param(CSI + b"?2004h" + CSI + b"31m", 0, id="modes-and-pen-only"),
        pytest.param(CSI + b"c", 0, id="query-only"),
    ],
)
def test_change_counter(hooks, data, bumps):
    screen = hooks.Screen(24, 80)
    before = screen.change_count()
    screen.feed(data)
    assert screen.change_count() - before == bumps


@pytest.mark.parametrize(
    "data, shown",
    [
        pytest.param(b"", False, id="nothing"),
        pytest.param(b"lines\r\n" * 5, False, id="lines"),
        pytest.param(CSI + b"Htop frame", True, id="cup-home"),
        pytest.param(CSI + b"2J", True, id="ed-2"),
        pytest.param(CSI + b"H" + b"row\r\n" * 20, True, id="rows-without-scrolling"),
        pytest.param(CSI + b"H" + b"row\r\n" * 30, False, id="scrolled-since"),
        pytest.param(b"row\r\n" * 30 + CSI + b"H", True, id="redrawn-after-scrolling"),
        pytest.param(CSI + b"24;1H\r\n", False, id="cup-bottom-then-scroll"),
        pytest.param(CSI + b"5;1Hx", False, id="cup-other-row"),
        pytest.param(CSI + b"?1049h" + CSI + b"Hvim", False, id="alternate-screen"),
    ],
)
def test_redraw_shown(hooks, data, shown):
    screen = hooks.Screen(24, 80)
    screen.feed(data)
    assert screen.redraw_shown() is shown


def test_redraw_shown_without_scrollback(hooks):
    screen = hooks.Screen(24, 80, 0)
    screen.feed(CSI + b"H" + b"row\r\n" * 30)
    assert not screen.redraw_shown()


def test_change_counter_counts_feeds_and_resizes(hooks):
    screen = hooks.Screen(24, 80)
    for _ in range(3):
        screen.feed(b"a\r\nb")
    assert screen.change_count() == 3
    screen.resize(24, 80)  # the same size: nothing changes
    assert screen.change_count() == 3
    screen.resize(20, 60)
    assert screen.change_count() == 4


# ------------------------------------------------------------------ sizes


@pytest.mark.parametrize(
    ("rows", "cols", "scrollback", "message"),
    [
        pytest.param(0, 80, 10, "rows", id="no-rows"),
        pytest.param(501, 80, 10, "rows", id="rows-over"),
        pytest.param(24, 0, 10, "cols", id="no-cols"),
        pytest.param(24, 1, 10, "cols", id="one-column"),
        pytest.param(24, 1001, 10, "cols", id="cols-over"),
        pytest.param(24, 80, -1, "scrollback", id="negative-scrollback"),
        pytest.param(24, 80, 100_001, "scrollback", id="scrollback-over"),
    ],
)
def test_size_bounds(hooks, limits, rows, cols, scrollback, message):
    assert (limits["max_rows"], limits["max_cols"], limits["max_scrollback_lines"]) == (500, 1000, 100_000)
    with pytest.raises(ValueError, match=message):
        hooks.Screen(rows, cols, scrollback)
    screen = hooks.Screen(24, 80)
    if message != "scrollback":
        with pytest.raises(ValueError, match=message):
            screen.resize(rows, cols)


def test_smallest_size_takes_a_wide_character(hooks):
    # libvterm 0.1.4 writes a wide character's second half past a
    # one-column row: two columns is the least a screen has.
    screen = screen_with(hooks, "\u4e2d\u4e2d".encode(), rows=1, cols=2)
    assert screen.snapshot()["lines"] == ["\u4e2d"]


def test_largest_size(hooks, limits):
    screen = hooks.Screen(limits["max_rows"], limits["max_cols"], limits["max_scrollback_lines"])
    screen.feed(CSI + b"500;1000Hx")
    snap = screen.snapshot()
    assert (snap["cursor_row"], snap["cursor_col"]) == (499, 999)
    assert snap["lines"][499] == " " * 999 + "x"


@pytest.mark.parametrize(
    "line",
    [
        pytest.param("x" * 80, id="ascii"),
        pytest.param("\u2500" * 80, id="box-drawing"),
        pytest.param("\u4e2d" * 40, id="wide"),
        pytest.param("e\u0301\u0302\u0303\u0304\u0305" * 80, id="five-marks-a-cell"),
    ],
)
def test_memory_of_a_full_session_screen(hooks, limits, line):
    data = (line + "\r\n").encode() * (limits["scrollback_lines"] + 100)
    assert hooks.screen_heap_bytes(24, 80, limits["scrollback_lines"], data) < MiB


# ------------------------------------------------------------------ libvterm's faults


@pytest.mark.parametrize(
    ("data", "fg"),
    [
        pytest.param(CSI + b"0;" * 15 + b"31mX", 1, id="sixteen-params-all-read"),
        pytest.param(CSI + b"0;" * 16 + b"31mX", None, id="seventeenth-param-dropped"),
        pytest.param(CSI + b"0;" * 500 + b"31mX", None, id="five-hundred-params"),
        pytest.param(CSI + b"000000031mX", 1, id="nine-digits"),
        pytest.param(CSI + b"0000000031mX", None, id="tenth-digit-dropped"),
        pytest.param(CSI + b"9" * 40 + b"mX", None, id="forty-digits"),
    ],
)
def test_csi_parameters_cut_where_libvterm_would_overflow(hooks, data, fg):
    screen = screen_with(hooks, data)
    assert screen.snapshot()["lines"][0] == "X"
    assert run_at(screen, 0, 0)["fg"] == fg


@pytest.mark.parametrize(
    "data",
    [
        pytest.param(b"a\x1b_hidden apc\x1b\\b", id="apc"),
        pytest.param(b"a\x1b^hidden\x07pm\x1b\\b", id="pm-not-ended-by-bel"),
        pytest.param(b"a\x1bXhidden sos\x1b\\b", id="sos"),
        pytest.param(b"a\x1b_x\x1b\x1b\\b", id="apc-esc-esc-st"),
        pytest.param(b"a\x1b]0;t\x1b_x\x1b\\b", id="apc-after-an-unfinished-osc"),
    ],
)
def test_sos_pm_apc_strings_show_nothing(hooks, data):
    for cut in range(len(data) + 1):
        screen = hooks.Screen(24, 80)
        screen.feed(data[:cut])
        screen.feed(data[cut:])
        assert screen.snapshot()["lines"][0] == "ab", cut


@pytest.mark.parametrize(
    ("data", "lines"),
    [
        # libvterm 0.1.4 loops forever on these two.
        pytest.param(CSI + b"b", ["", ""], id="rep-with-nothing-before"),
        pytest.param("\u0301".encode() + CSI + b"3b", ["\u0301", ""], id="rep-after-a-mark-alone"),
        pytest.param(b"a" + CSI + b"3b", ["aaaa", ""], id="rep"),
        pytest.param(b"ab" + CSI + b"b", ["abb", ""], id="rep-of-one"),
        pytest.param("\u4e2d".encode() + CSI + b"2b", ["\u4e2d" * 3, ""], id="rep-wide"),
        pytest.param(b"\x1b(0q" + CSI + b"3b", ["\u2500" * 4, ""], id="rep-line-drawing"),
        pytest.param(b"x" + CSI + b"999999999b", ["x" * 80, "x"], id="rep-at-most-a-row"),
        pytest.param(b"a\xc2\x85b\xc2\x9bc", ["abc", ""], id="c1-as-utf8-dropped"),
    ],
)
def test_repeat_and_c1(hooks, data, lines):
    assert screen_with(hooks, data).snapshot()["lines"][:2] == lines


def test_apc_ended_by_another_escape(hooks):
    screen = screen_with(hooks, b"\x1b_x\x1b[31mY")
    assert screen.snapshot()["lines"][0] == "Y"
    assert run_at(screen, 0, 0)["fg"] == 1


def test_combining_run_bounded(hooks, limits):
    marks = "\u0301" * 2_000_000
    data = ("a" + marks + "b").encode()
    screen = screen_with(hooks, data)
    # libvterm shows a character and five marks in a cell.
    assert screen.snapshot()["lines"][0] == "a" + "\u0301" * 5 + "b"
    # Without the guard libvterm would keep all two million (8 MB).
    assert hooks.screen_heap_bytes(24, 80, 0, data) < MiB


@pytest.mark.parametrize(
    ("data", "title"),
    [
        pytest.param(b"\x1b]2;two\x07", "two", id="osc-2-bel"),
        pytest.param(b"\x1b]0;zero\x1b\\", "zero", id="osc-0-st"),
        pytest.param(b"\x1b]1;icon\x07", "", id="osc-1-is-the-icon"),
        pytest.param(b"\x1b]2;" + b"t" * 300 + b"\x07", "t" * 300, id="longer-than-libvterm-keeps"),
        pytest.param(b"\x1b]2;caf\xc3\xa9 \xff\x07", "caf\u00e9 \ufffd", id="utf8-and-invalid"),
        pytest.param(b"\x1b]2;old\x07\x1b]2;new\x1bx", "old", id="unfinished-title-ignored"),
        pytest.param(b"\x1b]2;a\x18b\x07", "", id="cancelled"),
    ],
)
def test_titles(hooks, data, title):
    assert screen_with(hooks, data).snapshot()["title"] == title


@pytest.mark.parametrize("extra", [0, 1], ids=["at-the-bound", "one-character-over"])
def test_title_bound(hooks, limits, extra):
    # Two-byte characters after one byte: the cut falls inside a character
    # and goes back to its start.
    bound = limits["max_title_bytes"]
    chars = (bound - 1) // 2 + extra
    title = "a" + "\u00e9" * chars
    got = screen_with(hooks, b"\x1b]2;" + title.encode() + b"\x07").snapshot()["title"]
    assert got == "a" + "\u00e9" * ((bound - 1) // 2)
    assert len(got.encode()) <= bound


def test_large_feed_goes_through_in_pieces(hooks):
    # libvterm decodes text onto the stack in an array as long as its input:
    # a 4 MB feed must not become a 16 MB array (twice the main thread's stack).
    data = b"y" * (4 * MiB)
    screen = screen_with(hooks, data)
    assert screen.snapshot()["lines"][0] == "y" * 80


ALPHABET = [b"\x1b", b"[", b"]", b"P", b"_", b"^", b"X", b"\\", b"\x07", b"\x18", b";", b":", b"?",
            b"1", b"9", b"m", b"H", b"J", b"K", b"c", b"n", b"p", b"$", b"q", b"r", b"\r", b"\n", b"a", b"b",
            b"L", b"M", b"@", b"P", b"s", b"#", b"8", b"6", b"7",
            b"\xcc\x81", b"\xe4\xb8\xad", b"\xff", b"\x0e", b"(", b"0"]
fuzz = st.lists(st.one_of(st.sampled_from(ALPHABET), st.binary(max_size=6)), max_size=120).map(b"".join)


@settings(max_examples=300, deadline=None)
@given(data=fuzz, cut=st.integers(0, 200), size=st.tuples(st.integers(1, 8), st.integers(2, 12)))
def test_any_output_keeps_the_screen_sound(hooks, data, cut, size):
    # Fed in two pieces with a resize between them.
    screen = hooks.Screen(6, 10, 5)
    taken = screen.feed(data[:cut])
    screen.resize(*size)
    taken += screen.feed(data[taken:])
    assert taken == len(data)  # a few queries cannot reach the answers' bound
    rows, cols = size
    snap = screen.snapshot(scrollback=10)
    assert len(snap["lines"]) == rows and len(snap["scrollback"]) <= 5
    assert 0 <= snap["cursor_row"] < rows and 0 <= snap["cursor_col"] < cols
    for row in screen.styled():
        assert sum(r["width"] for r in row) <= cols
