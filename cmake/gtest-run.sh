#!/bin/sh
# Runs one GoogleTest program for ctest and judges it by whether GoogleTest
# reached the end of its run, not by the exit status alone: under Wine a
# crashed test program has been seen to end with status 0, and any program
# that calls exit(0) in the middle of a test does.
#
#   gtest-run.sh REPORT.xml PROGRAM [ARGS...]
#
# The program writes its XML report to REPORT.xml at the end of the run. It
# passes only when it exits with 0, the report exists and the report counts no
# failure and no error. A PROGRAM ending in .exe runs under Wine.
set -u
report=$1
program=$2
shift 2
here=$(dirname "$0")

rm -f "$report"
case "$program" in
  *.exe)
    # The program sees the build host's root as drive Z:.
    "$here/wine-run.sh" "$program" "--gtest_output=xml:Z:$report" "$@"
    ;;
  *)
    "$program" "--gtest_output=xml:$report" "$@"
    ;;
esac
status=$?

if [ ! -s "$report" ] || ! summary=$(grep -m 1 '<testsuites ' "$report"); then
  echo "gtest-run: $(basename "$program") ended (status $status) before GoogleTest finished its run: no report" >&2
  exit 1
fi
failures=$(printf '%s\n' "$summary" | sed -n 's/.* failures="\([0-9]*\)".*/\1/p')
errors=$(printf '%s\n' "$summary" | sed -n 's/.* errors="\([0-9]*\)".*/\1/p')
if [ "${failures:-x}" != 0 ] || [ "${errors:-x}" != 0 ]; then
  echo "gtest-run: $(basename "$program"): report counts failures=${failures:-?} errors=${errors:-?} (status $status)" >&2
  exit 1
fi
if [ "$status" -ne 0 ]; then
  echo "gtest-run: $(basename "$program") finished its tests but exited with status $status" >&2
  exit 1
fi
exit 0
