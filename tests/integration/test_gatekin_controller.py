"""Authorization together with the controller: the logging mode a request
keeps from the moment its authorization began, and the authorization
counters in the statistics report."""

import shutil
import time
from pathlib import Path

from harness import build_env, free_port
from peers import HEARTBEAT_TARGET, TICK_WAIT, merged, reply, strict_json


HTTP = """
    ext_stats_server @@CTL@@;
    ext_stats_period %(stats)s;
    ext_heartbeat_period %(heartbeat)s;
    upstream authz { server @@A@@; keepalive 4; }
    server {
        listen 127.0.0.1:@@PORT@@;
        client_max_body_size 1k;
        ext_auth_log_server @@C@@;
        location = /auth {
            internal;
            proxy_pass http://authz;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_read_timeout 30s;
        }
        location = /auth-dead {
            internal;
            proxy_pass http://127.0.0.1:@@DEAD@@;
        }
        location /p {
            ext_auth_request /auth;
            proxy_pass http://127.0.0.1:@@PORT2@@;
        }
        location /dead {
            ext_auth_request /auth-dead;
            proxy_pass http://127.0.0.1:@@PORT2@@;
        }
        location /open {
            proxy_pass http://127.0.0.1:@@PORT2@@;
        }
    }
    server {
        listen 127.0.0.1:@@PORT2@@;
        location / { return 200 "served\\n"; }
    }
"""


def record_for(collector, uri, timeout=5.0):
    return merged(collector.wait_for(
        1, timeout=timeout,
        where=lambda r: merged(r)[0]["request"]["uri"] == uri)[0])[0]


def test_request_keeps_the_mode_of_its_authorization(nginx, controller,
                                                     authorizer, collector):
    """The controller switches to "metadata" while a protected request
    waits for its authorizer: that request is still mirrored with its
    bodies, the next one without."""
    c = collector()
    controller.push(reply(200, [("X-Qv-Logging-Level", "metadata")]))
    n = nginx(http=HTTP % dict(stats="0", heartbeat="5s"),
              CTL=controller.addr, A=authorizer.addr, C=c.addr,
              DEAD=free_port())

    def decide(req):
        if req.header("X-Req-Uri") == "/p/slow":
            n.wait_log(r"Logging mode changed to metadata", timeout=20)
        return None

    authorizer.decide = decide

    assert n.request("POST", "/p/slow", body=b"early", timeout=25).status \
        == 200
    assert n.request("POST", "/p/after", body=b"late").status == 200

    slow = record_for(c, "/p/slow")
    after = record_for(c, "/p/after")
    assert "body64" in slow["request"] and "body64" in slow["response"]
    assert "body64" not in after["request"]
    assert "body64" not in after["response"]


def test_authorization_counters_in_the_report(nginx, controller,
                                              authorizer, collector):
    """Handler entries, bodies, subrequests and their callbacks as the
    report of the first period counts them."""
    c = collector()
    n = nginx(http=HTTP % dict(stats="5s", heartbeat="0"),
              CTL=controller.addr, A=authorizer.addr, C=c.addr,
              DEAD=free_port())
    head = b"POST /p/late HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\n\r\n"

    authorizer.push(200)
    assert n.request("GET", "/p/plain").status == 200             # 2 entries
    assert n.request("POST", "/p/body", body=b"ten bytes!").status \
        == 200                                                    # 3 entries
    assert n.raw([head, b"la", b"te", b"r!"], delay=0.1).status \
        == 200                                                    # 3 entries
    authorizer.push(502)
    assert n.request("GET", "/p/odd").status == 200               # 2 entries
    assert n.request("GET", "/dead").status == 200                # 2 entries
    assert n.request("GET", "/open").status == 200                # 1 entry
    assert n.request("POST", "/p/big", body=b"x" * 2000).status \
        == 413                                                    # none
    c.wait_for(6)

    (report,) = controller.wait_for(
        1, timeout=TICK_WAIT, where=lambda r: r.target != HEARTBEAT_TARGET)
    auth = strict_json(report.body)["auth"]

    assert auth["reqs"] == 13
    assert auth["req_has_body"] == 2
    assert auth["sr_sent"] == 5
    # nginx finalizes a subrequest whose upstream failed twice
    assert auth["sr_callback"] == 6
    for untouched in ("sr_send_fail", "read_body_error",
                      "failure_overridden", "alloc_fail",
                      "logging_disabled", "log_skipped_in_backoff"):
        assert untouched not in auth


def test_reload_from_other_paths_keeps_one_state(nginx, controller,
                                                 authorizer, collector,
                                                 tmp_path):
    """A reload that loads both modules from new paths, while the old ones
    are still loaded: tapwell binds to the state of the gatekin it is
    configured with, so the mode the controller sets through tapwell is the
    one gatekin gives the next request."""
    c = collector()
    n = nginx(http=HTTP % dict(stats="0", heartbeat="5s"),
              CTL=controller.addr, A=authorizer.addr, C=c.addr,
              DEAD=free_port())
    assert n.request("POST", "/p/before", body=b"x").status == 200
    assert "body64" in record_for(c, "/p/before")["request"]

    paths = {}
    for name in ("GATEKIN", "TAPWELL"):
        source = Path(build_env()["NGX_" + name])
        paths[name] = tmp_path / source.name
        shutil.copy(source, paths[name])
    n.reload(**{k: str(v) for k, v in paths.items()})
    offset = len(n.log_text())
    controller.push(reply(200, [("X-Qv-Logging-Level", "metadata")]))
    deadline = time.monotonic() + TICK_WAIT
    while "Logging mode changed to metadata" not in n.log_text()[offset:]:
        assert time.monotonic() < deadline, "no heartbeat reply applied"
        time.sleep(0.1)

    assert n.request("POST", "/p/after", body=b"x").status == 200
    assert "body64" not in record_for(c, "/p/after")["request"]
