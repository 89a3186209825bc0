"""Delivery to collectors that do what HTTP/1.1 allows: close after each
reply (saying so or not, or with a lingering close), close after some
answers with more read, answer slowly, drip-feed a reply or never end it,
stall.  Each run ends with the status page's counts adding up: every
record decided is acknowledged, failed, dropped by a cause, or in flight.
"""

import json
import re
import threading
import time

import pytest

from peers import Reply, reply
from peers import load

HTTP = """
    %(http)s
    server {
        listen 127.0.0.1:@@PORT@@;
        location / { ext_auth_log_server @@C@@; return 200 ok; }
        location = /s { ext_status; }
    }
"""

RECORD_ID = re.compile(rb'"X-Request-Id":"([^"]+)"')


def conf(http=""):
    return HTTP % dict(http=http)


def counters(n) -> dict:
    r = n.request("GET", "/s")
    assert r.status == 200
    return json.loads(r.body)["counters"]


def settled(n, timeout=30.0) -> dict:
    """Waits until no record is in flight and checks that the counts add
    up; returns the counters."""
    deadline = time.monotonic() + timeout
    while True:
        c = counters(n)
        if c["records_in_flight"] == 0:
            break
        assert time.monotonic() < deadline, "still in flight: %r" % c
        time.sleep(0.1)
    dropped = sum(c["records_dropped_total"].values())
    assert c["records_decided_total"] == (
        c["records_acknowledged_total"] + c["records_failed_total"]
        + dropped + c["records_in_flight"]), c
    return c


def ids(peer) -> list:
    """The record id of each request the collector took, in order."""
    return [RECORD_ID.search(r.body).group(1) for r in peer.requests]


def burst(n, requests, connections=8):
    [out] = load.run([dict(port=n.port, paths=["/r"],
                           connections=connections)],
                     requests=requests, seconds=20)
    assert out["errors"] == 0 and out["statuses"] == {"200": out["done"]}
    return out["done"]


def closing_reply(req):
    return Reply(reply(200, [("Connection", "close")]), close=True)


# how a collector ends each connection after its reply
CLOSES = {
    # says so, then closes with the pipelined records unread (a reset)
    "connection-close": dict(responder=closing_reply),
    # closes without a word
    "silent-close": dict(mode="close_after_each"),
    # shuts its side down and reads (and drops) what still comes
    "lingering-close": dict(mode="drain_after_each"),
}

BURST = 300


@pytest.mark.parametrize("kind", sorted(CLOSES))
def test_collector_that_closes_after_each_reply(nginx, collector, kind):
    """Every record reaches it once: the records behind a reply that ends
    the connection go again on a new one, the collector is not taken as
    down, and no record is written over and over."""
    c = collector(**CLOSES[kind])
    n = nginx(http=conf(), C=c.addr)
    served = burst(n, BURST)
    cnt = settled(n)
    # (the load client may have had a few more requests under way)
    served = cnt["records_decided_total"]
    assert served >= BURST
    assert cnt["records_acknowledged_total"] == served, cnt
    assert cnt["records_failed_total"] == 0
    assert sum(cnt["records_dropped_total"].values()) == 0
    assert cnt["records_sent_total"] <= 1.1 * served, cnt
    got = ids(c)
    assert len(set(got)) == served and len(got) == served
    assert not re.search(r"is down|not delivered", n.log_text())


@pytest.mark.parametrize("after", [1, 20])
def test_collector_that_closes_with_records_read(nginx, collector, after):
    """A collector that takes what it read and answers only part of it
    before closing gets the rest again: each record arrives at least once,
    a duplicate has the same X-Request-Id and bytes as its first copy, and
    no connection carries more than one window of them."""
    c = collector(close_after=after)
    n = nginx(http=conf(), C=c.addr)
    burst(n, BURST)
    cnt = settled(n)
    served = cnt["records_decided_total"]
    assert cnt["records_acknowledged_total"] == served >= BURST, cnt
    first = {}
    for req in c.requests:
        rid = RECORD_ID.search(req.body).group(1)
        assert first.setdefault(rid, req.body) == req.body
    assert len(first) == served
    extra = len(c.requests) - served
    conns = len({r.conn for r in c.requests})
    if after == 1:
        assert extra == 0
    assert extra <= 64 * conns


SLOW = 1.5


@pytest.mark.parametrize("late", ["once", "always"])
def test_slow_answer_is_not_a_dead_collector(nginx, collector, late):
    """One answer later than ext_collector_timeout: the records go again on
    a new connection, the collector stays up and nothing behind is
    dropped.  A record late again is counted failed, once."""
    seen = {}
    lock = threading.Lock()

    def responder(req):
        rid = RECORD_ID.search(req.body).group(1)
        with lock:
            k = seen[rid] = seen.get(rid, 0) + 1
        if b'"/slow"' in req.body and (late == "always" or k == 1):
            return Reply(reply(200), delay=SLOW)
        return reply(200)

    c = collector(responder=responder)
    n = nginx(http=conf("ext_collector_timeout 1s;"), C=c.addr)
    for path in ["/a", "/b", "/slow", "/c", "/d"]:
        assert n.request("GET", path).status == 200
    cnt = settled(n, timeout=15)
    n.wait_log(r'\[warn\].*collector "%s" did not answer within 1 s: \d+ '
               r'records go again' % re.escape(c.addr))
    if late == "once":
        assert cnt["records_acknowledged_total"] == 5, cnt
        assert cnt["records_failed_total"] == 0
    else:
        assert cnt["records_acknowledged_total"] == 4, cnt
        assert cnt["records_failed_total"] == 1
        n.wait_log(r'\[error\].*collector "%s" did not answer within 1 s: '
                   r'1 records not delivered' % re.escape(c.addr))
    assert cnt["records_dropped_total"]["down"] == 0


def test_collector_timeout_lets_a_slow_collector_answer(nginx, collector):
    c = collector(responder=lambda req: Reply(reply(200), delay=5.5))
    n = nginx(http=conf("ext_collector_timeout 10s;"), C=c.addr)
    assert n.request("GET", "/a").status == 200
    cnt = settled(n, timeout=15)
    assert cnt["records_acknowledged_total"] == 1, cnt
    assert not re.search(r"did not answer", n.log_text())


def drip(req=None):
    """A status line, then a header byte every 0.1 s, for ever."""
    def pieces():
        yield b"HTTP/1.1 200 OK\r\n"
        while True:
            yield b"X"
    return Reply(pieces(), gap=0.1)


def endless_chunks(req=None):
    def pieces():
        yield b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
        while True:
            yield b"1\r\na\r\n"
    return Reply(pieces(), gap=0.1)


@pytest.mark.parametrize("answer", [drip, endless_chunks])
def test_reply_that_never_ends_fails(nginx, collector, answer):
    """A reply is bounded as a whole, however its bytes trickle in: the
    record fails, is logged, and later records are delivered."""
    def responder(req):
        return answer() if b'"/never"' in req.body else reply(200)

    c = collector(responder=responder)
    n = nginx(http=conf("ext_collector_timeout 1s;"), C=c.addr)
    for path in ["/a", "/b"]:
        assert n.request("GET", path).status == 200
    c.wait_for(2)
    assert n.request("GET", "/never").status == 200
    n.wait_log(r'\[error\].*collector "%s" did not answer within 1 s: 1 '
               r'records not delivered' % re.escape(c.addr), timeout=10)
    time.sleep(1.2)                 # past the pause after a dead connection
    for path in ["/c", "/d", "/e"]:
        assert n.request("GET", path).status == 200
    cnt = settled(n, timeout=15)
    assert cnt["records_acknowledged_total"] == 5, cnt
    assert cnt["records_failed_total"] == 1


@pytest.mark.parametrize("value,error", [
    ("0", "must be more than 0"),
    ("2h", "must be more than 0 and at most 1h"),
    ("soon", "invalid value"),
])
def test_collector_timeout_is_checked(nginx_check, value, error):
    ok, out = nginx_check(http="ext_collector_timeout %s;" % value)
    assert not ok and error in out and "ext_collector_timeout" in out


def test_no_backoff_duration_opens_no_window(nginx, collector):
    """Without ext_initial_backoff_duration a collector that stalls drops
    the records that do not fit as queue_full; no request is skipped as
    backoff, and every request is served."""
    c = collector(mode="never_read", rcvbuf=4096)
    n = nginx(http=conf("ext_queue_size 64k;"), C=c.addr)
    assert burst(n, 2000) >= 2000
    cnt = counters(n)
    assert cnt["mirror_skipped_total"]["backoff"] == 0, cnt
    assert cnt["records_dropped_total"]["backoff"] == 0, cnt
    assert cnt["records_dropped_total"]["queue_full"] > 0, cnt
    c.mode = "normal"
    settled(n)


def test_counts_add_up_after_faults_and_a_reload(nginx, collector):
    """Down, refused, closed, stalled, then a reload with records queued:
    decided = acknowledged + failed + dropped + in flight, and the exit
    line (at error, the default level) counts only records not answered.
    The removed collector's row leaves the status page."""
    dead = collector(mode="refuse")
    c = collector(responder=lambda req: reply(503) if b'"/bad"' in req.body
                  else reply(200))
    n = nginx(http="""
        server {
            listen 127.0.0.1:@@PORT@@;
            location /dead { ext_auth_log_server @@D@@; return 200; }
            location / { ext_auth_log_server @@C@@; return 200; }
            location = /s { ext_status; }
        }""", C=c.addr, D=dead.addr)
    for path in ["/dead"] * 5 + ["/bad"] * 3 + ["/ok"] * 20:
        assert n.request("GET", path).status == 200
    before = settled(n)
    assert before["records_failed_total"] >= 3
    assert before["records_dropped_total"]["down"] >= 1
    assert {r["endpoint"] for r in json.loads(
        n.request("GET", "/s").body)["collectors"]} == {c.addr, dead.addr}

    c.mode = "never_read"
    for _ in range(20):
        assert n.request("GET", "/ok").status == 200
    old = n.worker_pids()
    n.wait_exited(n.reload(http="""
        server {
            listen 127.0.0.1:@@PORT@@;
            location / { ext_auth_log_server @@C@@; return 200; }
            location = /s { ext_status; }
        }"""))
    assert old
    m = n.wait_log(r"\[error\].* (\d+) records not sent at exit")
    after = settled(n)
    assert after["records_dropped_total"]["shutdown"] == int(m.group(1))
    assert after["records_decided_total"] == before["records_decided_total"] \
        + 20
    doc = json.loads(n.request("GET", "/s").body)
    assert [r["endpoint"] for r in doc["collectors"]] == [c.addr]
