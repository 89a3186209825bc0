"""Delivery of records: connection pools, backoff, transport faults, TLS,
reload and shutdown."""

import re
import socket
import time

import pytest

import peers

SERVER = """
    @@HTTPEXTRA@@
    server {
        listen 127.0.0.1:@@PORT@@;
        @@EXTRA@@
        location / { ext_auth_log_server @@C@@; return 200 "mirrored"; }
        location /second { ext_auth_log_server @@C2@@; return 200 "second"; }
        location /plain { return 200 "not mirrored"; }
    }
"""


def addr(c):
    return c if isinstance(c, str) else c.addr


def start(nginx, c, c2=None, extra="", http_extra="", **kw):
    return nginx(http=SERVER, C=addr(c), C2=addr(c2 or c), EXTRA=extra,
                 HTTPEXTRA=http_extra, **kw)


def uris(reqs):
    return [peers.merged(r)[0]["request"]["uri"] for r in reqs]


def timed_request(n, path):
    began = time.monotonic()
    r = n.request("GET", path)
    return r, time.monotonic() - began


def test_each_collector_gets_only_its_own_records(nginx, collector):
    c1, c2 = collector(), collector()
    n = start(nginx, c1, c2, http_extra="ext_num_socket_conns 2;")
    for i in range(6):
        path = "/one?%d" % i if i % 2 == 0 else "/second?%d" % i
        assert n.request("GET", path).status == 200
    assert n.request("GET", "/plain").status == 200
    assert sorted(uris(c1.wait_for(3))) == ["/one?0", "/one?2", "/one?4"]
    assert sorted(uris(c2.wait_for(3))) == \
        ["/second?1", "/second?3", "/second?5"]
    time.sleep(0.2)
    assert len(c1.requests) == 3 and len(c2.requests) == 3


def test_connection_number_picks_the_collector_connection(nginx, collector):
    c = collector()
    n = start(nginx, c, http_extra="ext_num_socket_conns 4;")
    for i in range(8):
        assert n.request("GET", "/?%d" % i).status == 200
    reqs = c.wait_for(8)
    # consecutive client connections fall on the four slots in turn
    assert len({r.conn for r in reqs}) == 4
    by_conn = {}
    for r in reqs:
        by_conn.setdefault(r.conn, []).append(r)
    assert sorted(len(v) for v in by_conn.values()) == [2, 2, 2, 2]


def test_full_queue_starts_a_backoff_window(nginx, collector):
    # a collector that stops reading keeps its records queued, so a byte
    # budget of 2 KiB is used up after a few records
    c = collector(mode="never_read", rcvbuf=4096)
    n = start(nginx, c, http_extra="ext_queue_size 2k;",
              extra="ext_initial_backoff_duration 1500;", log_level="debug")
    for i in range(6):
        r, took = timed_request(n, "/?burst%d" % i)
        assert r.status == 200 and took < 1.0
    n.wait_log(r"ext_queue_size \(2048 bytes\) is full: \d+ records dropped")

    # inside the window responses are not mirrored
    c.mode = "normal"
    assert n.request("GET", "/?during").status == 200
    n.wait_log(r"ngx_access_log_filter_header: skipping logs due to backoff")

    # after it they are again
    time.sleep(1.6)
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        assert n.request("GET", "/?after").status == 200
        if any(u == "/?after" for u in uris(c.requests)):
            break
        time.sleep(0.3)
    assert "/?after" in uris(c.requests)
    assert "/?during" not in uris(c.requests)


def test_collector_not_listening(nginx, collector):
    """A collector that refuses connections is down: its records are
    dropped at once and it is tried again a second later."""
    c = collector(mode="refuse")
    n = start(nginx, c)
    for i in range(2):
        r, took = timed_request(n, "/?%d" % i)
        assert r.status == 200 and took < 1.0
    n.wait_log(r'\[error\].*collector "127\.0\.0\.1:%d" is down '
               r'\(connect\(\) failed \(111: Connection refused\)\), '
               r'next try in 1000 ms' % c.port)
    assert "failed to init peer" not in n.log_text()
    assert "socket connect failed" not in n.log_text()

    # the next record after the collector comes back arrives
    c.mode = "normal"
    time.sleep(2.2)
    assert n.request("GET", "/?back").status == 200
    assert uris(c.wait_for(1)) == ["/?back"]


def test_collector_closing_between_records(nginx, collector):
    c = collector(mode="close_after_each")
    n = start(nginx, c)
    for i in range(3):
        assert n.request("GET", "/?%d" % i).status == 200
        c.wait_for(i + 1)
    reqs = c.requests
    assert uris(reqs) == ["/?0", "/?1", "/?2"]
    assert len({r.conn for r in reqs}) == 3
    # records that meet a connection the collector is closing go again on
    # a new one: none is lost however soon they follow each other
    for i in range(20):
        assert n.request("GET", "/burst%d" % i).status == 200
    got = uris(c.wait_for(23, timeout=10))
    assert sorted(set(got[3:])) == sorted("/burst%d" % i for i in range(20))
    assert "not delivered" not in n.log_text()


def test_endpoint_with_a_path_is_refused_at_start(nginx):
    res = start(nginx, "127.0.0.1:9/path", expect_fail=True)
    assert 'invalid endpoint "127.0.0.1:9/path" in "ext_auth_log_server" ' \
        'directive' in res.text


def has_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


@pytest.mark.parametrize("family", ["unix", "ipv6"])
def test_unix_and_ipv6_collectors(nginx, collector, controllers, tmp_path,
                                  family):
    """An endpoint is what nginx's URL parser takes for a proxy_pass
    server: a unix socket or an IPv6 address carries records and the
    controller's exchanges alike."""
    if family == "ipv6" and not has_ipv6_loopback():
        pytest.skip("no IPv6 loopback here")
    def options(name):
        return ({"unix": str(tmp_path / name)} if family == "unix"
                else {"ipv6": True})

    c = collector(**options("c.sock"))
    ctl = controllers(**options("ctl.sock"))
    n = start(nginx, c, http_extra="ext_stats_server %s; "
              "ext_heartbeat_period 1s;" % ctl.addr)
    for i in range(3):
        assert n.request("GET", "/x%d" % i).body == b"mirrored"
    assert uris(c.wait_for(3)) == ["/x0", "/x1", "/x2"]
    ctl.wait_for(1, timeout=10)


def test_collector_reply_that_never_ends(nginx, collector):
    """A collector that streams a reply without end: its connection is read
    a bounded amount per turn of the loop, and the worker keeps serving."""
    def endless():
        yield (b"HTTP/1.1 200 OK\r\nContent-Length: 1000000000000\r\n"
               b"\r\n")
        while True:
            yield b"x" * 65536

    c = collector(responder=lambda req: peers.Reply(endless(), gap=0))
    c.allow_errors = True
    n = start(nginx, c)
    assert n.request("GET", "/x").status == 200
    c.wait_for(1)
    worst = 0.0
    for i in range(20):
        r, took = timed_request(n, "/plain")
        assert r.status == 200
        worst = max(worst, took)
    assert worst < 1.0, worst


def test_collector_that_never_reads(nginx, collector):
    # a record larger than the socket buffers: the write makes no progress
    # and is given up after 5 s, once, without holding up the worker
    c = collector(mode="never_read")
    n = nginx(http="""
        server {
            listen 127.0.0.1:@@PORT@@;
            location / {
                ext_auth_log_server @@C@@;
                ext_access_log_body_size 8m;
                ext_access_log_total_size 12m;
                root @@DIR@@;
            }
        }""", C=c.addr, log_level="debug")
    (n.dir / "big").write_bytes(b"x" * (8 << 20))
    began = time.monotonic()
    r = n.request("GET", "/big", timeout=10)
    assert r.status == 200 and len(r.body) == 8 << 20
    # the worker keeps serving while the sender thread is stuck
    r, took = timed_request(n, "/nothing")
    assert r.status == 404 and took < 1.0
    n.wait_log(r'collector "%s" did not answer within 5 s: 1 records not '
               r'delivered' % re.escape(c.addr), timeout=15)
    assert 5 <= time.monotonic() - began
    n.wait_log(r'collector "%s" is down' % re.escape(c.addr))
    assert c.requests == []


def test_tls_collector(nginx, collector, certs):
    good, bad = collector(tls=certs), collector(tls=certs.bad)
    n = nginx(main=certs.env_directive, http="""
        server {
            listen 127.0.0.1:@@PORT@@;
            location /name { ext_auth_log_server https://localhost:@@GP@@; }
            location /ip { ext_auth_log_server https://127.0.0.1:@@GP@@; }
            location /bad { ext_auth_log_server https://localhost:@@BP@@; }
            location / { return 200 ok; }
        }""", GP=good.port, BP=bad.port)
    assert n.request("GET", "/name/x").status == 404
    assert n.request("GET", "/ip/x").status == 404
    reqs = good.wait_for(2)
    assert all(r.tls for r in reqs)
    assert sorted(r.header("Host") for r in reqs) == \
        sorted(["localhost:%d" % good.port, "127.0.0.1:%d" % good.port])

    assert n.request("GET", "/bad/x").status == 404
    n.wait_log(r'collector "https://localhost:%d" is down \(TLS handshake '
               r'failed: certificate verify failed \(self-signed '
               r'certificate\)' % bad.port)
    time.sleep(0.3)
    assert bad.requests == []


def test_reload_mirrors_with_the_new_configuration(nginx, collector):
    c1, c2 = collector(), collector()
    n = start(nginx, c1)
    assert n.request("GET", "/?before").status == 200
    assert uris(c1.wait_for(1)) == ["/?before"]

    n.reload(C=c2.addr, C2=c2.addr)
    assert n.request("GET", "/?after").status == 200
    assert uris(c2.wait_for(1)) == ["/?after"]
    assert uris(c1.requests) == ["/?before"]


def test_down_collector_does_not_hold_up_a_graceful_quit(nginx, collector):
    c = collector(mode="refuse")
    n = start(nginx, c)
    for i in range(5):
        assert n.request("GET", "/?%d" % i).status == 200
    # the records gather a moment before they go: back only once it failed
    n.wait_log(r'collector "127\.0\.0\.1:%d" is down' % c.port)
    c.mode = "normal"
    took = n.quit(timeout=15)
    assert took < 8
    time.sleep(0.3)
    assert c.requests == []


SINGLE_PROCESS = """
    server {
        listen 127.0.0.1:@@PORT@@;
        location / { ext_auth_log_server @@C@@; return 200 "mirrored"; }
    }
"""


def test_single_process_mirrors(nginx, nginx_check, collector):
    """Without a master the one process installs the pools it reads."""
    c = collector()
    ok, output = nginx_check(http=SINGLE_PROCESS, master=False, C=c.addr)
    assert ok, output
    n = nginx(http=SINGLE_PROCESS, master=False, C=c.addr, workers=0)
    for i in range(3):
        assert n.request("GET", "/?%d" % i).body == b"mirrored"
    assert sorted(uris(c.wait_for(3))) == ["/?0", "/?1", "/?2"]
