#!/usr/bin/env bash
# Installs the service: the program, the systemd unit, the sample registry file, the ODBC driver
# list and data source, and the logrotate file, and creates the system user rovuzavevu.
#
#   scripts/install.sh [--build-dir DIR] [--prefix PREFIX] [--destdir DIR]
#
# --build-dir  where the program was built (default build; scripts/build.sh --programs makes it)
# --prefix     where the program goes (default /usr/local: PREFIX/bin/rovuzavevu); the unit's
#              ExecStart follows it
# --destdir    stage everything under DIR instead of / (for packaging or a look at the result):
#              no user is created, no owner is set, and systemd is not told
#
# Files an operator edits (registry.reg, odbc.ini and odbcinst.ini in /etc/rovuzavevu) are
# installed only when they are missing, so a second run never overwrites settings. Run as root for a real install.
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

program=$build/rovuzavevu
if [ ! -x "$program" ]; then
  echo "install.sh: $program is missing; build it first: scripts/build.sh $build --programs" >&2
  exit 1
fi

user=rovuzavevu
real=no
if [ -z "$destdir" ]; then
  real=yes
  if [ "$(id -u)" -ne 0 ]; then
    echo "install.sh: a real install needs root (or use --destdir DIR)" >&2
    exit 1
  fi
fi

bin_dir=$destdir$prefix/bin
etc_dir=$destdir/etc/rovuzavevu
unit_dir=$destdir/etc/systemd/system
logrotate_dir=$destdir/etc/logrotate.d

# The user first, so that the files below can be given to it.
if [ "$real" = yes ] && ! getent passwd "$user" >/dev/null; then
  useradd --system --user-group --no-create-home --home-dir /var/lib/rovuzavevu \
    --shell /usr/sbin/nologin --comment "Rovuzavevu request broker" "$user"
  echo "install.sh: created the system user $user"
fi

install -d -m 0755 "$bin_dir" "$unit_dir" "$logrotate_dir"
install -d -m 0750 "$etc_dir"
install -m 0755 "$program" "$bin_dir/rovuzavevu"
sed "s|^ExecStart=/usr/local/bin/rovuzavevu$|ExecStart=$prefix/bin/rovuzavevu|" \
  deploy/rovuzavevu.service >"$unit_dir/rovuzavevu.service"
chmod 0644 "$unit_dir/rovuzavevu.service"
install -m 0644 deploy/rovuzavevu.logrotate "$logrotate_dir/rovuzavevu"

# The settings hold the database password: readable by the service's user only.
if [ ! -e "$etc_dir/registry.reg" ]; then
  install -m 0600 deploy/registry.reg "$etc_dir/registry.reg"
  echo "install.sh: installed $etc_dir/registry.reg: set Port, HitScoreThreshold and DatabasePassword"
else
  echo "install.sh: kept the existing $etc_dir/registry.reg"
fi
if [ ! -e "$etc_dir/odbcinst.ini" ]; then
  install -m 0644 deploy/odbcinst.ini.template "$etc_dir/odbcinst.ini"
fi
if [ ! -e "$etc_dir/odbc.ini" ]; then
  install -m 0644 deploy/odbc.ini.template "$etc_dir/odbc.ini"
  echo "install.sh: installed $etc_dir/odbc.ini: set Servername, Port and Database"
else
  echo "install.sh: kept the existing $etc_dir/odbc.ini"
fi
if [ "$real" = yes ]; then
  chown root:"$user" "$etc_dir"
  chown "$user":"$user" "$etc_dir/registry.reg"
fi

echo "install.sh: installed $bin_dir/rovuzavevu, $unit_dir/rovuzavevu.service," \
  "$logrotate_dir/rovuzavevu and $etc_dir/"
if [ "$real" = yes ] && [ -d /run/systemd/system ]; then
  systemctl daemon-reload
fi
echo "install.sh: then: systemctl enable --now rovuzavevu"
