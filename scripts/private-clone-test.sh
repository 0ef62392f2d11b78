#!/usr/bin/env bash
# The two README commands from a copy of this checkout in a private (0700) folder, as a clone in
# root's home is, in a form that fits CI:
#   - scripts/run.sh, until the client's status lists both nodes online; then Ctrl-C, which must
#     stop the service, the nodes and the database it started;
#   - the database part of scripts/test.sh (scripts/db.sh start) and a database test against the
#     copy's cluster: the whole-process test of the record table (service, two nodes, client).
# The copy builds nothing: run.sh takes the programs of PROGRAMS (default build-release) and the
# test comes from TESTS (default build), both built by scripts/test.sh before. The copy's
# cluster is removed at the end, whatever happened.
#
# usage: scripts/private-clone-test.sh [PROGRAMS [TESTS]]
set -euo pipefail
cd "$(dirname "$0")/.."

programs=$(cd "${1:-build-release}" && pwd -P)
tests=$(cd "${2:-build}" && pwd -P)
status_wait_s=120
stop_wait_s=60

folder=$(mktemp -d) # mode 0700
clone=$folder/checkout
run_pid=""

fail() {
  echo "private-clone-test: $*" >&2
  [ ! -f "$folder/run.log" ] || sed 's/^/  run.sh: /' "$folder/run.log" >&2
  exit 1
}

cleanup() {
  if [ -n "$run_pid" ] && kill -0 "$run_pid" 2>/dev/null; then
    kill -INT -- "-$run_pid" 2>/dev/null || true
    wait "$run_pid" 2>/dev/null || true
  fi
  if [ -x "$clone/scripts/db.sh" ]; then "$clone/scripts/db.sh" remove >/dev/null 2>&1 || true; fi
  rm -rf "$folder"
}
trap cleanup EXIT

# The checkout's files as they are now (committed or not), without its state and builds.
mkdir "$clone"
git ls-files -z --cached --others --exclude-standard -- . ':(exclude)state' ':(exclude)build*' |
  tar --null --ignore-failed-read -T - -cf - 2>/dev/null | tar -C "$clone" -xf -

# Free loopback ports for the service, its two nodes and its metrics endpoint.
ports=()
candidate=17300
while [ ${#ports[@]} -lt 4 ]; do
  if ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then ports+=("$candidate"); fi
  candidate=$((candidate + 1))
done

echo "-- scripts/run.sh from $clone (mode $(stat -c %a "$folder"))"
# A session of its own, so that the Ctrl-C below reaches run.sh and everything it started.
(cd "$clone" && ROVUZAVEVU_PROGRAMS=$programs ROVUZAVEVU_PORT=${ports[0]} \
  ROVUZAVEVU_NODE_PORTS="${ports[1]} ${ports[2]}" ROVUZAVEVU_METRICS_PORT=${ports[3]} \
  exec setsid scripts/run.sh \
  >"$folder/run.log" 2>&1 </dev/null) &
run_pid=$!
online=no
for _ in $(seq "$status_wait_s"); do
  kill -0 "$run_pid" 2>/dev/null || fail "run.sh ended before the service answered"
  if status=$("$programs/rovuzavevu-client" status --port "${ports[0]}" 2>/dev/null) &&
    [ "$(grep -cE 'yes[[:space:]]*$' <<<"$status")" -eq 2 ]; then
    online=yes
    break
  fi
  sleep 1
done
[ "$online" = yes ] || fail "the client's status did not list both nodes online in ${status_wait_s} s"
echo "$status"
kill -INT -- "-$run_pid"
for _ in $(seq "$stop_wait_s"); do
  kill -0 "$run_pid" 2>/dev/null || break
  sleep 1
done
kill -0 "$run_pid" 2>/dev/null && fail "run.sh did not end within ${stop_wait_s} s of Ctrl-C"
wait "$run_pid" || true
run_pid=""
"$clone/scripts/db.sh" status >/dev/null && fail "run.sh left the database it started running"

echo "-- the database of scripts/test.sh from $clone"
"$clone/scripts/db.sh" start
eval "$("$clone/scripts/db.sh" env)"
"$tests/tests/record_keeping_test" --gtest_brief=1
echo "-- both commands work from a private folder"
