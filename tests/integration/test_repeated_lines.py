"""Headers of several lines, read alike on every nginx version.

nginx 1.22 keeps the client's Cookie and X-Forwarded-For lines, and an
answer's Cache-Control lines, in arrays; later versions link them.  What
the authorizer is sent, the cache key made of them and how long its answer
is kept must be the same on every version: a reading that stops at the
first line would let a client's second line change a decision unseen, or
keep an answer its second Cache-Control line forbids keeping.
"""

import time

import pytest

from peers import reply
from test_auth_cache import cache_conf, get


def test_authorizer_is_sent_every_line(nginx, authorizer):
    """Each Cookie line as the client sent it, and one X-Forwarded-For of
    all the client's lines and the client's address."""
    n = nginx(http=cache_conf(), A=authorizer.addr)
    client = [("Cookie", "sid=alice"), ("X-Forwarded-For", "10.0.0.1"),
              ("Cookie", "role=user"),
              ("X-Forwarded-For", "10.0.0.2, 10.0.0.3"),
              ("Cookie", "lang=en")]

    r = n.request("GET", "/p/x", headers=client)

    assert r.status == 200
    (q,) = authorizer.auth_requests()
    assert q.header_all("Cookie") == ["sid=alice", "role=user", "lang=en"]
    assert q.header_all("X-Forwarded-For") == \
        ["10.0.0.1, 10.0.0.2, 10.0.0.3, 127.0.0.1"]


@pytest.mark.parametrize("name, key, sep, first, allowed, denied", [
    ("Cookie", '"$http_cookie"', "; ", "sid=alice", "role=admin",
     "role=user"),
    ("X-Forwarded-For", '"$http_x_forwarded_for"', ", ", "10.0.0.1",
     "192.0.2.1", "192.0.2.66"),
], ids=["cookie", "forwarded-for"])
def test_cache_key_holds_every_line(nginx, authorizer, name, key, sep,
                                    first, allowed, denied):
    """An allow for two lines is never served to the same first line with
    another second; the key joins the lines as nginx does, so one line of
    the joined value finds the same decision."""
    authorizer.decide = lambda req: reply(
        200 if allowed in ", ".join(req.header_all(name)) else 403)
    n = nginx(http=cache_conf(key="ext_auth_cache_key %s;" % key),
              A=authorizer.addr)

    def ask(*values):
        r = n.request("GET", "/p/x", headers=[(name, v) for v in values])
        return r.status, r.header("X-Cache")

    assert ask(first, allowed) == (200, "MISS")
    assert ask(first, denied) == (403, "MISS")
    assert ask(first + sep + allowed) == (200, "HIT")
    assert ask(first, denied) == (403, "HIT")
    assert len(authorizer.auth_requests()) == 2


@pytest.mark.parametrize("lines, lifetime", [
    (["no-store", "max-age=60"], 0),
    (["public, max-age=60", "private"], 0),
    (["max-age=60", "no-cache"], 0),
    (["max-age=60", "max-age=1"], 1),
    (["max-age=1", "max-age=60"], 1),
    (["public", "s-maxage=1", "max-age=60"], 1),
], ids=["no-store-first", "private-later", "no-cache-later",
        "shorter-later", "shorter-first", "third-line"])
def test_every_cache_control_line_counts(nginx, authorizer, lines,
                                         lifetime):
    """Any line's no-store, private or no-cache keeps the answer out; the
    shortest lifetime of all the lines caps it."""
    authorizer.decide = lambda req: reply(
        200, [("Cache-Control", v) for v in lines])
    n = nginx(http=cache_conf(), A=authorizer.addr)

    if lifetime == 0:
        assert [get(n).header("X-Cache") for _ in range(2)] == \
            ["MISS", "MISS"]
        assert len(authorizer.auth_requests()) == 2
        return

    assert [get(n).header("X-Cache") for _ in range(2)] == ["MISS", "HIT"]
    time.sleep(lifetime + 0.3)
    assert get(n).header("X-Cache") == "EXPIRED"
    assert len(authorizer.auth_requests()) == 2
