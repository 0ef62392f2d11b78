#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang in build-fuzz/ and runs each one for a bounded
# time: scripts/fuzz.sh [seconds per target, default 60].
#
# Each target starts from its seed corpus fuzz/corpus/<target>/ (with its dictionary
# fuzz/<target>.dict where there is one) and keeps the inputs it finds in
# build-fuzz/corpus/<target>/. A crash, a sanitizer report, a time-out or running out of memory
# stops that target and leaves its reproducer as build-fuzz/<target>-crash-... (or -timeout-,
# -oom-, -leak-); replay it with build-fuzz/fuzz/<target>_fuzz <file>. Exits non-zero when any
# target failed.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: scripts/fuzz.sh [seconds per target]" >&2
  exit 2
fi
targets=(request_fields node_response hit_text registry_parser)
dir=build-fuzz

scripts/install-deps.sh
CC=clang CXX=clang++ cmake -S . -B "$dir" -DROVUZAVEVU_FUZZ=ON -DROVUZAVEVU_WERROR=ON >/dev/null
cmake --build "$dir" -j2 --target fuzzers

passed=0
failed=0
for target in "${targets[@]}"; do
  echo "== fuzzing $target for $seconds s =="
  mkdir -p "$dir/corpus/$target"
  log="$dir/$target.log"
  options=()
  if [ -f "fuzz/$target.dict" ]; then options+=(-dict="fuzz/$target.dict"); fi
  # -close_fd_mask=1 silences the trace lines some operations print on standard output; the
  # fuzzer's own report goes to standard error. The outer time-out only guards against a hang of
  # the fuzzer itself.
  if timeout "$((seconds + 300))" "$dir/fuzz/${target}_fuzz" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -close_fd_mask=1 \
    -print_final_stats=1 -artifact_prefix="$dir/$target-" "${options[@]}" \
    "$dir/corpus/$target" "fuzz/corpus/$target" >"$log" 2>&1; then
    grep -E '^stat::number_of_executed_units|^Done ' "$log" || true
    passed=$((passed + 1))
  else
    echo "FAILED: $target (full log: $log)"
    grep -v -E '^#[0-9]+\s' "$log" | tail -n 60
    failed=$((failed + 1))
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
