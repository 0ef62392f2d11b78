#!/usr/bin/env bash
# Installs the service from a build tree with `cmake --install` (the rules are in
# deploy/CMakeLists.txt): the programs, the systemd unit, the sample registry file, the ODBC
# driver list and data source, the logrotate file and the database schema; for a real install it
# also creates the system user rovuzavevu and gives it the settings. The Debian package
# (scripts/package.sh) does the same with dpkg.
#
#   scripts/install.sh [--build-dir DIR] [--prefix PREFIX] [--destdir DIR]
#
# --build-dir  where the programs were built (default build; scripts/build.sh --programs makes it)
# --prefix     where the programs go (default /usr/local: PREFIX/bin/rovuzavevu); the unit's
#              ExecStart follows it
# --destdir    stage everything under DIR instead of / (to look at the result first): no user is
#              created, no owner is set, and systemd is not told
#
# Files an operator edits (registry.reg, odbc.ini and odbcinst.ini in /etc/rovuzavevu) are
# installed only when they are missing, so a second run never overwrites settings. Run as root
# for a real install.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build
prefix=/usr/local
destdir=""
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build=$2; shift 2 ;;
    --prefix) prefix=$2; shift 2 ;;
    --destdir) destdir=$2; shift 2 ;;
    *) echo "install.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
case "$prefix" in
  /*) ;;
  *) echo "install.sh: --prefix must be an absolute path" >&2; exit 2 ;;
esac

for program in rovuzavevu rovuzavevu-node rovuzavevu-client; do
  if [ ! -x "$build/$program" ]; then
    echo "install.sh: $build/$program is missing; build it first: scripts/build.sh $build --programs" >&2
    exit 1
  fi
done

user=rovuzavevu
real=no
if [ -z "$destdir" ]; then
  real=yes
  if [ "$(id -u)" -ne 0 ]; then
    echo "install.sh: a real install needs root (or use --destdir DIR)" >&2
    exit 1
  fi
fi

# The user first, so that the files can be given to it.
if [ "$real" = yes ] && ! getent passwd "$user" >/dev/null; then
  useradd --system --user-group --no-create-home --home-dir /var/lib/rovuzavevu \
    --shell /usr/sbin/nologin --comment "Rovuzavevu request broker" "$user"
  echo "install.sh: created the system user $user"
fi

DESTDIR="$destdir" cmake --install "$build" --prefix "$prefix"

# The settings hold the database password: readable by the service's user only.
etc_dir=$destdir/etc/rovuzavevu
chmod 0750 "$etc_dir"
if [ "$real" = yes ]; then
  chown root:"$user" "$etc_dir"
  chown "$user":"$user" "$etc_dir/registry.reg"
  if [ -d /run/systemd/system ]; then systemctl daemon-reload; fi
fi
echo "install.sh: in $etc_dir/ set Port, HitScoreThreshold and DatabasePassword (registry.reg)" \
  "and Servername, Port and Database (odbc.ini); then: systemctl enable --now rovuzavevu"
