#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: scripts/test.sh [--sanitize] [CTEST_ARGS...]
# --sanitize builds and runs the sanitizer set instead (the programs labelled "sanitize", see
# cardv_test() in tests/CMakeLists.txt) under the address and undefined-behaviour sanitizers.
# Further arguments go to CTest (say -R REGEX for some entries only).
# Prints how long the build and the tests took, and how many test cases ran.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build; opts=(); name=""; select=()
if [ "${1:-}" = "--sanitize" ]; then
  dir=build-san; opts=(-DCARDV_SANITIZE=ON -DCARDV_BENCH=OFF); name="-sanitize"; select=(-L sanitize)
  shift
fi
t0=$SECONDS
bash scripts/build.sh "$dir" "${opts[@]}"
printf 'phase %-16s %5d s\n' "build$name" $((SECONDS - t0))
t0=$SECONDS
# CTest runs a program's cases in groups, one process each; every group leaves its cases'
# results in Testing/gtest, counted below.
rm -rf "$dir/Testing/gtest" && mkdir -p "$dir/Testing/gtest"
# The outside judges' verdicts (fsck.fat, mtools, ffprobe, ffmpeg over what the firmware wrote):
# the normal build keeps them, the sanitizer build takes the one kept for the same command over
# the same bytes instead of starting the tool again (see VerdictStore in tests/support/judge.h).
export CARDV_VERDICTS=$PWD/build/Testing/verdicts
if [ "$dir" = build ]; then rm -rf "$CARDV_VERDICTS" && mkdir -p "$CARDV_VERDICTS"; fi
rc=0
# A test program's groups carry time-outs of their own, from their costs (tests/support/
# group_tests.py); --timeout is the default of the other entries only.
(cd "$dir" && ctest "${select[@]}" --output-on-failure -j"$(nproc)" --timeout 600 \
   --output-junit Testing/ctest.xml "$@") || rc=$?
printf 'phase %-16s %5d s\n' "test$name" $((SECONDS - t0))
python3 scripts/count_cases.py "$dir/Testing/gtest" "$dir/Testing/ctest.xml"
exit $rc
