#!/usr/bin/env bash
# The wrapper's ABI against the committed baseline abi/libTalveroWrapper.so.5.abi.
#   abi.sh check [LIBRARY]   compare; any difference (exit status of abidiff not 0) fails
#   abi.sh update [LIBRARY]  rewrite the baseline from LIBRARY, after a deliberate ABI change
# LIBRARY defaults to the release build's; it must carry debug information (RelWithDebInfo),
# since without DWARF a record layout change goes unseen.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
mode=${1:?check or update}
lib=${2:-$top/build/release/usermode/wrapper/libTalveroWrapper.so.5}
baseline=$top/abi/libTalveroWrapper.so.5.abi
headers=(--headers-dir "$top/usermode/wrapper" --headers-dir "$top/include")
sections=$(readelf -S "$lib")  # whole, not piped into grep -q: an early exit fails pipefail
if ! grep -q '\.debug_info' <<<"$sections"; then
  echo "$lib has no debug information: build it as RelWithDebInfo" >&2
  exit 2
fi
case $mode in
  update)
    # The translation unit's path, made relative to the source tree: the baseline holds no
    # path of the machine that made it.
    abidw "${headers[@]}" --drop-private-types --no-show-locs --no-corpus-path \
      --no-comp-dir-path --type-id-style hash "$lib" | sed "s|path='$top/|path='|" > "$baseline"
    echo "wrote $baseline" ;;
  check)
    if grep -n "path='/" "$baseline" >&2; then
      echo "$baseline holds an absolute path: remake it with scripts/abi.sh update" >&2
      exit 1
    fi
    set +e
    # No header filter here: the baseline carries no source locations, so filtering by
    # header would drop every type of the library's side as private and hide its changes.
    abidiff "$baseline" "$lib"
    rc=$?
    set -e
    if [ $rc -ne 0 ]; then
      echo "ABI differs from $baseline (abidiff exit status $rc)." >&2
      echo "If the change is deliberate: scripts/abi.sh update, and commit the baseline." >&2
      exit 1
    fi
    echo "ABI matches $baseline" ;;
  *) echo "unknown mode $mode" >&2; exit 2 ;;
esac
