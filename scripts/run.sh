#!/usr/bin/env bash
# Installs what is missing, builds, and runs the recorder on the simulated board.
# Arguments go to the recorder, e.g. scripts/run.sh --until 30s --cmdline "usb=disable".
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh build
exec ./build/app/cardv "$@"
