#!/usr/bin/env bash
# Runs a test program under valgrind memcheck; a memory error, a definite
# leak or a failed test fails.  valgrind's log goes to a file, and on a
# failure its error records and the failed tests are printed last, so that
# the end of the output (often all a CI log keeps) says what went wrong.
#   memcheck.sh LOG_FILE PROGRAM [VALGRIND OPTIONS --] [ARGS...]
set -u
log="$1"
shift
program="$1"
shift
options=()
if [[ " $* " == *" -- "* ]]; then
  while [[ "$1" != "--" ]]; do options+=("$1"); shift; done
  shift
fi
output="$log.out"
valgrind --quiet --log-file="$log" --error-exitcode=99 "${options[@]}" "$program" "$@" \
  >"$output" 2>&1
status=$?
cat "$output"
if [[ $status -ne 0 ]]; then
  echo
  echo "---- valgrind's records ($log) ----"
  grep -v '^==[0-9]*== *$' "$log" | head -400
  echo "---- failed tests ----"
  grep -E '^\[  FAILED  \]' "$output" | sort -u
  if [[ $status -eq 99 ]]; then
    echo "memcheck: valgrind found errors in $program (records above)"
  else
    echo "memcheck: $program exited with status $status"
  fi
  exit 1
fi
