"""A bypass pattern from the controller cannot stall the event loop: a
match that backtracks without end gives up at its limit, counts as no
match, and is logged at most once a second.  Nor can many patterns: a
policy holds a bounded number of them, of a bounded compiled size, and
one request's matching has a budget across all of them."""

import json
import re
import threading
import time

import pytest

from peers import AUTH_LOCATION, merged, reply

# where a location is mirrored and what else a server has
TEMPLATE = """
    ext_stats_server @@CTL@@;
    ext_heartbeat_period 5s;
    ext_stats_period 0;
    upstream authz { server @@A@@; keepalive 4; }
    server {
        listen 127.0.0.1:@@PORT@@;
        """ + AUTH_LOCATION + """
        location / {
            ext_auth_request /auth;
            %(mirror)s
            proxy_pass http://127.0.0.1:@@PORT2@@;
        }
        %(more)s
    }
    server {
        listen 127.0.0.1:@@PORT2@@;
        location / { return 200 "served\\n"; }
    }
"""

HTTP = TEMPLATE % dict(mirror="", more="location /ok { return 200 ok; }")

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


# --- what one policy may hold, and what one request may cost -----------

STATUS_HTTP = TEMPLATE % dict(mirror="ext_auth_log_server @@C@@;",
                             more="location = /s { ext_status; }")

# the most entries a policy of either kind may hold
MAX_PATTERNS = 2048

REFUSED = (r"\[error\] .*(url|header) bypass policy refused: .*; the "
           r"installed policy stays")


def policy(kind, version, patterns):
    """One policy of the document: URL patterns as strings, header ones
    as (name, pattern)."""
    if kind == "url":
        return {"Type": "urlbypass", "Version": version,
                "Patterns": list(patterns)}
    return {"Type": "headerbypass", "Version": version,
            "Patterns": [{n: p} for n, p in patterns]}


def document(*policies):
    # compact: a reply holds 64 KiB in all
    return json.dumps({"Policies": list(policies)}, separators=(",", ":"))


def counters(n):
    r = n.request("GET", "/s")
    assert r.status == 200
    return json.loads(r.body)


def log_lines(n, regex):
    return [l for l in n.log_text().splitlines() if re.search(regex, l)]


def entries(kind, count, last):
    """count entries of which only the last one matches what is sent"""
    if kind == "url":
        return ["^/n%d$" % i for i in range(count - 1)] + [last]
    return [("N", "^-$")] * (count - 1) + [("X-T", last)]


# each expands to some 40 KiB of compiled code
EXPANDING = ["(?:%dabcdefgh){1500}" % i for i in range(100)]


@pytest.mark.parametrize("kind, patterns, refused", [
    # 5,000 patterns: no more than a few kilobytes on the wire each
    ("url", entries("url", 5000, "^/new"), "patterns"),
    ("header", entries("header", 5000, "^new$"), "patterns"),
    # at the bound
    ("url", entries("url", MAX_PATTERNS, "^/new"), None),
    ("header", entries("header", MAX_PATTERNS, "^new$"), None),
    # few, but compiled to more than a policy may take
    ("url", EXPANDING + ["^/new"], "size"),
    ("header", [("X-N", p) for p in EXPANDING] + [("X-T", "^new$")], "size"),
])
def test_policy_size_bounds(nginx, controller, authorizer, collector, kind,
                            patterns, refused):
    """Version 1 is small; version 2 is at or past a bound.  A policy past
    one is refused whole (none of its patterns is in force), the installed
    one stays, the refusal is counted on the status page and logged at most
    once a second; one at the bound is installed."""
    old = ["^/old"] if kind == "url" else [("X-T", "^old$")]
    doc2 = document(policy(kind, "2", patterns))
    assert len(doc2) < 64 * 1024 - 200
    controller.push(reply(200, body=document(policy(kind, "1", old))),
                    reply(200, body=doc2))
    c = collector()
    n = nginx(http=STATUS_HTTP, CTL=controller.addr, A=authorizer.addr,
              C=c.addr)
    controller.nth_heartbeat(3)        # version 2 was applied before it

    def bypassed(tag):
        """whether the request that matches version `tag` is bypassed"""
        if kind == "url":
            uri, headers = "/%s-x" % tag, []
        else:
            uri, headers = "/h-%s" % tag, [("X-T", tag)]
        assert n.request("GET", uri, headers=headers).status == 200
        fence = "/fence-%s" % tag
        assert n.request("GET", fence).status == 200
        c.wait_for(1, where=lambda r: merged(r)[0]["request"]["uri"] == fence)
        return uri not in [merged(r)[0]["request"]["uri"] for r in c.requests]

    doc = counters(n)
    installed = doc["settings"]["policies"][kind]
    if refused is None:
        assert installed == "2"
        assert bypassed("new") and not bypassed("old")
        assert doc["counters"]["policies_refused_total"] == {"patterns": 0,
                                                             "size": 0}
        assert not log_lines(n, REFUSED)
        return

    assert installed == "1"
    assert bypassed("old") and not bypassed("new")
    got = doc["counters"]["policies_refused_total"]
    assert got[refused] == 1 and sum(got.values()) == 1
    [line] = log_lines(n, REFUSED)
    assert kind + " bypass policy refused" in line
    if refused == "patterns":
        assert "5000 patterns, more than %d" % MAX_PATTERNS in line
    else:
        assert "compile to more than 2097152 bytes" in line


def test_many_backtracking_patterns_cost_a_bounded_amount(
        nginx, controller, authorizer, collector):
    """1,500 URL and 1,500 header patterns, all backtracking on what a
    client sends, the header sent 20 times: a request costs the budget of
    one request, not a match at its limit for each pattern and header
    (before: seconds for the header request), and each giving up is
    counted once per request."""
    url = ["^/(a+)+$"] * 1500
    header = [("X-Evil", "^(a|aa)+$")] * 1500
    doc = document(policy("url", "1", url), policy("header", "1", header))
    assert len(doc) < 64 * 1024 - 200
    controller.push(reply(200, body=doc))
    c = collector()
    n = nginx(http=STATUS_HTTP, CTL=controller.addr, A=authorizer.addr,
              C=c.addr)
    controller.nth_heartbeat(2)
    assert counters(n)["settings"]["policies"] == {"url": "1",
                                                   "header": "1"}

    cases = [(EVIL_URI, []), ("/x", [("X-Evil", "a" * 40 + "b")] * 20)]
    for uri, headers in cases:
        began = time.monotonic()
        assert n.request("GET", uri, headers=headers,
                         timeout=30).status == 200
        took = time.monotonic() - began
        assert took < 1.0, "%s took %.2f s" % (uri, took)

    # neither is bypassed: both authorized and mirrored
    asked = {r.header("X-Req-Uri") for r in authorizer.auth_requests()}
    assert {EVIL_URI, "/x"} <= asked
    c.wait_for(2)

    limited = counters(n)["counters"]["bypass_match_limited_total"]
    assert limited["request"] == 2
    # 1,000,000 steps hold no more than ten matches at their limit
    assert 1 <= limited["pattern"] <= 2 * 10
    assert n.wait_log(r"\[warn\] .*bypass patterns gave up at the request's "
                      r"matching budget of 1000000 steps")
