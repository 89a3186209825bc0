"""The test peers themselves: strict parsing, fault modes, scripted replies."""

import socket
import ssl
import time

import pytest

from peers import (Authorizer, Controller, HttpPeer, ProtocolError, Reply,
                   RequestParser, merged, reply)

GET = b"GET /a?b=c HTTP/1.1\r\nHost: h\r\n\r\n"
POST = b"POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello"


def parse(data, **kw):
    return RequestParser(**kw).feed(data)


def test_parser_reads_pipelined_requests_in_any_split():
    stream = GET + POST + b"\r\n" + GET        # one empty line is allowed
    whole = parse(stream)
    parser = RequestParser()
    pieces = [r for i in range(len(stream))
              for r in parser.feed(stream[i:i + 1])]
    assert [(r.method, r.target, r.body) for r in whole] == \
        [(r.method, r.target, r.body) for r in pieces] == \
        [("GET", "/a?b=c", b""), ("POST", "/p", b"hello"),
         ("GET", "/a?b=c", b"")]
    assert whole[1].raw_headers == POST[:-5]
    assert whole[0].path == "/a" and whole[0].query == "b=c"
    assert parser.pending() == 0


def test_parser_keeps_header_order_and_trims_ows():
    (req,) = parse(b"GET / HTTP/1.1\r\nHost: h\r\nX-A:  1 \r\nx-a:2\r\n"
                   b"X-Empty:\r\n\r\n")
    assert req.headers == [("Host", "h"), ("X-A", "1"), ("x-a", "2"),
                           ("X-Empty", "")]
    assert req.header_all("X-a") == ["1", "2"] and req.header("none") is None


def test_parser_waits_for_incomplete_requests():
    parser = RequestParser()
    assert parser.feed(POST[:10]) == [] and parser.pending() == 10
    assert parser.feed(POST[10:-1]) == []
    assert parser.feed(b"o")[0].body == b"hello" and parser.pending() == 0


@pytest.mark.parametrize("data", [
    b"\r\n\r\n" + GET,                                   # two empty lines
    b"GET / HTTP/1.1\nHost: h\r\n\r\n",                  # bare LF
    b"GET / HTTP/1.1\r\nHost: h\r\n\n",                  # bare LF at end
    b"GET / HTTP/1.1\r\nHost: h\rX\r\n\r\n",             # bare CR
    b"GET / HTTP/1.0\r\nHost: h\r\n\r\n",
    b"GET  / HTTP/1.1\r\nHost: h\r\n\r\n",
    b"GET / http/1.1\r\nHost: h\r\n\r\n",
    b"GET / HTTP/1.1\r\nHost: h\r\nX: a\r\n b\r\n\r\n",  # obs-fold
    b"GET / HTTP/1.1\r\nHost: h\r\nX : a\r\n\r\n",
    b"GET / HTTP/1.1\r\nHost: h\r\nX(y): a\r\n\r\n",
    b"GET / HTTP/1.1\r\nHost: h\r\nno colon\r\n\r\n",
    b"GET / HTTP/1.1\r\nHost: h\r\nX: a\x01b\r\n\r\n",
    b"GET / HTTP/1.1\r\nX: a\r\n\r\n",                   # no Host
    b"GET / HTTP/1.1\r\nHost: h\r\nHost: h\r\n\r\n",
    b"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\n"
    b"Content-Length: 1\r\n\r\nx",
    b"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: -1\r\n\r\n",
    b"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 0x1\r\n\r\n",
    b"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
    b"0\r\n\r\n",
])
def test_parser_refuses(data):
    with pytest.raises(ProtocolError):
        parse(data)


def test_parser_chunked_only_when_allowed():
    data = (b"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n"
            b"\r\n3\r\nabc\r\n2;x=y\r\nde\r\n0\r\nT: v\r\n\r\n")
    assert parse(data + GET, allow_chunked=True)[0].body == b"abcde"
    with pytest.raises(ProtocolError):
        parse(data.replace(b"abc\r\n", b"abcX"), allow_chunked=True)


def talk(peer, data, timeout=2.0):
    """Sends data to the peer and returns all it answers until it closes
    or goes quiet."""
    with socket.create_connection(("127.0.0.1", peer.port), timeout) as s:
        s.sendall(data)
        out = b""
        try:
            while True:
                got = s.recv(65536)
                if not got:
                    break
                out += got
        except socket.timeout:
            pass
    return out


def test_peer_answers_each_pipelined_request_and_records_errors():
    with HttpPeer() as peer:
        assert talk(peer, GET + POST, timeout=0.5) == reply(200) * 2
        reqs = peer.wait_for(2)
        assert reqs[0].conn == reqs[1].conn and not reqs[0].tls
        assert peer.errors == []

        assert talk(peer, GET + b"GET / HTTP/1.1\nHost: h\r\n\r\n") \
            == reply(200)                              # then closed
        assert talk(peer, POST[:-2], timeout=0.2) == b""
        time.sleep(0.2)
        assert len(peer.errors) == 2 and "bare LF" in peer.errors[0]
        assert "closed inside a request" in peer.errors[1]


def test_peer_modes():
    with HttpPeer(mode="close_after_each", rcvbuf=4096) as peer:
        assert talk(peer, GET + GET) == reply(200)
        assert len(peer.wait_for(1)) == 1
        peer.clear()
        peer.mode = "refuse"
        with pytest.raises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", peer.port), 1)
        peer.mode = "never_read"
        s = socket.create_connection(("127.0.0.1", peer.port), 1)
        s.sendall(b"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: %d\r\n"
                  b"\r\n" % (1 << 30))
        with pytest.raises(socket.timeout):           # blocks: nobody reads
            for _ in range(1024):
                s.sendall(b"x" * (1 << 20))
        s.close()
        assert peer.requests == []
        peer.mode = "normal"
        assert talk(peer, GET, timeout=0.5) == reply(200)
        peer.allow_errors = True          # the cut-off upload


def test_peer_tls(certs):
    client = ssl.create_default_context(cafile=certs.ca_cert)
    for tls, verifies in ((certs, True), (certs.bad, False)):
        with HttpPeer(tls=tls) as peer:
            for host in ("localhost", "127.0.0.1"):
                raw = socket.create_connection(("127.0.0.1", peer.port), 2)
                if not verifies:
                    with pytest.raises(ssl.SSLCertVerificationError):
                        client.wrap_socket(raw, server_hostname=host)
                    raw.close()
                    continue
                with client.wrap_socket(raw, server_hostname=host) as s:
                    s.sendall(GET)
                    assert s.recv(100) == reply(200)
            assert peer.endpoint == "https://" + peer.addr
            if verifies:
                assert all(r.tls for r in peer.wait_for(2))
            else:
                time.sleep(0.1)
                assert peer.tls_errors and not peer.requests


def test_controller_script():
    hb = b"POST /quorvex/heartbeat/v1?sensor=nginx HTTP/1.1\r\nHost: c\r\n\r\n"
    report = (b"POST /nginxstats HTTP/1.1\r\nHost: c\r\n"
              b"Content-Length: 2\r\n\r\n{}")
    with Controller() as c:
        first = reply(200, [("X-Qv-Logging-Level", "metadata")])
        c.push(Reply([first[:10], first[10:]], gap=0.05), reply(204))
        assert talk(c, hb + report + hb + hb, timeout=0.5) == \
            first + reply(200) + reply(204) + reply(200)
        c.push(Reply(reply(200), delay=0.2, close=True))
        assert talk(c, hb + hb) == reply(200)
        assert len(c.heartbeats()) == 4 and len(c.reports()) == 1


def test_authorizer_decisions_and_records():
    auth = b"POST /auth HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n"
    record = b"POST /nginxlog HTTP/1.1\r\nHost: a\r\n\r\n\r\n"
    challenge = [("WWW-Authenticate", "Basic"), ("WWW-Authenticate", "Neg")]
    with Authorizer() as a:
        a.push(401, challenge)
        a.push(403, delay=0.1)
        assert talk(a, auth + record + auth + auth, timeout=0.5) == \
            reply(401, challenge) + reply(200) + reply(403) + reply(200)
        a.decide = lambda req: reply(500)
        assert talk(a, auth, timeout=0.3) == reply(500)
        assert len(a.auth_requests()) == 4 and len(a.records()) == 1


def record(body, length=None):
    length = "%010d" % len(body) if length is None else length
    (req,) = parse(b"POST /mergedlog?sensor=nginx HTTP/1.1\r\nHost: c\r\n"
                   b"Content-Length: " + length.encode() + b"\r\n\r\n" + body)
    return req


def test_merged_is_strict():
    assert merged(record(b'{"a":[1,"\\u00e9"]}')) == {"a": [1, "\u00e9"]}
    # a repeated header name is two members, both kept
    assert merged(record(b'{"a":1,"a":2}')).pairs == [("a", 1), ("a", 2)]
    for bad in (b'{"a":NaN}', b'{"a":"\x01"}', b'{"a":"\xff"}',
                b'{"a":1'):
        with pytest.raises(ValueError):
            merged(record(bad))
    with pytest.raises(AssertionError):
        merged(record(b"{}", length="2"))


def test_nginx_talks_to_peers(nginx, collector, certs):
    """nginx's own proxy against the peers: requests parse, certificates
    verify for 127.0.0.1, the bad certificate does not."""
    plain, good, bad = collector(), collector(tls=certs), \
        collector(tls=certs.bad)
    n = nginx(http="""
        proxy_http_version 1.1;
        proxy_ssl_verify on;
        proxy_ssl_name localhost;
        proxy_ssl_trusted_certificate @@CA@@;
        server {
            listen 127.0.0.1:@@PORT@@;
            location /plain { proxy_pass http://@@PLAIN@@; }
            location /good { proxy_pass https://@@GOOD@@; }
            location /bad { proxy_pass https://@@BAD@@; }
        }""", CA=certs.ca_cert, PLAIN=plain.addr, GOOD=good.addr,
        BAD=bad.addr)
    r = n.raw([b"POST /plain HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\n"
               b"Connection: close\r\n\r\nab", b"cd", b"ef"], delay=0.05)
    assert r.status == 200
    (req,) = plain.wait_for(1)
    assert (req.method, req.target, req.body) == ("POST", "/plain", b"abcdef")
    assert n.request("GET", "/good").status == 200 and good.wait_for(1)
    assert n.request("GET", "/bad").status == 502 and not bad.requests
    n.wait_log(r"upstream SSL certificate verify error")


def test_peer_resets_in_the_middle_of_a_request():
    with HttpPeer(mode="reset_mid_request") as peer:
        s = socket.create_connection(("127.0.0.1", peer.port), 1)
        s.sendall(POST)
        with pytest.raises(ConnectionResetError):
            for _ in range(50):
                if not s.recv(100):
                    break
        s.close()
        assert peer.resets == 1 and peer.requests == []
        assert peer.errors == []
