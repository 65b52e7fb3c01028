#!/usr/bin/env bash
# The wrapper's uncontended calls make no system call and allocate nothing: for each measured
# case, the system calls (strace) and heap allocations (valgrind) of a run must not grow with
# the number of calls made.
#   no-syscalls-no-allocs.sh [BUILD_DIR]    (default build/release)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
prog=${1:-$top/build/release}/bench/count_instructions
syscalls() { strace -f -c -U calls -o /dev/stdout "$prog" "$@" | awk '$2 == "total" {print $1}'; }
allocs() { valgrind "$prog" "$@" 2>&1 | sed -n 's/.*total heap usage: \([0-9,]*\) allocs.*/\1/p'; }
fail=0
for c in send_data define_object start_chip read_rcv_fifo_level \
         read_ac_both_pending read_ac_one_pending read_ac_none_pending; do
  s1=$(syscalls "$c" wrapper 10) s2=$(syscalls "$c" wrapper 100000)
  a1=$(allocs "$c" wrapper 10) a2=$(allocs "$c" wrapper 100000)
  verdict=ok
  if [ "$s1" != "$s2" ] || [ "$a1" != "$a2" ]; then verdict=FAIL; fail=1; fi
  printf '%-22s system calls %s / %s, allocations %s / %s (10 / 100000 calls): %s\n' \
    "$c" "$s1" "$s2" "$a1" "$a2" "$verdict"
done
exit $fail
