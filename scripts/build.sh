#!/usr/bin/env bash
# Builds the project: scripts/build.sh [build-dir] [--sanitize] [--programs]
# --sanitize builds with AddressSanitizer and UndefinedBehaviorSanitizer.
# --programs builds only the service, the reference Node Service and the client, not the tests.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build
sanitize=OFF
targets=()
for arg in "$@"; do
  case "$arg" in
    --sanitize) sanitize=ON ;;
    --programs) targets=(--target rovuzavevu rovuzavevu-node rovuzavevu-client) ;;
    *) dir="$arg" ;;
  esac
done
cmake -S . -B "$dir" -DROVUZAVEVU_SANITIZE="$sanitize" >/dev/null
cmake --build "$dir" -j "$(nproc)" "${targets[@]}"
