"""Starting nginx with both modules in a temporary directory.

Configuration text may use placeholders @@NAME@@:
  @@PORT@@, @@PORT2@@ ... @@PORT9@@  free ports, assigned when used
  @@DIR@@                            the nginx directory (prefix)
  @@GATEKIN@@, @@TAPWELL@@           paths of the two modules
  @@ANYTHING@@                       the keyword argument ANYTHING=value

Against a sanitizer build (scripts/sanitize.sh) each nginx gets the
sanitizer's options with a log_path inside its directory, passed on to the
workers by `env` lines in the prelude, and sanitizer_reports() finds every
report it wrote there, to stderr or to error.log.
"""

import functools
import os
import re
import signal
import socket
import subprocess
import time
from pathlib import Path
from typing import NamedTuple

from .net import Response, build_request, exchange, free_port

PLACEHOLDER = re.compile(r"@@([A-Z][A-Z0-9_]*)@@")
PORT_NAME = re.compile(r"PORT[2-9]?")
LISTEN = re.compile(r"\blisten\s+(?:\S*:)?@@(PORT[2-9]?)@@")
SEVERE = re.compile(r"\[(alert|crit|emerg)\]")

START_TIMEOUT = 10.0

TOP = Path(__file__).resolve().parents[3]


def build_env() -> dict:
    """NGX_BIN, NGX_GATEKIN, NGX_TAPWELL, NGX_OBJS and NGX_SRC from the
    environment, else from build/current.env as scripts/build.sh writes
    it."""
    env = {}
    current = TOP / "build" / "current.env"
    if current.exists():
        for line in current.read_text().splitlines():
            key, _, value = line.partition("=")
            env[key.strip()] = value.strip()
    # scripts/test.sh exports them all, also for another BUILD_ROOT
    for key in ("NGX_OBJS", "NGX_SRC"):
        if os.environ.get(key):
            env[key] = os.environ[key]
    for key in ("NGX_BIN", "NGX_GATEKIN", "NGX_TAPWELL"):
        if os.environ.get(key):
            env[key] = os.environ[key]
        if not env.get(key):
            raise RuntimeError("%s unknown: run scripts/build.sh" % key)
    return env


@functools.lru_cache(maxsize=None)
def nginx_version() -> int:
    """The nginx_version number (1026003 for 1.26.3) of the nginx under
    test, from its source tree."""
    header = Path(build_env()["NGX_SRC"]) / "src" / "core" / "nginx.h"
    return int(re.search(r"#define\s+nginx_version\s+(\d+)",
                         header.read_text())[1])


SERVER = re.compile(r"\bserver\s*\{")
HTTP2_ON = re.compile(r"\bhttp2\s+on\s*;")
LISTEN_END = re.compile(r"(\blisten\s+[^;{}]*?)\s*;")


def http2_as_listen_parameter(text) -> str:
    """`http2 on;` (nginx 1.25.1 and later) as the http2 parameter of its
    server's listen lines, as nginx before 1.25.1 knows it."""
    out, at = [], 0
    for m in SERVER.finditer(text):
        if m.start() < at:
            continue
        depth, end = 1, m.end()
        while depth and end < len(text):
            depth += {"{": 1, "}": -1}.get(text[end], 0)
            end += 1
        block = text[m.start():end]
        if HTTP2_ON.search(block):
            block = LISTEN_END.sub(r"\1 http2;", HTTP2_ON.sub("", block))
        out += [text[at:m.start()], block]
        at = end
    return "".join(out) + text[at:]


# --- sanitizers ---------------------------------------------------------
#
# What each runtime needs with nginx, before any options of the environment
# (which win, being read later).  Both modules carry a copy of the shared
# objects' globals, which ASan's ODR check would take for a violation; nginx
# leaves freeing the memory of its cycles to exit, so a leak report would
# name everything a worker ever allocated from a pool (detect_leaks=0);
# tests that make an allocation fail need malloc to return NULL as it does
# without ASan.  The suppression files list nginx's own code only.
SANITIZER_DEFAULTS = {
    "asan": {"ASAN_OPTIONS": "detect_odr_violation=0:detect_leaks=0"
                             ":allocator_may_return_null=1",
             "UBSAN_OPTIONS": "print_stacktrace=1:suppressions=%s"
                              % (TOP / "scripts" / "ubsan.supp")},
    "tsan": {"TSAN_OPTIONS": "suppressions=%s:second_deadlock_stack=1"
                             % (TOP / "scripts" / "tsan" / "tsan.supp")},
}
SANITIZER_REPORT = re.compile(r"ERROR: AddressSanitizer|runtime error:"
                              r"|WARNING: ThreadSanitizer"
                              r"|ERROR: LeakSanitizer|SUMMARY: \w+Sanitizer")
SANITIZER_LOG = "sanitizer"


@functools.lru_cache(maxsize=None)
def sanitizer() -> str:
    """"asan" (ASan with UBSan), "tsan" or "" for the nginx under test, by
    the runtime its binary links."""
    dynamic = subprocess.run(["readelf", "-d", build_env()["NGX_BIN"]],
                             check=True, capture_output=True,
                             text=True).stdout
    if "[libtsan." in dynamic:
        return "tsan"
    if "[libasan." in dynamic or "[libubsan." in dynamic:
        return "asan"
    return ""


def sanitizer_env(directory) -> dict:
    """The environment for an nginx in directory: the runtime's options,
    with its reports written to directory/sanitizer.PID."""
    env = dict(os.environ)
    log_path = Path(directory) / SANITIZER_LOG
    for name, value in SANITIZER_DEFAULTS.get(sanitizer(), {}).items():
        given = os.environ.get(name)
        env[name] = ":".join(filter(None, (value, given,
                                           "log_path=%s" % log_path)))
    return env


def sanitizer_reports(directory, *texts) -> list:
    """The lines of sanitizer reports in directory/sanitizer.* files and in
    texts (nginx's output and error.log, where a runtime without log_path
    writes)."""
    found = []
    for path in sorted(Path(directory).glob(SANITIZER_LOG + ".*")):
        lines = _read(path).splitlines()
        named = ["%s: %s" % (path.name, line) for line in lines
                 if SANITIZER_REPORT.search(line)]
        # the runtime writes nothing else there: any text is a report
        found += named or ["%s: %s" % (path.name, line) for line in lines[:1]]
    for text in texts:
        found += [line for line in text.splitlines()
                  if SANITIZER_REPORT.search(line)]
    return found


def sanitizer_prelude() -> str:
    """`env` lines that keep the runtime's options for the workers."""
    return "".join("env %s;\n" % name
                   for name in SANITIZER_DEFAULTS.get(sanitizer(), {}))


# no access log, and nginx's temporary files inside the test's directory:
# the start of every http block of the tests
HTTP_PATHS = """\
    access_log off;
    client_body_temp_path @@DIR@@/client_body_temp;
    proxy_temp_path @@DIR@@/proxy_temp;
    fastcgi_temp_path @@DIR@@/fastcgi_temp;
    uwsgi_temp_path @@DIR@@/uwsgi_temp;
    scgi_temp_path @@DIR@@/scgi_temp;
"""

PRELUDE = """\
load_module @@GATEKIN@@;
load_module @@TAPWELL@@;
{sanitizer}{user}daemon off;
master_process {master};
worker_processes {workers};
pid @@DIR@@/nginx.pid;
error_log @@DIR@@/error.log {log_level};
{main}
events {{ worker_connections 1024; }}
http {{
""" + HTTP_PATHS + """\
{http}
}}
"""


class Config:
    """The options of one nginx configuration and its rendering."""

    def __init__(self, directory, http="", main="", prelude=True, workers=1,
                 log_level="info", master=True, **placeholders):
        self.dir = Path(directory)
        self.http, self.main, self.prelude = http, main, prelude
        self.workers, self.log_level = workers, log_level
        self.master = master
        self.placeholders = placeholders
        self.ports = {}

    def update(self, **options):
        for key in ("http", "main", "prelude", "workers", "log_level",
                    "master"):
            value = options.pop(key, None)
            if value is not None:
                setattr(self, key, value)
        self.placeholders.update(options)

    def template(self) -> str:
        if not self.prelude:
            http = "http {\n%s\n}\n" % self.http if self.http else ""
            return self.main + "\n" + http
        # as root, workers would run as nobody and miss the test directory
        user = "user root;\n" if os.geteuid() == 0 else ""
        return PRELUDE.format(sanitizer=sanitizer_prelude(), user=user,
                              workers=self.workers,
                              log_level=self.log_level,
                              master="on" if self.master else "off",
                              main=self.main,
                              http=self.http)

    def render(self) -> str:
        env = build_env()
        text = self.template()
        values = {"DIR": str(self.dir), "GATEKIN": env["NGX_GATEKIN"],
                  "TAPWELL": env["NGX_TAPWELL"]}
        for name in PLACEHOLDER.findall(text):
            if PORT_NAME.fullmatch(name) and name not in self.placeholders:
                self.ports.setdefault(name, free_port())
        values.update(self.ports)
        values.update(self.placeholders)

        def value(m):
            if m[1] not in values:
                raise KeyError("no value for @@%s@@" % m[1])
            return str(values[m[1]])

        text = PLACEHOLDER.sub(value, text)
        if nginx_version() < 1025001:
            text = http2_as_listen_parameter(text)
        return text

    def listen_ports(self) -> list:
        names = LISTEN.findall(self.template())
        values = dict(self.ports, **self.placeholders)
        return sorted({int(values[n]) for n in names})

    def write(self) -> Path:
        self.dir.mkdir(parents=True, exist_ok=True)
        path = self.dir / "nginx.conf"
        path.write_text(self.render())
        return path

    def command(self, *extra) -> list:
        return [build_env()["NGX_BIN"], *extra, "-p", str(self.dir) + "/",
                "-c", str(self.dir / "nginx.conf"),
                "-e", str(self.dir / "error.log")]


class Refused(NamedTuple):
    """What a refused start left behind."""
    rc: int
    output: str             # nginx's stdout and stderr
    log: str                # error.log

    @property
    def text(self) -> str:
        return self.output + self.log


def check(directory, **options):
    """nginx -t on a configuration; returns (ok, output)."""
    conf = Config(directory, **options)
    conf.write()
    r = subprocess.run(conf.command("-t"), stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, timeout=30,
                       env=sanitizer_env(directory))
    output = r.stdout.decode(errors="replace")
    reports = sanitizer_reports(directory, output)
    if reports:
        raise AssertionError("sanitizer reports of nginx -t:\n"
                             + "\n".join(reports))
    return r.returncode == 0, output


class NginxProcess:
    """One nginx master started in the foreground (see start())."""

    def __init__(self, conf, expect_log=()):
        self.conf = conf
        self.dir = conf.dir
        self.expect_log = list(expect_log)
        self.proc = None
        self.refused = False

    # --- life cycle -----------------------------------------------------

    def start(self, expect_fail=False):
        """Starts nginx and waits until it serves; with expect_fail returns
        the Refused result and fails if nginx came up instead."""
        self.conf.write()
        out = open(self.dir / "output.log", "wb")
        self.proc = subprocess.Popen(self.conf.command(), cwd=self.dir,
                                     stdout=out, stderr=subprocess.STDOUT,
                                     start_new_session=True,
                                     env=sanitizer_env(self.dir))
        out.close()
        deadline = time.monotonic() + START_TIMEOUT
        while True:
            rc = self.proc.poll()
            if rc is not None:
                self.refused = True
                result = Refused(rc, self.output(), self.log_text())
                if expect_fail:
                    return result
                raise AssertionError("nginx exited with %d at start:\n%s"
                                     % (rc, result.output))
            if self._ready():
                break
            if time.monotonic() > deadline:
                self.stop()
                raise AssertionError("nginx did not come up within %ss"
                                     % START_TIMEOUT)
            time.sleep(0.02)
        if expect_fail:
            self.stop()
            raise AssertionError("nginx started although it should refuse "
                                 "this configuration")
        return self

    def _ready(self) -> bool:
        if not (self.dir / "nginx.pid").exists():
            return False
        if len(self.worker_pids()) < self.conf.workers:
            return False
        return all(_accepts(port) for port in self.conf.listen_ports())

    def reload(self, timeout=10.0, **options):
        """Rewrites the configuration with the changed options (http=,
        main=, placeholders ...), sends SIGHUP and waits until the new
        workers serve: as many as configured run, every old one has exited
        or is shutting down (so it accepts no more connections) and every
        `listen @@PORTn@@` accepts.  Old workers may still be finishing
        their work; returns their pids for wait_exited().  A refused
        reload raises."""
        self.conf.update(**options)
        self.conf.write()
        old = set(self.worker_pids())
        offset = len(self.log_text())
        self.proc.send_signal(signal.SIGHUP)
        deadline = time.monotonic() + timeout
        while True:
            fresh = self.log_text()[offset:]
            if "[emerg]" in fresh:
                raise AssertionError("reload refused:\n" + fresh)
            workers = _workers(self.proc.pid, shutting_down=True)
            new = [p for p, leaving in workers if p not in old and not leaving]
            serving = [p for p, leaving in workers if p in old and not leaving]
            if len(new) >= self.conf.workers and not serving:
                if all(_accepts(p) for p in self.conf.listen_ports()):
                    return sorted(old)
            if time.monotonic() > deadline:
                raise AssertionError("reload did not finish within %ss "
                                     "(workers %s -> %s)"
                                     % (timeout, sorted(old),
                                        [p for p, _ in workers]))
            time.sleep(0.02)

    def wait_exited(self, pids, timeout=10.0):
        """Waits until the worker processes `pids` (say the old workers
        reload() returned) have exited."""
        deadline = time.monotonic() + timeout
        while True:
            left = set(pids) & set(self.worker_pids())
            if not left:
                return
            if time.monotonic() > deadline:
                raise AssertionError("workers %s still run after %ss"
                                     % (sorted(left), timeout))
            time.sleep(0.02)

    def reload_refused(self, timeout=10.0, **options) -> str:
        """Sends SIGHUP with a configuration changed by options that nginx
        must refuse; waits for its [emerg] line, puts the running
        configuration back into nginx.conf and returns the new log text.
        The refusal's lines are added to expect_log."""
        refused = Config(self.dir, http=self.conf.http, main=self.conf.main,
                         prelude=self.conf.prelude,
                         workers=self.conf.workers,
                         log_level=self.conf.log_level,
                         master=self.conf.master,
                         **self.conf.placeholders)
        refused.ports = dict(self.conf.ports)
        refused.update(**options)
        refused.write()
        offset = len(self.log_text())
        self.proc.send_signal(signal.SIGHUP)
        deadline = time.monotonic() + timeout
        try:
            while "[emerg]" not in self.log_text()[offset:]:
                if time.monotonic() > deadline:
                    raise AssertionError("reload was not refused within %ss"
                                         % timeout)
                time.sleep(0.05)
        finally:
            self.conf.write()
        fresh = self.log_text()[offset:]
        self.expect_log += [re.escape(line.partition("] ")[2])
                            for line in fresh.splitlines()
                            if "[emerg]" in line]
        return fresh

    def kill_worker(self, timeout=10.0) -> int:
        """SIGKILLs one worker and waits until the master has started its
        replacement; returns the new worker's pid."""
        old = self.worker_pids()
        os.kill(old[0], signal.SIGKILL)
        self.expect_log.append(r"worker process %d exited on signal 9"
                               % old[0])
        deadline = time.monotonic() + timeout
        while True:
            fresh = [p for p in self.worker_pids() if p not in old]
            if fresh and len(self.worker_pids()) >= self.conf.workers:
                return fresh[0]
            if time.monotonic() > deadline:
                raise AssertionError("no worker replaced %d within %ss"
                                     % (old[0], timeout))
            time.sleep(0.02)

    def quit(self, timeout=10.0) -> float:
        """Graceful shutdown (SIGQUIT); returns the seconds it took."""
        began = time.monotonic()
        self.proc.send_signal(signal.SIGQUIT)
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.stop()
            raise AssertionError("nginx did not quit within %ss" % timeout)
        return time.monotonic() - began

    def stop(self):
        """SIGTERM, then SIGKILL for whatever of its process group is left."""
        if self.proc is None:
            return
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                pass
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        self.proc.wait()

    # --- inspection -----------------------------------------------------

    @property
    def pid(self) -> int:
        return self.proc.pid

    @property
    def ports(self) -> dict:
        return dict(self.conf.ports)

    @property
    def port(self) -> int:
        return self.conf.ports["PORT"]

    def worker_pids(self) -> list:
        return _workers(self.proc.pid)

    def output(self) -> str:
        return _read(self.dir / "output.log")

    def log_text(self) -> str:
        return _read(self.dir / "error.log")

    def log_tail(self, lines=40) -> str:
        return "\n".join(self.log_text().splitlines()[-lines:])

    def wait_log(self, regex, timeout=5.0):
        """Polls error.log until regex matches; returns the match."""
        deadline = time.monotonic() + timeout
        while True:
            m = re.search(regex, self.log_text(), re.MULTILINE)
            if m:
                return m
            if time.monotonic() > deadline:
                raise AssertionError("no %r in error.log within %ss"
                                     % (regex, timeout))
            time.sleep(0.02)

    def sanitizer_reports(self) -> list:
        """Lines of every sanitizer report any process of this nginx
        wrote."""
        return sanitizer_reports(self.dir, self.output(), self.log_text())

    def unexpected_log_lines(self) -> list:
        """[alert], [crit] and [emerg] lines no expect_log regex matches."""
        return [line for line in self.log_text().splitlines()
                if SEVERE.search(line)
                and not any(re.search(rx, line) for rx in self.expect_log)]

    # --- requests -------------------------------------------------------

    def request(self, method, path, headers=None, body=None, port=None,
                http10=False, timeout=5.0) -> Response:
        """One request on a new connection; headers is a list of pairs,
        sent in order, duplicates allowed."""
        data = build_request(method, path, headers, body, http10)
        return exchange(port or self.port, [data], method=method,
                        timeout=timeout)

    def raw(self, data_chunks, delay=0.05, port=None, method="GET",
            timeout=5.0) -> Response:
        """Writes raw chunks `delay` seconds apart, reads one response."""
        return exchange(port or self.port, data_chunks, delay=delay,
                        method=method, timeout=timeout)


def _accepts(port) -> bool:
    try:
        socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
        return True
    except OSError:
        return False


def _read(path) -> str:
    try:
        return Path(path).read_text(errors="replace")
    except FileNotFoundError:
        return ""


def _children(pid) -> list:
    """Child pids of a process; None where the kernel does not list them."""
    try:
        text = Path("/proc/%d/task/%d/children" % (pid, pid)).read_text()
    except FileNotFoundError:
        if Path("/proc/%d" % pid).exists():
            return None             # no CONFIG_PROC_CHILDREN
        return []
    except OSError:
        return []
    return [int(x) for x in text.split()]


def _workers(master, shutting_down=False) -> list:
    """Live worker processes (also those shutting down) of a master; with
    shutting_down, (pid, whether it is shutting down) pairs."""
    candidates = _children(master)
    if candidates is None:
        candidates = [int(e) for e in os.listdir("/proc") if e.isdigit()]
    found = []
    for pid in candidates:
        try:
            stat = Path("/proc", str(pid), "stat").read_text()
            cmdline = Path("/proc", str(pid), "cmdline").read_bytes()
        except OSError:
            continue
        fields = stat.rpartition(")")[2].split()
        if int(fields[1]) == master and fields[0] != "Z" \
                and b"worker process" in cmdline:
            # nginx retitles a worker before it closes its listening
            # sockets on a graceful shutdown
            found.append((pid, b"is shutting down" in cmdline))
    found.sort()
    return found if shutting_down else [pid for pid, _ in found]
