"""quillo-mcp's command line: every option has help that shows its default,
the defaults the help shows are the ones used, and the HTTP options are
refused without --http."""

from __future__ import annotations

import argparse

import pytest

pytest.importorskip("mcp", reason="the mcp extra (in requirements-dev.txt)")
from quillo_agent.mcp_server import http as mcp_http  # noqa: E402
from quillo_agent.mcp_server import server as mcp_server  # noqa: E402
from quillo_agent.sessions.limits import Limits  # noqa: E402

PARSER = mcp_server._parser()
# Options --help leaves out on purpose, with the reason.
HIDDEN = {
    "--client-grace-s": "a test hook: how long a vanished HTTP client's sessions live "
    "(mcp_http.CLIENT_GRACE_S), shorter for the tests",
    "--header-timeout-s": "a test hook: how long an HTTP connection may take to show the token "
    "(http_admission.HEADER_TIMEOUT_S), other values for the tests",
}
OPTIONS = [
    action
    for action in PARSER._actions
    if action.option_strings
    and not isinstance(action, argparse._HelpAction)
    and action.option_strings[-1] not in HIDDEN
]

# Options whose default the parser does not hold (None or False: "not given"), with the
# words their help must show for it. The others must show the parser's own default.
DEFAULT_ELSEWHERE = {
    "--no-probe": "default: read it",
    "--record": "default: no recording",
    "--http": "default: stdio",
    "--host": f"default {mcp_http.DEFAULT_HOST}",
    "--port": f"default {mcp_http.DEFAULT_PORT}",
    "--token-file": f"default: ${mcp_http.TOKEN_ENV}, else one is generated",
    "--allow-host": "default: only loopback names and the address listened on",
    "--max-sessions-per-client": f"default {Limits().max_sessions_per_client}",
    "--max-clients": f"default {Limits().max_clients}",
    "--no-watch": "default: serve it",
}


def shown_help(action: argparse.Action) -> str:
    """The help as --help prints it, on one line."""
    assert action.help is not None and action.help != argparse.SUPPRESS, action.option_strings
    text = action.help % dict(vars(action), prog=PARSER.prog)
    return " ".join(text.split())


def option(action: argparse.Action) -> str:
    return action.option_strings[-1]


def test_the_parser_has_the_options():
    # Guards the table below: a parser read wrongly must not leave nothing to check.
    assert {"--max-sessions", "--max-chars", "--http", "--max-clients"} <= {
        option(a) for a in OPTIONS
    }


def test_only_the_listed_options_are_hidden():
    hidden = {
        a.option_strings[-1] for a in PARSER._actions if a.help == argparse.SUPPRESS
    }
    assert hidden == set(HIDDEN)


@pytest.mark.parametrize("action", OPTIONS, ids=option)
def test_every_option_has_help_that_shows_its_default(action):
    text = shown_help(action)
    if action.default in (None, False):
        assert option(action) in DEFAULT_ELSEWHERE, (
            f"{option(action)}: say its default in the help, and add it to DEFAULT_ELSEWHERE"
        )
        assert DEFAULT_ELSEWHERE[option(action)] in text, text
    else:
        assert option(action) not in DEFAULT_ELSEWHERE
        assert f"default {action.default}" in text, text


def test_the_table_names_only_options_of_the_parser():
    assert set(DEFAULT_ELSEWHERE) <= {option(a) for a in OPTIONS}


def test_help_renders_every_option():
    text = PARSER.format_help()
    for action in OPTIONS:
        assert option(action) in text


def test_without_options_the_limits_and_the_grace_are_the_defaults():
    args, limits = mcp_server._arguments(["--http"])
    assert limits == Limits()
    assert args.client_grace_s == mcp_http.CLIENT_GRACE_S
    assert not args.no_probe


@pytest.mark.parametrize(
    ("arguments", "message"),
    [
        (["--host", "0.0.0.0"], "--host: only with --http"),
        (["--port", "8000"], "--port: only with --http"),
        (["--token-file", "/dev/null"], "--token-file: only with --http"),
        (["--allow-host", "quillo"], "--allow-host: only with --http"),
        (["--max-sessions-per-client", "2"], "--max-sessions-per-client: only with --http"),
        (["--max-clients", "2"], "--max-clients: only with --http"),
        (["--no-watch"], "--no-watch: only with --http"),
        (["--http", "--client-grace-s", "31"], "must be more than 0 and at most 30"),
        (["--max-sessions", "0"], "max_sessions must be at least 1"),
        (["--max-recording-mb", "0"], "max_recording_mb must be at least 1"),
    ],
    ids=lambda v: v[0] if isinstance(v, list) else None,
)
def test_options_refused_with_a_message(arguments, message, capsys):
    with pytest.raises(SystemExit) as exit_:
        mcp_server._arguments(arguments)
    assert exit_.value.code == 2
    assert message in capsys.readouterr().err


def test_the_recording_options_reach_the_sessions_manager(tmp_path):
    args, limits = mcp_server._arguments(["--record", str(tmp_path), "--max-recording-mb", "3"])
    _, manager = mcp_server.build_server(limits, record_dir=mcp_server._record_dir(args.record_dir))
    assert manager.record_dir == str(tmp_path)
    assert manager.max_recording_bytes == 3 * 1024 * 1024


def test_a_missing_record_directory_is_made_for_its_user_only(tmp_path):
    where = tmp_path / "a" / "casts"
    assert mcp_server._record_dir(str(where)) == str(where)
    assert where.is_dir() and where.stat().st_mode & 0o777 == 0o700


def test_a_record_directory_that_is_a_file_stops_the_server_at_once(tmp_path, capsys):
    taken = tmp_path / "file"
    taken.write_text("")
    assert mcp_server.main(["--record", str(taken)]) == 2
    assert f"quillo-mcp: --record: {taken} is not a directory" in capsys.readouterr().err
