#!/usr/bin/env bash
# Builds the Debian package from a build folder with CPack and checks what it holds: the
# binary with the configuration links beside it, the conffiles, the unit (systemd-analyze
# verify), the static files and the schema, and dependencies found by dpkg-shlibdeps. With
# KW_PACKAGE_INSTALL_TEST=1 as root it also installs the package, checks the service user and
# the configuration's owner and mode, and purges it again. Exit 77: tools missing.
#
#   package_test.sh BUILD_DIR
set -euo pipefail
build=$1
for tool in cpack dpkg-deb dpkg-shlibdeps; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
work=$(mktemp -d /tmp/kw_package_XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$work"/out/kestrelwickhost_*.deb)
dpkg-deb -c "$deb" | awk '{print $6, $7, $8}' | sed 's|^\./|/|' >"$work/contents"
dpkg-deb -e "$deb" "$work/control"

expect_entry() { grep -qxF -- "$1" "$work/contents" || { cat "$work/contents"; fail "no entry \"$1\""; }; }
expect_entry "/usr/lib/kestrelwickhost/KestrelwickHost  "
expect_entry "/usr/lib/kestrelwickhost/KestrelwickHost.json -> /etc/kestrelwickhost/KestrelwickHost.json"
expect_entry "/usr/lib/kestrelwickhost/KestrelwickHost.ini -> /etc/kestrelwickhost/KestrelwickHost.ini"
expect_entry "/etc/kestrelwickhost/KestrelwickHost.json  "
expect_entry "/etc/kestrelwickhost/KestrelwickHost.ini  "
expect_entry "/lib/systemd/system/kestrelwickhost.service  "
expect_entry "/usr/share/kestrelwickhost/schema.sql  "
expect_entry "/usr/share/kestrelwickhost/static/index.html  "
expect_entry "/usr/share/doc/kestrelwickhost/README.md  "

diff <(sort "$work/control/conffiles") <(printf '%s\n' /etc/kestrelwickhost/KestrelwickHost.ini /etc/kestrelwickhost/KestrelwickHost.json) ||
  fail "conffiles differ"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libssl3 libmariadb3 libqt6core6 libsystemd0 adduser; do
  [[ "$depends" == *"$lib"* ]] || fail "Depends lacks $lib: $depends"
done

# The unit as the package installs it, checked against the package's own file tree.
dpkg-deb -x "$deb" "$work/root"
unit=$work/root/lib/systemd/system/kestrelwickhost.service
for line in Type=notify NoNewPrivileges=yes ProtectSystem=strict Restart=on-failure User=kestrelwick; do
  grep -qx "$line" "$unit" || fail "unit lacks $line"
done
if command -v systemd-analyze >/dev/null; then
  # The unit's dependencies (targets, the journal socket) come from this machine's own units.
  cp -rn /lib/systemd/system/. "$work/root/lib/systemd/system/" 2>/dev/null || true
  systemd-analyze verify --root="$work/root" kestrelwickhost.service >"$work/verify.log" 2>&1 ||
    { cat "$work/verify.log"; fail "systemd-analyze verify"; }
  grep -i kestrelwickhost "$work/verify.log" && fail "systemd-analyze verify complained"
fi

if [ "${KW_PACKAGE_INSTALL_TEST:-}" = 1 ] && [ "$(id -u)" = 0 ]; then
  ! dpkg-query -W kestrelwickhost >/dev/null 2>&1 || fail "kestrelwickhost is installed already; not touching it"
  trap 'dpkg --purge kestrelwickhost >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
  apt-get install -y -q "$deb" >"$work/install.log" 2>&1 || dpkg -i "$deb" >>"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; fail "install"; }
  getent passwd kestrelwick >/dev/null || fail "no user kestrelwick"
  [ "$(stat -c '%U:%G %a' /etc/kestrelwickhost/KestrelwickHost.json)" = "root:kestrelwick 640" ] ||
    fail "KestrelwickHost.json: $(stat -c '%U:%G %a' /etc/kestrelwickhost/KestrelwickHost.json)"
  [ -x /usr/lib/kestrelwickhost/KestrelwickHost ] || fail "binary not installed"
  [ "$(readlink -f /usr/lib/kestrelwickhost/KestrelwickHost.ini)" = /etc/kestrelwickhost/KestrelwickHost.ini ] ||
    fail "ini link"
  systemd-analyze verify /lib/systemd/system/kestrelwickhost.service || fail "verify of the installed unit"
  dpkg --purge kestrelwickhost >/dev/null || fail "purge"
  ! getent passwd kestrelwick >/dev/null || fail "user left after purge"
  [ ! -e /etc/kestrelwickhost/KestrelwickHost.json ] || fail "conffile left after purge"
  echo "installed, checked and purged"
fi
echo "package ok: $(basename "$deb")"
