#!/usr/bin/env bash
# Runs every test (scripts/test.sh: builds what is not built, then both phases) on a loaded
# machine, and lists what failed:
#   scripts/load_check.sh [-f FACTOR] [-R REGEX] [CTEST_ARGS...]
# FACTOR busy processes a core (default 2, so that the load stays at twice the cores or more while
# the tests add their own) run beside the tests; the script starts them and ends them, however it
# ends itself. -R REGEX and any further arguments go to CTest, to run some entries again.
# Prints the load average seen, then the failed CTest entries and cases; exits non-zero when any
# failed. A test that passes here does not depend on how fast the machine runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
factor=2; ctest_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    -f) factor=$2; shift 2 ;;
    -R) ctest_args+=(-R "$2"); shift 2 ;;
    -h|--help) sed -n '2,9p' "$0"; exit 0 ;;
    *) ctest_args+=("$1"); shift ;;
  esac
done
busy=$(awk -v f="$factor" -v n="$(nproc)" 'BEGIN { b = int(f * n + 0.5); print b < 1 ? 1 : b }')

# Each busy process spins until this script is gone (checked every few hundredths of a second),
# so that none outlives it even when it is killed outright; the trap ends them at once otherwise.
pids=()
stop_busy() {
  [ ${#pids[@]} -eq 0 ] || kill "${pids[@]}" 2>/dev/null || true
  pids=()
}
trap stop_busy EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
for ((i = 0; i < busy; i++)); do
  sh -c 'while [ -e /proc/$0 ]; do i=0; while [ $i -lt 20000 ]; do i=$((i + 1)); done; done' $$ &
  pids+=($!)
done
echo "load check: $busy busy processes on $(nproc) cores"

# The load average, sampled while the tests run.
loads=$(mktemp)
(while [ -e /proc/$$ ]; do cut -d' ' -f1 /proc/loadavg >> "$loads"; sleep 10; done) &
pids+=($!)

rc=0
bash scripts/test.sh "${ctest_args[@]}" || rc=$?
stop_busy
awk '{ s += $1; if ($1 > m) m = $1; n++ } END {
  if (n) printf "load check: load average %.1f on average, %.1f at most (%d samples)\n", s / n, m, n }' "$loads"
rm -f "$loads"
for dir in build build-san; do
  python3 scripts/count_cases.py --failures $dir/Testing/gtest $dir/Testing/ctest.xml |
    sed -n '2,$p' | sed "s|^|load check: $dir: |"
done
[ $rc -eq 0 ] && echo "load check: passed" || echo "load check: FAILED"
exit $rc
