"""Which responses become records: authorization subrequests take no
sampling turn, responses without a body are mirrored, a bypass policy that
matches during a response stops its record for good, and the mirror's own
trouble never changes the response.
"""

import json
import re
import time

import pytest

from peers import AUTH_LOCATION, Reply, is_record, merged, reply


BACKEND = """
    server {
        listen 127.0.0.1:@@PORT2@@;
        location / { return 200 "served\\n"; }
    }
"""

PROTECTED = """
    ext_sampling_rate 50;
    upstream authz { server @@A@@; keepalive 4; }
    server {
        listen 127.0.0.1:@@PORT@@;
        """ + AUTH_LOCATION + """
        location /p {
            ext_auth_request /auth;
            proxy_pass http://127.0.0.1:@@PORT2@@;
        }
    }
""" + BACKEND

MIRRORED = """
    server {
        listen 127.0.0.1:@@PORT@@;
        ext_auth_log_server @@C@@;
        @@EXTRA@@
        location /r { return 200 "direct body"; }
        location /nc { return 204; }
        location /p { proxy_pass http://127.0.0.1:@@PORT2@@; }
        location /fence { ext_access_log_body_size 16k;
                          return 200 "fence"; }
    }
""" + BACKEND


def uri_of(req):
    return merged(req)[0]["request"]["uri"]


def fenced(c, n):
    """The URIs of the records sent before /fence's, once it is in (one
    sender thread sends records in order)."""
    assert n.request("GET", "/fence").status == 200
    c.wait_for(1, where=lambda q: uri_of(q) == "/fence")
    return [uri_of(q) for q in c.requests][:-1]


def test_authorization_subrequests_take_no_sampling_turn(nginx, authorizer):
    """At rate 50 every other request of a second is mirrored; the header-
    only authorization subrequest of each protected request is not one of
    them."""
    n = nginx(http=PROTECTED, A=authorizer.addr)
    # start early in a second so that the eight requests share one window
    while time.time() % 1 > 0.2:
        time.sleep(0.02)
    for i in range(8):
        assert n.request("GET", "/p/%d" % i).status == 200

    authorizer.wait_for(4, where=is_record)
    time.sleep(0.3)
    assert len(authorizer.auth_requests()) == 8
    # half of each second's requests, however the seconds fall
    assert 4 <= len(authorizer.records()) <= 6


@pytest.mark.parametrize("method, path, status", [
    ("HEAD", "/r", 200),
    ("GET", "/nc", 204),
    ("HEAD", "/p/proxied", 200),
])
def test_response_without_body_is_mirrored(nginx, collector, method, path,
                                           status):
    c = collector()
    n = nginx(http=MIRRORED, C=c.addr, EXTRA="")

    r = n.request(method, path)

    assert r.status == status and r.body == b""
    assert fenced(c, n) == [path]
    rec = merged(c.requests[0])[0]
    assert rec["request"]["method"] == method
    assert rec["response"]["status"] == status


def test_capture_buffer_failure_passes_the_response_on(nginx, collector):
    """A capture buffer that cannot be had leaves the response whole and
    the request without a record."""
    c = collector()
    # ssi makes the length unknown: the buffer gets the configured size
    n = nginx(http=MIRRORED, C=c.addr,
              EXTRA="ext_access_log_body_size 1000000m;"
                    "location /u { default_type text/html; ssi on;"
                    ' return 200 "direct body"; }',
              expect_log=[r"\[emerg\] .*malloc\(\d+\) failed"])

    for _ in range(2):
        r = n.request("GET", "/u")
        assert r.status == 200 and r.body == b"direct body"

    assert fenced(c, n) == []


# ext_auth_log_server off at one level, on again in a nested location
OFF = """
    log_format mirror '$uri|$ext_auth_decision|$ext_mirror';
    upstream authz { server @@A@@; keepalive 4; }
    @@HTTP@@
    server {
        listen 127.0.0.1:@@PORT@@;
        access_log @@DIR@@/access.log mirror;
        ext_auth_request /auth;
        @@SERVER@@
        """ + AUTH_LOCATION + """
        location /p {
            @@LOCATION@@
            proxy_pass http://127.0.0.1:@@PORT2@@;
            location /p/on {
                ext_auth_log_server @@C@@;
                proxy_pass http://127.0.0.1:@@PORT2@@;
            }
        }
        location /fence { ext_auth_log_server @@C@@; return 200 "fence"; }
    }
    server {
        listen 127.0.0.1:@@PORT3@@;
        access_log @@DIR@@/access.log mirror;
        ext_auth_log_server @@C@@;
        location /q { ext_auth_log_server off; return 200 "q"; }
    }
""" + BACKEND


def logged(n, uri, timeout=5.0):
    """$ext_auth_decision and $ext_mirror of the access log line of uri."""
    deadline = time.monotonic() + timeout
    while True:
        path = n.dir / "access.log"
        for line in path.read_text().splitlines() if path.exists() else []:
            fields = line.split("|")
            if fields[0] == uri:
                return fields[1:]
        assert time.monotonic() < deadline, "no access log line for " + uri
        time.sleep(0.05)


@pytest.mark.parametrize("level", ["http", "server", "location"])
def test_auth_log_server_off_makes_no_record(nginx, authorizer, collector,
                                             level):
    """Off, inherited, stops the response records a protected location
    sends to the authorizer's address, and merged records; an inner block
    with an endpoint mirrors again."""
    c = collector()
    places = {name: "" for name in ("HTTP", "SERVER", "LOCATION")}
    places[level.upper()] = "ext_auth_log_server off;"
    n = nginx(http=OFF, A=authorizer.addr, C=c.addr, **places)

    assert n.request("GET", "/p/x").status == 200
    assert n.request("GET", "/q", port=n.ports["PORT3"]).status == 200
    assert n.request("GET", "/p/on/y").status == 200

    assert logged(n, "/p/x") == ["allow", "off"]
    assert logged(n, "/q") == ["off", "off"]
    assert logged(n, "/p/on/y") == ["allow", "sent"]
    assert fenced(c, n) == ["/p/on/y"]
    time.sleep(0.3)
    assert authorizer.records() == []
    # authorization goes on as before
    assert [q.header("X-Req-Uri") for q in authorizer.auth_requests()] \
        == ["/p/x", "/p/on/y"]


STREAM = """
    ext_stats_server @@CTL@@;
    ext_heartbeat_period 5s;
    ext_stats_period 0;
    server {
        listen 127.0.0.1:@@PORT@@;
        ext_auth_log_server @@C@@;
        location /stream {
            proxy_pass http://@@B@@;
            proxy_http_version 1.1;
            proxy_buffering off;
        }
        location /fence { return 200 "fence"; }
    }
"""

CHUNKS = 28


def policy(version, patterns):
    return reply(200, body=json.dumps({"Policies": [
        {"Type": "urlbypass", "Version": version, "Patterns": patterns}]}))


def test_policy_matching_during_a_response_stops_its_record(
        nginx, controller, collector):
    """A pattern installed while a response streams and replaced before it
    ends leaves the response without a record (not one with a hole); the
    policy is asked again only when it changed."""
    c = collector()
    chunks = [b"%x\r\n%s\r\n" % (5, b"c%03d|" % i) for i in range(CHUNKS)]
    backend = collector(responder=lambda req: Reply(
        [b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"]
        + chunks + [b"0\r\n\r\n"], gap=0.45))
    controller.push(policy("1", ["^/stream"]), policy("2", ["^/nothing"]))
    n = nginx(http=STREAM, CTL=controller.addr, C=c.addr, B=backend.addr,
              log_level="debug")

    r = n.request("GET", "/stream/x", timeout=30)

    assert r.status == 200
    assert r.body == b"".join(b"c%03d|" % i for i in range(CHUNKS))
    # both policies were in force during the response
    assert len(controller.heartbeats()) >= 2
    assert fenced(c, n) == []
    checks = re.findall(r"check_url_match: uri /stream/x", n.log_text())
    assert len(checks) <= 3
