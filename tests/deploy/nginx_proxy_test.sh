#!/usr/bin/env bash
# The example nginx site file in front of the real binary: TLS at nginx, the three servers
# behind it under the same base path. Checks the program's folder redirect, the Swagger UI
# page and its document, the browser client's files, an auth call and the api's token check,
# all through https. nginx runs as a process of this script on loopback ports of its own.
# Exit 77: nginx, openssl or curl missing.
#
#   nginx_proxy_test.sh KESTRELWICKHOST_BINARY SOURCE_DIR
set -euo pipefail
binary=$1 source=$2
nginx=$(command -v nginx || echo /usr/sbin/nginx)
for tool in "$nginx" openssl curl; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done

work=$(mktemp -d /tmp/kw_nginx_XXXXXX)
host_pid="" nginx_pid=""
cleanup() {
  local status=$?
  if [ -n "$nginx_pid" ]; then kill -QUIT "$nginx_pid" 2>/dev/null; wait "$nginx_pid" 2>/dev/null || true; fi
  if [ -n "$host_pid" ]; then kill -TERM "$host_pid" 2>/dev/null; wait "$host_pid" 2>/dev/null || true; fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  echo "--- host log" >&2; tail -20 "$work/host.log" >&2 || true
  echo "--- nginx error log" >&2; cat "$work/nginx/error.log" >&2 || true
  exit 1
}
# shellcheck source=../support/ports.sh
. "$source/tests/support/ports.sh"

# nginx started as root runs its workers as another user, who must reach its folder.
chmod 755 "$work"
mkdir -p "$work/app" "$work/nginx"
hold_free_ports kw_port tls_port http_port
name=tasks.example.org
secret="a secret for the proxy test, long enough for HS256"

cp "$binary" "$work/app/KestrelwickHost"
cp -r "$source/static" "$work/app/static"
printf '{"url":"http://localhost:%s/vexal/tarn","jwtTokenSecret":"%s"}\n' "$kw_port" "$secret" >"$work/app/KestrelwickHost.json"
(cd "$work/app" && exec env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM ./KestrelwickHost >"$work/host.log" 2>&1) &
host_pid=$!

openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=$name" -addext "subjectAltName=DNS:$name" \
  -keyout "$work/nginx/key.pem" -out "$work/nginx/cert.pem" >/dev/null 2>&1

# The site file as shipped, moved onto this test's ports, certificate and upstream.
bash "$source/tests/support/nginx_site.sh" "$source" "$work/nginx" "$kw_port" "$http_port" "$tls_port" \
  "$work/nginx/cert.pem" "$work/nginx/key.pem" &
nginx_pid=$!

for _ in $(seq 1 300); do grep -q "^AuthServer started at" "$work/host.log" 2>/dev/null && break; sleep 0.1; done
grep -q "^AuthServer started at" "$work/host.log" || fail "the host did not start"
base="https://$name:$tls_port/vexal/tarn"
https() { curl -sS --resolve "$name:$tls_port:127.0.0.1" --cacert "$work/nginx/cert.pem" "$@"; }
for _ in $(seq 1 50); do https -o /dev/null "$base/app/" 2>/dev/null && break; sleep 0.1; done

# Plain http is sent to https.
status=$(curl -s -o /dev/null -w '%{http_code} %{redirect_url}' "http://127.0.0.1:$http_port/vexal/tarn/app/")
[[ "$status" == "301 https://"* ]] || fail "plain http: $status"

# The program's own folder redirect keeps the scheme the browser used.
status=$(https -o /dev/null -w '%{http_code} %{redirect_url}' "$base/app")
[ "$status" = "301 $base/app/" ] || fail "folder redirect: $status"

status=$(https -o "$work/index.html" -w '%{http_code}' "$base/app/")
[ "$status" = 200 ] && cmp -s "$work/index.html" "$source/static/index.html" || fail "app/: $status"

for server in auth api; do
  page=$(https "$base/$server/swaggerui")
  [[ "$page" == *"\"$base/$server/openapi/swagger.json\""* ]] || fail "$server Swagger UI page names no https document: $page"
  doc=$(https "$base/$server/openapi/swagger.json")
  [[ "$doc" == *"\"host\":\"$name:$tls_port\""* || "$doc" == *"\"host\": \"$name:$tls_port\""* ]] ||
    fail "$server document host: ${doc:0:300}"
done

status=$(https -o "$work/verify.json" -w '%{http_code}' -H 'Content-Type: application/json' \
  -d '{"ClientVersion":"1"}' "$base/auth/AuthService/VerifyVersion")
[ "$status" = 200 ] || fail "VerifyVersion: $status"

# The token check is reached through the proxy: no token, a good one.
status=$(https -o /dev/null -w '%{http_code}' -H 'Content-Type: application/json' -d '{"messageText":"x"}' \
  "$base/api/ApiService/TestApi")
[ "$status" = 401 ] || fail "TestApi without token: $status"
python=/usr/bin/python3
if "$python" -c 'import jwt' 2>/dev/null; then
  token=$("$python" -c 'import jwt,sys,time; print(jwt.encode({"user_id":"U1","exp":int(time.time())+60}, sys.argv[1], algorithm="HS256"))' "$secret")
  status=$(https -o "$work/test.json" -w '%{http_code}' -H 'Content-Type: application/json' \
    -H "Authorization: Bearer $token" -d '{"messageText":"x"}' "$base/api/ApiService/TestApi")
  [ "$status" = 200 ] || fail "TestApi with token: $status $(cat "$work/test.json")"
fi
echo "proxy ok"
