#!/usr/bin/env bash
# What TLS costs: the app server's 4 KiB file and Login over https against the same over http
# (two KestrelwickHost processes, one per scheme), and nginx (Debian's nginx-light) terminating
# TLS for the same static folder, side by side in one run. For each: requests per second on
# kept-alive connections, and new TLS handshakes per second (every request on a new connection,
# wrk resumes no sessions). All servers run on the same two cores, one at a time, and wrk on two
# others (taskset); nginx has two worker processes, the same certificate (P-256) and the same
# TLS versions. Stops with an error when any side answers anything but 200. Needs the release
# build; starts the private MariaDB for Login.
#
#   bench/tls_bench.sh [SECONDS]
#   KW_BENCH_SERVER_CPUS=8,9 KW_BENCH_WRK_CPUS=10,11 bench/tls_bench.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-8}
server_cpus=${KW_BENCH_SERVER_CPUS:-8,9}
wrk_cpus=${KW_BENCH_WRK_CPUS:-10,11}
bin="$root/build/release/src/KestrelwickHost"
nginx=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$bin" ] || { echo "build the release preset first" >&2; exit 1; }
[ -x "$nginx" ] || { echo "nginx is missing: run scripts/setup" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is missing: run scripts/setup" >&2; exit 1; }

"$root/scripts/db" start >/dev/null
eval "$("$root/scripts/db" env)"
"$root/scripts/db" load "$root/db/demo.sql"
user=DEMO01 task=DT100 code=demo-7f3c9a2e51

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -INT "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
# nginx started as root runs its workers as another user: the folder must be readable to them.
chmod 755 "$work"
site="$work/site"
mkdir -p "$site" "$work/nginx/tmp"
head -c 4096 /dev/urandom >"$site/small.png"
chmod 644 "$site"/*
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
chmod 644 "$work/key.pem"  # nginx reads it as root; the app server warns, which is fine here

# Starts one KestrelwickHost for a scheme in its own folder; prints its base URL.
start_host() {
  local scheme=$1 port folder="$work/$1"
  port=$(free_port)
  mkdir -p "$folder"
  cp "$bin" "$folder/"
  cat >"$folder/KestrelwickHost.ini" <<INI
[Settings]
memoLogLevel=1
[Database]
Server=$KW_DB_HOST:$KW_DB_PORT
Database=$KW_DB_NAME
Username=$KW_DB_USER
Password=$KW_DB_PASSWORD
INI
  echo "{\"url\": \"$scheme://127.0.0.1:$port/b\", \"webAppFolder\": \"$site\", \"tlsCertificateFile\": \"$work/cert.pem\", \"tlsKeyFile\": \"$work/key.pem\"}" \
    >"$folder/KestrelwickHost.json"
  (cd "$folder" && exec taskset -c "$server_cpus" env -u DISPLAY -u WAYLAND_DISPLAY ./KestrelwickHost >out.log 2>&1) &
  pids+=($!)
  for _ in $(seq 1 50); do grep -q "App server module listening" "$folder/out.log" 2>/dev/null && break; sleep 0.2; done
  grep -q "App server module listening" "$folder/out.log" || { echo "the $scheme server did not start" >&2; cat "$folder/out.log" >&2; exit 1; }
  echo "$scheme://127.0.0.1:$port/b"
}
http_base=$(start_host http)
https_base=$(start_host https)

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
for m in proxy fastcgi uwsgi scgi; do
  if "$nginx" -V 2>&1 | grep -q -- "--without-http_${m}_module"; then continue; fi
  sed -i "s|^  client_body_temp_path.*|&\n  ${m}_temp_path $work/nginx/tmp;|" "$work/nginx/nginx.conf"
done
taskset -c "$server_cpus" "$nginx" -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
pids+=($!)
nginx_base="https://127.0.0.1:$nginx_port/b"
for _ in $(seq 1 50); do curl -s -k -o /dev/null "$nginx_base/app/small.png" && break; sleep 0.1; done

cat >"$work/login.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"userId":"$user","taskId":"$task","urlCode":"$code"}'
LUA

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

# Requests per second of wrk; mode "keep" keeps connections, "new" opens one per request.
measure() {
  local url=$1 kind=$2 mode=$3 args=(-t2 -c32 -d"${seconds}s") out
  [ "$kind" = login ] && args+=(-s "$work/login.lua")
  [ "$mode" = new ] && args+=(-H 'Connection: close')
  out=$(taskset -c "$wrk_cpus" wrk "${args[@]}" "$url")
  if grep -q "Non-2xx" <<<"$out"; then echo "$url: $(grep Non-2xx <<<"$out")" >&2; exit 1; fi
  awk '/Requests\/sec/ {print $2}' <<<"$out"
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
