"""The heartbeat with the controller: what each worker sends, and what the
replies change.

The monitoring timer ticks every 5 seconds, so each test starts its
nginx instances together and scripts several heartbeats per instance.
"""

import re
import socket

import pytest

from peers import HEARTBEAT_TARGET, TICK_WAIT, Reply, reply, strict_json

HOSTNAME = socket.gethostname().lower()
SERVICE_HOST = "quorvex-service"

# a heartbeat every tick; the report only where a test reads counters
HTTP = """
    ext_stats_server @@CTL@@;
    ext_heartbeat_period 5s;
    ext_stats_period %(stats)s;
    %(extra)s
    server {
        listen 127.0.0.1:@@PORT@@;
        location / { return 200 "ok\\n"; }
    }
"""


def level(req):
    return req.header("X-Qv-Sensor-Logging-Level")


def expected_heartbeat(mode, instance=None):
    lines = ["POST /quorvex/heartbeat/v1?sensor=nginx HTTP/1.1",
             "Host: " + SERVICE_HOST,
             "X-Qv-Sensor-Hostname: " + HOSTNAME]
    if instance:
        lines.append("X-Qv-Sensor-Instance: " + instance)
    lines.append("X-Qv-Sensor-Logging-Level: " + mode)
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def settings(**values):
    names = {"level": "X-Qv-Logging-Level", "backoff": "X-Qv-Backoff-Duration",
             "sampling": "X-Qv-Sampling-Rate"}
    return [(names[k], v) for k, v in values.items()]


def test_heartbeat_lines_and_reply_settings(nginx, controllers):
    """Byte for byte with and without ext_instance; the reply's headers set
    the mode, backoff and sampling (cut, range and atoi rules), also when
    they only appear in the body; the connection is kept after each good
    reply; heartbeats go on in "nologging"."""
    a, b = controllers(), controllers()

    # a: settings in the headers, cut to their lengths
    a.push(reply(200, settings(level="minimum", backoff="150000",
                               sampling="1000")),
           reply(200, settings(level="nologging", backoff="20000",
                               sampling="-5")))
    # b: settings only in the body; backoff "abc" reads as 0
    b.push(reply(200, body="X-Qv-Logging-Level: metadata\r\n"
                           "X-Qv-Backoff-Duration: abc\r\n"
                           "X-Qv-Sampling-Rate: 40\r\n"),
           reply(200, settings(level="Minimum", backoff="1000")))

    na = nginx(http=HTTP % dict(stats="0", extra="ext_instance blue;"),
               CTL=a.addr)
    nb = nginx(http=HTTP % dict(stats="0",
                                extra="ext_initial_backoff_duration 2000;"),
               CTL=b.addr)

    a1, b1 = a.nth_heartbeat(1), b.nth_heartbeat(1)
    assert a1.raw_headers == expected_heartbeat("default", "blue")
    assert b1.raw_headers == expected_heartbeat("default")
    assert a1.body == b"" and a1.header("Content-Length") is None

    a2, b2 = a.nth_heartbeat(2), b.nth_heartbeat(2)
    assert a2.raw_headers == expected_heartbeat("minimum", "blue")
    assert b2.raw_headers == expected_heartbeat("metadata")
    assert (a2.conn, b2.conn) == (a1.conn, b1.conn)

    a3, b3 = a.nth_heartbeat(3), b.nth_heartbeat(3)
    assert level(a3) == "nologging"
    # an unknown text ("Minimum") is the default mode
    assert level(b3) == "default"
    assert (a3.conn, b3.conn) == (a1.conn, b1.conn)

    la, lb = na.log_text(), nb.log_text()
    info = r"\[info\] .*"
    assert re.search(info + r"Logging mode changed to minimum \(2\)", la)
    assert re.search(info + r"Backoff duration changed to 15000", la)
    assert re.search(info + r"Sampling rate changed to 100", la)
    assert re.search(info + r"Logging mode changed to nologging \(3\)", la)
    # out of range: ignored without a message
    assert la.count("Backoff duration changed") == 1
    assert la.count("Sampling rate changed") == 1

    assert "Logging mode changed to metadata (1)" in lb
    assert "Backoff duration changed to 0" in lb
    assert "Sampling rate changed to 40" in lb
    assert "Logging mode changed to Minimum (0)" in lb
    assert "Backoff duration changed to 1000" in lb


NOLOG = settings(level="nologging", backoff="100", sampling="10")


def bad_replies():
    """Replies that are not one complete 200 reply; each carries settings
    that must not be applied.  (name, reply, resets the connection)"""
    head = "".join("%s: %s\r\n" % kv for kv in NOLOG)
    return {
        "other status": (reply(503, NOLOG), True),
        "no blank line": (("HTTP/1.1 200 OK\r\n" + head).encode(), True),
        "short status line": (("HTTP/1.1 20\r\n" + head + "\r\n").encode(),
                              True),
        "short body": (("HTTP/1.1 200 OK\r\n" + head
                        + "Content-Length: 100\r\n\r\nshort").encode(), True),
        "over 64 KiB": (reply(200, NOLOG, body=b"x" * 70000), True),
        "no reply": (None, True),
    }


def test_bad_replies_change_nothing(nginx, controllers):
    """Each bad reply leaves every setting alone; the connection is reset
    after it (a new connection carries the next exchange), also when no
    reply came, and kept after a good one.  The resets show in the
    statistics report."""
    bad = bad_replies()
    plan = [["other status", "no blank line"],
            ["short status line", "short body"],
            ["over 64 KiB", "no reply"]]
    good = reply(200, settings(level="metadata"))

    runs = []
    for names in plan:
        ctl = controllers()
        ctl.push(*[bad[n][0] for n in names], good)
        proc = nginx(http=HTTP % dict(stats="5s", extra=""), CTL=ctl.addr)
        runs.append((names, ctl, proc))

    for names, ctl, proc in runs:
        hbs = [ctl.nth_heartbeat(i) for i in range(1, len(names) + 3)]

        for i, name in enumerate(names):
            assert level(hbs[i + 1]) == "default", name
            resets = bad[name][1]
            assert (hbs[i + 1].conn != hbs[i].conn) == resets, name

        # the good reply applies and keeps the connection
        assert level(hbs[-1]) == "metadata"
        assert hbs[-1].conn == hbs[-2].conn

        log = proc.log_text()
        assert log.count("Logging mode changed") == 1
        assert "Backoff duration changed" not in log
        assert "Sampling rate changed" not in log

        # every reset closed an open connection: msg_send_failed
        expect = sum(bad[n][1] for n in names)
        last = hbs[-1].time
        ctl.wait_for(1, timeout=TICK_WAIT,
                     where=lambda r: r.target != HEARTBEAT_TARGET
                     and r.time > last)
        counted = sum(strict_json(r.body)["access"].get("msg_send_failed", 0)
                      for r in ctl.reports())
        assert counted == expect, names

    first, last = runs[0][1], runs[2][1]
    assert re.search(r'\[info\] .*controller "%s" answered 503'
                     % re.escape(first.addr), runs[0][2].log_text())
    assert re.search(r'\[error\] .*controller "%s" sent a reply over 65536 '
                     r'bytes' % re.escape(last.addr), runs[2][2].log_text())
    assert re.search(r'\[error\] .*controller "%s" sent no reply within '
                     r'5000 ms' % re.escape(last.addr), runs[2][2].log_text())


def test_reply_in_pieces_is_read_whole(nginx, controllers, certs):
    """A reply whose headers and body arrive apart (two TLS records, two
    writes, or a body more than a second after its headers) is gathered
    and applied, and the connection is kept."""
    good = reply(200, settings(level="metadata", sampling="40"),
                 body=b"x" * 3000)
    head = good.index(b"\r\n\r\n") + 4

    runs = []
    for tls, gap in [(True, 0.05), (False, 0.05), (False, 1.5)]:
        ctl = controllers(tls=certs) if tls else controllers()
        ctl.push(Reply([good[:head], good[head:]], gap=gap))
        endpoint = "https://localhost:%d" % ctl.port if tls else ctl.addr
        proc = nginx(main=certs.env_directive,
                     http=HTTP % dict(stats="0", extra=""), CTL=endpoint)
        runs.append((tls, gap, ctl, proc))

    for tls, gap, ctl, proc in runs:
        h1, h2 = ctl.nth_heartbeat(1), ctl.nth_heartbeat(2)
        assert h1.tls == tls
        assert level(h2) == "metadata", (tls, gap)
        assert h2.conn == h1.conn, (tls, gap)
        assert "Sampling rate changed to 40" in proc.log_text()
