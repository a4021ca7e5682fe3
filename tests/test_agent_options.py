"""The session options table and what is derived from it agree with
`Session.__init__`: the same names, order, kinds, defaults and types;
`SessionManager.open` takes exactly the caller's ones; the `start` tool
offers exactly the ones JSON can carry."""

from __future__ import annotations

import inspect
import typing

import pytest

from quillo_agent import Session, SessionManager
from quillo_agent.sessions.options import OPTIONS, Given, given_by

SESSION = inspect.signature(Session.__init__)
SESSION_PARAMETERS = [p for p in SESSION.parameters.values() if p.name != "self"]
SESSION_TYPES = typing.get_type_hints(Session.__init__)
ROWS = {o.name: o for o in OPTIONS}


def test_the_table_names_every_argument_of_session_in_its_order():
    assert [o.name for o in OPTIONS] == [p.name for p in SESSION_PARAMETERS]


@pytest.mark.parametrize("parameter", SESSION_PARAMETERS, ids=lambda p: p.name)
def test_each_row_is_what_session_init_says(parameter):
    row = ROWS[parameter.name]
    kind = (inspect.Parameter.KEYWORD_ONLY if row.keyword_only
            else inspect.Parameter.POSITIONAL_OR_KEYWORD)
    assert (parameter.kind, parameter.default) == (kind, row.default)
    assert SESSION_TYPES[parameter.name] == row.type, (SESSION_TYPES[parameter.name], row.type)
    assert row.description.endswith(".") and len(row.description) > 20


def test_open_shows_and_takes_the_options_of_its_callers():
    shown = inspect.signature(SessionManager.open).parameters
    expected = ["self", *(o.name for o in given_by(Given.CALLER, Given.SERVER)), "owner"]
    assert sorted(shown) == sorted(expected)
    for option in given_by(Given.CALLER, Given.SERVER):
        assert shown[option.name].default == option.default, option.name
    assert "memory_bytes" not in shown  # the manager's own: its share of the memory bound


@pytest.mark.parametrize("name", ["memory_bytes", "no_such_option"])
def test_open_refuses_an_option_it_does_not_take_before_starting_anything(name):
    with SessionManager(max_sessions=1) as m:
        with pytest.raises(TypeError, match=f"open\\(\\) got an unexpected keyword argument '{name}'"):
            m.open(["cat"], markers=[], **{name: 1 << 20})
        assert m.items() == []
        sid, session = m.open(["cat"], markers=[], probe=False)  # the bound is not used up
        assert session.is_alive() and session._probe is False


def test_the_start_tool_offers_the_callers_options_json_can_carry():
    pytest.importorskip("mcp", reason="the mcp extra (in requirements-dev.txt)")
    from quillo_agent.mcp_server.tools import TOOLS

    (start,) = [t for t in TOOLS if t.name == "start"]
    offered = [a.name for a in start.arguments]
    callers = [o.name for o in given_by(Given.CALLER) if o.json is not None]
    assert offered == [*callers, "timeout_ms"]
    assert callers == ["argv", "profile", "cwd", "env", "unset_env", "markers", "rows", "cols", "term"]
