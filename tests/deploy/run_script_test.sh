#!/usr/bin/env bash
# scripts/run and scripts/db as a newcomer meets them, in a scratch copy of the checkout (its own
# private MariaDB, a free port) whose executable is the one built here and whose build step is a
# no-op: a second run while one serves refuses before it touches the database, a restart keeps
# the demo's edits, Ctrl-C stops the database the run started and leaves one that was running
# before, and scripts/db demo --reset puts the rows back. Exit 77: tools missing.
#
#   run_script_test.sh EXECUTABLE SOURCE_DIR
set -euo pipefail
exe=$1 src=$2
for tool in mariadbd mariadb-install-db python3 setsid flock; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
work=$(mktemp -d /tmp/kw_run_XXXXXX)
fail() { echo "FAIL: $*" >&2; for f in "$work"/*.log; do echo "--- $f"; cat "$f"; done >&2; exit 1; }

checkout() {  # a copy with the real scripts and data, a stub setup and the built executable
  local root=$1 port=$2
  mkdir -p "$root/scripts" "$root/db" "$root/static/js" "$root/build/release/src"
  cp "$src/scripts/run" "$src/scripts/db" "$root/scripts/"
  printf '#!/bin/sh\nexit 0\n' >"$root/scripts/setup"
  chmod +x "$root/scripts/setup"
  cp "$src/db/schema.sql" "$src/db/demo.sql" "$root/db/"
  cp "$src/static/js/version.js" "$root/static/js/"
  cp "$exe" "$root/build/release/src/KestrelwickHost"
  echo "{\"url\": \"http://127.0.0.1:$port/kw\"}" >"$root/build/release/src/KestrelwickHost.json"
}
# shellcheck source=../support/ports.sh
. "$src/tests/support/ports.sh"
hold_free_ports port
a="$work/a" b="$work/b"
checkout "$a" "$port"
checkout "$b" "$port"
# The build step is the release build's: here the executable is already built.
mkdir -p "$work/bin"
printf '#!/bin/sh\nexit 0\n' >"$work/bin/cmake"
chmod +x "$work/bin/cmake"
export PATH="$work/bin:$PATH"
unset DISPLAY WAYLAND_DISPLAY KW_DB_HOST KW_DB_PORT KW_DB_SOCKET KW_DB_NAME KW_DB_USER KW_DB_PASSWORD

run_pid=
cleanup() {
  [ -n "$run_pid" ] && kill -INT -- "-$run_pid" 2>/dev/null && wait "$run_pid" 2>/dev/null
  "$a/scripts/db" stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

# Starts scripts/run of checkout A in a session of its own, as a terminal would; waits until it serves.
start_a() {
  setsid "$a/scripts/run" >"$work/$1.log" 2>&1 &
  run_pid=$!
  for _ in $(seq 1 600); do
    grep -q "ApiServer started at" "$work/$1.log" && return 0
    kill -0 "$run_pid" 2>/dev/null || fail "scripts/run ended before serving"
    sleep 0.1
  done
  fail "scripts/run did not serve within 60 s"
}
# Ctrl-C: SIGINT to the run's whole process group; its exit status.
ctrl_c_a() {
  kill -INT -- "-$run_pid"
  local status=0
  wait "$run_pid" || status=$?
  run_pid=
  return "$status"
}
sql() {
  echo "$1" >"$work/query.sql"
  "$a/scripts/db" load "$work/query.sql"
}
notes() { sql "SELECT NOTES FROM task_items WHERE TASK_ITEM_ID = 'DI1001';" | tail -n 1; }

start_a first
sed -n '/^Database (/,/^$/p' "$work/first.log" >"$work/database-lines.log"
grep -q "^  Server=" "$work/database-lines.log" || fail "no [Database] lines beside the demo link"
grep -q "^  Database=Zolva" "$work/database-lines.log" || fail "no [Database] lines beside the demo link"
grep -qF "$(cat "$a/.local/db/password")" "$work/database-lines.log" && fail "the password is printed"
sql "UPDATE task_items SET NOTES = 'edited in the demo' WHERE TASK_ITEM_ID = 'DI1001';"

# A second run of the same checkout, and a run of another checkout on the same port.
for root in "$a" "$b"; do
  status=0
  "$root/scripts/run" >"$work/second.log" 2>&1 || status=$?
  [ "$status" -ne 0 ] || fail "a second scripts/run while one serves exited 0"
  grep -q "port $port" "$work/second.log" || fail "the refusal does not name port $port"
  [ "$(notes)" = "edited in the demo" ] || fail "the second scripts/run changed the first one's rows"
done
[ -d "$b/.local/db" ] && fail "the refused run of another checkout made a database"

ctrl_c_a || fail "Ctrl-C gave exit status $?"
"$a/scripts/db" status >/dev/null && fail "the database scripts/run started is still running after Ctrl-C"

# A restart keeps the demo's edits; a database that was running before outlives the run.
"$a/scripts/db" start >/dev/null 2>&1
start_a restart
[ "$(notes)" = "edited in the demo" ] || fail "a restart lost the demo's edits"
ctrl_c_a || fail "Ctrl-C gave exit status $?"
"$a/scripts/db" status >/dev/null || fail "a database running before scripts/run was stopped"

"$a/scripts/db" demo --reset 2>/dev/null
[ "$(notes)" = "" ] || fail "scripts/db demo --reset kept the edit"
# What the build step asks for, on a fresh configure of this source: the commands ninja would run
# for the targets scripts/run names, none of which may make a test or benchmark program.
real_cmake=$(PATH=${PATH#"$work/bin:"} command -v cmake)
cat >"$work/bin/cmake" <<EOF
#!/usr/bin/env bash
if [ "\$1" = --build ]; then
  targets=()
  while [ \$# -gt 0 ]; do [ "\$1" = --target ] && targets+=("\$2"); shift; done
  ninja -C "$work/build" -t commands "\${targets[@]:-all}" >"$work/commands.log"
  exit 3
fi
cd "$src" && exec "$real_cmake" "\$@" -B "$work/build" >"$work/configure.log"
EOF
status=0
"$b/scripts/run" >"$work/build-run.log" 2>&1 || status=$?
[ "$status" -eq 3 ] || fail "scripts/run did not reach its build step (status $status)"
programs=$(grep -o -- ' -o [^ ]*' "$work/commands.log" | grep -v '\.o$' | sort -u | sed 's/^ -o //')
[ "$programs" = "src/KestrelwickHost" ] || fail "the build step makes $(echo $programs)"
echo "PASS"
