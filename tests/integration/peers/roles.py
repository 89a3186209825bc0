"""The peers nginx talks to: collector helpers, controller, authorizer."""

import collections
import re
import threading
import time

from .http11 import strict_json
from .server import OK, HttpPeer, Reply, reply

HEARTBEAT_TARGET = "/quorvex/heartbeat/v1?sensor=nginx"

# how long to wait for the next monitoring message: one 5 s tick and slack
TICK_WAIT = 9.0
RECORD_PATHS = ("/nginxlog", "/mergedlog")

# the internal location that proxies authorization subrequests to the
# upstream "authz" (server @@A@@) over kept connections
AUTH_LOCATION = ('location = /auth { internal; proxy_pass http://authz; '
                 'proxy_http_version 1.1; proxy_set_header Connection ""; }')


def merged(req):
    """Checks the framing of a merged record and returns its JSON document.
    Header objects may repeat a name (see Members)."""
    lengths = req.header_all("Content-Length")
    assert len(lengths) == 1 and re.fullmatch(r"[0-9]{10}", lengths[0]), \
        "Content-Length must be exactly 10 digits: %r" % lengths
    assert int(lengths[0]) == len(req.body)
    return strict_json(req.body, duplicates=True)


class _Script:
    """A thread-safe queue of replies with a fallback."""

    def __init__(self, default):
        self.default = default
        self._queue = collections.deque()
        self._lock = threading.Lock()

    def push(self, *replies):
        with self._lock:
            self._queue.extend(replies)

    def next(self):
        with self._lock:
            return self._queue.popleft() if self._queue else self.default


class Controller(HttpPeer):
    """Answers heartbeats from a script and statistics reports with 200.

    push() queues replies (bytes or Reply, e.g. Reply([part1, part2]) for a
    reply split in two writes, Reply(data, delay=1) or Reply(data,
    close=True)) for the coming heartbeats; when the queue is empty the
    heartbeat gets .heartbeat_reply.  push(..., to="report") does the same
    for statistics reports, whose fallback is .report_reply.
    """

    def __init__(self, name="controller", **kw):
        self._scripts = {"heartbeat": _Script(OK), "report": _Script(OK)}
        super().__init__(responder=self._respond, name=name, **kw)

    def push(self, *replies, to="heartbeat"):
        self._scripts[to].push(*replies)

    @property
    def heartbeat_reply(self):
        return self._scripts["heartbeat"].default

    @heartbeat_reply.setter
    def heartbeat_reply(self, value):
        self._scripts["heartbeat"].default = value

    @property
    def report_reply(self):
        return self._scripts["report"].default

    @report_reply.setter
    def report_reply(self, value):
        self._scripts["report"].default = value

    def _respond(self, req):
        kind = "heartbeat" if req.target == HEARTBEAT_TARGET else "report"
        return self._scripts[kind].next()

    def heartbeats(self) -> list:
        return [r for r in self.requests if r.target == HEARTBEAT_TARGET]

    def reports(self) -> list:
        return [r for r in self.requests if r.target != HEARTBEAT_TARGET]

    def nth_heartbeat(self, n):
        """The n-th heartbeat (1-based), waiting up to n ticks for it."""
        return self.wait_for(n, timeout=TICK_WAIT * n,
                             where=lambda r: r.target == HEARTBEAT_TARGET)[
                                 n - 1]

    def counters(self, part="access") -> dict:
        """One part ("access" or "auth") of every report so far, summed
        (each report carries the counts since the previous one)."""
        total = {}
        for r in self.reports():
            for key, value in strict_json(r.body)[part].items():
                total[key] = total.get(key, 0) + value
        return total

    def counters_until(self, wanted, part="access", timeout=12.0) -> dict:
        """Polls counters(part) until every key of `wanted` reached its
        value; returns the sums."""
        deadline = time.monotonic() + timeout
        while True:
            total = self.counters(part)
            if all(total.get(k, 0) >= v for k, v in wanted.items()):
                return total
            if time.monotonic() > deadline:
                raise AssertionError("%s counters %s not reached within %ss:"
                                     " %s" % (part, wanted, timeout, total))
            time.sleep(0.2)

    def wait_reports(self, n) -> list:
        """The statistics reports once there are n, waiting n ticks."""
        return self.wait_for(n, timeout=TICK_WAIT * n,
                             where=lambda r: r.target != HEARTBEAT_TARGET)


def is_record(req) -> bool:
    return req.path in RECORD_PATHS


class Authorizer(HttpPeer):
    """Decides authorization subrequests; also takes mirror records.

    Each authorization request gets, in this order of preference: the
    answer of .decide(req) if that is set and returns something, the next
    pushed decision, or 200.  Records (POST to /nginxlog or /mergedlog) are
    answered 200 and kept apart: auth_requests() vs records().

    nginx's proxy speaks HTTP/1.0 unless told otherwise, so the location
    that proxies to the authorizer needs `proxy_http_version 1.1;`.
    """

    def __init__(self, **kw):
        self.decide = None
        self._script = _Script(OK)
        super().__init__(responder=self._respond, name="authorizer", **kw)

    def push(self, status=200, headers=(), delay=0.0, body=b""):
        """Queues one decision; headers may repeat (several
        WWW-Authenticate lines)."""
        self._script.push(Reply(reply(status, headers, body), delay=delay))

    def _respond(self, req):
        if is_record(req):
            return OK
        answer = self.decide(req) if self.decide else None
        return answer if answer is not None else self._script.next()

    def auth_requests(self) -> list:
        return [r for r in self.requests if not is_record(r)]

    def records(self) -> list:
        return [r for r in self.requests if is_record(r)]
