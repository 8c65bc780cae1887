# The checks the PACKAGES tests share (dpkg and rpm): a count of failures, the listing's
# verdicts and an exact comparison. Sourced, not run.

failures=0
fail() {
  echo "FAIL $1"
  failures=$((failures + 1))
}
# The listing's paths and verdict lines, without sizes and times; the summary.
verdicts() {
  sed -n '/^Comparing/,$p' | awk '
    /^  Added: |^Deleted: |^Changed: / { print $1, $2; next }
    /^    |^Of |^Package database: / { print }'
}
expect() {  # NAME EXPECTED ACTUAL
  if [ "$2" != "$3" ]; then
    fail "$1"
    diff <(printf '%s\n' "$2") <(printf '%s\n' "$3") || true
  fi
}
