"""Bypass policies from the controller, seen on real requests: a request
whose path a URL pattern matches is neither authorized nor mirrored; one
that only a header pattern matches (the client chose the header) is
authorized, and not mirrored.

Each heartbeat reply carries the next policy document; a policy is in
force once the heartbeat after it has arrived (the reply is applied in
the meantime).
"""

import json
import threading

import pytest

from peers import AUTH_LOCATION, HEARTBEAT_TARGET, Reply, merged, reply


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
            ext_auth_log_server @@C@@;
            proxy_pass http://127.0.0.1:@@PORT2@@;
        }
        location /slow {
            ext_auth_log_server @@C@@;
            proxy_pass http://@@B@@;
            proxy_http_version 1.1;
            proxy_buffering off;
        }
    }
    server {
        listen 127.0.0.1:@@PORT2@@;
        location / { return 200 "served\\n"; }
    }
"""


def document(url=None, header=None, extra=()):
    """A policy document: url = (version, [patterns]) and header =
    (version, [(name, pattern)]) after the policies in extra, as JSON
    text."""
    policies = list(extra)
    if url is not None:
        policies.append({"Type": "urlbypass", "Version": url[0],
                         "Patterns": url[1]})
    if header is not None:
        policies.append({"Type": "headerbypass", "Version": header[0],
                         "Patterns": [{n: p} for n, p in header[1]]})
    return json.dumps({"Policies": policies})


class Traffic:
    """Sends tagged requests and tells which were authorized and which
    mirrored.  Records are sent in order by one thread, so once the
    record of a later request is in, an earlier one will not come."""

    def __init__(self, proc, authorizer, collector):
        self.proc, self.authorizer, self.collector = proc, authorizer, collector
        self.n = 0

    def send(self, path, headers=()):
        self.n += 1
        uri = "%s-%d" % (path, self.n)
        resp = self.proc.request("GET", uri, headers=list(headers))
        assert resp.status == 200, uri
        return uri

    def authorized(self, uri):
        return any(r.header("X-Req-Uri") == uri
                   for r in self.authorizer.auth_requests())

    def mirrored_uris(self):
        return [merged(r)[0]["request"]["uri"] for r in self.collector.requests]

    def settle(self):
        """Waits until everything sent so far has been mirrored or not."""
        fence = self.send("/fence")
        self.collector.wait_for(1, where=lambda r:
                                merged(r)[0]["request"]["uri"] == fence)

    def bypassed(self, uri):
        return not self.authorized(uri) and uri not in self.mirrored_uris()

    def unmirrored(self, uri):
        return self.authorized(uri) and uri not in self.mirrored_uris()

    def passed(self, uri):
        return self.authorized(uri) and uri in self.mirrored_uris()


def test_policies_on_real_requests(nginx, controller, authorizer, collector):
    """Installed by version, replaced by a different version, kept when a
    header pattern does not compile, cleared by empty arrays; a pattern
    installed while a response is under way stops its record."""
    c = collector()
    backend = collector(responder=lambda req: Reply(
        [b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n", b"done"], gap=4))

    controller.push(
        reply(200, body=document(
            url=("1", ["^/skip-", r"^/esc\d-"]),
            header=("1", [("X-Skip", "^yes$")]),
            # a type that is only a prefix of one is no policy
            extra=[{"Type": "url", "Version": "9", "Patterns": ["^/keep"]}])),
        # late enough that the response below is under way when it lands,
        # and each late enough that the requests under the policy before
        # it are sent first
        Reply(reply(200, body=document(
            url=("2", ["^/other-", "(", "^/slow"]),
            header=("2", [("X-A", "ok"), ("X-B", "((")]))), delay=1),
        Reply(reply(200, body=document(url=("3", []), header=("3", []))),
              delay=2))

    proc = nginx(http=HTTP, CTL=controller.addr, A=authorizer.addr,
                 C=c.addr, B=backend.addr)
    t = Traffic(proc, authorizer, c)

    def slow_request(out):
        out.append(proc.request("GET", "/slow/x", timeout=10).status)

    # no policy yet: everything is authorized and mirrored
    before = [t.send("/skip"), t.send("/keep", [("X-Skip", "yes")])]
    slow_before = []
    s1 = threading.Thread(target=slow_request, args=(slow_before,))
    s1.start()
    t.settle()
    assert all(t.passed(u) for u in before)

    # policy 1: URL and header bypass
    controller.nth_heartbeat(1)
    s1.join()
    controller.nth_heartbeat(2)
    # the pattern for /slow comes with this heartbeat's reply, while the
    # response below is already under way
    slow_during = []
    s2 = threading.Thread(target=slow_request, args=(slow_during,))
    s2.start()

    skipped = [t.send("/skip"), t.send("/esc5")]
    unmirrored = [t.send("/keep", [("X-Skip", "yes")]),
                  t.send("/keep", [("x-skip", "yes"), ("Accept", "*/*")])]
    kept = [t.send("/keep"), t.send("/keep", [("X-Skip", "yes!")]),
            t.send("/escd"), t.send("/x/skip")]
    t.settle()
    assert [u for u in skipped if not t.bypassed(u)] == []
    assert [u for u in unmirrored if not t.unmirrored(u)] == []
    assert [u for u in kept if not t.passed(u)] == []

    # policy 2: the URL policy is replaced, without its bad pattern; the
    # header policy with a bad pattern is refused and the previous one
    # stays
    controller.nth_heartbeat(3)
    s2.join()
    skipped = [t.send("/other")]
    unmirrored = [t.send("/keep", [("X-Skip", "yes")])]
    kept = [t.send("/skip"), t.send("/keep", [("X-A", "ok")])]
    t.settle()
    assert [u for u in skipped if not t.bypassed(u)] == []
    assert [u for u in unmirrored if not t.unmirrored(u)] == []
    assert [u for u in kept if not t.passed(u)] == []
    assert proc.wait_log(r"\[error\] .*Failed to compile regex for header "
                         r"X-B: ")
    assert proc.wait_log(r"\[error\] .*Regex compilation failed: ")

    uris = t.mirrored_uris()
    assert slow_before == [200] and slow_during == [200]
    assert uris.count("/slow/x") == 1, "the second /slow was mirrored"

    # policy 3: empty arrays clear both kinds
    controller.nth_heartbeat(4)
    kept = [t.send("/other"), t.send("/keep", [("X-Skip", "yes")])]
    t.settle()
    assert [u for u in kept if not t.passed(u)] == []


def test_pattern_ending_in_a_backslash(nginx, controller, authorizer,
                                       collector):
    # JSON "^/back\\\\": the quote after an escaped backslash ends it
    c = collector()
    doc = document(url=("1", [r"^/back\\", "^/y-"]))
    assert r'"^/back\\\\"' in doc
    controller.push(reply(200, body=doc))
    proc = nginx(http=HTTP, CTL=controller.addr, A=authorizer.addr,
                 C=c.addr, B=collector().addr)
    t = Traffic(proc, authorizer, c)

    controller.nth_heartbeat(2)
    skipped = [t.send("/back\\"), t.send("/y")]
    kept = [t.send("/back"), t.send("/x")]
    t.settle()
    assert [u for u in skipped if not t.bypassed(u)] == []
    assert [u for u in kept if not t.passed(u)] == []


def test_large_policy_document(nginx, controller, authorizer, collector):
    # 20 KiB of patterns, the one that matters last
    c = collector()
    patterns = ["^/never-%05d$" % i for i in range(1300)] + ["^/big-"]
    doc = document(url=("1", patterns))
    assert len(doc) > 20 * 1024
    controller.push(reply(200, body=doc))
    proc = nginx(http=HTTP, CTL=controller.addr, A=authorizer.addr,
                 C=c.addr, B=collector().addr)
    t = Traffic(proc, authorizer, c)

    controller.nth_heartbeat(2)
    skipped, kept = t.send("/big"), t.send("/small")
    t.settle()
    assert t.bypassed(skipped) and t.passed(kept)
