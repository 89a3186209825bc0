"""ext_ssl_trusted_certificate: the CA that https collectors and the
controller are verified with, per block, instead of the process-wide
SSL_CERT_FILE; host names stay verified."""

import re
import time

import pytest

from harness import make_certs, signed_pair
from peers import AUTH_LOCATION, Authorizer

NOT_TRUSTED = (r'is down \(TLS handshake failed: certificate verify failed '
               r'\(unable to get local issuer certificate\): its CA is not '
               r'in the file of "ext_ssl_trusted_certificate"\)')


@pytest.fixture(scope="module")
def other_certs(tmp_path_factory):
    """A second CA with a server certificate of its own."""
    return make_certs(tmp_path_factory.mktemp("other-certs"))


def test_collector_and_controller_verified_without_ssl_cert_file(
        nginx, collector, controllers, certs):
    c = collector(tls=certs)
    ctl = controllers(tls=certs)
    n = nginx(http="""
        ext_ssl_trusted_certificate %s;
        ext_stats_server https://localhost:@@CTL@@;
        ext_heartbeat_period 5s;
        ext_stats_period 0;
        server {
            listen 127.0.0.1:@@PORT@@;
            location / {
                ext_auth_log_server https://localhost:@@C@@;
                return 200;
            }
        }""" % certs.ca_cert, C=c.port, CTL=ctl.port)
    assert "SSL_CERT_FILE" not in (n.dir / "nginx.conf").read_text()

    assert ctl.nth_heartbeat(1).tls
    assert n.request("GET", "/x").status == 200
    (rec,) = c.wait_for(1)
    assert rec.tls and rec.header("Host") == "localhost:%d" % c.port
    assert not re.search(r"\[error\]", n.log_text())


def test_locations_reach_their_collectors_through_their_own_ca(
        nginx, collector, certs, other_certs):
    """The server's CA is inherited by /a and replaced in /b; /cross names
    /b's collector but keeps the server's CA, so it is refused, while /b,
    the same endpoint through its own CA, goes on being delivered."""
    c1, c2 = collector(tls=certs), collector(tls=other_certs)
    c2.allow_errors = True              # /cross's handshakes it refuses
    n = nginx(http="""
        server {
            listen 127.0.0.1:@@PORT@@;
            ext_ssl_trusted_certificate %s;
            location /a {
                ext_auth_log_server https://localhost:@@C1@@;
                return 200;
            }
            location /b {
                ext_ssl_trusted_certificate %s;
                ext_auth_log_server https://localhost:@@C2@@;
                return 200;
            }
            location /cross {
                ext_auth_log_server https://localhost:@@C2@@;
                return 200;
            }
        }""" % (certs.ca_cert, other_certs.ca_cert), C1=c1.port, C2=c2.port)

    assert n.request("GET", "/a").status == 200
    assert n.request("GET", "/b").status == 200
    assert [r.header("Host") for r in c1.wait_for(1)] == \
        ["localhost:%d" % c1.port]
    c2.wait_for(1)

    assert n.request("GET", "/cross").status == 200
    n.wait_log(r'collector "https://localhost:%d" %s' % (c2.port, NOT_TRUSTED))
    assert n.request("GET", "/b?again").status == 200
    c2.wait_for(2)
    time.sleep(0.3)
    assert [r.tls for r in c1.requests] == [True]
    assert len(c2.requests) == 2


def test_response_records_verified_through_the_location_ca(nginx, certs):
    """A response record goes to the authorizer's address ($opc_endpoint,
    https here) and is verified with the protected location's CA."""
    authz = Authorizer(tls=certs)
    try:
        n = nginx(http="""
            upstream authz { server @@A@@; }
            server {
                listen 127.0.0.1:@@PORT@@;
                %s
                location /p {
                    ext_auth_request /auth;
                    ext_ssl_trusted_certificate %s;
                    proxy_pass http://127.0.0.1:@@PORT2@@;
                }
                location /untrusted {
                    ext_auth_request /auth;
                    proxy_pass http://127.0.0.1:@@PORT2@@;
                }
            }
            server {
                listen 127.0.0.1:@@PORT2@@;
                location / { return 200 "served"; }
            }""" % (AUTH_LOCATION.replace("http://authz", "https://authz"),
                    certs.ca_cert), A=authz.addr)

        assert n.request("GET", "/p").status == 200
        (rec,) = authz.wait_for(1, where=lambda q: q.path == "/nginxlog")
        assert rec.tls and rec.header("X-Req-Uri") == "/p"

        # the system's store does not know the test CA
        assert n.request("GET", "/untrusted").status == 200
        n.wait_log(r'collector "https://%s" is down \(TLS handshake failed: '
                   r'certificate verify failed \(unable to get local issuer '
                   r'certificate\): name its CA with '
                   r'"ext_ssl_trusted_certificate"' % re.escape(authz.addr))
        assert len(authz.records()) == 1
    finally:
        authz.stop()


def test_controller_takes_the_ca_of_the_block_of_ext_stats_server(
        nginx, controllers, certs, other_certs):
    """The controller is the process's, verified with the CA in force where
    ext_stats_server stands: here the server's, not the http block's."""
    ctl = controllers(tls=other_certs)
    n = nginx(http="""
        ext_ssl_trusted_certificate %s;
        ext_heartbeat_period 5s;
        ext_stats_period 0;
        server {
            listen 127.0.0.1:@@PORT@@;
            ext_stats_server https://localhost:@@CTL@@;
            ext_ssl_trusted_certificate %s;
            location / { return 200; }
        }""" % (certs.ca_cert, other_certs.ca_cert), CTL=ctl.port)
    assert ctl.nth_heartbeat(1).tls
    # not stopped while the worker reads the reply
    time.sleep(0.3)
    assert "is down" not in n.log_text()


def test_host_name_is_still_verified(nginx, collector, certs, tmp_path):
    """The directive replaces the store, nothing more: a certificate the
    trusted CA signed for another name is refused."""
    c = collector(tls=signed_pair(certs, tmp_path, "other.example"))
    c.allow_errors = True
    n = nginx(http="""
        ext_ssl_trusted_certificate %s;
        server {
            listen 127.0.0.1:@@PORT@@;
            location / {
                ext_auth_log_server https://localhost:@@C@@;
                return 200;
            }
        }""" % certs.ca_cert, C=c.port)
    assert n.request("GET", "/").status == 200
    n.wait_log(r'collector "https://localhost:%d" is down \(TLS handshake '
               r'failed: certificate verify failed \(hostname mismatch\): '
               r'the certificate does not name "localhost"\)' % c.port)
    assert c.requests == []


def test_reload_with_a_missing_file_is_refused(nginx, collector, certs,
                                              tmp_path):
    """The running workers keep their CA: the refused configuration left
    nothing behind."""
    c = collector(tls=certs)
    n = nginx(http="""
        ext_ssl_trusted_certificate @@CA@@;
        server {
            listen 127.0.0.1:@@PORT@@;
            location / {
                ext_auth_log_server https://localhost:@@C@@;
                return 200;
            }
        }""", CA=certs.ca_cert, C=c.port)
    assert n.request("GET", "/?before").status == 200
    c.wait_for(1)

    missing = tmp_path / "gone.pem"
    text = n.reload_refused(CA=str(missing))
    assert 'CA file "%s" of "ext_ssl_trusted_certificate" cannot be opened' \
        % missing in text

    assert n.request("GET", "/?after").status == 200
    assert [r.tls for r in c.wait_for(2)] == [True, True]


BAD_FILES = {
    "missing": (None, r'cannot be opened \(2: No such file or directory\)'),
    "empty": (b"", r"holds no PEM certificate"),
    "not PEM": (b"certificates here\n", r"holds no PEM certificate"),
    "broken PEM": (b"-----BEGIN CERTIFICATE-----\nAAAA\n"
                   b"-----END CERTIFICATE-----\n", r"cannot be loaded: .+"),
    "directory": ("dir", r"is not a regular file"),
}


@pytest.mark.parametrize("case", sorted(BAD_FILES))
def test_nginx_t_refuses_a_file_that_trusts_nothing(nginx_check, tmp_path,
                                                    case):
    content, why = BAD_FILES[case]
    path = tmp_path / "ca.pem"
    if content == "dir":
        path.mkdir()
    elif content is not None:
        path.write_bytes(content)
    ok, out = nginx_check(http="""
        server {
            listen 127.0.0.1:@@PORT@@;
            location / { ext_ssl_trusted_certificate %s; }
        }""" % path)
    assert not ok
    assert re.search(r'\[emerg\] .*CA file "%s" of '
                     r'"ext_ssl_trusted_certificate" %s in \S+:\d+'
                     % (re.escape(str(path)), why), out), out


def test_nginx_t_refuses_a_second_directive_in_one_block(nginx_check, certs):
    ok, out = nginx_check(http="""
        ext_ssl_trusted_certificate %s;
        ext_ssl_trusted_certificate %s;
        """ % (certs.ca_cert, certs.ca_cert))
    assert not ok
    assert '"ext_ssl_trusted_certificate" directive is duplicate' in out
