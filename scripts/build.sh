#!/usr/bin/env bash
# Configures and builds one build tree: scripts/build.sh [DIR] [extra cmake options...]
# Compiles go through ccache when it is there, with its cache outside the clone
# ($HOME/.cache/ccache unless CCACHE_DIR says otherwise) and paths taken relative to the clone
# (the build directory itself is "." in the debug information, see CMakeLists.txt), so that
# builds of other clones and of both build trees share it. The cache may grow to hold both build
# trees of several clones (CCACHE_MAXSIZE says otherwise). The build tree keeps these settings in
# its compiler launcher, so that a later `ninja -C DIR` (without this script's environment) still
# shares the cache and does not shrink it to ccache's default size, dropping other trees' objects.
# ccache runs in its depend mode: a miss takes the headers from the compiler's own dependency file
# (-MD, which the Ninja generator passes) instead of running the preprocessor first (0.4 to 0.6 CPU
# seconds a test object, a tenth of a small firmware object's compile), and a cache filled in
# either mode is hit from the other.
# CMAKE_BUILD_PARALLEL_LEVEL, when set, is the number of compiles at once (else one per core).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}; shift || true
bash scripts/deps.sh
launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
  export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-10G}
  cc="env;CCACHE_DIR=$CCACHE_DIR;CCACHE_BASEDIR=$CCACHE_BASEDIR;CCACHE_MAXSIZE=$CCACHE_MAXSIZE"
  cc+=";CCACHE_DEPEND=1;ccache"
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER="$cc" -DCMAKE_CXX_COMPILER_LAUNCHER="$cc")
fi
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" "$@" >/dev/null
# On a terminal one line tells the steps done and to do, rewritten at each step; in CI's log (or
# any other pipe or file) progress and ninja's own chatter are dropped. Either way what the
# compilers say is printed, and a tree already built prints nothing.
if [ -t 1 ] && [ -z "${CI:-}" ]; then
  cols=$(tput cols 2>/dev/null || echo 80)
  show() {
    awk -v cols="$cols" '
      /^\[[0-9]+\/[0-9]+ steps\] / { printf "\r\033[K%s", substr($0, 1, cols - 1); shown = 1; fflush(); next }
      /^ninja: (Entering directory|no work to do)/ { next }
      { if (shown) printf "\r\033[K"; shown = 0; print; fflush() }
      END { if (shown) printf "\r\033[K" }'
  }
else
  show() { grep -v -e '^\[' -e '^ninja: Entering directory' -e '^ninja: no work to do' || true; }
fi
# pipefail: a failed build fails the script, whatever the filter printed.
NINJA_STATUS='[%f/%t steps] ' ninja -C "$dir" -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" | show
