#!/usr/bin/env bash
# Builds libTalveroWrapper.so.5, the stand-ins of the channel library (the simulated board
# and the tests' recording double), the legacy applications and the benchmarks.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset release
cmake --build --preset release
echo "built: $(readlink -f build/release/usermode/wrapper/libTalveroWrapper.so.5)"
