"""The packages of scripts/package.sh, installed for real: Debian's own
nginx from apt with both module packages, serving a decision and a record
and starting again once they are gone; and the packages for nginx 1.30.4
(the project's build of it) installed with dpkg into a staging root, whose
dependencies dpkg enforces and whose links follow the admin.

They do not depend on the nginx under test: scripts/test.sh runs them with
its first version only.  They install system packages, so they run as
root only, each in one test (pytest-xdist runs tests side by side; apt
takes one at a time), and leave the machine as they found it: nginx is
purged again when the test installed it, and a /usr/sbin/policy-rc.d the
test wrote is removed."""

import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

import peers
from harness import Config, NginxProcess
from harness.nginx import HTTP_PATHS, TOP
from test_install import (assert_authorized_and_mirrored, serving_config)

PACKAGE = TOP / "scripts" / "package.sh"
BUILD = TOP / "scripts" / "build.sh"
# kept between runs, so that a second run rebuilds nothing; the suite's own
# build/current.env is not touched
PKG_BUILD = TOP / "build" / "package-test"
POLICY = Path("/usr/sbin/policy-rc.d")
DEBIAN_NGINX = Path("/usr/sbin/nginx")
NAMES = ("gatekin", "tapwell")
ENABLED = ("50-mod-http-gatekin.conf", "60-mod-http-tapwell.conf")
SETTINGS = ("NGINX_SRC", "NGINX_VERSION", "BUILD_CC_OPT", "BUILD_LD_OPT",
            "DESTDIR", "PREFIX", "MODULES_DIR", "CONF_DIR", "NGX_BIN",
            "NGX_GATEKIN", "NGX_TAPWELL", "NGX_OBJS", "NGX_SRC")

pytestmark = [
    pytest.mark.no_sanitizer(reason="packages the modules as nginx's own "
                             "build makes them; nothing of the sanitizer's"),
    pytest.mark.skipif(os.geteuid() != 0, reason="installs packages: root "
                       "only"),
    # whichever nginx the suite tests, these test the same packages
    pytest.mark.skipif(os.environ.get("EXT_TESTS_ONCE") == "0",
                       reason="run with the first nginx version of "
                       "scripts/test.sh only"),
]


def run(command, timeout=300, check=True, cwd=None, **env):
    full = {k: v for k, v in os.environ.items() if k not in SETTINGS}
    full.update(DEBIAN_FRONTEND="noninteractive", BUILD_ROOT=str(PKG_BUILD))
    full.update(env)
    r = subprocess.run([str(c) for c in command], env=full,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       text=True, timeout=timeout, cwd=cwd)
    if check:
        assert r.returncode == 0, "%s:\n%s" % (command, r.stdout[-6000:])
    return r


def installed(package) -> bool:
    r = run(["dpkg-query", "-W", "-f=${Status}", package], check=False)
    return r.returncode == 0 and "install ok installed" in r.stdout


def field(deb, name) -> str:
    return run(["dpkg-deb", "-f", deb, name]).stdout.strip()


def built_debs(out, nginx_version):
    debs = [next(out.glob("libnginx-mod-http-%s_*+nginx%s-1_*.deb"
                          % (name, nginx_version))) for name in NAMES]
    return dict(zip(NAMES, debs))


def project_version():
    return (TOP / "VERSION").read_text().strip()


def check_contents(deb, name, nginx_version):
    """The file list and metadata every package of ours has."""
    files = run(["dpkg-deb", "-c", deb]).stdout
    paths = sorted(line.split()[-1] for line in files.splitlines()
                   if not line.startswith("d"))
    assert paths == ["./usr/lib/nginx/modules/%s.so" % name,
                     "./usr/share/nginx/modules-available/mod-http-%s.conf"
                     % name]
    assert all(" root/root " in line for line in files.splitlines())
    assert field(deb, "Package") == "libnginx-mod-http-" + name
    assert field(deb, "Version") == "%s+nginx%s-1" % (project_version(),
                                                      nginx_version)
    # stripped: no symbol table left beside the dynamic one
    extracted = Path(str(deb) + ".x")
    shutil.rmtree(extracted, ignore_errors=True)
    run(["dpkg-deb", "-x", deb, extracted])
    so = extracted / "usr/lib/nginx/modules" / (name + ".so")
    sections = run(["readelf", "-S", "-W", so]).stdout
    assert ".symtab" not in sections and ".debug_info" not in sections
    snippet = extracted / ("usr/share/nginx/modules-available/"
                           "mod-http-%s.conf" % name)
    # delivery runs on the event loop: no thread_pool lines any more
    assert snippet.read_text() == \
        "load_module /usr/lib/nginx/modules/%s.so;\n" % name
    shutil.rmtree(extracted)
    return field(deb, "Depends")


def our_links(enabled):
    if not enabled.is_dir():
        return []
    return sorted(p.name for p in enabled.iterdir()
                  if re.fullmatch(r"\d+-mod-http-(gatekin|tapwell)\.conf.*",
                                  p.name))


class InstalledConfig(Config):
    """A test configuration run by an nginx other than the build's."""

    def __init__(self, binary, directory, **options):
        super().__init__(directory, **options)
        self.binary = binary

    def command(self, *extra):
        return [str(self.binary), *extra, "-p", str(self.dir) + "/",
                "-c", str(self.dir / "nginx.conf"),
                "-e", str(self.dir / "error.log")]


@pytest.fixture
def installed_nginx(request, tmp_path):
    """Like the nginx fixture, for a given binary; its error.log is checked
    the same way at teardown."""
    procs = request.node.nginx_processes = []

    def start(binary, http="", main="", **placeholders):
        conf = InstalledConfig(binary, tmp_path / ("nginx%d" % len(procs)),
                               http=http, main=main, prelude=False,
                               **placeholders)
        proc = NginxProcess(conf)
        proc.reported = proc.sanitizer_reported = 0
        procs.append(proc)
        return proc.start()

    yield start
    for proc in procs:
        proc.stop()


PLAIN_HTTP = HTTP_PATHS + """
    server {
        listen 127.0.0.1:@@PORT@@;
        location / { return 200 "plain\\n"; }
    }
"""


def plain_main(include):
    return """
        include %s;
        user root;
        daemon off;
        pid @@DIR@@/nginx.pid;
        error_log @@DIR@@/error.log info;
        events { worker_connections 64; }
    """ % include


# --- Debian's nginx, from apt ---------------------------------------------

def new_packages(*names):
    """The packages `apt-get install` of names would add (not upgrade)."""
    r = run(["apt-get", "install", "-s", "-q", "--no-install-recommends",
             *names], timeout=120, check=False)
    if r.returncode != 0:
        run(["apt-get", "update", "-q"], timeout=300)
        r = run(["apt-get", "install", "-s", "-q",
                 "--no-install-recommends", *names], timeout=120)
    return [m[1] for m in re.finditer(r"^Inst (\S+) (?!\[)", r.stdout,
                                      re.M)]


@pytest.fixture
def debian_nginx():
    """Debian's nginx installed from apt, its service start held back as in
    a container; whatever this installed is purged again afterwards."""
    wrote_policy = not POLICY.exists()
    added = [] if installed("nginx") else new_packages("nginx")
    try:
        if wrote_policy:
            POLICY.write_text("#!/bin/sh\n# no service starts while the "
                              "package test installs nginx\nexit 101\n")
            POLICY.chmod(0o755)
        if added:
            run(["apt-get", "install", "-y", "-q",
                 "--no-install-recommends", *added], timeout=300)
        yield DEBIAN_NGINX
    finally:
        mods = [p for p in ("libnginx-mod-http-tapwell",
                            "libnginx-mod-http-gatekin") if installed(p)]
        if mods:
            run(["apt-get", "purge", "-y", "-q", *mods], timeout=300)
        if added:
            run(["apt-get", "purge", "-y", "-q", *added], timeout=300)
        if wrote_policy:
            POLICY.unlink()


def test_debian_nginx_with_the_packages(debian_nginx, installed_nginx,
                                        authorizer, collector, tmp_path):
    enabled = Path("/etc/nginx/modules-enabled")
    version = run([debian_nginx, "-v"]).stdout.split("nginx/")[1].split()[0]
    # package.sh fetches nothing the suite's build already has
    cache = PKG_BUILD / "cache"
    cache.mkdir(parents=True, exist_ok=True)
    for tarball in (TOP / "build" / "cache").glob("*.tar.gz"):
        if not (cache / tarball.name).exists():
            shutil.copy(tarball, cache / tarball.name)
    out = tmp_path / "debs"
    r = run([PACKAGE, "--for", debian_nginx, "--out", out], timeout=900)
    assert "it loads them" in r.stdout

    debs = built_debs(out, version)
    abi = [p.strip() for p in run(["dpkg-query", "-W", "-f=${Provides}",
                                   "nginx"]).stdout.split(",")
           if p.strip().startswith("nginx-abi-")]
    assert len(abi) == 1
    for name, deb in debs.items():
        depends = [d.strip() for d in
                   check_contents(deb, name, version).split(",")]
        assert abi[0] in depends, depends
    assert "libnginx-mod-http-gatekin (= %s)" \
        % field(debs["gatekin"], "Version") in field(debs["tapwell"],
                                                     "Depends")

    r = run(["apt-get", "install", "-y", "-q",
             *["./" + d.name for d in debs.values()]], timeout=300, cwd=out)
    # the reload goes through the trigger Debian's nginx takes
    assert "Processing triggers for nginx" in r.stdout
    assert our_links(enabled) == list(ENABLED)
    for link, name in zip(ENABLED, NAMES):
        assert os.readlink(enabled / link) == \
            "/usr/share/nginx/modules-available/mod-http-%s.conf" % name

    main, http = serving_config(enabled / "*.conf")
    c = collector()
    n = installed_nginx(debian_nginx, main=main, http=http,
                        A=authorizer.addr, C=c.addr)
    assert_authorized_and_mirrored(n, authorizer, c)
    n.stop()

    # removed (tapwell goes with gatekin): nothing of ours is included any
    # more, and the same nginx starts on the same include line
    r = run(["apt-get", "remove", "-y", "-q", "libnginx-mod-http-gatekin"],
            timeout=300)
    assert "Removing libnginx-mod-http-tapwell" in r.stdout
    assert not installed("libnginx-mod-http-tapwell")
    assert not list(enabled.glob("*mod-http-gatekin.conf")) \
        and not list(enabled.glob("*mod-http-tapwell.conf"))
    n = installed_nginx(debian_nginx, main=plain_main(enabled / "*.conf"),
                        http=PLAIN_HTTP)
    assert n.request("GET", "/").body == b"plain\n"
    n.stop()
    # purged: not even the links' .removed marks are left
    run(["apt-get", "purge", "-y", "-q", "libnginx-mod-http-gatekin",
         "libnginx-mod-http-tapwell"], timeout=300)
    assert our_links(enabled) == []


# --- nginx 1.30.4 of the project's build, into a staging root ------------

STAGED = "1.30.4"


def stub_deb(directory, package, version):
    """An empty package that stands for one the staging root lacks."""
    root = directory / ("%s-%s" % (package, version))
    (root / "DEBIAN").mkdir(parents=True)
    (root / "DEBIAN" / "control").write_text(
        "Package: %s\nVersion: %s\nArchitecture: all\nMaintainer: the "
        "tests <root@localhost>\nDescription: stands for %s\n stub\n"
        % (package, version, package))
    deb = directory / ("%s_%s_all.deb" % (package, version))
    run(["dpkg-deb", "--root-owner-group", "--build", root, deb])
    return deb


def staged_dpkg(stage, *args, check=True):
    """dpkg on the staging root's own database; the maintainer scripts run
    outside a chroot with DPKG_ROOT set, as for any dpkg --root."""
    return run(["dpkg", "--root=%s" % stage, "--force-script-chrootless",
                "--log=/dev/null", *args], check=check, timeout=120)


def test_staged_packages_for_nginx_1_30(installed_nginx, authorizer,
                                        collector, tmp_path):
    shared = run([TOP / "scripts" / "shared-nginx-dir.sh"]).stdout.strip()
    if not (Path(shared) / ("nginx-%s.tar.gz" % STAGED)).exists():
        pytest.skip("%s/nginx-%s.tar.gz is missing" % (shared, STAGED))
    run([BUILD], timeout=900, NGINX_VERSION=STAGED)
    binary = PKG_BUILD / ("nginx-%s" % STAGED) / "objs" / "nginx"
    out = tmp_path / "debs"
    r = run([PACKAGE, "--for", binary, "--out", out], timeout=900)
    assert "no package owns" in r.stdout
    debs = built_debs(out, STAGED)
    for name, deb in debs.items():
        depends = check_contents(deb, name, STAGED)
        # any package build of this nginx release, and no other
        assert depends.startswith("nginx (>= %s), nginx (<< %s.0~), libc6"
                                  % (STAGED, STAGED)), depends

    stage = tmp_path / "stage"
    for d in ("updates", "info", "triggers"):
        (stage / "var/lib/dpkg" / d).mkdir(parents=True)
    (stage / "var/lib/dpkg/status").touch()
    libc = run(["dpkg-query", "-W", "-f=${Version}",
                "libc6:" + run(["dpkg", "--print-architecture"])
                .stdout.strip()]).stdout
    stubs = tmp_path / "stubs"
    staged_dpkg(stage, "-i", stub_deb(stubs, "libc6", libc))

    # tapwell alone, or for another nginx release, is left unconfigured
    staged_dpkg(stage, "-i", stub_deb(stubs, "nginx", "1.30.5-1"))
    r = staged_dpkg(stage, "-i", debs["gatekin"], debs["tapwell"],
                    check=False)
    assert r.returncode != 0
    assert "depends on nginx (<< %s.0~)" % STAGED in r.stdout
    staged_dpkg(stage, "--purge", "libnginx-mod-http-tapwell",
                "libnginx-mod-http-gatekin")
    staged_dpkg(stage, "-i", stub_deb(stubs, "nginx", STAGED + "-1~stage"))
    r = staged_dpkg(stage, "-i", debs["tapwell"], check=False)
    assert r.returncode != 0
    assert "depends on libnginx-mod-http-gatekin (= %s)" \
        % field(debs["gatekin"], "Version") in r.stdout
    staged_dpkg(stage, "--purge", "libnginx-mod-http-tapwell")

    staged_dpkg(stage, "-i", debs["gatekin"], debs["tapwell"])
    enabled = stage / "etc/nginx/modules-enabled"
    assert our_links(enabled) == list(ENABLED)
    # the modules as installed serve with that nginx
    modules = stage / "usr/lib/nginx/modules"
    loads = "".join("load_module %s/%s.so;\n" % (modules, name)
                    for name in NAMES)
    # the snippets name /usr/lib/nginx/modules, which is the stage's here:
    # the same modules by their staged paths, and an include of nothing
    main, http = serving_config(stage / "nothing-*.conf")
    c = collector()
    n = installed_nginx(binary, main=loads + main, http=http,
                        A=authorizer.addr, C=c.addr)
    assert_authorized_and_mirrored(n, authorizer, c)
    n.stop()

    # an upgrade keeps the links as the admin left them; a reinstall after
    # a remove makes them again
    (enabled / ENABLED[1]).unlink()
    staged_dpkg(stage, "-i", debs["tapwell"])
    assert our_links(enabled) == [ENABLED[0]]
    staged_dpkg(stage, "-r", "libnginx-mod-http-tapwell")
    staged_dpkg(stage, "-i", debs["tapwell"])
    assert our_links(enabled) == [ENABLED[0]]
    staged_dpkg(stage, "-r", "libnginx-mod-http-tapwell",
                "libnginx-mod-http-gatekin")
    assert our_links(enabled) == [ENABLED[0] + ".removed"]
    staged_dpkg(stage, "-i", debs["gatekin"], debs["tapwell"])
    assert our_links(enabled) == [ENABLED[0]]
    staged_dpkg(stage, "--purge", "libnginx-mod-http-tapwell",
                "libnginx-mod-http-gatekin")
    assert our_links(enabled) == []
    assert not modules.exists() or not list(modules.iterdir())
