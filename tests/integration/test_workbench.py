"""The workbench (tools/workbench) in front of nginx configured as the demo
(tools/demo.conf): records decoded, rules applied, settings and policies
delivered, reports kept, malformed input flagged; and scripts/demo.sh
stopping everything it started."""

import base64
import json
import os
import signal
import socket
import subprocess
import time
from pathlib import Path

import pytest

from harness import build_env, build_request, exchange, free_port
from harness.nginx import SEVERE, TOP, sanitizer_env, sanitizer_reports
from harness.workbench import EXAMPLE_RULES, Api, Workbench
from peers import TICK_WAIT

# the demo's: /admin denied, /login challenged, X-Block denied, the rest
# allowed as demo-user
RULES = EXAMPLE_RULES


@pytest.fixture
def workbench(tmp_path):
    made = []

    def start(**files):
        wb = Workbench(tmp_path / ("workbench%d" % len(made)), **files)
        made.append(wb)
        return wb

    yield start
    for wb in made:
        assert wb.stop() == 0, wb.output()
        assert "Traceback" not in wb.output(), wb.output()


def test_both_record_forms_are_decoded(nginx, workbench):
    wb = workbench(rules=RULES, args=["--verbose"])
    n = nginx(**wb.demo_config())

    binary = bytes(range(256))
    assert n.request("POST", "/api/x?a=1", body=b"hello",
                     headers=[("X-One", "1")]).status == 200
    assert n.request("POST", "/api/bin", body=binary).status == 200
    # beyond client_body_buffer_size: nginx keeps it in a file, and the
    # record says the request body is cut
    assert n.request("POST", "/api/big", body=b"b" * 40000).status == 200
    assert n.request("GET", "/plain/x?k=v").status == 200

    rec = wb.record_for("/api/x?a=1")
    assert rec["form"] == "merged" and rec["role"] == "collector"
    assert not rec["malformed"], rec["problems"]
    assert (rec["method"], rec["status"]) == ("POST", 200)
    assert rec["client"].startswith("127.0.0.1:")
    assert isinstance(rec["latency_ms"], int)
    assert ["X-One", "1"] in rec["request_headers"]
    assert ["X-Demo-User", "demo-user"] in rec["response_headers"]
    assert rec["request_body"] == {"size": 5, "clipped": False,
                                   "text": "hello"}
    assert rec["response_body"]["text"] == \
        "hello demo-user, you asked for /api/x\n"
    assert rec["truncated"] == {"request": False, "response": False}
    assert (rec["mode"], rec["instance"]) == ("default", "demo")

    rec = wb.record_for("/api/bin")
    assert "text" not in rec["request_body"]
    assert base64.b64decode(rec["request_body"]["base64"]) == binary

    rec = wb.record_for("/api/big")
    assert rec["truncated"]["request"] and not rec["malformed"]
    assert rec["request_body"]["size"] == 0

    rec = wb.record_for("/plain/x?k=v")
    assert rec["form"] == "response" and rec["role"] == "authorizer"
    assert not rec["malformed"], rec["problems"]
    assert (rec["method"], rec["status"]) == ("GET", 200)
    assert ["Content-Type", "text/plain"] in rec["response_headers"]
    assert rec["response_body"]["text"] == \
        "hello demo-user, you asked for /plain/x\n"

    # every record so far was answered 200: none was flagged, none lost
    assert wb.state()["counts"].get("malformed", 0) == 0
    out = wb.output()
    assert "MALFORMED" not in out
    assert "record #" in out and "POST /api/x?a=1 -> 200" in out
    assert "  X-One: 1\n" in out and "  hello demo-user, you asked for " \
        "/api/x\n" in out


def test_rules_apply_and_follow_the_file(nginx, workbench):
    wb = workbench(rules=RULES)
    n = nginx(**wb.demo_config())

    def status(path, headers=()):
        return n.request("GET", path, headers=list(headers)).status

    r = n.request("GET", "/login")
    assert r.status == 401
    assert r.header("WWW-Authenticate") == 'Basic realm="demo"'
    assert status("/admin/x") == 403
    assert status("/", [("X-Block", "1")]) == 403
    r = n.request("GET", "/api/x")
    assert r.status == 200 and r.header("X-Demo-User") == "demo-user"
    decided = {(d["uri"], d["status"], d["rule"]) for d in wb.decisions()}
    assert {("/login", 401, 2), ("/admin/x", 403, 1), ("/", 403, 3),
            ("/api/x", 200, 4)} <= decided

    wb.write("rules", [{"path": "^/api/", "action": "deny"}])
    wb.wait(lambda: wb.state()["files"]["rules"]["changes"] == 2,
            "new rules")
    assert status("/api/x") == 403
    assert status("/admin/x") == 200

    # a broken file keeps the last good rules, and says so
    wb.write("rules", '[{"path": "^/", "action": "maybe"}]')
    state = wb.wait(lambda: (lambda s: not s["files"]["rules"]["ok"] and s)(
        wb.state()), "the broken rules noticed")
    assert "keeping the last good rules" in state["files"]["rules"]["error"]
    assert "keeping the last good rules" in wb.output()
    assert status("/api/x") == 403 and status("/admin/x") == 200


# The rules judge the path nginx serves, not the target as the client wrote
# it.  Request lines are sent as written: clients resolve dot segments
# themselves.  For what is allowed, the body shows nginx's $uri.
@pytest.mark.parametrize("target, status, path", [
    ("/admin/", 403, "/admin/"),
    ("/%61dmin/", 403, "/admin/"),
    ("/ad%6Din/", 403, "/admin/"),
    ("/x%2F..%2fadmin/", 403, "/admin/"),      # an escaped "/" is one
    ("//admin/", 403, "/admin/"),
    ("/./admin/", 403, "/admin/"),
    ("/x/../admin/", 403, "/admin/"),
    ("/%2e/admin?to=/public", 403, "/admin"),
    ("/administrator-docs", 403, "/administrator-docs"),
    ("/%41dmin/", 200, "/Admin/"),             # the regex, as it was
    ("/public", 200, "/public"),
    ("/x/../public?to=/admin", 200, "/public"),
    ("/%2561dmin/", 200, "/%61dmin/"),         # decoded once only
    ("/../admin/", 400, None),                 # nginx asks nobody
])
def test_rules_judge_the_path_nginx_serves(nginx, workbench, target, status,
                                           path):
    wb = workbench(rules=RULES)
    n = nginx(**wb.demo_config())

    r = n.request("GET", target)
    assert r.status == status
    decided = [(d["path"], d["status"]) for d in wb.decisions()
               if d["uri"] == target]
    assert decided == ([(path, status)] if path else [])
    if status == 200:
        assert r.body == b"hello demo-user, you asked for %s\n" \
            % path.encode()
    if path and path != target:
        assert "GET %s (path %s) from" % (target, path) in wb.output()


# a target nginx would answer 400 names no path a rule could judge: denied
# even where no rule would match it
@pytest.mark.parametrize("target", [
    "/../public", "/a/%2e%2E/%2E./public", "/public%zz", "/public%4",
    "/pub%00lic", None])
def test_target_nginx_would_refuse_is_denied(workbench, target):
    wb = workbench(rules=RULES)
    head = [("Host", "127.0.0.1"), ("X-Method", "GET")]
    if target is not None:
        head.append(("X-Req-Uri", target))
    answer = wb.send_raw("authorizer", build_request("POST", "/authorize",
                                                     head, body=b""))
    assert answer.startswith(b"HTTP/1.1 403 Forbidden\r\n"), answer
    assert [(d["uri"], d["path"], d["rule"], d["action"])
            for d in wb.decisions()] == [(target, None, None, "deny")]
    assert "nginx would refuse this target" in wb.output()


def merged_raw(body: bytes, target="/mergedlog?sensor=nginx") -> bytes:
    return (b"POST %s HTTP/1.1\r\nHost:127.0.0.1\r\nConnection:keep-alive\r\n"
            b"Content-Type:application/json\r\nContent-Length: %010d\r\n\r\n"
            % (target.encode(), len(body))) + body


GOOD = json.dumps([{
    "request": {"headers": {"Host": "x", "X-Request-Id": "ab-1"},
                "method": "GET", "uri": "/raw"},
    "response": {"headers": {"X-Request-Id": "ab-1",
                             "X-Qv-Sensor-Instance": "",
                             "X-Qv-Sensor-Logging-Level": "default"},
                 "status": 200},
    "client_ip": "127.0.0.1", "client_port": 1, "started_at": 1,
    "tries": [], "latencies": {"request": 0}}]).encode()


@pytest.mark.parametrize("data, problem", [
    (merged_raw(b'[{"request": '), "not valid JSON"),
    (merged_raw(GOOD.replace(b'"status": 200', b'"status": "200"')),
     "response.status is not an int"),
    (merged_raw(GOOD.replace(b'"uri": "/raw"',
                             b'"uri": "/raw", "body64": "%%%"')),
     "request.body64 is not base64"),
    (merged_raw(GOOD).replace(b"Content-Length: 00", b"Content-Length: "),
     "exactly 10 digits"),
    (b"POST /mergedlog HTTP/1.1\nHost: x\n\n", "not HTTP/1.1: line ends in a "
     "bare LF"),
], ids=["json", "type", "base64", "length", "framing"])
def test_malformed_record_is_flagged(workbench, data, problem):
    wb = workbench()
    # a good record first, on the same connection: answered 200, kept alive
    answer = wb.send_raw("collector", merged_raw(GOOD) + data)
    assert answer.startswith(b"HTTP/1.1 200 OK\r\n")
    assert b"Connection: keep-alive\r\n" in answer

    bad = wb.wait(lambda: wb.records(status="malformed"), "a malformed one")
    assert len(bad) == 1 and any(problem in p for p in bad[0]["problems"]), \
        bad[0]["problems"]
    assert [r["uri"] for r in wb.records() if not r["malformed"]] == ["/raw"]
    assert "MALFORMED" in wb.output() and problem in wb.output()


def test_settings_and_policy_reach_nginx(nginx, workbench):
    wb = workbench(rules=RULES, settings={"logging_mode": "metadata"},
                   policy={"Policies": [{"Type": "urlbypass", "Version": "1",
                                         "Patterns": ["^/health$"]}]})
    n = nginx(**wb.demo_config())

    # the mode comes back in the heartbeat after the reply that set it
    wb.wait(lambda: any(h["mode"] == "metadata" for h in wb.heartbeats()),
            "a heartbeat in metadata mode", 2 * TICK_WAIT)
    assert n.request("POST", "/api/m", body=b"secret").status == 200
    rec = wb.record_for("/api/m")
    assert rec["mode"] == "metadata" and rec["request_body"]["size"] == 0
    assert ["X-Demo-User", "demo-user"] in rec["response_headers"]

    # bypassed: neither authorized nor mirrored
    assert n.request("GET", "/health").status == 200
    assert n.request("GET", "/after").status == 200
    wb.record_for("/after")
    assert not [r for r in wb.records(uri="/health")]
    assert "/health" not in [d["uri"] for d in wb.decisions()]

    # a broken settings file keeps the settings in force
    wb.write("settings", '{"logging_mode": "Metadata"}')
    wb.wait(lambda: not wb.state()["files"]["settings"]["ok"],
            "the broken settings noticed")
    wb.write("settings", {"logging_mode": "default"})
    wb.wait(lambda: wb.heartbeats()[0]["mode"] == "default",
            "a heartbeat in default mode", 3 * TICK_WAIT)

    # statistics reports, kept per worker
    workers = wb.wait(wb.reports, "a statistics report", TICK_WAIT)
    assert {w["pid"] for w in workers} <= set(n.worker_pids())
    totals = {}
    for w in workers:
        for rep in w["reports"]:
            assert rep["instance"] == "demo"
            for k, v in rep["auth"].items():
                totals[k] = totals.get(k, 0) + v
    assert totals.get("reqs", 0) >= 2


# --- scripts/demo.sh ------------------------------------------------------

def _session(sid) -> list:
    """(pid, command) of every process still in a session, zombies too."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = Path("/proc", entry, "stat").read_text()
            cmd = Path("/proc", entry, "cmdline").read_bytes()
        except OSError:
            continue
        fields = stat.rpartition(")")[2].split()
        if int(fields[3]) == sid:
            found.append((int(entry), cmd.replace(b"\0", b" ").decode()
                          or stat.partition(")")[0]))
    return found


def _accepts(port) -> bool:
    try:
        socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
        return True
    except OSError:
        return False


@pytest.mark.parametrize("how", ["ctrl-c", "kill"])
def test_demo_stops_everything_it_started(tmp_path, how):
    # the nginx just built, so that the demo builds nothing
    env = dict(sanitizer_env(tmp_path), DEMO_DIR=str(tmp_path / "demo"), **{
        k: v for k, v in build_env().items()
        if k in ("NGX_BIN", "NGX_GATEKIN", "NGX_TAPWELL")})
    ports = {name: free_port() for name in
             ("DEMO_PORT", "PAGE_PORT", "COLLECTOR_PORT", "AUTHORIZER_PORT",
              "CONTROLLER_PORT")}
    env.update((k, str(v)) for k, v in ports.items())
    out = open(tmp_path / "demo.log", "wb")
    demo = subprocess.Popen([str(TOP / "scripts" / "demo.sh")], env=env,
                            stdout=out, stderr=subprocess.STDOUT,
                            start_new_session=True)
    out.close()
    try:
        wb = Api(ports["PAGE_PORT"])
        deadline = time.monotonic() + 20
        while "Ctrl-C stops the demo" not in \
                (tmp_path / "demo.log").read_text():
            assert demo.poll() is None and time.monotonic() < deadline, \
                (tmp_path / "demo.log").read_text()
            time.sleep(0.1)
        r = exchange(ports["DEMO_PORT"], [build_request("GET", "/")])
        assert r.status == 200 and b"demo-user" in r.body
        wb.wait(lambda: wb.records(uri="/"), "the demo's record")
        running = _session(demo.pid)
        assert any("nginx: master" in c for _, c in running), running
        assert any("tools/workbench" in c for _, c in running), running

        if how == "ctrl-c":          # the terminal signals the whole group
            os.killpg(demo.pid, signal.SIGINT)
        else:
            demo.send_signal(signal.SIGTERM)
        demo.wait(15)
        deadline = time.monotonic() + 5
        while _session(demo.pid) and time.monotonic() < deadline:
            time.sleep(0.1)
        assert _session(demo.pid) == []
        assert not any(_accepts(p) for p in ports.values())
        assert sanitizer_reports(tmp_path) == []
        log = (tmp_path / "demo" / "error.log").read_text()
        assert not [line for line in log.splitlines() if SEVERE.search(line)]
    finally:
        if demo.poll() is None:
            os.killpg(demo.pid, signal.SIGKILL)
            demo.wait()
