#!/usr/bin/env bash
# Installs what is missing, builds, and runs the recorder on the simulated board.
# Arguments go to the recorder, e.g. scripts/run.sh --until 30s --cmdline "usb=disable".
# The board powers on in the car: the vehicle's supply (the USB cable) is in from 0 s, added in
# front of the scenario given with --scenario (a scenario's "usb-cable out" is the ignition off).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh build
scn=$(mktemp --tmpdir cardv-run.XXXXXX.scn)
trap 'rm -f "$scn"' EXIT
echo "0s usb-cable in" >"$scn"
args=()
while [ $# -gt 0 ]; do
  if [ "$1" = "--scenario" ] && [ $# -gt 1 ]; then
    cat "$2" >>"$scn"
    shift 2
  else
    args+=("$1")
    shift
  fi
done
./build/app/cardv --scenario "$scn" ${args[@]+"${args[@]}"}
