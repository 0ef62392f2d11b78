#!/usr/bin/env bash
# Runs the benchmarks by hand (they are not tests and CI does not run them): builds Release in
# build-bench, starts the local database unless it runs, and prints markdown tables on standard
# output: first the reference Node Service's face work on one core (rovuzavevu-node-bench), then
# the whole service. Takes a few minutes on two CPUs.
#
#   scripts/bench.sh [--iterations N] [--gallery N] [--big-requests N] [--database-calls N]
#
# The options are those of build-bench/rovuzavevu-bench (--help lists them).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build-bench
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DROVUZAVEVU_WERROR=ON >&2
cmake --build "$dir" -j 2 --target rovuzavevu-bench rovuzavevu-node-bench >&2
scripts/db.sh status >/dev/null 2>&1 || scripts/db.sh start >&2
"$dir/rovuzavevu-node-bench"
echo
exec "$dir/rovuzavevu-bench" "$@"
