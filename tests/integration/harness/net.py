"""Free ports and a small HTTP/1.x client that keeps header order."""

import errno
import fcntl
import http.client
import os
import socket
import tempfile
import threading
import time
from typing import NamedTuple, Optional

# Ports are handed out from blocks below the kernel's ephemeral range, so
# that no outgoing connection (nginx's to a peer, a test's to nginx) can
# take a port between the moment it is handed out and the moment nginx or
# a peer binds it.  Each test process (each pytest-xdist worker, and each
# concurrent run of the suite from another checkout) holds an flock on the
# blocks it uses, so no two of them hand out the same port.
BLOCK = 100
LOWEST = 10000


class _Ports:
    def __init__(self):
        self.lock = threading.Lock()
        self.blocks = []            # [(first port, open lock file)]
        self.next = None            # next port to try in the newest block

    def _span(self) -> range:
        try:
            with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
                low, high = (int(x) for x in f.read().split())
        except (OSError, ValueError):
            low, high = 32768, 60999
        below, above = range(LOWEST, low), range(high + 1, 65536)
        return below if len(below) >= len(above) else above

    def _claim(self):
        """Locks the first block no other process holds."""
        directory = os.path.join(tempfile.gettempdir(), "nginx-ext-test-ports")
        os.makedirs(directory, exist_ok=True)
        span = self._span()
        mine = {first for first, _ in self.blocks}
        for first in range(span.start, span.stop - BLOCK + 1, BLOCK):
            if first in mine:
                continue
            f = open(os.path.join(directory, "%d.lock" % first), "w")
            try:
                fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError as e:
                f.close()
                if e.errno in (errno.EAGAIN, errno.EACCES):
                    continue
                raise
            self.blocks.append((first, f))
            self.next = first
            return
        # every block is taken: start over in the blocks this process holds,
        # whose ports were handed out long ago
        if not self.blocks:
            raise RuntimeError("every block of test ports is locked in %s"
                               % directory)
        self.blocks.append(self.blocks.pop(0))
        self.next = self.blocks[-1][0]

    def take(self) -> int:
        with self.lock:
            for _ in range(64 * BLOCK):
                if self.next is None or \
                        self.next >= self.blocks[-1][0] + BLOCK:
                    self._claim()
                port, self.next = self.next, self.next + 1
                if _bindable(port):
                    return port
        raise RuntimeError("no free port in %d tries" % (64 * BLOCK))


def _bindable(port) -> bool:
    """Something else (another program) may listen on a port of a block."""
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


_ports = _Ports()


def free_port() -> int:
    """A port on 127.0.0.1 that is free, that this process has not handed
    out before, and that no other process of this suite hands out."""
    return _ports.take()


def _bytes(x) -> bytes:
    return x if isinstance(x, (bytes, bytearray)) else str(x).encode()


class Response(NamedTuple):
    status: int
    headers: list            # [(name, value)] as received
    body: bytes

    def header(self, name) -> Optional[str]:
        values = self.header_all(name)
        return values[0] if values else None

    def header_all(self, name) -> list:
        name = name.lower()
        return [v for n, v in self.headers if n.lower() == name]


def build_request(method, path, headers=None, body=None, http10=False):
    """Request bytes.  HTTP/1.1 gets Host: localhost and Connection: close
    unless given; a body gets Content-Length unless Content-Length or
    Transfer-Encoding is given.  HTTP/1.0 adds no Host."""
    headers = list(headers or [])
    names = {n.lower() for n, _ in headers}
    if not http10:
        if "host" not in names:
            headers.insert(0, ("Host", "localhost"))
        if "connection" not in names:
            headers.append(("Connection", "close"))
    if body is not None:
        body = _bytes(body)
        if not names & {"content-length", "transfer-encoding"}:
            headers.append(("Content-Length", str(len(body))))
    out = _bytes("%s %s HTTP/1.%d\r\n" % (method, path, 0 if http10 else 1))
    for name, value in headers:
        out += _bytes(name) + b": " + _bytes(value) + b"\r\n"
    return out + b"\r\n" + (body or b"")


def exchange(port, chunks, delay=0.0, method="GET", timeout=5.0) -> Response:
    """Connects to 127.0.0.1:port, writes chunks `delay` seconds apart and
    reads one response."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        try:
            for i, chunk in enumerate(chunks):
                if i and delay:
                    time.sleep(delay)
                s.sendall(_bytes(chunk))
        except (BrokenPipeError, ConnectionResetError):
            pass                    # nginx answered early; read that answer
        resp = http.client.HTTPResponse(s, method=method)
        resp.begin()
        body = resp.read()
        return Response(resp.status, resp.getheaders(), body)
