"""The workbench (tools/workbench) as a process of a test, and the demo's
nginx configuration (tools/demo.conf) pointed at it.

    wb = Workbench(tmp_path / "wb", rules=[...], settings={...},
                   policy={...})
    n = nginx(**wb.demo_config())         # the nginx fixture
    wb.wait(lambda: wb.records(), "a record")
    wb.stop()                              # also at the test's end

Files are written as JSON into the workbench's directory; write() changes
one while it runs (by rename, as editors do, so the change is seen even
within the same clock tick).
"""

import json
import os
import signal
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request
from pathlib import Path

from .net import free_port
from .nginx import TOP

WORKBENCH = TOP / "tools" / "workbench"
DEMO_CONF = TOP / "tools" / "demo.conf"
START_TIMEOUT = 10.0

# the demo's authorization rules
EXAMPLE_RULES = json.loads((WORKBENCH / "examples" / "rules.json")
                           .read_text())


class Api:
    """The JSON API of a workbench whose page listens on page_port."""

    def __init__(self, page_port):
        self.ports = {"page": page_port}

    def output(self) -> str:
        return ""

    def addr(self, name) -> str:
        return "127.0.0.1:%d" % self.ports[name]

    @property
    def page_url(self) -> str:
        return "http://%s/" % self.addr("page")

    def api(self, path, timeout=5.0):
        url = "http://%s%s" % (self.addr("page"), path)
        try:
            with urllib.request.urlopen(url, timeout=timeout) as r:
                return json.load(r)
        except urllib.error.HTTPError as e:
            return json.load(e)

    def state(self) -> dict:
        return self.api("/api/state")

    def records(self, **filters) -> list:
        query = "&".join("%s=%s" % kv for kv in filters.items())
        return self.api("/api/records?" + query)["records"]

    def record(self, rid) -> dict:
        return self.api("/api/records/%d" % rid)

    def record_for(self, uri, form=None, timeout=5.0) -> dict:
        """The full newest record of a URI, waiting for it."""
        def find():
            return [r for r in self.records(uri=uri)
                    if r["uri"] == uri and form in (None, r["form"])]
        found = self.wait(find, "a record of %s" % uri, timeout)
        return self.record(found[0]["id"])

    def decisions(self) -> list:
        return self.api("/api/decisions")["decisions"]

    def heartbeats(self) -> list:
        return self.api("/api/heartbeats")["heartbeats"]

    def reports(self) -> list:
        return self.api("/api/reports")["workers"]

    def wait(self, probe, what, timeout=5.0):
        """Polls probe() until it returns something true; returns that."""
        deadline = time.monotonic() + timeout
        while True:
            got = probe()
            if got:
                return got
            if time.monotonic() > deadline:
                raise AssertionError("no %s within %ss; workbench said:\n%s"
                                     % (what, timeout, self.output()[-3000:]))
            time.sleep(0.1)

class Workbench(Api):
    """A workbench started by the test, on free ports."""

    def __init__(self, directory, rules=None, settings=None, policy=None,
                 args=()):
        self.dir = Path(directory)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.ports = {name: free_port() for name in
                      ("collector", "authorizer", "controller", "page")}
        cmd = [sys.executable, str(WORKBENCH)]
        for name, port in self.ports.items():
            cmd += ["--%s-port" % name, str(port)]
        for name, doc in (("rules", rules), ("settings", settings),
                          ("policy", policy)):
            if doc is not None:
                self.write(name, doc)
                cmd += ["--" + name, str(self.path(name))]
        cmd += list(args)
        self._out = open(self.dir / "output.log", "wb")
        self.proc = subprocess.Popen(cmd, stdout=self._out,
                                     stderr=subprocess.STDOUT)
        deadline = time.monotonic() + START_TIMEOUT
        while True:
            if self.proc.poll() is not None:
                raise AssertionError("the workbench exited with %d:\n%s"
                                     % (self.proc.returncode, self.output()))
            try:
                self.state()
                break
            except OSError:
                if time.monotonic() > deadline:
                    self.stop()
                    raise AssertionError("the workbench did not answer "
                                         "within %ss" % START_TIMEOUT)
                time.sleep(0.05)

    def path(self, name) -> Path:
        return self.dir / ("%s.json" % name)

    def write(self, name, doc):
        """Replaces a file; doc is JSON-able, or str/bytes written as is."""
        data = doc if isinstance(doc, (str, bytes)) else json.dumps(doc)
        if isinstance(data, str):
            data = data.encode()
        tmp = self.dir / (".%s.tmp" % name)
        tmp.write_bytes(data)
        os.replace(tmp, self.path(name))

    def demo_config(self) -> dict:
        """The nginx fixture's arguments for tools/demo.conf with this
        workbench as collector, authorizer and controller."""
        return {"main": DEMO_CONF.read_text(), "prelude": False,
                "USER": "user root;" if os.geteuid() == 0 else "",
                "COLLECTOR": self.ports["collector"],
                "AUTHORIZER": self.ports["authorizer"],
                "CONTROLLER": self.ports["controller"]}

    def output(self) -> str:
        return (self.dir / "output.log").read_text(errors="replace")

    def send_raw(self, role, data: bytes, timeout=5.0) -> bytes:
        """Writes bytes to one of the peers and reads until it answered (or
        closed): the answer's bytes."""
        with socket.create_connection(("127.0.0.1", self.ports[role]),
                                      timeout=timeout) as s:
            s.sendall(data)
            got = b""
            while b"\r\n\r\n" not in got:
                chunk = s.recv(65536)
                if not chunk:
                    break
                got += chunk
            return got

    def stop(self) -> int:
        """SIGTERM; returns the exit code (0 on a clean stop)."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._out.close()
        return self.proc.returncode
