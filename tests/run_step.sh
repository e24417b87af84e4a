#!/usr/bin/env bash
# One step of `make test`:  run_step.sh NAME COMMAND [ARGS...]
#
# Runs COMMAND with its output shown as it comes and kept in
# build/steps/NAME.log, then prints how long the step took and records it in
# build/steps/times.  When the step fails, the output ends with a digest of
# the log: the step, its exit status, the tests that failed and their own
# errors (GoogleTest, the sanitizers, valgrind, ctest, pytest, mypy,
# clang-format), so that the last lines of a red log say what to look at.
set -u
name="$1"
shift
dir="${IBP_STEPS_DIR:-build/steps}"
mkdir -p "$dir"
log="$dir/$(printf %s "$name" | tr -c 'A-Za-z0-9_.-' '_').log"

echo "==> $name"
start=$(date +%s.%N)
"$@" 2>&1 | tee "$log"
status=${PIPESTATUS[0]}
seconds=$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { printf "%.1f", e - s }')
if [[ $status -eq 0 ]]; then
  verdict=ok
else
  verdict="FAILED (exit $status)"
fi
printf '%-44s %8s s  %s\n' "$name" "$seconds" "$verdict" >>"$dir/times"
echo "==> $name: $verdict after $seconds s"
[[ $status -eq 0 ]] && exit 0

# The digest: lines that name a failure, each with a little of what follows
# it, at most a screenful; then the last lines of the log, where pytest's
# and ctest's own summaries stand.
echo
echo "================ what failed in step: $name ================"
grep -n -E -A 8 \
  -e '^\[  FAILED  \]' -e ': Failure$' \
  -e '^(SUMMARY|ERROR): [A-Za-z]*Sanitizer' -e '^==[0-9]+==ERROR:' -e 'WARNING: ThreadSanitizer' \
  -e 'runtime error:' -e '^memcheck:' -e '^---- failed tests' \
  -e 'The following tests FAILED' -e '\(Timeout\)' \
  -e ': error:' -e '^E   ' -e 'Timeout \+\+\+' \
  "$log" | grep -v -E '^[0-9]+-\s*$' | head -n 120
echo "---------------- the end of the log ----------------"
tail -n 40 "$log"
echo "================ FAILED: step '$name' (exit $status after $seconds s); full log: $log"
echo "Steps so far:"
cat "$dir/times"
exit "$status"
