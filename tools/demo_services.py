#!/usr/bin/env python3
"""Stand-in inspection service for the local demo.

Three small HTTP/1.1 servers on 127.0.0.1:
  collector   prints one line per traffic record it receives
  authorizer  decides authorization subrequests: /admin... is forbidden,
              /login... needs credentials, everything else is allowed
  controller  answers heartbeats (no setting changes) and prints the
              statistics reports

Usage: demo_services.py COLLECTOR_PORT AUTHORIZER_PORT CONTROLLER_PORT
"""

import base64
import json
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def say(*parts):
    print(*parts, flush=True)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    role = "?"

    def log_message(self, fmt, *args):
        pass

    def body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def answer(self, status, headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", "0")
        self.end_headers()


class Collector(Handler):
    def do_POST(self):
        data = self.body()
        if self.path.startswith("/mergedlog"):
            rec = json.loads(data)[0]
            req, resp = rec["request"], rec["response"]
            body = base64.b64decode(resp.get("body64", ""))
            say("collector: merged  %s %s -> %s, %d response body bytes"
                % (req["method"], req["uri"], resp["status"], len(body)))
        else:
            say("collector: response %s %s -> %s, %d body bytes"
                % (self.headers.get("X-Method"), self.headers.get("X-Req-Uri"),
                   self.headers.get("X-Status"), len(data)))
        self.answer(200)


class Authorizer(Collector):
    def do_POST(self):
        if self.path.startswith(("/mergedlog", "/nginxlog")):
            return Collector.do_POST(self)
        self.body()
        uri = self.headers.get("X-Req-Uri", "")
        if uri.startswith("/admin"):
            status, headers = 403, ()
        elif uri.startswith("/login"):
            status, headers = 401, [("WWW-Authenticate", 'Basic realm="demo"')]
        else:
            status, headers = 204, [("X-User", "demo-user")]
        say("authorizer: %s %s from %s -> %d"
            % (self.headers.get("X-Method"), uri,
               self.headers.get("X-Client-Addr"), status))
        self.answer(status, headers)


class Controller(Handler):
    def do_POST(self):
        data = self.body()
        if self.path.startswith("/quorvex/heartbeat"):
            say("controller: heartbeat, mode %s"
                % self.headers.get("X-Qv-Sensor-Logging-Level"))
        else:
            say("controller: statistics %s" % data.decode(errors="replace"))
        self.answer(200)


def serve(port, handler):
    server = ThreadingHTTPServer(("127.0.0.1", port), handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()


def main():
    ports = [int(p) for p in sys.argv[1:4]]
    for port, handler in zip(ports, (Collector, Authorizer, Controller)):
        serve(port, handler)
    say("demo services: collector %d, authorizer %d, controller %d" %
        tuple(ports))
    threading.Event().wait()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        pass
