#!/usr/bin/env bash
# Latency benchmark of a polling legacy application, in one run:
#  1. in the VM of ../shared/vm, a raw-socket pinger on vcan0 sends 1,000 pings 2 ms apart to
#     each responder in turn: a plain SocketCAN program blocking in poll(), and the legacy
#     responder (bench/latency_legacy.c, through talvero-can) polling CANPC_read_ac without
#     pause, with --wait 1000, and with usleep(1000) after an empty read. For each: the CPU
#     it used over 3 idle seconds, and the round trip's p50, p99 and maximum.
#  2. on this machine, the simulated board replaying ../shared/data/icsim-sample-can.log in
#     real time into the legacy reader polling without pause, with --wait 1000: the CPU it used
#     and how late frames were read against their due time.
#   scripts/bench-latency.sh            (after scripts/build.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$PWD/build/release
if [ "${1:-}" != --in-vm ]; then
  ../shared/vm/setup.sh >/dev/null 2>&1
  ../shared/vm/run.sh --timeout 200 -- "$PWD/scripts/bench-latency.sh" --in-vm
  trace=../shared/data/icsim-sample-can.log
  if [ -f "$trace" ]; then
    frames=$(grep -c '^(' "$trace")
    out=$("$build/talvero-sim" --replay1 "$trace" --wait 1000 -- "$build/bench/latency_legacy" late "$frames")
    read -r _ _ p50 _ p99 _ events _ cpu <<< "$out"
    seconds=$(awk 'NR == 1 { gsub(/[()]/, "", $1); first = $1 } { gsub(/[()]/, "", $1); last = $1 } END { print last - first }' "$trace")
    printf '\nsimulated board, real-time replay of %d frames (%.2f s), read without pause, --wait 1000:\n' "$events" "$seconds"
    printf '  CPU %d ms (%.1f %% of a core); read late by p50 %d us, p99 %d us\n' "$cpu" \
      "$(echo "$cpu / 10 / $seconds" | bc -l)" "$p50" "$p99"
  fi
  exit 0
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
tick_ms=$((1000 / $(getconf CLK_TCK)))
cpu_ms() {  # the CPU time of a process and its threads so far, in milliseconds (user + system)
  awk -v tick="$tick_ms" '{ sub(/.*\) /, ""); print ($12 + $13) * tick }' /proc/"$1"/stat
}
measure() {  # measure NAME COMMAND...
  local name=$1 pid before after
  shift
  "$@" > /dev/null 2>&1 &
  pid=$!
  sleep 1
  before=$(cpu_ms "$pid")
  sleep 3
  after=$(cpu_ms "$pid")
  "$build/bench/latency_peers" pinger vcan0 1000 2000 > "$tmp/rtt" || true
  read -r _ _ p50 _ p99 _ max _ lost < "$tmp/rtt"
  kill "$pid"
  wait "$pid" 2> /dev/null || true
  printf '| %s | %d ms | %s / %s | %s | %s |\n' "$name" $((after - before)) "$p50" "$p99" "$max" "$lost"
}
# The system calls a responder makes per round trip: strace -c attached to all its threads
# while the pinger sends 1,000 pings (strace slows it; the count is what matters).
syscalls() {  # syscalls NAME COMMAND...
  local name=$1 pid tracer tasks=()
  shift
  "$@" > /dev/null 2>&1 &
  pid=$!
  sleep 1
  for t in /proc/"$pid"/task/*; do tasks+=(-p "${t##*/}"); done
  strace -c -f -o "$tmp/strace" "${tasks[@]}" 2> /dev/null &
  tracer=$!
  sleep 0.5
  "$build/bench/latency_peers" pinger vcan0 1000 2000 > /dev/null || true
  kill -INT "$tracer"
  wait "$tracer" 2> /dev/null || true
  kill "$pid"
  wait "$pid" 2> /dev/null || true
  # The clock reads are system calls only under the VM's emulation (no usable TSC); elsewhere
  # the vDSO answers them.
  printf '| %s | %s |\n' "$name" "$(awk '$NF == "clock_gettime" { clock = $4 } $NF == "total" { total = $4 }
    END { printf "%.1f (%.1f with the clock reads)", (total - clock) / 1000, total / 1000 }' "$tmp/strace")"
}
legacy=("$build/talvero-can" --can1 vcan0 --can2 vcan1)  # it execs the program: $! is the program
echo "| responder | CPU while the bus is idle, 3 s | round trip p50 / p99 (us) | max (us) | unanswered |"
echo "|---|---:|---:|---:|---:|"
measure "plain SocketCAN program, blocking in poll()" "$build/bench/latency_peers" plain vcan0
measure "legacy, read_ac in a loop without pause" "${legacy[@]}" -- "$build/bench/latency_legacy" respond
measure "legacy, read_ac in a loop, --wait 1000" "${legacy[@]}" --wait 1000 -- "$build/bench/latency_legacy" respond
measure "legacy, usleep(1000) after an empty read_ac" "${legacy[@]}" -- "$build/bench/latency_legacy" respond 1000
measure "legacy, read_ac in a loop, --wait 100000" "${legacy[@]}" --wait 100000 -- "$build/bench/latency_legacy" respond
echo
echo "| responder | system calls per round trip |"
echo "|---|---:|"
syscalls "plain SocketCAN program, blocking in poll()" "$build/bench/latency_peers" plain vcan0
syscalls "legacy, read_ac in a loop, --wait 100000" "${legacy[@]}" --wait 100000 -- "$build/bench/latency_legacy" respond
