"""tapwell's directives: where they are allowed, what they refuse, what
they report, and the values that reach the running mirror."""

import base64
import re
from pathlib import Path

import pytest

from peers import HEARTBEAT_TARGET, merged, reply, strict_json

ALL = ("http", "server", "location")

# directive: (contexts, a valid value)
DIRECTIVES = {
    "ext_access_log_body_size": (ALL, "16k"),
    "ext_access_log_total_size": (ALL, "64k"),
    "ext_auth_log_api": (ALL, "/auth"),
    "ext_stats_server": (ALL, "127.0.0.1:9"),
    "ext_auth_log_server": (ALL, "127.0.0.1:9"),
    "ext_access_log_api": (ALL, "/nginxlog"),
    "ext_stats_api": (ALL, "/nginxstats"),
    "ext_num_socket_conns": (("http",), "4"),
    "ext_stats_period": (ALL, "10s"),
    "ext_heartbeat_period": (ALL, "10s"),
    "ext_instance": (ALL, "edge-1"),
    "ext_initial_logging_mode": (ALL, "metadata"),
    "ext_initial_backoff_duration": (ALL, "1000"),
    "ext_force_read_payload_file": (ALL, "on"),
    "ext_sampling_rate": (("http", "server"), "50"),
    "ext_thread_priority": (ALL, "10"),
}


def server(srv="", loc="", port="@@PORT@@"):
    return ("server { listen 127.0.0.1:%s; %s location / { %s return 200; } }"
            % (port, srv, loc))


def config(context, lines):
    """(main, http) with lines placed in the given context."""
    if context == "main":
        return lines, server()
    if context == "http":
        return "", lines + "\n" + server()
    if context == "server":
        return "", server(srv=lines)
    return "", server(loc=lines)


def check_in(nginx_check, context, lines):
    main, http = config(context, lines)
    return nginx_check(main=main, http=http)


@pytest.mark.parametrize("name, context", [
    (name, context) for name in DIRECTIVES
    for context in ("main", "http", "server", "location")])
def test_directive_contexts(nginx_check, name, context):
    contexts, value = DIRECTIVES[name]
    ok, out = check_in(nginx_check, context, "%s %s;" % (name, value))
    if context in contexts:
        assert ok, out
    else:
        assert not ok
        assert '"%s" directive is not allowed here' % name in out, out


@pytest.mark.parametrize("name", DIRECTIVES)
def test_directive_takes_one_argument(nginx_check, name):
    for args in ("", " a b"):
        ok, out = check_in(nginx_check, "http", name + args + ";")
        assert not ok
        assert 'invalid number of arguments in "%s" directive' % name in out


@pytest.mark.parametrize("context, lines, message", [
    # one location (or server) block may name its collector only once
    ("location", "ext_auth_log_server 127.0.0.1:1; "
                 "ext_auth_log_server 127.0.0.1:2;", "is duplicate"),
    ("server", "ext_auth_log_server 127.0.0.1:1; "
               "ext_auth_log_server 127.0.0.1:1;", "is duplicate"),
    # off is the block's one value too
    ("location", "ext_auth_log_server off; ext_auth_log_server 127.0.0.1:1;",
     "is duplicate"),
    ("server", "ext_auth_log_server 127.0.0.1:1; ext_auth_log_server off;",
     "is duplicate"),
    ("location", "ext_access_log_api /a; ext_access_log_api /b;",
     "is duplicate"),
    # the periods are one value for the whole http block
    ("http", "ext_stats_period 10s; server { listen 127.0.0.1:@@PORT2@@; "
             "ext_stats_period 20s; }", "is duplicate"),
    ("http", "ext_heartbeat_period 10s; server { listen 127.0.0.1:@@PORT2@@;"
             " location / { ext_heartbeat_period 10s; } }", "is duplicate"),
    ("location", "ext_stats_period 1s; ext_stats_period 1s;", "is duplicate"),
    ("http", "ext_stats_period abc;", "invalid value"),
    ("http", "ext_heartbeat_period -1;", "invalid value"),
    # exactly "on" or "off"
    ("http", "ext_force_read_payload_file On;", "invalid value"),
    ("http", "ext_force_read_payload_file yes;", "invalid value"),
    ("location", "ext_force_read_payload_file 1;", "invalid value"),
    # the connection pools need a slot; the stats path buffer holds 99 bytes
    ("http", "ext_num_socket_conns 0;",
     "ext_num_socket_conns must be at least 1"),
    ("http", "ext_stats_api /%s;" % ("a" * 99), "too long"),
    # not a decimal number: refused, naming the value
    ("http", "ext_sampling_rate -5;", 'invalid number "-5"'),
    ("http", "ext_sampling_rate abc;", 'invalid number "abc"'),
    ("http", "ext_num_socket_conns -1;", 'invalid number "-1"'),
    ("http", "ext_num_socket_conns 4k;", 'invalid number "4k"'),
    ("http", "ext_initial_backoff_duration 1s;", 'invalid number "1s"'),
    ("http", "ext_initial_backoff_duration -100;", 'invalid number "-100"'),
    ("http", "ext_thread_priority -1;", 'invalid number "-1"'),
    ("http", "ext_thread_priority ten;", 'invalid number "ten"'),
    # a mistyped logging mode must not mean full bodies
    ("http", "ext_initial_logging_mode metdata;",
     'invalid value "metdata" in "ext_initial_logging_mode" directive, it '
     'must be "default", "metadata", "minimum" or "nologging"'),
    ("location", "ext_initial_logging_mode verbose;",
     'invalid value "verbose" in "ext_initial_logging_mode" directive'),
    ("http", 'ext_initial_logging_mode "";',
     'invalid value "" in "ext_initial_logging_mode" directive'),
    ("http", "ext_initial_logging_mode nologgingx;",
     'invalid value "nologgingx" in "ext_initial_logging_mode" directive'),
    ("http", "ext_access_log_body_size 12q;", "invalid value"),
    ("location", "ext_access_log_total_size big;", "invalid value"),
])
def test_refused(nginx_check, context, lines, message):
    ok, out = check_in(nginx_check, context, lines)
    assert not ok, out
    if message:
        assert message in out, out


@pytest.mark.parametrize("context, lines", [
    # sizes may repeat in a block (the largest wins)
    ("location", "ext_access_log_body_size 16k; ext_access_log_body_size 8k;"),
    ("server", "ext_access_log_total_size 64k; "
               "ext_access_log_total_size 128k;"),
    # process-wide settings: the last one parsed wins, no duplicate check
    ("http", "ext_stats_server 127.0.0.1:1; server { listen "
             "127.0.0.1:@@PORT2@@; ext_stats_server 127.0.0.1:2; }"),
    ("location", "ext_instance a; ext_instance b; ext_stats_api /a; "
                 "ext_stats_api /b; ext_auth_log_api /x; "
                 "ext_auth_log_api /y;"),
    ("http", "ext_initial_backoff_duration 10; "
             "ext_initial_backoff_duration 20;"),
    # server and location may each name a collector
    ("server", "ext_auth_log_server 127.0.0.1:1; location /x { "
               "ext_auth_log_server 127.0.0.1:2; }"),
    # off at any level, and an endpoint again inside it
    ("http", "ext_auth_log_server off;"),
    ("server", "ext_auth_log_server off; location /x { "
               "ext_auth_log_server 127.0.0.1:2; }"),
    ("location", "ext_auth_log_server off;"),
    # the four logging modes in any letter case
    ("http", "ext_initial_logging_mode MINIMUM;"),
    ("http", "ext_initial_logging_mode NoLogging;"),
    ("server", "ext_initial_logging_mode Default;"),
    ("location", "ext_initial_logging_mode metaDATA;"),
    ("http", "ext_force_read_payload_file off;"),
    # out-of-range numbers are clamped, not refused
    ("http", "ext_num_socket_conns 80;"),
    ("http", "ext_thread_priority 25;"),
    ("http", "ext_thread_priority 0;"),
    ("http", "ext_initial_backoff_duration 20000;"),
    ("http", "ext_initial_backoff_duration 0;"),
    ("http", "ext_stats_period 0; ext_heartbeat_period 0;"),
    ("http", "ext_stats_api /%s;" % ("a" * 98)),           # 99 bytes
])
def test_accepted(nginx_check, context, lines):
    ok, out = check_in(nginx_check, context, lines)
    assert ok, out
    assert "[emerg]" not in out and "[alert]" not in out


ENDPOINTS = ("ext_auth_log_server", "ext_stats_server")


@pytest.mark.parametrize("name", ENDPOINTS)
@pytest.mark.parametrize("value, reason", [
    ("", "no host"),
    ("127.0.0.1", "no port"),
    ("http://localhost", "no port"),
    ("127.0.0.1:0", "invalid port"),
    ("127.0.0.1:65536", "invalid port"),
    ("https://127.0.0.1:99999", "invalid port"),
    ("127.0.0.1:http", "invalid port"),
    ("ftp://127.0.0.1:21", "scheme"),
    ("tcp://127.0.0.1:9", "scheme"),
    ("127.0.0.1:9/mergedlog", "path"),
    ("http://127.0.0.1:9/", "path"),
    ("127.0.0.1:9?x=1", "path"),
    ("http://", "no host"),
    ("https://:443", "no host"),
    # names are looked up when the configuration is read, as for proxy_pass
    ("nohost.invalid:9000", "host not found"),
    ("https://nohost.invalid:443", "host not found"),
    # an address names no host a certificate could be checked against
    ("https://unix:/tmp/collector.sock", "TLS needs a host name"),
])
def test_endpoint_refused(nginx_check, name, value, reason):
    ok, out = check_in(nginx_check, "location", '%s "%s";' % (name, value))
    assert not ok, out
    assert 'invalid endpoint "%s" in "%s" directive' % (value, name) in out, \
        out
    assert reason in out, out


@pytest.mark.parametrize("name", ENDPOINTS)
@pytest.mark.parametrize("value", [
    "127.0.0.1:1", "http://127.0.0.1:65535", "HTTPS://localhost:443",
    "Http://localhost:8080", "[::1]:9000", "https://[::1]:9000",
    "unix:/tmp/collector.sock", "http://unix:/tmp/collector.sock",
])
def test_endpoint_accepted(nginx_check, name, value):
    ok, out = check_in(nginx_check, "server", "%s %s;" % (name, value))
    assert ok, out


@pytest.mark.parametrize("rate", [0, 150])
def test_invalid_sampling_rate_is_reported_not_refused(nginx_check, rate):
    ok, out = check_in(nginx_check, "server", "ext_sampling_rate %d;" % rate)
    assert ok, out
    assert "Invalid sampling rate configured: %d" % rate in out


# Configuration-time info lines reach only an error log that already admits
# info level, so they show up on a reload.
@pytest.mark.parametrize("line, message", [
    ("ext_initial_backoff_duration 0;", "Initial backoff duration is: 5000"),
    ("ext_initial_backoff_duration 20000;",
     "Initial backoff duration is: 15000"),
    ("ext_initial_backoff_duration 300;", "Initial backoff duration is: 300"),
    ("ext_sampling_rate 0;", "Sampling rate is: 0"),
    ("ext_sampling_rate 150;", "Sampling rate is: 0"),
    ("ext_sampling_rate 100;", "Sampling rate is: 100"),
    ("ext_sampling_rate 1;", "Sampling rate is: 1"),
])
def test_info_message_on_reload(nginx, line, message):
    n = nginx(http=server())
    n.reload(http=line + "\n" + server())
    n.wait_log(r"\[info\].*" + re.escape(message) + r"\b")


def test_every_directive_starts_and_reloads(nginx, collector):
    sink = collector()
    endpoints = ("ext_stats_server", "ext_auth_log_server")
    lines = "\n".join("%s %s;" % (name, value)
                      for name, (_, value) in DIRECTIVES.items()
                      if name not in endpoints)
    http = """
        %s
        ext_stats_server @@SINK@@;
        server {
            listen 127.0.0.1:@@PORT@@;
            location / { ext_auth_log_server @@SINK@@; return 200 ok; }
        }""" % lines
    n = nginx(http=http, SINK=sink.addr)
    first = n.reload(http=http.replace("edge-1", "edge-2"))
    second = n.reload()
    assert n.request("GET", "/").status == 200
    n.wait_exited(first + second)


# --- values that only the running mirror shows ---------------------------


def is_heartbeat(req):
    return req.target == HEARTBEAT_TARGET


@pytest.mark.parametrize("sizes, kept", [
    ("ext_access_log_body_size 16k; ext_access_log_body_size 8k;", 16384),
    ("ext_access_log_body_size 8k; ext_access_log_body_size 16k;", 16384),
    ("", 28672),
])
def test_body_size_largest_value_wins(nginx, collector, sizes, kept):
    origin = collector(responder=lambda req: reply(200, body=b"x" * 30000))
    sink = collector()
    n = nginx(http="""
        server {
            listen 127.0.0.1:@@PORT@@;
            location / {
                %s
                ext_auth_log_server @@SINK@@;
                proxy_http_version 1.1;
                proxy_buffering off;
                proxy_pass http://@@ORIGIN@@;
            }
        }""" % sizes, SINK=sink.addr, ORIGIN=origin.addr)
    assert len(n.request("GET", "/").body) == 30000
    doc = merged(sink.wait_for(1)[0])
    assert base64.b64decode(doc[0]["response"]["body64"]) == b"x" * kept


def test_auth_log_server_location_overrides_server(nginx, collector):
    outer, inner = collector(), collector()
    n = nginx(http="""
        server {
            listen 127.0.0.1:@@PORT@@;
            ext_auth_log_server @@OUTER@@;
            location /own { ext_auth_log_server @@INNER@@; return 200 a; }
            location /inherited { return 200 b; }
        }""", OUTER=outer.addr, INNER=inner.addr)
    assert n.request("GET", "/own").status == 200
    assert n.request("GET", "/inherited").status == 200
    assert merged(inner.wait_for(1)[0])[0]["request"]["uri"] == "/own"
    assert merged(outer.wait_for(1)[0])[0]["request"]["uri"] == "/inherited"
    assert len(inner.requests) == 1 and len(outer.requests) == 1


@pytest.mark.parametrize("mode, text", [("MINIMUM", "minimum"),
                                        ("metaData", "metadata")])
def test_process_wide_settings_reach_the_controller(nginx, collector,
                                                    controller, mode, text):
    first = collector()
    nginx(http="""
        ext_stats_period 1s;
        ext_heartbeat_period 1s;
        ext_sampling_rate 150;
        server {
            listen 127.0.0.1:@@PORT@@;
            ext_stats_server @@FIRST@@;
            ext_instance first;
        }
        server {
            listen 127.0.0.1:@@PORT2@@;
            ext_stats_server @@LAST@@;
            ext_stats_api /custom/stats;
            location / { ext_instance edge-7; ext_initial_logging_mode %s; }
        }""" % mode, FIRST=first.addr, LAST=controller.addr)
    hb = controller.wait_for(1, timeout=10, where=is_heartbeat)[0]
    assert hb.header("X-Qv-Sensor-Instance") == "edge-7"
    assert hb.header("X-Qv-Sensor-Logging-Level") == text
    (report,) = controller.reports()
    assert report.target == "/custom/stats"
    assert strict_json(report.body)["access"][
        "invalid_sampling_rate_config"] == 1
    assert first.requests == []


def thread_nice_values(pid):
    return [int(stat.read_text().rpartition(")")[2].split()[16])
            for stat in Path("/proc/%d/task" % pid).glob("*/stat")]


def test_thread_priority_is_accepted_and_changes_nothing(nginx, collector):
    """Records leave from the event loop: the directive of the sender
    threads loads with a warning, and no thread of the worker is lowered."""
    sink = collector()
    n = nginx(http="""
        ext_thread_priority 7;
        server {
            listen 127.0.0.1:@@PORT@@;
            location / { ext_auth_log_server @@SINK@@; return 200 ok; }
        }""", SINK=sink.addr)
    n.request("GET", "/")
    sink.wait_for(1)
    (worker,) = n.worker_pids()
    assert set(thread_nice_values(worker)) == {0}
    n.wait_log(r'\[warn\].*"ext_thread_priority" has no effect')
