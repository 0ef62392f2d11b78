#!/usr/bin/env bash
# Builds the project: scripts/build.sh [build-dir] [--sanitize] [--release] [--programs]
# Compiler warnings are errors here (ROVUZAVEVU_WERROR), as for every developer and CI build.
# --sanitize builds with AddressSanitizer and UndefinedBehaviorSanitizer.
# --release builds the Release type, as a packager does (the default is RelWithDebInfo).
# --programs builds only the service, the reference Node Service and the client, not the tests.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build
sanitize=OFF
type=()
targets=()
for arg in "$@"; do
  case "$arg" in
    --sanitize) sanitize=ON ;;
    --release) type=(-DCMAKE_BUILD_TYPE=Release) ;;
    --programs) targets=(--target rovuzavevu rovuzavevu-node rovuzavevu-client) ;;
    *) dir="$arg" ;;
  esac
done
cmake -S . -B "$dir" -DROVUZAVEVU_SANITIZE="$sanitize" -DROVUZAVEVU_WERROR=ON "${type[@]}" \
  >/dev/null
cmake --build "$dir" -j "$(nproc)" "${targets[@]}"
