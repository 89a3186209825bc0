"""Which header lines records carry.  A name a record writes itself appears
once, with the module's value (or not at all where the record has no line
of it), whatever the client or the upstream sent under that name in any
letter case; the headers nginx holds apart from its header list (a static
file's Last-Modified, say) are there as the client got them."""

import email.utils
import os
import re
import time

import pytest

import peers

HTTP = """
    upstream authz { server @@A@@; keepalive 4; }
    server {
        listen 127.0.0.1:@@PORT2@@;
        location / {
            @@HOSTILE@@
            return 200 "backend body";
        }
    }
    server {
        listen 127.0.0.1:@@PORT@@;
        ext_instance blue;
        @@EXTRA@@
        """ + peers.AUTH_LOCATION + """
        location /p {
            ext_auth_request /auth;
            add_header cONTENT-tYPE evil;
            proxy_pass http://127.0.0.1:@@PORT2@@;
        }
        location /m {
            ext_auth_log_server @@C@@;
            proxy_pass http://127.0.0.1:@@PORT2@@;
        }
        location /a/ {
            ext_auth_request /auth;
            root @@DIR@@;
            error_page 404 /a/missing.html;
        }
        location /s/ {
            ext_auth_log_server @@C@@;
            root @@DIR@@;
            error_page 404 /s/missing.html;
        }
    }
"""

# what the upstream answers under the names the records write themselves:
# odd letter cases, and values a collector would act on
HOSTILE = [
    ("x-STATUS", "999"), ("X-request-id", "evil"), ("x-req-time", "1"),
    ("X-RESP-TIME", "1"), ("x-client-addr", "6.6.6.6:6"),
    ("X-Req-URI", "/evil"), ("x-req-host", "evil.test"),
    ("X-Req-Content-LEN", "666"), ("x-req-content-type", "evil/x"),
    ("X-ARGS", "admin=1"), ("x-method", "EVIL"),
    ("x-qv-sensor-hostname", "evil"), ("X-QV-SENSOR-INSTANCE", "evil"),
    ("x-Qv-Sensor-Logging-Level", "nologging"), ("x-orig-length", "1"),
    ("X-Qv-Resp-Truncated-BODY", "true"), ("x-forwarded-for", "6.6.6.6"),
    ("X-Forwarded-PROTO", "gopher"), ("X-Upstream", "kept"),
]

NUMBER = r"[0-9]+"
REQUEST_ID = r"[0-9a-f]+-[0-9a-f]+"


def start(nginx, authorizer, collector, extra=""):
    c = collector()
    hostile = "\n".join("add_header %s %s always;" % pair
                        for pair in HOSTILE)
    return nginx(http=HTTP, A=authorizer.addr, C=c.addr, EXTRA=extra,
                 HOSTILE=hostile), c


def pairs(headers, name):
    """The values of a header object's members of that name, any case."""
    return [v for k, v in headers.pairs if k.lower() == name.lower()]


def wrong(table, values_of):
    """The names of a table whose values are not exactly the expected
    ones: [pattern] is one value matching it, [] none."""
    return [(name, got) for name, want in table
            for got in [values_of(name)]
            if len(got) != len(want)
            or not all(re.fullmatch(w, g) for w, g in zip(want, got))]


@pytest.mark.parametrize("truncated", [False, True])
def test_response_record_writes_its_own_names_once(nginx, authorizer,
                                                   collector, truncated):
    n, _ = start(nginx, authorizer, collector,
                 extra="ext_access_log_body_size 4;" if truncated else "")
    began = time.time()
    r = n.request("POST", "/p/x?k=v", body=b"client", headers=[
        ("Host", "shop.test"), ("Content-Type", "text/x-client")])
    assert r.status == 200 and r.body == b"backend body"
    # the client gets what the upstream sent
    assert r.header("X-Status") == "999"

    [rec] = authorizer.wait_for(1, where=peers.is_record)
    [auth] = authorizer.auth_requests()
    table = [
        ("Host", ["quorvex-service"]), ("Connection", ["keep-alive"]),
        ("X-Status", ["200"]),
        ("X-Request-Id", [re.escape(auth.header("X-Request-Id"))]),
        ("X-Req-Time", [NUMBER]), ("X-Resp-Time", [NUMBER]),
        ("X-Client-Addr", [r"127\.0\.0\.1:[0-9]+"]),
        ("X-Req-Uri", ["/p/x"]), ("X-Req-Host", ["shop.test"]),
        ("X-Req-Content-Len", ["6"]),
        ("X-Req-Content-Type", ["text/x-client"]),
        ("X-Args", ["k=v"]), ("X-Method", ["POST"]),
        ("X-Qv-Sensor-Hostname", [re.escape(os.uname().nodename)]),
        ("X-Qv-Sensor-Instance", ["blue"]),
        ("X-Qv-Sensor-Logging-Level", ["default"]),
        ("X-Orig-Length", ["12"]),
        ("Content-Length", ["0" if truncated else "12"]),
        ("X-Qv-Resp-Truncated-Body", ["true"] if truncated else []),
        ("Content-Type", ["text/plain"]),
        ("X-Forwarded-For", []), ("X-Forwarded-Proto", []),
        ("Transfer-Encoding", []),
        # the upstream's other headers are still copied
        ("X-Upstream", ["kept"]),
    ]
    assert wrong(table, rec.header_all) == []
    started = int(rec.header("X-Req-Time"))
    assert began * 1000 - 1000 <= started <= time.time() * 1000 + 1000


@pytest.mark.parametrize("truncated", [False, True])
def test_merged_record_writes_its_own_members_once(nginx, authorizer,
                                                   collector, truncated):
    n, c = start(nginx, authorizer, collector,
                 extra="ext_access_log_body_size 4;" if truncated else "")
    r = n.request("POST", "/m/x", body=b"client", headers=[
        ("x-request-id", "evil"), ("X-QV-REQ-TRUNCATED-BODY", "true")])
    assert r.status == 200

    [doc] = peers.merged(c.wait_for(1)[0])
    req, resp = doc["request"]["headers"], doc["response"]["headers"]
    rid = pairs(resp, "X-Request-Id")[-1]
    assert re.fullmatch(REQUEST_ID, rid) and len(rid) == 32

    def request_values(name):
        return pairs(req, name)

    def response_values(name):
        return pairs(resp, name)

    assert wrong([("X-Request-Id", [rid]), ("X-Qv-Req-Truncated-Body", []),
                  ("Content-Length", ["6"])], request_values) == []
    assert wrong([
        ("X-Request-Id", [rid]),
        ("X-Qv-Resp-Truncated-Body", ["true"] if truncated else []),
        ("X-Qv-Sensor-Instance", ["blue"]),
        ("X-Qv-Sensor-Hostname", [re.escape(os.uname().nodename)]),
        ("X-Qv-Sensor-Logging-Level", ["default"]),
        # the upstream's own headers of names the response record writes
        # are its real headers here, and kept
        ("X-Status", ["999"]), ("X-Args", ["admin=1"]),
        ("X-Upstream", ["kept"]),
    ], response_values) == []
    # the module's members come last, as documented
    assert [k for k, _ in resp.pairs][-3:] == [
        "X-Qv-Sensor-Instance", "X-Qv-Sensor-Hostname",
        "X-Qv-Sensor-Logging-Level"]


# the file's time, and the line nginx makes of it
MTIME = 1700000000
LAST_MODIFIED = email.utils.formatdate(MTIME, usegmt=True)

# what nginx writes itself, and not from the response's headers
NGINX_OWN = {"server", "date", "connection", "keep-alive"}


@pytest.mark.parametrize("form", ["merged", "response"])
@pytest.mark.parametrize("method, path, headers, status, dated", [
    ("GET", "/f.txt", [], 200, True),
    ("HEAD", "/f.txt", [], 200, True),
    ("GET", "/f.txt", [("Range", "bytes=0-3")], 206, True),
    ("GET", "/f.txt", [("If-Modified-Since", LAST_MODIFIED)], 304, True),
    # nginx writes the time only for 200, 206 and 304
    ("GET", "/absent.txt", [], 404, False),
])
def test_static_file_headers_as_the_client_got_them(
        nginx, authorizer, collector, form, method, path, headers, status,
        dated):
    n, c = start(nginx, authorizer, collector)
    for d in ("a", "s"):
        (n.dir / d).mkdir()
        for name, text in (("f.txt", "static file\n"),
                           ("missing.html", "not here\n")):
            (n.dir / d / name).write_text(text)
            os.utime(n.dir / d / name, (MTIME, MTIME))

    base = "/s" if form == "merged" else "/a"
    r = n.request(method, base + path, headers=headers)
    assert r.status == status
    assert r.header_all("Last-Modified") == ([LAST_MODIFIED] if dated
                                             else [])
    assert len(r.header_all("ETag")) == 1

    if form == "merged":
        [doc] = peers.merged(c.wait_for(1)[0])
        assert doc["response"]["status"] == status
        members = doc["response"]["headers"]

        def values(name):
            return pairs(members, name)

        names = {k.lower() for k, _ in members.pairs}
    else:
        [rec] = authorizer.wait_for(1, where=peers.is_record)
        assert rec.header("X-Status") == str(status)
        values = rec.header_all
        names = {k.lower() for k, _ in rec.headers}

    # every line the client got from the response, once and alike
    got = {name.lower() for name, _ in r.headers} - NGINX_OWN
    if form == "response":
        # the record's own Content-Length frames what it captured
        got.discard("content-length")
    assert got <= names
    assert [(name, values(name), r.header_all(name)) for name in got
            if values(name) != r.header_all(name)] == []
    assert values("Last-Modified") == r.header_all("Last-Modified")
