"""Authorization under stress: clients that go away mid-request, HTTP/2
clients, failures while the body is read, and many requests in a row.

A request whose reference is never dropped keeps its connection open for
good; a graceful quit that finishes promptly is how these tests see that
nothing was left behind.
"""

import http.client
import shutil
import socket
import struct
import subprocess
import threading
import time
from pathlib import Path

import pytest

from peers import AUTH_LOCATION


def http_conf(server="", loc="", backend=False, listen=""):
    content = ("proxy_pass http://@@B@@; proxy_http_version 1.1; "
               "proxy_set_header Connection \"\";" if backend
               else "proxy_pass http://127.0.0.1:@@PORT2@@;")
    return ("""
        upstream authz { server @@A@@; keepalive 4; }
        server {
            listen 127.0.0.1:@@PORT@@;
            %(listen)s
            client_body_buffer_size 1k;
            %(server)s
            """ + AUTH_LOCATION + """
            location /p {
                ext_auth_request /auth;
                %(loc)s
                %(content)s
            }
        }
        server {
            listen 127.0.0.1:@@PORT2@@;
            location / { return 200 "served\\n"; }
        }
    """) % dict(server=server, loc=loc, content=content, listen=listen)


def wait_until(cond, timeout=5.0, what="condition"):
    deadline = time.monotonic() + timeout
    while not cond():
        if time.monotonic() > deadline:
            raise AssertionError("no %s within %ss" % (what, timeout))
        time.sleep(0.02)


def closed_by_peer(sock, timeout=3.0) -> bool:
    """True when nginx closes the connection (EOF or reset) in time."""
    sock.settimeout(timeout)
    try:
        while True:
            data = sock.recv(65536)
            if not data:
                return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def post_head(size, path="/p"):
    return ("POST %s HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n"
            % (path, size)).encode()


# --- the client goes away -----------------------------------------------

def test_client_closes_while_body_is_read(nginx, authorizer):
    n = nginx(http=http_conf(), A=authorizer.addr)

    for _ in range(3):
        with socket.create_connection(("127.0.0.1", n.port)) as s:
            s.sendall(post_head(5000) + b"a" * 700)
            time.sleep(0.2)

    n.wait_log("client prematurely closed connection")
    # nginx is still serving, and the authorizer was never asked
    assert n.request("GET", "/p").status == 200
    assert len(authorizer.auth_requests()) == 1
    assert n.quit(timeout=5) < 5


@pytest.mark.parametrize("body", [None, b"q" * 3000])
def test_client_closes_while_subrequest_is_pending(nginx, authorizer,
                                                   collector, body):
    backend = collector()
    authorizer.push(200, delay=1.0)
    n = nginx(http=http_conf(backend=True),
              A=authorizer.addr, B=backend.addr)

    with socket.create_connection(("127.0.0.1", n.port)) as s:
        if body is None:
            s.sendall(b"GET /p HTTP/1.1\r\nHost: x\r\n\r\n")
        else:
            s.sendall(post_head(len(body)) + body)
        wait_until(lambda: authorizer.auth_requests(), what="auth request")

    time.sleep(1.5)                 # the authorizer answers into the void
    assert backend.requests == []
    assert n.request("GET", "/p").status == 200
    assert n.quit(timeout=5) < 5


def test_body_read_failing_after_the_handler_returned(nginx, authorizer):
    """Writing the body to its temporary file fails while the body is
    still arriving: the client gets 500 and nginx closes the connection
    instead of keeping the request forever."""
    n = nginx(http=http_conf(), A=authorizer.addr,
              expect_log=[r"\[crit\].*client_body_temp.*failed"])
    temp = Path(n.dir) / "client_body_temp"
    shutil.rmtree(temp)
    temp.write_text("not a directory")

    with socket.create_connection(("127.0.0.1", n.port)) as s:
        s.sendall(post_head(4000))
        time.sleep(0.2)
        s.sendall(b"b" * 2000)
        time.sleep(0.1)
        try:
            s.sendall(b"b" * 2000)
        except OSError:
            pass
        head = s.recv(4096)
        assert head.startswith(b"HTTP/1.1 500")
        assert closed_by_peer(s)

    assert authorizer.auth_requests() == []
    assert n.quit(timeout=5) < 5


# --- HTTP/2 -------------------------------------------------------------

def curl(*args, timeout=20):
    r = subprocess.run(["curl", "-sS", "--http2-prior-knowledge", *args],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=timeout)
    return r.returncode, r.stdout.decode(errors="replace"), \
        r.stderr.decode(errors="replace")


H2 = "http2 on;"


def test_http2_client_is_authorized_like_http11(nginx, authorizer):
    authorizer.push(200, [("X-User", "h2user")])
    n = nginx(http=http_conf(listen=H2, loc="""
        ext_auth_request_set $user $upstream_http_x_user;
        add_header X-User $user always;"""), A=authorizer.addr)
    url = "http://127.0.0.1:%d/p/h2?k=v" % n.port

    rc, out, err = curl("-i", "-H", "X-Custom: one", url)

    assert rc == 0, err
    assert out.startswith("HTTP/2 200")
    assert "x-user: h2user" in out.lower()
    assert out.endswith("served\n")
    (q,) = authorizer.auth_requests()
    assert q.method == "POST"
    assert q.header("X-Custom") == "one"
    assert q.header("X-Req-Uri") == "/p/h2?k=v"
    assert q.header("X-Req-Host") == "127.0.0.1:%d" % n.port
    assert q.header("X-Method") == "GET"


def test_http2_denial_carries_the_challenge(nginx, authorizer):
    authorizer.push(401, [("WWW-Authenticate", "Basic realm=a"),
                          ("WWW-Authenticate", "Basic realm=b")])
    authorizer.push(403)
    n = nginx(http=http_conf(listen=H2), A=authorizer.addr)
    url = "http://127.0.0.1:%d/p" % n.port

    rc, out, err = curl("-i", url)
    assert rc == 0, err
    assert out.startswith("HTTP/2 401")
    assert [l for l in out.lower().splitlines()
            if l.startswith("www-authenticate")] == \
        ["www-authenticate: basic realm=a"]

    rc, out, err = curl("-i", url)
    assert out.startswith("HTTP/2 403")


def test_http2_concurrent_bodies_in_temporary_files(nginx, authorizer,
                                                     collector, tmp_path):
    """Two streams of one connection, each with a body larger than the body
    buffer: each authorization and each proxied request gets its own body
    intact."""
    backend = collector()
    n = nginx(http=http_conf(listen=H2, backend=True,
                             loc="client_body_buffer_size 512;"),
              A=authorizer.addr, B=backend.addr)
    bodies = {}
    args = ["--parallel", "--parallel-immediate"]
    for i, size in enumerate((70000, 9000)):
        data = bytes((j * (i + 3)) % 251 for j in range(size))
        path = tmp_path / ("body%d" % i)
        path.write_bytes(data)
        bodies["/p/%d" % i] = data
        if i:
            args.append("--next")
            args.append("--http2-prior-knowledge")
        args += ["--data-binary", "@%s" % path, "-o", "/dev/null",
                 "http://127.0.0.1:%d/p/%d" % (n.port, i)]

    rc, out, err = curl(*args)

    assert rc == 0, err
    got = {q.header("X-Req-Uri"): q.body
           for q in authorizer.wait_for(2, where=lambda q: q.path == "/auth")}
    assert got == bodies
    proxied = {q.target: q.body for q in backend.wait_for(2)}
    assert proxied == bodies


@pytest.mark.parametrize("phase", ["body", "subrequest"])
def test_http2_client_goes_away(nginx, authorizer, tmp_path, phase):
    """The client gives up while its body trickles in, or while the
    authorizer takes its time."""
    authorizer.push(200, delay=1.0)
    n = nginx(http=http_conf(listen=H2), A=authorizer.addr)
    url = "http://127.0.0.1:%d/p" % n.port
    args = ["--max-time", "0.5", url]
    if phase == "body":
        body = tmp_path / "body"
        body.write_bytes(b"s" * 100000)
        args += ["--limit-rate", "20k", "--data-binary", "@%s" % body]

    rc, _, _ = curl(*args)

    assert rc == 28                 # curl's own time-out
    if phase == "subrequest":
        assert len(authorizer.auth_requests()) == 1
        time.sleep(1.2)
    else:
        time.sleep(0.3)
        assert authorizer.auth_requests() == []
    assert n.quit(timeout=5) < 5


def h2_frame(ftype, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + \
        struct.pack(">BBI", ftype, flags, stream) + payload


def hpack_literal(name, value):
    """A literal header field without indexing, new name, no Huffman."""
    name, value = name.encode(), value.encode()
    assert len(name) < 127 and len(value) < 127
    return b"\x00" + bytes([len(name)]) + name + bytes([len(value)]) + value


def test_http2_body_larger_than_declared(nginx, authorizer):
    """The stream's body overruns its Content-Length after the handler has
    returned: nginx ends the stream with 400 and the connection still
    closes cleanly."""
    n = nginx(http=http_conf(listen=H2), A=authorizer.addr)
    block = b"".join(hpack_literal(k, v) for k, v in [
        (":method", "POST"), (":scheme", "http"), (":path", "/p"),
        (":authority", "x"), ("content-length", "5")])

    with socket.create_connection(("127.0.0.1", n.port)) as s:
        s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + h2_frame(4, 0, 0) +
                  h2_frame(1, 0x4, 1, block))
        time.sleep(0.2)
        s.sendall(h2_frame(0, 0x1, 1, b"0123456789"))
        n.wait_log("client intended to send body data larger than declared")
        time.sleep(0.2)

    assert authorizer.auth_requests() == []
    assert n.quit(timeout=5) < 5


def h2_read_frames(sock, until, timeout=5.0):
    """Frames (type, flags, stream, payload) until until(frame) holds."""
    sock.settimeout(timeout)
    data, frames = b"", []
    while True:
        while len(data) >= 9:
            size = struct.unpack(">I", b"\0" + data[:3])[0]
            if len(data) < 9 + size:
                break
            ftype, flags, stream = struct.unpack(">BBI", data[3:9])
            frame = (ftype, flags, stream & 0x7fffffff, data[9:9 + size])
            data = data[9 + size:]
            frames.append(frame)
            if until(frame):
                return frames
        more = sock.recv(65536)
        if not more:
            raise AssertionError("connection closed; frames %r" % frames)
        data += more


def test_http2_body_without_content_length(nginx, authorizer, collector):
    """A stream whose body has no content-length is read first: the
    authorizer gets it with the length of what was read."""
    backend = collector()
    n = nginx(http=http_conf(listen=H2, backend=True), A=authorizer.addr,
              B=backend.addr)
    body = bytes(i % 251 for i in range(5000))
    block = b"".join(hpack_literal(k, v) for k, v in [
        (":method", "POST"), (":scheme", "http"), (":path", "/p/h2"),
        (":authority", "x")])

    with socket.create_connection(("127.0.0.1", n.port)) as s:
        s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + h2_frame(4, 0, 0) +
                  h2_frame(1, 0x4, 1, block))
        time.sleep(0.1)
        s.sendall(h2_frame(0, 0, 1, body[:2000]))
        time.sleep(0.1)
        s.sendall(h2_frame(0, 0x1, 1, body[2000:]))
        frames = h2_read_frames(s, lambda f: f[0] == 1 and f[2] == 1)

    assert frames[-1][3][:1] == b"\x88"         # :status 200, indexed
    (q,) = authorizer.auth_requests()
    assert q.body == body
    assert q.header_all("Content-Length") == ["5000"]
    assert q.header("Transfer-Encoding") is None
    assert backend.wait_for(1)[0].body == body


# --- many requests ------------------------------------------------------

def worker_rss_kb(n):
    (pid,) = n.worker_pids()
    for line in Path("/proc/%d/status" % pid).read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise AssertionError("no VmRSS for worker %d" % pid)


def run_requests(port, count, body_every=3):
    """count protected requests over one keepalive connection."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        for i in range(count):
            if i % body_every == 0:
                conn.request("POST", "/p/%d" % i, body=b"m" * 200)
            else:
                conn.request("GET", "/p/%d" % i)
            resp = conn.getresponse()
            assert resp.status == 200
            resp.read()
    finally:
        conn.close()


def burst(port, sequential, threads, per_thread):
    run_requests(port, sequential)
    errors = []

    def one():
        try:
            run_requests(port, per_thread)
        except Exception as e:          # reported below
            errors.append(repr(e))

    workers = [threading.Thread(target=one) for _ in range(threads)]
    for t in workers:
        t.start()
    for t in workers:
        t.join(60)
    assert not errors, errors[:3]


@pytest.mark.no_sanitizer(
    reason="the runtime's shadow memory and allocator grow RSS")
def test_many_requests_leave_no_growth(nginx, authorizer):
    n = nginx(http=http_conf(), A=authorizer.addr)

    burst(n.port, 400, 4, 100)          # warm the worker's pools up
    before = worker_rss_kb(n)
    burst(n.port, 2000, 8, 250)
    after = worker_rss_kb(n)

    assert len(authorizer.auth_requests()) == 400 + 400 + 2000 + 2000
    assert after - before < 2048, (before, after)
    assert n.quit(timeout=5) < 5
