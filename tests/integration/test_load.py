"""Loading the modules: order, thread pools no longer needed, process life
cycle, and what the shared objects link against."""

import re
import subprocess
from pathlib import Path

import pytest

from harness import build_env

SERVER = "server { listen 127.0.0.1:@@PORT@@; location / { return 200 ok; } }"

# The main context of the prelude, written out so that tests can vary it.
MAIN = """
daemon off;
pid @@DIR@@/nginx.pid;
error_log @@DIR@@/error.log info;
%s
events {}
"""
HTTP = "access_log off;\n" + SERVER
MODULES = "load_module @@GATEKIN@@;\nload_module @@TAPWELL@@;\n"
POOLS = {
    "ext_access_log_thread_pool":
        "thread_pool ext_access_log_thread_pool threads=1;\n",
    "ext_monitoring_thread_pool":
        "thread_pool ext_monitoring_thread_pool threads=1;\n",
}


def test_tapwell_needs_gatekin(nginx):
    """tapwell finds gatekin's state when its configuration is read: loaded
    alone it refuses with a line that says what to load; loaded before
    gatekin it works as well as after."""
    alone = nginx(prelude=False, expect_fail=True, http=HTTP,
                  main=MAIN % ("load_module @@TAPWELL@@;\n"
                               + "".join(POOLS.values())))
    assert alone.rc != 0
    assert re.search(r'\[emerg\] .*tapwell needs gatekin: add "load_module '
                     r'modules/gatekin\.so;" before the line that loads '
                     r'tapwell\.so', alone.text), alone.text

    first = nginx(prelude=False, http=HTTP,
                  main=MAIN % ("load_module @@TAPWELL@@;\n"
                               "load_module @@GATEKIN@@;\n"
                               + "".join(POOLS.values())))
    assert first.request("GET", "/").body == b"ok"


def test_both_modules_start_and_serve(nginx):
    n = nginx(http=SERVER, workers=2)
    assert len(n.worker_pids()) == 2
    r = n.request("GET", "/")
    assert (r.status, r.body) == (200, b"ok")
    assert n.request("GET", "/", http10=True).body == b"ok"   # no Host


@pytest.mark.parametrize("pools", [(), sorted(POOLS)], ids=["none", "old"])
def test_thread_pools_are_not_needed(nginx, collector, controller, pools):
    """Records and the controller's exchanges leave from the event loop: a
    configuration without the thread_pool lines works, and one written for
    the sender threads still loads."""
    sink = collector()
    main = MAIN % (MODULES + "".join(POOLS[p] for p in pools))
    n = nginx(prelude=False, main=main, CTL=controller.addr, C=sink.addr,
              http="""access_log off;
        ext_stats_server @@CTL@@;
        ext_heartbeat_period 1s;
        server {
            listen 127.0.0.1:@@PORT@@;
            location / { ext_auth_log_server @@C@@; return 200 ok; }
        }""")
    assert n.request("GET", "/x").body == b"ok"
    sink.wait_for(1)
    controller.wait_for(1, timeout=10)


def test_reload_and_graceful_quit(nginx):
    n = nginx(http=SERVER)
    old = n.worker_pids()
    assert n.reload(http=SERVER.replace("return 200 ok",
                                        "return 200 reloaded")) == old
    assert n.request("GET", "/").body == b"reloaded"
    n.wait_exited(old)
    assert n.worker_pids() and not set(n.worker_pids()) & set(old)
    n.quit()
    assert n.proc.returncode == 0


def test_severe_log_lines_fail_unless_expected(nginx):
    n = nginx(http=SERVER)
    line = "2026/01/01 00:00:00 [alert] 1#1: planted by the test"
    with open(n.dir / "error.log", "a") as log:
        log.write(line + "\n")
    assert n.unexpected_log_lines() == [line]
    n.expect_log.append(r"planted by the test")
    assert n.unexpected_log_lines() == []


def test_sanitizer_reports_are_found_wherever_written(nginx):
    """A report in a runtime's own file, in error.log (where a worker's
    stderr goes) or in nginx's output: each is found, so that it fails the
    test under a sanitizer build."""
    n = nginx(http=SERVER)
    assert n.sanitizer_reports() == []
    planted = {
        "sanitizer.1234": "==1234==ERROR: AddressSanitizer: "
                          "heap-use-after-free on address 0x1",
        "error.log": "/m/a.cpp:1:2: runtime error: signed integer overflow",
        "output.log": "WARNING: ThreadSanitizer: data race (pid=1)",
    }
    for name, line in planted.items():
        with open(n.dir / name, "a") as f:
            f.write(line + "\n")
    found = n.sanitizer_reports()
    assert len(found) == 3 and all(any(line in f for f in found)
                                   for line in planted.values()), found
    for name in planted:
        (n.dir / name).write_text("")


# A shared object built by gcc always refers to the C library's
# __cxa_finalize (from the C start files); it is not C++ runtime.
CXX_RUNTIME = re.compile(r"^(?!__cxa_finalize$)(__cxa_|__gxx_|_ZN?K?St|_Znw|"
                         r"_Zna|_Zdl|_Zda|_ZT[VI]N10__cxxabiv)")


@pytest.mark.no_sanitizer(
    reason="the modules link the sanitizer runtime")
@pytest.mark.parametrize("module", ["NGX_GATEKIN", "NGX_TAPWELL"])
def test_shared_object_has_no_cxx_runtime(module):
    path = build_env()[module]
    dynamic = subprocess.run(["readelf", "-d", path], check=True,
                             capture_output=True, text=True).stdout
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic)
    assert set(needed) <= {"libc.so.6"}, needed

    undefined = subprocess.run(["nm", "-D", "--undefined-only", path],
                               check=True, capture_output=True,
                               text=True).stdout.split("\n")
    names = [line.split()[-1].split("@")[0] for line in undefined
             if line.strip()]
    assert [n for n in names if CXX_RUNTIME.match(n)] == []


# nginx looks these up in every module; anything else exported could bind
# one module to the other's copy
NGINX_LOOKUPS = {"ngx_modules", "ngx_module_names", "ngx_module_order"}
WRITABLE = re.compile(r"\s(\.(?:data|bss)(?!\.rel\.ro)\S*)\s+[0-9a-f]+\s+(\S+)$")


@pytest.mark.no_sanitizer(
    reason="the runtime adds data and exports of its own")
def test_shared_state_exists_once():
    """Both modules link the shared objects, so any state held there would
    exist twice and split silently.  The shared objects hold no writable
    data of their own; the one state both modules use is gatekin's, the
    only thing either exports besides nginx's module lists."""
    env = build_env()
    common = Path(env["NGX_GATEKIN"]).parent / "addon" / "common"
    objects = sorted(common.glob("*.o"))
    assert objects, common
    for obj in objects:
        table = subprocess.run(["objdump", "-t", str(obj)], check=True,
                               capture_output=True, text=True).stdout
        state = [m.group(2) for m in map(WRITABLE.search, table.splitlines())
                 if m and m.group(2) != m.group(1)]
        assert state == [], (obj.name, state)

    for module, own in (("NGX_GATEKIN", {"ngx_gatekin_shared_state"}),
                        ("NGX_TAPWELL", set())):
        out = subprocess.run(["nm", "-D", "--defined-only", env[module]],
                             check=True, capture_output=True,
                             text=True).stdout
        assert {line.split()[-1] for line in out.splitlines()} \
            == NGINX_LOOKUPS | own, module
