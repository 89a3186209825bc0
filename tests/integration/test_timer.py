"""The monitoring timer of each worker: 5-second ticks, the two periods
counted in ticks, no timer without a master, one report and heartbeat per
worker, and a graceful shutdown or reload that does not wait for the tick
(it sends only each worker's last report).

The instances run side by side so that the test takes the time of the
slowest one (four ticks) rather than the sum.
"""

import threading
import time

import pytest

from peers import HEARTBEAT_TARGET, strict_json

TICK = 5.0
# an idle worker leaves this soon after a quit or reload, tick or not
QUICK = 1.5

HTTP = """
    ext_stats_server @@CTL@@;
    ext_stats_period %(stats)s;
    ext_heartbeat_period %(hb)s;
    server { listen 127.0.0.1:@@PORT@@; }
"""

NO_MASTER = """
    ext_stats_server @@CTL@@;
    ext_stats_period 5s;
    ext_heartbeat_period 5s;
    server { listen 127.0.0.1:@@PORT@@; }
"""


def is_hb(r):
    return r.target == HEARTBEAT_TARGET


def fresh_heartbeats(ctl, n, after):
    """Waits for n heartbeats that arrived after the time `after`."""
    return ctl.wait_for(n, timeout=2 * TICK + 2,
                        where=lambda r: is_hb(r) and r.time > after)


def quit_idle(proc, ctl, workers):
    """Right after a tick, shuts down gracefully; returns (seconds it took,
    when it began)."""
    fresh_heartbeats(ctl, workers, time.monotonic())
    began = time.monotonic()
    return proc.quit(), began


def test_periods_workers_and_shutdown(nginx, controllers):
    seven, off, multi, single = (controllers() for _ in range(4))

    n7 = nginx(http=HTTP % dict(stats="7s", hb="5s"), CTL=seven.addr)
    n0 = nginx(http=HTTP % dict(stats="0", hb="5s"), CTL=off.addr)
    n2 = nginx(http=HTTP % dict(stats="5s", hb="5s"), CTL=multi.addr,
               workers=2)
    n1 = nginx(http=NO_MASTER, master=False, CTL=single.addr, workers=0)
    started = time.monotonic()

    # ext_stats_period 7s counts as two ticks: a report every 10 seconds
    # with a heartbeat on every tick; on a tick with both, the report
    # goes first
    seven.wait_for(2, timeout=5 * TICK, where=lambda r: not is_hb(r))
    r1, r2 = [r for r in seven.requests if not is_hb(r)][:2]
    hbs = [r for r in seven.requests if is_hb(r)]
    assert len([h for h in hbs if h.time < r1.time]) == 1
    assert len([h for h in hbs if r1.time < h.time < r2.time]) == 2

    # 0 turns the report off, the heartbeats go on
    assert len(off.heartbeats()) >= 3
    assert off.reports() == []

    # two workers: each keeps its own connection, on which a report and a
    # heartbeat alternate, one of each per tick
    pids = n2.worker_pids()
    by_conn = {}
    for r in multi.requests:
        by_conn.setdefault(r.conn, []).append(r)
    assert len(by_conn) == 2
    seen = set()
    for conn, reqs in by_conn.items():
        kinds = ["H" if is_hb(r) else "S" for r in reqs]
        assert kinds[:6] == ["S", "H"] * 3, (conn, kinds)
        report_pids = {strict_json(r.body)["worker"]["pid"]
                       for r in reqs if not is_hb(r)}
        assert len(report_pids) == 1
        seen |= report_pids
    assert seen == set(pids)

    # without a master process no timer runs
    assert time.monotonic() - started > 3 * TICK
    assert single.requests == []
    assert n1.request("GET", "/").status == 404

    # neither a reload nor an idle worker's graceful shutdown waits for the
    # pending tick, and the tick that shutdown cancels posts no heartbeat
    old = n7.worker_pids()
    fresh_heartbeats(seven, 1, time.monotonic())
    began = time.monotonic()
    n7.reload()
    while set(old) & set(n7.worker_pids()):
        assert time.monotonic() - began < QUICK, "old worker still there"
        time.sleep(0.05)

    results = {}

    def stop(name, proc, ctl, workers):
        results[name] = quit_idle(proc, ctl, workers)

    threads = [threading.Thread(target=stop, args=a)
               for a in (("off", n0, off, 1), ("multi", n2, multi, 2))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()

    # what goes at a graceful exit is each worker's last report, at once
    for name, ctl, reports in (("off", off, 0), ("multi", multi, 2)):
        took, began = results[name]
        assert took < QUICK, (name, took)
        late = [r for r in ctl.requests if r.time > began]
        assert [is_hb(r) for r in late] == [False] * reports, name
