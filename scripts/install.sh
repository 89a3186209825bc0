#!/usr/bin/env bash
# Installs gatekin.so and tapwell.so where an nginx looks for them, with
# load snippets in Debian's layout:
#
#   MODULES/gatekin.so, MODULES/tapwell.so
#   PREFIX/modules-available/mod-http-gatekin.conf   load_module MODULES/gatekin.so;
#   PREFIX/modules-available/mod-http-tapwell.conf   load_module MODULES/tapwell.so;
#   CONF/modules-enabled/50-mod-http-gatekin.conf -> ../.../mod-http-gatekin.conf
#   CONF/modules-enabled/60-mod-http-tapwell.conf -> ../.../mod-http-tapwell.conf
#
# so that `include CONF/modules-enabled/*.conf;` in nginx.conf loads gatekin
# first.  PREFIX, MODULES and CONF (the directory of nginx.conf) are that
# nginx's own (`nginx -V`: --prefix, --modules-path, --conf-path, or nginx's
# defaults under the prefix).
#
#   scripts/install.sh                     the modules of scripts/build.sh,
#                                          into the prefix of the nginx it
#                                          built (build.sh runs this)
#   scripts/install.sh --for /usr/sbin/nginx
#                                          the modules scripts/build.sh --for
#                                          built for that nginx, into its paths
#   PREFIX=/opt/nginx scripts/install.sh   under another prefix, in nginx's
#                                          default layout (PREFIX/modules,
#                                          PREFIX/conf/modules-enabled)
#   MODULES_DIR=... CONF_DIR=...           either directory alone
#   DESTDIR=/tmp/stage scripts/install.sh  everything under a staging root;
#                                          the snippets name the final paths
#
# Files are replaced by renaming, so that a running nginx keeps the module
# it mapped.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build_root=${BUILD_ROOT:-$top/build}

usage() {
    echo "usage: [DESTDIR=dir] [PREFIX=dir] $0 [--for /path/to/nginx]" >&2
    exit 2
}

env_file=$build_root/current.env
case ${1:-} in
    --for)
        [ $# -eq 2 ] || usage
        if [ ! -x "$2" ] || [ -d "$2" ]; then
            echo "--for $2: not an executable file" >&2
            exit 1
        fi
        for_bin=$(realpath "$2")
        env_file=$build_root/for-$(printf '%s' "$for_bin" | sha256sum \
                                   | cut -c1-12)/current.env
        if [ ! -f "$env_file" ]; then
            echo "no modules built for $for_bin:" \
                 "run scripts/build.sh --for $for_bin first" >&2
            exit 1
        fi
        ;;
    "") ;;
    *) usage ;;
esac

if [ ! -f "$env_file" ]; then
    echo "$env_file is missing: run scripts/build.sh first" >&2
    exit 1
fi

# read, not sourced: KEY=VALUE lines as build.sh writes them
NGX_BIN=''
NGX_GATEKIN=''
NGX_TAPWELL=''
while IFS='=' read -r key value; do
    case $key in
        NGX_BIN) NGX_BIN=$value ;;
        NGX_GATEKIN) NGX_GATEKIN=$value ;;
        NGX_TAPWELL) NGX_TAPWELL=$value ;;
    esac
done < "$env_file"

for f in "$NGX_BIN" "$NGX_GATEKIN" "$NGX_TAPWELL"; do
    if [ ! -f "$f" ]; then
        echo "${f:-a path} named in $env_file is missing:" \
             "run scripts/build.sh again" >&2
        exit 1
    fi
done

# that nginx's paths, from its configure arguments
fields=$(mktemp)
notes=$(mktemp)
snippet=$(mktemp)
trap 'rm -f "$fields" "$notes" "$snippet"' EXIT
if ! timeout 10 "$NGX_BIN" -V 2>&1 \
        | "$top/scripts/nginx_configure_args.py" > "$fields" 2> "$notes"; then
    cat "$notes" >&2
    echo "cannot read the paths of $NGX_BIN" >&2
    exit 1
fi
mapfile -d '' -t args < "$fields"

ngx_prefix=/usr/local/nginx
ngx_modules=modules
ngx_conf=conf/nginx.conf
for a in "${args[@]:1}"; do
    case $a in
        --prefix=?*) ngx_prefix=$a ;;
        --modules-path=?*) ngx_modules=$a ;;
        --conf-path=?*) ngx_conf=$a ;;
    esac
done
ngx_prefix=${ngx_prefix#--prefix=}
ngx_modules=${ngx_modules#--modules-path=}
ngx_conf=${ngx_conf#--conf-path=}

# relative paths are relative to the prefix, as for nginx itself
under_prefix() {
    case $2 in
        /*) printf '%s' "$2" ;;
        *) printf '%s/%s' "${1%/}" "$2" ;;
    esac
}

if [ -n "${PREFIX:-}" ]; then
    prefix=$PREFIX
    modules=$prefix/modules
    conf=$prefix/conf
else
    prefix=$ngx_prefix
    modules=$(under_prefix "$prefix" "$ngx_modules")
    conf=$(dirname "$(under_prefix "$prefix" "$ngx_conf")")
fi
modules=${MODULES_DIR:-$modules}
conf=${CONF_DIR:-$conf}

for d in "$prefix" "$modules" "$conf"; do
    case $d in
        /*) ;;
        *) echo "$d: install paths must be absolute" >&2; exit 1 ;;
    esac
    case $d in
        *[!A-Za-z0-9_./+@%~-]*)
            # it goes into a load_module line of nginx.conf
            echo "$d: install paths are limited to letters, digits" \
                 "and _ . / + @ % ~ -" >&2
            exit 1
            ;;
    esac
done
prefix=$(realpath -m "$prefix")
modules=$(realpath -m "$modules")
conf=$(realpath -m "$conf")
available=$prefix/modules-available
enabled=$conf/modules-enabled
dest=${DESTDIR:-}
dest=${dest%/}

mkdir -p "$dest$modules" "$dest$available" "$dest$enabled"

# copies $1 to $2 (a path under DESTDIR) by a rename
put() {
    local tmp
    tmp=$(mktemp "$(dirname "$2")/.install.XXXXXX")
    cat "$1" > "$tmp"
    chmod "$3" "$tmp"
    mv -f "$tmp" "$2"
}

# gatekin holds the state both share, so it loads first
for entry in 50:gatekin:"$NGX_GATEKIN" 60:tapwell:"$NGX_TAPWELL"; do
    order=${entry%%:*}
    rest=${entry#*:}
    name=${rest%%:*}
    built=${rest#*:}

    put "$built" "$dest$modules/$name.so" 0644
    printf 'load_module %s/%s.so;\n' "$modules" "$name" > "$snippet"
    put "$snippet" "$dest$available/mod-http-$name.conf" 0644
    link=$dest$enabled/$order-mod-http-$name.conf
    ln -sfn "$(realpath -m --relative-to="$enabled" \
                   "$available/mod-http-$name.conf")" "$link"
    echo "installed $dest$modules/$name.so," \
         "$dest$available/mod-http-$name.conf and $link"
done

echo "add to the main context of nginx.conf:"
echo "    include $enabled/*.conf;"
