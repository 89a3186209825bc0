"""Response records: the header-framed record sent to $opc_endpoint for
protected locations without ext_auth_log_server."""

import os
import re
import socket
import subprocess

import pytest

import peers

HTTP = """
    upstream authz { server @@A@@; keepalive 4; }
    upstream backend { server 127.0.0.1:@@PORT2@@; }
    @@HTTPEXTRA@@
    server {
        listen 127.0.0.1:@@PORT2@@;
        location / {
            add_header X-Backend yes;
            add_header X-Req-Uri spoofed;
            return 200 "backend body";
        }
        location /redirect { return 302 http://upstream.test/landing; }
        location /static/ { root @@DIR@@; }
    }
    server {
        listen 127.0.0.1:@@PORT@@;
        ext_auth_request /auth;
        ext_instance blue;
        @@EXTRA@@
        """ + peers.AUTH_LOCATION + """
        location /p { proxy_pass http://backend; }
        location /static/ { proxy_pass http://backend; ssi on; }
    }
"""


def start(nginx, authorizer, extra="", http_extra=""):
    return nginx(http=HTTP, A=authorizer.addr, EXTRA=extra,
                 HTTPEXTRA=http_extra)


def the_record(authorizer, uri):
    recs = authorizer.wait_for(
        1, where=lambda q: q.path != "/auth" and q.header("X-Req-Uri") == uri)
    assert len(recs) == 1
    return recs[0]


def lines(rec):
    return rec.raw_headers.decode().split("\r\n")


def test_record_lines_and_body(nginx, authorizer):
    n = start(nginx, authorizer)
    r = n.request("POST", "/p/x?k=v", body=b"client",
                  headers=[("Content-Type", "text/x-client")])
    assert r.status == 200

    rec = the_record(authorizer, "/p/x")
    assert rec.method == "POST" and rec.target == "/nginxlog"
    names = [name for name, _ in rec.headers]
    assert names[0] == "Host" and rec.header("Host") == "quorvex-service"

    # the response's own headers first, then the request's metadata
    assert names.index("X-Backend") < names.index("Content-Type") \
        < names.index("Connection") < names.index("X-Status")
    assert names[names.index("X-Status"):] == [
        "X-Status", "X-Request-Id", "X-Req-Time", "X-Resp-Time",
        "X-Client-Addr", "X-Req-Uri", "X-Req-Host", "X-Req-Content-Len",
        "X-Req-Content-Type", "X-Args", "X-Method", "X-Qv-Sensor-Hostname",
        "X-Qv-Sensor-Instance", "X-Qv-Sensor-Logging-Level",
        "X-Orig-Length", "Content-Length"]

    # an excluded name sent by the upstream is not copied
    assert rec.header_all("X-Req-Uri") == ["/p/x"]
    assert rec.header("X-Status") == "200"
    assert re.fullmatch(r"[0-9a-f]+-[0-9a-f]+", rec.header("X-Request-Id"))
    assert len(rec.header("X-Request-Id")) == 32
    assert re.fullmatch(r"127\.0\.0\.1:\d+", rec.header("X-Client-Addr"))
    assert rec.header("X-Req-Content-Len") == "6"
    assert rec.header("X-Req-Content-Type") == "text/x-client"
    assert rec.header("X-Args") == "k=v"
    assert rec.header("X-Method") == "POST"
    assert rec.header("X-Qv-Sensor-Hostname") == os.uname().nodename
    assert rec.header("X-Qv-Sensor-Instance") == "blue"
    assert rec.header("X-Qv-Sensor-Logging-Level") == "default"
    assert rec.header("X-Orig-Length") == "12"
    assert rec.body == b"backend body"


@pytest.mark.parametrize("extra, ending", [
    # cut at the capture limit: no body, the truncation line
    ("ext_access_log_body_size 4;", "truncated"),
    # no bodies in this mode: no X-Orig-Length, no Content-Length
    ("ext_initial_logging_mode metadata;", "none"),
])
def test_other_endings(nginx, authorizer, extra, ending):
    n = start(nginx, authorizer, extra=extra)
    assert n.request("GET", "/p/e").status == 200
    rec = the_record(authorizer, "/p/e")
    if ending == "truncated":
        assert rec.header("X-Orig-Length") == "12"
        assert rec.header("Content-Length") == "0"
        assert rec.header("X-Qv-Resp-Truncated-Body") == "true"
        assert rec.body == b""
    else:
        assert rec.header("X-Orig-Length") is None
        assert rec.header("Content-Length") is None
        assert rec.header("X-Qv-Sensor-Logging-Level") == "metadata"
        assert "X-Client-Addr" in dict(rec.headers)


def test_minimum_mode_leaves_out_header_lines(nginx, authorizer):
    n = start(nginx, authorizer, extra="ext_initial_logging_mode minimum;")
    assert n.request("GET", "/p/m?a=1").status == 200
    rec = the_record(authorizer, "/p/m")
    names = {name for name, _ in rec.headers}
    assert not names & {"X-Backend", "Content-Type", "X-Req-Time",
                        "X-Resp-Time", "X-Client-Addr", "X-Req-Host",
                        "X-Req-Content-Len", "X-Orig-Length"}
    assert {"X-Status", "X-Request-Id", "X-Args", "X-Method"} <= names


def test_headers_nginx_deleted_are_left_out(nginx, authorizer):
    # ssi removes the file's Last-Modified and ETag: the client gets
    # neither, and neither does the record
    n = start(nginx, authorizer)
    (n.dir / "static").mkdir()
    (n.dir / "static" / "page.html").write_text("page")
    r = n.request("GET", "/static/page.html")
    assert r.status == 200 and r.body == b"page"
    assert r.header("Last-Modified") is None and r.header("ETag") is None
    rec = the_record(authorizer, "/static/page.html")
    assert rec.header("Last-Modified") is None and rec.header("ETag") is None
    assert rec.body == b"page"


def test_api_path_and_size_refusals(nginx, authorizer):
    n = start(nginx, authorizer, extra="""
        location /small { ext_access_log_total_size 200;
                          proxy_pass http://backend; }
        location /api { ext_access_log_api /custom/path;
                        proxy_pass http://backend; }""")
    assert n.request("GET", "/api").status == 200
    assert authorizer.wait_for(
        1, where=lambda q: q.target == "/custom/path")[0].header(
            "X-Req-Uri") == "/api"

    assert n.request("GET", "/small").status == 200
    n.wait_log(r"\[error\].*Not enough space to pack this response, "
               r"increase config: ext_access_log_total_size")
    assert not [q for q in authorizer.records()
                if q.header("X-Req-Uri") == "/small"]


def test_lines_that_do_not_fit_are_left_out(nginx, authorizer):
    # a query too long for the record's buffer loses its line, and every
    # shorter line after it is still written; a body that cannot follow
    # its lines drops the record
    n = start(nginx, authorizer, extra="""
        location /wide { ext_access_log_total_size 8k;
                         proxy_pass http://backend; }
        location /full { ext_access_log_total_size 8k;
                         proxy_pass http://backend/static/full.bin; }""")
    (n.dir / "static").mkdir()
    (n.dir / "static" / "full.bin").write_bytes(b"y" * 4000)

    assert n.request("GET", "/wide?" + "a" * 8000).status == 200
    rec = the_record(authorizer, "/wide")
    assert rec.header("X-Args") is None
    assert rec.header("X-Method") == "GET"
    assert rec.header("X-Qv-Sensor-Logging-Level") == "default"
    assert rec.header("Content-Length") == "12"
    assert rec.body == b"backend body"

    r = n.request("GET", "/full?" + "a" * 4000)
    assert r.status == 200 and len(r.body) == 4000
    n.wait_log(r"\[error\].*No space left to send body header size \d+ "
               r"body size 4000, 1 records since the last line")
    assert not [q for q in authorizer.records()
                if q.header("X-Req-Uri") == "/full"]


def get_raw(port, path) -> bytes:
    """One HTTP/1.1 GET, read to the close without parsing the answer."""
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(b"GET %s HTTP/1.1\r\nHost: localhost\r\n"
                  b"Connection: close\r\n\r\n" % path.encode())
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return data
            data += chunk


def get_h2(port, path):
    """Status and headers (lower-case names) of an HTTP/2 GET."""
    r = subprocess.run(["curl", "-sS", "--http2-prior-knowledge", "-o",
                        "/dev/null", "-D", "-",
                        "http://127.0.0.1:%d%s" % (port, path)],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=20)
    assert r.returncode == 0, r.stderr
    head = r.stdout.decode().split("\r\n")
    status = int(head[0].split()[1])
    return status, dict(line.split(": ", 1) for line in head[1:] if line)


@pytest.mark.parametrize("kind, h2", [
    ("response", False), ("response", True), ("merged", False)])
def test_location_that_nginx_writes_itself_is_kept(nginx, authorizer, kind,
                                                   h2):
    # proxy_redirect makes the upstream's Location relative; nginx then
    # writes it out itself (absolute_redirect, and always over HTTP/2)
    log = "ext_auth_log_server %s;" % authorizer.addr \
        if kind == "merged" else ""
    n = start(nginx, authorizer, extra="""
        %s
        location /go { %s proxy_pass http://backend/redirect;
                       proxy_redirect http://upstream.test/ /; }"""
              % ("http2 on;" if h2 else "", log))
    if h2:
        status, headers = get_h2(n.port, "/go")
        location = headers["location"]
    else:
        r = n.request("GET", "/go")
        status, location = r.status, r.header("Location")
    assert status == 302 and location.endswith(":%d/landing" % n.port)

    if kind == "merged":
        [rec] = peers.merged(authorizer.wait_for(
            1, where=lambda q: q.path == "/mergedlog")[0])
        headers = rec["response"]["headers"]
        assert [v for k, v in headers.pairs if k == "Location"] \
            == [location]
    else:
        rec = the_record(authorizer, "/go")
        assert rec.header("X-Status") == "302"
        assert rec.header_all("Location") == [location]


def test_added_headers_are_excluded_by_name(nginx, authorizer):
    # add_header stores its own hash, not the name's
    n = start(nginx, authorizer, extra="""
        location /added {
            add_header X-Request-Id $request_id;
            add_header x-method spoofed;
            add_header Host added.test;
            add_header Content-Length 5;
            add_header Transfer-Encoding chunked;
            add_header Connection close;
            add_header X-Kept yes;
            proxy_pass http://backend;
        }""")
    assert get_raw(n.port, "/added").startswith(b"HTTP/1.1 200 ")

    rec = the_record(authorizer, "/added")
    assert len(rec.header_all("X-Request-Id")) == 1
    assert rec.header_all("X-Method") == ["GET"]
    assert rec.header_all("Host") == ["quorvex-service"]
    assert rec.header_all("Connection") == ["keep-alive"]
    assert rec.header("Transfer-Encoding") is None
    assert rec.header("X-Kept") == "yes"
    assert rec.body == b"backend body"
