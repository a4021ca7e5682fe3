"""The watch page in a real headless Chromium, against a real `quillo-mcp
--http`, with the SDK's MCP client as the agent and the browser as the
person: the page asks for the token and shows nothing for a wrong one; a
session's output arrives live; a person takes the keyboard over, types,
and hands it back while the agent is refused, told, and then sees what
happened; a full-screen program (top) is drawn with its colours; a page of
another origin on the same machine can neither connect nor press a button."""

from __future__ import annotations

import http.server
import os
import shutil
import threading
import time
from contextlib import asynccontextmanager
from pathlib import Path

import pytest

from agent_calls import call, error, run

pytest.importorskip("mcp", reason="the mcp extra (in requirements-dev.txt)")
webdriver = pytest.importorskip("selenium.webdriver", reason="selenium (requirements-dev.txt)")
import httpx2  # noqa: E402
from mcp import ClientSession  # noqa: E402
from mcp.client.streamable_http import streamable_http_client  # noqa: E402
from selenium.webdriver.chrome.options import Options  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.common.exceptions import (  # noqa: E402
    NoSuchElementException,
    StaleElementReferenceException,
)
from selenium.webdriver.common.keys import Keys  # noqa: E402
from selenium.webdriver.support.wait import WebDriverWait  # noqa: E402

from test_agent_mcp_http import SERVER, TOKEN, http_server  # noqa: E402

CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
CHROMEDRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"
pytestmark = [
    pytest.mark.skipif(SERVER is None, reason="quillo-mcp is not installed beside python"),
    pytest.mark.skipif(
        not (os.access(CHROMIUM, os.X_OK) and os.access(CHROMEDRIVER, os.X_OK)),
        reason="Chromium and its driver are not installed (Debian's chromium and "
        "chromium-driver; scripts/setup.sh installs them)",
    ),
]

# A hang guard for what the page shows, not a speed check.
CEILING_S = 30
ARTEFACTS = Path(__file__).resolve().parent.parent / "build" / "artefacts"


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    with http_server(tmp_path_factory.mktemp("watch")) as running:
        yield running


@pytest.fixture(scope="module")
def chrome():
    options = Options()
    options.binary_location = CHROMIUM
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu",
                     "--disable-dev-shm-usage", "--window-size=1500,900"):
        options.add_argument(argument)
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
    try:
        yield driver
    finally:
        driver.quit()


@pytest.fixture
def page(chrome, server):
    """The browser on the watch page, logged out."""
    chrome.delete_all_cookies()
    chrome.get(base(server) + "/watch")
    WebDriverWait(chrome, CEILING_S).until(lambda d: d.find_element(By.ID, "token").is_displayed())
    return chrome


def base(server) -> str:
    return server.url.removesuffix("/mcp")


@asynccontextmanager
async def agent(server, logs: list):
    """The agent: an MCP client over HTTP that keeps the log notifications it gets."""

    async def logged(params) -> None:
        logs.append(params)

    async with httpx2.AsyncClient(headers={"Authorization": f"Bearer {TOKEN}"},
                                  timeout=httpx2.Timeout(30, read=300)) as http:
        async with streamable_http_client(server.url, http_client=http) as (read, write):
            async with ClientSession(read, write, logging_callback=logged) as session:
                await session.initialize()
                yield session


def until(driver, condition, what: str):
    """Waits (at most CEILING_S) for `condition(driver)`; fails saying `what`."""
    try:
        return WebDriverWait(driver, CEILING_S, poll_frequency=0.02).until(condition)
    except Exception as e:
        raise AssertionError(f"still not true after {CEILING_S} s: {what}") from e


def terminal(driver) -> str:
    return driver.find_element(By.ID, "terminal").text


def log_in(driver, token: str = TOKEN) -> None:
    field = driver.find_element(By.ID, "token")
    assert field.get_attribute("type") == "password"
    field.send_keys(token)
    driver.find_element(By.CSS_SELECTOR, "#login-form button").click()


def click(driver, css: str, what: str) -> None:
    """Clicks the element `css` selects, once it is there (the sessions list
    is drawn anew as it changes: an element found may be gone at the click)."""

    def clicked(d) -> bool:
        try:
            d.find_element(By.CSS_SELECTOR, css).click()
        except (NoSuchElementException, StaleElementReferenceException):
            return False
        return True

    until(driver, clicked, what)


def person(driver) -> str:
    """Who the page says this browser's person is ("person 3")."""
    return driver.find_element(By.ID, "who").text.removeprefix("You are ").removesuffix(".")


def watch(driver, sid: str) -> None:
    log_in(driver)
    click(driver, f'#sessions tr[data-session="{sid}"] button', f"{sid} is listed")
    until(driver, lambda d: d.find_elements(By.CSS_SELECTOR, "#terminal .row"), "a first frame")


async def wait_logs(logs: list, count: int) -> None:
    end = time.monotonic() + CEILING_S
    while len(logs) < count:
        assert time.monotonic() < end, f"only {len(logs)} log notifications: {logs}"
        await __import__("asyncio").sleep(0.02)


def test_the_page_asks_for_the_token_and_a_wrong_one_shows_nothing(page, server):
    async def main() -> None:
        async with agent(server, []) as c:
            sid = (await call(c, "start", profile="sh"))["session"]
            await call(c, "send", session=sid, input="echo SECRET''MARK")
            assert not page.find_element(By.ID, "main").is_displayed()
            log_in(page, "wrong-token-0123456789abcdef")
            until(page, lambda d: "Wrong token" in d.find_element(By.ID, "login-message").text,
                  "the page says the token is wrong")
            assert not page.find_element(By.ID, "main").is_displayed()
            assert "SECRETMARK" not in page.page_source and f">{sid}<" not in page.page_source
            assert page.get_cookie("quillo_watch") is None
            log_in(page)
            until(page, lambda d: d.find_element(By.ID, "main").is_displayed(), "logged in")
            assert page.get_cookie("quillo_watch")["httpOnly"]
            await call(c, "close", session=sid)

    run(main())


def test_a_sessions_output_arrives_live(page, server):
    async def main() -> None:
        async with agent(server, []) as c:
            sid = (await call(c, "start", profile="sh"))["session"]
            watch(page, sid)
            row = page.find_element(By.CSS_SELECTOR, f'#sessions tr[data-session="{sid}"]')
            assert "waiting for input" in row.text and "mcp" in row.text and "agent" in row.text
            marker = f"LIVE-{time.monotonic_ns()}"  # printed only after the page opened
            await call(c, "send", session=sid, input=f"echo {marker}")
            until(page, lambda d: marker in terminal(d), "the marker reaches the page")
            await call(c, "close", session=sid)

    run(main())


def test_a_person_takes_over_types_and_hands_back(page, server):
    async def main() -> None:
        logs: list = []
        async with agent(server, logs) as c:
            sid = (await call(c, "start", profile="sh"))["session"]
            watch(page, sid)
            me = person(page)
            assert me.startswith("person ")
            page.find_element(By.ID, "take").click()
            until(page, lambda d: d.find_element(By.ID, "hand-back").is_enabled(), "taken over")
            await wait_logs(logs, 1)
            assert logs[0].level == "warning" and logs[0].logger == "quillo"
            assert f"{me} took the keyboard of {sid}" in logs[0].data
            status = await call(c, "status", session=sid)
            assert status["keyboard"] == me and status["keyboard_since"].endswith("Z")

            page.find_element(By.ID, "terminal").send_keys("echo HUMAN$((6*7))" + Keys.ENTER)
            until(page, lambda d: "HUMAN42" in terminal(d), "the person's command ran")
            refused = await error(c, "send", session=sid, input="echo agent")
            assert f"{me} holds the keyboard" in refused and "handed back" in refused
            assert me in page.find_element(
                By.CSS_SELECTOR, f'#sessions tr[data-session="{sid}"]').text

            page.find_element(By.ID, "hand-back").click()
            until(page, lambda d: d.find_element(By.ID, "take").is_enabled(), "handed back")
            await wait_logs(logs, 2)
            assert logs[1].level == "info" and "handed the keyboard" in logs[1].data
            assert "a person typed in between" in logs[1].data
            assert (await call(c, "status", session=sid))["keyboard"] is None
            history = await call(c, "history", session=sid, search="HUMAN42")
            assert history["matches"] == 1
            result = await c.call_tool("send", {"session": sid, "input": "echo agent"})
            assert result.structured_content["person_typed"] is True
            assert "a person typed in between; see history" in result.content[0].text
            await call(c, "close", session=sid)

    run(main())


def test_a_full_screen_program_is_drawn_with_its_colours(page, server):
    async def main() -> None:
        async with agent(server, []) as c:
            sid = (await call(c, "start", argv=["top", "-d", "1"], env={"TERM": "xterm-256color"},
                              timeout_ms=2000))["session"]
            watch(page, sid)
            until(page, lambda d: "load average" in terminal(d) and "PID" in terminal(d),
                  "top's screen")
            # top draws its column header in reverse video: a span whose
            # background is the terminal's foreground colour (read in one go:
            # top redraws every second).
            header = until(page, lambda d: d.execute_script("""
                const span = [...document.querySelectorAll("#terminal span")]
                    .find((s) => s.textContent.includes("PID"));
                if (!span) return null;
                const style = getComputedStyle(span);
                return {classes: span.className, background: style.backgroundColor,
                        colour: style.color};
            """), "the header as a span")
            assert "br" in header["classes"].split(), header
            assert header["background"] == "rgb(208, 208, 208)", header  # --fg
            ARTEFACTS.mkdir(parents=True, exist_ok=True)
            page.save_screenshot(str(ARTEFACTS / "watch-top.png"))
            await call(c, "close", session=sid)

    run(main())


ATTACK = """<!doctype html><title>another origin</title><script>
const target = "%s";
const result = {ws: "pending", messages: 0, post: "pending"};
window.attack = result;
const ws = new WebSocket(target.replace("http", "ws") + "/watch/ws");
ws.onmessage = () => { result.messages++; };
ws.onopen = () => { result.ws = "open"; };
ws.onclose = () => { if (result.ws === "pending") result.ws = "refused"; };
fetch(target + "/watch/api/sessions/%s/take", {method: "POST", mode: "no-cors",
      credentials: "include"}).then(() => { result.post = "sent"; },
      () => { result.post = "failed"; });
</script>"""


def test_a_page_of_another_origin_can_neither_connect_nor_take_over(page, server):
    async def main() -> None:
        async with agent(server, []) as c:
            sid = (await call(c, "start", profile="sh"))["session"]
            watch(page, sid)  # logged in: the browser holds the cookie

            class Attack(http.server.BaseHTTPRequestHandler):
                def do_GET(self) -> None:
                    body = (ATTACK % (base(server), sid)).encode()
                    self.send_response(200)
                    self.send_header("Content-Type", "text/html")
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)

                def log_message(self, *args) -> None:
                    pass

            # Another port on the same host: the same site, so even the
            # SameSite=Strict cookie goes with its requests; only the Origin tells.
            attacker = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Attack)
            threading.Thread(target=attacker.serve_forever, daemon=True).start()
            try:
                page.get(f"http://127.0.0.1:{attacker.server_address[1]}/")
                result = until(page, lambda d: (lambda r: r if r["ws"] != "pending"
                                                and r["post"] != "pending" else None)(
                    d.execute_script("return window.attack")), "the attack's requests end")
            finally:
                attacker.shutdown()
            assert result["ws"] == "refused" and result["messages"] == 0, result
            assert (await call(c, "status", session=sid))["keyboard"] is None
            await call(c, "close", session=sid)

    run(main())
