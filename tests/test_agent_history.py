"""A session's history as numbered lines: ranges, searches with context and
their bounds, pages within a character bound, and what the history lost."""

from __future__ import annotations

import asyncio
import re

import pytest

from quillo_agent import Session
from quillo_agent.text.history_pages import character_page, line_page, search_page
from quillo_agent.text.history_text import MAX_CONTEXT_LINES, HistoryText

TEXT = "zero\none 1\ntwo\nthree 3\nfour\nfive\nsix 6\nseven\n(gdb) "
HISTORY = HistoryText(TEXT, lost_chars=7)


@pytest.mark.parametrize(
    "text, count",
    [("", 0), ("a", 1), ("a\n", 1), ("a\nb", 2), ("\n", 1), ("a\n\nb\n", 3), (TEXT, 9)],
)
def test_lines_are_counted_as_printed(text, count):
    history = HistoryText(text)
    assert history.line_count == count
    assert "\n".join(line.text for line in history.lines()) == text.removesuffix("\n")


# (search arguments, the numbers of the lines returned, which of them match, the count, next_line)
SEARCHES = [
    pytest.param({"pattern": r"\d"}, [2, 4, 7], [2, 4, 7], 3, None, id="plain"),
    pytest.param({"pattern": r"\d", "context": 1}, [1, 2, 3, 4, 5, 6, 7, 8], [2, 4, 7], 3, None,
                 id="context-merges-groups"),
    pytest.param({"pattern": "^six", "context": 5}, [2, 3, 4, 5, 6, 7, 8, 9], [7], 1, None,
                 id="context-stops-at-the-ends"),
    pytest.param({"pattern": r"\d", "max_matches": 2}, [2, 4], [2, 4], 3, 7, id="bounded"),
    pytest.param({"pattern": r"\d", "first_line": 3, "last_line": 6}, [4], [4], 1, None,
                 id="in-a-range"),
    pytest.param({"pattern": "^one", "first_line": 2, "context": 1}, [1, 2, 3], [2], 1, None,
                 id="context-outside-the-range"),
    pytest.param({"pattern": "(?i)SEVEN"}, [8], [8], 1, None, id="flags"),
    pytest.param({"pattern": "nothing"}, [], [], 0, None, id="none"),
]


@pytest.mark.parametrize("arguments, numbers, matched, count, next_line", SEARCHES)
def test_a_search_returns_matches_with_context_and_counts_them_all(
    arguments, numbers, matched, count, next_line
):
    arguments = dict(arguments)
    found = HISTORY.search(arguments.pop("pattern"), **arguments)
    assert [line.number for line in found.lines] == numbers
    assert [line.number for line in found.lines if line.match] == matched
    assert all(line.text == TEXT.split("\n")[line.number - 1] for line in found.lines)
    assert (found.matches, found.next_line) == (count, next_line)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda h: h.search("("), r"search: bad regular expression '\(': missing \)"),
        (lambda h: h.search("x", context=MAX_CONTEXT_LINES + 1), "context must be from 0 to 20"),
        (lambda h: h.search("x", context=-1), "context must be from 0 to 20"),
        (lambda h: h.search("x", max_matches=0), "max_matches must be an int of at least 1"),
        (lambda h: h.lines(0), "first_line must be an int of at least 1, got 0"),
        (lambda h: h.lines(10), "first_line 10 is beyond the history's 9 lines"),
        (lambda h: h.lines(5, 4), "last_line 4 is before first_line 5"),
        (lambda h: h.lines(True), "first_line must be an int"),
    ],
    ids=["bad-pattern", "context-beyond", "context-negative", "no-matches", "line-0",
         "beyond-the-end", "backwards", "bool"],
)
def test_bad_arguments_are_value_errors_naming_them(call, message):
    with pytest.raises(ValueError, match=message):
        call(HISTORY)


def test_a_range_stops_at_the_last_line():
    assert [line.number for line in HISTORY.lines(8, 1_000)] == [8, 9]
    assert HistoryText("").lines() == []


# (page, its text, where the next page starts)
PAGES = [
    pytest.param(lambda: character_page(HISTORY, 0, 8), "zero\none", {"next_start": 8},
                 id="characters"),
    pytest.param(lambda: character_page(HISTORY, len(TEXT) - 3, 8), "b) ", {"next_start": None},
                 id="characters-last"),
    pytest.param(lambda: line_page(HISTORY, 2, 4, 100), "one 1\ntwo\nthree 3",
                 {"next_line": None, "first_line": 2, "last_line": 4}, id="lines"),
    pytest.param(lambda: line_page(HISTORY, 2, None, 13), "one 1\ntwo",
                 {"next_line": 4, "last_line": 9}, id="lines-bounded"),
    pytest.param(lambda: line_page(HISTORY, 4, None, 4),
                 "thre[... 3 more characters of line 4; start=19 pages through it]",
                 {"next_line": 5}, id="a-long-line-clipped"),
    pytest.param(lambda: search_page(HISTORY, HISTORY.search(r"\d"), 100),
                 "2:one 1\n--\n4:three 3\n--\n7:six 6", {"next_line": None, "matches": 3},
                 id="search"),
    pytest.param(lambda: search_page(HISTORY, HISTORY.search(r"\d", context=1), 100),
                 "1-zero\n2:one 1\n3-two\n4:three 3\n5-four\n6-five\n7:six 6\n8-seven",
                 {"next_line": None}, id="search-with-context"),
    pytest.param(lambda: search_page(HISTORY, HISTORY.search(r"\d"), 20),
                 "2:one 1\n--\n4:three 3", {"next_line": 7, "matches": 3}, id="search-bounded"),
]


@pytest.mark.parametrize("page, text, where", PAGES)
def test_pages_fit_their_bound_and_say_where_the_next_starts(page, text, where):
    shown = page()
    assert shown.text == text
    assert {k: getattr(shown, k) for k in where} == where
    assert (shown.line_count, shown.total_chars, shown.lost_chars) == (9, len(TEXT), 7)


def test_a_clipped_lines_start_pages_through_the_rest_of_it():
    history = HistoryText("short\n" + "x" * 50 + "y\nafter\n")
    page = line_page(history, 2, None, 10)
    start = int(re.search(r"start=(\d+)", page.text).group(1))
    rest = character_page(history, start, 100)
    assert page.text.startswith("x" * 10) and rest.text.startswith("x" * 40 + "y\nafter")


def test_a_session_searches_its_history_and_says_what_it_lost():
    with Session(profile="sh") as session:
        session.start()
        session.send("printf '\\nfirst\\nneedle one\\nmiddle\\nneedle two\\nlast\\n'")
        found = session.search_history("^needle", context=1)
        assert [(line.text, line.match) for line in found.lines] == [
            ("first", False), ("needle one", True), ("middle", False), ("needle two", True),
            ("last", False),
        ]
        assert found.matches == 2 and found.next_line is None
        # The coroutine face, on a worker thread, finds the same.
        assert asyncio.run(session.asearch_history("^needle", context=1)) == found
        held = session.history_text()
        assert held.lost_chars == session.history_lost() == 0
        assert held.text == session.history()
        with pytest.raises(ValueError, match="bad regular expression"):
            session.search_history("[")


def test_the_history_of_more_output_than_it_holds_says_how_much_it_lost():
    # A session given 768 KiB holds 256 KiB of history: 400,000 lines of seq
    # (2.6 MB) leave most of it lost.
    with Session(profile="sh", memory_bytes=768 * 1024) as session:
        session.start()
        reply = session.send("seq 1 400000", timeout_ms=60_000)
        assert reply.ready
        held = session.history_text()
        assert held.lost_chars == session.history_lost() > 2_000_000
        assert held.lost_chars + len(held.text.encode()) >= len("\n".join(
            str(i) for i in range(1, 400_001)))
        assert held.search("^1$").matches == 0 and held.search("^400000$").matches == 1
