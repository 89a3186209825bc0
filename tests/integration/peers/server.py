"""HttpPeer: a threaded HTTP/1.1 server on 127.0.0.1 for nginx to talk to."""

import os
import socket
import ssl
import struct
import threading
import time
from dataclasses import dataclass
from typing import Union

from harness.net import free_port

from .http11 import ProtocolError, RequestParser

MODES = ("normal", "never_read", "close_after_each", "refuse",
         "reset_mid_request", "trickle", "close_idle", "drain_after_each")

# how much of a request reset_mid_request reads before it resets
RESET_AFTER = 64

# trickle reads this many bytes at a time and writes its answers one byte
# at a time, TRICKLE_GAP seconds apart
TRICKLE_BYTES = 16
TRICKLE_GAP = 0.002

# close_idle closes a connection on which nothing arrived for this long
IDLE_CLOSE = 0.005

# drain_after_each reads what follows its half-close for at most this long
DRAIN_BOUND = 5.0


def reply(status=200, headers=(), body=b"", reason=None) -> bytes:
    """Raw HTTP/1.1 response bytes; Content-Length is added unless given."""
    if isinstance(body, str):
        body = body.encode()
    headers = list(headers)
    if not any(n.lower() == "content-length" for n, _ in headers):
        headers.append(("Content-Length", str(len(body))))
    reason = reason or {200: "OK", 204: "No Content", 401: "Unauthorized",
                        403: "Forbidden", 404: "Not Found",
                        500: "Internal Server Error"}.get(status, "Status")
    head = "HTTP/1.1 %d %s\r\n" % (status, reason)
    head += "".join("%s: %s\r\n" % (n, v) for n, v in headers) + "\r\n"
    return head.encode() + body


OK = reply(200)


@dataclass
class Reply:
    """An answer with timing: wait `delay` seconds, write `data` (several
    pieces `gap` seconds apart when it is a list or another iterable of
    pieces), then close if asked.  With `linger` the close is the one many
    servers make after a reply: the write side is shut at once, whatever
    comes meanwhile is read and thrown away for `linger` seconds, then the
    connection is closed; the last piece and the end of the stream then
    travel in one segment (TCP_CORK until the shut), as they often do."""
    data: Union[bytes, list]
    delay: float = 0.0
    gap: float = 0.05
    close: bool = False
    linger: float = 0.0


def _tls_context(tls):
    """tls is (cert, key) or anything with .cert and .key (see certs)."""
    cert, key = (tls.cert, tls.key) if hasattr(tls, "cert") else tls
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    return ctx


class HttpPeer:
    """Records every request nginx sends and answers through `responder`.

    responder(request) returns bytes, a Reply, or None (no answer); the
    default answers 200 with an empty body.  Parsing is strict (see
    http11); a violation is appended to .errors and the connection is
    closed, and the fixtures fail the test on errors unless .allow_errors.

    mode (settable at any time):
      normal            read, parse, answer
      never_read        accept connections but stop reading them, so the
                        sender's writes eventually block
      close_after_each  close the connection after each answered request
      refuse            stop listening and drop open connections
      reset_mid_request read the first bytes of a request, then reset the
                        connection (SO_LINGER 0); nothing is recorded
      trickle           read a few bytes at a time and write answers a
                        byte at a time, with pauses
      close_idle        close a connection once nothing arrived on it for
                        IDLE_CLOSE seconds, as servers do with idle kept
                        connections
      drain_after_each  after each answer shut the sending side down and
                        read (and drop) what still comes until the other
                        side closes: a server's lingering close

    A Reply's data may be any iterable of pieces, say a generator that
    never ends: it is written until the connection fails.

    rcvbuf sets a small receive buffer (say 4096) so that with never_read
    a sender blocks after a few kilobytes rather than megabytes.

    close_after=N: after N answers on a connection the peer takes the
    requests it has read already (they are recorded, as a server that
    processed them would) without answering them, and closes; what it had
    not read makes the close a reset.
    """

    def __init__(self, responder=None, tls=None, mode="normal",
                 allow_chunked=False, rcvbuf=None, name="peer", unix=None,
                 ipv6=False, close_after=None):
        self.name = name
        self.close_after = close_after
        self.rcvbuf = rcvbuf
        # listen on this unix socket path, or on [::1], instead
        self.unix = unix
        self.ipv6 = ipv6
        self.responder = responder or (lambda req: OK)
        self.allow_chunked = allow_chunked
        self.allow_errors = False
        self.errors = []          # protocol errors, as text
        self.tls_errors = []      # failed handshakes, as text
        self.resets = 0           # connections reset by reset_mid_request
        self._tls = _tls_context(tls) if tls else None
        self._lock = threading.Lock()
        self._requests = []
        self._conns = set()
        self._threads = []
        self._next_conn = 0
        self._stopped = False
        self._listener = None
        self._mode = "normal"
        # a port of the suite's own (see free_port), so that no outgoing
        # connection takes it while mode "refuse" has it closed
        self._open_listener(0 if unix else free_port())
        self.port = 0 if unix else self._listener.getsockname()[1]
        self.mode = mode
        self._accepter = threading.Thread(target=self._accept_loop,
                                          daemon=True)
        self._accepter.start()

    # --- what tests use -------------------------------------------------

    @property
    def addr(self) -> str:
        if self.unix:
            return "unix:%s" % self.unix
        if self.ipv6:
            return "[::1]:%d" % self.port
        return "127.0.0.1:%d" % self.port

    @property
    def endpoint(self) -> str:
        """Endpoint string with its scheme, for the ext_ directives."""
        return ("https://" if self._tls else "http://") + self.addr

    @property
    def requests(self) -> list:
        with self._lock:
            return list(self._requests)

    def clear(self):
        with self._lock:
            self._requests.clear()

    def wait_for(self, n, timeout=5.0, where=None) -> list:
        """Polls until at least n requests (matching `where`) arrived and
        returns all matching ones, oldest first."""
        deadline = time.monotonic() + timeout
        while True:
            got = [r for r in self.requests if where is None or where(r)]
            if len(got) >= n:
                return got
            if time.monotonic() > deadline:
                raise AssertionError(
                    "%s: %d of %d requests within %ss; got %s; errors %s"
                    % (self.name, len(got), n, timeout,
                       [(r.method, r.target) for r in self.requests],
                       self.errors))
            time.sleep(0.02)

    @property
    def mode(self) -> str:
        return self._mode

    @mode.setter
    def mode(self, mode):
        if mode not in MODES:
            raise ValueError("unknown mode %r" % mode)
        with self._lock:
            self._mode = mode
            if mode == "refuse":
                self._close_listener()
                for sock in list(self._conns):
                    _shutdown(sock)
            elif self._listener is None:
                self._open_listener(self.port)

    def stop(self):
        with self._lock:
            self._stopped = True
            self._close_listener()
            for sock in list(self._conns):
                _shutdown(sock)
        for t in [self._accepter] + self._threads:
            t.join(timeout=2)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    # --- internals ------------------------------------------------------

    def _open_listener(self, port):
        if self.unix:
            sock = socket.socket(socket.AF_UNIX)
        else:
            sock = socket.socket(socket.AF_INET6 if self.ipv6
                                 else socket.AF_INET)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if self.rcvbuf:          # inherited by accepted connections
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, self.rcvbuf)
        if self.unix:
            if os.path.exists(self.unix):
                os.unlink(self.unix)
            sock.bind(self.unix)
        else:
            sock.bind(("::1" if self.ipv6 else "127.0.0.1", port))
        sock.listen(64)
        sock.settimeout(0.1)
        self._listener = sock

    def _close_listener(self):
        if self._listener is not None:
            _shutdown(self._listener)   # stops listening at once
            self._listener.close()
            self._listener = None

    def _accept_loop(self):
        while not self._stopped:
            listener = self._listener
            if listener is None:
                time.sleep(0.05)
                continue
            try:
                sock, _ = listener.accept()
            except (socket.timeout, OSError):
                continue
            with self._lock:
                if self._stopped or self._mode == "refuse":
                    sock.close()
                    continue
                self._next_conn += 1
                conn = self._next_conn
                self._conns.add(sock)
                t = threading.Thread(target=self._serve, args=(sock, conn),
                                     daemon=True)
                self._threads.append(t)
            t.start()

    def _error(self, conn, text):
        with self._lock:
            self.errors.append("%s connection %d: %s"
                               % (self.name, conn, text))

    def _serve(self, sock, conn):
        raw = sock
        try:
            if self._tls:
                sock.settimeout(5)
                try:
                    sock = self._tls.wrap_socket(sock, server_side=True)
                except (ssl.SSLError, OSError) as e:
                    with self._lock:
                        self.tls_errors.append("connection %d: %s" % (conn, e))
                    return
            self._read_loop(sock, conn)
        finally:
            with self._lock:
                self._conns.discard(raw)
            sock.close()

    def _read_loop(self, sock, conn):
        parser = RequestParser(allow_chunked=self.allow_chunked)
        sock.settimeout(0.1)
        active = time.monotonic()
        answered = 0
        while not self._stopped:
            if self._mode == "never_read":
                time.sleep(0.05)
                continue
            if self._mode == "reset_mid_request":
                if self._reset_after_first_bytes(sock):
                    return
                continue
            trickle = self._mode == "trickle"
            if self._mode == "close_idle":
                sock.settimeout(IDLE_CLOSE / 5)
            try:
                data = sock.recv(TRICKLE_BYTES if trickle else 65536)
            except socket.timeout:
                if self._mode == "close_idle" and not parser.pending() \
                        and time.monotonic() - active > IDLE_CLOSE:
                    return
                continue
            except OSError:
                data = b""
            finally:
                sock.settimeout(0.1)
            active = time.monotonic()
            if trickle:
                time.sleep(TRICKLE_GAP)
            if not data:
                if parser.pending() and not self._stopped \
                        and self._mode != "refuse":
                    self._error(conn, "closed inside a request (%d bytes: %r)"
                                % (parser.pending(), bytes(parser.buf[:120])))
                return
            parser.add(data)
            while True:
                try:
                    req = parser.next()
                except ProtocolError as e:
                    self._error(conn, str(e))
                    return
                if req is None:
                    break
                req.conn, req.tls = conn, self._tls is not None
                with self._lock:
                    self._requests.append(req)
                if self.close_after and answered >= self.close_after:
                    continue            # taken, never answered
                if not self._answer(sock, conn, req):
                    return
                answered += 1
                if self._mode == "close_after_each":
                    return
                if self._mode == "drain_after_each":
                    _linger(sock, DRAIN_BOUND)
                    return
            if self.close_after and answered >= self.close_after:
                return

    def _reset_after_first_bytes(self, sock) -> bool:
        """Reads a few bytes and resets; False while nothing arrived."""
        try:
            data = sock.recv(RESET_AFTER)
        except socket.timeout:
            return False
        except OSError:
            return True
        if data:
            with self._lock:
                self.resets += 1
            try:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                struct.pack("ii", 1, 0))
            except OSError:
                pass
        return True

    def _answer(self, sock, conn, req) -> bool:
        """Writes the responder's answer; False when the connection ends."""
        try:
            answer = self.responder(req)
        except Exception as e:       # a broken test responder is a failure
            self._error(conn, "responder raised %r" % e)
            return False
        if answer is None:
            return True
        if not isinstance(answer, Reply):
            answer = Reply(answer)
        pieces = answer.data
        if isinstance(pieces, (bytes, bytearray)):
            pieces = [pieces]
        if self._mode == "trickle":
            pieces = [bytes([b]) for piece in pieces for b in piece]
            answer = Reply(pieces, delay=answer.delay, gap=TRICKLE_GAP,
                           close=answer.close)
        try:
            time.sleep(answer.delay)
            if answer.close and answer.linger and not self.unix:
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 1)
            for i, piece in enumerate(pieces):
                if self._stopped:
                    return False
                if i:
                    time.sleep(answer.gap)
                sock.settimeout(5)
                sock.sendall(piece)
        except OSError:
            return False
        finally:
            sock.settimeout(0.1)
        if answer.close and answer.linger:
            _linger(sock, answer.linger)
        return not answer.close


def _linger(sock, seconds):
    """Shuts the write side and discards what arrives for `seconds`."""
    try:
        sock.shutdown(socket.SHUT_WR)
    except OSError:
        return
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            if not sock.recv(65536):
                return
        except socket.timeout:
            continue
        except OSError:
            return


def _shutdown(sock):
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
