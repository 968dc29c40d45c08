# The steps of a check, sourced by the scripts under scripts/checks/ (not
# itself a check: scripts/test runs every executable there). Set `check` to
# the check's name first; every line below starts with it.
#
#   step NAME COMMAND...   runs one step and records whether it passed
#   not_run NAME WHY       says why a step cannot run on this machine
#   steps_summary          "CHECK: N passed, M failed"; fails if one failed
passed=()
failed=()

step() {
  local name=$1; shift
  echo "=== $check: $name"
  if "$@"; then passed+=("$name"); return 0; fi
  echo "=== $check: $name FAILED" >&2
  failed+=("$name")
  return 1
}

not_run() {
  echo "=== $check: $1 NOT RUN: $2"
}

steps_summary() {
  echo "$check: ${#passed[@]} passed, ${#failed[@]} failed"
  [ ${#failed[@]} -eq 0 ] || { echo "$check: FAILED: ${failed[*]}" >&2; return 1; }
}
