#!/usr/bin/env bash
# The legacy applications on the simulated board through the launcher: the monitor prints the
# sample trace's events of both channels as candump log lines in time order; the sender's
# frames reach the recording, and a frame that does not go out fails it with the reason; bad
# arguments give a usage message and exit status 2.
#   apps_test.sh BUILD_DIR SAMPLE_TRACE
set -uo pipefail
build=$1 sample=$2
sim=$build/talvero-sim monitor=$build/apps/talvero-monitor send=$build/apps/talvero-send
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0
expect() {  # expect WHAT CONDITION...
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; fail=1; fi
}

"$sim" --replay "$sample" --fast --clock-start 0xFFFF0000 -- "$monitor" --count 400 > "$tmp/out" 2> "$tmp/err"
expect "monitor exits 0" test $? -eq 0
expect "monitor prints 400 lines" test "$(wc -l < "$tmp/out")" -eq 400
expect "every line is a candump log line of ch1 or ch2" test -z "$(grep -vE \
  '^\([0-9]{10}\.[0-9]{6}\) ch[12] ([0-9A-F]{3}|[0-9A-F]{8})#([0-9A-F]{2}){0,8}$|^\([0-9]{10}\.[0-9]{6}\) ch[12] ([0-9A-F]{3}|[0-9A-F]{8})#R[0-8]?$' "$tmp/out")"
expect "events of both channels" test "$(cut -d' ' -f2 "$tmp/out" | sort -u | tr '\n' ' ')" = "ch1 ch2 "
expect "times never go back, across the counter's wrap" \
  awk -F'[()]' '{ if ($2 + 0 < last) exit 1; last = $2 + 0 }' "$tmp/out"
expect "the wrap was crossed" awk -F'[()]' '$2 + 0 > 4294.967296 { found = 1 } END { exit !found }' "$tmp/out"
expect "the frames are the trace's, in order" diff <(cut -d' ' -f3 "$tmp/out") \
  <(head -400 "$sample" | cut -d' ' -f3)

"$sim" --record "$tmp/rec.log" -- "$send" --channel 2 123#DEADBEEF 12345678#R 7DF#R8 > "$tmp/sent"
expect "sender exits 0" test $? -eq 0
# Recorded as received: by channel 1, labelled can0.
expect "sender's frames recorded as channel 1 received them" \
  test "$(cut -d' ' -f2,3 "$tmp/rec.log" | tr '\n' ' ')" = "can0 123#DEADBEEF can0 12345678#R can0 7DF#R8 "

# The sender waits for each frame's acknowledgement and says why one did not come.
printf '0 1 unplug\n' > "$tmp/unplug.txt"
for case in "bus off|--bus-bitrate 250000|123#11|went bus off: the frame did not go out" \
    "no acknowledgement|--faults $tmp/unplug.txt|--timeout 0.3 123#11|no acknowledgement: no other node on the bus took it within 0.3 s" \
    "the timeout|--bus-bitrate 10000|--bitrate 10000 --timeout 0.001 123#0011223344556677|still waiting for its acknowledgement after 0.001 s"; do
  IFS='|' read -r what launcher args reason <<<"$case"
  # shellcheck disable=SC2086
  "$sim" $launcher -- "$send" $args > "$tmp/sent" 2> "$tmp/why"
  expect "sender: $what: exit 1 with the reason" test $? -eq 1 -a -n "$(grep -F "$reason" "$tmp/why")"
  expect "sender: $what: no 'sent'" test ! -s "$tmp/sent"
done

# --stats: 100 frames of 123#DEADBEEF (78 bits and 3 of intermission each) replayed onto
# channel 1 within half a second; the summary counts them and their bus load.
for i in $(seq 0 99); do printf '(1700000000.%06d) can0 123#DEADBEEF\n' $((i * 5000)); done > "$tmp/hundred.log"
"$sim" --replay1 "$tmp/hundred.log" -- "$monitor" --stats --time 2 > "$tmp/stats"
expect "monitor --stats exits 0" test $? -eq 0
expect "monitor --stats prints a line a second for each channel" test \
  "$(grep -cE '^ch[12]: [0-9]+ frames/s, bus load [0-9.]+ % at 500000 bit/s, [0-9]+ lost, error active$' "$tmp/stats")" -ge 2
expect "monitor --stats sums up channel 1: 100 frames, their bus load" awk -v want=100 '
  /^ch1 in all:/ { found = 1; frames = $4; secs = $7; load = $12
    expected = 100 * frames * 81 / (500000 * secs)
    if (frames != want || load < expected - 0.15 || load > expected + 0.15) exit 1 }
  END { exit !found }' "$tmp/stats"

# Programs on one named bus: the sender's frames reach a monitor in another process, on both of
# its channels, once each; its --stats shows that bus's load. The bus lives in a folder of the
# test's own.
export XDG_RUNTIME_DIR=$tmp/run
mkdir -m 700 "$tmp/run"
"$sim" --bus apps -- "$monitor" --time 8 > "$tmp/bus-mon" 2>&1 &
mon=$!
for _ in $(seq 80); do  # until the monitor hears: it has started its channels
  "$sim" --bus apps -- "$send" 100#00 > /dev/null 2>&1
  grep -q ' 100#00$' "$tmp/bus-mon" && break
  sleep 0.1
done
"$sim" --bus apps -- "$send" 123#11 456#2233 7FF#R > "$tmp/sent"
expect "sender on a named bus exits 0" test $? -eq 0
"$sim" --bus apps -- "$monitor" --stats --time 3 > "$tmp/bus-stats" &
sleep 0.5  # the --stats monitor has joined
"$sim" --bus apps --replay1 "$tmp/hundred.log" -- "$monitor" --count 100 > /dev/null
wait
expect "a monitor in another process hears each frame once on each channel" test   "$(grep -vE ' (100#00|123#DEADBEEF)$' "$tmp/bus-mon" | cut -d' ' -f2,3 | tr '\n' ' ')" = \
  "ch1 123#11 ch2 123#11 ch1 456#2233 ch2 456#2233 ch1 7FF#R ch2 7FF#R "
expect "a monitor in another process hears a replay onto that bus" \
  test "$(grep -c ' ch1 123#DEADBEEF$' "$tmp/bus-mon")" -eq 100
expect "monitor --stats in another process counts the replayed frames on that bus" \
  awk '/^ch1 in all:/ { found = $4 == 100 } END { exit !found }' "$tmp/bus-stats"
expect "the bus goes with the last program" test ! -e "$tmp/run/talvero/apps.bus"
unset XDG_RUNTIME_DIR

# The lowest and highest bit rates their --help offers are taken, by both tools.
"$sim" --replay "$sample" --fast -- "$monitor" --bitrate 10000 --count 5 > "$tmp/slow" 2> /dev/null
expect "monitor at 10000 bit/s" test $? -eq 0 -a "$(wc -l < "$tmp/slow")" -eq 5
for rate in 10000 800000 1000000; do
  "$sim" -- "$send" --bitrate $rate --channel 2 123#00 > /dev/null 2> /dev/null
  expect "sender at $rate bit/s" test $? -eq 0
done

start=$SECONDS
"$sim" -- "$monitor" --time 0.5 > /dev/null 2> "$tmp/err"
expect "monitor --time 0.5: a fraction of a second, exit 0" test $? -eq 0 -a $((SECONDS - start)) -lt 5
"$sim" -- "$send" --bogus > /dev/null 2> "$tmp/usage"
expect "talvero-send's usage line names --timeout" grep -q '^usage: talvero-send .*\[--timeout SECONDS\]' "$tmp/usage"
for args in "--bogus" "--count" "--count 0" "--bitrate 12345" "--bitrate 9999" "--time x" "--time 0" "--time -1" \
    "--time nan" "--time 1e9"; do
  # shellcheck disable=SC2086
  "$sim" -- "$monitor" $args > /dev/null 2> "$tmp/usage"
  expect "talvero-monitor $args: exit 2 with a message" test $? -eq 2 -a -s "$tmp/usage"
done
for args in "" "--channel 3 123#00" "--channel 2x 123#00" "--channel" "--bitrate 33333 123#00" "--chan 1 123#00" \
    "12#00" "123#0" "123#001122334455667788" "--bitrate 7 123#00" "--timeout 0 123#00" "--timeout x 123#00"; do
  # shellcheck disable=SC2086
  "$sim" -- "$send" $args > /dev/null 2> "$tmp/usage"
  expect "talvero-send $args: exit 2 with a message" test $? -eq 2 -a -s "$tmp/usage"
done
"$sim" --help > /dev/null
expect "launcher --help" test $? -eq 0
"$sim" --replay 2> /dev/null
expect "launcher without a value: exit 2" test $? -eq 2
TALVERO_SIM_REPLAY=/nonexistent "$sim" -- "$monitor" --count 1 > /dev/null 2> "$tmp/err"
expect "monitor on an unreadable trace: exit 1, the file named" \
  test $? -eq 1 -a -n "$(grep -F '/nonexistent: cannot be read' "$tmp/err")"
exit $fail
