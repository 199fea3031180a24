#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: scripts/test.sh [--sanitize]
# Prints how long the build and the tests took.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build; opts=(); name=""
if [ "${1:-}" = "--sanitize" ]; then
  dir=build-san; opts=(-DCARDV_SANITIZE=ON -DCARDV_BENCH=OFF); name="-sanitize"
fi
t0=$SECONDS
bash scripts/build.sh "$dir" "${opts[@]}"
printf 'phase %-16s %5d s\n' "build$name" $((SECONDS - t0))
t0=$SECONDS
(cd "$dir" && ctest --output-on-failure -j"$(nproc)" --timeout 600)
printf 'phase %-16s %5d s\n' "test$name" $((SECONDS - t0))
