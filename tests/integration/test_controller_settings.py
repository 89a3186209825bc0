"""Settings from the controller change the traffic: "metadata" leaves the
bodies out of new records, "nologging" stops mirroring, drops records
already queued and lets protected requests pass unasked, and a backoff
duration from the controller is the pause that the next full queue
starts.  (The sampler's choice of requests is tested deterministically
in the unit tests.)

A collector that stops reading keeps the records behind the first ones
queued, and a record for a collector where nothing listens fails at once
and leaves it down for a second; that is how these tests queue records
and fill the queue.
"""

import socket
import time

import pytest

from harness import free_port
from peers import (AUTH_LOCATION, HEARTBEAT_TARGET, TICK_WAIT, Reply, merged,
                   reply, strict_json)


HTTP = """
    ext_stats_server @@CTL@@;
    ext_stats_period %(stats)s;
    ext_heartbeat_period 5s;
    %(extra)s
    upstream authz { server @@A@@; keepalive 4; }
    server {
        listen 127.0.0.1:@@PORT@@;
        """ + AUTH_LOCATION + """
        location /p {
            ext_auth_request /auth;
            proxy_pass http://127.0.0.1:@@PORT2@@;
        }
        location /m {
            ext_auth_log_server @@C@@;
            proxy_pass http://127.0.0.1:@@PORT2@@;
        }
        location /dead {
            ext_auth_log_server @@DEAD@@;
            proxy_pass http://127.0.0.1:@@PORT2@@;
        }
    }
    server {
        listen 127.0.0.1:@@PORT2@@;
        location / { return 200 "served\\n"; }
    }
"""


def level(req):
    return req.header("X-Qv-Sensor-Logging-Level")


def record_for(collector, uri):
    return merged(collector.wait_for(
        1, where=lambda r: merged(r)[0]["request"]["uri"] == uri)[0])[0]


def asked(authorizer, uri):
    return any(r.header("X-Req-Uri") == uri
               for r in authorizer.auth_requests())


def full_backlog():
    """A listening socket nobody accepts on, its backlog taken: a connect to
    it neither succeeds nor fails for a while."""
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    sock.listen(0)
    plugs = []
    for _ in range(2):
        p = socket.socket()
        p.setblocking(False)
        p.connect_ex(sock.getsockname())
        plugs.append(p)
    time.sleep(0.1)
    return sock, plugs


def test_logging_modes_from_the_controller(nginx, controllers, authorizer,
                                           collector):
    ctl = controllers()
    c = collector()
    # a collector whose backlog is full: the connection to it stays in the
    # making, so that records are still queued when "nologging" comes
    stalled, plugs = full_backlog()
    # the second reply comes late, so that records can be queued first
    ctl.push(reply(200, [("X-Qv-Logging-Level", "metadata")]),
             Reply(reply(200, [("X-Qv-Logging-Level", "nologging")]),
                   delay=2))
    proc = nginx(http=HTTP % dict(stats="5s", extra=""), CTL=ctl.addr,
                 A=authorizer.addr, C=c.addr,
                 DEAD="127.0.0.1:%d" % stalled.getsockname()[1])

    def post(uri, headers=()):
        assert proc.request("POST", uri, body=b"hello",
                            headers=list(headers)).status == 200

    post("/m/full")
    full = record_for(c, "/m/full")
    assert "body64" in full["request"] and "body64" in full["response"]

    # "metadata": headers without bodies
    hb2 = ctl.nth_heartbeat(2)
    assert level(hb2) == "metadata"
    post("/m/meta")

    # records queued when "nologging" arrives are dropped
    post("/dead/queued-1")
    post("/dead/queued-2")
    assert time.monotonic() - hb2.time < 1.8, "the reply came too early"

    meta = record_for(c, "/m/meta")
    assert "body64" not in meta["request"]
    assert "body64" not in meta["response"]
    assert meta["request"]["headers"]["Content-Length"] == "5"
    assert meta["response"]["status"] == 200

    # "nologging": nothing mirrored, protected requests are not asked
    assert level(ctl.nth_heartbeat(3)) == "nologging"
    post("/m/off")
    assert proc.request("GET", "/p/off").status == 200
    assert not asked(authorizer, "/p/off")

    hb3 = ctl.nth_heartbeat(3)
    ctl.wait_for(1, timeout=TICK_WAIT + 2,
                 where=lambda r: r.target != HEARTBEAT_TARGET
                 and r.time > hb3.time + 1)
    docs = [strict_json(r.body) for r in ctl.reports()]

    uris = [merged(r)[0]["request"]["uri"] for r in c.requests]
    assert uris == ["/m/full", "/m/meta"]
    assert sum(d["access"].get("log_dropped_thread", 0) for d in docs) >= 2
    assert sum(d["access"].get("logging_disabled", 0) for d in docs) >= 1
    assert sum(d["auth"].get("logging_disabled", 0) for d in docs) >= 1


def test_backoff_from_the_controller(nginx, controllers, authorizer):
    """The controller's backoff (12 s) replaces the configured one (1 s)
    for the next full queue; heartbeats go on during the pause."""
    ctl = controllers()
    ctl.push(reply(200, [("X-Qv-Backoff-Duration", "12000")]))
    proc = nginx(http=HTTP % dict(stats="0",
                                  extra="ext_initial_backoff_duration 1000;"
                                        " ext_queue_size 1;"),
                 CTL=ctl.addr, A=authorizer.addr, C="127.0.0.1:9",
                 DEAD="127.0.0.1:%d" % free_port())

    assert proc.request("GET", "/p/before").status == 200
    assert asked(authorizer, "/p/before")

    ctl.nth_heartbeat(2)
    assert "Backoff duration changed to 12000" in proc.log_text()

    # a budget of one byte drops the first record: the queue is full
    for i in range(3):
        assert proc.request("GET", "/dead/%d" % i).status == 200
    full = time.monotonic()
    proc.wait_log(r"ext_queue_size \(1 bytes\) is full")

    # past the configured second the pause is still on: not asked
    time.sleep(3)
    assert proc.request("GET", "/p/during").status == 200
    assert not asked(authorizer, "/p/during")

    hb3 = ctl.nth_heartbeat(3)
    assert hb3.time < full + 12
