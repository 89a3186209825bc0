"""The lines about connections to collectors and the controller: each names
the role, the endpoint as it was configured, and what to check."""

import re
import socket
import threading

import pytest

from harness import free_port, signed_pair
from peers import TICK_WAIT

# a TLS alert record (fatal, protocol_version), as a TLS server answers
# bytes that are not a handshake
TLS_ALERT = b"\x15\x03\x03\x00\x02\x02\x46"
PLAIN_400 = (b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n"
             b"Connection: close\r\n\r\n")

CA_HINT = (r': name its CA with "ext_ssl_trusted_certificate" or '
           r'"env SSL_CERT_FILE=/path/to/ca\.pem;"')


class Answering:
    """A server of the other protocol on 127.0.0.1: whatever arrives is
    answered with `data`, and the connection closed."""

    def __init__(self, data):
        self.data = data
        self.port = free_port()
        self._sock = socket.socket()
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._sock.bind(("127.0.0.1", self.port))
        self._sock.listen(16)
        self._sock.settimeout(0.1)
        self._stopped = False
        self._thread = threading.Thread(target=self._loop, daemon=True)
        self._thread.start()

    @property
    def addr(self):
        return "127.0.0.1:%d" % self.port

    def _loop(self):
        while not self._stopped:
            try:
                conn, _ = self._sock.accept()
            except OSError:
                continue
            with conn:
                conn.settimeout(2)
                try:
                    if conn.recv(65536):
                        conn.sendall(self.data)
                        conn.shutdown(socket.SHUT_WR)
                        while conn.recv(65536):
                            pass
                except OSError:
                    pass

    def stop(self):
        self._stopped = True
        self._thread.join(timeout=2)
        self._sock.close()


@pytest.fixture
def answering():
    made = []

    def make(data):
        made.append(Answering(data))
        return made[-1]

    yield make
    for peer in made:
        peer.stop()


# fault: (how the endpoint is made, whether SSL_CERT_FILE names the test
# CA, the line's cause after the role and the endpoint); @P is the port
FAULTS = {
    "refused": ("nothing", False,
                r'is down \(connect\(\) failed \(111: Connection refused\)\)'),
    "untrusted": ("tls", False,
                  r'is down \(TLS handshake failed: certificate verify '
                  r'failed \(unable to get local issuer certificate\)'
                  + CA_HINT + r'\)'),
    "self-signed": ("bad-tls", True,
                    r'is down \(TLS handshake failed: certificate verify '
                    r'failed \(self-signed certificate\)' + CA_HINT + r'\)'),
    "wrong-name": ("wrong-name", True,
                   r'is down \(TLS handshake failed: certificate verify '
                   r'failed \(hostname mismatch\): the certificate does not '
                   r'name "localhost"\)'),
    "plain-on-https": ("plain", False,
                       r'is down \(answered in plain text, not TLS: is it an '
                       r'http endpoint\?\)'),
    "tls-on-http": ("alert", False,
                    r'answered with TLS: use "https://127\.0\.0\.1:@P"'),
}


def faulty_endpoint(kind, role, collector, controllers, answering, certs,
                    tmp_path):
    """The endpoint (as written in the directive) and its port."""
    if kind == "nothing":
        port = free_port()
        return "127.0.0.1:%d" % port, port
    if kind in ("tls", "bad-tls", "wrong-name"):
        tls = {"tls": certs, "bad-tls": certs.bad,
               "wrong-name": signed_pair(certs, tmp_path, "other.example")}[
                   kind]
        peer = collector(tls=tls) if role == "collector" \
            else controllers(tls=tls)
        peer.allow_errors = True
        return "https://localhost:%d" % peer.port, peer.port
    peer = answering(PLAIN_400 if kind == "plain" else TLS_ALERT)
    scheme = "https://" if kind == "plain" else ""
    return scheme + peer.addr, peer.port


@pytest.mark.parametrize("role", ["collector", "controller"])
@pytest.mark.parametrize("fault", sorted(FAULTS))
def test_connection_failure_is_named(nginx, collector, controllers,
                                     answering, certs, tmp_path, role,
                                     fault):
    kind, env, cause = FAULTS[fault]
    endpoint, port = faulty_endpoint(kind, role, collector, controllers,
                                     answering, certs, tmp_path)
    if role == "collector":
        http = "ext_auth_log_server %s;" % endpoint
    else:
        http = ("ext_stats_server %s; ext_stats_period 5s; "
                "ext_heartbeat_period 5s;" % endpoint)
    n = nginx(main=certs.env_directive if env else "", http="""
        %s
        server {
            listen 127.0.0.1:@@PORT@@;
            location / { return 200; }
        }""" % http)

    line = r'\[error\] .*%s "%s" %s' % (role, re.escape(endpoint),
                                       cause.replace("@P", str(port)))
    if role == "collector":
        assert n.request("GET", "/").status == 200
        n.wait_log(line)
    else:
        n.wait_log(line, timeout=TICK_WAIT)
    log = n.log_text()
    for anonymous in ("ext access", "access logging", "Retrying failure",
                      "ip to string", "connection succeeded",
                      "failed to init peer", "TLS handshake with"):
        assert anonymous not in log


def test_tls_reply_on_a_plain_collector_is_counted_once_a_second(
        nginx, answering):
    """The line of a plain endpoint that answers TLS keeps the rate limit
    of its cause: one a second, with the records it stands for."""
    peer = answering(TLS_ALERT)
    n = nginx(http="""
        ext_num_socket_conns 2;
        server {
            listen 127.0.0.1:@@PORT@@;
            location / { ext_auth_log_server http://@@E@@; return 200; }
        }""", E=peer.addr)
    line = r'collector "http://%s" answered with TLS: use "https://%s"; ' \
        r'(\d+) records not delivered' % (re.escape(peer.addr),
                                          re.escape(peer.addr))
    for i in range(4):
        assert n.request("GET", "/?%d" % i).status == 200
    n.wait_log(line)
    # both connections fail at once and share their endpoint's line
    counts = [int(c) for c in re.findall(line, n.log_text())]
    assert len(counts) <= 2 and sum(counts) <= 4, counts
