#!/usr/bin/env bash
# Builds nginx and both modules under a sanitizer into build/KIND/ and runs
# the tests against that build, once per nginx version (as scripts/test.sh
# does, which it uses).  Any sanitizer report of any nginx process fails the
# test that started it (tests/integration/harness/nginx.py).
#
#   scripts/sanitize.sh asan   AddressSanitizer and UndefinedBehaviorSanitizer:
#                              the unit tests and the whole integration suite
#   scripts/sanitize.sh tsan   ThreadSanitizer: the unit tests and the
#                              delivery, controller, policy and load tests
#                              (the modules run no threads of their own)
#
# Extra arguments go to pytest; NGINX_VERSIONS= as for scripts/test.sh, by
# default the newest two versions of scripts/versions.
# Tests marked no_sanitizer are skipped there, with their reason.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-}
shift || true

case $kind in
    asan)
        flags="-fsanitize=address,undefined -fno-omit-frame-pointer"
        # every report is printed with its stack and ends the process (the
        # unit tests fail by it; the integration harness finds the report
        # and adds what nginx needs)
        export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
        export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1:suppressions=$top/scripts/ubsan.supp}
        tests=()
        ;;
    tsan)
        # scripts/tsan/ngx_atomic.h says why it replaces nginx's
        flags="-fsanitize=thread -fno-omit-frame-pointer -I$top/scripts/tsan"
        export TSAN_OPTIONS=${TSAN_OPTIONS:-suppressions=$top/scripts/tsan/tsan.supp}
        tests=(test_delivery_acknowledged.py test_delivery_isolation.py
               test_mirror_delivery.py test_mirror_counters.py
               test_controller_heartbeat.py test_controller_settings.py
               test_gatekin_controller.py test_policy_bypass.py
               test_stats_report.py test_timer.py test_mirror_swap_load.py
               test_status_page.py test_auth_cache.py)
        ;;
    *)
        echo "usage: $0 asan|tsan [pytest arguments]" >&2
        exit 2
        ;;
esac

export BUILD_ROOT=$top/build/$kind
export BUILD_CC_OPT=$flags BUILD_LD_OPT=$flags

# UBSan's options built in, for the workers (see the file)
if [ "$kind" = asan ]; then
    mkdir -p "$BUILD_ROOT"
    cc -c -O -o "$BUILD_ROOT/ubsan_defaults.o" \
        -DUBSAN_DEFAULTS="\"print_stacktrace=1:suppressions=$top/scripts/ubsan.supp\"" \
        "$top/scripts/ubsan_defaults.c"
    BUILD_LD_OPT="$flags $BUILD_ROOT/ubsan_defaults.o"
fi
# the unit tests link nginx's instrumented objects (CMake reads these when
# it first configures build/KIND/unit-*; nginx's configure reads neither)
export CXXFLAGS=$flags LDFLAGS=$flags

# the newest two of scripts/versions unless told (all of them under a
# sanitizer would take CI too long)
if [ -z "${NGINX_VERSIONS:-}" ] && [ -z "${NGINX_SRC:-}" ]; then
    . "$top/scripts/versions.sh"
    NGINX_VERSIONS=$(known_versions | tail -n 2 | tr '\n' ' ')
    export NGINX_VERSIONS=${NGINX_VERSIONS% }
fi

# the archive's tarballs of the normal build, when there are some
mkdir -p "$BUILD_ROOT/cache"
for f in "$top"/build/cache/*.tar.gz; do
    [ -e "$f" ] && [ ! -e "$BUILD_ROOT/cache/${f##*/}" ] \
        && cp "$f" "$BUILD_ROOT/cache/"
done

exec "$top/scripts/test.sh" "${tests[@]}" "$@"
