"""A bypass pattern from the controller cannot stall the event loop: a
match that backtracks without end gives up at its limit, counts as no
match, and is logged at most once a second."""

import json
import threading
import time

from peers import AUTH_LOCATION, reply

HTTP = """
    ext_stats_server @@CTL@@;
    ext_heartbeat_period 5s;
    ext_stats_period 0;
    upstream authz { server @@A@@; keepalive 4; }
    server {
        listen 127.0.0.1:@@PORT@@;
        """ + AUTH_LOCATION + """
        location / {
            ext_auth_request /auth;
            proxy_pass http://127.0.0.1:@@PORT2@@;
        }
        location /ok { return 200 ok; }
    }
    server {
        listen 127.0.0.1:@@PORT2@@;
        location / { return 200 "served\\n"; }
    }
"""

# each backtracks exponentially on an input that almost matches
POLICY = json.dumps({"Policies": [
    {"Type": "urlbypass", "Version": "1", "Patterns": ["^/(a+)+$"]},
    {"Type": "headerbypass", "Version": "1",
     "Patterns": [{"User-Agent": "^(a|aa)+$"}]},
]})
EVIL_URI = "/" + "a" * 27 + "b"
EVIL_AGENT = "a" * 4096 + "b"
SECONDS = 3.0


def test_backtracking_patterns_leave_the_worker_responsive(
        nginx, controller, authorizer):
    """Four clients send what makes the two patterns backtrack; an
    unrelated request on the same worker is still answered at once (before
    the limits: a median of 1.8 s), and the hostile requests themselves are
    authorized as usual, since a match that gave up is no match."""
    controller.push(reply(200, body=POLICY))
    n = nginx(http=HTTP, CTL=controller.addr, A=authorizer.addr)
    controller.nth_heartbeat(2)           # the policy is in force
    assert n.request("GET", "/a-b").status == 200

    stop = time.monotonic() + SECONDS
    statuses = []

    def hostile(i):
        while time.monotonic() < stop:
            headers = [("User-Agent", EVIL_AGENT)] if i % 2 else []
            uri = EVIL_URI if i % 2 == 0 else "/x"
            statuses.append(n.request("GET", uri, headers=headers,
                                      timeout=10).status)

    threads = [threading.Thread(target=hostile, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    slowest = 0.0
    while time.monotonic() < stop:
        began = time.monotonic()
        assert n.request("GET", "/ok").status == 200
        slowest = max(slowest, time.monotonic() - began)
        time.sleep(0.02)
    for t in threads:
        t.join()

    assert statuses and set(statuses) == {200}
    assert slowest < 0.25, "an unrelated request waited %.2f s" % slowest
    # both kinds were authorized: a limited match bypasses nothing
    asked = {r.header("X-Req-Uri") for r in authorizer.auth_requests()}
    assert {EVIL_URI, "/x"} <= asked

    lines = n.wait_log(r"bypass pattern \"\^(/\(a\+\)\+|\(a\|aa\)\+)\$\" "
                       r"gave up at its match limit")
    assert lines
    said = [l for l in n.log_text().splitlines()
            if "gave up at its match limit" in l]
    assert len(said) <= 2 * (SECONDS + 2), len(said)
