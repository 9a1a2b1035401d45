#!/usr/bin/env bash
# What the failed-login throttle costs a successful Login: two servers on the same cores, one
# with the throttle's defaults and one with both limits 0 (off), in ROUNDS alternating rounds of
# wrk posting the demo login at 16 clients. Prints each side's calls per second and server CPU
# per call (utime+stime from /proc), each round's ratio (on/off) and the medians.
#
# Cores as in login_bench.sh: KW_BENCH_CORES (servers), KW_BENCH_WRK_CORES (wrk),
# KW_BENCH_DB_CORES (the private MariaDB). Needs the release build.
#
#   bench/login_throttle_bench.sh [SECONDS] [ROUNDS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-5}
rounds=${2:-5}
cores=${KW_BENCH_CORES:-11,12}
wrkCores=${KW_BENCH_WRK_CORES:-13,14}
dbCores=${KW_BENCH_DB_CORES:-8-10}
bin="$root/build/release/src/KestrelwickHost"
. "$root/bench/lib.sh"
need_file "$bin"
need_wrk

start_private_db
make_work
pin_private_db "$dbCores"

declare -A port pid
for side in on off; do
  mkdir -p "$work/$side"
  port[$side]=$(free_port)
  extra=""
  [ "$side" = on ] || extra='loginFailureLimit=0\nloginUserFailureLimit=0\n'
  { host_ini 3; printf "$extra"; host_ini 3 db | sed '1,2d'; } >"$work/$side/KestrelwickHost.ini"
  echo "{\"url\": \"http://127.0.0.1:${port[$side]}/bench\"}" >"$work/$side/KestrelwickHost.json"
  start_host "$work/$side" "$cores"
  pid[$side]=$host_pid
  track_pid INT "$host_pid"
  wait_started "$work/$side" "AuthServer started" "the $side server"
  grep -q "loginFailureLimit: ${extra:+0}" "$work/$side/out.log" || { echo "the $side server did not read its limits" >&2; exit 1; }
done

write_login_lua "$work/login.lua"
echo "both servers on cores $cores, wrk on $wrkCores, MariaDB on $dbCores; ${seconds}s per run, 16 clients"
fmt='%-6s %12s %12s   %12s %12s   %7s %7s\n'
printf "$fmt" round "on login/s" "on cpu-us" "off login/s" "off cpu-us" "rate" "cpu"
rateRatios=() cpuRatios=()
for round in $(seq 1 "$rounds"); do
  declare -A rate cpu
  for side in on off; do
    url="http://127.0.0.1:${port[$side]}/bench/auth/AuthService/Login"
    before=$(cpu_ticks "${pid[$side]}")
    out=$(taskset -c "$wrkCores" wrk -t4 -c16 -d"${seconds}s" -s "$work/login.lua" "$url")
    after=$(cpu_ticks "${pid[$side]}")
    fail_on_failed_calls "$url" "$out"
    rate[$side]=$(wrk_rate "$out")
    calls=$(awk '/requests in/ {print $1}' <<<"$out")
    cpu[$side]=$(awk -v t=$((after - before)) -v n="$calls" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.1f", t / hz * 1e6 / n }')
  done
  r=$(awk -v a="${rate[on]}" -v b="${rate[off]}" 'BEGIN { printf "%.3f", a / b }')
  c=$(awk -v a="${cpu[on]}" -v b="${cpu[off]}" 'BEGIN { printf "%.3f", a / b }')
  rateRatios+=("$r") cpuRatios+=("$c")
  printf "$fmt" "#$round" "${rate[on]}" "${cpu[on]}" "${rate[off]}" "${cpu[off]}" "$r" "$c"
done
printf '%-6s %63s %7s %7s\n' median "on/off" "$(printf '%s\n' "${rateRatios[@]}" | median)" "$(printf '%s\n' "${cpuRatios[@]}" | median)"
