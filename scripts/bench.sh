#!/usr/bin/env bash
# Benchmarks gatekin and tapwell against plain nginx and nginx's own mirror
# and auth_request modules, on 127.0.0.1 only (tools/bench/bench.py).
#
#   scripts/bench.sh [--rounds N] [--duration S] [--quick]
#                    [--scenarios a,b] [--workloads a,b]
#                    [--collector-modes slow,blackhole,dead]
#
# Installs wrk if missing, builds nginx and the modules with scripts/build.sh
# (the same build the tests use), then prints a Markdown table; the table
# and the raw figures are also left in build/bench/results.{md,json}.
# Defaults: 3 rounds of 10 s per scenario and workload (about 25 minutes);
# --quick runs 1 round of 2 s.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)

if ! command -v wrk >/dev/null 2>&1; then
    sudo=
    [ "$(id -u)" -ne 0 ] && sudo=sudo
    if ! apt-cache policy wrk | grep -q 'Candidate: [0-9]'; then
        $sudo apt-get update -q
    fi
    echo "installing: wrk"
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q \
        --no-install-recommends wrk
fi

"$top/scripts/build.sh" >&2

exec python3 "$top/tools/bench/bench.py" "$@"
