#!/usr/bin/env bash
# Runs the whole test suite on a fresh machine: installs what is missing, builds, checks the
# systemd unit (exposure at most 3.0), the install and the log rotation, builds the programs
# again as the Release type that packagers build and makes the Debian package of them (lintian
# errors fail), starts the local database, runs every test (the package's contents among them),
# runs scripts/run.sh and the database tests from a copy of the checkout in a private folder,
# then runs the unit and database tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer, and last runs each fuzz target of fuzz/ for a minute. Exits non-zero
# when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
echo "== folder graph =="
scripts/check-layers.sh
scripts/build.sh build

echo "== systemd unit, install and log rotation =="
scripts/check-unit.sh build

echo "== Release build of the programs =="
scripts/build.sh build-release --release --programs

echo "== Debian package and lintian =="
scripts/package.sh build-release

if [ -x scripts/db.sh ]; then scripts/db.sh start; fi

echo "== tests =="
(cd build && ctest --output-on-failure -j "$(nproc)")

echo "== run.sh and the test database from a copy in a private (0700) folder =="
scripts/private-clone-test.sh build-release build

echo "== unit and database tests under AddressSanitizer and UndefinedBehaviorSanitizer =="
scripts/build.sh build-sanitize --sanitize
(cd build-sanitize && ctest --output-on-failure -j "$(nproc)" -L 'unit|database')

echo "== fuzz targets, 60 s each =="
scripts/fuzz.sh 60
