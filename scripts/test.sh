#!/usr/bin/env bash
# Builds everything, then runs the unit tests and the integration tests,
# once against each nginx version of scripts/versions whose source is
# available (a tarball of ../shared/nginx/, see scripts/shared-nginx-dir.sh,
# must be there; it says which it leaves out).  Fails when any run fails.
# The integration tests run in parallel (pytest-xdist, see
# tests/integration/conftest.py).  Extra arguments go to pytest (for example
# -k heartbeat, -x, or -n0 for one test at a time).
#
#   NGINX_VERSIONS=1.28.3 scripts/test.sh   one version only
#   NGINX_SRC=/path scripts/test.sh         one run against that source tree
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build_root=${BUILD_ROOT:-$top/build}
# shellcheck source=versions.sh
. "$top/scripts/versions.sh"

# the workbench page's browser test drives Debian's chromium
"$top/scripts/deps.sh" chromium chromium-driver

# one version: build, unit tests, integration tests; 0 when all passed
suite() {
    local version=$1 unit
    shift

    echo "=== nginx $version: building ==="
    if [ "$version" = custom ]; then
        "$top/scripts/build.sh" || return 1
    else
        NGINX_VERSION=$version "$top/scripts/build.sh" || return 1
    fi

    # shellcheck disable=SC1091
    . "$build_root/current.env"
    export NGX_BIN NGX_GATEKIN NGX_TAPWELL NGX_OBJS NGX_SRC
    echo "=== nginx $version: testing $("$NGX_BIN" -v 2>&1) ($NGX_BIN) ==="

    if [ -f "$top/tests/unit/CMakeLists.txt" ]; then
        unit=$build_root/unit-$(basename "$(dirname "$NGX_OBJS")")
        cmake -S "$top/tests/unit" -B "$unit" -DNGX_OBJS="$NGX_OBJS" \
              -DNGX_SRC="$NGX_SRC" -DCMAKE_BUILD_TYPE=Debug >/dev/null \
            || return 1
        cmake --build "$unit" -j"$(nproc 2>/dev/null || echo 2)" || return 1
        (cd "$unit" && ctest --output-on-failure) || return 1
    fi

    (cd "$top/tests/integration" && /usr/bin/python3 -m pytest -q "$@") \
        || return 1
}

if [ -n "${NGINX_SRC:-}" ]; then
    versions=custom
elif [ -n "${NGINX_VERSIONS:-}" ]; then
    versions=$NGINX_VERSIONS
else
    versions=
    for version in $(known_versions); do
        if why=$(version_available "$version" 2>&1); then
            versions="$versions $version"
        else
            echo "note: not testing nginx $version: $why"
        fi
    done
    if [ -z "$versions" ]; then
        echo "no nginx source of scripts/versions is available" >&2
        exit 1
    fi
fi

failed=0
summary=()
# tests that do not depend on the nginx under test (the package install)
# run with the first version only
export EXT_TESTS_ONCE=1

for version in $versions; do
    began=$SECONDS
    # a subshell, so that one run's environment does not reach the next
    if (suite "$version" "$@"); then
        result=passed
    else
        result=FAILED
        failed=1
    fi
    summary+=("nginx $version: $result in $((SECONDS - began)) s")
    EXT_TESTS_ONCE=0
done

echo "=== summary ==="
printf '%s\n' "${summary[@]}"

exit $failed
