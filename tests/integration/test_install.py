"""Installing the modules: scripts/install.sh's layout and load snippets, an
nginx that loads them through `include .../modules-enabled/*.conf;`, and
scripts/build.sh --for, which builds them for an installed nginx from its
`nginx -V` (split and checked, never evaluated)."""

import hashlib
import os
import subprocess
from pathlib import Path

import pytest

import peers
from harness import build_env
from harness.nginx import (SANITIZER_DEFAULTS, TOP, sanitizer,
                           sanitizer_prelude)

INSTALL = TOP / "scripts" / "install.sh"
BUILD = TOP / "scripts" / "build.sh"
SPLIT = TOP / "scripts" / "nginx_configure_args.py"
ENABLED = ["50-mod-http-gatekin.conf", "60-mod-http-tapwell.conf"]


def build_root():
    """The BUILD_ROOT of the nginx under test (build/ or build/asan/)."""
    return Path(build_env()["NGX_OBJS"]).parents[1]


# the scripts' own settings, which only a test's env gives
SETTINGS = ("NGINX_SRC", "NGINX_VERSION", "BUILD_CC_OPT", "BUILD_LD_OPT",
            "DESTDIR", "PREFIX", "MODULES_DIR", "CONF_DIR")


def run(command, env=None, timeout=60):
    full = {k: v for k, v in os.environ.items() if k not in SETTINGS}
    # the runtime's options, as for any nginx of the tests; its reports
    # reach the captured output
    for name, value in SANITIZER_DEFAULTS.get(sanitizer(), {}).items():
        full[name] = ":".join(filter(None, (value, os.environ.get(name))))
    full["BUILD_ROOT"] = str(build_root())
    full.update(env or {})
    return subprocess.run([str(c) for c in command], env=full,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True, timeout=timeout)


def digest(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


def install(env, *args):
    r = run([INSTALL, *args], env)
    assert r.returncode == 0, r.stdout
    return r


def test_layout_under_destdir(tmp_path):
    stage = tmp_path / "stage"
    install({"DESTDIR": str(stage), "PREFIX": "/opt/ext-nginx"})
    root = stage / "opt" / "ext-nginx"
    built = build_env()
    for name in ("gatekin", "tapwell"):
        so = root / "modules" / (name + ".so")
        # digests: a failing compare of two whole modules would take pytest
        # minutes to explain
        assert digest(so) == digest(Path(built["NGX_" + name.upper()])), \
            name
        # the snippet names the final path, not the staging one
        assert (root / "modules-available" / ("mod-http-%s.conf" % name)) \
            .read_text() == "load_module /opt/ext-nginx/modules/%s.so;\n" \
            % name
    enabled = root / "conf" / "modules-enabled"
    # the order nginx's include reads them in: gatekin first
    assert sorted(os.listdir(enabled)) == ENABLED
    for link, name in zip(ENABLED, ("gatekin", "tapwell")):
        target = os.readlink(enabled / link)
        assert not target.startswith("/")      # valid in the stage too
        assert (enabled / link).resolve() == \
            root / "modules-available" / ("mod-http-%s.conf" % name)
    # a second run replaces everything in place
    install({"DESTDIR": str(stage), "PREFIX": "/opt/ext-nginx"})
    assert sorted(os.listdir(enabled)) == ENABLED
    assert not list(root.rglob(".install.*"))


@pytest.mark.parametrize("env, message", [
    ({"PREFIX": "relative/dir"}, "install paths must be absolute"),
    ({"MODULES_DIR": "/opt/x;y"}, "install paths are limited to"),
    ({"CONF_DIR": "/opt/$(id)"}, "install paths are limited to"),
])
def test_install_refuses_paths(tmp_path, env, message):
    r = run([INSTALL], dict(env, DESTDIR=str(tmp_path / "stage")))
    assert r.returncode != 0 and message in r.stdout
    assert not (tmp_path / "stage").exists()


def test_build_installs_into_its_prefix(tmp_path):
    """The README's `load_module modules/gatekin.so;` works with the nginx
    scripts/build.sh built, run without -p."""
    conf = tmp_path / "nginx.conf"
    conf.write_text("""
        load_module modules/gatekin.so;
        load_module modules/tapwell.so;
        pid %s/nginx.pid;
        events { }
        http { server { listen 127.0.0.1:1; ext_auth_request /auth; } }
    """ % tmp_path)
    r = run([build_env()["NGX_BIN"], "-t", "-c", conf,
             "-e", tmp_path / "error.log"], timeout=30)
    assert r.returncode == 0, r.stdout
    assert "test is successful" in r.stdout


def serving_config(include):
    user = "user root;\n" if os.geteuid() == 0 else ""
    main = """
        include %s;
        %s%sdaemon off;
        pid @@DIR@@/nginx.pid;
        error_log @@DIR@@/error.log info;
        events { worker_connections 64; }
    """ % (include, sanitizer_prelude(), user)
    http = """
        access_log off;
        client_body_temp_path @@DIR@@/client_body_temp;
        proxy_temp_path @@DIR@@/proxy_temp;
        upstream authz { server @@A@@; keepalive 4; }
        server {
            listen 127.0.0.1:@@PORT@@;
            """ + peers.AUTH_LOCATION + """
            location /app {
                ext_auth_request /auth;
                ext_auth_log_server @@C@@;
                proxy_pass http://127.0.0.1:@@PORT2@@;
            }
        }
        server {
            listen 127.0.0.1:@@PORT2@@;
            location / { return 200 "app\\n"; }
        }
    """
    return main, http


def assert_authorized_and_mirrored(n, authorizer, c):
    r = n.request("POST", "/app/x", body=b"hello")
    assert r.status == 200 and r.body == b"app\n"
    [asked] = authorizer.wait_for(1)
    assert asked.header("X-Req-Uri") == "/app/x" and asked.body == b"hello"
    [rec] = peers.merged(c.wait_for(1)[0])
    assert rec["request"]["uri"] == "/app/x"
    assert rec["response"]["status"] == 200

    authorizer.push(403)
    assert n.request("GET", "/app/y").status == 403


def test_installed_snippets_load_and_serve(nginx, authorizer, collector,
                                           tmp_path):
    prefix = tmp_path / "inst"
    install({"PREFIX": str(prefix)})
    main, http = serving_config(prefix / "conf" / "modules-enabled" /
                                "*.conf")
    c = collector()
    n = nginx(prelude=False, main=main, http=http, A=authorizer.addr,
              C=c.addr)
    assert_authorized_and_mirrored(n, authorizer, c)


# --- scripts/build.sh --for ---------------------------------------------

CC_ORG = ("-g -O2 -ffile-prefix-map=/data/builder/debuild/nginx-1.26.3/"
          "debian/debuild-base/nginx-1.26.3=. -fstack-protector-strong "
          "-Wformat -Werror=format-security -Wp,-D_FORTIFY_SOURCE=2 -fPIC")
LD_ORG = "-Wl,-z,relro -Wl,-z,now -Wl,--as-needed -pie"
NEEDED = "--with-threads --with-http_ssl_module"


def nginx_v(version="1.26.3", args=NEEDED, suffix=""):
    return ("nginx version: nginx/%s%s\nbuilt by gcc 12.2.0 (Debian "
            "12.2.0-14)\nbuilt with OpenSSL 3.0.15 3 Sep 2024\nTLS SNI "
            "support enabled\nconfigure arguments: %s\n"
            % (version, suffix, args))


@pytest.mark.parametrize("text, version, args", [
    # nginx.org's packages: quoted values with spaces
    (nginx_v(args="--prefix=/etc/nginx --sbin-path=/usr/sbin/nginx "
             "--modules-path=/usr/lib/nginx/modules --with-compat "
             "--with-threads --with-http_ssl_module --with-cc-opt='%s' "
             "--with-ld-opt='%s'" % (CC_ORG, LD_ORG)),
     "1.26.3",
     ["--prefix=/etc/nginx", "--sbin-path=/usr/sbin/nginx",
      "--modules-path=/usr/lib/nginx/modules", "--with-compat",
      "--with-threads", "--with-http_ssl_module",
      "--with-cc-opt=" + CC_ORG, "--with-ld-opt=" + LD_ORG]),
    # other modules' sources and the build directory belong to that build
    (nginx_v("1.28.3", suffix=" (Debian)", args=NEEDED + " --with-compat "
             "--add-dynamic-module=/build/nginx/debian/modules/http-geoip2 "
             "--add-module=/build/x --builddir=/build/objs "
             "--with-http_xslt_module=dynamic --with-stream=dynamic "
             "--with-cc-opt=-O2"),
     "1.28.3",
     ["--with-threads", "--with-http_ssl_module", "--with-compat",
      "--with-cc-opt=-O2"]),
], ids=["quoted-values", "other-modules-left-out"])
def test_configure_arguments_split(text, version, args):
    r = subprocess.run([str(SPLIT)], input=text.encode(), timeout=10,
                       capture_output=True)
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode().split("\0") == [version] + args + [""]


HOSTILE = [
    ("--with-cc-opt='-O2 $(touch @@M@@)'", "holds '$' '(' ')'"),
    ("--with-cc-opt=`touch @@M@@`", "holds '`'"),
    ("--with-ld-opt='-Wl,-z,now'; touch @@M@@", "holds ';'"),
    ("--with-compat touch @@M@@", "is not an --option"),
    ("--with-cc-opt='-O2 && touch @@M@@'", "holds '&'"),
    ("--with-cc-opt=-DX=\\\"y\\\"", "holds '\"'"),
    ("--with-cc-opt='-O2", "cannot split the configure arguments"),
    ("--prefix=/etc/nginx|touch${IFS}@@M@@", "holds"),
    ("--with-cc-opt='-O2\ttouch'", "holds '\\t'"),
]


def fake_nginx(tmp_path, text):
    """An `nginx` that prints text for -V, and touches a marker when run
    any other way (no build may run it as a server)."""
    (tmp_path / "v.txt").write_text(text)
    path = tmp_path / "nginx"
    path.write_text('#!/bin/sh\n[ "$1" = -V ] && exec cat "%s" >&2\n'
                    'touch "%s/ran"\nexit 1\n'
                    % (tmp_path / "v.txt", tmp_path))
    path.chmod(0o755)
    return path


def build_for(tmp_path, path, **env):
    return run([BUILD, "--for", path],
               dict(env, BUILD_ROOT=str(tmp_path / "build")), timeout=900)


@pytest.mark.parametrize("args, message", HOSTILE,
                         ids=["dollar-paren", "backticks", "semicolon",
                              "word", "and", "escaped-quotes", "unbalanced",
                              "pipe", "tab"])
def test_build_for_refuses_hostile_arguments(tmp_path, args, message):
    marker = tmp_path / "pwned"
    text = nginx_v(args=NEEDED + " " + args.replace("@@M@@", str(marker)))
    r = build_for(tmp_path, fake_nginx(tmp_path, text))
    assert r.returncode != 0
    assert "refused: " in r.stdout and message in r.stdout, r.stdout
    assert "cannot build for this nginx" in r.stdout
    assert not marker.exists()
    assert not (tmp_path / "build" / "src").exists()   # nothing configured


@pytest.mark.parametrize("text, env, message", [
    (nginx_v("1.20.2"), {},
     "is nginx 1.20.2: these modules build against nginx 1.22, 1.24, "
     "1.26, 1.28, 1.30 and 1.31 only (scripts/versions)"),
    (nginx_v("1.27.4"), {}, "against nginx 1.22, 1.24, 1.26, 1.28, 1.30 "
     "and 1.31 only"),
    (nginx_v("1.26.2"), {},
     "only the sources of 1.22.1, 1.24.0, 1.26.3, 1.28.3, 1.30.4 and "
     "1.31.4 are known here; give the source tree of 1.26.2 with "
     "NGINX_SRC="),
    (nginx_v("1.22.0"), {},
     "only the sources of 1.22.1, 1.24.0"),
    (nginx_v("1.28.0"), {"NGINX_SRC": "@@SRC@@"},
     "holds nginx @@VERSION@@, but @@BIN@@ is 1.28.0: modules must be "
     "built against the same version"),
    (nginx_v(args="--with-threads"), {},
     "configured without --with-http_ssl_module (TLS)"),
    (nginx_v(args="--with-cc-opt=-O2"), {},
     "without --with-threads and --with-http_ssl_module"),
    ("nginx version: openresty/1.25.3.1\n", {},
     'no single "nginx version: nginx/X.Y.Z" line'),
    (nginx_v() + nginx_v(), {}, 'no single "nginx version'),
])
def test_build_for_refuses_unsupported(tmp_path, text, env, message):
    built = build_env()
    src = built["NGX_SRC"]
    version = (Path(src) / "src/core/nginx.h").read_text() \
        .split('NGINX_VERSION      "')[1].split('"')[0]
    env = {k: v.replace("@@SRC@@", src) for k, v in env.items()}
    path = fake_nginx(tmp_path, text)
    r = build_for(tmp_path, path, **env)
    assert r.returncode != 0
    assert message.replace("@@VERSION@@", version) \
        .replace("@@BIN@@", str(path)) in r.stdout, r.stdout
    assert not (tmp_path / "ran").exists()


@pytest.mark.no_sanitizer(reason="builds the modules once more, as the "
                          "normal run does; nothing of the sanitizer's")
def test_build_for_the_built_nginx(nginx, authorizer, collector, tmp_path):
    """The modules built from the test's own nginx's `nginx -V` and source
    load into it, install beside it and serve."""
    built = build_env()
    r = build_for(tmp_path, built["NGX_BIN"], NGINX_SRC=built["NGX_SRC"])
    assert r.returncode == 0, r.stdout[-4000:]
    assert "it loads them" in r.stdout

    prefix = tmp_path / "inst"
    r = run([INSTALL, "--for", built["NGX_BIN"]],
            {"BUILD_ROOT": str(tmp_path / "build"), "PREFIX": str(prefix)})
    assert r.returncode == 0, r.stdout
    [objs] = (tmp_path / "build").glob("for-*/objs")
    for name in ("gatekin.so", "tapwell.so"):
        assert digest(prefix / "modules" / name) == digest(objs / name), \
            name
    main, http = serving_config(prefix / "conf" / "modules-enabled" /
                                "*.conf")
    c = collector()
    n = nginx(prelude=False, main=main, http=http, A=authorizer.addr,
              C=c.addr)
    assert_authorized_and_mirrored(n, authorizer, c)


def test_install_for_needs_its_build(tmp_path):
    r = run([INSTALL, "--for", build_env()["NGX_BIN"]],
            {"BUILD_ROOT": str(tmp_path / "build")})
    assert r.returncode != 0
    assert "run scripts/build.sh --for" in r.stdout


# --- the load check of build.sh --for, on a machine without that nginx's
# users (a build container) ---------------------------------------------

def configure_nginx(tmp_path, *args):
    """An nginx binary built from the test's source with these configure
    arguments (in tmp_path/objs)."""
    src = build_env()["NGX_SRC"]
    configure = "./configure" if os.access(Path(src) / "configure", os.X_OK) \
        else "./auto/configure"
    objs = tmp_path / "objs"
    r = subprocess.run([configure, "--builddir=%s" % objs, *args], cwd=src,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       text=True, timeout=300)
    assert r.returncode == 0, r.stdout[-4000:]
    r = subprocess.run(["make", "-f", str(objs / "Makefile"),
                        "-j%d" % (os.cpu_count() or 2), "binary"], cwd=src,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       text=True, timeout=600)
    assert r.returncode == 0, r.stdout[-4000:]
    return objs / "nginx"


ABSENT_USER = "gk-no-such-user"


@pytest.mark.no_sanitizer(reason="builds an nginx and the modules once "
                          "more, as the normal run does")
def test_build_for_an_nginx_whose_user_does_not_exist(tmp_path):
    """nginx.org's packages say --user=nginx; in a build container there is
    no such user, and nginx -t as root looks it up unless the configuration
    names one.  The check is about the modules, not the host's users."""
    import pwd
    with pytest.raises(KeyError):
        pwd.getpwnam(ABSENT_USER)
    binary = configure_nginx(tmp_path, "--user=" + ABSENT_USER,
                             "--group=" + ABSENT_USER, "--with-compat",
                             "--with-threads", "--with-http_ssl_module",
                             "--with-pcre")
    r = build_for(tmp_path, binary, NGINX_SRC=build_env()["NGX_SRC"])
    assert r.returncode == 0, r.stdout[-4000:]
    assert "it loads them" in r.stdout
    assert "getpwnam" not in r.stdout


def source_version():
    return (Path(build_env()["NGX_SRC"]) / "src/core/nginx.h").read_text() \
        .split('NGINX_VERSION      "')[1].split('"')[0]


def checking_nginx(tmp_path, fails_on):
    """A fake nginx whose -V is a supported build of the test's source and
    whose -t fails on any configuration that holds fails_on ("": every
    configuration)."""
    path = fake_nginx(tmp_path, nginx_v(source_version()))
    path.write_text(
        '#!/bin/sh\n'
        '[ "$1" = -V ] && exec cat "%s" >&2\n'
        'conf=\n'
        'while [ $# -gt 0 ]; do [ "$1" = -c ] && conf=$2; shift; done\n'
        'if grep -q -e "%s" "$conf"; then\n'
        '    echo "nginx: [emerg] refused here" >&2; exit 1\n'
        'fi\n'
        'exit 0\n' % (tmp_path / "v.txt", fails_on or "."))
    return path


@pytest.mark.parametrize("fails_on, message", [
    ("load_module", "does not load the modules built for it"),
    ("", "fails this check without the modules too: the fault is this "
     "nginx's or this machine's, not the modules'"),
], ids=["modules", "nginx-itself"])
@pytest.mark.no_sanitizer(reason="builds the modules once more, as the "
                          "normal run does")
def test_build_for_says_who_failed_the_check(tmp_path, fails_on, message):
    built = build_env()
    r = build_for(tmp_path, checking_nginx(tmp_path, fails_on),
                  NGINX_SRC=built["NGX_SRC"])
    assert r.returncode != 0
    assert "nginx: [emerg] refused here" in r.stdout
    assert message in r.stdout, r.stdout[-4000:]
    if fails_on:
        assert "without the modules too" not in r.stdout
