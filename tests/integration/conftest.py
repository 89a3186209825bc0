"""Fixtures of the integration suite.

nginx(http="", main="", prelude=True, workers=1, expect_fail=False,
      expect_log=(), log_level="info", master=True, **placeholders)
    Writes nginx.conf into a fresh directory and starts nginx in the
    foreground; returns a harness.NginxProcess once the pid file exists,
    the workers run and every `listen @@PORTn@@` accepts.  The prelude
    loads gatekin then tapwell, and wraps
    `http` in an http block with temporary paths inside the directory;
    `main` goes into the main context.  prelude=False writes `main` and
    `http { <http> }` alone (the test then gives daemon off, pid
    @@DIR@@/nginx.pid and events itself if nginx is to come up).
    expect_fail=True returns harness.Refused(rc, output, log) instead.
    Placeholders: @@PORT@@ .. @@PORT9@@, @@DIR@@, @@GATEKIN@@, @@TAPWELL@@
    and any NAME=value keyword.  At teardown nginx is stopped and the test
    fails on an [alert]/[crit]/[emerg] line of error.log that no regex of
    proc.expect_log matches (append to it when a test provokes one), and
    on any sanitizer report of any of its processes (nginx_check too).

Against a sanitizer build (scripts/sanitize.sh) tests marked no_sanitizer
(memory bounds, what the shared objects link) are skipped with the reason.

nginx_check(http="", main="", prelude=True, **placeholders) -> (ok, output)
    nginx -t on the same kind of configuration.

certs: session-wide harness.Certs (ca_cert, cert, key, bad_cert, bad_key,
    .bad pair, .env_directive = "env SSL_CERT_FILE=<ca_cert>;").

collector(tls=None, mode="normal", responder=None, allow_chunked=False,
          rcvbuf=None) -> peers.HttpPeer, as many as needed per test;
    tls=certs or tls=certs.bad.  .addr is "127.0.0.1:port", .endpoint the
    same with its scheme; wait_for(n, timeout=5, where=None) polls.
controller -> peers.Controller (controllers: a factory of them, taking
    HttpPeer's options such as tls=certs);
    authorizer -> peers.Authorizer.
    Peers fail the test at teardown when they saw a protocol error, unless
    peer.allow_errors is set.

The tests run in parallel, several processes at once (see pytest.ini), so
none may rely on a fixed port, path or name: ports come from @@PORTn@@ or
harness.free_port(), files go under the test's directory.  n.reload()
returns once the new workers serve, while the old ones may still finish;
n.wait_exited(n.reload()) waits for them too.

Example:

    def test_record(nginx, collector):
        c = collector()
        n = nginx(http='''
            server {
                listen 127.0.0.1:@@PORT@@;
                location / { ext_auth_log_server @@C@@; return 200 ok; }
            }''', C=c.addr)
        assert n.request("GET", "/").status == 200
        doc = peers.merged(c.wait_for(1)[0])
"""

import os

import pytest

from harness import Config, NginxProcess, check, make_certs
from harness.nginx import sanitizer
from peers import Authorizer, Controller, HttpPeer

# --- running side by side ---------------------------------------------
#
# Most tests spend their time waiting: for the workers' 5-second monitoring
# ticks, for peers' delays, for old workers to finish.  pytest.ini runs
# them in parallel with pytest-xdist (-n auto): one worker per usable core,
# but at least MIN_WORKERS, as waiting takes no CPU.
MIN_WORKERS = 4
MAX_WORKERS = 32

# Tests that take these peers wait for monitoring ticks, several seconds
# each; they are collected first.
TICK_BOUND = {"controller", "controllers"}

# where pytest's cache keeps the duration of each test of the last runs,
# by which the scheduler below orders them
DURATIONS = "integration/durations"
_durations = {}


def pytest_collection_modifyitems(items):
    items.sort(key=lambda item: not TICK_BOUND & set(item.fixturenames))
    try:
        kind = sanitizer()
    except RuntimeError:                # no build yet: the tests say so
        kind = ""
    if kind:
        for item in items:
            for mark in item.iter_markers("no_sanitizer"):
                reason = mark.kwargs.get("reason") or "no reason given"
                item.add_marker(pytest.mark.skip(
                    reason="not under %s: %s" % (kind, reason)))


def pytest_runtest_logreport(report):
    _durations[report.nodeid] = \
        _durations.get(report.nodeid, 0.0) + report.duration


def pytest_sessionfinish(session):
    cache = getattr(session.config, "cache", None)
    if cache is None or hasattr(session.config, "workerinput") \
            or not _durations:
        return
    known = cache.get(DURATIONS, {})
    known.update((k, round(v, 2)) for k, v in _durations.items())
    cache.set(DURATIONS, known)


@pytest.hookimpl(optionalhook=True)
def pytest_xdist_auto_num_workers(config):
    if os.environ.get("PYTEST_XDIST_AUTO_NUM_WORKERS"):
        return None                         # xdist's own rule reads it
    cores = len(os.sched_getaffinity(0))
    return min(max(cores, MIN_WORKERS), MAX_WORKERS)


@pytest.hookimpl(optionalhook=True)
def pytest_xdist_make_scheduler(config, log):
    """xdist's load scheduling, except that the longest tests of the last
    runs go first (tests not seen before ahead of them) and each worker
    holds two tests at a time (the one it runs and the next) instead of a
    run of consecutive ones, so that the long tests spread over all
    workers and none is left for the end."""
    if config.getvalue("dist") != "load":
        return None
    from xdist.scheduler import LoadScheduling

    class OneByOne(LoadScheduling):
        def schedule(self):
            if self.collection is not None:
                for node in self.nodes:
                    self.check_schedule(node)
                return
            if not self._check_nodes_have_same_collection():
                self.log("**Different tests collected, aborting run**")
                return
            self.collection = list(self.node2collection.values())[0]
            cache = getattr(config, "cache", None)
            known = cache.get(DURATIONS, {}) if cache else {}
            self.pending[:] = sorted(
                range(len(self.collection)),
                key=lambda i: -known.get(self.collection[i], float("inf")))
            if not self.collection:
                return
            for node in self.nodes:
                self._send_tests(node, 1)
            # the next test of each is one of the shortest, as the first
            # may well be long
            for node in self.nodes:
                if self.pending:
                    last = self.pending.pop()
                    self.node2pending[node].append(last)
                    node.send_runtest_some([last])
            if not self.pending:
                for node in self.nodes:
                    node.shutdown()

        def check_schedule(self, node, duration=0):
            if node.shutting_down:
                return
            if not self.pending:
                node.shutdown()
                return
            missing = 2 - len(self.node2pending[node])
            if missing > 0:
                self._send_tests(node, missing)

    return OneByOne(config, log)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    """Shows the error log of each nginx of a failed test."""
    outcome = yield
    report = outcome.get_result()
    setattr(item, "report_" + report.when, report)
    if report.failed:
        for proc in getattr(item, "nginx_processes", []):
            report.sections.append(("error.log of %s" % proc.dir,
                                    proc.log_tail()))


def _new_log_problems(procs) -> list:
    """Unexpected severe lines and sanitizer reports of each nginx not
    reported before."""
    lines = []
    for proc in procs:
        if not proc.refused:
            bad = proc.unexpected_log_lines()
            lines += bad[proc.reported:]
            proc.reported = len(bad)
        reports = proc.sanitizer_reports()
        lines += ["sanitizer: " + line
                  for line in reports[proc.sanitizer_reported:]]
        proc.sanitizer_reported = len(reports)
    return lines


def _fail_on(lines):
    if lines:
        pytest.fail("unexpected lines in error.log (or sanitizer "
                    "reports):\n" + "\n".join(lines), pytrace=False)


@pytest.hookimpl(trylast=True)
def pytest_runtest_call(item):
    """Runs after the test body, so log problems fail the test itself."""
    _fail_on(_new_log_problems(getattr(item, "nginx_processes", [])))


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_teardown(item):
    """Stops nginx before any fixture (peers included) is torn down."""
    for proc in getattr(item, "nginx_processes", []):
        proc.stop()
    yield


@pytest.fixture
def nginx(request, tmp_path):
    procs = []
    request.node.nginx_processes = procs

    def start(http="", main="", prelude=True, workers=1, expect_fail=False,
              expect_log=(), log_level="info", **placeholders):
        conf = Config(tmp_path / ("nginx%d" % len(procs)), http=http,
                      main=main, prelude=prelude, workers=workers,
                      log_level=log_level, **placeholders)
        proc = NginxProcess(conf, expect_log)
        proc.reported = proc.sanitizer_reported = 0
        procs.append(proc)
        return proc.start(expect_fail=expect_fail)

    yield start

    for proc in procs:
        proc.stop()
    call = getattr(request.node, "report_call", None)
    if call is None or call.passed:         # else the failure says enough
        _fail_on(_new_log_problems(procs))  # lines written while stopping


@pytest.fixture
def nginx_check(tmp_path):
    count = [0]

    def run(http="", main="", prelude=True, **placeholders):
        count[0] += 1
        return check(tmp_path / ("check%d" % count[0]), http=http, main=main,
                     prelude=prelude, **placeholders)

    return run


@pytest.fixture(scope="session")
def certs(tmp_path_factory):
    return make_certs(tmp_path_factory.mktemp("certs"))


def _checked(peers):
    for peer in peers:
        peer.stop()
    errors = [e for p in peers if not p.allow_errors for e in p.errors]
    if errors:
        pytest.fail("peer protocol errors:\n" + "\n".join(errors),
                    pytrace=False)


@pytest.fixture
def collector():
    made = []

    def make(**options):
        peer = HttpPeer(name="collector%d" % len(made), **options)
        made.append(peer)
        return peer

    yield make
    _checked(made)


@pytest.fixture
def controller():
    peer = Controller()
    yield peer
    _checked([peer])


@pytest.fixture
def controllers():
    """A factory of controllers, for tests with several nginx instances."""
    made = []

    def make(**options):
        peer = Controller(name="controller%d" % len(made), **options)
        made.append(peer)
        return peer

    yield make
    _checked(made)


@pytest.fixture
def authorizer():
    peer = Authorizer()
    yield peer
    _checked([peer])
