#!/usr/bin/env bash
# Reads the link stub of the channel library and checks that it can stand in at link time only:
# its soname, exactly the channel library's functions, nothing it needs beyond the C runtime
# (a sanitized build adds its runtime), and that a program that finds it at run time stops at
# once with a message.
#   check_link_stub.sh STUB CHANNEL_HEADER PROGRAM WRAPPER_DIR [--sanitized]
set -euo pipefail
stub=$1 header=$2 program=$3 wrapper_dir=$4 mode=${5:-plain}
source "$(dirname "$0")/check_helpers.sh"
dyn=$(readelf -d "$stub")
check "soname" libTalveroCan.so.5 "$(sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p' <<<"$dyn")"
needed=$(sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' <<<"$dyn")
[ "$mode" = --sanitized ] || check "needs the C runtime only" libc.so.6 "$needed"
declared=$(grep -oE '\b(CANL2|INIL2)_[a-z0-9_]+\(' "$header" | tr -d '(' | sort -u)
exported=$(nm -D --defined-only "$stub" | awk '{print $3}' | sort)
check "exports exactly the $(wc -l <<<"$declared") channel library functions" "$declared" "$exported"

set +e
out=$(LD_LIBRARY_PATH=$(dirname "$stub"):$wrapper_dir "$program" --count 1 2>&1)
status=$?
set -e
check "a program that loads it ends with 127" 127 "$status"
check "and says why" yes "$(grep -q 'link-time stub of the channel library' <<<"$out" && echo yes || echo "$out")"
exit $fail
