"""Acknowledged delivery: a record counts as sent only once its collector
answered it 2xx; every other record is counted as failed and each cause is
logged at most once a second, with a count.  Records queued when a worker
shuts down (quit or reload) are still sent, or counted in one line."""

import os
import re
import signal
import threading
import time

import pytest

from peers import OK, Reply, merged, reply

STATS = """
    ext_stats_server @@CTL@@;
    ext_stats_period 5s;
    ext_heartbeat_period 0;
"""

MIRRORED = """
    server {
        listen 127.0.0.1:@@PORT@@;
        location / { ext_auth_log_server @@C@@; return 200 ok; }
    }
"""

# the per-record lines of the old sender
OLD_LINES = (r"failed to init peer|thread_handler: send failed|"
             r"thread_handler exiting|queue overflow")

NOT_SENT = re.compile(r"\[warn\].* (\d+) records not sent at exit")


def line(c, cause):
    """The error-log line of one cause for collector c (its endpoint is
    written as configured, with or without a scheme)."""
    return (r'collector "(?:https?://)?%s" %s'
            % (re.escape(c.addr), CAUSES[cause]))


CAUSES = {
    "answered": r"answered 503: \d+ records not delivered",
    "closed": r"closed the connection: \d+ records not delivered",
    "not_http": r"sent a reply that is not HTTP: \d+ records not delivered",
    "down": r"is down \(.*\), next try in \d+ ms",
    "dropped": r"is down: \d+ records dropped",
}


def uri(req):
    return merged(req)[0]["request"]["uri"]


def not_sent_at_exit(n) -> int:
    return sum(int(m) for m in NOT_SENT.findall(n.log_text()))


# name: (collector options, endpoint scheme, records acknowledged,
#        causes of which one must be logged)
FAULTS = {
    "answers-503": (dict(responder=lambda req: reply(503)), "", False,
                    ["answered"]),
    # a connection that fails before any reply also marks the collector down
    "tls-given-as-http": (dict(tls="certs"), "http://", False,
                          ["closed", "not_http", "down"]),
    "resets-mid-record": (dict(mode="reset_mid_request"), "", False,
                          ["closed", "down"]),
    "healthy": ({}, "", True, []),
}

RECORDS = 30


@pytest.mark.parametrize("fault", sorted(FAULTS))
def test_only_answered_records_count_as_sent(nginx, collector, controller,
                                             certs, fault):
    """30 records over about a second: the client is served at once, the
    report counts each record exactly once, as sent (answered 2xx) or as
    failed, and a fault is logged per cause at most about once a second."""
    options, scheme, acked, causes = FAULTS[fault]
    if options.get("tls"):
        options = dict(options, tls=certs)
    c = collector(**options)
    n = nginx(http=STATS + MIRRORED, CTL=controller.addr,
              C=scheme + c.addr)

    for i in range(RECORDS):
        began = time.monotonic()
        r = n.request("GET", "/?%d" % i)
        assert r.status == 200 and time.monotonic() - began < 1.0
        time.sleep(0.03)

    sent = RECORDS if acked else 0
    total = controller.counters_until({"logs_sent": RECORDS,
                                       "msg_sent": sent,
                                       "logs_send_fail": RECORDS - sent})
    # the report's own exchange with the controller counts in the next one
    reports = len(controller.reports())
    assert sent <= total.get("msg_sent", 0) <= sent + reports - 1, total
    assert (total.get("logs_send_fail", 0),
            total.get("task_post_failed", 0)) == (RECORDS - sent, 0), total
    assert total["logs_sent"] == RECORDS

    log = n.log_text()
    if acked:
        assert sorted(uri(r) for r in c.requests) == \
            sorted("/?%d" % i for i in range(RECORDS))
        assert not re.search(r'collector "', log)
    else:
        assert any(re.search(line(c, cause), log) for cause in causes), \
            "none of %s logged" % causes
        for cause in CAUSES:
            count = len(re.findall(line(c, cause), log))
            assert count <= 3, "%d %r lines" % (count, cause)
    assert not re.search(OLD_LINES, log)


def worker_age(pid) -> float:
    """Seconds since the process started."""
    with open("/proc/%d/stat" % pid) as f:
        started = int(f.read().rpartition(")")[2].split()[19])
    with open("/proc/uptime") as f:
        uptime = float(f.read().split()[0])
    return uptime - started / os.sysconf("SC_CLK_TCK")


def test_graceful_quit_sends_queued_records(nginx, collector):
    """A slow collector (50 ms a reply, small receive buffer) still has
    most of 40 records to read when nginx is told to quit: they are sent
    within the shutdown bound, or counted in the exit line.  The quit comes
    shortly before the worker's first 5 s tick, which would otherwise let
    an exiting worker leave at once."""
    c = collector(responder=lambda req: Reply(OK, delay=0.05), rcvbuf=4096)
    n = nginx(http=MIRRORED, C=c.addr)
    time.sleep(max(0.0, 4.2 - worker_age(n.worker_pids()[0])))
    began = time.monotonic()
    for i in range(40):
        assert n.request("GET", "/?%d" % i).status == 200
    assert time.monotonic() - began < 2.0       # not waiting for the replies

    n.proc.send_signal(signal.SIGQUIT)
    deadline = time.monotonic() + 5
    while len(c.requests) < 40 and n.proc.poll() is None \
            and time.monotonic() < deadline:
        time.sleep(0.05)
    in_time = len(c.requests)
    n.proc.wait(10)

    received = [uri(r) for r in c.requests]
    assert len(set(received)) == len(received)
    assert in_time + not_sent_at_exit(n) == 40, \
        (in_time, len(received), not_sent_at_exit(n))
    assert len(received) == in_time
    assert not re.search(OLD_LINES, n.log_text())


def hup(n, timeout=5.0):
    """SIGHUP; returns once a new worker runs, without waiting for the old
    ones to leave."""
    old = set(n.worker_pids())
    n.proc.send_signal(signal.SIGHUP)
    deadline = time.monotonic() + timeout
    while not set(n.worker_pids()) - old:
        assert time.monotonic() < deadline, "no new worker after SIGHUP"
        time.sleep(0.02)


def test_reloads_under_load_lose_nothing_uncounted(nginx, collector):
    """Three clients for about 4 s while nginx reloads 5 times: every
    answered request's record reaches the collector exactly once, or is
    counted in an exit line."""
    c = collector()
    n = nginx(http=MIRRORED, C=c.addr)
    answered, failed = [], []
    stop = threading.Event()

    def client(t):
        i = 0
        while not stop.is_set():
            path = "/?t%d-%d" % (t, i)
            i += 1
            try:
                status = n.request("GET", path).status
            except Exception as e:          # noqa: BLE001, counted below
                failed.append("%s: %r" % (path, e))
                continue
            (answered if status == 200 else failed).append(path)

    clients = [threading.Thread(target=client, args=(t,), daemon=True)
               for t in range(3)]
    for t in clients:
        t.start()
    for _ in range(5):
        time.sleep(0.6)
        hup(n)
    time.sleep(0.6)
    stop.set()
    for t in clients:
        t.join(5)

    # old workers leave within the shutdown bound and their pending tick
    deadline = time.monotonic() + 12
    while len(n.worker_pids()) > 1:
        assert time.monotonic() < deadline, "old workers still running"
        time.sleep(0.1)
    deadline = time.monotonic() + 5
    while len(c.requests) + not_sent_at_exit(n) < len(answered) \
            and time.monotonic() < deadline:
        time.sleep(0.1)

    assert failed == []
    received = [uri(r) for r in c.requests]
    assert len(set(received)) == len(received), "duplicate records"
    assert set(received) <= set(answered)
    assert len(received) + not_sent_at_exit(n) == len(answered), \
        (len(received), not_sent_at_exit(n), len(answered))
    assert not re.search(OLD_LINES, n.log_text())
