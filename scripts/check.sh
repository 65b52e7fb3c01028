#!/usr/bin/env bash
# Builds and tests everything, with warnings as errors; exits non-zero on any failure:
#   release   the plain build: all tests, the built library's checks, the ABI baseline,
#             no system call or allocation on the measured paths, and the SocketCAN tests in
#             the VM of ../shared/vm (the kernel's CAN stack and can-utils)
#   asan      AddressSanitizer with UndefinedBehaviorSanitizer
#   tsan      ThreadSanitizer
#   clang     the same tests built with clang++, and short libFuzzer runs (the merged reader,
#             the faults-on-cue parser,
#             the candump line parser)
#   memcheck  every test program of the release build under valgrind memcheck
# then the python-can interface's tests (pytest, on the release build) and the example's tests on
# the bench (examples/dashboard),
# then the Debian packages: built (with the tests), checked by lintian, installed, used from
# outside the tree by a legacy program built with pkg-config and with find_package, and
# removed (scripts/package-test.sh; needs root or sudo).
# At the end it prints how long each stage took.
# CHECK_PRESETS="release tsan" runs a subset of the configurations; CHECK_PACKAGES=no skips the
# packages. Under CI=true a test that finds a tool or the shared traces missing fails instead
# of skipping.
set -euo pipefail
cd "$(dirname "$0")/.."

stages=() built=""
report() {
  local status=${1:-$?}
  if [ ${#stages[@]} -gt 0 ]; then
    echo "=== time per stage"
    printf '  %s\n' "${stages[@]}"
  fi
  [ $status -eq 0 ] && echo "all checks passed" || echo "check failed (status $status)"
}
trap report EXIT
# Stopped by a signal, the check failed: the report says so, and the status is the signal's.
for signal in HUP:129 INT:130 TERM:143; do
  trap "exit ${signal#*:}" "${signal%%:*}"
done
# stage NAME COMMAND...: runs a stage and notes its time.
stage() {
  local name=$1 start=$SECONDS
  shift
  echo "=== $name"
  "$@"
  stages+=("$(printf '%-22s %4d s' "$name" $((SECONDS - start)))")
}

stage deps scripts/deps.sh
if [ -f ../shared/vm/setup.sh ]; then
  stage vm-setup bash ../shared/vm/setup.sh
elif [ "${CI:-}" = true ]; then
  echo "FAIL: no ../shared/vm beside this checkout: the SocketCAN tests cannot run" >&2
  exit 1
else
  echo "no ../shared/vm beside this checkout: the SocketCAN tests are not built"
fi
# memcheck runs the release build's test programs under valgrind: it builds nothing of its own.
presets=${CHECK_PRESETS:-release asan tsan clang memcheck}
# Eight tests at a time at least (many of them wait), one a core on a larger machine.
jobs=$(nproc)
[ "$jobs" -ge 8 ] || jobs=8
build_of() { [ "$1" = memcheck ] && echo release || echo "$1"; }
configure_and_build() { cmake --preset "$1" -DTALVERO_WERROR=ON && cmake --build --preset "$1"; }
# On 8 cores or more, the first configuration builds alone; the others then build one after
# another beside its tests, at the lowest priority. The tests in the VM leave much of such a
# machine idle while they wait for the bus's time. On fewer cores the builds come each before
# its tests: beside the VM, even at the lowest priority, a build delays each of the emulated
# machine's wake-ups by the rest of its time slice, and the VM tests took half as long again
# (419 s against 273 s on two cores), as much as the builds saved. Each configuration's tests
# wait for its build, whose output is shown then.
later=""
if [ "$(nproc)" -ge 8 ]; then
  for preset in $presets; do
    b=$(build_of "$preset")
    [ "$b" = "$(build_of "${presets%% *}")" ] || [[ " $later " == *" $b "* ]] || later="$later $b"
  done
fi
logs=$(mktemp -d)
builder=""
finish() {
  local status=$?
  [ -z "$builder" ] || kill -- "-$builder" 2> /dev/null || true
  rm -rf "$logs"
  report "$status"
}
trap finish EXIT
for preset in $presets; do
  b=$(build_of "$preset")
  if [[ " $built " != *" $b "* ]]; then
    if [[ " $later " == *" $b "* ]]; then
      start=$SECONDS
      echo "=== $b build (beside the tests before it)"
      while [ ! -e "$logs/$b.done" ]; do
        kill -0 "$builder" 2> /dev/null || [ -e "$logs/$b.done" ] || { echo "FAIL: the $b build stopped" >&2; exit 1; }
        sleep 1
      done
      cat "$logs/$b.log"
      read -r status took < "$logs/$b.done"
      stages+=("$(printf '%-22s %4d s (%d s waited for)' "$b build" "$took" $((SECONDS - start)))")
      [ "$status" -eq 0 ] || { echo "FAIL: the $b build failed (status $status)" >&2; exit 1; }
    else
      stage "$b build" configure_and_build "$b"
      if [ -n "$later" ] && [ -z "$builder" ]; then
        # A session of their own: a process group, which the end of the check stops if they
        # still run. Where the kernel schedules sessions as groups (autogroup), a nice value
        # counts only within its group, and the VM runs in a session of its own: so the builds'
        # session itself gets the lowest priority too.
        export -f configure_and_build
        setsid nice -n 19 bash -c '{ echo 19 > /proc/self/autogroup; } 2> /dev/null
          for b; do
            start=$SECONDS
            configure_and_build "$b" > "'"$logs"'/$b.log" 2>&1 && status=0 || status=$?
            echo "$status $((SECONDS - start))" > "'"$logs"'/$b.done"
            [ "$status" -eq 0 ] || break
          done' builds $later < /dev/null &
        builder=$!
      fi
    fi
    built="$built $b"
  fi
  stage "$preset tests" ctest --preset "$preset" -j "$jobs"
done
# The python-can interface, through the release build's wrapper and simulated board, with
# Debian's own python3 (another one first on PATH does not see Debian's python3-can).
# Its tests' folders go in one of the run's own, removed afterwards (pytest's default keeps
# them in /tmp). Its SocketCAN tests need the VM's CAN stack: ctest ran them there
# (python_socketcan), so they are left out here rather than shown as skipped.
# Then the example's tests on the bench, as a user runs them: the build's tools on PATH, the
# bench's plugin named (an installed package registers it by its entry point).
if [[ " ${CHECK_PRESETS:-release} " == *" release "* ]]; then
  stage python bash -c 'tmp=$(mktemp -d) && trap "rm -rf \"\$tmp\"" EXIT &&
    TALVERO_BUILD_DIR="$PWD/build/release" PYTHONDONTWRITEBYTECODE=1 \
    /usr/bin/python3 -m pytest -q -p no:cacheprovider --basetemp "$tmp/t" \
    --ignore python/tests/test_socketcan.py python/tests &&
    PATH="$PWD/build/release:$PWD/build/release/apps:$PATH" PYTHONPATH="$PWD/python" PYTHONDONTWRITEBYTECODE=1 \
    /usr/bin/python3 -m pytest -q -p no:cacheprovider -p talvero_can.bench.plugin --basetemp "$tmp/e" \
    examples/dashboard'
fi
# Two checks on one machine would install and remove the same packages: one at a time, by a
# lock on dpkg's own folder, which leaves no file behind.
if [ "${CHECK_PACKAGES:-yes}" != no ]; then
  stage packages flock /var/lib/dpkg scripts/package-test.sh
fi
