#!/usr/bin/env bash
# Task API throughput and latency at 1, 16 and 64 concurrent clients (wrk, keep-alive, with a
# token from the real Login): GetTaskItems of a task with 50 rows, and SaveTaskRow cycling over
# 50 rows, each beside api_reference doing the same statements straight on Connector/C at the
# same concurrency, in ROUNDS alternating rounds (the machine may be shared). Prints both, each
# round's ratio and the median; a round in which either side had failed calls shows them and
# gives no ratio, and then no median is given.
#
# The server and the reference run on the same cores (KW_BENCH_CORES, default 11,12), wrk on
# KW_BENCH_WRK_CORES (default 13,14); the private MariaDB is moved to KW_BENCH_DB_CORES
# (default 8-10). The server's own CPU per call (utime+stime from /proc) is printed beside its
# rate. Needs the release build (cmake --preset release && cmake --build --preset release) and
# starts the private MariaDB itself; KW_BENCH_BINARY runs another build of the server (an
# older commit's, to compare) against the same reference.
#
#   bench/api_bench.sh [SECONDS] [ROUNDS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-5}
rounds=${2:-3}
cores=${KW_BENCH_CORES:-11,12}
wrkCores=${KW_BENCH_WRK_CORES:-13,14}
dbCores=${KW_BENCH_DB_CORES:-8-10}
bin=${KW_BENCH_BINARY:-$root/build/release/src/KestrelwickHost}
ref="$root/build/release/bench/api_reference"
. "$root/bench/lib.sh"
need_file "$bin"
need_file "$ref"
need_wrk

start_private_db
make_work
pin_private_db "$dbCores"

# Two tasks of 50 rows: one to read, one whose rows are saved over and over.
{
  echo "DELETE FROM task_items WHERE TASK_ID IN ('BENCHG', 'BENCHS');"
  echo "DELETE FROM task_item_user WHERE TASK_ID IN ('BENCHG', 'BENCHS');"
  echo "REPLACE INTO tasks (TASK_ID, PARENT_ID, TASK_NUM_1, TASK_NUM_2, PROJECT_ID, SUBJECT) VALUES"
  echo "  ('BENCHG', NULL, 90, 1, 'DP1', 'Benchmark task to read'), ('BENCHS', NULL, 90, 2, 'DP1', 'Benchmark task to save');"
  echo "INSERT INTO task_item_user (TASK_ITEM_USER_ID, TASK_ID, USER_TYPE, NAME) VALUES"
  echo "  ('BENCHG-R1', 'BENCHG', 'Reported', 'Dana Demo'), ('BENCHG-R2', 'BENCHG', 'Reported', 'Zoë Quill'),"
  echo "  ('BENCHG-A1', 'BENCHG', 'Assigned', 'Marek Stone'), ('BENCHG-A2', 'BENCHG', 'Assigned', 'Ines Varga');"
  for bench_task in BENCHG BENCHS; do
    prefix=${bench_task:0:1}${bench_task:5:1}R   # BGR, BSR
    echo "INSERT INTO task_items (TASK_ITEM_ID, TASK_ID, ITEM_NUM, PROJECT_ID, APPLICATION, APP_VERSION, TASK_DATE,"
    echo "  STATUS_DATE, REPORTED_BY, ASSIGNED_TO, STATUS, FIXED_VERSION, FORM_SECTION, ISSUE, NOTES) VALUES"
    for i in $(seq 0 49); do
      sep=$([ "$i" -lt 49 ] && echo , || echo ';')
      printf "  ('%s%02d', '%s', %d, 'DP1', 'Web Portal', '1.6.%d', '2024-03-05', %s, 'Dana Demo', 'Marek Stone', 'Open', '',\n" \
        "$prefix" "$i" "$bench_task" "$((i + 1))" "$((i % 3))" "$([ $((i % 4)) -eq 0 ] && echo NULL || echo "'2024-03-06'")"
      printf "   'Login', 'Row %d of the benchmark task: the login button stays grey after a wrong password.', 'Notes %d')%s\n" \
        "$i" "$i" "$sep"
    done
  done
} >"$work/data.sql"
"$root/scripts/db" load "$work/data.sql"

port=$(free_port)
host_ini 3 db >"$work/KestrelwickHost.ini"
echo "{\"url\": \"http://127.0.0.1:$port/bench\"}" >"$work/KestrelwickHost.json"
start_host "$work" "$cores"
track_pid INT "$host_pid"
wait_started "$work" "ApiServer started" "the server"

base="http://127.0.0.1:$port/bench"
token=$(login_token "$base") ||
  { echo "Login does not answer with a token" >&2; cat "$work/out.log" >&2; exit 1; }

write_post_lua "$work/get.lua" '{"taskId":"BENCHG"}' "$token"
cat >"$work/save.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer $token"
local n = 0
request = function()
  n = n + 1
  local body = string.format('{"taskItemId":"BSR%02d","taskId":"BENCHS","taskNum":1,"application":"Web Portal",' ..
    '"version":"1.6.2","taskDate":"2024-03-05","reportedBy":"Dana Demo","assignedTo":"Marek Stone","status":"Open",' ..
    '"statusDate":"2024-03-06","fixedVersion":"","formSection":"Login","issue":"Saved by the benchmark, call %d",' ..
    '"notes":""}', n % 50, n)
  return wrk.format(nil, nil, nil, body)
end
LUA

# One check of each call before measuring it.
items=$(curl -sf -H 'Content-Type: application/json' -H "Authorization: Bearer $token" -d '{"taskId":"BENCHG"}' \
  "$base/api/ApiService/GetTaskItems" | python3 -c 'import json,sys; print(json.load(sys.stdin)["count"])')
[ "$items" = 50 ] || { echo "GetTaskItems answers $items rows, not 50" >&2; exit 1; }
curl -sf -H 'Content-Type: application/json' -H "Authorization: Bearer $token" \
  -d '{"taskItemId":"BSR00","taskDate":"2024-03-05","statusDate":""}' "$base/api/ApiService/SaveTaskRow" |
  grep -q true || { echo "SaveTaskRow does not answer true" >&2; exit 1; }

echo "server and reference on cores $cores, wrk on $wrkCores, MariaDB on $dbCores; ${seconds}s per run,"
echo "$rounds rounds of api then reference at each concurrency; the summary line has the median ratio"
failed=0
for op in GetTaskItems SaveTaskRow; do
  case $op in
    GetTaskItems) script=get.lua mode=get key=BENCHG ;;
    SaveTaskRow) script=save.lua mode=save key=BSR ;;
  esac
  echo
  printf '%-13s %-7s %10s %9s %9s %9s %7s   %12s %9s %9s %9s   %6s\n' "$op" clients api/s p50 p90 p99 srv-us reference/s p50 p90 p99 ratio
  for c in 1 16 64; do
    t=$(( c < 4 ? c : 4 ))
    ratios=()
    for round in $(seq 1 "$rounds"); do
      before=$(cpu_ticks "$host_pid")
      out=$(taskset -c "$wrkCores" wrk -t"$t" -c"$c" -d"${seconds}s" --latency -s "$work/$script" "$base/api/ApiService/$op")
      after=$(cpu_ticks "$host_pid")
      rate=$(wrk_rate "$out")
      cpu=$(cpu_us_per_request "$out" $((after - before)))
      p50=$(wrk_latency "$out" 50); p90=$(wrk_latency "$out" 90); p99=$(wrk_latency "$out" 99)
      bad=$(awk '/Non-2xx/ {print $NF} /Socket errors/ {print}' <<<"$out")
      r=$(taskset -c "$cores" "$ref" "$mode" "$KW_DB_HOST" "$KW_DB_PORT" "$KW_DB_USER" "$KW_DB_PASSWORD" "$KW_DB_NAME" \
        "$c" "$seconds" "$key") || true
      rrate=$(ref_field "$r" rate)
      rfail=$(ref_field "$r" failures)
      rp50=$(ref_field "$r" p50 ms); rp90=$(ref_field "$r" p90 ms); rp99=$(ref_field "$r" p99 ms)
      if [ -n "$bad" ] || [ "${rfail:-1}" != 0 ] || [ -z "$rrate" ]; then
        ratio="-"
        failed=1
        [ -z "$bad" ] || echo "failed api calls at $c clients: $bad" >&2
        [ "${rfail:-1}" = 0 ] || echo "failed reference calls at $c clients: ${rfail:-no result} ($r)" >&2
      else
        ratio=$(awk -v a="$rate" -v b="$rrate" 'BEGIN { printf "%.2f", a / b }')
        ratios+=("$ratio")
      fi
      printf '%-13s %-7s %10s %9s %9s %9s %7s   %12s %9s %9s %9s   %6s\n' "" "$c #$round" "$rate" "$p50" "$p90" "$p99" "$cpu" "$rrate" "$rp50" "$rp90" "$rp99" "$ratio"
    done
    # No ratio at all once a round failed: its figures measured something else.
    if [ "${#ratios[@]}" = "$rounds" ]; then
      median=$(printf '%s\n' "${ratios[@]}" | median)
      printf '%-13s %-7s %93s %6s\n' "" "$c" "median ratio" "$median"
    fi
  done
done
exit "$failed"
