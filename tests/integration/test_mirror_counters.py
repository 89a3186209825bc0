"""Delivery faults as the statistics report counts them."""

import time

from harness import free_port
from peers import HEARTBEAT_TARGET, strict_json

HTTP = """
    ext_stats_server @@CTL@@;
    ext_stats_period 5s;
    ext_heartbeat_period 0;
    ext_initial_backoff_duration 1000;
    server {
        listen 127.0.0.1:@@PORT@@;
        location /ok { ext_auth_log_server @@OK@@; return 200 ok; }
        location /closing { ext_auth_log_server @@CLOSING@@; return 200 ok; }
        location /dead { ext_auth_log_server 127.0.0.1:@@DEAD@@;
                         return 200 ok; }
        location /plain { return 200 ok; }
    }
"""


def counters_until(ctl, wanted, timeout=20):
    """Sums the access counters of the reports until every counter of
    `wanted` reached its value; returns the sums."""
    deadline = time.monotonic() + timeout
    while True:
        total = {}
        for r in ctl.requests:
            if r.target == HEARTBEAT_TARGET:
                continue
            for key, value in strict_json(r.body)["access"].items():
                total[key] = total.get(key, 0) + value
        if all(total.get(k, 0) >= v for k, v in wanted.items()):
            return total
        if time.monotonic() > deadline:
            raise AssertionError("counters %s not reached: %s"
                                 % (wanted, total))
        time.sleep(0.5)


def test_delivery_faults_are_counted(nginx, collector, controller):
    ok, closing = collector(), collector(mode="close_after_each")
    n = nginx(http=HTTP, CTL=controller.addr, OK=ok.addr,
              CLOSING=closing.addr, DEAD=free_port())

    assert n.request("GET", "/ok").status == 200
    assert n.request("GET", "/plain").status == 200
    ok.wait_for(1)
    for i in range(3):
        assert n.request("GET", "/closing").status == 200
        closing.wait_for(i + 1)

    # a collector that is not there
    assert n.request("GET", "/dead").status == 200
    time.sleep(1.3)

    # the dead collector is tried again once; the records that came while
    # it was tried are dropped with it, and no backoff window starts
    for _ in range(4):
        assert n.request("GET", "/dead").status == 200
    assert n.request("GET", "/ok").status == 200
    ok.wait_for(2)

    # the closing collector's connections are closed after each reply and
    # opened again for the next record
    total = counters_until(controller, {
        "msg_sent": 5, "socket_connected": 4, "logs_sent": 10,
        "socket_connect_fail": 2, "transport_init_failed": 2,
        "logs_send_fail": 5})

    assert total.get("task_post_failed", 0) == 0
    assert total.get("log_skipped_in_backoff", 0) == 0
    assert "queue overflow" not in n.log_text()
    # every record built is acknowledged or counted as failed
    assert total["logs_sent"] == total["msg_sent"] + total["logs_send_fail"]
    # /plain has no collector and is not mirrored
    assert total["hdr_filter_hit"] == total["logs_sent"]
