#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: scripts/test.sh [--sanitize]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build; opts=()
if [ "${1:-}" = "--sanitize" ]; then
  dir=build-san; opts=(-DCARDV_SANITIZE=ON -DCARDV_BENCH=OFF)
fi
bash scripts/build.sh "$dir" "${opts[@]}"
cd "$dir"
ctest --output-on-failure -j"$(nproc)" --timeout 600
