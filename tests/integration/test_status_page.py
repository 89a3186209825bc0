"""The status page (ext_status): cumulative counters of all workers, as
JSON and in Prometheus' text format, that no controller reads and no
report resets; per collector endpoint, what was sent and failed and
whether it is up.
"""

import json
import re

import pytest

from harness import free_port, until
from harness.nginx import HTTP_PATHS
from peers import AUTH_LOCATION, HEARTBEAT_TARGET, reply
from peers.roles import strict_json

NAME = re.compile(r"[a-zA-Z_:][a-zA-Z0-9_:]*\Z")
LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\\n]|\\["\\n])*)"')
SAMPLE = re.compile(r"([^{ ]+)(?:\{(.*)\})? (-?[0-9]+)\Z")

# /p is authorized by the authorizer @@A@@ (see by_uri), which also takes
# the response records; /m is mirrored to the collector @@C@@; /s is the
# page
HTTP = """
    upstream authz { server @@A@@; keepalive 4; }
    server {
        listen 127.0.0.1:@@PORT@@;
        """ + AUTH_LOCATION + """
        location /p {
            ext_auth_request /auth;
            %(loc)s
            proxy_pass http://127.0.0.1:@@PORT2@@;
        }
        location /m {
            ext_auth_log_server @@C@@;
            proxy_pass http://127.0.0.1:@@PORT2@@;
        }
        location = /s { ext_status; }
    }
    server {
        listen 127.0.0.1:@@PORT2@@;
        location / { return 200 "served $pid\\n"; }
    }
"""


def conf(loc=""):
    return HTTP % dict(loc=loc)


def by_uri(req):
    """The authorizer's answer: the status the URI ends with (/p/401 ->
    401), 200 for any other."""
    last = req.header("X-Req-Uri").rsplit("/", 1)[-1]
    return reply(int(last) if last.isdigit() else 200)


def page(proc, path="/s", **kw):
    r = proc.request("GET", path, **kw)
    assert r.status == 200
    return r


def status(proc):
    r = page(proc)
    assert r.header("Content-Type") == "application/json"
    return strict_json(r.body)


def prometheus(text):
    """Parses the text exposition format strictly: every sample belongs to
    a family declared once by HELP and then TYPE, names and labels are
    valid, counters end in _total, values are integers.  Returns
    {(name, ((label, value), ...)): value}."""
    help_, types, samples = {}, {}, {}
    assert text.endswith("\n")
    for line in text[:-1].split("\n"):
        if line.startswith("# HELP "):
            name, _, doc = line[7:].partition(" ")
            assert NAME.match(name) and doc and name not in help_, line
            help_[name] = doc
            continue
        if line.startswith("# TYPE "):
            name, _, kind = line[7:].partition(" ")
            assert name in help_ and name not in types, line
            assert kind in ("counter", "gauge"), line
            assert (kind == "counter") == name.endswith("_total"), line
            types[name] = kind
            continue
        m = SAMPLE.match(line)
        assert m, "not a sample: %r" % line
        name, labels, value = m.groups()
        assert NAME.match(name) and name in types, line
        pairs = ()
        if labels is not None:
            pairs = tuple(LABEL.findall(labels))
            rebuilt = ",".join('%s="%s"' % p for p in pairs)
            assert rebuilt == labels, line
            assert len({k for k, _ in pairs}) == len(pairs), line
        key = (name, pairs)
        assert key not in samples, "repeated sample %r" % line
        samples[key] = int(value)
        if types[name] == "counter":
            assert samples[key] >= 0
    return samples


def prom_page(proc, **kw):
    r = page(proc, **kw)
    assert r.header("Content-Type") == "text/plain; version=0.0.4"
    return prometheus(r.body.decode("ascii"))


def test_decisions_in_both_forms(nginx, authorizer):
    """Each decision is counted once, in JSON and in Prometheus' form alike;
    ?format= and Accept choose the form."""
    authorizer.decide = by_uri
    n = nginx(http=conf("ext_auth_fail_allow on;"), A=authorizer.addr,
              C="127.0.0.1:1")
    codes = {"200": 3, "401": 2, "403": 1, "502": 2}
    for code, times in codes.items():
        for _ in range(times):
            n.request("GET", "/p/%s" % code)

    doc = status(n)
    auth = doc["counters"]["auth_requests_total"]
    assert auth == {"allow": 3, "deny_401": 2, "deny_403": 1,
                    "fail_allow": 2, "fail": 0, "bypass": 0, "backoff": 0,
                    "nologging": 0}
    assert doc["counters"]["auth_subrequests_total"] == 8
    assert doc["settings"] == {"logging_mode": "default",
                               "sampling_rate": 100, "backoff": False,
                               "policies": {"url": None, "header": None}}

    for kw in ({"path": "/s?format=prometheus"},
               {"path": "/s", "headers": [("Accept", "text/plain")]}):
        r = n.request("GET", kw["path"], headers=kw.get("headers"))
        assert r.header("Content-Type") == "text/plain; version=0.0.4"
        got = prometheus(r.body.decode("ascii"))
        decisions = {dict(labels)["decision"] + dict(labels).get("status",
                                                                  ""): v
                     for (name, labels), v in got.items()
                     if name == "ext_auth_requests_total"}
        assert decisions == {"allow": 3, "deny401": 2, "deny403": 1,
                             "fail_allow": 2, "fail": 0, "bypass": 0,
                             "backoff": 0, "nologging": 0}
        assert got[("ext_logging_mode", (("mode", "default"),))] == 1
        assert got[("ext_backoff_active", ())] == 0

    # a browser's Accept, and JSON asked for by name, get JSON
    for path, accept in (("/s", "text/html,*/*;q=0.8"),
                         ("/s?format=json", "text/plain")):
        r = n.request("GET", path, headers=[("Accept", accept)])
        assert r.header("Content-Type") == "application/json"
        strict_json(r.body)


@pytest.mark.parametrize("method, path, expect", [
    ("GET", "/s?format=xml", 400),
    ("POST", "/s", 405),
    ("HEAD", "/s", 200),
])
def test_bad_requests(nginx, authorizer, method, path, expect):
    n = nginx(http=conf(), A=authorizer.addr, C="127.0.0.1:1")
    r = n.request(method, path, body=b"x" if method == "POST" else None)
    assert r.status == expect
    if method == "HEAD":
        assert r.body == b"" and r.header("Content-Length") != "0"


@pytest.mark.parametrize("directive, message", [
    ("ext_status on;", 'invalid number of arguments in "ext_status"'),
    ("ext_status; ext_status;", '"ext_status" directive is duplicate'),
])
def test_refused_directives(nginx_check, directive, message):
    ok, out = nginx_check(http="server { listen 127.0.0.1:@@PORT@@; "
                               "location / { %s } }" % directive)
    assert not ok
    assert message in out


def test_two_workers_are_summed(nginx, authorizer):
    """Both workers serve some of the requests; the page, whichever worker
    serves it, counts them all, with the records every worker sent (to
    the authorizer's address)."""
    n = nginx(http=conf().replace("listen 127.0.0.1:@@PORT@@;",
                                  "listen 127.0.0.1:@@PORT@@ reuseport;"),
              A=authorizer.addr, C="127.0.0.1:1", workers=2)
    pids = set()
    sent = 0
    while len(pids) < 2 or sent < 20:
        assert sent < 400, "one worker served everything"
        r = n.request("GET", "/p/200")
        assert r.status == 200
        pids.add(r.body.split()[-1])
        sent += 1
    authorizer.wait_for(sent, where=lambda r: r.path == "/nginxlog")
    collector = authorizer.addr

    seen = set()
    for _ in range(50):
        doc = until(lambda: (lambda d: d if d["counters"]
                             ["records_acknowledged_total"] == sent
                             else None)(status(n)))
        seen.add(doc["pid"])
        assert doc["counters"]["auth_requests_total"]["allow"] == sent
        assert doc["counters"]["auth_subrequests_total"] == sent
        assert doc["counters"]["records_built_total"] == sent
        # a record written again after a clean close counts again
        assert doc["counters"]["records_sent_total"] >= sent
        # the configured collector of /m has its row from the start
        rows = {r["endpoint"]: r for r in doc["collectors"]}
        assert set(rows) == {collector, "127.0.0.1:1"}
        row = rows[collector]
        assert row["state"] == "up"
        assert row["sent"] >= sent and row["failed"] == 0
        assert rows["127.0.0.1:1"]["sent"] == 0
        if len(seen) == 2:
            break
    assert len(seen) == 2


def test_dead_collector(nginx, authorizer):
    """A collector nobody listens on: its records fail, then are dropped
    while it is down; its row says down."""
    dead = "127.0.0.1:%d" % free_port()
    n = nginx(http=conf(), A=authorizer.addr, C=dead,
              expect_log=[r'collector "%s" is down' % re.escape(dead)])
    for i in range(10):
        assert n.request("GET", "/m/%d" % i).status == 200

    def settled():
        doc = status(n)
        cnt = doc["counters"]
        done = cnt["records_failed_total"] \
            + cnt["records_dropped_total"]["down"]
        return doc if done == 10 else None

    doc = until(settled)
    cnt = doc["counters"]
    assert cnt["records_failed_total"] >= 1
    assert cnt["records_acknowledged_total"] == 0
    assert doc["collectors"] == [{"endpoint": dead, "sent": 0, "failed": 10,
                                  "state": "down"}]
    got = prom_page(n, headers=[("Accept", "text/plain")])
    assert got[("ext_collector_up", (("endpoint", dead),))] == 0
    assert got[("ext_collector_records_failed_total",
                (("endpoint", dead),))] == 10


def test_reload_keeps_the_counts(nginx, authorizer):
    """The zone outlives a reload that keeps it: counts go on from where
    they were, and every counter only grows."""
    n = nginx(http=conf(), A=authorizer.addr, C="127.0.0.1:1")

    def acknowledged(count):
        return until(lambda: (lambda g: g if g[
            ("ext_records_acknowledged_total", ())] == count else None)(
                prom_page(n, path="/s?format=prometheus")))

    for _ in range(3):
        assert n.request("GET", "/p/200").status == 200
    before = acknowledged(3)

    n.wait_exited(n.reload(http=conf("add_header X-Reloaded 1;")))
    for _ in range(2):
        assert n.request("GET", "/p/200").header("X-Reloaded") == "1"

    after = acknowledged(5)
    assert after[("ext_auth_requests_total",
                  (("decision", "allow"),))] == 5
    for key, value in before.items():
        if key[0].endswith("_total"):
            assert after[key] >= value, key


def test_only_gatekin_loaded(nginx):
    """The page is gatekin's: it serves without the mirror."""
    n = nginx(prelude=False, main="""
        load_module @@GATEKIN@@;
        daemon off;
        master_process on;
        worker_processes 1;
        pid @@DIR@@/nginx.pid;
        error_log @@DIR@@/error.log info;
        events { worker_connections 64; }
    """, http=HTTP_PATHS + """
        server {
            listen 127.0.0.1:@@PORT@@;
            location = /auth { internal; return 204; }
            location /p { ext_auth_request /auth; return 200; }
            location /q { ext_auth_request /auth; root @@DIR@@; }
            location = /s { ext_status; }
        }""")
    # authorized first, then refused or not found by the file system
    assert n.request("GET", "/q/none").status in (403, 404)
    doc = status(n)
    assert doc["counters"]["auth_requests_total"]["allow"] == 1
    assert doc["collectors"] == []


@pytest.mark.parametrize("reachable", [True, False])
def test_controller_exchanges_and_policies(nginx, authorizer, controller,
                                           reachable):
    """Heartbeats and reports are counted by result; the installed policy
    versions and the bypassed requests show."""
    policy = json.dumps({"Policies": [
        {"Type": "urlbypass", "Version": "v7\"x", "Patterns": ["^/p/skip"]}]})
    controller.push(reply(200, body=policy))
    ctl = controller.addr if reachable else "127.0.0.1:%d" % free_port()
    n = nginx(http="ext_stats_server @@CTL@@; ext_heartbeat_period 5s; "
                   "ext_stats_period 5s;" + conf(),
              CTL=ctl, A=authorizer.addr, C="127.0.0.1:1")
    if not reachable:
        doc = until(lambda: (lambda d: d if d["counters"]["heartbeats_total"]
                             ["failed"] and d["counters"]["reports_total"]
                             ["failed"] else None)(status(n)), timeout=15)
        assert doc["counters"]["heartbeats_total"]["sent"] == 0
        return

    controller.nth_heartbeat(1)
    controller.wait_reports(1)
    # the reply is applied soon after the heartbeat: poll the page for it
    doc = until(lambda: (lambda d: d if d["settings"]["policies"]["url"]
                         else None)(status(n)))
    # the version as the controller wrote it, escapes included
    assert doc["settings"]["policies"] == {"url": r'v7\"x', "header": None}
    assert doc["counters"]["heartbeats_total"]["sent"] >= 1
    assert doc["counters"]["reports_total"]["sent"] >= 1

    assert n.request("GET", "/p/skip").status == 200
    got = prom_page(n, path="/s?format=prometheus")
    assert got[("ext_auth_requests_total", (("decision", "bypass"),))] == 1
    assert got[("ext_policy_info",
                (("policy", "url"), ("version", r'v7\\\"x')))] == 1
    assert len(controller.heartbeats()) >= 1
    assert all(r.target == HEARTBEAT_TARGET for r in controller.heartbeats())
