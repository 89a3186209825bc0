"""What the access log can say of each request: $ext_auth_decision,
$ext_auth_status and $ext_mirror, as the log phase sees them (responses
without a body, internal redirects and subrequests included), and the
fail-open line under a burst.
"""

import json
import re
import socket
import time

import pytest

from harness import free_port
from peers import AUTH_LOCATION, reply

FORMAT = "$request_uri|$uri|$ext_auth_decision|$ext_auth_status|$ext_mirror"

HTTP = """
    %(http)s
    log_format t '""" + FORMAT + """';
    upstream authz { server @@A@@; keepalive 4; }
    server {
        listen 127.0.0.1:@@PORT@@;
        access_log @@DIR@@/access.log t;
        log_subrequest on;
        """ + AUTH_LOCATION + """
        location = /auth204 { internal; return 204; }
        location /p {
            ext_auth_request /auth;
            proxy_pass http://127.0.0.1:@@PORT2@@;
        }
        location /closed {
            ext_auth_request /auth;
            ext_auth_fail_allow off;
            proxy_pass http://127.0.0.1:@@PORT2@@;
        }
        location /noaddr {
            ext_auth_request /auth204;
            proxy_pass http://127.0.0.1:@@PORT2@@;
        }
        location /redir {
            ext_auth_request /auth;
            proxy_intercept_errors on;
            error_page 404 = /open/after;
            proxy_pass http://127.0.0.1:@@PORT2@@/missing;
        }
        location /ssi {
            ext_auth_request /auth;
            ssi on;
            ssi_types text/plain;
            proxy_pass http://127.0.0.1:@@PORT2@@/page;
        }
        location /open { proxy_pass http://127.0.0.1:@@PORT2@@; }
        location /m {
            ext_auth_log_server @@C@@;
            proxy_pass http://127.0.0.1:@@PORT2@@;
        }
        location /pm {
            ext_auth_request /auth;
            ext_auth_log_server @@C@@;
            proxy_pass http://127.0.0.1:@@PORT2@@;
        }
    }
    server {
        listen 127.0.0.1:@@PORT2@@;
        location / { return 200 "served\\n"; }
        location /p/empty { return 204; }
        location /missing { return 404; }
        location /page { return 200 'a<!--# include virtual="/open/inc" -->b'; }
    }
"""


def start(nginx, authorizer, c, http="", **kw):
    return nginx(http=HTTP % dict(http=http), A=authorizer.addr, C=c, **kw)


# the URIs of subrequests, logged with the client's $request_uri
SUBREQUESTS = ("/auth", "/auth204", "/open/inc")


def logged(proc, request_uri, uri=None, timeout=5.0):
    """The variables of the access log line of request_uri, or of its
    subrequest to uri: [decision, status, mirror]."""
    deadline = time.monotonic() + timeout
    path = proc.dir / "access.log"
    while True:
        if path.exists():
            for line in path.read_text().splitlines():
                fields = line.split("|")
                if fields[0] == request_uri \
                        and (fields[1] == uri if uri
                             else fields[1] not in SUBREQUESTS):
                    return fields[2:]
        assert time.monotonic() < deadline, \
            "no access log line for %s %s" % (request_uri, uri or "")
        time.sleep(0.05)


# path, method, authorizer answer, response status, decision, status, mirror
CASES = [
    ("/p/a", "GET", 200, 200, "allow", "200", "sent"),
    ("/p/b", "GET", 401, 401, "deny", "401", "sent"),
    ("/p/c", "GET", 403, 403, "deny", "403", "sent"),
    ("/p/d", "GET", 502, 200, "fail_allow", "502", "sent"),
    ("/p/e", "GET", 404, 200, "fail_allow", "404", "sent"),
    ("/closed/f", "GET", 502, 500, "fail", "502", "sent"),
    ("/closed/g", "GET", 200, 200, "allow", "200", "sent"),
    # a response without a body, to HEAD and as a 204
    ("/p/h", "HEAD", 200, 200, "allow", "200", "sent"),
    ("/p/empty", "GET", 200, 204, "allow", "200", "sent"),
    # the authorizer's address is known only when it was proxied to
    ("/noaddr/i", "GET", None, 200, "allow", "204", "no_endpoint"),
    ("/open/j", "GET", None, 200, "off", "", "off"),
    ("/m/k", "GET", None, 200, "off", "", "sent"),
    ("/pm/l", "GET", 200, 200, "allow", "200", "sent"),
    # the decision stays with the request through error_page
    ("/redir/m", "GET", 200, 200, "allow", "200", "sent"),
]


@pytest.mark.parametrize("path, method, answer, code, decision, status, "
                         "mirror", CASES)
def test_logged_outcome(nginx, authorizer, collector, path, method, answer,
                        code, decision, status, mirror):
    c = collector()
    if answer is not None:
        authorizer.push(answer)
    n = start(nginx, authorizer, c.addr)

    assert n.request(method, path).status == code
    assert logged(n, path) == [decision, status, mirror]


@pytest.mark.parametrize("path, expect", [
    ("/p/a", ["nologging", "", "nologging"]),
    ("/pm/b", ["nologging", "", "nologging"]),
    ("/m/c", ["off", "", "nologging"]),
    ("/open/d", ["off", "", "off"]),
    # where failures are not let through, the authorizer is asked still
    ("/closed/e", ["allow", "200", "nologging"]),
])
def test_nologging_mode(nginx, authorizer, collector, path, expect):
    n = start(nginx, authorizer, collector().addr,
              http="ext_initial_logging_mode nologging;")
    assert n.request("GET", path).status == 200
    assert logged(n, path) == expect


@pytest.mark.parametrize("how", ["body-too-large", "client-left"])
def test_request_that_ends_before_its_verdict(nginx, authorizer, collector,
                                              how):
    """gatekin is on, but the request ended while its body was read: no
    decision, which the log says as "none" rather than "off"."""
    n = start(nginx, authorizer, collector().addr,
              http="client_max_body_size 16;")
    if how == "body-too-large":
        assert n.request("POST", "/p/gone", body=b"x" * 100).status == 413
    else:
        with socket.create_connection(("127.0.0.1", n.port)) as s:
            s.sendall(b"POST /p/gone HTTP/1.1\r\nHost: t\r\n"
                      b"Content-Length: 10\r\n\r\nabc")
            time.sleep(0.2)

    assert logged(n, "/p/gone")[:2] == ["none", ""]
    assert authorizer.auth_requests() == []


def test_backoff(nginx, authorizer):
    """A record beyond the queue's budget starts a backoff window: the
    next requests pass unasked where failures are let through, and none
    is mirrored."""
    n = start(nginx, authorizer, "127.0.0.1:%d" % free_port(),
              http="ext_queue_size 1; ext_initial_backoff_duration 0;")
    assert n.request("GET", "/m/first").status == 200
    assert logged(n, "/m/first") == ["off", "", "dropped"]
    assert n.request("GET", "/p/x").status == 200
    assert n.request("GET", "/closed/y").status == 200
    assert logged(n, "/p/x") == ["backoff", "", "backoff"]
    assert logged(n, "/closed/y") == ["allow", "200", "backoff"]
    assert authorizer.auth_requests()[0].header("X-Req-Uri") == "/closed/y"


@pytest.mark.parametrize("total, mirror", [
    # no whole record fits: none is built, and none reaches the collector
    ("100", "dropped"),
    ("64k", "sent"),
])
def test_record_that_cannot_be_built(nginx, authorizer, collector, total,
                                     mirror):
    c = collector()
    n = start(nginx, authorizer, c.addr,
              http="ext_access_log_total_size %s;" % total)
    assert n.request("GET", "/m/small").status == 200
    assert logged(n, "/m/small")[2] == mirror
    if mirror == "sent":
        c.wait_for(1)
    else:
        n.wait_log(r"\[error\].*Not enough space to pack request and "
                   r"response")
        time.sleep(0.2)
        assert c.requests == []


def test_sampled_out(nginx, authorizer, collector):
    """At 1%, only the first response of each second is taken."""
    c = collector()
    n = start(nginx, authorizer, c.addr, http="ext_sampling_rate 1;")
    paths = ["/m/%d" % i for i in range(4)]
    for p in paths:
        n.request("GET", p)
    got = [logged(n, p)[2] for p in paths]
    assert got[0] == "sent"
    assert set(got) == {"sent", "sampled_out"}
    assert got.count("sent") <= 2


def test_dead_collector_drops(nginx, authorizer):
    """Queued for delivery is "sent"; once the collector is known to be
    down, its records are dropped at once."""
    dead = "127.0.0.1:%d" % free_port()
    n = start(nginx, authorizer, dead)
    assert n.request("GET", "/m/0").status == 200
    assert logged(n, "/m/0")[2] == "sent"
    for i in range(1, 50):
        n.request("GET", "/m/%d" % i)
        if logged(n, "/m/%d" % i)[2] == "dropped":
            break
        time.sleep(0.05)
    else:
        pytest.fail("no record was dropped")


def test_subrequest_logs_the_main_request(nginx, authorizer, collector):
    """An SSI include is a subrequest, which gatekin does not authorize:
    its line carries the client's request's decision."""
    authorizer.push(200)
    n = start(nginx, authorizer, collector().addr)
    r = n.request("GET", "/ssi/x")
    assert r.status == 200 and r.body == b"aserved\nb"
    assert logged(n, "/ssi/x") == ["allow", "200", "sent"]
    assert logged(n, "/ssi/x", uri="/open/inc")[:2] == ["allow", "200"]


def test_bypass(nginx, authorizer, collector, controller):
    policy = json.dumps({"Policies": [
        {"Type": "urlbypass", "Version": "1", "Patterns": ["^/p/skip",
                                                           "^/pm/skip"]}]})
    controller.push(reply(200, body=policy))
    n = start(nginx, authorizer, collector().addr,
              http="ext_stats_server @@CTL@@; ext_heartbeat_period 5s; "
                   "ext_stats_period 0;", CTL=controller.addr)
    controller.nth_heartbeat(2)
    for path in ("/p/skip", "/pm/skip"):
        assert n.request("GET", path).status == 200
        assert logged(n, path) == ["bypass", "", "bypass"]
    assert authorizer.auth_requests() == []


def test_fail_open_line_once_a_second(nginx, authorizer, collector):
    """An authorizer that is down fails every request; where failures are
    let through, a line says so at most once a second, counting the
    requests since the line before, at error: the level error_log keeps
    by default."""
    authorizer.mode = "refuse"
    n = start(nginx, authorizer, collector().addr, log_level="error")
    began = time.monotonic()
    total = 40
    for i in range(total):
        assert n.request("GET", "/p/%d" % i).status == 200
    elapsed = time.monotonic() - began
    lines = re.findall(r"\[error\] .*auth request failure let through: "
                       r"status 502, (\d+) requests since the last line",
                       n.log_text())
    assert 1 <= len(lines) <= int(elapsed) + 2
    assert int(lines[0]) == 1
    assert sum(int(x) for x in lines) <= total
    # an authorizer that never answered has no address to mirror to
    assert logged(n, "/p/0") == ["fail_allow", "502", "no_endpoint"]
