#!/usr/bin/env bash
# Builds everything, then runs the unit tests and the integration tests.
# Extra arguments go to pytest (for example -k heartbeat or -x).
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)

"$top/scripts/build.sh"

# shellcheck disable=SC1091
. "$top/build/current.env"
export NGX_BIN NGX_GATEKIN NGX_TAPWELL NGX_OBJS NGX_SRC

if [ -f "$top/tests/unit/CMakeLists.txt" ]; then
    unit=$top/build/unit
    cmake -S "$top/tests/unit" -B "$unit" -DNGX_OBJS="$NGX_OBJS" \
          -DNGX_SRC="$NGX_SRC" -DCMAKE_BUILD_TYPE=Debug >/dev/null
    cmake --build "$unit" -j"$(nproc 2>/dev/null || echo 2)"
    (cd "$unit" && ctest --output-on-failure)
fi

cd "$top/tests/integration"
/usr/bin/python3 -m pytest -q "$@"
