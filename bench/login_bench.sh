#!/usr/bin/env bash
# Login throughput and latency at 1, 16 and 64 concurrent clients (wrk, keep-alive) against
# the reference program that does the same database work straight on Connector/C, in ROUNDS
# alternating rounds (figures on a shared machine swing from one minute to the next). Prints
# both, each round's ratio and the median.
#
# The server and the reference run on the same cores (KW_BENCH_CORES, default 11,12), wrk on
# KW_BENCH_WRK_CORES (default 13,14); the private MariaDB is moved to KW_BENCH_DB_CORES
# (default 8-10) for the run. Needs the release build (cmake --preset release && cmake --build
# --preset release) and starts the private MariaDB itself.
#
#   bench/login_bench.sh [SECONDS] [ROUNDS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-5}
rounds=${2:-3}
cores=${KW_BENCH_CORES:-11,12}
wrkCores=${KW_BENCH_WRK_CORES:-13,14}
dbCores=${KW_BENCH_DB_CORES:-8-10}
bin="$root/build/release/src/KestrelwickHost"
ref="$root/build/release/bench/login_reference"
. "$root/bench/lib.sh"
need_file "$bin"
need_file "$ref"
need_wrk

start_private_db

make_work
pin_private_db "$dbCores"
port=$(free_port)
host_ini 3 db >"$work/KestrelwickHost.ini"
echo "{\"url\": \"http://127.0.0.1:$port/bench\"}" >"$work/KestrelwickHost.json"
start_host "$work" "$cores"
track_pid INT "$host_pid"
wait_started "$work" "AuthServer started" "the server"

write_login_lua "$work/login.lua"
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

echo "server and reference on cores $cores, wrk on $wrkCores, MariaDB on $dbCores; ${seconds}s per run"
fmt='%-7s %12s %7s %9s %9s %9s   %12s %7s %9s %9s %9s   %6s\n'
printf "$fmt" clients login/s failed p50 p90 p99 reference/s failed p50 p90 p99 ratio
failed_rows=0
for c in 1 16 64; do
  t=$(( c < 4 ? c : 4 ))
  ratios=()
  for round in $(seq 1 "$rounds"); do
    out=$(taskset -c "$wrkCores" wrk -t"$t" -c"$c" -d"${seconds}s" --latency -s "$work/login.lua" "$url") || out="wrk failed"
    rate=$(wrk_rate "$out")
    p50=$(wrk_latency "$out" 50); p90=$(wrk_latency "$out" 90); p99=$(wrk_latency "$out" 99)
    failed=$(wrk_failures "$out")
    [ -n "$rate" ] || { rate=0; failed=$((failed + 1)); }
    # The reference exits 1 after failed calls; its line still counts them.
    r=$(taskset -c "$cores" "$ref" "$KW_DB_HOST" "$KW_DB_PORT" "$KW_DB_USER" "$KW_DB_PASSWORD" "$KW_DB_NAME" "$c" "$seconds" "$user" "$task" "$code") || true
    rrate=$(ref_field "$r" rate)
    rfailed=$(ref_field "$r" failures)
    [ -n "$rrate" ] && [ -n "$rfailed" ] || { rrate=0; rfailed=1; }
    rp50=$(ref_field "$r" p50 ms); rp90=$(ref_field "$r" p90 ms); rp99=$(ref_field "$r" p99 ms)
    if [ "$failed" -eq 0 ] && [ "$rfailed" -eq 0 ]; then
      ratio=$(awk -v a="$rate" -v b="$rrate" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
      ratios+=("$ratio")
    else
      ratio="-"
      failed_rows=$((failed_rows + 1))
    fi
    printf "$fmt" "$c #$round" "$rate" "$failed" "$p50" "$p90" "$p99" "$rrate" "$rfailed" "$rp50" "$rp90" "$rp99" "$ratio"
  done
  # No median once a round failed: its figures measured something else.
  if [ "${#ratios[@]}" = "$rounds" ]; then
    median=$(printf '%s\n' "${ratios[@]}" | median)
    printf '%-7s %95s %6s\n' "$c" "median ratio" "$median"
  fi
done
if [ "$failed_rows" -gt 0 ]; then
  echo "calls failed in $failed_rows of $((3 * rounds)) rounds: those rounds have no ratio, their concurrency no median" >&2
  exit 1
fi
