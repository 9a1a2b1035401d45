#!/usr/bin/env bash
# User-space instructions per answer, counted by callgrind: exact, so unlike rates and CPU
# times the figure does not move with the machine's load, and a change of a few per cent shows.
# Three answers, each asked for ANSWERS times over one kept-alive connection after a warm-up:
# the auth server's OpenAPI document through its chain and a 9.5 KiB JSON file from the app
# file server, both answered on the connection's own thread, and a service call handed to a
# worker and back (VerifyVersion; with no database configured, its service object's connect
# is refused at once and logged, as at every call). The kernel's part (socket writes, the file
# read) is not counted; it is the same for any build. KW_BENCH_BEFORE names another build of
# the server (an older commit's) that is counted beside this one, with the ratio. Needs the release build and valgrind.
#
#   bench/answer_instructions.sh [ANSWERS]
#   KW_BENCH_BEFORE=/tmp/old/KestrelwickHost bench/answer_instructions.sh 3000
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
answers=${1:-3000}
current=${KW_BENCH_BINARY:-$root/build/release/src/KestrelwickHost}
before=${KW_BENCH_BEFORE:-}
. "$root/bench/lib.sh"
need_file "$current"
[ -z "$before" ] || need_file "$before"
command -v valgrind >/dev/null && command -v callgrind_control >/dev/null ||
  { echo "valgrind is missing: apt-get install valgrind" >&2; exit 1; }
make_work

# A JSON file of about the size of the documents.
mkdir -p "$work/site"
python3 - "$work/site/file.json" <<'PY'
import json, sys
paths = {f"/p{i}": {"get": {"summary": "x" * 40, "responses": {"200": {"description": "ok"}}}} for i in range(80)}
open(sys.argv[1], "w").write(json.dumps({"paths": paths}))
PY

# ask PORT PATH N: N GETs over one connection, or POSTs of a JSON body for a path with
# "=BODY" after it; fails on anything but 200.
ask() {
  python3 - "$@" <<'PY'
import http.client, sys
port, path, n = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
path, _, body = path.partition("=")
connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
for _ in range(n):
    if body:
        connection.request("POST", path, body, {"Content-Type": "application/json"})
    else:
        connection.request("GET", path)
    answer = connection.getresponse()
    answer.read()
    if answer.status != 200:
        sys.exit(f"{path}: {answer.status}")
PY
}

# count NAME BINARY: prints "NAME PATH INSTRUCTIONS" for each path.
count() {
  local name=$1 folder=$work/$1 port path
  mkdir -p "$folder"
  port=$(free_port)
  host_ini 1 >"$folder/KestrelwickHost.ini"
  echo 'webClientVersion=1.0' >>"$folder/KestrelwickHost.ini"
  echo "{\"url\": \"http://127.0.0.1:$port/b\", \"webAppFolder\": \"$work/site\"}" >"$folder/KestrelwickHost.json"
  bin=$2
  host_wrapper=(valgrind --tool=callgrind --callgrind-out-file="$folder/callgrind.%p")
  start_host "$folder"
  track_pid INT "$host_pid"
  for _ in $(seq 1 150); do curl -sf -o /dev/null "http://127.0.0.1:$port/b/app/file.json" && break; sleep 0.2; done
  for path in /b/auth/openapi/swagger.json /b/app/file.json '/b/auth/AuthService/VerifyVersion={"ClientVersion":"1.0"}'; do
    ask "$port" "$path" 200
    callgrind_control -z "$host_pid" >/dev/null 2>&1
    ask "$port" "$path" "$answers"
    callgrind_control -d "$host_pid" >/dev/null 2>&1
    local dump total
    dump=$(ls -t "$folder"/callgrind.* | head -1)
    total=$(awk '/^(summary|totals):/ {print $2; exit}' "$dump")
    echo "$name ${path%%=*} $((total / answers))"
    rm -f "$folder"/callgrind.*
  done
}

{
  count current "$current"
  [ -z "$before" ] || count before "$before"
} >"$work/counts"
echo "user-space instructions per answer, $answers answers each, callgrind"
awk '
  { n[$1 " " $2] = $3; paths[$2] = 1; names[$1] = 1 }
  END {
    printf "%-32s %12s %12s %8s\n", "answer", "this build", "before", "ratio"
    for (p in paths) {
      b = n["before " p]
      printf "%-32s %12d %12s %8s\n", p, n["current " p], b ? b : "-", b ? sprintf("%.3f", n["current " p] / b) : "-"
    }
  }' "$work/counts"
