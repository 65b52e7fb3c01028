#!/bin/sh
# Runs a test program: under valgrind memcheck when TALVERO_MEMCHECK=1 (the memcheck test preset,
# on the release build), where any error or leak fails the test; else as it is. Fair scheduling:
# the tests spin in some threads, which starves others under valgrind's default.
# Every test is a valgrind process of its own, so what each start costs counts hundreds of
# times: the reports leave out the origins of uninitialised values and the inlined frames,
# which only describe an error memcheck finds all the same and take half of a short test's
# time. To see them for a failing test:
#   TALVERO_MEMCHECK_OPTIONS="--track-origins=yes --read-inline-info=yes" ctest --preset memcheck -R NAME
if [ "${TALVERO_MEMCHECK:-}" = 1 ]; then
  # shellcheck disable=SC2086 # the options are words
  exec valgrind --quiet --fair-sched=yes --error-exitcode=99 --leak-check=full \
    --show-leak-kinds=definite,indirect,possible --errors-for-leak-kinds=definite,indirect,possible \
    --read-inline-info=no ${TALVERO_MEMCHECK_OPTIONS:-} "$@"
fi
exec "$@"
