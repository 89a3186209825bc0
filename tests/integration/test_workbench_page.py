"""The workbench's page in headless Chromium, driven through chromedriver's
W3C WebDriver HTTP API: records appear as traffic passes nginx, filter by
status, open to their headers, and each worker's counters are charted once
a statistics report came in."""

import json
import os
import shutil
import signal
import subprocess
import time
import urllib.error
import urllib.request

import pytest

from harness import free_port
from harness.workbench import EXAMPLE_RULES, Workbench
from peers import TICK_WAIT

pytestmark = pytest.mark.no_sanitizer(
    reason="drives a browser; the nginx it checks is test_workbench's")

START_TIMEOUT = 30.0
WAIT = 10.0


class WebDriverError(Exception):
    pass


class Browser:
    """One chromedriver and one session of headless Chromium with a fresh
    profile in directory."""

    def __init__(self, directory):
        driver = shutil.which("chromedriver")
        binary = shutil.which("chromium")
        if not driver or not binary:
            raise WebDriverError("chromium or chromedriver is not installed "
                                 "(scripts/deps.sh installs both)")
        self.port = free_port()
        self.log = open(directory / "chromedriver.log", "wb")
        self.driver = subprocess.Popen(
            [driver, "--port=%d" % self.port], stdout=self.log,
            stderr=subprocess.STDOUT, start_new_session=True)
        self.session = None
        args = ["--headless=new", "--user-data-dir=%s" % (directory
                                                           / "profile"),
                "--disable-gpu", "--disable-dev-shm-usage",
                "--no-first-run", "--window-size=1400,1000"]
        if os.geteuid() == 0:
            args.append("--no-sandbox")
        deadline = time.monotonic() + START_TIMEOUT
        while True:
            try:
                if self._call("GET", "/status")["ready"]:
                    break
            except (OSError, WebDriverError):
                pass
            if self.driver.poll() is not None or \
                    time.monotonic() > deadline:
                self.close()
                raise WebDriverError("chromedriver did not come up")
            time.sleep(0.1)
        try:
            caps = {"capabilities": {"alwaysMatch": {
                "browserName": "chrome",
                "goog:chromeOptions": {"binary": binary, "args": args}}}}
            self.session = self._call("POST", "/session", caps)["sessionId"]
        except (OSError, WebDriverError) as e:
            self.close()
            raise WebDriverError("chromium did not start: %s" % e)

    def _call(self, method, path, body=None, timeout=30.0):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(
            "http://127.0.0.1:%d%s" % (self.port, path), data=data,
            method=method, headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.load(r)["value"]
        except urllib.error.HTTPError as e:
            raise WebDriverError("%s %s: %s" % (method, path,
                                                e.read()[:500]))

    def call(self, method, path, body=None):
        return self._call(method, "/session/%s%s" % (self.session, path),
                          body)

    def open(self, url):
        self.call("POST", "/url", {"url": url})

    def run(self, script, *args):
        """The value of a script run in the page (its body, with args)."""
        return self.call("POST", "/execute/sync",
                         {"script": script, "args": list(args)})

    def find(self, css):
        found = self.call("POST", "/element", {"using": "css selector",
                                               "value": css})
        return next(iter(found.values()))

    def click(self, css):
        self.call("POST", "/element/%s/click" % self.find(css), {})

    def until(self, script, what, timeout=WAIT, *args):
        """Polls a script until it returns something true; returns that."""
        deadline = time.monotonic() + timeout
        while True:
            got = self.run(script, *args)
            if got:
                return got
            if time.monotonic() > deadline:
                raise AssertionError("page: no %s within %ss (last %r)"
                                     % (what, timeout, got))
            time.sleep(0.2)

    def close(self):
        if self.session:
            try:
                self._call("DELETE", "/session/%s" % self.session,
                           timeout=10)
            except (OSError, WebDriverError):
                pass
            self.session = None
        if self.driver.poll() is None:
            self.driver.terminate()
            try:
                self.driver.wait(10)
            except subprocess.TimeoutExpired:
                pass
        # whatever of the browser is left in chromedriver's group
        try:
            os.killpg(self.driver.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        self.driver.wait()
        self.log.close()


@pytest.fixture
def browser(tmp_path):
    try:
        b = Browser(tmp_path)
    except WebDriverError as e:
        if os.environ.get("CI"):
            raise
        pytest.skip("no headless Chromium here: %s" % e)
    yield b
    b.close()


# the table's rows as [URI, status, id]
ROWS = """const rows = [...document.querySelectorAll('#record-rows tr.record')]
    .map(tr => [tr.children[4].textContent, tr.dataset.status,
                Number(tr.dataset.id)]);
"""


def test_page_shows_records_details_and_charts(nginx, tmp_path, browser):
    wb = Workbench(tmp_path / "wb", rules=EXAMPLE_RULES)
    try:
        n = nginx(**wb.demo_config())
        browser.open(wb.page_url)
        browser.until("return document.getElementById('counts')"
                      ".textContent.startsWith('records')", "first poll")

        assert n.request("GET", "/page-ok", headers=[("X-Seen", "yes")]
                         ).status == 200
        assert n.request("GET", "/admin/page").status == 403
        assert n.request("GET", "/plain/page").status == 200
        rows = browser.until(ROWS + "return rows.filter(r => r[0].includes("
                             "'page')).length >= 3 && rows;", "three records")
        # newest first, as they arrived
        assert [i for _, _, i in rows] == sorted((i for _, _, i in rows),
                                                 reverse=True), rows
        assert {"/plain/page", "/admin/page", "/page-ok"} <= \
            {u for u, _, _ in rows}

        # only 4xx
        browser.click("#status-filter option[value='4xx']")
        rows = browser.until(ROWS + "return rows.length && rows.every("
                             "r => r[1][0] == '4') && rows;", "4xx rows only")
        assert [u for u, _, _ in rows] == ["/admin/page"], rows
        browser.click("#status-filter option[value='']")
        browser.until(ROWS + "return rows.length >= 3;", "all rows again")

        # a record opens to both header sets and its bodies
        row = browser.run("return [...document.querySelectorAll("
                          "'#record-rows tr.record')].find(tr => "
                          "tr.children[4].textContent == '/page-ok')"
                          ".dataset.id;")
        browser.click("#record-rows tr[data-id='%s']" % row)
        detail = browser.until("""
            const d = document.getElementById('detail');
            if (d.hidden || d.dataset.id !== arguments[0]) return null;
            const pairs = (id) => [...document.querySelectorAll(
                '#' + id + ' tr')].map(tr => [tr.children[0].textContent,
                                             tr.children[1].textContent]);
            return {request: pairs('detail-request-headers'),
                    response: pairs('detail-response-headers'),
                    body: document.getElementById('detail-response-body')
                        .textContent};""", "the record's detail", WAIT, row)
        assert ["X-Seen", "yes"] in detail["request"]
        assert ["X-Demo-User", "demo-user"] in detail["response"]
        assert detail["body"] == "hello demo-user, you asked for /page-ok\n"

        # the first statistics report draws each worker's counters
        chart = browser.until("""
            const s = document.querySelectorAll('#charts svg.chart');
            return s.length && [...s].map(c => [c.dataset.pid,
                c.querySelectorAll('polyline.series').length]);""",
                              "a counters chart", 2 * TICK_WAIT)
        pids = {str(p) for p in n.worker_pids()}
        assert all(pid in pids and lines > 0 for pid, lines in chart), chart
    finally:
        assert wb.stop() == 0
