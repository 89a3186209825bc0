"""The exchange with the controller as an ordinary HTTP/1.1 server may
hold it: a connection closed after each reply, framing headers in any
letter case, replies that fail or never end, and the last report of a
worker that exits."""

import json
import re

import pytest

from harness import until
from peers import HEARTBEAT_TARGET, TICK_WAIT, Reply, reply, strict_json

HTTP = """
    ext_stats_server @@CTL@@;
    ext_heartbeat_period %(hb)s;
    ext_stats_period %(stats)s;
    server {
        listen 127.0.0.1:@@PORT@@;
        location = /s { ext_status; }
        location / { %(loc)s return 200 "ok\\n"; }
    }
"""


def conf(hb="5s", stats="5s", loc=""):
    return HTTP % dict(hb=hb, stats=stats, loc=loc)


def level(req):
    return req.header("X-Qv-Sensor-Logging-Level")


def exchanges(proc):
    """heartbeats_total and reports_total of the status page."""
    r = proc.request("GET", "/s")
    assert r.status == 200
    counters = strict_json(r.body)["counters"]
    return counters["heartbeats_total"], counters["reports_total"]


def summed(ctl, key):
    return sum(strict_json(r.body)["access"].get(key, 0)
               for r in ctl.reports())


@pytest.mark.parametrize("close_header", [False, True],
                         ids=["clean close", "Connection: close"])
def test_controller_closes_after_each_reply(nginx, controller, close_header):
    """The report and the heartbeat of a tick go back to back; a controller
    that shuts its side after every reply (and throws away what comes
    after) still gets both, every time, and the mode of its reply is
    applied; nothing counts as failed."""
    head = [("Connection", "close")] if close_header else []
    controller.heartbeat_reply = Reply(
        reply(200, head + [("X-Qv-Logging-Level", "metadata")]), close=True,
        linger=1.0)
    controller.report_reply = Reply(reply(200, head), close=True, linger=1.0)
    n = nginx(http=conf(), CTL=controller.addr)

    hbs = [controller.nth_heartbeat(i) for i in (1, 2, 3)]
    reports = controller.wait_reports(3)
    assert level(hbs[0]) == "default"
    assert level(hbs[1]) == level(hbs[2]) == "metadata"
    # each exchange on a connection of its own
    conns = [r.conn for r in hbs + reports[:3]]
    assert len(set(conns)) == len(conns)

    hb, rep = exchanges(n)
    assert hb["failed"] == 0 and hb["sent"] >= 3, hb
    assert rep["failed"] == 0 and rep["sent"] >= 3, rep
    assert "Logging mode changed to metadata" in n.log_text()
    assert "closed the connection without a reply" not in n.log_text()


def bad_answers():
    """Answers that are not a complete 2xx reply, with the line each
    leaves."""
    return {
        "no reply": (None, r"sent no reply within 5000 ms"),
        "not HTTP": (b"SSH-2.0-OpenSSH_9.2\r\n\r\n",
                     r"sent a reply that is not HTTP"),
        "over 64 KiB": (reply(200, body=b"x" * 70000),
                        r"sent a reply over 65536 bytes"),
        "after 5 s": (Reply(reply(200), delay=5.5),
                      r"sent no reply within 5000 ms"),
    }


@pytest.mark.parametrize("case", list(bad_answers()))
def test_failed_exchanges_count_as_failed(nginx, controller, case):
    """The first report and the first heartbeat get a bad answer, the
    later ones a good one: the status page counts one of each failed, and
    so do the report's counters (stats_send_fail, cfg_sync_send_fail)."""
    answer, line = bad_answers()[case]
    controller.push(answer, to="report")
    controller.push(answer)
    n = nginx(http=conf(), CTL=controller.addr)

    # the second tick's exchanges are answered
    controller.nth_heartbeat(2)
    controller.wait_reports(2)

    def counted():
        hb, rep = exchanges(n)
        return (hb, rep) if hb["sent"] and rep["sent"] else None

    hb, rep = until(counted, TICK_WAIT)
    assert hb["failed"] == 1, (case, hb)
    assert rep["failed"] == 1, (case, rep)

    # a later report carries the counts of the failed exchanges
    controller.wait_reports(3)
    until(lambda: summed(controller, "stats_send_fail") == 1, TICK_WAIT)
    assert summed(controller, "cfg_sync_send_fail") == 1
    assert re.search(r'\[error\] .*controller "%s" %s'
                     % (re.escape(controller.addr), line), n.log_text())


POLICY = json.dumps({"Policies": [
    {"Type": "urlbypass", "Version": "v3", "Patterns": ["^/skip"]}]})


def framed(kind):
    """A heartbeat reply carrying the metadata mode and POLICY, its
    framing headers written as `kind` says; the body comes apart from
    the head."""
    body = POLICY.encode()
    mode = "X-Qv-Logging-Level: metadata\r\n"
    if kind == "chunked":
        head = ("HTTP/1.1 200 OK\r\n" + mode
                + "transfer-encoding: chunked\r\n\r\n").encode()
        body = b"%x\r\n%s\r\n0\r\n\r\n" % (len(body), body)
    else:
        name = {"lower": "content-length", "upper": "CONTENT-LENGTH"}[kind]
        head = ("HTTP/1.1 200 OK\r\n" + mode + "%s: %d\r\n\r\n"
                % (name, len(body))).encode()
    return Reply([head, body], gap=0.3)


@pytest.mark.parametrize("kind", ["lower", "upper", "chunked"])
def test_reply_framing_in_any_letter_case(nginx, controller, kind):
    """Content-Length and Transfer-Encoding are read in any letter case: the
    whole reply is read and the connection kept.  A length's body carries
    the policy; a chunked body is not read for one, and the log says so."""
    controller.push(framed(kind))
    n = nginx(http=conf(stats="0"), CTL=controller.addr)

    h1, h2, h3 = [controller.nth_heartbeat(i) for i in (1, 2, 3)]
    assert level(h2) == "metadata", kind
    # the rest of the reply was not taken for the end of the connection
    assert h1.conn == h2.conn == h3.conn, kind

    settings = strict_json(n.request("GET", "/s").body)["settings"]
    log = n.log_text()
    if kind == "chunked":
        assert settings["policies"]["url"] is None
        assert re.search(r'\[warn\] .*controller "%s" sent a chunked body: '
                         r'its policy is ignored, send it with a '
                         r'Content-Length' % re.escape(controller.addr), log)
        assert log.count("sent a chunked body") == 1
    else:
        assert settings["policies"]["url"] == "v3", kind
        assert "sent a chunked body" not in log
    hb, _ = exchanges(n)
    assert hb["failed"] == 0, hb


def endless(kind):
    """A reply that starts and never ends: a body a byte at a time, or
    chunks without the last one."""
    def drip():
        yield b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n"
        while True:
            yield b"x"

    def chunks():
        yield b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
        while True:
            yield b"1\r\nx\r\n"

    return Reply(drip() if kind == "drip" else chunks(), gap=0.2)


@pytest.mark.parametrize("kind", ["drip", "chunked"])
def test_reply_that_never_ends(nginx, controller, kind):
    """A reply that keeps coming is cut 5 s after the request went out,
    counted failed and logged; the next heartbeat goes on a new
    connection."""
    controller.push(endless(kind))
    n = nginx(http=conf(stats="0"), CTL=controller.addr)

    h1 = controller.nth_heartbeat(1)
    h2 = controller.nth_heartbeat(2)
    assert h2.conn != h1.conn
    # the next tick came on time: the exchange did not hold it up
    assert h2.time - h1.time < 7.0
    hb, _ = exchanges(n)
    assert hb["failed"] == 1, hb
    assert re.search(r'\[error\] .*controller "%s" sent no whole reply '
                     r'within 5000 ms \([0-9]+ bytes came\): discarded'
                     % re.escape(controller.addr), n.log_text())


def test_last_report_at_reload_and_quit(nginx, controller, collector):
    """With a period no worker reaches, only the reports sent when workers
    exit carry the counts: summed, they equal the responses served before
    a reload and before a quit."""
    c = collector()
    n = nginx(http=conf(hb="0", stats="60s",
                        loc="ext_auth_log_server @@C@@;"),
              CTL=controller.addr, C=c.addr, workers=2)

    for _ in range(7):
        assert n.request("GET", "/a").status == 200
    c.wait_for(7)
    n.wait_exited(n.reload())
    for _ in range(5):
        assert n.request("GET", "/b").status == 200
    c.wait_for(12)
    took = n.quit()

    assert took < 5.0
    assert controller.reports(), "no report at exit"
    assert summed(controller, "logs_sent") == 12
    assert all(r.target != HEARTBEAT_TARGET for r in controller.requests)
