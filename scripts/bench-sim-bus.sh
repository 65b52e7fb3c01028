#!/usr/bin/env bash
# The simulated board's timed bus under load, in one run:
#  - a legacy application (bench/sim_bus_flood.c) keeps the bus full at 1 Mbit/s from channel 1
#    to channel 2 for SECONDS: the frames a second channel 2 receives against the bus's limit
#    for that frame (from its bits, counted here by an encoder of this script's own), polling
#    without pause and with --wait 1000, where the process's CPU is the board's work;
#  - a fast replay of a generated trace against can-utils' log2asc (scripts/bench-replay.py).
#   scripts/bench-sim-bus.sh [SECONDS] [BUILD_DIR]     (default 3, build/release)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-3}
build=${2:-$top/build/release}
# The frame the flood sends, 123#1122334455667788, in bits with intermission.
bits=$(python3 - <<'PY'
raw = [0] + [int(b) for b in f"{0x123:011b}"] + [0, 0, 0] + [int(b) for b in f"{8:04b}"]
for byte in (0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88):
    raw += [int(b) for b in f"{byte:08b}"]
crc = 0
for bit in raw:
    nxt = bit ^ (crc >> 14 & 1)
    crc = (crc << 1) & 0x7FFF
    if nxt:
        crc ^= 0x4599
raw += [int(b) for b in f"{crc:015b}"]
stuffed, run, last = 0, 0, None
for bit in raw:
    run = run + 1 if bit == last else 1
    last = bit
    if run == 5:
        stuffed += 1
        last, run = 1 - bit, 1
print(len(raw) + stuffed + 10 + 3)
PY
)
limit=$(echo "1000000 / $bits" | bc -l)
printf 'frame 123#1122334455667788: %d bits with intermission; the bus limit at 1 Mbit/s is %.1f frames/s\n' "$bits" "$limit"
for mode in poll wait; do
  args=()
  [ $mode = wait ] && args=(--wait 1000)
  read -r _ frames _ secs _ cpu < <("$build/talvero-sim" "${args[@]}" -- "$build/bench/sim_bus_flood" "$seconds")
  rate=$(echo "($frames - 1) / $secs" | bc -l)
  printf '%-5s %d frames in %.3f s of board time: %.1f frames/s, %.2f %% of the limit; CPU %.2f s (%.0f %% of a core)\n' \
    "$mode" "$frames" "$secs" "$rate" "$(echo "100 * $rate / $limit" | bc -l)" "$cpu" "$(echo "100 * $cpu / $secs" | bc -l)"
done
python3 "$top/scripts/bench-replay.py" --build "$build"
