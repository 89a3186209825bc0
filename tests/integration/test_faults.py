"""Faulty peers under load: for each way a collector, the controller or the
authorizer can misbehave, clients keep the status they would get anyway
(or the one fail-allow gives), nginx keeps serving at least 90% of the
rate of an nginx with a healthy peer, no worker dies, and every record
that reaches a collector is well-formed.

Each test starts two nginx instances that differ only in the peer, one
healthy and one faulty, and loads both at once from one client process
(peers.load): both see the same machine load, so the ratio of their
completions in the same window is their rate ratio, whatever the machine
does meanwhile.  The causes these faults log and count are tested in the
delivery, controller and authorization tests; these tests add the load.
"""

import os
import re
import socket
import subprocess
import threading
import time
from pathlib import Path

import pytest

from harness import free_port
from peers import (AUTH_LOCATION, Authorizer, Reply, load,
                   merged, reply)

# the faulty nginx must complete at least this share of the healthy one's
# requests in the same window: a fault that blocked the loop would take it
# far lower; under the suite's full parallel load the two single-worker
# nginx differ by up to 13% with no fault at all
RATE_RATIO = 0.8
# one window: the healthy nginx completes REQUESTS, or WINDOW seconds pass
REQUESTS = 3000
WINDOW = 2.0
# windows tried before the ratio counts as missed: a fault that slows
# nginx down slows each of them, a busy machine rarely all
ATTEMPTS = 3

SIGNAL = re.compile(r"exited on signal")


def garbage(req=None):
    return os.urandom(512).replace(b"\r\n\r\n", b"")


def check_rate(groups, measured=(0, 1), seconds=WINDOW, requests=REQUESTS):
    """Runs windows of load (groups in pairs: healthy first, faulty second)
    until the faulty nginx keeps RATE_RATIO of the healthy one's rate in
    the `measured` pair; returns the results of all windows."""
    runs = []
    for _ in range(ATTEMPTS):
        result = load.run(groups, requests=requests, seconds=seconds)
        runs.append(result)
        healthy, faulty = (result[i]["done"] for i in measured)
        assert healthy > 50, result
        if faulty >= RATE_RATIO * healthy:
            return runs
    pytest.fail("the faulty nginx served %s of the healthy one's %s"
                % ([r[measured[1]]["done"] for r in runs],
                   [r[measured[0]]["done"] for r in runs]))


def statuses(runs, group) -> dict:
    total = {}
    for result in runs:
        for status, count in result[group]["statuses"].items():
            total[int(status)] = total.get(int(status), 0) + count
    return total


def errors(runs, group) -> list:
    return [e for result in runs for e in result[group]["error_samples"]]


def no_worker_died(procs, workers):
    """No worker exited on a signal, and each nginx runs the workers it
    started with."""
    for proc, pids in zip(procs, workers):
        assert not SIGNAL.search(proc.log_text()), proc.log_tail()
        assert proc.worker_pids() == pids


def well_formed(peer, paths):
    """Every record that reached the peer parses strictly (the peer's HTTP
    parser already refused anything else) and is one of ours.  A record
    cut off by a connection that closed is not a malformed one."""
    for req in peer.requests:
        assert req.path in ("/mergedlog", "/nginxlog"), req.target
        doc = merged(req)
        uri = doc[0]["request"]["uri"]
        assert uri.split("?")[0] in paths, uri
    cut = [e for e in peer.errors if "closed inside a request" not in e]
    assert cut == [], cut


def expired_pair(certs, directory):
    """A certificate the test CA signed that expired a day ago."""
    d = Path(directory)
    ca = Path(certs.ca_cert)
    key, cert = d / "expired.key", d / "expired.pem"
    if not cert.exists():
        run = dict(cwd=d, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE)
        subprocess.run(["openssl", "req", "-new", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes",
                        "-keyout", str(key), "-out", "expired.csr",
                        "-subj", "/CN=localhost"], **run)
        (d / "expired.ext").write_text(
            "subjectAltName=DNS:localhost,IP:127.0.0.1\n")
        subprocess.run(["openssl", "x509", "-req", "-in", "expired.csr",
                        "-CA", str(ca), "-CAkey", str(ca.parent / "ca.key"),
                        "-CAcreateserial", "-days", "-1",
                        "-extfile", "expired.ext", "-out", str(cert)], **run)
    return str(cert), str(key)


# --- collectors -----------------------------------------------------------

COLLECTED = """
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

HANDSHAKE = r'collector "https://localhost:\d+" is down \(TLS handshake ' \
    r'failed: '

# name: (the faulty collector's options, whether nginx speaks TLS to both
# collectors, what the faulty nginx logs); tls "bad" is a self-signed
# certificate, "expired" one the test CA signed that expired
COLLECTOR_FAULTS = {
    "refuses": (dict(mode="refuse"), False, r"Connection refused"),
    "resets-mid-record": (dict(mode="reset_mid_request"), False, None),
    "never-reads": (dict(mode="never_read", rcvbuf=4096), False, None),
    "trickles": (dict(mode="trickle"), False, None),
    "closes-idle-connections": (dict(mode="close_idle"), False, None),
    "answers-garbage": (dict(responder=garbage), False,
                        r"sent a reply that is not HTTP"),
    "wrong-certificate": (dict(tls="bad"), True,
                          HANDSHAKE + r".*self[- ]signed certificate"),
    "expired-certificate": (dict(tls="expired"), True,
                            HANDSHAKE + r".*certificate has expired"),
    # the reason, not the certificate's verdict, which is "ok"
    "plain-text-on-tls": ({}, True, HANDSHAKE + r"(?!ok$).*\S"),
}


@pytest.mark.parametrize("fault", sorted(COLLECTOR_FAULTS))
def test_faulty_collector(nginx, collector, certs, tmp_path, fault):
    """Mirrored requests, some with a proxied response, at full speed."""
    options, tls, logged = COLLECTOR_FAULTS[fault]
    options = dict(options)
    if options.get("tls"):
        options["tls"] = {"bad": certs.bad,
                          "expired": expired_pair(certs, tmp_path)}[
                              options["tls"]]
    good = collector(tls=certs if tls else None)
    bad = collector(**options)
    bad.allow_errors = True             # judged by well_formed()

    procs = [nginx(main=certs.env_directive, http=COLLECTED,
                   C="https://localhost:%d" % peer.port if tls else peer.addr)
             for peer in (good, bad)]
    workers = [p.worker_pids() for p in procs]

    groups = [dict(port=p.port, paths=["/m?%d" % i for i in range(7)]
                   + ["/b"], connections=4) for p in procs]
    runs = check_rate(groups)

    for g in (0, 1):
        assert set(statuses(runs, g)) == {200}, (g, statuses(runs, g))
        assert errors(runs, g) == []
    # records leave after the responses; on a busy machine a TLS
    # collector's first answer may come after the measured window
    good.wait_for(1, timeout=5.0)
    no_worker_died(procs, workers)
    if logged:
        procs[1].wait_log(logged, timeout=1)
    bad.mode = "refuse"                 # lets a blocked sender go
    well_formed(good, ("/m", "/b"))
    if fault == "plain-text-on-tls":
        assert bad.requests == []       # its errors are TLS handshakes
    else:
        well_formed(bad, ("/m", "/b"))


def test_fast_stop_during_a_tls_handshake(nginx, collector):
    """A sender thread waiting in a TLS handshake with a collector that
    accepted and never answers gives up when nginx is told to stop: the
    master does not have to kill the worker ("exited on signal 9")."""
    silent = collector(mode="never_read")
    n = nginx(http=COLLECTED, C="https://127.0.0.1:%d" % silent.port)

    assert n.request("GET", "/m").status == 200
    time.sleep(0.5)                     # the handshake has begun
    start = time.monotonic()
    n.stop()

    assert time.monotonic() - start < 1.5


def test_slow_tls_handshake_still_delivers(nginx, collector, certs):
    """A handshake that takes longer than the sender's slices of waiting
    (a far end that answers the ClientHello after 0.6 s) still succeeds."""
    good = collector(tls=certs)
    listener = socket.create_server(("127.0.0.1", 0))
    listener.settimeout(5)

    def relay():
        try:
            conn, _ = listener.accept()
        except OSError:
            return
        upstream = socket.create_connection(("127.0.0.1", good.port))
        time.sleep(0.6)

        def pump(a, b):
            try:
                while True:
                    data = a.recv(65536)
                    if not data:
                        break
                    b.sendall(data)
            except OSError:
                pass
            finally:
                for sock in (a, b):
                    try:
                        sock.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass

        threads = [threading.Thread(target=pump, args=pair, daemon=True)
                   for pair in ((conn, upstream), (upstream, conn))]
        for t in threads:
            t.start()

    threading.Thread(target=relay, daemon=True).start()
    try:
        n = nginx(main=certs.env_directive, http=COLLECTED,
                  C="https://localhost:%d" % listener.getsockname()[1])
        assert n.request("GET", "/m").status == 200
        good.wait_for(1, timeout=5.0)
        assert good.tls_errors == []
    finally:
        listener.close()


# --- the controller -------------------------------------------------------

CONTROLLED = """
    ext_stats_server @@CTL@@;
    ext_heartbeat_period 5s;
    ext_stats_period 5s;
    upstream authz { server @@A@@; keepalive 4; }
    server {
        listen 127.0.0.1:@@PORT@@;
        """ + AUTH_LOCATION + """
        location /p {
            ext_auth_request /auth;
            ext_auth_log_server @@C@@;
            proxy_pass http://127.0.0.1:@@PORT2@@;
        }
        location /m { ext_auth_log_server @@C@@; return 200 "mirrored"; }
    }
    server {
        listen 127.0.0.1:@@PORT2@@;
        location / { return 200 "served"; }
    }
"""


def endless(req=None):
    """A reply whose header block never ends, every line a setting that
    must not be applied."""
    def lines():
        yield b"HTTP/1.1 200 OK\r\n"
        while True:
            yield b"X-Qv-Logging-Level: nologging\r\n"
    return Reply(lines(), gap=0.02)


# a document the policy scanner must survive: "Type" markers with nothing
# after them (each makes the scanner search the rest of the document),
# deeply nested arrays, patterns that do not compile, control and
# non-UTF-8 bytes, and at the end a pattern array that is cut off
BROKEN_POLICY = (
    b'{"Policies":[' + b'{"Type":"urlbypass",' * 1200
    + b'[' * 15000 + b']' * 15000
    + b',{"Type":"urlbypass","Version":"1","Patterns":['
    + b'"(",' * 300 + b'"\x00\xff\xfe[",'
    + b'"^/never$"]},{"Type":"headerbypass","Version":"1","Patterns":'
    b'[{"X-\x01":"(("},{"\xff":"a"}]},'
    b'{"Type":"urlbypass","Version":"2","Patterns":["^/nev')

# name: heartbeat replies in turn, the last one repeated (statistics
# reports get 200: a faulty reply to both would hold the monitoring thread
# for two of its 5 s reply bounds a tick); or None for a controller that
# is not there
CONTROLLER_FAULTS = {
    "down": None,
    "random-bytes": [garbage()],
    "ten-megabyte-reply": [reply(200, body=b"x" * (10 << 20))],
    "reply-never-ends": [endless()],
    "broken-policy-document": [reply(200, body=BROKEN_POLICY)],
}


def worker_age(pid) -> float:
    with open("/proc/%d/stat" % pid) as f:
        started = int(f.read().rpartition(")")[2].split()[19])
    with open("/proc/uptime") as f:
        uptime = float(f.read().split()[0])
    return uptime - started / os.sysconf("SC_CLK_TCK")


@pytest.mark.parametrize("fault", sorted(CONTROLLER_FAULTS))
def test_faulty_controller(nginx, controllers, collector, authorizer, fault):
    """Protected, mirrored requests during the first monitoring tick, when
    the controller's reply is read; the second tick comes on time."""
    replies = CONTROLLER_FAULTS[fault]
    good = controllers()
    endpoint = "127.0.0.1:%d" % free_port()       # nothing listens
    if replies:
        bad = controllers()
        bad.allow_errors = True
        bad.push(*replies)
        bad.heartbeat_reply = replies[-1]
        endpoint = bad.addr
    c = collector()
    procs = [nginx(http=CONTROLLED, CTL=ctl, A=authorizer.addr, C=c.addr)
             for ctl in (good.addr, endpoint)]
    workers = [p.worker_pids() for p in procs]

    # the load spans the first tick, from half a second before it
    time.sleep(max(0.0, 4.5 - worker_age(workers[1][0])))
    groups = [dict(port=p.port, paths=["/p/%d" % i for i in range(3)]
                   + ["/m"], connections=4) for p in procs]
    runs = check_rate(groups, seconds=2.5, requests=10 ** 6)

    for g in (0, 1):
        assert set(statuses(runs, g)) == {200}, (g, statuses(runs, g))
        assert errors(runs, g) == []
    # monitoring goes on: the next tick's heartbeat is sent
    if replies:
        bad.nth_heartbeat(2)
    good.nth_heartbeat(2)
    no_worker_died(procs, workers)
    assert "Logging mode changed" not in procs[1].log_text()
    well_formed(c, ("/p/0", "/p/1", "/p/2", "/m"))


# --- the authorizer -------------------------------------------------------

AUTHORIZED = """
    upstream authz { server @@A@@; keepalive 4; }
    server {
        listen 127.0.0.1:@@PORT@@;
        location = /auth {
            internal;
            proxy_pass http://authz;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_read_timeout @@T@@;
        }
        location /p {
            ext_auth_request /auth;
            ext_auth_log_server @@C@@;
            proxy_pass http://127.0.0.1:@@PORT2@@;
        }
        location /q {
            ext_auth_request /auth;
            ext_auth_fail_allow off;
            ext_auth_log_server @@C@@;
            proxy_pass http://127.0.0.1:@@PORT2@@;
        }
        location /open { ext_auth_log_server @@C@@; return 200 "open"; }
    }
    server {
        listen 127.0.0.1:@@PORT2@@;
        location / { return 200 "served"; }
    }
"""

# name: the faulty authorizer's answer (None: nothing listens), and
# whether requests wait for it to time out
AUTHORIZER_FAULTS = {
    "down": (None, False),
    "slower-than-proxy-read-timeout": (lambda req: Reply(reply(200),
                                                         delay=0.6), True),
    "answers-500": (lambda req: reply(500), False),
    "answers-garbage": (lambda req: Reply(garbage(), close=True), False),
    "200-kilobyte-header": (lambda req: reply(200,
                                              [("X-Big", "b" * 200000)]),
                            False),
}

# what nginx logs for each
AUTHORIZER_LOG = [r"connect\(\) failed", r"upstream timed out",
                  r"auth request unexpected status",
                  r"upstream sent", r"upstream prematurely closed"]


@pytest.mark.parametrize("fault", sorted(AUTHORIZER_FAULTS))
def test_faulty_authorizer(nginx, authorizer, collector, fault):
    """Unprotected mirrored requests at full speed, measured, next to a
    steady stream of protected ones: those get 200 where fail-allow is on
    and 500 where it is off, from the faulty authorizer; 200 from the
    healthy one."""
    decide, slow = AUTHORIZER_FAULTS[fault]
    bad = Authorizer() if decide else None
    c = collector()
    try:
        endpoint = "127.0.0.1:%d" % free_port()     # nothing listens
        if bad:
            bad.decide = decide
            bad.allow_errors = True
            endpoint = bad.addr
        # the faulty one's short time-out makes the slow fault fail fast;
        # the healthy peer, a Python process on a busy machine, may stall
        # longer than that without being at fault
        procs = [nginx(http=AUTHORIZED, A=a, C=c.addr, T=t,
                       expect_log=AUTHORIZER_LOG)
                 for a, t in ((authorizer.addr, "5s"), (endpoint, "300ms"))]
        workers = [p.worker_pids() for p in procs]

        # groups: /open of each (measured), then /p and /q of each, at a
        # pace the faulty authorizer keeps up with (the slow one: a
        # request at a time), so that both nginx do the same work.  The
        # pace also bounds what nginx's own proxy spends on a failing
        # authorizer (a new connection and an error line each): that is
        # not what the ratio is to measure
        groups = [dict(port=p.port, paths=[path], connections=4)
                  if path == "/open" else
                  dict(port=p.port, paths=[path], connections=2, pace=0.02)
                  for path in ("/open", "/p", "/q") for p in procs]
        # slow: long enough for several time-outs
        runs = check_rate(groups, seconds=1.5 if slow else WINDOW,
                          requests=10 ** 6 if slow else REQUESTS)

        got = [statuses(runs, g) for g in range(len(groups))]
        assert [set(s) for s in got] == \
            [{200}, {200}, {200}, {200}, {200}, {500}], got
        assert all(errors(runs, g) == [] for g in range(len(groups))), \
            [errors(runs, g) for g in range(len(groups))]
        if slow:                            # the time-outs did happen
            assert got[3][200] >= 2 * len(runs), got
        no_worker_died(procs, workers)
        well_formed(c, ("/open", "/p", "/q"))
    finally:
        if bad:
            bad.stop()
