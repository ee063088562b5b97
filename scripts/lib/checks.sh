# Counted checks and the one way the stage scripts wait for something that happens on its own time. Source this
# file; `check` counts into $passed and $failed, and `checks_summary NAME` ends with their totals.

passed=0
failed=0

# check NAME COMMAND...: runs COMMAND and counts it as a passed or failed check.
check() {
  local name=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAILED: $name" >&2
  fi
}

# checks_summary NAME: prints the totals under NAME; returns whether every check passed.
checks_summary() {
  echo "$1: $passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}

# same TEXT EXPECTED: whether the two texts are equal; shows both when they are not.
same() {
  [ "$1" = "$2" ] && return 0
  printf 'got:\n%s\nexpected:\n%s\n' "$1" "$2" >&2
  return 1
}

# same_files A1 B1 [A2 B2...]: whether each pair of files is byte-identical.
same_files() {
  while [ $# -gt 0 ]; do
    cmp "$1" "$2" || return 1
    shift 2
  done
}

# poll_until SECONDS COMMAND...: whether COMMAND succeeded within SECONDS, asked again every tenth of a second.
poll_until() { poll_every 0.1 "$@"; }

# poll_every PAUSE SECONDS COMMAND...: whether COMMAND succeeded within SECONDS, asked again after each PAUSE
# (seconds; 0 asks again at once, for what must be caught within a millisecond).
poll_every() {
  local pause=$1 deadline=$((SECONDS + $2))
  shift 2
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    [ "$pause" = 0 ] || sleep "$pause"
  done
}

# ended PID: whether the process PID has ended.
ended() { ! kill -0 "$1" 2>/dev/null; }
