#!/usr/bin/env bash
# What TLS costs: the app server's 4 KiB file and Login over https against the same over http
# (two KestrelwickHost processes, one per scheme), and nginx (Debian's nginx-light) terminating
# TLS for the same static folder, side by side in one run. For each: requests per second on
# kept-alive connections, and new TLS handshakes per second (every request on a new connection,
# wrk resumes no sessions); and the memory each holds per idle TLS keep-alive connection after
# one request (KW_BENCH_IDLE_CONNECTIONS of them, 2000 by default). All servers run on the same
# two cores, one at a time, and wrk on two others (taskset); nginx has two worker processes, the
# same certificate (P-256) and the same TLS versions. Stops with an error when any side answers
# anything but 200. Needs the release build; starts the private MariaDB for Login.
#
#   bench/tls_bench.sh [SECONDS]
#   KW_BENCH_SERVER_CPUS=8,9 KW_BENCH_WRK_CPUS=10,11 bench/tls_bench.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-8}
server_cpus=${KW_BENCH_SERVER_CPUS:-8,9}
wrk_cpus=${KW_BENCH_WRK_CPUS:-10,11}
bin="$root/build/release/src/KestrelwickHost"
. "$root/bench/lib.sh"
need_file "$bin"
need_nginx
need_wrk

start_private_db

make_work
# nginx started as root runs its workers as another user: the folder must be readable to them.
chmod 755 "$work"
site="$work/site"
mkdir -p "$site" "$work/nginx/tmp"
head -c 4096 /dev/urandom >"$site/small.png"
chmod 644 "$site"/*
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
chmod 644 "$work/key.pem"  # nginx reads it as root; the app server warns, which is fine here

# Starts one KestrelwickHost for a scheme in its own folder; sets base to its URL. Not in a
# $(...) subshell, so that the cleanup knows its pid.
start_scheme() {
  local scheme=$1 port folder="$work/$1"
  port=$(free_port)
  mkdir -p "$folder"
  host_ini 1 db >"$folder/KestrelwickHost.ini"
  echo "{\"url\": \"$scheme://127.0.0.1:$port/b\", \"webAppFolder\": \"$site\", \"tlsCertificateFile\": \"$work/cert.pem\", \"tlsKeyFile\": \"$work/key.pem\"}" \
    >"$folder/KestrelwickHost.json"
  start_host "$folder" "$server_cpus"
  track_pid INT "$host_pid"
  wait_started "$folder" "App server module listening" "the $scheme server"
  base="$scheme://127.0.0.1:$port/b"
}
start_scheme http
http_base=$base
start_scheme https
https_base=$base
https_pid=$host_pid

nginx_port=$(free_port)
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
  keepalive_requests 100000000;
  client_body_temp_path $work/nginx/tmp;
  types { image/png png; }
  ssl_protocols TLSv1.2 TLSv1.3;
  ssl_session_cache shared:tls:10m;
  server {
    listen 127.0.0.1:$nginx_port ssl;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    location /b/app/ { alias $site/; }
  }
}
CONF
nginx_temp_paths "$work/nginx/nginx.conf" "$work/nginx/tmp"
start_nginx "$work/nginx" "$server_cpus"
track_pid INT "$nginx_pid"
nginx_base="https://127.0.0.1:$nginx_port/b"
wait_for_url "$nginx_base/app/small.png" -k

write_login_lua "$work/login.lua"

# One request that must be a 200 of the right thing, verified against the test certificate.
check() {
  local url=$1 kind=$2 out
  if [ "$kind" = login ]; then
    out=$(curl -s --cacert "$work/cert.pem" -w '\n%{http_code}' -H 'Content-Type: application/json' \
      -d "{\"userId\":\"$user\",\"taskId\":\"$task\",\"urlCode\":\"$code\"}" "$url")
    grep -q '"value"' <<<"$out" || { echo "$url: Login gave no token" >&2; exit 1; }
  else
    out=$(curl -s --cacert "$work/cert.pem" -o /dev/null -w '%{http_code} %{size_download}' "$url")
    [ "$out" = "200 4096" ] || { echo "$url answered '$out', not 200 with 4096 bytes" >&2; exit 1; }
  fi
}

# Memory per idle TLS keep-alive connection (after one request each), before any load has
# grown the heaps.
idle_count=${KW_BENCH_IDLE_CONNECTIONS:-2000}
idle_memory() {
  taskset -c "$wrk_cpus" python3 "$root/bench/tls_idle_memory.py" "$1/app/small.png" "$idle_count" "$work/cert.pem" "$2"
}
check "$https_base/app/small.png" file
check "$nginx_base/app/small.png" file
mem_ours=$(idle_memory "$https_base" "$https_pid")
mem_nginx=$(idle_memory "$nginx_base" "$nginx_pid")

# Requests per second of wrk; mode "keep" keeps connections, "new" opens one per request.
measure() {
  local url=$1 kind=$2 mode=$3 args=(-t2 -c32 -d"${seconds}s") out
  [ "$kind" = login ] && args+=(-s "$work/login.lua")
  [ "$mode" = new ] && args+=(-H 'Connection: close')
  out=$(taskset -c "$wrk_cpus" wrk "${args[@]}" "$url")
  fail_on_failed_calls "$url" "$out"
  wrk_rate "$out"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

echo "servers on cores $server_cpus, wrk on $wrk_cpus, ${seconds}s per figure, 32 connections"
printf '%-22s %12s %12s %12s   %10s %10s\n' case http/s https/s nginx-tls/s https/http https/nginx
for kind in file login; do
  for mode in keep new; do
    if [ "$kind" = file ]; then path=app/small.png; else path=auth/AuthService/Login; fi
    check "$http_base/$path" "$kind"
    check "$https_base/$path" "$kind"
    a=$(measure "$http_base/$path" "$kind" "$mode")
    b=$(measure "$https_base/$path" "$kind" "$mode")
    if [ "$kind" = file ]; then
      check "$nginx_base/$path" "$kind"
      c=$(measure "$nginx_base/$path" "$kind" "$mode")
      printf '%-22s %12s %12s %12s   %10s %10s\n' "$kind/$mode-connection" "$a" "$b" "$c" "$(ratio "$b" "$a")" "$(ratio "$b" "$c")"
    else
      printf '%-22s %12s %12s %12s   %10s %10s\n' "$kind/$mode-connection" "$a" "$b" - "$(ratio "$b" "$a")" -
    fi
  done
done
printf '%-22s %12s %12s %12s   %10s %10s\n' "idle KiB/connection" - "$mem_ours" "$mem_nginx" - "$(ratio "$mem_ours" "$mem_nginx")"
