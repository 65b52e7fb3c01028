#!/usr/bin/env bash
# Reads the built wrapper and checks what an application and the dynamic linker rely on:
# soname and file names, NEEDED entries, exactly the exported functions of the version
# script, the channel library functions it imports, and its hardening flags.
#   check_library.sh LIBRARY VERSION_SCRIPT CHANNEL_HEADER [--sanitized]
# A sanitized build links its sanitizer's runtime (and that runtime's C++ needs): only the
# plain build must need nothing but the channel library and the C runtime.
set -euo pipefail
lib=$1 map=$2 header=$3 mode=${4:-plain}
source "$(dirname "$0")/check_helpers.sh"

real=$(readlink -f "$lib")
check "real file is libTalveroWrapper.so.5.<minor>.<patch>" yes \
  "$( [[ $(basename "$real") =~ ^libTalveroWrapper\.so\.5\.[0-9]+\.[0-9]+$ ]] && echo yes || basename "$real")"

dyn=$(readelf -d "$lib")
check "soname" libTalveroWrapper.so.5 "$(sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p' <<<"$dyn")"
needed=$(sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' <<<"$dyn" | sort)
if [ "$mode" = --sanitized ]; then
  check "NEEDED has the channel library" libTalveroCan.so.5 \
    "$(grep -E '^libTalveroCan\.so\.5$' <<<"$needed")"
else
  check "NEEDED is the channel library and the C runtime only" "libTalveroCan.so.5
libc.so.6" "$needed"
  check "no static initialisers run at load" "" \
    "$(nm -C "$lib" | grep -E '_GLOBAL__sub_I|__static_initialization' || true)"
fi
check "no RPATH or RUNPATH" "" "$(grep -E '\((RPATH|RUNPATH)\)' <<<"$dyn" || true)"
check "bound now" yes "$(grep -qE 'FLAGS.*NOW' <<<"$dyn" && echo yes || echo no)"
segments=$(readelf -lW "$lib")
check "read-only relocations" yes "$(grep -q GNU_RELRO <<<"$segments" && echo yes || echo no)"
check "no text relocations" "" "$(grep TEXTREL <<<"$dyn" || true)"

expected=$(grep -oE '^[[:space:]]+[A-Z][A-Za-z0-9_]*;' "$map" | tr -d ' \t;' | sort)
exported=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort)
check "exports exactly the version script's functions ($(wc -l <<<"$expected"))" "$expected" "$exported"
check "exported symbols are functions" "" "$(nm -D --defined-only "$lib" | awk '$2 != "T"' )"
check "no symbol version tags" "" "$(readelf -V "$lib" | grep -A2 'Version definition' || true)"

declared=$(grep -oE '\b(CANL2|INIL2)_[a-z0-9_]+\(' "$header" | tr -d '(' | sort -u)
imported=$(nm -D --undefined-only "$lib" | awk '{print $2}' | grep -E '^(CANL2|INIL2)_' | sort)
check "imports the $(wc -l <<<"$declared") channel library functions" "$declared" "$imported"

exit $fail
