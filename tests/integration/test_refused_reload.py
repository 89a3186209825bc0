"""A configuration nginx refuses on reload changes nothing: the workers the
master starts afterwards (here a replacement for a killed one) mirror,
report and send heartbeats with the configuration that is still running."""

import re
import socket
import time

import pytest

import peers
from peers import TICK_WAIT

HTTP = """
    ext_stats_server @@CTL@@;
    ext_heartbeat_period 5s;
    ext_stats_period 5s;
    server {
        listen 127.0.0.1:@@PORT@@;
        location / { ext_auth_log_server @@C@@; return 200 "mirrored"; }
    }
"""

# each refused after tapwell's postconfiguration has run
REFUSALS = {
    "unknown-variable": lambda busy: dict(
        http=HTTP.replace('return 200 "mirrored"',
                          "return 200 $no_such_variable")),
    "listen-in-use": lambda busy: dict(
        http=HTTP + "server { listen 127.0.0.1:%d; }" % busy),
}


def uris(reqs):
    return [peers.merged(r)[0]["request"]["uri"] for r in reqs]


@pytest.mark.parametrize("refusal", sorted(REFUSALS))
def test_worker_started_after_refused_reload_works(nginx, collector,
                                                   controller, refusal):
    c = collector()
    busy = socket.socket()
    busy.bind(("127.0.0.1", 0))
    busy.listen(1)
    try:
        n = nginx(http=HTTP, C=c.addr, CTL=controller.addr)
        assert n.request("GET", "/?before").status == 200
        assert uris(c.wait_for(1)) == ["/?before"]

        fresh = n.reload_refused(**REFUSALS[refusal](busy.getsockname()[1]))
        assert re.search(r"\[emerg\]", fresh)
    finally:
        busy.close()

    n.kill_worker()
    for i in range(3):
        assert n.request("GET", "/?after%d" % i).body == b"mirrored"
    assert uris(c.wait_for(4)[1:]) == ["/?after0", "/?after1", "/?after2"]

    # the replacement's own heartbeat and report
    time.sleep(0.2)
    beats, reports = len(controller.heartbeats()), len(controller.reports())
    deadline = time.monotonic() + TICK_WAIT
    while (len(controller.heartbeats()) <= beats
           or len(controller.reports()) <= reports):
        assert time.monotonic() < deadline, "no heartbeat and report"
        time.sleep(0.05)

    assert n.request("GET", "/?last").status == 200
    assert uris(c.wait_for(5)[4:]) == ["/?last"]
    assert not re.search(r"exited on signal (?!9\b)", n.log_text())
