#!/usr/bin/env bash
# Runs the Rovuzavevu in the foreground on a fresh machine: installs what is missing, builds,
# starts the local database with a node list of two reference Node Services, starts those nodes
# and the service with a registry file of its own. Ctrl-C stops all of it.
#
# Settings (environment): ROVUZAVEVU_PORT (client port, default 7300), ROVUZAVEVU_NODE_PORTS
# (two node ports, default "7401 7402"), ROVUZAVEVU_THRESHOLD (hit-score threshold, default 550, where
# at most 1 in 100 pairs of different people pass the reference nodes),
# ROVUZAVEVU_PROGRAMS (a folder with the three programs already built, such as build-release:
# nothing is built then; default: build them into build/), ROVUZAVEVU_METRICS_PORT (the HTTP
# endpoint for metrics and health on 127.0.0.1, default 9300; 0 turns it off).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
programs=${ROVUZAVEVU_PROGRAMS:-}

port=${ROVUZAVEVU_PORT:-7300}
read -r -a node_ports <<<"${ROVUZAVEVU_NODE_PORTS:-7401 7402}"
threshold=${ROVUZAVEVU_THRESHOLD:-550}
metrics_port=${ROVUZAVEVU_METRICS_PORT:-9300}
run=$root/state/run

scripts/install-deps.sh
if [ -z "$programs" ]; then
  scripts/build.sh build --programs
  programs=$root/build
fi
programs=$(cd "$programs" && pwd)
for program in rovuzavevu rovuzavevu-node rovuzavevu-client; do
  [ -x "$programs/$program" ] || { echo "run.sh: $programs/$program is missing" >&2; exit 1; }
done
mkdir -p "$run"

registry=$run/registry.reg
# The password of the local database role: the same default as scripts/db.sh.
password=${ROVUZAVEVU_DB_PASSWORD:-8153}
password=${password//\\/\\\\}
password=${password//\"/\\\"}
umask 077
printf 'REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\HBX_Z7_Rovuzavevu]\n"Port"=dword:%08x\n"HitScoreThreshold"=dword:%08x\n"TQ4Mode"=dword:00000000\n"DatabasePassword"="%s"\n"StateDirectory"="%s"\n"MetricsPort"=dword:%08x\n"MetricsAddress"="127.0.0.1"\n' \
  "$port" "$threshold" "$password" "$run" "$metrics_port" >"$registry"
chmod 600 "$registry"
export ROVUZAVEVU_REGISTRY=$registry

# A database that was already running (for the tests, say) is left running at the end.
db_was_running=no
if scripts/db.sh status >/dev/null 2>&1; then db_was_running=yes; fi
scripts/db.sh start
eval "$(scripts/db.sh env)"

values=""
order=1
for node_port in "${node_ports[@]}"; do
  values+="${values:+, }($order, '127.0.0.1', $node_port)"
  order=$((order + 1))
done
scripts/db.sh psql -c "DELETE FROM qor_node; INSERT INTO qor_node (list_order, host, port) VALUES $values;" >/dev/null

node_pids=()
stop_all() {
  for pid in "${node_pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${node_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ "$db_was_running" = no ]; then scripts/db.sh stop || true; fi
}
trap stop_all EXIT

# Each node keeps Z7_FR_Record for the pairs it holds (the broker's delete asks that table first),
# under its list_order as its bucket number, logging in with the registry file's password.
index=1
for node_port in "${node_ports[@]}"; do
  gallery=$run/node$index.gallery
  # A gallery of the earlier brightness-grid templates cannot be matched against faces: the node
  # refuses it, so the local stack sets it aside and starts an empty one.
  if [ "$(head -c 8 "$gallery" 2>/dev/null)" = RZNGAL01 ]; then
    mv "$gallery" "$gallery.grid"
    echo "run.sh: $gallery held brightness-grid templates; set aside as $gallery.grid"
  fi
  "$programs/rovuzavevu-node" --port "$node_port" --gallery "$run/node$index.gallery" \
    --data-source VIRIROR --bucket "$index" \
    >"$run/node$index.out" 2>"$run/node$index.log" &
  node_pids+=($!)
  index=$((index + 1))
done
# A node listens once its face models are loaded (a few seconds); the service probes every node
# once at its start, so it starts after they all listen.
index=1
for pid in "${node_pids[@]}"; do
  for _ in $(seq 600); do
    grep -q '^listening on' "$run/node$index.out" 2>/dev/null && break
    kill -0 "$pid" 2>/dev/null || { echo "run.sh: node $index did not start:" >&2; cat "$run/node$index.log" >&2; exit 1; }
    sleep 0.1
  done
  index=$((index + 1))
done

client=${programs#"$root"/}/rovuzavevu-client
metrics_line="Metrics: http://127.0.0.1:$metrics_port/metrics (health: /healthz, /readyz)"
if [ "$metrics_port" = 0 ]; then metrics_line="Metrics: off (ROVUZAVEVU_METRICS_PORT=0)"; fi
cat <<USAGE
Rovuzavevu on port $port, Node Services on ${node_ports[*]} (logs in state/run/).
Try, in another terminal:
  $client status --port $port
  $client enroll --port $port --d-id D1 --o-id O1 --image face.jpg
  $client search --port $port --image face.jpg
$metrics_line
Events follow below. Ctrl-C stops the service, the nodes and the database (a database that
was already running before is left running).
USAGE

# The service stops on SIGINT with its own stop sequence; the script waits for it either way.
ROVUZAVEVU_CONSOLE=1 "$programs/rovuzavevu" || true
