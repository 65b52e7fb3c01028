#!/usr/bin/env bash
# Builds everything and runs the monitor on the simulated board, replaying the bundled sample
# trace of two interfaces in real time, with the timestamp counter wrapping 0.1 s in.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh >/dev/null
exec build/release/talvero-sim --replay data/sample-two-channels.log --clock-start 0xFFFE7960 \
  -- build/release/apps/talvero-monitor --bitrate 500000 --count "${1:-40}"
