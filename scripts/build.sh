#!/usr/bin/env bash
# Builds libTalveroWrapper.so.5 (and the stand-in channel library it is linked against).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset release
cmake --build --preset release
echo "built: $(readlink -f build/release/usermode/wrapper/libTalveroWrapper.so.5)"
