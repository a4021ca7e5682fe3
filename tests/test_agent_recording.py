"""A session recorded as an asciicast file: what asciinema (2.4, PyPI's) plays
and prints of it; output as valid UTF-8 however the reads split it; the
agent's input and a person's told apart; call markers, resizes and the exit
in order; the file written as the session goes; its bound at the edge; a
path that is a symbolic link or an existing file refused before anything
starts; mode 0600; a failed write stopping the recording, not the session."""

from __future__ import annotations

import asyncio
import json
import os
import re
import shlex
import tempfile
import time
from pathlib import Path

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from asciicast import asciinema_cat, asciinema_play, read_cast
from conftest import SANITIZED, run_host, wait_until
from quillo_agent import LaunchError, Session, SessionManager
from quillo_agent import _engine
from quillo_agent.sessions import session as session_module
from quillo_agent.sessions.recording import (
    AGENT_MARKER,
    MAX_MARKER_CHARS,
    MAX_STOP_MARKER_BYTES,
    MIN_RECORDING_BYTES,
    PERSON_MARKER,
    call_marker,
)


def bound_marker(max_bytes: int) -> str:
    return f"recording stopped: its bound of {max_bytes} bytes was reached"


def merged(inputs: list[tuple[str, str]]) -> list[tuple[str, str]]:
    """Consecutive inputs of the same person as one (a line may go in pieces)."""
    out: list[tuple[str, str]] = []
    for who, text in inputs:
        if out and out[-1][0] == who:
            out[-1] = (who, out[-1][1] + text)
        else:
            out.append((who, text))
    return out


# ---------------------------------------------------------------- whole sessions


@pytest.mark.parametrize("profile", ["sh", "bash"])
def test_a_shell_session_is_recorded_as_asciinema_plays_it(profile, tmp_path):
    path = tmp_path / f"{profile}.cast"
    before = time.time()
    with Session(profile=profile, record=path, rows=24, cols=80) as s:
        assert s.start().ready
        assert "Grüße €" in s.send("echo one; echo 'Grüße €'").text
        s.keys(["C-u"])
        assert s.interrupt().ready
        s.resize(30, 100)
        assert "two" in s.send("echo two").text
        # Written as it goes: what the program printed is in the file already.
        assert "two" in read_cast(path).output()
        argv = s.argv
    cast = read_cast(path)

    assert cast.header["version"] == 2
    assert (cast.header["width"], cast.header["height"]) == (80, 24)
    assert cast.header["command"] == shlex.join(argv)
    assert cast.header["env"] == {"TERM": "xterm-256color"}
    assert shlex.join(argv) in cast.header["title"]
    assert int(before) <= cast.header["timestamp"] <= time.time()

    assert cast.outline() == [
        ("m", "start"),
        ("m", "send: echo one; echo 'Grüße €'"),
        ("m", "keys: C-u"),
        ("m", "interrupt"),
        ("m", "resize: 100x30"),
        ("r", "100x30"),
        ("m", "send: echo two"),
        ("m", "close"),
        ("m", "killed by signal 1"),  # the hang-up of the close
    ]
    typed = "".join(text for who, text in cast.inputs())
    assert {who for who, _ in cast.inputs()} == {"agent"}
    assert "echo one; echo 'Grüße €'\n" in typed and "\x15" in typed and "\x03" in typed
    assert "echo two\n" in typed

    printed = asciinema_cat(path, tmp_path)
    assert printed == cast.output()
    for text in ("one\r\n", "Grüße €\r\n", "two\r\n"):
        assert text in printed
    assert asciinema_play(path, tmp_path) == printed
    assert asciinema_play(path, tmp_path, stream="i") == typed


@pytest.mark.parametrize(
    ("ending", "outline"),
    [
        ("exit 3", ["start", "send: exit 3", "exit 3", "close"]),
        ("kill -9 $$", ["start", "send: kill -9 $$", "killed by signal 9", "close"]),
        (None, ["start", "close", "killed by signal 1"]),
    ],
    ids=["exit", "killed", "closed"],
)
def test_the_exit_is_the_last_marker_of_its_program(ending, outline, tmp_path):
    path = tmp_path / "ending.cast"
    with Session(["sh"], profile="sh", record=path) as s:
        assert s.start().ready
        if ending is not None:
            s.send(ending)
            # Noticed when the session looks (a call's end, is_alive), written
            # once the output has ended.
            assert wait_until(lambda: not s.is_alive() and outline[2] in read_cast(path).markers())
    cast = read_cast(path)
    assert cast.markers() == outline
    exit_at = cast.events.index([e for e in cast.events if e[2] == outline[2]][0])
    assert all(e[1] != "o" for e in cast.events[exit_at:])
    asciinema_cat(path, tmp_path)


def test_a_reset_goes_on_in_the_same_recording(tmp_path):
    path = tmp_path / "reset.cast"
    with Session(["sh"], profile="sh", record=path) as s:
        assert s.start().ready
        s.send("echo first")
        assert s.reset().ready
        s.send("echo second")
    cast = read_cast(path)
    assert cast.markers() == [
        "start", "send: echo first", "reset", "killed by signal 1", "send: echo second", "close",
        "killed by signal 1",
    ]
    printed = asciinema_cat(path, tmp_path)
    assert printed.index("first\r\n") < printed.index("second\r\n")


# ---------------------------------------------------------------- output as text


@pytest.mark.parametrize(
    "pieces",
    [
        ["41e282", "ac42"],  # "A€B", the euro sign split after its second byte
        ["41e2", "82ac42"],  # ... after its first
        ["f0", "9f98", "80"],  # an emoji over three reads
        ["ff41fe"],  # bytes that are never UTF-8
        ["e282", "41"],  # a character cut short, then ASCII
        ["ed", "a080"],  # a surrogate's encoding, split
        ["c0af", "e0", "80"],  # overlong forms
        ["41e282"],  # unfinished when the program ends
        ["1b5b316d", "225c0708", "0d0a"],  # escapes, quotes, backslashes, controls
    ],
    ids=["euro-2-1", "euro-1-2", "emoji", "invalid", "cut-short", "surrogate", "overlong",
         "unfinished", "controls"],
)
def test_output_split_anywhere_is_recorded_as_python_decodes_it(pieces, bins, tmp_path):
    expected = bytes.fromhex("".join(pieces)).decode("utf-8", "replace")
    path = tmp_path / "pieces.cast"
    with Session([bins["piecewrite"], *pieces], markers=[], record=path) as s:
        s.start()
        for _ in pieces[1:]:
            # The program writes the next piece once the reader took the last.
            assert s.send("").ready or not s.is_alive()
        assert wait_until(lambda: not s.is_alive() and "exit 0" in read_cast(path).markers())
    assert read_cast(path).output() == expected
    assert asciinema_cat(path, tmp_path) == expected


CHUNKS = st.lists(
    st.one_of(
        st.binary(max_size=40),
        st.text(max_size=40).map(str.encode),
        st.sampled_from([b"\xe2", b"\x82\xac", b"\xf0\x9f", b"\x98\x80", b'"', b"\\", b"\x1b[1m",
                         b"plain ascii text, long enough for a word at a time " * 2,
                         b'a long run of words, "quoted", with a back\\slash \x7f and a tab\t']),
    ),
    max_size=24,
)


@settings(max_examples=150, deadline=None)
@given(CHUNKS)
def test_any_bytes_in_any_pieces_are_recorded_as_python_decodes_them(chunks):
    with tempfile.TemporaryDirectory() as work:
        path = os.path.join(work, "bytes.cast")
        recording = _engine.Recording(path)
        for chunk in chunks:
            recording.input(chunk)
        recording.close()
        cast = read_cast(path)
    assert "".join(text for _, text in cast.inputs()) == b"".join(chunks).decode("utf-8", "replace")


@pytest.mark.parametrize(
    "special", [b'"', b"\\", b"\x00", b"\x1f", b"\x7f", b"\x80", b"\xc3\xa9", b"\xe2\x82\xac"],
    ids=["quote", "backslash", "nul", "unit-separator", "del", "lone-continuation", "e-acute",
         "euro"],
)
def test_a_special_byte_anywhere_in_a_run_of_plain_text_is_seen(special, tmp_path):
    # Plain text is copied several bytes at a time: a special byte at any
    # offset of such a run must still be escaped or decoded.
    path = tmp_path / "runs.cast"
    recording = _engine.Recording(str(path))
    runs = [b"a" * offset + special + b"b" * (24 - offset) for offset in range(20)]
    for run in runs:
        recording.input(run)
    recording.close()
    assert [text for _, text in read_cast(path).inputs()] == [
        run.decode("utf-8", "replace") for run in runs
    ]


@pytest.mark.parametrize(
    ("field", "bound"),
    [("command", _engine.MAX_HEADER_TEXT_BYTES), ("title", _engine.MAX_HEADER_TEXT_BYTES)],
)
@pytest.mark.parametrize("text", ["short", "x" * 10_000, "é" * 10_000, "\x01" * 10_000])
def test_the_header_texts_are_bounded(field, bound, text, tmp_path):
    path = tmp_path / "header.cast"
    _engine.Recording(str(path), **{field: text}).close()
    line = path.read_text(encoding="utf-8").split("\n")[0]
    shown = json.loads(line)[field]
    assert len(json.dumps(shown, ensure_ascii=False).encode()) <= bound
    if len(text) < 100:
        assert shown == text
    else:
        assert shown.endswith("…") and text.startswith(shown[:-1]) and len(shown) > 100


@pytest.mark.parametrize(
    ("name", "text", "marker"),
    [
        ("send", "print(1+1)", "send: print(1+1)"),
        ("send", "a\nb\tc\x1b", "send: a\\nb\\tc\\x1b"),
        ("keys", "Escape :wq Enter", "keys: Escape :wq Enter"),
        ("interrupt", None, "interrupt"),
        ("send", "y" * 5000,
         f"send: {'y' * MAX_MARKER_CHARS}... (5,000 characters)"),
        ("send", "\x01" * 150, "send: " + "\\x01" * 50 + "... (150 characters)"),
    ],
    ids=["plain", "controls", "keys", "no-text", "long", "long-once-shown"],
)
def test_a_call_marker_names_the_call_and_shows_its_text_within_a_bound(name, text, marker):
    assert call_marker(name, text) == marker


def test_a_marker_longer_than_its_bound_is_cut(tmp_path):
    path = tmp_path / "marker.cast"
    recording = _engine.Recording(str(path))
    recording.marker("z" * 10_000)
    recording.close()
    (shown,) = read_cast(path).markers()
    assert shown.endswith("…") and set(shown[:-1]) == {"z"}
    assert len(json.dumps(shown, ensure_ascii=False).encode()) <= _engine.MAX_MARKER_BYTES


@pytest.mark.parametrize("size", [_engine.MAX_EVENT_BYTES - 1, _engine.MAX_EVENT_BYTES,
                                  _engine.MAX_EVENT_BYTES + 1, 3 * _engine.MAX_EVENT_BYTES])
def test_an_input_longer_than_an_event_holds_is_split(size, tmp_path):
    path = tmp_path / "long.cast"
    recording = _engine.Recording(str(path))
    data = bytes(range(32, 127)) * (size // 95 + 1)
    recording.input(data[:size])
    recording.close()
    texts = [text for _, text in read_cast(path).inputs()]
    assert "".join(texts) == data[:size].decode()
    assert [len(t) for t in texts] == [
        min(_engine.MAX_EVENT_BYTES, size - at) for at in range(0, size, _engine.MAX_EVENT_BYTES)
    ]


# ---------------------------------------------------------------- who typed


def test_a_persons_input_is_told_apart_from_the_agents(tmp_path):
    path = tmp_path / "person.cast"
    with Session(["cat"], markers=[], record=path) as s:
        assert "agent one" in s.send("agent one").text
        engine = s._program.engine
        # What the take-over writes, and input that reached the program another way.
        assert engine.write(b"person one\n", 5_000, person=True) == (11, False)
        assert "person one" in s.read().text
        assert "agent two" in s.send("agent two").text
        engine.record_input(b"person two\n", person=True)
    cast = read_cast(path)
    assert merged(cast.inputs()) == [
        ("agent", "agent one\n"),
        ("person", "person one\n"),
        ("agent", "agent two\n"),
        ("person", "person two\n"),
    ]
    assert cast.markers()[:5] == ["send: agent one", PERSON_MARKER, "read", "send: agent two",
                                  PERSON_MARKER]
    assert asciinema_play(path, tmp_path, stream="i") == (
        "agent one\nperson one\nagent two\nperson two\n"
    )


@pytest.mark.parametrize("face", ["blocking", "coroutine"])
def test_a_person_at_the_keyboard_is_recorded_as_a_person(tmp_path, face):
    # The take-over's own path: what type_as_person writes is the person's,
    # between markers of the take over and the hand back.
    path = tmp_path / "held.cast"
    with Session(["cat"], markers=[], record=path) as s:
        assert "agent one" in s.send("agent one").text
        s.take_keyboard("person 1")
        if face == "blocking":
            assert s.type_as_person(b"person one\n") == 11
        else:
            assert asyncio.run(s.atype_as_person(b"person one\n")) == 11
        assert wait_until(lambda: "person one" in s.screen().lines)  # echoed
        s.hand_back()
        reply = s.send("agent two")
        assert "agent two" in reply.text and reply.person_typed
    cast = read_cast(path)
    assert merged(cast.inputs()) == [
        ("agent", "agent one\n"),
        ("person", "person one\n"),
        ("agent", "agent two\n"),
    ]
    assert cast.markers()[:5] == ["send: agent one", "take over: person 1", PERSON_MARKER,
                                  "hand back: person 1", "send: agent two"]


@pytest.mark.parametrize(
    ("steps", "events"),
    [
        ([("agent", "a"), ("agent", "b")], [("i", "a"), ("i", "b")]),
        ([("person", "p")], [("m", PERSON_MARKER), ("i", "p")]),
        (
            [("agent", "a"), ("person", "p"), ("person", "q"), ("agent", "b")],
            [("i", "a"), ("m", PERSON_MARKER), ("i", "p"), ("i", "q"), ("m", AGENT_MARKER),
             ("i", "b")],
        ),
        (
            [("person", "p"), ("marker", "send: x"), ("agent", "a"), ("person", "q")],
            [("m", PERSON_MARKER), ("i", "p"), ("m", "send: x"), ("i", "a"),
             ("m", PERSON_MARKER), ("i", "q")],
        ),
    ],
    ids=["agent-only", "person-first", "switches", "after-a-call"],
)
def test_a_marker_comes_exactly_where_the_typist_changes(steps, events, tmp_path):
    path = tmp_path / "typists.cast"
    recording = _engine.Recording(str(path))
    for kind, text in steps:
        if kind == "marker":
            recording.marker(text)
        else:
            recording.input(text.encode(), person=kind == "person")
    recording.close()
    assert [(e[1], e[2]) for e in read_cast(path).events] == events


# ---------------------------------------------------------------- the bound


@pytest.mark.parametrize("max_bytes", [MIN_RECORDING_BYTES, 100_000])
def test_past_its_bound_the_recording_stops_and_the_session_goes_on(max_bytes, tmp_path):
    path = tmp_path / "bound.cast"
    with Session(["sh"], profile="sh", record=path, max_recording_bytes=max_bytes) as s:
        assert s.start().ready
        reply = s.send("seq 1 60000")
        assert reply.ready and reply.cut_chars == 0
        assert reply.text.split("\n")[:-1] == [str(n) for n in range(1, 60001)]
        assert s.send("echo after").text.startswith("after\n")
        state = s.recording
    assert state is not None and state.stopped == f"its bound of {max_bytes} bytes was reached"
    size = path.stat().st_size
    # Short of the bound by at most the event that did not fit (a read's worth).
    assert state.bytes == size and max_bytes - 12_000 < size <= max_bytes + MAX_STOP_MARKER_BYTES
    cast = read_cast(path)
    assert cast.events[-1][1:] == ["m", bound_marker(max_bytes)]
    assert cast.output().startswith(asciinema_cat(path, tmp_path)[:50])
    assert "1\r\n2\r\n3\r\n" in cast.output() and "after" not in cast.output()


@pytest.mark.parametrize("over", [-2, -1, 0, 1, 2])
def test_the_bound_holds_at_its_edge(over, tmp_path):
    max_bytes = MIN_RECORDING_BYTES
    path = tmp_path / "edge.cast"
    recording = _engine.Recording(str(path), max_bytes=max_bytes)
    before = recording.state()["bytes"]
    recording.input(b"a")
    # An input event's bytes beyond its text (its time takes the same room
    # from one event to the next).
    overhead = recording.state()["bytes"] - before - 1
    room = max_bytes - recording.state()["bytes"]
    filled = recording.state()["bytes"]
    recording.input(b"x" * (room - overhead + over))
    recording.marker("after")
    state = recording.state()
    recording.close()
    size = path.stat().st_size
    cast = read_cast(path)
    last_line = path.read_bytes().split(b"\n")[-2] + b"\n"
    if over <= 0:
        # It fits (exactly, at 0); the marker after it does not.
        assert cast.events[-2][1:] == ["i", "x" * (room - overhead + over)]
        assert size - len(last_line) == max_bytes + over
    else:
        assert [e[2] for e in cast.events] == ["a", bound_marker(max_bytes)]
        assert size - filled <= MAX_STOP_MARKER_BYTES
    assert state["stopped"] == f"its bound of {max_bytes} bytes was reached"
    assert cast.events[-1][1:] == ["m", bound_marker(max_bytes)]
    assert size <= max_bytes + MAX_STOP_MARKER_BYTES and state["bytes"] == size


@pytest.mark.skipif(
    SANITIZED, reason="the host imports the engine in a child interpreter, which a sanitizer "
    "build does not serve"
)
def test_a_failed_write_stops_the_recording_not_the_session(tmp_path):
    # The host may write files of at most 30,000 bytes: the recording's write
    # past that fails (EFBIG), as on a full disk.
    path = tmp_path / "full.cast"
    seen = run_host(
        f"""
        import json, resource, signal
        from quillo_agent import Session
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (30_000, resource.RLIM_INFINITY))
        with Session(["sh"], profile="sh", record={str(path)!r}) as s:
            s.start()
            reply = s.send("seq 1 30000")
            after = s.send("echo after").text
            state = s.recording
        print(json.dumps({{"lines": reply.text.count("\\n"), "ready": reply.ready,
                          "after": after, "stopped": state.stopped, "bytes": state.bytes}}))
        """
    )
    assert seen["ready"] and seen["lines"] == 30000 and seen["after"].startswith("after\n")
    assert seen["stopped"].startswith("a write failed: File too large"), seen
    size = path.stat().st_size
    assert size <= 30_000 and seen["bytes"] == size
    # Cut back to its last whole event: every line is JSON, and asciinema takes it.
    cast = read_cast(path)
    assert "1\r\n2\r\n" in asciinema_cat(path, tmp_path) and "after" not in cast.output()


# ---------------------------------------------------------------- the file


def symlink_to_a_file(path: Path) -> None:
    (path.parent / "target").write_text("kept")
    os.symlink(path.parent / "target", path)


@pytest.mark.parametrize(
    ("make", "why"),
    [
        (lambda p: os.symlink(p.parent / "target", p), "it is a symbolic link"),
        (symlink_to_a_file, "it is a symbolic link"),
        (lambda p: p.write_text("kept"), "it exists already"),
        (lambda p: p.mkdir(), "it exists already"),
        (lambda p: None, "No such file or directory"),
    ],
    ids=["dangling-symlink", "symlink-to-a-file", "existing-file", "directory", "no-directory"],
)
def test_a_path_that_cannot_be_created_is_refused_before_anything_starts(
    make, why, tmp_path, monkeypatch
):
    path = tmp_path / "rec.cast" if why != "No such file or directory" else tmp_path / "no" / "x"
    make(path)
    before = {p.name: (p.read_text() if p.is_file() else None) for p in tmp_path.iterdir()}
    started = []
    monkeypatch.setattr(session_module, "Engine", lambda *a, **k: started.append(a))
    with pytest.raises(LaunchError, match=f"cannot record to {path}: {why}"):
        Session(["sh"], record=path)
    assert started == []
    after = {p.name: (p.read_text() if p.is_file() else None) for p in tmp_path.iterdir()}
    assert after == before


@pytest.mark.parametrize("umask", [0o000, 0o022, 0o077])
def test_the_file_is_for_its_owner_only(umask, tmp_path):
    path = tmp_path / "mode.cast"
    old = os.umask(umask)
    try:
        with Session(["sh"], profile="sh", record=path) as s:
            s.start()
    finally:
        os.umask(old)
    assert path.stat().st_mode & 0o777 == 0o600


@pytest.mark.parametrize(
    ("arguments", "error"),
    [
        ({"max_recording_bytes": MIN_RECORDING_BYTES - 1}, ValueError),
        ({"max_recording_bytes": "big"}, ValueError),
        ({"record": 42}, TypeError),
    ],
    ids=["bound-too-small", "bound-not-int", "path-not-str"],
)
def test_bad_recording_arguments_are_refused(arguments, error, tmp_path):
    arguments.setdefault("record", tmp_path / "bad.cast")
    with pytest.raises(error):
        Session(["sh"], **arguments)
    assert not (tmp_path / "bad.cast").exists()


def test_a_session_not_recorded_says_so():
    with Session(["sh"], profile="sh") as s:
        assert s.recording is None


def test_a_manager_with_a_record_dir_records_each_session_by_its_id(tmp_path):
    own = tmp_path / "own.cast"
    with SessionManager(record_dir=tmp_path, max_recording_bytes=100_000) as m:
        sid, named = m.open(["sh"], profile="sh")
        _, given = m.open(["sh"], profile="sh", record=own)
        named_state, given_state = named.recording, given.recording
    assert named_state is not None and given_state is not None
    path = Path(named_state.path)
    assert path.parent == tmp_path and re.fullmatch(rf"{sid}-\d{{8}}T\d{{6}}Z\.cast", path.name)
    assert given_state.path == str(own)
    assert named_state.max_bytes == given_state.max_bytes == 100_000
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted([path.name, own.name])
