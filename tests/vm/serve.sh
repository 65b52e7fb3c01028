#!/usr/bin/env bash
# Inside the VM: serves the requests of session.sh, one at a time, in the order they came.
# Each runs as a process of its own, with the environment, working folder and timeout its
# client sent, under this VM's own environment. After each, the VM's CAN interfaces and queueing
# disciplines must be as they were when the session began, so that no test depends on the order
# of the others: a test that leaves them changed fails with what it changed, and they are put
# back as well as can be.
#   serve.sh SESSION_DIR
set -uo pipefail
dir=$1
idle_limit=${VM_SESSION_IDLE:-1200}  # seconds without a request before the VM powers off

# The interfaces as the tests see them, one line each (flags, MTU, queueing discipline, state,
# queue length), and the queueing disciplines a test added, sorted: not the index or the order,
# which a re-added interface changes, nor which of the kernel's defaults an interface has (a
# controller gets pfifo_fast for noop when it first comes up).
interfaces() {
  local line
  {
    while IFS= read -r line; do
      line=${line#*: }
      line=${line%%\\*}
      [[ $line =~ ^(.*\ qdisc\ )(noop|noqueue|pfifo_fast)(\ .*)$ ]] &&
        line="${BASH_REMATCH[1]}default${BASH_REMATCH[3]}"
      printf '%s\n' "$line"
    done <<< "$(ip -o link show)"
    while IFS= read -r line; do
      [[ $line == "qdisc "*" 0: "* ]] || printf '%s\n' "$line"
    done <<< "$(tc qdisc show)"
  } | sort
}
# Puts back what tests change: interfaces added or removed, root disciplines, MTU, up or down.
restore() {
  local line name mtu
  for name in $(ip -o link show | sed -E 's/^[0-9]+: ([^:@]+).*/\1/'); do
    grep -q "^$name[:@]" <<< "$initial" || ip link del "$name" 2> /dev/null
  done
  while IFS= read -r line; do
    name=${line%%[:@]*}
    [ "$name" = lo ] && continue
    [[ $line == *" mtu "* ]] || continue
    ip link show "$name" > /dev/null 2>&1 || ip link add dev "$name" type vcan
    ip link set "$name" down
    tc qdisc del dev "$name" root 2> /dev/null
    mtu=${line#* mtu }
    ip link set "$name" mtu "${mtu%% *}"
    [[ ${line%%>*} == *UP* ]] && ip link set "$name" up
  done <<< "$initial"
}

# The VM's init makes no /dev/fd, which bash's process substitution needs.
[ -e /dev/fd ] || ln -s /proc/self/fd /dev/fd
initial=$(interfaces)
mkfifo /tmp/session.tick && exec 3<> /tmp/session.tick  # waits without a process per wait
echo "$(uname -r), $(nproc) CPUs" > "$dir/ready" || { echo "$dir is not shared with the VM" >&2; exit 125; }
idle=$SECONDS
shopt -s nullglob
while [ ! -e "$dir/quit" ]; do
  requests=("$dir"/queue/*)
  if [ ${#requests[@]} -eq 0 ]; then
    [ $((SECONDS - idle)) -ge "$idle_limit" ] && { echo "no request for ${idle_limit}s: powering off"; break; }
    read -r -t 0.05 -u 3 || true
    continue
  fi
  req=${requests[0]}
  id=${req##*/}
  mapfile -d '' -t command < "$req/command"
  mapfile -d '' -t environment < "$req/environment"
  started=$SECONDS
  (
    cd "$(< "$req/folder")" || exit 126
    for e in "${environment[@]}"; do
      [[ $e =~ ^[A-Za-z_][A-Za-z0-9_]*= ]] && export "$e"
    done
    export HOME=/root TERM=dumb
    exec timeout -k 5 "$(< "$req/timeout")" "${command[@]}"
  ) > "$dir/running.out" 2>&1 < /dev/null
  status=$?
  [ $status -eq 124 ] && echo "killed after its timeout of $(cat "$req/timeout")s" >> "$dir/running.out"
  now=$(interfaces)
  if [ "$now" != "$initial" ]; then
    {
      echo "FAILED: the command left the VM's interfaces changed (- before, + after):"
      diff <(echo "$initial") <(echo "$now") | sed -n 's/^</ -/p; s/^>/ +/p'
    } >> "$dir/running.out"
    [ $status -eq 0 ] && status=1
    restore
  fi
  mv "$dir/running.out" "$req/output"
  echo "$status" > "$req/status.new"
  mv "$req" "$dir/done/$id"
  mv "$dir/done/$id/status.new" "$dir/done/$id/status"
  printf '%4ss  %3s  %s\n' $((SECONDS - started)) "$status" "${command[*]}"
  idle=$SECONDS
done
