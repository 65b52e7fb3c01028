#!/usr/bin/env bash
# Inside the VM: serves the requests of session.sh, one at a time, in the order they came.
# Each runs as a process of its own, with the environment, working folder and timeout its
# client sent, under this VM's own environment. After each, the VM's CAN interfaces must be as
# they were when the session began, so that no test depends on the order of the others: a test
# that leaves them changed fails with what it changed, and they are put back as well as can be.
# The loop itself starts no program but the request's and `ip`: under emulation each start
# costs tens of milliseconds.
# Programs and libraries under IN_MEMORY (the build) run from copies in the VM's memory, bind-
# mounted on their own paths, which the tests find the build by: from the share, each start
# reads them anew, which takes 330 ms a start against 120 ms under emulation. Each program is
# copied at the first request that runs it, with the libraries of that folder it loads.
#   serve.sh SESSION_DIR [IN_MEMORY]
set -uo pipefail
dir=$1 in_memory=${2:-}
idle_limit=${VM_SESSION_IDLE:-1200}  # seconds without a request before the VM powers off

# The interfaces as the tests see them, one line each (flags, MTU, queueing discipline, state,
# queue length), by name: not the index or the order, which a re-added interface changes, nor
# which of the kernel's default disciplines an interface has (a controller gets pfifo_fast for
# noop when it first comes up).
interfaces() {
  local line name
  local -A by_name=()
  while IFS= read -r line; do
    line=${line#*: }
    line=${line%%\\*}
    [[ $line =~ ^(.*\ qdisc\ )(noop|noqueue|pfifo_fast)(\ .*)$ ]] &&
      line="${BASH_REMATCH[1]}default${BASH_REMATCH[3]}"
    name=${line%%[:@]*}
    by_name[$name]=$line
  done <<< "$(ip -o link show)"
  for name in "${names[@]}"; do printf '%s\n' "${by_name[$name]:-$name: absent}"; done
  for name in "${!by_name[@]}"; do
    [[ " ${names[*]} " == *" $name "* ]] || printf '%s\n' "${by_name[$name]} (added)"
  done
}
# Puts back what tests change: interfaces added or removed, root disciplines, MTU, up or down.
restore() {
  local line name mtu
  for name in $(ip -o link show | sed -E 's/^[0-9]+: ([^:@]+).*/\1/'); do
    [[ " ${names[*]} " == *" $name "* ]] || ip link del "$name" 2> /dev/null
  done
  while IFS= read -r line; do
    name=${line%%[:@]*}
    [ "$name" = lo ] && continue
    ip link show "$name" > /dev/null 2>&1 || ip link add dev "$name" type vcan
    ip link set "$name" down
    tc qdisc del dev "$name" root 2> /dev/null
    mtu=${line#* mtu }
    ip link set "$name" mtu "${mtu%% *}"
    [[ ${line%%>*} == *UP* ]] && ip link set "$name" up
  done <<< "$initial"
}

declare -A asked=() copied=()
copy_in() {
  local program=$1 f files=()
  [[ $program == /* ]] || program=$folder/$program
  [ -n "$in_memory" ] && [[ $program == "$in_memory"/* ]] && [ -z "${asked[$program]:-}" ] || return 0
  asked[$program]=1
  files=("$program")
  while read -r _ _ f _; do
    [[ $f == "$in_memory"/* ]] && files+=("$f")
  done < <(ldd "$program" 2> /dev/null)
  # The files themselves, not the links to them.
  while IFS= read -r f; do
    [ -z "${copied[$f]:-}" ] || continue
    copied[$f]=/tmp/in-memory/${#copied[@]}
    cp "$f" "${copied[$f]}" && mount --bind "${copied[$f]}" "$f" ||
      { echo "$f runs from the share: no copy in memory"; rm -f "${copied[$f]}"; }
  done < <(realpath -e "${files[@]}" 2> /dev/null)
}

# The VM's init makes no /dev/fd, which bash's process substitution needs.
[ -e /dev/fd ] || ln -s /proc/self/fd /dev/fd
[ -z "$in_memory" ] || mkdir -p /tmp/in-memory
mapfile -t names < <(ip -o link show | sed -E 's/^[0-9]+: ([^:@]+).*/\1/')
initial=$(interfaces)
mkfifo /tmp/session.tick && exec 3<> /tmp/session.tick  # waits without a process per wait
tick() { read -r -t "$1" -u 3 || true; }
echo "$(uname -r), $(nproc) CPUs" > "$dir/ready" || { echo "$dir is not shared with the VM" >&2; exit 125; }
idle=$SECONDS
shopt -s nullglob
while [ ! -e "$dir/quit" ]; do
  req=""
  for r in "$dir"/queue/*; do
    [ -e "$r/served" ] || [ ! -e "$r/command" ] || { req=$r; break; }
  done
  if [ -z "$req" ]; then
    [ $((SECONDS - idle)) -ge "$idle_limit" ] && { echo "no request for ${idle_limit}s: powering off"; break; }
    tick 0.01
    continue
  fi
  : > "$req/served"
  mapfile -d '' -t command < "$req/command"
  mapfile -d '' -t environment < "$req/environment"
  read -r folder < "$req/folder"
  read -r limit < "$req/timeout"
  copy_in "${command[0]}"
  started=$SECONDS
  (
    cd "$folder" || exit 126
    for e in "${environment[@]}"; do
      [[ $e =~ ^[A-Za-z_][A-Za-z0-9_]*= ]] && export "$e"
    done
    export HOME=/root TERM=dumb
    exec "${command[@]}"
  ) > "$req/output" 2>&1 < /dev/null &
  pid=$!
  # The request's timeout, kept here: TERM, then KILL five seconds later.
  while kill -0 $pid 2> /dev/null; do
    if [ $((SECONDS - started)) -ge $((limit + 5)) ]; then kill -KILL $pid 2> /dev/null
    elif [ $((SECONDS - started)) -ge "$limit" ]; then kill -TERM $pid 2> /dev/null
    fi
    tick 0.01
  done
  wait $pid
  status=$?
  if [ $((SECONDS - started)) -ge "$limit" ]; then
    echo "killed after its timeout of ${limit}s" >> "$req/output"
    status=124
  fi
  now=$(interfaces)
  if [ "$now" != "$initial" ]; then
    {
      echo "FAILED: the command left the VM's interfaces changed (- before, + after):"
      diff <(echo "$initial") <(echo "$now") | sed -n 's/^</ -/p; s/^>/ +/p'
    } >> "$req/output"
    [ $status -eq 0 ] && status=1
    restore
  fi
  echo "$status" > "$req/status"  # one write: the client waits for it to be non-empty
  printf '%4ss  %3s  %s\n' $((SECONDS - started)) "$status" "${command[*]}"
  idle=$SECONDS
done
