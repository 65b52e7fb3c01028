# Sourced by the shell checks: check WHAT EXPECTED ACTUAL prints "ok: WHAT", or "FAIL: WHAT"
# and the difference; $fail is 1 once anything failed.
fail=0
check() {
  if [ "$2" != "$3" ]; then
    echo "FAIL: $1"
    diff <(printf '%s\n' "$2") <(printf '%s\n' "$3") | sed 's/^/  /' || true
    fail=1
  else
    echo "ok: $1"
  fi
}
