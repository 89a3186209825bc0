#!/usr/bin/env python3
"""Compares gatekin and tapwell with nginx's own mirror and auth_request.

Run through scripts/bench.sh, which builds nginx first.  Everything listens
on 127.0.0.1.  The nginx under test runs 2 workers pinned to 2 cores; wrk,
a helper nginx (the upstream that answers 1 KiB, and the authorizer, which
answers 204 and collects response records, which it counts in its access
log) and the
collector (tools/bench/collector.py) run pinned to the other cores.

Every round runs every scenario of a workload back to back, plain first, so
that drift over time touches all alike; the table gives medians over the
rounds of each scenario's requests/s as a share of plain's in the same
round, wrk's p50 and p99, the CPU time of the two worker processes (all
their threads) per request, and the records the collector counted per
request served.
"""

import argparse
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

# four connections per worker to the collector, spread over its processes,
# as an operator sets it for a collector that takes more than one
TAPWELL_HTTP = "ext_num_socket_conns 4;"

# name, modules loaded (none, gatekin only, both), location directives, http directives,
# collector mode
SCENARIOS = [
    ("plain", None, "", "", "keep"),
    ("nginx mirror", None,
     "mirror /_mirror; mirror_request_body on;", "", "keep"),
    ("nginx auth_request", None, "auth_request /_auth;", "", "keep"),
    ("auth_request + mirror", None,
     "auth_request /_auth; mirror /_mirror; mirror_request_body on;", "",
     "keep"),
    ("tapwell", "both", "ext_auth_log_server 127.0.0.1:{coll};", TAPWELL_HTTP,
     "keep"),
    ("tapwell metadata", "both", "ext_auth_log_server 127.0.0.1:{coll};",
     TAPWELL_HTTP + " ext_initial_logging_mode metadata;", "keep"),
    ("gatekin", "gatekin", "ext_auth_request /_gate;", "", "keep"),
    ("gatekin + tapwell", "both", "ext_auth_request /_gate;", "", "keep"),
    # decisions kept by the client's token; bodies too, so that the POST
    # workload is looked up as well
    ("gatekin_cache", "gatekin",
     "ext_auth_request /_gate; ext_auth_cache decisions; "
     "ext_auth_cache_key $http_authorization; "
     "ext_auth_cache_valid 204 5m; ext_auth_cache_body on;",
     "ext_auth_cache_zone decisions 10m;", "keep"),
]
# scenarios whose clients send an Authorization header from a small set
TOKEN_SCENARIOS = ("gatekin_cache",)
# tapwell against collectors that do not keep up
COLLECTOR_MODES = ["slow", "blackhole", "dead"]

WORKLOADS = [
    ("GET 1 KiB static", "GET", "/static/1k.bin"),
    ("GET proxied, 1 KiB answer", "GET", "/proxy/get"),
    ("POST 4 KiB proxied, 1 KiB answer", "POST", "/proxy/post"),
]

MAIN_CONF = """\
{load}
{user}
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
    }}
}}
"""

HELPER_CONF = """\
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
    client_body_temp_path {dir}/client_body_temp;
    proxy_temp_path {dir}/proxy_temp;
    fastcgi_temp_path {dir}/fastcgi_temp;
    uwsgi_temp_path {dir}/uwsgi_temp;
    scgi_temp_path {dir}/scgi_temp;

    log_format record "1";

    # the upstream
    server {{
        listen 127.0.0.1:{up} backlog=4096;
        location / {{
            return 200 "{answer}";
        }}
    }}

    # the authorizer, which is also the collector of response records:
    # each record it answers is one 2-byte line of records.log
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
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / CLK_TCK
    except (OSError, IndexError, ValueError):
        return 0.0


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


class Nginx:
    def __init__(self, binary, dirname, conf, nworkers):
        self.bin = binary
        self.dir = dirname
        self.master = None
        self.workers = []
        os.makedirs(dirname, exist_ok=True)
        for f in ("nginx.pid", "error.log"):
            try:
                os.unlink(os.path.join(dirname, f))
            except FileNotFoundError:
                pass
        self.conf = os.path.join(dirname, "nginx.conf")
        with open(self.conf, "w") as f:
            f.write(conf)
        self.nworkers = nworkers

    def start(self):
        subprocess.run([self.bin, "-p", self.dir + "/", "-c", self.conf,
                        "-e", os.path.join(self.dir, "error.log")],
                       check=True)
        pidfile = os.path.join(self.dir, "nginx.pid")
        deadline = time.time() + 10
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


def zombie(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


class Collector:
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
    """Response records the helper nginx answered, from its access log."""

    def __init__(self, path):
        self.path = path

    def count(self):
        try:
            return os.path.getsize(self.path) // 2
        except OSError:
            return 0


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
    ap.add_argument("--out", default=os.path.join(TOP, "build", "bench"))
    args = ap.parse_args()
    if args.quick:
        args.rounds, args.duration, args.warmup = 1, 2, 1

    env = {}
    with open(os.path.join(TOP, "build", "current.env")) as f:
        for line in f:
            k, _, v = line.strip().partition("=")
            env[k] = v
    binary = env["NGX_BIN"]

    workers, wrk_cpus, helper_cpus, coll_cpus, notes = cpu_plan()
    os.sched_setaffinity(0, set(coll_cpus))

    out = args.out
    os.makedirs(out, exist_ok=True)
    html = os.path.join(out, "html", "static")
    os.makedirs(html, exist_ok=True)
    with open(os.path.join(html, "1k.bin"), "wb") as f:
        f.write(b"s" * 1024)
    lua = {}
    for name, text in (("post", POST_LUA), ("tokens", TOKENS_LUA),
                       ("post-tokens", POST_LUA + TOKENS_LUA)):
        lua[name] = os.path.join(out, name + ".lua")
        with open(lua[name], "w") as f:
            f.write(text)

    ports = {k: free_port() for k in ("port", "up", "auth", "coll",
                                      "slowcoll", "dead")}
    user = "user root;" if os.getuid() == 0 else ""

    scenarios = []
    wanted = [s for s in args.scenarios.split(",") if s]
    for sc in SCENARIOS:
        if sc[0] == "plain" or not wanted or any(w in sc[0] for w in wanted):
            scenarios.append(sc)
    for mode in [m for m in args.collector_modes.split(",") if m]:
        if mode not in COLLECTOR_MODES:
            sys.exit("unknown collector mode %s" % mode)
        if not wanted or any(w in "tapwell" for w in wanted):
            scenarios.append(("tapwell", "both",
                              "ext_auth_log_server 127.0.0.1:{coll};",
                              TAPWELL_HTTP, mode))
    wl_wanted = [s for s in args.workloads.split(",") if s]
    workloads = [w for w in WORKLOADS
                 if not wl_wanted or any(x in w[0] for x in wl_wanted)]

    machine = {
        "nproc": os.cpu_count(),
        "cpu": cpu_model(),
        "kernel": platform.release(),
        "nginx": subprocess.run([binary, "-v"], capture_output=True,
                                text=True).stderr.strip(),
        "workers_cpus": workers, "wrk_cpus": wrk_cpus,
        "helper_cpus": helper_cpus, "collector_cpus": coll_cpus,
        "rounds": args.rounds, "duration": args.duration,
        "connections": args.connections,
    }
    for n in notes:
        log("NOTE:", n)
    log("cores: nginx workers %s, wrk %s, upstream/authorizer nginx %s, "
        "collector %s" % (workers, wrk_cpus, helper_cpus, coll_cpus))

    helper = Nginx(binary, os.path.join(out, "helper"), HELPER_CONF.format(
        user=user, nworkers=len(helper_cpus), affinity=mask(helper_cpus),
        dir=os.path.join(out, "helper"), answer="a" * 1024, **ports),
        len(helper_cpus))
    collector = Collector(ports["coll"], "keep", coll_cpus, len(coll_cpus),
                          os.path.join(out, "count-keep"))
    helper.start()

    results = []
    try:
        for rnd in range(args.rounds):
            for wl in workloads:
                for sc in scenarios:
                    args.round_no = rnd + 1
                    r = run_one(args, binary, out, ports, user, workers,
                                wrk_cpus, sc, wl, collector, helper,
                                coll_cpus, lua)
                    r["round"] = rnd
                    results.append(r)
                    log("round %d | %s | %s [%s]: %.0f req/s, p99 %s ms, "
                        "%.1f us/req, records/req %s, errors %d%s" % (
                            rnd + 1, wl[0], sc[0], sc[4], r["rps"],
                            r["p99"], r["cpu_us"],
                            fmt(r["records_ratio"], 3), r["errors"],
                            ", KILLED" if r["killed"] else ""))
    finally:
        helper.stop()
        collector.stop()

    table = report(results, workloads, scenarios, machine, notes)
    with open(os.path.join(out, "results.json"), "w") as f:
        json.dump({"machine": machine, "runs": [
            {k: v for k, v in r.items() if k != "raw"} for r in results]},
            f, indent=1)
    with open(os.path.join(out, "results.md"), "w") as f:
        f.write(table)
    print(table)


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def run_one(args, binary, out, ports, user, workers, wrk_cpus, sc, wl,
            collector, helper, coll_cpus, lua):
    name, modules, loc, http_extra, mode = sc
    coll_port = ports["coll"]
    special = None
    if mode == "dead":
        coll_port = ports["dead"]
    elif mode != "keep":
        coll_port = ports["slowcoll"]
        special = Collector(coll_port, mode, coll_cpus, 1,
                            os.path.join(out, "count-" + mode))
    counter = special or collector
    if name == "gatekin + tapwell":
        counter = RecordLog(os.path.join(helper.dir, "records.log"))
    if mode == "dead":
        counter = None

    d = os.path.join(out, "main")
    fill = dict(ports, coll=coll_port)
    load = pools = ""
    if modules:
        env = {}
        with open(os.path.join(TOP, "build", "current.env")) as f:
            for line in f:
                k, _, v = line.strip().partition("=")
                env[k] = v
        load = "load_module %s;" % env["NGX_GATEKIN"]
        if modules == "both":
            load += "\nload_module %s;" % env["NGX_TAPWELL"]
        # a sender thread per collector connection of a worker
        pools = ("thread_pool ext_access_log_thread_pool threads=4 "
                 "max_queue=4096;\n"
                 "thread_pool ext_monitoring_thread_pool threads=1;")
    conf = MAIN_CONF.format(
        load=load, user=user, nworkers=len(workers), affinity=mask(workers),
        dir=d, pools=pools, http_extra=http_extra,
        html=os.path.join(out, "html"), loc=loc.format(**fill), **fill)
    ngx = Nginx(binary, d, conf, len(workers))
    ngx.start()

    url = "http://127.0.0.1:%d%s" % (ports["port"], wl[2])
    kind = "-".join(k for k, on in (("post", wl[1] == "POST"),
                                    ("tokens", name in TOKEN_SCENARIOS))
                    if on)
    script = lua.get(kind)
    threads = len(wrk_cpus)
    conns = max(args.connections, threads)
    c0 = counter.count() if counter else 0
    warm = run_wrk(wrk_cpus, threads, conns, args.warmup, url, script)

    cpu0 = ngx.cpu()
    peers = helper.workers + collector.pids() + (
        special.pids() if special else [])
    peer0 = {p: proc_cpu(p) for p in peers}
    t0 = time.time()
    r = run_wrk(wrk_cpus, threads, conns, args.duration, url, script)
    t1 = time.time()
    cpu1 = ngx.cpu()
    peer1 = {p: proc_cpu(p) for p in peers}

    if counter:
        wait_stable(counter.count)
    killed = ngx.stop()
    alerts = ngx.alerts()
    logs = os.path.join(out, "logs")
    os.makedirs(logs, exist_ok=True)
    shutil.copy(os.path.join(d, "error.log"), os.path.join(
        logs, re.sub(r"[^a-z0-9]+", "-", "r%d %s %s %s" % (
            args.round_no, wl[0], name, mode), flags=re.I) + ".log"))
    time.sleep(0.25)
    records = counter.count() - c0 if counter else 0
    if special:
        special.stop()

    served = warm["requests"] + r["requests"]
    worker_cpu = sum(cpu1[p] - cpu0.get(p, 0) for p in cpu1)
    peer_max = max([(peer1[p] - peer0[p]) / (t1 - t0) for p in peers] or [0])
    r.update({
        "scenario": name, "mode": mode, "workload": wl[0],
        "cpu_us": worker_cpu / r["requests"] * 1e6 if r["requests"] else 0,
        "records": records, "served": served,
        "records_ratio": (records / served if served and
                          (name != "plain" and "auth_request" != name
                           and name != "gatekin") else None),
        "peer_cpu_max": peer_max * 100,
        "killed": killed, "alerts": alerts[:5], "alert_count": len(alerts),
    })
    if name in ("nginx auth_request", "gatekin", "gatekin_cache"):
        r["records_ratio"] = None
    del r["raw"]
    return r


def fmt(v, digits=2):
    if v is None:
        return "-"
    return "%.*f" % (digits, v)


def med(xs):
    xs = [x for x in xs if x is not None]
    return statistics.median(xs) if xs else None


def report(results, workloads, scenarios, machine, notes):
    lines = []
    lines.append("Machine: %d CPUs, %s, Linux %s; %s." % (
        machine["nproc"], machine["cpu"], machine["kernel"],
        machine["nginx"]))
    lines.append("nginx workers on CPUs %s, wrk on %s (-c%d), upstream and "
                 "authorizer nginx on %s, collector on %s; %d round(s) of "
                 "%d s per scenario; medians over rounds." % (
                     machine["workers_cpus"], machine["wrk_cpus"],
                     machine["connections"], machine["helper_cpus"],
                     machine["collector_cpus"], machine["rounds"],
                     machine["duration"]))
    for n in notes:
        lines.append("NOTE: " + n)
    lines.append("")
    for wl in workloads:
        lines.append("### %s" % wl[0])
        lines.append("")
        lines.append("| scenario | collector | req/s vs plain | req/s | "
                     "p50 ms | p99 ms | worker CPU us/req | "
                     "records / requests | errors | busiest peer CPU % |")
        lines.append("|---|---|---|---|---|---|---|---|---|---|")
        rounds = sorted({r["round"] for r in results})
        plain = {r["round"]: r["rps"] for r in results
                 if r["workload"] == wl[0] and r["scenario"] == "plain"}
        for sc in scenarios:
            rs = [r for r in results if r["workload"] == wl[0]
                  and r["scenario"] == sc[0] and r["mode"] == sc[4]]
            if not rs:
                continue
            ratio = med([r["rps"] / plain[r["round"]]
                         for r in rs if plain.get(r["round"])])
            extra = ""
            if any(r["killed"] for r in rs):
                extra += " (workers killed at stop)"
            if sum(r["alert_count"] for r in rs):
                extra += " (%d alert lines)" % sum(r["alert_count"]
                                                  for r in rs)
            lines.append("| %s%s | %s | %s | %.0f | %s | %s | %s | %s | %d "
                         "| %s |" % (
                             sc[0], extra, sc[4], fmt(ratio),
                             med([r["rps"] for r in rs]),
                             fmt(med([r["p50"] for r in rs])),
                             fmt(med([r["p99"] for r in rs])),
                             fmt(med([r["cpu_us"] for r in rs]), 1),
                             fmt(med([r["records_ratio"] for r in rs]), 3),
                             sum(r["errors"] for r in rs),
                             fmt(max(r["peer_cpu_max"] for r in rs), 0)))
        lines.append("")
        del rounds
    return "\n".join(lines) + "\n"


if __name__ == "__main__":
    main()
