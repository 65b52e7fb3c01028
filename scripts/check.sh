#!/usr/bin/env bash
# Builds with warnings as errors and runs every test; exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset release -DTALVERO_WERROR=ON
cmake --build --preset release
ctest --preset release
