#!/usr/bin/env bash
# Builds the packages of the two modules for one installed nginx:
#
#   scripts/package.sh --for /usr/sbin/nginx [--format deb] [--out DIR]
#
# scripts/build.sh --for builds the modules from that nginx's `nginx -V`
# and has it check that it loads them; they are then stripped and packed
# in the layout of Debian's own module packages (libnginx-mod-*):
#
#   /usr/lib/nginx/modules/NAME.so
#   /usr/share/nginx/modules-available/mod-http-NAME.conf  (load_module ...)
#   /etc/nginx/modules-enabled/50-mod-http-gatekin.conf,
#                             60-mod-http-tapwell.conf     (made by postinst)
#
# The links are made on a first install (and on a reinstall after a
# remove), kept as the admin left them on an upgrade, moved aside to
# NAME.removed on remove and deleted on purge, as dh_nginx's scripts do; a
# change activates the nginx-reload trigger that Debian's nginx reloads on.
#
# The dependency on nginx comes from the package that owns the target
# binary: the nginx-abi-* it provides (Debian's nginx), else that package's
# exact version (nginx.org's), else, for an nginx no package owns (a staged
# build), any package build of the same nginx release.  tapwell depends on
# gatekin of the same version.  The packages are versioned
# PROJECT+nginxNGINX-1, PROJECT from the file VERSION.
#
# Everything that differs between package formats is in the table FORMATS
# below; a format is a row of it plus the function that packs it
# (pack_deb).  Output: build/packages/ (or --out), one file per module.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build_root=${BUILD_ROOT:-$top/build}

usage() {
    echo "usage: $0 --for /path/to/nginx [--format deb] [--out DIR]" >&2
    exit 2
}

# --- the layout of each package format ------------------------------------
#
# One row per format, fields separated by "|":
#   modules   where the .so files go
#   snippets  where the load_module snippets go
#   enabled   the directory of the links that nginx.conf includes, made by
#             the maintainer scripts ("-": the snippets are included
#             directly)
#   name      the package name (@M@ the module)
#   version   the package version (@V@ the project, @N@ nginx's version)
#   abi       dependency on an nginx that provides an ABI (@A@ the ABI)
#   exact     dependency on an nginx package's exact version (@P@ package,
#             @PV@ its version)
#   release   dependency on any package of nginx release @N@
#   sibling   tapwell's dependency on gatekin (@G@ its name, @GV@ version)
#   tools     the packages the packing function needs
#
# RHEL's and nginx.org's RPM layout would be one more row (see README,
# "RPM packages"), with a pack_rpm beside pack_deb:
#   rpm|/usr/lib64/nginx/modules|/usr/share/nginx/modules|-|nginx-mod-http-@M@|@V@-1.nginx@N@|nginx(abi) = @A@|@P@ = @PV@|nginx = @N@|@G@ = @GV@|rpm
FORMATS='
deb|/usr/lib/nginx/modules|/usr/share/nginx/modules-available|/etc/nginx/modules-enabled|libnginx-mod-http-@M@|@V@+nginx@N@-1|@A@|@P@ (= @PV@)|nginx (>= @N@), nginx (<< @N@.0~)|@G@ (= @GV@)|dpkg-dev binutils
'

# The modules, in load order: gatekin holds the state both share, so its
# link sorts first.  order: the link's prefix; needs: a sibling it depends on
MODULES='
gatekin|50|
tapwell|60|gatekin
'

for_bin=
format=deb
out=$build_root/packages
while [ $# -gt 0 ]; do
    case $1 in
        --for) [ $# -ge 2 ] || usage; for_bin=$2; shift 2 ;;
        --format) [ $# -ge 2 ] || usage; format=$2; shift 2 ;;
        --out) [ $# -ge 2 ] || usage; out=$2; shift 2 ;;
        *) usage ;;
    esac
done
[ -n "$for_bin" ] || usage

row=$(printf '%s\n' "$FORMATS" | awk -F'|' -v f="$format" '$1 == f')
if [ -z "$row" ]; then
    echo "--format $format: known formats are" \
         "$(printf '%s\n' "$FORMATS" | awk -F'|' 'NF { print $1 }' \
            | paste -sd' ')" >&2
    exit 1
fi
IFS='|' read -r _ L_MODULES L_SNIPPETS L_ENABLED L_NAME L_VERSION L_ABI \
    L_EXACT L_RELEASE L_SIBLING L_TOOLS <<< "$row"

project_version=$(tr -d ' \n' < "$top/VERSION")
case $project_version in
    [0-9]*.[0-9]*.[0-9]*) ;;
    *) echo "$top/VERSION: \"$project_version\" is no X.Y.Z version" >&2
       exit 1 ;;
esac

# shellcheck disable=SC2086
"$top/scripts/deps.sh" $L_TOOLS

# builds, and has the target check that it loads them
BUILD_ROOT=$build_root "$top/scripts/build.sh" --for "$for_bin"

for_bin=$(realpath "$for_bin")
env_file=$build_root/for-$(printf '%s' "$for_bin" | sha256sum \
                           | cut -c1-12)/current.env
NGX_GATEKIN=''
NGX_TAPWELL=''
while IFS='=' read -r key value; do
    case $key in
        NGX_GATEKIN) NGX_GATEKIN=$value ;;
        NGX_TAPWELL) NGX_TAPWELL=$value ;;
    esac
done < "$env_file"

fields=$(mktemp)
work=$(mktemp -d)
trap 'rm -rf "$fields" "$work"' EXIT
timeout 10 "$for_bin" -V 2>&1 | "$top/scripts/nginx_configure_args.py" \
    > "$fields" 2>/dev/null
nginx_version=$(head -z -n1 "$fields" | tr -d '\0')

# what the packages depend on: the target's own package says
owner=$(dpkg-query -S "$for_bin" 2>/dev/null | head -n1 | cut -d: -f1 \
        || true)
nginx_dep=
if [ -n "$owner" ]; then
    owner_version=$(dpkg-query -W -f='${Version}' "$owner")
    abi=$(dpkg-query -W -f='${Provides}' "$owner" | tr ',' '\n' \
          | sed 's/^ *//; s/ .*//' | grep '^nginx-abi-' | head -n1 || true)
    if [ -n "$abi" ]; then
        nginx_dep=${L_ABI//@A@/$abi}
        echo "$for_bin belongs to $owner $owner_version, which provides" \
             "$abi: the packages depend on it"
    else
        nginx_dep=${L_EXACT//@PV@/$owner_version}
        nginx_dep=${nginx_dep//@P@/$owner}
        echo "$for_bin belongs to $owner $owner_version: the packages" \
             "depend on that version"
    fi
else
    nginx_dep=${L_RELEASE//@N@/$nginx_version}
    echo "no package owns $for_bin: the packages depend on a package of" \
         "nginx $nginx_version"
fi

pkg_version=${L_VERSION//@V@/$project_version}
pkg_version=${pkg_version//@N@/$nginx_version}
mkdir -p "$out"

# $1 module name: the package name
package_name() {
    printf '%s' "${L_NAME//@M@/$1}"
}

# The maintainer scripts, after dh_nginx's: $1 the confpairs
# (SNIPPET:LINK).  $DPKG_ROOT is set by dpkg when it installs into
# another root (--root with --force-script-chrootless).
maintainer_scripts() {
    local dir=$1 pairs=$2 available=$L_SNIPPETS enabled=$L_ENABLED

    cat > "$dir/postinst" <<EOF
#!/bin/sh
set -e
for confpair in $pairs; do
    from=\${confpair%%:*}
    to=\${confpair#*:}
    link="\${DPKG_ROOT:-}$enabled/\$to"

    if [ -L "\$link.removed" ]; then
        rm "\$link.removed"
        removed_link=true
    else
        removed_link=false
    fi

    # a fresh install, or a reinstall after a remove; on an upgrade the
    # link stays as the admin left it
    if [ -z "\$2" ] || [ "\$removed_link" = true ]; then
        ln -sf "$available/\$from" "\$link"
    fi
done

if [ "\$1" = configure ] && command -v dpkg-trigger >/dev/null 2>&1; then
    dpkg-trigger --no-await nginx-reload
fi
EOF

    cat > "$dir/prerm" <<EOF
#!/bin/sh
set -e
if [ "\$1" = remove ] || [ "\$1" = deconfigure ]; then
    for confpair in $pairs; do
        link="\${DPKG_ROOT:-}$enabled/\${confpair#*:}"
        if [ -L "\$link" ]; then
            mv "\$link" "\$link.removed"
        fi
    done
fi
EOF

    cat > "$dir/postrm" <<EOF
#!/bin/sh
set -e
for confpair in $pairs; do
    link="\${DPKG_ROOT:-}$enabled/\${confpair#*:}"
    case \$1 in
        purge)
            rm -f "\$link" "\$link.removed"
            ;;
        remove)
            if [ -L "\$link" ]; then
                mv "\$link" "\$link.removed"
            fi
            ;;
    esac
done

if [ "\$1" = remove ] && command -v dpkg-trigger >/dev/null 2>&1; then
    dpkg-trigger --no-await nginx-reload
fi
EOF
    chmod 0755 "$dir/postinst" "$dir/prerm" "$dir/postrm"
}

# the libc (and any other) dependency of a module, as dpkg-shlibdeps
# finds it
shlib_depends() {
    local dir
    dir=$(mktemp -d "$work/shlibs.XXXXXX")
    mkdir "$dir/debian"
    printf 'Source: x\n\nPackage: x\nArchitecture: any\n' \
        > "$dir/debian/control"
    (cd "$dir" && dpkg-shlibdeps -O -e"$1" 2>/dev/null) \
        | sed -n 's/^shlibs:Depends=//p'
}

pack_deb() {
    local name=$1 order=$2 needs=$3 built=$4 pkg root depends size
    pkg=$(package_name "$name")
    root=$work/$pkg
    mkdir -p "$root/DEBIAN" "$root$L_MODULES" "$root$L_SNIPPETS" \
             "$root$L_ENABLED"

    # stripped as dh_strip does
    strip --remove-section=.comment --remove-section=.note \
          --strip-unneeded -o "$root$L_MODULES/$name.so" "$built"
    chmod 0644 "$root$L_MODULES/$name.so"
    printf 'load_module %s/%s.so;\n' "$L_MODULES" "$name" \
        > "$root$L_SNIPPETS/mod-http-$name.conf"

    depends="$nginx_dep, $(shlib_depends "$root$L_MODULES/$name.so")"
    if [ -n "$needs" ]; then
        sibling=${L_SIBLING//@G@/$(package_name "$needs")}
        depends="$depends, ${sibling//@GV@/$pkg_version}"
    fi
    size=$(du -sk --exclude=DEBIAN "$root" | cut -f1)

    cat > "$root/DEBIAN/control" <<EOF
Package: $pkg
Version: $pkg_version
Architecture: $(dpkg --print-architecture)
Maintainer: gatekin and tapwell developers <root@localhost>
Installed-Size: $size
Depends: $depends
Recommends: nginx
Section: httpd
Priority: optional
Description: $name, an nginx dynamic module, for nginx $nginx_version
 gatekin authorizes requests against an external authorizer; tapwell
 mirrors requests and responses as records to collectors.  Built for
 nginx $nginx_version with its own configure arguments.
EOF
    maintainer_scripts "$root/DEBIAN" \
        "mod-http-$name.conf:$order-mod-http-$name.conf"
    (cd "$root" && find . -type f ! -path './DEBIAN/*' -printf '%P\0' \
        | sort -z | xargs -0 md5sum > DEBIAN/md5sums)

    dpkg-deb --root-owner-group -Zxz --build "$root" \
        "$out/${pkg}_${pkg_version}_$(dpkg --print-architecture).deb" \
        >/dev/null
    echo "built $out/${pkg}_${pkg_version}_$(dpkg --print-architecture).deb"
}

while IFS='|' read -r name order needs; do
    [ -n "$name" ] || continue
    case $name in
        gatekin) built=$NGX_GATEKIN ;;
        tapwell) built=$NGX_TAPWELL ;;
    esac
    "pack_$format" "$name" "$order" "$needs" "$built"
done <<< "$MODULES"
