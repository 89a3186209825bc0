"""External authorization: the decision, what the authorizer receives, the
assignments from its answer, $opc_endpoint and the gates ahead of it.

The authorizer is the harness's strict HTTP/1.1 peer behind proxy_pass
with a keepalive upstream; the protected content is a second server of
the same nginx, or a recording peer where the test looks at what the
protected request itself carried.
"""

import json
import re
import socket
import threading
import time

import pytest

from harness import free_port
from peers import reply


def http_conf(loc="", auth="", server="", http="", backend=None,
              auth_proxy="http://authz"):
    """The http block: /auth proxies to the authorizer (@@A@@), /p is
    protected by it, /open is not.  Both serve from the second server
    (@@PORT2@@) unless backend names a peer placeholder (@@B@@)."""
    content = ("proxy_pass http://@@B@@; proxy_http_version 1.1; "
               "proxy_set_header Connection \"\";" if backend
               else "proxy_pass http://127.0.0.1:@@PORT2@@;")
    return """
        %(http)s
        upstream authz { server @@A@@; keepalive 4; }
        server {
            listen 127.0.0.1:@@PORT@@;
            %(server)s
            location = /auth {
                internal;
                proxy_pass %(auth_proxy)s;
                proxy_http_version 1.1;
                proxy_set_header Connection "";
                proxy_read_timeout 1s;
                %(auth)s
            }
            location /p {
                ext_auth_request /auth;
                %(loc)s
                %(content)s
            }
            location /open {
                %(content)s
            }
        }
        server {
            listen 127.0.0.1:@@PORT2@@;
            location / { return 200 "served\\n"; }
        }
    """ % dict(http=http, server=server, auth=auth, loc=loc,
               content=content, auth_proxy=auth_proxy)


# names the proxy module sets itself instead of passing the client's
PROXY_OWN = {"host", "connection", "content-length", "transfer-encoding",
             "keep-alive", "expect", "upgrade", "te"}

ADDED = ["X-Request-Id", "X-Req-Uri", "X-Method", "X-Req-Host",
         "X-Client-Addr", "X-Req-Time", "X-Forwarded-For",
         "X-Forwarded-Proto"]


def passed_headers(req):
    return [(n, v) for n, v in req.headers if n.lower() not in PROXY_OWN]


def added(req) -> dict:
    """The eight added headers, which must be the last eight lines."""
    tail = passed_headers(req)[-8:]
    assert [n for n, _ in tail] == ADDED
    return dict(tail)


# --- the decision -------------------------------------------------------

CHALLENGES = [("WWW-Authenticate", 'Basic realm="first"'),
              ("WWW-Authenticate", 'Bearer realm="second"')]


@pytest.mark.parametrize("status, headers, fail_allow, expect", [
    (200, [], None, 200),
    (204, [], None, 200),
    (401, CHALLENGES, None, 401),
    (401, [], None, 401),
    (403, [], None, 403),
    (302, [("Location", "http://elsewhere/")], None, 200),
    (404, [], None, 200),
    (502, [], None, 200),
    (302, [("Location", "http://elsewhere/")], "off", 500),
    (404, [], "off", 500),
    (502, [], "off", 500),
    (401, CHALLENGES, "off", 401),
    (403, [], "off", 403),
])
def test_decision(nginx, authorizer, status, headers, fail_allow, expect):
    authorizer.push(status, headers)
    loc = "ext_auth_fail_allow %s;" % fail_allow if fail_allow else ""
    n = nginx(http=http_conf(loc=loc), A=authorizer.addr)

    r = n.request("GET", "/p/x")

    assert r.status == expect
    assert (r.body == b"served\n") == (expect == 200)
    assert len(authorizer.auth_requests()) == 1

    if status == 401:
        # exactly the first challenge, or none when the authorizer sent none
        assert r.header_all("WWW-Authenticate") == \
            [v for _, v in headers[:1]]

    unexpected = "auth request unexpected status: %d" % status
    assert (unexpected in n.log_text()) == (status in (302, 404, 502))


UNANSWERED = ("ext_auth_request \"/auth\" was answered 404 by nginx itself, "
              "not by an authorizer: refused with 500")
NO_PROXY = ("ext_auth_request \"/auth\" in .* reaches no location that "
            "proxies to an authorizer in server")


@pytest.mark.parametrize("fail_allow", [None, "off"])
def test_misrouted_authorization_fails_closed(nginx, authorizer,
                                              fail_allow):
    """An ext_auth_request URI that no location takes (a typo) gets nginx's
    own 404, which no authorizer gave: refused with 500 whatever
    ext_auth_fail_allow says, with a line once a second, and said at
    start."""
    loc = "ext_auth_fail_allow %s;" % fail_allow if fail_allow else ""
    n = nginx(http=http_conf(loc=loc).replace("location = /auth {",
                                              "location = /_auth {"),
              A=authorizer.addr)

    got = [n.request("GET", "/p/%d" % i).status for i in range(5)]

    assert got == [500] * 5
    assert authorizer.requests == []
    lines = re.findall(r"\[error\] .*" + re.escape(UNANSWERED), n.log_text())
    assert 1 <= len(lines) <= 2
    assert re.search(r"\[warn\] .*" + NO_PROXY, n.output() + n.log_text())
    assert "failure let through" not in n.log_text()


@pytest.mark.parametrize("auth, warned", [
    ("location = /auth { internal; return 204; }", True),
    ("location /au { location /auth { return 204; } }", True),
    ("location ~ ^/a(u)th$ { proxy_pass http://authz; }", False),
    ("location /auth { proxy_pass http://authz; }", False),
    ("location / { proxy_pass http://authz; }", False),
])
def test_start_warns_of_an_uri_that_reaches_no_proxy(nginx_check, auth,
                                                     warned):
    """nginx -t finds the location the URI reaches, as nginx would for a
    request, and warns when it does not proxy; the configuration is taken
    either way."""
    ok, output = nginx_check(http="""
        upstream authz { server 127.0.0.1:9; }
        server {
            listen 127.0.0.1:@@PORT@@;
            %s
            location /p { ext_auth_request /auth; return 200; }
            location /q { ext_auth_request /auth; return 200; }
        }""" % auth)

    assert ok, output
    assert len(re.findall(NO_PROXY, output)) == (1 if warned else 0)


def test_answers_with_bodies_over_the_kept_connection(nginx, authorizer):
    """The authorizer's bodies are never passed on; a connection left with
    an unread body is not reused, so every later answer still decides its
    own request."""
    answers = [(200, b"ok body"), (401, b"no entry"), (204, b""),
               (403, b"x" * 5000), (200, b""), (401, b"")]
    for status, body in answers:
        authorizer.push(status, [("WWW-Authenticate", "Basic")]
                        if status == 401 else [], body=body)
    n = nginx(http=http_conf(), A=authorizer.addr)

    got = [n.request("GET", "/p/%d" % i) for i in range(len(answers))]

    assert [r.status for r in got] == [200, 401, 200, 403, 200, 401]
    assert got[0].body == got[2].body == got[4].body == b"served\n"
    assert b"no entry" not in got[1].body and b"xxxx" not in got[3].body


@pytest.mark.parametrize("fault", ["down", "timeout"])
@pytest.mark.parametrize("fail_allow, expect", [(None, 200), ("off", 500)])
def test_authorizer_unreachable(nginx, authorizer, fault, fail_allow,
                                expect):
    """nginx's own upstream error (502, 504) follows the fail-allow rule."""
    if fault == "down":
        authorizer.mode = "refuse"
    else:
        authorizer.push(200, delay=2.5)     # beyond proxy_read_timeout 1s
    loc = "ext_auth_fail_allow %s;" % fail_allow if fail_allow else ""
    n = nginx(http=http_conf(loc=loc), A=authorizer.addr)

    r = n.request("GET", "/p", timeout=10)

    assert r.status == expect
    code = 502 if fault == "down" else 504
    n.wait_log("auth request unexpected status: %d" % code)


def test_unprotected_location_is_not_asked(nginx, authorizer):
    n = nginx(http=http_conf(), A=authorizer.addr)
    assert n.request("GET", "/open").body == b"served\n"
    assert n.request("POST", "/open", body=b"x" * 100).status == 200
    assert authorizer.auth_requests() == []


def test_authorization_runs_again_after_internal_redirect(nginx, authorizer):
    """error_page moves the request to another protected location, which
    asks the authorizer afresh (the module context is gone)."""
    authorizer.push(401)
    authorizer.push(200)
    n = nginx(http=http_conf(
        loc="error_page 401 = /p/login;"), A=authorizer.addr)

    r = n.request("GET", "/p/secret")

    assert r.status == 200 and r.body == b"served\n"
    asked = authorizer.auth_requests()
    assert [added(q)["X-Req-Uri"] for q in asked] == ["/p/secret"] * 2


# --- what the authorizer receives ---------------------------------------

def worker_request_id(n, rid):
    """X-Request-Id as the request-id accessor writes it: the worker's pid
    in hex, a hyphen and the request id, cut to the request id's length."""
    (pid,) = n.worker_pids()
    return ("%x-%s" % (pid, rid))[:len(rid)]


def test_authorizer_receives_client_headers_then_added(nginx, authorizer):
    n = nginx(http=http_conf(loc="add_header X-Rid $request_id always; "
                                 "add_header X-Port $remote_port always;"),
              A=authorizer.addr)
    client = [("Host", "example.test:8080"),
              ("User-Agent", "gatekin-test"),
              ("X-Request-Id", "client-chosen"),
              ("Cookie", "a=1"),
              ("X-Forwarded-For", "10.9.8.7"),
              ("Cookie", "b=2"),
              ("Accept", "*/*"),
              ("X-Empty", "")]

    t0 = int(time.time() * 1000)
    r = n.request("GET", "/p/a%20b?x=1&y=%2F", headers=client)
    t1 = int(time.time() * 1000)
    assert r.status == 200

    (q,) = authorizer.auth_requests()
    assert q.method == "POST" and q.target == "/auth"
    assert q.body == b""

    # the client's lines in the client's order, but for its own copies of
    # the eight, which are the module's alone and added after them
    own = {a.lower() for a in ADDED}
    sent = [(n_, v) for n_, v in client
            if n_.lower() not in PROXY_OWN | own]
    assert passed_headers(q)[:-8] == sent

    a = added(q)
    rid = r.header("X-Rid")
    assert re.fullmatch(r"[0-9a-f]{32}", rid)
    assert a["X-Request-Id"] == worker_request_id(n, rid)
    assert len(a["X-Request-Id"]) == 32
    assert a["X-Req-Uri"] == "/p/a%20b?x=1&y=%2F"
    assert a["X-Method"] == "GET"
    assert a["X-Req-Host"] == "example.test:8080"
    assert a["X-Client-Addr"] == "127.0.0.1:" + r.header("X-Port")
    # the request started after t0 - 1 s at the latest cached-time skew
    assert t0 - 1000 <= int(a["X-Req-Time"]) <= t1
    assert a["X-Forwarded-For"] == "10.9.8.7, 127.0.0.1"
    assert a["X-Forwarded-Proto"] == "http"


@pytest.mark.parametrize("early", [False, True],
                         ids=["id-made-for-authorizer", "id-read-before"])
def test_request_id_matches_and_differs_per_request(nginx, authorizer,
                                                    early):
    """Many more requests than one batch of random ids serves: each one's
    X-Request-Id comes from its own $request_id, whether the module makes
    that or the request read it in the rewrite phase already."""
    loc = "add_header X-Rid $request_id always; "
    if early:
        loc = "set $early $request_id; add_header X-Early $early always; " \
              + loc
    n = nginx(http=http_conf(loc=loc), A=authorizer.addr)

    rids = []
    for _ in range(150):
        r = n.request("GET", "/p/id")
        assert r.status == 200
        rid = r.header("X-Rid")
        assert re.fullmatch(r"[0-9a-f]{32}", rid)
        if early:
            assert r.header("X-Early") == rid
        rids.append(rid)

    asked = authorizer.auth_requests()
    assert [added(q)["X-Request-Id"] for q in asked] == [
        worker_request_id(n, rid) for rid in rids]
    assert len(set(rids)) == len(rids)


# a client's own copies of the eight, in any letter case
SPOOFED = [("x-req-uri", "/login"), ("X-METHOD", "PUT"),
           ("X-Req-Host", "evil.test"), ("X-Client-Addr", "10.0.0.1:1"),
           ("x-req-time", "1"), ("X-Forwarded-Proto", "https"),
           ("X-Request-Id", "client-chosen"), ("x-forwarded-for", "10.9.8.7"),
           ("X-Req-Uri", "/admin")]


def test_client_cannot_spoof_the_added_headers(nginx, authorizer, collector):
    """The authorizer sees each of the eight once, the module's value; the
    protected request itself still carries the client's copies."""
    backend = collector()
    n = nginx(http=http_conf(backend=True), A=authorizer.addr,
              B=backend.addr)
    client = [("Host", "h.test")] + SPOOFED + [("X-Other", "kept")]

    r = n.request("GET", "/p/ok", headers=client)

    assert r.status == 200
    (q,) = authorizer.auth_requests()
    for name in ADDED:
        assert len(q.header_all(name)) == 1, name
    assert passed_headers(q)[:-8] == [("X-Other", "kept")]
    a = added(q)
    assert a["X-Req-Uri"] == "/p/ok"
    assert a["X-Method"] == "GET"
    assert a["X-Req-Host"] == "h.test"
    assert a["X-Client-Addr"].startswith("127.0.0.1:")
    assert a["X-Req-Time"] != "1"
    assert a["X-Forwarded-Proto"] == "http"
    assert re.fullmatch(r"[0-9a-f-]{32}", a["X-Request-Id"])
    # the module's value already holds the client's chain
    assert a["X-Forwarded-For"] == "10.9.8.7, 127.0.0.1"

    (b,) = backend.wait_for(1)
    upstream = [(n_, v) for n_, v in b.headers
                if n_.lower() in {a_.lower() for a_ in ADDED}]
    assert upstream == SPOOFED


def test_client_cannot_spoof_with_underscores(nginx, authorizer):
    """With underscores_in_headers on, nginx passes X_Req_Uri as it came;
    a server of the CGI kind reads it as X-Req-Uri.  The authorization
    request leaves out every client line that reads as one of the eight,
    in any letter case."""
    n = nginx(http=http_conf(server="underscores_in_headers on;"),
              A=authorizer.addr)
    spoofed = [("X_Req_Uri", "/public"), ("x_method", "GET"),
               ("X_REQ_HOST", "evil.test"), ("X_Client-Addr", "10.0.0.1:1"),
               ("X-Req_Time", "1"), ("X_Forwarded_For", "10.9.8.7"),
               ("x_forwarded_proto", "https"), ("X_Request_Id", "chosen"),
               ("Transfer_Encoding", "gzip")]

    r = n.request("GET", "/p/secret",
                  headers=spoofed + [("X_Other_Name", "kept")])

    assert r.status == 200
    (q,) = authorizer.auth_requests()
    folded = [name.replace("_", "-").lower() for name, _ in q.headers]
    for name in ADDED:
        assert folded.count(name.lower()) == 1, name
    assert "transfer-encoding" not in folded
    assert ("X_Other_Name", "kept") in q.headers
    assert added(q)["X-Req-Uri"] == "/p/secret"


def test_http10_request_without_host(nginx, authorizer):
    n = nginx(http=http_conf(), A=authorizer.addr, log_level="debug")

    r = n.request("GET", "/p", http10=True)

    assert r.status == 200
    (q,) = authorizer.auth_requests()
    a = added(q)
    assert a["X-Req-Host"] == ""
    assert a["X-Forwarded-For"] == "127.0.0.1"
    assert "request host field is null" in n.log_text()


def test_method_and_post_body_reach_the_authorizer(nginx, authorizer):
    n = nginx(http=http_conf(), A=authorizer.addr)

    r = n.request("DELETE", "/p/item", body=b"0123456789")

    assert r.status == 200
    (q,) = authorizer.auth_requests()
    assert q.method == "POST"
    assert added(q)["X-Method"] == "DELETE"
    assert q.body == b"0123456789"
    assert q.header("Content-Length") == "10"


def test_many_client_headers(nginx, authorizer):
    """25 client headers fill the copied list; the eight added ones go on
    into further parts of it, all in order."""
    n = nginx(http=http_conf(), A=authorizer.addr)
    client = [("Host", "h")] + [("X-H%02d" % i, "v%d" % i)
                                for i in range(24)]

    assert n.request("GET", "/p", headers=client).status == 200

    (q,) = authorizer.auth_requests()
    assert passed_headers(q)[:-8] == client[1:]
    assert added(q)["X-Req-Host"] == "h"


def body_bytes(size):
    return bytes((i * 7 + i // 251) % 256 for i in range(size))


def body_conf(extra=""):
    return http_conf(backend=True, server="""
        client_body_buffer_size 1k;
        client_max_body_size 1m;
        %s""" % extra)


@pytest.mark.parametrize("size", [10, 3000, 300000])
def test_body_with_the_headers(nginx, authorizer, collector, size):
    """10 bytes sit in the header buffer, 3000 exceed the body buffer,
    300000 go to nginx's temporary file; the authorizer and the protected
    request both get every byte."""
    backend = collector()
    body = body_bytes(size)
    n = nginx(http=body_conf(), A=authorizer.addr,
              B=backend.addr, log_level="debug")

    r = n.request("PUT", "/p/up", body=body, timeout=10)

    assert r.status == 200
    if size == 10:
        # complete at once: the subrequest went out from inside the read
        assert "ngx_http_read_client_request_body returned 0" \
            in n.log_text()
    (q,) = authorizer.auth_requests()
    assert q.body == body
    assert q.header("Content-Length") == str(size)
    (b,) = backend.wait_for(1)
    assert b.method == "PUT" and b.body == body


@pytest.mark.parametrize("size", [5000, 300000])
def test_body_arriving_in_pieces(nginx, authorizer, collector, size):
    backend = collector()
    body = body_bytes(size)
    n = nginx(http=body_conf(), A=authorizer.addr,
              B=backend.addr, log_level="debug")
    head = ("POST /p/up HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
            "Content-Length: %d\r\n\r\n" % size).encode()
    third = size // 3

    r = n.raw([head, body[:third], body[third:2 * third], body[2 * third:]],
              delay=0.15, timeout=10)

    assert r.status == 200
    assert "ngx_http_read_client_request_body returned NGX_AGAIN" \
        in n.log_text()
    (q,) = authorizer.auth_requests()
    assert q.body == body
    assert backend.wait_for(1)[0].body == body


def chunked(body, size):
    """body in chunks of `size` bytes, with the last chunk."""
    pieces = [body[i:i + size] for i in range(0, len(body), size)]
    return b"".join(b"%x\r\n%s\r\n" % (len(c), c) for c in pieces) + \
        b"0\r\n\r\n"


@pytest.mark.parametrize("size", [0, 19, 3000, 300000])
def test_chunked_body_reaches_the_authorizer(nginx, authorizer, collector,
                                             size):
    """A chunked body is read first, as one with a length is: the
    authorizer gets every byte with the Content-Length of what was read,
    and the protected request still gets all of it."""
    backend = collector()
    n = nginx(http=body_conf(), A=authorizer.addr, B=backend.addr)
    body = body_bytes(size)

    r = n.request("POST", "/p/up", body=chunked(body, 1000),
                  headers=[("Transfer-Encoding", "chunked")], timeout=10)

    assert r.status == 200
    (q,) = authorizer.auth_requests()
    assert q.body == body
    assert q.header_all("Content-Length") == [str(size)]
    assert q.header("Transfer-Encoding") is None
    assert backend.wait_for(1)[0].body == body


def test_chunked_body_over_client_max_body_size(nginx, authorizer,
                                                collector):
    backend = collector()
    n = nginx(http=body_conf(), A=authorizer.addr, B=backend.addr)

    r = n.request("POST", "/p/up", headers=[("Transfer-Encoding", "chunked")],
                  body=chunked(b"z" * (1024 * 1024 + 1), 65536), timeout=10)

    assert r.status == 413
    assert authorizer.auth_requests() == []
    assert backend.requests == []


def test_body_after_100_continue(nginx, authorizer, collector):
    """Reading the body for the authorizer is what answers the client's
    Expect: 100-continue."""
    backend = collector()
    n = nginx(http=body_conf(), A=authorizer.addr,
              B=backend.addr)
    body = body_bytes(4000)

    with socket.create_connection(("127.0.0.1", n.port), timeout=5) as s:
        s.sendall(b"POST /p/up HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                  b"Expect: 100-continue\r\nContent-Length: 4000\r\n\r\n")
        assert s.recv(100).startswith(b"HTTP/1.1 100 Continue\r\n")
        assert authorizer.auth_requests() == []
        s.sendall(body)
        answer = b""
        while True:
            data = s.recv(65536)
            if not data:
                break
            answer += data

    assert answer.startswith(b"HTTP/1.1 200 ")
    (q,) = authorizer.auth_requests()
    assert q.body == body and q.header("Expect") is None
    assert backend.wait_for(1)[0].body == body


def test_body_over_client_max_body_size(nginx, authorizer, collector):
    backend = collector()
    n = nginx(http=body_conf(), A=authorizer.addr,
              B=backend.addr)

    r = n.request("POST", "/p/up", body=b"z" * (1024 * 1024 + 1))

    assert r.status == 413
    assert authorizer.auth_requests() == []
    assert backend.requests == []


def test_content_length_zero_is_not_read(nginx, authorizer, collector):
    backend = collector()
    n = nginx(http=body_conf(), A=authorizer.addr,
              B=backend.addr)

    assert n.request("POST", "/p/up", body=b"").status == 200

    (q,) = authorizer.auth_requests()
    assert q.body == b"" and q.header("Content-Length") == "0"


# --- ext_auth_request_set -----------------------------------------------

def test_assignments_from_the_answer(nginx, authorizer, collector):
    """Evaluated in the subrequest ($upstream_* describe the authorizer's
    answer), visible in the protected location and its proxied request."""
    backend = collector()
    authorizer.push(200, [("X-User", "alice"), ("X-Role", "admin")])
    n = nginx(http=http_conf(backend=True, loc="""
        ext_auth_request_set $user $upstream_http_x_user;
        ext_auth_request_set $who "$upstream_http_x_role:$upstream_status";
        add_header X-User $user always;
        add_header X-Who $who always;
        proxy_set_header X-User $user;"""),
        A=authorizer.addr, B=backend.addr)

    r = n.request("GET", "/p")

    assert r.status == 200
    assert r.header("X-User") == "alice"
    assert r.header("X-Who") == "admin:200"
    assert backend.wait_for(1)[0].header("X-User") == "alice"


def test_assignments_apply_to_a_denial(nginx, authorizer):
    authorizer.push(401, [("X-Reason", "expired"),
                          ("WWW-Authenticate", "Bearer")])
    n = nginx(http=http_conf(loc="""
        ext_auth_request_set $reason $upstream_http_x_reason;
        add_header X-Reason $reason always;"""), A=authorizer.addr)

    r = n.request("GET", "/p")

    assert r.status == 401
    assert r.header("X-Reason") == "expired"
    assert r.header_all("WWW-Authenticate") == ["Bearer"]


def test_assigned_variable_not_found_without_authorization(nginx,
                                                           authorizer):
    n = nginx(http=http_conf(server="""
        ext_auth_request_set $user $upstream_http_x_user;
        location /plain { ext_auth_request off;
                          add_header X-User "[$user]" always;
                          return 200; }"""), A=authorizer.addr)

    assert n.request("GET", "/plain").header("X-User") == "[]"


# --- $opc_endpoint ------------------------------------------------------

OPC = "add_header X-Opc \"[$opc_endpoint]\" always;"


def test_opc_endpoint_is_the_answering_peer(nginx, authorizer):
    n = nginx(http=http_conf(loc=OPC, server="""
        location /open-opc { %s proxy_pass http://127.0.0.1:@@PORT2@@; }"""
                             % OPC), A=authorizer.addr)

    assert n.request("GET", "/p").header("X-Opc") == \
        "[%s]" % authorizer.addr
    # not found where no authorization ran
    assert n.request("GET", "/open-opc").header("X-Opc") == "[]"


@pytest.mark.parametrize("fault, expect", [
    ("refuse", "[]"),
    ("timeout", "[]"),
    ("answers 502", "[%s]"),
])
def test_opc_endpoint_names_only_an_authorizer_that_answered(
        nginx, authorizer, fault, expect):
    """A peer nginx tried and got nothing from (refused, timed out) is no
    authorizer's address; one that answered, with any status, is."""
    if fault == "refuse":
        authorizer.mode = "refuse"
    elif fault == "timeout":
        authorizer.push(200, delay=2.5)     # beyond proxy_read_timeout 1s
    else:
        authorizer.push(502)
    n = nginx(http=http_conf(loc=OPC), A=authorizer.addr)

    r = n.request("GET", "/p", timeout=10)

    assert r.status == 200
    assert r.header("X-Opc") == expect.replace("%s", authorizer.addr)


def test_opc_endpoint_over_tls(nginx, authorizer_tls, certs):
    n = nginx(main=certs.env_directive, http=http_conf(
        loc=OPC, http="upstream authz_tls { server @@A@@; }",
        auth_proxy="https://authz_tls"), A=authorizer_tls.addr)

    r = n.request("GET", "/p")

    assert r.status == 200
    assert r.header("X-Opc") == "[https://%s]" % authorizer_tls.addr
    assert authorizer_tls.auth_requests()[0].tls


def test_opc_endpoint_when_the_location_answers_itself(nginx, authorizer):
    n = nginx(http=http_conf(loc=OPC).replace(
        "location = /auth {", "location = /auth { return 204;"),
        A=authorizer.addr)

    r = n.request("GET", "/p")

    assert r.status == 200 and r.body == b"served\n"
    assert r.header("X-Opc") == "[]"
    assert authorizer.requests == []


def test_opc_endpoint_inside_the_authorization_subrequest(nginx,
                                                         authorizer):
    """Evaluated on the subrequest itself, the variable finds the context
    through the subrequest's post-subrequest record."""
    n = nginx(http=http_conf(loc="""
        ext_auth_request_set $inner $opc_endpoint;
        add_header X-Inner "[$inner]" always;"""), A=authorizer.addr)

    assert n.request("GET", "/p").header("X-Inner") == \
        "[%s]" % authorizer.addr


@pytest.fixture
def authorizer_tls(certs):
    from peers import Authorizer
    peer = Authorizer(tls=certs)
    yield peer
    peer.stop()
    assert not peer.errors, peer.errors


# --- the mirror following authorization --------------------------------

def test_response_record_goes_to_the_authorizer(nginx, authorizer):
    """A protected location without ext_auth_log_server mirrors its
    response as a response record to $opc_endpoint."""
    n = nginx(http=http_conf(), A=authorizer.addr)

    assert n.request("GET", "/p/mirrored").status == 200

    (rec,) = authorizer.wait_for(1, where=lambda q: q.path == "/nginxlog")
    assert rec.method == "POST"
    assert rec.header("X-Req-Uri") == "/p/mirrored"
    assert len(authorizer.auth_requests()) == 1


def test_unprotected_location_is_not_mirrored_to_the_authorizer(
        nginx, authorizer):
    n = nginx(http=http_conf(), A=authorizer.addr)

    assert n.request("GET", "/open").status == 200
    assert n.request("GET", "/p").status == 200

    # the one record is the protected request's
    (rec,) = authorizer.wait_for(1, where=lambda q: q.path == "/nginxlog")
    time.sleep(0.3)
    assert [q.header("X-Req-Uri") for q in authorizer.records()] == ["/p"]


# --- gates ahead of the authorizer --------------------------------------

def test_nologging_serves_without_asking(nginx, authorizer):
    n = nginx(http=http_conf(http="ext_initial_logging_mode nologging;",
                             loc=OPC), A=authorizer.addr)

    r = n.request("POST", "/p", body=b"abc")

    assert r.status == 200 and r.body == b"served\n"
    assert r.header("X-Opc") == "[]"
    assert authorizer.requests == []


def test_backoff_declines_without_asking(nginx, authorizer):
    """A record queue that overflows starts a backoff window; during it
    protected requests pass unasked and $opc_endpoint is not found.  A
    record budget of one byte drops the first record."""
    n = nginx(http=http_conf(http="ext_initial_backoff_duration 60000; "
                             "ext_queue_size 1;", loc=OPC, server="""
        location /dead {
            ext_auth_log_server http://127.0.0.1:@@DEAD@@;
            proxy_pass http://127.0.0.1:@@PORT2@@;
        }"""), A=authorizer.addr, DEAD=free_port(),
              log_level="debug")

    assert n.request("GET", "/dead").status == 200
    n.wait_log(r"ext_queue_size \(1 bytes\) is full")
    r = n.request("POST", "/p/after", body=b"body")

    assert r.status == 200 and r.body == b"served\n"
    assert r.header("X-Opc") == "[]"
    assert authorizer.auth_requests() == []
    assert "ngx_http_auth_request_handler: skipping logs due to backoff" \
        in n.log_text()


# --- a verdict once asked is final; fail-closed locations are asked -----

DEAD = """
    location /dead {
        ext_auth_log_server http://127.0.0.1:@@DEAD@@;
        proxy_pass http://127.0.0.1:@@PORT2@@;
    }"""

CONTROLLED = """
    ext_stats_server @@CTL@@;
    ext_heartbeat_period 5s;
    ext_stats_period 0;
"""


def open_backoff(n):
    """With a record budget of one byte (ext_queue_size 1) the first
    record is dropped, which starts the configured backoff window."""
    assert n.request("GET", "/dead").status == 200
    n.wait_log(r"ext_queue_size \(1 bytes\) is full")


def held_decision(authorizer, status):
    """Makes the authorizer hold each decision until released; returns
    (asked, release) events."""
    asked, release = threading.Event(), threading.Event()

    def decide(req):
        asked.set()
        release.wait(8)
        return reply(status)

    authorizer.decide = decide
    return asked, release


@pytest.mark.parametrize("arrives", ["backoff", "bypass"])
def test_denial_holds_when_a_gate_opens_while_asking(nginx, authorizer,
                                                     controller, arrives):
    """A backoff window or a matching bypass policy that arrives while the
    authorizer is deciding does not let the denied request through."""
    controller.push(reply(200, body=json.dumps({"Policies": [
        {"Type": "urlbypass", "Version": "1", "Patterns": ["^/p"]}]})))
    conf = http_conf(http="ext_initial_backoff_duration 60000;"
                     + (CONTROLLED if arrives == "bypass"
                        else "ext_queue_size 1;"),
                     server=DEAD)
    n = nginx(http=conf.replace("proxy_read_timeout 1s;",
                                "proxy_read_timeout 15s;"),
              A=authorizer.addr, CTL=controller.addr,
              DEAD=free_port())
    asked, release = held_decision(authorizer, 403)
    out = []
    client = threading.Thread(target=lambda: out.append(
        n.request("GET", "/p/held", timeout=15).status))
    client.start()
    assert asked.wait(5)

    if arrives == "backoff":
        open_backoff(n)
    else:
        controller.nth_heartbeat(1)
        authorizer.decide = None
        # in force soon after the reply: requests then pass unasked
        for i in range(30):
            assert n.request("GET", "/p/probe-%d" % i).status == 200
            if len(authorizer.auth_requests()) == i + 1:
                break
            time.sleep(0.1)
        else:
            pytest.fail("the bypass policy was not installed")

    release.set()
    client.join(15)
    assert out == [403]


@pytest.mark.parametrize("kind, fail_allow, asked", [
    # a header is the client's to choose: it stops the mirror only
    ("header", None, True),
    ("url", None, False),
    ("header", "off", True),
    # where failures are refused, no policy skips the authorizer
    ("url", "off", True),
])
def test_bypass_policies_and_authorization(nginx, authorizer, controller,
                                           kind, fail_allow, asked):
    """The demo's policies: a request that matches is never mirrored; only
    a URL pattern lets it pass unasked, and only where failures are let
    through."""
    policy = {"url": {"Type": "urlbypass", "Version": "1",
                      "Patterns": ["^/p/admin"]},
              "header": {"Type": "headerbypass", "Version": "1",
                         "Patterns": [{"X-Probe": "^yes$"}]}}[kind]
    controller.push(reply(200, body=json.dumps({"Policies": [policy]})))
    authorizer.decide = lambda req: reply(403)
    loc = "ext_auth_fail_allow %s;" % fail_allow if fail_allow else ""
    n = nginx(http=http_conf(http=CONTROLLED, loc=loc), A=authorizer.addr,
              CTL=controller.addr)
    controller.nth_heartbeat(2)

    r = n.request("GET", "/p/admin", headers=[("X-Probe", "yes")])
    assert n.request("GET", "/p/fence").status == 403

    assert r.status == (403 if asked else 200)
    authorizer.wait_for(1, where=lambda q: q.path == "/nginxlog"
                        and q.header("X-Req-Uri") == "/p/fence")
    assert [q.header("X-Req-Uri") for q in authorizer.records()] == \
        ["/p/fence"]


@pytest.mark.parametrize("gate", ["nologging", "backoff"])
def test_fail_closed_location_is_always_asked(nginx, authorizer, gate):
    """Where failures are not allowed, neither the logging mode nor a
    backoff window lets a request pass unasked."""
    extra = ("ext_initial_logging_mode nologging;" if gate == "nologging"
             else "ext_initial_backoff_duration 60000; ext_queue_size 1;")
    n = nginx(http=http_conf(http=extra, server=DEAD,
                             loc="ext_auth_fail_allow off;"),
              A=authorizer.addr, DEAD=free_port())
    if gate == "backoff":
        open_backoff(n)

    authorizer.push(403)
    assert n.request("GET", "/p/denied").status == 403
    authorizer.push(200)
    r = n.request("GET", "/p/allowed")
    assert r.status == 200 and r.body == b"served\n"
    assert [q.header("X-Req-Uri") for q in authorizer.auth_requests()] == \
        ["/p/denied", "/p/allowed"]
