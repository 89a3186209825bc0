"""Collectors are isolated from each other and from production traffic: a
dead collector delays no other and starts no backoff window; a stalled one
holds at most ext_queue_size bytes of records and logs its drops at most
once a second."""

import re
import time

import pytest

from harness import free_port
from peers import AUTH_LOCATION, merged

BACKEND = """
    server {
        listen 127.0.0.1:@@PORT2@@;
        location / { return 200 "served\\n"; }
    }
"""

ISOLATED = """
    ext_stats_server @@CTL@@;
    ext_stats_period 5s;
    ext_heartbeat_period 0;
    ext_initial_backoff_duration 5000;
    upstream authz { server @@A@@; keepalive 4; }
    server {
        listen 127.0.0.1:@@PORT@@;
        """ + AUTH_LOCATION + """
        location /dead { ext_auth_log_server 127.0.0.1:@@DEAD@@;
                         return 200 ok; }
        location /ok { ext_auth_log_server @@C@@; return 200 ok; }
        location /p {
            ext_auth_request /auth;
            proxy_pass http://127.0.0.1:@@PORT2@@;
        }
    }
""" + BACKEND


def uri(req):
    return merged(req)[0]["request"]["uri"]


def test_dead_collector_delays_no_other(nginx, collector, controller,
                                        authorizer):
    """One sender thread, a collector where nothing listens and a healthy
    one, requests interleaved for about 2 s: each healthy record arrives
    within half a second, the dead collector's records are dropped and
    counted at once, no backoff window opens (the authorizer is asked
    every time) and "is down" is logged per failed attempt, not per
    record."""
    c = collector()
    dead = free_port()
    n = nginx(http=ISOLATED, CTL=controller.addr, A=authorizer.addr,
              C=c.addr, DEAD=dead)

    for i in range(8):
        assert n.request("GET", "/dead?%d" % i).status == 200
        assert n.request("GET", "/ok?%d" % i).status == 200
        c.wait_for(1, timeout=0.5, where=lambda r, i=i: uri(r) == "/ok?%d" % i)
        assert n.request("GET", "/p?%d" % i).status == 200
        assert len(authorizer.auth_requests()) == i + 1
        time.sleep(0.2)

    total = controller.counters_until({"logs_sent": 16, "msg_sent": 8,
                                       "logs_send_fail": 8})
    assert total.get("log_skipped_in_backoff", 0) == 0
    assert total.get("task_post_failed", 0) == 0
    auth = controller.counters("auth")
    assert auth.get("log_skipped_in_backoff", 0) == 0

    log = n.log_text()
    ep = r'collector "127\.0\.0\.1:%d"' % dead
    down = len(re.findall(ep + r" is down \(.*\), next try in \d+ ms", log))
    assert 1 <= down <= 3, down
    assert len(re.findall(ep + r" is down: \d+ records dropped", log)) <= 3
    assert "queue overflow" not in log
    assert "skipping logs due to backoff" not in log


def logged(n, regex, timeout) -> bool:
    try:
        n.wait_log(regex, timeout=timeout)
    except AssertionError:
        return False
    return True


def rss_kib(pid) -> int:
    with open("/proc/%d/status" % pid) as f:
        for row in f:
            if row.startswith("VmRSS:"):
                return int(row.split()[1])
    raise AssertionError("no VmRSS for %d" % pid)


STALLED = """
    ext_queue_size %s;
    server {
        listen 127.0.0.1:@@PORT@@;
        location / {
            ext_auth_log_server @@C@@;
            proxy_pass http://127.0.0.1:@@PORT2@@;
        }
    }
""" + BACKEND

FULL = r"\[error\].* ext_queue_size \(%d bytes\) is full: \d+ records dropped"

# nginx's own [info] line for each client that closes its connection (from
# 1.29 also for an idle keepalive one), which the test's client does after
# every request
CLIENT_CLOSED = re.compile(r"\[info\].* client (\S+ )?closed (keepalive )?"
                           r"connection")


@pytest.mark.no_sanitizer(
    reason="the runtime's shadow memory and allocator grow RSS")
def test_stalled_collector_holds_at_most_the_queue_size(nginx, collector):
    """1,000 records of 6 KB (4 KB bodies) for a collector that stopped
    reading: past what the socket buffers take, the worker keeps at most
    ext_queue_size (1 MiB) of them, so its RSS grows by the budget plus a
    few MiB, and it logs that the rest was dropped."""
    c = collector(mode="never_read", rcvbuf=4096)
    n = nginx(http=STALLED % "1m", C=c.addr)
    worker = n.worker_pids()[0]
    body = b"b" * 4096
    for _ in range(20):                 # pools and buffers in use once
        assert n.request("POST", "/", body=body).status == 200
    before = rss_kib(worker)

    for _ in range(1000):
        assert n.request("POST", "/", body=body).status == 200
    grown = rss_kib(worker) - before
    full = logged(n, FULL % (1 << 20), timeout=3)
    c.mode = "refuse"                   # lets the blocked sender go
    assert grown < (1 + 8) * 1024, "RSS grew by %d KiB" % grown
    assert full, "no ext_queue_size line"


def test_stalled_collector_does_not_flood_the_log(nginx, collector):
    """Without ext_initial_backoff_duration (no pause after a drop), 1,000
    records of 6 KB for a stalled collector with a small queue: the drops
    are logged once a second with counts, not once a record."""
    c = collector(mode="never_read", rcvbuf=4096)
    n = nginx(http=STALLED % "64k", C=c.addr)
    offset = len(n.log_text())
    began = time.monotonic()
    for _ in range(1000):
        assert n.request("POST", "/", body=b"b" * 4096).status == 200
    took = time.monotonic() - began
    full = logged(n, FULL % (64 << 10), timeout=2)
    time.sleep(1.1)                     # the last counted line
    lines = [line for line in n.log_text()[offset:].splitlines()
             if not CLIENT_CLOSED.search(line)]
    c.mode = "refuse"
    assert len(lines) < 20, "%d lines in %.1f s:\n%s" \
        % (len(lines), took, "\n".join(lines[:10]))
    assert full, "no ext_queue_size line"


@pytest.mark.no_sanitizer(
    reason="the runtime's shadow memory and allocator grow RSS")
def test_memory_stays_flat_with_a_healthy_collector(nginx, collector):
    """Records of 6 KB delivered one after another: once warm, the worker's
    RSS does not grow with their number. A leak grows every round by the
    same amount; allocator noise settles, so the smallest growth of three
    equal rounds of 1,500 records must be noise (a leak of 350 bytes a
    record would show in each)."""
    c = collector()
    n = nginx(http=STALLED % "16m", C=c.addr)
    worker = n.worker_pids()[0]
    body = b"b" * 4096
    sent = 0
    rss = []
    for count in (500, 1500, 1500, 1500):
        for _ in range(count):
            assert n.request("POST", "/", body=body).status == 200
        sent += count
        c.wait_for(sent, timeout=10)
        rss.append(rss_kib(worker))
    growth = [b - a for a, b in zip(rss[1:], rss[2:])]
    assert min(growth) < 512, "RSS grew by %s KiB a round" % growth
    assert rss[3] - rss[0] < 4096, "RSS grew by %d KiB" % (rss[3] - rss[0])
