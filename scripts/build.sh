#!/usr/bin/env bash
# Builds nginx with thread pools, TLS, HTTP/2, PCRE and auth_request (which
# the benchmark compares against), plus the gatekin and tapwell dynamic
# modules.
#
#   scripts/build.sh                       nginx 1.26.3 from the Debian archive
#   NGINX_VERSION=1.28.3 scripts/build.sh  another version of scripts/versions
#                                          (from the archive or ../shared/nginx/)
#   NGINX_SRC=/path scripts/build.sh       any other nginx source tree
#   scripts/build.sh --for /usr/sbin/nginx only the two modules, for that
#                                          installed nginx (of a series of
#                                          scripts/versions)
#
# With --for, the version and configure arguments come from that nginx's
# `nginx -V` (split and checked by scripts/nginx_configure_args.py, never
# evaluated), the source is the matching known version or NGINX_SRC, and
# only `make modules` runs, into build/for-HASH/; that nginx then checks
# that it loads them (`nginx -t`).  scripts/install.sh --for puts them where
# it looks.  Otherwise the built nginx is installed into its own prefix
# (build/nginx-VERSION/prefix: sbin/, conf/, logs/, modules/ and the load
# snippets of scripts/install.sh), so that `load_module modules/gatekin.so;`
# works with it.
#
# BUILD_CC_OPT and BUILD_LD_OPT, when set, are added to the compiler and
# linker flags of nginx and both modules (scripts/sanitize.sh builds with
# them into its own BUILD_ROOT).
#
# The result is described by build/current.env (paths of the binary and the
# two modules), and by build/nginx-VERSION/current.env for that version.  A
# second run rebuilds only what changed.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build_root=${BUILD_ROOT:-$top/build}
# shellcheck source=versions.sh
. "$top/scripts/versions.sh"

for_bin=
case ${1:-} in
    --for)
        [ $# -eq 2 ] || { echo "usage: $0 [--for /path/to/nginx]" >&2; exit 2; }
        for_bin=$2
        ;;
    "") ;;
    *)
        echo "usage: $0 [--for /path/to/nginx]" >&2
        exit 2
        ;;
esac

nginx_version=${NGINX_VERSION:-1.26.3}
for_args=()

if [ -n "$for_bin" ]; then
    if [ ! -x "$for_bin" ] || [ -d "$for_bin" ]; then
        echo "--for $for_bin: not an executable file" >&2
        exit 1
    fi
    for_bin=$(realpath "$for_bin")
    fields=$(mktemp)
    trap 'rm -f "$fields"' EXIT
    if ! timeout 10 "$for_bin" -V 2>&1 \
            | "$top/scripts/nginx_configure_args.py" > "$fields"; then
        echo "--for $for_bin: cannot build for this nginx" >&2
        exit 1
    fi
    mapfile -d '' -t for_args < "$fields"
    if [ -n "${BUILD_CC_OPT:-}${BUILD_LD_OPT:-}" ]; then
        echo "note: BUILD_CC_OPT and BUILD_LD_OPT are not used with --for:" \
             "the flags are that nginx's" >&2
    fi
    nginx_version=${for_args[0]}
    for_args=("${for_args[@]:1}")
    if ! known_series_of "$nginx_version"; then
        echo "$for_bin is nginx $nginx_version: these modules build" \
             "against nginx $(known_series) only" \
             "(scripts/versions)" >&2
        exit 1
    fi
    if [ -z "${NGINX_SRC:-}" ] && ! version_row "$nginx_version"; then
        echo "$for_bin is nginx $nginx_version: only the sources of" \
             "$(known_versions_text) are known here; give the source" \
             "tree of $nginx_version with NGINX_SRC=" >&2
        exit 1
    fi
fi

if ! version_row "$nginx_version"; then
    # a source tree of another version needs no tarball
    if [ -z "$for_bin" ] || [ -z "${NGINX_SRC:-}" ]; then
        echo "NGINX_VERSION=$nginx_version: known versions are" \
             "$(known_versions_text) (scripts/versions; or give a source" \
             "tree with NGINX_SRC=)" >&2
        exit 1
    fi
fi

"$top/scripts/deps.sh"

# Debian mirrors named by this machine's apt sources, the main archive first.
apt_mirrors() {
    local f
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -r "$f" ] || continue
        awk '$1 == "deb" || $1 == "deb-src" {
                 i = 2
                 if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
                 print $i
             }' "$f"
    done
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -r "$f" ] || continue
        awk 'BEGIN { RS = ""; FS = "\n" }
             {
                 uris = ""; enabled = 1
                 for (i = 1; i <= NF; i++) {
                     if ($i ~ /^URIs:/) { sub(/^URIs:[ \t]*/, "", $i); uris = $i }
                     if ($i ~ /^Enabled:[ \t]*no/) enabled = 0
                 }
                 if (enabled && uris != "") {
                     n = split(uris, u, /[ \t]+/)
                     for (j = 1; j <= n; j++) print u[j]
                 }
             }' "$f"
    done
}

fetch_tarball() {
    local cache=$build_root/cache dest mirror url tmp
    dest=$cache/$tarball
    mkdir -p "$cache"

    if [ -f "$dest" ] \
            && echo "$tarball_sha256  $dest" | sha256sum -c --status; then
        return 0
    fi

    tmp=$dest.part
    for mirror in $(apt_mirrors | grep -v -- '-security' | awk '!seen[$0]++') \
                  $(apt_mirrors | grep -- '-security' | awk '!seen[$0]++'); do
        case $mirror in
            http://*|https://*) ;;
            *) continue ;;
        esac
        url=${mirror%/}/pool/main/n/nginx/$tarball
        echo "fetching $url"
        if curl -fsSL --retry 3 --connect-timeout 20 -o "$tmp" "$url"; then
            if echo "$tarball_sha256  $tmp" | sha256sum -c --status; then
                mv "$tmp" "$dest"
                return 0
            fi
            echo "SHA-256 mismatch for $url; refusing to use it" >&2
        fi
        rm -f "$tmp"
    done

    echo "could not obtain $tarball with SHA-256 $tarball_sha256" \
         "from the mirrors in the apt sources" >&2
    exit 1
}

# the shared copy of a tarball, used in place once its SHA-256 matches
shared_tarball() {
    local path
    path=$("$top/scripts/shared-nginx-dir.sh")/$tarball
    if [ ! -f "$path" ]; then
        echo "$path is missing: nginx $nginx_version is not available" >&2
        exit 1
    fi
    if ! echo "$tarball_sha256  $path" | sha256sum -c --status; then
        echo "SHA-256 mismatch for $path (want $tarball_sha256);" \
             "refusing to use it" >&2
        exit 1
    fi
    archive=$path
}

if [ -n "${NGINX_SRC:-}" ]; then
    src=$(cd "$NGINX_SRC" && pwd)
    tag=custom-$(printf '%s' "$src" | sha256sum | cut -c1-12)
else
    case $tarball_source in
        archive)
            fetch_tarball
            archive=$build_root/cache/$tarball
            ;;
        shared)
            shared_tarball
            ;;
        *)
            echo "scripts/versions: nginx $nginx_version comes from" \
                 "\"$tarball_source\", neither archive nor shared" >&2
            exit 1
            ;;
    esac
    src=$build_root/src/nginx-$nginx_version
    if [ ! -f "$src/.unpacked" ]; then
        rm -rf "$src"
        mkdir -p "$build_root/src"
        tar -xzf "$archive" -C "$build_root/src"
        touch "$src/.unpacked"
    fi
    tag=nginx-$nginx_version
fi

if [ -n "$for_bin" ]; then
    src_version=$(sed -n 's/^#define NGINX_VERSION *"\(.*\)"$/\1/p' \
                      "$src/src/core/nginx.h" 2>/dev/null || true)
    if [ "$src_version" != "$nginx_version" ]; then
        echo "$src holds nginx ${src_version:-of no known version}," \
             "but $for_bin is $nginx_version: modules must be built" \
             "against the same version" >&2
        exit 1
    fi
    tag=for-$(printf '%s' "$for_bin" | sha256sum | cut -c1-12)
fi

if [ -x "$src/configure" ]; then
    configure=./configure
elif [ -x "$src/auto/configure" ]; then
    configure=./auto/configure
else
    echo "$src does not look like an nginx source tree" >&2
    exit 1
fi

out=$build_root/$tag
objs=$out/objs
mkdir -p "$out"

if [ -n "$for_bin" ]; then
    # that nginx's own arguments, so that the modules' signature is its own
    configure_args=(
        "${for_args[@]}"
        --builddir="$objs"
        --add-dynamic-module="$top/modules/gatekin"
        --add-dynamic-module="$top/modules/tapwell"
    )
else
    configure_args=(
        --prefix="$out/prefix"
        --builddir="$objs"
        --with-compat
        --with-threads
        --with-http_ssl_module
        --with-http_v2_module
        --with-http_auth_request_module
        --with-pcre
        --with-pcre-jit
        --add-dynamic-module="$top/modules/gatekin"
        --add-dynamic-module="$top/modules/tapwell"
    )
    if [ -n "${BUILD_CC_OPT:-}" ]; then
        configure_args+=(--with-cc-opt="$BUILD_CC_OPT")
    fi
    if [ -n "${BUILD_LD_OPT:-}" ]; then
        configure_args+=(--with-ld-opt="$BUILD_LD_OPT")
    fi
fi

# Reconfigure when the arguments or a module's build description change.
stamp=$(printf '%s\n' "${configure_args[@]}" \
        | cat - "$top/modules/gatekin/config" "$top/modules/tapwell/config" \
              "$top/modules/common/config.common" \
        | sha256sum | cut -d' ' -f1)

if [ ! -f "$objs/Makefile" ] || [ "$(cat "$out/configure.stamp" 2>/dev/null)" != "$stamp" ]; then
    (cd "$src" && $configure "${configure_args[@]}")
    echo "$stamp" > "$out/configure.stamp"
fi

jobs=$(nproc 2>/dev/null || echo 2)

if [ -n "$for_bin" ]; then
    make -C "$src" -f "$objs/Makefile" -j"$jobs" modules

    # That nginx itself says whether it takes them.  As root, nginx -t
    # looks up the user of its --user unless the configuration names one,
    # and a build container has no "nginx" user: the check names the
    # current user, which the machine has by definition.
    check=$out/check
    mkdir -p "$check"
    user_line=
    if [ "$(id -u)" -eq 0 ]; then
        user_name=$(id -un 2>/dev/null || true)
        group_name=$(id -gn 2>/dev/null || true)
        case $user_name$group_name in
            *[!A-Za-z0-9_.-]*) ;;
            ?*) [ -n "$user_name" ] && [ -n "$group_name" ] \
                    && user_line="user $user_name $group_name;" ;;
        esac
    fi
    # $1: the load_module lines, or none
    check_conf() {
        cat > "$check/nginx.conf" <<EOF
$1
$user_line
pid $check/nginx.pid;
error_log $check/error.log;
events { }
EOF
    }
    check_conf "load_module $objs/gatekin.so;
load_module $objs/tapwell.so;"
    if ! timeout 30 "$for_bin" -t -q -p "$check/" -c "$check/nginx.conf" \
            -e "$check/error.log"; then
        # the same check without the modules tells whose fault it is
        check_conf ""
        if timeout 30 "$for_bin" -t -q -p "$check/" \
                -c "$check/nginx.conf" -e "$check/error.log" \
                >/dev/null 2>&1; then
            echo "$for_bin does not load the modules built for it" \
                 "(see above)" >&2
        else
            echo "$for_bin fails this check without the modules too:" \
                 "the fault is this nginx's or this machine's, not the" \
                 "modules' (see above; $check/nginx.conf is the" \
                 "configuration without them)" >&2
        fi
        exit 1
    fi

    cat > "$out/current.env" <<EOF
NGX_SRC=$src
NGX_OBJS=$objs
NGX_BIN=$for_bin
NGX_GATEKIN=$objs/gatekin.so
NGX_TAPWELL=$objs/tapwell.so
EOF
    echo "built $objs/gatekin.so and $objs/tapwell.so for $for_bin" \
         "(nginx $nginx_version); it loads them."
    echo "install them with: scripts/install.sh --for $for_bin"
    exit 0
fi

make -C "$src" -f "$objs/Makefile" -j"$jobs" binary modules
# the prefix becomes a working installation of this nginx and the modules;
# nginx's install keeps each replaced module as .old, which nobody needs here
make -C "$src" -f "$objs/Makefile" install >/dev/null
rm -f "$out/prefix/modules/"*.so.old

cat > "$out/current.env" <<EOF
NGX_SRC=$src
NGX_OBJS=$objs
NGX_BIN=$objs/nginx
NGX_GATEKIN=$objs/gatekin.so
NGX_TAPWELL=$objs/tapwell.so
EOF
cp "$out/current.env" "$build_root/current.env"

# the load snippets, next to the modules nginx's install put in place
BUILD_ROOT=$build_root "$top/scripts/install.sh" >/dev/null

echo "built $objs/nginx with $objs/gatekin.so and $objs/tapwell.so"
