"""The live page and its JSON API, on one port of 127.0.0.1.

GET /                      the page (static/index.html, app.js, style.css)
GET /api/records           summaries, newest first; ?status=4xx|404|malformed
                           &uri=substring&limit=N
GET /api/records/ID        one record: both header sets and bodies
GET /api/reports           statistics reports per worker, oldest first
GET /api/decisions         authorization decisions, newest first: the raw
                           uri (X-Req-Uri) and the path the rules judged
GET /api/heartbeats        heartbeats, newest first
GET /api/state             ports, files in force (and their errors), counts
"""

import json
import re
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import parse_qs, urlsplit

STATIC = Path(__file__).resolve().parent / "static"
TYPES = {".html": "text/html; charset=utf-8",
         ".js": "text/javascript; charset=utf-8",
         ".css": "text/css; charset=utf-8"}
ASSETS = {"/": "index.html", "/index.html": "index.html",
          "/app.js": "app.js", "/style.css": "style.css"}
RECORD = re.compile(r"/api/records/([0-9]+)")


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "workbench"

    def log_message(self, fmt, *args):
        pass

    def _send(self, status, body, ctype):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)

    def _json(self, doc, status=200):
        self._send(status, json.dumps(doc).encode(), "application/json")

    def do_GET(self):
        url = urlsplit(self.path)
        query = {k: v[-1] for k, v in parse_qs(url.query).items()}
        app = self.server.app
        store = app.store
        if url.path in ASSETS:
            name = ASSETS[url.path]
            self._send(200, (STATIC / name).read_bytes(),
                       TYPES[Path(name).suffix])
        elif url.path == "/api/records":
            try:
                limit = max(1, min(int(query.get("limit", 200)), store.keep))
            except ValueError:
                return self._json({"error": "limit is not a number"}, 400)
            self._json({"records": store.record_list(
                query.get("status", ""), query.get("uri", ""), limit),
                "count": store.counts["records"]})
        elif RECORD.fullmatch(url.path):
            rec = store.record(int(RECORD.fullmatch(url.path)[1]))
            if rec is None:
                return self._json({"error": "no such record (only the last "
                                   "%d are kept)" % store.keep}, 404)
            self._json(rec)
        elif url.path == "/api/reports":
            self._json({"workers": store.reports()})
        elif url.path == "/api/decisions":
            with store.lock:
                self._json({"decisions": list(reversed(store.decisions))})
        elif url.path == "/api/heartbeats":
            with store.lock:
                self._json({"heartbeats": list(reversed(store.heartbeats))})
        elif url.path == "/api/state":
            self._json(app.state())
        else:
            self._json({"error": "not found"}, 404)


class Page(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, port, app):
        self.app = app
        super().__init__(("127.0.0.1", port), _Handler)

    def start(self):
        threading.Thread(target=self.serve_forever, daemon=True,
                         name="page").start()
        return self

    def stop(self):
        self.shutdown()
        self.server_close()
