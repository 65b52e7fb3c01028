#!/usr/bin/env bash
# python-can benchmark, in the VM of ../shared/vm: a cangen flood of N frames (default 20000)
# on vcan0, received at once by a python-can script on the talvero Bus (through the wrapper and
# the SocketCAN channel library, under talvero-can) and by the same script on python-can's own
# socketcan Bus. Prints each one's frames received, lost (the talvero Bus counts its losses:
# the channel library's lost counter, logged with each loss) and frames a second.
# First, on the simulated board (no VM): the CPU an idle recv(timeout=5) costs on the talvero
# Bus and on python-can's virtual Bus, and the rate at which one talvero Bus receives what a
# sender on the other channel puts on a full 1 Mbit/s timed bus, against the bus's own rate.
#   scripts/bench-python.sh [N]        (after scripts/build.sh; Debian's python3 and python3-can)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$PWD/build/release
if [ "${1:-}" != --in-vm ]; then
  sim=$(mktemp -d)
  trap 'rm -rf "$sim"' EXIT
  cat > "$sim/sim.py" <<'PY'
import sys, threading, time
sys.path.insert(0, sys.argv[1])
import can
from talvero_can import TalveroBus
def idle(bus):
    with bus:
        cpu = time.process_time()
        bus.recv(timeout=5)
        return 1000 * (time.process_time() - cpu)
print(f"idle recv(timeout=5): talvero {idle(TalveroBus(channel=1)):.1f} ms of CPU, "
      f"virtual {idle(can.Bus(interface='virtual', channel='idle')):.1f} ms")
count = 20000
with TalveroBus(channel=1, bitrate=1000000) as one, TalveroBus(channel=2, bitrate=1000000) as two:
    def send():
        for i in range(count):
            one.send(can.Message(arbitration_id=0x100, data=i.to_bytes(8, "little"), is_extended_id=False), timeout=None)
    sender = threading.Thread(target=send)
    sender.start()
    first = last = two.recv(timeout=5)
    began, got = time.monotonic(), 1
    while got < count and (m := two.recv(timeout=2)) is not None:
        got, last = got + 1, m
    took = time.monotonic() - began
    sender.join()
    # The bus's own rate, by the frames' stamps: the board's time, one frame after the other.
    print(f"full 1 Mbit/s timed bus: {got} of {count} frames received, {two.frames_lost} lost, "
          f"{(got - 1) / took:.0f} frames/s; the bus carried {(got - 1) / (last.timestamp - first.timestamp):.0f} a second")
PY
  "$build/talvero-sim" --bus-bitrate 1000000 -- /usr/bin/python3 "$sim/sim.py" "$PWD/python" 2> /dev/null
  ../shared/vm/setup.sh >/dev/null 2>&1
  ../shared/vm/run.sh --timeout 200 -- "$PWD/scripts/bench-python.sh" --in-vm "${1:-20000}"
  exit
fi
frames=$2 tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
site=$tmp/site/talvero_can-5.0.0.dist-info  # the interface's entry point, as installed
mkdir -p "$site"
printf 'Metadata-Version: 2.1\nName: talvero-can\nVersion: 5.0.0\n' > "$site/METADATA"
printf '[can.interface]\ntalvero = talvero_can:TalveroBus\n' > "$site/entry_points.txt"
export PYTHONPATH=$tmp/site:$PWD/python PYTHONDONTWRITEBYTECODE=1
cat > "$tmp/receive.py" <<'PY'
import logging, re, sys, time
import can
interface = sys.argv[1]
lost = [0]
class Lost(logging.Handler):
    def emit(self, record):
        m = re.search(r"(\d+) since the counter was reset", record.getMessage())
        if m:
            lost[0] = int(m.group(1))
logging.getLogger("can.talvero").addHandler(Lost())
bus = can.Bus(interface=interface, channel=1 if interface == "talvero" else "vcan0")
print("ready", flush=True)
received, first, last = 0, None, None
while True:
    m = bus.recv(2.0 if received else 30.0)
    if m is None:
        break
    last = time.monotonic()
    first = first or last
    received += 1
bus.shutdown()
print(f"received {received} lost {lost[0]} seconds {last - first if received > 1 else 0:.3f}")
PY
"$build/talvero-can" --can1 vcan0 --can2 vcan1 -- /usr/bin/python3 "$tmp/receive.py" talvero > "$tmp/talvero.txt" &
ours=$!
/usr/bin/python3 "$tmp/receive.py" socketcan > "$tmp/socketcan.txt" &
theirs=$!
until grep -q ready "$tmp/talvero.txt" && grep -q ready "$tmp/socketcan.txt"; do sleep 0.1; done
sleep 0.5
start=$(date +%s.%N)
cangen vcan0 -g 0 -I 123 -L 8 -n "$frames"
end=$(date +%s.%N)
wait "$ours" "$theirs"
seconds=$(echo "$end - $start" | bc -l)
printf 'flood of %d frames in %.2f s\n' "$frames" "$seconds"
for bus in talvero socketcan; do
  tail -1 "$tmp/$bus.txt" > "$tmp/last"
  read -r _ received _ lost _ _ < "$tmp/last"
  printf '  %-10s received %6d, lost %6d (%s), %7.0f frames/s\n' "$bus" "$received" $((frames - received)) \
    "$([ "$bus" = talvero ] && echo "counted $lost" || echo "not counted")" "$(echo "$received / $seconds" | bc -l)"
done
