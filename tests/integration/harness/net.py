"""Free ports and a small HTTP/1.x client that keeps header order."""

import http.client
import socket
import threading
import time
from typing import NamedTuple, Optional

_given = set()
_given_lock = threading.Lock()


def free_port() -> int:
    """A port on 127.0.0.1 that was free a moment ago and that this session
    has not handed out before."""
    while True:
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        with _given_lock:
            if port not in _given:
                _given.add(port)
                return port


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
