#!/usr/bin/env bash
# The HTTP platform's own cost against nginx (Debian's nginx-light), side by side in one run:
# the auth server's OpenAPI document through its chain, and a small static file from the app
# file server, against nginx serving the same bytes as a file. wrk with keep-alive at 64, 1,000
# and 10,000 connections, after memory per idle keep-alive connection (after one request each).
# Both servers run on the same two cores and wrk on two others (taskset); nginx has two worker
# processes. Prints requests/s, p50, p99 and server CPU time per request of both and their
# ratios, then the medians over the rounds. Stops with an error when either side answers
# anything but 200. Needs the release build.
#
#   bench/platform_bench.sh [SECONDS] [ROUNDS]
#   KW_BENCH_SERVER_CPUS=8,9 KW_BENCH_WRK_CPUS=10,11 KW_BENCH_CONNECTIONS="64 1000 10000" bench/platform_bench.sh
#   KW_BENCH_CPU_QUOTA=2 bench/platform_bench.sh
#
# KW_BENCH_CPU_QUOTA runs each server in a cgroup of its own with that CPU quota, as a container
# limited with --cpus is, on every core but wrk's instead of two pinned ones (needs root).
#
# nginx is started as an ordinary process of this script with its own configuration on its
# own loopback port; a system nginx service is left alone.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/lib.sh"
seconds=${1:-10}
rounds=${2:-2}
wrk_cpus=${KW_BENCH_WRK_CPUS:-10,11}
cpu_quota=${KW_BENCH_CPU_QUOTA:-}
if [ -n "$cpu_quota" ]; then
  server_cpus=${KW_BENCH_SERVER_CPUS:-$(cores_except "$wrk_cpus")}
else
  server_cpus=${KW_BENCH_SERVER_CPUS:-8,9}
fi
connections=${KW_BENCH_CONNECTIONS:-64 1000 10000}
idle_connections=${KW_BENCH_IDLE:-3000}
bin=${KW_BENCH_BINARY:-$root/build/release/src/KestrelwickHost}
need_file "$bin"
need_nginx
need_wrk
# wrk and both servers need a descriptor per connection.
ulimit -n "$(ulimit -Hn)"

make_work
# quota_group NAME: the cgroup folder a server of the run starts in; none without a quota.
quota_group() {
  if [ -n "$cpu_quota" ]; then quota_cgroup "$1" "$cpu_quota"; else cgroup=; fi
}
# nginx started as root runs its workers as another user: a folder they cannot read would
# give 403s, which look like a fast server.
chmod 755 "$work"
site="$work/site"
mkdir -p "$site" "$work/app" "$work/nginx/tmp"

app_port=$(free_port)
nginx_port=$(free_port)
# As many connections as nginx's two workers take (2 x 10240): at the default cap of 4096 the
# 10,000-connection rows would measure the cap's evictions and wrk's reconnects instead.
{ host_ini 1; echo maxConnections=20480; } >"$work/app/KestrelwickHost.ini"
echo "{\"url\": \"http://127.0.0.1:$app_port/b\", \"webAppFolder\": \"$site\"}" >"$work/app/KestrelwickHost.json"
quota_group ours
start_host "$work/app" "$server_cpus" "$cgroup"
app_pid=$host_pid
track_pid INT "$app_pid"
wait_started "$work/app" "AuthServer started" "our server"

# nginx serves our own document as a file, so both send the same bytes.
doc_path=/b/auth/openapi/swagger.json
curl -sf -o "$site/swagger.json" "http://127.0.0.1:$app_port$doc_path" || { echo "no OpenAPI document" >&2; exit 1; }
chmod 644 "$site"/*

cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 2;
worker_rlimit_nofile 20000;
daemon off;
master_process on;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 10240; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000000;
  keepalive_timeout 60s;
  client_body_temp_path $work/nginx/tmp;
  types { application/json json; }
  server {
    listen 127.0.0.1:$nginx_port backlog=4096;
    location /b/app/ { alias $site/; }
  }
}
CONF
nginx_temp_paths "$work/nginx/nginx.conf" "$work/nginx/tmp"
quota_group nginx
start_nginx "$work/nginx" "$server_cpus" "$cgroup"
track_pid QUIT "$nginx_pid"
wait_for_url "http://127.0.0.1:$nginx_port/"

check() {
  local url=$1 status
  status=$(curl -s -o /dev/null -w '%{http_code}' "$url")
  [ "$status" = 200 ] || { echo "$url answered $status, not 200" >&2; exit 1; }
}

# wrk's latency figures in milliseconds.
to_ms() { awk '{v=$1; u=v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v); f = (u=="us") ? 0.001 : (u=="s") ? 1000 : 1; printf "%.2f", v*f}'; }

# "requests/s p50ms p99ms cpu-us-per-request" of one run against the server PID.
ticks_per_second=$(getconf CLK_TCK)
measure() {
  local url=$1 conns=$2 pid=$3 threads=2 out before after
  [ "$conns" -lt "$threads" ] && threads=$conns
  before=$(cpu_ticks "$pid")
  out=$(taskset -c "$wrk_cpus" wrk -t"$threads" -c"$conns" -d"${seconds}s" --timeout 10s --latency "$url")
  after=$(cpu_ticks "$pid")
  fail_on_non2xx "$url" "$out"
  if grep -q "Socket errors" <<<"$out"; then echo "note: $url at $conns: $(grep 'Socket errors' <<<"$out")" >&2; fi
  local rate p50 p99 requests
  rate=$(wrk_rate "$out")
  p50=$(wrk_latency "$out" 50 | to_ms)
  p99=$(wrk_latency "$out" 99 | to_ms)
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  awk -v r="$rate" -v a="$p50" -v b="$p99" -v t=$((after - before)) -v hz="$ticks_per_second" -v n="$requests" \
    'BEGIN { printf "%s %s %s %.2f\n", r, a, b, (n > 0 ? t * 1e6 / hz / n : 0) }'
}

# Opens n keep-alive connections, sends one request on each and keeps them open; prints the
# resident size of the server before any connection, after connecting and after the requests.
idle_memory() {
  local pid=$1 port=$2 path=$3
  python3 - "$pid" "$port" "$path" "$idle_connections" <<'PY'
import socket, sys, time
pid, port, path, n = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
def rss():
    total = 0
    pids = [pid] + open("/proc/%s/task/%s/children" % (pid, pid)).read().split()
    for p in pids:
        for line in open("/proc/%s/status" % p):
            if line.startswith("VmRSS:"):
                total += int(line.split()[1])
    return total
time.sleep(0.5)
before = rss()
conns = [socket.create_connection(("127.0.0.1", port)) for _ in range(n)]
time.sleep(1.0)
connected = rss()
request = ("GET %s HTTP/1.1\r\nHost: h\r\n\r\n" % path).encode()
for s in conns:
    s.sendall(request)
for s in conns:
    data = b""
    while b"\r\n\r\n" not in data:
        data += s.recv(65536)
    head, _, body = data.partition(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 200"):
        sys.exit("not 200: %r" % head[:40])
    length = int([l.split(b":")[1] for l in head.split(b"\r\n") if l.lower().startswith(b"content-length")][0])
    while len(body) < length:
        body += s.recv(65536)
time.sleep(1.0)
after = rss()
print("%.2f %.2f" % ((connected - before) / n, (after - before) / n))
PY
}
# The static file's row gets a server of its own: the first would hand its connections the
# memory the document's connections left free, and show next to nothing.
static_port=$(free_port)
mkdir -p "$work/static"
cp "$work/app/KestrelwickHost.ini" "$work/static/"
echo "{\"url\": \"http://127.0.0.1:$static_port/b\", \"webAppFolder\": \"$site\"}" >"$work/static/KestrelwickHost.json"
quota_group static
start_host "$work/static" "$server_cpus" "$cgroup"
static_pid=$host_pid
track_pid INT "$static_pid"
wait_started "$work/static" "AuthServer started" "the second server"

echo "memory per connection, KiB, $idle_connections connections (before a request / idle after one)"
for c in "document|$app_pid|$app_port|$doc_path" "static file|$static_pid|$static_port|/b/app/swagger.json" \
         "nginx|$nginx_pid|$nginx_port|/b/app/swagger.json"; do
  IFS='|' read -r name pid port path <<<"$c"
  read -r fresh idle <<<"$(idle_memory "$pid" "$port" "$path")"
  printf '%-14s %8.2f %8.2f\n' "$name" "$fresh" "$idle"
done
kill -INT "$static_pid" && wait "$static_pid" 2>/dev/null || true
echo "aim: ours at most 4 KiB per idle connection; each row on a server before any load"
echo
echo "ours and nginx on cores $server_cpus${cpu_quota:+, each with a CPU quota of $cpu_quota}, wrk on $wrk_cpus; ${seconds}s per run, $rounds rounds"
grep -h "I/O threads" "$work/app/out.log" | sed 's/^.*\] /ours: /' || true
printf '%-14s %6s %5s | %10s %7s %7s %7s | %10s %7s %7s %7s | %6s %8s\n' case conns round "ours req/s" "p50 ms" "p99 ms" \
  "us/req" "nginx req/s" "p50 ms" "p99 ms" "us/req" "rate" "p99"
cases=("document|$doc_path" "static file|/b/app/swagger.json")
rows=$work/rows
: >"$rows"
for round in $(seq 1 "$rounds"); do
  for conns in $connections; do
    for c in "${cases[@]}"; do
      IFS='|' read -r name path <<<"$c"
      ours="http://127.0.0.1:$app_port$path"
      theirs="http://127.0.0.1:$nginx_port/b/app/swagger.json"
      check "$ours"
      check "$theirs"
      # Alternate which server goes first, so a drift of the machine hits both alike.
      if [ $((round % 2)) -eq 1 ]; then
        a=$(measure "$ours" "$conns" "$app_pid"); n=$(measure "$theirs" "$conns" "$nginx_pid")
      else
        n=$(measure "$theirs" "$conns" "$nginx_pid"); a=$(measure "$ours" "$conns" "$app_pid")
      fi
      read -r ar a50 a99 acpu <<<"$a"
      read -r nr n50 n99 ncpu <<<"$n"
      echo "$name|$conns|$ar|$a99|$acpu|$nr|$n99|$ncpu" >>"$rows"
      awk -v name="$name" -v c="$conns" -v round="$round" -v ar="$ar" -v a50="$a50" -v a99="$a99" -v acpu="$acpu" \
          -v nr="$nr" -v n50="$n50" -v n99="$n99" -v ncpu="$ncpu" 'BEGIN {
        printf "%-14s %6d %5d | %10.0f %7.2f %7.2f %7.2f | %10.0f %7.2f %7.2f %7.2f | %6.2f %8.2f\n",
          name, c, round, ar, a50, a99, acpu, nr, n50, n99, ncpu, (nr > 0 ? ar / nr : 0), (n99 > 0 ? a99 / n99 : 0) }'
    done
  done
done
echo "rate is ours / nginx (aim: at least 1); p99 is ours / nginx (aim: at most 2); us/req is the"
echo "server's CPU time (user and system, all its processes) per request"
echo
# One round can land on a busy moment of the machine: the medians of the rounds' ratios and
# figures are what the aims are read against.
echo "medians over the $rounds rounds"
# of EXPRESSION: its median over the rows of case $name at $conns connections (fields: name,
# conns, then ours and nginx's rate, p99 and us per request).
of() { awk -F'|' -v name="$name" -v c="$conns" "\$1 == name && \$2 == c { print $1 }" "$rows" | median; }
printf '%-14s %6s | %6s %6s %6s | %8s %8s\n' case conns rate "p99" "cpu" "ours us" "nginx us"
for conns in $connections; do
  for c in "${cases[@]}"; do
    IFS='|' read -r name _ <<<"$c"
    printf '%-14s %6d | %6.2f %6.2f %6.2f | %8.2f %8.2f\n' "$name" "$conns" \
      "$(of '($6 > 0 ? $3 / $6 : 0)')" "$(of '($7 > 0 ? $4 / $7 : 0)')" "$(of '($5 > 0 ? $8 / $5 : 0)')" \
      "$(of '$5')" "$(of '$8')"
  done
done
echo "cpu is nginx's CPU per request / ours (above 1: ours costs less)"
