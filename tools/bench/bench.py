#!/usr/bin/env python3
"""Compares gatekin and tapwell with nginx's own mirror and auth_request.

Run through scripts/bench.sh, which builds nginx first.  Everything listens
on 127.0.0.1.  The nginx under test runs 2 workers pinned to 2 cores; wrk,
a helper nginx (the upstream, which answers 1 KiB, and the authorizer,
which answers 204 and also takes the response records of gatekin +
tapwell) and the collector, a second helper nginx that answers every
record 200 with an empty body and counts it, run pinned to other cores.
tools/bench/collector.py stands in for a collector that is slow or never
reads.

Every round runs every scenario of a workload back to back, plain first, so
that drift over time touches all alike; the table gives medians over the
rounds of each scenario's requests/s as a share of plain's in the same
round, wrk's p50 and p99, the CPU time of the two workers (every thread)
per request and per record, the records delivered per request as tapwell's
status page and the collector count them, and what was not delivered, by
cause.

--profile SCENARIO runs one scenario and workload under `perf record -g`
where perf counts instructions here, else under callgrind for a fixed number
of requests, and prints the top symbols and each object's share.
"""

import argparse
import collections
import http.client
import json
import os
import platform
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import time

TOP = os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))))
CLK_TCK = os.sysconf("SC_CLK_TCK")
STATUS_URI = "/_ext_status?format=json"

# four connections per worker to the collector, spread over its processes,
# as an operator sets it for a collector that takes more than one
TAPWELL_HTTP = "ext_num_socket_conns 4;"
TAPWELL_LOC = "ext_auth_log_server 127.0.0.1:{coll};"

# modules: None, "gatekin" or "both"; pools: the scenario asks for the
# thread_pool lines (the threaded delivery needs them, event-loop delivery
# does not); records: who counts them, "collector", "authorizer" or None
Scenario = collections.namedtuple(
    "Scenario", "name modules loc http mode pools records")

SCENARIOS = [
    Scenario("plain", None, "", "", "keep", False, None),
    Scenario("nginx mirror", None,
             "mirror /_mirror; mirror_request_body on;", "", "keep", False,
             "collector"),
    Scenario("nginx auth_request", None, "auth_request /_auth;", "", "keep",
             False, None),
    Scenario("auth_request + mirror", None,
             "auth_request /_auth; mirror /_mirror; mirror_request_body on;",
             "", "keep", False, "collector"),
    Scenario("tapwell", "both", TAPWELL_LOC, TAPWELL_HTTP, "keep", True,
             "collector"),
    Scenario("tapwell metadata", "both", TAPWELL_LOC,
             TAPWELL_HTTP + " ext_initial_logging_mode metadata;", "keep",
             True, "collector"),
    Scenario("gatekin", "gatekin", "ext_auth_request /_gate;", "", "keep",
             False, None),
    Scenario("gatekin + tapwell", "both", "ext_auth_request /_gate;", "",
             "keep", True, "authorizer"),
    # decisions kept by the client's token; bodies too, so that the POST
    # workload is looked up as well
    Scenario("gatekin + cache hit", "gatekin",
             "ext_auth_request /_gate; ext_auth_cache decisions; "
             "ext_auth_cache_key $http_authorization; "
             "ext_auth_cache_valid 204 5m; ext_auth_cache_body on;",
             "ext_auth_cache_zone decisions 10m;", "keep", False, None),
]
# scenarios whose clients send an Authorization header from a small set
TOKEN_SCENARIOS = ("gatekin + cache hit",)
# tapwell against collectors that do not keep up
COLLECTOR_MODES = ["slow", "blackhole", "dead"]

WORKLOADS = [
    ("GET proxied, 1 KiB answer", "GET", "/proxy/get"),
    ("GET 1 KiB static", "GET", "/static/1k.bin"),
    ("POST 4 KiB proxied, 1 KiB answer", "POST", "/proxy/post"),
]

THREAD_POOLS = """\
thread_pool ext_access_log_thread_pool threads=4 max_queue=4096;
thread_pool ext_monitoring_thread_pool threads=1;"""

MAIN_CONF = """\
{load}
{user}
{daemon}
worker_processes {nworkers};
worker_cpu_affinity {affinity};
pid {dir}/nginx.pid;
error_log {dir}/error.log warn;
{pools}

events {{
    worker_connections 8192;
}}

http {{
    access_log off;
    keepalive_requests 1000000;
    client_body_buffer_size 16k;
    client_body_temp_path {dir}/client_body_temp;
    proxy_temp_path {dir}/proxy_temp;
    fastcgi_temp_path {dir}/fastcgi_temp;
    uwsgi_temp_path {dir}/uwsgi_temp;
    scgi_temp_path {dir}/scgi_temp;
    {http_extra}

    upstream app {{
        server 127.0.0.1:{up};
        keepalive 64;
    }}
    upstream authorizer {{
        server 127.0.0.1:{auth};
        keepalive 64;
    }}
    upstream collector {{
        server 127.0.0.1:{coll};
        keepalive 64;
    }}

    server {{
        listen 127.0.0.1:{port} backlog=4096;
        root {html};

        location /static/ {{
            {loc}
        }}
        location /proxy/ {{
            {loc}
            proxy_pass http://app;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
        }}
        location = /_mirror {{
            internal;
            proxy_pass http://collector$request_uri;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
        }}
        location = /_auth {{
            internal;
            proxy_pass http://authorizer/auth;
            proxy_pass_request_body off;
            proxy_set_header Content-Length "";
            proxy_http_version 1.1;
            proxy_set_header Connection "";
        }}
        location = /_gate {{
            internal;
            proxy_pass http://authorizer/auth;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
        }}
        {status}
    }}
}}
"""

STATUS_LOC = """\
location = /_ext_status {
            ext_status;
            allow 127.0.0.1;
            deny all;
        }"""

HELPER_HEAD = """\
{user}
worker_processes {nworkers};
worker_cpu_affinity {affinity};
pid {dir}/nginx.pid;
error_log {dir}/error.log warn;

events {{
    worker_connections 8192;
}}

http {{
    access_log off;
    keepalive_requests 1000000;
    keepalive_timeout 300s;
    client_max_body_size 0;
    client_body_temp_path {dir}/client_body_temp;
    proxy_temp_path {dir}/proxy_temp;
    fastcgi_temp_path {dir}/fastcgi_temp;
    uwsgi_temp_path {dir}/uwsgi_temp;
    scgi_temp_path {dir}/scgi_temp;

    log_format record "1";
"""

# the upstream, and the authorizer, which is also the collector of
# response records: each record it answers is one 2-byte line of records.log
HELPER_CONF = HELPER_HEAD + """
    server {{
        listen 127.0.0.1:{up} backlog=4096;
        location / {{
            return 200 "{answer}";
        }}
    }}

    server {{
        listen 127.0.0.1:{auth} backlog=4096;
        location /nginxlog {{
            access_log {dir}/records.log record buffer=64k flush=100ms;
            return 200;
        }}
        location / {{
            return 204;
        }}
    }}
}}
"""

# the collector: reads each record's body (return discards it off the
# connection) and answers 200, empty; counted by stub_status where the build
# has it, else one 2-byte line of records.log per record
COLLECTOR_CONF = HELPER_HEAD + """
    server {{
        listen 127.0.0.1:{coll} backlog=4096 reuseport;
        location / {{
            {count}
            return 200;
        }}
        location = /_stub {{
            {stub}
        }}
    }}
}}
"""

POST_LUA = """\
wrk.method = "POST"
wrk.body = string.rep("x", 4096)
wrk.headers["Content-Type"] = "application/octet-stream"
"""

# each request with one of 16 tokens, in turn
TOKENS_LUA = """\
local tokens = {}
for i = 1, 16 do tokens[i] = "Bearer bench-token-" .. i end
local n = 0
request = function()
    n = n + 1
    wrk.headers["Authorization"] = tokens[n % #tokens + 1]
    return wrk.format()
end
"""


def log(*a):
    print(*a, file=sys.stderr, flush=True)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def mask(cpus):
    return " ".join(bin(1 << c)[2:] for c in cpus)


def cpu_plan():
    cpus = sorted(os.sched_getaffinity(0))
    notes = []
    if len(cpus) < 4:
        notes.append("only %d cores: nginx's workers share cores with the "
                     "load generator and the peers; figures are not "
                     "comparable with a 4+ core run" % len(cpus))
    if len(cpus) >= 3:
        workers = cpus[:2]
        rest = cpus[2:]
    else:
        workers = (cpus * 2)[:2]
        rest = cpus
    k = len(rest)
    if k >= 12:
        w, h = 4, 4
        coll = rest[8:12]
    elif k >= 3:
        w = h = max(1, k // 3)
        coll = rest[w + h:]
    else:
        w = h = k
        coll = rest
    wrk = rest[:w]
    helper = rest[w:w + h] if k >= 3 else rest
    return workers, wrk, helper, coll, notes


def proc_cpu(pid):
    """CPU seconds of every live thread of pid."""
    total = 0
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return 0.0
    for t in tasks:
        try:
            with open("/proc/%d/task/%s/stat" % (pid, t)) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except (OSError, IndexError, ValueError):
            pass
    return total / CLK_TCK


def children(pid):
    kids = []
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % d) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            kids.append(int(d))
    return kids


def zombie(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def read_env():
    env = {}
    with open(os.path.join(TOP, "build", "current.env")) as f:
        for line in f:
            k, _, v = line.strip().partition("=")
            env[k] = v
    return env


class Nginx:
    def __init__(self, binary, dirname, conf, nworkers):
        self.bin = binary
        self.dir = dirname
        self.master = None
        self.workers = []
        os.makedirs(dirname, exist_ok=True)
        for f in ("nginx.pid", "error.log", "records.log"):
            try:
                os.unlink(os.path.join(dirname, f))
            except FileNotFoundError:
                pass
        self.conf = os.path.join(dirname, "nginx.conf")
        with open(self.conf, "w") as f:
            f.write(conf)
        self.nworkers = nworkers

    def cmd(self):
        return [self.bin, "-p", self.dir + "/", "-c", self.conf,
                "-e", os.path.join(self.dir, "error.log")]

    def start(self, prefix=None):
        if prefix:
            # not a daemon: the master is the process started here
            self.proc = subprocess.Popen(prefix + self.cmd())
        else:
            subprocess.run(self.cmd(), check=True)
        pidfile = os.path.join(self.dir, "nginx.pid")
        deadline = time.time() + (60 if prefix else 10)
        while time.time() < deadline:
            try:
                with open(pidfile) as f:
                    self.master = int(f.read())
                self.workers = children(self.master)
                if len(self.workers) >= self.nworkers:
                    return
            except (OSError, ValueError):
                pass
            time.sleep(0.02)
        raise RuntimeError("nginx in %s did not start" % self.dir)

    def cpu(self):
        return {p: proc_cpu(p) for p in self.workers}

    def stop(self, timeout=5.0):
        """Fast shutdown; workers still stuck after timeout are killed."""
        if not self.master:
            return False
        pids = [self.master] + self.workers
        try:
            os.kill(self.master, signal.SIGTERM)
        except ProcessLookupError:
            pass
        deadline = time.time() + timeout
        while time.time() < deadline:
            if not any(os.path.exists("/proc/%d" % p) and
                       not zombie(p) for p in pids):
                self.master = None
                return False
            time.sleep(0.05)
        for p in pids:
            try:
                os.kill(p, signal.SIGKILL)
            except ProcessLookupError:
                pass
        time.sleep(0.2)
        self.master = None
        return True

    def alerts(self):
        try:
            with open(os.path.join(self.dir, "error.log")) as f:
                return [l.rstrip() for l in f
                        if re.search(r"\[(alert|crit|emerg)\]", l)]
        except OSError:
            return []


class CollectorNginx(Nginx):
    """The fast collector; counts what it answered."""

    def __init__(self, binary, dirname, user, cpus, port, stub):
        self.stub = stub
        self.port = port
        self.fetches = 0
        log_line = ("" if stub else "access_log %s/records.log record "
                    "buffer=64k flush=100ms;" % dirname)
        super().__init__(binary, dirname, COLLECTOR_CONF.format(
            user=user, nworkers=len(cpus), affinity=mask(cpus), dir=dirname,
            coll=port, count=log_line,
            stub="stub_status;" if stub else "return 404;"), len(cpus))

    def count(self):
        if not self.stub:
            return RecordLog(os.path.join(self.dir, "records.log")).count()
        # every page read is a request of its own
        self.fetches += 1
        text = http_get(self.port, "/_stub") or ""
        m = re.search(r"\n\s*\d+\s+\d+\s+(\d+)", text)
        return int(m.group(1)) - self.fetches if m else 0

    def pids(self):
        return self.workers


class Collector:
    """tools/bench/collector.py: the slow and black-holed collectors."""

    def __init__(self, port, mode, cpus, procs, dirname):
        self.dir = dirname
        shutil.rmtree(dirname, ignore_errors=True)
        os.makedirs(dirname)
        self.proc = subprocess.Popen(
            ["taskset", "-c", ",".join(map(str, cpus)), sys.executable,
             os.path.join(TOP, "tools", "bench", "collector.py"),
             str(port), mode, str(procs), dirname])
        deadline = time.time() + 10
        while time.time() < deadline:
            if len(os.listdir(dirname)) >= procs:
                return
            time.sleep(0.02)
        raise RuntimeError("collector did not start")

    def count(self):
        n = 0
        for f in os.listdir(self.dir):
            if f.endswith(".tmp"):
                continue
            try:
                with open(os.path.join(self.dir, f)) as fh:
                    n += int(fh.read() or 0)
            except (OSError, ValueError):
                pass
        return n

    def pids(self):
        return children(self.proc.pid)

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            for p in self.pids():
                os.kill(p, signal.SIGKILL)
            self.proc.kill()
            self.proc.wait()


class RecordLog:
    """Records a helper nginx answered, from its access log."""

    def __init__(self, path):
        self.path = path

    def count(self):
        try:
            return os.path.getsize(self.path) // 2
        except OSError:
            return 0


def http_get(port, uri):
    try:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
        c.request("GET", uri)
        r = c.getresponse()
        body = r.read().decode()
        c.close()
        return body if r.status == 200 else None
    except (OSError, http.client.HTTPException):
        return None


def fetch_status(port):
    """tapwell's and gatekin's counters, summed over all workers' slots."""
    text = http_get(port, STATUS_URI)
    if text is None:
        return None
    try:
        return json.loads(text)
    except ValueError:
        return None


def parse_duration(s):
    m = re.match(r"([\d.]+)(us|ms|s|m)", s)
    v = float(m.group(1))
    return v * {"us": 1e-3, "ms": 1.0, "s": 1e3, "m": 6e4}[m.group(2)]


def run_wrk(cpus, threads, conns, seconds, url, lua):
    cmd = ["taskset", "-c", ",".join(map(str, cpus)), "wrk",
           "-t%d" % threads, "-c%d" % conns, "-d%ds" % seconds,
           "--timeout", "2s", "--latency"]
    if lua:
        cmd += ["-s", lua]
    cmd.append(url)
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    t0 = time.time()
    try:
        out, err = p.communicate(timeout=seconds + 30)
    except subprocess.TimeoutExpired:
        p.kill()
        out, err = p.communicate()
    wall = time.time() - t0
    out = out.decode()
    res = {"rps": 0.0, "requests": 0, "p50": None, "p99": None,
           "errors": 0, "raw": out + err.decode()}
    m = re.search(r"(\d+) requests in", out)
    if m:
        res["requests"] = int(m.group(1))
    m = re.search(r"Requests/sec:\s+([\d.]+)", out)
    if m:
        res["rps"] = float(m.group(1))
    for q in ("50", "99"):
        m = re.search(r"^\s+%s%%\s+(\S+)" % q, out, re.M)
        if m:
            res["p" + q] = parse_duration(m.group(1))
    m = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if m:
        res["errors"] += int(m.group(1))
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), "
                  r"timeout (\d+)", out)
    if m:
        res["errors"] += sum(int(x) for x in m.groups())
    res["wall"] = wall
    return res


def wait_stable(counter, limit=3.0, quiet=0.4):
    last = counter()
    since = time.time()
    deadline = since + limit
    while time.time() < deadline:
        time.sleep(0.1)
        n = counter()
        if n != last:
            last, since = n, time.time()
        elif time.time() - since >= quiet:
            break
    return last


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


class Bench:
    """What every run shares: the build, the ports, the peers."""

    def __init__(self, args):
        self.args = args
        self.env = read_env()
        self.binary = self.env["NGX_BIN"]
        (self.workers, self.wrk_cpus, self.helper_cpus, self.coll_cpus,
         self.notes) = cpu_plan()
        os.sched_setaffinity(0, set(self.coll_cpus))
        self.out = args.out
        os.makedirs(self.out, exist_ok=True)
        html = os.path.join(self.out, "html", "static")
        os.makedirs(html, exist_ok=True)
        with open(os.path.join(html, "1k.bin"), "wb") as f:
            f.write(b"s" * 1024)
        self.lua = {}
        for name, text in (("post", POST_LUA), ("tokens", TOKENS_LUA),
                           ("post-tokens", POST_LUA + TOKENS_LUA)):
            self.lua[name] = os.path.join(self.out, name + ".lua")
            with open(self.lua[name], "w") as f:
                f.write(text)
        self.ports = {k: free_port() for k in ("port", "up", "auth", "coll",
                                               "slowcoll", "dead")}
        self.user = "user root;" if os.getuid() == 0 else ""
        version = subprocess.run([self.binary, "-V"], capture_output=True,
                                 text=True).stderr
        self.stub = "--with-http_stub_status_module" in version
        self.pools = args.thread_pools
        if self.pools == "auto":
            self.pools = "needed" if self.needs_pools() else "never"

    def needs_pools(self):
        """Whether this build refuses tapwell without the thread pools."""
        d = os.path.join(self.out, "pools-check")
        os.makedirs(d, exist_ok=True)
        conf = os.path.join(d, "nginx.conf")
        with open(conf, "w") as f:
            f.write("load_module %s;\nload_module %s;\npid %s/nginx.pid;\n"
                    "events { }\nhttp { }\n" % (
                        self.env["NGX_GATEKIN"], self.env["NGX_TAPWELL"], d))
        p = subprocess.run([self.binary, "-t", "-q", "-p", d + "/", "-c",
                            conf, "-e", os.path.join(d, "error.log")],
                           capture_output=True, text=True)
        return p.returncode != 0 and "thread pool" in p.stderr

    def machine(self):
        return {
            "nproc": os.cpu_count(),
            "cpu": cpu_model(),
            "kernel": platform.release(),
            "nginx": subprocess.run([self.binary, "-v"], capture_output=True,
                                    text=True).stderr.strip(),
            "workers_cpus": self.workers, "wrk_cpus": self.wrk_cpus,
            "helper_cpus": self.helper_cpus,
            "collector_cpus": self.coll_cpus,
            "rounds": self.args.rounds, "duration": self.args.duration,
            "connections": self.args.connections,
            "collector_count": "stub_status" if self.stub else "access log",
            "thread_pools": self.pools,
        }

    def start_peers(self):
        out, ports = self.out, self.ports
        self.helper = Nginx(self.binary, os.path.join(out, "helper"),
                            HELPER_CONF.format(
                                user=self.user,
                                nworkers=len(self.helper_cpus),
                                affinity=mask(self.helper_cpus),
                                dir=os.path.join(out, "helper"),
                                answer="a" * 1024, **ports),
                            len(self.helper_cpus))
        self.collector = CollectorNginx(
            self.binary, os.path.join(out, "collector"), self.user,
            self.coll_cpus, ports["coll"], self.stub)
        self.helper.start()
        self.collector.start()

    def stop_peers(self):
        self.helper.stop()
        self.collector.stop()

    def main_conf(self, sc, coll_port, nworkers, daemon=""):
        load = pools = status = ""
        if sc.modules:
            load = "load_module %s;" % self.env["NGX_GATEKIN"]
            if sc.modules == "both":
                load += "\nload_module %s;" % self.env["NGX_TAPWELL"]
            status = STATUS_LOC
        if sc.pools and self.pools in ("needed", "always"):
            # a sender thread per collector connection of a worker
            pools = THREAD_POOLS
        fill = dict(self.ports, coll=coll_port)
        d = os.path.join(self.out, "main")
        return MAIN_CONF.format(
            load=load, user=self.user, daemon=daemon, nworkers=nworkers,
            affinity=mask(self.workers[:nworkers]), dir=d, pools=pools,
            http_extra=sc.http, html=os.path.join(self.out, "html"),
            loc=sc.loc.format(**fill), status=status, **fill)

    def client(self, sc, wl):
        url = "http://127.0.0.1:%d%s" % (self.ports["port"], wl[2])
        kind = "-".join(k for k, on in (("post", wl[1] == "POST"),
                                        ("tokens",
                                         sc.name in TOKEN_SCENARIOS))
                        if on)
        return url, self.lua.get(kind)

    def counter(self, sc, special):
        if sc.mode == "dead" or sc.records is None:
            return None
        if special:
            return special
        if sc.records == "authorizer":
            return RecordLog(os.path.join(self.helper.dir, "records.log"))
        return self.collector

    def run_one(self, sc, wl, round_no):
        args = self.args
        coll_port = self.ports["coll"]
        special = None
        if sc.mode == "dead":
            coll_port = self.ports["dead"]
        elif sc.mode != "keep":
            coll_port = self.ports["slowcoll"]
            special = Collector(coll_port, sc.mode, self.coll_cpus, 1,
                                os.path.join(self.out, "count-" + sc.mode))
        counter = self.counter(sc, special)

        ngx = Nginx(self.binary, os.path.join(self.out, "main"),
                    self.main_conf(sc, coll_port, len(self.workers)),
                    len(self.workers))
        ngx.start()

        url, script = self.client(sc, wl)
        threads = len(self.wrk_cpus)
        conns = max(args.connections, threads)
        c0 = counter.count() if counter else 0
        warm = run_wrk(self.wrk_cpus, threads, conns, args.warmup, url,
                       script)

        cpu0 = ngx.cpu()
        peers = self.helper.workers + self.collector.pids() + (
            special.pids() if special else [])
        peer0 = {p: proc_cpu(p) for p in peers}
        t0 = time.time()
        r = run_wrk(self.wrk_cpus, threads, conns, args.duration, url,
                    script)
        t1 = time.time()
        cpu1 = ngx.cpu()
        peer1 = {p: proc_cpu(p) for p in peers}

        # what is still on its way arrives, or stops changing
        port = self.ports["port"]

        def progress():
            st = fetch_status(port) if sc.modules else None
            return (counter.count() if counter else 0,
                    st and json.dumps(st["counters"]))

        _, status = wait_stable(progress)
        status = json.loads(status) if status else None
        killed = ngx.stop()
        alerts = ngx.alerts()
        logs = os.path.join(self.out, "logs")
        os.makedirs(logs, exist_ok=True)
        shutil.copy(os.path.join(ngx.dir, "error.log"), os.path.join(
            logs, re.sub(r"[^a-z0-9]+", "-", "r%d %s %s %s" % (
                round_no, wl[0], sc.name, sc.mode), flags=re.I) + ".log"))
        time.sleep(0.25)
        records = counter.count() - c0 if counter else None
        if special:
            special.stop()

        served = warm["requests"] + r["requests"]
        worker_cpu = sum(cpu1[p] - cpu0.get(p, 0) for p in cpu1)
        peer_max = max([(peer1[p] - peer0[p]) / (t1 - t0) for p in peers]
                       or [0])
        r.update({
            "scenario": sc.name, "mode": sc.mode, "workload": wl[0],
            "round": round_no,
            "cpu_us": worker_cpu / r["requests"] * 1e6 if r["requests"]
            else 0,
            "served": served, "records": records, "status": status,
            "peer_cpu_max": peer_max * 100,
            "killed": killed, "alerts": alerts[:5],
            "alert_count": len(alerts),
        })
        r.update(delivery(r))
        del r["raw"]
        return r


def delivery(r):
    """Records per request served: built, delivered, and lost by cause;
    CPU per record only where most requests made one."""
    served = r["served"] or 1
    d = {"collected_ratio": None, "delivered_ratio": None, "lost": {},
         "cpu_us_record": None}
    if r["records"] is not None:
        d["collected_ratio"] = r["records"] / served
    st = r["status"]
    if st and st["records_built_total"]:
        d["delivered_ratio"] = st["records_acknowledged_total"] / served
        lost = {"failed": st["records_failed_total"]}
        lost.update(st["records_dropped_total"])
        lost.update(("skip " + k, v)
                    for k, v in st["mirror_skipped_total"].items())
        d["lost"] = {k: v / served for k, v in lost.items() if v}
    d["built_ratio"] = (st["records_built_total"] / served if st
                        else d["collected_ratio"])
    if d["built_ratio"] and d["built_ratio"] >= 0.5:
        d["cpu_us_record"] = r["cpu_us"] / d["built_ratio"]
    return d


def fmt(v, digits=2):
    if v is None:
        return "-"
    return "%.*f" % (digits, v)


def med(xs):
    xs = [x for x in xs if x is not None]
    return statistics.median(xs) if xs else None


def summarize(results, workloads, scenarios):
    """Per workload and scenario, the medians over rounds."""
    rows = {}
    for wl in workloads:
        plain = {r["round"]: r for r in results
                 if r["workload"] == wl[0] and r["scenario"] == "plain"}
        for sc in scenarios:
            rs = [r for r in results if r["workload"] == wl[0]
                  and r["scenario"] == sc.name and r["mode"] == sc.mode]
            if not rs:
                continue
            base = [(r, plain.get(r["round"])) for r in rs]
            base = [(r, p) for r, p in base if p and p["rps"]]
            causes = sorted({k for r in rs for k in r["lost"]})
            per_record = []
            for r, p in base:
                if r["cpu_us_record"] is not None:
                    per_record.append((r["cpu_us"] - p["cpu_us"])
                                      / r["built_ratio"])
            rows[wl[0], sc.name, sc.mode] = {
                "ratio": med([r["rps"] / p["rps"] for r, p in base]),
                "rps": med([r["rps"] for r in rs]),
                "p50": med([r["p50"] for r in rs]),
                "p99": med([r["p99"] for r in rs]),
                "cpu_us": med([r["cpu_us"] for r in rs]),
                "cpu_us_record": med([r["cpu_us_record"] for r in rs]),
                "added_us_record": med(per_record),
                "delivered": med([r["delivered_ratio"] for r in rs]),
                "collected": med([r["collected_ratio"] for r in rs]),
                "lost": {k: med([r["lost"].get(k, 0) for r in rs])
                         for k in causes},
                "errors": sum(r["errors"] for r in rs),
                "peer": max(r["peer_cpu_max"] for r in rs),
                "killed": any(r["killed"] for r in rs),
                "alerts": sum(r["alert_count"] for r in rs),
            }
    return rows


def report(rows, workloads, scenarios, machine, notes):
    lines = []
    lines.append("Machine: %d CPUs, %s, Linux %s; %s." % (
        machine["nproc"], machine["cpu"], machine["kernel"],
        machine["nginx"]))
    lines.append(
        "nginx workers on CPUs %s, wrk on %s (-c%d), upstream and "
        "authorizer nginx on %s, collector nginx on %s (counts by %s); "
        "thread_pool lines: %s; %d round(s) of %d s per scenario; medians "
        "over rounds, ratios to plain in the same round." % (
            machine["workers_cpus"], machine["wrk_cpus"],
            machine["connections"], machine["helper_cpus"],
            machine["collector_cpus"], machine["collector_count"],
            {"needed": "for the tapwell scenarios (this build needs them)",
             "always": "for the tapwell scenarios",
             "never": "none"}[machine["thread_pools"]],
            machine["rounds"], machine["duration"]))
    for n in notes:
        lines.append("NOTE: " + n)
    lines.append("")

    def get(wl, name, key):
        row = rows.get((wl, name, "keep"))
        return row[key] if row else None

    lines.append("| workload | plain p99 ms | mirror | tapwell | tapwell p99 "
                 "ms | records delivered | tapwell metadata |")
    lines.append("|---|---|---|---|---|---|---|")
    for wl in workloads:
        lines.append("| %s | %s | %s | %s | %s | %s | %s |" % (
            wl[0], fmt(get(wl[0], "plain", "p99")),
            fmt(get(wl[0], "nginx mirror", "ratio")),
            fmt(get(wl[0], "tapwell", "ratio")),
            fmt(get(wl[0], "tapwell", "p99")),
            fmt(get(wl[0], "tapwell", "delivered"), 3),
            fmt(get(wl[0], "tapwell metadata", "ratio"))))
    lines.append("")
    lines.append("mirror, tapwell, tapwell metadata: requests/s as a share of "
                 "plain; records delivered: acknowledged by the collector "
                 "per request served (tapwell's status page).")
    lines.append("")

    for wl in workloads:
        lines.append("### %s" % wl[0])
        lines.append("")
        lines.append("| scenario | collector | req/s vs plain | req/s | "
                     "p50 ms | p99 ms | worker CPU us/req | "
                     "us/record over plain | delivered / req | "
                     "collector counted / req | not delivered / req | "
                     "errors | busiest peer CPU % |")
        lines.append("|---|---|---|---|---|---|---|---|---|---|---|---|---|")
        for sc in scenarios:
            row = rows.get((wl[0], sc.name, sc.mode))
            if not row:
                continue
            extra = ""
            if row["killed"]:
                extra += " (workers killed at stop)"
            if row["alerts"]:
                extra += " (%d alert lines)" % row["alerts"]
            lost = ", ".join("%s %.3f" % (k, v)
                             for k, v in row["lost"].items() if v) or "-"
            lines.append(
                "| %s%s | %s | %s | %.0f | %s | %s | %s | %s | %s | %s | %s "
                "| %d | %s |" % (
                    sc.name, extra, sc.mode, fmt(row["ratio"]), row["rps"],
                    fmt(row["p50"]), fmt(row["p99"]), fmt(row["cpu_us"], 1),
                    fmt(row["added_us_record"], 1),
                    fmt(row["delivered"], 3), fmt(row["collected"], 3), lost,
                    row["errors"], fmt(row["peer"], 0)))
        lines.append("")
    return "\n".join(lines) + "\n"


def select(args):
    wanted = [s for s in args.scenarios.split(",") if s]
    scenarios = [sc for sc in SCENARIOS if sc.name == "plain" or not wanted
                 or any(w in sc.name for w in wanted)]
    for mode in [m for m in args.collector_modes.split(",") if m]:
        if mode not in COLLECTOR_MODES:
            sys.exit("unknown collector mode %s" % mode)
        if not wanted or any(w in "tapwell" for w in wanted):
            scenarios.append(SCENARIOS[4]._replace(mode=mode))
    wl_wanted = [s for s in args.workloads.split(",") if s]
    workloads = [w for w in WORKLOADS
                 if not wl_wanted or any(x in w[0] for x in wl_wanted)]
    return scenarios, workloads


def run_all(bench, scenarios, workloads):
    args = bench.args
    machine = bench.machine()
    for n in bench.notes:
        log("NOTE:", n)
    log("cores: nginx workers %s, wrk %s, upstream/authorizer nginx %s, "
        "collector %s; thread_pool lines: %s" % (
            bench.workers, bench.wrk_cpus, bench.helper_cpus,
            bench.coll_cpus, bench.pools))
    bench.start_peers()
    results = []
    try:
        for rnd in range(1, args.rounds + 1):
            for wl in workloads:
                for sc in scenarios:
                    r = bench.run_one(sc, wl, rnd)
                    results.append(r)
                    log("round %d | %s | %s [%s]: %.0f req/s, p99 %s ms, "
                        "%.1f us/req, delivered/req %s, collected/req %s, "
                        "errors %d%s" % (
                            rnd, wl[0], sc.name, sc.mode, r["rps"],
                            r["p99"], r["cpu_us"],
                            fmt(r["delivered_ratio"], 3),
                            fmt(r["collected_ratio"], 3), r["errors"],
                            ", KILLED" if r["killed"] else ""))
    finally:
        bench.stop_peers()

    rows = summarize(results, workloads, scenarios)
    table = report(rows, workloads, scenarios, machine, bench.notes)
    with open(os.path.join(bench.out, "results.json"), "w") as f:
        json.dump({"machine": machine, "runs": results,
                   "medians": [dict(row, workload=k[0], scenario=k[1],
                                    mode=k[2]) for k, row in rows.items()]},
                  f, indent=1)
    with open(os.path.join(bench.out, "results.md"), "w") as f:
        f.write(table)
    print(table)


# profile mode


def perf_counts():
    """perf can count instructions here (not in every VM)."""
    if not shutil.which("perf"):
        return False
    p = subprocess.run(["perf", "stat", "-e", "instructions", "true"],
                       capture_output=True, text=True)
    return p.returncode == 0 and "not supported" not in p.stderr \
        and "instructions" in p.stderr


def drive(port, method, uri, n, tokens):
    """n requests, one after another, on one keep-alive connection."""
    body = b"x" * 4096 if method == "POST" else None
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    bad = 0
    for i in range(n):
        headers = {}
        if body:
            headers["Content-Type"] = "application/octet-stream"
        if tokens:
            headers["Authorization"] = "Bearer bench-token-%d" % (i % 16 + 1)
        c.request(method, uri, body=body, headers=headers)
        r = c.getresponse()
        r.read()
        bad += r.status >= 300
    c.close()
    return bad


def object_shares(symbols):
    total = sum(v for v, _, _ in symbols) or 1
    by = collections.Counter()
    for v, _, obj in symbols:
        by[os.path.basename(obj) or "?"] += v
    return [(o, v / total * 100) for o, v in by.most_common(8)]


def profile(bench, sc, wl):
    args = bench.args
    prof = args.profiler
    if prof == "auto":
        prof = "perf" if perf_counts() else "callgrind"
    d = os.path.join(bench.out, "profile")
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    log("profile: %s, %s, with %s" % (sc.name, wl[0], prof))
    bench.start_peers()
    try:
        if prof == "perf":
            symbols, note = profile_perf(bench, sc, wl, d)
        else:
            symbols, note = profile_callgrind(bench, sc, wl, d)
    finally:
        bench.stop_peers()

    total = sum(v for v, _, _ in symbols) or 1
    lines = ["Profile of %s, %s (%s): %s" % (sc.name, wl[0], prof, note), "",
             "| self % | symbol | object |", "|---|---|---|"]
    for v, sym, obj in sorted(symbols, reverse=True)[:args.top]:
        lines.append("| %.2f | %s | %s |" % (v / total * 100, sym,
                                            os.path.basename(obj)))
    lines += ["", "| object | self % |", "|---|---|"]
    lines += ["| %s | %.2f |" % s for s in object_shares(symbols)]
    mods = sum(v for v, _, obj in symbols
               if os.path.basename(obj) in ("gatekin.so", "tapwell.so"))
    lines += ["", "gatekin.so + tapwell.so: %.2f%% of the workers' samples"
              % (mods / total * 100)]
    text = "\n".join(lines) + "\n"
    with open(os.path.join(d, "profile.md"), "w") as f:
        f.write(text)
    print(text)


def profile_perf(bench, sc, wl, d):
    args = bench.args
    ngx = Nginx(bench.binary, os.path.join(bench.out, "main"),
                bench.main_conf(sc, bench.ports["coll"], len(bench.workers)),
                len(bench.workers))
    ngx.start()
    url, script = bench.client(sc, wl)
    threads = len(bench.wrk_cpus)
    run_wrk(bench.wrk_cpus, threads, args.connections, args.warmup, url,
            script)
    data = os.path.join(d, "perf.data")
    rec = subprocess.Popen(
        ["perf", "record", "-g", "-q", "-o", data, "-C",
         ",".join(map(str, bench.workers)), "--", "sleep",
         str(args.duration)])
    r = run_wrk(bench.wrk_cpus, threads, args.connections, args.duration,
                url, script)
    rec.wait(args.duration + 60)
    ngx.stop()
    out = subprocess.run(
        ["perf", "report", "-i", data, "--stdio", "--no-children",
         "--sort", "dso,symbol", "-g", "none", "--percent-limit", "0",
         "--comm", "nginx"], capture_output=True, text=True).stdout
    symbols = []
    for line in out.splitlines():
        m = re.match(r"\s*([\d.]+)%\s+(\S+)\s+\[[.kHu]\]\s+(.+)", line)
        if m:
            symbols.append((float(m.group(1)),
                            re.split(r"\s{2,}", m.group(3).strip())[0],
                            m.group(2)))
    return symbols, "%d s at %.0f requests/s, perf record -g on CPUs %s " \
        "(%s)" % (args.duration, r["rps"], bench.workers, data)


def profile_callgrind(bench, sc, wl, d):
    args = bench.args
    ngx = Nginx(bench.binary, os.path.join(bench.out, "main"),
                bench.main_conf(sc, bench.ports["coll"], 1,
                                daemon="daemon off;"), 1)
    ngx.start(prefix=["valgrind", "--tool=callgrind", "-q",
                      "--callgrind-out-file=%s/callgrind.out.%%p" % d])
    worker = ngx.workers[0]
    port = bench.ports["port"]
    tokens = sc.name in TOKEN_SCENARIOS
    deadline = time.time() + 60
    while http_get(port, "/static/1k.bin") is None:
        if time.time() > deadline:
            raise RuntimeError("nginx under callgrind does not answer")
        time.sleep(0.2)
    drive(port, wl[1], wl[2], 200, tokens)
    # count from here: start-up and warm-up left out
    zeroed = subprocess.run(["callgrind_control", "-z", str(worker)],
                            capture_output=True).returncode == 0
    t0 = time.time()
    bad = drive(port, wl[1], wl[2], args.profile_requests, tokens)
    wall = time.time() - t0
    if sc.records:
        wait_stable(lambda: fetch_status(port) if sc.modules else
                    bench.collector.count(), limit=10, quiet=1.0)
    ngx.stop(timeout=60)
    ngx.proc.wait(60)
    out = subprocess.run(
        ["callgrind_annotate", "--inclusive=no", "--threshold=100",
         "%s/callgrind.out.%d" % (d, worker)],
        capture_output=True, text=True).stdout
    symbols = []
    for line in out.splitlines():
        # C++ names hold spaces: the symbol is all up to the object
        m = re.match(r"\s*([\d,]+)\s+(?:\([\s\d.]+%\)\s+)?([^\s:]+):(.+?)"
                     r"(?:\s+\[(.*)\])?\s*$", line)
        if m and "PROGRAM TOTALS" not in line:
            symbols.append((int(m.group(1).replace(",", "")), m.group(3),
                            m.group(4) or "?"))
    total = sum(v for v, _, _ in symbols)
    return symbols, (
        "%d requests on one connection to one worker in %.1f s, %d not "
        "2xx; %.0f instructions per request%s (%s/callgrind.out.%d)" % (
            args.profile_requests, wall, bad,
            total / args.profile_requests,
            "" if zeroed else ", start-up included", d, worker))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--duration", type=int, default=10,
                    help="seconds of each measured wrk run")
    ap.add_argument("--warmup", type=int, default=1,
                    help="seconds of load before each measured run")
    ap.add_argument("--connections", type=int, default=64)
    ap.add_argument("--quick", action="store_true",
                    help="1 round of 2 s: checks that everything runs")
    ap.add_argument("--scenarios", default="",
                    help="comma-separated substrings of scenario names "
                         "(plain always runs)")
    ap.add_argument("--workloads", default="",
                    help="comma-separated substrings of workload names")
    ap.add_argument("--collector-modes", default=",".join(COLLECTOR_MODES),
                    help="modes besides keep tried with tapwell: "
                         "slow,blackhole,dead ('' for none)")
    ap.add_argument("--thread-pools", default="auto",
                    choices=("auto", "always", "never"),
                    help="thread_pool lines for the scenarios that load "
                         "tapwell: auto, when the build needs them")
    ap.add_argument("--profile", metavar="SCENARIO",
                    help="profile this scenario (its exact name, or the "
                         "first that contains it) on the first workload "
                         "chosen")
    ap.add_argument("--profiler", default="auto",
                    choices=("auto", "perf", "callgrind"))
    ap.add_argument("--profile-requests", type=int, default=20000,
                    help="requests under callgrind")
    ap.add_argument("--top", type=int, default=25,
                    help="symbols the profile lists")
    ap.add_argument("--out", default=os.path.join(TOP, "build", "bench"))
    args = ap.parse_args()
    if args.quick:
        args.rounds, args.duration, args.warmup = 1, 2, 1

    bench = Bench(args)
    scenarios, workloads = select(args)
    if not args.profile:
        run_all(bench, scenarios, workloads)
        return
    found = ([sc for sc in SCENARIOS if sc.name == args.profile] or
             [sc for sc in SCENARIOS if args.profile in sc.name])
    if not found or not workloads:
        sys.exit("no scenario or workload matches")
    profile(bench, found[0], workloads[0])


if __name__ == "__main__":
    main()
