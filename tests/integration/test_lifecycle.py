"""Reloads under load: nginx with both modules (mirroring, the controller)
and nginx without them take the same load and the same 20 reloads at the
same time.  The modules add no failed request to those nginx itself
fails, no worker dies, and neither the master nor the workers gather file
descriptors or memory from one configuration to the next."""

import json
import re
import statistics
import threading
import time
from pathlib import Path

from harness.nginx import HTTP_PATHS, sanitizer
from peers import load, merged, reply

RELOADS = 20
WARM = 5                # reloads before the first measurement
PAUSE = 0.2             # load between two reloads

MIRRORED = """
    ext_stats_server @@CTL@@;
    ext_heartbeat_period 5s;
    ext_stats_period 5s;
    server {
        listen 127.0.0.1:@@PORT@@;
        location /m { ext_auth_log_server @@C@@; return 200 "mirrored"; }
        location /b {
            ext_auth_log_server @@C@@;
            proxy_pass http://127.0.0.1:@@PORT2@@;
        }
    }
    server {
        listen 127.0.0.1:@@PORT2@@;
        location / { return 200 "served"; }
    }
"""

# the same servers without the modules' directives, and nginx without them
PLAIN_MAIN = """
daemon off;
master_process on;
worker_processes 2;
pid @@DIR@@/nginx.pid;
error_log @@DIR@@/error.log info;
events { worker_connections 1024; }
"""
PLAIN_HTTP = HTTP_PATHS + """
    server {
        listen 127.0.0.1:@@PORT@@;
        location /m { return 200 "mirrored"; }
        location /b { proxy_pass http://127.0.0.1:@@PORT2@@; }
    }
    server {
        listen 127.0.0.1:@@PORT2@@;
        location / { return 200 "served"; }
    }
"""

PATHS = ["/m/%d" % i for i in range(5)] + ["/b"]


def rss_kib(pid) -> int:
    for row in Path("/proc/%d/status" % pid).read_text().splitlines():
        if row.startswith("VmRSS:"):
            return int(row.split()[1])
    raise AssertionError("no VmRSS for %d" % pid)


def fds(pid, sockets=True) -> int:
    """Open descriptors of a process, sockets included or not."""
    count = 0
    for fd in Path("/proc/%d/fd" % pid).iterdir():
        try:
            target = str(fd.readlink())
        except OSError:
            continue                        # closed meanwhile
        count += sockets or not target.startswith("socket:")
    return count


def master_fds(n) -> int:
    """The master's descriptors less the one channel it keeps to each
    worker, old ones included: those depend on how many old workers are
    still finishing, not on leaks.  Read until two readings agree, as a
    worker may exit in between."""
    last = None
    for _ in range(50):
        now = (fds(n.pid), len(n.worker_pids()))
        if now == last:
            break
        last = now
        time.sleep(0.01)
    return last[0] - last[1]


def reloads(n, samples, failures):
    """RELOADS reloads, PAUSE of load after each; samples gets, per reload,
    the master's descriptors and RSS and the largest of the new workers'."""
    try:
        reload_and_measure(n, samples)
    except Exception as e:          # noqa: BLE001, the test reports it
        failures.append(repr(e))


def reload_and_measure(n, samples):
    for _ in range(RELOADS):
        old = n.reload()
        time.sleep(PAUSE)
        new = [p for p in n.worker_pids() if p not in old]
        samples.append(dict(
            master_fds=master_fds(n), master_rss=rss_kib(n.pid),
            # how many connections a worker holds depends on the moment
            worker_fds=max(fds(p, sockets=False) for p in new),
            worker_rss=max(rss_kib(p) for p in new)))


def growth(samples, key) -> int:
    """From the warm reloads to the last ones: the change of the median."""
    warm = statistics.median(s[key] for s in samples[WARM:WARM + 5])
    last = statistics.median(s[key] for s in samples[-5:])
    return last - warm


# the controller's reply: a setting and a policy, so that each worker that
# reads it holds both when it is replaced
POLICY = json.dumps({"Policies": [{"Type": "urlbypass", "Version": "1",
                                   "Patterns": ["^/never$"]}]})


def test_reloads_under_load(nginx, collector, controller, tmp_path):
    """Both nginx under the same paced load, new connections and kept ones,
    while each reloads 20 times."""
    c = collector()
    controller.heartbeat_reply = reply(200, [("X-Qv-Sampling-Rate", "100")],
                                       body=POLICY)
    mod = nginx(http=MIRRORED, C=c.addr, CTL=controller.addr, workers=2)
    plain = nginx(prelude=False, main=PLAIN_MAIN, http=PLAIN_HTTP, workers=2)
    procs = (mod, plain)
    # both workers' first tick: the controller's reply is applied
    controller.wait_for(2, timeout=10,
                        where=lambda r: "heartbeat" in r.target)

    stop = tmp_path / "stop"
    groups = []
    for n in procs:
        groups += [dict(port=n.port, paths=PATHS, connections=3,
                        keepalive=False, pace=0.01),
                   dict(port=n.port, paths=PATHS, connections=2,
                        pace=0.01)]
    client = load.start(groups, seconds=60, stop=stop)
    samples = {mod: [], plain: []}
    failures = []
    threads = [threading.Thread(target=reloads,
                                args=(n, samples[n], failures))
               for n in procs]
    try:
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
    finally:
        stop.touch()
        result = load.result(client)
    assert failures == []

    new_mod, kept_mod, new_plain, kept_plain = result
    assert new_plain["done"] > 100 and new_mod["done"] > 100, result
    # new connections: no failure at all beyond nginx's own
    assert new_mod["errors"] <= new_plain["errors"], result
    # kept ones: a request that meets a connection the old worker closes
    # fails before any byte of its answer in both; nothing else may
    assert kept_mod["errors"] - kept_mod["retryable"] \
        <= kept_plain["errors"] - kept_plain["retryable"], result
    for g in result:
        assert set(g["statuses"]) == {"200"}, result

    for n in procs:
        assert not re.search(r"exited on signal", n.log_text())
    kept = [("master_fds", 0), ("worker_fds", 0)]
    # a sanitizer's shadow memory and quarantine grow the RSS of both by
    # amounts of their own
    if not sanitizer():
        kept += [("master_rss", 512), ("worker_rss", 512)]
    for key, slack in kept:
        assert growth(samples[mod], key) <= \
            max(growth(samples[plain], key), 0) + slack, \
            (key, [s[key] for s in samples[mod]],
             [s[key] for s in samples[plain]])

    for req in c.requests:
        assert merged(req)[0]["request"]["uri"] in PATHS
