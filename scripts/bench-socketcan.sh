#!/usr/bin/env bash
# SocketCAN benchmark, in the VM of ../shared/vm (the kernel's CAN stack, vcan0):
#  1. a cangen flood of N frames (default 200000) on vcan0, received at once by candump and by
#     a legacy application polling CANPC_read_ac (bench/socketcan_rate.c): frames received,
#     lost and per second, side by side;
#  2. a burst of 64 frames queued while the application sleeps, then read: the receive system
#     calls it took on its socket, and the polls of the other, idle channel meanwhile;
#  3. on an emulated SJA1000 controller (can0, wired to can1) with bus time (netem, about
#     4,500 frames a second): a legacy application's burst of 10,000 frames into the board's
#     transmit FIFO, and cangen -g 0 -p 1 on the same interface: frames a second on the bus
#     (candump on can1) and the refusals each saw.
#   scripts/bench-socketcan.sh [N]      (after scripts/build.sh; perf, from Debian's linux-perf,
#                                       counts the burst's calls where it is installed)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$PWD/build/release
if [ "${1:-}" != --in-vm ]; then
  ../shared/vm/setup.sh >/dev/null
  exec ../shared/vm/run.sh --controllers 2 --timeout 300 -- "$PWD/scripts/bench-socketcan.sh" --in-vm "${1:-200000}"
fi
frames=$2 tmp=$(mktemp -d)
run() { "$build/talvero-can" --can1 vcan0 --can2 vcan1 -- "$@"; }

candump -L vcan0 > "$tmp/candump.log" & dump=$!
run "$build/bench/socketcan_rate" flood > "$tmp/rate.txt" & app=$!
sleep 1
start=$(date +%s.%N)
cangen vcan0 -g 0 -I 123 -L 8 -D i -n "$frames" -i
end=$(date +%s.%N)
wait "$app"
kill -INT "$dump"; wait "$dump" || true
read -r _ app_received _ app_lost _ app_seconds < "$tmp/rate.txt"
dump_received=$(wc -l < "$tmp/candump.log")
flood_seconds=$(echo "$end - $start" | bc -l)
printf 'flood of %d frames in %.2f s (%.0f frames/s sent)\n' "$frames" "$flood_seconds" "$(echo "$frames / $flood_seconds" | bc -l)"
printf '  candump:           received %7d, lost %7d, %8.0f frames/s\n' "$dump_received" $((frames - dump_received)) "$(echo "$dump_received / $flood_seconds" | bc -l)"
printf '  legacy read_ac:    received %7d, lost %7d (counted %d), %8.0f events/s\n' "$app_received" $((frames - app_received)) "$app_lost" "$(echo "$app_received / $flood_seconds" | bc -l)"

# The burst, traced twice: by the kernel's syscall tracepoints (perf, which slows nothing), and
# by strace, which slows every call past the library's 100 us quiet time for an empty socket,
# so that the idle channel is polled at every call: its worst case.
burst() {  # burst TRACER...
  "$@" "$build/talvero-can" --can1 vcan0 --can2 vcan1 -- "$build/bench/socketcan_rate" burst \
    > "$tmp/burst.txt" 2>/dev/null &
  local app=$! tries=0
  until grep -q ready "$tmp/burst.txt" 2>/dev/null || [ $((tries += 1)) -gt 100 ]; do sleep 0.1; done
  cangen vcan0 -g 0 -I 321 -L 8 -n 64
  wait "$app" || echo "(the application read fewer than 64: $(cat "$tmp/burst.txt"))"
}
# Receive calls between the two marks, per socket: the one the burst came in on (channel 1's,
# the lower number) and the idle channel's, from lines that name the call and its socket.
count() {  # count WHAT < events
  awk -v what="$1" '/write.*(fd: 0x0*2,|\(2, )/ { phase++; next } phase == 1 && /recvmmsg|SO_MEMINFO|getsockopt/ {
         fd = $0
         if (fd ~ /fd: 0x/) { sub(/.*fd: 0x0*/, "", fd); sub(/[^0-9a-f].*/, "", fd) }  # perf
         else { sub(/^[0-9]* *[a-z_]+\(/, "", fd); sub(/,.*/, "", fd) }               # strace
         if (burst == "" || fd + 0 < burst + 0) burst = fd  # channel 1, opened first
         calls[fd]++
       }
       END {
         for (fd in calls) if (fd != burst) idle += calls[fd]
         printf "burst of 64 frames (%s): %d receive system calls on its socket, %d polls of the idle channel\n", what, calls[burst], idle
       }'
}
mount -t tracefs nodev /sys/kernel/tracing 2>/dev/null || true
mount -t debugfs nodev /sys/kernel/debug 2>/dev/null || true
if perf record -q -e syscalls:sys_enter_write -o "$tmp/probe.data" -- true 2>/dev/null; then
  burst perf record -q -e syscalls:sys_enter_recvmmsg -e syscalls:sys_enter_getsockopt \
    -e syscalls:sys_enter_write -o "$tmp/perf.data" --
  perf script -i "$tmp/perf.data" 2>/dev/null | count perf
  sed -n 2p "$tmp/burst.txt"
fi
burst strace -f -qq -e trace=recvmmsg,getsockopt,write -o "$tmp/strace.txt"
count strace < "$tmp/strace.txt"
sed -n 2p "$tmp/burst.txt"

# Transmit: the board's FIFO against cangen, on a bus-timed controller.
tc qdisc add dev can0 root netem rate 576kbit limit 10
on_bus() {  # on_bus FILE: frames and frames a second between the first and the last stamp
  awk -F'[()]' '{ t = $2 + 0; if (NR == 1) first = t; last = t } END {
    printf "%d frames on the bus, %.0f frames/s", NR, (NR > 1 ? (NR - 1) / (last - first) : 0) }' "$1"
}
overruns() { cat /sys/class/net/can1/statistics/rx_over_errors; }  # frames can1's controller lost
tx=10000
candump -L can1 > "$tmp/legacy.log" & dump=$!
sleep 0.5
before=$(overruns)
"$build/talvero-can" --can1 can0 --can2 can1 -- "$build/bench/socketcan_rate" send "$tx" > "$tmp/send.txt"
sleep 0.5; kill -INT "$dump"; wait "$dump" || true
read -r _ _ _ refused _ lowest _ _ < "$tmp/send.txt"
printf 'transmit, %d frames on bus-timed can0, received by candump on can1:\n' "$tx"
printf '  legacy send_data:  %s (%d overruns in the receiving controller); refused %d times, the FIFO holding at least %d then\n' \
  "$(on_bus "$tmp/legacy.log")" $(($(overruns) - before)) "$refused" "$lowest"
candump -L can1 > "$tmp/cangen.log" & dump=$!
sleep 0.5
before=$(overruns)
cangen can0 -g 0 -p 1 -I 123 -L 8 -n "$tx" 2> "$tmp/cangen.err" || true
sleep 0.5; kill -INT "$dump"; wait "$dump" || true
printf '  cangen -g 0 -p 1:  %s (%d overruns in the receiving controller); it polls on ENOBUFS and counts no refusals\n' \
  "$(on_bus "$tmp/cangen.log")" $(($(overruns) - before))
rm -rf "$tmp"
