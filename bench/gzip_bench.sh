#!/usr/bin/env bash
# A crowd asking for gzip, against two builds side by side in one run: wrk with keep-alive at
# 128 connections asks for the Swagger UI bundle (about 1 MiB) and for a file server copy of
# it, with Accept-Encoding: gzip; meanwhile a new client from 127.0.0.2 asks for a small file
# every 200 ms on a connection of its own. Prints for each build answers/s, wrk's p99, server
# CPU time per answer and the new client's median and longest wait, then after/before ratios
# and their medians over the rounds. Both servers run on the same cores and wrk on others
# (taskset); the builds take turns going first. Stops with an error when either side answers
# anything but 200 or sends no gzip.
#
#   KW_BENCH_BEFORE=/path/to/older/KestrelwickHost bench/gzip_bench.sh [SECONDS] [ROUNDS]
#   KW_BENCH_SERVER_CPUS=8,9 KW_BENCH_WRK_CPUS=10,11 KW_BENCH_CONNECTIONS=128 ...
#
# KW_BENCH_BEFORE is the build to compare with, for instance a release build of an earlier
# commit (git archive COMMIT | tar -x -C DIR, then cmake --preset release there with
# -DKW_SWAGGER_UI_DIR=this checkout's .local/node/node_modules/swagger-ui-dist).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/lib.sh"
seconds=${1:-10}
rounds=${2:-3}
server_cpus=${KW_BENCH_SERVER_CPUS:-8,9}
wrk_cpus=${KW_BENCH_WRK_CPUS:-10,11}
conns=${KW_BENCH_CONNECTIONS:-128}
after_bin=${KW_BENCH_BINARY:-$root/build/release/src/KestrelwickHost}
before_bin=${KW_BENCH_BEFORE:-}
[ -n "$before_bin" ] || { echo "set KW_BENCH_BEFORE to the build to compare with" >&2; exit 1; }
need_file "$after_bin"
need_file "$before_bin"
need_wrk
ulimit -n "$(ulimit -Hn)"

make_work
bundle=$root/.local/node/node_modules/swagger-ui-dist/swagger-ui-bundle.js
[ -f "$bundle" ] || { echo "no Swagger UI bundle: run scripts/setup" >&2; exit 1; }
# side NAME BINARY: a server of its own with the bundle and a small file in its folder; sets
# NAME_port and NAME_pid.
side() {
  local name=$1 port folder=$work/$1
  mkdir -p "$folder/site"
  cp "$bundle" "$folder/site/bundle.js"
  echo x >"$folder/site/x.txt"
  port=$(free_port)
  host_ini 1 >"$folder/KestrelwickHost.ini"
  echo "{\"url\": \"http://127.0.0.1:$port/g\", \"webAppFolder\": \"$folder/site\"}" >"$folder/KestrelwickHost.json"
  bin=$2
  start_host "$folder" "$server_cpus"
  track_pid INT "$host_pid"
  wait_started "$folder" "App server module listening" "the $name server"
  printf -v "${name}_port" %s "$port"
  printf -v "${name}_pid" %s "$host_pid"
}
side before "$before_bin"
side after "$after_bin"
# A file's gzip form is kept only once the file has been left alone for two seconds, as a
# deployed one has.
sleep 3

check() {
  local url=$1 encoding
  encoding=$(curl -s -o /dev/null -w '%{http_code} %header{content-encoding}' -H 'Accept-Encoding: gzip' "$url")
  [ "$encoding" = "200 gzip" ] || { echo "$url answered \"$encoding\", not \"200 gzip\"" >&2; exit 1; }
}

# The new client: one request on a new connection from 127.0.0.2 every 200 ms until told to
# stop; each wait in milliseconds on a line of FILE.
bystander() {
  local url=$1 file=$2
  : >"$file"
  while [ ! -e "$file.stop" ]; do
    curl -s -o /dev/null --interface 127.0.0.2 --max-time 60 -w '%{time_total}\n' "$url" |
      awk '{printf "%.1f\n", $1 * 1000}' >>"$file"
    sleep 0.2
  done
}

# "answers/s p99-ms cpu-us-per-answer wait-median-ms wait-longest-ms" of one run.
measure() {
  local url=$1 pid=$2 small=$3 out before after waits=$work/waits
  rm -f "$waits.stop"
  before=$(cpu_ticks "$pid")
  taskset -c "$wrk_cpus" wrk -t2 -c"$conns" -d"${seconds}s" --timeout 30s --latency \
    -H 'Accept-Encoding: gzip' "$url" >"$work/wrk.out" &
  local wrk_pid=$!
  sleep 1
  bystander "$small" "$waits" &
  local by_pid=$!
  wait "$wrk_pid"
  touch "$waits.stop"
  wait "$by_pid"
  after=$(cpu_ticks "$pid")
  out=$(cat "$work/wrk.out")
  fail_on_failed_calls "$url" "$out"
  local p99
  p99=$(wrk_latency "$out" 99 | awk '{v=$1; u=v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v); f = (u=="us") ? 0.001 : (u=="s") ? 1000 : 1; printf "%.1f", v*f}')
  echo "$(wrk_rate "$out") $p99 $(cpu_us_per_request "$out" $((after - before))) $(median <"$waits") $(sort -g "$waits" | tail -1)"
}

echo "before: $before_bin"
echo "after:  $after_bin"
echo "servers on cores $server_cpus, wrk on $wrk_cpus; $conns connections, ${seconds}s per run, $rounds rounds"
printf '%-14s %5s | %9s %8s %7s %8s %8s | %9s %8s %7s %8s %8s | %6s %6s %6s\n' case round \
  "bef ans/s" "p99 ms" "us/ans" "wait med" "wait max" "aft ans/s" "p99 ms" "us/ans" "wait med" "wait max" \
  "rate" "cpu" "wait"
rows=$work/rows
: >"$rows"
for round in $(seq 1 "$rounds"); do
  for c in "Swagger UI|/g/auth/swaggerui/swagger-ui-bundle.js" "app file|/g/app/bundle.js"; do
    IFS='|' read -r name path <<<"$c"
    b_url="http://127.0.0.1:$before_port$path"
    a_url="http://127.0.0.1:$after_port$path"
    check "$b_url"
    check "$a_url"
    # Alternate which build goes first, so a drift of the machine hits both alike.
    if [ $((round % 2)) -eq 1 ]; then
      b=$(measure "$b_url" "$before_pid" "http://127.0.0.1:$before_port/g/app/x.txt")
      a=$(measure "$a_url" "$after_pid" "http://127.0.0.1:$after_port/g/app/x.txt")
    else
      a=$(measure "$a_url" "$after_pid" "http://127.0.0.1:$after_port/g/app/x.txt")
      b=$(measure "$b_url" "$before_pid" "http://127.0.0.1:$before_port/g/app/x.txt")
    fi
    read -r br bp bc bm bl <<<"$b"
    read -r ar ap ac am al <<<"$a"
    ratios=$(awk -v br="$br" -v ar="$ar" -v bc="$bc" -v ac="$ac" -v bm="$bm" -v am="$am" \
      'BEGIN { printf "%.2f %.3f %.3f", ar / br, (bc > 0 ? ac / bc : 0), (bm > 0 ? am / bm : 0) }')
    echo "$name|$ratios" >>"$rows"
    read -r rr rc rw <<<"$ratios"
    printf '%-14s %5s | %9s %8s %7s %8s %8s | %9s %8s %7s %8s %8s | %6s %6s %6s\n' "$name" "$round" \
      "$br" "$bp" "$bc" "$bm" "$bl" "$ar" "$ap" "$ac" "$am" "$al" "$rr" "$rc" "$rw"
  done
done
echo
echo "medians of the rounds' after/before ratios (rate: answers/s, cpu: CPU per answer, wait: the new client's median wait)"
for name in "Swagger UI" "app file"; do
  printf '%-14s rate %s  cpu %s  wait %s\n' "$name" \
    "$(awk -F'|' -v n="$name" '$1==n {split($2, r, " "); print r[1]}' "$rows" | median)" \
    "$(awk -F'|' -v n="$name" '$1==n {split($2, r, " "); print r[2]}' "$rows" | median)" \
    "$(awk -F'|' -v n="$name" '$1==n {split($2, r, " "); print r[3]}' "$rows" | median)"
done
