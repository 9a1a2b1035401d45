# Pieces the benchmark scripts share; sourced by them after setting root (and bin, where a
# host is started).

need_file() { [ -x "$1" ] || { echo "build the release preset first" >&2; exit 1; }; }
need_wrk() { command -v wrk >/dev/null || { echo "wrk is missing: run scripts/setup" >&2; exit 1; }; }
# Sets nginx to the binary.
need_nginx() {
  nginx=$(command -v nginx || echo /usr/sbin/nginx)
  [ -x "$nginx" ] || { echo "nginx is missing: run scripts/setup" >&2; exit 1; }
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# The private MariaDB of scripts/db with the demo data; sets KW_DB_* and the demo's one-time login.
start_private_db() {
  "$root/scripts/db" start >/dev/null
  eval "$("$root/scripts/db" env)"
  "$root/scripts/db" load "$root/db/demo.sql"
  user=DEMO01 task=DT100 code=demo-7f3c9a2e51
}

# pin_private_db CORES: moves every thread of the private MariaDB to CORES until the script
# ends (bench_cleanup gives it every core back), so that it does not take the cores of what is
# measured, as a database on its own machine would not.
pin_private_db() {
  db_pid=$(cat "$root/.local/db/mariadbd.pid" 2>/dev/null || true)
  [ -n "$db_pid" ] || return 0
  taskset -apc "$1" "$db_pid" >/dev/null
  db_pinned=1
}

# Sets work to a temp folder, removed on exit after the processes of track_pid have stopped and
# after bench_before_removal, when the script defines it.
bench_stops=()
make_work() {
  work=$(mktemp -d)
  trap bench_cleanup EXIT
}
track_pid() { bench_stops+=("$1 $2"); }  # SIGNAL PID
bench_cgroups=()
bench_cleanup() {
  local entry sig pid
  for entry in "${bench_stops[@]}"; do
    read -r sig pid <<<"$entry"
    kill -"$sig" "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  done
  for entry in "${bench_cgroups[@]}"; do rmdir "$entry" 2>/dev/null || true; done
  if declare -F bench_before_removal >/dev/null; then bench_before_removal || true; fi
  [ -z "${db_pinned:-}" ] || taskset -apc "0-$(($(nproc --all) - 1))" "$db_pid" >/dev/null 2>&1 || true
  rm -rf "$work"
}

# host_ini LOG-LEVEL [db|cluster [EXTRA-DATABASE-LINES]]: a host's settings file on stdout.
host_ini() {
  printf '[Settings]\nmemoLogLevel=%s\n' "$1"
  case ${2:-} in
    db) printf '[Database]\nServer=%s:%s\nDatabase=%s\nUsername=%s\nPassword=%s\n%b' \
          "$KW_DB_HOST" "$KW_DB_PORT" "$KW_DB_NAME" "$KW_DB_USER" "$KW_DB_PASSWORD" "${3:-}" ;;
    cluster) printf '[Database]\nServer=%s\nDatabase=%s\nUsername=%s\nPassword=%s\n%b' \
          "$KW_CLUSTER_SERVERS" "$KW_CLUSTER_NAME" "$KW_CLUSTER_USER" "$KW_CLUSTER_PASSWORD" "${3:-}" ;;
  esac
}

# quota_cgroup NAME CPUS: makes a cgroup of its own whose CPU quota is CPUS (2, 1.5), as a
# container's --cpus does, and sets cgroup to its folder; removed at exit. Needs root and a
# cpu controller (cgroup2 with cpu, or v1).
quota_cgroup() {
  local top
  top=$(awk '/ - cgroup2 / {print $5; exit}' /proc/self/mountinfo)
  if [ -n "$top" ] && grep -qw cpu "$top/cgroup.controllers" 2>/dev/null && echo +cpu >"$top/cgroup.subtree_control" 2>/dev/null; then
    cgroup=$top/kw-bench-$$-$1
    mkdir "$cgroup"
    echo "$(awk -v c="$2" 'BEGIN { printf "%d", c * 100000 }') 100000" >"$cgroup/cpu.max"
  else
    top=$(awk '/ - cgroup / && $NF ~ /(^|,)cpu(,|$)/ {print $5; exit}' /proc/self/mountinfo)
    [ -n "$top" ] || { echo "no cpu cgroup controller to make a quota with" >&2; exit 1; }
    cgroup=$top/kw-bench-$$-$1
    mkdir "$cgroup"
    echo 100000 >"$cgroup/cpu.cfs_period_us"
    awk -v c="$2" 'BEGIN { printf "%d\n", c * 100000 }' >"$cgroup/cpu.cfs_quota_us"
  fi
  bench_cgroups+=("$cgroup")
}

# cores_except CPUS: every core of the machine but those of the taskset list CPUS.
cores_except() {
  python3 - "$1" "$(nproc --all)" <<'PY'
import sys
taken = set()
for part in sys.argv[1].split(","):
    first, _, last = part.partition("-")
    taken.update(range(int(first), int(last or first) + 1))
print(",".join(str(c) for c in range(int(sys.argv[2])) if c not in taken))
PY
}

# start_host FOLDER [CPUS [CGROUP]]: runs a copy of $bin in FOLDER (its .ini and .json written
# there), pinned to CPUS if given and in the cgroup folder CGROUP if given, output in
# FOLDER/out.log; sets host_pid. Not to be run in a $(...) subshell, which would lose the pid.
# exec, so that the pid is the server's own. A script may set host_wrapper to a command that
# runs the server (valgrind, say).
host_wrapper=()
start_host() {
  local folder=$1 pin=() group=${3:-}
  [ -z "${2:-}" ] || pin=(taskset -c "$2")
  cp "$bin" "$folder/KestrelwickHost"
  (if [ -n "$group" ]; then echo "$BASHPID" >"$group/cgroup.procs"; fi
   cd "$folder" && exec env -u DISPLAY -u WAYLAND_DISPLAY "${pin[@]}" "${host_wrapper[@]}" ./KestrelwickHost >out.log 2>&1) &
  host_pid=$!
}

# wait_started FOLDER LOG-LINE NAME: waits up to 10 s for a host's start line.
wait_started() {
  local _
  for _ in $(seq 1 50); do grep -q "$2" "$1/out.log" 2>/dev/null && return 0; sleep 0.2; done
  echo "$3 did not start" >&2
  cat "$1/out.log" >&2
  return 1
}

# wait_for_url URL [CURL-OPTIONS...]: waits up to 5 s for any answer.
wait_for_url() {
  local url=$1 _
  shift
  for _ in $(seq 1 50); do curl -s "$@" -o /dev/null "$url" && return 0; sleep 0.1; done
  return 0
}

# login_token BASE-URL: a bearer token from the demo login.
login_token() {
  curl -sf -H 'Content-Type: application/json' \
    -d "{\"userId\":\"$user\",\"taskId\":\"$task\",\"urlCode\":\"$code\"}" "$1/auth/AuthService/Login" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["value"])'
}

# write_post_lua FILE BODY [TOKEN]: a wrk script posting the JSON BODY, with the bearer TOKEN
# when one is given.
write_post_lua() {
  {
    echo 'wrk.method = "POST"'
    echo 'wrk.headers["Content-Type"] = "application/json"'
    [ -z "${3:-}" ] || echo "wrk.headers[\"Authorization\"] = \"Bearer $3\""
    echo "wrk.body = '$2'"
  } >"$1"
}

# write_login_lua FILE: a wrk script posting the demo login.
write_login_lua() { write_post_lua "$1" "{\"userId\":\"$user\",\"taskId\":\"$task\",\"urlCode\":\"$code\"}"; }

# nginx_temp_paths CONF FOLDER: adds a temp path for each module this nginx has; nginx-light
# lacks some, and their directives would be errors, while the ones it has need a writable path.
nginx_temp_paths() {
  local m
  for m in proxy fastcgi uwsgi scgi; do
    if "$nginx" -V 2>&1 | grep -q -- "--without-http_${m}_module"; then continue; fi
    sed -i "s|^  client_body_temp_path.*|&\n  ${m}_temp_path $2;|" "$1"
  done
}

# start_nginx PREFIX CPUS [CGROUP]: nginx in the foreground of its own PREFIX/nginx.conf, in the
# cgroup folder CGROUP if given; sets nginx_pid.
start_nginx() {
  local group=${3:-}
  (if [ -n "$group" ]; then echo "$BASHPID" >"$group/cgroup.procs"; fi
   exec taskset -c "$2" "$nginx" -p "$1" -c "$1/nginx.conf" -e "$1/error.log") &
  nginx_pid=$!
}

# Figures of wrk --latency output as wrk prints them.
wrk_rate() { awk '/Requests\/sec/ {print $2}' <<<"$1"; }
wrk_latency() { awk -v p="$2%" '$1==p {print $2}' <<<"$1"; }
# fail_on_non2xx URL OUT: a refused call is no served call.
fail_on_non2xx() {
  if grep -q "Non-2xx" <<<"$2"; then echo "$1: $(grep Non-2xx <<<"$2")" >&2; exit 1; fi
}
# fail_on_failed_calls URL OUT: nor is a call cut off by a socket error.
fail_on_failed_calls() {
  fail_on_non2xx "$1" "$2"
  if grep -q "Socket errors" <<<"$2"; then echo "$1: $(grep 'Socket errors' <<<"$2")" >&2; exit 1; fi
}
# median: the median of the numbers on standard input, one per line.
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR) print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
# ref_field OUT NAME [UNIT]: NAME=VALUE from a reference program's result line.
ref_field() { sed -n "s/.*$2=\([0-9.]*${3:-}\).*/\1/p" <<<"$1"; }

# Memory of a process and its children in KiB: current (VmRSS) or peak (VmHWM) resident size.
tree_pids() { echo "$1"; pgrep -P "$1" || true; }
mem_kib() {
  local field=$2 total=0 pid value
  for pid in $(tree_pids "$1"); do
    value=$(awk -v f="$field:" '$1==f {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
    total=$((total + ${value:-0}))
  done
  echo "$total"
}
# CPU time a process and its children have used, in clock ticks (user and system).
cpu_ticks() {
  local total=0 pid value
  for pid in $(tree_pids "$1"); do
    value=$(awk '{print $14 + $15}' "/proc/$pid/stat" 2>/dev/null || echo 0)
    total=$((total + ${value:-0}))
  done
  echo "$total"
}
# cpu_us_per_request WRK-OUTPUT TICKS: TICKS of CPU time (from cpu_ticks) per request of a wrk
# run, in microseconds; 0 for a run without requests.
cpu_us_per_request() {
  awk -v n="$(awk '/requests in/ {print $1}' <<<"$1")" -v t="$2" -v hz="$(getconf CLK_TCK)" \
    'BEGIN { printf "%.0f", (n > 0 ? t * 1e6 / hz / n : 0) }'
}
# Starts a new peak from the current size (Linux: writing 5 to clear_refs).
reset_peak() { local pid; for pid in $(tree_pids "$1"); do echo 5 >"/proc/$pid/clear_refs" 2>/dev/null || true; done; }
