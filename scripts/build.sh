#!/usr/bin/env bash
# Configures and builds one build tree: scripts/build.sh [DIR] [extra cmake options...]
# Compiles go through ccache when it is there, with its cache outside the clone
# ($HOME/.cache/ccache unless CCACHE_DIR says otherwise) and paths taken relative to the clone
# (the build directory itself is "." in the debug information, see CMakeLists.txt), so that
# builds of other clones and of both build trees share it. The cache may grow to hold both build
# trees of several clones (CCACHE_MAXSIZE says otherwise).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}; shift || true
bash scripts/deps.sh
launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
  export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-10G}
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" "$@" >/dev/null
# Progress and ninja's own chatter are dropped: a tree already built prints nothing.
ninja -C "$dir" -j"$(nproc)" | grep -v -e '^\[' -e '^ninja: Entering directory' -e '^ninja: no work to do' || true
test "${PIPESTATUS[0]}" -eq 0
