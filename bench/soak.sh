#!/usr/bin/env bash
# A long mixed load against the release binary: Login, GetTaskItems, SaveTaskRow, a static file
# of the browser client and the Swagger UI page, in turn on every connection. Prints throughput,
# latency percentiles, failed calls per kind and the server's resident memory at the start, every
# INTERVAL seconds and at the end: growth that goes on and on is a leak. Starts the private
# MariaDB itself. Pin it with taskset to keep it off other work, e.g.
#
#   taskset -c 8-11 bench/soak.sh [SECONDS] [CLIENTS] [INTERVAL]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
clients=${2:-16}
interval=${3:-10}
bin="$root/build/release/src/KestrelwickHost"
. "$root/bench/lib.sh"
need_file "$bin"
need_wrk

start_private_db

make_work
# A task and row of the soak's own, so that the saves leave the demo data alone.
cat >"$work/rows.sql" <<'SQL'
DELETE FROM task_items WHERE TASK_ID = 'SOAK1';
DELETE FROM tasks WHERE TASK_ID = 'SOAK1';
INSERT INTO tasks (TASK_ID, TASK_NUM_1, SUBJECT) VALUES ('SOAK1', 1, 'Soak');
INSERT INTO task_items (TASK_ITEM_ID, TASK_ID, ITEM_NUM, PROJECT_ID) VALUES ('SOAKI1', 'SOAK1', 1, '');
SQL
"$root/scripts/db" load "$work/rows.sql"

port=$(free_port)
cp -r "$root/static" "$work/static"
host_ini 1 db >"$work/KestrelwickHost.ini"
echo "{\"url\": \"http://127.0.0.1:$port/soak\"}" >"$work/KestrelwickHost.json"
start_host "$work"
server=$host_pid
track_pid INT "$server"
# After the server stopped: the soak's own rows go again.
bench_before_removal() {
  printf "DELETE FROM task_items WHERE TASK_ID = 'SOAK1';\nDELETE FROM tasks WHERE TASK_ID = 'SOAK1';\n" >"$work/rows.sql"
  "$root/scripts/db" load "$work/rows.sql"
}
wait_started "$work" "ApiServer started" "the server"

base="http://127.0.0.1:$port/soak"
login='{"userId":"'$user'","taskId":"'$task'","urlCode":"'$code'"}'
token=$(login_token "$base") \
  || { echo "Login does not answer with a token" >&2; cat "$work/out.log" >&2; exit 1; }

cat >"$work/soak.lua" <<LUA
local json = { ["Content-Type"] = "application/json" }
local auth = { ["Content-Type"] = "application/json", ["Authorization"] = "Bearer $token" }
local kinds = {
  { name = "login", req = wrk.format("POST", "/soak/auth/AuthService/Login", json, '$login') },
  { name = "read",  req = wrk.format("POST", "/soak/api/ApiService/GetTaskItems", auth, '{"taskId":"SOAK1"}') },
  { name = "save",  req = wrk.format("POST", "/soak/api/ApiService/SaveTaskRow", auth,
      '{"taskItemId":"SOAKI1","application":"Soak","version":"1","taskDate":"2024-01-02","reportedBy":"A",' ..
      '"assignedTo":"B","status":"Open","statusDate":"2024-01-03","fixedVersion":"","formSection":"","issue":"","notes":"soak"}') },
  { name = "file",  req = wrk.format("GET", "/soak/app/index.html") },
  { name = "swaggerui", req = wrk.format("GET", "/soak/api/swaggerui") },
}
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args)
  sent, failed, next = {}, {}, 0
  for i = 1, #kinds do sent[i] = 0; failed[i] = 0 end
end
function request()
  next = next % #kinds + 1
  return kinds[next].req
end
function response(status, headers, body)
  sent[next] = sent[next] + 1
  if status ~= 200 then failed[next] = failed[next] + 1 end
end
function done(summary, latency, requests)
  io.write(string.format("%-10s %10s %8s\n", "kind", "answers", "failed"))
  for i, k in ipairs(kinds) do
    local s, f = 0, 0
    for _, t in ipairs(threads) do s = s + t:get("sent")[i]; f = f + t:get("failed")[i] end
    io.write(string.format("%-10s %10d %8d\n", k.name, s, f))
  end
  io.write(string.format("socket errors: connect %d, read %d, write %d, timeout %d\n", summary.errors.connect,
    summary.errors.read, summary.errors.write, summary.errors.timeout))
  io.write(string.format("latency p50 %.2f ms, p90 %.2f ms, p99 %.2f ms, max %.2f ms\n",
    latency:percentile(50) / 1000, latency:percentile(90) / 1000, latency:percentile(99) / 1000, latency.max / 1000))
  io.write(string.format("throughput %.0f answers/s over %.0f s\n", summary.requests / (summary.duration / 1e6),
    summary.duration / 1e6))
end
LUA
for path in app/index.html api/swaggerui; do
  curl -sf -o /dev/null "$base/$path" || { echo "$base/$path does not answer" >&2; exit 1; }
done

rss() { awk '/^VmRSS:/ {print $2 " KiB"}' "/proc/$server/status"; }
echo "server resident memory at start: $(rss)"
(
  t=0
  while sleep "$interval"; do
    t=$((t + interval))
    [ "$t" -lt "$seconds" ] || break
    echo "server resident memory after ${t}s: $(rss)"
  done
) &
sampler=$!
# One connection per wrk thread: its answers then come in the order of its requests.
wrk -t"$clients" -c"$clients" -d"${seconds}s" --timeout 10s -s "$work/soak.lua" "$base/"
kill "$sampler" 2>/dev/null || true
echo "server resident memory at end: $(rss)"
kill -0 "$server" 2>/dev/null || { echo "the server died" >&2; exit 1; }
