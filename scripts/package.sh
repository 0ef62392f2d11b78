#!/usr/bin/env bash
# Builds the Debian package and checks it with lintian:
#
#   scripts/package.sh [build-dir]     (default build-release)
#
# builds the programs as Release in the folder (scripts/build.sh --release --programs), makes
# <build-dir>/rovuzavevu_<version>_<arch>.deb with CPack (deploy/CMakeLists.txt) and runs lintian
# on it: an error fails, warnings are printed. Install the result with
# `apt install ./<build-dir>/rovuzavevu_*.deb`.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-release}

scripts/install-deps.sh
scripts/build.sh "$dir" --release --programs
rm -f "$dir"/rovuzavevu_*.deb
(cd "$dir" && cpack -G DEB >/dev/null)
deb=$(echo "$dir"/rovuzavevu_*.deb)
if [ ! -f "$deb" ]; then
  echo "package: cpack made no rovuzavevu_*.deb in $dir" >&2
  exit 1
fi
echo "package: $deb"
# Lintian says so when it runs as root; that is no finding of the package's.
if ! lintian --fail-on error --tag-display-limit 0 "$deb" 2> >(grep -v 'running with root privileges' >&2); then
  echo "package: lintian found errors in $deb" >&2
  exit 1
fi
echo "package: lintian passed (warnings above, if any)"
