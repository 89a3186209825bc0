"""Strict parsing of what nginx sends its peers: HTTP/1.1 requests and
JSON documents.  The workbench and the integration tests' peers both use it.

Whatever nginx sends a collector, controller or authorizer must be a
well-formed HTTP/1.1 request, so anything the grammar does not allow is a
ProtocolError rather than something to guess around:

    request-line = method SP request-target SP "HTTP/1.1" CRLF
    field-line   = field-name ":" OWS field-value OWS CRLF
    then CRLF, then exactly Content-Length body bytes (none without it).

One empty line before a request line is ignored, as servers should do
(one record format ends with an extra CRLF).  Lines must end in CRLF, a
field name is a token, obs-fold and control bytes in values are refused,
Host must appear exactly once, Content-Length at most once.
Transfer-Encoding is refused unless the parser is told to accept chunked
bodies.

strict_json() is json.loads without the liberties Python takes (NaN,
invalid UTF-8, duplicate keys unless asked for).
"""

import json
import re
import time
from dataclasses import dataclass, field
from typing import Optional

TOKEN = re.compile(rb"[!#$%&'*+\-.^_`|~0-9A-Za-z]+")
REQUEST_LINE = re.compile(rb"(" + TOKEN.pattern + rb") ([\x21-\x7e]+) "
                          rb"HTTP/1\.1")
BAD_VALUE_BYTE = re.compile(rb"[\x00-\x08\x0a-\x1f\x7f]")
DIGITS = re.compile(r"[0-9]+")
CHUNK_SIZE = re.compile(rb"([0-9A-Fa-f]+)(;[\x09\x20-\x7e\x80-\xff]*)?")

MAX_HEAD = 1 << 20


class ProtocolError(Exception):
    """The byte stream is not a valid sequence of HTTP/1.1 requests."""


@dataclass
class Request:
    method: str
    target: str
    headers: list            # [(name, value)] in arrival order
    raw_headers: bytes       # request line through the empty line
    body: bytes
    conn: int = 0            # connection number within the peer
    time: float = field(default_factory=time.monotonic)
    tls: bool = False

    def header(self, name) -> Optional[str]:
        """First value of a header (name compared case-insensitively)."""
        values = self.header_all(name)
        return values[0] if values else None

    def header_all(self, name) -> list:
        name = name.lower()
        return [v for n, v in self.headers if n.lower() == name]

    @property
    def path(self) -> str:
        return self.target.partition("?")[0]

    @property
    def query(self) -> str:
        return self.target.partition("?")[2]


class RequestParser:
    """Incremental parser: feed() bytes as they arrive, get whole requests."""

    def __init__(self, allow_chunked=False):
        self.allow_chunked = allow_chunked
        self.buf = bytearray()

    def feed(self, data) -> list:
        """Adds data, returns the requests it completed."""
        self.add(data)
        out = []
        while True:
            req = self.next()
            if req is None:
                return out
            out.append(req)

    def add(self, data):
        self.buf += data

    def next(self) -> Optional[Request]:
        """The next complete request, None if there is none yet; raises
        ProtocolError on a violation."""
        return self._one()

    def pending(self) -> int:
        """Bytes of a request that has not completed yet."""
        n = len(self.buf)
        return n - 2 if self.buf[:2] == b"\r\n" else n

    def _lines(self, pos):
        """Yields (line, position after it) for CRLF-terminated lines."""
        while True:
            nl = self.buf.find(b"\n", pos)
            if nl < 0:
                if len(self.buf) - pos > MAX_HEAD:
                    raise ProtocolError("header block longer than 1 MiB")
                return
            if nl == pos or self.buf[nl - 1] != 0x0D:
                raise ProtocolError("line ends in a bare LF: %r"
                                    % bytes(self.buf[pos:nl + 1])[-80:])
            line = bytes(self.buf[pos:nl - 1])
            if b"\r" in line:
                raise ProtocolError("bare CR inside a line: %r" % line[:80])
            pos = nl + 1
            yield line, pos

    def _one(self) -> Optional[Request]:
        start = 2 if self.buf[:2] == b"\r\n" else 0

        lines, end = [], None
        for line, pos in self._lines(start):
            if not line:
                end = pos
                break
            lines.append(line)
        if end is None:
            return None
        if not lines:
            raise ProtocolError("more than one empty line before a request")

        m = REQUEST_LINE.fullmatch(lines[0])
        if not m:
            raise ProtocolError("bad request line: %r" % lines[0][:200])

        headers = []
        for line in lines[1:]:
            if line[:1] in (b" ", b"\t"):
                raise ProtocolError("obsolete line folding: %r" % line[:80])
            name, colon, value = line.partition(b":")
            if not colon or not TOKEN.fullmatch(name):
                raise ProtocolError("bad header line: %r" % line[:80])
            value = value.strip(b" \t")
            if BAD_VALUE_BYTE.search(value):
                raise ProtocolError("control byte in header value: %r"
                                    % line[:80])
            headers.append((name.decode("ascii"), value.decode("latin-1")))

        def named(n):
            return [v for k, v in headers if k.lower() == n]

        if len(named("host")) != 1:
            raise ProtocolError("%d Host headers" % len(named("host")))
        lengths, codings = named("content-length"), named("transfer-encoding")

        if codings:
            if not self.allow_chunked:
                raise ProtocolError("unexpected Transfer-Encoding: %s"
                                    % codings)
            if lengths or codings != ["chunked"]:
                raise ProtocolError("bad framing: Content-Length %s, Transfer-"
                                    "Encoding %s" % (lengths, codings))
            done = self._chunked(end)
            if done is None:
                return None
            body, stop = done
        elif lengths:
            if len(lengths) > 1 or not DIGITS.fullmatch(lengths[0]):
                raise ProtocolError("bad Content-Length: %s" % lengths)
            stop = end + int(lengths[0])
            if len(self.buf) < stop:
                return None
            body = bytes(self.buf[end:stop])
        else:
            body, stop = b"", end

        req = Request(method=m[1].decode("ascii"),
                      target=m[2].decode("ascii"),
                      headers=headers,
                      raw_headers=bytes(self.buf[start:end]),
                      body=body)
        del self.buf[:stop]
        return req

    def _chunked(self, pos):
        body = bytearray()
        while True:
            nl = self.buf.find(b"\r\n", pos)
            if nl < 0:
                return None
            m = CHUNK_SIZE.fullmatch(self.buf[pos:nl])
            if not m:
                raise ProtocolError("bad chunk size line: %r"
                                    % bytes(self.buf[pos:nl])[:80])
            size, pos = int(m[1], 16), nl + 2
            if size == 0:
                break
            if len(self.buf) < pos + size + 2:
                return None
            body += self.buf[pos:pos + size]
            if self.buf[pos + size:pos + size + 2] != b"\r\n":
                raise ProtocolError("chunk data not followed by CRLF")
            pos += size + 2
        for line, pos in self._lines(pos):     # trailer section
            if not line:
                return bytes(body), pos
            if not TOKEN.fullmatch(line.partition(b":")[0]):
                raise ProtocolError("bad trailer line: %r" % line[:80])
        return None


def _no_constant(name):
    raise ValueError("non-standard JSON constant %s" % name)


def _no_duplicates(pairs):
    keys = [k for k, _ in pairs]
    dup = sorted({k for k in keys if keys.count(k) > 1})
    if dup:
        raise ValueError("duplicate JSON keys %s" % dup)
    return dict(pairs)


class Members(dict):
    """A JSON object; .pairs keeps every member in order, repeats included
    (a header the client sent twice is two members of the same name)."""


def _members(pairs):
    obj = Members(pairs)
    obj.pairs = pairs
    return obj


def strict_json(data: bytes, duplicates=False):
    """json.loads that refuses invalid UTF-8, NaN/Infinity and raw control
    characters in strings, and duplicate keys unless told otherwise."""
    return json.loads(data.decode("utf-8"), parse_constant=_no_constant,
                      object_pairs_hook=_members if duplicates
                      else _no_duplicates)
