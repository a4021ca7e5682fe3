"""The watch page's parts on their own: a person's keys from the page are
the keys tool's keys; a frame holds only the rows that changed; the
recordings served are the regular files directly in the record directory,
nothing else; logins are random, kept as digests, bounded and expire."""

from __future__ import annotations

import os
import socket

import pytest

from quillo_agent import Session
from quillo_agent.input.keys import Key, Text, parse_key

pytest.importorskip("starlette", reason="the mcp extra (in requirements-dev.txt)")
from quillo_agent.mcp_server.watch.frames import Frames  # noqa: E402
from quillo_agent.mcp_server.watch.page_keys import MAX_TEXT_CHARS, key_of  # noqa: E402
from quillo_agent.mcp_server.watch.logins import Logins, cookie_value  # noqa: E402
from quillo_agent.mcp_server.watch.recordings import (  # noqa: E402
    MAX_LISTED_RECORDINGS,
    list_recordings,
    open_recording,
)
from quillo_agent.sessions.styled import StyledScreen  # noqa: E402

# ------------------------------------------------------------------ keys

# (the page's message, the tmux name the keys tool takes for the same key)
PAGE_KEYS = [
    pytest.param({"key": "Enter"}, "Enter", id="enter"),
    pytest.param({"key": "BSpace"}, "BSpace", id="backspace"),
    pytest.param({"key": "Up"}, "Up", id="arrow"),
    pytest.param({"key": "F5"}, "F5", id="f-key"),
    pytest.param({"key": "Tab", "shift": True}, "S-Tab", id="shift-tab"),
    pytest.param({"key": "c", "ctrl": True}, "C-c", id="ctrl-c"),
    pytest.param({"key": "x", "meta": True}, "M-x", id="alt-x"),
    pytest.param({"key": "Left", "ctrl": True, "meta": True}, "C-M-Left", id="ctrl-alt-left"),
    pytest.param({"key": "Escape", "ctrl": False, "meta": False, "shift": False}, "Escape",
                 id="modifiers-false"),
]


@pytest.mark.parametrize("message, name", PAGE_KEYS)
def test_a_key_from_the_page_is_the_keys_tools_key(message, name):
    assert key_of(message) == (parse_key(name), False)


@pytest.mark.parametrize(
    "message, item, paste",
    [
        pytest.param({"text": "ls -l"}, Text("ls -l"), False, id="text"),
        pytest.param({"text": "Enter"}, Text("Enter"), False, id="text-that-names-a-key"),
        pytest.param({"key": "a"}, Text("a"), False, id="a-character-is-typed"),
        pytest.param({"paste": "a\nb"}, Text("a\nb"), True, id="paste"),
    ],
)
def test_text_from_the_page_is_typed_as_it_stands(message, item, paste):
    assert key_of(message) == (item, paste)


@pytest.mark.parametrize(
    "message, says",
    [
        pytest.param({"key": "Enterr"}, "unknown key", id="unknown-name"),
        pytest.param({"key": ""}, "unknown key", id="empty"),
        pytest.param({"key": 13}, "unknown key", id="not-a-string"),
        pytest.param({}, "unknown key", id="nothing"),
        pytest.param({"key": "~", "ctrl": True}, "no Ctrl combination", id="no-such-combination"),
        pytest.param({"key": "a", "ctrl": "yes"}, "ctrl must be true or false", id="odd-modifier"),
        pytest.param({"text": ""}, "non-empty string", id="empty-text"),
        pytest.param({"paste": ["x"]}, "non-empty string", id="paste-not-a-string"),
        pytest.param({"paste": "x" * (MAX_TEXT_CHARS + 1)}, "at most 32,768", id="paste-too-long"),
    ],
)
def test_what_is_no_key_is_refused_with_the_reason(message, says):
    with pytest.raises(ValueError, match=says):
        key_of(message)


def test_the_pages_keys_are_encoded_as_the_keys_tool_encodes_them():
    # In application cursor mode (DECCKM) Up is ESC O A, not ESC [ A: the
    # encoding follows the terminal's modes, for the page as for the agent.
    with Session(["sh", "-c", "printf '\\033[?1hMODE'; exec sleep 600"], probe=False) as s:
        from agent_probe import wait_for

        wait_for(lambda: "MODE" in s.screen().lines[0], "the program set its mode")
        for message, name in [({"key": "Up"}, "Up"), ({"key": "c", "ctrl": True}, "C-c"),
                              ({"text": "é"}, "é")]:
            item, paste = key_of(message)
            assert s.encoded(item, paste) == s.encoded(parse_key(name))
        assert s.encoded(key_of({"key": "Up"})[0]) == b"\x1bOA"
        assert s.encoded(Key("Enter")) == b"\r"


# ------------------------------------------------------------------ frames


def screen(rows: list[list[tuple]], cursor=(0, 0), size=(3, 10)) -> StyledScreen:
    return StyledScreen(rows, cursor[0], cursor[1], True, size[0], size[1], False, "t", 1)


def test_a_frame_holds_every_row_first_then_only_the_rows_that_changed():
    frames = Frames("s1")
    first = frames.next(screen([[(0, 2, "$ ", None, None, 0)], [], []]))
    assert first["full"] and first["rows"] == {"0": [[0, 2, "$ ", None, None, 0]], "1": [], "2": []}
    second = frames.next(screen([[(0, 2, "$ ", None, None, 0)], [(0, 2, "hi", 1, 4, 1)], []],
                                cursor=(1, 2)))
    assert not second["full"] and second["rows"] == {"1": [[0, 2, "hi", 1, 4, 1]]}
    assert second["cursor"] == [1, 2, True]
    same = frames.next(screen([[(0, 2, "$ ", None, None, 0)], [(0, 2, "hi", 1, 4, 1)], []]))
    assert same["rows"] == {}
    # A new size: every row again.
    resized = frames.next(screen([[], [], [], []], size=(4, 10)))
    assert resized["full"] and resized["size"] == [4, 10] and len(resized["rows"]) == 4


def test_a_colour_is_null_a_palette_index_or_rgb_as_css():
    frame = Frames("s1").next(screen([[(0, 1, "a", (255, 8, 0), 196, 8)], [], []]))
    assert frame["rows"]["0"] == [[0, 1, "a", "#ff0800", 196, 8]]


# ------------------------------------------------------------------ recordings


@pytest.fixture
def records(tmp_path):
    """A record directory with one recording and what must not be served."""
    directory = tmp_path / "records"
    directory.mkdir()
    (directory / "s1-20250101T000000Z.cast").write_bytes(b'{"version": 2}\n[0.1, "o", "hi"]\n')
    (tmp_path / "secret").write_text("not a recording")
    (directory / "link.cast").symlink_to(tmp_path / "secret")
    (directory / "subdir").mkdir()
    (directory / "subdir" / "deep.cast").write_text("deep")
    (directory / ".hidden.cast").write_text("hidden")
    os.mkfifo(directory / "fifo.cast")
    with socket.socket(socket.AF_UNIX) as unix:
        unix.bind(str(directory / "socket.cast"))
    return directory


def test_only_the_regular_files_directly_in_the_directory_are_listed(records):
    assert [r.name for r in list_recordings(str(records))] == ["s1-20250101T000000Z.cast"]
    assert list_recordings(None) == [] and list_recordings(str(records / "missing")) == []


@pytest.mark.parametrize(
    "name",
    ["link.cast", "subdir", "subdir/deep.cast", "../secret", "..", ".", ".hidden.cast",
     "fifo.cast", "socket.cast", "missing.cast", "", "s1-20250101T000000Z.cast/"],
    ids=["symlink", "directory", "nested", "traversal", "dot-dot", "dot", "hidden", "fifo",
         "socket", "missing", "empty", "trailing-slash"],
)
def test_nothing_but_a_listed_recording_is_opened(records, name):
    assert open_recording(str(records), name) is None


def test_a_listed_recording_is_served_whole(records):
    opened = open_recording(str(records), "s1-20250101T000000Z.cast")
    assert opened is not None and opened.size == 32
    assert b"".join(opened.chunks()) == b'{"version": 2}\n[0.1, "o", "hi"]\n'
    assert open_recording(None, "s1-20250101T000000Z.cast") is None


def test_a_listing_shows_the_newest_at_most_its_bound(tmp_path):
    for i in range(MAX_LISTED_RECORDINGS + 1):
        path = tmp_path / f"s{i}.cast"
        path.write_text("x")
        os.utime(path, (i, i))
    listed = list_recordings(str(tmp_path))
    assert len(listed) == MAX_LISTED_RECORDINGS
    assert listed[0].name == f"s{MAX_LISTED_RECORDINGS}.cast" and listed[-1].name == "s1.cast"


# ------------------------------------------------------------------ logins

TOKEN = "test-token-for-quillo-mcp-0123456789"


class Clock:
    def __init__(self) -> None:
        self.now = 1000.0

    def __call__(self) -> float:
        return self.now


def test_a_login_is_found_by_its_cookie_only_until_it_ends_or_expires():
    clock = Clock()
    ended = []
    logins = Logins(TOKEN, lifetime_s=60, max_logins=4, clock=clock)
    logins.on_end = ended.append
    value, login = logins.start()
    assert logins.find(value) is login and login.person == "person 1"
    assert logins.find(value[:-1] + ("A" if value[-1] != "A" else "B")) is None  # forged
    assert logins.find(None) is None and logins.find("../" * 20) is None
    clock.now += 59
    assert logins.find(value) is login and logins.seconds_left(login) == 1
    clock.now += 1
    assert logins.find(value) is None and ended == [login]  # not renewed by use
    second, other = logins.start()
    assert logins.end(second) is other and logins.find(second) is None and ended[-1] is other


def test_one_login_beyond_the_bound_ends_the_oldest():
    logins = Logins(TOKEN, max_logins=2)
    ended = []
    logins.on_end = ended.append
    (first, a), (second, b), (third, c) = logins.start(), logins.start(), logins.start()
    assert ended == [a] and logins.find(first) is None
    assert logins.find(second) is b and logins.find(third) is c
    assert len({a.csrf, b.csrf, c.csrf, first, second, third}) == 6  # each its own secret


@pytest.mark.parametrize(
    "given, matches",
    [(TOKEN, True), (TOKEN + "x", False), (TOKEN[:-1], False), ("", False), ("é" * 36, False)],
    ids=["right", "longer", "shorter", "empty", "not-ascii"],
)
def test_the_token_is_compared_whole(given, matches):
    assert Logins(TOKEN).token_matches(given) is matches


@pytest.mark.parametrize(
    "header, value",
    [("quillo_watch=abc", "abc"), ("a=1; quillo_watch=abc; b=2", "abc"),
     ('quillo_watch="abc"', "abc"), ("xquillo_watch=abc", None), ("a=1", None), (None, None)],
    ids=["alone", "among-others", "quoted", "longer-name", "absent", "no-header"],
)
def test_a_cookie_is_read_by_its_exact_name(header, value):
    assert cookie_value(header, "quillo_watch") == value


# ------------------------------------------------------------------ holds


def test_a_hold_ends_with_its_login_or_once_no_page_of_its_person_is_open():
    import asyncio

    from quillo_agent.mcp_server.http import Clients
    from quillo_agent.mcp_server.watch.board import WatchBoard
    from quillo_agent.sessions.manager import SessionManager

    async def main() -> None:
        with SessionManager() as manager:
            first, _ = manager.open(profile="sh")
            second, _ = manager.open(profile="sh")
            logins = Logins(TOKEN)
            board = WatchBoard(manager, Clients(manager, True), hold_without_page_s=0.2,
                               max_watchers=2)
            logins.on_end = board.login_ended
            value, login = logins.start()
            # A page open keeps the hold; the last page closed starts the grace.
            assert board.page_opened(login.person)
            board.take(first, login)
            assert board._orphans == {}  # no grace runs while a page of theirs is open
            assert board.session(first).keyboard is not None
            board.page_closed(login.person)
            end = asyncio.get_running_loop().time() + 30
            while board.session(first).keyboard is not None:
                assert asyncio.get_running_loop().time() < end, "the orphaned hold stays"
                await asyncio.sleep(0.02)
            # A log out hands back at once.
            assert board.page_opened(login.person) and board.page_opened(login.person)
            assert not board.page_opened(login.person)  # beyond max_watchers
            board.take(second, login)
            logins.end(value)
            assert board.session(second).keyboard is None
            board.close()

    asyncio.run(main())
