#!/usr/bin/env bash
# Checks what an operator installs besides the program: the systemd unit's exposure as
# systemd-analyze rates it (fails above 3.0), the unit's syntax (every warning fails), a staged
# install with scripts/install.sh (cmake --install), and one rotation of an event log with the
# logrotate file.
#
#   scripts/check-unit.sh [build-dir]    (default build; the program must be built there)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
unit=deploy/rovuzavevu.service
max_exposure=3.0

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Exposure: 0.0 (confined) to 10.0 (exposed).
if ! report=$(systemd-analyze security --offline=yes --threshold="${max_exposure/./}" "$unit" 2>&1); then
  echo "$report"
  echo "check-unit: $unit is rated above $max_exposure" >&2
  exit 1
fi
overall=$(grep -o 'Overall exposure level for [^:]*: [0-9.]*' <<<"$report" | awk '{print $NF}')
if [ -z "$overall" ] || awk -v score="$overall" -v most="$max_exposure" 'BEGIN { exit !(score > most) }'; then
  echo "$report"
  echo "check-unit: $unit is rated ${overall:-without a figure}, above $max_exposure" >&2
  exit 1
fi
echo "check-unit: $unit exposure $overall (at most $max_exposure)"

# Syntax: the unit as installed, its program the one just built.
program=$(cd "$build" && pwd)/rovuzavevu
if [ ! -x "$program" ]; then
  echo "check-unit: $program is missing; build it first" >&2
  exit 1
fi
sed "s|^ExecStart=.*|ExecStart=$program|" "$unit" >"$work/rovuzavevu.service"
warnings=$(systemd-analyze verify "$work/rovuzavevu.service" 2>&1 || true)
if [ -n "$warnings" ]; then
  echo "$warnings"
  echo "check-unit: systemd-analyze verify has something to say about $unit" >&2
  exit 1
fi
echo "check-unit: $unit verified"

# A staged install (scripts/install.sh over cmake --install) puts every file in place, with the
# settings readable by their owner only and the unit starting the installed program; a second
# install over it keeps the settings an operator changed. The Debian package is checked by
# deploy/package_test.sh (ctest -L package) and scripts/package.sh (lintian).
stage=$work/stage
scripts/install.sh --build-dir "$build" --destdir "$stage" >/dev/null
expected=(
  "755 usr/local/bin/rovuzavevu"
  "755 usr/local/bin/rovuzavevu-node"
  "755 usr/local/bin/rovuzavevu-client"
  "644 usr/local/share/rovuzavevu/schema.sql"
  "644 etc/systemd/system/rovuzavevu.service"
  "644 etc/logrotate.d/rovuzavevu"
  "750 etc/rovuzavevu"
  "600 etc/rovuzavevu/registry.reg"
  "644 etc/rovuzavevu/odbc.ini"
  "644 etc/rovuzavevu/odbcinst.ini"
)
for entry in "${expected[@]}"; do
  mode=${entry%% *}
  file=$stage/${entry#* }
  if [ ! -e "$file" ] || [ "$(stat -c %a "$file")" != "$mode" ]; then
    echo "check-unit: the staged install lacks ${entry#* } with mode $mode" >&2
    exit 1
  fi
done
if [ "$(sed -n 's/^ExecStart=//p' "$stage/etc/systemd/system/rovuzavevu.service")" != /usr/local/bin/rovuzavevu ]; then
  echo "check-unit: the staged unit does not start /usr/local/bin/rovuzavevu" >&2
  exit 1
fi
echo '"Port"=dword:00002000' >>"$stage/etc/rovuzavevu/registry.reg"
scripts/install.sh --build-dir "$build" --destdir "$stage" --prefix /opt/rovuzavevu >/dev/null
if ! grep -q '^"Port"=dword:00002000$' "$stage/etc/rovuzavevu/registry.reg" ||
  [ "$(sed -n 's/^ExecStart=//p' "$stage/etc/systemd/system/rovuzavevu.service")" != /opt/rovuzavevu/bin/rovuzavevu ] ||
  [ ! -x "$stage/opt/rovuzavevu/bin/rovuzavevu" ]; then
  echo "check-unit: a second install overwrote the settings or left the unit on the old prefix" >&2
  exit 1
fi
echo "check-unit: staged install complete"

# One rotation of an event log, with the file's path and user made the test's own.
if command -v logrotate >/dev/null; then
  logs=$work/log
  mkdir -p "$logs"
  echo "an event line" >"$logs/events.log"
  sed -e "s|/var/log/rovuzavevu/|$logs/|" -e "s/rovuzavevu rovuzavevu/$(id -un) $(id -gn)/" \
    deploy/rovuzavevu.logrotate >"$work/logrotate.conf"
  logrotate --force --state "$work/logrotate.state" "$work/logrotate.conf"
  if [ "$(cat "$logs/events.log.1" 2>/dev/null)" != "an event line" ] || [ -s "$logs/events.log" ] ||
    [ "$(stat -c %a "$logs/events.log" 2>/dev/null)" != 600 ]; then
    ls -l "$logs" >&2
    echo "check-unit: the logrotate file did not move the event log aside and start a new one" >&2
    exit 1
  fi
  echo "check-unit: event log rotated"
else
  echo "check-unit: logrotate is missing (scripts/install-deps.sh installs it)" >&2
  exit 1
fi
