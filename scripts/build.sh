#!/usr/bin/env bash
# Builds the project: scripts/build.sh [build-dir] [--sanitize]
# --sanitize builds with AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build
sanitize=OFF
for arg in "$@"; do
  case "$arg" in
    --sanitize) sanitize=ON ;;
    *) dir="$arg" ;;
  esac
done
cmake -S . -B "$dir" -DROVUZAVEVU_SANITIZE="$sanitize" >/dev/null
cmake --build "$dir" -j "$(nproc)"
