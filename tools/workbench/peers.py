"""The three peers nginx talks to: collector, authorizer and controller.

Each listens on its own port of 127.0.0.1 and reads every request with the
strict parser of wire.py.  A connection whose bytes are not HTTP/1.1 is
answered 400 and closed, and the bytes are kept as a malformed record.
"""

import socketserver
import threading

from . import files, records
from .wire import ProtocolError, RequestParser

HEARTBEAT_PATH = "/quorvex/heartbeat/v1"
REASONS = {200: "OK", 400: "Bad Request", 401: "Unauthorized",
           403: "Forbidden", 404: "Not Found",
           500: "Internal Server Error"}

# how long a connection may stay silent; nginx keeps its connections open
IDLE_TIMEOUT = 300

# no record comes near this; a request announcing more is not read
MAX_REQUEST = 64 << 20


def response(status, headers=(), body=b"", close=False) -> bytes:
    head = "HTTP/1.1 %d %s\r\n" % (status, REASONS.get(status, "Status"))
    for name, value in headers:
        head += "%s: %s\r\n" % (name, value)
    head += "Content-Length: %d\r\n" % len(body)
    head += "Connection: %s\r\n\r\n" % ("close" if close else "keep-alive")
    return head.encode("latin-1") + body


class _Handler(socketserver.BaseRequestHandler):
    def handle(self):
        role = self.server.role
        sock = self.request
        sock.settimeout(IDLE_TIMEOUT)
        parser = RequestParser()
        while not self.server.stopping:
            try:
                data = sock.recv(65536)
            except OSError:
                return
            if not data:
                if parser.pending():
                    role.broken("closed inside a request",
                                bytes(parser.buf))
                return
            parser.add(data)
            if parser.pending() > MAX_REQUEST:
                role.broken("request longer than %d bytes" % MAX_REQUEST,
                            bytes(parser.buf[:4096]))
                self._send(response(400, close=True))
                return
            while True:
                try:
                    req = parser.next()
                except ProtocolError as e:
                    role.broken(str(e), bytes(parser.buf))
                    self._send(response(400, close=True))
                    return
                if req is None:
                    break
                try:
                    answer = role.answer(req)
                except Exception as e:      # the workbench's own fault
                    role.console.say(role.name, "workbench error on %s %s: "
                                     "%r" % (req.method, req.target, e),
                                     bad=True)
                    self._send(response(500, close=True))
                    return
                if not self._send(answer):
                    return

    def _send(self, data) -> bool:
        try:
            self.request.sendall(data)
            return True
        except OSError:
            return False


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True

    def __init__(self, port, role):
        self.role = role
        self.stopping = False
        super().__init__(("127.0.0.1", port), _Handler)

    def start(self):
        threading.Thread(target=self.serve_forever, daemon=True,
                         name=self.role.name).start()
        return self

    def stop(self):
        self.stopping = True
        self.shutdown()
        self.server_close()


class Role:
    name = "?"

    def __init__(self, store, console, response_path=records.RESPONSE_PATH,
                 verbose=False):
        self.store, self.console = store, console
        self.response_path = response_path
        self.verbose = verbose

    def broken(self, why, raw):
        rec = {"form": "unreadable", "role": self.name, "target": None,
               "method": None, "uri": None, "status": None, "client": None,
               "latency_ms": None, "request_headers": [],
               "response_headers": [], "record_headers": [],
               "request_body": records.body_view(raw[:4096]),
               "response_body": records.body_view(b""),
               "truncated": {"request": False, "response": False},
               "problems": ["not HTTP/1.1: " + why], "notes": []}
        self.store.add_record(rec)
        self.console.say(self.name, "MALFORMED record #%d, connection closed:"
                         " %s (first bytes %r)" % (rec["id"], rec["problems"][0],
                                                   raw[:80]), bad=True)

    def take_record(self, req):
        if req.path == records.MERGED_PATH:
            rec = records.decode_merged(req)
        else:
            rec = records.decode_response(req, self.response_path)
        rec["role"] = self.name
        self.store.add_record(rec)
        self._show(rec)
        if rec["malformed"]:
            return response(400, body=("malformed record: %s\n" % "; ".join(
                rec["problems"])).encode("utf-8", "replace"))
        return response(200)

    def _show(self, rec):
        flags = [side + " body truncated"
                 for side in ("request", "response")
                 if rec["truncated"][side]]
        line = "%-8s %s %s -> %s  client %s  %s ms  bodies %d/%d B%s" % (
            rec["form"], rec["method"], rec["uri"], rec["status"],
            rec["client"], rec["latency_ms"], rec["request_body"]["size"],
            rec["response_body"]["size"],
            "  (" + ", ".join(flags) + ")" if flags else "")
        if rec["malformed"]:
            self.console.say(self.name, "MALFORMED record #%d: %s  [%s]"
                             % (rec["id"], "; ".join(rec["problems"]), line),
                             bad=True)
        else:
            self.console.say(self.name, "record #%d %s" % (rec["id"], line))
        if self.verbose:
            self.console.block(_details(rec))


class Collector(Role):
    """Takes records: merged ones at /mergedlog, response records at the
    response path.  Each good record is answered 200 on the kept
    connection; a malformed one 400, so that nginx counts it as not
    delivered."""
    name = "collector"

    def answer(self, req):
        if req.path in (records.MERGED_PATH, self.response_path):
            return self.take_record(req)
        rec = records.decode_response(req, self.response_path)
        rec["role"] = self.name
        self.store.add_record(rec)
        self._show(rec)
        return response(404)


class Authorizer(Role):
    """Decides authorization subrequests by the first rule that matches;
    takes the response records nginx sends to the authorizer's address."""
    name = "authorizer"

    def __init__(self, store, console, rules, **kw):
        super().__init__(store, console, **kw)
        self.rules = rules

    def answer(self, req):
        if req.path in (records.MERGED_PATH, self.response_path):
            return self.take_record(req)
        uri = req.header("X-Req-Uri")
        # rules judge the path nginx serves, not the raw target
        path = files.served_path(uri)
        n, rule = None, None
        if path is not None:
            for n, rule in enumerate(self.rules.get(), 1):
                if rule.matches(req, path):
                    break
            else:
                n, rule = None, None
        # a target nginx would refuse names no path: denied, whatever the
        # rules say
        action = "deny" if path is None else rule.action if rule else "allow"
        if action == "allow":
            status, headers = 200, list(rule.headers if rule else [])
        elif action == "deny":
            status, headers = 403, list(rule.headers if rule else [])
        else:
            status, headers = 401, [("WWW-Authenticate", rule.challenge)] \
                + rule.headers
        dec = {"method": req.header("X-Method"), "uri": uri, "path": path,
               "client": req.header("X-Client-Addr"),
               "request_id": req.header("X-Request-Id"),
               "rule": n, "action": action, "status": status,
               "body_size": len(req.body)}
        self.store.add_decision(dec)
        if path is None:
            why = "nginx would refuse this target"
        else:
            why = "rule %d" % n if n else "no rule matched"
            if path != uri:
                uri = "%s (path %s)" % (uri, path)
        self.console.say(self.name, "%s %s from %s -> %d %s (%s)" % (
            dec["method"], uri, dec["client"], status, action, why))
        return response(status, headers)


class Controller(Role):
    """Answers heartbeats with the settings as reply headers and the policy
    document as the body; keeps each worker's statistics reports."""
    name = "controller"

    def __init__(self, store, console, settings, policy, **kw):
        super().__init__(store, console, **kw)
        self.settings, self.policy = settings, policy

    def answer(self, req):
        if req.path == HEARTBEAT_PATH:
            headers = self.settings.get()
            body = self.policy.get()
            hb = {"host": req.header("X-Qv-Sensor-Hostname"),
                  "instance": req.header("X-Qv-Sensor-Instance"),
                  "mode": req.header("X-Qv-Sensor-Logging-Level"),
                  "target": req.target, "sent_settings": headers,
                  "sent_policy": len(body)}
            self.store.add_heartbeat(hb)
            self.console.say(self.name, "heartbeat from %s (%s), mode %s%s"
                             % (hb["host"], hb["instance"], hb["mode"],
                                "; sent " + ", ".join(
                                    "%s %s" % h for h in headers)
                                if headers else ""))
            return response(200, headers, body)
        rep = records.decode_report(req)
        self.store.add_report(rep)
        if rep["problems"]:
            self.console.say(self.name, "MALFORMED statistics report: %s"
                             % "; ".join(rep["problems"]), bad=True)
            return response(400)
        busy = sorted(((v, k) for part in ("access", "auth")
                       for k, v in rep[part].items()), reverse=True)[:4]
        self.console.say(self.name, "statistics of worker %s: %s" % (
            rep["pid"], ", ".join("%s %d" % (k, v) for v, k in busy)
            or "no counter moved"))
        return response(200)



# with --verbose, this much of each body goes to the terminal
SHOW_BODY = 1024


def _details(rec) -> list:
    """Both header sets and both bodies of a record, as indented lines."""
    lines = []
    for side in ("request", "response"):
        lines.append("%s headers:" % side)
        lines += ["  %s: %s" % (n, v) for n, v in rec[side + "_headers"]]
        body = rec[side + "_body"]
        if body["size"]:
            text = body.get("text")
            if text is None:
                text = "(not printable, base64) " + body["base64"]
            cut = text[:SHOW_BODY]
            lines.append("%s body, %d bytes:" % (side, body["size"]))
            lines += ["  " + t for t in cut.splitlines()]
            if len(text) > len(cut) or body["clipped"]:
                lines.append("  ...")
    return lines
