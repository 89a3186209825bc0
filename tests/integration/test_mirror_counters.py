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
        location /unknown { ext_auth_log_server no-such-host.invalid:80;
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
              CLOSING=closing.addr, DEAD=free_port(), max_queue=1)

    assert n.request("GET", "/ok").status == 200
    assert n.request("GET", "/plain").status == 200
    ok.wait_for(1)
    for i in range(3):
        assert n.request("GET", "/closing").status == 200
        closing.wait_for(i + 1)

    # a collector that is not there, then one whose name does not resolve
    assert n.request("GET", "/dead").status == 200
    time.sleep(1.3)
    assert n.request("GET", "/unknown").status == 200
    time.sleep(1.3)

    # with the single sender thread pausing on a dead collector, a queue of
    # one overflows and starts a backoff window
    for _ in range(4):
        assert n.request("GET", "/dead").status == 200
    n.wait_log(r'thread pool "ext_access_log_thread_pool" queue overflow')
    assert n.request("GET", "/ok").status == 200

    total = counters_until(controller, {
        "msg_sent": 4, "socket_connected": 4, "logs_sent": 8,
        "socket_connect_fail": 1, "host_res_fail": 1,
        "transport_init_failed": 2, "logs_send_fail": 2,
        "task_post_failed": 1, "log_skipped_in_backoff": 1,
        # the closing collector's connections are found dead and reopened
        "msg_send_failed": 2})

    # /plain has no collector and is not mirrored
    assert total["hdr_filter_hit"] == total["logs_sent"]
