# The counted stages of scripts/test. A failed stage does not stop the ones after it, so that one run tells every
# failure; but a stage that needs a build folder which this run failed to build is not run, since it would test the
# binaries an earlier run left there. Source this file (it sets an EXIT trap); `stages_summary` ends with the totals.

stages_passed=0
stages_failed=0
stages_failed_names=()
stages_marks=$(mktemp -d "${TMPDIR:-/tmp}/kestravel-stages.XXXXXX")
trap 'rm -rf -- "$stages_marks"' EXIT

# stage_mark FOLDER: the file whose presence says that FOLDER was built in this run.
stage_mark() { printf '%s/built.%s' "$stages_marks" "${1//\//_}"; }

# stage_built FOLDER: records, from inside a stage, that FOLDER was built in this run; never fails.
stage_built() { : >"$(stage_mark "$1")"; }

# stage NAME NEEDS COMMAND...: runs COMMAND as the stage NAME in a subshell that stops at its first failing command,
# and counts the stage as passed or failed; returns 0 either way. NEEDS lists the build folders, separated by spaces,
# that stage_built must have recorded earlier in this run; a stage that lacks one is counted as failed, not run.
stage() {
  local name=$1 needs=$2 folder status errexit=
  shift 2
  echo "== $name"
  for folder in $needs; do
    if [ ! -e "$(stage_mark "$folder")" ]; then
      echo "$name: not run, since $folder/ was not built in this run" >&2
      stages_failed=$((stages_failed + 1))
      stages_failed_names+=("$name (not run)")
      return 0
    fi
  done
  # Bash ignores `set -e` inside anything run as the condition of an if, ||, && or !, even in a subshell that sets
  # it again, so the stage runs as a plain command with the caller's errexit off around it.
  [[ $- == *e* ]] && errexit=1
  set +e
  (
    set -e
    "$@"
  )
  status=$?
  [ -z "$errexit" ] || set -e
  if [ "$status" -eq 0 ]; then
    stages_passed=$((stages_passed + 1))
  else
    echo "$name: FAILED (status $status)" >&2
    stages_failed=$((stages_failed + 1))
    stages_failed_names+=("$name")
  fi
  return 0
}

# stages_summary: names the failed stages, then prints "N passed, N failed" as the last line; returns whether every
# stage passed.
stages_summary() {
  local name
  echo "=="
  for name in "${stages_failed_names[@]}"; do
    echo "failed: $name"
  done
  echo "$stages_passed passed, $stages_failed failed"
  [ "$stages_failed" -eq 0 ]
}
