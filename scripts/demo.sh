#!/usr/bin/env bash
# Builds everything, then runs nginx with both modules on 127.0.0.1 in front
# of a stand-in inspection service (tools/demo_services.py).  Records,
# authorization decisions and statistics are printed here; Ctrl-C stops it.
#
#   DEMO_PORT (8080), COLLECTOR_PORT (9001), AUTHORIZER_PORT (9002),
#   CONTROLLER_PORT (9003) choose the ports.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)

"$top/scripts/build.sh"

# shellcheck disable=SC1091
. "$top/build/current.env"

demo=$top/build/demo
mkdir -p "$demo"

port=${DEMO_PORT:-8080}
collector=${COLLECTOR_PORT:-9001}
authorizer=${AUTHORIZER_PORT:-9002}
controller=${CONTROLLER_PORT:-9003}

user=
[ "$(id -u)" -eq 0 ] && user="user root;"

sed -e "s|@@GATEKIN@@|$NGX_GATEKIN|" -e "s|@@TAPWELL@@|$NGX_TAPWELL|" \
    -e "s|@@DIR@@|$demo|g" -e "s|@@USER@@|$user|" \
    -e "s|@@PORT@@|$port|" -e "s|@@COLLECTOR@@|$collector|" \
    -e "s|@@AUTHORIZER@@|$authorizer|" -e "s|@@CONTROLLER@@|$controller|" \
    "$top/tools/demo.conf" > "$demo/nginx.conf"

"$NGX_BIN" -p "$demo/" -c "$demo/nginx.conf" -e "$demo/error.log" -t -q

# left behind when a demo was killed; nginx would not bind it again
rm -f "$demo/app.sock"

python3 "$top/tools/demo_services.py" "$collector" "$authorizer" \
    "$controller" &
services=$!

cleanup() {
    [ -f "$demo/nginx.pid" ] && kill -QUIT "$(cat "$demo/nginx.pid")" 2>/dev/null
    kill "$services" 2>/dev/null || true
}
trap cleanup EXIT INT TERM

"$NGX_BIN" -p "$demo/" -c "$demo/nginx.conf" -e "$demo/error.log"

cat <<EOF

nginx with gatekin and tapwell listens on 127.0.0.1:$port (logs in $demo).
Try:
  curl -i http://127.0.0.1:$port/                  authorized, mirrored
  curl -i -d 'hello' http://127.0.0.1:$port/api/x   body authorized, mirrored
  curl -i http://127.0.0.1:$port/admin              403 from the authorizer
  curl -i http://127.0.0.1:$port/login              401 with its challenge
  curl -i http://127.0.0.1:$port/open/              mirrored, not authorized
Statistics and heartbeats reach the controller every 5 seconds.
Ctrl-C stops the demo.

EOF

wait "$services"
