"""Who may see the watch page: browsers that gave the server's token once.

A person opens `/watch`, types the token into the page (a password field,
sent in a POST body, never in a URL), and the browser gets a cookie naming a
login kept here, server-side: a random value (`secrets`, 256 bits) that the
server stores only as its SHA-256 digest, so a lookup by it tells an
attacker nothing about other values. The cookie is `HttpOnly` (no script
reads it), `SameSite=Strict` (no other site's page sends it), `Path=/watch`
(the MCP endpoint never sees it), and lasts `LOGIN_LIFETIME_S` from the
login, not renewed: a person gives the token again once a day at most.
Each login has its own CSRF token, which the page sends in a header with
every button (take over, hand back, log out); a POST without it changes
nothing.

The login form itself is guarded against a forged login by a second,
short-lived cookie (`LOGIN_CSRF_COOKIE`) whose value the page also carries
in a field: another site can neither read it nor send the cookie.

Bounds: at most `MAX_LOGINS` at once; one more ends the oldest (and its
person's holds, see `watch.board`).
"""

from __future__ import annotations

import hashlib
import hmac
import itertools
import re
import secrets
import time
from collections.abc import Callable
from dataclasses import dataclass

__all__ = [
    "COOKIE",
    "LOGIN_CSRF_COOKIE",
    "LOGIN_CSRF_LIFETIME_S",
    "LOGIN_LIFETIME_S",
    "MAX_LOGINS",
    "Login",
    "Logins",
    "cookie_value",
    "new_login_csrf",
    "same_secret",
    "well_formed",
]

COOKIE = "quillo_watch"
LOGIN_CSRF_COOKIE = "quillo_login"
# A login lasts this long from the moment the token was given; it is not
# renewed by use, so a stolen cookie is worth a working day at most.
LOGIN_LIFETIME_S = 12 * 3600
# The login form's own CSRF cookie: long enough to type a token.
LOGIN_CSRF_LIFETIME_S = 3600
# Browsers logged in at once; one more ends the oldest login.
MAX_LOGINS = 32
# What a random value of ours looks like (secrets.token_urlsafe(32)).
_TOKEN_VALUE = re.compile(r"[A-Za-z0-9_-]{43}")


def _random() -> str:
    return secrets.token_urlsafe(32)


def new_login_csrf() -> str:
    """A fresh value for the login form's CSRF cookie and field."""
    return _random()


def well_formed(value: str | None) -> bool:
    """Whether `value` could be one of our random values (cheap, before any lookup)."""
    return value is not None and _TOKEN_VALUE.fullmatch(value) is not None


def same_secret(given: str | None, expected: str | None) -> bool:
    """Whether `given` is `expected`, compared in constant time; never for None."""
    if given is None or expected is None:
        return False
    return hmac.compare_digest(given.encode("utf-8", "replace"), expected.encode("utf-8", "replace"))


def cookie_value(header: str | None, name: str) -> str | None:
    """The value of cookie `name` in a Cookie header ("a=1; b=2"), or None."""
    if not header:
        return None
    for part in header.split(";"):
        key, equals, value = part.strip().partition("=")
        if equals and key == name:
            return value.strip().strip('"')
    return None


@dataclass(eq=False)
class Login:
    """One browser that gave the token."""

    person: str  # how the agent and the page name this person: "person 1"
    csrf: str  # sent by the page in X-CSRF-Token with every POST
    expires: float  # on the logins' clock

    def csrf_matches(self, given: str | None) -> bool:
        return same_secret(given, self.csrf)


class Logins:
    """The logins of one server. Used on its event loop only."""

    def __init__(
        self,
        token: str,
        lifetime_s: float = LOGIN_LIFETIME_S,
        max_logins: int = MAX_LOGINS,
        clock: Callable[[], float] = time.monotonic,
    ) -> None:
        self._token = token.encode("ascii")
        self.lifetime_s = lifetime_s
        self.max_logins = max_logins
        self._clock = clock
        self._by_digest: dict[bytes, Login] = {}  # oldest first
        self._people = itertools.count(1)
        # Called with a login that ended (logged out, expired, pushed out).
        self.on_end: Callable[[Login], None] = lambda login: None

    def token_matches(self, given: str) -> bool:
        """Whether `given` is the server's token, compared in constant time."""
        return hmac.compare_digest(given.encode("utf-8", "replace"), self._token)

    def start(self) -> tuple[str, Login]:
        """A new login: the cookie's value (to give the browser, never kept)
        and the login."""
        self._expire()
        while len(self._by_digest) >= self.max_logins:
            oldest = next(iter(self._by_digest))
            self.on_end(self._by_digest.pop(oldest))
        value = _random()
        login = Login(f"person {next(self._people)}", _random(), self._clock() + self.lifetime_s)
        self._by_digest[_digest(value)] = login
        return value, login

    def find(self, value: str | None) -> Login | None:
        """The live login whose cookie has `value`, else None."""
        if not well_formed(value):
            return None
        assert value is not None
        login = self._by_digest.get(_digest(value))
        if login is None:
            return None
        if login.expires <= self._clock():
            self._expire()
            return None
        return login

    def alive(self, login: Login) -> bool:
        """Whether `login` has neither ended nor expired (an expired one ends here)."""
        self._expire()
        return login.expires > self._clock() and any(
            login is other for other in self._by_digest.values()
        )

    def end(self, value: str | None) -> Login | None:
        """Ends the login whose cookie has `value` (a log out)."""
        if not well_formed(value):
            return None
        assert value is not None
        login = self._by_digest.pop(_digest(value), None)
        if login is not None:
            self.on_end(login)
        return login

    def seconds_left(self, login: Login) -> int:
        return max(0, int(login.expires - self._clock()))

    def _expire(self) -> None:
        now = self._clock()
        for digest, login in list(self._by_digest.items()):
            if login.expires <= now:
                del self._by_digest[digest]
                self.on_end(login)


def _digest(value: str) -> bytes:
    return hashlib.sha256(value.encode("ascii")).digest()
