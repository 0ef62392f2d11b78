#!/usr/bin/env bash
# The project's private PostgreSQL cluster, one per checkout of the repository.
#
#   scripts/db.sh start         create the cluster on first use, start it, load db/schema.sql
#                               (every time; the schema loads again without harm) and write the
#                               unixODBC data source "VIRIROR" into state/db/odbc
#   scripts/db.sh stop          stop the cluster
#   scripts/db.sh status        say whether it runs, on which port and where (exit status 0 when
#                               it runs)
#   scripts/db.sh env           print the export lines that point unixODBC at the data source:
#                                 eval "$(scripts/db.sh env)"
#   scripts/db.sh psql [args]   psql as the cluster's superuser on the broker's database
#   scripts/db.sh remove        stop the cluster and delete it with all its data
#
# Where the cluster lives: PostgreSQL refuses to run as root, so under root the cluster belongs to
# the system user postgres, who may not be able to enter the checkout (a clone in root's home is
# private). Run by root, the cluster is therefore kept in a folder of this checkout's own under
# /var/lib/rovuzavevu-db, named after the checkout's path (its file "checkout" names it); run by
# any other user, it belongs to that user and stays in state/db of the checkout. A cluster that
# an earlier version created in state/db stays there. The checkout keeps the data source files
# (state/db/odbc) and the port (state/db/port) either way.
#
# The cluster listens on 127.0.0.1 only and accepts password logins (scram-sha-256) over TCP; the
# script itself uses a Unix socket inside the cluster's folder with peer authentication. The
# broker's role is "HBX" with the database "rovuzavevu"; "rovuzavevu_template" holds the same
# schema for tests that need a database of their own (CREATE DATABASE ... TEMPLATE
# rovuzavevu_template).
#
# Settings (environment):
#   ROVUZAVEVU_DB_PORT      the TCP port. When unset: the port this checkout's cluster used last,
#                           else 16329; a first start that finds that port taken (by another
#                           checkout's cluster, say) takes the next free one and says so. The
#                           default lies below the system's ephemeral ports (32768-60999), which
#                           the kernel hands to outgoing connections: a test run leaves thousands
#                           of them in TIME_WAIT for a minute, and one on the cluster's port would
#                           keep the server from binding it. It lies below the ports that the
#                           tests take for their services (20000-32000) too.
#   ROVUZAVEVU_DB_PASSWORD  the password of role HBX. When unset: the "DatabasePassword" value
#                           under HKEY_LOCAL_MACHINE\SOFTWARE\HBX_Z7_Rovuzavevu of the registry
#                           file named by ROVUZAVEVU_REGISTRY, else 8153, the value the shipped
#                           registry file holds. It is set again at every start, so the role
#                           follows the setting the broker reads.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd -P)
state=$root/state/db
odbc_dir=$state/odbc
port_file=$state/port
schema=$root/db/schema.sql
default_port=16329
port_search=100
# The libpq options of the data source (deploy/odbc.ini.template has the same line).
libpq_options="tcp_user_timeout=10000 keepalives_idle=10 keepalives_interval=5 keepalives_count=2"
database=rovuzavevu
template=rovuzavevu_template
driver=/usr/lib/x86_64-linux-gnu/odbc/psqlodbcw.so
pg_bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
shared_clusters=/var/lib/rovuzavevu-db
port=""

if [ -f "$state/data/PG_VERSION" ] || [ "$(id -u)" -ne 0 ]; then
  cluster=$state
else
  cluster=$shared_clusters/$(basename "$root")-$(printf '%s' "$root" | sha256sum | cut -c1-12)
fi
data=$cluster/data
socket_dir=$cluster/run
log_file=$cluster/postgresql.log

die() {
  echo "db.sh: $*" >&2
  exit 1
}

if [ "$(id -u)" -eq 0 ]; then
  owner=postgres
  id "$owner" >/dev/null 2>&1 || die "the system user postgres is missing (install postgresql)"
else
  owner=$(id -un)
fi

# Runs a command as the cluster's owner, from a directory that owner can read.
as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    (cd "$cluster" && runuser -u "$owner" -- "$@")
  else
    (cd "$cluster" && "$@")
  fi
}

pg() { as_owner "$pg_bin/$1" "${@:2}"; }

superuser_psql() {
  pg psql -X -q -v ON_ERROR_STOP=1 -h "$socket_dir" -p "$port" -U "$owner" "$@"
}

# The "DatabasePassword" string of the broker's key in a REGEDIT4 file, with its \\ and \"
# escapes undone; nothing when the file, the key or the value is missing.
registry_password() {
  local file=$1
  [ -r "$file" ] || return 0
  awk '
    function unquote(s,   out, i, c) {
      out = ""
      for (i = 2; i <= length(s); i++) {
        c = substr(s, i, 1)
        if (c == "\\") { i++; out = out substr(s, i, 1); continue }
        if (c == "\"") return out
        out = out c
      }
      return ""
    }
    { sub(/\r$/, "") }
    /^[ \t]*\[/ {
      key = tolower($0); gsub(/^[ \t]+|[ \t]+$/, "", key)
      in_key = (key == "[hkey_local_machine\\software\\hbx_z7_rovuzavevu]")
      next
    }
    in_key && tolower(substr($0, 1, 19)) == "\"databasepassword\"=" {
      print unquote(substr($0, 20)); exit
    }
  ' "$file"
}

database_password() {
  if [ -n "${ROVUZAVEVU_DB_PASSWORD+x}" ]; then
    printf '%s' "$ROVUZAVEVU_DB_PASSWORD"
    return
  fi
  local from_registry=""
  if [ -n "${ROVUZAVEVU_REGISTRY:-}" ]; then
    from_registry=$(registry_password "$ROVUZAVEVU_REGISTRY")
  fi
  printf '%s' "${from_registry:-8153}"
}

running() {
  [ -f "$data/PG_VERSION" ] && pg pg_ctl -D "$data" status >/dev/null 2>&1
}

create_cluster() {
  if [ "$cluster" != "$state" ]; then
    mkdir -p "$shared_clusters"
    chmod 755 "$shared_clusters"
  fi
  mkdir -p "$cluster"
  if [ "$(id -u)" -eq 0 ]; then
    chown "$owner:" "$cluster"
    chmod 700 "$cluster"
    runuser -u "$owner" -- test -w "$cluster" ||
      die "the system user $owner cannot reach $cluster"
  fi
  if [ "$cluster" != "$state" ]; then
    printf '%s\n' "$root" | as_owner tee "$cluster/checkout" >/dev/null
  fi
  pg initdb -D "$data" -U "$owner" -E UTF8 --no-locale --auth-local=peer \
    --auth-host=scram-sha-256 >/dev/null
  # Loopback only: the script's own socket for the superuser, password logins over 127.0.0.1.
  as_owner tee "$data/pg_hba.conf" >/dev/null <<EOF
local   all   $owner                  peer
host    all   all      127.0.0.1/32   scram-sha-256
EOF
  as_owner tee -a "$data/postgresql.conf" >/dev/null <<EOF
include_if_exists = 'rovuzavevu.conf'
EOF
}

write_server_settings() {
  as_owner mkdir -p "$socket_dir"
  as_owner tee "$data/rovuzavevu.conf" >/dev/null <<EOF
# Written by scripts/db.sh at every start.
listen_addresses = '127.0.0.1'
port = $port
unix_socket_directories = '$socket_dir'
unix_socket_permissions = 0700
password_encryption = 'scram-sha-256'
EOF
}

write_data_source() {
  mkdir -p "$odbc_dir"
  # The driver reads its log switches from this section (by this very name) of the driver list in
  # use; a distribution's list may turn the communication log on, which leaves a psqlodbc_*.log in
  # the temp folder for every process. Off here, whatever the system's list says.
  cat >"$odbc_dir/odbcinst.ini" <<EOF
[PostgreSQL Unicode]
Description = PostgreSQL ODBC driver (Unicode)
Driver = $driver
Debug = 0
CommLog = 0
EOF
  # pqopt: what the driver passes on to libpq. A server that vanishes without a word (a cut
  # network, a host that died) ends a session within about 20 s instead of when TCP gives up.
  cat >"$odbc_dir/odbc.ini" <<EOF
[VIRIROR]
Description = Rovuzavevu database (local cluster)
Driver = PostgreSQL Unicode
Servername = 127.0.0.1
Port = $port
Database = $database
pqopt = $libpq_options
EOF
  chmod 644 "$odbc_dir/odbcinst.ini" "$odbc_dir/odbc.ini"
}

# Role, databases and schema; every step can run again. The password reaches psql on its standard
# input (a psql \set in single quotes, with \ and ' escaped), never on a command line that other
# users could read.
prepare_databases() {
  local password
  password=$(database_password)
  password=${password//\\/\\\\}
  password=${password//\'/\\\'}
  {
    printf "\\\\set password '%s'\n" "$password"
    cat <<'EOF'
SELECT 'CREATE ROLE "HBX" LOGIN CREATEDB'
 WHERE NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'HBX') \gexec
ALTER ROLE "HBX" LOGIN CREATEDB PASSWORD :'password';
SELECT format('CREATE DATABASE %I OWNER "HBX"', name)
  FROM unnest(ARRAY['rovuzavevu', 'rovuzavevu_template']) AS name
 WHERE NOT EXISTS (SELECT 1 FROM pg_database WHERE datname = name) \gexec
EOF
  } | superuser_psql -d postgres
  local db
  for db in "$database" "$template"; do
    superuser_psql -d "$db" -c 'SET ROLE "HBX"' -f - <"$schema"
  done
  drop_abandoned_scratch_databases
}

# Databases that tests made for themselves (rovuzavevu_scratch_<test process id>_...) and left
# behind when their process died; those of running processes stay.
drop_abandoned_scratch_databases() {
  local name pid
  superuser_psql -d postgres -At -c \
    "SELECT datname FROM pg_database WHERE datname LIKE 'rovuzavevu\_scratch\_%'" |
    while read -r name; do
      pid=${name#rovuzavevu_scratch_}
      pid=${pid%%_*}
      [[ $pid =~ ^[0-9]+$ ]] && [ ! -d "/proc/$pid" ] || continue
      superuser_psql -d postgres -c "DROP DATABASE IF EXISTS \"$name\"" >/dev/null 2>&1 || true
    done
}

port_taken() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# The port of the running cluster, else the one it used last, else the default.
known_port() {
  if running; then
    sed -n 4p "$data/postmaster.pid"
  elif [ -s "$port_file" ]; then
    cat "$port_file"
  else
    echo "$default_port"
  fi
}

# The port to start on: ROVUZAVEVU_DB_PORT when set; else the running cluster's port; else the
# last one, or the next free one after it when another program took it in the meantime.
choose_port() {
  if [ -n "${ROVUZAVEVU_DB_PORT:-}" ]; then
    port=$ROVUZAVEVU_DB_PORT
    if ! running && port_taken "$port"; then
      die "port $port is taken by another program; set ROVUZAVEVU_DB_PORT to a free one"
    fi
    return
  fi
  local wanted
  wanted=$(known_port)
  port=$wanted
  running && return
  while port_taken "$port"; do
    port=$((port + 1))
    [ "$port" -le $((wanted + port_search)) ] ||
      die "no free port in $wanted..$((wanted + port_search)); set ROVUZAVEVU_DB_PORT"
  done
  if [ "$port" != "$wanted" ]; then
    echo "db.sh: port $wanted is taken (by another checkout's cluster?); this one uses $port"
  fi
}

start() {
  [ -n "$pg_bin" ] || die "PostgreSQL is not installed (scripts/install-deps.sh)"
  [ -f "$data/PG_VERSION" ] || create_cluster
  choose_port
  write_server_settings
  # The server must not inherit the lock's descriptor (9), or it would hold the lock for as long
  # as it runs and every later start or stop would wait for ever.
  if ! running; then
    pg pg_ctl -D "$data" -l "$log_file" -w -t 60 start >/dev/null 9>&- ||
      die "the cluster did not start; see $log_file"
  elif [ "$(sed -n 4p "$data/postmaster.pid")" != "$port" ]; then
    pg pg_ctl -D "$data" -l "$log_file" -w -t 60 restart -m fast >/dev/null 9>&- ||
      die "the cluster did not restart on port $port; see $log_file"
  else
    pg pg_ctl -D "$data" reload >/dev/null
  fi
  mkdir -p "$state"
  echo "$port" >"$port_file"
  prepare_databases
  write_data_source
  echo "db.sh: running on 127.0.0.1:$port, data source VIRIROR ($odbc_dir/odbc.ini)"
}

stop() {
  if running; then
    pg pg_ctl -D "$data" -w -t 60 stop -m fast >/dev/null
  fi
  echo "db.sh: stopped"
}

status() {
  if running; then
    echo "db.sh: running on 127.0.0.1:$(known_port), cluster in $cluster"
  else
    echo "db.sh: not running"
    return 3
  fi
}

remove() {
  stop
  if [ "$cluster" = "$state" ]; then
    rm -rf "$data" "$socket_dir" "$log_file"
  else
    rm -rf "$cluster"
  fi
  rm -rf "$odbc_dir" "$port_file"
  echo "db.sh: removed the cluster of $root"
}

print_env() {
  printf "export ODBCSYSINI='%s'\n" "$odbc_dir"
  printf "export ODBCINI='%s'\n" "$odbc_dir/odbc.ini"
}

# One start or stop at a time, also when several test runs begin together.
lock() {
  mkdir -p "$root/state"
  exec 9>"$root/state/db.lock"
  flock 9
}

case "${1:-}" in
  start) lock && start ;;
  stop) lock && stop ;;
  status) status ;;
  env) print_env ;;
  psql) port=$(known_port) && superuser_psql -d "$database" "${@:2}" ;;
  remove) lock && remove ;;
  *)
    echo "usage: scripts/db.sh start|stop|status|env|remove|psql [psql arguments]" >&2
    exit 2
    ;;
esac
