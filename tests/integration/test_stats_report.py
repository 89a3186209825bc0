"""The statistics report each worker sends to the controller: the request,
the JSON document, both modules' counters in it, and the reset."""

import socket
import threading
import time

import pytest

from peers import AUTH_LOCATION, HEARTBEAT_TARGET, TICK_WAIT, strict_json

HOSTNAME = socket.gethostname().lower()

ACCESS_KEYS = """msg_sent msg_send_failed msg_retry transport_init_failed
    transport_zero_byte_send socket_zero_byte_rst packet_too_big
    pool_create_failed pool_alloc_failed no_buffer_space_left
    body_in_temp_file task_alloc_failed task_post_failed task_callback
    task_callback_bad_data tasks_enqueued logs_sent logs_send_fail
    authz_logs_send_fail req_id_failed forwarded_for_failed
    forwarded_proto_failed stats_send_fail hdr_filter_hit hdr_filter_fail
    ctx_lookup_fail alloc_fail body_filter_hit hdr_only next_pass_fail
    task_srv_nil socket_create_fail host_res_fail socket_timeout_cfg_fail
    socket_keepalive_cfg_fail socket_connect_fail socket_connected
    socket_send_failed socket_close_failed socket_reads socket_read_fail
    task_completed logging_disabled log_dropped_thread
    payload_logging_disabled log_skipped_in_backoff file_payload_too_big
    file_open_fail file_size_read_fail log_skipped_in_sampling
    invalid_sampling_rate_config backoff_duration_msg_invalid
    backoff_duration_changed log_level_msg_invalid log_level_changed
    sampling_rate_msg_invalid sampling_rate_changed
    uri_bypass_pattern_matched header_bypass_pattern_matched
    uri_bypass_policy_updated header_bypass_policy_updated
    policy_regex_compile_failed url_policy_parse_errors
    header_policy_parse_errors policy_version_extract_errors
    policy_pool_create_failed policy_json_extract_failed
    cfg_sync_send_fail""".split()

AUTH_KEYS = """reqs sr_sent sr_send_fail sr_success sr_fail failure_overridden
    alloc_fail read_body_error req_has_body sr_zero sr_ref_of sr_in_mem
    sr_alloc_fail list_init_fail list_copy_fail req_id_fail req_uri_fail
    req_method_fail req_host_fail req_client_addr_fail
    req_forwarded_for_fail req_forwarded_proto_fail sr_callback
    logging_disabled log_skipped_in_backoff""".split()

HTTP = """
    ext_stats_server @@CTL@@;
    ext_stats_period 5s;
    ext_heartbeat_period 0;
    ext_instance blue;
    upstream authz { server @@A@@; keepalive 4; }
    server {
        listen 127.0.0.1:@@PORT@@;
        """ + AUTH_LOCATION + """
        location /p {
            ext_auth_request /auth;
            ext_auth_log_server @@C@@;
            proxy_pass http://127.0.0.1:@@PORT2@@;
        }
        location /m {
            ext_auth_log_server @@C@@;
            proxy_pass http://127.0.0.1:@@PORT2@@;
        }
    }
    server {
        listen 127.0.0.1:@@PORT2@@;
        location / { return 200 "served\\n"; }
    }
"""


def in_order(keys, order):
    positions = [order.index(k) for k in keys]
    return positions == sorted(positions)


def test_report_request_and_document(nginx, controller, authorizer,
                                     collector):
    """One report per period: its request line and headers, a document a
    standard parser reads, the worker's pid, only non-zero counters in the
    listed order, the mirror's and the authorizer's counters together;
    every counter starts again from zero after each report, and none of
    the increments made while reports are taken is lost."""
    c = collector()
    proc = nginx(http=HTTP, CTL=controller.addr, A=authorizer.addr,
                 C=c.addr)

    for _ in range(3):
        assert proc.request("GET", "/p").status == 200
    for _ in range(2):
        assert proc.request("GET", "/m").status == 200
    c.wait_for(5)

    first = controller.wait_reports(1)[0]
    assert first.method == "POST" and first.target == "/nginxstats"
    assert [n for n, _ in first.headers] == [
        "Host", "Content-Type", "Content-Length", "X-Qv-Sensor-Host",
        "X-Qv-Sensor-Instance"]
    assert first.header("Host") == "quorvex-service"
    assert first.header("Content-Type") == "application/json"
    assert first.header("Content-Length") == str(len(first.body))
    assert first.header("X-Qv-Sensor-Host") == HOSTNAME
    assert first.header("X-Qv-Sensor-Instance") == "blue"

    doc = strict_json(first.body)
    assert list(doc) == ["worker", "access", "auth"]
    assert doc["worker"] == {"pid": proc.worker_pids()[0]}
    for part, order in (("access", ACCESS_KEYS), ("auth", AUTH_KEYS)):
        assert set(doc[part]) <= set(order), part
        assert in_order(list(doc[part]), order), part
        assert all(isinstance(v, int) and v > 0 for v in doc[part].values())

    # one instance of the counters: both modules' in the same report
    assert doc["access"]["logs_sent"] >= 5
    assert doc["auth"]["sr_sent"] == 3

    # requests while the next reports are taken
    sent = {"p": 0, "m": 0}
    stop = time.monotonic() + 7

    def load():
        while time.monotonic() < stop:
            for path in ("p", "m"):
                assert proc.request("GET", "/" + path).status == 200
                sent[path] += 1
            time.sleep(0.05)

    t = threading.Thread(target=load)
    t.start()
    t.join()
    c.wait_for(5 + sent["p"] + sent["m"])

    # the report after the load ended closes the count
    done = time.monotonic()
    controller.wait_for(1, timeout=TICK_WAIT,
                        where=lambda r: r.target != HEARTBEAT_TARGET
                        and r.time > done + 0.5)
    docs = [strict_json(r.body) for r in controller.wait_reports(1)]

    def total(part, key):
        return sum(d[part].get(key, 0) for d in docs)

    assert total("auth", "sr_sent") == 3 + sent["p"] == \
        len(authorizer.auth_requests())
    # records of the mirror, also any of the authorization subrequests
    assert total("access", "logs_sent") == \
        len(c.requests) + len(authorizer.records())
    # a report covers its own period only
    assert all(d["auth"].get("sr_sent", 0) <= sent["p"] for d in docs[1:])


def test_stats_api_path(nginx, nginx_check, controller):
    """ext_stats_api names the path; one of 100 bytes or more is refused
    when the configuration is read."""
    path = "/" + "s" * 98
    ok, _ = nginx_check(http="ext_stats_api %s;" % path)
    assert ok
    ok, out = nginx_check(http="ext_stats_api /%s;" % ("s" * 99))
    assert not ok and "is too long, the maximum is 99 bytes" in out

    nginx(http="""
        ext_stats_server @@CTL@@;
        ext_stats_period 5s;
        ext_heartbeat_period 0;
        ext_stats_api %s;
        server { listen 127.0.0.1:@@PORT@@; }
    """ % path, CTL=controller.addr)
    assert controller.wait_reports(1)[0].target == path
