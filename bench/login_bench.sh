#!/usr/bin/env bash
# Login throughput and latency at 1, 16 and 64 concurrent clients (wrk, keep-alive) against
# the reference program that does the same database work straight on Connector/C. Prints both
# and their ratio. Needs the release build (cmake --preset release && cmake --build --preset
# release) and starts the private MariaDB itself.
#
#   bench/login_bench.sh [SECONDS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-5}
bin="$root/build/release/src/KestrelwickHost"
ref="$root/build/release/bench/login_reference"
[ -x "$bin" ] && [ -x "$ref" ] || { echo "build the release preset first" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is missing: run scripts/setup" >&2; exit 1; }

"$root/scripts/db" start >/dev/null
eval "$("$root/scripts/db" env)"
"$root/scripts/db" load "$root/db/demo.sql"
user=DEMO01 task=DT100 code=demo-7f3c9a2e51

work=$(mktemp -d)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cp "$bin" "$work/"
cat >"$work/KestrelwickHost.ini" <<INI
[Settings]
memoLogLevel=3
[Database]
Server=$KW_DB_HOST:$KW_DB_PORT
Database=$KW_DB_NAME
Username=$KW_DB_USER
Password=$KW_DB_PASSWORD
INI
echo "{\"url\": \"http://127.0.0.1:$port/bench\"}" >"$work/KestrelwickHost.json"
(cd "$work" && env -u DISPLAY -u WAYLAND_DISPLAY ./KestrelwickHost >"$work/out.log" 2>&1) &
server=$!
trap 'kill -INT $server 2>/dev/null; wait $server 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 1 50); do grep -q "AuthServer started" "$work/out.log" 2>/dev/null && break; sleep 0.2; done

cat >"$work/login.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"userId":"$user","taskId":"$task","urlCode":"$code"}'
LUA
url="http://127.0.0.1:$port/bench/auth/AuthService/Login"
# One check that the call really succeeds before measuring it.
curl -sf -H 'Content-Type: application/json' -d "{\"userId\":\"$user\",\"taskId\":\"$task\",\"urlCode\":\"$code\"}" "$url" | grep -q '"value"' \
  || { echo "Login does not answer with a token" >&2; cat "$work/out.log" >&2; exit 1; }

printf '%-6s %12s %9s %9s %9s   %12s %9s %9s %9s   %6s\n' clients login/s p50 p90 p99 reference/s p50 p90 p99 ratio
for c in 1 16 64; do
  t=$(( c < 4 ? c : 4 ))
  out=$(wrk -t"$t" -c"$c" -d"${seconds}s" --latency -s "$work/login.lua" "$url")
  rate=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p50=$(awk '$1=="50%" {print $2}' <<<"$out"); p90=$(awk '$1=="90%" {print $2}' <<<"$out"); p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  non2xx=$(awk '/Non-2xx/ {print $NF}' <<<"$out")
  [ -z "$non2xx" ] || echo "warning: $non2xx answers were not 2xx at $c clients" >&2
  r=$("$ref" "$KW_DB_HOST" "$KW_DB_PORT" "$KW_DB_USER" "$KW_DB_PASSWORD" "$KW_DB_NAME" "$c" "$seconds" "$user" "$task" "$code")
  rrate=$(sed -n 's/.*rate=\([0-9.]*\).*/\1/p' <<<"$r")
  rp50=$(sed -n 's/.*p50=\([0-9.]*ms\).*/\1/p' <<<"$r"); rp90=$(sed -n 's/.*p90=\([0-9.]*ms\).*/\1/p' <<<"$r"); rp99=$(sed -n 's/.*p99=\([0-9.]*ms\).*/\1/p' <<<"$r")
  ratio=$(awk -v a="$rate" -v b="$rrate" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
  printf '%-6s %12s %9s %9s %9s   %12s %9s %9s %9s   %6s\n' "$c" "$rate" "$p50" "$p90" "$p99" "$rrate" "$rp50" "$rp90" "$rp99" "$ratio"
done
