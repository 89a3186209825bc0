"""The decision cache: what nginx refuses, what a hit gives, what is never
kept, and the zone shared by workers, across reloads and when full.

The protected location keys decisions by the Authorization header and
shows $ext_auth_cache_status, $opc_endpoint and what the upstream received
(the ext_auth_request_set value) in the response; the authorizer counts
the questions it was asked.
"""

import concurrent.futures
import json
import re
import socket
import time
from pathlib import Path

import pytest

from peers import Authorizer, Reply, reply
from peers.roles import AUTH_LOCATION, is_record
from test_gatekin_robustness import h2_frame, h2_read_frames, hpack_literal


def cache_conf(loc="", http="", valid="ext_auth_cache_valid 200 204 5m;"
               " ext_auth_cache_valid 401 403 5m;",
               zone="ext_auth_cache_zone decisions 1m;",
               listen="listen 127.0.0.1:@@PORT@@;",
               cache="ext_auth_cache decisions;",
               key='ext_auth_cache_key "$http_authorization";'):
    """/p is protected and cached, /auth proxies to the authorizer (@@A@@),
    the content server (@@PORT2@@) echoes the X-User header it got."""
    return """
        %(zone)s
        %(http)s
        upstream authz { server @@A@@; keepalive 4; }
        server {
            %(listen)s
            %(auth)s
            location /p {
                ext_auth_request /auth;
                %(cache)s
                %(key)s
                %(valid)s
                ext_auth_request_set $user $upstream_http_x_user;
                proxy_set_header X-User $user;
                add_header X-Cache $ext_auth_cache_status always;
                add_header X-Opc $opc_endpoint always;
                add_header X-Pid $pid always;
                %(loc)s
                proxy_pass http://127.0.0.1:@@PORT2@@;
            }
        }
        server {
            listen 127.0.0.1:@@PORT2@@;
            location / { return 200 "user=$http_x_user\\n"; }
        }
    """ % dict(zone=zone, http=http, listen=listen, auth=AUTH_LOCATION,
               cache=cache,
               key=key, valid=valid, loc=loc)


def get(n, token="t1", path="/p/x", **kw):
    headers = [("Authorization", token)] if token is not None else []
    return n.request("GET", path, headers=headers, **kw)


# --- configuration --------------------------------------------------------

def checked(body="", http="", zone="ext_auth_cache_zone z 1m;"):
    return """
        %s
        %s
        server {
            listen 127.0.0.1:@@PORT@@;
            location = /auth { return 204; }
            location / { ext_auth_request /auth; %s }
        }""" % (zone, http, body)


@pytest.mark.parametrize("http, ok, message", [
    (checked("ext_auth_cache z; ext_auth_cache_key $http_authorization;"
             " ext_auth_cache_valid 200 204 5m; ext_auth_cache_valid 401 30s;"
             " ext_auth_cache_valid any 1s; ext_auth_cache_body on;"),
     True, None),
    (checked(http="ext_auth_cache z; ext_auth_cache_key $uri;"
                  " ext_auth_cache_valid 1m;"), True, None),
    (checked("ext_auth_cache off;"), True, None),
    # the zone may be declared after its use
    (checked("ext_auth_cache late;", zone="")
     + "ext_auth_cache_zone late 64k;", True, None),
    # a failure's status may be named, and is never cached
    (checked("ext_auth_cache_valid 502 5m;"), True,
     "status 502 in \"ext_auth_cache_valid\" is a failure"),
    (checked("ext_auth_cache nowhere;"), False,
     '"ext_auth_cache" zone "nowhere" is unknown'),
    (checked(zone="ext_auth_cache_zone z 0;"), False,
     'zone "z" is too small: "0"'),
    (checked(zone="ext_auth_cache_zone z 16k;"), False,
     'zone "z" is too small: "16k"'),
    (checked(zone="ext_auth_cache_zone z 1q;"), False,
     'invalid zone size "1q"'),
    (checked(zone="ext_auth_cache_zone z;"), False,
     'invalid number of arguments in "ext_auth_cache_zone"'),
    (checked(zone="ext_auth_cache_zone z 1m; ext_auth_cache_zone z 1m;"),
     False, 'duplicate zone "z"'),
    (checked(zone="limit_req_zone $uri zone=z:1m rate=1r/s;"
                  " ext_auth_cache_zone z 1m;"), False,
     'the shared memory zone "z" is already declared for a different use'),
    (checked("ext_auth_cache_zone y 1m;"), False,
     '"ext_auth_cache_zone" directive is not allowed here'),
    (checked("ext_auth_cache z; ext_auth_cache off;"), False,
     '"ext_auth_cache" directive is duplicate'),
    (checked('ext_auth_cache_key "";'), False,
     '"ext_auth_cache_key" must not be empty'),
    (checked("ext_auth_cache_key $a; ext_auth_cache_key $b;"), False,
     '"ext_auth_cache_key" directive is duplicate'),
    (checked("ext_auth_cache_key $no_such_variable_here;"), False,
     'unknown "no_such_variable_here" variable'),
    (checked("ext_auth_cache_valid 200;"), False,
     '"ext_auth_cache_valid" needs a time with its unit last'),
    (checked("ext_auth_cache_valid 200 403;"), False,
     '"ext_auth_cache_valid" needs a time with its unit last'),
    (checked("ext_auth_cache_valid;"), False,
     'invalid number of arguments in "ext_auth_cache_valid"'),
    (checked("ext_auth_cache_valid 2000 5m;"), False,
     'invalid status "2000" in "ext_auth_cache_valid"'),
    (checked("ext_auth_cache_valid 99 5m;"), False,
     'invalid status "99" in "ext_auth_cache_valid"'),
    (checked("ext_auth_cache_valid ok 5m;"), False,
     'invalid status "ok" in "ext_auth_cache_valid"'),
    (checked("ext_auth_cache_valid 200 5q;"), False,
     'invalid time "5q" in "ext_auth_cache_valid"'),
    (checked("ext_auth_cache_body maybe;"), False,
     'invalid value "maybe" in "ext_auth_cache_body"'),
])
def test_directives(nginx_check, http, ok, message):
    good, output = nginx_check(http=http)
    assert good == ok, output
    if message:
        assert message in output


# --- a hit is the same decision -------------------------------------------

@pytest.mark.parametrize("status, headers, expect", [
    (200, [("X-User", "alice")], 200),
    (204, [("X-User", "bob")], 200),
    (401, [("WWW-Authenticate", 'Bearer realm="r1"'),
           ("WWW-Authenticate", "Basic")], 401),
    (403, [("X-User", "mallory")], 403),
])
def test_hit_gives_the_same_decision(nginx, authorizer, status, headers,
                                     expect):
    authorizer.push(status, headers)
    n = nginx(http=cache_conf(), A=authorizer.addr)

    first, second = get(n), get(n)

    assert len(authorizer.auth_requests()) == 1
    assert [first.header("X-Cache"), second.header("X-Cache")] == \
        ["MISS", "HIT"]
    assert first.status == second.status == expect
    assert first.body == second.body
    for name in ("WWW-Authenticate", "X-Opc"):
        assert first.header_all(name) == second.header_all(name), name
    assert second.header("X-Opc") == authorizer.addr
    if expect == 200:
        user = dict(headers)["X-User"]
        assert second.body == ("user=%s\n" % user).encode()
    if expect == 401:
        assert second.header_all("WWW-Authenticate") == ['Bearer realm="r1"']


def test_keys_are_apart(nginx, authorizer):
    """Each token has its own decision; a request without the header has
    an empty key and is not looked up."""
    authorizer.decide = lambda req: reply(
        200 if req.header("Authorization") == "good" else 403)
    n = nginx(http=cache_conf(), A=authorizer.addr)

    got = [(r.status, r.header("X-Cache")) for r in
           (get(n, "good"), get(n, "bad"), get(n, "good"), get(n, "bad"),
            get(n, None), get(n, None))]

    assert got == [(200, "MISS"), (403, "MISS"), (200, "HIT"), (403, "HIT"),
                   (403, "BYPASS"), (403, "BYPASS")]
    assert len(authorizer.auth_requests()) == 4


def test_max_age_caps_the_lifetime(nginx, authorizer):
    authorizer.decide = lambda req: reply(
        200, [("Cache-Control", "public, max-age=1")])
    n = nginx(http=cache_conf(), A=authorizer.addr)

    assert [get(n).header("X-Cache") for _ in range(2)] == ["MISS", "HIT"]
    time.sleep(1.3)
    assert [get(n).header("X-Cache") for _ in range(2)] == ["EXPIRED", "HIT"]
    assert len(authorizer.auth_requests()) == 2


def test_denials_live_for_their_own_time(nginx, authorizer):
    authorizer.decide = lambda req: reply(
        200 if req.header("Authorization") == "good" else 403)
    n = nginx(http=cache_conf(valid="ext_auth_cache_valid 200 5m;"
                                    " ext_auth_cache_valid 401 403 1s;"),
              A=authorizer.addr)

    assert [get(n, t).header("X-Cache") for t in ("good", "bad")] == \
        ["MISS", "MISS"]
    time.sleep(1.3)
    got = [(r.status, r.header("X-Cache")) for r in
           (get(n, "good"), get(n, "bad"), get(n, "bad"))]

    assert got == [(200, "HIT"), (403, "EXPIRED"), (403, "HIT")]
    assert len(authorizer.auth_requests()) == 3


# --- never kept ---------------------------------------------------------

@pytest.mark.parametrize("first, expect", [
    (lambda a: a.push(200, [("Cache-Control", "no-store")]), 200),
    (lambda a: a.push(200, [("Cache-Control", "private, max-age=60")]), 200),
    (lambda a: a.push(200, [("Cache-Control", "no-cache")]), 200),
    (lambda a: a.push(200, [("Cache-Control", "max-age=0")]), 200),
    (lambda a: a.push(200, [("Cache-Control", "max-age=60"),
                            ("Cache-Control", "no-store")]), 200),
    # its own line says 0s, which "any" does not override
    (lambda a: a.push(202), 200),
    # failures, let through by fail-allow, even where "any" and their own
    # line would cache them
    (lambda a: a.push(500), 200),
    (lambda a: a.push(404), 200),
    (lambda a: a.push(302, [("Location", "http://elsewhere/")]), 200),
    (lambda a: a.push(200, delay=2.5), 200),           # read timeout 1s
    (lambda a: setattr(a, "mode", "refuse"), 200),
], ids=["no-store", "private", "no-cache", "max-age=0", "no-store-later",
        "zero-time", "500", "404", "302", "timeout", "down"])
def test_not_cached(nginx, authorizer, first, expect):
    n = nginx(http=cache_conf(
        valid="ext_auth_cache_valid 200 204 5m; ext_auth_cache_valid 500 "
              "502 504 404 302 5m; ext_auth_cache_valid any 5m;"
              "ext_auth_cache_valid 202 0s;",
        http="proxy_read_timeout 1s;"), A=authorizer.addr)
    first(authorizer)

    r = get(n, timeout=10)
    authorizer.mode = "normal"
    asked = len(authorizer.auth_requests())
    again = get(n)

    assert r.status == expect and r.header("X-Cache") == "MISS"
    assert again.status == 200 and again.header("X-Cache") == "MISS"
    assert len(authorizer.auth_requests()) == asked + 1
    # the answer after the failure is kept as usual
    assert get(n).header("X-Cache") == "HIT"


def test_failure_denied_is_not_cached(nginx, authorizer):
    """Without fail-allow a failure is a 500 for the client, once."""
    authorizer.push(502)
    n = nginx(http=cache_conf(loc="ext_auth_fail_allow off;",
                              valid="ext_auth_cache_valid any 5m;"),
              A=authorizer.addr)

    assert [get(n).status for _ in range(3)] == [500, 200, 200]
    assert len(authorizer.auth_requests()) == 2


# --- what is looked up ----------------------------------------------------

@pytest.mark.parametrize("loc, body, expect", [
    ("", None, ["MISS", "HIT", "HIT"]),
    ("", b"payload", ["BYPASS", "BYPASS", "BYPASS"]),
    ("ext_auth_cache_body on;", b"payload", ["MISS", "HIT", "HIT"]),
    ("ext_auth_cache_body on;", None, ["MISS", "HIT", "HIT"]),
    ("ext_auth_cache off;", None, ["BYPASS", "BYPASS", "BYPASS"]),
])
def test_lookups(nginx, authorizer, loc, body, expect):
    cache = "" if "ext_auth_cache " in loc else "ext_auth_cache decisions;"
    n = nginx(http=cache_conf(loc=loc, cache=cache), A=authorizer.addr)

    method = "POST" if body else "GET"
    got = [n.request(method, "/p/x", headers=[("Authorization", "t")],
                     body=body) for _ in range(3)]

    assert [r.header("X-Cache") for r in got] == expect
    assert all(r.status == 200 for r in got)
    assert len(authorizer.auth_requests()) == expect.count("MISS") + \
        expect.count("BYPASS")
    if body:
        asked = authorizer.auth_requests()
        assert all(q.body == body for q in asked)


def test_no_key_no_cache(nginx, authorizer):
    n = nginx(http=cache_conf(key=""), A=authorizer.addr)

    assert [get(n).header("X-Cache") for _ in range(2)] == \
        ["BYPASS", "BYPASS"]
    assert len(authorizer.auth_requests()) == 2


# --- a decision belongs to what was asked ---------------------------------

@pytest.fixture
def lenient():
    peer = Authorizer()
    yield peer
    peer.stop()
    assert not peer.errors, peer.errors


PROXY11 = "internal; proxy_http_version 1.1; proxy_pass"


def two_targets(shape, strict_uri="/auth-strict"):
    """A key of the token alone, at http level, as an operator writes it;
    /strict/ and /c/ ask different authorizer locations (@@A@@ strict,
    @@L@@ lenient): in one server, or /c/ in a server of its own on
    @@PORT3@@ whose authorizer location has the same URI."""
    auth = """
        location = %s { %s http://@@A@@; }
        location = /auth-lenient { %s http://@@L@@; }
    """ % (strict_uri, PROXY11, PROXY11)
    c_uri = "/auth-lenient"
    second = ""
    if shape == "servers":
        c_uri = strict_uri
        second = """
        server {
            listen 127.0.0.1:@@PORT3@@;
            location = %s { %s http://@@L@@; }
            location /c/ {
                ext_auth_request %s;
                add_header X-Cache $ext_auth_cache_status always;
                proxy_pass http://127.0.0.1:@@PORT2@@;
            }
        }""" % (strict_uri, PROXY11, strict_uri)
    return """
        ext_auth_cache_zone decisions 1m;
        ext_auth_cache decisions;
        ext_auth_cache_key $http_authorization;
        ext_auth_cache_valid 200 401 403 5m;
        server {
            listen 127.0.0.1:@@PORT@@;
            %(auth)s
            location /strict/ {
                ext_auth_request %(strict)s;
                add_header X-Cache $ext_auth_cache_status always;
                proxy_pass http://127.0.0.1:@@PORT2@@;
            }
            location /c/ {
                ext_auth_request %(c)s;
                add_header X-Cache $ext_auth_cache_status always;
                proxy_pass http://127.0.0.1:@@PORT2@@;
            }
        }
        server {
            listen 127.0.0.1:@@PORT2@@;
            location / { return 200 "served\\n"; }
        }
        %(second)s
    """ % dict(auth=auth, strict=strict_uri, c=c_uri, second=second)


@pytest.mark.parametrize("shape", ["locations", "servers"])
def test_decisions_stay_with_their_authorizer(nginx, authorizer, lenient,
                                              shape):
    """The same token, one key: what the lenient authorizer allowed is not
    served where the strict one is asked, nor the strict one's denial
    where the lenient one is; each is still kept for its own."""
    authorizer.decide = lambda req: reply(403)
    lenient.decide = lambda req: reply(200)
    n = nginx(http=two_targets(shape), A=authorizer.addr, L=lenient.addr)
    c_port = n.ports["PORT3"] if shape == "servers" else None

    def ask(path, token):
        r = n.request("GET", path, headers=[("Authorization", token)],
                      port=c_port if path.startswith("/c/") else None)
        return r.status, r.header("X-Cache")

    assert ask("/c/x", "t1") == (200, "MISS")
    assert ask("/strict/x", "t1") == (403, "MISS")
    assert ask("/strict/x", "t2") == (403, "MISS")
    assert ask("/c/x", "t2") == (200, "MISS")
    assert [ask("/c/x", "t1"), ask("/strict/x", "t1")] == \
        [(200, "HIT"), (403, "HIT")]
    assert len(authorizer.auth_requests()) == 2
    assert len(lenient.auth_requests()) == 2


def readme_cache_key():
    """The ext_auth_cache_key line of the README's caching example."""
    readme = Path(__file__).resolve().parents[2] / "README.md"
    section = readme.read_text().split("### Caching decisions", 1)[1]
    return re.search(r"^\s*(ext_auth_cache_key .*;)$", section,
                     re.M).group(1)


def deny_raw_admin(req):
    # judges the raw target, as X-Req-Uri carries it
    return reply(403 if req.header("X-Req-Uri").startswith("/p/admin")
                 else 200)


def deny_without_token(req):
    return reply(200 if req.header("Authorization") else 403)


@pytest.mark.parametrize("decide, first, then", [
    (deny_raw_admin, ("GET", "/p/%61dmin/", []), ("GET", "/p/admin/", [])),
    (deny_without_token, ("T", "/p/x", [("Authorization", "GE")]),
     ("GET", "/p/x", [])),
], ids=["raw-target", "separators"])
def test_the_readme_key_keeps_apart_what_was_judged(nginx, authorizer,
                                                    decide, first, then):
    """The README's example key: an allow for one request is never served
    to one the authorizer would deny, neither for another spelling of the
    path nor for parts that run together."""
    authorizer.decide = decide
    n = nginx(http=cache_conf(key=readme_cache_key()), A=authorizer.addr)

    allowed = n.request(first[0], first[1], headers=first[2])
    denied = n.request(then[0], then[1], headers=then[2])

    assert allowed.status == 200 and allowed.header("X-Cache") == "MISS"
    assert denied.status == 403 and denied.header("X-Cache") == "MISS"
    assert len(authorizer.auth_requests()) == 2


def test_reload_to_another_authorizer_uri_asks_again(nginx, authorizer,
                                                     lenient):
    """A reload that points /strict/ at another authorization URI keeps
    the zone, and no decision the old URI's authorizer gave is served
    there."""
    authorizer.decide = lambda req: reply(200)
    lenient.decide = lambda req: reply(403)
    conf = two_targets("locations", strict_uri="/auth-old")
    n = nginx(http=conf, A=authorizer.addr, L=lenient.addr)
    get = lambda: n.request("GET", "/strict/x",  # noqa: E731
                            headers=[("Authorization", "t")])
    assert (get().status, get().header("X-Cache")) == (200, "HIT")

    n.wait_exited(n.reload(http=conf.replace(
        "ext_auth_request /auth-old;", "ext_auth_request /auth-lenient;")))

    r = get()
    assert (r.status, r.header("X-Cache")) == (403, "MISS")
    assert len(lenient.auth_requests()) == 1


# --- the zone -------------------------------------------------------------

@pytest.mark.parametrize("zone, expect", [
    ("ext_auth_cache_zone decisions 1m;", "HIT"),
    ("ext_auth_cache_zone decisions 2m;", "MISS"),
], ids=["same-size", "other-size"])
def test_reload_keeps_the_zone(nginx, authorizer, zone, expect):
    n = nginx(http=cache_conf(), A=authorizer.addr)
    assert get(n).header("X-Cache") == "MISS"

    # a changed configuration around an unchanged zone
    n.wait_exited(n.reload(http=cache_conf(zone=zone,
                                           loc="add_header X-New 1;")))
    r = get(n)

    assert r.header("X-New") == "1" and r.status == 200
    assert r.header("X-Cache") == expect
    assert len(authorizer.auth_requests()) == (1 if expect == "HIT" else 2)


def test_workers_share_decisions(nginx, authorizer):
    n = nginx(http=cache_conf(listen="listen 127.0.0.1:@@PORT@@ reuseport;"),
              workers=2, A=authorizer.addr)

    got = []
    for i in range(200):                # bounded: reuseport spreads them
        got.append(get(n))
        if len({r.header("X-Pid") for r in got}) == 2:
            break

    pids = {r.header("X-Pid") for r in got}
    assert len(pids) == 2, "all answered by one worker"
    assert len(authorizer.auth_requests()) == 1
    assert [r.header("X-Cache") for r in got] == \
        ["MISS"] + ["HIT"] * (len(got) - 1)
    assert got[-1].header("X-Pid") != got[0].header("X-Pid")


@pytest.mark.parametrize("headers, asked", [
    ([], 1),
    ([("Cache-Control", "no-store")], 12),
], ids=["cached", "not-cacheable"])
def test_concurrent_misses_ask_once(nginx, authorizer, headers, asked):
    """Twelve clients at once for one key, over two workers: the first
    asks, the others wait for its answer; an answer that is not kept lets
    each of them ask at once."""
    authorizer.decide = lambda req: Reply(reply(200, headers), delay=0.5)
    n = nginx(http=cache_conf(listen="listen 127.0.0.1:@@PORT@@ reuseport;"),
              workers=2, A=authorizer.addr)

    with concurrent.futures.ThreadPoolExecutor(12) as pool:
        got = list(pool.map(lambda _: get(n, timeout=10), range(12)))

    assert all(r.status == 200 for r in got)
    assert len(authorizer.auth_requests()) == asked
    if asked == 1:
        assert sorted(r.header("X-Cache") for r in got) == \
            ["HIT"] * 11 + ["MISS"]


def test_waiting_client_that_leaves(nginx, authorizer):
    """A waiting request whose client goes away, and the request that
    asked leaving before the answer: the key is free again, nothing
    leaks or crashes."""
    authorizer.decide = lambda req: Reply(reply(200), delay=0.8)
    n = nginx(http=cache_conf(
        http='log_format d "$uri $ext_auth_decision";',
        listen="listen 127.0.0.1:@@PORT@@; access_log @@DIR@@/access.log d;"),
        A=authorizer.addr)

    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        gone = [pool.submit(lambda i=i: get(n, path="/p/gone%d" % i,
                                            timeout=0.2))
                for i in range(3)]
        for f in gone:
            with pytest.raises(OSError):
                f.result()
    time.sleep(1.0)
    authorizer.decide = None

    r = get(n)
    assert r.status == 200 and r.header("X-Cache") in ("HIT", "MISS")
    assert get(n).header("X-Cache") == "HIT"
    # each was decided or ended first; gatekin was on for every one
    lines = (n.dir / "access.log").read_text().splitlines()
    gone = [line.split()[1] for line in lines if "/p/gone" in line]
    assert len(gone) == 3 and set(gone) <= {"allow", "none"}


def test_full_zone_evicts(nginx, authorizer):
    """Keys of 3 KB in the smallest zone: the oldest decisions make room,
    no request fails."""
    n = nginx(http=cache_conf(zone="ext_auth_cache_zone decisions 32k;",
                              http="large_client_header_buffers 4 8k;"),
              A=authorizer.addr)

    tokens = ["%03d" % i + "x" * 3000 for i in range(40)]
    got = [get(n, t) for t in tokens]

    assert all(r.status == 200 and r.header("X-Cache") == "MISS"
               for r in got)
    assert get(n, tokens[-1]).header("X-Cache") == "HIT"
    assert get(n, tokens[0]).header("X-Cache") == "MISS"
    assert len(authorizer.auth_requests()) == 41


def test_hit_is_mirrored_to_the_authorizer_that_answered(nginx, authorizer):
    """Without a collector of its own, the location's response records go
    to $opc_endpoint: a hit sends its record where the miss sent its."""
    n = nginx(http=cache_conf(), A=authorizer.addr)

    assert [get(n, path=p).header("X-Cache") for p in ("/p/one", "/p/two")] \
        == ["MISS", "HIT"]

    recs = authorizer.wait_for(
        2, where=lambda q: is_record(q) and q.header("X-Req-Uri") in
        ("/p/one", "/p/two"))
    assert sorted(q.header("X-Req-Uri") for q in recs) == \
        ["/p/one", "/p/two"]
    assert len(authorizer.auth_requests()) == 1


def test_without_lifetimes_nothing_is_looked_up(nginx, authorizer):
    n = nginx(http=cache_conf(valid=""), A=authorizer.addr)

    assert [get(n).header("X-Cache") for _ in range(2)] == \
        ["BYPASS", "BYPASS"]
    assert len(authorizer.auth_requests()) == 2


def test_http2_streams_wait_for_one_answer(nginx, authorizer):
    """Four streams of one HTTP/2 connection for one key: one asks, the
    others wait on their timers and are given the same values."""
    authorizer.decide = lambda req: Reply(reply(200, [("X-User", "h2")]),
                                          delay=0.5)
    n = nginx(http=cache_conf(listen="listen 127.0.0.1:@@PORT@@; http2 on;"),
              A=authorizer.addr)
    streams = (1, 3, 5, 7)
    data = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + h2_frame(4, 0, 0)
    for sid in streams:
        block = b"".join(hpack_literal(k, v) for k, v in [
            (":method", "GET"), (":scheme", "http"),
            (":path", "/p/%d" % sid), (":authority", "x"),
            ("authorization", "t2")])
        data += h2_frame(1, 0x5, sid, block)    # END_HEADERS, END_STREAM
    ended = set()

    def all_ended(frame):
        if frame[0] in (0, 1) and frame[1] & 0x1:
            ended.add(frame[2])
        return ended == set(streams)

    with socket.create_connection(("127.0.0.1", n.port)) as s:
        s.sendall(data)
        frames = h2_read_frames(s, all_ended, timeout=10)

    heads = {f[2]: f[3] for f in frames if f[0] == 1}
    bodies = {sid: b"".join(f[3] for f in frames if f[0] == 0 and f[2] == sid)
              for sid in streams}
    assert all(heads[sid][:1] == b"\x88" for sid in streams), heads
    assert bodies == {sid: b"user=h2\n" for sid in streams}
    assert len(authorizer.auth_requests()) == 1


def test_status_page_shows_the_zone(nginx, authorizer):
    """Hits, misses, stores, evictions and the fill of a zone that had to
    make room, in both forms of the page."""
    from test_status_page import prometheus
    page = ("server { listen 127.0.0.1:@@PORT3@@;"
            " location = /s { ext_status; } }")
    n = nginx(http=cache_conf(zone="ext_auth_cache_zone decisions 32k;",
                              http="large_client_header_buffers 4 8k;"
                                   + page),
              A=authorizer.addr)

    tokens = ["%03d" % i + "x" * 3000 for i in range(40)]
    for t in tokens + tokens[-1:]:
        assert get(n, t).status == 200

    r = n.request("GET", "/s", port=n.ports["PORT3"])
    zones = json.loads(r.body)["auth_cache"]
    assert len(zones) == 1
    z = zones[0]
    assert (z["zone"], z["hits"], z["misses"], z["stores"]) == \
        ("decisions", 1, 40, 40)
    assert 0 < z["evictions"] < 40 and z["entries"] == 40 - z["evictions"]
    assert 0 < z["pages_used"] <= z["pages_total"] <= 8

    r = n.request("GET", "/s?format=prometheus", port=n.ports["PORT3"])
    samples = prometheus(r.body.decode("ascii"))
    label = (("zone", "decisions"),)
    assert samples[("ext_auth_cache_hits_total", label)] == 1
    assert samples[("ext_auth_cache_misses_total", label)] == 40
    assert samples[("ext_auth_cache_evictions_total", label)] == \
        z["evictions"]
    assert samples[("ext_auth_cache_pages_capacity", label)] == \
        z["pages_total"]
