#!/usr/bin/env bash
# Writes the silent audio clips of the ROM file system (gui/romfs/*.aac, *.ac3) with the project's
# own AAC and AC-3 encoders: scripts/make_silent_clips.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
ninja -C "$dir" silent_clips >/dev/null
"$dir/tests/audio/entry/silent_clips" gui/romfs
