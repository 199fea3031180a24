#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test once:
#   scripts/test.sh [--normal | --sanitize] [CTEST_ARGS...]
# Without an option (what CI runs): the normal tree (build/) runs the programs outside the
# sanitizer set, then the sanitizer tree (build-san/) runs the set (the programs labelled
# "sanitize", see cardv_test() in tests/CMakeLists.txt) under the address and undefined-behaviour
# sanitizers, with the few cases of the set that skip themselves there run in the normal tree.
# Each case is compiled and run once.
# --normal: every program in the normal tree, uninstrumented (the quicker run while working).
# --sanitize: the sanitizer set alone, in the sanitizer tree.
# Further arguments go to CTest (say -R REGEX for some entries only).
# Prints how long each phase's build and tests took, and how many test cases ran.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=every
case "${1:-}" in
  --normal) mode=normal; shift ;;
  --sanitize) mode=sanitize; shift ;;
esac
# The outside judges' verdicts (fsck.fat, mtools, ffprobe, ffmpeg over what the firmware wrote):
# the normal build keeps them, the sanitizer build takes the one kept for the same command over
# the same bytes instead of starting the tool again (see VerdictStore in tests/support/judge.h).
export CARDV_VERDICTS=$PWD/build/Testing/verdicts

# phase DIR NAME [cmake options...] -- [ctest selection...]: builds DIR and runs its tests.
rc=0
phase() {
  local dir=$1 name=$2; shift 2
  local opts=() select=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do opts+=("$1"); shift; done
  shift
  select=("$@")
  local t0=$SECONDS
  bash scripts/build.sh "$dir" "${opts[@]}"
  printf 'phase %-16s %5d s\n' "build$name" $((SECONDS - t0))
  t0=$SECONDS
  # CTest runs a program's cases in groups, one process each; every group leaves its cases'
  # results in Testing/gtest, counted below.
  rm -rf "$dir/Testing/gtest" && mkdir -p "$dir/Testing/gtest"
  if [ "$dir" = build ]; then rm -rf "$CARDV_VERDICTS" && mkdir -p "$CARDV_VERDICTS"; fi
  local r=0
  # A test program's groups carry time-outs of their own, from their costs (tests/support/
  # group_tests.py); --timeout is the default of the other entries only.
  (cd "$dir" && ctest "${select[@]}" --output-on-failure -j"$(nproc)" --timeout 600 \
     --output-junit Testing/ctest.xml "${ctest_args[@]}") || r=$?
  printf 'phase %-16s %5d s\n' "test$name" $((SECONDS - t0))
  python3 scripts/count_cases.py "$dir/Testing/gtest" "$dir/Testing/ctest.xml"
  [ $r -eq 0 ] || rc=$r
}
ctest_args=("$@")
sanitized=(-DCARDV_SANITIZE=ON -DCARDV_BENCH=OFF)
case $mode in
  every)
    phase build "" -DCARDV_SANITIZED_APART=ON --
    phase build-san -sanitize "${sanitized[@]}" -- -L sanitize ;;
  normal) phase build "" -DCARDV_SANITIZED_APART=OFF -- ;;
  sanitize) phase build-san -sanitize "${sanitized[@]}" -- -L sanitize ;;
esac
exit $rc
