#!/usr/bin/env bash
# Benchmarks gatekin and tapwell against plain nginx and nginx's own mirror
# and auth_request modules, on 127.0.0.1 only (tools/bench/bench.py).
#
#   scripts/bench.sh [--rounds N] [--duration S] [--quick]
#                    [--scenarios a,b] [--workloads a,b]
#                    [--collector-modes slow,blackhole,dead]
#                    [--thread-pools auto|always|never]
#   scripts/bench.sh --profile SCENARIO [--workloads a] [--profiler P]
#
# Installs wrk if missing (and, for --profile, perf and valgrind), builds
# nginx and the modules with scripts/build.sh (the same build the tests
# use), then prints a Markdown table; the table and the raw figures are also
# left in build/bench/results.{md,json}, a profile in build/bench/profile/.
# Defaults: 3 rounds of 10 s per scenario and workload (about 25 minutes);
# --quick runs 1 round of 2 s.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)

need=(wrk)
for a in "$@"; do
    if [ "$a" = --profile ]; then
        need+=(perf valgrind)
    fi
done

sudo=
[ "$(id -u)" -ne 0 ] && sudo=sudo
updated=
for cmd in "${need[@]}"; do
    command -v "$cmd" >/dev/null 2>&1 && continue
    case $cmd in
        perf) pkg=linux-perf ;;
        *) pkg=$cmd ;;
    esac
    if [ -z "$updated" ] \
            && ! apt-cache policy "$pkg" | grep -q 'Candidate: [0-9]'; then
        $sudo apt-get update -q
        updated=1
    fi
    echo "installing: $pkg"
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q \
        --no-install-recommends "$pkg"
done

"$top/scripts/build.sh" >&2

exec python3 "$top/tools/bench/bench.py" "$@"
