#!/usr/bin/env bash
# Login throughput and latency at 1, 16 and 64 concurrent clients (wrk, keep-alive) against
# the reference program that does the same database work straight on Connector/C, in ROUNDS
# alternating rounds (figures on a shared machine swing from one minute to the next). Prints
# both, each round's ratio and the median.
#
# Then the opt-in pool: Login and GetTaskItems at 16 and 64 clients on a second instance with
# PoolSize=16 against the first (PoolSize=0, one connection per call), in alternating rounds:
# the rates and MariaDB's CPU per call (utime+stime of mariadbd from /proc), with the medians
# of the pooled/per-call ratios. PARTS picks "reference", "pool" or both (the default).
#
# The server and the reference run on the same cores (KW_BENCH_CORES, default 11,12), wrk on
# KW_BENCH_WRK_CORES (default 13,14); the private MariaDB is moved to KW_BENCH_DB_CORES
# (default 8-10) for the run. The server's own CPU per call (utime+stime from /proc) is printed
# beside its rate. Needs the release build (cmake --preset release && cmake --build --preset
# release) and starts the private MariaDB itself; KW_BENCH_BINARY runs another build of the
# server (an older commit's, to compare) against the same reference.
#
#   bench/login_bench.sh [SECONDS] [ROUNDS] [PARTS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-5}
rounds=${2:-3}
parts=${3:-reference,pool}
cores=${KW_BENCH_CORES:-11,12}
wrkCores=${KW_BENCH_WRK_CORES:-13,14}
dbCores=${KW_BENCH_DB_CORES:-8-10}
bin=${KW_BENCH_BINARY:-$root/build/release/src/KestrelwickHost}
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
percall_pid=$host_pid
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

failed_rows=0
if [[ $parts == *reference* ]]; then
echo "server and reference on cores $cores, wrk on $wrkCores, MariaDB on $dbCores; ${seconds}s per run"
fmt='%-7s %12s %7s %9s %9s %9s %7s   %12s %7s %9s %9s %9s   %6s\n'
printf "$fmt" clients login/s failed p50 p90 p99 srv-us reference/s failed p50 p90 p99 ratio
for c in 1 16 64; do
  t=$(( c < 4 ? c : 4 ))
  ratios=()
  for round in $(seq 1 "$rounds"); do
    before=$(cpu_ticks "$percall_pid")
    out=$(taskset -c "$wrkCores" wrk -t"$t" -c"$c" -d"${seconds}s" --latency -s "$work/login.lua" "$url") || out="wrk failed"
    after=$(cpu_ticks "$percall_pid")
    rate=$(wrk_rate "$out")
    cpu=$(cpu_us_per_request "$out" $((after - before)))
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
    printf "$fmt" "$c #$round" "$rate" "$failed" "$p50" "$p90" "$p99" "$cpu" "$rrate" "$rfailed" "$rp50" "$rp90" "$rp99" "$ratio"
  done
  # No median once a round failed: its figures measured something else.
  if [ "${#ratios[@]}" = "$rounds" ]; then
    median=$(printf '%s\n' "${ratios[@]}" | median)
    printf '%-7s %103s %6s\n' "$c" "median ratio" "$median"
  fi
done
fi

if [[ $parts == *pool* ]]; then
  mkdir "$work/pooled"
  pooled_port=$(free_port)
  host_ini 3 db 'PoolSize=16\n' >"$work/pooled/KestrelwickHost.ini"
  echo "{\"url\": \"http://127.0.0.1:$pooled_port/bench\"}" >"$work/pooled/KestrelwickHost.json"
  start_host "$work/pooled" "$cores"
  track_pid INT "$host_pid"
  pooled_pid=$host_pid
  wait_started "$work/pooled" "AuthServer started" "the pooled server"
  token=$(login_token "http://127.0.0.1:$port/bench")
  write_post_lua "$work/items.lua" "{\"taskId\":\"$task\"}" "$token"

  # pool_run PORT PID OP CLIENTS: "rate db-us-per-call server-us-per-call failed" of one wrk run.
  pool_run() {
    local script=login.lua path=auth/AuthService/Login db0 db1 srv0 srv1 out
    [ "$3" = Login ] || script=items.lua path=api/ApiService/GetTaskItems
    db0=$(cpu_ticks "$db_pid") srv0=$(cpu_ticks "$2")
    out=$(taskset -c "$wrkCores" wrk -t4 -c"$4" -d"${seconds}s" -s "$work/$script" "http://127.0.0.1:$1/bench/$path") || out=""
    db1=$(cpu_ticks "$db_pid") srv1=$(cpu_ticks "$2")
    awk -v r="$(wrk_rate "$out")" -v d="$(cpu_us_per_request "$out" $((db1 - db0)))" \
      -v s="$(cpu_us_per_request "$out" $((srv1 - srv0)))" -v f="$(wrk_failures "$out")" \
      'BEGIN { printf "%s %s %s %d\n", (r == "" ? 0 : r), d, s, (r == "" ? f + 1 : f) }'
  }

  echo
  echo "PoolSize=16 against PoolSize=0 (one connection per call): rates, MariaDB's and the server's CPU per call; ${seconds}s per run"
  pfmt='%-14s %-7s %10s %7s %7s   %10s %7s %7s   %7s %9s\n'
  printf "$pfmt" operation clients per-call/s db-us srv-us pooled/s db-us srv-us "rate x" "db-cpu x"
  for op in Login GetTaskItems; do
    for c in 16 64; do
      rates=() cpus=()
      for round in $(seq 1 "$rounds"); do
        read -r r1 u1 s1 f1 <<<"$(pool_run "$port" "$percall_pid" "$op" "$c")"
        read -r r2 u2 s2 f2 <<<"$(pool_run "$pooled_port" "$pooled_pid" "$op" "$c")"
        if [ "$f1" -eq 0 ] && [ "$f2" -eq 0 ]; then
          rate=$(awk -v a="$r2" -v b="$r1" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
          cpu=$(awk -v a="$u2" -v b="$u1" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
          rates+=("$rate") cpus+=("$cpu")
        else
          rate="-" cpu="-"
          failed_rows=$((failed_rows + 1))
        fi
        printf "$pfmt" "$op" "$c #$round" "$r1" "$u1" "$s1" "$r2" "$u2" "$s2" "$rate" "$cpu"
      done
      if [ "${#rates[@]}" = "$rounds" ]; then
        printf "$pfmt" "$op" "$c" "" "" "" "" "" "median" "$(printf '%s\n' "${rates[@]}" | median)" \
          "$(printf '%s\n' "${cpus[@]}" | median)"
      fi
    done
  done
fi
if [ "$failed_rows" -gt 0 ]; then
  echo "calls failed in $failed_rows rounds: those rounds have no ratio, their row no median" >&2
  exit 1
fi
