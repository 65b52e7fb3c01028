#!/usr/bin/env bash
# One VM of ../shared/vm for many tests: a session boots it once, and each test runs its command
# in it as a process of its own, with its own environment, working folder, output and exit
# status, one after another. Requests and results pass through a folder that the VM shares.
#   session.sh start DIR [--in-memory FOLDER] [RUN.SH OPTIONS...] [-- PREPARE...]
#       boots the VM in the background and returns once it takes requests; PREPARE (a command
#       that ends by running its arguments, as on_controllers.sh does) sets the VM up first;
#       the programs of FOLDER (the build) and its libraries they load run from copies in the
#       VM's memory, which start three times as fast as from the share
#   session.sh run DIR [--timeout SEC] -- COMMAND [ARGS...]
#       runs COMMAND in the session's VM and exits with its status; a listing of gtest's tests
#       (--gtest_list_tests) needs no CAN stack and runs here, at once
#   session.sh stop DIR
#       powers the VM off and shows what it logged
# The VM serves requests only while a session is wanted: it powers itself off when none comes
# for a long while (a ctest that was interrupted), and run.sh's own timeout bounds it in any case.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
: "${SOCKETCAN_VM_RUN:=$here/../../../shared/vm/run.sh}"

usage() { sed -n '2,/^set -eu/{/^set -eu/d;s/^# \{0,1\}//;p}' "${BASH_SOURCE[0]}"; exit 2; }
die() { echo "vm session: $*" >&2; exit 125; }
alive() { [ -f "$dir/pid" ] && kill -0 "$(cat "$dir/pid")" 2>/dev/null; }
show_log() { [ -s "$dir/vm.log" ] && sed 's/^/  vm: /' "$dir/vm.log" >&2 || true; }

[ $# -ge 2 ] || usage
verb=$1 dir=$2
shift 2

case $verb in
  start)
    vm_args=() prepare=() in_memory=""
    if [ "${1:-}" = --in-memory ]; then in_memory=$(cd "$2" && pwd); shift 2; fi
    while [ $# -gt 0 ] && [ "$1" != -- ]; do vm_args+=("$1"); shift; done
    [ $# -gt 0 ] && { shift; prepare=("$@"); }
    if alive; then "$0" stop "$dir" || true; fi
    rm -rf "$dir"
    mkdir -p "$dir/queue" "$dir/work"
    dir=$(cd "$dir" && pwd)
    # setsid: the VM outlives this command, which only starts it.
    setsid bash "$SOCKETCAN_VM_RUN" "${vm_args[@]}" -- "${prepare[@]}" bash "$here/serve.sh" "$dir" "$in_memory" \
      > "$dir/vm.log" 2>&1 < /dev/null &
    echo $! > "$dir/pid"
    deadline=$((SECONDS + 120))
    while [ ! -e "$dir/ready" ]; do
      if [ $SECONDS -ge $deadline ]; then
        echo "vm session: the VM took no requests within 120 s" >&2
        "$0" stop "$dir"
        exit 125
      fi
      if ! alive; then
        echo "vm session: the VM stopped before it took requests" >&2
        show_log
        exit 125
      fi
      sleep 0.1
    done
    echo "vm session $dir: ready ($(cat "$dir/ready"))"
    ;;

  run)
    timeout=110
    if [ "${1:-}" = --timeout ]; then timeout=$2; shift 2; fi
    [ "${1:-}" = -- ] && shift
    [ $# -gt 0 ] || usage
    for a in "$@"; do
      [ "$a" = --gtest_list_tests ] && exec "$@"
    done
    [ -e "$dir/ready" ] && alive ||
      die "no VM runs in $dir: start it with 'session.sh start' (ctest does, as the test's fixture)"
    dir=$(cd "$dir" && pwd)
    read -r vm < "$dir/pid"
    req=$(mktemp -d "$dir/work/req.XXXXXX")
    # The wait below starts no process per look: a timed read of a FIFO no one writes to.
    mkfifo "$req/tick" && exec 3<> "$req/tick"
    printf '%s\0' "$@" > "$req/command"
    env -0 > "$req/environment"
    pwd > "$req/folder"
    echo "$timeout" > "$req/timeout"
    id=${EPOCHREALTIME/./}-${req##*.}
    mv "$req" "$dir/queue/$id"
    req=$dir/queue/$id
    # The VM kills a command at its timeout; a little more here, for the VM to say so.
    deadline=$((SECONDS + timeout + 15))
    while [ ! -s "$req/status" ]; do
      if ! kill -0 "$vm" 2> /dev/null; then
        echo "vm session: the VM stopped while it ran: $*" >&2
        cat "$req/output" 2>/dev/null || true
        show_log
        exit 125
      fi
      if [ $SECONDS -ge $deadline ]; then
        echo "vm session: no result within ${timeout}s: $*" >&2
        cat "$req/output" 2>/dev/null || true
        exit 124
      fi
      read -r -t 0.01 -u 3 || true
    done
    # Out of the queue in one step, so that the VM never sees it half removed.
    mv "$req" "$dir/work/$id"
    req=$dir/work/$id
    cat "$req/output"
    read -r status < "$req/status"
    rm -rf "$req"
    exit "$status"
    ;;

  stop)
    [ -d "$dir" ] || exit 0
    if alive; then
      touch "$dir/quit"
      for _ in $(seq 300); do alive || break; sleep 0.1; done
      alive && kill "$(cat "$dir/pid")" 2>/dev/null
    fi
    show_log
    rm -rf "$dir"
    ;;

  *) usage ;;
esac
