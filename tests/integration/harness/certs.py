"""Test certificates made with the openssl command line tool."""

import subprocess
from dataclasses import dataclass
from pathlib import Path


@dataclass
class Certs:
    """A private CA, a server certificate it signed for DNS:localhost and
    IP:127.0.0.1 (cert, key), and a self-signed one for the same names
    that must not verify (bad_cert, bad_key).

    nginx workers start with a cleared environment, so the CA reaches the
    modules' TLS clients through the main-context directive
    `env SSL_CERT_FILE=<ca_cert>;` (the .env_directive text): OpenSSL's
    default verify paths read that variable.  Peers take `tls=certs` for
    the good pair or `tls=certs.bad` for the bad one.
    """
    ca_cert: str
    cert: str
    key: str
    bad_cert: str
    bad_key: str

    @property
    def bad(self):
        return (self.bad_cert, self.bad_key)

    @property
    def env_directive(self) -> str:
        return "env SSL_CERT_FILE=%s;" % self.ca_cert


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_certs(directory) -> Certs:
    d = Path(directory)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
          "-nodes", "-days", "30"]
    names = "subjectAltName=DNS:localhost,IP:127.0.0.1"

    _openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem",
             "-subj", "/CN=Test CA",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=d)
    _openssl("req", "-new", *ec[:-2], "-keyout", "server.key",
             "-out", "server.csr", "-subj", "/CN=localhost", cwd=d)
    (d / "server.ext").write_text(names + "\nbasicConstraints=CA:FALSE\n"
                                  "extendedKeyUsage=serverAuth\n")
    _openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem",
             "-CAkey", "ca.key", "-CAcreateserial", "-days", "30",
             "-extfile", "server.ext", "-out", "server.pem", cwd=d)
    _openssl("req", "-x509", *ec, "-keyout", "bad.key", "-out", "bad.pem",
             "-subj", "/CN=localhost", "-addext", names, cwd=d)

    return Certs(ca_cert=str(d / "ca.pem"), cert=str(d / "server.pem"),
                 key=str(d / "server.key"), bad_cert=str(d / "bad.pem"),
                 bad_key=str(d / "bad.key"))


def signed_pair(certs: Certs, directory, name: str) -> tuple:
    """A server certificate and key the CA of certs signed for DNS:name
    alone, in directory."""
    d = Path(directory)
    ca = Path(certs.ca_cert)
    base = "signed-" + name
    _openssl("req", "-new", "-newkey", "ec", "-pkeyopt",
             "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             base + ".key", "-out", base + ".csr", "-subj", "/CN=" + name,
             cwd=d)
    (d / (base + ".ext")).write_text("subjectAltName=DNS:%s\n" % name)
    _openssl("x509", "-req", "-in", base + ".csr", "-CA", str(ca),
             "-CAkey", str(ca.parent / "ca.key"), "-CAcreateserial",
             "-days", "2", "-extfile", base + ".ext", "-out", base + ".pem",
             cwd=d)
    return str(d / (base + ".pem")), str(d / (base + ".key"))
