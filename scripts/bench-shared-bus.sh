#!/usr/bin/env bash
# The named bus's benchmark, side by side with a bus inside one process, in one run:
#  1. a 1 Mbit/s bus kept full by one program and read by 3 others that wait (--wait 1000),
#     each in a process of its own: each reader's frames a second against the bus's limit, its
#     losses and its CPU; beside it the same reader alone on a bus of its own, reading the
#     same full bus replayed in real time; and the bus host's CPU;
#  2. how late a waiting reader reads a frame after its end of frame, by its board's clock, for
#     a frame every 2 ms: sent by another process on a named bus, and sent by a thread of the
#     reader's own process on its own bus (p50, p99, maximum);
#  3. the bus host's memory: with the flood alone, and with its readers after 1 s and at the end.
#   scripts/bench-shared-bus.sh [SECONDS] [BUILD_DIR]     (default 5, build/release)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-5}
build=${2:-$top/build/release}
sim=$build/talvero-sim bench=$build/bench/shared_bus_bench
tmp=$(mktemp -d)
export XDG_RUNTIME_DIR=$tmp/run  # buses of this run's own
mkdir -m 700 "$XDG_RUNTIME_DIR"
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2> /dev/null || true; done; rm -rf "$tmp"' EXIT

# The frame, 123#1122334455667788: its bits with stuffing, and the 3 of intermission; the bus's
# limit at 1 Mbit/s is 1e6 / bits frames a second.
bits=$(PYTHONPATH=$top/python /usr/bin/python3 -c 'from talvero_can.frame_bits import frame_bits
print(frame_bits(0x123, False, False, 8, bytes.fromhex("1122334455667788")) + 3)')
limit=$(echo "1000000 / $bits" | bc -l)
host_pid() {  # the host of bus $1: the process whose arguments name its socket
  local p
  for p in /proc/[0-9]*; do
    if tr '\0' ' ' < "$p/cmdline" 2> /dev/null | grep -qF "$XDG_RUNTIME_DIR/talvero/$1.bus"; then
      echo "${p#/proc/}"; return
    fi
  done
}
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
cpu_s() { awk -v hz="$(getconf CLK_TCK)" '{ sub(/.*\) /, ""); printf "%.3f", ($12 + $13) / hz }' "/proc/$1/stat"; }

echo "== 1. a full 1 Mbit/s bus, 3 readers that wait, $seconds s"
printf '| reader | frames/s | of the limit (%.1f/s) | lost | CPU | CPU per second |\n|---|---|---|---|---|---|\n' "$limit"
row() {  # row NAME OUTPUT
  local _f frames _s secs _l lost _c cpu
  read -r _f frames _s secs _l lost _c cpu <<< "$2"
  local rate
  rate=$(echo "($frames - 1) / $secs" | bc -l)
  printf '| %s | %.1f | %.2f %% | %d | %.3f s | %.1f %% of a core |\n' "$1" "$rate" \
    "$(echo "100 * $rate / $limit" | bc -l)" "$lost" "$cpu" "$(echo "100 * $cpu / $seconds" | bc -l)"
}
"$sim" --bus-bitrate 1000000 --bus flood -- "$bench" flood $((seconds + 2)) &
pids+=($!)
sleep 0.3
host=$(host_pid flood)
rss_start=$(rss_kb "$host") host_cpu_start=$(cpu_s "$host")
for i in 1 2 3; do
  "$sim" --bus-bitrate 1000000 --bus flood --wait 1000 -- "$bench" read "$seconds" > "$tmp/reader$i" &
  pids+=($!)
done
sleep 1
rss_1s=$(rss_kb "$host")
wait "${pids[@]:1}"
rss_end=$(rss_kb "$host") host_cpu_end=$(cpu_s "$host")
for i in 1 2 3; do row "named bus, reader $i" "$(cat "$tmp/reader$i")"; done
# The same full bus, replayed in real time onto a bus of the reader's own.
python3 - "$tmp/full.log" "$seconds" "$bits" <<'PY'
import sys
path, seconds, bits = sys.argv[1], float(sys.argv[2]), int(sys.argv[3])
with open(path, "w") as out:
    for i in range(int((seconds + 1) * 1e6 / bits)):
        t = 1700000000 * 1000000 + i * bits
        out.write(f"({t // 1000000}.{t % 1000000:06d}) can0 123#1122334455667788\n")
PY
row "own bus, replayed" "$("$sim" --bus-bitrate 1000000 --replay1 "$tmp/full.log" --wait 1000 -- "$bench" read "$seconds")"
host_cpu=$(echo "$host_cpu_end - $host_cpu_start" | bc -l)
printf '| bus host | | | | %.3f s | %.1f %% of a core |\n' "$host_cpu" "$(echo "100 * $host_cpu / $seconds" | bc -l)"
wait

echo
echo "== 2. a waiting reader's lateness after the end of frame, a frame every 2 ms"
frames=1500
"$sim" --bus-bitrate 1000000 --bus late --wait 1000000 -- "$bench" late $frames > "$tmp/late" &
reader=$!
pids+=($reader)
sleep 0.3
"$sim" --bus-bitrate 1000000 --bus late -- "$bench" send $((frames + 50)) 2000
wait "$reader"
read -r _ _ p50 _ p99 _ max _ _ < "$tmp/late"
printf '| sender | p50 | p99 | max |\n|---|---|---|---|\n| another process, named bus | %d us | %d us | %d us |\n' "$p50" "$p99" "$max"
read -r _ _ p50 _ p99 _ max _ _ < <("$sim" --bus-bitrate 1000000 --wait 1000000 -- "$bench" self $frames 2000)
printf '| a thread of its own process, own bus | %d us | %d us | %d us |\n' "$p50" "$p99" "$max"

echo
echo "== 3. the bus host's memory"
printf 'resident: the flood alone %d kB; with its 3 readers, after 1 s %d kB, after %d s %d kB\n' \
  "$rss_start" "$rss_1s" "$seconds" "$rss_end"
