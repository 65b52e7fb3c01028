#!/usr/bin/env bash
# Instructions per call, counted by callgrind (repeatable, unlike timings): each legacy call
# through the wrapper against the direct channel library calls it makes. Each figure is
# (Ir of N2 calls - Ir of N1 calls) / (N2 - N1), so start-up costs cancel out.
#   count-instructions.sh [BUILD_DIR]    (default build/release)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
prog=${1:-$top/build/release}/bench/count_instructions
n1=1000 n2=11000
ir() {  # ir CASE MODE N: instructions of the whole run
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$prog" "$1" "$2" "$3" 2>&1 |
    sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}
per_call() { echo $(( ($(ir "$1" "$2" $n2) - $(ir "$1" "$2" $n1)) / (n2 - n1) )); }
printf '%-22s %8s %8s %8s\n' case wrapper direct added
for c in send_data define_object start_chip read_rcv_fifo_level \
         read_ac_both_pending read_ac_one_pending read_ac_none_pending; do
  w=$(per_call "$c" wrapper)
  d=$(per_call "$c" direct)
  printf '%-22s %8d %8d %8d\n' "$c" "$w" "$d" $((w - d))
done
