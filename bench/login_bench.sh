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
# exec: the trap must signal the server itself, not a shell waiting for it.
(cd "$work" && exec env -u DISPLAY -u WAYLAND_DISPLAY ./KestrelwickHost >"$work/out.log" 2>&1) &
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

# Failed calls (non-2xx, socket errors) are counted on both sides; a refused call is cheaper
# than a served one, so a row with failures shows them and no ratio.
wrk_failures() {
  awk '/Non-2xx or 3xx responses:/ { n += $NF }
       /Socket errors:/ { gsub(",", ""); n += $4 + $6 + $8 + $10 }
       END { print n + 0 }' <<<"$1"
}

fmt='%-6s %12s %7s %9s %9s %9s   %12s %7s %9s %9s %9s   %6s\n'
printf "$fmt" clients login/s failed p50 p90 p99 reference/s failed p50 p90 p99 ratio
failed_rows=0
for c in 1 16 64; do
  t=$(( c < 4 ? c : 4 ))
  out=$(wrk -t"$t" -c"$c" -d"${seconds}s" --latency -s "$work/login.lua" "$url") || out="wrk failed"
  rate=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p50=$(awk '$1=="50%" {print $2}' <<<"$out"); p90=$(awk '$1=="90%" {print $2}' <<<"$out"); p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  failed=$(wrk_failures "$out")
  [ -n "$rate" ] || { rate=0; failed=$((failed + 1)); }
  # The reference exits 1 after failed calls; its line still counts them.
  r=$("$ref" "$KW_DB_HOST" "$KW_DB_PORT" "$KW_DB_USER" "$KW_DB_PASSWORD" "$KW_DB_NAME" "$c" "$seconds" "$user" "$task" "$code") || true
  rrate=$(sed -n 's/.*rate=\([0-9.]*\).*/\1/p' <<<"$r")
  rfailed=$(sed -n 's/.*failures=\([0-9]*\).*/\1/p' <<<"$r")
  [ -n "$rrate" ] && [ -n "$rfailed" ] || { rrate=0; rfailed=1; }
  rp50=$(sed -n 's/.*p50=\([0-9.]*ms\).*/\1/p' <<<"$r"); rp90=$(sed -n 's/.*p90=\([0-9.]*ms\).*/\1/p' <<<"$r"); rp99=$(sed -n 's/.*p99=\([0-9.]*ms\).*/\1/p' <<<"$r")
  if [ "$failed" -eq 0 ] && [ "$rfailed" -eq 0 ]; then
    ratio=$(awk -v a="$rate" -v b="$rrate" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
  else
    ratio="-"
    failed_rows=$((failed_rows + 1))
  fi
  printf "$fmt" "$c" "$rate" "$failed" "$p50" "$p90" "$p99" "$rrate" "$rfailed" "$rp50" "$rp90" "$rp99" "$ratio"
done
if [ "$failed_rows" -gt 0 ]; then
  echo "calls failed in $failed_rows of 3 rows: those rows have no ratio" >&2
  exit 1
fi
