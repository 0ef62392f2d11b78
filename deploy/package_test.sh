#!/usr/bin/env bash
# The Debian package of a build tree, made with CPack and unpacked with dpkg-deb into a scratch
# root: its files and their modes, the unit and the program it starts, the conffiles, the
# declared dependencies, and the maintainer scripts run against stand-ins of the system's tools
# (the user created once, the settings given to it).
#
#   deploy/package_test.sh <build-dir>      (CTest runs it: ctest -L package)
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: deploy/package_test.sh <build-dir>}" && pwd)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "package_test: $*" >&2
  failures=$((failures + 1))
}

if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  echo "package_test: cpack failed" >&2
  exit 1
fi
debs=("$work"/out/rovuzavevu_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { echo "package_test: no single .deb" >&2; exit 1; }
deb=${debs[0]}
root=$work/root
control=$work/control
dpkg-deb -x "$deb" "$root"
dpkg-deb -e "$deb" "$control"

# Files, modes and contents.
expected=(
  "755 usr/bin/rovuzavevu"
  "755 usr/bin/rovuzavevu-node"
  "755 usr/bin/rovuzavevu-client"
  "644 lib/systemd/system/rovuzavevu.service"
  "644 etc/logrotate.d/rovuzavevu deploy/rovuzavevu.logrotate"
  "600 etc/rovuzavevu/registry.reg deploy/registry.reg"
  "644 etc/rovuzavevu/odbc.ini deploy/odbc.ini.template"
  "644 etc/rovuzavevu/odbcinst.ini deploy/odbcinst.ini.template"
  "644 usr/share/rovuzavevu/schema.sql db/schema.sql"
  "644 usr/share/doc/rovuzavevu/copyright deploy/debian/copyright"
  "644 usr/share/doc/rovuzavevu/changelog.gz"
  "644 usr/share/lintian/overrides/rovuzavevu deploy/debian/lintian-overrides"
  "644 usr/share/man/man8/rovuzavevu.8.gz"
  "644 usr/share/man/man1/rovuzavevu-node.1.gz"
  "644 usr/share/man/man1/rovuzavevu-client.1.gz"
)
for entry in "${expected[@]}"; do
  read -r mode path source <<<"$entry"
  if [ ! -f "$root/$path" ]; then
    fail "the package lacks /$path"
    continue
  fi
  [ "$(stat -c %a "$root/$path")" = "$mode" ] || fail "/$path has mode $(stat -c %a "$root/$path"), not $mode"
  if [ -n "${source:-}" ] && ! cmp -s "$source_dir/$source" "$root/$path"; then
    fail "/$path differs from $source"
  fi
done
owners=$(dpkg-deb --fsys-tarfile "$deb" | tar -t --numeric-owner -v | awk '$2 != "0/0" {print $NF}')
[ -z "$owners" ] || fail "files not owned by root in the package: $owners"
for program in rovuzavevu rovuzavevu-node rovuzavevu-client; do
  file "$root/usr/bin/$program" | grep -q 'not stripped' && fail "/usr/bin/$program is not stripped"
done

# The unit: the shipped one with the package's program, which is there and runs.
unit=$root/lib/systemd/system/rovuzavevu.service
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
[ "$exec_start" = /usr/bin/rovuzavevu ] || fail "the unit's ExecStart is '$exec_start'"
[ -x "$root$exec_start" ] || fail "the unit's ExecStart $exec_start is not in the package"
"$root$exec_start" --version >/dev/null || fail "$exec_start --version failed"
diff <(grep -v '^ExecStart=' "$source_dir/deploy/rovuzavevu.service") <(grep -v '^ExecStart=' "$unit") >&2 ||
  fail "the unit differs from deploy/rovuzavevu.service beyond ExecStart"
grep -qx 'User=rovuzavevu' "$unit" || fail "the unit does not run as rovuzavevu"

# Conffiles: every file under /etc, and nothing else.
listed=$(sort "$control/conffiles")
shipped=$(cd "$root" && find etc -type f | sed 's|^|/|' | sort)
[ "$listed" = "$shipped" ] || fail "conffiles $(echo $listed) are not the files of /etc: $(echo $shipped)"

# Control: dependencies found by dpkg-shlibdeps and the declared ones, version, architecture.
depends=$(dpkg-deb -f "$deb" Depends)
for needed in libc6 libodbc2 libsystemd0 libjpeg62-turbo adduser odbc-postgresql; do
  grep -Eq "(^|, )$needed( |,|$)" <<<"$depends" || fail "Depends lacks $needed: $depends"
done
version=$(dpkg-deb -f "$deb" Version)
changelog_version=$(zcat "$root/usr/share/doc/rovuzavevu/changelog.gz" | sed -n '1s/^rovuzavevu (\([^)]*\)).*/\1/p')
[ "$version" = "$changelog_version" ] || fail "version $version, changelog $changelog_version"
[ "$(dpkg-deb -f "$deb" Architecture)" = "$(dpkg --print-architecture)" ] || fail "architecture"

# Maintainer scripts, run by sh with stand-ins that log their calls: a fresh install creates the
# system user and hands it the settings; a second configure (an upgrade) changes nothing of it.
for script in postinst prerm postrm; do
  [ "$(stat -c %a "$control/$script")" = 755 ] || fail "$script is not 0755"
  sh -n "$control/$script" || fail "$script is no sh script"
done
stubs=$work/stubs
mkdir -p "$stubs"
calls=$work/calls
for tool in getent adduser dpkg-statoverride systemctl deb-systemd-invoke; do
  cat >"$stubs/$tool" <<STUB
#!/bin/sh
echo "$tool \$*" >>"$calls"
case "$tool \$1" in
  "getent passwd"|"dpkg-statoverride --list") [ -e "$work/known" ] ;;
esac
STUB
  chmod +x "$stubs/$tool"
done
PATH=$stubs:$PATH sh "$control/postinst" configure || fail "postinst configure failed"
expected_calls="getent passwd rovuzavevu
adduser --system --group --no-create-home --home /var/lib/rovuzavevu --shell /usr/sbin/nologin --comment Rovuzavevu request broker rovuzavevu
dpkg-statoverride --list /etc/rovuzavevu
dpkg-statoverride --update --add root rovuzavevu 0750 /etc/rovuzavevu
dpkg-statoverride --list /etc/rovuzavevu/registry.reg
dpkg-statoverride --update --add rovuzavevu rovuzavevu 0600 /etc/rovuzavevu/registry.reg"
got=$(grep -v -e '^systemctl' -e '^deb-systemd-invoke' "$calls")
[ "$got" = "$expected_calls" ] || fail "postinst on a fresh system called:
$got"
touch "$work/known"
: >"$calls"
PATH=$stubs:$PATH sh "$control/postinst" configure 1.0.0.2 || fail "postinst upgrade failed"
if grep -Eq '^(adduser|dpkg-statoverride --update)' "$calls"; then
  fail "postinst on an upgrade created again: $(cat "$calls")"
fi

if [ "$failures" -ne 0 ]; then
  echo "package_test: $failures failures in $(basename "$deb")" >&2
  exit 1
fi
echo "package_test: $(basename "$deb") checked"
