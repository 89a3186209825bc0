"""Mirrored load while the controller swaps the bypass policies: the sender
threads carry records while each heartbeat reply installs new URL and
header policies on the event loop.  Under scripts/sanitize.sh tsan this is
where a race between the two would show."""

import json
import threading
import time

from peers import merged, reply

HTTP = """
    ext_stats_server @@CTL@@;
    ext_heartbeat_period 5s;
    ext_stats_period 5s;
    server {
        listen 127.0.0.1:@@PORT@@;
        location / { ext_auth_log_server @@C@@; return 200 ok; }
    }
"""

SWAPS = 3               # heartbeats per worker, each with a new document
CLIENTS = 4
MAX_REQUESTS = 12000    # all clients together
MAX_SECONDS = 40
PAUSE = 0.005           # per client between requests


def document(version) -> bytes:
    """Version v bypasses /skip- (every version) and /vN- for N = v, and a
    header value that no request sends."""
    return json.dumps({"Policies": [
        {"Type": "urlbypass", "Version": str(version),
         "Patterns": ["^/skip-", "^/v%d-" % version]},
        {"Type": "headerbypass", "Version": str(version),
         "Patterns": [{"X-Never": "^v%d$" % version}]},
    ]}).encode()


def test_records_flow_while_policies_are_swapped(nginx, controller,
                                                 collector):
    c = collector()
    workers = 2
    controller.push(*[reply(200, body=document(v))
                      for v in range(1, workers * SWAPS + 1)])
    n = nginx(http=HTTP, CTL=controller.addr, C=c.addr, workers=workers)

    kept, skipped, failed = [], [], []
    lock = threading.Lock()
    stop = threading.Event()

    def client(t):
        i = 0
        while not stop.is_set():
            skip = i % 3 == 2
            path = "/%s-%d-%d" % ("skip" if skip else "keep", t, i)
            i += 1
            try:
                status = n.request("GET", path).status
            except Exception as e:          # noqa: BLE001, counted below
                status = repr(e)
            with lock:
                if status != 200:
                    failed.append("%s: %s" % (path, status))
                (skipped if skip else kept).append(path)
                if len(kept) + len(skipped) >= MAX_REQUESTS:
                    stop.set()
            time.sleep(PAUSE)

    threads = [threading.Thread(target=client, args=(t,), daemon=True)
               for t in range(CLIENTS)]
    for t in threads:
        t.start()
    deadline = time.monotonic() + MAX_SECONDS
    while not stop.is_set() and time.monotonic() < deadline \
            and len(controller.heartbeats()) < workers * SWAPS:
        time.sleep(0.1)
    stop.set()
    for t in threads:
        t.join(10)

    assert failed == [], failed[:5]
    assert len(controller.heartbeats()) >= workers * SWAPS, \
        "%d heartbeats" % len(controller.heartbeats())

    # no /keep request is ever bypassed: each arrives once, well-formed
    c.wait_for(len(kept), timeout=15, where=lambda r: b'"/keep-' in r.body)
    uris = [merged(r)[0]["request"]["uri"] for r in c.requests]
    got = [u for u in uris if u.startswith("/keep-")]
    assert sorted(got) == sorted(kept), "lost or repeated records"
    assert set(uris) - set(got) <= set(skipped)
    # the policies were in force for at least part of the load
    assert len(uris) - len(got) < len(skipped), "no request was bypassed"
