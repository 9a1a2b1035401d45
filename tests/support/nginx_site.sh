#!/usr/bin/env bash
# Runs nginx in the foreground (exec: the caller's child is nginx itself, stopped with QUIT)
# with the shipped site file moved onto loopback ports, a test certificate and the program's
# port. Its configuration, temp and error log go in FOLDER (error.log).
#
#   nginx_site.sh SOURCE_DIR FOLDER PROGRAM_PORT HTTP_PORT TLS_PORT CERT_FILE KEY_FILE
set -euo pipefail
source=$1 work=$2 program_port=$3 http_port=$4 tls_port=$5 cert=$6 key=$7
nginx=$(command -v nginx || echo /usr/sbin/nginx)

# nginx started as root runs its workers as another user, who must reach these folders.
mkdir -p "$work/tmp"
chmod 755 "$work"
chmod 777 "$work/tmp"
sed -e "s|server 127.0.0.1:2004;|server 127.0.0.1:$program_port;|" \
    -e "s|listen 80;|listen 127.0.0.1:$http_port;|" -e "s|listen 443 ssl;|listen 127.0.0.1:$tls_port ssl;|" \
    -e '/listen \[::\]/d' \
    -e "s|/etc/ssl/certs/tasks.example.org.pem|$cert|" \
    -e "s|/etc/ssl/private/tasks.example.org.key|$key|" \
    "$source/packaging/nginx/kestrelwickhost-site.conf" >"$work/site.conf"
cat >"$work/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx.pid;
error_log $work/error.log warn;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $work/tmp;
  include $work/site.conf;
}
CONF
# Modules nginx-light lacks have no temp path directive; the ones it has need a writable one.
for m in proxy fastcgi uwsgi scgi; do
  if "$nginx" -V 2>&1 | grep -q -- "--without-http_${m}_module"; then continue; fi
  sed -i "s|^  client_body_temp_path.*|&\n  ${m}_temp_path $work/tmp;|" "$work/nginx.conf"
done
exec "$nginx" -p "$work" -c "$work/nginx.conf" -e "$work/error.log"
