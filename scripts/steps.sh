# Sourced by the scripts that run long steps for a user at a terminal.

# Runs a long step after one line that says what it does. Its own output
# (CMake's, the compiler's) is kept back and shown only when it fails, with
# its exit status.
runStep() {
  local what=$1 log status=0
  shift
  echo "== $what"
  log=$(mktemp)
  "$@" >"$log" 2>&1 </dev/null || status=$?
  if [ "$status" -ne 0 ]; then
    cat "$log" >&2
  fi
  rm -f "$log"
  return "$status"
}
