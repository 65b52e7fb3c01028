#!/usr/bin/env bash
# Fuzzes the merged reader against its reference model for SECONDS (default 60), with clang's
# libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer. A failing input is written to
# build/clang/fuzz-crashes/ and replays with: build/clang/tests/merge_fuzz FILE
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset clang >/dev/null
cmake --build --preset clang --target merge_fuzz
mkdir -p build/clang/fuzz-crashes
build/clang/tests/merge_fuzz -max_total_time="${1:-60}" -rss_limit_mb=2048 \
  -artifact_prefix=build/clang/fuzz-crashes/ -print_final_stats=1
