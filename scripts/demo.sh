#!/usr/bin/env bash
# Builds everything, then runs nginx with both modules on 127.0.0.1 in front
# of the workbench (tools/workbench): collector, authorizer and controller
# in one process, with a live page of records, decisions and statistics.
# Ctrl-C stops all of it.
#
#   DEMO_PORT (8080), PAGE_PORT (9000), COLLECTOR_PORT (9001),
#   AUTHORIZER_PORT (9002), CONTROLLER_PORT (9003) choose the ports;
#   DEMO_DIR (build/demo) where nginx, its logs and the rule, settings and
#   policy files live; DEMO_VERBOSE=1 prints each record's headers and
#   bodies here too.  With NGX_BIN, NGX_GATEKIN and NGX_TAPWELL all set,
#   those are run as they are and nothing is built.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)

if [ -z "${NGX_BIN:-}" ] || [ -z "${NGX_GATEKIN:-}" ] \
        || [ -z "${NGX_TAPWELL:-}" ]; then
    "$top/scripts/build.sh"
    # shellcheck disable=SC1091
    . "$top/build/current.env"
fi

demo=${DEMO_DIR:-$top/build/demo}
mkdir -p "$demo"
demo=$(cd "$demo" && pwd)

port=${DEMO_PORT:-8080}
page=${PAGE_PORT:-9000}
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

# the files the workbench follows; edits take effect while it runs, and a
# second demo keeps them (delete them to start from the examples again)
for f in rules settings policy; do
    [ -f "$demo/$f.json" ] || cp "$top/tools/workbench/examples/$f.json" \
                                 "$demo/$f.json"
done

# left behind when a demo was killed; nginx would not bind it again
rm -f "$demo/app.sock"

stopping=

stop() {
    [ -n "$stopping" ] && return 0
    stopping=1
    trap '' INT TERM
    # nginx first, so that it sends its last records and reports to a
    # workbench that still listens
    if [ -n "${nginx:-}" ]; then
        kill -TERM "$nginx" 2>/dev/null || true
        wait "$nginx" 2>/dev/null || true
    fi
    if [ -n "${bench:-}" ]; then
        kill -TERM "$bench" 2>/dev/null || true
        wait "$bench" 2>/dev/null || true
    fi
}
trap 'stop; exit 130' INT
trap 'stop; exit 143' TERM
trap stop EXIT

python3 "$top/tools/workbench" --page-port "$page" \
    --collector-port "$collector" --authorizer-port "$authorizer" \
    --controller-port "$controller" --rules "$demo/rules.json" \
    --settings "$demo/settings.json" --policy "$demo/policy.json" \
    ${DEMO_VERBOSE:+--verbose} &
bench=$!

# the workbench listens before nginx sends it anything
for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$page") 2>/dev/null && break
    kill -0 "$bench" 2>/dev/null || { echo "the workbench did not start" >&2
                                      exit 1; }
    sleep 0.1
done

"$NGX_BIN" -p "$demo/" -c "$demo/nginx.conf" -e "$demo/error.log" &
nginx=$!

for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    kill -0 "$nginx" 2>/dev/null || { echo "nginx did not start; see" \
                                      "$demo/error.log" >&2; exit 1; }
    sleep 0.1
done

cat <<EOF

nginx with gatekin and tapwell: http://127.0.0.1:$port/
workbench page:                 http://127.0.0.1:$page/
(logs in $demo; rules, settings and policy in $demo/*.json)
Try:
  curl -i http://127.0.0.1:$port/                  allowed, merged record
  curl -i -d 'hello' http://127.0.0.1:$port/api/x   body authorized, mirrored
  curl -i http://127.0.0.1:$port/plain/            response record
  curl -i http://127.0.0.1:$port/admin              403 from the authorizer
  curl -i http://127.0.0.1:$port/login              401 with its challenge
  curl -i -H 'X-Block: 1' http://127.0.0.1:$port/   403 by a header rule
  curl -i http://127.0.0.1:$port/open/              mirrored, not authorized
  curl -i http://127.0.0.1:$port/health             not authorized, not mirrored (URL policy)
  curl -i -H 'X-Probe: yes' http://127.0.0.1:$port/admin
                                                   still 403, not mirrored (header policy)
  curl http://127.0.0.1:$port/ext-status              the modules' counters
Each request's decisions are logged in $demo/access.log.
Statistics and heartbeats reach the controller every 5 seconds.
Ctrl-C stops the demo.

EOF

# whichever ends first ends the demo
wait -n "$nginx" "$bench" || true
