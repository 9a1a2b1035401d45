#!/usr/bin/env bash
# Scale-out figures, side by side in one run (wrk, keep-alive, release build):
#  1. Login with PoolSize=16 against the connection-per-call reference (PoolSize=0) at 16 and
#     64 clients, both on the private MariaDB of scripts/db, over TCP and over its unix socket;
#     prints the ratio.
#  2. Login and GetTaskItems through one instance on that one database, through one instance
#     on the three-node cluster of scripts/cluster, and through nginx in front of two instances
#     on the cluster (packaging/nginx/kestrelwick-scale-out.conf); prints rates, latencies and
#     what the cluster costs per call.
# Instances run on cores $KW_BENCH_SERVER_CORES (default 8-11), nginx on $KW_BENCH_NGINX_CORES
# (12), wrk on $KW_BENCH_WRK_CORES (13-14); the databases are not pinned.
#
# Each figure is the median of KW_BENCH_ROUNDS (default 3) runs, the compared setups taking
# turns, since the machine may be shared.
#
#   bench/cluster_bench.sh [SECONDS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-5}
rounds=${KW_BENCH_ROUNDS:-3}
server_cores=${KW_BENCH_SERVER_CORES:-8-11}
nginx_cores=${KW_BENCH_NGINX_CORES:-12}
wrk_cores=${KW_BENCH_WRK_CORES:-13-14}
bin="$root/build/release/src/KestrelwickHost"
. "$root/bench/lib.sh"
need_file "$bin"
command -v wrk >/dev/null && command -v nginx >/dev/null || { echo "wrk or nginx is missing: run scripts/setup" >&2; exit 1; }

start_private_db
"$root/scripts/cluster" start >/dev/null
"$root/scripts/cluster" load "$root/db/demo.sql"
eval "$("$root/scripts/cluster" env)"
secret=bench_cluster_secret_0123456789_abcdef

make_work
chmod 755 "$work"  # nginx workers run unprivileged

# start_instance NAME db|socket|cluster [EXTRA-DATABASE-LINES]: sets started_port and
# started_pid. socket: the private MariaDB through its unix socket.
start_instance() {
  local name=$1 port
  port=$(free_port)
  mkdir -p "$work/$name"
  if [ "$2" = socket ]; then
    host_ini 1 db "${3:-}" | sed "s|^Server=.*|Server=$KW_DB_SOCKET|" >"$work/$name/KestrelwickHost.ini"
  else
    host_ini 1 "$2" "${3:-}" >"$work/$name/KestrelwickHost.ini"
  fi
  echo "{\"url\": \"http://localhost:$port/vexal/tarn\", \"jwtTokenSecret\": \"$secret\"}" >"$work/$name/KestrelwickHost.json"
  start_host "$work/$name" "$server_cores"
  track_pid TERM "$host_pid"
  wait_started "$work/$name" "ApiServer started" "$name"
  started_port=$port started_pid=$host_pid
}

start_nginx() { # PORT-A PORT-B: sets started_port
  local port
  port=$(free_port)
  sed -e "s/127.0.0.1:2004/127.0.0.1:$1/" -e "s/127.0.0.1:2005/127.0.0.1:$2/" \
    -e "s/listen 8080;/listen 127.0.0.1:$port;/" "$root/packaging/nginx/kestrelwick-scale-out.conf" >"$work/site.conf"
  cat >"$work/nginx.conf" <<EOF
daemon off;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx.err warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/body; proxy_temp_path $work/proxy; fastcgi_temp_path $work/fcgi;
  uwsgi_temp_path $work/uwsgi; scgi_temp_path $work/scgi;
  include $work/site.conf;
}
EOF
  taskset -c "$nginx_cores" nginx -p "$work" -c "$work/nginx.conf" &
  track_pid TERM $!
  sleep 0.5
  started_port=$port
}

write_login_lua "$work/login.lua"

write_post_lua "$work/version.lua" '{"ClientVersion":"1"}'

# run PORT OPERATION CLIENTS: "rate p50 p99"; any answer but 200 fails the benchmark.
run() {
  local port=$1 op=$2 c=$3 script url out t
  t=$(( c < 2 ? c : 2 ))
  if [ "$op" = Login ]; then
    script="$work/login.lua" url="http://127.0.0.1:$port/vexal/tarn/auth/AuthService/Login"
  elif [ "$op" = VerifyVersion ]; then
    script="$work/version.lua" url="http://127.0.0.1:$port/vexal/tarn/auth/AuthService/VerifyVersion"
  else
    script="$work/items.lua" url="http://127.0.0.1:$port/vexal/tarn/api/ApiService/GetTaskItems"
  fi
  out=$(taskset -c "$wrk_cores" wrk -t"$t" -c"$c" -d"${seconds}s" --latency -s "$script" "$url")
  if grep -qE 'Non-2xx|Socket errors' <<<"$out"; then
    echo "$out" >&2
    echo "errors at $op $c clients on port $port" >&2
    exit 1
  fi
  echo "$(wrk_rate "$out") $(wrk_latency "$out" 50) $(wrk_latency "$out" 99)"
}

# compare OPERATION CLIENTS PORT...: for each port in turn the median "rate p50 p99" of its runs.
compare() {
  local op=$1 c=$2 r i
  shift 2
  local -a results=()
  for r in $(seq 1 "$rounds"); do
    i=0
    for port in "$@"; do
      results[i]+="$(run "$port" "$op" "$c")"$'\n'
      i=$((i + 1))
    done
  done
  for i in "${!results[@]}"; do
    printf '%s' "${results[i]}" | sort -g -k1,1 | sed -n "$(((rounds + 1) / 2))p"
  done
}

start_instance single db
single=$started_port
start_instance pooled db 'PoolSize=16\n'
pooled=$started_port pooled_pid=$started_pid
start_instance single_socket socket
single_socket=$started_port single_socket_pid=$started_pid
start_instance pooled_socket socket 'PoolSize=16\n'
pooled_socket=$started_port pooled_socket_pid=$started_pid
token=$(login_token "http://127.0.0.1:$single/vexal/tarn")
write_post_lua "$work/items.lua" "{\"taskId\":\"$task\"}" "$token"

# pool_rows PER-CALL-PORT POOLED-PORT: a row per concurrency.
pool_rows() {
  local c r0 r1 a1 b1 r2 a2 b2
  printf '%-8s %14s %9s %9s   %14s %9s %9s   %6s   %12s\n' clients per-call/s p50 p99 pool/s p50 p99 ratio ceiling/s
  for c in 16 64; do
    mapfile -t lines < <(compare Login "$c" "$1" "$2")
    [ ${#lines[@]} -eq 2 ] || exit 1
    read -r r1 a1 b1 <<<"${lines[0]}"
    read -r r2 a2 b2 <<<"${lines[1]}"
    read -r r0 _ _ <<<"$(run "$2" VerifyVersion "$c")"
    printf '%-8s %14s %9s %9s   %14s %9s %9s   %6s   %12s\n' "$c" "$r1" "$a1" "$b1" "$r2" "$a2" "$b2" \
      "$(awk -v a="$r2" -v b="$r1" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')" "$r0"
  done
}

echo "== Login: PoolSize=16 against one connection per call (private MariaDB over TCP; median of $rounds runs of ${seconds}s)"
echo "(no-database ceiling: VerifyVersion on the same instance, which reads no database)"
pool_rows "$single" "$pooled"
echo
echo "== The same through the database's unix socket ($KW_DB_SOCKET)"
pool_rows "$single_socket" "$pooled_socket"

for pid in "$pooled_pid" "$single_socket_pid" "$pooled_socket_pid"; do
  kill -TERM "$pid"
  wait "$pid" 2>/dev/null || true
done
start_instance cluster1 cluster
one=$started_port
start_instance cluster2 cluster
two=$started_port
# The second instance prefers node 2, so the two spread over the cluster.
sed -i "s/^Server=.*/Server=127.0.0.1:$KW_CLUSTER_PORT_2,127.0.0.1:$KW_CLUSTER_PORT_1,127.0.0.1:$KW_CLUSTER_PORT_3/" \
  "$work/cluster2/KestrelwickHost.ini"
start_nginx "$one" "$two"
front=$started_port

echo
echo "== One instance on one database against the cluster (16 clients; median of $rounds runs of ${seconds}s)"
printf '%-13s %26s %26s %26s\n' "" "1 instance, 1 database" "1 instance, cluster" "nginx, 2 instances, cluster"
for op in Login GetTaskItems; do
  mapfile -t lines < <(compare "$op" 16 "$single" "$one" "$front")
  [ ${#lines[@]} -eq 3 ] || exit 1
  read -r r1 a1 b1 <<<"${lines[0]}"
  read -r r2 a2 b2 <<<"${lines[1]}"
  read -r r3 a3 b3 <<<"${lines[2]}"
  printf '%-13s %12s/s p50 %7s %12s/s p50 %7s %12s/s p50 %7s\n' "$op" "$r1" "$a1" "$r2" "$a2" "$r3" "$a3"
  printf '%-13s %26s %26s %26s\n' "" "p99 $b1" "p99 $b2" "p99 $b3"
  awk -v a="$r1" -v b="$r2" -v c="$r3" -v op="$op" 'BEGIN {
    printf "%-13s cluster/single rate %.2f; cost per call %.0f us (1 instance), %.0f us (nginx, 2 instances)\n",
      op, b / a, 16e6 / b - 16e6 / a, 16e6 / c - 16e6 / a }'
done
echo "(cost per call: the extra wall time of one call at 16 clients, 16/rate against the single database)"
