"""Merged records on the wire: framing, members, bodies, escaping, sizes."""

import base64
import os
import re

import pytest

import peers

# A front server mirrors to the collector; /p proxies to a backend server in
# the same nginx (which reads the request body), /r answers by itself.
FRONT = """
    server {
        listen 127.0.0.1:@@PORT2@@;
        location / { return 200 "backend body"; }
        location /big {
            add_header X-Big-1 @@BIG@@;
            add_header X-Big-2 @@BIG@@;
            add_header X-Big-3 @@BIG@@;
            return 200 "big headers";
        }
        location /static/ { root @@DIR@@; }
    }
    server {
        listen 127.0.0.1:@@PORT@@;
        ignore_invalid_headers off;
        client_body_buffer_size @@BUFSIZE@@;
        client_max_body_size 4m;
        ext_auth_log_server @@C@@;
        @@EXTRA@@
        location /p { proxy_pass http://127.0.0.1:@@PORT2@@/; }
        location /big { proxy_pass http://127.0.0.1:@@PORT2@@; }
        location /static/ { proxy_pass http://127.0.0.1:@@PORT2@@; }
        location /r { return 200 "direct body"; }
    }
"""


def start(nginx, collector, extra="", bufsize="64k", main="", **kw):
    c = collector()
    n = nginx(http=FRONT, C=c.addr, EXTRA=extra, BUFSIZE=bufsize,
              BIG="x" * 900, main=main, **kw)
    return n, c


def record(c, n=1):
    """The record objects of the first n merged records."""
    docs = [peers.merged(r) for r in c.wait_for(n)]
    assert all(len(d) == 1 for d in docs)
    return [d[0] for d in docs]


def members(obj):
    return list(obj.keys())


def test_merged_record_framing_and_members(nginx, collector):
    n, c = start(nginx, collector)
    body = b"\x00\x01 client body \xff" * 10
    r = n.request("POST", "/p/x?a=1&b=2", body=body,
                  headers=[("X-One", "1"), ("Content-Type", "app/x")])
    assert r.status == 200 and r.body == b"backend body"

    req = c.wait_for(1)[0]
    assert req.method == "POST" and req.target == "/mergedlog?sensor=nginx"
    # the head as written, no space after the colons but in Content-Length
    head = req.raw_headers.decode()
    assert re.match(r"POST /mergedlog\?sensor=nginx HTTP/1\.1\r\n"
                    r"Host:127\.0\.0\.1:\d+\r\n"
                    r"Connection:keep-alive\r\n"
                    r"Content-Type:application/json\r\n"
                    r"Content-Length: \d{10}\r\n\r\n$", head), head

    [rec] = peers.merged(req)
    assert members(rec) == ["request", "response", "client_ip",
                            "client_port", "started_at", "tries",
                            "latencies"]
    assert members(rec["request"]) == ["headers", "body64", "method", "uri"]
    assert members(rec["response"]) == ["headers", "body64", "status"]

    rh = rec["request"]["headers"]
    assert members(rh)[:3] == ["Host", "X-One", "Content-Type"]
    assert members(rh)[-1] == "X-Request-Id"
    assert base64.b64decode(rec["request"]["body64"]) == body
    assert rec["request"]["method"] == "POST"
    assert rec["request"]["uri"] == "/p/x?a=1&b=2"

    # "<hex pid>-<request id>", as long as nginx's 32-character id
    rid = rh["X-Request-Id"]
    assert len(rid) == 32 and re.fullmatch(r"[0-9a-f]+-[0-9a-f]+", rid)
    assert int(rid.split("-")[0], 16) in n.worker_pids()

    resp = rec["response"]["headers"]
    assert resp["X-Request-Id"] == rid
    assert resp["Content-Type"] == "text/plain"
    assert resp["Content-Length"] == "12"
    assert members(resp)[-3:] == ["X-Qv-Sensor-Instance",
                                  "X-Qv-Sensor-Hostname",
                                  "X-Qv-Sensor-Logging-Level"]
    assert resp["X-Qv-Sensor-Instance"] == ""
    assert resp["X-Qv-Sensor-Hostname"] == os.uname().nodename
    assert resp["X-Qv-Sensor-Logging-Level"] == "default"
    assert base64.b64decode(rec["response"]["body64"]) == b"backend body"
    assert rec["response"]["status"] == 200

    assert rec["client_ip"] == "127.0.0.1"
    assert isinstance(rec["client_port"], int) and rec["client_port"] > 0
    assert isinstance(rec["started_at"], int)
    assert rec["tries"] == []
    assert set(rec["latencies"]) == {"request"}


@pytest.mark.parametrize("mode", ["metadata", "minimum"])
def test_logging_mode_contents(nginx, collector, mode):
    n, c = start(nginx, collector,
                 extra="ext_instance blue; ext_initial_logging_mode %s;"
                       % mode)
    assert n.request("POST", "/p/", body=b"secret").status == 200
    [rec] = record(c)

    rh, resp = rec["request"]["headers"], rec["response"]["headers"]
    assert "body64" not in rec["request"]
    assert "body64" not in rec["response"]
    assert resp["X-Qv-Sensor-Logging-Level"] == mode
    assert resp["X-Qv-Sensor-Instance"] == "blue"
    if mode == "metadata":
        assert "Host" in rh and "Content-Length" in rh
    else:
        # only the request id, plus the response's well-known headers
        assert members(rh) == ["X-Request-Id"]
        assert members(resp)[0] == "X-Request-Id"
        assert resp["Content-Type"] == "text/plain"


def test_values_and_names_are_escaped(nginx, collector):
    n, c = start(nginx, collector)
    tricky = [("X-Quote", 'a"b\\c'), ("X-Ctl", "a\x01b\x1fc\x7f"),
              ("X-Latin", b"caf\xe9"), ("X-Utf8", "caf\u00e9".encode()),
              ('X-"Na\\me', "v"), ("X-Twice", "1"), ("X-Twice", "2")]
    raw = b"GET /r/%22q%22?x=%22 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n"
    for name, value in tricky:
        name = name if isinstance(name, bytes) else name.encode()
        value = value if isinstance(value, bytes) else value.encode()
        raw += name + b": " + value + b"\r\n"
    assert n.raw([raw + b"\r\n"]).status == 200

    [rec] = record(c)
    rh = rec["request"]["headers"]
    assert rh["X-Quote"] == 'a"b\\c'
    assert rh["X-Ctl"] == "a\x01b\x1fc\x7f"
    assert rh["X-Latin"] == "caf\u00e9"          # an invalid byte as U+00E9
    assert rh["X-Utf8"] == "caf\u00e9"
    assert rh['X-"Na\\me'] == "v"
    assert [v for k, v in rh.pairs if k == "X-Twice"] == ["1", "2"]
    assert rec["request"]["uri"] == '/r/"q"?x=%22'


@pytest.mark.parametrize("force", ["on", "off"])
def test_request_body_in_temporary_file(nginx, collector, force):
    n, c = start(nginx, collector, bufsize="1k",
                 extra="ext_force_read_payload_file %s;" % force)
    body = os.urandom(6000)
    assert n.request("POST", "/p/", body=body).status == 200
    [rec] = record(c)
    rh = rec["request"]["headers"]
    if force == "on":
        assert base64.b64decode(rec["request"]["body64"]) == body
        assert "X-Qv-Req-Truncated-Body" not in rh
    else:
        assert "body64" not in rec["request"]
        assert rh["X-Qv-Req-Truncated-Body"] == "true"


def _chunk(data):
    return b"%x\r\n%s\r\n" % (len(data), data)


# a body that nginx keeps as several buffers is encoded from them as they
# are: pieces of every length modulo 3, so that bytes carry across pieces
@pytest.mark.parametrize("framing", ["chunked", "length"])
def test_request_body_in_pieces(nginx, collector, framing):
    n, c = start(nginx, collector)
    pieces = [os.urandom(k) for k in (1, 2, 4, 5, 3, 7, 1, 1, 800, 2)]
    body = b"".join(pieces)
    if framing == "chunked":
        head = (b"POST /p/ HTTP/1.1\r\nHost: t\r\nConnection: close\r\n"
                b"Transfer-Encoding: chunked\r\n\r\n")
        data = [head] + [_chunk(p) for p in pieces] + [b"0\r\n\r\n"]
    else:
        head = (b"POST /p/ HTTP/1.1\r\nHost: t\r\nConnection: close\r\n"
                b"Content-Length: %d\r\n\r\n" % len(body))
        data = [head + pieces[0]] + pieces[1:]
    r = n.raw(data, delay=0.02, method="POST")
    assert r.status == 200 and r.body == b"backend body"
    [rec] = record(c)
    assert base64.b64decode(rec["request"]["body64"]) == body
    assert "X-Qv-Req-Truncated-Body" not in rec["request"]["headers"]


def test_size_decision_drops_the_larger_body(nginx, collector):
    n, c = start(nginx, collector, bufsize="1m",
                 extra="ext_access_log_total_size 16k;",
                 expect_log=())
    body = os.urandom(40000)
    assert n.request("POST", "/p/", body=body).status == 200
    [rec] = record(c)
    assert rec["request"]["headers"]["X-Qv-Req-Truncated-Body"] == "true"
    assert "body64" not in rec["request"]
    assert base64.b64decode(rec["response"]["body64"]) == b"backend body"
    n.wait_log(r"\[info\].*Not enough space to pack request and response, "
               r"increase config: ext_access_log_total_size")


def test_record_that_outgrows_its_estimate_stays_valid(nginx, collector):
    # response headers are larger than the record's budget allows for
    n, c = start(nginx, collector, extra="ext_access_log_total_size 2k;")
    assert n.request("GET", "/big").status == 200
    [rec] = record(c)
    resp = rec["response"]
    assert resp["status"] == 200
    assert "X-Request-Id" in resp["headers"]
    # rebuilt without the bodies, then without the header members
    assert "body64" not in resp
    assert "X-Big-1" not in resp["headers"]
    n.wait_log(r"Not enough space to pack request and response")


def test_response_body_capture_limit(nginx, collector):
    n, c = start(nginx, collector, extra="ext_access_log_body_size 5;")
    assert n.request("GET", "/r").status == 200
    [rec] = record(c)
    assert base64.b64decode(rec["response"]["body64"]) == b"direc"
    assert rec["response"]["headers"]["X-Qv-Resp-Truncated-Body"] == "true"

    c.clear()
    # a body that fills the capture buffer exactly is complete
    n.reload(http=FRONT.replace("@@EXTRA@@", "ext_access_log_body_size 11;"))
    assert n.request("GET", "/r").status == 200
    [rec] = record(c)
    assert base64.b64decode(rec["response"]["body64"]) == b"direct body"
    assert "X-Qv-Resp-Truncated-Body" not in rec["response"]["headers"]


@pytest.mark.parametrize("extra, path, headers, sent, cut", [
    # a range: the body this filter sees is announced shorter than the
    # capture buffer, and is still whole, or cut at the buffer's size
    ("proxy_force_ranges on;", "/p/", [("Range", "bytes=2-8")],
     b"ckend b", False),
    ("proxy_force_ranges on; ext_access_log_body_size 3;", "/p/",
     [("Range", "bytes=2-8")], b"ckend b", True),
    # an announced empty body
    ('location /empty { return 200 ""; }', "/empty", [], b"", False),
    # the buffer is as large as the body, whatever size is configured
    ("ext_access_log_body_size 1000000m;", "/r", [], b"direct body", False),
])
def test_response_body_against_its_announced_length(nginx, collector, extra,
                                                    path, headers, sent, cut):
    n, c = start(nginx, collector, extra=extra)
    r = n.request("GET", path, headers=headers)
    assert r.status in (200, 206) and r.body == sent
    [rec] = record(c)
    resp = rec["response"]
    if not sent:
        assert "body64" not in resp
    else:
        assert base64.b64decode(resp["body64"]) == (sent[:3] if cut else sent)
    assert ("X-Qv-Resp-Truncated-Body" in resp["headers"]) == cut


def test_file_backed_response_body_is_captured(nginx, collector):
    n, c = start(nginx, collector)
    data = os.urandom(3000)
    (n.dir / "static").mkdir()
    (n.dir / "static" / "f.bin").write_bytes(data)
    r = n.request("GET", "/static/f.bin")
    assert r.status == 200 and r.body == data
    [rec] = record(c)
    assert base64.b64decode(rec["response"]["body64"]) == data


def test_records_pipeline_on_one_connection(nginx, collector):
    n, c = start(nginx, collector)
    for i in range(5):
        assert n.request("GET", "/r?i=%d" % i).status == 200
    reqs = c.wait_for(5)
    docs = [peers.merged(r)[0] for r in reqs]
    assert sorted(d["request"]["uri"] for d in docs) == \
        ["/r?i=%d" % i for i in range(5)]
    assert len({r.conn for r in reqs}) == 1
