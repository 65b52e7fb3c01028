#!/bin/sh
# Runs a test program: under valgrind memcheck when TALVERO_MEMCHECK=1 (the memcheck test preset,
# on the release build), where any error or leak fails the test; else as it is. Fair scheduling:
# the tests spin in some threads, which starves others under valgrind's default.
if [ "${TALVERO_MEMCHECK:-}" = 1 ]; then
  exec valgrind --quiet --fair-sched=yes --error-exitcode=99 --leak-check=full \
    --show-leak-kinds=definite,indirect,possible --errors-for-leak-kinds=definite,indirect,possible \
    --track-origins=yes "$@"
fi
exec "$@"
