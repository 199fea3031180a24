#!/usr/bin/env bash
# Installs what is missing, builds, and runs the recorder on the simulated board.
# Arguments go to the recorder, e.g. scripts/run.sh --until 30s --cmdline "usb=disable".
# The board powers on in the car: the vehicle's supply (the USB cable) is in from 0 s, added in
# front of the scenario given with --scenario (a scenario's "usb-cable out" is the ignition off).
# Without --scenario, --until or --console-input the run drives scripts/first_drive.scn: the
# ignition goes off after a short recording, and the run ends when the recorder has closed its
# movie and powered off, so that the card holds a movie that plays.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh build
scn=$(mktemp --tmpdir cardv-run.XXXXXX.scn)
trap 'rm -f "$scn"' EXIT
echo "0s usb-cable in" >"$scn"
args=()
own=0
while [ $# -gt 0 ]; do
  case "$1" in
    --until | --console-input) own=1 ;;
  esac
  if [ "$1" = "--scenario" ] && [ $# -gt 1 ]; then
    cat "$2" >>"$scn"
    own=1
    shift 2
  else
    args+=("$1")
    shift
  fi
done
if [ "$own" = 0 ]; then
  cat scripts/first_drive.scn >>"$scn"
  # The power-off ends the run well before this.
  args=(--until 90s ${args[@]+"${args[@]}"})
fi
./build/app/cardv --scenario "$scn" ${args[@]+"${args[@]}"}
