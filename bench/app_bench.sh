#!/usr/bin/env bash
# The app server's file serving against nginx (Debian's nginx-light) serving the same folder,
# side by side in one run: a 4 KiB file, a 200 KiB script without and with gzip, and a 100 MiB
# file. Both servers run on the same two cores and wrk on two others (taskset); nginx has two
# worker processes, sendfile on and gzip at level 6 (zlib's default, as the app server uses).
# Prints requests per second, transfer rate and peak memory of both and their ratios. Stops
# with an error when either side answers anything but 200 or has a socket error. Needs the
# release build.
#
#   bench/app_bench.sh [SECONDS] [ROUNDS]
#   KW_BENCH_SERVER_CPUS=8,9 KW_BENCH_WRK_CPUS=10,11 bench/app_bench.sh
#
# nginx is started as an ordinary process of this script with its own configuration on its
# own loopback port; a system nginx service is left alone.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-10}
rounds=${2:-2}
server_cpus=${KW_BENCH_SERVER_CPUS:-8,9}
wrk_cpus=${KW_BENCH_WRK_CPUS:-10,11}
bin="$root/build/release/src/KestrelwickHost"
. "$root/bench/lib.sh"
need_file "$bin"
need_nginx
need_wrk

make_work
# nginx started as root runs its workers as another user: a folder they cannot read would
# give 403s, which look like a fast server.
chmod 755 "$work"
site="$work/site"
mkdir -p "$site" "$work/app" "$work/nginx/tmp"
head -c 4096 /dev/urandom >"$site/small.png"
python3 - "$site/app.js" <<'PY'
import random, sys
random.seed(7)
words = ["value", "row", "task", "item", "render", "state", "index", "update", "fetch", "token"]
out, size = [], 0
while size < 200 * 1024:
    line = "function %s%d(%s) { return %s.%s(%d); }\n" % (random.choice(words), random.randrange(10000),
        random.choice(words), random.choice(words), random.choice(words), random.randrange(1000))
    out.append(line); size += len(line)
open(sys.argv[1], "w").write("".join(out)[:200 * 1024])
PY
head -c $((100 * 1024 * 1024)) /dev/urandom >"$site/big.bin"
chmod 644 "$site"/*

app_port=$(free_port)
nginx_port=$(free_port)

host_ini 1 >"$work/app/KestrelwickHost.ini"
echo "{\"url\": \"http://127.0.0.1:$app_port/b\", \"webAppFolder\": \"$site\"}" >"$work/app/KestrelwickHost.json"
start_host "$work/app" "$server_cpus"
app_pid=$host_pid
track_pid INT "$app_pid"

cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 2;
daemon off;
master_process on;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000000;
  client_body_temp_path $work/nginx/tmp;
  types { image/png png; application/javascript js; application/octet-stream bin; }
  default_type application/octet-stream;
  gzip on;
  gzip_comp_level 6;
  gzip_min_length 1024;
  gzip_types application/javascript;
  gzip_vary on;
  server {
    listen 127.0.0.1:$nginx_port;
    location /b/app/ { alias $site/; }
  }
}
CONF
nginx_temp_paths "$work/nginx/nginx.conf" "$work/nginx/tmp"
start_nginx "$work/nginx" "$server_cpus"
track_pid QUIT "$nginx_pid"

wait_started "$work/app" "App server module listening" "the app server"
wait_for_url "http://127.0.0.1:$nginx_port/"

# "status bytes encoding" of one request, which must be a 200 of the file.
check() {
  local url=$1 gzip=$2 file=$3 args=(-s -o /dev/null -D "$work/headers" -w '%{http_code} %{size_download}')
  [ "$gzip" = yes ] && args+=(-H 'Accept-Encoding: gzip')
  read -r status bytes < <(curl "${args[@]}" "$url")
  [ "$status" = 200 ] || { echo "$url answered $status, not 200" >&2; exit 1; }
  if [ "$gzip" = yes ]; then
    grep -qi '^content-encoding: gzip' "$work/headers" || { echo "$url is not gzip-encoded" >&2; exit 1; }
  else
    [ "$bytes" = "$(stat -c %s "$file")" ] || { echo "$url sent $bytes bytes, not the file's size" >&2; exit 1; }
  fi
}

# Runs wrk; prints "requests/s MB/s".
measure() {
  local url=$1 gzip=$2 conns=$3 args=(-t2 -c"$conns" -d"${seconds}s")
  [ "$gzip" = yes ] && args+=(-H 'Accept-Encoding: gzip')
  local out
  out=$(taskset -c "$wrk_cpus" wrk "${args[@]}" "$url")
  fail_on_failed_calls "$url" "$out"
  awk '/Requests\/sec/ {r=$2} /Transfer\/sec/ {t=$2; u=t; sub(/[0-9.]+/, "", u); sub(/[A-Za-z]+$/, "", t);
       f = (u=="GB") ? 1024 : (u=="MB") ? 1 : (u=="KB") ? 1/1024 : 1/1048576; printf "%s %.1f\n", r, t*f}' <<<"$out"
}

# One server on one case: "requests/s MB/s peakMiB growthMiB".
run_one() {
  local pid=$1 url=$2 gzip=$3 conns=$4 file=$5
  check "$url" "$gzip" "$file"
  reset_peak "$pid"
  local idle figures peak
  idle=$(mem_kib "$pid" VmRSS)
  figures=$(measure "$url" "$gzip" "$conns")
  peak=$(mem_kib "$pid" VmHWM)
  awk -v f="$figures" -v p="$peak" -v i="$idle" 'BEGIN { printf "%s %.1f %.1f\n", f, p/1024, (p-i)/1024 }'
}

echo "app server and nginx on cores $server_cpus, wrk on $wrk_cpus; ${seconds}s per run, $rounds rounds"
printf '%-22s %5s | %10s %8s %14s | %10s %8s %14s | %7s %7s\n' case round "app req/s" "MB/s" "peak MiB (+)" \
  "nginx req/s" "MB/s" "peak MiB (+)" "req" "MB/s"
cases=("4 KiB file|small.png|no|64" "200 KiB script|app.js|no|64" "200 KiB script, gzip|app.js|yes|64" "100 MiB file|big.bin|no|4")
for round in $(seq 1 "$rounds"); do
  for c in "${cases[@]}"; do
    IFS='|' read -r name file gzip conns <<<"$c"
    app_url="http://127.0.0.1:$app_port/b/app/$file"
    nginx_url="http://127.0.0.1:$nginx_port/b/app/$file"
    # Alternate which server goes first, so a drift of the machine hits both alike.
    if [ $((round % 2)) -eq 1 ]; then
      a=$(run_one "$app_pid" "$app_url" "$gzip" "$conns" "$site/$file")
      n=$(run_one "$nginx_pid" "$nginx_url" "$gzip" "$conns" "$site/$file")
    else
      n=$(run_one "$nginx_pid" "$nginx_url" "$gzip" "$conns" "$site/$file")
      a=$(run_one "$app_pid" "$app_url" "$gzip" "$conns" "$site/$file")
    fi
    read -r ar at ap ag <<<"$a"
    read -r nr nt np ng <<<"$n"
    awk -v name="$name" -v round="$round" -v ar="$ar" -v at="$at" -v ap="$ap" -v ag="$ag" \
        -v nr="$nr" -v nt="$nt" -v np="$np" -v ng="$ng" 'BEGIN {
      printf "%-22s %5s | %10.0f %8.1f %7.1f (%+5.1f) | %10.0f %8.1f %7.1f (%+5.1f) | %7.2f %7.2f\n",
        name, round, ar, at, ap, ag, nr, nt, np, ng, (nr > 0 ? ar / nr : 0), (nt > 0 ? at / nt : 0) }'
  done
done
echo "ratios are app server / nginx; peak is the resident size during the run, (+) its growth over the size before it"
