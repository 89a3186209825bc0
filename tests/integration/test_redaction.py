"""ext_redact_headers: listed header values are masked in both record forms,
wherever a record carries them, while the authorizer still gets them."""

import base64
import http.client
import re
import socket
import subprocess

import pytest

import harness
import peers

MASK = "[redacted]"
LISTED = "ext_redact_headers Authorization Cookie Set-Cookie X-Secret;"

# every value that must not reach a collector holds this marker
SECRET = "tok-"

HTTP = """
    upstream authz { server @@A@@; keepalive 4; }
    @@HTTPEXTRA@@
    server {
        listen 127.0.0.1:@@PORT2@@;
        location / {
            add_header Set-Cookie "sid=tok-resp-cookie-1; HttpOnly";
            add_header Set-Cookie "pref=tok-resp-cookie-2";
            add_header x-secret tok-resp-xsecret;
            add_header X-Public resp-visible;
            return 200 "backend body";
        }
        location /redirect { return 302 http://upstream.test/landing; }
    }
    server {
        listen 127.0.0.1:@@PORT@@;
        ext_auth_request /auth;
        @@EXTRA@@
        """ + peers.AUTH_LOCATION + """
        location /p { proxy_pass http://127.0.0.1:@@PORT2@@; }
        location /go { proxy_pass http://127.0.0.1:@@PORT2@@/redirect;
                       proxy_redirect http://upstream.test/ /; }
        @@LOCATIONS@@
    }
"""

# the client's headers, names in odd letter cases, Cookie twice
REQUEST = [
    ("aUtHoRiZaTiOn", "Bearer tok-req-authz"),
    ("COOKIE", "a=tok-req-cookie-1"),
    ("cookie", "b=tok-req-cookie-2"),
    ("x-SECRET", "tok-req-xsecret"),
    ("X-Public", "req-visible"),
]


def start(nginx, authorizer, collector, form, http_extra=LISTED, extra="",
          locations="", **kw):
    """nginx mirroring /p as merged records to a collector (form "merged",
    whose address is @@C@@) or as response records to the authorizer (form
    "response"); returns (nginx, the peer the records go to)."""
    places = {"A": authorizer.addr}
    if form == "merged":
        c = collector()
        places["C"] = c.addr
        extra = "ext_auth_log_server @@C@@; " + extra
    else:
        c = authorizer
    http = HTTP.replace("@@HTTPEXTRA@@", http_extra) \
        .replace("@@EXTRA@@", extra).replace("@@LOCATIONS@@", locations)
    return nginx(http=http, **places, **kw), c


def records(peer, n=1, uri=None):
    """The first n records the peer received (of that URI, if given)."""
    def wanted(q):
        if not peers.is_record(q):
            return False
        if uri is None:
            return True
        if q.path == "/mergedlog":
            return peers.merged(q)[0]["request"]["uri"].startswith(uri)
        return q.header("X-Req-Uri") == uri
    return peer.wait_for(n, where=wanted)[:n]


def strings(value):
    """Every string in a JSON document, names included, and what its
    body64 members decode to."""
    if isinstance(value, dict):
        for name, member in value.pairs:
            yield name
            if name == "body64":
                yield base64.b64decode(member, validate=True).decode(
                    "latin-1")
            yield from strings(member)
    elif isinstance(value, list):
        for item in value:
            yield from strings(item)
    elif isinstance(value, str):
        yield value


def leaks(rec) -> list:
    """Where a record carries a secret: its raw bytes in any letter case,
    or a string of its JSON document once unescaped and decoded."""
    found = []
    raw = rec.raw_headers + rec.body
    if SECRET.encode() in raw.lower():
        found.append("raw bytes")
    if rec.path == "/mergedlog":
        found += [s for s in strings(peers.merged(rec))
                  if SECRET in s.lower()]
    return found


def pairs(headers, name):
    """The values of a header object's members of that name, any case."""
    return [v for k, v in headers.pairs if k.lower() == name.lower()]


def get_h2(port, path, headers):
    cmd = ["curl", "-sS", "--http2-prior-knowledge", "-o", "/dev/null",
           "-w", "%{http_code}"]
    for name, value in headers:
        cmd += ["-H", "%s: %s" % (name, value)]
    r = subprocess.run(cmd + ["http://127.0.0.1:%d%s" % (port, path)],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=20)
    assert r.returncode == 0, r.stderr
    return int(r.stdout)


@pytest.mark.parametrize("form, h2", [
    ("merged", False), ("merged", True), ("response", False)])
def test_listed_values_never_reach_the_collector(nginx, authorizer,
                                                 collector, form, h2):
    n, c = start(nginx, authorizer, collector, form,
                 extra="http2 on;" if h2 else "")
    if h2:
        assert get_h2(n.port, "/p/x?q=1", REQUEST) == 200
    else:
        r = n.request("POST", "/p/x?q=1", headers=REQUEST, body=b"client")
        assert r.status == 200 and r.body == b"backend body"
        # the client gets the upstream's values
        assert r.header_all("Set-Cookie") == ["sid=tok-resp-cookie-1; "
                                              "HttpOnly",
                                              "pref=tok-resp-cookie-2"]

    [rec] = records(c, uri="/p/x")
    assert leaks(rec) == []

    if form == "merged":
        [doc] = peers.merged(rec)
        req = doc["request"]["headers"]
        resp = doc["response"]["headers"]
        if h2:
            # HTTP/2 names arrive in lower case; nginx joins the cookies
            assert pairs(req, "authorization") == [MASK]
            assert pairs(req, "cookie") == [MASK]
        else:
            # the names as the client wrote them, each line masked
            names = [k for k, _ in req.pairs]
            assert names[1:5] == ["aUtHoRiZaTiOn", "COOKIE", "cookie",
                                  "x-SECRET"]
            assert pairs(req, "cookie") == [MASK, MASK]
            assert pairs(req, "authorization") == [MASK]
        assert pairs(req, "x-secret") == [MASK]
        assert pairs(req, "X-Public") == ["req-visible"]
        assert pairs(resp, "Set-Cookie") == [MASK, MASK]
        assert pairs(resp, "x-secret") == [MASK]
        assert pairs(resp, "X-Public") == ["resp-visible"]
        assert doc["request"]["uri"] == "/p/x?q=1"
        assert base64.b64decode(doc["response"]["body64"]) == \
            b"backend body"
    else:
        # the response's own lines; the request's headers are not copied
        assert rec.header_all("Set-Cookie") == [MASK, MASK]
        assert rec.header_all("X-Secret") == [MASK]
        assert rec.header("X-Public") == "resp-visible"
        assert rec.header("X-Req-Uri") == "/p/x"
        assert rec.header("X-Args") == "q=1"
        assert rec.body == b"backend body"

    # the authorizer needs the credentials: its request is not masked
    [auth] = authorizer.auth_requests()
    assert auth.header("Authorization") == "Bearer tok-req-authz"
    assert auth.header("X-Secret") == "tok-req-xsecret"
    assert "tok-req-cookie-1" in ";".join(auth.header_all("Cookie"))
    assert "tok-req-cookie-2" in ";".join(auth.header_all("Cookie"))


@pytest.mark.parametrize("form", ["merged", "response"])
def test_without_the_directive_values_are_copied(nginx, authorizer,
                                                 collector, form):
    n, c = start(nginx, authorizer, collector, form, http_extra="")
    assert n.request("GET", "/p/y", headers=REQUEST).status == 200
    [rec] = records(c, uri="/p/y")
    assert MASK.encode() not in rec.raw_headers + rec.body
    if form == "merged":
        [doc] = peers.merged(rec)
        req = doc["request"]["headers"]
        assert pairs(req, "cookie") == ["a=tok-req-cookie-1",
                                        "b=tok-req-cookie-2"]
        assert pairs(req, "authorization") == ["Bearer tok-req-authz"]
        assert pairs(doc["response"]["headers"], "x-secret") == \
            ["tok-resp-xsecret"]
    else:
        assert rec.header_all("Set-Cookie") == ["sid=tok-resp-cookie-1; "
                                                "HttpOnly",
                                                "pref=tok-resp-cookie-2"]


# what differs between two records of the same request
VARYING = [
    (rb"\nContent-Length: \d{10}\r", b"\nContent-Length: \r"),
    (rb'"X-Request-Id":"[0-9a-f-]+"', b'"X-Request-Id":""'),
    (rb'"client_port":\d+', b'"client_port":0'),
    (rb'"started_at":\d+', b'"started_at":0'),
    (rb'"latencies":\{"request":\d+\}', b'"latencies":{"request":0}'),
    (rb"\nX-Request-Id: ?[0-9a-f-]+\r", b"\nX-Request-Id:\r"),
    (rb"\nX-Req-Time: ?\d+\r", b"\nX-Req-Time:\r"),
    (rb"\nX-Resp-Time: ?\d+\r", b"\nX-Resp-Time:\r"),
    (rb"\nX-Client-Addr: ?127\.0\.0\.1:\d+\r", b"\nX-Client-Addr:\r"),
    (rb"/l[12]", b"/l"),
]


def normalized(rec) -> bytes:
    data = rec.raw_headers + rec.body
    for pattern, replacement in VARYING:
        data = re.sub(pattern, replacement, data)
    return data


@pytest.mark.parametrize("form", ["merged", "response"])
def test_list_that_matches_nothing_changes_no_byte(nginx, authorizer,
                                                   collector, form):
    n, c = start(nginx, authorizer, collector, form, http_extra="",
                 locations="""
        location /l1 { ext_redact_headers X-Absent Proxy-Authorization;
                       proxy_pass http://127.0.0.1:@@PORT2@@; }
        location /l2 { proxy_pass http://127.0.0.1:@@PORT2@@; }""")
    got = []
    for uri in ("/l1", "/l2"):
        assert n.request("GET", uri, headers=REQUEST).status == 200
        [rec] = records(c, uri=uri)
        got.append(normalized(rec))
    assert got[0] == got[1]
    assert b"tok-req-cookie-1" in got[0] or form == "response"
    assert b"tok-resp-xsecret" in got[0]


@pytest.mark.parametrize("uri, masked, plain", [
    # the http block's list, inherited
    ("/p/inherit", {"cookie", "authorization", "x-secret"}, {"x-public"}),
    # a list of its own replaces it
    ("/own", {"x-public"}, {"cookie", "authorization", "x-secret"}),
    # off clears it
    ("/off", set(), {"cookie", "authorization", "x-secret", "x-public"}),
    # a server's list, inherited by its locations
    ("/srv", {"authorization"}, {"cookie", "x-secret", "x-public"}),
])
def test_inner_block_replaces_the_list(nginx, authorizer, collector, uri,
                                       masked, plain):
    n, c = start(nginx, authorizer, collector, "merged", locations="""
        location /own { ext_redact_headers x-public;
                        proxy_pass http://127.0.0.1:@@PORT2@@; }
        location /off { ext_redact_headers off;
                        proxy_pass http://127.0.0.1:@@PORT2@@; }
    }
    server {
        listen 127.0.0.1:@@PORT3@@;
        ext_redact_headers AUTHORIZATION;
        ext_auth_log_server @@C@@;
        location /srv { proxy_pass http://127.0.0.1:@@PORT2@@; }""")
    port = n.ports["PORT3"] if uri == "/srv" else n.port
    assert n.request("GET", uri, headers=REQUEST, port=port).status == 200
    [rec] = records(c, uri=uri)
    [doc] = peers.merged(rec)
    req = doc["request"]["headers"]
    resp = doc["response"]["headers"]
    for name in masked:
        assert set(pairs(req, name)) == {MASK}, name
    for name in plain:
        assert MASK not in pairs(req, name), name
        assert pairs(req, name), name
    # the same list holds for the response
    assert (pairs(resp, "x-secret") == [MASK]) == ("x-secret" in masked)
    assert (pairs(resp, "x-public") == [MASK]) == ("x-public" in masked)


@pytest.mark.parametrize("form", ["merged", "response"])
def test_values_nginx_keeps_apart_are_masked(nginx, authorizer, collector,
                                             form):
    # Host is repeated as X-Req-Host and in the Location nginx writes;
    # Content-Type and Location come from fields outside the header list
    n, c = start(nginx, authorizer, collector, form,
                 http_extra="ext_redact_headers host content-type Location;")
    r = n.request("GET", "/go", headers=[
        ("Host", "tok-host.test"), ("Content-Type", "text/tok-ctype")])
    assert r.status == 302
    assert r.header("Location") == "http://tok-host.test:%d/landing" % n.port

    [rec] = records(c, uri="/go")
    assert leaks(rec) == []
    if form == "merged":
        [doc] = peers.merged(rec)
        req, resp = doc["request"]["headers"], doc["response"]["headers"]
        assert pairs(req, "Host") == [MASK]
        assert pairs(req, "Content-Type") == [MASK]
        assert pairs(resp, "Location") == [MASK]
        assert pairs(resp, "Content-Type") == [MASK]
    else:
        for name in ("X-Req-Host", "X-Req-Content-Type", "Location",
                     "Content-Type"):
            assert rec.header_all(name) == [MASK], name
        # the record's own Host line is not the client's
        assert rec.header("Host") == "quorvex-service"

    [auth] = authorizer.auth_requests()
    assert auth.header("X-Req-Host") == "tok-host.test"


@pytest.mark.parametrize("form", ["merged", "response"])
def test_static_file_time_is_masked(nginx, authorizer, collector, form):
    # nginx writes a file's Last-Modified from its time, outside the list
    n, c = start(nginx, authorizer, collector, form,
                 http_extra="ext_redact_headers last-MODIFIED;",
                 locations="location /static/ { root @@DIR@@; }")
    (n.dir / "static").mkdir()
    (n.dir / "static" / "f.txt").write_text("file")
    r = n.request("GET", "/static/f.txt")
    assert r.status == 200 and r.body == b"file"
    stamp = r.header("Last-Modified")
    assert stamp

    [rec] = records(c, uri="/static/f.txt")
    assert stamp.encode() not in rec.raw_headers + rec.body
    if form == "merged":
        [doc] = peers.merged(rec)
        assert pairs(doc["response"]["headers"], "Last-Modified") == [MASK]
    else:
        assert rec.header_all("Last-Modified") == [MASK]


def checked(nginx_check, context, lines):
    server = ("server { listen 127.0.0.1:@@PORT@@; %s location / { %s "
              "return 200; } }")
    if context == "main":
        return nginx_check(main=lines, http=server % ("", ""))
    if context == "http":
        return nginx_check(http=lines + "\n" + server % ("", ""))
    if context == "server":
        return nginx_check(http=server % (lines, ""))
    return nginx_check(http=server % ("", lines))


@pytest.mark.parametrize("context, lines, message", [
    ("http", "ext_redact_headers;",
     'invalid number of arguments in "ext_redact_headers" directive'),
    ("http", 'ext_redact_headers "";',
     'invalid header name "" in "ext_redact_headers" directive'),
    ("location", 'ext_redact_headers Cookie "Set-Cookie:";',
     'invalid header name "Set-Cookie:" in "ext_redact_headers" directive'),
    ("server", 'ext_redact_headers "X Secret";',
     'invalid header name "X Secret"'),
    ("http", 'ext_redact_headers "X-Caf\u00e9";',
     'invalid header name "X-Caf\u00e9"'),
    ("http", 'ext_redact_headers "X-(a)";', 'invalid header name "X-(a)"'),
    # off stands alone
    ("location", "ext_redact_headers Cookie off;",
     'invalid value "off" in "ext_redact_headers" directive, "off" cannot '
     'be combined with header names'),
    ("location", "ext_redact_headers OFF Cookie;", 'invalid value "OFF"'),
    # records are framed by it
    ("http", "ext_redact_headers Cookie content-LENGTH;",
     'header "content-LENGTH" cannot be redacted in "ext_redact_headers" '
     'directive, records carry the body length'),
    ("location", "ext_redact_headers Cookie; ext_redact_headers X-A;",
     '"ext_redact_headers" directive is duplicate'),
    ("server", "ext_redact_headers off; ext_redact_headers off;",
     '"ext_redact_headers" directive is duplicate'),
    ("main", "ext_redact_headers Cookie;",
     '"ext_redact_headers" directive is not allowed here'),
])
def test_refused(nginx_check, context, lines, message):
    ok, out = checked(nginx_check, context, lines)
    assert not ok, out
    assert message in out, out


@pytest.mark.parametrize("context, lines", [
    ("http", "ext_redact_headers Cookie;"),
    ("server", "ext_redact_headers Off;"),
    ("location", "ext_redact_headers Cookie cookie COOKIE X-A;"),
    # every character a field name may hold
    ("location", "ext_redact_headers \"x!#$%&'*+-.^_`|~09AZaz\";"),
    ("http", "ext_redact_headers Cookie; server { listen 127.0.0.1:@@PORT2@@;"
             " ext_redact_headers off; location /x { ext_redact_headers "
             "X-A; } }"),
])
def test_accepted(nginx_check, context, lines):
    ok, out = checked(nginx_check, context, lines)
    assert ok, out
    assert "[emerg]" not in out and "[alert]" not in out


BOUNDARY = """
    server {
        listen 127.0.0.1:@@PORT@@;
        ext_auth_log_server @@C@@;
        ext_redact_headers Authorization Cookie;
        ext_access_log_total_size @@TOTAL@@;
        location /b { return 200 "@@BODY@@"; }
    }
"""


def get_from_port(n, path, headers):
    """A GET from a client port of five digits, as long as every other."""
    data = harness.build_request("GET", path, headers)
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", harness.free_port()))
        assert len(str(s.getsockname()[1])) == 5
        s.settimeout(5)
        s.connect(("127.0.0.1", n.port))
        s.sendall(data)
        resp = http.client.HTTPResponse(s, method="GET")
        resp.begin()
        return resp.status, resp.read()


def test_masked_record_fills_its_budget_exactly(nginx, collector):
    # masks both shorter and longer than the values they replace; the
    # record is built by the bounded writer, so the one size it fits
    # exactly is what the masks make it, and one byte less rebuilds it
    body = "b" * 3000
    headers = [("Authorization", "Basic tok-" + "z" * 60),
               ("Cookie", "a"), ("Cookie", "tok-2")]
    c = collector()
    n = nginx(http=BOUNDARY, C=c.addr, TOTAL="64k", BODY=body,
              expect_log=())

    def record(total):
        if total is not None:
            c.clear()
            n.reload(TOTAL=str(total))
        assert get_from_port(n, "/b", headers) == (200, body.encode())
        [rec] = c.wait_for(1)
        assert leaks(rec) == []
        [doc] = peers.merged(rec)
        # one event loop turn: the latency's digits do not vary
        assert doc["latencies"]["request"] == 0
        assert pairs(doc["request"]["headers"], "Cookie") == [MASK, MASK]
        return len(rec.raw_headers + rec.body), doc

    length, doc = record(None)
    assert base64.b64decode(doc["response"]["body64"]) == body.encode()

    # the record stays shorter than its budget: one byte more is a fit
    got, doc = record(length + 1)
    assert got == length
    assert base64.b64decode(doc["response"]["body64"]) == body.encode()
    assert "X-Qv-Resp-Truncated-Body" not in doc["response"]["headers"]

    got, doc = record(length)
    assert got < length
    assert "body64" not in doc["response"]
    assert doc["response"]["headers"]["X-Qv-Resp-Truncated-Body"] == "true"
    assert pairs(doc["request"]["headers"], "Authorization") == [MASK]
    n.wait_log(r"\[info\].*Not enough space to pack request and response")
